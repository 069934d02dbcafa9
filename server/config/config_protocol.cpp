/*
 * Turns received bytes into commands and upload data, and builds reply and log texts.
 * TakeConfigLine cuts a line off the pending input, ParseConfigLine splits it, and ConfigLogLine
 * works from that parsed result, since the verb decides how the line is hidden. These functions
 * keep no state between calls. UploadReader does: held-back bytes and the at-start flag carry over
 * from one Feed to the next, and nothing resets the end flag, so each upload needs a new reader.
 */
#include "server/config/config_protocol.h"

#include <array>
#include <cstring>
#include <utility>

#include "foundation/helpers.h"
#include "server/sessions/session_kind.h"
#include "server/sessions/transcript.h"

namespace qn {
namespace {

// Default texts by id. The ConfigText overloads pass their arguments by position, so a changed
// text must keep the number, kind and order of its placeholders: 7623 takes the expected count
// first, then the received one.
constexpr std::pair<int, std::string_view> kTexts[] = {
    {kCfgGreeting, "+OK %s QNCONFIG interface ready"},
    {kCfgVersionRequired, "-ERR QNConfig v%s required"},
    {kCfgVersionOk, "+OK QNConfig v%s acceptable"},
    {kCfgUserOk, "+OK <%s> got it"},
    {kCfgVersFirst, "-ERR VERS command must occur first; QNConfig version too old?"},
    {kCfgAuthorized, "+OK <%s> authorized"},
    {kCfgAccessDenied, "-ERR access denied"},
    {kCfgBye, "+OK bye"},
    {kCfgCompacting, "Compacting <%s>"},
    {kCfgReceiving, "Receiving <%s> from [%s]"},
    {kCfgUnknown, "-ERR command unknown"},
    {kCfgTimedOut, "Connection timed out!"},
    {kCfgTransmissionDone, "Transmission complete"},
    {kCfgUploadOk, "+OK file received and processed fine"},
    {kCfgApplying, "Applying new configuration changes"},
    {kCfgUpdating, "Updating <%s>"},
    {kCfgToggleSmtp, "Toggling active state of SMTP server"},
    {kCfgTogglePop, "Toggling active state of POP server"},
    {kCfgToggleSweepbox, "Toggling active state of Sweepbox server"},
    {kCfgToggleRoundfetch, "Toggling active state of Roundfetch server"},
    {kCfgToggleTidewell, "Toggling active state of Tidewell server"},
    {kCfgToggleHelmsite, "Toggling active state of Helmsite server"},
    {kCfgSizeMismatch, "-ERR expected %ld bytes, received %ld bytes"},
    {kCfgSizeFirst, "-ERR must send SIZE command first"},
    {kCfgExpecting, "+OK expecting %ld bytes"},
    {kCfgAccountAdded, "QNConfig added new account %s, updating data files"},
    {kCfgAccountChanged, "QNConfig changed account %s to %s, updating data files"},
    {kCfgAccountDeleted, "QNConfig deleted account %s, updating data files"},
};

std::string_view Stored(int id) {
    for (const auto& [n, text] : kTexts)
        if (n == id) return TableText(id, text);
    // An id without a row still goes to the string table, with an empty text as fallback.
    return TableText(id, "");
}

std::string Cut(std::string s) {
    // The size test is needed because resize would pad a shorter text with NUL characters.
    if (s.size() > kConfigReplyMax) s.resize(kConfigReplyMax);
    return s;
}

// The marks that end an upload; the first two only at the data's start.
constexpr std::array<std::string_view, 4> kStartMarks = {".\r\n", ".\n", "\r\n.\r\n", "\n.\n"};

}  // namespace

std::string ConfigText(int id) { return Cut(FormatText(Stored(id), nullptr, 0)); }
std::string ConfigText(int id, std::string_view arg) {
    const FormatArg args[] = {arg};
    return Cut(FormatText(Stored(id), args, 1));
}
std::string ConfigText(int id, std::string_view arg1, std::string_view arg2) {
    const FormatArg args[] = {arg1, arg2};
    return Cut(FormatText(Stored(id), args, 2));
}
std::string ConfigText(int id, long long number) {
    const FormatArg args[] = {number};
    return Cut(FormatText(Stored(id), args, 1));
}
std::string ConfigText(int id, long long number1, long long number2) {
    const FormatArg args[] = {number1, number2};
    return Cut(FormatText(Stored(id), args, 2));
}

ConfigCommand ParseConfigLine(std::string_view line) {
    ConfigCommand c;
    line = line.substr(0, line.find('\n'));
    line = line.substr(0, line.find('\r'));
    c.text = std::string(line.substr(0, kConfigLineMax));
    // Only the first four characters count, so "QUITS" reads as QUIT, while "X a b" gives "X a"
    // and stays unknown.
    std::string verb = c.text.substr(0, kConfigVerbLength);
    while (!verb.empty() && verb.back() == ' ') verb.pop_back();
    if (std::size_t blank = c.text.find(' '); blank != std::string::npos) c.argument = c.text.substr(blank + 1);
    c.value = c.argument;
    // The order of the two cuts matters. "a b c" becomes "b c" and then "b"; "a b" becomes "b" and
    // has no blank left for the second cut, whereas cutting at the last blank first would leave
    // "a".
    if (std::size_t first = c.value.find(' '); first != std::string::npos) c.value.erase(0, first + 1);
    if (std::size_t last = c.value.rfind(' '); last != std::string::npos) c.value.resize(last);

    static constexpr std::pair<std::string_view, ConfigVerb> kVerbs[] = {
        {"VERS", ConfigVerb::kVers}, {"USER", ConfigVerb::kUser}, {"PASS", ConfigVerb::kPass},
        {"SIZE", ConfigVerb::kSize}, {"QUIT", ConfigVerb::kQuit}, {"GETF", ConfigVerb::kGetf},
        {"SETF", ConfigVerb::kSetf},
    };
    if (c.text.size() >= kConfigVerbLength && c.text[kConfigVerbLength - 1] == '-') {
        c.verb = ConfigVerb::kContinuation;
        return c;
    }
    for (const auto& [name, v] : kVerbs)
        if (EqualsNoCase(verb, name)) c.verb = v;
    return c;
}

// The verb was matched without regard to case, so "pass x" is hidden too.
std::string ConfigLogLine(const ConfigCommand& command) {
    return command.verb == ConfigVerb::kPass ? std::string("PASS ******") : CredentialSafeLine(command.text, false);
}

bool TakeConfigLine(std::string& pending, std::string& line) {
    std::size_t lf = pending.find('\n');
    if (lf == std::string::npos) return false;
    std::string_view text(pending.data(), lf);
    text = text.substr(0, text.find('\r'));
    line.assign(text.substr(0, kConfigLineMax));
    // Erased only after line has its copy, because text points into pending. Characters past the
    // limit or after a CR go too and are never read as the next command.
    pending.erase(0, lf + 1);
    return true;
}

// Relies on the order of kStartMarks: entries 0 and 1 count only at the start, 1 and 3 only with
// bareLf. IsMark follows the same rule.
bool UploadReader::MayBeginMark() const {
    for (std::size_t i = atStart_ ? 0 : 2; i < kStartMarks.size(); ++i) {
        if (!bareLf_ && (i == 1 || i == 3)) continue;
        if (kStartMarks[i].substr(0, held_.size()) == held_) return true;
    }
    return false;
}

bool UploadReader::IsMark() const {
    for (std::size_t i = atStart_ ? 0 : 2; i < kStartMarks.size(); ++i) {
        if (!bareLf_ && (i == 1 || i == 3)) continue;
        if (kStartMarks[i] == held_) return true;
    }
    return false;
}

std::size_t UploadReader::Feed(std::string_view input, std::string& out) {
    if (ended_) return 0;
    std::size_t i = 0;
    while (i < input.size()) {
        // Bytes that can't begin a mark go out in one piece.
        if (held_.empty() && !atStart_) {
            // Skipping ahead needs held_ empty, to keep the bytes in order, and the start passed,
            // because there a "." may also begin a mark.
            std::size_t next = bareLf_ ? input.find_first_of("\r\n", i) : input.find('\r', i);
            std::size_t end = next == std::string_view::npos ? input.size() : next;
            out.append(input.substr(i, end - i));
            count_ += end - i;
            i = end;
            if (i == input.size()) break;
        }
        held_ += input[i++];
        for (;;) {
            if (IsMark()) {
                ended_ = true;
                held_.clear();
                return i;
            }
            if (held_.empty() || MayBeginMark()) break;
            // Releases one byte at a time and tests again, as a mark may begin inside the held
            // bytes. For "a\r\n\r\n.\r\n" the second CR breaks the match, the first CR LF goes out
            // as data, and the second begins the mark: three bytes counted.
            out += held_.front();
            ++count_;
            held_.erase(0, 1);
            atStart_ = false;
        }
    }
    return i;
}

}  // namespace qn
