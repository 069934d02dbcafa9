// Owns the registration of the table editors of this folder with the
// console's editor door, so the console's commands open them. Used by the
// server program at start. Never opens a window itself.
#pragma once

namespace qn {

void RegisterSettingsEditors();

}  // namespace qn
