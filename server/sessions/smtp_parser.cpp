/*
 * Text moves through here in steps: the line cutter takes one line off the pending buffer,
 * ParseCommandLine splits it into a verb and an argument, and the remaining functions each read
 * one thing out of such an argument or out of an address. The only state kept between calls is the
 * cutter's skip flag, so one cutter must stay with one input stream. Malformed text is answered
 * with an empty, unchanged or partial result, a nullopt or an unknown verb, not with an error.
 */
#include "server/sessions/smtp_parser.h"

#include <array>
#include <climits>
#include <utility>

#include "foundation/helpers.h"

namespace qn {
namespace {

// The cast matters where char is signed: bytes from 0x80 up would be negative there, count as
// blanks and be trimmed off addresses.
bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= ' '; }

std::string_view TrimBlanksAndControls(std::string_view s) {
    while (!s.empty() && IsBlankOrControl(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlankOrControl(s.back())) s.remove_suffix(1);
    return s;
}

// The size must equal the number of entries. A larger one would add entries with an empty name and
// the enum's first value, and an empty verb could then match them.
constexpr std::array<std::pair<std::string_view, SmtpVerb>, 17> kVerbs{{
    {"XYZZ", SmtpVerb::kXyzzy}, {"HELO", SmtpVerb::kHelo}, {"EHLO", SmtpVerb::kEhlo},
    {"MAIL", SmtpVerb::kMail},  {"SEND", SmtpVerb::kMail}, {"SAML", SmtpVerb::kMail},
    {"SOML", SmtpVerb::kMail},  {"RCPT", SmtpVerb::kRcpt}, {"VRFY", SmtpVerb::kVrfy},
    {"EXPN", SmtpVerb::kExpn},  {"ETRN", SmtpVerb::kEtrn}, {"QSND", SmtpVerb::kEtrn},
    {"RSET", SmtpVerb::kRset},  {"HELP", SmtpVerb::kHelp}, {"NOOP", SmtpVerb::kNoop},
    {"DATA", SmtpVerb::kData},  {"TURN", SmtpVerb::kTurn},
}};

}  // namespace

// The comparison is case-sensitive, so the caller must upper-case first. XYZZY is spelled out
// because the table holds only its first four letters.
bool IsSmtpVerbWord(std::string_view upperWord) {
    if (upperWord == "QUIT" || upperWord == "XYZZY") return true;
    for (const auto& [name, v] : kVerbs)
        if (upperWord == name) return true;
    return false;
}

// The verb is cut by length, not at a blank: "MAILFROM:<a@b>" gives MAIL with the argument
// "FROM:<a@b>".
SmtpCommand ParseCommandLine(std::string_view line) {
    SmtpCommand cmd;
    std::string_view verb = line.substr(0, kSmtpVerbLength);
    // Tested before anything is stored, so a line such as "250-SIZE" comes back with empty
    // verbText and argument.
    if (verb.size() == kSmtpVerbLength && verb[3] == '-') {
        cmd.verb = SmtpVerb::kContinuation;
        return cmd;
    }
    while (!verb.empty() && verb.back() == ' ') verb.remove_suffix(1);
    cmd.verbText = verb;
    // substr throws when its start lies past the end, which a line of under four characters would
    // cause.
    std::string_view rest = line.size() > kSmtpVerbLength ? line.substr(kSmtpVerbLength) : std::string_view{};
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    cmd.argument = rest;
    if (EqualsNoCase(verb, "QUIT")) {
        cmd.verb = SmtpVerb::kQuit;
        return cmd;
    }
    for (const auto& [name, v] : kVerbs) {
        if (EqualsNoCase(verb, name)) {
            cmd.verb = v;
            return cmd;
        }
    }
    return cmd;
}

SmtpLineCutter::Result SmtpLineCutter::Next(std::string& buffer) {
    Result r;
    std::size_t lf = buffer.find('\n');
    if (skipping_) {
        if (lf == std::string::npos) {
            buffer.clear();
            return r;
        }
        // Only the tail of the overlong line goes; a complete line behind it is still delivered by
        // this same call.
        buffer.erase(0, lf + 1);
        skipping_ = false;
        lf = buffer.find('\n');
    }
    // Without an LF, 511 bytes may still be a legal line of 510 characters plus its CR, so the
    // overlong report starts at 512.
    if (lf == std::string::npos) {
        // No line end yet: wait, unless the line is already too long.
        if (buffer.size() > kSmtpLineMax + 1) {
            buffer.clear();
            skipping_ = true;
            r.kind = Kind::kOverlong;
        }
        return r;
    }
    // This view points into buffer, so the erase has to wait until the line has been copied into
    // the result.
    std::string_view line(buffer.data(), lf);
    r.bareLf = line.empty() || line.back() != '\r';
    if (!r.bareLf) line.remove_suffix(1);
    // The LF is already in the buffer here, so the erase below removes the whole line and no
    // skipping is needed.
    if (line.size() > kSmtpLineMax) {
        r.kind = Kind::kOverlong;
    } else {
        r.kind = Kind::kLine;
        r.line.assign(line.substr(0, line.find('\r')));
    }
    buffer.erase(0, lf + 1);
    return r;
}

// Taking the last '<' first means a '>' before it can't end the address: "x> <<a@b>>" gives "a@b".
// Without brackets the whole argument is returned.
std::string ParseBracketArgument(std::string_view argument) {
    std::string_view s = argument;
    if (auto lt = s.rfind('<'); lt != std::string_view::npos) s.remove_prefix(lt + 1);
    if (auto gt = s.find('>'); gt != std::string_view::npos) s = s.substr(0, gt);
    return std::string(s);
}

std::string ParsePathArgument(std::string_view argument, bool rcpt) {
    // Everything through the last '<', then cut at the first '>' of what is
    // left: the same as removing through each '<' and cutting at each last '>'.
    std::string s = ParseBracketArgument(argument);
    // With brackets this drops a source route, "@x,@y:a@b" becoming "a@b"; without them it drops
    // the "FROM:" or "TO:" prefix.
    if (auto colon = s.find(':'); colon != std::string::npos) s.erase(0, colon + 1);
    if (rcpt) {
        if (auto open = s.find('('); open != std::string::npos) {
            int depth = 0;
            std::size_t close = std::string::npos;
            // Counting depth removes nested comments as one: "a(b(c))d@x" becomes "ad@x". An
            // unclosed comment is removed through the end of the text.
            for (std::size_t i = open; i < s.size(); ++i) {
                if (s[i] == '(') ++depth;
                else if (s[i] == ')' && --depth == 0) {
                    close = i;
                    break;
                }
            }
            s.erase(open, close == std::string::npos ? std::string::npos : close - open + 1);
        }
    }
    s = std::string(TrimBlanksAndControls(s));
    if (auto blank = s.find(' '); blank != std::string::npos) {
        if (s.find("\"@") == std::string::npos) s.erase(0, blank + 1);
    }
    return s;
}

std::vector<EsmtpParameter> ParseEsmtpParameters(std::string_view argument) {
    std::vector<EsmtpParameter> out;
    std::size_t lt = argument.find('<');
    // A missing '<' leaves gt at npos too, so the one test below covers both brackets.
    std::size_t gt = lt == std::string_view::npos ? lt : argument.find('>', lt);
    if (gt == std::string_view::npos) return out;
    std::string_view rest = argument.substr(gt + 1);
    while (!rest.empty()) {
        std::size_t start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        std::string_view word = rest.substr(0, rest.find_first_of(" \t"));
        rest.remove_prefix(word.size());
        std::size_t eq = word.find('=');
        // Only the first '=' splits, so "A=b=c" has the value "b=c"; a word without '=' is all
        // keyword. Repeated keywords stay, in their order.
        out.push_back({std::string(word.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : std::string(word.substr(eq + 1))});
    }
    return out;
}

bool IsPostmasterAddress(std::string_view address) {
    return EqualsNoCase(address.substr(0, address.find('@')), "postmaster");
}

bool IsRoutedAddress(std::string_view address) {
    if (!address.empty() && address.front() == '@') return true;
    std::size_t first = address.find('@');
    return first != std::string_view::npos && address.find('@', first + 1) != std::string_view::npos;
}

// The '@' takes one character of the slack: address and domain may total 244, which makes a result
// of at most 245.
std::string CompleteAddress(std::string_view address, std::string_view domain) {
    std::string out(address);
    if (address.find('@') == std::string_view::npos &&
        address.size() + domain.size() + kSmtpCompletionSlack <= kSmtpAddressMax) {
        out += '@';
        out += domain;
    }
    return out;
}

// The result is a view into address and is valid only as long as that text is.
std::string_view DomainOf(std::string_view address) {
    std::size_t at = address.find('@');
    return at == std::string_view::npos ? std::string_view{} : address.substr(at + 1);
}

std::optional<SizeParameter> FindSizeParameter(std::string_view argument) {
    std::size_t p = argument.find("SIZE=");
    if (p == std::string_view::npos) return std::nullopt;
    std::string_view v = argument.substr(p + 5);
    v = v.substr(0, v.find(' '));
    v = TrimBlanksAndControls(v);
    SizeParameter out;
    out.text = v;
    for (char c : v) {
        if (c < '0' || c > '9') break;
        // Checked before multiplying: a value that passes can grow to 9223372036854775799 at most,
        // just under LLONG_MAX. Later digits are ignored once it saturates.
        if (out.value > (LLONG_MAX - 9) / 10) {
            out.value = LLONG_MAX;
            break;
        }
        out.value = out.value * 10 + (c - '0');
    }
    return out;
}

// With primary "p.org", "bob{gw}@p.org" becomes "bob@gw" if the callback accepts "gw". An empty
// callback means no rewrite, since calling it would throw.
std::string RewriteGatewayAddress(std::string_view address, std::string_view primaryDomain,
                                  const std::function<bool(std::string_view)>& isGatewayDomain) {
    std::string out(address);
    if (address.size() > kSmtpGatewayRewriteMax || !isGatewayDomain) return out;
    std::size_t firstAt = address.find('@');
    if (firstAt == std::string_view::npos || !EqualsNoCase(address.substr(firstAt + 1), primaryDomain)) return out;
    std::string_view local = address.substr(0, address.rfind('@'));
    std::size_t open = local.find('{');
    std::size_t close = local.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos || close <= open) return out;
    std::string_view gateway = local.substr(open + 1, close - open - 1);
    if (gateway.empty() || !isGatewayDomain(gateway)) return out;
    std::string rewritten(local.substr(0, local.rfind('{')));
    rewritten += '@';
    rewritten += gateway;
    return rewritten;
}

std::string ParseEtrnNode(std::string_view argument) {
    std::string_view s = argument;
    if (auto lt = s.find('<'); lt != std::string_view::npos) s.remove_prefix(lt + 1);
    if (auto gt = s.rfind('>'); gt != std::string_view::npos) s = s.substr(0, gt);
    s = TrimBlanksAndControls(s);
    if (!s.empty() && s.front() == '@') s.remove_prefix(1);
    // The cut leaves 254 characters, one more than IsEtrnNode accepts, so an overlong node is
    // still refused there and not shortened into a valid one.
    return std::string(s.substr(0, kSmtpAddressMax));
}

bool IsEtrnNode(std::string_view node) {
    if (node.empty() || node.size() > kEtrnNodeMax) return false;
    for (char c : node) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

}  // namespace qn
