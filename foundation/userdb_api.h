// Owns the run-time binding of the user database library (libqnuser.so, all
// 92 QN_* exports bound by name into one table) and of the optional outside
// web mail library (libtidewell.so, its basic and account-sync sets). Used by
// the console's status pane, the engine and every caller of the user
// database. Never links either library at build time; never calls through an
// entry that is not bound.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/qnuser.h"

namespace qn {

inline constexpr std::string_view kUserLibraryFile = "libqnuser.so";
inline constexpr std::string_view kWebMailLibraryFile = "libtidewell.so";
// Error of LoadUserLibrary when the library loaded but lacks an export.
constexpr int kUserLibraryIncomplete = 1;

// The QN_* exports in binding order.
#define QN_USERDB_EXPORTS(X) \
    X(QN_InitMessageInfo) X(QN_GetSharedUserInfo) X(QN_VerifyMessageInfo) X(QN_SpoolMessage) \
    X(QN_GetDomainNames) X(QN_GetDomainCount) X(QN_GetDomainNameUsingIP) X(QN_FreeIndex) \
    X(QN_FilterString) X(QN_FilterUserInfo) X(QN_RegisterWindow) X(QN_UnregisterWindow) \
    X(QN_ReloadUsers) X(QN_GetAppDir) X(QN_SetIsQNConfig) X(QN_GetDBPath) X(QN_InitUserInfo) \
    X(QN_AddUser) X(QN_ChangeUser) X(QN_DeleteUser) X(QN_VerifyUserInfo) X(QN_UserCount) \
    X(QN_GetFirstUser) X(QN_GetNextUser) X(QN_ValidateUser) X(QN_LogonUser) X(QN_TranslateUser) \
    X(QN_GetByEmail) X(QN_GetByFullName) X(QN_GetByMailbox) X(QN_GetByMailDir) X(QN_GetUserInfo) \
    X(QN_SetUserInfo) X(QN_GetEmail) X(QN_GetMailbox) X(QN_SetMailbox) X(QN_GetDomain) \
    X(QN_SetDomain) X(QN_GetFullName) X(QN_SetFullName) X(QN_GetMailDir) X(QN_SetMailDir) \
    X(QN_GetPassword) X(QN_SetPassword) X(QN_GetAutoDecode) X(QN_SetAutoDecode) \
    X(QN_GetIsForwarding) X(QN_SetIsForwarding) X(QN_GetAllowAccess) X(QN_SetAllowAccess) \
    X(QN_GetAllowChangeViaEmail) X(QN_SetAllowChangeViaEmail) X(QN_GetKeepForwardedMail) \
    X(QN_SetKeepForwardedMail) X(QN_GetHideFromEveryone) X(QN_SetHideFromEveryone) \
    X(QN_GetEncryptMail) X(QN_SetEncryptMail) X(QN_GetApplyQuotas) X(QN_SetApplyQuotas) \
    X(QN_GetEnableRoundfetch) X(QN_SetEnableRoundfetch) X(QN_GetLocalOnly) X(QN_SetLocalOnly) \
    X(QN_GetMaxDiskSpace) X(QN_GetMaxDiskSpaceStr) X(QN_SetMaxDiskSpace) X(QN_SetMaxDiskSpaceStr) \
    X(QN_GetMaxMessageCount) X(QN_GetMaxMessageCountStr) X(QN_SetMaxMessageCount) \
    X(QN_SetMaxMessageCountStr) X(QN_GetForwardingInfo) X(QN_SetForwardingInfo) \
    X(QN_GetMailFormat) X(QN_SetMailFormat) X(QN_GetSignatureFile) X(QN_SetSignatureFile) \
    X(QN_GetFileCount) X(QN_GetDirSize) X(QN_GetHelmsiteBit) X(QN_GetHelmsiteBits) \
    X(QN_SetHelmsiteBit) X(QN_SetHelmsiteBits) X(QN_IsDynamicPassword) X(QN_IsDynamicPasswordStr) \
    X(QN_GetMaxUIDLCount) X(QN_GetMaxUIDLCountStr) X(QN_SetMaxUIDLCount) X(QN_GetMaxMessageSize) \
    X(QN_GetMaxMessageSizeStr) X(QN_SetMaxMessageSize)

// The table every caller goes through: UserDb().QN_GetByEmail(address).
struct UserDbApi {
#define QN_USERDB_MEMBER(name) decltype(&::name) name = nullptr;
    QN_USERDB_EXPORTS(QN_USERDB_MEMBER)
#undef QN_USERDB_MEMBER
};
constexpr std::size_t kUserDbExportCount = 92;

const UserDbApi& UserDb();
bool IsUserLibraryLoaded();

// Loads the user library from path, or without one from libqnuser.so in the
// application directory, else beside the running program, else through the
// loader's search by name, and binds all exports. error: 0 on success, the loader's error
// code when it cannot load, kUserLibraryIncomplete when an export is missing
// (the library is released again). With reload, QN_ReloadUsers runs once.
bool LoadUserLibrary(int& error, const std::optional<std::string>& path, bool reload);
// The file LoadUserLibrary loads when it is given no path.
std::string UserLibraryPath();
// A library file's version in the three-part number form (3.0.1 -> 301), as
// its export versionExport answers it; 0 when the file cannot be loaded or
// has no such export.
int LibraryVersionNumber(const std::string& path, const char* versionExport);
inline constexpr const char* kUserLibraryVersionExport = "QN_GetVersion";
void UnloadUserLibrary();

// ---- whether the account list can be used ----

// Why the loaded account list cannot be used, or "" when it can: USERLIST.DAT
// in appDir exists but cannot be read, is empty, or holds no valid account
// record. No file at all is a new installation, not a fault (the library
// makes the system account then).
std::string AccountListProblem(const std::string& appDir);
// What tells one version of USERLIST.DAT in appDir from another (its inode,
// size and times); "" when there is no such entry.
std::string AccountListFileStamp(const std::string& appDir);
// The engine's verdict, shared by the SMTP dialogue (451 for local recipients
// while it is false) and local delivery (local mail waits meanwhile).
void SetAccountListUsable(bool usable);
bool AccountListUsable();
// True while a record of address that was cut short (a crash, a full disk)
// is kept aside: the tail of USERLIST.DAT in appDir that is no whole record,
// or an entry of USERLIST.CUT beside it. The account is not gone, so its mail
// must wait (451, left queued) instead of bouncing. A record cut inside its
// mailbox field stands for every mailbox that begins with what is left.
bool AccountRecordSetAside(const std::string& appDir, std::string_view address);

// ---- the outside web mail library ----

// Its status record: eight signed 32-bit integers.
struct TidewellStatus {
    std::int32_t StartTime, Sessions, TWErrors, MaxSessions, PopSessions, PopErrors, SMTPSessions, SMTPErrors;
};
constexpr std::size_t kTidewellSessionRecordSize = 224;

// The table. Signatures follow the calls the server makes; entries whose
// arguments no caller relies on are plain addresses for the caller to cast.
struct WebMailApi {
    int (*TW_RegisterWindow)(std::uint32_t window) = nullptr;
    int (*TW_UnRegisterWindow)(std::uint32_t window) = nullptr;
    int (*TW_GetStatus)(TidewellStatus* status) = nullptr;
    int (*TW_GetSessionStatus)(void* records, int capacity) = nullptr;
    int (*TW_KillSession)(void* session) = nullptr;
    bool (*TW_UserCreate)(QN_UserRecord* rec, const char* password, const char* empty, const char* fullName,
                          QN_UserRecord* again) = nullptr;
    bool (*TW_UserDelete)(QN_UserRecord* rec) = nullptr;
    void* TW_UserRename = nullptr;
    bool (*TW_UserChange)(QN_UserRecord* oldRec, QN_UserRecord* newRec, const char* fullName,
                          const char* password) = nullptr;
    bool (*TW_UserExists)(QN_UserRecord* rec) = nullptr;
    void* TW_UserDiskSpace = nullptr;
};

const WebMailApi& WebMail();
bool IsWebMailLibraryLoaded();
// True only when the account-sync set is bound.
bool WebMailAccountSync();

// Loads the web mail library from path or libtidewell.so (looked for as the
// user library is) and binds the basic five (and with withAccountSync the six
// account-sync functions). True when every function asked for was found;
// otherwise the library is released. error receives the loader's error code.
bool LoadTidewellLibrary(const std::optional<std::string>& path, bool withAccountSync, int* error = nullptr);
void UnloadTidewellLibrary();

}  // namespace qn
