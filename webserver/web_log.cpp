/*
 * Formats log lines and writes them to the server log and the access log. A connection's lines
 * gather in memory in WebConnectionLog and reach WebServerLog as one block, while access lines go
 * straight to the file descriptor. One process-wide level drops lines before they are formatted;
 * blocks given to WebServerLog::Write are not filtered again. The methods of WebServerLog ending
 * in Locked expect the caller to hold mutex_, which is not recursive.
 */
#include "webserver/web_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

#include "foundation/log.h"

namespace qn::web {
namespace {

std::atomic<int> g_logLevel{kLogLevelDefault};

std::string OldNameOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    return dir + OldLogName(path.substr(dir.size()));
}

// Logs carry client addresses and user names: the owner alone reads them,
// also a file an older version left readable.
std::FILE* OpenPrivateLog(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    struct stat st{};
    // The mode given to open applies when it creates the file; an existing file at 0644 is brought
    // to 0600 here.
    if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);
    std::FILE* f = ::fdopen(fd, "ab");
    if (!f) ::close(fd);
    return f;
}

// The flush makes the position count buffered bytes too. A failed ftell counts as 0, which stays
// below the limit, so CheckRoll leaves the file alone.
long long FileSize(std::FILE* f) {
    std::fflush(f);
    const long pos = std::ftell(f);
    return pos < 0 ? 0 : pos;
}

}  // namespace

void SetWebLogLevel(int level) { g_logLevel = level; }
int WebLogLevel() { return g_logLevel; }

std::string FormatLogLine(std::string_view prefix, std::string_view text) {
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    char stamp[40];
    std::strftime(stamp, sizeof stamp, "[%a %Y-%m-%d %H:%M:%S] ", &t);
    std::string line = stamp;
    line += prefix;
    line += text;
    const bool endsWithLf = !text.empty() && text.back() == '\n';
    // Two bytes are kept for the CR LF added below: 800 bytes without a final LF are cut to 766
    // and end up as 768. A text with its own LF may fill all 768, and the LF is put back if the
    // cut took it.
    const std::size_t room = kLogLineMax - (endsWithLf ? 0 : 2);
    if (line.size() > room) {
        line.resize(room);
        if (endsWithLf) line.back() = '\n';
    }
    if (!endsWithLf) line += "\r\n";
    return line;
}

// ---- server log ----

WebServerLog::WebServerLog(std::string path, long limitKb, std::string bannerName)
    : path_(std::move(path)), limit_(static_cast<long long>(limitKb) * 1024), banner_(std::move(bannerName)) {
    Open();
}

WebServerLog::~WebServerLog() {
    std::lock_guard lock(mutex_);
    if (file_) {
        WriteLineLocked(kBanner, "----- " + banner_ + " Log file stopping -----");
        std::fclose(file_);
    }
}

bool WebServerLog::Open() {
    std::lock_guard lock(mutex_);
    return OpenLocked();
}

// Does nothing when the file is open. Log, Write and CheckRoll call it first, so an open that
// failed earlier is tried again at their next call.
bool WebServerLog::OpenLocked() {
    if (file_) return true;
    file_ = OpenPrivateLog(path_);
    if (!file_) return false;
    WriteLineLocked(kBanner, "----- " + banner_ + " Log file starting -----");
    return true;
}

void WebServerLog::WriteLineLocked(int level, std::string_view text) {
    if (level < WebLogLevel() || !file_) return;
    const std::string line = FormatLogLine({}, text);
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
}

void WebServerLog::Log(int level, std::string_view text) {
    if (level < WebLogLevel()) return;
    std::lock_guard lock(mutex_);
    if (!OpenLocked()) return;
    WriteLineLocked(level, text);
}

void WebServerLog::Write(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    if (!OpenLocked()) return;
    std::fwrite(bytes.data(), 1, bytes.size(), file_);
    std::fflush(file_);
}

void WebServerLog::Flush() {
    std::lock_guard lock(mutex_);
    if (file_) std::fflush(file_);
}

bool WebServerLog::CheckRoll() {
    if (limit_ <= 0) return false;
    std::lock_guard lock(mutex_);
    if (!OpenLocked() || FileSize(file_) < limit_) return false;
    WriteLineLocked(kBanner, "----- " + banner_ + " Log file too large -----");
    std::fclose(file_);
    file_ = nullptr;
    const std::string old = OldNameOf(path_);
    std::error_code ec;
    std::filesystem::remove(old, ec);
    // This call overwrites ec, so a failed removal (often just no old file yet) does not count;
    // the result of the rename decides.
    std::filesystem::rename(path_, old, ec);
    if (ec) {
        // Keep writing to the same file, without a new banner.
        file_ = OpenPrivateLog(path_);
        return false;
    }
    return OpenLocked();
}

// ---- connection log ----

void WebConnectionLog::SetPrefix(std::string_view text) {
    std::lock_guard lock(mutex_);
    prefix_ = "[" + std::string(text) + "] ";
    // A text of 60 characters still fits whole, as the brackets and the space make it 63.
    if (prefix_.size() > kConnectionPrefixMax) prefix_.resize(kConnectionPrefixMax);
}

void WebConnectionLog::Log(int level, std::string_view text) {
    if (level < WebLogLevel()) return;
    {
        std::lock_guard lock(mutex_);
        collected_ += FormatLogLine(prefix_, text);
    }
    // At the routine level lines go out at once for tracing; at higher levels they wait for Flush
    // or the destructor. The lock is released by now because Flush takes it again.
    if (WebLogLevel() == kRoutine) Flush();
}

void WebConnectionLog::Flush() {
    std::string text;
    {
        std::lock_guard lock(mutex_);
        // The text is swapped out so that this lock is not held while waiting for the server log's
        // lock.
        text.swap(collected_);
    }
    if (!text.empty()) server_.Write(text);
}

// ---- access log ----

AccessLog::~AccessLog() { Close(); }

bool AccessLog::Open(const std::string& path) {
    std::unique_lock lock(mutex_);
    path_ = path;
    if (!file_) file_ = OpenPrivateLog(path);
    return file_ != nullptr;
}

void AccessLog::Close() {
    std::unique_lock lock(mutex_);
    if (file_) std::fclose(file_);
    file_ = nullptr;
}

void AccessLog::Write(std::string_view line) {
    // Writers share the lock, which keeps Close and CheckRoll from closing the descriptor under
    // them. A short write continues with the rest of the line; an error other than EINTR drops
    // what remains.
    std::shared_lock lock(mutex_);
    if (!file_) return;
    const int fd = ::fileno(file_);
    while (!line.empty()) {
        const ssize_t n = ::write(fd, line.data(), line.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        line.remove_prefix(static_cast<std::size_t>(n));
    }
}

void AccessLog::CheckRoll(long limitKb) {
    if (limitKb <= 0) return;
    std::unique_lock lock(mutex_);
    struct stat st{};
    // The size comes from fstat because Write bypasses the stream, whose own position would not
    // follow.
    if (!file_ || ::fstat(::fileno(file_), &st) != 0 || st.st_size < static_cast<long long>(limitKb) * 1024) return;
    std::fclose(file_);
    const std::string old = OldNameOf(path_);
    std::error_code ec;
    std::filesystem::remove(old, ec);
    std::filesystem::rename(path_, old, ec);
    file_ = OpenPrivateLog(path_);
}

}  // namespace qn::web
