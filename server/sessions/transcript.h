// Owns a session's transcript: composing a transcript line (a peer's text cut
// and cleaned for it), the bounded list that is handed to the server log in
// blocks (partial while the session runs, final at its end), the summary
// block, and the display texts of a session (caption, time left, transfer
// rate, priority from a queue file name). Used by TcpWnd and the derived
// protocol sessions. Never writes the log file itself: every line goes
// through the log writer it is given.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qn {

// Router::WriteLog(text, toFile, stamped).
using LogWriter = std::function<void(std::string_view text, bool toFile, bool stamped)>;

inline constexpr std::string_view kPartialTranscriptStart = "---------- Partial transcript, remainder will follow.";
inline constexpr std::string_view kPartialTranscriptEnd = "---------- End partial transcript.";
inline constexpr std::string_view kTranscriptEnd = "----------";
constexpr std::size_t kCaptionHostMax = 100;
inline constexpr std::string_view kPendingHost = "<pending>";
// "RT" + session number + ".log" in the log directory.
std::string RealTimeTranscriptPath(const std::string& logDir, int sessionNumber);

// "<stamp>[<socket>:<ordinal>] <text>", keeping only the text's first line
// (cut at the first LF, then at the first CR).
std::string ComposeTranscriptLine(std::string_view stamp, unsigned long socketNumber, int ordinal,
                                  std::string_view text);

// A reply line as the transcript shows it.
constexpr std::size_t kServerReplyLineMax = 509;
// The one cleaning of a peer's text for a log line or a header field: cut to
// max characters, with control characters (all but TAB) shown as '?' so that a
// peer cannot forge, garble or colour log lines or headers.
std::string LoggablePeerText(std::string_view text, std::size_t max = kServerReplyLineMax);
// Whether text holds a control character (TAB included): such a text is no
// mail address.
bool HoldsControlBytes(std::string_view text);
// What of a received command line may reach a log or transcript. After a
// word that begins a logon (USER, PASS, APOP, LOGIN, AUTH, AUTHENTICATE; a
// word that merely starts with one, as "PASSpw", counts too) the user name or
// mechanism may show and the rest, which may be a password, becomes "******".
// Words are found however they are spaced (blanks, tabs or any other control
// byte, leading blanks).
// tagged: an IMAP tag may stand before the command word.
std::string CredentialSafeLine(std::string_view line, bool tagged);
// The user name of a logon command's arguments: the first word, ended by a
// blank or any control byte as CredentialSafeLine ends it; what follows may
// be a password and is neither kept nor echoed.
std::string LogonNameOf(std::string_view arguments);
// What a session not yet logged on logs of a command it does not know or
// that is out of place there: only its command word (after the tag when
// tagged), cut to kLoggedVerbMax characters, since the rest (or a tag) may be
// a password typed into the wrong field; "******" when there is no word.
constexpr std::size_t kLoggedVerbMax = 4;
std::string LoggedVerbOnly(std::string_view line, bool tagged);
// Whether a command line begins a logon (its word as CredentialSafeLine finds it).
bool IsLogonLine(std::string_view line, bool tagged);
// Whether a command line opens an authentication exchange (AUTH, AUTHENTICATE,
// however spaced): the lines after it may be credentials.
bool OpensAuthentication(std::string_view line, bool tagged);
// Whether a line received while an authentication exchange may be going on
// may be one of its continuations, whatever it holds (blanks too): true unless
// its command word (after the tag when tagged) is one isCommand knows, upper-cased.
bool MayBeAuthContinuation(std::string_view line, bool tagged,
                           const std::function<bool(std::string_view upperWord)>& isCommand);
inline constexpr std::string_view kHiddenLineText = "******";

class Transcript {
public:
    // maxLines: [Special] MaxSessionLines; the list holds positions 0..maxLines.
    explicit Transcript(int maxLines) : maxLines_(maxLines) {}
    // Appends line. When it would stand above maxLines, flushPartial runs
    // first (it takes the list with Take) and the line starts the new list.
    void Add(std::string line, const std::function<void()>& flushPartial);
    std::vector<std::string> Take();
    std::size_t Size() const { return lines_.size(); }
    bool Empty() const { return lines_.empty(); }
    const std::vector<std::string>& Lines() const { return lines_; }
    void SetMaxLines(int maxLines) { maxLines_ = maxLines; }

private:
    int maxLines_;
    std::vector<std::string> lines_;
};

// Writes one transcript block: the partial header, every non-empty line
// unstamped (to the file only when detailed), and the closing line. An empty
// transcript writes nothing.
void WriteTranscriptBlock(const std::vector<std::string>& lines, bool partial, bool detailed,
                          const LogWriter& write);
// Writes each non-empty summary line stamped to window and file, then
// "----------" when there were lines; empties summary.
void WriteSummaryBlock(std::vector<std::string>& summary, const LogWriter& write);

// The window caption of a session of kind: host cut to 100 characters or
// "<pending>", ordinal as the session's number; empty for remote configuration.
std::string SessionCaption(int kind, std::string_view host, long ordinal);
// "%ld Min %02ld Sec", negative parts shown as 0.
std::string TimeLeftText(long seconds);
// The transfer statistics text. elapsedMs <= 0 or startTick 0 gives rate 0.
std::string TransferRateText(long bytes, long total, bool started, double elapsedMs);
// The two characters after the queue-file prefix "QN" of path's file name,
// when at least four characters follow the prefix.
std::optional<std::string> PriorityFromQueueFile(std::string_view path);
// Priority clamped to 0..99 as "%02d".
std::string PriorityText(int priority);

}  // namespace qn
