// Single-field getters and setters, the side data files (forwarding, formats,
// signatures, web access), the collection limits in HIWATER.MRK and the
// mail-directory counts.
#include <cstdio>
#include <cstring>

#include "foundation/helpers.h"
#include "foundation/setup_defaults.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "userdb/library.h"

namespace qnu {
namespace {

// These sizes serve twice: StoreForwarding refuses longer values, and QN_GetForwardingInfo takes
// them as the sizes of the caller's buffers, which must be at least this large.
constexpr std::size_t kFwdAddressMax = 256, kFwdServerMax = 64, kFwdSendAsMax = 128, kFwdPortMax = 8;
constexpr std::size_t kMailFormatMax = 32, kSignatureMax = 260;
constexpr std::size_t kLimitReadSize = 5;   // HIWATER.MRK limits: at most 4 characters

// Letter (0-based) of each web access bit; letter 5 (index 4) has none.
constexpr struct {
    uint32_t bit;
    int letter;
} kAccessBits[] = {
    {0x1, 0},     {0x2, 1},     {0x4, 2},     {0x8, 3},     {0x10, 5},    {0x20, 6},    {0x40, 7},   {0x80, 8},
    {0x100, 9},   {0x200, 10},  {0x400, 11},  {0x800, 12},  {0x1000, 13}, {0x2000, 14}, {0x4000, 15},
};

// Matches one whole table entry: 0x10 gives 5, while a combined mask such as 0x30 or an unknown
// bit gives -1. Callers must test for -1 before using the result as an index.
int LetterOf(uint32_t bit) {
    for (const auto& a : kAccessBits)
        if (a.bit == bit) return a.letter;
    return -1;
}

// Looks at no more than limit + 1 characters, so a result above the limit means "too long" without
// scanning the rest. Null counts as length 0, which is why the setters test for null separately.
std::size_t BoundedLen(const char* text, std::size_t limit) { return text ? strnlen(text, limit + 1) : 0; }

// Writes the line back unless QN_SetUserInfo collects the changes.
bool WriteUserLine() { return WriteBackOn() && CommitTable(); }

// Shared path of the text setters. The text is checked before the lock is taken, so bad input
// costs no waiting. A text of exactly width characters fits, since the column holds no terminator.
bool SetText(int idx, const char* text, std::size_t col, std::size_t width) {
    if (!text || BoundedLen(text, width) > width) return false;
    // A control character would change what the fixed-width record says.
    if (!qn::IsRecordFieldText(std::string_view(text, BoundedLen(text, width)))) return false;
    // Taking the lock can reload the table when another process has written it, so the index is
    // checked afterwards, against the table that is about to change.
    WriteLock lock;
    if (!lock.Held() || !IsValidUser(idx)) return false;
    PutColumn(idx, col, width, text);
    return WriteUserLine();
}

// The buffer must hold width + 1 bytes. It is emptied first, so an invalid index gives an empty
// string; a null buffer is handed straight back.
char* GetText(int idx, char* buffer, std::size_t col, std::size_t width) {
    if (!buffer) return buffer;
    buffer[0] = '\0';
    if (IsValidUser(idx)) CopyField(buffer, width + 1, Column(idx, col, width));
    return buffer;
}

// IsValidUser goes first because it also refreshes a stale table before FlagLetter reads it. Any
// letter other than a capital Y counts as off.
bool GetFlag(int idx, int flag) { return IsValidUser(idx) && FlagLetter(idx, flag) == 'Y'; }

bool SetFlag(int idx, int flag, bool on) {
    WriteLock lock;
    if (!lock.Held() || !IsValidUser(idx)) return false;
    PutFlag(idx, flag, on);
    return WriteUserLine();
}

// Fills up with zeros on the left: "50" in a column of four becomes "0050". The size test must
// come first, because width - text.size() is unsigned and would wrap for a longer text.
bool SetPadded(int idx, std::string text, std::size_t col, std::size_t width) {
    if (text.size() > width) return false;
    text.insert(0, width - text.size(), '0');
    return SetText(idx, text.c_str(), col, width);
}

// Relies on QN_GetMailDir ending the folder with a slash. For an invalid index the folder is empty
// and a bare file name would result, so callers check the index beforehand.
std::string HiwaterPath(int idx) {
    char dir[QN_MAILDIR_SIZE];
    QN_GetMailDir(idx, dir);
    return plat::ResolveNoCase(std::string(dir) + "HIWATER.MRK");
}

// The limits live in the user's mail directory, not in the table, so nothing is read for a work
// copy and the answer is 0. Text that is not a number also becomes 0 through atoi.
int GetLimit(int idx, const char* key) {
    if (WorkCopy() || !IsValidUser(idx)) return 0;
    return std::atoi(plat::IniGetString(HiwaterPath(idx), "Roundfetch", key, "0", kLimitReadSize).c_str());
}

// Gives "0", not an empty string, for a work copy or an invalid index, in line with GetLimit. The
// buffer must hold QN_COUNT_STR_SIZE bytes.
char* GetLimitStr(int idx, const char* key, char* buffer) {
    if (!buffer) return buffer;
    std::string v = "0";
    if (!WorkCopy() && IsValidUser(idx))
        v = plat::IniGetString(HiwaterPath(idx), "Roundfetch", key, "0", kLimitReadSize);
    CopyField(buffer, QN_COUNT_STR_SIZE, v);
    return buffer;
}

// With a work copy this reports success and writes nothing, so the live mail directory stays
// untouched. Negative values are stored as 0.
bool SetLimit(int idx, const char* key, int value) {
    if (WorkCopy()) return true;
    if (!IsValidUser(idx)) return false;
    std::string path = HiwaterPath(idx);
    WriteLock lock;
    return lock.Held() && plat::IniWriteString(path, "Roundfetch", key, std::to_string(value < 0 ? 0 : value));
}

// Both results are zeroed before the first early return; QN_GetFileCount and QN_GetDirSize pass in
// uninitialized variables and depend on that. A missing directory counts as empty.
void CountMailDir(int idx, std::uint32_t& count, std::uint64_t& bytes) {
    count = 0;
    bytes = 0;
    if (!IsValidUser(idx)) return;
    char dir[QN_MAILDIR_SIZE];
    QN_GetMailDir(idx, dir);
    if (!plat::DirExistsAt(dir)) return;
    qn::GetDirStats(dir, count, bytes, IniYes(qn::setting::kSpecialStrictQuotas),
                    IniYes(qn::setting::kSpecialCountHiddenFiles));
}

}  // namespace

// Reading can write: when the file has no default entry, the built-in one is stored there, and it
// is returned whatever the write's result. The read size of 17 leaves room for the 16 letters.
std::string DefaultWebAccess() {
    std::string file = DbPath(15);
    std::string def = plat::IniGetString(file, "_Default_", "Access", "", 17);
    if (def.empty()) {
        WriteLock lock;
        plat::IniWriteString(file, "_Default_", "Access", qn::kDefaultWebAccess);
        def = qn::kDefaultWebAccess;
    }
    return def;
}

// Each address has its own section; one without an Access entry gets the current default.
std::string WebAccessString(const std::string& address) {
    std::string def = DefaultWebAccess();
    return plat::IniGetString(DbPath(15), address, "Access", def, 17);
}

// Letters past the end of a short string count as off. "YNNNYY" gives 0x11: letter 0 sets 0x1,
// letter 5 sets 0x10, and the Y at index 4 belongs to no bit.
uint32_t MaskFromAccess(std::string_view access) {
    uint32_t mask = 0;
    for (const auto& a : kAccessBits) {
        std::size_t i = static_cast<std::size_t>(a.letter);
        if (i < access.size() && (access[i] == 'Y' || access[i] == 'y')) mask |= a.bit;
    }
    return mask;
}

namespace {

// An address whose access equals the default keeps no section of its own, so it follows later
// changes of the default.
bool StoreAccessString(const std::string& address, const std::string& access) {
    std::string file = DbPath(15);
    WriteLock lock;
    if (!lock.Held()) return false;
    // DefaultWebAccess may take the write lock again; that is fine here, as a nested WriteLock
    // just raises the depth counter.
    if (SameNoCase(access, DefaultWebAccess())) {
        // Without a file there is no section to delete, which counts as success.
        return !plat::FileExistsAt(file) || plat::IniDeleteSection(file, address);
    }
    return plat::IniWriteString(file, address, "Access", access);
}

}  // namespace

// Builds the string from sixteen N's, so 0x11 becomes "YNNNNY" followed by ten N's. Index 4 has no
// bit and ends up N, whatever was stored there before.
bool StoreWebAccessMask(const std::string& address, uint32_t mask) {
    std::string access(16, 'N');
    for (const auto& a : kAccessBits)
        if (mask & a.bit) access[static_cast<std::size_t>(a.letter)] = 'Y';
    return StoreAccessString(address, access);
}

// Replaces the whole section instead of merging: the old one is deleted and the non-empty values
// are set anew, so four empty values remove the forwarding.
bool StoreForwarding(const std::string& address, std::string_view addr, std::string_view server,
                     std::string_view sendAs, std::string_view port) {
    std::string file = DbPath(19);
    WriteLock lock;
    if (!lock.Held()) return false;
    plat::IniBatch batch(file);
    batch.DeleteSection(address);
    bool fits = addr.size() <= kFwdAddressMax && server.size() <= kFwdServerMax && sendAs.size() <= kFwdSendAsMax &&
                port.size() <= kFwdPortMax;
    if (fits) {
        if (!addr.empty()) batch.Set(address, "Address", addr);
        if (!server.empty()) batch.Set(address, "Server", server);
        if (!sendAs.empty()) batch.Set(address, "SendAs", sendAs);
        // Port 25 is left out because QN_GetForwardingInfo supplies "25" when the entry is
        // missing.
        if (!port.empty() && port != "25") batch.Set(address, "Port", port);
    }
    // Nothing to remove and nothing to write: leave a missing file missing.
    if (!plat::FileExistsAt(file) && (!fits || (addr.empty() && server.empty() && sendAs.empty())))
        return fits;
    // With a value over its limit the batch holds just the deletion: the old section goes and the
    // result is false.
    return batch.Commit() && fits;
}

// Compares the mailbox name alone, without regard to case; the domain plays no part.
bool IsSystemMailboxLine(int idx) { return SameNoCase(Column(idx, kColMailbox, kWidthMailbox), kSystemMailbox); }

}  // namespace qnu

using namespace qnu;

extern "C" {

QN_EXPORT char* QN_GetEmail(int idx, char* buffer) {
    if (!buffer) return buffer;
    buffer[0] = '\0';
    if (IsValidUser(idx)) CopyField(buffer, QN_EMAIL_SIZE, EmailOf(idx));
    return buffer;
}

QN_EXPORT char* QN_GetMailbox(int idx, char* buffer) { return GetText(idx, buffer, kColMailbox, kWidthMailbox); }
QN_EXPORT bool QN_SetMailbox(int idx, const char* text) { return SetText(idx, text, kColMailbox, kWidthMailbox); }

// Unlike the other text getters, an invalid index gives the primary domain here, not an empty
// string.
QN_EXPORT char* QN_GetDomain(int idx, char* buffer) {
    if (!buffer) return buffer;
    CopyField(buffer, QN_DOMAIN_SIZE, PrimaryDomain());
    if (IsValidUser(idx)) CopyField(buffer, QN_DOMAIN_SIZE, Column(idx, kColDomain, kWidthDomain));
    return buffer;
}
QN_EXPORT bool QN_SetDomain(int idx, const char* text) { return SetText(idx, text, kColDomain, kWidthDomain); }

QN_EXPORT char* QN_GetFullName(int idx, char* buffer) { return GetText(idx, buffer, kColFullName, kWidthFullName); }
QN_EXPORT bool QN_SetFullName(int idx, const char* text) { return SetText(idx, text, kColFullName, kWidthFullName); }

// Adds the closing slash when the column lacks it, so callers can append a file name directly. The
// buffer must hold QN_MAILDIR_SIZE bytes.
QN_EXPORT char* QN_GetMailDir(int idx, char* buffer) {
    if (!buffer) return buffer;
    buffer[0] = '\0';
    if (!IsValidUser(idx)) return buffer;
    std::string dir = Column(idx, kColMailDir, kWidthMailDir);
    if (dir.empty() || dir.back() != '/') dir += '/';
    CopyField(buffer, QN_MAILDIR_SIZE, dir);
    return buffer;
}

QN_EXPORT bool QN_SetMailDir(int idx, const char* text) {
    if (!text) return false;
    // Overlong text is cut at two characters past the column width, which is still long enough to
    // fail the size test below.
    std::string dir(text, BoundedLen(text, kWidthMailDir + 1));
    if (dir.empty() || dir.back() != '/') dir += '/';
    // The added slash counts too: a path that fills the column without a closing slash is refused.
    if (dir.size() > kWidthMailDir) return false;
    char current[QN_MAILDIR_SIZE];
    // Another account's folder (or one inside or above it) would hand over its mail.
    if (dir != QN_GetMailDir(idx, current) && MailDirUser(dir, idx) >= 0) return false;
    return SetText(idx, dir.c_str(), kColMailDir, kWidthMailDir);
}

// Can write as well as read, since an old plain password is converted on the way. A dynamic
// password is returned as stored, any other one unscrambled.
QN_EXPORT char* QN_GetPassword(int idx, char* buffer) {
    if (!buffer) return buffer;
    buffer[0] = '\0';
    if (!IsValidUser(idx)) return buffer;
    std::string stored = Column(idx, kColPassword, kWidthPassword);
    // Column trims its result, so the blanks are put back up to 20 characters before the marker
    // test.
    std::string raw = std::string(20, ' ');
    raw.replace(0, stored.size(), stored);   // the column as stored (valid lines start non-blank)
    if (!IsDynamic(stored) && HasLegacyMarker(raw)) {
        // A plain password of an older file: store it in the scrambled form now.
        QN_SetPassword(idx, raw.c_str());
        // QN_SetPassword has changed the column, so the earlier copy is out of date.
        stored = Column(idx, kColPassword, kWidthPassword);
    }
    CopyField(buffer, QN_PASSWORD_SIZE, IsDynamic(stored) ? stored : UnscramblePassword(stored));
    return buffer;
}

// The limit applies to the plain text here; SetText then checks the scrambled form against the
// same width and for control characters.
QN_EXPORT bool QN_SetPassword(int idx, const char* text) {
    if (!text || BoundedLen(text, kWidthPassword) > kWidthPassword) return false;
    std::string stored = ScramblePassword(text);
    return SetText(idx, stored.c_str(), kColPassword, kWidthPassword);
}

// Name is pasted into both function names and the flag constant, so AutoDecode needs a
// kAutoDecode. Encrypted mail is written out by hand below because it has an extra condition.
#define QN_FLAG_ACCESSORS(Name)                                                          \
    QN_EXPORT bool QN_Get##Name(int idx) { return GetFlag(idx, k##Name); }               \
    QN_EXPORT bool QN_Set##Name(int idx, bool flag) { return SetFlag(idx, k##Name, flag); }

QN_FLAG_ACCESSORS(AutoDecode)
QN_FLAG_ACCESSORS(IsForwarding)
QN_FLAG_ACCESSORS(AllowAccess)
QN_FLAG_ACCESSORS(AllowChangeViaEmail)
QN_FLAG_ACCESSORS(KeepForwardedMail)
QN_FLAG_ACCESSORS(HideFromEveryone)
QN_FLAG_ACCESSORS(ApplyQuotas)
QN_FLAG_ACCESSORS(EnableRoundfetch)
QN_FLAG_ACCESSORS(LocalOnly)
#undef QN_FLAG_ACCESSORS

// The system account never stores its mail encrypted: the server reads it itself.
QN_EXPORT bool QN_GetEncryptMail(int idx) { return GetFlag(idx, kEncryptMail) && !IsSystemMailboxLine(idx); }
// The outer lock keeps the line unchanged between the system mailbox test and the write in
// SetFlag, which nests its own lock. For the system account the flag is stored as off, whatever
// was asked.
QN_EXPORT bool QN_SetEncryptMail(int idx, bool flag) {
    WriteLock lock;
    if (!lock.Held() || !IsValidUser(idx)) return false;
    return SetFlag(idx, kEncryptMail, flag && !IsSystemMailboxLine(idx));
}

QN_EXPORT int QN_GetMaxMessageCount(int idx) {
    return IsValidUser(idx) ? std::atoi(Column(idx, kColMaxCount, kWidthMaxCount).c_str()) : 0;
}
QN_EXPORT char* QN_GetMaxMessageCountStr(int idx, char* buffer) {
    return GetText(idx, buffer, kColMaxCount, kWidthMaxCount);
}
// A number too wide for the column is replaced by 9999 instead of being refused; the string
// variant below refuses it.
QN_EXPORT bool QN_SetMaxMessageCount(int idx, int count) {
    std::string text = std::to_string(count);
    if (text.size() > kWidthMaxCount) text = "9999";
    return SetPadded(idx, text, kColMaxCount, kWidthMaxCount);
}
QN_EXPORT bool QN_SetMaxMessageCountStr(int idx, const char* text) {
    if (!text || BoundedLen(text, kWidthMaxCount) > kWidthMaxCount) return false;
    return SetPadded(idx, text, kColMaxCount, kWidthMaxCount);
}

// The column counts thousands of bytes: "000250" reads as 250000.
QN_EXPORT int QN_GetMaxDiskSpace(int idx) {
    return IsValidUser(idx) ? std::atoi(Column(idx, kColMaxDisk, kWidthMaxDisk).c_str()) * 1000 : 0;
}
// The string variants pass the column's own figure, in thousands, while the int variants work in
// bytes.
QN_EXPORT char* QN_GetMaxDiskSpaceStr(int idx, char* buffer) { return GetText(idx, buffer, kColMaxDisk, kWidthMaxDisk); }
QN_EXPORT bool QN_SetMaxDiskSpace(int idx, int bytes) {
    // Division drops the remainder: 1999 bytes are stored as 1 and read back as 1000.
    std::string text = std::to_string(bytes / 1000);
    // The largest 32-bit int gives 2147483, too wide for a column of six, and is capped. 999999
    // times 1000 still fits an int when read back.
    if (text.size() > kWidthMaxDisk) text = "999999";
    return SetPadded(idx, text, kColMaxDisk, kWidthMaxDisk);
}
QN_EXPORT bool QN_SetMaxDiskSpaceStr(int idx, const char* text) {
    if (!text || BoundedLen(text, kWidthMaxDisk) > kWidthMaxDisk) return false;
    return SetPadded(idx, text, kColMaxDisk, kWidthMaxDisk);
}

// Each output may be null and is then skipped. All are emptied first, so an invalid index leaves
// them blank, while a valid user without an entry still gets port "25".
QN_EXPORT void QN_GetForwardingInfo(int idx, char* address, char* server, char* sendAs, char* port) {
    if (address) address[0] = '\0';
    if (server) server[0] = '\0';
    if (sendAs) sendAs[0] = '\0';
    if (port) port[0] = '\0';
    if (!IsValidUser(idx)) return;
    std::string file = DbPath(19), section = EmailOf(idx);
    if (address) CopyField(address, kFwdAddressMax, plat::IniGetString(file, section, "Address", "", kFwdAddressMax));
    if (server) CopyField(server, kFwdServerMax, plat::IniGetString(file, section, "Server", "", kFwdServerMax));
    if (sendAs) CopyField(sendAs, kFwdSendAsMax, plat::IniGetString(file, section, "SendAs", "", kFwdSendAsMax));
    if (port) CopyField(port, kFwdPortMax, plat::IniGetString(file, section, "Port", "25", kFwdPortMax));
}

// Null and empty mean the same: the value is dropped. To change one value, a caller must pass the
// other three again.
QN_EXPORT bool QN_SetForwardingInfo(int idx, const char* address, const char* server, const char* sendAs,
                                    const char* port) {
    if (!IsValidUser(idx)) return false;
    auto view = [](const char* s) { return s ? std::string_view(s) : std::string_view(); };
    return StoreForwarding(EmailOf(idx), view(address), view(server), view(sendAs), view(port));
}

// A user without a key gets "RFC822"; the setter relies on this when it stores that format by
// deleting the key.
QN_EXPORT char* QN_GetMailFormat(int idx, char* buffer) {
    if (!buffer) return buffer;
    buffer[0] = '\0';
    if (!IsValidUser(idx)) return buffer;
    CopyField(buffer, kMailFormatMax,
              plat::IniGetString(DbPath(21), "MailboxFormat", EmailOf(idx), "RFC822", kMailFormatMax));
    return buffer;
}

QN_EXPORT bool QN_SetMailFormat(int idx, const char* text) {
    if (!text || BoundedLen(text, kMailFormatMax) > kMailFormatMax || !IsValidUser(idx)) return false;
    std::string file = DbPath(21), key = EmailOf(idx);
    WriteLock lock;
    if (!lock.Held()) return false;
    if (SameNoCase(text, "RFC822"))
        return !plat::FileExistsAt(file) || plat::IniDeleteKey(file, "MailboxFormat", key);
    plat::IniBatch batch(file);
    batch.Set("MailboxFormat", key, std::nullopt);
    batch.Set("MailboxFormat", key, text);
    return batch.Commit();
}

QN_EXPORT char* QN_GetSignatureFile(int idx, char* buffer) {
    if (!buffer) return buffer;
    buffer[0] = '\0';
    if (!IsValidUser(idx)) return buffer;
    CopyField(buffer, kSignatureMax, plat::IniGetString(DbPath(20), "Signatures", EmailOf(idx), "", kSignatureMax));
    return buffer;
}

// There is no special case for an empty path: it is written as given, not turned into a deletion.
QN_EXPORT bool QN_SetSignatureFile(int idx, const char* path) {
    if (!path || BoundedLen(path, kSignatureMax) > kSignatureMax || !IsValidUser(idx)) return false;
    WriteLock lock;
    return lock.Held() && plat::IniWriteString(DbPath(20), "Signatures", EmailOf(idx), path);
}

// A bit outside the table, or several bits at once such as 0x3, gives false; QN_GetHelmsiteBits is
// the call for combined values.
QN_EXPORT bool QN_GetHelmsiteBit(int idx, uint32_t bit) {
    int letter = LetterOf(bit);
    if (letter < 0 || !IsValidUser(idx)) return false;
    std::string access = WebAccessString(EmailOf(idx));
    std::size_t i = static_cast<std::size_t>(letter);
    return i < access.size() && (access[i] == 'Y' || access[i] == 'y');
}

QN_EXPORT uint32_t QN_GetHelmsiteBits(int idx) {
    return IsValidUser(idx) ? MaskFromAccess(WebAccessString(EmailOf(idx))) : 0;
}

QN_EXPORT bool QN_SetHelmsiteBit(int idx, uint32_t bit, bool flag) {
    if (!IsValidUser(idx)) return false;
    std::string address = EmailOf(idx);
    // Held from the read to the store, so a change by another process in between is not
    // overwritten with old letters.
    WriteLock lock;
    if (!lock.Held()) return false;
    std::string access = WebAccessString(address);
    // Pads a short string so that the highest letter, index 15, can be written.
    access.resize(16, 'N');
    // An unknown bit changes no letter, yet the string is still stored and that result returned.
    // The other letters are kept, index 4 included, unlike with a full mask.
    if (int letter = LetterOf(bit); letter >= 0) access[static_cast<std::size_t>(letter)] = flag ? 'Y' : 'N';
    return StoreAccessString(address, access);
}

QN_EXPORT bool QN_SetHelmsiteBits(int idx, uint32_t mask) {
    return IsValidUser(idx) && StoreWebAccessMask(EmailOf(idx), mask);
}

// The limit functions differ in their key alone; the rules for work copies and negative values sit
// in the shared helpers.
QN_EXPORT int QN_GetMaxUIDLCount(int idx) { return GetLimit(idx, "MaxUIDLCount"); }
QN_EXPORT char* QN_GetMaxUIDLCountStr(int idx, char* buffer) { return GetLimitStr(idx, "MaxUIDLCount", buffer); }
QN_EXPORT bool QN_SetMaxUIDLCount(int idx, int value) { return SetLimit(idx, "MaxUIDLCount", value); }
QN_EXPORT int QN_GetMaxMessageSize(int idx) { return GetLimit(idx, "MaxMessageSize"); }
QN_EXPORT char* QN_GetMaxMessageSizeStr(int idx, char* buffer) { return GetLimitStr(idx, "MaxMessageSize", buffer); }
QN_EXPORT bool QN_SetMaxMessageSize(int idx, int value) { return SetLimit(idx, "MaxMessageSize", value); }

// Runs the directory count on each call, as does QN_GetDirSize; nothing is cached between them.
QN_EXPORT int QN_GetFileCount(int idx) {
    std::uint32_t count;
    std::uint64_t bytes;
    CountMailDir(idx, count, bytes);
    return static_cast<int>(count);
}

QN_EXPORT int64_t QN_GetDirSize(int idx) {
    std::uint32_t count;
    std::uint64_t bytes;
    CountMailDir(idx, count, bytes);
    return static_cast<int64_t>(bytes);
}

}  // extern "C"
