#include "foundation/log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <filesystem>
#include <unistd.h>

#include "foundation/dates.h"
#include "foundation/helpers.h"
#include "platform/turn_end.h"
#include "platform/window.h"

namespace qn {
namespace {

constexpr const char* kWeekdayLogNames[] = {"Sunday", "Monday", "Tuesday", "Wednesdy",
                                            "Thursday", "Friday", "Saturday"};
constexpr unsigned kLogFileMode = 0640;


long SizeLimit(const std::string& text) {
    long thousands = std::strtol(text.c_str(), nullptr, 10);
    return thousands > 0 ? thousands * kLogSizeUnit : 0;
}

int OpenAppend(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
}

}  // namespace

std::string LogFileNameFor(const LogFileSettings& settings, std::time_t when) {
    std::tm tm{};
    localtime_r(&when, &tm);
    if (settings.byDay) {
        char name[32];
        std::snprintf(name, sizeof name, "QN%04d%02d%02d.log", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
        return settings.dir + name;
    }
    if (settings.daily) return settings.dir + kWeekdayLogNames[tm.tm_wday] + ".log";
    // An empty name would name the log directory itself and every line would be lost.
    return settings.dir + (settings.fileName.empty() ? std::string(kDefaultLogName) : settings.fileName);
}

std::string OldLogName(const std::string& name) {
    std::size_t dot = name.find_last_of('.');
    std::size_t slash = name.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return name + ".old";
    return name.substr(0, dot) + ".old";
}

// ---- LogFile ----

LogFile::LogFile(SettingsSource settings, std::string idString, Clock clock)
    : settings_(std::move(settings)), id_(std::move(idString)), clock_(std::move(clock)) {
    name_ = LogFileNameFor(settings_ ? settings_() : LogFileSettings{}, Now());
    Open();
}

namespace {
// The file whose lines the running loop turn of this thread holds.
thread_local LogFile* t_turnHolder = nullptr;
}  // namespace

void WriteHeldLogLines() {
    if (t_turnHolder) t_turnHolder->ReleaseTurn();
}

void LogFile::HoldForTurns(bool on) {
    turnHolds_ = on;
    if (!on) ReleaseTurn();
}

void LogFile::ReleaseTurn() {
    if (!turnHeld_) return;
    turnHeld_ = false;
    if (t_turnHolder == this) t_turnHolder = nullptr;
    Hold(false);
}

LogFile::~LogFile() {
    *self_ = nullptr;
    ReleaseTurn();
    turnHolds_ = false;
    if (fd_ >= 0) {
        std::string dashes(kLogDashWidth, '-');
        Put(dashes);
        Put(std::string(kLogTrailerStart) + MakeRfc822Date(Now()));
        Put(dashes);
        Put("");
        Put("");
    }
    Close();
}

std::time_t LogFile::Now() const { return clock_ ? clock_() : std::time(nullptr); }

void LogFile::Close() {
    std::string held;
    held.swap(held_);   // a roll-over while it is written must not see it again
    if (!held.empty()) WriteOut(held);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void LogFile::Hold(bool hold) {
    holds_ += hold ? 1 : (holds_ > 0 ? -1 : 0);
    if (holds_ > 0 || held_.empty()) return;
    WriteHeld();
}

void LogFile::WriteHeld() {
    std::string held;
    held.swap(held_);   // a roll-over while it is written must not see it again
    WriteOut(held);
    GiveBackRoom(held, held_);   // for the next block
}

void LogFile::Put(std::string_view line) {
    if (fd_ < 0) return;
    if (turnHolds_ && !turnHeld_ && plat::CurrentLoopTurn() != 0) {
        turnHeld_ = true;
        ++holds_;
        t_turnHolder = this;
        if (!turnEndQueued_) {
            turnEndQueued_ = true;
            plat::AtTurnEnd([self = self_] {
                if (LogFile* file = *self) {
                    file->turnEndQueued_ = false;
                    file->ReleaseTurn();
                }
            });
        }
    }
    if (holds_ > 0) {
        held_.append(line).append("\r\n");
        if (held_.size() >= kLogHeldMax) WriteHeld();   // a long block goes out in parts, in order
        return;
    }
    std::string out;
    out.reserve(line.size() + 2);
    out.append(line).append("\r\n");
    WriteOut(out);
}

// One write per line (or held block): it either reaches the file whole or not
// at all. A full disk can take part of a write; that part is cut off again, so
// the file never holds a torn line (the next line starts where the last whole
// one ended).
void LogFile::WriteOut(std::string_view out) {
    if (fd_ < 0) return;
    if (rolling_ || limit_ == 0 || size_ + out.size() <= limit_) return WriteRaw(out);
    // The block would pass the limit: line by line, rolling over in between.
    while (!out.empty() && fd_ >= 0) {
        if (size_ >= limit_ && !rolling_ && !rollFailed_) RollOver();
        std::size_t end = out.find('\n');
        end = end == std::string_view::npos ? out.size() : end + 1;
        WriteRaw(out.substr(0, end));
        out.remove_prefix(end);
    }
}

void LogFile::WriteRaw(std::string_view out) {
    if (fd_ < 0) return;
    ssize_t n;
    do {
        n = ::write(fd_, out.data(), out.size());
    } while (n < 0 && errno == EINTR);
    if (n > 0 && static_cast<std::size_t>(n) < out.size()) {
        const off_t end = ::lseek(fd_, 0, SEEK_END);
        if (end >= n && ::ftruncate(fd_, end - n) != 0) { /* nothing more to do: the disk refuses */ }
        return;
    }
    if (n > 0) size_ += static_cast<std::uintmax_t>(n);
}

void LogFile::ReadLimit() {
    LogFileSettings settings = settings_ ? settings_() : LogFileSettings{};
    limit_ = static_cast<std::uintmax_t>(SizeLimit(settings.sizeText));
}

void LogFile::RollOver() {
    // Held lines go to the new file, under its limit.
    std::string held;
    held.swap(held_);
    rolling_ = true;
    Close();
    std::string old = OldLogName(name_);
    // rename replaces the older ".old" in one step; when it fails the log
    // keeps its content and goes on growing.
    rollFailed_ = std::rename(name_.c_str(), old.c_str()) != 0;
    if (rollFailed_ && warn_) {
        char text[600];
        std::snprintf(text, sizeof text, "Warning, could not create %s, err: %ld", old.c_str(),
                      static_cast<long>(errno));
        warn_(text);
        warn_(std::string(kLogGroupEnd));
    }
    Open();
    rolling_ = false;
    if (!held.empty()) WriteOut(held);
}

bool LogFile::Open() {
    Close();
    fd_ = OpenAppend(name_);
    if (fd_ < 0) return false;
    struct stat st {};
    size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
    ReadLimit();
    std::string dashes(kLogDashWidth, '-');
    Put("");
    Put(std::string(kLogHeaderStart) + id_);
    Put(dashes);
    Put(kLogHeaderColumns);
    Put(dashes);
    return true;
}

void LogFile::WriteLine(std::string_view text) {
    if (rolling_) return;
    // memrchr: a transcript block is long, and a byte-wise search from its end showed in profiles.
    if (const void* cr = ::memrchr(text.data(), '\r', text.size()))
        text = text.substr(0, static_cast<std::size_t>(static_cast<const char*>(cr) - text.data()));
    Put(text);
}

void LogFile::Flush() {}

void LogFile::CheckSize() {
    if (rolling_) return;
    ReadLimit();
    rollFailed_ = false;
    Close();
    std::error_code ec;
    auto size = std::filesystem::file_size(name_, ec);
    if (limit_ > 0 && !ec && size >= limit_) return RollOver();
    fd_ = OpenAppend(name_);
    size_ = ec ? 0 : size;
}

bool LogFile::CheckNameChange() {
    std::string today = LogFileNameFor(settings_ ? settings_() : LogFileSettings{}, Now());
    if (EqualsNoCase(today, name_)) return false;
    name_ = today;
    Open();
    return true;
}

// ---- ServerLog ----

ServerLog::ServerLog(LogFile::Clock clock) : clock_(std::move(clock)) {}

void ServerLog::AttachFile(std::unique_ptr<LogFile> file) {
    file_ = std::move(file);
    if (!file_) return;
    file_->SetWarningSink([this](const std::string& text) { WriteLog(text, false, true); });
    for (const std::string& line : early_) file_->WriteLine(line);
    early_.clear();
}

void ServerLog::CloseFile() { file_.reset(); }

void ServerLog::WriteLog(std::string_view text, bool toFile, bool stamped) {
    // Each thread composes in its own room, kept from line to line; a line
    // written from inside the window's or the file's handling gets a room of its own.
    thread_local std::string room;
    thread_local bool composing = false;
    std::string own;
    std::string& line = composing ? own : room;
    const bool outer = !composing;
    composing = true;
    struct Done {
        bool outer;
        ~Done() {
            if (outer) composing = false;
        }
    } done{outer};
    line.clear();
    std::string_view cut = text.substr(0, kLogTextMax);
    const std::string_view stamp = stamped ? LogStampText(clock_ ? clock_() : std::time(nullptr)) : std::string_view();
    line.reserve(stamp.size() + cut.size());
    line.append(stamp);
    // Whoever passed it on, text from outside brings no control byte into the log.
    AppendWithoutControlBytes(line, cut, "\t\r\n");
    if (window_) window_(line);
    if (toFile && !line.empty()) {
        if (file_)
            file_->WriteLine(line);
        else if (early_.size() < kEarlyLinesMax)
            early_.push_back(line);
    }
}

}  // namespace qn
