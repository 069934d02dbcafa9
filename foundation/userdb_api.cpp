/*
 * Binds the user library and the web mail library at run time and judges the state of the account
 * list file. Each library has one static holder with its handle and function table; loading first
 * unloads, then opens, then binds the names, and an incomplete set is unloaded again, so callers
 * find either a full requested set or none. AccountListProblem combines checks on the file with
 * what the loaded library read from it. AccountRecordSetAside works from the files alone and keeps
 * the cut records it found until a file changes.
 */
#include "foundation/userdb_api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "foundation/app.h"
#include "foundation/helpers.h"
#include "platform/dynlib.h"
#include "platform/files.h"

namespace qn {
namespace {

struct UserLibrary {
    plat::DynLib lib;
    UserDbApi api;
    bool loaded = false;
};

struct WebMailLibrary {
    plat::DynLib lib;
    WebMailApi api;
    bool accountSync = false;
};

// Created at first use, so other static objects may call this during start-up.
UserLibrary& User() {
    static UserLibrary u;
    return u;
}

WebMailLibrary& Web() {
    static WebMailLibrary w;
    return w;
}

// The file in the application directory, else beside the running program,
// else the bare name for the loader's search.
std::string DefaultLibrary(std::string_view file) {
    // A program without an application directory (the remote client) must not
    // test a bare name: it would be found in the current folder, but the
    // loader never looks there for a name without a '/'.
    if (!Startup().AppDir.empty()) {
        // Joined without a separator, so AppDir has to end with '/'.
        std::string inAppDir = Startup().AppDir + std::string(file);
        if (plat::FileExistsAt(inAppDir)) return inAppDir;
    }
    std::string program = ProgramPath(nullptr);
    std::size_t slash = program.find_last_of('/');
    if (slash != std::string::npos) {
        std::string beside = program.substr(0, slash + 1) + std::string(file);
        if (plat::FileExistsAt(beside)) return beside;
    }
    return std::string(file);
}

// The table member's own type selects the function type, so a wrong declaration there is not
// noticed by the lookup.
template <class Fn>
bool Bind(const plat::DynLib& lib, const char* name, Fn& slot) {
    slot = lib.Function<Fn>(name);
    return slot != nullptr;
}

#define QN_USERDB_COUNT(name) +1
// Each export adds +1: three names would give 0 +1 +1 +1 = 3. A list that disagrees with the
// constant stops the build.
static_assert(0 QN_USERDB_EXPORTS(QN_USERDB_COUNT) == kUserDbExportCount);
#undef QN_USERDB_COUNT

}  // namespace

const UserDbApi& UserDb() { return User().api; }
bool IsUserLibraryLoaded() { return User().loaded; }

std::string UserLibraryPath() { return DefaultLibrary(kUserLibraryFile); }

// Uses a handle of its own and leaves the loaded tables alone. A result of 0 covers both a file
// that does not open and one without the export.
int LibraryVersionNumber(const std::string& path, const char* versionExport) {
    plat::DynLib lib;
    if (!lib.Open(path)) return 0;
    auto version = lib.Function<int (*)()>(versionExport);
    return version ? version() : 0;
}

bool LoadUserLibrary(int& error, const std::optional<std::string>& path, bool reload) {
    UserLibrary& u = User();
    UnloadUserLibrary();
    if (!u.lib.Open(path ? *path : DefaultLibrary(kUserLibraryFile))) {
        error = u.lib.ErrorCode();
        return false;
    }
    bool all = true;
// Bind stands left of &&, so the remaining names are still looked up after one is absent.
#define QN_USERDB_BIND(name) all = Bind(u.lib, #name, u.api.name) && all;
    QN_USERDB_EXPORTS(QN_USERDB_BIND)
#undef QN_USERDB_BIND
    if (!all) {
        UnloadUserLibrary();
        error = kUserLibraryIncomplete;
        return false;
    }
    u.loaded = true;
    error = 0;
    // Comes after the full check, because a partly bound table could hold a null pointer here.
    if (reload) u.api.QN_ReloadUsers();
    return true;
}

void UnloadUserLibrary() {
    UserLibrary& u = User();
    u.loaded = false;
    // The table is emptied before the library closes, so it holds no pointer into unmapped code.
    // It is assigned in place, which keeps references from UserDb() valid.
    u.api = UserDbApi{};
    u.lib.Close();
}

const WebMailApi& WebMail() { return Web().api; }
// The open handle is enough of a sign, because a load with an absent export closes it again.
bool IsWebMailLibraryLoaded() { return Web().lib.IsOpen(); }
bool WebMailAccountSync() { return Web().accountSync; }

bool LoadTidewellLibrary(const std::optional<std::string>& path, bool withAccountSync, int* error) {
    WebMailLibrary& w = Web();
    UnloadTidewellLibrary();
    if (!w.lib.Open(path ? *path : DefaultLibrary(kWebMailLibraryFile))) {
        if (error) *error = w.lib.ErrorCode();
        return false;
    }
    if (error) *error = 0;
    WebMailApi& a = w.api;
    bool ok = Bind(w.lib, "TW_RegisterWindow", a.TW_RegisterWindow);
    ok = Bind(w.lib, "TW_UnRegisterWindow", a.TW_UnRegisterWindow) && ok;
    ok = Bind(w.lib, "TW_GetStatus", a.TW_GetStatus) && ok;
    ok = Bind(w.lib, "TW_GetSessionStatus", a.TW_GetSessionStatus) && ok;
    ok = Bind(w.lib, "TW_KillSession", a.TW_KillSession) && ok;
    // Without this request the account functions stay null even if the library has them, so
    // callers check WebMailAccountSync first.
    if (withAccountSync) {
        ok = Bind(w.lib, "TW_UserCreate", a.TW_UserCreate) && ok;
        ok = Bind(w.lib, "TW_UserDelete", a.TW_UserDelete) && ok;
        ok = Bind(w.lib, "TW_UserRename", a.TW_UserRename) && ok;
        ok = Bind(w.lib, "TW_UserChange", a.TW_UserChange) && ok;
        ok = Bind(w.lib, "TW_UserExists", a.TW_UserExists) && ok;
        ok = Bind(w.lib, "TW_UserDiskSpace", a.TW_UserDiskSpace) && ok;
        // If ok is false, the unload below resets this flag together with the table.
        w.accountSync = ok;
    }
    if (!ok) UnloadTidewellLibrary();
    return ok;
}

void UnloadTidewellLibrary() {
    WebMailLibrary& w = Web();
    w.accountSync = false;
    w.api = WebMailApi{};
    w.lib.Close();
}

namespace {
// Starts as usable and changes only through SetAccountListUsable; AccountListProblem itself does
// not touch it.
std::atomic<bool> g_accountListUsable{true};
constexpr std::string_view kUserListName = "USERLIST.DAT";
}  // namespace

// Goes from the file to its content: state, type, a trial read, size, then the accounts the
// library holds. An empty result means no problem was found. The library's view is that of its
// last load, so reload it before asking.
std::string AccountListProblem(const std::string& appDir) {
    const std::string path = plat::ResolveNoCase(plat::JoinPath(appDir, kUserListName));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return path + " cannot be read: " + std::strerror(errno);
    }
    if (!S_ISREG(st.st_mode)) return path + " is not a file";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return path + " cannot be read: " + std::strerror(errno);
    char probe = 0;
    // One byte is enough to show that reading works, which opening alone does not prove. An empty
    // file gives 0 here and is caught by its size below.
    const ssize_t n = ::read(fd, &probe, 1);
    // Saved at once, because close may overwrite errno.
    const int readError = errno;
    ::close(fd);
    if (n < 0) return path + " cannot be read: " + std::strerror(readError);
    if (st.st_size == 0) return path + " is empty";
    const UserDbApi& db = UserDb();
    // Without the library the content cannot be judged, so no problem is reported.
    if (!IsUserLibraryLoaded() || !db.QN_UserCount || !db.QN_GetEmail) return {};
    for (int i = 0, count = db.QN_UserCount(); i < count; ++i) {
        char email[QN_EMAIL_SIZE] = {};
        db.QN_GetEmail(i, email);
        // One account with an '@' in its address is enough, even if other records are damaged.
        if (email[0] && std::strchr(email, '@')) return {};
    }
    return path + " holds no valid account record";
}

// Inode, size and both times go in, so a file swapped in by rename shows as well as one edited in
// place. The change time moves even when the modification time is set back. The result is empty
// when the file cannot be examined.
std::string AccountListFileStamp(const std::string& appDir) {
    const std::string path = plat::ResolveNoCase(plat::JoinPath(appDir, kUserListName));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(plat::TimeNs(st.st_mtim)) + ":" + std::to_string(plat::TimeNs(st.st_ctim));
}

namespace {

// The account list's record layout, as the user library writes it.
constexpr std::size_t kRecordLine = 237;   // 235 characters and CR LF
constexpr std::size_t kDomainWidth = 45, kMailboxWidth = 30;
constexpr std::string_view kCutRecordsName = "USERLIST.CUT";
constexpr std::string_view kCutRecordMark = "# cut record set aside ";
// 4 MiB, that is 4194304 bytes; entries beyond that are not considered.
constexpr std::size_t kCutRecordsReadMax = 4u << 20;

struct CutRecord {
    std::string domain, mailbox;
    bool wholeMailbox = false;
};

// A size of -1 stands for a file that cannot be examined, which keeps it apart from an empty one.
struct FileStamp {
    long long size = -1, mtimeNs = 0;
    ino_t inode = 0;
    bool operator==(const FileStamp&) const = default;
};

FileStamp StampOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {static_cast<long long>(st.st_size), plat::TimeNs(st.st_mtim), st.st_ino};
}

std::string TrimmedRight(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return std::string(s);
}

// What a cut record still says of its address; nothing when even the
// domain field is not whole.
std::optional<CutRecord> ReadCutRecord(std::string_view text) {
    // The mailbox starts at column 45, so at least 46 characters are needed for an address to be
    // told.
    if (text.size() <= kDomainWidth) return std::nullopt;
    CutRecord r;
    r.domain = TrimmedRight(text.substr(0, kDomainWidth));
    std::string_view mailbox = text.substr(kDomainWidth, kMailboxWidth);
    // A full column or a space after the name proves that the name is complete. Cut at 48
    // characters, alice leaves "ali" with neither, so it is only a beginning.
    r.wholeMailbox = mailbox.size() == kMailboxWidth || mailbox.find(' ') != std::string_view::npos;
    r.mailbox = TrimmedRight(mailbox.substr(0, mailbox.find(' ')));
    if (r.domain.empty() || r.mailbox.empty()) return std::nullopt;
    return r;
}

std::vector<CutRecord> ReadCutRecords(const std::string& listPath, const std::string& asidePath) {
    std::vector<CutRecord> out;
    if (const int fd = ::open(listPath.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        struct stat st {};
        // The remainder is the cut tail: a list of 277 bytes is one record of 237 and a tail of
        // 40.
        if (::fstat(fd, &st) == 0 && st.st_size % kRecordLine != 0) {
            std::string tail(static_cast<std::size_t>(st.st_size % kRecordLine), '\0');
            const ssize_t n = ::pread(fd, tail.data(), tail.size(), st.st_size - static_cast<off_t>(tail.size()));
            // The file may have shrunk since its size was taken, so only the bytes actually read
            // are kept.
            tail.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
            if (auto r = ReadCutRecord(tail)) out.push_back(*r);
        }
        ::close(fd);
    }
    std::optional<std::string> aside = plat::ReadFile(asidePath);
    if (!aside) return out;
    std::string_view text(*aside);
    text = text.substr(0, kCutRecordsReadMax);
    // Each entry: the mark line, then the record as it was cut, then CR LF.
    for (std::size_t at = text.find(kCutRecordMark); at != std::string_view::npos;) {
        const std::size_t lineEnd = text.find('\n', at);
        if (lineEnd == std::string_view::npos) break;
        const std::size_t next = text.find(kCutRecordMark, lineEnd + 1);
        // For the last entry the length is npos, which takes the rest of the text.
        std::string_view record = text.substr(lineEnd + 1, next == std::string_view::npos ? next : next - lineEnd - 1);
        // Removes only the one CR LF added after the record; a CR belonging to the cut record
        // itself stays.
        if (record.size() >= 2 && record.substr(record.size() - 2) == "\r\n") record.remove_suffix(2);
        if (auto r = ReadCutRecord(record)) out.push_back(*r);
        at = next;
    }
    return out;
}

}  // namespace

bool AccountRecordSetAside(const std::string& appDir, std::string_view address) {
    const std::size_t at = address.rfind('@');
    if (at == std::string_view::npos) return false;
    const std::string_view mailbox = address.substr(0, at), domain = address.substr(at + 1);
    const std::string listPath = plat::ResolveNoCase(plat::JoinPath(appDir, kUserListName));
    const std::string asidePath = plat::ResolveNoCase(plat::JoinPath(appDir, kCutRecordsName));
    // Read again only when either file changed: this runs for every recipient.
    static std::mutex lock;
    static std::string keptDir;
    static FileStamp keptList, keptAside;
    static std::vector<CutRecord> kept;
    // Held through the reading and the search, since another thread could otherwise replace the
    // kept records meanwhile.
    std::lock_guard guard(lock);
    // Stamped before reading: a change during the read leaves an older stamp behind, and the next
    // call reads again.
    const FileStamp list = StampOf(listPath), aside = StampOf(asidePath);
    if (keptDir != appDir || !(list == keptList) || !(aside == keptAside)) {
        // With no partial record and no side file there is nothing to open. An absent list has
        // size -1, whose remainder is -1, so it goes to the reader, which finds no list.
        kept = list.size % static_cast<long long>(kRecordLine) == 0 && aside.size < 0
                   ? std::vector<CutRecord>{}
                   : ReadCutRecords(listPath, asidePath);
        keptDir = appDir;
        keptList = list;
        keptAside = aside;
    }
    for (const CutRecord& r : kept) {
        if (!EqualsNoCase(r.domain, domain)) continue;
        // A cut name is compared only over its own length: "ali" matches alice, while alfred is
        // shortened to "alf" and does not match.
        const std::string_view compared = r.wholeMailbox ? mailbox : mailbox.substr(0, r.mailbox.size());
        if (EqualsNoCase(r.mailbox, compared)) return true;
    }
    return false;
}

void SetAccountListUsable(bool usable) { g_accountListUsable.store(usable); }
bool AccountListUsable() { return g_accountListUsable.load(); }

}  // namespace qn
