/*
 * Turns what a session sends and receives into text fit for a log, and hands it on in blocks.
 * Received command lines go through a small word scanner that skips blanks, an optional tag and
 * UID, finds a logon word and hides what may be a password after it. Composed lines are gathered
 * by Transcript, which asks its caller to flush once the list passes its limit; the caller takes
 * the lines and passes them to the block writer. The remaining functions are stateless and format
 * captions, times, rates and priorities.
 */
#include "server/sessions/transcript.h"

#include <algorithm>
#include <cstdio>

#include "foundation/helpers.h"
#include "foundation/string_table.h"
#include "server/sessions/session_kind.h"

namespace qn {

// No separator is added, so logDir must end with its own slash.
std::string RealTimeTranscriptPath(const std::string& logDir, int sessionNumber) {
    return logDir + "RT" + std::to_string(sessionNumber) + ".log";
}

std::string ComposeTranscriptLine(std::string_view stamp, unsigned long socketNumber, int ordinal,
                                  std::string_view text) {
    if (auto lf = text.find('\n'); lf != std::string_view::npos) text = text.substr(0, lf);
    if (auto cr = text.find('\r'); cr != std::string_view::npos) text = text.substr(0, cr);
    std::string line;
    // 48 characters cover the brackets, the colon, the space and both numbers at their longest, so
    // the prefix and text normally need one allocation.
    line.reserve(stamp.size() + 48 + text.size());
    line.append(stamp);
    line += '[';
    AppendDecimal(line, socketNumber, 0);
    line += ':';
    AppendSignedDecimal(line, ordinal);
    line += "] ";
    // Whatever a caller put in, no control byte reaches the log.
    AppendWithoutControlBytes(line, text, "\t");
    return line;
}

namespace {

bool IsControlByte(char c) {
    // Where char is signed, bytes from 0x80 up are negative and would pass as below 0x20; the cast
    // keeps them out of the control range.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
}

}  // namespace

std::string LoggablePeerText(std::string_view text, std::size_t max) {
    // The cut comes first, so max counts characters of the text as received. A shorter text is
    // taken whole.
    return WithoutControlBytes(text.substr(0, max), "\t");
}

bool HoldsControlBytes(std::string_view text) {
    return std::any_of(text.begin(), text.end(), IsControlByte);
}

namespace {

// Words of a command line end at a blank or any control byte, as the most
// lenient reader would take them.
bool IsWordBreak(char c) { return c == ' ' || IsControlByte(c); }

struct LogonWord {
    std::string_view word;
    bool showsName;   // the first argument (a user name, a mechanism) may show
};
// Longer words first: "AUTHENTICATE" before "AUTH".
constexpr LogonWord kLogonWords[] = {
    {"AUTHENTICATE", true}, {"AUTH", true}, {"USER", true}, {"PASS", false}, {"APOP", true}, {"LOGIN", true},
};

// Without exact a prefix is enough, so "PASSpw" yields PASS. With exact the lengths must agree as
// well, which keeps a tag like "APOP1" from being taken for a logon. The result points into the
// constant table and stays valid.
const LogonWord* LogonWordOf(std::string_view word, bool exact) {
    for (const LogonWord& w : kLogonWords)
        if (HasPrefixNoCase(word, w.word) && (!exact || word.size() == w.word.size())) return &w;
    return nullptr;
}

// The logon word of a command line, found as a lenient reader finds words
// (any blanks, an IMAP tag and UID before it), with where its word lies.
struct LogonAt {
    // While this is null, pos and end only mark the last word looked at and mean nothing to a
    // caller.
    const LogonWord* logon = nullptr;
    std::size_t pos = 0, end = 0;
};

std::size_t SkipBlanks(std::string_view line, std::size_t pos) {
    while (pos < line.size() && IsWordBreak(line[pos])) ++pos;
    return pos;
}

// Returns from itself when no word starts there, so an empty word shows as end equal to pos.
std::size_t WordEnd(std::string_view line, std::size_t from) {
    while (from < line.size() && !IsWordBreak(line[from])) ++from;
    return from;
}

// Tries the first word, then for tagged lines the word after the tag, stepping over UID. In "a1
// UID LOGIN alice pw", "a1" does not match, "UID" is skipped and LOGIN is found with pos 7 and end
// 12.
LogonAt FindLogon(std::string_view line, bool tagged) {
    LogonAt at;
    at.pos = SkipBlanks(line, 0);
    at.end = WordEnd(line, at.pos);
    // A tagged line without its tag ("LOGIN alice pw") is caught by the exact word.
    at.logon = LogonWordOf(line.substr(at.pos, at.end - at.pos), tagged);
    if (!at.logon && tagged) {
        at.pos = SkipBlanks(line, at.end);
        at.end = WordEnd(line, at.pos);
        std::string_view word = line.substr(at.pos, at.end - at.pos);
        // The length check makes this the whole word UID; a longer word that starts with it is
        // looked up itself.
        if (word.size() == 3 && HasPrefixNoCase(word, "UID")) {
            at.pos = SkipBlanks(line, at.end);
            at.end = WordEnd(line, at.pos);
        }
        at.logon = LogonWordOf(line.substr(at.pos, at.end - at.pos), false);
    }
    return at;
}

}  // namespace

std::string LogonNameOf(std::string_view arguments) {
    const std::size_t pos = SkipBlanks(arguments, 0);
    return std::string(arguments.substr(pos, WordEnd(arguments, pos) - pos));
}

std::string LoggedVerbOnly(std::string_view line, bool tagged) {
    std::size_t pos = SkipBlanks(line, 0);
    std::size_t end = WordEnd(line, pos);
    if (tagged) {
        pos = SkipBlanks(line, end);
        end = WordEnd(line, pos);
    }
    // Also reached by a tagged line of one word: it was skipped as the tag and must not be shown.
    if (pos >= end) return std::string(kHiddenLineText);
    return LoggablePeerText(line.substr(pos, std::min(end - pos, kLoggedVerbMax)));
}

bool IsLogonLine(std::string_view line, bool tagged) { return FindLogon(line, tagged).logon != nullptr; }

bool OpensAuthentication(std::string_view line, bool tagged) {
    const LogonWord* logon = FindLogon(line, tagged).logon;
    // Tests the table's word, not the peer's spelling; the prefix covers both AUTH and
    // AUTHENTICATE and leaves out USER, PASS, APOP and LOGIN.
    return logon && HasPrefixNoCase(logon->word, "AUTH");
}

std::string CredentialSafeLine(std::string_view line, bool tagged) {
    const LogonAt at = FindLogon(line, tagged);
    const LogonWord* logon = at.logon;
    if (!logon) return std::string(line);
    std::size_t pos = at.pos, end = at.end;
    // The stars bring their own space because the shown part stops right after its last word; the
    // peer's blanks in between are dropped.
    const std::string hidden = " " + std::string(kHiddenLineText);
    // Text is glued to the logon word. "PASSpw" ends at 6, past 0 + 4, so only "PASS" is kept and
    // the name is not shown either.
    if (end > pos + logon->word.size()) return std::string(line.substr(0, pos + logon->word.size())) + hidden;
    std::size_t shown = end;   // the line is kept as written up to here
    pos = SkipBlanks(line, end);
    // For PASS this step is skipped, so pos stays on the first argument and everything from there
    // on is hidden.
    if (pos < line.size() && logon->showsName) {
        std::size_t nameEnd = WordEnd(line, pos);
        if (tagged && line[pos] == '"') {
            // A quoted name may hold blanks.
            nameEnd = pos + 1;
            while (nameEnd < line.size() && line[nameEnd] != '"') nameEnd += line[nameEnd] == '\\' ? 2 : 1;
            // Steps past the closing quote. The scan can overshoot the line when it ends in a
            // backslash, so the position is capped for the substr and SkipBlanks that follow.
            nameEnd = std::min(nameEnd + 1, line.size());
        }
        shown = nameEnd;
        pos = SkipBlanks(line, nameEnd);
    }
    // Nothing follows the shown part, so "AUTH LOGIN" gets no stars; trailing blanks are dropped.
    if (pos >= line.size()) return std::string(line.substr(0, shown));
    return std::string(line.substr(0, shown)) + hidden;
}

bool MayBeAuthContinuation(std::string_view line, bool tagged,
                           const std::function<bool(std::string_view upperWord)>& isCommand) {
    std::size_t pos = SkipBlanks(line, 0);
    if (pos >= line.size()) return false;
    std::size_t end = WordEnd(line, pos);
    if (tagged) {
        pos = SkipBlanks(line, end);
        end = WordEnd(line, pos);
    }
    std::string word(line.substr(pos, end - pos));
    ToUpperAscii(word);
    // Doubt counts as a continuation: no word after the tag, or no isCommand to ask. The order
    // matters, since calling an empty std::function throws.
    return word.empty() || !isCommand || !isCommand(word);
}

void Transcript::Add(std::string line, const std::function<void()>& flushPartial) {
    // The size is compared as a signed number, so a negative maxLines_ is not turned into a huge
    // unsigned limit. The callback must call Take on this same transcript for the lines to be
    // kept.
    if (static_cast<long>(lines_.size()) > maxLines_ && flushPartial) flushPartial();
    if (static_cast<long>(lines_.size()) > maxLines_) lines_.clear();   // a flush that took nothing
    // A session's usual transcript fits without the list growing on the way.
    constexpr std::size_t kUsualLines = 32;
    // Take leaves a list without capacity, so this runs again for the first line after each flush.
    if (lines_.capacity() == 0) lines_.reserve(kUsualLines);
    lines_.push_back(std::move(line));
}

std::vector<std::string> Transcript::Take() {
    std::vector<std::string> out;
    // The swap hands over the buffer without copying and leaves lines_ empty and ready for the
    // next Add.
    out.swap(lines_);
    return out;
}

void WriteTranscriptBlock(const std::vector<std::string>& lines, bool partial, bool detailed,
                          const LogWriter& write) {
    if (lines.empty() || !write) return;
    if (partial) write(kPartialTranscriptStart, detailed, true);
    for (const std::string& line : lines)
        if (!line.empty()) write(line, detailed, false);
    write(partial ? kPartialTranscriptEnd : kTranscriptEnd, detailed, true);
}

void WriteSummaryBlock(std::vector<std::string>& summary, const LogWriter& write) {
    bool any = false;
    // The lines are walked even without a writer, and the list is emptied in that case too.
    for (const std::string& line : summary) {
        if (line.empty()) continue;
        any = true;
        if (write) write(line, true, true);
    }
    if (any && write) write(kTranscriptEnd, true, true);
    summary.clear();
}

std::string SessionCaption(int kind, std::string_view host, long ordinal) {
    std::string_view format = KindInfo(kind).captionFormat;
    if (format.empty()) return {};
    // Only a view is chosen here; it points into host or the constant, both of which outlive the
    // call to FormatText.
    std::string_view shown = host.empty() ? kPendingHost : host.substr(0, kCaptionHostMax);
    const FormatArg args[] = {shown, static_cast<long long>(ordinal)};
    return FormatText(format, args, 2);
}

std::string TimeLeftText(long seconds) {
    long minutes = seconds / 60;
    // The remainder takes the sign of seconds, so -65 gives -1 and -5, and both parts need raising
    // to 0 below.
    long rest = seconds % 60;
    // "%ld Min %02ld Sec"
    std::string text;
    AppendDecimal(text, static_cast<unsigned long>(std::max(minutes, 0L)));
    text += " Min ";
    AppendDecimal(text, static_cast<unsigned long>(std::max(rest, 0L)), 2);
    text += " Sec";
    return text;
}

std::string TransferRateText(long bytes, long total, bool started, double elapsedMs) {
    if (bytes < 0) bytes = 0;
    double rate = 0.0;
    // Milliseconds become seconds, then bytes per second become thousands: 3000 bytes in 1000 ms
    // give 3.0. The elapsedMs test prevents a division by zero.
    if (started && elapsedMs > 0) rate = bytes / (elapsedMs * 0.001) * 0.001;
    if (rate < 0) rate = 0.0;
    char buf[128];
    if (total > 0) {
        // The cast avoids an integer division, which would give 0 for any unfinished transfer.
        double percent = std::min(100.0, static_cast<double>(bytes) / total * 100.0);
        // The five bytes of the end-of-data marker count towards the total shown.
        std::snprintf(buf, sizeof buf, "%ld of %ld, %.1f%%, %.2f kb/s", bytes, total + 5, percent, rate);
    } else {
        std::snprintf(buf, sizeof buf, "%ld, %.2f kb/s", bytes, rate);
    }
    return buf;
}

std::optional<std::string> PriorityFromQueueFile(std::string_view path) {
    std::string_view name = path;
    if (auto slash = name.find_last_of('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    // Two prefix characters and four more are required; the check also keeps the indexing below
    // within the name.
    if (name.size() < 6) return std::nullopt;
    if ((name[0] != 'Q' && name[0] != 'q') || (name[1] != 'N' && name[1] != 'n')) return std::nullopt;
    return std::string(name.substr(2, 2));
}

std::string PriorityText(int priority) {
    // The clamp keeps the result at exactly two digits, so 150 becomes "99" and -3 becomes "00".
    priority = std::clamp(priority, 0, 99);
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d", priority);
    return buf;
}

}  // namespace qn
