/*
 * Rebuilds mail sessions from a server log and writes them as rows and a summary. ParseLog cuts
 * the file into pieces and hands them to a Parser, which gathers hosts, addresses and outcome in
 * one Session; a session's closing line, or for RFC822 the next separator, turns that state into a
 * LogRow for the caller's sink, and the separator then clears it. The LogSummary belongs to the
 * caller and is added to without a reset, so one summary can span several files. WriteLogReport
 * joins parser and formatters for the batch mode, and ReadTranscript goes back to the offset
 * stored in a row.
 */
#include "admintools/qnstats_core/log_parser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <vector>

#include "admintools/qnstats_core/qnstats_app.h"
#include "admintools/qnstats_core/qnstats_text.h"

namespace qn::stats {

namespace {

// Must stay larger than kLogPieceMax: up to 158 unfinished bytes are carried to the next read,
// which still needs room behind them.
constexpr std::size_t kReadBlock = 1 << 20;
constexpr std::size_t kFieldMax = 159;
// Pieces that must pass after a reported change before the progress value is worked out again.
constexpr int kProgressLines = 32;

// Indexed by LogSessionKind, so the order must follow that enum.
const char* const kKindNames[kLogKinds] = {
    "Unknown", "SMTP", "POP", "Inbound", "Outbound", "SMTP Inbound", "POP Inbound",
    "SMTP Outbound", "Dequeue", "POP Outbound", "Sweepbox", "Roundfetch", "RFC822", "IMAP",
};

// Most lines fail on their first byte: it is looked at before the rest.
bool Starts(std::string_view t, std::string_view p) {
    // p must not be empty, since p[0] is read unchecked; a t shorter than p just compares unequal.
    return !t.empty() && t[0] == p[0] && t.substr(0, p.size()) == p;
}

bool StartsNoCase(std::string_view t, std::string_view p) {
    if (t.size() < p.size() || FoldAscii(t[0]) != FoldAscii(p[0])) return false;
    for (std::size_t i = 0; i < p.size(); ++i)
        if (FoldAscii(t[i]) != FoldAscii(p[i])) return false;
    return true;
}

// The first value wins: a sender taken from MAIL FROM is not replaced by a later From: header. An
// empty value leaves the field open for the next one.
void SetIfEmpty(std::string& field, std::string_view value) {
    if (field.empty()) field.assign(value.substr(0, kFieldMax));
}

void TidyHost(std::string& host) {
    // Leading blanks go first, or the cut at the first blank would leave nothing of the name.
    TrimSpace(host);
    CutAtChar(host, ' ');
}

// The session being rebuilt.
struct Session {
    int kind = kKindUnknown;
    // POP rows are judged by failed, quitSeen and connected, SMTP rows by smtpError alone.
    bool failed = false, smtpError = false, quitSeen = false, connected = false;
    std::string host, from, to, subject;
    // Not touched by Clear: it holds the latest time stamp read, so a row carries the time of the
    // line that finished it.
    std::string date;
    // File position just behind the separator that opened the session; 0 for the first session of
    // a file.
    std::uint64_t offset = 0;
    void Clear() {
        kind = kKindUnknown;
        failed = smtpError = quitSeen = connected = false;
        host.clear(), from.clear(), to.clear(), subject.clear();
        offset = 0;
    }
};

// What a session cut by an "End partial transcript" separator hands to its continuation. The
// offset is not kept, so the finished row points at the transcript of the last part. key is the
// whole line before that separator, and the continuation is known by starting with the same line.
struct Partial {
    int kind;
    bool failed, smtpError, quitSeen, connected;
    std::string host, from, to, subject, key;
};

// One switch can cover several kinds: Dequeue follows SMTP outbound, Sweepbox and Roundfetch
// follow POP outbound, and kinds without a case of their own follow showUnknown.
bool Shown(const LogOptions& o, int kind) {
    switch (kind) {
    case kKindSmtpInbound: return o.showSmtpInbound;
    case kKindPopInbound: return o.showPopInbound;
    case kKindSmtpOutbound: case kKindDequeue: return o.showSmtpOutbound;
    case kKindPopOutbound: case kKindSweepbox: case kKindRoundfetch: return o.showPopOutbound;
    case kKindRfc822: return o.showRfc822;
    case kKindImap: return o.showImap;
    default: return o.showUnknown;
    }
}

// Turns "complete, 1234 bytes" into 1234: strtol skips the blank and stops at the first non-digit.
// Without a comma or a number the result is 0. The copy gives strtol the terminated string it
// needs.
long BytesAfterComma(std::string_view rest) {
    auto comma = rest.find(',');
    if (comma == std::string_view::npos) return 0;
    std::string tail(rest.substr(comma + 1, 24));
    return std::strtol(tail.c_str(), nullptr, 10);
}

// Lives for one file. Options, summary and row sink are held by reference and must outlive it;
// partial sessions and an open RAS connection do not pass to the next file.
class Parser {
public:
    Parser(const LogOptions& o, LogSummary& s, int file, const std::function<void(LogRow&&)>& rows)
        : o_(o), s_(s), file_(file), rows_(rows) {}

    void Line(std::string_view line, std::uint64_t after);
    // To be called once after the last line, as only then is it known that a RAS connection stayed
    // open.
    void End() {
        if (rasPending_) s_.rasOpenAtEnd = true;
    }

private:
    void AddRow(bool success, long bytes);
    void Text(std::string_view line, std::string_view tag, std::string_view t);
    void Hosts(std::string_view rest, std::size_t matched);

    const LogOptions& o_;
    LogSummary& s_;
    int file_;
    const std::function<void(LogRow&&)>& rows_;
    Session cur_;
    std::deque<Partial> partials_;   // newest first
    std::string previous_;           // the last line of at least 24 characters
    // Set until the first ordinary line after a separator, the one line that is compared with the
    // waiting partials.
    bool afterSeparator_ = true;
    bool rasPending_ = false;
    // Meaningful only while rasPending_ is set.
    long rasStart_ = 0;
};

void Parser::AddRow(bool success, long bytes) {
    // Leaves before the count is raised, so the summary counts only sessions of the kinds being
    // shown.
    if (!Shown(o_, cur_.kind)) return;
    LogRow r;
    r.kind = cur_.kind;
    r.host = cur_.host.empty() ? "(n/a)" : cur_.host;
    r.from = cur_.from;
    // Brackets come off the row's copy; cur_ keeps the text as logged, as it lives on until the
    // next separator.
    StripAngleBrackets(r.from);
    if (r.from.empty()) r.from = "(n/a)";
    r.to = cur_.to;
    StripAngleBrackets(r.to);
    if (r.to.empty()) r.to = "(n/a)";
    r.subject = cur_.subject;
    TrimSpace(r.subject);
    if (r.subject.empty()) r.subject = "(n/a)";
    r.bytes = cur_.kind == kKindRfc822 ? "(n/a)" : std::to_string(bytes);
    r.date = cur_.date;
    r.success = success;
    r.file = file_;
    r.offset = cur_.offset;
    ++s_.counts[cur_.kind];
    rows_(std::move(r));
}

void Parser::Hosts(std::string_view rest, std::size_t matched) {
    // Looks only behind the matched words: for "SMTP connection to [mx1]" the host becomes mx1. A
    // host found earlier stays, because CopyBetween leaves a filled target alone.
    std::string_view after = rest.substr(matched);
    CopyBetween(cur_.host, after, '[', ']');
}

// A line a crash or a bad disk left (a NUL byte, a control byte in its time
// stamp) counts as no line: it must not end the summary's texts.
bool Damaged(std::string_view line) {
    // A NUL counts anywhere, a control byte only within the first 24 characters, so a tab in the
    // text is allowed. The cast keeps bytes above 0x7F from comparing as negative where char is
    // signed.
    if (line.find('\0') != std::string_view::npos) return true;
    for (char c : line.substr(0, kLogLineMin))
        if (static_cast<unsigned char>(c) < 0x20) return true;
    return false;
}

// Takes one line without its line end; after is the file position behind it. The date is updated
// first, so that a row added further down has this line's time. Lines that are too short or
// damaged change no state, not even previous_.
void Parser::Line(std::string_view line, std::uint64_t after) {
    if (line.size() < kLogLineMin || Damaged(line)) return;
    if (line[3] == ' ') {
        // Brings two-digit years to the four-digit form: "97-05-01 12:30:45" becomes "1997-05-01
        // 12:30:45", 19 characters after the cut. With both forms alike, comparing the texts
        // compares the times.
        if (line[4] == '9') cur_.date.assign("19").append(line.substr(4, 18));
        else cur_.date.assign(line.substr(4, 20));
        if (cur_.date.size() > 19) cur_.date.resize(19);
        if (s_.start.empty() || cur_.date.compare(s_.start) < 0) s_.start = cur_.date;
        if (s_.end.empty() || cur_.date.compare(s_.end) > 0) s_.end = cur_.date;
    }
    if (line.size() >= kLogSeparatorAt + 8 && line.substr(kLogSeparatorAt, 8) == "--------") {
        // An RFC822 session has no closing line of its own, so the separator ends it. This must
        // come before Clear, which drops the kind and the texts.
        if (cur_.kind == kKindRfc822) AddRow(true, 0);
        if (line.size() > 32 && line.find("End partial transcript", 32) != std::string_view::npos) {
            // previous_ still holds the line before this separator here; it is overwritten further
            // down.
            partials_.push_front({cur_.kind, cur_.failed, cur_.smtpError, cur_.quitSeen, cur_.connected, cur_.host,
                                  cur_.from, cur_.to, cur_.subject, previous_});
            // The oldest partial sits at the back and is given up first.
            if (partials_.size() > kPartialSessionsMax) partials_.pop_back();
        }
        cur_.Clear();
        // Must follow Clear, which sets the offset to 0.
        cur_.offset = after;
        afterSeparator_ = true;
        previous_.assign(line);
        return;
    }
    if (afterSeparator_) {
        afterSeparator_ = false;
        for (auto it = partials_.begin(); it != partials_.end(); ++it) {
            // The whole line has to match, time stamp and tag included; with equal keys the newest
            // partial wins. The state is restored before the line is read by Text, so the line
            // adds to the old session.
            if (it->key != line) continue;
            cur_.kind = it->kind;
            cur_.failed = it->failed, cur_.smtpError = it->smtpError, cur_.quitSeen = it->quitSeen;
            cur_.connected = it->connected;
            cur_.host = it->host, cur_.from = it->from, cur_.to = it->to, cur_.subject = it->subject;
            partials_.erase(it);
            break;
        }
    }
    previous_.assign(line);
    // The search starts behind the time stamp. In a line ending "[POP] QUIT" the tag runs up to
    // and including "]", and the text is "QUIT".
    const auto tagEnd = line.find("] ", 24);
    if (tagEnd == std::string_view::npos) return;
    Text(line, line.substr(0, tagEnd + 1), line.substr(tagEnd + 2));
}

// Updates the session from one line's text. The first matching branch wins, so the order matters:
// protocol words are tried before the tag tests, and header lines of an RFC822 message fill the
// fields without setting the kind.
void Parser::Text(std::string_view line, std::string_view tag, std::string_view t) {
    auto endsTag = [&](std::string_view name) {
        return tag.size() >= name.size() && tag.substr(tag.size() - name.size()) == name;
    };
    if (Starts(t, "Attempting ")) {
        std::string_view rest = t.substr(11);
        cur_.quitSeen = false;
        // Stands when no entry of the table matches; in that case no host is read either.
        cur_.kind = kKindOutbound;
        static const std::pair<const char*, int> kWays[] = {{"Sweepbox connection", kKindSweepbox},
                                                            {"Roundfetch connection", kKindRoundfetch},
                                                            {"SMTP connection", kKindSmtpOutbound},
                                                            {"Dequeue connection", kKindDequeue},
                                                            {"TCP connection", kKindOutbound}};
        for (const auto& [words, kind] : kWays)
            if (Starts(rest, words)) {
                cur_.kind = kind;
                Hosts(rest, std::strlen(words));
                break;
            }
        TidyHost(cur_.host);
    } else if (Starts(t, "Accepting ")) {
        std::string_view rest = t.substr(10);
        cur_.quitSeen = false;
        cur_.kind = kKindInbound;
        static const std::pair<const char*, int> kWays[] = {{"POP connection", kKindPopInbound},
                                                            {"SMTP connection", kKindSmtpInbound},
                                                            {"TCP connection", kKindInbound},
                                                            {"IMAP connection", kKindImap}};
        for (const auto& [words, kind] : kWays)
            if (Starts(rest, words)) {
                cur_.kind = kind;
                Hosts(rest, std::strlen(words));
                break;
            }
        TidyHost(cur_.host);
    } else if (Starts(t, "From: ")) {
        SetIfEmpty(cur_.from, t.substr(6));
    } else if (Starts(t, "To: ")) {
        SetIfEmpty(cur_.to, t.substr(4));
    } else if (Starts(t, "Subject: ")) {
        SetIfEmpty(cur_.subject, t.substr(9));
    } else if (Starts(t, "POP session ")) {
        std::string_view rest = t.substr(12);
        const long bytes = BytesAfterComma(rest);
        // The direction came from the connection line and the protocol comes from here: Inbound
        // becomes POP Inbound. A kind that is already specific, such as Sweepbox, is kept.
        if (cur_.kind == kKindInbound) cur_.kind = kKindPopInbound;
        else if (cur_.kind == kKindOutbound) cur_.kind = kKindPopOutbound;
        else if (cur_.kind == kKindUnknown) cur_.kind = kKindPop;
        // A POP session without QUIT has failed, and so has an outgoing one whose connection was
        // never reported as established.
        if (!cur_.quitSeen) cur_.failed = true;
        if (!cur_.connected &&
            (cur_.kind == kKindPopOutbound || cur_.kind == kKindSweepbox || cur_.kind == kKindRoundfetch))
            cur_.failed = true;
        // With ignoreEmptyPop a session of 0 bytes is left out unless it failed, so failures still
        // show among the empty polls.
        if (bytes != 0 || !o_.ignoreEmptyPop || cur_.failed)
            AddRow(rest.find("complete,") != std::string_view::npos && !cur_.failed, bytes);
    } else if (Starts(t, "SMTP session ")) {
        std::string_view rest = t.substr(13);
        const long bytes = BytesAfterComma(rest);
        if (cur_.kind == kKindInbound) cur_.kind = kKindSmtpInbound;
        else if (cur_.kind == kKindOutbound) cur_.kind = kKindSmtpOutbound;
        else if (cur_.kind == kKindUnknown) cur_.kind = kKindSmtp;
        // The closing words are not enough: an SMTP error still standing makes the row
        // unsuccessful. A missing QUIT does not count here.
        AddRow(rest.find("successful,") != std::string_view::npos && !cur_.smtpError, bytes);
    } else if (Starts(t, "IMAP session ")) {
        std::string_view rest = t.substr(13);
        const long bytes = BytesAfterComma(rest);
        cur_.kind = kKindImap;
        AddRow(rest.find("complete,") != std::string_view::npos, bytes);
    } else if (Starts(t, "MX-record resolution ")) {
        cur_.kind = kKindOutbound;
        // 21 is the length of "MX-record resolution ". A host found here is kept when the
        // connection line follows.
        Hosts(t, 21);
        TidyHost(cur_.host);
    } else if (Starts(t, "Socket connection established") || Starts(t, "Waiting for protocol initiation...")) {
        cur_.connected = true;
    } else if (StartsNoCase(t, "USER ")) {
        SetIfEmpty(cur_.from, t.substr(5));
    } else if (StartsNoCase(t, "HELO ") || StartsNoCase(t, "EHLO ")) {
        if ((cur_.kind == kKindInbound || cur_.kind == kKindSmtpInbound) && o_.showSmtpHelo) {
            std::string arg(t.substr(5, kFieldMax));
            TrimSpace(arg);
            // Puts the announced name before the host from the connection line: "mx1" and "gate"
            // give "mx1 [gate]".
            if (!arg.empty()) cur_.host = cur_.host.empty() ? arg : (arg + " [" + cur_.host + "]").substr(0, kFieldMax);
        }
    } else if (StartsNoCase(t, "MAIL FROM:")) {
        SetIfEmpty(cur_.from, t.substr(10));
    } else if (StartsNoCase(t, "RCPT TO:")) {
        SetIfEmpty(cur_.to, t.substr(8));
    } else if (StartsNoCase(t, "QUIT")) {
        cur_.quitSeen = true;
    } else if (StartsNoCase(t, "-ERR")) {
        cur_.failed = true;
    } else if (StartsNoCase(t, "+OK")) {
        // Before QUIT a later success clears an earlier error, so a refused password followed by a
        // good one does not fail the session. After QUIT an error stays.
        if (!cur_.quitSeen) cur_.failed = false;
    } else if (endsTag("[RFC822]")) {
        cur_.kind = kKindRfc822;
    } else if (auto at = FindNoCase(t, " LOGIN "); at) {
        std::string_view rest = t.substr(*at + 7);
        // Takes the user name from an IMAP login: "a1 LOGIN fred secret" gives "fred", and a
        // quoted name runs to its closing quote. A "{" announces a literal, whose text comes
        // separately, so nothing is taken.
        if (cur_.from.empty() && !rest.empty() && rest[0] != '{') {
            if (rest[0] == '"') {
                rest.remove_prefix(1);
                SetIfEmpty(cur_.from, rest.substr(0, rest.find('"')));
            } else {
                SetIfEmpty(cur_.from, rest.substr(0, rest.find(' ')));
            }
        }
    } else if (endsTag("[RAS]")) {
        s_.rasSeen = true;
        if (line.find("Session established") != std::string_view::npos) {
            // A second "Session established" without a close between them simply moves the start.
            rasStart_ = ParseLogTime(cur_.date);
            rasPending_ = true;
        } else if ((line.find("Shutting down connection") != std::string_view::npos ||
                    line.find("Session closed but not by Quillon") != std::string_view::npos) &&
                   rasPending_) {
            // A connection from 10:00:00 to 10:05:30 adds 330 seconds. A close without a pending
            // start is skipped, having nothing to measure from.
            s_.onlineSeconds += ParseLogTime(cur_.date) - rasStart_;
            rasPending_ = false;
        }
    } else if (Starts(t, "[ROUNDFETCH] Collecting mail")) {
        // Host and user are assigned here, not just filled when empty: "from (mx1) for (fred)"
        // replaces what the session held before.
        cur_.kind = kKindRoundfetch;
        std::string_view from44 = line.size() > 44 ? line.substr(44) : std::string_view();
        if (auto h = from44.find("from ("); h != std::string_view::npos) {
            std::string_view v = from44.substr(h + 6);
            cur_.host.assign(v.substr(0, v.find(')')).substr(0, kFieldMax));
        }
        if (auto f = from44.find("for ("); f != std::string_view::npos) {
            std::string_view v = from44.substr(f + 5);
            cur_.from.assign(v.substr(0, v.find(')')).substr(0, kFieldMax));
        }
        TidyHost(cur_.host);
    } else if (t.size() >= 4 && t.substr(0, 4) >= "000 " && t.substr(0, 4) <= "999 ") {
        const int code = (t[0] - '0') * 100 + (t[1] - '0') * 10 + (t[2] - '0');
        // The last reply before QUIT decides: 550 sets the error and a following 250 clears it.
        // After QUIT a reply can set the error but no longer clear it.
        if (code >= 400 && code <= 599) cur_.smtpError = true;
        else if (!cur_.quitSeen) cur_.smtpError = false;
    }
}

}  // namespace

const char* KindName(int kind) { return kind >= 0 && kind < kLogKinds ? kKindNames[kind] : "Unknown"; }

LogOptions ReadLogOptions(const std::string& optionsFile) {
    // A missing key counts as Yes, in line with the defaults of LogOptions.
    auto yes = [&](const char* key) { return OptionYes(optionsFile, "LogOptions", key, "Yes"); };
    LogOptions o;
    o.showUnknown = yes("ShowUnknown");
    o.showSmtpInbound = yes("ShowSmtpInbound");
    o.showPopInbound = yes("ShowPopInbound");
    o.showSmtpOutbound = yes("ShowSmtpOutbound");
    o.showPopOutbound = yes("ShowPopOutbound");
    o.showRfc822 = yes("ShowRFC822");
    o.showSmtpHelo = yes("ShowSmtpHelo");
    o.ignoreEmptyPop = yes("IgnoreEmptyPop");
    o.showImap = yes("ShowImap");
    return o;
}

std::array<std::string, 8> LogRow::Columns() const {
    // FormatLogRow's cuts and widths rely on this order.
    return {KindName(kind), host, from, to, subject, bytes, date, success ? "Yes" : "No"};
}

bool ParseLog(const std::string& path, int fileIndex, const LogOptions& options, LogSummary& summary,
              const std::function<void(LogRow&&)>& rows, const std::function<bool(int)>& progress) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st{};
    // If the size cannot be read it starts at 0 and grows with the position below.
    std::uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    Parser parser(options, summary, fileIndex, rows);
    std::vector<char> buf(kReadBlock);
    std::size_t have = 0;        // bytes in buf
    std::uint64_t base = 0;      // file position of buf[0]
    bool eof = false, stop = false;
    int lines = 0, shown = 0;
    while (!stop) {
        if (!eof) {
            // Reads behind the bytes carried over from the last block. A read error is handled
            // like the end of the file.
            const ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
            if (n <= 0) eof = true;
            else have += static_cast<std::size_t>(n);
        }
        std::size_t at = 0;
        while (!stop) {
            // A piece as fgets gives it: up to the line end, at most 159 characters.
            const std::size_t room = std::min(kLogPieceMax, have - at);
            // A line of 200 characters and its line feed comes out as pieces of 159 and 42.
            // Without a line feed, a shorter rest is taken only at the end of the file; otherwise
            // it waits for the next read.
            const void* lf = std::memchr(buf.data() + at, '\n', room);
            std::size_t len;
            if (lf) len = static_cast<const char*>(lf) - (buf.data() + at) + 1;
            else if (room == kLogPieceMax) len = room;
            else if (eof && room > 0) len = room;
            else break;   // need more bytes
            std::string_view piece(buf.data() + at, len);
            at += len;
            // Counts the line end too, so behind a separator it is exactly where the next
            // transcript begins.
            const std::uint64_t pos = base + at;
            if (++lines >= kProgressLines && progress) {
                // The log may grow while it is read; raising the size keeps the value within 256.
                // Position 300 of 1200 gives 64.
                if (pos > size) size = pos;
                const int value = static_cast<int>(size ? pos * kLogProgressMax / size : 0);
                if (value != shown) {
                    if (!progress(value)) stop = true;
                    shown = value;
                    lines = 0;
                }
            }
            // The piece at which the caller asked to stop is not parsed.
            if (stop) break;
            if (piece.size() >= 2 && piece[piece.size() - 2] == '\r') piece.remove_suffix(2);
            else if (!piece.empty() && piece.back() == '\n') piece.remove_suffix(1);
            parser.Line(piece, pos);
        }
        if (eof && at >= have) break;
        // Moves the unfinished line to the front so that the next read completes it; base grows by
        // the same amount, which keeps base + at a true file position.
        std::memmove(buf.data(), buf.data() + at, have - at);
        base += at;
        have -= at;
        if (eof && have == 0) break;
    }
    ::close(fd);
    parser.End();
    // Puts the caller's indicator back to its start; the answer is ignored.
    if (progress) progress(0);
    return true;
}

LogReport WriteLogReport(const std::string& logPath, const std::string& outPath, bool commaDelimited, bool append,
                         const LogOptions& options) {
    // Tries the log before the output is opened, because "wb" would empty an existing report even
    // when there is no log to read.
    const int probe = ::open(logPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (probe < 0) return LogReport::NoLog;
    ::close(probe);
    std::FILE* out = std::fopen(outPath.c_str(), append ? "ab" : "wb");
    if (!out) return LogReport::NotWritten;
    // Rows are written as they finish: memory stays the same whatever the log's size.
    static constexpr std::size_t kOutBuffer = 1 << 16;
    std::vector<char> buffer(kOutBuffer);
    // Has to come before the first write, and buffer must live until fclose, which may still flush
    // from it.
    std::setvbuf(out, buffer.data(), _IOFBF, buffer.size());
    LogSummary summary;
    const bool parsed = ParseLog(logPath, 0, options, summary, [&](LogRow&& r) {
        const std::string line = FormatLogRow(r.Columns(), commaDelimited);
        std::fwrite(line.data(), 1, line.size(), out);
    });
    if (!commaDelimited) {
        const std::string text = FormatLogSummary(summary);
        std::fwrite(text.data(), 1, text.size(), out);
    }
    // Failed row writes are not tested one by one: ferror remembers them, and the flush brings out
    // errors of data still buffered. fclose stands first in its test so that the file is closed in
    // either case.
    bool written = std::fflush(out) == 0 && !std::ferror(out);
    written = std::fclose(out) == 0 && written;
    if (!written) return LogReport::NotWritten;
    return parsed ? LogReport::Written : LogReport::NoLog;
}

bool WriteOutputFile(const std::string& path, std::string_view text, bool append) {
    std::FILE* f = std::fopen(path.c_str(), append ? "ab" : "wb");
    if (!f) return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // The calls stand before ok in both tests, so flush and close run even after a failed write.
    ok = std::fflush(f) == 0 && ok;
    return std::fclose(f) == 0 && ok;
}

long ParseLogTime(std::string_view date) {
    std::tm tm{};
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    std::string text(date);
    // Three numbers are enough: a date without a time counts as midnight, and anything less gives
    // 0.
    if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s) < 3) return 0;
    // tm_year counts from 1900, so 1997 and 97 both become 97.
    tm.tm_year = y < 1900 ? y : y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // Leaves it to mktime to find out whether daylight saving time applied on that local date.
    tm.tm_isdst = -1;
    return static_cast<long>(std::mktime(&tm));
}

void CopyBetween(std::string& target, std::string_view text, char opening, char closing) {
    // A filled target is left alone, and without both marks nothing is copied.
    if (!target.empty()) return;
    auto o = text.find(opening);
    if (o == std::string_view::npos) return;
    auto c = text.find(closing, o + 1);
    if (c == std::string_view::npos) return;
    target.assign(text.substr(o + 1, c - o - 1).substr(0, kFieldMax));
}

void StripAngleBrackets(std::string& text) {
    TrimSpace(text);
    // "<fred> SIZE=100" becomes "fred" and "<>" becomes empty, which AddRow shows as "(n/a)".
    // Without a closing ">" the text stays whole.
    if (!text.empty() && text[0] == '<' && text.find('>') != std::string::npos) {
        text.erase(0, 1);
        CutAtChar(text, '>');
        TrimSpace(text);
    }
}

std::string OnlineTime(long s) {
    char buf[96];
    // 3661 gives "1 hours, 1 minutes, 1 seconds". The limits belong to the shorter forms: 3600
    // gives "60 minutes, 0 seconds" and 60 gives "60 seconds".
    if (s > 3600) std::snprintf(buf, sizeof buf, "%ld hours, %ld minutes, %ld seconds", s / 3600, (s / 60) % 60, s % 60);
    else if (s <= 60) std::snprintf(buf, sizeof buf, "%ld seconds", s);
    else std::snprintf(buf, sizeof buf, "%ld minutes, %ld seconds", s / 60, s % 60);
    return buf;
}

std::string FormatLogRow(const std::array<std::string, 8>& c, bool commaDelimited) {
    static constexpr std::size_t kCut[8] = {15, 31, 39, 39, 39, 9, 19, 3};
    std::string f[8];
    // Both output forms get the shortened texts.
    for (int i = 0; i < 8; ++i) f[i] = c[i].substr(0, kCut[i]);
    if (commaDelimited) {
        std::string out;
        for (int i = 0; i < 8; ++i) out += (i ? ",\"" : "\"") + f[i] + "\"";
        return out + "\r\n";
    }
    // The cuts above hold a line to little more than 200 characters, well within this buffer.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%-16s%-30s%-40s%-40s%-40s%-10s%-20s%-4s\r\n", f[0].c_str(), f[1].c_str(),
                  f[2].c_str(), f[3].c_str(), f[4].c_str(), f[5].c_str(), f[6].c_str(), f[7].c_str());
    return buf;
}

std::string FormatLogSummary(const LogSummary& s) {
    std::string out = "\r\nStart Date : " + s.start + "\r\nEnd Date : " + s.end + "\r\n\r\n";
    // Kinds without a counted row get no line.
    for (int k = 0; k < kLogKinds; ++k)
        if (s.counts[k]) out += std::string(KindName(k)) + " : " + std::to_string(s.counts[k]) + "\r\n";
    if (s.rasSeen) out += "Total Time Spent Online : " + OnlineTime(s.onlineSeconds) + "\r\n\r\n";
    if (s.rasOpenAtEnd)
        out += "WARNING: The Total Time Spent Online may be incorrect.\r\n"
               "The log file ended before a RAS session was closed.\r\n\r\n";
    return out;
}

std::string LogSummaryBoxText(const LogSummary& s) {
    // Differs from the file form in its plain line feeds and the blanks that end some lines.
    std::string out = "Start Date : " + s.start + "  \nEnd Date : " + s.end + "  \n\n";
    for (int k = 0; k < kLogKinds; ++k)
        if (s.counts[k]) out += std::string(KindName(k)) + " : " + std::to_string(s.counts[k]) + "\n";
    if (s.rasSeen) out += "\nTotal Time Spent Online : " + OnlineTime(s.onlineSeconds) + "  \n\n";
    if (s.rasOpenAtEnd)
        out += "WARNING: The Total Time Spent Online may be incorrect.  \n"
               "The log file ended before a RAS session was closed.  \n";
    return out;
}

// Expects an offset from a LogRow. fgets with this buffer yields pieces of at most 159 characters,
// as ParseLog does, so the separator turns up at the same column; it is not part of the result.
std::string ReadTranscript(const std::string& path, std::uint64_t offset) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return {};
    std::string text;
    char line[kLogPieceMax + 1];
    if (::fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0) {
        while (std::fgets(line, sizeof line, f)) {
            const std::size_t n = std::strlen(line);
            if (n >= kLogSeparatorAt + 8 && std::string_view(line + kLogSeparatorAt, 8) == "--------") break;
            // Stops before a line that would reach the limit, so no piece is cut in two.
            if (text.size() + n >= kTranscriptMax) break;
            text.append(line, n);
        }
    }
    std::fclose(f);
    return text;
}

}  // namespace qn::stats
