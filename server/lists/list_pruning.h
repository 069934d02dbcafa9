// Owns the automatic pruning of list members whose mail bounces: a member
// whose copy of a list message failed for good is removed from a list that
// asks for it (AutoPrune), and the list's unsubscription-note address is told,
// with the session transcript. Used by the SMTP client's failure handling
// through the engine's outbound hooks. Changes nothing on a list without
// AutoPrune.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qn {

struct NoticeServices;

// False when the list does not prune (nothing done). True when it does:
// the member was removed when the list held it, with the line
// "<member> removed from list <list>" given to log and the automatic
// unsubscription notice sent to the list's note address.
bool PruneBouncingMember(const NoticeServices& s, const std::string& list, const std::string& member,
                         const std::vector<std::string>& transcript, const std::function<void(std::string_view)>& log);

}  // namespace qn
