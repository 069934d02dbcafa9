// Owns the text half of the SMTP server dialogue: cutting command lines out of
// the pending input (with the bound on a line's length), naming the verb,
// taking an address out of a MAIL, RCPT, VRFY or EXPN argument, the SIZE=
// parameter, completion with the session's domain, the gateway rewrite and
// the ETRN node. Used by SmtpServer (smtp_server.h) and the fuzz target.
// Pure functions on text: never reads settings, never sends or logs.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qn {

// A command line without its line end may hold this many characters (512
// with CR LF); a longer one is refused whole (500) and never parsed.
constexpr std::size_t kSmtpLineMax = 510;
// Addresses, HELO names and ETRN nodes are at most this long; a longer
// address is refused (501), a longer HELO name is cut.
constexpr std::size_t kSmtpAddressMax = 254;
// Room an address must leave when "@" and the domain are appended.
constexpr std::size_t kSmtpCompletionSlack = 10;
// The gateway rewrite works on at most this many characters.
constexpr std::size_t kSmtpGatewayRewriteMax = 5000;
// The verb is the line's first four characters.
constexpr std::size_t kSmtpVerbLength = 4;

enum class SmtpVerb {
    kXyzzy, kHelo, kEhlo, kMail, kRcpt, kVrfy, kExpn, kEtrn, kRset, kHelp, kNoop, kData, kTurn, kQuit,
    kContinuation,  // fourth character '-': dropped without a reply
    kUnknown,
};

struct SmtpCommand {
    SmtpVerb verb = SmtpVerb::kUnknown;
    std::string verbText;  // the first four characters, trailing blanks removed
    std::string argument;  // after the four verb characters, leading blanks removed
};

// The verb and argument of one line (no line end).
SmtpCommand ParseCommandLine(std::string_view line);
// Whether an upper-cased word is, whole, a command verb (QUIT among them).
bool IsSmtpVerbWord(std::string_view upperWord);

// Cuts complete command lines out of pending input. A line longer than
// kSmtpLineMax is reported once as overlong and the rest of it, up to its line
// feed, is skipped however many reads it spans.
class SmtpLineCutter {
public:
    enum class Kind { kNone, kLine, kOverlong };
    struct Result {
        Kind kind = Kind::kNone;
        std::string line;       // kLine: the line, cut at its first CR (no line end)
        bool bareLf = false;    // kLine: the line ended with LF alone
    };
    // Takes at most one line (or one overlong report) from the front of
    // buffer, erasing what it used. kNone: nothing complete yet (buffer kept,
    // or dropped while an overlong line is being skipped).
    Result Next(std::string& buffer);

private:
    bool skipping_ = false;
};

// The address of a MAIL (rcpt false) or RCPT (rcpt true) argument. A quoted
// local part ('"@') keeps its blanks.
std::string ParsePathArgument(std::string_view argument, bool rcpt);

// One ESMTP parameter after the path ("SIZE=100": keyword "SIZE", value "100").
struct EsmtpParameter {
    std::string keyword;
    std::string value;
};
// The parameters of a MAIL or RCPT argument: the blank-separated words after
// the path (its first '<' through the next '>'). A path without angle
// brackets has none.
std::vector<EsmtpParameter> ParseEsmtpParameters(std::string_view argument);
// The local part is "postmaster" (any case).
bool IsPostmasterAddress(std::string_view address);
// The address of a VRFY or EXPN argument ('<' and '>' only).
std::string ParseBracketArgument(std::string_view argument);
// Begins with '@' or holds two or more '@'.
bool IsRoutedAddress(std::string_view address);
// Appends "@" + domain to an address without '@' when the result leaves room
// (address + domain + kSmtpCompletionSlack <= kSmtpAddressMax); otherwise the
// address stays as it is.
std::string CompleteAddress(std::string_view address, std::string_view domain);
// The text after the first '@' (empty when none).
std::string_view DomainOf(std::string_view address);

// The value after "SIZE=" (case-sensitive) up to the first blank, trimmed;
// nullopt without the parameter. value: the decimal number (0 when not one;
// saturates instead of overflowing).
struct SizeParameter {
    std::string text;
    long long value = 0;
};
std::optional<SizeParameter> FindSizeParameter(std::string_view argument);

// name{gateway}@primary -> name@gateway when isGatewayDomain(gateway);
// anything else comes back unchanged.
std::string RewriteGatewayAddress(std::string_view address, std::string_view primaryDomain,
                                  const std::function<bool(std::string_view)>& isGatewayDomain);

// The node of an ETRN/QSND argument: after the first '<', before the last
// '>', without a leading '@'.
std::string ParseEtrnNode(std::string_view argument);
// A node names a domain: 1 to kEtrnNodeMax letters, digits, '-', '_' and
// '.'. Anything else never reaches the gateway file's lookups.
constexpr std::size_t kEtrnNodeMax = 253;
bool IsEtrnNode(std::string_view node);

}  // namespace qn
