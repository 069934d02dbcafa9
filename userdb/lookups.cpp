// Reload and work-copy exports, enumeration, lookups, domains and data-file paths.
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "foundation/helpers.h"
#include "platform/cached_file.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "userdb/library.h"

namespace qnu {
namespace {

constexpr std::size_t kDomainIpReadSize = 21;
// Bounds the section names taken from the domains file, each counted with its NUL, and is also the
// buffer size QN_GetDomainCount works with.
constexpr std::size_t kSectionNamesMax = 10001;
constexpr std::size_t kFilesKeyReadSize = 260;

struct DbFile {
    const char* key;    // [Files] key, or nullptr for a fixed name
    const char* name;   // default (or fixed) file name
};

// Types 1 to 42 of QN_GetDBPath.
constexpr DbFile kDbFiles[] = {
    {"Domains", "domains.dat"},         {"HelpFile", "help.dat"},
    {"DeliveryWarn", "delwarn.dat"},    {"DeliveryError", "delerr.dat"},
    {"ReceiptFile", "receipt.dat"},     {"NoCommand", "nocomd.dat"},
    {"NoSuchUser", "noshuser.dat"},     {"AccountInfoFile", "acctinfo.dat"},
    {"WelcomeFile", "welcome.dat"},     {"UIDLFile", "uidl.dat"},
    {"MimeTypesFile", "mimetype.dat"},  {"Alias", "alias.dat"},
    {"TransHeader", "translat.dat"},    {"TransExcept", "trexcept.dat"},
    {"WebAccess", "webacces.dat"},      {"RFC822Template", "rfc822.mbf"},
    {"DigestTemplate", "digest.mbf"},   {"IpShield", "ipshield.dat"},
    {"ForwardDB", "forward.dat"},       {"SignatureDB", "signatur.dat"},
    {"MailFormatDB", "formats.dat"},    {"AutoResponse", "autoresp.dat"},
    {"Gateways", "gateways.dat"},       {"RefusalMessage", "refusal.rsp"},
    {"LocalOnly", "loconly.rsp"},       {"Roundfetch", "roundfetch.dat"},
    {"IpCache", "ipcache.dat"},         {"MxCache", "mxcache.dat"},
    {"NoCache", "nocache.dat"},         {"PriorityMail", "priority.dat"},
    {"Exceptions", "excption.dat"},     {"DeleteUnless", "dlunless.dat"},
    {"ForwardUnless", "fwunless.dat"},  {"DeliverUnless", "dvunless.dat"},
    {"MessageID", "msgid.dat"},         {"LanDomain", "lndomain.dat"},
    {"IpScreen", "ipscreen.dat"},       {"Relay", "relay.dat"},
    {"Auth", "authlst.dat"},            {nullptr, "USERLIST.DAT"},
    {nullptr, "SWEEPBOX.INI"},          {nullptr, "QUILLON.INI"},
};

// Names come back in file order, and a missing domains file gives an empty list. The sum must stay
// below the limit, so names adding up to 10000 bytes with their NULs are kept. The first name to
// reach 10001 ends the list, even if a later one would fit.
std::vector<std::string> DomainSections() {
    std::vector<std::string> names;
    std::string path = DbPath(1);
    if (!plat::FileExistsAt(path)) return names;
    std::size_t used = 0;
    for (std::string& n : plat::IniSectionNames(path)) {
        used += n.size() + 1;
        if (used >= kSectionNamesMax) break;
        names.push_back(std::move(n));
    }
    return names;
}

// Scans the table in order, so the lowest index wins when several accounts match. The table is
// refreshed first, so the answer is an index into the current rows. Stored columns are trimmed but
// the arguments are not, so a value passed with padding blanks does not match.
int FindByColumn(std::size_t col, std::size_t width, std::string_view value, std::string_view domain) {
    EnsureCurrent();
    for (int i = 0; i < Count(); ++i) {
        if (EmailOf(i).empty()) continue;
        if (SameNoCase(Column(i, col, width), value) && SameNoCase(Column(i, kColDomain, kWidthDomain), domain))
            return i;
    }
    return -1;
}

}  // namespace

// Types count from 1 and the rows from 0, so type 12 reads row 11, the alias file. A new row must
// go at the end, or the numbers callers already use would shift.
std::string DbPath(int type) {
    if (type < 1 || type > static_cast<int>(std::size(kDbFiles))) return {};
    const DbFile& f = kDbFiles[type - 1];
    std::string name = f.key ? IniString("Files", f.key, f.name, kFilesKeyReadSize) : std::string(f.name);
    // As the settings store: a value with a directory part is never followed.
    if (!qn::IsPlainFileName(name)) name = f.name;
    // The last row only holds the place for type 42; its path comes from MainIni, not from the
    // name worked out above.
    if (type == 42) return MainIni();
    return plat::ResolveNoCase(DbDir() + name);
}

namespace {

struct AliasEntry {
    std::string name;     // trimmed
    std::string target;   // trimmed, cut to an address's length
};

// alias.dat as read: entries in file order (the first match wins).
std::vector<AliasEntry> ParseAliases(std::string_view text) {
    std::vector<AliasEntry> entries;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A last line without a newline leaves an empty view, which ends the loop after that line
        // is handled.
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        // The rest of an overlong line is dropped, not read as another entry, because the text has
        // already moved past its newline.
        if (line.size() > kSemLineMax) line = line.substr(0, kSemLineMax);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Only a '#' in the first column marks a comment; after a leading blank the line is still
        // read as an entry.
        if (line.empty() || line[0] == '#') continue;
        // The first '=' splits the line, so a target may contain further ones.
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        entries.push_back({Trimmed(line.substr(0, eq)), Trimmed(line.substr(eq + 1)).substr(0, kEmailMax)});
    }
    return entries;
}

// A mail directory as compared for overlaps: "." and ".." resolved, ASCII
// case folded (lookups of entries ignore case), ending in '/'.
std::string OverlapKey(std::string_view dir) {
    // Works on the text alone and never looks at the disk, so links are not followed.
    // "Mail/Bob/../Ann" becomes "mail/ann/". The closing '/' makes prefix tests stop at whole
    // names: "mail/ann/" is no prefix of "mail/anna/". An empty path becomes "/".
    std::string norm = std::filesystem::path(std::string(dir)).lexically_normal().string();
    if (norm.empty() || norm.back() != '/') norm += '/';
    return Lower(norm);
}

}  // namespace

// Does not refresh the table, so a caller that needs current rows calls EnsureCurrent first. An
// exceptIdx of -1 leaves no account out.
int MailDirUser(std::string_view dir, int exceptIdx) {
    const std::string key = OverlapKey(dir);
    for (int i = 0; i < Count(); ++i) {
        if (i == exceptIdx || EmailOf(i).empty()) continue;
        const std::string other = OverlapKey(Column(i, kColMailDir, kWidthMailDir));
        // Without this skip, "/" would be a prefix of every absolute path and the account would
        // seem to overlap them all.
        if (other == "/") continue;   // an unset column
        // Tested both ways, since either directory may lie inside the other; equal keys pass as
        // well.
        if (key.starts_with(other) || other.starts_with(key)) return i;
    }
    return -1;
}

void TranslateAlias(std::string& address) {
    // Read again whenever the file's identity changed: the library's copy of
    // the platform code runs no loop turns, so each call looks at the file.
    // Another path's text is another kept text (the one held here stays alive).
    static std::shared_ptr<const std::string> keptText;
    static std::vector<AliasEntry> entries;
    std::shared_ptr<const std::string> text = plat::KeptFileText(DbPath(12));
    // Comparing pointers is enough to notice a new text. Both start out null, so a file that gives
    // no text leaves the entries empty without any parsing.
    if (text != keptText) {
        // Parsing comes before the move below, which empties the local pointer.
        entries = text ? ParseAliases(*text) : std::vector<AliasEntry>{};
        keptText = std::move(text);
    }
    for (const AliasEntry& e : entries) {
        if (!SameNoCase(e.name, address)) continue;
        // One step only: the target is not looked up again, so with a to b and b to c, a ends at
        // b. Without a match the address stays as it was.
        address = e.target;
        return;
    }
}

}  // namespace qnu

using namespace qnu;

extern "C" {

QN_EXPORT int QN_ReloadUsers(void) { return ReloadUsers(); }

QN_EXPORT void QN_SetIsQNConfig(int flag) { SetWorkCopy(flag != 0); }

QN_EXPORT char* QN_GetAppDir(char* buffer, int size) {
    if (!buffer || size < 0) return buffer;
    // The buffer holds size + 1 bytes; the work-copy path is cut to it as well.
    CopyField(buffer, static_cast<std::size_t>(size) + 1, DbDir());
    return buffer;
}

QN_EXPORT bool QN_GetDBPath(char* buffer, int type) {
    if (!buffer) return false;
    buffer[0] = '\0';
    std::string path = DbPath(type);
    // The buffer stays empty for an unknown type or a path too long for it. A false answer with a
    // filled buffer means the path is valid but no file is there.
    if (path.empty() || path.size() >= QN_DBPATH_SIZE) return false;
    CopyField(buffer, QN_DBPATH_SIZE, path);
    return plat::FileExistsAt(path);
}

QN_EXPORT int QN_UserCount(void) { return Count(); }
QN_EXPORT int QN_GetFirstUser(void) { return Count() > 0 ? 0 : -1; }
// An idx of -1 gives the first user, and the last index gives -1, which ends an enumeration.
QN_EXPORT int QN_GetNextUser(int idx) { return (idx + 1 >= 0 && idx + 1 < Count()) ? idx + 1 : -1; }
// Indexes are plain row numbers, so there is nothing to release.
QN_EXPORT void QN_FreeIndex(int32_t) {}

QN_EXPORT int QN_GetByEmail(const char* address) {
    if (!address) return -1;
    // Reads at most 77 characters, enough to tell that an address is over the limit of 76.
    std::size_t len = strnlen(address, kEmailMax + 1);
    if (len > kEmailMax) return -1;
    EnsureCurrent();
    std::string a(address, len);
    // The length was checked before this, so an added domain does not count towards the limit.
    if (a.find('@') == std::string::npos) a += "@" + PrimaryDomain();
    return FindEmail(a);
}

QN_EXPORT int QN_GetByFullName(const char* fullName, const char* domain) {
    // A value wider than its column could not match any stored text, so it is refused before the
    // scan.
    if (!fullName || !domain || std::strlen(fullName) > kWidthFullName || std::strlen(domain) > kWidthDomain)
        return -1;
    return FindByColumn(kColFullName, kWidthFullName, fullName, domain);
}

QN_EXPORT int QN_GetByMailbox(const char* mailbox, const char* domain) {
    if (!mailbox || !domain || std::strlen(mailbox) > kWidthMailbox || std::strlen(domain) > kWidthDomain)
        return -1;
    return FindByColumn(kColMailbox, kWidthMailbox, mailbox, domain);
}

QN_EXPORT int QN_GetByMailDir(const char* mailDir, const char* domain) {
    if (!mailDir || !domain || std::strlen(mailDir) > kWidthMailDir || std::strlen(domain) > kWidthDomain)
        return -1;
    return FindByColumn(kColMailDir, kWidthMailDir, mailDir, domain);
}

QN_EXPORT int QN_MailDirInUse(const char* mailDir, int idx) {
    if (!mailDir || strnlen(mailDir, kWidthMailDir + 1) > kWidthMailDir) return -1;
    // Needed here because MailDirUser scans the rows as they stand.
    EnsureCurrent();
    return MailDirUser(mailDir, idx);
}

QN_EXPORT char* QN_GetDomainNameUsingIP(const char* localIp, char* buffer, int size) {
    if (!buffer || size < 0) return buffer;
    std::string result = PrimaryDomain();
    std::string ip = localIp ? localIp : "";
    std::string domainsFile = DbPath(1);
    // The main address belongs to the primary domain, already set as the result, so the domains
    // file is searched only for other addresses. A null or empty address, or one no section names,
    // also ends with the primary domain.
    if (!ip.empty() && ip != IniString(qn::setting::kDomainIp, kDomainIpReadSize) &&
        plat::FileExistsAt(domainsFile)) {
        for (const std::string& name : DomainSections()) {
            if (SameNoCase(name, kAllDomains)) continue;
            if (plat::IniGetString(domainsFile, name, "IP", "", kDomainIpReadSize) == ip) {
                result = name;
                break;
            }
        }
    }
    CopyField(buffer, static_cast<std::size_t>(size) + 1, result);
    return buffer;
}

// Fills the buffer with NUL-terminated names, the primary domain first, and one more NUL to close
// the list. With "a.org" and "b.net" the names take 6 bytes each and the closing NUL goes to
// offset 12.
QN_EXPORT void QN_GetDomainNames(char* buffer, int size) {
    if (!buffer || size < 2) {
        if (buffer && size > 0) buffer[0] = '\0';
        return;
    }
    std::string primary = PrimaryDomain();
    std::size_t limit = static_cast<std::size_t>(size);
    // Leaves room for the name's own NUL and the closing one; a size of 2 cuts the name to
    // nothing.
    primary.resize(std::min(primary.size(), limit - 2));
    std::memcpy(buffer, primary.c_str(), primary.size() + 1);
    std::size_t used = primary.size() + 1;
    for (const std::string& name : DomainSections()) {
        if (SameNoCase(name, primary) || SameNoCase(name, kAllDomains)) continue;
        // Skips a name that does not fit but goes on, as a shorter one may. Using >= keeps the
        // last byte free for the closing NUL.
        if (used + name.size() + 1 >= limit) continue;
        std::memcpy(buffer + used, name.c_str(), name.size() + 1);
        used += name.size() + 1;
    }
    buffer[used] = '\0';
}

QN_EXPORT int QN_GetDomainCount(void) {
    std::string buffer(kSectionNamesMax, '\0');
    QN_GetDomainNames(buffer.data(), static_cast<int>(kSectionNamesMax));
    int n = 0;
    // Steps from name to name and stops at the empty string that closes the list.
    for (const char* p = buffer.c_str(); *p; p += std::strlen(p) + 1) ++n;
    return n;
}

QN_EXPORT int QN_TranslateUser(char* logonName, const char* localIp) {
    if (!logonName) return -1;
    std::string name = logonName;
    if (name.find('@') == std::string::npos) {
        char domain[kWidthDomain + 1];
        QN_GetDomainNameUsingIP(localIp, domain, static_cast<int>(kWidthDomain));
        name += "@";
        name += domain;
    }
    // Runs after the domain is added, so a bare logon name is matched against alias names as a
    // full address.
    TranslateAlias(name);
    std::memcpy(logonName, name.c_str(), name.size() + 1);
    // An alias target without '@' is looked up in the primary domain, not in the one chosen by
    // localIp.
    return QN_GetByEmail(logonName);
}

}  // extern "C"
