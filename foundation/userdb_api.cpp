#include "foundation/userdb_api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "foundation/app.h"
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
    std::string inAppDir = Startup().AppDir + std::string(file);
    if (plat::FileExistsAt(inAppDir)) return inAppDir;
    std::string program = ProgramPath(nullptr);
    std::size_t slash = program.find_last_of('/');
    if (slash != std::string::npos) {
        std::string beside = program.substr(0, slash + 1) + std::string(file);
        if (plat::FileExistsAt(beside)) return beside;
    }
    return std::string(file);
}

template <class Fn>
bool Bind(const plat::DynLib& lib, const char* name, Fn& slot) {
    slot = lib.Function<Fn>(name);
    return slot != nullptr;
}

#define QN_USERDB_COUNT(name) +1
static_assert(0 QN_USERDB_EXPORTS(QN_USERDB_COUNT) == kUserDbExportCount);
#undef QN_USERDB_COUNT

}  // namespace

const UserDbApi& UserDb() { return User().api; }
bool IsUserLibraryLoaded() { return User().loaded; }

std::string UserLibraryPath() { return DefaultLibrary(kUserLibraryFile); }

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
    if (reload) u.api.QN_ReloadUsers();
    return true;
}

bool LoadUserLibraryQuiet(const std::optional<std::string>& path, bool reload) {
    int error = 0;
    return LoadUserLibrary(error, path, reload);
}

void UnloadUserLibrary() {
    UserLibrary& u = User();
    u.loaded = false;
    u.api = UserDbApi{};
    u.lib.Close();
}

const WebMailApi& WebMail() { return Web().api; }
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
    if (withAccountSync) {
        ok = Bind(w.lib, "TW_UserCreate", a.TW_UserCreate) && ok;
        ok = Bind(w.lib, "TW_UserDelete", a.TW_UserDelete) && ok;
        ok = Bind(w.lib, "TW_UserRename", a.TW_UserRename) && ok;
        ok = Bind(w.lib, "TW_UserChange", a.TW_UserChange) && ok;
        ok = Bind(w.lib, "TW_UserExists", a.TW_UserExists) && ok;
        ok = Bind(w.lib, "TW_UserDiskSpace", a.TW_UserDiskSpace) && ok;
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
std::atomic<bool> g_accountListUsable{true};
constexpr std::string_view kUserListName = "USERLIST.DAT";
}  // namespace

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
    const ssize_t n = ::read(fd, &probe, 1);
    const int readError = errno;
    ::close(fd);
    if (n < 0) return path + " cannot be read: " + std::strerror(readError);
    if (st.st_size == 0) return path + " is empty";
    const UserDbApi& db = UserDb();
    if (!IsUserLibraryLoaded() || !db.QN_UserCount || !db.QN_GetEmail) return {};
    for (int i = 0, count = db.QN_UserCount(); i < count; ++i) {
        char email[QN_EMAIL_SIZE] = {};
        db.QN_GetEmail(i, email);
        if (email[0] && std::strchr(email, '@')) return {};
    }
    return path + " holds no valid account record";
}

std::string AccountListFileStamp(const std::string& appDir) {
    const std::string path = plat::ResolveNoCase(plat::JoinPath(appDir, kUserListName));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(plat::TimeNs(st.st_mtim)) + ":" + std::to_string(plat::TimeNs(st.st_ctim));
}

void SetAccountListUsable(bool usable) { g_accountListUsable.store(usable); }
bool AccountListUsable() { return g_accountListUsable.load(); }

}  // namespace qn
