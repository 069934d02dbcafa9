// The exported C interface of the user database library libqnuser.so.
// Owns the account records that cross the library boundary (QN_UserRecord,
// QN_MessageInfo), the error ids the library returns and the QN_* functions
// that every program binds by name with dlsym (foundation/userdb_api.*).
// Nothing here throws: failures come back as -1, false, an empty buffer or a
// string-table id. The library never keeps a caller's pointer beyond a call.
// One thread of a process calls it at a time. Writers in several processes
// are serialised by a lock file; every rewrite is an atomic replace, and a
// write that fails reports failure without moving the change generation.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#if defined(__GNUC__)
#define QN_EXPORT __attribute__((visibility("default")))
#else
#define QN_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Version of the library in the three-part number form (3.0.1 -> 301).
#define QN_LIBRARY_VERSION 301

// A window as other processes see it: the cross-process handle (plat::XHWND)
// that plat::AcquireCrossHandle or plat::RegisterTopLevelWindow gave the
// caller's window. WM_USERDB_NOTIFY reaches it through its own message loop
// as a posted message, in the order of the changes; while handling a notice
// (lParam 0) a window reads that notice's record with QN_GetSharedUserInfo.
typedef uint32_t QN_HWND;

// WM_USERDB_NOTIFY (WM_USER + 900) and its codes in wParam.
#define WM_USERDB_NOTIFY 1924
#define UDN_ADDED 1925
#define UDN_DELETED 1926
#define UDN_CHANGED 1927
#define UDN_LOADING 1928
#define UDN_SEM_ADDED 1929
#define UDN_SEM_DELETED 1930
#define UDN_SEM_EDITED 1931

// Error ids (string-table numbers; QN_GetErrorText gives the text).
#define QN_ERR_MAILBOX_HAS_DOMAIN 1324
#define QN_ERR_ADDRESS_IN_USE 1325
#define QN_ERR_BAD_FULL_NAME 1326
#define QN_ERR_BAD_MAILBOX 1327
#define QN_ERR_BAD_MAIL_DIR 1328
#define QN_ERR_BAD_PASSWORD 1329
#define QN_ERR_POSTMASTER 1331
#define QN_ERR_WRITE_FAILED 1339
#define QN_ERR_NO_TO 1340
#define QN_ERR_NO_FROM 1341
#define QN_ERR_NO_BODY 1342
#define QN_ERR_NO_BODY_FILE 1343
#define QN_ERR_NO_ATTACHMENT_FILE 1344
#define QN_ERR_NO_RAW_DIR 1345
#define QN_ERR_NO_RAW_NAME 1346
#define QN_ERR_NO_RAW_LOCK 1347
#define QN_ERR_CANT_CREATE_RAW 1348
#define QN_ERR_CANT_OPEN_BODY_FILE 1349

// Check flags of QN_VerifyUserInfo.
#define QN_CHECK_NAMES 0x01
#define QN_CHECK_MAIL_DIR 0x02
#define QN_CHECK_FORWARDING 0x04
#define QN_CHECK_RANGES 0x08
#define QN_CHECK_SYSTEM_ENCRYPT 0x20
#define QN_CHECK_ALL 0x7F
// Flag of QN_AddUser: store without any check.
#define QN_ADD_NO_CHECKS 0x80
// Longest plain password the checks accept (a dynamic one may fill the column).
#define QN_PLAIN_PASSWORD_MAX 12

// Flags of QN_DeleteUser.
#define QN_DEL_LINE 0x01
#define QN_DEL_AUTORESP 0x02
#define QN_DEL_FORWARD 0x04
#define QN_DEL_FORMAT 0x08
#define QN_DEL_WEBACCESS 0x10
#define QN_DEL_ROUNDFETCH 0x20
#define QN_DEL_ALIASES 0x40
#define QN_DEL_MAIL_DIR 0x80
#define QN_DEL_ALL 0xFF

// Web access bits (HelmsiteBits); letter 5 of the access string has no bit.
#define QN_HB_ACCESS_TIDEWELL 0x1
#define QN_HB_ACCESS_HELMSITE 0x2
#define QN_HB_IS_ADMINISTRATOR 0x4
#define QN_HB_EDIT_REAL_NAME 0x8
#define QN_HB_EDIT_POP_PASSWORD 0x10
#define QN_HB_EDIT_DIRECTORIES 0x20
#define QN_HB_EDIT_FORWARDING 0x40
#define QN_HB_EDIT_ADV_FORWARDING 0x80
#define QN_HB_EDIT_ENCRYPT_MAIL 0x100
#define QN_HB_EDIT_EVERYONE_LIST 0x200
#define QN_HB_EDIT_INTRANET_ONLY 0x400
#define QN_HB_EDIT_QUOTAS 0x800
#define QN_HB_EDIT_ROUNDFETCH 0x1000
#define QN_HB_EDIT_AUTO_RESPONDER 0x2000
#define QN_HB_EDIT_EMAIL_CHANGES 0x4000

// Caller buffer sizes (bytes, NUL included) of the getters.
#define QN_EMAIL_SIZE 77
#define QN_MAILBOX_SIZE 31
#define QN_DOMAIN_SIZE 46
#define QN_FULLNAME_SIZE 31
#define QN_MAILDIR_SIZE 92
#define QN_PASSWORD_SIZE 21
#define QN_FWD_ADDRESS_SIZE 257
#define QN_FWD_SERVER_SIZE 65
#define QN_FWD_SENDAS_SIZE 129
#define QN_FWD_PORT_SIZE 9
#define QN_MAILFORMAT_SIZE 33
#define QN_SIGNATURE_SIZE 261
#define QN_DISKSPACE_STR_SIZE 7
#define QN_COUNT_STR_SIZE 5
// QN_GetDBPath writes at most this many bytes (longer paths give "" and false).
#define QN_DBPATH_SIZE 1024
// A logon-name buffer of QN_TranslateUser / QN_LogonUser holds at least this many
// bytes and at least the name's length plus 47.
#define QN_LOGON_NAME_MIN 77

#pragma pack(push, 1)
// One account, 1108 bytes, byte-packed. Texts are NUL-terminated within their
// width; flags are 0 (off) or nonzero (on); numbers are 32-bit little-endian.
typedef struct QN_UserRecord {
    char Email[77];            // mailbox "@" domain; rebuilt by the library
    char Mailbox[31];
    char Domain[46];
    char FullName[31];
    char MailDir[91];          // ends in the path separator
    char Password[21];         // plain, or a dynamic password ("\\" + domain)
    char AutoDecode;
    char IsForwarding;
    char AllowAccess;
    char AllowChangeViaEmail;
    char KeepForwardedMail;
    char HideFromEveryone;
    char EncryptMail;
    char ApplyQuotas;
    char EnableRoundfetch;
    char LocalOnly;
    int32_t MaxMessageCount;   // 0 to 9999
    int32_t MaxDiskSpace;      // bytes (stored in units of 1000)
    uint32_t HelmsiteBits;     // web access mask
    char ForwardAddress[257];
    char ForwardServer[65];
    char ForwardSendAs[129];
    char ForwardPort[9];       // "25" when not set
    char NtAccountName[31];    // only for $NTACCOUNTNAME$; never stored
    char MailFormat[33];       // "RFC822" by default
    int32_t MaxUIDLCount;
    int32_t MaxMessageSize;
    char Reserved[257];        // zero; after UDN_CHANGED the new address
} QN_UserRecord;

// A message to spool into the server's RAW queue, 2963 bytes, byte-packed.
typedef struct QN_MessageInfo {
    char To[129];
    char From[129];
    char Subject[129];
    char Body[2049];
    char BodyFile[261];        // content appended after Body, or empty
    char AttachmentFile[261];  // attached as a MIME part, or empty
    char DeleteAttachment;     // nonzero: the converter deletes the attachment
    int32_t Priority;          // 50 after QN_InitMessageInfo; unused by the spooler
} QN_MessageInfo;
#pragma pack(pop)

// ---- library, reload, work-copy mode ----
QN_EXPORT int QN_GetVersion(void);
// The fixed English text of an error id, or "" for an unknown id.
QN_EXPORT const char* QN_GetErrorText(int id);
// Reloads when another process changed the list and applies the account
// semaphore files; returns the change generation (nonzero at once when a
// reload is already running in this process).
QN_EXPORT int QN_ReloadUsers(void);
QN_EXPORT void QN_SetIsQNConfig(int flag);
QN_EXPORT char* QN_GetAppDir(char* buffer, int size);
// Path of data file `type` (1 to 42) into buffer (QN_DBPATH_SIZE bytes); true when it exists.
QN_EXPORT bool QN_GetDBPath(char* buffer, int type);

// ---- enumeration and lookups: index or -1 ----
QN_EXPORT int QN_UserCount(void);
QN_EXPORT int QN_GetFirstUser(void);
QN_EXPORT int QN_GetNextUser(int idx);
QN_EXPORT void QN_FreeIndex(int32_t value);
QN_EXPORT int QN_GetByEmail(const char* address);
QN_EXPORT int QN_GetByFullName(const char* fullName, const char* domain);
QN_EXPORT int QN_GetByMailbox(const char* mailbox, const char* domain);
QN_EXPORT int QN_GetByMailDir(const char* mailDir, const char* domain);
// The first account other than idx whose mail directory is mailDir, lies
// inside it or holds it (paths compared without regard to case after "."
// and ".." are resolved), or -1. Mail directories never overlap: one
// account could otherwise read another's mail.
QN_EXPORT int QN_MailDirInUse(const char* mailDir, int idx);
QN_EXPORT int QN_TranslateUser(char* logonName, const char* localIp);
QN_EXPORT char* QN_GetDomainNameUsingIP(const char* localIp, char* buffer, int size);
QN_EXPORT void QN_GetDomainNames(char* buffer, int size);
QN_EXPORT int QN_GetDomainCount(void);

// ---- whole accounts and notifications ----
QN_EXPORT void QN_InitUserInfo(QN_UserRecord* rec);
QN_EXPORT int QN_VerifyUserInfo(QN_UserRecord* rec, int flags);
QN_EXPORT int QN_AddUser(QN_UserRecord* rec, int flags);
QN_EXPORT QN_UserRecord* QN_GetUserInfo(int idx, QN_UserRecord* rec);
QN_EXPORT bool QN_SetUserInfo(int idx, QN_UserRecord* rec);
QN_EXPORT void QN_ChangeUser(QN_UserRecord* oldRec, const char* newAddress, bool relocate);
QN_EXPORT bool QN_DeleteUser(const char* address, int flags);
QN_EXPORT bool QN_RegisterWindow(QN_HWND window);
QN_EXPORT bool QN_UnregisterWindow(QN_HWND window);
// The record of the last add, change or delete; valid while the library is loaded.
QN_EXPORT QN_UserRecord* QN_GetSharedUserInfo(void);

// ---- field accessors ----
QN_EXPORT char* QN_GetEmail(int idx, char* buffer);
QN_EXPORT char* QN_GetMailbox(int idx, char* buffer);
QN_EXPORT bool QN_SetMailbox(int idx, const char* text);
QN_EXPORT char* QN_GetDomain(int idx, char* buffer);
QN_EXPORT bool QN_SetDomain(int idx, const char* text);
QN_EXPORT char* QN_GetFullName(int idx, char* buffer);
QN_EXPORT bool QN_SetFullName(int idx, const char* text);
QN_EXPORT char* QN_GetMailDir(int idx, char* buffer);
QN_EXPORT bool QN_SetMailDir(int idx, const char* text);
QN_EXPORT char* QN_GetPassword(int idx, char* buffer);
QN_EXPORT bool QN_SetPassword(int idx, const char* text);

QN_EXPORT bool QN_GetAutoDecode(int idx);
QN_EXPORT bool QN_SetAutoDecode(int idx, bool flag);
QN_EXPORT bool QN_GetIsForwarding(int idx);
QN_EXPORT bool QN_SetIsForwarding(int idx, bool flag);
QN_EXPORT bool QN_GetAllowAccess(int idx);
QN_EXPORT bool QN_SetAllowAccess(int idx, bool flag);
QN_EXPORT bool QN_GetAllowChangeViaEmail(int idx);
QN_EXPORT bool QN_SetAllowChangeViaEmail(int idx, bool flag);
QN_EXPORT bool QN_GetKeepForwardedMail(int idx);
QN_EXPORT bool QN_SetKeepForwardedMail(int idx, bool flag);
QN_EXPORT bool QN_GetHideFromEveryone(int idx);
QN_EXPORT bool QN_SetHideFromEveryone(int idx, bool flag);
QN_EXPORT bool QN_GetEncryptMail(int idx);
QN_EXPORT bool QN_SetEncryptMail(int idx, bool flag);
QN_EXPORT bool QN_GetApplyQuotas(int idx);
QN_EXPORT bool QN_SetApplyQuotas(int idx, bool flag);
QN_EXPORT bool QN_GetEnableRoundfetch(int idx);
QN_EXPORT bool QN_SetEnableRoundfetch(int idx, bool flag);
QN_EXPORT bool QN_GetLocalOnly(int idx);
QN_EXPORT bool QN_SetLocalOnly(int idx, bool flag);

QN_EXPORT int QN_GetMaxDiskSpace(int idx);
QN_EXPORT char* QN_GetMaxDiskSpaceStr(int idx, char* buffer);
QN_EXPORT bool QN_SetMaxDiskSpace(int idx, int bytes);
QN_EXPORT bool QN_SetMaxDiskSpaceStr(int idx, const char* text);
QN_EXPORT int QN_GetMaxMessageCount(int idx);
QN_EXPORT char* QN_GetMaxMessageCountStr(int idx, char* buffer);
QN_EXPORT bool QN_SetMaxMessageCount(int idx, int count);
QN_EXPORT bool QN_SetMaxMessageCountStr(int idx, const char* text);

QN_EXPORT void QN_GetForwardingInfo(int idx, char* address, char* server, char* sendAs, char* port);
QN_EXPORT bool QN_SetForwardingInfo(int idx, const char* address, const char* server, const char* sendAs,
                                    const char* port);
QN_EXPORT char* QN_GetMailFormat(int idx, char* buffer);
QN_EXPORT bool QN_SetMailFormat(int idx, const char* text);
QN_EXPORT char* QN_GetSignatureFile(int idx, char* buffer);
QN_EXPORT bool QN_SetSignatureFile(int idx, const char* path);
QN_EXPORT int QN_GetFileCount(int idx);
// Total bytes of the counted files (64-bit: a mailbox may pass 4 GB).
QN_EXPORT int64_t QN_GetDirSize(int idx);
QN_EXPORT bool QN_GetHelmsiteBit(int idx, uint32_t bit);
QN_EXPORT uint32_t QN_GetHelmsiteBits(int idx);
QN_EXPORT bool QN_SetHelmsiteBit(int idx, uint32_t bit, bool flag);
QN_EXPORT bool QN_SetHelmsiteBits(int idx, uint32_t mask);
QN_EXPORT int QN_GetMaxUIDLCount(int idx);
QN_EXPORT char* QN_GetMaxUIDLCountStr(int idx, char* buffer);
QN_EXPORT bool QN_SetMaxUIDLCount(int idx, int value);
QN_EXPORT int QN_GetMaxMessageSize(int idx);
QN_EXPORT char* QN_GetMaxMessageSizeStr(int idx, char* buffer);
QN_EXPORT bool QN_SetMaxMessageSize(int idx, int value);

// ---- logon checks ----
QN_EXPORT bool QN_IsDynamicPassword(const QN_UserRecord* rec);
QN_EXPORT bool QN_IsDynamicPasswordStr(const char* text);
QN_EXPORT bool QN_ValidateUser(int idx, const char* password);
QN_EXPORT bool QN_LogonUser(char* logonName, const char* password, const char* localIp);

// ---- message spooling ----
QN_EXPORT QN_MessageInfo* QN_InitMessageInfo(QN_MessageInfo* info);
QN_EXPORT int QN_VerifyMessageInfo(const QN_MessageInfo* info);
QN_EXPORT int QN_SpoolMessage(const QN_MessageInfo* info);

// ---- templates and macros ----
QN_EXPORT char* QN_FilterString(char* text, int size, const QN_UserRecord* rec);
QN_EXPORT void QN_FilterUserInfo(QN_UserRecord* rec);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(QN_UserRecord) == 1108, "QN_UserRecord is 1108 bytes");
static_assert(sizeof(QN_MessageInfo) == 2963, "QN_MessageInfo is 2963 bytes");
#endif
