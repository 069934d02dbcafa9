#include "server/lists/list_file.h"

#include <fstream>

#include "foundation/codecs.h"
#include "foundation/helpers.h"
#include "platform/files.h"

namespace qn {

namespace {

inline constexpr std::string_view kMailerDaemonPattern = "Mailer-Daemon@*";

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

ListFiles::ListFiles(ListEnvironment env) : env_(std::move(env)) {}

std::string ListFiles::Resolve(std::string_view address) const {
    return env_.resolveAlias ? env_.resolveAlias(address) : std::string(address);
}

std::string ListFiles::PrimaryDomain() const { return env_.primaryDomain ? env_.primaryDomain() : std::string(); }

std::optional<std::string> ListFiles::PathOf(std::string_view list) const {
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
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > kListLineMax) line.resize(kListLineMax);
        lines.push_back(std::move(line));
    }
    return lines;
}

bool ListFiles::ReadListSetting(std::string_view list, std::string_view key, std::string& value) const {
    auto lines = ReadLines(list);
    if (!lines) return false;
    for (std::size_t i = 0; i < lines->size(); ++i) {
        const std::string& line = (*lines)[i];
        if (line.empty()) {
            if (i > 0) break;   // the header ends at the first empty line after the first line
            continue;
        }
        if (line[0] != ';') continue;
        auto eq = line.find('=');
        std::string k = TrimLow(std::string_view(line).substr(1, eq == std::string::npos ? std::string::npos : eq - 1));
        std::string v = eq == std::string::npos ? TrimLow(std::string_view(line).substr(1))
                                                : TrimLow(std::string_view(line).substr(eq + 1));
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
    if (!ReadListSetting(list, key, v)) return def;
    return IsYesValue(v);
}

std::int32_t ListFiles::Number(std::string_view list, std::string_view key) const {
    std::string v;
    if (!ReadListSetting(list, key, v)) return 0;
    return DecimalToInt(v);
}

std::string ListFiles::FilePath(std::string_view value) const {
    if (value.empty()) return {};
    if (value[0] == '/') return std::string(value);
    return env_.appDir + std::string(value);
}

bool ListFiles::GetListPrivate(std::string_view l) const { return Flag(l, "Private", false); }
bool ListFiles::GetListPasswordPost(std::string_view l) const { return Flag(l, "PasswordPost", false); }
bool ListFiles::GetListInformNonMember(std::string_view l) const { return Flag(l, "InformNonMember", false); }
bool ListFiles::GetListAllowExpn(std::string_view l) const { return Flag(l, "AllowExpn", false); }
bool ListFiles::IsListRouted(std::string_view l) const { return !Flag(l, "CrackMessage", false); }
bool ListFiles::GetListUseMemberNames(std::string_view l) const { return Flag(l, "UseMemberNames", false); }
bool ListFiles::GetListUseListName(std::string_view l) const { return Flag(l, "UseListName", true); }
bool ListFiles::GetListInsertCaption(std::string_view l) const { return Flag(l, "InsertCaption", true); }
bool ListFiles::GetListForceUniqueId(std::string_view l) const { return Flag(l, "ForceUniqueId", false); }
bool ListFiles::GetListIgnoreRcptErrors(std::string_view l) const { return Flag(l, "IgnoreRcptErrors", false); }
bool ListFiles::GetListNameInSubject(std::string_view l) const { return Flag(l, "ListNameInSubject", false); }
bool ListFiles::GetListThreadNumbersInSubject(std::string_view l) const {
    return Flag(l, "ThreadNumbersInSubject", false);
}
bool ListFiles::GetListEnableDigest(std::string_view l) const { return Flag(l, "EnableDigest", false); }
bool ListFiles::GetListForceDigestUse(std::string_view l) const { return Flag(l, "ForceDigestUse", false); }

std::int32_t ListFiles::GetListMaxMessageSize(std::string_view l) const {
    auto n = Number(l, "MaxMessageSize");
    return n > 0 ? n : 0;
}

int ListFiles::GetListPrecedenceLevel(std::string_view l) const {
    std::string v;
    if (!ReadListSetting(l, "PrecedenceLevel", v)) return kListPrecedenceDefault;
    auto n = DecimalToInt(v);
    return (n < 0 || n > kListPrecedenceMax) ? kListPrecedenceDefault : static_cast<int>(n);
}

std::int32_t ListFiles::GetListRoutingLimit(std::string_view l) const {
    auto n = Number(l, "RoutingLimit");
    return n > 0 ? n : 0;
}

bool ListFiles::GetListReplyAddress(std::string_view l, std::string& out) const {
    std::string v;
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
    passwordPost = GetListPasswordPost(l);
    GetListPassword(l, password);
    return Flag(l, "Moderated", false) && !moderator.empty();
}

bool ListFiles::GetListPassword(std::string_view l, std::string& out) const {
    std::string v;
    out.clear();
    if (!ReadListSetting(l, "ListPassword", v) || v.empty()) return false;
    out = UnscrambleValue(v);
    return !out.empty();
}

std::string ListFiles::GetListNotificationsTo(std::string_view l) const {
    std::string v;
    if (!ReadListSetting(l, "Notifications-To", v)) return std::string(kListTrash);
    return CutAtBlank(v);
}

bool ListFiles::GetListMsgTooBigNoteTo(std::string_view l, std::string& out) const {
    out.clear();
    if (!Flag(l, "MsgTooBigNote", false)) return false;
    ReadListSetting(l, "SendNotesTo", out);
    return !out.empty();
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

bool ListFiles::GetListDigestMbf(std::string_view l, std::string& out) const {
    std::string v;
    out.clear();
    if (!ReadListSetting(l, "DigestMbf", v) || v.empty()) return false;
    if (!plat::FindNoCase(env_.appDir, v + ".mbf")) return false;
    out = v;
    return true;
}

bool ListFiles::IsListMember(std::string_view list, std::string_view address, bool& readOnly) const {
    readOnly = false;
    std::string a = Resolve(address);
    if (a.size() >= kSystemAccountPrefix.size() && EqualsNoCase(a.substr(0, kSystemAccountPrefix.size()), kSystemAccountPrefix))
        return true;
    // An empty Notifications-To would make everybody a member: it is skipped.
    std::string notes = GetListNotificationsTo(list);
    if (!notes.empty() && a.size() >= notes.size() && EqualsNoCase(a.substr(0, notes.size()), notes)) return true;
    if (EqualsNoCase(a, list)) return false;
    auto lines = ReadLines(list);
    if (!lines) return false;
    for (const auto& line : *lines) {
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        std::string_view m = line;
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

bool ListFiles::IsListSenderBlocked(std::string_view list, std::string_view sender) const {
    if (MatchWildcard(kMailerDaemonPattern, sender)) return true;
    std::string kill;
    if (!ReadListSetting(list, "KillFile", kill) || kill.empty()) return false;
    std::ifstream in(FilePath(kill), std::ios::binary);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string p = TrimLow(line);
        if (p.empty() || p[0] == '#') continue;
        if (MatchWildcard(p, sender)) return true;
    }
    return false;
}

}  // namespace qn
