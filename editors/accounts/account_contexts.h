// Owns what the account, list, gateway, secondary-domain and Sweepbox
// editors' contexts hold wherever they open (the console on the running
// server, the remote configuration client on its work copy): the fields
// both fill from a Setup and the user library. Each opener adds only its
// own part (where a list is stored, what follows a save). Used by both
// programs' editor openers. Never opens a window or writes a file itself.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "editors/accounts/account_editor.h"
#include "editors/accounts/domain_list_editor.h"
#include "editors/accounts/gateway_editor.h"
#include "editors/accounts/list_packets.h"
#include "editors/accounts/sweepbox_editor.h"
#include "editors/settings/editor_contexts.h"

namespace qn {

class Setup;
struct DeliveryServices;

ListEditorContext ListContextFor(const EditorSource& source);
GatewayEditorContext GatewayContextFor(const Setup& setup);
// The templates and account macros come from delivery, kept alive by the context.
AccountEditorContext AccountContextFor(const EditorSource& source, std::shared_ptr<const DeliveryServices> delivery);
// A new domain's system-account aliases are added to the alias file, then
// aliasesSaved runs (null: nothing to reload).
DomainEditorContext DomainListContextFor(const Setup& setup, std::function<void()> aliasesSaved);
SweepboxEditorContext SweepboxContextFor(const Setup& setup);

}  // namespace qn
