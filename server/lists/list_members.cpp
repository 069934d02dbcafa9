// The writers of ListFiles: member lines, mode switches and the kill file.
#include <fstream>
#include <sstream>

#include "foundation/helpers.h"
#include "foundation/string_collection.h"
#include "foundation/unless.h"
#include "platform/files.h"
#include "server/lists/list_file.h"

namespace qn {

namespace {

inline constexpr std::string_view kCrLf = "\r\n";

// An address from outside that may stand on a member line: no blank, no
// control character (a line break would add lines of its own).
bool IsPlainAddress(std::string_view address) {
    // Without this test an empty address would pass, since the loop below would find nothing to
    // refuse.
    if (address.empty()) return false;
    // The cast matters where char is signed: a byte above 127 would be negative, compare below 32
    // and be refused.
    for (char c : address)
        if (static_cast<unsigned char>(c) <= 32) return false;
    return true;
}

// The test for empty comes first because line[0] is read after it. It also lets the edit callbacks
// of RewriteMembers read line[0] without a test of their own.
bool IsMemberText(std::string_view line) { return !line.empty() && line[0] != '#' && line[0] != ';'; }

// The whole file as lines (line ends removed, nothing cut).
std::optional<std::vector<std::string>> ReadWhole(const std::string& path) {
    auto text = plat::ReadFile(path);
    if (!text) return std::nullopt;
    std::vector<std::string> lines;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
        // getline takes off the line feed only, so the carriage return of a CRLF file is removed
        // here. JoinCrLf puts both back.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The moved-from string is used again in the next round; getline empties it before filling
        // it.
        lines.push_back(std::move(line));
    }
    return lines;
}

// The last line gets its CRLF too, so a file with bare line feeds has CRLF throughout after a
// rewrite.
std::string JoinCrLf(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) {
        out += l;
        out += kCrLf;
    }
    return out;
}

std::string BaseName(const std::string& path) {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is taken.
    std::string name = path.substr(path.rfind('/') + 1);
    CutAtLastChar(name, '.');
    return name;
}

}  // namespace

// Passes the member lines one by one to edit, which may change the line in place and returns false
// to drop it. Comments and empty lines are copied as they stand, in their old order. False means
// that the list was not found, read or written; true with changed false means that there was
// nothing to write.
bool ListFiles::RewriteMembers(std::string_view list, const std::function<bool(std::string& line)>& edit,
                               bool& changed) const {
    changed = false;
    auto path = PathOf(list);
    if (!path) return false;
    auto lines = ReadWhole(*path);
    if (!lines) return false;
    std::vector<std::string> out;
    out.reserve(lines->size());
    for (auto& line : *lines) {
        if (!IsMemberText(line)) {
            out.push_back(std::move(line));
            continue;
        }
        // edit works on a copy, so that the old text is still there to compare with: a callback
        // that sets a mode the line already has counts as no change.
        std::string edited = line;
        const bool keep = edit(edited);
        if (!keep || edited != line) changed = true;
        if (keep) out.push_back(std::move(edited));
    }
    // An unchanged list is not written, which also leaves its line ends as they were.
    if (!changed) return true;
    return plat::AtomicReplace(*path, JoinCrLf(out));
}

bool ListFiles::AddListMember(std::string_view list, std::string_view address) const {
    if (BeginsNoCase(address, kSystemAccountPrefix) || BeginsNoCase(address, kMailerDaemonPrefix)) return false;
    if (!IsPlainAddress(address)) return false;
    if (IsListSenderBlocked(list, address)) return false;
    // A list that is its own member would be mailed its own messages.
    if (EqualsNoCase(address, list)) return false;
    bool readOnly = false;
    if (IsListMember(list, address, readOnly)) return false;
    auto path = PathOf(list);
    if (!path) return false;
    auto text = plat::ReadFile(*path);
    if (!text) return false;

    std::string mode = GetListDefaultMode(list);
    std::string line;
    // Forced digest use wins over the default mode of the list. With it, a@x is stored as "!a@x";
    // with default mode "post only" and no forced digest, as "$a@x"; with a mode not named here,
    // as plain "a@x".
    if (GetListForceDigestUse(list) || EqualsNoCase(mode, "digest")) line = "!";
    else if (EqualsNoCase(mode, "read only")) line = "^";
    else if (EqualsNoCase(mode, "post only")) line = "$";
    line += address;

    std::string content = *text;
    // A last line without a line end would otherwise run into the new one: "a@x" and "b@x" would
    // become the single line "a@xb@x".
    if (!content.empty() && content.back() != '\n') content += kCrLf;
    content += line;
    content += kCrLf;
    return plat::AtomicReplace(*path, content);
}

// True only when a line was dropped and the file written. Lines are compared by address without
// regard to case or mode sign, so a member who stands in the list twice is removed twice.
bool ListFiles::RemoveListMember(std::string_view list, std::string_view address, std::string* foundName) const {
    auto path = PathOf(list);
    if (!path) return false;
    // Set before the membership test, so the caller gets the name of the file found even when the
    // address is no member and the result is false.
    if (foundName) *foundName = BaseName(*path);
    bool readOnly = false;
    if (!IsListMember(list, address, readOnly)) return false;
    bool changed = false;
    const bool written = RewriteMembers(list, [&](std::string& line) {
        return !EqualsNoCase(ParseMemberLine(line).address, address);
    }, changed);
    // RewriteMembers also returns true when nothing matched, hence the second condition.
    return written && changed;
}

// The result counts the lists that were really changed; one that lacks the address or cannot be
// written adds nothing.
int ListFiles::RemoveMemberFromAllLists(std::string_view address) const {
    int count = 0;
    for (const auto& name : plat::ListNoCase(env_.appDir, "*" + std::string(kListExtension))) {
        std::string list = name;
        CutAtLastChar(list, '.');
        if (RemoveListMember(list, address)) ++count;
    }
    return count;
}

// The result tells whether the switch applied, not whether the file changed. Setting digest on
// "!a@x" returns true without a write; clearing it on "$a@x" returns false and leaves the line
// alone.
bool ListFiles::SetListMemberDigest(std::string_view list, std::string_view address, bool set) const {
    if (EqualsNoCase(address, list)) return false;
    bool met = false, changed = false;
    const bool written = RewriteMembers(list, [&](std::string& line) {
        // Lines marked '^' keep their mode; this switch does not touch them.
        if (line[0] == '^') return true;
        const MemberLine m = ParseMemberLine(line);
        if (!EqualsNoCase(m.address, address)) return true;
        // A line holds one mode sign, so the old one is cut before the new one is put in front:
        // "$a@x" becomes "!a@x", not "!$a@x".
        std::string rest = m.mode ? line.substr(1) : line;
        if (set) {
            met = true;
            line = "!" + rest;
        } else if (m.mode == '!') {
            met = true;
            line = rest;
        }
        return true;
    }, changed);
    return written && met;
}

// Works as SetListMemberDigest does, with '$' for '!'. The signs replace each other: "!a@x" set to
// post only becomes "$a@x", and clearing that gives "a@x", not digest again.
bool ListFiles::SetListMemberPostOnly(std::string_view list, std::string_view address, bool set) const {
    if (EqualsNoCase(address, list)) return false;
    bool met = false, changed = false;
    const bool written = RewriteMembers(list, [&](std::string& line) {
        if (line[0] == '^') return true;
        const MemberLine m = ParseMemberLine(line);
        if (!EqualsNoCase(m.address, address)) return true;
        std::string rest = m.mode ? line.substr(1) : line;
        if (set) {
            met = true;
            line = "$" + rest;
        } else if (m.mode == '$') {
            met = true;
            line = rest;
        }
        return true;
    }, changed);
    return written && met;
}

int ListFiles::CountListMembers(std::string_view list) const {
    auto lines = ReadLines(list);
    if (!lines) return 0;
    int count = 0;
    bool members = false;
    for (const auto& line : *lines) {
        if (!members) {
            // The first empty line ends the head of the file and is not counted itself. A file
            // without one has the count 0.
            members = line.empty();
            continue;
        }
        if (!line.empty()) ++count;
    }
    return count;
}

bool ListFiles::AddToListKillFile(std::string_view list, std::string_view address) const {
    if (BeginsNoCase(address, kSystemAccountPrefix) || BeginsNoCase(address, kMailerDaemonPrefix)) return false;
    if (!IsPlainAddress(address)) return false;
    if (IsListSenderBlocked(list, address)) return false;
    if (EqualsNoCase(address, list)) return false;
    const std::string kill = KillFilePath(list);
    // The kill file is not created here: a list without one takes no entries.
    if (kill.empty() || !plat::FileExistsAt(kill)) return false;
    UnlessPacket packet(kill, "");
    packet.Add(address);
    return SaveUnlessList(kill, packet, kExceptionHeaderFirst, kExceptionHeaderEnd);
}

bool ListFiles::RemoveFromListKillFile(std::string_view list, std::string_view address) const {
    if (BeginsNoCase(address, kSystemAccountPrefix) || BeginsNoCase(address, kMailerDaemonPrefix)) return false;
    if (EqualsNoCase(address, list)) return false;
    const std::string kill = KillFilePath(list);
    if (kill.empty() || !plat::FileExistsAt(kill)) return false;
    UnlessPacket packet(kill, "");
    // The number of entries before the removal is the only sign used to tell whether the address
    // was there.
    const auto before = packet.Entries().size();
    packet.Remove(address);
    // An address that is not in the file was not removed: say so.
    if (packet.Entries().size() == before) return false;
    return SaveUnlessList(kill, packet, kExceptionHeaderFirst, kExceptionHeaderEnd);
}

}  // namespace qn
