/*
 * Takes a bouncing member off a list that prunes, and reports it under the name of the list file
 * found.
 */
#include "server/lists/list_pruning.h"

#include "server/lists/list_file.h"
#include "server/lists/notices.h"

namespace qn {

bool PruneBouncingMember(const NoticeServices& s, const std::string& list, const std::string& member,
                         const std::vector<std::string>& transcript, const std::function<void(std::string_view)>& log) {
    if (!s.files || list.empty() || member.empty() || !s.files->GetListAutoPrune(list)) return false;
    std::string name = list;
    // Nobody was removed, for instance after an earlier bounce, so nothing is logged or mailed;
    // true still says that the list prunes.
    if (!s.files->RemoveListMember(list, member, &name)) return true;
    if (log) log(member + " removed from list " + name);
    s.Log("[LISTS] " + member + " removed from list " + name + " (its mail bounces)");
    std::string note;
    if (s.files->GetListUnsubscribeNoteTo(name, note)) SendUnsubscribeNotice(s, note, member, name, true, transcript);
    return true;
}

}  // namespace qn
