// Owns the registration of the table editors of this folder with the
// console's editor door, so the console's commands open them, and where
// those editors read on the running server. Used by the server program at
// start. Never opens a window itself.
#pragma once

#include "editors/settings/editor_contexts.h"

namespace qn {

class EditorHost;

void RegisterSettingsEditors();

// The running server's list directory and alias table, for the editors'
// shared contexts.
EditorSource ServerSource(EditorHost& host);

}  // namespace qn
