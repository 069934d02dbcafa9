/*
 * Makes date texts, message ids and lock names, reads name server addresses and DNS names, tells
 * file ages and copies queue files. The date texts are built on LocalTime, which reports a time it
 * cannot convert to a handler and makes the caller return an empty text. Two of them are kept per
 * thread and reused within the same second. CopyQueueFile takes the lock, decides about
 * enciphering and tries a plain rename where the content may stay as it is. Otherwise
 * CopyThroughTemp builds the complete new content in a temporary file before it takes the
 * destination's place.
 */
#include "foundation/dates.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/codecs.h"
#include "foundation/helpers.h"
#include "platform/cached_file.h"
#include "platform/files.h"

namespace qn {
namespace {

// Indexed by tm_wday, where 0 is Sunday, and kMonths by tm_mon, where 0 is January. Fixed English
// names keep the process locale out of mail headers.
constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kCopyTempPrefix = ".qncopy";  // hidden: queue listings never see it

std::mutex g_hookMutex;
std::function<void()> g_invalidClock;

bool LocalTime(std::time_t when, std::tm& tm) {
    if (localtime_r(&when, &tm) != nullptr) return true;
    // The handler is copied under the lock and called after its release, so a handler that itself
    // calls SetInvalidClockHandler does not deadlock.
    std::function<void()> handler;
    {
        std::lock_guard<std::mutex> lock(g_hookMutex);
        handler = g_invalidClock;
    }
    if (handler) handler();
    return false;
}


std::int64_t SizeOf(const std::string& path) {
    std::error_code ec;
    // A missing file, a directory and an empty file all answer 0.
    if (!std::filesystem::is_regular_file(path, ec)) return 0;
    auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<std::int64_t>(size);
}

// True when the file's first line is the encrypted-message mark.
bool StartsEncrypted(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char head[kEncryptedMarkReadMax + 2] = {};
    // A file that cannot be opened yields no bytes and so counts as not encrypted.
    in.read(head, sizeof head);
    return IsEncryptedMessage(std::string_view(head, static_cast<std::size_t>(in.gcount())));
}

// Copies source (after the destination's current content when appending)
// into a new temporary file and renames it over the destination. Answers the
// number of LF bytes read from the source, or -1 on any failure.
std::int64_t CopyThroughTemp(const std::string& source, const std::string& destination,
                             bool append, bool encipher) {
    std::ifstream in(source, std::ios::binary);
    if (!in) return -1;
    // The temporary file lies in the destination's own directory, because a rename works only
    // within one file system.
    auto temp = plat::MakeTempFile(plat::DirOf(destination), kCopyTempPrefix);
    if (!temp) return -1;
    bool ok = true;
    struct stat st{};
    // Replacing a file would otherwise lose its permissions, so those of the present destination
    // are carried over; the mask removes the file type bits.
    if (::stat(destination.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        ::fchmod(temp->fd, st.st_mode & 07777);
    char block[kCopyBlockSize];
    if (append) {
        // When the destination does not exist yet, old fails to open, the loop is skipped and
        // appending becomes a plain copy.
        std::ifstream old(destination, std::ios::binary);
        while (ok && old && (old.read(block, sizeof block) || old.gcount() > 0))
            ok = plat::WriteAll(temp->fd, std::string_view(block, static_cast<std::size_t>(old.gcount())));
    }
    std::int64_t lines = 0;
    MessageEncryptor encryptor;
    if (ok && encipher) {
        std::string mark(kEncryptedMessageMark);
        mark += '\n';
        ok = plat::WriteAll(temp->fd, mark);
    }
    while (ok && (in.read(block, sizeof block) || in.gcount() > 0)) {
        std::string_view data(block, static_cast<std::size_t>(in.gcount()));
        // Counted on the source's own bytes, so the mark line and the Base64 line ends do not add
        // to the number. A last line without LF is not counted.
        for (char c : data)
            if (c == '\n') ++lines;
        // The string that Feed returns lives until the end of this statement, so the view on it
        // stays valid during the write.
        ok = plat::WriteAll(temp->fd, encipher ? std::string_view(encryptor.Feed(data)) : data);
    }
    // The loop ends on a read error as well as at the end of the file; only bad() tells them apart
    // and keeps a cut-off copy from being committed.
    if (ok && in.bad()) ok = false;
    if (ok && encipher) ok = plat::WriteAll(temp->fd, encryptor.Finish());
    // The data must reach the disk before the rename, or a crash could leave the destination's
    // name on incomplete content. A failing close counts as a failed copy too.
    if (ok) ok = plat::SyncFile(temp->fd);
    if (::close(temp->fd) != 0) ok = false;
    if (ok) ok = plat::CommitTempFile(temp->path, destination);
    if (!ok) {
        ::unlink(temp->path.c_str());
        return -1;
    }
    return lines;
}

}  // namespace

// ---- Dates ----

void SetInvalidClockHandler(std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    // An empty function switches the report off.
    g_invalidClock = std::move(handler);
}

std::string ZoneText(std::time_t when) {
    std::tm tm{};
    if (!LocalTime(when, tm)) return {};
    // tm_gmtoff counts seconds east of UTC, so the sign is turned here and back again when
    // printing. 19800 gives bias -330, then 5 * 100 + 30 = 530 and "+0530"; -18000 gives 300 and
    // "-0500".
    long bias = -tm.tm_gmtoff / 60;   // minutes, UTC minus local
    long mag = bias < 0 ? -bias : bias;
    char out[32];
    std::snprintf(out, sizeof out, "%c%04ld", bias > 0 ? '-' : '+', (mag / 60) * 100 + mag % 60);
    return out;
}

namespace {

// A text made of one second's local time, kept per thread: a busy second
// asks for it many times. Made again once the zone was read anew (tzset
// moves these globals). Nothing to destroy: a library unloads as before.
template <std::size_t N>
struct SecondText {
    std::time_t when = -1;
    long zone = 0;
    int daylight = 0;
    // Null names keep a fresh entry from matching even for the time -1, since tzname holds real
    // pointers.
    const char* names[2] = {nullptr, nullptr};
    char text[N] = {};

    bool Holds(std::time_t t) const {
        return when == t && zone == ::timezone && daylight == ::daylight && names[0] == ::tzname[0] &&
               names[1] == ::tzname[1];
    }
    void Made(std::time_t t) {
        when = t;
        zone = ::timezone;
        daylight = ::daylight;
        names[0] = ::tzname[0];
        names[1] = ::tzname[1];
    }
};

}  // namespace

std::string MakeRfc822Date(std::time_t when) {
    thread_local SecondText<64> kept;
    if (kept.Holds(when)) return kept.text;
    std::tm tm{};
    // A failure returns before the kept text is touched, so the entry still pairs the earlier
    // second with its own text.
    if (!LocalTime(when, tm)) return {};
    std::snprintf(kept.text, sizeof kept.text, "%s, %02d %s %04d %02d:%02d:%02d %s", kWeekdays[tm.tm_wday],
                  tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  ZoneText(when).c_str());
    // Comes after the text is written, so that Holds never vouches for a second whose text is not
    // there yet.
    kept.Made(when);
    return kept.text;
}
std::string MakeRfc822Date() { return MakeRfc822Date(std::time(nullptr)); }

std::string MakeShortStamp(std::time_t when) {
    std::tm tm{};
    if (!LocalTime(when, tm)) return {};
    char out[48];
    // Month first, with a blank at the end for the text that follows, as in "(03/05/2024 14:07) "
    // for 5 March.
    std::snprintf(out, sizeof out, "(%02d/%02d/%04d %02d:%02d) ", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900,
                  tm.tm_hour, tm.tm_min);
    return out;
}
std::string MakeShortStamp() { return MakeShortStamp(std::time(nullptr)); }

// The view points into this thread's buffer: the next call for another second overwrites it, and
// it ends with the thread. Copy the text to keep it longer.
std::string_view LogStampText(std::time_t when) {
    thread_local SecondText<48> kept;
    if (kept.Holds(when)) return kept.text;
    std::tm tm{};
    if (!LocalTime(when, tm)) return {};
    std::snprintf(kept.text, sizeof kept.text, "%s %04d-%02d-%02d %02d:%02d:%02d: ", kWeekdays[tm.tm_wday],
                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    kept.Made(when);
    return kept.text;
}

std::string MakeMessageId(std::string_view messagePath, const std::timespec& when, std::string_view domain) {
    std::tm tm{};
    if (!LocalTime(when.tv_sec, tm)) return {};
    std::string_view base = messagePath;
    std::size_t slash = base.find_last_of('/');
    if (slash != std::string_view::npos) base.remove_prefix(slash + 1);
    // Cuts at the first dot, so "/q/ab12.MSG" contributes "ab12"; a name without a dot is used
    // whole.
    base = base.substr(0, base.find('.'));
    // 250,000,000 ns gives 25; the range is 0 to 99, which fits the two digits.
    int hundredths = static_cast<int>(when.tv_nsec / 10'000'000);
    // "<QUILLON-F%04d%02d%02d%02d%02d.AA%02d%02d%02d": every field is at least 0.
    std::string id = "<QUILLON-F";
    id.reserve(40 + base.size() + domain.size());
    // Negative values become 0 before the cast, which would otherwise turn them into huge unsigned
    // numbers.
    const auto add = [&id](int v, int width) { AppendDecimal(id, static_cast<unsigned long>(std::max(v, 0)), width); };
    add(tm.tm_year + 1900, 4);
    add(tm.tm_mon + 1, 2);
    add(tm.tm_mday, 2);
    add(tm.tm_hour, 2);
    add(tm.tm_min, 2);
    id += ".AA";
    // The minute appears a second time: 14:07:09.25 on 5 March 2024 gives "202403051407.AA070925".
    // Ids made within the same hundredth differ only by file name and domain.
    add(tm.tm_min, 2);
    add(tm.tm_sec, 2);
    add(hundredths, 2);
    id += base;
    id += '@';
    id += domain;
    id += '>';
    return id;
}

std::string MakeMessageId(std::string_view messagePath, std::string_view domain) {
    std::timespec now{};
    std::timespec_get(&now, TIME_UTC);
    return MakeMessageId(messagePath, now, domain);
}

// ---- Host, DNS and file-age helpers ----

std::optional<std::string> GetDnsServer(int index, const std::string& resolvConf) {
    // Asked at every greeting: the file is read again only when it changed.
    const std::shared_ptr<const std::string> text = plat::KeptFileText(resolvConf, plat::kCachedFileReadMax);
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    std::vector<std::string> servers;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string keyword, address;
        // Lines without two words, with another keyword or with an overlong address are passed
        // over.
        if (words >> keyword >> address && keyword == "nameserver" && address.size() <= kDnsServerTextMax)
            servers.push_back(address);
    }
    if (servers.empty()) return std::nullopt;
    // Every index from 1 up means the second server, and the first stands in when it is the only
    // one; later entries are never returned.
    if (index >= 1 && servers.size() > 1) return servers[1];
    return servers[0];
}

// Returns how many bytes the name takes up at position, not how many were followed, so the caller
// can step to the next field. The root name gives 1 and an empty out. After -1, out may hold part
// of a name.
int ReadDnsName(std::span<const std::uint8_t> message, std::size_t position, std::string& out,
                std::size_t outSize) {
    out.clear();
    const std::size_t size = message.size();
    std::size_t pos = position;
    int result = -1;         // set at the first pointer
    std::size_t walked = 0;  // guards against pointer loops
    while (true) {
        if (pos >= size) return -1;
        std::uint8_t len = message[pos];
        if (len == 0) {
            if (result < 0) result = static_cast<int>(pos - position + 1);
            return result;
        }
        if (len >= 192) {
            if (pos + 1 >= size) return -1;
            // The low 6 bits and the next byte form an offset from the start of the message: 0xC1
            // 0x05 gives 256 + 5 = 261.
            std::size_t target = static_cast<std::size_t>(len & 63) * 256 + message[pos + 1];
            // Only the first pointer sets the result, as the bytes after the jump lie elsewhere.
            // "www" followed by a pointer takes 4 + 2 = 6 bytes.
            if (result < 0) result = static_cast<int>(pos - position + 2);
            walked += 2;
            // Each jump adds to walked, so pointers that form a circle reach the message size and
            // end here.
            if (target >= size || walked >= size) return -1;
            pos = target;
            continue;
        }
        // Lengths 64 to 191 are neither a plain label nor a pointer.
        if (len >= 64) return -1;
        if (!out.empty()) {
            if (out.size() + 1 >= outSize) return -1;
            out += '.';
        }
        // Using >= keeps one place free for a terminating zero, so a name has at most outSize - 1
        // characters.
        if (out.size() + len >= outSize) return -1;
        if (pos + 1 + len > size) return -1;
        for (std::size_t i = 0; i < len; ++i) {
            char c = static_cast<char>(message[pos + 1 + i]);
            if (c == '.') {
                // A dot inside a label is written as "\." to tell it from a separator. The test
                // counts both characters and the rest of the label, since the earlier check did
                // not allow for the backslash.
                if (out.size() + 2 + (len - i - 1) >= outSize) return -1;
                out += '\\';
            }
            out += c;
        }
        walked += len + 1u;
        if (walked >= size) return -1;
        pos += 1 + len;
    }
}

std::optional<std::int64_t> GetFileAgeSeconds(const std::string& path) {
    struct statx sx{};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) != 0) return std::nullopt;
    // Not every file system records a creation time; the time of last change stands in when the
    // mask shows that it is absent.
    std::int64_t created = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_mtime.tv_sec;
    std::int64_t age = static_cast<std::int64_t>(std::time(nullptr)) - created;
    // A file dated in the future, for instance after the clock was set back, counts as new.
    return age < 0 ? 0 : age;
}

std::int64_t GetFileAgeDays(const std::string& path) {
    auto age = GetFileAgeSeconds(path);
    // Rounds down, so 86399 seconds are still 0 days. A file that cannot be examined also gives 0
    // and looks new.
    return age ? *age / 86400 : 0;
}

std::int64_t GetFileAgeMinutes(const std::string& path) {
    auto age = GetFileAgeSeconds(path);
    return age ? *age / 60 : 0;
}

// ---- Queue-file copy ----

std::string LockFileFor(const std::string& path) {
    std::size_t dot = path.find_last_of('.');
    std::size_t slash = path.find_last_of('/');
    // A dot in a directory name does not count: "/a.b/file" becomes "/a.b/file.LCK", while
    // "/a/x.MSG" becomes "/a/x.LCK". Files that differ only in extension share one lock.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + ".LCK";
    return path.substr(0, dot) + ".LCK";
}

std::int64_t CopyQueueFile(const std::string& source, const std::string& destination, unsigned flags) {
    const bool lock = flags & kCopyLock;
    const bool append = flags & kCopyAppend;
    const bool move = flags & kCopyMove;
    const bool count = flags & kCopyCount;
    std::string lockPath;
    if (lock) {
        lockPath = LockFileFor(destination);
        // A lock left by a crash is taken over: readers only need it to exist now.
        if (!plat::CreateExclusive(lockPath, kLockFileText, 0600))
            plat::AtomicReplace(lockPath, kLockFileText, false, 0600);
    }
    // Every return below goes through here so that the lock file is removed. The result is worked
    // out before the call, so a size is read while the lock still exists.
    auto done = [&](std::int64_t result) {
        if (lock) ::unlink(lockPath.c_str());
        return result;
    };

    bool encipher = false;
    // A source that already begins with the mark is copied as it is, so nothing is enciphered
    // twice.
    if (flags & kCopyEncrypt) {
        std::ifstream probe(source, std::ios::binary);
        // Every size is enciphered: an account that asked for encryption never
        // gets a large message stored in clear.
        if (probe) encipher = !StartsEncrypted(source);
    }

    // A rename never reads the content, so it cannot append, encipher or count lines.
    if (move && !append && !encipher && !count) {
        if (::rename(source.c_str(), destination.c_str()) == 0) {
            // Syncing the directory makes the new name last through a crash; the source's
            // directory needs it too when it is a different one.
            plat::SyncDir(plat::DirOf(destination));
            if (plat::DirOf(source) != plat::DirOf(destination)) plat::SyncDir(plat::DirOf(source));
            return done(SizeOf(destination));
        }
        if (errno != EXDEV) return done(0);
        // Another file system: copy durably, then delete the source below.
    }

    std::int64_t lines = CopyThroughTemp(source, destination, append, encipher);
    // Leaves before the unlink below, so a failed copy never costs the source.
    if (lines < 0) return done(0);
    if (move) {
        ::unlink(source.c_str());
        plat::SyncDir(plat::DirOf(source));
    }
    // An empty file, or a counted source without an LF, also gives 0, so 0 alone does not prove a
    // failure.
    return done(count ? lines : SizeOf(destination));
}

}  // namespace qn
