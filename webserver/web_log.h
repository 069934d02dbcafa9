// Owns the web servers' logs: the server log (start, stop, warnings and every
// connection's lines, with a level each and a size roll-over to ".old"), the
// connection log that collects one connection's lines so that they reach the
// server log together, and the access log (one line per request). Used by
// every module of webserver/ on any thread: each object has its own lock and
// none is held across a socket or process wait. Never throws; a log that
// cannot be written drops its lines and tries again at the next one.
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace qn::web {

// Levels of the log lines.
enum LogLevel : int { kRoutine = 1, kNotable = 2, kWarning = 3, kError = 4, kStartStop = 5, kBanner = 6 };
// [General] LogLevel when the settings name none: notable lines and worse;
// the routine lines of every request are there for tracing on demand (the
// access log has a line for each request).
constexpr int kLogLevelDefault = kNotable;
// A line with its time stamp and line end holds at most this many bytes.
constexpr std::size_t kLogLineMax = 768;
constexpr std::size_t kConnectionPrefixMax = 63;

// [General] LogLevel: lines below it are dropped (process-wide).
void SetWebLogLevel(int level);
int WebLogLevel();

class WebServerLog {
public:
    // limitKb 0: never rolled over.
    WebServerLog(std::string path, long limitKb, std::string bannerName);
    ~WebServerLog();   // the closing banner, then close
    WebServerLog(const WebServerLog&) = delete;
    WebServerLog& operator=(const WebServerLog&) = delete;

    bool Open();
    void Log(int level, std::string_view text);
    // Writes bytes as they are (a connection's collected lines).
    void Write(std::string_view bytes);
    void Flush();
    // Every 5 seconds: at the size limit the file moves to its ".old" name and
    // a new one starts. True when it rolled over.
    bool CheckRoll();
    const std::string& Path() const { return path_; }

private:
    bool OpenLocked();
    void WriteLineLocked(int level, std::string_view text);
    std::mutex mutex_;
    std::FILE* file_ = nullptr;
    std::string path_;
    long long limit_ = 0;
    std::string banner_;
};

class WebConnectionLog {
public:
    explicit WebConnectionLog(WebServerLog& server) : server_(server) {}
    ~WebConnectionLog() { Flush(); }
    WebConnectionLog(const WebConnectionLog&) = delete;
    WebConnectionLog& operator=(const WebConnectionLog&) = delete;

    // "[<text>] " before each line.
    void SetPrefix(std::string_view text);
    void Log(int level, std::string_view text);
    void Flush();

private:
    WebServerLog& server_;
    std::string prefix_;
    std::string collected_;
    std::mutex mutex_;
};

class AccessLog {
public:
    AccessLog() = default;
    ~AccessLog();
    AccessLog(const AccessLog&) = delete;
    AccessLog& operator=(const AccessLog&) = delete;
    bool Open(const std::string& path);
    void Close();
    // Appends one line at once (workers write side by side: the file is
    // opened for appending, so lines never mix); nothing when not open.
    void Write(std::string_view line);
    // At limitKb (above 0) the file moves to its ".old" name and a new one starts.
    void CheckRoll(long limitKb);

private:
    std::shared_mutex mutex_;   // shared by writers; whole for open, close and roll
    std::FILE* file_ = nullptr;
    std::string path_;
};

// A formatted log line body: the local time "[%a %Y-%m-%d %H:%M:%S] ", the
// prefix and the text, with CR LF unless the text ends with LF, cut to
// kLogLineMax bytes.
std::string FormatLogLine(std::string_view prefix, std::string_view text);

}  // namespace qn::web
