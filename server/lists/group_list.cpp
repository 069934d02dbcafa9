/*
 * Keeps the sorted names of the list files in memory and turns one list into tagged recipient
 * entries. LoadLists fills names_; creating, renaming and deleting touch the file on disk first
 * and names_ afterwards. Callers hold indexes into names_, which shift whenever a name is inserted
 * or erased. Expansion reads settings and members afresh through ListFiles, descends into members
 * that are lists themselves, and carries the chain of open lists to stop cycles.
 */
#include "server/lists/group_list.h"

#include <algorithm>
#include <cstdio>

#include "foundation/helpers.h"
#include "platform/files.h"
#include "foundation/string_table.h"

namespace qn {

namespace {

constexpr std::string_view kCycleText = "[LISTS] List <%s> is already being expanded; its entry in <%s> is skipped";

bool IsListName(std::string_view name) {
    return !name.empty() && name.find_first_of("/\\:") == std::string_view::npos && name != "." && name != "..";
}

}  // namespace

bool HasFormPrefix(std::string_view entry, std::string_view form) {
    return entry.size() >= form.size() && EqualsNoCase(entry.substr(0, form.size()), form);
}

int TGroupList::LoadLists() {
    names_.clear();
    for (const auto& name : plat::ListNoCase(files_.Environment().appDir, "*" + std::string(kListExtension))) {
        std::string n = name;
        CutAtLastChar(n, '.');
        names_.push_back(n);
    }
    std::stable_sort(names_.begin(), names_.end(), LessNoCase);
    // Everyone lists stay in names_ and can be found; they are only left out of the answer, which
    // may therefore be less than Count().
    return static_cast<int>(std::count_if(names_.begin(), names_.end(), [](const std::string& n) {
        return !HasFormPrefix(n, kEveryonePrefix);
    }));
}

int TGroupList::AddList(std::string_view name) {
    int at = FindStringNoCase(names_, name);
    if (at >= 0 && EqualsNoCase(names_[at], name)) return at;
    std::string n(name);
    auto pos = std::upper_bound(names_.begin(), names_.end(), n, LessNoCase);
    return static_cast<int>(names_.insert(pos, n) - names_.begin());
}

bool TGroupList::CreateList(std::string_view name, std::string_view text) {
    if (!IsListName(name) || files_.PathOf(name)) return false;
    const std::string path = files_.Environment().appDir + std::string(name) + std::string(kListExtension);
    if (!plat::AtomicReplace(path, text)) return false;
    AddList(name);
    return true;
}

bool TGroupList::RenameList(std::string_view from, std::string_view to) {
    if (!IsListName(to)) return false;
    auto old = files_.PathOf(from);
    if (!old) return false;
    // Only a change of spelling may name the same file.
    auto existing = files_.PathOf(to);
    if (existing && *existing != *old) return false;
    auto text = plat::ReadFile(*old);
    if (!text) return false;
    const std::string path = files_.Environment().appDir + std::string(to) + std::string(kListExtension);
    if (!plat::AtomicReplace(path, *text)) return false;
    // When both names give the same path, the text has just been written there and a removal would
    // delete the list.
    if (path != *old) std::remove(old->c_str());
    for (int i = Count() - 1; i >= 0; --i)
        if (EqualsNoCase(names_[i], from)) names_.erase(names_.begin() + i);
    // Must follow the erasing: with the old spelling still present, AddList would find it equal
    // and a change from "news" to "News" would be lost.
    AddList(to);
    return true;
}

bool TGroupList::DeleteList(std::string_view name) {
    bool deleted = false;
    for (int i = 0; i < Count();) {
        if (!EqualsNoCase(names_[i], name)) {
            ++i;
            continue;
        }
        // Names may differ only in case, so the path is looked up again for each item. std::remove
        // stands first in the condition so that it still runs after an earlier success.
        if (auto path = files_.PathOf(names_[i])) deleted = std::remove(path->c_str()) == 0 || deleted;
        names_.erase(names_.begin() + i);
    }
    return deleted;
}

int TGroupList::FindList(std::string_view address) const {
    std::string a(address.substr(0, std::min<std::size_t>(address.size(), kListFileLineMax)));
    a = files_.Resolve(a);
    for (std::size_t i = 0; i < names_.size(); ++i)
        if (EqualsNoCase(names_[i], a)) return static_cast<int>(i);
    return -1;
}

bool TGroupList::ExpandMembers(int index, std::vector<std::string>& out, bool digestPass) const {
    std::vector<int> path;
    return Expand(index, out, digestPass, path);
}

bool TGroupList::Expand(int index, std::vector<std::string>& out, bool digestPass, std::vector<int>& path) const {
    if (index < 0 || index >= Count()) return false;
    const std::string& list = names_[index];
    auto lines = files_.ReadLines(list);
    if (!lines) return false;
    // Pushed only once the file has been read, so the early returns above leave path unchanged and
    // balanced with the pop at the end.
    path.push_back(index);

    const bool digests = files_.GetListEnableDigest(list);
    if (digests) {
        std::string format;
        if (!files_.GetListDigestMbf(list, format)) format = kDefaultDigestFormat;
        out.push_back(std::string(kFormDigestCopy) + list + ":" + format + "}");
    }
    // Each getter reads the list file again, so the settings are taken once here and not per
    // member.
    const bool routed = files_.IsListRouted(list);
    const bool forced = files_.GetListForceDigestUse(list);
    const std::string domain = files_.PrimaryDomain();

    for (const auto& raw : *lines) {
        if (raw.empty() || raw[0] == '#' || raw[0] == ';') continue;
        std::string_view m = raw;
        bool digestMark = false, postOnly = false;
        if (!m.empty() && m[0] == '!') { m.remove_prefix(1); digestMark = true; }
        if (!m.empty() && m[0] == '^') m.remove_prefix(1);
        if (!m.empty() && m[0] == '$') { m.remove_prefix(1); postOnly = true; }
        const bool digestMember = digests && (forced || digestMark);
        std::string member(m);
        CutAtChar(member, ' ');
        if (member.empty()) continue;
        // Completed before the lookup below, so that a nested list may be written without its
        // domain.
        if (member.find('@') == std::string::npos) member += "@" + domain;
        // Post-only members receive nothing in either pass. A nested list is followed only in the
        // pass its own line belongs to.
        if (digestPass != digestMember || postOnly) continue;
        // A wildcard line such as "*@x.org" lets senders match in IsListMember but names no
        // mailbox to deliver to.
        if (member.find("*@") != std::string::npos) continue;

        std::string resolved = files_.Resolve(member);
        int nested = FindList(resolved);
        if (nested >= 0 && nested != index) {
            // Only the current chain is checked: a list reached through two separate branches is
            // expanded twice, while one that leads back to an open list is skipped.
            if (std::find(path.begin(), path.end(), nested) == path.end()) {
                Expand(nested, out, digestPass, path);
            } else if (files_.Environment().log) {
                const FormatArg args[] = {std::string_view(names_[nested]), std::string_view(list)};
                files_.Environment().log(FormatText(kCycleText, args, 2));
            }
            continue;
        }
        out.push_back(std::string(routed ? kFormRoutedList : kFormList) + list + "}" + member);
    }
    path.pop_back();
    return true;
}

}  // namespace qn
