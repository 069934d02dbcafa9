/*
 * Reads mailing-list files and answers questions about them: settings, membership and blocked
 * senders. The getters go through ReadListSetting, mostly by way of Flag or Number, and that goes
 * through ReadLines and PathOf, so each call opens the file again and two calls in a row may see
 * different contents. A list that cannot be read behaves like one without the key, and the
 * getter's default applies. Host services such as alias lookup come from the ListEnvironment given
 * at construction.
 */
#include "server/lists/list_file.h"

#include <fstream>

#include "foundation/codecs.h"
#include "foundation/helpers.h"
#include "platform/files.h"

namespace qn {

namespace {

inline constexpr std::string_view kMailerDaemonPattern = "Mailer-Daemon@*";
inline constexpr std::string_view kDefaultMode = "normal";

// Strips control characters as well as blanks from both ends. The cast to unsigned char matters:
// where char is signed, bytes from 128 up would compare as negative and be trimmed too.
std::string TrimLow(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
    return std::string(s.substr(b, e - b));
}

std::string CutAtBlank(std::string s) {
    CutAtChar(s, ' ');
    return s;
}

}  // namespace

bool IsYesValue(std::string_view value) { return !value.empty() && (value[0] == 'Y' || value[0] == 'y'); }

bool BeginsNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

MemberLine ParseMemberLine(std::string_view line) {
    MemberLine m;
    if (!line.empty() && (line[0] == '!' || line[0] == '^' || line[0] == '$')) {
        m.mode = line[0];
        line.remove_prefix(1);
    }
    m.address = CutAtBlank(std::string(line));
    return m;
}

ListFiles::ListFiles(ListEnvironment env) : env_(std::move(env)) {}

std::string ListFiles::Resolve(std::string_view address) const {
    // Calling an empty std::function throws, so a missing alias lookup is tested for and returns
    // the address unchanged.
    return env_.resolveAlias ? env_.resolveAlias(address) : std::string(address);
}

std::string ListFiles::PrimaryDomain() const { return env_.primaryDomain ? env_.primaryDomain() : std::string(); }

std::optional<std::string> ListFiles::PathOf(std::string_view list) const {
    // Refusing separators keeps the path inside the application directory, whatever name the
    // caller passes in.
    if (list.empty() || list.find_first_of("/\\:") != std::string_view::npos) return std::nullopt;
    return plat::FindNoCase(env_.appDir, std::string(list) + std::string(kListExtension));
}

std::optional<std::vector<std::string>> ListFiles::ReadLines(std::string_view list) const {
    auto path = PathOf(list);
    if (!path) return std::nullopt;
    std::ifstream in(*path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        // The file is opened in binary mode, so the '\r' of a CRLF line end is still there. It is
        // removed before the length check and so does not count towards the 255 characters.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > kListFileLineMax) line.resize(kListFileLineMax);
        lines.push_back(std::move(line));
    }
    // An empty file gives an empty vector, which callers can tell apart from the nullopt of an
    // unreadable one.
    return lines;
}

// Leaves value untouched when it answers false, so callers that ignore the result must clear or
// preset their variable first.
bool ListFiles::ReadListSetting(std::string_view list, std::string_view key, std::string& value) const {
    auto lines = ReadLines(list);
    if (!lines) return false;
    for (std::size_t i = 0; i < lines->size(); ++i) {
        const std::string& line = (*lines)[i];
        if (line.empty()) {
            // An empty first line does not end the header. Any later one does, so a ';' line among
            // the members is never taken for a setting.
            if (i > 0) break;   // the header ends at the first empty line after the first line
            continue;
        }
        if (line[0] != ';') continue;
        auto eq = line.find('=');
        // For ";Private=Yes" the '=' is at index 8, so the key is the 7 characters from index 1,
        // "Private", and the value is "Yes". Only the first '=' splits, so a value may contain
        // more of them.
        std::string k = TrimLow(std::string_view(line).substr(1, eq == std::string::npos ? std::string::npos : eq - 1));
        std::string v = eq == std::string::npos ? TrimLow(std::string_view(line).substr(1))
                                                : TrimLow(std::string_view(line).substr(eq + 1));
        // A line without '=' serves as both key and value: ";Private" is found under "Private"
        // with the value "Private", which Flag reads as No.
        if (eq == std::string::npos) k = v;
        if (EqualsNoCase(k, key)) {
            value = v;
            return true;
        }
    }
    return false;
}

bool ListFiles::Flag(std::string_view list, std::string_view key, bool def) const {
    std::string v;
    // The default covers an absent key or an unreadable list only. A key that is present but
    // empty, or not starting with Y, gives false even where the default is true.
    if (!ReadListSetting(list, key, v)) return def;
    return IsYesValue(v);
}

std::int32_t ListFiles::Number(std::string_view list, std::string_view key) const {
    std::string v;
    // An absent key and a written 0 look the same to callers.
    if (!ReadListSetting(list, key, v)) return 0;
    return DecimalToInt(v);
}

std::string ListFiles::FilePath(std::string_view value) const {
    if (value.empty()) return {};
    // A value with a leading '/' is a full path; "kill.txt" is looked for in the application
    // directory.
    if (value[0] == '/') return plat::ResolveNoCase(std::string(value));
    return plat::ResolveNoCase(env_.appDir + std::string(value));
}

bool ListFiles::GetListPrivate(std::string_view l) const { return Flag(l, "Private", false); }
bool ListFiles::GetListPasswordPost(std::string_view l) const { return Flag(l, "PasswordPost", false); }
bool ListFiles::GetListInformNonMember(std::string_view l) const { return Flag(l, "InformNonMember", false); }
bool ListFiles::GetListAllowExpn(std::string_view l) const { return Flag(l, "AllowExpn", false); }
bool ListFiles::GetListCrackMessage(std::string_view l) const { return Flag(l, "CrackMessage", false); }
// Also true for a list that cannot be read, because CrackMessage then counts as No. TGroupList
// picks the form of its recipient entries by this.
bool ListFiles::IsListRouted(std::string_view l) const { return !GetListCrackMessage(l); }
bool ListFiles::GetListUseMemberNames(std::string_view l) const { return Flag(l, "UseMemberNames", false); }
bool ListFiles::GetListHtmlDigests(std::string_view l) const { return Flag(l, "HtmlDigests", false); }
// On unless the header says otherwise, as are InsertCaption and SendStatusMessages; the other
// plain flags are off by default.
bool ListFiles::GetListUseListName(std::string_view l) const { return Flag(l, "UseListName", true); }
bool ListFiles::GetListInsertCaption(std::string_view l) const { return Flag(l, "InsertCaption", true); }
bool ListFiles::GetListForceUniqueId(std::string_view l) const { return Flag(l, "ForceUniqueId", false); }
bool ListFiles::GetListIgnoreRcptErrors(std::string_view l) const { return Flag(l, "IgnoreRcptErrors", false); }
bool ListFiles::GetListNameInSubject(std::string_view l) const { return Flag(l, "ListNameInSubject", false); }
bool ListFiles::GetListThreadNumbersInSubject(std::string_view l) const {
    return Flag(l, "ThreadNumbersInSubject", false);
}
bool ListFiles::GetListAuthSubscribe(std::string_view l) const { return Flag(l, "AuthSubscribe", false); }
bool ListFiles::GetListAuthAutoSubscribe(std::string_view l) const { return Flag(l, "AuthAutoSubscribe", false); }
bool ListFiles::GetListUnsubscribe(std::string_view l) const { return Flag(l, "Unsubscribe", false); }
bool ListFiles::GetListAuthUnsubscribe(std::string_view l) const { return Flag(l, "AuthUnsubscribe", false); }
bool ListFiles::GetListAuthAutoUnsubscribe(std::string_view l) const {
    return Flag(l, "AuthAutoUnsubscribe", false);
}
bool ListFiles::GetListEnableDigest(std::string_view l) const { return Flag(l, "EnableDigest", false); }
bool ListFiles::GetListForceDigestUse(std::string_view l) const { return Flag(l, "ForceDigestUse", false); }
bool ListFiles::GetListAm(std::string_view l) const { return Flag(l, "Am", false); }
bool ListFiles::GetListPm(std::string_view l) const { return Flag(l, "Pm", false); }
bool ListFiles::GetListArchiveDigest(std::string_view l) const { return Flag(l, "ArchiveDigest", false); }
bool ListFiles::GetListSendStatusMessages(std::string_view l) const { return Flag(l, "SendStatusMessages", true); }
bool ListFiles::GetListAutoPrune(std::string_view l) const { return Flag(l, "AutoPrune", false); }
std::int32_t ListFiles::GetListMaxMessageCount(std::string_view l) const { return Number(l, "MaxMessageCount"); }
std::int32_t ListFiles::GetListMaxLineCount(std::string_view l) const { return Number(l, "MaxLineCount"); }

std::int32_t ListFiles::GetListMaxMessageSize(std::string_view l) const {
    auto n = Number(l, "MaxMessageSize");
    // Negative numbers become 0, which stands for no limit, so callers need only test for a value
    // above zero.
    return n > 0 ? n : 0;
}

int ListFiles::GetListPrecedenceLevel(std::string_view l) const {
    std::string v;
    if (!ReadListSetting(l, "PrecedenceLevel", v)) return kListPrecedenceDefault;
    auto n = DecimalToInt(v);
    // Values out of range are replaced, not clamped: 0 and 99 are kept, while -5 and 120 both give
    // 80.
    return (n < 0 || n > kListPrecedenceMax) ? kListPrecedenceDefault : static_cast<int>(n);
}

std::int32_t ListFiles::GetListMaxMembers(std::string_view l) const {
    auto n = Number(l, "MaxMembers");
    return n > 0 ? n : 0;
}

std::int32_t ListFiles::GetListRoutingLimit(std::string_view l) const {
    auto n = Number(l, "RoutingLimit");
    return n > 0 ? n : 0;
}

bool ListFiles::GetListReplyAddress(std::string_view l, std::string& out) const {
    std::string v;
    // Cleared first so that a false answer never leaves a value from an earlier call in out.
    out.clear();
    if (!ReadListSetting(l, "ReplyAddress", v) || v.empty()) return false;
    out = v;
    return true;
}

bool ListFiles::GetListModerator(std::string_view l, std::string& moderator, std::string& password,
                                 bool& passwordPost) const {
    moderator.clear();
    std::string v;
    if (ReadListSetting(l, "Moderator", v)) moderator = CutAtBlank(v);
    // The password and its flag are filled in even when the answer is false, so the return value
    // alone tells whether moderation is in force. That needs both Moderated set to Yes and a
    // moderator address.
    passwordPost = GetListPasswordPost(l);
    GetListPassword(l, password);
    return Flag(l, "Moderated", false) && !moderator.empty();
}

bool ListFiles::GetListPassword(std::string_view l, std::string& out) const {
    std::string v;
    out.clear();
    if (!ReadListSetting(l, "ListPassword", v) || v.empty()) return false;
    out = UnscrambleValue(v);
    // A stored value that unscrambles to nothing counts as no password.
    return !out.empty();
}

std::string ListFiles::GetListNotificationsTo(std::string_view l) const {
    std::string v;
    // Only an absent key or unreadable list gives the trash marker. A key with an empty value
    // gives "", which IsListMember has to test for.
    if (!ReadListSetting(l, "Notifications-To", v)) return std::string(kListTrash);
    return CutAtBlank(v);
}

bool ListFiles::GetListSubscribeNoteTo(std::string_view l, std::string& out) const {
    out.clear();
    if (!Flag(l, "SubscribeNote", false)) return false;
    // The result is ignored: out was cleared above and stays empty when the key is absent, which
    // the last line turns into false.
    ReadListSetting(l, "SendNotesTo", out);
    out = CutAtBlank(out);
    return !out.empty();
}

bool ListFiles::GetListUnsubscribeNoteTo(std::string_view l, std::string& out) const {
    out.clear();
    if (!Flag(l, "UnsubscribeNote", false)) return false;
    ReadListSetting(l, "SendNotesTo", out);
    return !out.empty();
}

bool ListFiles::GetListMsgTooBigNoteTo(std::string_view l, std::string& out) const {
    out.clear();
    if (!Flag(l, "MsgTooBigNote", false)) return false;
    ReadListSetting(l, "SendNotesTo", out);
    return !out.empty();
}

bool ListFiles::GetListWelcomeFile(std::string_view l, std::string& path) const {
    std::string v;
    path.clear();
    if (!ReadListSetting(l, "WelcomeFile", v) || v.empty()) return false;
    path = FilePath(v);
    // path is already set when the file turns out to be missing, so it may be used only after a
    // true answer.
    return plat::FileExistsAt(path);
}

bool ListFiles::GetListRemoteHost(std::string_view l, std::string& out) const {
    out.clear();
    ReadListSetting(l, "RemoteHost", out);
    return !out.empty();
}

bool ListFiles::GetListUseHeader(std::string_view l, std::string& path) const {
    std::string v;
    path.clear();
    if (!ReadListSetting(l, "UseHeader", v) || v.empty()) return false;
    path = FilePath(v);
    return plat::FileExistsAt(path);
}

bool ListFiles::GetListUseFooter(std::string_view l, std::string& path) const {
    std::string v;
    path.clear();
    if (!ReadListSetting(l, "UseFooter", v) || v.empty()) return false;
    path = FilePath(v);
    return plat::FileExistsAt(path);
}

bool ListFiles::CanSubscribeToList(std::string_view l) const {
    const std::int32_t max = GetListMaxMembers(l);
    // The limit comes first and overrides the settings below: with MaxMembers=50 the fiftieth
    // member closes the list. A limit of 0 skips the count.
    if (max > 0 && CountListMembers(l) >= max) return false;
    std::string v;
    // Subscribe decides whenever it is present, even with No; Subscribers is consulted only in its
    // absence.
    if (ReadListSetting(l, "Subscribe", v)) return IsYesValue(v);
    return Flag(l, "Subscribers", false);
}

bool ListFiles::IsListDigestHour(std::string_view l, int hour) const {
    const bool am = GetListAm(l), pm = GetListPm(l);
    if (!am && !pm) return false;
    static constexpr std::string_view kKeys[] = {"Twelve", "Three", "Six", "Nine"};
    // Digests go out on a three-hour grid, so other hours are refused here. The range check also
    // keeps the index into kKeys between 0 and 3.
    if (hour < 0 || hour > 23 || hour % 3 != 0) return false;
    const bool morning = hour < 12;
    if ((morning && !am) || (!morning && !pm)) return false;
    // Hour 15 gives (15 % 12) / 3 = 1, the key "Three", and needs Pm. Hours 0 and 12 share
    // "Twelve" and differ only in needing Am or Pm.
    return Flag(l, kKeys[(hour % 12) / 3], false);
}

bool ListFiles::GetListArchiveCatalog(std::string_view l, std::string& path) const {
    std::string v;
    path.clear();
    if (!ReadListSetting(l, "ArchiveCatalog", v) || v.empty()) return false;
    if (v.find_first_of("/\\:") != std::string::npos) return false;   // a catalog is a file of the application directory
    path = plat::ResolveNoCase(env_.appDir + v + ".cat");
    // An existing catalog counts only while ArchiveDigest is Yes; path is filled in either way.
    return plat::FileExistsAt(path) && GetListArchiveDigest(l);
}

bool ListFiles::GetListDigestMbf(std::string_view l, std::string& out) const {
    std::string v;
    out.clear();
    if (!ReadListSetting(l, "DigestMbf", v) || v.empty()) return false;
    if (v.find_first_of("/\\:") != std::string::npos) return false;
    if (!plat::FindNoCase(env_.appDir, v + ".mbf")) return false;
    // Answers the bare name without ".mbf", the form that TGroupList::Expand writes into its
    // digest entry. Each false answer makes Expand fall back to its default format.
    out = v;
    return true;
}

std::string ListFiles::GetListDefaultMode(std::string_view l) const {
    std::string v;
    if (!ReadListSetting(l, "DefaultMode", v) || v.empty()) return std::string(kDefaultMode);
    if (v.size() > kListDefaultModeMax) v.resize(kListDefaultModeMax);
    return v;
}

bool ListFiles::IsListMember(std::string_view list, std::string_view address, bool& readOnly) const {
    readOnly = false;
    std::string a = Resolve(address);
    // Decided before the list file is opened, so it holds for a list that cannot be read, too.
    if (BeginsNoCase(a, kSystemAccountPrefix)) return true;
    // The whole address must be the notification address: a prefix match
    // would admit anybody whose address merely begins with it.
    std::string notes = GetListNotificationsTo(list);
    if (!notes.empty() && EqualsNoCase(a, notes)) return true;
    // The list's own address is ruled out before the lines are read, since a member line such as
    // "*@x.org" would otherwise match it.
    if (EqualsNoCase(a, list)) return false;
    auto lines = ReadLines(list);
    if (!lines) return false;
    for (const auto& line : *lines) {
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        std::string_view m = line;
        // The marks are expected in the order '!', '$', '^', each of them optional. Only '^'
        // influences the answer; the other two are removed so that the bare pattern can be
        // compared.
        if (!m.empty() && m[0] == '!') m.remove_prefix(1);
        if (!m.empty() && m[0] == '$') m.remove_prefix(1);
        bool ro = false;
        if (!m.empty() && m[0] == '^') {
            m.remove_prefix(1);
            ro = true;
        }
        std::string pattern = CutAtBlank(std::string(m));
        if (!pattern.empty() && MatchWildcard(pattern, a)) {
            readOnly = ro;
            return true;
        }
    }
    return false;
}

std::string ListFiles::KillFilePath(std::string_view list) const {
    std::string kill;
    // An empty path means that the list has no kill file; IsListSenderBlocked relies on this.
    if (!ReadListSetting(list, "KillFile", kill) || kill.empty()) return {};
    return FilePath(kill);
}

bool ListFiles::IsListSenderBlocked(std::string_view list, std::string_view sender) const {
    // Applies to every list, with or without a kill file.
    if (MatchWildcard(kMailerDaemonPattern, sender)) return true;
    const std::string kill = KillFilePath(list);
    if (kill.empty()) return false;
    std::ifstream in(kill, std::ios::binary);
    // A kill file that cannot be opened blocks nobody.
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The whole trimmed line is the pattern. Unlike a member line it is not cut at a blank, so
        // text after the address would become part of the pattern.
        std::string p = TrimLow(line);
        if (p.empty() || p[0] == '#') continue;
        if (MatchWildcard(p, sender)) return true;
    }
    return false;
}

}  // namespace qn
