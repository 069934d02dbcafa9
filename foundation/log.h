// Owns the server log: composing a log line (cut, time stamp), handing it to
// the log window and appending it to the log file, whose header, trailer,
// naming by date or weekday, minute size check with roll-over to ".old" and
// daily name switch live here; the size limit also holds as lines are written. The Router owns one ServerLog; Router::WriteLog
// forwards to it. Never writes a line while a roll-over runs; never fsyncs
// (each line, or held block, is one write, whole or not at all); never
// leaves a torn line. The server's file holds a loop turn's lines for one
// write at the turn's end, and writes them before any reply to a client.
#pragma once

#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <string_view>

namespace qn {

constexpr std::size_t kLogTextMax = 225;      // characters of a text kept in a line
constexpr std::size_t kLogDashWidth = 79;
inline constexpr std::string_view kLogGroupEnd = "----------";
inline constexpr std::string_view kLogHeaderStart = "START Event Log / ";
inline constexpr std::string_view kLogHeaderColumns = "Event Time/Date             Event Description";
inline constexpr std::string_view kLogTrailerStart = "Server Shutdown: ";
inline constexpr std::string_view kDefaultLogName = "QUILLON.LOG";
constexpr long kLogSizeUnit = 1000;           // ServerLog counts thousands of bytes
constexpr std::size_t kLogHeldMax = 64 * 1024;  // a held block is written once it reaches this

// The log settings the file reads at each naming and size check (the Router's
// live settings packet supplies them).
struct LogFileSettings {
    std::string dir;                                // log directory, ending with '/'
    bool byDay = false;                             // [Logs] LogByDay: QNyyyymmdd.log
    bool daily = false;                             // [Logs] DailyLogs: weekday name + ".log"
    std::string fileName = std::string(kDefaultLogName);   // [Logs] ServerLogName
    std::string sizeText = "1000";                  // [Logs] ServerLog; 0 or not a number: no roll-over
};

// The log file name for the settings at local time when.
std::string LogFileNameFor(const LogFileSettings& settings, std::time_t when);
// name with its extension (from the last '.') replaced by ".old", or ".old" appended.
std::string OldLogName(const std::string& name);

class LogFile {
public:
    using SettingsSource = std::function<LogFileSettings()>;
    using Clock = std::function<std::time_t()>;
    // Where a roll-over warning goes (to the window only: the file is closed then).
    using WarningSink = std::function<void(const std::string&)>;

    // Names the file for today and opens it with its header. An empty clock
    // means the system clock.
    LogFile(SettingsSource settings, std::string idString, Clock clock = {});
    // Writes the trailer and closes.
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Appends text, cut at its last CR, as one CR LF line; nothing while rolling.
    void WriteLine(std::string_view text);
    // (Re)opens the current name for appending and writes the header. False
    // when the file cannot be opened (writes then fail silently).
    bool Open();
    // The minute check: closes the file; at or above the size limit renames
    // it to ".old" (replacing an older one) and starts afresh with a header,
    // else reopens it for appending. The limit read here (and at Open) also
    // holds as lines are written: a line that finds the file at or above it
    // rolls it over first, so the file never passes the limit by more than
    // one line.
    void CheckSize();
    // Switches to today's name when it differs (case-insensitive) from the
    // current one, opening the new file with a header. True when it switched.
    bool CheckNameChange();
    void Flush();
    // Hold(true) .. Hold(false) brackets a block of lines (a session's
    // transcript): they collect in memory and reach the file in one write
    // at the end of the block. Blocks nest; closing the file writes them.
    void Hold(bool hold);
    // On: the lines written inside a loop turn of this thread reach the file
    // together at the turn's end, or earlier at WriteHeldLogLines (before an
    // action that must follow them, such as a reply to a client).
    void HoldForTurns(bool on);
    // The lines held for the running turn are written now.
    void ReleaseTurn();

    const std::string& Name() const { return name_; }
    bool IsOpen() const { return fd_ >= 0; }
    void SetWarningSink(WarningSink sink) { warn_ = std::move(sink); }

private:
    void Close();
    void Put(std::string_view line);
    void WriteOut(std::string_view text);
    void WriteHeld();   // the held block, keeping its room
    void WriteRaw(std::string_view text);
    void RollOver();
    void ReadLimit();
    std::time_t Now() const;

    SettingsSource settings_;
    std::string id_;
    Clock clock_;
    WarningSink warn_;
    std::string name_;
    bool rolling_ = false;
    int fd_ = -1;   // opened for appending
    std::uintmax_t limit_ = 0;   // bytes; 0 = none
    std::uintmax_t size_ = 0;    // the file's size as far as this process wrote it
    bool rollFailed_ = false;    // the last roll-over could not rename: the minute check tries again
    int holds_ = 0;
    std::string held_;   // whole lines of the held block
    bool turnHolds_ = false;       // HoldForTurns
    bool turnHeld_ = false;        // one of holds_ is the running turn's
    bool turnEndQueued_ = false;
    std::shared_ptr<LogFile*> self_ = std::make_shared<LogFile*>(this);   // for the turn-end call
};

// Writes the lines the calling thread's loop turn holds for the log file
// (HoldForTurns): what was logged so far is in the file before the caller acts.
void WriteHeldLogLines();

// Router::WriteLog: composes lines and sends them to the window and the file.
// Lines held for the file while it is not open yet.
constexpr std::size_t kEarlyLinesMax = 1000;

class ServerLog {
public:
    using WindowSink = std::function<void(const std::string&)>;
    explicit ServerLog(LogFile::Clock clock = {});

    // Lines written before the file exists (the store's start-up lines) are
    // held, up to kEarlyLinesMax, and reach the file when it is attached.
    void AttachFile(std::unique_ptr<LogFile> file);
    // Drops the file (its destructor writes the trailer).
    void CloseFile();
    LogFile* File() const { return file_.get(); }
    void SetWindowSink(WindowSink sink) { window_ = std::move(sink); }

    // Cuts text to kLogTextMax characters, prefixes the stamp when stamped,
    // gives the line to the window and, when toFile and the line is not empty,
    // to the file.
    void WriteLog(std::string_view text, bool toFile = true, bool stamped = true);

private:
    LogFile::Clock clock_;
    WindowSink window_;
    std::unique_ptr<LogFile> file_;
    std::vector<std::string> early_;
};

}  // namespace qn
