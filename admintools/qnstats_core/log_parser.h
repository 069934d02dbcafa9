// Owns the log page's parser: it reads a server log as a stream and rebuilds
// the mail sessions its transcripts record (one row per finished session),
// with a summary over everything read; and the writers of rows and summary
// as fixed-width or comma-delimited text. Memory stays bounded whatever the
// log's size: the file is read in blocks, rows go to the caller's sink as
// they finish, and the partial transcripts kept for their continuation are
// capped. Used by the log page and the batch mode. Never writes the log.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qn::stats {

constexpr std::size_t kLogPieceMax = 159;        // characters of a line read at a time
constexpr std::size_t kLogLineMin = 24;
constexpr std::size_t kLogSeparatorAt = 25;
constexpr int kLogProgressMax = 256;
constexpr std::size_t kTranscriptMax = 65536;
constexpr std::size_t kPartialSessionsMax = 1024;  // partial transcripts waiting at once
constexpr int kLogKinds = 14;

enum LogSessionKind : int {
    kKindUnknown, kKindSmtp, kKindPop, kKindInbound, kKindOutbound, kKindSmtpInbound, kKindPopInbound,
    kKindSmtpOutbound, kKindDequeue, kKindPopOutbound, kKindSweepbox, kKindRoundfetch, kKindRfc822, kKindImap,
};
const char* KindName(int kind);

// The [LogOptions] switches.
struct LogOptions {
    bool showUnknown = true, showSmtpInbound = true, showPopInbound = true, showSmtpOutbound = true,
         showPopOutbound = true, showRfc822 = true, showSmtpHelo = true, ignoreEmptyPop = true, showImap = true;
};
LogOptions ReadLogOptions(const std::string& optionsFile);

struct LogRow {
    int kind = 0;
    std::string host, from, to, subject, bytes, date;
    bool success = false;
    int file = 0;                  // index of the parsed file
    std::uint64_t offset = 0;      // where its transcript begins
    // The column texts in order: Type, Host, From, To, Subject, Bytes, Date, Success.
    std::array<std::string, 8> Columns() const;
};

struct LogSummary {
    std::string start, end;
    std::array<long, kLogKinds> counts{};
    long onlineSeconds = 0;
    bool rasSeen = false, rasOpenAtEnd = false;
    void Reset() { *this = LogSummary(); }
};

// Parses one log file. rows receives every row in log order; progress
// (0..256) is called whenever its value changes, and a false answer ends the
// reading at once as if the file had ended. False only when the file cannot
// be opened.
bool ParseLog(const std::string& path, int fileIndex, const LogOptions& options, LogSummary& summary,
              const std::function<void(LogRow&&)>& rows, const std::function<bool(int)>& progress = {});

enum class LogReport {
    Written,
    NoLog,        // the log cannot be read
    NotWritten,   // the output file cannot be opened or written whole (a full disk)
};
// The batch mode without windows: parses the log and streams its rows (and,
// in the fixed-width form, the summary) into the output file.
LogReport WriteLogReport(const std::string& logPath, const std::string& outPath, bool commaDelimited, bool append,
                         const LogOptions& options);
// Writes (or appends) text to an output file the user named; false when any
// part of it could not be written.
bool WriteOutputFile(const std::string& path, std::string_view text, bool append);

// "%d hours, %d minutes, %d seconds" and its shorter forms.
std::string OnlineTime(long seconds);
// One row as the output file holds it (with its line end).
std::string FormatLogRow(const std::array<std::string, 8>& columns, bool commaDelimited);
// The summary that follows the fixed-width rows.
std::string FormatLogSummary(const LogSummary& summary);
// The summary's message-box text.
std::string LogSummaryBoxText(const LogSummary& summary);
// The transcript of one session: the lines from offset to its separator,
// at most kTranscriptMax characters; "" when the file cannot be read.
std::string ReadTranscript(const std::string& path, std::uint64_t offset);

// Helpers of the parser, exposed for the tests.
long ParseLogTime(std::string_view date);
void CopyBetween(std::string& target, std::string_view text, char opening, char closing);
void StripAngleBrackets(std::string& text);

}  // namespace qn::stats
