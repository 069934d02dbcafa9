#include "server/sessions/smtp_replies.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "platform/ini.h"

namespace qn {
namespace {

struct StoredText {
    int id;
    std::string_view text;
};

// Sorted by id (looked up by binary search).
constexpr std::array kReplyTable = {
    StoredText{552, " Message size exceeds fixed maximum message size"},
    StoredText{7000, " %s ESMTP service ready [%d] using %s"},
    StoredText{7002, " %s Hello %s, pleased to meet you"},
    StoredText{7003, "-%s Hello %s, ESMTP hello!"},
    StoredText{7004, " <%s>, Sender ok"},
    StoredText{7005, " Domain %s does not accept mail from %s"},
    StoredText{7006, " <%s>, Recipient ok"},
    StoredText{7008, " <%s>, Recipient ok (alias for %s)"},
    StoredText{7010, " Enter mail, end with <CRLF>.<CRLF>"},
    StoredText{7011, " See ya in cyberspace"},
    StoredText{7012, " What? I don't understand that."},
    StoredText{7013, " Ok, message saved"},
    StoredText{7014, " <%s>, Recipient unknown"},
    StoredText{7015, " Sorry, try later.  Can't create temporary mail file. :("},
    StoredText{7016, " RSET?  Well, OK."},
    StoredText{7017, " Why is there an NOOP instruction?"},
    StoredText{7018, " Yeah, I know that one.  He (or she) is %s <%s>."},
    StoredText{7019, " <%s>?  Never heard of 'em."},
    StoredText{7022, " <%s>?  There's no mailing list here by that name."},
    StoredText{7024, " Hey!  I don't let remote systems TURN on me."},
    StoredText{7025, " Help system currently inactive."},
    StoredText{7026, "-%s <%s>"},
    StoredText{7027, " %s <%s>"},
    StoredText{7028, "HELO %s"},
    StoredText{7029, "MAIL From:<%s>"},
    StoredText{7030, "RCPT To:<%s>"},
    StoredText{7031, "DATA"},
    StoredText{7032, "QUIT"},
    StoredText{7034, " Unexpected command or sequence of commands."},
    StoredText{7035, "-VRFY"},
    StoredText{7036, "-EXPN"},
    StoredText{7037, " Sorry, SMTP server too busy right now (%d).  Try again later."},
    StoredText{7038, "SMTP session successful, %ld bytes transferred."},
    StoredText{7039, "SMTP session abnormally terminated, %ld bytes transferred."},
    StoredText{7044, " This server does not accept routed mail.  MAIL and RCPT must contain a single address "
                     "with no routing data."},
    StoredText{7046, " Node <%s> does not store mail here"},
    StoredText{7047, " Your IP address <%s> does not have access to node <%s>"},
    StoredText{7048, " No messages waiting for node <%s>"},
    StoredText{7049, "-ETRN"},
    StoredText{7050, " <%d> pending messages for node <%s> started"},
    StoredText{7051, " Unable to queue message for node <%s>: Internal processing error"},
    StoredText{7052, " This server configured to NOT honor EHLO at present."},
    StoredText{7053, " Sorry, <%s> is not allowed access from your location"},
    StoredText{7054, " SIZE"},
    StoredText{7055, " <%s>, Sender unknown"},
    StoredText{7057, " Invalid syntax"},
    StoredText{7058, "EHLO %s"},
    StoredText{7059, "MAIL From:<%s> SIZE=%ld"},
    StoredText{7060, " <%s>, Sender must first check for new mail"},
    StoredText{7061, " VRFY command is not active"},
    StoredText{7062, " <%s>, Sender ok (alias for %s)"},
    // Replies the standard asks for where the texts above fit no more.
    StoredText{7063, " 5.7.1 <%s>, Relaying denied"},
    StoredText{7064, " Cannot VRFY user, but will accept message and attempt delivery"},
    StoredText{7065, " MAIL FROM/RCPT TO parameters not recognized or not implemented"},
    StoredText{7066, " EHLO needs the client's domain"},
    StoredText{7067, " Line too long"},
    StoredText{7068, " Insufficient system storage.  Try again later."},
    StoredText{7069, " Too many connections from your address (%d).  Try again later."},
    StoredText{7070, " 4.3.0 <%s>, Local accounts unavailable.  Try again later."},
    StoredText{7071, " Too many connections without a message from your address (%d).  Try again later."},
    StoredText{7072, " %s Idle session closed to make room for other clients."},
    StoredText{7073, " %s Too many commands without mail, closing connection."},
};

// Ids that [Custom-SMTP] may not replace: the EHLO capability lines, and two
// ids the table does not carry but that stay fixed should they ever be added.
constexpr std::array kFixedIds = {7035, 7036, 7040, 7054, 7056};

// The next placeholder of a stored text ("%s", "%d" or "%ld") from cursor
// on, which moves past it; empty when there is none.
std::string_view NextPlaceholder(std::string_view stored, std::size_t& cursor) {
    for (std::size_t i = cursor; i < stored.size(); ++i) {
        if (stored[i] != '%') continue;
        std::size_t len = 1;
        if (i + len < stored.size() && stored[i + len] == 'l') ++len;
        if (i + len < stored.size() && (stored[i + len] == 's' || stored[i + len] == 'd')) {
            cursor = i + len + 1;
            return stored.substr(i, len + 1);
        }
    }
    cursor = stored.size();
    return {};
}

void AppendArg(std::string& out, const ReplyArg& arg) {
    if (const auto* n = std::get_if<long long>(&arg)) {
        AppendSignedDecimal(out, *n);
        return;
    }
    std::string_view s = std::get<std::string_view>(arg);
    out.append(s.substr(0, kReplyArgMax));
}

// Appends text filled with args. Only the placeholders of `stored` ("%s",
// "%d", "%ld"), in their order, are recognised in `text`; any other '%' is
// copied. Missing arguments leave their placeholder empty; extra ones are
// unused. CR and LF from arguments become blanks (a reply is one line), and
// what is appended is cut to kReplyTextMax characters.
void AppendFilled(std::string& out, std::string_view text, std::string_view stored,
                  std::initializer_list<ReplyArg> args) {
    const std::size_t base = out.size();
    std::size_t cursor = 0;
    std::string_view wanted = NextPlaceholder(stored, cursor);
    std::size_t next = 0;  // index of the next placeholder (and argument)
    std::size_t i = 0;
    // The filled text's first kReplyTextMax characters: nothing past them is made.
    while (i < text.size() && out.size() - base < kReplyTextMax) {
        const std::size_t percent = text.find('%', i);
        const std::size_t plainEnd = percent == std::string_view::npos ? text.size() : percent;
        out.append(text.substr(i, std::min(plainEnd - i, kReplyTextMax - (out.size() - base))));
        i = plainEnd;
        if (i >= text.size() || out.size() - base >= kReplyTextMax) break;
        if (!wanted.empty() && text.substr(i, wanted.size()) == wanted) {
            if (next < args.size()) AppendArg(out, *(args.begin() + next));
            i += wanted.size();
            ++next;
            wanted = NextPlaceholder(stored, cursor);
        } else {
            out += '%';
            ++i;
        }
    }
    if (out.size() - base > kReplyTextMax) out.resize(base + kReplyTextMax);
    char* const end = out.data() + out.size();
    for (const char breaker : {'\r', '\n'})
        for (char* p = out.data() + base; (p = static_cast<char*>(std::memchr(p, breaker, static_cast<std::size_t>(end - p))));)
            *p++ = ' ';
}

// The [Custom-SMTP] value for id, through find(section, key), when the id
// may be replaced and the key exists: the text used instead of the stored one.
template <class Find>
std::optional<std::string> CustomReplyText(int id, Find&& find) {
    if (!IsCustomizableReply(id)) return std::nullopt;
    std::string key;
    AppendDecimal(key, static_cast<unsigned long>(id), 0);
    return find(kCustomSmtpSection, key);
}

template <class Find>
std::string FormatReply(int id, int code, std::initializer_list<ReplyArg> args, Find&& find) {
    std::string line;
    line.reserve(96);
    if (code != 0) AppendSignedDecimal(line, code);
    if (std::optional<std::string_view> stored = StoredReplyText(id)) {
        // Read in place: the stored text is not copied.
        const std::optional<std::string> custom = CustomReplyText(id, find);
        const std::string_view text = custom ? std::string_view(*custom) : *stored;
        AppendFilled(line, text.substr(0, kReplyTextRead - 1), *stored, args);
    }
    if (line.size() > kReplyLineMax - 2) line.resize(kReplyLineMax - 2);
    line += "\r\n";
    return line;
}

}  // namespace

std::optional<std::string_view> StoredReplyText(int id) {
    auto it = std::lower_bound(kReplyTable.begin(), kReplyTable.end(), id,
                               [](const StoredText& t, int v) { return t.id < v; });
    if (it == kReplyTable.end() || it->id != id) return std::nullopt;
    return it->text;
}

bool IsCustomizableReply(int id) {
    return std::find(kFixedIds.begin(), kFixedIds.end(), id) == kFixedIds.end();
}

std::string FormatSmtpReply(const std::string& iniPath, int id, int code, std::initializer_list<ReplyArg> args) {
    return FormatReply(id, code, args, [&](std::string_view section, std::string_view key) -> std::optional<std::string> {
        if (iniPath.empty()) return std::nullopt;
        return plat::IniFind(iniPath, section, key);
    });
}

std::string FormatSmtpReply(const Setup& setup, int id, int code, std::initializer_list<ReplyArg> args) {
    return FormatReply(id, code, args,
                       [&](std::string_view section, std::string_view key) { return setup.FindMain(section, key); });
}

std::string FormatSmtpText(const Setup* setup, int id, std::initializer_list<ReplyArg> args) {
    std::string line = setup ? FormatSmtpReply(*setup, id, 0, args) : FormatSmtpReply(std::string(), id, 0, args);
    line.resize(line.size() - 2);
    return line;
}

}  // namespace qn
