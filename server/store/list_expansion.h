// Owns ExpandListRecipients: replaces every recipient that names a mailing
// list by the list's members (tagged forms of group_list.h), after the
// list's posting rules (private lists, read-only members, posting by
// password, blocked senders, moderation). Used by the storing of received
// messages, the RAW converter and the collection's routing. Never writes a
// queue file; a list that refuses the message only drops that list.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/lists/group_list.h"
#include "server/lists/list_file.h"

namespace qn {

constexpr std::size_t kExpansionAddressMax = 256;   // an address as the aliases take it

struct ListExpansionServices {
    const TGroupList* lists = nullptr;
    const ListFiles* files = nullptr;
    std::function<std::string(std::string_view)> resolveAlias;          // empty: no aliases
    std::function<void(std::string_view)> log;                          // Router::WriteLog
    std::function<void(const std::string& sender, const std::string& list)> sendPrivateListNotice;
};

// Rewrites recipients in place; scratch is cleared, used as the output and
// holds a copy of the result afterwards.
void ExpandListRecipients(const ListExpansionServices& services, const std::string& sender,
                          std::vector<std::string>& recipients, std::vector<std::string>& scratch,
                          const std::string& subject, bool digestMode);

}  // namespace qn
