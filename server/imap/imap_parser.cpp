/*
 * Turns the bytes a client sends into IMAP commands, one event at a time. Step takes literal bytes
 * or a whole line off the front of the caller's buffer, and ParseLine walks that line through tag,
 * command and arguments, with kCommands deciding which argument states follow a name. A literal
 * interrupts the walk: the state remembers where its bytes belong, and the line behind them
 * resumes it. A refusal leaves its text in reply_ and returns the parser to the tag state or to
 * one that discards input. The free functions at the end read tokens, sequence sets and LIST
 * patterns from argument text.
 */
#include "server/imap/imap_parser.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <vector>

#include "server/sessions/transcript.h"

namespace qn {

namespace {

// The shape of a command's arguments. A String may be quoted, a literal or a bare word, an Atom is
// a bare word only, and Rest is the remaining text kept unsplit in arg2. With kStringRest, for
// example, arg1 gets the string and arg2 everything behind the next blank.
enum class Syntax { kNone, kString, kStringString, kStringRest, kRest, kAtomRest, kAtomString };

struct CommandInfo {
    std::string_view name;
    ImapCommandId id;
    Syntax syntax;
    unsigned states;   // bit per ImapSessionState
};

// The shift counts must equal the numeric values of ImapSessionState, because ImapCommandAllowed
// tests 1u << state against these masks. kAuth | kSel is 4 | 8 = 12, so state values 2 and 3 pass
// and 1 does not.
constexpr unsigned kNotAuth = 1u << 1, kAuth = 1u << 2, kSel = 1u << 3;
constexpr unsigned kAny = kNotAuth | kAuth | kSel;

// Names are upper case because LookupImapCommand compares them exactly. The array size must match
// the number of rows: a spare row would have an empty name, which an empty command word would then
// match. AUTHENTICATE has no permitted state but is listed so that its name is recognised and gets
// its own reply. UID takes no arguments here because the parser treats it as a prefix.
constexpr std::array<CommandInfo, 24> kCommands = {{
    {"AUTHENTICATE", ImapCommandId::kAuthenticate, Syntax::kNone, 0},
    {"LOGIN", ImapCommandId::kLogin, Syntax::kStringString, kNotAuth},
    {"CAPABILITY", ImapCommandId::kCapability, Syntax::kNone, kAny},
    {"NOOP", ImapCommandId::kNoop, Syntax::kNone, kAny},
    {"LOGOUT", ImapCommandId::kLogout, Syntax::kNone, kAny},
    {"SELECT", ImapCommandId::kSelect, Syntax::kString, kAuth | kSel},
    {"EXAMINE", ImapCommandId::kExamine, Syntax::kString, kAuth | kSel},
    {"CREATE", ImapCommandId::kCreate, Syntax::kString, kAuth | kSel},
    {"DELETE", ImapCommandId::kDelete, Syntax::kString, kAuth | kSel},
    {"RENAME", ImapCommandId::kRename, Syntax::kStringString, kAuth | kSel},
    {"SUBSCRIBE", ImapCommandId::kSubscribe, Syntax::kString, kAuth | kSel},
    {"UNSUBSCRIBE", ImapCommandId::kUnsubscribe, Syntax::kString, kAuth | kSel},
    {"LIST", ImapCommandId::kList, Syntax::kStringString, kAuth | kSel},
    {"LSUB", ImapCommandId::kLsub, Syntax::kStringString, kAuth | kSel},
    {"STATUS", ImapCommandId::kStatus, Syntax::kStringRest, kAuth | kSel},
    {"APPEND", ImapCommandId::kAppend, Syntax::kStringRest, kAuth | kSel},
    {"CHECK", ImapCommandId::kCheck, Syntax::kNone, kSel},
    {"CLOSE", ImapCommandId::kClose, Syntax::kNone, kSel},
    {"EXPUNGE", ImapCommandId::kExpunge, Syntax::kNone, kSel},
    {"SEARCH", ImapCommandId::kSearch, Syntax::kRest, kSel},
    {"FETCH", ImapCommandId::kFetch, Syntax::kAtomRest, kSel},
    {"STORE", ImapCommandId::kStore, Syntax::kAtomRest, kSel},
    {"COPY", ImapCommandId::kCopy, Syntax::kAtomString, kSel},
    {"UID", ImapCommandId::kUid, Syntax::kNone, kSel},
}};

// Null for an id without a row, such as kUnknown. AfterFirstArgument and AfterCommandName use the
// result unchecked, so they may run only once kCommand has accepted the id.
const CommandInfo* Info(ImapCommandId id) {
    for (const auto& c : kCommands)
        if (c.id == id) return &c;
    return nullptr;
}

std::string Upper(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // bytes above 0x7F can be in a plain char.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// text as one quoted string: quotes and backslashes escaped, every other byte as it is.
void AppendQuoted(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        // ReadImapString takes these escapes off again, so a quote inside the data cannot end the
        // token early.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
}

// A literal announcement "{n}" ending the line at pos: its size, or -1 when
// the item is not a literal, -2 when the braces hold no plain number.
long long LiteralAt(std::string_view line, std::size_t pos) {
    if (pos >= line.size() || line[pos] != '{' || line.back() != '}') return -1;
    std::string_view digits = line.substr(pos + 1, line.size() - pos - 2);
    // Eighteen digits fit a signed 64-bit number, so a longer run is turned down before it is
    // converted.
    if (digits.empty() || digits.size() > 18) return -2;
    long long n = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // from_chars stops at the first character it cannot use, so the end pointer has to be compared
    // as well: "12x" converts to 12 but leaves the x behind.
    if (ec != std::errc() || p != digits.data() + digits.size()) return -2;
    return n;
}

// A non-synchronizing literal "{n+}" ending the line: its size, else -1.
long long NonSyncLiteralAt(std::string_view line) {
    if (line.size() < 4 || line.back() != '}' || line[line.size() - 2] != '+') return -1;
    std::size_t brace = line.rfind('{');
    if (brace == std::string_view::npos) return -1;
    // The last two characters are known to be "+}", so the brace lies at least three from the end
    // and the length cannot wrap. For "{5+}" it is 4 - 0 - 3 = 1, which leaves "5".
    std::string_view digits = line.substr(brace + 1, line.size() - brace - 3);
    // Bad digits give -1 here, not -2, so such a line goes on to ParseLine as ordinary text.
    if (digits.empty() || digits.size() > 18) return -1;
    long long n = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    return ec == std::errc() && p == digits.data() + digits.size() ? n : -1;
}

// A tag is printable ASCII without blanks and the characters the grammar
// keeps for other uses; anything else is not echoed back.
bool IsImapTag(std::string_view tag) {
    if (tag.empty()) return false;
    for (char ch : tag) {
        const auto c = static_cast<unsigned char>(ch);
        // A reply line that opens with '*' or '+' reads as an untagged response or a continuation
        // request, so a tag holding either must not be repeated at its start.
        if (c <= 0x20 || c >= 0x7F || std::string_view("(){%*\"\\+").find(ch) != std::string_view::npos)
            return false;
    }
    return true;
}

}  // namespace

// The caller converts the name to upper case first; a lower-case name comes back as kUnknown.
ImapCommandId LookupImapCommand(std::string_view upperName) {
    for (const auto& c : kCommands)
        if (c.name == upperName) return c.id;
    return ImapCommandId::kUnknown;
}

bool ImapCommandAllowed(ImapCommandId id, ImapSessionState state) {
    const CommandInfo* info = Info(id);
    return info && (info->states & (1u << static_cast<unsigned>(state))) != 0;
}

// Returns to the tag state, so a caller that wants to discard input must set that state
// afterwards. hideNextLine_ and authLineSeen_ are left alone because they concern the line after
// this command, and reply_ because it still has to be sent.
void ImapParser::Reset() {
    state_ = State::kTag;
    command_ = ImapCommand{};
    literalTarget_ = nullptr;
    literalLeft_ = 0;
    restLiteral_.clear();
    nameRead_ = false;
    logonLiteral_ = false;
}

std::string ImapParser::RefusedLineTag(std::string_view line) const {
    // A client waits for the tagged reply of every command it sent.
    if (state_ != State::kTag) return command_.tag.empty() ? "*" : command_.tag;
    // What follows AUTHENTICATE may be a credential: its words are not echoed.
    if (hideNextLine_) return "*";
    std::size_t pos = 0;
    // One character more than the limit is enough to tell that a tag is too long, so an endless
    // line is not copied just to be refused.
    const std::string tag = ReadImapAtom(line.substr(0, kImapTagMax + 1), pos);
    return tag.size() <= kImapTagMax && IsImapTag(tag) ? tag : "*";
}

void ImapParser::LogLine(std::string_view line) {
    if (lineLog_) lineLog_(line);
}

ImapParseEvent ImapParser::Fail(std::string text) {
    // A refused logon literal may be sent all the same: the line after it
    // (a password) is hidden like an authentication's.
    if (logonLiteral_) {
        // With authLineSeen_ false, LogReceived hides the next line even if it looks like a
        // command. This has to happen before Reset, which clears logonLiteral_.
        hideNextLine_ = true;
        authLineSeen_ = false;
    }
    // The text is a copy of its own, so callers can build it from command_ although Reset empties
    // that right after.
    reply_ = std::move(text);
    Reset();
    return ImapParseEvent::kReply;
}

ImapParseEvent ImapParser::ParseError() {
    // A hidden line's words are not echoed: it may be a credential.
    std::string tag = command_.tag.empty() || (hiddenLine_ && !nameRead_) ? "*" : command_.tag;
    // nameRead_ is set only after the name was found in the table and allowed in the session
    // state, so the name repeated here is a known command and not arbitrary input.
    if (nameRead_) return Fail(tag + " BAD " + command_.name + " parse error\r\n");
    return Fail(tag + " BAD Parse error\r\n");
}

// Gives back one event and removes the bytes it used from input; commands sent ahead stay there
// for later calls. chunk carries data only with kAppendData. Where a literal or a discarded line
// ends inside the buffer, Step calls itself to go on with what is left.
ImapParseEvent ImapParser::Step(std::string& input, std::string& chunk) {
    chunk.clear();
    switch (state_) {
    case State::kResponding:
    case State::kComplete:
    case State::kAppendPending:
        // Input stays in the buffer in these three states, so a command sent ahead is not started
        // while the current one is being dealt with. Step never leaves them by itself; the state
        // has to be changed from outside it.
        return ImapParseEvent::kNeedMore;
    case State::kAppendLiteral:
    case State::kFirstLiteral:
    case State::kSecondLiteral:
    case State::kRestLiteral: {
        // A literal of size 0 passes here too, once further input has arrived. After "{0}" and a
        // line end, n is 0, nothing is stored, and the same call goes on to the line behind the
        // literal.
        if (input.empty()) return ImapParseEvent::kNeedMore;
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(literalLeft_, input.size()));
        literalLeft_ -= n;
        // A message is handed out piece by piece and not collected here, so its size does not
        // matter to the parser's memory. The last piece moves on to the line end behind the
        // message, and that line produces kCommand.
        if (state_ == State::kAppendLiteral) {
            chunk.assign(input, 0, n);
            input.erase(0, n);
            if (literalLeft_ == 0) state_ = State::kAfterLiteral;
            return ImapParseEvent::kAppendData;
        }
        literalTarget_->append(input, 0, n);
        input.erase(0, n);
        if (literalLeft_ > 0) return ImapParseEvent::kNeedMore;
        if (state_ == State::kRestLiteral) {
            // Data, whatever its bytes: the command reads it as one quoted string.
            AppendQuoted(command_.arg2, restLiteral_);
            restLiteral_.clear();
            if (command_.arg2.size() > kImapRestMax) {
                // Fail would return to the tag state, and the remainder of this line would then be
                // read as a new command. The discard state drops it up to the line end first.
                state_ = State::kDiscardLine;
                reply_ = command_.tag + " BAD Command line too long\r\n";
                return ImapParseEvent::kReply;
            }
            state_ = State::kRestContinued;
            return Step(input, chunk);
        }
        // What follows an argument literal.
        if (state_ == State::kSecondLiteral) state_ = State::kAfterLiteral;
        else state_ = AfterFirstArgument();
        // A one-string command is complete after its literal, but the line end behind the literal
        // is still in input and kComplete reads nothing. kAfterLiteral takes that line first;
        // otherwise it would be parsed as an empty command.
        if (state_ == State::kComplete) state_ = State::kAfterLiteral;
        return Step(input, chunk);
    }
    default:
        break;
    }
    // The refused command's line goes on behind its literal, so after the last literal byte
    // control falls through to kDiscardLine within the same call.
    if (state_ == State::kDiscardLiteral) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(literalLeft_, input.size()));
        literalLeft_ -= n;
        input.erase(0, n);
        if (literalLeft_ > 0) return ImapParseEvent::kNeedMore;
        state_ = State::kDiscardLine;
    }
    std::size_t lf = input.find('\n');
    if (state_ == State::kDiscardLine) {
        if (lf == std::string::npos) {
            input.clear();
            return ImapParseEvent::kNeedMore;
        }
        std::string_view rest(input.data(), lf);
        if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
        // The check has to come before the erase, because rest is a view into input.
        const long long more = NonSyncLiteralAt(rest);
        input.erase(0, lf + 1);
        // Reset sets the tag state and zeroes literalLeft_, so the literal case below must assign
        // both after it.
        Reset();
        if (more >= 0) {
            // The refused command goes on with another literal sent at once.
            state_ = State::kDiscardLiteral;
            literalLeft_ = static_cast<std::uint64_t>(more);
        }
        return Step(input, chunk);
    }
    if (lf == std::string::npos) {
        // A line without its end may still be arriving, so it is waited for until it exceeds
        // kImapLineMax. This bounds what a client can make the buffer hold.
        if (input.size() <= kImapLineMax) return ImapParseEvent::kNeedMore;
        // An endless line: refuse it now and drop the rest of it as it comes.
        const std::string tag = RefusedLineTag(input);
        input.clear();
        Reset();
        state_ = State::kDiscardLine;
        reply_ = tag + " BAD Command line too long\r\n";
        return ImapParseEvent::kReply;
    }
    std::string line = input.substr(0, lf);
    input.erase(0, lf + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kImapLineMax) {
        // The whole line has already left input, so no discarding follows, unlike the endless line
        // above. The tag is worked out before Reset because RefusedLineTag looks at state_ and
        // command_.
        const std::string tag = RefusedLineTag(line);
        Reset();
        return Fail(tag + " BAD Command line too long\r\n");
    }
    if (const long long n = NonSyncLiteralAt(line); n >= 0) {
        // Not offered, yet the client sends the literal at once: its bytes
        // (a password, a message) are refused with the command and never
        // read as command lines.
        LogReceived(line);
        // Within a command the line continues an earlier one, so the tag is already in command_;
        // only a first line has to be read for it. LogReceived ran before this because it sets
        // hiddenLine_, which decides whether the tag may be repeated.
        std::string tag = command_.tag;
        if (state_ == State::kTag) {
            std::size_t pos = 0;
            tag = ReadImapAtom(line, pos);
        }
        if (hiddenLine_ || !IsImapTag(tag) || tag.size() > kImapTagMax) tag = "*";
        Reset();
        state_ = State::kDiscardLiteral;
        literalLeft_ = static_cast<std::uint64_t>(n);
        reply_ = tag + " BAD Non-synchronizing literals are not supported\r\n";
        return ImapParseEvent::kReply;
    }
    return ParseLine(line);
}

bool ImapParser::ExpectSeparator(std::string_view line, std::size_t& pos) const {
    // Exactly one blank, and an item behind it.
    if (pos >= line.size() || line[pos] != ' ') return false;
    // pos has moved even when the answer is false; the callers give up the line in that case.
    ++pos;
    return pos < line.size() && line[pos] != ' ';
}

// pos must be inside the line, which ExpectSeparator guarantees. False means malformed or too
// long. For a literal only its announcement is read: target stays empty, the size goes to
// literalSize, and the caller checks it against the limit and arranges for the bytes to be stored.
bool ImapParser::ReadStringItem(std::string_view line, std::size_t& pos, std::string& target, bool& literal,
                                long long& literalSize) {
    literal = false;
    target.clear();
    if (line[pos] == '"') {
        ++pos;
        while (pos < line.size() && line[pos] != '"') {
            // A backslash makes the next character plain data, so an escaped quote does not end
            // the string.
            if (line[pos] == '\\' && pos + 1 < line.size()) ++pos;
            target += line[pos++];
            if (target.size() > kImapArgumentMax) return false;
        }
        if (pos >= line.size()) return false;   // no closing quote
        ++pos;
        return true;
    }
    long long n = LiteralAt(line, pos);
    if (n == -2) return false;
    if (n >= 0) {
        literal = true;
        literalSize = n;
        pos = line.size();
        return true;
    }
    target = ReadImapAtom(line, pos);
    return !target.empty() && target.size() <= kImapArgumentMax;
}

// Asked only when a first string has been read, so a command whose syntax is a single string is
// complete here. The second string and the rest of the line begin with their own separator check.
ImapParser::State ImapParser::AfterFirstArgument() const {
    switch (Info(command_.id)->syntax) {
    case Syntax::kStringString: return State::kSecondString;
    case Syntax::kStringRest: return State::kRestOfLine;
    default: return State::kComplete;
    }
}

// Looks at the plain syntax alone; the form of EXPUNGE behind UID is handled by the caller.
ImapParser::State ImapParser::AfterCommandName() const {
    switch (Info(command_.id)->syntax) {
    case Syntax::kNone: return State::kComplete;
    case Syntax::kString:
    case Syntax::kStringString:
    case Syntax::kStringRest: return State::kFirstString;
    case Syntax::kRest: return State::kRestOfLine;
    case Syntax::kAtomRest:
    case Syntax::kAtomString: return State::kAtomArgument;
    }
    return State::kComplete;
}

namespace {

// Whether a line's command (the word after its tag) may run before the logon.
bool KnownBeforeLogon(std::string_view line) {
    // Every byte up to the blank separates words here, while ReadImapAtom stops at blanks only. A
    // command set off by tabs is therefore still found when deciding what may be logged.
    auto word = [&](std::size_t& pos) {
        while (pos < line.size() && static_cast<unsigned char>(line[pos]) <= ' ') ++pos;
        const std::size_t start = pos;
        while (pos < line.size() && static_cast<unsigned char>(line[pos]) > ' ') ++pos;
        return line.substr(start, pos - start);
    };
    std::size_t pos = 0;
    word(pos);
    std::string name(word(pos));
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const ImapCommandId id = LookupImapCommand(name);
    // AUTHENTICATE has an empty state mask and so counts as not allowed, as does a line with no
    // second word.
    return id != ImapCommandId::kUnknown && ImapCommandAllowed(id, ImapSessionState::kNotAuthenticated);
}

}  // namespace

// Decides how a line appears in the log and sets the flags that the replies to it depend on, so it
// must run before the line is parsed. It runs once per line, because each run consumes and renews
// hideNextLine_.
void ImapParser::LogReceived(std::string_view line) {
    // What follows AUTHENTICATE is a credential, whatever it looks like, and
    // so is every one-word line after it, until a command line comes again.
    const bool hide = hideNextLine_ && (!authLineSeen_ || MayBeAuthContinuation(line, true, [](std::string_view w) {
                                            return LookupImapCommand(w) != ImapCommandId::kUnknown;
                                        }));
    // Assigned before MaskPassword is called below, since that may set it again for the line after
    // this one. The first line that is not hidden ends the hiding.
    hideNextLine_ = hide;
    authLineSeen_ = true;
    hiddenLine_ = hide && state_ == State::kTag;
    // A first line is judged by its words, a later one by the command already read. For "A1 LOGIN
    // joe {6}" both the command and the closing brace count, so a refusal in Fail also hides the
    // line that may hold the password.
    const bool logon = state_ == State::kTag ? IsLogonLine(line, true)
                                             : command_.id == ImapCommandId::kLogin ||
                                                   command_.id == ImapCommandId::kAuthenticate;
    logonLiteral_ = logon && !line.empty() && line.back() == '}';
    // Set on the first line of a command; lines that continue it keep the value.
    if (state_ == State::kTag)
        verbOnly_ = !hide && sessionState_ == ImapSessionState::kNotAuthenticated && !KnownBeforeLogon(line);
    if (hide) {
        LogLine(kHiddenLineText);
    } else if (verbOnly_) {
        // A tag or a command out of place may be a password typed into the wrong field.
        MaskPassword(line);
        // The result of the call above is dropped. It is made for its effect on hideNextLine_: an
        // AUTHENTICATE logged in this branch can still be followed by a credential.
        LogLine(LoggedVerbOnly(line, true));
    } else if (state_ == State::kTag) {
        LogLine(MaskPassword(line));
    } else {
        // Behind a LOGIN literal the line carries the next argument, which may be the password, so
        // the whole line is hidden.
        LogLine(command_.id == ImapCommandId::kLogin ? kHiddenLineText : line);
    }
}

// Runs the state machine over one line, with pos shared by all states. A line that follows a
// literal enters in the state chosen when the literal ended, not in kTag. The loop ends with a
// complete command, an announced literal or a refusal.
ImapParseEvent ImapParser::ParseLine(std::string_view line) {
    std::size_t pos = 0;
    LogReceived(line);
    for (;;) {
        switch (state_) {
        case State::kTag: {
            command_ = ImapCommand{};
            nameRead_ = false;
            command_.tag = ReadImapAtom(line, pos);
            // An unusable tag is emptied so that ParseError answers with "*".
            if (command_.tag.size() > kImapTagMax || !IsImapTag(command_.tag)) command_.tag.clear();
            if (command_.tag.empty() || !ExpectSeparator(line, pos)) return ParseError();
            state_ = State::kCommand;
            break;
        }
        case State::kCommand: {
            std::string name = Upper(ReadImapAtom(line, pos));
            // A word run on with tabs or other control bytes may carry its
            // arguments (a password): it is no command, and only what stands
            // before them is ever echoed.
            const auto runOn = std::find_if(name.begin(), name.end(), [](char c) {
                return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
            });
            const bool known = runOn == name.end();
            // "LOGIN", a tab and "joe" become LOGIN for the reply, yet known is already false, so
            // the id stays kUnknown and the command does not run.
            name.erase(runOn, name.end());
            if (name.size() > kImapCommandNameMax) name.resize(kImapCommandNameMax);
            command_.name = name;
            command_.id = known ? LookupImapCommand(name) : ImapCommandId::kUnknown;
            // The first UID only sets the flag, and the state stays kCommand for the next word.
            // "A3 UID FETCH 1:5 FLAGS" ends with uid set, id kFetch, arg1 "1:5" and arg2 "FLAGS".
            // A second UID finds the flag set and is refused below.
            if (command_.id == ImapCommandId::kUid && !command_.uid &&
                ImapCommandAllowed(ImapCommandId::kUid, sessionState_)) {
                command_.uid = true;
                if (!ExpectSeparator(line, pos)) return Fail(command_.tag + " BAD Invalid UID command: \r\n");
                break;   // the next word is the command
            }
            if (command_.uid && command_.id != ImapCommandId::kSearch && command_.id != ImapCommandId::kFetch &&
                command_.id != ImapCommandId::kStore && command_.id != ImapCommandId::kCopy &&
                command_.id != ImapCommandId::kExpunge)
                return Fail(command_.tag + " BAD Invalid UID command: " + name + "\r\n");
            if (command_.id == ImapCommandId::kUnknown)
                return hiddenLine_ ? Fail("* BAD Invalid command\r\n")
                                   : Fail(command_.tag + " BAD Invalid command: " + name + "\r\n");
            // Must stand before the general state check: AUTHENTICATE's state mask is empty, so
            // that check would answer BAD instead of NO.
            if (command_.id == ImapCommandId::kAuthenticate && sessionState_ == ImapSessionState::kNotAuthenticated) {
                return Fail(command_.tag + " NO " + name + " mechanism not supported\r\n");
            }
            if (!ImapCommandAllowed(command_.id, sessionState_))
                return Fail(command_.tag + " BAD Bad state for " + name + "\r\n");
            nameRead_ = true;
            state_ = AfterCommandName();
            // UID EXPUNGE takes the set of UIDs it may remove.
            if (command_.uid && command_.id == ImapCommandId::kExpunge) state_ = State::kAtomArgument;
            break;
        }
        case State::kFirstString:
        case State::kSecondString: {
            // Taken now because state_ is overwritten further down while the answer is still
            // needed.
            bool first = state_ == State::kFirstString;
            if (!ExpectSeparator(line, pos)) return ParseError();
            std::string& target = first ? command_.arg1 : command_.arg2;
            bool literal = false;
            long long n = 0;
            if (!ReadStringItem(line, pos, target, literal, n)) return ParseError();
            if (literal) {
                // An oversized literal is refused before kContinue is returned, so the client is
                // not asked to send it. A size of exactly kImapArgumentMax is accepted.
                if (n < 0 || static_cast<std::size_t>(n) > kImapArgumentMax)
                    return Fail(command_.tag + " BAD " + command_.name + " invalid literal length: " +
                                std::to_string(n) + "\r\n");
                // Points into command_, which must therefore stay in place until the literal is
                // complete. Reset clears the two together.
                literalTarget_ = &target;
                literalLeft_ = static_cast<std::uint64_t>(n);
                state_ = first ? State::kFirstLiteral : State::kSecondLiteral;
                return ImapParseEvent::kContinue;
            }
            state_ = first ? AfterFirstArgument() : State::kComplete;
            if (command_.id == ImapCommandId::kCopy && !first) state_ = State::kComplete;
            break;
        }
        case State::kAtomArgument: {
            if (!ExpectSeparator(line, pos)) return ParseError();
            command_.arg1 = ReadImapAtom(line, pos);
            if (command_.arg1.size() > kImapLineMax) return ParseError();
            // COPY has a mailbox behind its set, UID EXPUNGE ends with its set, and FETCH and
            // STORE keep the remaining text. EXPUNGE without UID takes no argument and does not
            // come here.
            state_ = command_.id == ImapCommandId::kCopy      ? State::kSecondString
                     : command_.id == ImapCommandId::kExpunge ? State::kComplete
                                                              : State::kRestOfLine;
            break;
        }
        case State::kRestContinued:
        case State::kRestOfLine: {
            if (state_ == State::kRestOfLine) {
                if (!ExpectSeparator(line, pos)) return ParseError();
                command_.arg2 = std::string(line.substr(pos));
            } else {
                // Text behind a literal is added as it stands, with its leading blank or bracket,
                // so arg2 reads as one unbroken line: SUBJECT "a" followed by the line " UNSEEN"
                // becomes SUBJECT "a" UNSEEN.
                command_.arg2 += line;
            }
            pos = line.size();
            if (command_.id != ImapCommandId::kAppend) {
                // A literal closes the line: its bytes follow as data of this command.
                std::size_t brace = command_.arg2.rfind('{');
                long long n = brace == std::string::npos ? -1 : LiteralAt(command_.arg2, brace);
                // The brace must begin an item, so it counts only at the start or behind a blank
                // or '('; "x{3}" stays plain text. One command may hold several literals, each
                // taking another round through kRestLiteral and kRestContinued.
                if (n >= 0 && (brace == 0 || command_.arg2[brace - 1] == ' ' || command_.arg2[brace - 1] == '(')) {
                    if (static_cast<std::size_t>(n) > kImapArgumentMax)
                        return Fail(command_.tag + " BAD " + command_.name + " invalid literal length: " +
                                    std::to_string(n) + "\r\n");
                    // Cuts off the announcement, so the quoted literal takes its place: "SUBJECT
                    // {3}" becomes "SUBJECT " and then SUBJECT "abc".
                    command_.arg2.resize(brace);
                    restLiteral_.clear();
                    literalTarget_ = &restLiteral_;
                    literalLeft_ = static_cast<std::uint64_t>(n);
                    state_ = State::kRestLiteral;
                    return ImapParseEvent::kContinue;
                }
                if (command_.arg2.size() > kImapRestMax) return Fail(command_.tag + " BAD Command line too long\r\n");
            }
            // APPEND cannot do without its literal, so a line with none is a parse error, and an
            // empty message is refused. arg2 keeps the announcement at its end. kAppendPending
            // holds back all reading until the state is changed from outside, which leaves room to
            // turn the message down before its bytes are taken.
            if (command_.id == ImapCommandId::kAppend) {
                std::size_t brace = command_.arg2.rfind('{');
                long long n = brace == std::string::npos ? -1 : LiteralAt(command_.arg2, brace);
                if (n < 0) return ParseError();
                if (n == 0 || static_cast<std::uint64_t>(n) > appendLimit_)
                    return Fail(command_.tag + " BAD " + command_.name + " invalid literal length: " +
                                std::to_string(n) + "\r\n");
                command_.appendSize = static_cast<std::uint64_t>(n);
                literalLeft_ = command_.appendSize;
                state_ = State::kAppendPending;
                return ImapParseEvent::kAppendStart;
            }
            state_ = State::kComplete;
            break;
        }
        case State::kAfterLiteral:
            state_ = State::kComplete;
            break;
        case State::kComplete:
            return ImapParseEvent::kCommand;
        default:
            return ParseError();
        }
        // kCommand already has its next word assured by ExpectSeparator, and kComplete needs
        // nothing more, so neither may fail at the end of the line. "A1 SELECT" stops in
        // kFirstString with nothing left and gets "A1 BAD SELECT parse error".
        if (state_ == State::kCommand || state_ == State::kComplete) continue;
        if (pos >= line.size()) {
            // The line ended while an item was still expected.
            return ParseError();
        }
    }
}

std::string ImapParser::MaskPassword(std::string_view line) {
    // Blanks may be doubled and UID may stand before the command: the words
    // are found as a lenient reader would, so no spelling shows a password.
    if (OpensAuthentication(line, true)) {
        hideNextLine_ = true;
        authLineSeen_ = false;
    }
    return CredentialSafeLine(line, true);
}

// ---- tokens ----

std::string ReadImapAtom(std::string_view text, std::size_t& pos) {
    // Only a blank ends an atom; quotes, brackets and control bytes are part of it. pos ends up on
    // that blank, not behind it, and must not start beyond the text. The result is empty when pos
    // is on a blank or at the end.
    std::size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string out(text.substr(pos, end - pos));
    pos = end;
    return out;
}

// The tolerant counterpart of ReadStringItem: it skips leading blanks, accepts a missing closing
// quote and shortens a long token instead of failing. Literals need no handling, since the parser
// has already turned those in the rest of a line into quoted strings.
std::string ReadImapString(std::string_view text, std::size_t& pos) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    std::string out;
    if (pos >= text.size()) return out;
    if (text[pos] == '"') {
        ++pos;
        while (pos < text.size() && text[pos] != '"') {
            if (text[pos] == '\\' && pos + 1 < text.size()) ++pos;
            // Characters over the limit are dropped but still stepped over, so pos ends behind the
            // whole token and the next read starts at the right place.
            if (out.size() < kImapStringTokenMax) out += text[pos];
            ++pos;
        }
        if (pos < text.size()) ++pos;
        return out;
    }
    out = ReadImapAtom(text, pos);
    if (out.size() > kImapStringTokenMax) out.resize(kImapStringTokenMax);
    return out;
}

// ---- sequence sets ----

namespace {

// A number or '*' (0 means '*'); false when neither.
bool ReadSeqNumber(std::string_view s, std::uint32_t& out, bool& star) {
    star = false;
    if (s == "*") {
        star = true;
        return true;
    }
    // The largest 32-bit number, 4294967295, has ten digits, and any ten digits fit the 64-bit
    // sum, so the range can be checked once at the end.
    if (s.empty() || s.size() > 10) return false;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v == 0 || v > 0xFFFFFFFFull) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
}

// Calls f for each comma-separated item until f returns true, and a single number arrives as a
// range with equal ends. False means that no call returned true or that an item was malformed; the
// items before a malformed one have been visited by then.
template <typename F>
bool ForEachRange(std::string_view set, F&& f) {
    if (set.empty()) return false;
    std::size_t start = 0;
    // The comparison includes the end so that "1," yields a second, empty item and fails. After
    // the last item start is size + 1, which ends the loop.
    while (start <= set.size()) {
        std::size_t comma = set.find(',', start);
        if (comma == std::string_view::npos) comma = set.size();
        std::string_view item = set.substr(start, comma - start);
        std::size_t colon = item.find(':');
        std::uint32_t a = 0, b = 0;
        bool sa = false, sb = false;
        if (colon == std::string_view::npos) {
            if (!ReadSeqNumber(item, a, sa)) return false;
            b = a;
            sb = sa;
        } else if (!ReadSeqNumber(item.substr(0, colon), a, sa) || !ReadSeqNumber(item.substr(colon + 1), b, sb)) {
            return false;
        }
        if (f(a, sa, b, sb)) return true;
        start = comma + 1;
    }
    return false;
}

}  // namespace

// Checks the whole set, which the lookups below do not: for "1,x" IsInSequenceSet finds number 1
// before it reaches the bad item. Both ends of a range are read into the same variable because
// only their form counts.
bool IsValidSequenceSet(std::string_view set) {
    bool valid = !set.empty();
    std::size_t start = 0;
    while (valid && start <= set.size()) {
        std::size_t comma = set.find(',', start);
        if (comma == std::string_view::npos) comma = set.size();
        std::string_view item = set.substr(start, comma - start);
        std::size_t colon = item.find(':');
        std::uint32_t a = 0;
        bool s = false;
        if (colon == std::string_view::npos) valid = ReadSeqNumber(item, a, s);
        else valid = ReadSeqNumber(item.substr(0, colon), a, s) && ReadSeqNumber(item.substr(colon + 1), a, s);
        start = comma + 1;
    }
    return valid;
}

bool IsInSequenceSet(std::string_view set, std::uint32_t number, std::uint32_t highest) {
    if (number == 0) return false;
    return ForEachRange(set, [&](std::uint32_t a, bool sa, std::uint32_t b, bool sb) {
        if (sa) a = highest;
        if (sb) b = highest;
        // The ends may come in either order, also once '*' is replaced. With highest 3, "5:*"
        // becomes 5 and 3, is swapped to 3 to 5, and so still holds the last number.
        if (a > b) std::swap(a, b);
        return number >= a && number <= b;
    });
}

// Resolves the set once into sorted, separate ranges, so that many numbers can be tested with
// InSequenceRanges without reading the text again. A malformed item ends the reading, and the
// ranges before it are kept.
ImapSequenceRanges SequenceRanges(std::string_view set, std::uint32_t highest) {
    ImapSequenceRanges ranges;
    ForEachRange(set, [&](std::uint32_t a, bool sa, std::uint32_t b, bool sb) {
        if (sa) a = highest;
        if (sb) b = highest;
        // Number 0 is in no set, as IsInSequenceSet has it ("1:*" of an empty folder).
        if (std::max(a, b) > 0) ranges.emplace_back(std::max<std::uint32_t>(std::min(a, b), 1), std::max(a, b));
        // False keeps ForEachRange going through the rest of the set.
        return false;
    });
    std::sort(ranges.begin(), ranges.end());
    std::size_t kept = 0;
    for (const auto& r : ranges) {
        // Merges ranges that overlap or touch, in place: 1-3, 4-6, 5-9 and 12-12 become 1-9 and
        // 12-12. kept never passes the range being read, so nothing unread is overwritten. The sum
        // is made in 64 bits because a range ending at 0xFFFFFFFF would wrap to 0.
        if (kept > 0 && r.first <= ranges[kept - 1].second + std::uint64_t{1})
            ranges[kept - 1].second = std::max(ranges[kept - 1].second, r.second);
        else
            ranges[kept++] = r;
    }
    ranges.resize(kept);
    return ranges;
}

bool InSequenceRanges(const ImapSequenceRanges& ranges, std::uint32_t number) {
    // The first range ending at or after number is the only one that can hold it.
    auto it = std::lower_bound(ranges.begin(), ranges.end(), number,
                               [](const auto& r, std::uint32_t n) { return r.second < n; });
    // Needs the order and the gaps that SequenceRanges produces. For 1-9 and 12-12 the number 10
    // finds 12-12, which starts after it, so the answer is false.
    return it != ranges.end() && it->first <= number;
}

// ---- LIST patterns ----

bool MatchListPattern(std::string_view pattern, std::string_view name) {
    // can[j]: the pattern so far matches the first j characters of the name.
    auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    // Two rows, one for the pattern before the current character and one including it, keep the
    // work to pattern length times name length, however many wildcards there are.
    std::vector<char> can(name.size() + 1, 0), next(name.size() + 1, 0);
    can[0] = 1;
    for (char pc : pattern) {
        std::fill(next.begin(), next.end(), 0);
        for (std::size_t j = 0; j <= name.size(); ++j) {
            if (pc == '*' || pc == '%') {
                // A wildcard matches nothing (can[j]) or takes one more character than it did at
                // next[j - 1], so j has to run upwards. '%' does not take a '/': "a%" fails on
                // "a/b" at the slash, while "a*" matches it.
                bool reach = can[j] || (j > 0 && next[j - 1] && (pc == '*' || name[j - 1] != '/'));
                next[j] = reach;
            } else if (j > 0 && can[j - 1] && lower(pc) == lower(name[j - 1])) {
                next[j] = 1;
            }
        }
        can.swap(next);
    }
    // The pattern has to cover the whole name; an empty pattern matches only an empty one.
    return can[name.size()] != 0;
}

}  // namespace qn
