// Owns the Everyone lists: the list file "Everyone@<domain>.grp" whose
// members are all the accounts of the domain. Rebuilding keeps the file's
// header (the settings the administrator may have changed) and rewrites the
// member lines from the accounts; a new file gets the default header. Used
// by the engine at start-up, on account reloads and after account changes.
// Never changes a list file other than the Everyone lists.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qn {

class ListFiles;
class TGroupList;

constexpr std::size_t kEveryoneHeaderMax = 10000;   // bytes of an existing header kept
inline constexpr std::string_view kAllDomainsText = "ALL DOMAINS";
inline constexpr std::string_view kSystemAccountFullName = "Quillon Server";

struct EveryoneAccount {
    std::string email, fullName, domain;
    bool hidden = false;   // hidden from the Everyone lists
};

// The header of a new Everyone list of domain (CR LF lines, ending with the empty line).
std::string NewEveryoneHeader(std::string_view domain);

// Rewrites the Everyone list of domain from accounts (user-library order) and
// adds it to directory when missing. False when the file could not be written
// (the old file is then left as it was).
bool BuildEveryoneList(const ListFiles& files, TGroupList* directory, std::string_view domain,
                       const std::vector<EveryoneAccount>& accounts);
// The same for each domain of domains ("ALL DOMAINS" itself is skipped);
// the number of lists written.
int BuildEveryoneLists(const ListFiles& files, TGroupList* directory, const std::vector<std::string>& domains,
                       const std::vector<EveryoneAccount>& accounts);

}  // namespace qn
