// Owns the registration of the account, list and domain editors with the
// console's editor door, and what each needs from the running server (its
// files, the user library, the list directory, the alias table). Used once
// by the program's start-up. Never opens a window itself.
#pragma once

namespace qn {

void RegisterAccountEditors();

}  // namespace qn
