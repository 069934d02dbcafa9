// Internal state of libqnuser.so: the per-process account table (a byte image
// of USERLIST.DAT), the shared section with the change generation and the
// notification slots, the writers' lock, and the paths and settings the
// exports share. Used only by the library's own sources; nothing here is
// exported. Writes go through CommitTable (atomic replace under the lock);
// no function here throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/setup_keys.h"
#include "foundation/qnuser.h"
#include "foundation/userlist_record.h"

namespace qnu {

// USERLIST.DAT record layout (foundation/userlist_record.h): 235 characters
// of fields plus CR LF.
constexpr std::size_t kRecordChars = qn::kUserRecordChars;
constexpr std::size_t kLineSize = qn::kUserLineSize;
// Where a record cut short is kept when the table is rewritten (beside USERLIST.DAT).
inline constexpr std::string_view kCutRecordsFile = "USERLIST.CUT";
constexpr std::size_t kColDomain = qn::kUserColDomain.col, kWidthDomain = qn::kUserColDomain.width;
constexpr std::size_t kColMailbox = qn::kUserColMailbox.col, kWidthMailbox = qn::kUserColMailbox.width;
constexpr std::size_t kColFullName = qn::kUserColFullName.col, kWidthFullName = qn::kUserColFullName.width;
constexpr std::size_t kColMailDir = qn::kUserColMailDir.col, kWidthMailDir = qn::kUserColMailDir.width;
constexpr std::size_t kColPassword = qn::kUserColPassword.col, kWidthPassword = qn::kUserColPassword.width;
constexpr std::size_t kColFlags = qn::kUserColFlags.col;   // ten 'Y'/'N' letters
constexpr std::size_t kColMaxCount = qn::kUserColMaxCount.col, kWidthMaxCount = qn::kUserColMaxCount.width;
constexpr std::size_t kColMaxDisk = qn::kUserColMaxDisk.col, kWidthMaxDisk = qn::kUserColMaxDisk.width;
constexpr std::size_t kEmailMax = 76;
constexpr std::size_t kLoadBatch = 300;        // records per read while loading
constexpr std::size_t kSemLineMax = 1000;      // semaphore and alias line limit
constexpr std::size_t kMaxWindowSlots = 200;
constexpr std::size_t kNoticeRing = 64;       // notices a slow window can still read
constexpr std::size_t kPlainPasswordMax = QN_PLAIN_PASSWORD_MAX;
constexpr std::size_t kSectionReadMax = 5000;  // side-file section carried to a new address
constexpr int kWriteLockWaitMs = 30000;

// Flag letters in column order.
enum Flag : int {
    kAutoDecode, kIsForwarding, kAllowAccess, kAllowChangeViaEmail, kKeepForwardedMail,
    kHideFromEveryone, kEncryptMail, kApplyQuotas, kEnableRoundfetch, kLocalOnly, kFlagCount
};

inline constexpr std::string_view kSystemMailbox = "Quillon";
inline constexpr std::string_view kSystemFullName = "Quillon Server";
// What the default templates make of the system account's full name (its
// first letter and last word): the password they gave it. Everyone knows
// it, so it opens the account only when [Special] SystemAccountPassword
// names it.
inline constexpr std::string_view kTemplateSystemName = "QServer";
constexpr std::size_t kSystemPasswordChars = 12;   // a made one: letters and digits, about 71 bits
inline constexpr std::string_view kAllDomains = "All Domains";

// ---- paths and settings -------------------------------------------------
const std::string& AppDir();           // ends with '/'
std::string DbDir();                   // AppDir, or AppDir + "QNCFGWRK/" in work-copy mode
std::string MainIni();                 // QUILLON.INI of the database directory
std::string UserListPath();
std::string DbPath(int type);          // "" for a type outside 1..42
bool WorkCopy();
void SetWorkCopy(bool on);
std::string IniString(std::string_view section, std::string_view key, std::string_view def,
                      std::size_t readSize = 260);
bool IniYes(std::string_view section, std::string_view key, bool def);
// A row of the settings tables: its default for a missing key, or def.
std::string IniString(const qn::SettingKey& k, std::size_t readSize = 260);
std::string IniString(const qn::SettingKey& k, std::string_view def, std::size_t readSize);
bool IniYes(const qn::SettingKey& flag);
std::string PrimaryDomain();

// ---- table ----------------------------------------------------------------
int Count();
// Reloads when the shared generation moved (not while a reload runs here).
void EnsureCurrent();
bool IsValidUser(int idx);
// Column text, trimmed of characters <= 32; "" for an index outside the table.
std::string Column(int idx, std::size_t col, std::size_t width);
char FlagLetter(int idx, int flag);
std::string EmailOf(int idx);          // "" for a line that is not usable
// Overwrites a column (blank-padded) in this process's table.
void PutColumn(int idx, std::size_t col, std::size_t width, std::string_view value);
void PutFlag(int idx, int flag, bool on);
// Index of the first usable account with this address (case-insensitive), or -1.
int FindEmail(std::string_view address);
// Index of the first usable account but exceptIdx whose mail directory
// overlaps dir (equal, inside or above it), or -1.
int MailDirUser(std::string_view dir, int exceptIdx);
// Loads USERLIST.DAT into the table; answers the count.
int LoadUserList();
int ReloadUsers();
// Starts the repair program when it is present in the database directory and waits for it.
void RunRepairProgram();
// Applies AddUser.sem, EditUser.sem and DelUser.sem (part of a reload).
void ProcessSemaphoreFiles();

// ---- writing ----------------------------------------------------------------
// Holds the writers' lock across processes (recursive within the process). While
// held, the table is brought up to date before a change is made.
class WriteLock {
public:
    WriteLock();
    ~WriteLock();
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;
    bool Held() const { return held_; }
private:
    bool held_ = false;
};
bool WriteBackOn();
void SetWriteBack(bool on);
// Writes the whole table through the atomic replace and moves the generation.
// False (the table reloaded from the file, the generation unmoved) on failure.
bool CommitTable();
// Appends a line to the table and commits; false (table reloaded) on failure.
bool AppendLine(const std::string& line);
// Removes a line from the table and commits.
bool RemoveLine(int idx);
// The table was changed outside the text columns that the address index covers.
void MarkIndexDirty();

// ---- notifications ----------------------------------------------------------
QN_UserRecord& NoticeRecord();         // this process's copy, with the password
// Copies rec into the shared record (without its password) and this process's copy.
void PublishRecord(const QN_UserRecord& rec);
void Notify(int code, long lParam = 0);
bool RegisterWindow(QN_HWND h);
bool UnregisterWindow(QN_HWND h);
QN_UserRecord* SharedRecordView();

// ---- record helpers -------------------------------------------------------
void CopyField(char* dst, std::size_t size, std::string_view src);   // cut, NUL-terminated
std::string Field(const char* src, std::size_t size);                // up to NUL or size
void RebuildEmail(QN_UserRecord& rec);
bool IsDynamic(std::string_view password);
bool HasLegacyMarker(std::string_view column20);
std::string ScramblePassword(std::string_view plain);
std::string UnscramblePassword(std::string_view stored);
// The 237-byte line for a record (password scrambled unless dynamic).
std::string BuildLine(const QN_UserRecord& rec);
// A 235-character semaphore line into a record (InitUserInfo first).
void ParseLine(std::string_view line, QN_UserRecord& rec);
std::string Trimmed(std::string_view s);
std::string Lower(std::string_view s);
bool SameNoCase(std::string_view a, std::string_view b);
bool CreateSystemAccount();
// The line's mailbox is the system account's ("Quillon", any domain).
bool IsSystemMailboxLine(int idx);
// [Special] SystemAccountPassword ("" when unset).
std::string SystemAccountPasswordSetting();
// QN_AddUser; keepWebAccess: an Access line the web-access file already holds
// for the address stays as it is.
int AddUser(QN_UserRecord* rec, int flags, bool keepWebAccess);

// Side files (INI form) for the data-file accessors.
std::string WebAccessString(const std::string& address);
std::string DefaultWebAccess();
uint32_t MaskFromAccess(std::string_view access);
bool StoreForwarding(const std::string& address, std::string_view addr, std::string_view server,
                     std::string_view sendAs, std::string_view port);
bool StoreWebAccessMask(const std::string& address, uint32_t mask);

// Alias translation shared by QN_TranslateUser and QN_LogonUser.
void TranslateAlias(std::string& address);

}  // namespace qnu
