/*
 * Fills "$...$" macros into text templates, for accounts and for messages, and delivers the result
 * as a string, a stream, an open descriptor or a work file. Template files of both kinds are read
 * with ReadLineLimited, and their plain lines end in Render, which asks a lookup for the values.
 * An account line first sends its included files to the output, then is rendered itself. A message
 * line goes through TemplateRun, which drops it, applies it to the message as a directive, expands
 * it as a block or renders it. Directives change the caller's message while rendering, so the
 * order of template lines matters.
 */
#include "server/delivery/templates.h"

#include <cctype>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string_view>
#include <vector>

#include "foundation/codecs.h"
#include "foundation/header_field.h"
#include "foundation/helpers.h"
#include "foundation/queue_names.h"
#include "foundation/rfc822.h"
#include "foundation/served_files.h"
#include "foundation/setup.h"
#include "platform/files.h"
#include "server/delivery/delivery_notices.h"

namespace qn {

namespace {

using Lookup = std::function<std::optional<std::string>(const std::string& upper, const std::string& raw)>;

// A value from a message or account never carries a line break into the output.
std::string Flatten(std::string v) {
    std::string out;
    out.reserve(v.size());
    for (char c : v)
        if (c != '\r' && c != '\n') out += c;
    return out;
}

// "\\" followed by three digits in the template's own text becomes that character.
std::string ApplyEscapes(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The sequence is five characters long (two backslashes, three digits), so i + 4 must
        // still be a valid index; a shorter tail is copied as it stands.
        if (text[i] == '\\' && i + 4 < text.size() && text[i + 1] == '\\' &&
            std::isdigit(static_cast<unsigned char>(text[i + 2])) &&
            std::isdigit(static_cast<unsigned char>(text[i + 3])) &&
            std::isdigit(static_cast<unsigned char>(text[i + 4]))) {
            // Two backslashes and 065 give 0 * 100 + 6 * 10 + 5 = 65, the letter A.
            const int code = (text[i + 2] - '0') * 100 + (text[i + 3] - '0') * 10 + (text[i + 4] - '0');
            // 000 would put a NUL into the text and 256 to 999 do not fit a byte: such a sequence
            // stays as typed, its first backslash copied below and the rest on the next rounds.
            if (code > 0 && code < 256) {
                out += static_cast<char>(code);
                // Four here and one from the loop pass the five characters.
                i += 4;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// One left-to-right pass: template text gets escapes, "$...$" known to
// lookup is replaced by its flattened value; inserted values are never rescanned.
std::string Render(std::string_view text, const Lookup& lookup, std::size_t maxLen) {
    std::string out;
    // Start of the template text not yet written. It is held back until a macro is replaced, so
    // that escapes are applied to template text and never to an inserted value.
    std::size_t literalStart = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '$') {
            // The nearest '$' closes the candidate. When the lookup does not know it, i moves on
            // by one character only, so its closing '$' can open the next: in "$5 $SUBJECT$" the
            // candidate "$5 $" fails and "$SUBJECT$" is still found.
            const std::size_t j = text.find('$', i + 1);
            if (j != std::string_view::npos) {
                std::string raw(text.substr(i, j - i + 1));
                std::string upper = raw;
                ToUpperAscii(upper);
                if (auto value = lookup(upper, raw)) {
                    out += ApplyEscapes(text.substr(literalStart, i - literalStart));
                    out += Flatten(*value);
                    i = j + 1;
                    literalStart = i;
                    continue;
                }
            }
        }
        ++i;
    }
    out += ApplyEscapes(text.substr(literalStart));
    // The limit is applied to the finished line, so the cut may fall inside an inserted value.
    if (out.size() > maxLen) out.resize(maxLen);
    return out;
}

// Takes off a whole run of trailing CR and LF characters, not just one.
std::string StripCr(std::string line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    return line;
}

// One line of at most limit characters: the rest of a longer line is read
// and dropped, never held (a message may be one line of many megabytes).
bool ReadLineLimited(std::istream& in, std::string& line, std::size_t limit) {
    line.clear();
    // Works on the buffer itself, one character at a time, and so has to keep the stream's state
    // bits by hand; callers loop until the result is false.
    std::streambuf* buf = in.rdbuf();
    if (!in.good() || !buf) {
        in.setstate(std::ios::failbit);
        return false;
    }
    bool any = false, cut = false;
    for (;;) {
        const int c = buf->sbumpc();
        if (c == std::char_traits<char>::eof()) {
            // A last line without a newline still counts: it sets eofbit alone and is returned,
            // and the next call fails at the good() test. With nothing read, failbit is set too,
            // as std::getline does.
            in.setstate(any ? std::ios::eofbit : std::ios::eofbit | std::ios::failbit);
            if (!any) return false;
            break;
        }
        any = true;
        if (c == '\n') break;
        // Holds one character more than limit, so that a CR just past the limit can still be
        // recognized as part of the line end. With limit 3, "abc" and CR LF is held as four
        // characters and comes out as "abc".
        if (line.size() <= limit) line.push_back(static_cast<char>(c));
        else cut = true;
    }
    // After a cut the held text ends in mid-line, so a CR at its end is content and not a line
    // end.
    if (!cut) line = StripCr(std::move(line));
    if (line.size() > limit) line.resize(limit);
    return true;
}

std::string PrimaryDomain(const DeliveryServices& s) { return s.setup ? s.setup->GetDomainName() : std::string(); }
std::string PrimaryIp(const DeliveryServices& s) { return s.setup ? s.setup->GetDomainIp(false) : std::string(); }
// Without a table of domain addresses, any domain gets the primary address.
std::string DomainIp(const DeliveryServices& s, const std::string& domain) {
    if (s.domainIps) return s.domainIps->DomainIp(domain);
    return PrimaryIp(s);
}

// A name without a space is all first word: find gives npos and substr then takes everything.
// LastWord gives "" for the same name, so "Ann" has a first name but no last name or last initial.
std::string FirstWord(const std::string& name) { return name.substr(0, name.find(' ')); }
std::string LastWord(const std::string& name) {
    const auto pos = name.rfind(' ');
    return pos == std::string::npos ? std::string() : name.substr(pos + 1);
}
std::string OnOff(char flag) { return flag ? "On" : "Off"; }

constexpr std::string_view kIncludeMacro = "$INCLUDE <";
// Lines of the outermost template run at depth 0 and those of a file it includes at depth 1; an
// include met at depth 8 is left out and logged.
constexpr int kIncludeDepthMax = 8;   // an include of an include ...: a file that includes itself ends here

}  // namespace

// ---- account macros ----

namespace {

// Declared ahead because the two functions call each other: a line may include a file, whose lines
// are expanded the same way.
std::string ExpandAccountFileInto(const DeliveryServices& s, const std::string& templatePath,
                                  const std::string& outputPath, const QN_UserRecord* account, int depth);

// An included file is read only when the administrator placed it: one of the
// files its [Files] keys name, or a file inside the folders it chose. The
// real path, or "" (logged) when it may not be read.
std::string IncludableFile(const DeliveryServices& s, const std::string& name) {
    if (!s.setup) return {};
    const std::string appDir = s.setup->AppDir();
    // Relative names are taken from the application directory. Both sides of the comparisons below
    // go through this, so different spellings of one file compare equal.
    auto real = [&appDir](const std::string& path) {
        return RegularFilePath(appDir, plat::ResolveNoCase(path[0] == '/' ? path : appDir + path));
    };
    const std::string wanted = real(name);
    // A name that leads to no regular file ends here without a log entry; the log line below is
    // for files that exist but were not placed by the administrator.
    if (wanted.empty()) return {};
    // An unset key is skipped, since real("") would resolve the application directory itself.
    for (const std::string& own : {s.setup->GetFilesHelpFile(), s.setup->GetFilesWelcomeFile(),
                                   s.setup->GetFilesAccountInfoFile()})
        if (!own.empty() && wanted == real(own)) return wanted;
    if (std::string served = ServedFileIn(ServedFolders(*s.setup), appDir, wanted); !served.empty()) return served;
    s.Log("[TEMPLATES] The included file <" + name +
          "> is not one the administrator placed ([Special] AttachmentFolders): it was left out");
    return {};
}

std::string ExpandAccountLine(const DeliveryServices& s, std::string line, const QN_UserRecord* a,
                              const std::string* outputFile, int depth) {
    const std::string appDir = s.setup ? s.setup->AppDir() : std::string();
    // The result nullopt leaves the macro in the line as typed, while an empty string removes it.
    // Values are read from the record at the moment of the call, so fields changed between two
    // expansions show up in the second.
    Lookup lookup = [&](const std::string& up, const std::string&) -> std::optional<std::string> {
        if (s.setup) {
            if (up == "$HELPFILE$") return plat::ResolveNoCase(appDir + s.setup->GetFilesHelpFile());
            if (up == "$WELCOMEFILE$") return plat::ResolveNoCase(appDir + s.setup->GetFilesWelcomeFile());
            if (up == "$ACCTINFOFILE$") return plat::ResolveNoCase(appDir + s.setup->GetFilesAccountInfoFile());
        }
        if (up == "$PRIMARYDOMAIN$") return PrimaryDomain(s);
        if (up == "$PRIMARYIP$") return PrimaryIp(s);
        // Without an account just the macros above are known; the account macros stay in the text.
        if (!a) return std::nullopt;
        const std::string full = a->FullName;
        // An account without this name of its own falls back to its full name.
        if (up == "$NTACCOUNTNAME$") return a->NtAccountName[0] ? std::string(a->NtAccountName) : full;
        if (up == "$USERNAME$") return full;
        if (up == "$USERFIRSTNAME$") return FirstWord(full);
        if (up == "$USERLASTNAME$") return LastWord(full);
        if (up == "$USERFIRSTINITIAL$") return full.substr(0, 1);
        if (up == "$USERLASTINITIAL$") return LastWord(full).substr(0, 1);
        if (up == "$DOMAIN$") return std::string(a->Domain);
        if (up == "$DOMAINIP$") return DomainIp(s, a->Domain);
        if (up == "$MAILBOX$") return std::string(a->Mailbox);
        if (up == "$MAILDIR$") return std::string(a->MailDir);
        // The folder name is appended directly, so MailDir has to end in '/' for this to be a path
        // below it.
        if (up == "$FILEDIR$") return std::string(a->MailDir) + "FILES/";
        if (up == "$POPPASSWORD$") return std::string(a->Password);
        if (up == "$FORWARDINGADDRESS$") return std::string(a->ForwardAddress);
        if (up == "$MAXMESSAGECOUNT$") return std::to_string(a->MaxMessageCount);
        if (up == "$MAXDISKSPACE$") return std::to_string(a->MaxDiskSpace);
        if (up == "$AUTODECODE$") return OnOff(a->AutoDecode);
        if (up == "$FORWARD$") return OnOff(a->IsForwarding);
        if (up == "$KEEPFORWARDEDMAIL$") return OnOff(a->KeepForwardedMail);
        if (up == "$REMOTECONTROL$") return OnOff(a->AllowChangeViaEmail);
        if (up == "$ALLOWACCESS$") return OnOff(a->AllowAccess);
        if (up == "$HIDEACCOUNT$") return OnOff(a->HideFromEveryone);
        if (up == "$ENCRYPTMAIL$") return OnOff(a->EncryptMail);
        return std::nullopt;
    };
    // "$INCLUDE <file>$": the file name may itself be a macro ("$HELPFILE$");
    // the include and everything up to the '$' after its '>' leave the line,
    // and the file, expanded the same way, goes into the output before it.
    for (std::size_t at; (at = FindTextNoCase(line, kIncludeMacro)) != npos;) {
        const std::size_t nameStart = at + kIncludeMacro.size();
        const std::size_t close = line.find('>', nameStart);
        if (close == std::string::npos) break;   // no file named: plain text
        const std::size_t dollar = line.find('$', close);
        const std::string name = Render(std::string_view(line).substr(nameStart, close - nameStart), lookup,
                                        kAccountLineMax);
        // In "See $INCLUDE <a.txt>$ end" the include starts at 4, '>' is at 19 and '$' at 20: 17
        // characters go and "See  end" remains. Without a '$' after the '>' the rest of the line
        // goes as well.
        line.erase(at, (dollar == std::string::npos ? line.size() : dollar + 1) - at);
        // A caller that wants a single string passes no output file: its includes vanish from the
        // line and no file is read.
        if (!outputFile || name.empty()) continue;
        if (depth >= kIncludeDepthMax) {
            s.Log("[TEMPLATES] The included file <" + name + "> is nested too deep: it was left out");
            continue;
        }
        if (const std::string file = IncludableFile(s, name); !file.empty())
            ExpandAccountFileInto(s, file, *outputFile, a, depth + 1);
    }
    // Rendering comes last, so the macros around an include are filled in after the included text
    // has reached the output file.
    return Render(line, lookup, kAccountLineMax);
}

std::string ExpandAccountFileInto(const DeliveryServices& s, const std::string& templatePath,
                                  const std::string& outputPath, const QN_UserRecord* account, int depth) {
    std::ifstream in(plat::ResolveNoCase(templatePath), std::ios::binary);
    // An empty result tells the caller that the template could not be opened; nothing has been
    // written then.
    if (!in) return {};
    std::string line;
    while (ReadLineLimited(in, line, kAccountTemplateLine - 1)) {
        if (!line.empty() && line[0] == '#') continue;
        // Must run before the output is opened below, because an include in this line appends to
        // the same file through a stream of its own. A line holding nothing but an include still
        // adds an empty line after the included text.
        const std::string expanded = ExpandAccountLine(s, line, account, &outputPath, depth);
        // Opened for append and closed again for each line, so the text of an include in the next
        // line lands after this one. Text already in the file stays: a caller that wants a fresh
        // file must remove the old one first.
        std::ofstream out(outputPath, std::ios::binary | std::ios::app);
        out << expanded << "\r\n";
    }
    return outputPath;
}

}  // namespace

std::string ExpandAccountMacros(const DeliveryServices& s, std::string line, const QN_UserRecord* a,
                                const std::string* outputFile) {
    return ExpandAccountLine(s, std::move(line), a, outputFile, 0);
}

std::string ExpandAccountTemplateFile(const DeliveryServices& s, const std::string& templatePath,
                                      const std::string& outputPath, const QN_UserRecord* account) {
    return ExpandAccountFileInto(s, templatePath, outputPath, account, 0);
}

// Fills the mailbox name, password and mail directory of an account from the configured patterns.
// The order counts: the fields are written one by one into the record the macros read, so
// "$MAILBOX$" in the root mail path gives the mailbox name set just before.
void ApplyAccountTemplates(const DeliveryServices& s, QN_UserRecord& account) {
    if (!s.setup) return;
    auto put = [](char* field, std::size_t size, const std::string& v) {
        // Cuts a value that is too long and still ends it with a NUL. The "%s" keeps a '%' in the
        // value from being read as a format.
        std::snprintf(field, size, "%s", v.c_str());
    };
    put(account.Mailbox, sizeof(account.Mailbox),
        ExpandAccountMacros(s, s.setup->GetMailboxName(), &account, nullptr));
    put(account.Password, sizeof(account.Password),
        ExpandAccountMacros(s, s.setup->GetPopPassword(), &account, nullptr));
    put(account.MailDir, sizeof(account.MailDir),
        ExpandAccountMacros(s, s.setup->GetRootMailPath(), &account, nullptr));
}

// ---- message templates ----

namespace {

// Ties a directive's name to the message setter that receives its rendered value.
struct Directive {
    std::string_view name;
    void (Rfc822::*set)(std::string_view);
};
// Kept out of the directive table because it sets no field of the message: the run remembers the
// value for its caller.
constexpr std::string_view kSetAttachment = "%SetAttachment%";
constexpr std::string_view kReturnPathField = "Return-Path:";

// A missing field reads as "", so its macro disappears from the line instead of staying as text.
std::string HeaderValue(const Rfc822& m, const std::string& name, bool address) {
    auto v = m.GetHeader(name, address);
    return v ? *v : std::string();
}

// The text of a file as a stream opened on it would read it: nullopt only
// when it cannot be opened (a folder opens, and reads as nothing).
std::optional<std::string> ReadOpened(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream all(std::ios::binary);
    // For an empty file this sets failbit on the string stream, which does no harm here: only the
    // collected text is taken from it.
    all << in.rdbuf();
    return std::move(all).str();
}

// The value of one "$...$" macro (upper case) of a message template, read
// from the message as it stands now: a directive above may have changed it.
std::optional<std::string> MessageMacro(const DeliveryServices& s, const Rfc822& m, const std::string& up) {
    if (up == "$ATTACHMENTCOUNT$") return std::to_string(m.GetAttachmentCount());
    if (up == "$DOMAIN$") return m.GetRecipientDomain();
    if (up == "$DOMAINIP$") return DomainIp(s, m.GetRecipientDomain());
    if (up == "$PRIMARYDOMAIN$") return PrimaryDomain(s);
    if (up == "$PRIMARYIP$") return PrimaryIp(s);
    if (up == "$SENDER$") return m.GetSender();
    if (up == "$SENDERMAILBOX$") return m.GetSenderMailbox();
    if (up == "$SENDERDOMAIN$") return m.GetSenderDomain();
    if (up == "$RECIPIENT$") return m.GetRecipient();
    if (up == "$RECIPIENTMAILBOX$") return m.GetRecipientMailbox();
    if (up == "$RECIPIENTDOMAIN$") return m.GetRecipientDomain();
    if (up == "$SUBJECT$") return m.GetSubject();
    if (up == "$MESSAGEID$") return m.GetMessageId();
    if (up == "$CONTENTTYPE$") return m.GetContentType();
    if (up == "$PARTBOUNDARY$") return m.GetBoundary();
    if (up == "$DATESTAMP$") return HeaderValue(m, "Date:", false);
    if (up == "$ACTUALTO$") return HeaderValue(m, "X-Actual-To:", true);
    if (up == "$ACTUALFROM$") return HeaderValue(m, "X-Actual-From:", true);
    // The setup is used without a test: RenderMessageTemplate has already returned when there is
    // none.
    if (up == "$PRODUCTID$") return s.setup->GetIdString();
    // Where an answer would go: the Reply-To field, or From when that is missing or empty.
    if (up == "$REPLYTO$") {
        std::string v = HeaderValue(m, "Reply-To:", false);
        return v.empty() ? HeaderValue(m, "From:", false) : v;
    }
    // "$HEADER:" is 8 characters and the closing '$' one more. "$HEADER:X-TEST$" has 15, so 15 - 9
    // = 6 characters from index 8 give "X-TEST", and the colon is added for the search. The name
    // arrives in upper case. "$HEADER:$" names no field and stays as text.
    if (up.rfind("$HEADER:", 0) == 0 && up.size() > 9) return HeaderValue(m, up.substr(8, up.size() - 9) + ":", false);
    return std::nullopt;
}

// One message going through a template, line by line: directives set the
// message's fields, block macros write the message's own lines, every other
// line is rendered with the macros filled in.
class TemplateRun {
public:
    // Setup, message, options and output are held by reference and must outlive the run; the
    // message text is shared and kept alive by it.
    TemplateRun(const DeliveryServices& s, Rfc822& m, const TemplateOptions& o,
                std::shared_ptr<const std::string> messageText, std::ostream& out)
        : s_(s), m_(m), o_(o), messageText_(std::move(messageText)), out_(out),
          macros_([this](const std::string& up, const std::string&) { return MessageMacro(s_, m_, up); }) {}
    // The macro lookup holds a pointer to this object, so a copy would read the macros of the run
    // it was copied from.
    TemplateRun(const TemplateRun&) = delete;
    TemplateRun& operator=(const TemplateRun&) = delete;

    // The HTML digest's anchor before the entry.
    void WriteAnchor() {
        if (o_.anchor > 0) out_ << "<a href=\"#top\">Back to top</a>\r\n<a name=\"" << o_.anchor << "\"></a>\r\n";
    }
    // The order of the tests decides what a line is: a comment first, then the hidden line, a
    // directive, a block macro, and plain text last. The first three write nothing, not even a
    // line end.
    void Line(const std::string& line) {
        if (!line.empty() && (line[0] == '#' || line[0] == ';')) return;
        if (line == kHideLine) return;
        if (ApplyDirective(line)) return;
        struct Block {
            std::string_view macro;
            bool (TemplateRun::*write)(const std::string& line, std::size_t at, std::size_t after);
        };
        // Of two on one line, the one earlier here is written.
        static constexpr Block kBlocks[] = {
            {"$HEADERS$", &TemplateRun::WriteHeaders},         {"$BODY-AS-TEXT$", &TemplateRun::WriteBodyAsText},
            {"$BODY$", &TemplateRun::WriteBody},               {"$ATTACHMENTS$", &TemplateRun::WriteAttachments},
            {"$ATTACHMENT(", &TemplateRun::WriteAttachment},
        };
        // The table's order decides, not the place in the line: "$BODY$ $HEADERS$" writes the
        // headers, and "$BODY$" stays in front of them as plain text because the ordinary lookup
        // does not know it.
        for (const Block& b : kBlocks) {
            const std::size_t at = FindTextNoCase(line, b.macro);
            if (at != npos) {
                // A writer that returns false has written nothing, so the line can still go out as
                // plain text below.
                if ((this->*b.write)(line, at, at + b.macro.size())) return;
                break;
            }
        }
        out_ << RenderText(line) << "\r\n";
    }
    const std::string& Attachment() const { return attachment_; }

private:
    // The length limit holds for one piece: the text before a block macro and the text after it
    // are limited separately.
    std::string RenderText(std::string_view text) const { return Render(text, macros_, kTemplateLineMax); }

    // The value of "name = value" (name in any case), rendered; nullopt for another line.
    std::optional<std::string> DirectiveValue(const std::string& line, std::string_view name) const {
        if (line.size() < name.size() || !EqualsNoCase(std::string_view(line).substr(0, name.size()), name))
            return std::nullopt;
        std::string_view rest = std::string_view(line).substr(name.size());
        // The '=' may follow the name directly or after one space. With two spaces the line is no
        // directive and is written out as text.
        if (!(rest.substr(0, 1) == "=" || rest.substr(0, 2) == " =")) return std::nullopt;
        // Rendered before the setter runs, so "%SetSubject% = Re: $SUBJECT$" builds on the old
        // subject, and the lines after it see the new one.
        std::string value = RenderText(rest.substr(rest.find('=') + 1));
        TrimSpace(value);
        return value;
    }

    bool ApplyDirective(const std::string& line) {
        static const Directive kDirectives[] = {
            {"%SetPartBoundary%", &Rfc822::SetBoundary}, {"%SetContentType%", &Rfc822::SetContentType},
            {"%SetMessageId%", &Rfc822::SetMessageId},   {"%SetReplyTo%", &Rfc822::SetReplyTo},
            {"%SetActualTo%", &Rfc822::SetActualTo},     {"%SetRecipient%", &Rfc822::SetRecipient},
            {"%SetSender%", &Rfc822::SetSender},         {"%SetSubject%", &Rfc822::SetSubject},
        };
        for (const auto& d : kDirectives) {
            if (auto v = DirectiveValue(line, d.name)) {
                (m_.*d.set)(*v);
                return true;
            }
        }
        if (auto v = DirectiveValue(line, kSetAttachment)) {
            // A later %SetAttachment% line replaces an earlier one.
            attachment_ = *v;
            return true;
        }
        return false;
    }

    // The message as the caller holds it, else its file read as it goes
    // (never whole: a message may be far larger than memory should hold); a
    // file that cannot be opened reads as nothing.
    std::unique_ptr<std::istream> MessageStream() {
        // Each call gives a new stream at the start of the message, so several blocks in one
        // template do not disturb each other. The stream reads the shared text without copying it;
        // messageText_ keeps that text alive.
        if (messageText_) return std::make_unique<TextStream>(std::string_view(*messageText_));
        return std::make_unique<std::ifstream>(m_.GetFilePath(), std::ios::binary);
    }

    // The message's header lines, each between the text before and after the macro.
    bool WriteHeaders(const std::string& line, std::size_t at, std::size_t after) {
        // Rendered once and reused for each header line, so their macros have the same values all
        // the way down.
        const std::string pre = RenderText(line.substr(0, at)), post = RenderText(line.substr(after));
        const auto messageIn = MessageStream();
        std::istream& min = *messageIn;
        std::string h;
        bool skippingField = false;   // continuation lines of a field left out
        while (ReadLineLimited(min, h, kTemplateLineMax - 1)) {
            while (!h.empty() && (h.back() == ' ' || h.back() == '\t')) h.pop_back();
            // The blank line that ends the header. Trailing blanks are already gone, so a line of
            // spaces alone ends it too, and is not taken for a continuation.
            if (h.empty()) break;
            const bool continuation = h[0] == ' ' || h[0] == '\t';
            // With stripX, "X-Info: a" followed by an indented "b" loses both lines; the next line
            // that starts a field clears the flag.
            if (continuation && skippingField) continue;
            skippingField = false;
            auto begins = [&](std::string_view p) {
                return !continuation && h.size() >= p.size() && EqualsNoCase(std::string_view(h).substr(0, p.size()), p);
            };
            if ((o_.stripX && begins("X-")) || (o_.stripFrom && begins(">from ")) ||
                (o_.dropReturnPath && begins(kReturnPathField))) {
                skippingField = true;   // its continuation lines go with it
                continue;
            }
            out_ << pre << h << post << "\r\n";
        }
        return true;
    }

    // The body's lines, each between the text before and after the macro.
    bool WriteBodyAsText(const std::string& line, std::size_t at, std::size_t after) {
        const std::string pre = RenderText(line.substr(0, at)), post = RenderText(line.substr(after));
        const auto messageIn = MessageStream();
        std::istream& min = *messageIn;
        const auto off = FindBodyOffset(min);
        // The search for the body may have run into the end of the data, and seekg does nothing
        // while failbit is set.
        min.clear();
        min.seekg(off);
        std::string b;
        while (ReadLineLimited(min, b, kTemplateLineMax - 1)) out_ << pre << b << post << "\r\n";
        return true;
    }

    // The body as it is (the rest of the line is dropped); in an HTML digest
    // its BODY tags are disarmed.
    bool WriteBody(const std::string& line, std::size_t at, std::size_t) {
        out_ << RenderText(line.substr(0, at));
        const auto messageIn = MessageStream();
        std::istream& min = *messageIn;
        const auto off = FindBodyOffset(min);
        // Needed before seekg for a message in which the search reached the end.
        min.clear();
        min.seekg(off);
        std::string buf(kTemplateBodyBlock, '\0');
        // A last block shorter than the buffer makes read() fail although it delivered data;
        // gcount() tells. The read after that delivers 0 characters and ends the loop.
        while (min.read(buf.data(), static_cast<std::streamsize>(buf.size())) || min.gcount() > 0) {
            std::string chunk(buf.data(), static_cast<std::size_t>(min.gcount()));
            if (o_.anchor > 0) {
                ReplaceAllNoCase(chunk, "<BODY", "<XODY", std::string::npos);
                ReplaceAllNoCase(chunk, "</BODY", "</XODY", std::string::npos);
            }
            out_ << chunk;
        }
        // No line end is added after the body: the next template line starts right where the body
        // stops.
        return true;
    }

    bool WriteAttachments(const std::string& line, std::size_t at, std::size_t after) {
        const std::string pre = RenderText(line.substr(0, at)), post = RenderText(line.substr(after));
        // Attachments are numbered from 1. A message without any writes nothing, so the text
        // around the macro disappears with it.
        for (std::size_t n = 1; n <= m_.GetAttachmentCount(); ++n)
            out_ << pre << Flatten(m_.GetAttachment(n)) << post << "\r\n";
        return true;
    }

    // "$ATTACHMENT(n)$"; without its closing ")$" the line is plain text.
    bool WriteAttachment(const std::string& line, std::size_t at, std::size_t after) {
        const std::size_t close = line.find(")$", at);
        if (close == npos) return false;
        // In "$ATTACHMENT(2)$" the macro's fixed part is 12 characters, so after is 12, close is
        // 13 and the one character between them is the number.
        const auto n = static_cast<std::size_t>(DecimalToInt(line.substr(after, close - after)));
        out_ << RenderText(line.substr(0, at)) << Flatten(m_.GetAttachment(n)) << RenderText(line.substr(close + 2))
             << "\r\n";
        return true;
    }

    const DeliveryServices& s_;
    // Not const: directives in the template change the caller's message.
    Rfc822& m_;
    const TemplateOptions& o_;
    std::shared_ptr<const std::string> messageText_;
    std::ostream& out_;
    const Lookup macros_;
    std::string attachment_;
};

}  // namespace

namespace {

// What a stream is given, written to a file in pieces (enciphered when asked,
// unless the text is enciphered already): a copy never holds the whole
// message in memory.
class FileSink final : public std::streambuf {
public:
    // The descriptor stays the caller's: it is not closed here. Nothing is written on destruction
    // either, so without Finish the buffered rest is lost.
    FileSink(int fd, bool encrypt) : fd_(fd), encrypt_(encrypt), buffer_(kBlock) {
        setp(buffer_.data(), buffer_.data() + buffer_.size());
    }
    // Writes what is still buffered: false (errno set) when any write failed.
    bool Finish() {
        // The encryptor's closing output must follow the last of the text, so this has to be the
        // final call on the sink.
        if (Drain() && encryptor_) Put(encryptor_->Finish());
        // The errno of the write that failed is put back, since calls made after it may have
        // changed the value.
        if (!ok_) errno = error_;
        return ok_;
    }

protected:
    int overflow(int c) override {
        // Returning eof makes the ostream set badbit, so the rest of the rendering is no longer
        // passed on to this sink.
        if (!Drain()) return traits_type::eof();
        if (c != traits_type::eof()) {
            *pptr() = static_cast<char>(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override { return Drain() ? 0 : -1; }

private:
    static constexpr std::size_t kBlock = 64 * 1024;

    bool Drain() {
        // The test for enciphered text below sees only the first piece drained. A flush in the
        // middle of the text would make that piece short, which is why the stream is flushed once,
        // at the end.
        const std::string_view data(pbase(), static_cast<std::size_t>(pptr() - pbase()));
        if (encrypt_) {
            // The first block is the whole text or longer than the mark.
            encrypt_ = false;
            if (!IsEncryptedMessage(data)) {
                encryptor_.emplace();
                // The mark goes out in clear ahead of the enciphered text; it is what identifies a
                // file as enciphered.
                Put(std::string(kEncryptedMessageMark) + "\n");
            }
        }
        if (ok_ && !data.empty()) {
            if (encryptor_) Put(encryptor_->Feed(data));
            else Put(data);
        }
        // The buffer is emptied after a failure too: that data is dropped, not tried again, and
        // ok_ keeps the failure for Finish.
        setp(buffer_.data(), buffer_.data() + buffer_.size());
        return ok_;
    }
    void Put(std::string_view data) {
        // After the first failure nothing more is written, so error_ keeps the first cause and no
        // later piece lands behind a gap.
        if (ok_ && !plat::WriteAll(fd_, data)) {
            ok_ = false;
            error_ = errno;
        }
    }

    int fd_;
    bool encrypt_;   // until the first block is seen
    std::vector<char> buffer_;
    std::optional<MessageEncryptor> encryptor_;
    bool ok_ = true;
    int error_ = 0;
};

}  // namespace

std::string MessageTemplatePath(const DeliveryServices& s, const std::string& templ, const TemplateOptions& o) {
    if (!s.setup) return {};
    // With formatName, templ is a bare name: "x" becomes "x.mbf" in the application directory.
    // Otherwise templ is itself the path.
    return plat::ResolveNoCase(o.formatName ? s.setup->AppDir() + templ + ".mbf" : templ);
}

bool RenderMessageTemplate(const DeliveryServices& s, Rfc822& m, const std::string& templ,
                           const TemplateOptions& o, std::string& outText, std::string* attachmentOut,
                           const TemplateTexts& texts) {
    // Collected apart from outText, so the caller's string is left alone when the template cannot
    // be read.
    std::ostringstream out(std::ios::binary);
    if (!RenderMessageTemplate(s, m, templ, o, out, attachmentOut, texts)) return false;
    outText = std::move(out).str();
    return true;
}

bool RenderMessageTemplate(const DeliveryServices& s, Rfc822& m, const std::string& templ,
                           const TemplateOptions& o, std::ostream& out, std::string* attachmentOut,
                           const TemplateTexts& texts) {
    // When the result is false, here or for a template that cannot be opened, nothing has been
    // written to out and the message is unchanged. True says nothing about the stream: the caller
    // checks its own writes.
    if (!s.setup) return false;
    std::shared_ptr<const std::string> templText = texts.templ;
    // Text handed in by the caller takes the place of the file, and templ is then not read from
    // disk.
    if (!templText) {
        std::optional<std::string> read = ReadOpened(MessageTemplatePath(s, templ, o));
        if (!read) return false;
        templText = std::make_shared<const std::string>(std::move(*read));
    }
    // Reads templText in place, so that text must live until the last line is done.
    TextStream tin(*templText);
    TemplateRun run(s, m, o, texts.message, out);
    run.WriteAnchor();
    std::string line;
    while (ReadLineLimited(tin, line, kTemplateLineMax - 1)) run.Line(line);
    if (attachmentOut) *attachmentOut = run.Attachment();
    return true;
}

RenderedFile RenderMessageTemplateToFile(const DeliveryServices& s, Rfc822& m, const std::string& templ,
                                         const TemplateOptions& o, int fd, std::string_view head, bool encrypt,
                                         const TemplateTexts& texts) {
    FileSink sink(fd, encrypt);
    std::ostream out(&sink);
    // The head passes through the same sink and is enciphered together with the text. It is
    // written before the template is looked up, so after NoTemplate the file may already hold it.
    out << head;
    const bool rendered = RenderMessageTemplate(s, m, templ, o, out, nullptr, texts);
    out.flush();
    // Called even when rendering failed or the stream went bad: the sink alone knows whether all
    // its writes succeeded.
    const bool written = sink.Finish();
    if (!rendered) return RenderedFile::NoTemplate;
    return written ? RenderedFile::Written : RenderedFile::WriteFailed;
}

namespace {

// A template's "%SetAttachment%" file, when the administrator placed it in
// one of its folders; else "" (logged): whoever wrote the template, the
// answer never carries another file of the server.
std::string ServedAttachment(const DeliveryServices& s, const std::string& templ, const std::string& attachment) {
    if (attachment.empty()) return {};
    std::string served = ServedFile(*s.setup, attachment);
    if (served.empty())
        s.Log("[TEMPLATES] The attachment <" + attachment + "> of <" + templ +
              "> is outside the folders the administrator chose ([Special] AttachmentFolders): it was not sent");
    return served;
}

}  // namespace

std::string ApplyMessageTemplate(const DeliveryServices& s, Rfc822& m, const std::string& templ,
                                 const TemplateOptions& o) {
    if (!s.setup) return {};
    // Taken before rendering, because a %SetReplyTo% line would replace it.
    const std::string entryReplyTo = m.GetReplyTo();
    const std::string inbound = s.setup->GetSmtpInbound();
    MakeDirPath(inbound);
    const std::string work = MakeQueueFileName(inbound, 50, "QN", ".WRK");
    if (work.empty()) return {};
    std::ofstream out(work, std::ios::binary | std::ios::trunc);
    if (!out) return {};
    // Noted now, since the message is pointed at the work file further down. Until then its path
    // must stay as it is: $HEADERS$ and $BODY$ read the source file while the work file grows.
    const std::string source = m.GetFilePath();
    std::string attachment;
    // Rendered straight into the work file: $BODY$ may be a very large message.
    if (!RenderMessageTemplate(s, m, templ, o, out, &attachment)) {
        out.close();
        std::remove(work.c_str());
        return {};
    }
    // Closed before anyone reads the file, so that the stream's buffered rest is in it.
    out.close();
    m.SetFilePath(work);

    if (o.spoolRaw) {
        RawSpec spec;
        // The answer goes back the way the message came: to its Reply-To or sender, from its
        // recipient. Apart from the Reply-To noted at entry, these values are read after
        // rendering, so the template's directives count.
        spec.to = (o.useEntryReplyTo && !entryReplyTo.empty()) ? entryReplyTo : m.GetSender();
        spec.from = m.GetRecipient();
        spec.replyTo = m.GetReplyTo();
        spec.subject = m.GetSubject();
        // The template's wish is checked here; a refused file leaves the field empty and the
        // answer is spooled without it.
        spec.attachment = ServedAttachment(s, templ, attachment);
        spec.bodyFile = work;
        spec.deleteBodyFile = true;
        if (o.autoReplied) spec.keywordLines.emplace_back("Header <Auto-Submitted: auto-replied>");
        // Spooling that failed has not taken over the work file, so it is removed here.
        if (SpoolRawMessage(s, spec).empty()) std::remove(work.c_str());
    }
    // Comes last, as the source is needed for rendering; the early returns above leave it in
    // place.
    if (!o.keepSource) std::remove(source.c_str());
    return work;
}

}  // namespace qn
