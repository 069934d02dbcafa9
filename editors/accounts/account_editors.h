// Owns the registration of the account, list and domain editors with the
// console's editor door, and what each needs from the running server (its
// files, the user library, the list directory, the alias table). Used once
// by the program's start-up. Never opens a window itself.
#pragma once

#include <string>

#include "editors/accounts/gateway_editor.h"

namespace qn {

class EditorHost;

void RegisterAccountEditors();

// The gateway editor's account steps over the running server: the POP
// access account made or updated (an address in use by an account, a list or
// an alias is a clash, worded by the user library), and carried along when
// its gateway is renamed (true when there was none or it was renamed).
GatewayAccountResult GatewayAccount(const EditorHost& host, const GatewayAccountRequest& r);
bool RenameGatewayAccount(const std::string& primaryDomain, const std::string& from, const std::string& to);

}  // namespace qn
