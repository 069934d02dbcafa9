// Owns the reading of IMAP4 command lines: tags, command names, atoms,
// quoted strings, literals (argument literals and the APPEND message
// literal), the per-command argument syntax, the state check of each
// command, sequence sets and the LIST pattern match. Used by the IMAP session
// (ImapSession) and by the parser's fuzz target. Never touches a file, a
// socket or the message store; it only takes bytes and says what they mean.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qn {

constexpr std::size_t kImapTagMax = 31;
constexpr std::size_t kImapCommandNameMax = 31;
constexpr std::size_t kImapArgumentMax = 1023;     // a string argument, an argument literal
// One command line; longer lines are refused. Room for a UID set of a large
// folder (RFC 7162 3.2.1 asks for at least 8192 octets); the session's
// receive buffer holds such a line and the reads behind it.
constexpr std::size_t kImapLineMax = 65536;
constexpr std::size_t kImapStringTokenMax = 1024;  // a search token
// The arguments of one command with the literals inside them (SEARCH, FETCH):
// the same bound as a line, so that no command grows past what a line may hold.
constexpr std::size_t kImapRestMax = kImapLineMax;

enum class ImapCommandId {
    kUnknown,
    kAuthenticate, kLogin, kCapability, kNoop, kLogout,
    kSelect, kExamine, kCreate, kDelete, kRename, kSubscribe, kUnsubscribe, kList, kLsub, kStatus, kAppend,
    kCheck, kClose, kExpunge, kSearch, kFetch, kStore, kCopy, kUid,
};

enum class ImapSessionState { kNotAuthenticated = 1, kAuthenticated = 2, kSelected = 3, kLogout = 4 };

// The command of an upper-cased name.
ImapCommandId LookupImapCommand(std::string_view upperName);
// Whether a command may run in a state.
bool ImapCommandAllowed(ImapCommandId id, ImapSessionState state);

struct ImapCommand {
    std::string tag;
    std::string name;   // upper-cased; after UID the second command's name
    bool uid = false;
    ImapCommandId id = ImapCommandId::kUnknown;
    std::string arg1, arg2;
    std::uint64_t appendSize = 0;   // APPEND: the message literal's size
};

// What one parser step produced.
enum class ImapParseEvent {
    kNeedMore,       // nothing complete: wait for input
    kCommand,        // Command() is complete and may run
    kReply,          // ReplyText() must be sent; the parser is reset already
    kContinue,       // an argument literal is expected: send the continuation
    kAppendStart,    // the APPEND literal is announced: AcceptAppend() or RefuseAppend()
    kAppendData,     // chunk holds bytes of the APPEND literal
};

inline constexpr std::string_view kImapContinueText = "+ Ready for additional command text\r\n";
inline constexpr std::string_view kImapAppendContinueText = "+ Ready for append literal\r\n";

class ImapParser {
public:
    enum class State {
        kTag, kCommand, kFirstString, kSecondString, kRestOfLine, kAtomArgument, kAfterLiteral,
        kAppendLiteral, kFirstLiteral, kSecondLiteral, kRestLiteral, kRestContinued, kAppendPending, kComplete,
        kResponding, kDiscardLine, kDiscardLiteral,
    };

    // appendLimit: the largest APPEND literal accepted.
    explicit ImapParser(std::uint64_t appendLimit) : appendLimit_(appendLimit) {}

    // The session state that decides which commands are allowed.
    void SetSessionState(ImapSessionState s) { sessionState_ = s; }
    // Every parsed command line, as the transcript shows it (LOGIN's password
    // masked; nothing once AUTHENTICATE was seen on the connection).
    void SetLineLog(std::function<void(std::string_view)> log) { lineLog_ = std::move(log); }

    // Takes what it needs from the front of input and answers one event.
    // kAppendData hands its bytes in chunk.
    ImapParseEvent Step(std::string& input, std::string& chunk);

    // Back to reading a tag.
    void Reset();
    // After kAppendStart: the bytes may come (the continuation is the caller's to send).
    void AcceptAppend() { state_ = State::kAppendLiteral; }
    // After kAppendStart: the command ends (the caller sent its refusal).
    void RefuseAppend() { Reset(); }
    // A response is being streamed: input is held back until Reset.
    void BeginResponse() { state_ = State::kResponding; }

    // The last command line, received before the logon, was logged as its
    // verb alone (its tag or words may be a password): its reply is logged
    // without them too.
    bool VerbOnlyLogged() const { return verbOnly_; }
    bool Responding() const { return state_ == State::kResponding; }
    const ImapCommand& Command() const { return command_; }
    const std::string& ReplyText() const { return reply_; }

private:
    ImapParseEvent ParseLine(std::string_view line);
    ImapParseEvent Fail(std::string text);
    ImapParseEvent ParseError();
    // Reads one string item (atom, quoted or literal) into target; kNeedMore
    // with literalPending_ set when a literal follows.
    bool ReadStringItem(std::string_view line, std::size_t& pos, std::string& target, bool& literal,
                        long long& literalSize);
    bool ExpectSeparator(std::string_view line, std::size_t& pos) const;
    State AfterFirstArgument() const;
    State AfterCommandName() const;
    void LogLine(std::string_view line);
    // The tag to answer an over-long line (its start) with: the command's
    // own, the line's first word when it is a tag, else "*".
    std::string RefusedLineTag(std::string_view line) const;
    // Logs a received line as the transcript may show it.
    void LogReceived(std::string_view line);
    // The line as the transcript shows it: LOGIN's password as "******".
    std::string MaskPassword(std::string_view line);

    std::uint64_t appendLimit_;
    ImapSessionState sessionState_ = ImapSessionState::kNotAuthenticated;
    std::function<void(std::string_view)> lineLog_;
    State state_ = State::kTag;
    ImapCommand command_;
    std::string reply_;
    std::string* literalTarget_ = nullptr;
    std::string restLiteral_;   // a literal inside the rest of a line, appended to arg2 as a quoted string
    std::uint64_t literalLeft_ = 0;
    bool nameRead_ = false;
    bool hideNextLine_ = false;   // the line after an AUTHENTICATE is not shown
    bool hiddenLine_ = false;     // the line being parsed is such a line
    bool authLineSeen_ = false;   // the first line after AUTHENTICATE was read
    bool logonLiteral_ = false;   // the line being parsed is a logon's that announces a literal
    bool verbOnly_ = false;       // the line was logged as its verb alone (see VerbOnlyLogged)
};

// Sequence sets. `IsInSequenceSet`: items split at ','; "a:b" in either
// order; '*' stands for highest (the largest number in the folder).
bool IsInSequenceSet(std::string_view set, std::uint32_t number, std::uint32_t highest);
// True when the text is a syntactically valid sequence set.
bool IsValidSequenceSet(std::string_view set);
// The ranges of a valid set, '*' read as highest, each lower end first,
// in order and apart (overlapping and touching items are joined): a number
// is in the set when one of them holds it. Read once per command, so that a
// walk through the whole folder does not read the set for every message.
using ImapSequenceRanges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
ImapSequenceRanges SequenceRanges(std::string_view set, std::uint32_t highest);
// Whether one of the ranges SequenceRanges gave holds number.
bool InSequenceRanges(const ImapSequenceRanges& ranges, std::uint32_t number);

// `ReadImapAtom`: the text up to a blank (or the end) from pos; pos moves past it.
std::string ReadImapAtom(std::string_view text, std::size_t& pos);
// `ReadImapString`: skips blanks, then a quoted string (quotes removed,
// backslash escapes resolved) or an atom; at most kImapStringTokenMax
// characters. Empty at the end of the text.
std::string ReadImapString(std::string_view text, std::size_t& pos);

// `MatchListPattern`: case-insensitive; '*' any run, '%' any run without '/'.
bool MatchListPattern(std::string_view pattern, std::string_view name);

}  // namespace qn
