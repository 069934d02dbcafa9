// Conversions between QN_UserRecord, the USERLIST.DAT line and stored passwords.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "foundation/codecs.h"
#include "userdb/library.h"

namespace qnu {

// Strips every byte up to 32 from both ends, so tabs, CR, LF and NUL go as well as blanks. The
// cast to unsigned keeps bytes above 127 from counting as negative and being stripped. Text of
// blanks alone gives an empty string.
std::string Trimmed(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
    return std::string(s.substr(b, e - b));
}

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Folds only A to Z, as Lower does, so the result does not depend on the locale. The length check
// comes first because the loop indexes both views by the size of a.
bool SameNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Cuts src to size - 1 bytes and zeroes the rest, so the field ends in NUL and keeps nothing of a
// longer earlier value: "abcdef" into 4 bytes gives "abc" and a NUL. src must not point into dst,
// because memcpy does not allow overlap.
void CopyField(char* dst, std::size_t size, std::string_view src) {
    if (size == 0) return;
    std::size_t n = std::min(size - 1, src.size());
    std::memcpy(dst, src.data(), n);
    std::memset(dst + n, 0, size - n);
}

// The bounded length lets a field that fills its array without a NUL be read without running into
// the next member.
std::string Field(const char* src, std::size_t size) {
    return std::string(src, strnlen(src, size));
}

// Email is derived from Mailbox and Domain, so code that changes either of them in the record has
// to call this again.
void RebuildEmail(QN_UserRecord& rec) {
    std::string e = Field(rec.Mailbox, sizeof(rec.Mailbox)) + "@" + Field(rec.Domain, sizeof(rec.Domain));
    CopyField(rec.Email, sizeof(rec.Email), e);
}

bool IsDynamic(std::string_view password) { return password.size() >= 2 && password[0] == '\\' && password[1] == '\\'; }

// Expects the untrimmed password column: the marker is found by position, and trimming leading
// blanks would shift it.
bool HasLegacyMarker(std::string_view p) { return p.size() >= 20 && p[18] == ' ' && p[19] == 'Y'; }

std::string ScramblePassword(std::string_view plain) {
    std::string p = Trimmed(plain.substr(0, std::min<std::size_t>(plain.size(), kWidthPassword)));
    if (IsDynamic(p)) return p.substr(0, kWidthPassword);
    // ParseLine keeps the marker in the password it loads. It is blanked here, and the next
    // Trimmed drops the blanks it leaves, so that the marker is not scrambled as part of the
    // password.
    if (p.size() >= 20 && p[18] == ' ' && p[19] == 'Y') p[19] = ' ';
    p = Trimmed(p);
    std::string scrambled = qn::ScrambleValue(p);
    return scrambled.substr(0, std::min(scrambled.size(), kWidthPassword));
}

std::string UnscramblePassword(std::string_view stored) {
    // Decoding stops at the first character that DecodeChar rejects with a negative value; the
    // rest of the column is ignored.
    std::size_t end = 0;
    while (end < stored.size() && qn::Decoder::DecodeChar(stored[end]) >= 0) ++end;
    std::string plain = qn::UnscrambleValue(stored.substr(0, end));
    if (auto nul = plain.find('\0'); nul != std::string::npos) plain.resize(nul);
    return plain;
}

namespace {

std::string Padded(long long value, int digits) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%0*lld", digits, value);
    return std::string(buf).substr(0, static_cast<std::size_t>(digits));
}

// The record's flag members in the order of the line's flag columns (reached
// one by one: the members are separate objects, not an array).
constexpr char QN_UserRecord::*kFlagMembers[] = {
    &QN_UserRecord::AutoDecode,        &QN_UserRecord::IsForwarding,     &QN_UserRecord::AllowAccess,
    &QN_UserRecord::AllowChangeViaEmail, &QN_UserRecord::KeepForwardedMail, &QN_UserRecord::HideFromEveryone,
    &QN_UserRecord::EncryptMail,       &QN_UserRecord::ApplyQuotas,      &QN_UserRecord::EnableRoundfetch,
    &QN_UserRecord::LocalOnly,
};
// BuildLine and ParseLine pair members with columns by index alone, so a new flag column needs its
// member at the same position here.
static_assert(std::size(kFlagMembers) == kFlagCount);

}  // namespace

std::string BuildLine(const QN_UserRecord& rec) {
    std::string line(kLineSize, ' ');
    // Replaces exactly as many characters as it inserts, so the line keeps its length and later
    // columns do not shift. Shorter values leave the blanks of the initial fill behind them.
    auto put = [&line](std::size_t col, std::size_t width, std::string_view v) {
        line.replace(col, std::min(width, v.size()), v.substr(0, std::min(width, v.size())));
    };
    put(kColDomain, kWidthDomain, Field(rec.Domain, sizeof(rec.Domain)));
    put(kColMailbox, kWidthMailbox, Field(rec.Mailbox, sizeof(rec.Mailbox)));
    put(kColFullName, kWidthFullName, Field(rec.FullName, sizeof(rec.FullName)));
    put(kColMailDir, kWidthMailDir, Field(rec.MailDir, sizeof(rec.MailDir)));
    put(kColPassword, kWidthPassword, ScramblePassword(Field(rec.Password, sizeof(rec.Password))));
    for (std::size_t i = 0; i < std::size(kFlagMembers); ++i) line[kColFlags + i] = rec.*kFlagMembers[i] ? 'Y' : 'N';
    put(kColMaxCount, kWidthMaxCount, Padded(rec.MaxMessageCount, 4));
    // The column holds thousands: 5000000 is written as "005000". A remainder is lost, so 1500
    // comes back from ParseLine as 1000.
    put(kColMaxDisk, kWidthMaxDisk, Padded(rec.MaxDiskSpace / 1000, 6));
    line[kRecordChars] = '\r';
    line[kRecordChars + 1] = '\n';
    return line;
}

// The line must reach through the last column: substr throws when a column starts beyond the end,
// and the flags are indexed without a check. Resetting the record first gives members that have no
// column their initial values.
void ParseLine(std::string_view line, QN_UserRecord& rec) {
    QN_InitUserInfo(&rec);
    auto col = [&line](std::size_t c, std::size_t w) { return Trimmed(line.substr(c, w)); };
    CopyField(rec.Domain, sizeof(rec.Domain), qn::UserListField(line, qn::kUserColDomain));
    CopyField(rec.Mailbox, sizeof(rec.Mailbox), qn::UserListField(line, qn::kUserColMailbox));
    CopyField(rec.FullName, sizeof(rec.FullName), qn::UserListField(line, qn::kUserColFullName));
    CopyField(rec.MailDir, sizeof(rec.MailDir), qn::UserListField(line, qn::kUserColMailDir));
    RebuildEmail(rec);
    std::string_view rawPassword = line.substr(kColPassword, kWidthPassword);
    std::string password = col(kColPassword, kWidthPassword);
    // Dynamic and marked passwords are stored as plain text and must not go through the
    // unscrambler.
    if (IsDynamic(password) || HasLegacyMarker(rawPassword))
        CopyField(rec.Password, sizeof(rec.Password), password);
    else
        CopyField(rec.Password, sizeof(rec.Password), UnscramblePassword(password));
    // Only a capital 'Y' switches a flag on; a blank or any other character counts as off.
    for (std::size_t i = 0; i < std::size(kFlagMembers); ++i) rec.*kFlagMembers[i] = line[kColFlags + i] == 'Y';
    rec.MaxMessageCount = std::atoi(col(kColMaxCount, kWidthMaxCount).c_str());
    rec.MaxDiskSpace = std::atoi(col(kColMaxDisk, kWidthMaxDisk).c_str()) * 1000;
}

}  // namespace qnu
