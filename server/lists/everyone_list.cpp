/*
 * Builds the full text of an Everyone list in memory and swaps it in with one atomic replace.
 * BuildEveryoneList takes the header from the existing file through KeptHeader or makes one with
 * NewEveryoneHeader, adds the separating empty line, then one line per account. The group
 * directory is touched last, once the file is in place. BuildEveryoneLists repeats this for
 * several domains.
 */
#include "server/lists/everyone_list.h"

#include "foundation/helpers.h"
#include "foundation/string_table.h"
#include "platform/files.h"
#include "server/lists/group_list.h"
#include "server/lists/list_file.h"

namespace qn {

namespace {

inline constexpr std::string_view kCrLf = "\r\n";

// The header of an existing file: its lines up to the first empty line
// (an empty first line does not end it), at most kEveryoneHeaderMax bytes.
std::string KeptHeader(const std::string& text) {
    // Line ends are normalised to CR LF, and the empty line that ends the header is not copied, as
    // BuildEveryoneList adds it again.
    std::string out;
    std::size_t pos = 0;
    bool first = true;
    while (pos < text.size() && out.size() < kEveryoneHeaderMax) {
        auto nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() && !first) break;
        first = false;
        if (out.size() + line.size() + 2 > kEveryoneHeaderMax) {
            out += line.substr(0, kEveryoneHeaderMax - out.size());
            break;
        }
        out += line;
        out += kCrLf;
    }
    return out;
}

}  // namespace

std::string NewEveryoneHeader(std::string_view domain) {
    std::string header;
    // kListHeaderEnd itself is excluded. The table texts hold bare '\n', so a '\r' goes before
    // each.
    for (int id = kListHeaderFirst; id < kListHeaderEnd; ++id)
        for (char c : ResString(id)) {
            if (c == '\n') header += '\r';
            header += c;
        }
    for (std::string_view line : {"; Subscribe = N", "; Unsubscribe = N", "; AuthSubscribe = N", "; AuthUnsubscribe = N",
                                  "; Private = Y", "; AllowExpn = N", "; CrackMessage = Y"}) {
        header += line;
        header += kCrLf;
    }
    header += "; ReplyAddress = Everyone@" + std::string(domain) + "\r\n";
    return header;
}

bool BuildEveryoneList(const ListFiles& files, TGroupList* directory, std::string_view domain,
                       const std::vector<EveryoneAccount>& accounts) {
    // The domain becomes part of a file name, so separators and colons are refused.
    if (domain.empty() || domain.find_first_of("/\\:") != std::string_view::npos) return false;
    const std::string name = std::string(kEveryonePrefix) + std::string(domain);
    std::string path = files.Environment().appDir + name + std::string(kListExtension);
    std::string header;
    if (auto existing = files.PathOf(name)) {
        path = *existing;
        auto text = plat::ReadFile(*existing);
        // An unreadable file ends the rebuild; going on with the default header would overwrite
        // the administrator's settings.
        if (!text) return false;
        header = KeptHeader(*text);
    } else {
        header = NewEveryoneHeader(domain);
    }
    std::string content = header + std::string(kCrLf);
    for (const auto& a : accounts) {
        if (!EqualsNoCase(a.domain, domain) || a.hidden) continue;
        // The system account is recognised by its full name, not by its address.
        if (ContainsNoCase(a.fullName, kSystemAccountFullName)) continue;
        content += a.email + " (" + a.fullName + ")\r\n";
    }
    if (!plat::AtomicReplace(path, content)) return false;
    if (directory && directory->FindList(name) < 0) directory->AddList(name);
    return true;
}

int BuildEveryoneLists(const ListFiles& files, TGroupList* directory, const std::vector<std::string>& domains,
                       const std::vector<EveryoneAccount>& accounts) {
    int written = 0;
    // A domain that fails is not counted and does not stop the others.
    for (const auto& d : domains) {
        if (EqualsNoCase(d, kAllDomainsText)) continue;
        if (BuildEveryoneList(files, directory, d, accounts)) ++written;
    }
    return written;
}

}  // namespace qn
