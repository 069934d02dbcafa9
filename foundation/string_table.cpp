/*
 * Keeps numbered texts in a constant array, finds them by binary search, and formats texts
 * printf-style from arguments that carry their own kind. FormatText walks a format once, reads
 * each % specification into a Spec and takes the arguments in order. AppendPlain writes the simple
 * cases directly; what it refuses goes to Convert, which checks the argument's stored kind against
 * the conversion letter before FormatOne hands a value to snprintf. Marks such as $USERNAME$ mean
 * nothing here and pass through as plain text. No changeable state is kept between calls.
 */
#include "foundation/string_table.h"

#include <algorithm>
#include <charconv>
#include <array>
#include <cstdio>
#include <string>

namespace qn {

namespace {

// One numbered text. The view points at a string literal, which lives as long as the program, so a
// view handed out by ResString never goes stale.
struct Entry {
    int id;
    std::string_view text;
};

// Sorted by id. Texts carry their own line ends ("\n"); writers of text files
// turn them into CR LF.
constexpr Entry kTable[] = {
    // Queued message model and attachment extraction.
    {8470, "[RFC822] Parsing Message <%s>"},
    {8472, "[RFC822] Too many RECEIVED headers!"},
    {8473, "[RFC822] This message has been processed %d times.  The current maximum"},
    {8474, "[RFC822] hop count is set to %d.  Sending this message again would exceed"},
    {8475, "[RFC822] the maximum value you have configured."},
    {8476, "[RFC822] Message file doesn't contain a \"To:\" field."},
    {8477, "[RFC822] Decoding Base64/MIME: %s"},
    {8478, "[RFC822] Extracting 7bit: %s"},
    {8479, "[RFC822] Decoding failed! Can't create file: %s"},
    // Welcome file.
    {9000, "#Welcome file\n"},
    {9001, "Welcome $USERNAME$!\n\n"},
    {9002, "Your mail account on this server has been created. The details of the account\n"
           "and some help on using it follow.\n\n"},
    {9003, "$INCLUDE <$ACCTINFOFILE$>$\n"},
    {9004, "$INCLUDE <$HELPFILE$>$\n"},
    // Account information file.
    {9010, "Personal Information\n"},
    {9011, "--------------------\n"},
    {9012, "Name: $USERNAME$\n"},
    {9013, "Mailbox: $MAILBOX$\n"},
    {9014, "Domain: $DOMAIN$ ($DOMAINIP$)\n"},
    {9015, "Mail Directory: $MAILDIR$\nFile Directory: $FILEDIR$\n\n"},
    {9016, "Account Settings\n----------------\n"},
    {9017, "Forwarding Address: $FORWARDINGADDRESS$\nForward Mail: $FORWARD$\n"},
    {9018, "Keep Forwarded Mail: $KEEPFORWARDEDMAIL$\nDecode Attachments: $AUTODECODE$\n"},
    {9019, "Mailbox Access Allowed: $ALLOWACCESS$\nChange Settings by Mail: $REMOTECONTROL$\n"},
    {9020, "Hidden From Everyone List: $HIDEACCOUNT$\nEncrypt Mail: $ENCRYPTMAIL$\n\n"},
    {9021, "Quota Settings\n--------------\n"},
    {9022, "Maximum Message Count: $MAXMESSAGECOUNT$\n"},
    {9023, "Maximum Disk Space (kilobytes): $MAXDISKSPACE$\n"},
    // MIME type definitions.
    // Mailing-list file comment block.
    {9040, "# Mailing List Definition Table\n#\n# Lines beginning with # are comments\n"},
    {9041, "# Lines beginning with ; describe group properties:\n#\n"
           "# ; Subscriptions = Y (or N) - determines if subscription requests are honored\n"},
    {9042, "# ; Moderator = someone@example.com - the group is moderated by the specified maildrop\n"
           "# ; WelcomeFile = welcome.msg - new member welcome file\n#\n"},
    {9043, "# Subsequent lines list the addresses of all group members.  Member entries\n"
           "# need not specify a domain if the mailbox is local to this server.\n"},
    {9050, "[MimeTypes]\n"},
    {9051, "TXT=text/plain, Don't Encode\n"
           "JPG=image/jpeg, Encode\n"
           "GIF=image/gif, Encode\n"
           "BMP=image/bmp, Encode\n"
           "WAV=audio/basic, Encode\n"
           "H=c/headerfile, Don't Encode\n"
           "HPP=c++/headerfile, Don't Encode\n"
           "C=c/sourcefile, Don't Encode\n"
           "CPP=c++/sourcefile, Don't Encode\n"
           "EXE=application/octet-stream, Encode\n"
           "COM=application/octet-stream, Encode\n"
           "MSG=message/rfc822, Don't Encode\n"
           "QN=message/rfc822, Don't Encode\n"},
    // Mailbox format files.
    {9060, "# RFC822 mailbox format\n# Version 2.0\n"},
    {9061, "$HEADERS$\n\n"},
    {9062, "$BODY$\n"},
    {9065, "# DIGEST mailbox format, Version 1.2\n# Digest format after RFC 1153\n"},
    {9066, "Date: $HEADER:DATE$\nFrom: $HEADER:FROM$\nSubject: $SUBJECT$\n\n"},
    {9067, "$BODY$\n\n------------------------------\n\n"},
    // Alias table header.
    {9070, "# Alias Translation Table\n#\n# Note: Lines beginning with # are comments\n# Create entries of the form:\n"},
    {9071, "# Aliased Address = Real Address\n# Examples:\n#\n"},
    {9072, "#  postmaster@example.com = admin@example.com\n#  info@example.com = sales@example.com\n#  *@old-example.com = *@example.com\n"},
    {9073, "#\n# Note: Be sure to use complete email addresses!\n\n"},
    // Header translation table header.
    {9080, "# Header Translation Table\n#\n# Note: Lines beginning with # are comments\n# Create entries of the form:\n"},
    {9081, "# Original Text = New Text\n# Examples:\n#\n"},
    {9082, "# @mail.example.com = @example.com\n# original text = new text\n"},
    {9083, "#\n# Don't use '=' chars in your text or there will be errors.\n\n"},
    // Priority mail table header.
    {9090, "# Priority Mail Header Table\n#\n# Note: Lines beginning with # are comments\n"},
    {9091, "# Create entries of the form:\n# Header = Value\n"},
    {9092, "# Examples:\n#\n# X-MSMail-Priority = High\n"},
    {9093, "#\n\n"},
    // Priority mail exception table header.
    {9095, "# Priority Mail Exception Table\n#\n# Note: Lines beginning with # are comments\n"},
    {9096, "# Create entries of the form:\n# Header = Value\n"},
    {9097, "# Examples:\n#\n# From = newsletter@example.com\n"},
    {9098, "#\n\n"},
    // IP shield header.
    {9110, "# IP Shielding File\n#\n"},
    {9111, "# Note: Lines beginning with # are comments\n# Each entry names a domain and an IP address range allowed to send mail for it:\n"},
    {9112, "#   Domain Name, IP Address Range\n# The '*' wildcard stands for any number in one part of an address.\n"},
    {9113, "# Examples:\n#   example.com, 192.168.0.*\n#   example.org, 10.1.*.*\n\n"},
    // Exception table header.
    {9120, "# Exception Table\n#\n# Note: Lines beginning with # are comments\n# Create entries of the form:\n#\n"},
    {9121, "# Value\n#\n# Examples:\n#\n"},
    {9122, "# someone@example.com\n# <20000101120000.1234@example.com>\n"},
    {9123, "#\n\n"},
    // String-list file header.
    {9125, "# This file contains string values used by Quillon.  You can add or remove\n"},
    {9126, "# strings from this file with a text editor if needed.\n"},
    {9127, "#\n"},
    {9128, "# Lines beginning with # are considered comments.\n\n"},
    // Relay exception header.
    {9130, "# Relay Exception Database\n#\n# Note: Lines beginning with # are comments\n"},
    {9131, "# Mail is relayed for trusted domains and for clients at trusted IP addresses.\n"},
    {9132, "# A trusted domain is a line with the domain name, for example:\n#   example.com\n"},
    {9133, "# A trusted IP address begins with '%', '*' matches any number in its place, for example:\n#   %192.168.0.*\n\n"},
    // List authentication header.
    {9135, "# List Authentication Database\n#\n# This file lists authentication strings used by the mailing list engine.\n"
           "# When lists are configured to confirm subscribe/unsubscribe commands,\n"},
    {9136, "# this file is automatically updated by Quillon as subscribe/unsubscribe\n# commands are processed.\n\n"},
    // Refusal notification script.
    {9140, "# Message refusal notification\n"
           "# Lines beginning with # are comments.\n#\n"},
    {9141, "Dear $SENDER$,\n\n"
           "Your message about \"$SUBJECT$\" was not delivered. Either the address it was\n"
           "sent to is suppressed, or the account it came from may send local mail only.\n\n"},
    {9142, "Postmaster\n$DOMAIN$\n\n"},
    {9143, "%SetSubject% = Message refused: $SUBJECT$\n%SetReplyTo% = Postmaster@$DOMAIN$\n"},
    // Roundfetch file header.
    {9150, "# Roundfetch Settings\n#\n# Note: Lines beginning with # are comments\n#\n"},
    {9151, "# This file lists pop hosts and addresses that will be polled for waiting mail\n"
           "# at each scheduled queue run.  The Entries in this file take the following form:\n#\n"},
    {9152, "# Email Address, Host, UserName, Password, Enabled (yes/no), Remove Mail (yes/no)\n#\n"
           "# Example:\n#\n"},
    {9153, "# jsmith@example.com, pop.example.net, jsmith, secret, Yes, Yes\n\n"},
    // IP cache header.
    {9170, "# IP Cache Table\n#\n# Note: Lines beginning with # are comments\n"},
    {9171, "# Create entries of the form:\n# Domain Name = IP Number for [XX] more minutes.\n"},
    {9172, "# Examples:\n# mail.example.com = 192.0.2.10 for 10 more minutes.\n"
           "# mx.example.net = 198.51.100.7 for 7200 more minutes.\n"},
    {9173, "#\n\n"},
    // MX cache header.
    {9175, "# MX Cache Table\n#\n# Note: Lines beginning with # are comments\n"},
    {9176, "# Create entries of the form:\n# domain precedence mxhost\n"},
    {9177, "# Example:\n# example.com 10 mail.example.com\n#\n"},
    {9178, "# The table is held in memory: changes take effect after a restart\n"
           "# or when the semaphore file MXCACHE.SEM is found.\n\n"},
    // No-cache header.
    {9180, "# No-Cache Table\n#\n# Note: Lines beginning with # are comments\n"},
    {9181, "# This file lists domain names and IP numbers that are never cached.\n"},
    {9182, "# Create one entry per line. Examples:\n# example.com\n# 192.0.2.10\n"},
    {9183, "#\n\n"},
    // Permanent delivery failure notice.
    {9210, "The attached message had PERMANENT fatal delivery errors!\n\n"},
    {9211, "After one or more unsuccessful delivery attempts the attached message has\n"
           "been removed from the mail queue on this server.\n\n"},
    {9212, "The number and frequency of delivery attempts are set by the administrator\n"
           "of this server.\n\n"},
    {9213, "YOUR MESSAGE WAS NOT DELIVERED!\n"},
    // Transient delivery warning.
    {9220, "The attached message had transient non-fatal delivery errors.\n\n"},
    {9221, "This server will continue to try to deliver the message. You will be\n"
           "notified if the message cannot be delivered in the end.\n\n"},
    {9222, "THIS IS A WARNING MESSAGE ONLY - YOU DO NOT NEED TO RESEND YOUR MESSAGE!\n\n"},
    {9223, "The delivery errors follow.\n"},
    // Return receipt.
    {9250, "This is a delivery confirmation for your message $MESSAGEID$.\n\n"},
    {9251, "Recipient: $RECIPIENT$\nSender: $SENDER$\nSubject: $SUBJECT$\n"},
    {9252, "Delivered: $DATESTAMP$ at $DOMAIN$\n\n"},
    {9253, "%SetRecipient% = Mailer-Daemon@$DOMAIN$\n%SetSubject% = Delivery confirmation: $SUBJECT$\n"},
    // No command reply.
    {9260, "Your message $MESSAGEID$ of $DATESTAMP$\n"},
    {9261, "to this server held no valid command.\n\n"},
    {9262, "Send the word HELP to $SENDER$'s server account to get a list of commands.\n"},
    {9265, "There is no user by that name at this server.\n"},
    // Spam blocker host list.
    {9270, "# Spam Blocker Database\n#\n# Note: Lines beginning with # are comments\n"},
    {9271, "# Create entries of the form:\n# host, message\n"
           "# The message may hold $IP$, which stands for the client's address.\n#\n"},
    {9272, "# Example (commented out):\n# dnsbl.example.org, $IP$ is listed by dnsbl.example.org\n\n"},
    {9273, "zen.spamhaus.org, Mail from $IP$ refused, see https://www.spamhaus.org/query/ip/$IP$\n"
           "bl.spamcop.net, Mail from $IP$ refused, see https://www.spamcop.net/bl.shtml?$IP$\n"
           "b.barracudacentral.org, Mail from $IP$ refused, listed by b.barracudacentral.org\n"},
    // Spam blocker exceptions.
    {9275, "# Spam Blocker Exception Database\n#\n# This file lists IP addresses that are except from Spam Blocker lookups.\n"},
    {9276, "# All local IP's should be part of this file as well as 127.0.0.1.  Also\n"
           "# include any IP you might find blacklisted by mistake.\n#\n"},
    {9277, "# Each blacklist operator's web pages tell how to ask for an address to be removed.\n\n"},
};

// Runs at compile time through the static_assert below. The comparison is >= and not >, so two
// entries with the same id fail just as a wrong order does.
constexpr bool IsSorted() {
    for (std::size_t i = 1; i < std::size(kTable); ++i) {
        if (kTable[i - 1].id >= kTable[i].id) return false;
    }
    return true;
}
// ResString searches by halving, which finds an entry only in an ordered table. A new entry put in
// the wrong place, or one that reuses an id, therefore stops the build instead of making a text
// unreachable at run time.
static_assert(IsSorted(), "string table ids must be strictly increasing");

// One conversion specification of a format text.
struct Spec {
    // Flag characters in the order they were read, repeats included. FormatText collects them and
    // may add a '-' for a negative '*' width.
    std::string flags;
    // -1 means that none was given, which differs from 0: "%.0f" rounds to a whole number, while
    // "%f" without a precision prints six decimals. FormatOne writes out only values of 0 and
    // above.
    int width = -1;
    int precision = -1;
    char conv = 0;
};

// Tries the kinds one after another. The variant has four, so once the three tests above the last
// line have failed only a double is left and std::get does not throw.
std::string ArgAsText(const FormatArg& arg) {
    if (const auto* s = std::get_if<std::string_view>(&arg)) return std::string(*s);
    if (const auto* i = std::get_if<long long>(&arg)) return std::to_string(*i);
    if (const auto* u = std::get_if<unsigned long long>(&arg)) return std::to_string(*u);
    return std::to_string(std::get<double>(arg));
}

// snprintf with a specification built here from checked parts only.
template <typename T>
std::string FormatOne(const Spec& spec, const char* lengthMod, char conv, T value) {
    // Rebuilds the specification from its parts: flags "-", width 8, precision 3 and conversion
    // 's' give "%-8.3s". The compiler's format checks are switched off below, so the caller must
    // pass a lengthMod and conv that fit T exactly; a mismatch would make snprintf read the value
    // as the wrong type.
    std::string f = "%" + spec.flags;
    if (spec.width >= 0) f += std::to_string(spec.width);
    if (spec.precision >= 0) f += "." + std::to_string(spec.precision);
    f += lengthMod;
    f += conv;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    // The first pass has no buffer and only returns the length the text will need, so there is no
    // fixed limit on the output.
    const int n = std::snprintf(nullptr, 0, f.c_str(), value);
    // A negative result is a formatting error and 0 is an empty text; both give an empty string.
    if (n <= 0) return {};
    // One character more than the text, because snprintf also writes a closing NUL. The resize
    // after the second pass takes it off again, so it does not end up inside the caller's output.
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), f.c_str(), value);
#pragma GCC diagnostic pop
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Returns from inside the switch when the argument's kind suits the letter, and otherwise breaks
// out to the text path at the end. Each new case must keep to this: FormatOne may only be reached
// with a value that has been tested for its kind.
std::string Convert(const Spec& spec, const FormatArg* arg) {
    // Stands in when the format asks for more arguments than were passed. An empty text fits no
    // numeric case, so "%5d" without an argument comes out as five blanks.
    static const FormatArg kMissing = std::string_view();
    const FormatArg& a = arg ? *arg : kMissing;
    switch (spec.conv) {
    case 'd':
    case 'i':
        if (const auto* i = std::get_if<long long>(&a)) return FormatOne(spec, "ll", 'd', *i);
        // An unsigned value is printed with 'u' even under %d, so one above the signed range keeps
        // its size and does not turn negative.
        if (const auto* u = std::get_if<unsigned long long>(&a)) return FormatOne(spec, "ll", 'u', *u);
        break;
    case 'u':
    case 'x':
    case 'X':
    case 'o':
        // These conversions take an unsigned value, so a negative one wraps around first: with a
        // 64-bit long long, -1 under %x gives sixteen f's.
        if (const auto* i = std::get_if<long long>(&a))
            return FormatOne(spec, "ll", spec.conv, static_cast<unsigned long long>(*i));
        if (const auto* u = std::get_if<unsigned long long>(&a)) return FormatOne(spec, "ll", spec.conv, *u);
        break;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
        if (const auto* d = std::get_if<double>(&a)) return FormatOne(spec, "", spec.conv, *d);
        // A signed integer is widened to double, so 3 under "%.1f" prints "3.0". Passing it on as
        // an integer would make snprintf fetch an argument of the wrong type.
        if (const auto* i = std::get_if<long long>(&a)) return FormatOne(spec, "", spec.conv, static_cast<double>(*i));
        break;
    case 'c':
        // A signed integer is taken as a character code, so 65 gives "A". An unsigned one is not
        // handled in this case and comes out as its digits.
        if (const auto* i = std::get_if<long long>(&a)) return FormatOne(spec, "", 'c', static_cast<int>(*i));
        if (const auto* s = std::get_if<std::string_view>(&a)) {
            // Only the first character of a text is used. The emptiness test has to come first,
            // since an empty view has no element 0 to read.
            return s->empty() ? std::string() : FormatOne(spec, "", 'c', static_cast<int>((*s)[0]));
        }
        break;
    default:
        break;
    }
    // %s, and any conversion whose argument is of another kind: the argument as text.
    const std::string text = ArgAsText(a);
    // Works on a copy and keeps only '-', because C leaves '0' and '#' undefined for %s. Width and
    // precision stay in force: "%-6.3s" with "abcdef" gives "abc" and three blanks.
    Spec s = spec;
    s.flags.erase(std::remove_if(s.flags.begin(), s.flags.end(), [](char c) { return c != '-'; }), s.flags.end());
    // The text is a std::string and not the argument's view because %s needs a closing NUL, which
    // a view does not promise. It is a named local, so the pointer stays valid during both
    // snprintf passes.
    return FormatOne(s, "", 's', text.c_str());
}

// The plain %s, %d and %i (no flags, width or precision), which nearly every
// text uses: appended as snprintf would write them, without building a format
// for it. False: not one of those.
bool AppendPlain(std::string& out, const Spec& spec, const FormatArg* arg) {
    // Any flag, width or precision needs padding or cutting, which is left to Convert. Each return
    // of false comes before anything is appended, so the caller can fall back without writing a
    // value twice.
    if (!spec.flags.empty() || spec.width >= 0 || spec.precision >= 0) return false;
    static const FormatArg kMissing = std::string_view();
    const FormatArg& a = arg ? *arg : kMissing;
    // Room for the longest 64-bit numbers, which take 20 characters: 18446744073709551615, or a
    // minus sign and 19 digits. That is why the error code of to_chars is not looked at. No NUL is
    // written; r.ptr marks the end.
    char buf[24];
    std::to_chars_result r{};
    if (const auto* i = std::get_if<long long>(&a)) {
        // %u, %x and the like are refused here even without flags, since a negative value must
        // first be turned into an unsigned one by Convert.
        if (spec.conv != 's' && spec.conv != 'd' && spec.conv != 'i') return false;
        r = std::to_chars(buf, buf + sizeof buf, *i);
    } else if (const auto* u = std::get_if<unsigned long long>(&a)) {
        if (spec.conv != 's' && spec.conv != 'd' && spec.conv != 'i') return false;
        r = std::to_chars(buf, buf + sizeof buf, *u);
    } else if (const auto* sv = std::get_if<std::string_view>(&a); sv && spec.conv == 's') {
        // Convert cuts at the same place because it passes a C string, so both paths give the same
        // result. Without a NUL, find returns npos and substr takes the whole view. A missing
        // argument is an empty view and adds nothing.
        out.append(sv->substr(0, sv->find('\0')));   // %s ends at a NUL
        return true;
    } else {
        // Doubles, and texts under a letter other than 's', end up here.
        return false;
    }
    out.append(buf, r.ptr);
    return true;
}

}  // namespace

// lower_bound gives the first entry whose id is not below the one asked for, so an unknown id
// lands on its neighbour: 8471 stops at 8472 and is turned down by the id test. An id above the
// last entry gives the end, which must be tested before it is dereferenced.
std::string_view ResString(int id) {
    const auto it = std::lower_bound(std::begin(kTable), std::end(kTable), id,
                                     [](const Entry& e, int value) { return e.id < value; });
    if (it == std::end(kTable) || it->id != id) return {};
    return it->text;
}

// Copies without formatting, so percent signs, as in "%SetSubject%", stay as they are, and the
// length limit of FormatResString does not apply.
std::string LoadResString(int id) { return std::string(ResString(id)); }

std::string FormatText(std::string_view fmt, const FormatArg* args, std::size_t count) {
    std::string out;
    std::size_t next = 0;
    // Hands out the arguments strictly in order and gives null once they run out; next never
    // passes count, so nothing beyond the array is read.
    auto take = [&]() -> const FormatArg* { return next < count ? &args[next++] : nullptr; };
    // Reads the value for a '*'. An argument that is not a signed integer is used up all the same
    // and counts as 0. The clamp keeps a huge value from asking for a huge output, and lets the
    // caller negate the result without overflow.
    auto takeInt = [&]() -> int {
        const FormatArg* a = take();
        if (a == nullptr) return 0;
        if (const auto* i = std::get_if<long long>(a)) return static_cast<int>(std::clamp<long long>(*i, -4096, 4096));
        return 0;
    };
    out.reserve(fmt.size() + 32);
    // The loop itself adds one to i, so each branch leaves i on the last character it has dealt
    // with and not on the next one.
    for (std::size_t i = 0; i < fmt.size(); ++i) {
        if (fmt[i] != '%') {
            // Plain text up to the next '%' goes over whole.
            const std::size_t percent = std::min(fmt.find('%', i), fmt.size());
            // fmt[i] is not a '%', so percent is at least i + 1: the piece is never empty and
            // percent - 1 cannot fall below i. Without another '%', min turns npos into the end of
            // the text.
            out.append(fmt.substr(i, percent - i));
            i = percent - 1;
            continue;
        }
        std::size_t j = i + 1;
        // "%%" becomes one percent sign and uses up no argument. A single '%' at the very end
        // fails the length test, falls through, and is copied by the check for unknown
        // conversions.
        if (j < fmt.size() && fmt[j] == '%') {
            out += '%';
            i = j;
            continue;
        }
        // A leading '0' is taken as a flag before the width is read, so "%08d" gives flags "0" and
        // width 8.
        Spec spec;
        while (j < fmt.size() && std::string_view("-+ #0").find(fmt[j]) != std::string_view::npos) spec.flags += fmt[j++];
        if (j < fmt.size() && fmt[j] == '*') {
            spec.width = takeInt();
            // As in printf, a negative '*' width means left alignment: -6 becomes the flag '-' and
            // width 6.
            if (spec.width < 0) {
                spec.flags += '-';
                spec.width = -spec.width;
            }
            ++j;
        } else {
            // The width starts at -1, so max lifts it to 0 for the first digit: "12" goes from -1
            // to 1 to 12. Capping at each digit keeps the product small, at most 4096 * 10 + 9,
            // however many digits follow. Without digits it stays -1.
            for (; j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9'; ++j)
                spec.width = std::min(4096, std::max(spec.width, 0) * 10 + (fmt[j] - '0'));
        }
        if (j < fmt.size() && fmt[j] == '.') {
            ++j;
            // Set before any digit is read, because a '.' with nothing behind it means precision 0
            // and not "none given".
            spec.precision = 0;
            if (j < fmt.size() && fmt[j] == '*') {
                spec.precision = std::max(0, takeInt());
                ++j;
            } else {
                for (; j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9'; ++j)
                    spec.precision = std::min(4096, spec.precision * 10 + (fmt[j] - '0'));
            }
        }
        while (j < fmt.size() && std::string_view("hlLqjzt").find(fmt[j]) != std::string_view::npos) ++j;
        // Length modifiers were skipped and not stored: the argument knows its own kind, so "%ld"
        // and "%d" give the same result. This test also catches a format that ends in the middle
        // of a specification.
        if (j >= fmt.size() || std::string_view("diuxXoeEfFgGcs").find(fmt[j]) == std::string_view::npos) {
            // Copies only up to j, so the character that broke the specification is looked at
            // again: in "%5%d" the "%5" is copied and "%d" still converts. Arguments already taken
            // for a '*' are not given back.
            out.append(fmt.substr(i, j - i));  // not a conversion: copied as it stands
            i = j - 1;
            continue;
        }
        spec.conv = fmt[j];
        // Taken after the '*' arguments, which gives printf's order: width, precision, value.
        const FormatArg* arg = take();
        if (!AppendPlain(out, spec, arg)) out += Convert(spec, arg);
        i = j;
    }
    return out;
}

}  // namespace qn
