// Owns the date texts of headers, notices and logs, the server's Message-ID,
// and CopyQueueFile, the one routine that copies, moves, appends, locks and
// enciphers queue and mailbox files. Used by every writer of queue and
// mailbox files and by the sessions. Never deletes a source before its copy
// is on disk.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qn {

// ---- Dates ----

// "Mon, 04 Mar 2024 09:05:07 -0500" in local time.
std::string MakeRfc822Date();
std::string MakeRfc822Date(std::time_t when);
// "(03/04/2024 09:05) " (with the trailing blank).
std::string MakeShortStamp();
std::string MakeShortStamp(std::time_t when);
// "Mon 2024-03-04 09:05:07: " — the stamp of log and transcript lines, kept
// per thread (no string made): valid until this thread's next call.
std::string_view LogStampText(std::time_t when);
// The zone of local time at when as "+0530" / "-0500".
std::string ZoneText(std::time_t when);

// "<QUILLON-F202403040905.AA050712qn50000000123@domain>": the base is the
// file name of messagePath cut at its first '.'; domain is the primary domain.
std::string MakeMessageId(std::string_view messagePath, std::string_view domain);
std::string MakeMessageId(std::string_view messagePath, const std::timespec& when, std::string_view domain);

// Called when the clock cannot be converted to local time (the server ends
// through its invalid-clock guard); the date functions then answer "".
void SetInvalidClockHandler(std::function<void()> handler);

// ---- Host, DNS and file-age helpers ----

inline constexpr const char* kResolvConfPath = "/etc/resolv.conf";
constexpr std::size_t kDnsServerTextMax = 19;   // callers keep 20 bytes
// The index-th name server of the system's resolver configuration (index 1
// falls back to the first when only one is configured); nullopt when none.
// The file is read again only when it changed (on the loop: checked once per
// loop turn, see platform/cached_file.h).
std::optional<std::string> GetDnsServer(int index, const std::string& resolvConf = kResolvConfPath);

constexpr std::size_t kDnsNameMax = 256;
// Decodes the domain name at position of a DNS message into out (at most
// outSize - 1 characters; a '.' inside a label is written "\."). Answers the
// bytes the name occupies at position, or -1 for a malformed name (reserved
// label types, labels past the message or the output, pointers outside the
// message, pointer loops).
int ReadDnsName(std::span<const std::uint8_t> message, std::size_t position, std::string& out,
                std::size_t outSize = kDnsNameMax);

// Age of a file since its creation (birth time where the file system keeps
// it, else the modification time), in whole seconds; nullopt when missing.
std::optional<std::int64_t> GetFileAgeSeconds(const std::string& path);
// Whole days / minutes of that age; 0 when the file cannot be read.
std::int64_t GetFileAgeDays(const std::string& path);
std::int64_t GetFileAgeMinutes(const std::string& path);

// ---- Queue-file copy ----

enum CopyFlags : unsigned {
    kCopyLock = 1,     // destination's ".LCK" companion holds "Locked" while copying
    kCopyAppend = 2,   // append to the destination
    kCopyMove = 4,     // delete the source afterwards
    kCopyEncrypt = 8,  // store as an EncryptedMessage unless already one
    kCopyCount = 16,   // answer the number of LF bytes copied
};
constexpr std::size_t kCopyBlockSize = 5000;
inline constexpr std::string_view kLockFileText = "Locked";

// Copies, moves, appends or enciphers one file. The destination is written to
// a temporary file, fsynced and renamed into place; with move the source is
// deleted only after that. Answers the destination's size afterwards (0 when
// missing), with kCopyCount the number of LF bytes copied, and 0 when either
// file could not be opened (the destination is then unchanged).
std::int64_t CopyQueueFile(const std::string& source, const std::string& destination, unsigned flags);
// The destination's lock companion: extension (from the last '.') replaced by ".LCK".
std::string LockFileFor(const std::string& path);

}  // namespace qn
