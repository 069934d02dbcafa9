// The content filter's action operations: deleting, copying and moving the
// message, the rewrites (headers, attachments, signature, footers) and the
// notes. Every rewrite reads the whole file, changes only the bytes its
// action is about and puts the result in place through the atomic replace,
// so a failed rewrite leaves the message exactly as it was.
#include <algorithm>
#include <cstdio>
#include <cerrno>

#include "foundation/dates.h"
#include "foundation/header_field.h"
#include "foundation/helpers.h"
#include "foundation/queue_names.h"
#include "foundation/route_file.h"
#include "platform/files.h"
#include "server/filter/sifter_mime.h"
#include "server/filter/sifter_run.h"

namespace qn {

namespace {

// Only the owner may read or write what the filter creates; lock files, copies, notes and
// rewritten messages all get this mode.
constexpr unsigned kMailMode = 0600;
inline constexpr std::string_view kFilterLockText = " ";
inline constexpr std::string_view kCopyOfMessage = "$COPYOFMESSAGE$";
inline constexpr std::string_view kInclude = "$INCLUDE:";


// Keeps a value on one line of a header or note. A macro that expands to "a\r\nb" comes out as
// "ab"; left alone, the break would start a new field or end the header early.
std::string NoLineBreaks(std::string s) {
    s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n'; }), s.end());
    return s;
}

// The range is half open, and to <= from gives an empty view, so callers can add a piece that may
// not be there without testing first. With to > from, from must not lie beyond the end, because
// substr would throw. The view points into bytes, which has to outlive it.
std::string_view Slice(std::string_view bytes, std::size_t from, std::size_t to) {
    return to > from ? bytes.substr(from, to - from) : std::string_view();
}

// Looks for '\n' alone, so CRLF and bare LF both count. An empty view answers false; callers for
// whom empty means "nothing to finish" test that themselves.
bool EndsWithLineEnd(std::string_view s) { return !s.empty() && s.back() == '\n'; }

// A new file name in dir with its lock companion created; empty when either fails.
std::string NewLockedName(const std::string& dir, std::string_view prefix, std::string_view extension) {
    MakeDirPath(dir);
    const std::string name = MakeQueueFileName(dir, kFilteredPriority, prefix, extension);
    // The lock is made before the file it guards, so a queue run that respects locks does not pick
    // up a half-written message. Whoever gets a name back must call Unlock on every way out,
    // failures included.
    if (name.empty() || !plat::CreateExclusive(ReplaceExtension(name, ".lck"), kFilterLockText, kMailMode))
        return {};
    return name;
}

void Unlock(const std::string& name) { std::remove(ReplaceExtension(name, ".lck").c_str()); }

// ---- attachments -------------------------------------------------------------

// The entity's bytes with every multipart/mixed or multipart/related reduced
// to its first part (and its closing delimiter); everything else unchanged.
std::string StripAttachments(std::string_view bytes, const MimeEntity& e, std::string_view eol) {
    // A leaf, or a multipart in which no part was found, is copied byte for byte. Past this line
    // there is at least one part, which the use of delimiters[0] below depends on.
    if (!e.IsMultipart() || e.parts.empty()) return std::string(Slice(bytes, e.start, e.end));
    std::string out(Slice(bytes, e.start, e.delimiters[0].breakStart));
    // Two parts are required, so delimiters[1] exists in the branch below. Other multiparts, such
    // as multipart/alternative, keep all their parts, but each part is still searched for a mixed
    // or related one inside it.
    const bool trim = (e.type == "multipart/mixed" || e.type == "multipart/related") && e.parts.size() > 1;
    if (trim) {
        const MimeDelimiter& d0 = e.delimiters[0];
        const MimeDelimiter& d1 = e.delimiters[1];
        out += Slice(bytes, d0.breakStart, d0.lineEnd);
        out += StripAttachments(bytes, e.parts[0], eol);
        // The line break before a delimiter belongs to the delimiter and not to the part, so the
        // one before the second delimiter is reused for the closing one. With boundary "b" the
        // result is "--b", the first part, a line break and "--b--"; the later parts and the
        // epilogue are dropped.
        std::string_view lineBreak = Slice(bytes, d1.breakStart, d1.lineStart);
        out += lineBreak.empty() ? eol : lineBreak;
        out += "--" + e.boundary + "--";
        out += eol;
        return out;
    }
    std::size_t part = 0;
    // Delimiters and parts advance together: each delimiter that does not close is followed by the
    // next part. If the closing delimiter is absent, the output simply ends after the last part.
    for (const MimeDelimiter& d : e.delimiters) {
        out += Slice(bytes, d.breakStart, d.lineEnd);
        if (d.closing) {
            out += Slice(bytes, d.lineEnd, e.end);   // epilogue
            break;
        }
        if (part < e.parts.size()) out += StripAttachments(bytes, e.parts[part++], eol);
    }
    return out;
}

// ---- footers -----------------------------------------------------------------

struct Insertion {
    // An offset into the original bytes, not into the output, so several insertions can be planned
    // without correcting one for the length of another.
    std::size_t at;
    std::string text;
};

// Walks the entity tree and records where footer text has to go, without changing a byte;
// AddFooter applies the list afterwards. bytes and eol are views, so the message text must stay
// alive as long as the plan.
struct FooterPlan {
    std::string_view bytes;
    std::string_view eol;
    std::vector<std::string> plain, html;   // footer lines without line ends
    std::vector<Insertion> insertions;

    std::string Lines(const std::vector<std::string>& lines, bool qp) const {
        std::string out;
        for (const std::string& l : lines) {
            // Each line is encoded by itself and its line end is added raw. Encoded along with the
            // text, the line end would become the characters =0D=0A and no longer end the line.
            out += qp ? QuotedPrintableLine(l) : l;
            out += eol;
        }
        return out;
    }

    bool PlaceLeaf(const MimeEntity& e, bool topLevel) {
        // Readable text put into a base64 body would spoil its decoding, so such a part is
        // refused. The false lets Place try the next part.
        if (e.attachment || e.encoding == "base64") return false;
        const bool qp = e.encoding == "quoted-printable";
        // A part without a Content-Type is plain text by the MIME rules.
        const std::string type = e.type.empty() ? "text/plain" : e.type;
        if (type == "text/plain") {
            std::string block;
            // With footer "F", a top-level body "Hi" without a line end becomes "Hi", an empty
            // line, "F" and another empty line. Inside a multipart the block ends after the line
            // end of "F", and the break of the next delimiter follows it.
            if (topLevel) {
                // Appended at the end: the last line keeps its bytes and gets its line end.
                if (!EndsWithLineEnd(Slice(bytes, e.start, e.end))) block += eol;
                block += eol;
                block += Lines(plain, qp);
                block += eol;
            } else {
                // Before the line end that belongs to the next delimiter.
                block += eol;
                block += eol;
                block += Lines(plain, qp);
            }
            insertions.push_back({e.end, block});
            return true;
        }
        if (type == "text/html") {
            const std::size_t at = FindTextNoCase(Slice(bytes, e.bodyStart, e.end), "</body>");
            if (at == npos) return false;   // no place for an HTML footer: the part stays as it is
            std::string block(eol);
            block += "<BR>";
            block += eol;
            block += Lines(html, qp);
            // The search began at bodyStart, so its result has to be moved to a file offset: a hit
            // at 50 in a body that starts at 200 is inserted at 250.
            insertions.push_back({e.bodyStart + at, block});
            return true;
        }
        return false;
    }

    bool Place(const MimeEntity& e, bool topLevel) {
        if (!e.IsMultipart()) return PlaceLeaf(e, topLevel);
        if (e.type == "multipart/alternative") {
            bool any = false;
            // A mail reader shows just one of the alternatives, so each of them gets the footer.
            // Place stands to the left of || on purpose; the other way round, the first success
            // would keep the remaining parts from being visited.
            for (const MimeEntity& p : e.parts) any = Place(p, false) || any;
            return any;
        }
        for (const MimeEntity& p : e.parts) {
            if (p.attachment) continue;
            // In other multiparts the first part that accepts the footer ends the search, so the
            // text appears once and not under every part.
            if (Place(p, false)) return true;
        }
        return false;
    }
};

}  // namespace

std::string QuotedPrintableLine(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    std::size_t column = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::string piece;
        const bool last = i + 1 == text.size();
        // A blank or tab may stand as it is except at the end of the line, where mail systems may
        // strip it. "a=b " becomes "a=3Db=20".
        if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last)) {
            piece.assign(1, static_cast<char>(c));
        } else {
            piece = {'=', hex[c >> 4], hex[c & 15]};
        }
        // 75 characters plus the "=" of the soft break make the 76 that quoted-printable allows.
        // The test comes before the piece is added, so a triple like =C3 is not split: at column
        // 73 it would reach 76, and the break goes first.
        if (column + piece.size() > 75) {
            out += "=\r\n";
            column = 0;
        }
        out += piece;
        column += piece.size();
    }
    return out;
}

bool FilterRun::Rewrite(const std::string& bytes) {
    if (plat::AtomicReplace(message_.path, bytes, true, kMailMode)) return true;
    // Execute looks at this flag after the action and adds the report line about a failed rewrite.
    rewriteFailed_ = true;
    return false;
}

bool FilterRun::DeleteMessage() {
    // The message goes first. If it cannot be removed, the route file has not been touched and the
    // two still belong together.
    if (std::remove(message_.path.c_str()) != 0) return false;
    // RunActions tests this flag before every action, so nothing further is tried on a file that
    // is gone.
    message_.deleted = true;
    // A route file without its message would only linger in the queue.
    const std::string route = plat::ResolveNoCase(RouteFilePath(message_.path));
    if (plat::FileExistsAt(route)) std::remove(route.c_str());
    return true;
}

bool FilterRun::CopyMessageTo(const std::string& address) {
    const auto bytes = plat::ReadFile(message_.path);
    if (!bytes) return false;
    const std::string_view b(*bytes);
    const std::string_view eol = LineEndOf(b);
    // The copy is built from the file on disk, so it carries the rewrites of earlier actions. b
    // and the fields refer to *bytes, which must stay alive until out is complete.
    const MimeEntity top = ParseMimeEntity(b, 0, b.size(), kMimeDepthMax);
    const std::string deliverTo = "X-Quillon-Deliver-To: " + NoLineBreaks(address) + std::string(eol);
    std::string out;
    bool replaced = false;
    for (const MimeField& f : top.fields) {
        if (EqualsNoCase(f.name, "Content-Disposition-To") || EqualsNoCase(f.name, "Return-Receipt-To")) continue;
        if (EqualsNoCase(f.name, "X-Quillon-Deliver-To")) {
            // The new address takes the place of the first such field and later ones are dropped,
            // so the copy names exactly one recipient.
            if (!replaced) out += deliverTo;
            replaced = true;
            continue;
        }
        out += Slice(b, f.start, f.end);
        if (!EndsWithLineEnd(out)) out += eol;
    }
    if (!replaced) out += deliverTo;
    // This is the empty line between header and body. It is written here because the body slice
    // starts at bodyStart, behind the original one.
    out += eol;
    out += Slice(b, top.bodyStart, b.size());

    // A copy for an address served here goes to the local queue, any other to the remote queue.
    const bool local = settings_->env.isLocalDomain && settings_->env.isLocalDomain(address);
    const std::string& dir = local ? settings_->localQ : settings_->remoteQ;
    const std::string name = NewLockedName(dir, kFilteredPrefix, ".msg");
    if (name.empty()) return false;
    const bool ok = plat::AtomicReplace(name, out, true, kMailMode);
    // The lock goes only after the text is in place, and before the queue run is requested, so
    // that run finds the copy free.
    Unlock(name);
    if (ok && settings_->env.requestQueueRun) settings_->env.requestQueueRun();
    return ok;
}

bool FilterRun::MoveToBadQueue() {
    const std::string name = NewLockedName(settings_->badMessages, kFilteredPrefix, ".msg");
    if (name.empty()) return false;
    bool ok = std::rename(message_.path.c_str(), name.c_str()) == 0;
    // rename cannot cross file systems and reports EXDEV; only then is the message copied and the
    // original removed. errno has to be read before another call can change it.
    if (!ok && errno == EXDEV) ok = CopyQueueFile(message_.path, name, kCopyMove) > 0;
    Unlock(name);
    if (ok) message_.deleted = true;
    return ok;
}

bool FilterRun::AddHeader(const ActionClass& a) {
    const std::vector<std::string> items = a.Items();
    if (items.size() < 2) return true;   // nothing to add; the message stays as it is
    const auto bytes = plat::ReadFile(message_.path);
    // The assignment yields true, so this one line sets the flag and returns false. The other
    // rewrites use the same form.
    if (!bytes) return !(rewriteFailed_ = true);
    const std::string_view b(*bytes);
    const std::string_view eol = LineEndOf(b);
    const MimeEntity top = ParseMimeEntity(b, 0, b.size(), kMimeDepthMax);
    std::string line = NoLineBreaks(items[0]) + ": " + NoLineBreaks(ExpandMacros(items[1]));
    // The new field goes behind the last existing one. Items "X-Tag" and "$SUBJECT$" with the
    // subject "Hi" add the line "X-Tag: Hi"; the empty line and the body follow from headerEnd on,
    // unchanged.
    std::string out(Slice(b, 0, top.headerEnd));
    if (!out.empty() && !EndsWithLineEnd(out)) out += eol;
    out += line;
    out += eol;
    out += Slice(b, top.headerEnd, b.size());
    return Rewrite(out);
}

bool FilterRun::RemoveHeader(const ActionClass& a) {
    const std::vector<std::string> items = a.Items();
    const std::string name = items.empty() ? std::string() : items[0];
    // An empty name would be a prefix of every field and would take out the whole header.
    if (name.empty()) return false;
    const auto bytes = plat::ReadFile(message_.path);
    if (!bytes) return !(rewriteFailed_ = true);
    const std::string_view b(*bytes);
    const MimeEntity top = ParseMimeEntity(b, 0, b.size(), kMimeDepthMax);
    std::string out;
    std::size_t copied = 0;
    bool removed = false;
    for (const MimeField& f : top.fields) {
        // The item is compared with the start of the raw field, so "X-Tag" also matches
        // "X-Tag-Level: 5", while "X-Tag:" does not.
        if (!HasPrefixNoCase(Slice(b, f.start, f.end), name)) continue;
        out += Slice(b, copied, f.start);
        // copied marks how far the original has been dealt with. If the field from 20 to 50 goes,
        // bytes 0 to 20 are written, copied becomes 50, and the tail is taken from there.
        copied = f.end;
        removed = true;
    }
    if (!removed) return true;
    out += Slice(b, copied, b.size());
    return Rewrite(out);
}

bool FilterRun::RemoveAttachments() {
    const auto bytes = plat::ReadFile(message_.path);
    if (!bytes) return !(rewriteFailed_ = true);
    const std::string_view b(*bytes);
    const std::string out = StripAttachments(b, ParseMime(b), LineEndOf(b));
    // A message with nothing to strip compares equal and is not written again.
    return out == b || Rewrite(out);
}

bool FilterRun::RemoveSignature() {
    const auto bytes = plat::ReadFile(message_.path);
    if (!bytes) return !(rewriteFailed_ = true);
    const std::string_view b(*bytes);
    const std::string_view eol = LineEndOf(b);
    const MimeEntity top = ParseMime(b);
    if (top.type != "multipart/signed" || top.parts.empty()) return false;
    // In multipart/signed the first part is the signed content and the signature follows it. The
    // result makes that content the message itself, under the outer header fields.
    const MimeEntity& content = top.parts[0];
    const bool innerEncoding = content.Field("Content-Transfer-Encoding") != nullptr;
    std::string out;
    for (const MimeField& f : top.fields) {
        if (EqualsNoCase(f.name, "Content-Type")) {
            // The signed content's own header takes the place of the signed type.
            out += Slice(b, content.start, content.headerEnd);
            if (!out.empty() && !EndsWithLineEnd(out)) out += eol;
            continue;
        }
        // The content brings its own transfer encoding, and keeping the outer field as well would
        // leave two of them in one header.
        if (innerEncoding && EqualsNoCase(f.name, "Content-Transfer-Encoding")) continue;
        out += Slice(b, f.start, f.end);
        if (!EndsWithLineEnd(out)) out += eol;
    }
    out += eol;
    const std::string_view body = Slice(b, content.bodyStart, content.end);
    out += body;
    // The line end before the next delimiter was not part of the content, so the last body line
    // may need one now.
    if (!body.empty() && !EndsWithLineEnd(body)) out += eol;
    return Rewrite(out);
}

static std::vector<std::string> FooterLines(const FilterRun& run, const std::vector<std::string>& items, bool html,
                                     const std::string& appDir) {
    std::vector<std::string> lines;
    const std::string end = html ? "<BR>" : "";
    for (const std::string& item : items) {
        const std::size_t at = item.find(kInclude);
        // An item without an include and one whose include lacks the closing dollar both leave
        // close at npos, and both are treated as ordinary text.
        const std::size_t close = at == std::string::npos ? at : item.find('$', at + kInclude.size());
        if (close == std::string::npos) {
            lines.push_back(run.ExpandMacros(item) + end);
            continue;
        }
        // "$INCLUDE:<file>$": the item's own text as written, then the file's lines.
        std::string file = item.substr(at + kInclude.size(), close - at - kInclude.size());
        if (!file.empty() && file[0] != '/') file = appDir + file;
        std::string text = item.substr(0, at) + " " + item.substr(close + 1);
        TrimSpace(text);
        if (!text.empty()) lines.push_back(text);
        const auto content = plat::ReadFile(file);
        // An unreadable file is passed over; the item's own text has already been added and stays.
        if (!content) continue;
        std::string_view rest(*content);
        while (!rest.empty()) {
            const std::size_t nl = rest.find('\n');
            std::string_view line = rest.substr(0, nl);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            lines.push_back(run.ExpandMacros(line));
            // Without a further '\n' the rest is used up, which ends the loop. A file "a\nb\n"
            // gives the two lines "a" and "b" and no empty third one.
            rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        }
        lines.push_back(end);
    }
    return lines;
}

bool FilterRun::AddFooter(const ActionClass& a) {
    const auto bytes = plat::ReadFile(message_.path);
    if (!bytes) return !(rewriteFailed_ = true);
    const std::string_view b(*bytes);
    FooterPlan plan{b, LineEndOf(b), {}, {}, {}};
    const std::vector<std::string> items = a.Items();
    plan.plain = FooterLines(*this, items, false, settings_->appDir);
    plan.html = FooterLines(*this, items, true, settings_->appDir);
    if (!plan.Place(ParseMime(b), true)) return true;   // no place for a footer: nothing changes
    // The loop below copies forward only, so the offsets must ascend.
    std::sort(plan.insertions.begin(), plan.insertions.end(),
              [](const Insertion& x, const Insertion& y) { return x.at < y.at; });
    std::string out;
    std::size_t copied = 0;
    for (const Insertion& i : plan.insertions) {
        out += Slice(b, copied, i.at);
        out += i.text;
        // Nothing is removed, so copying goes on exactly where the text was put in. Insertions at
        // 100 and 250 in 400 bytes give 0 to 100, text, 100 to 250, text, 250 to 400.
        copied = i.at;
    }
    out += Slice(b, copied, b.size());
    return Rewrite(out);
}

bool FilterRun::SendNote(const ActionClass& a) {
    const std::string name = NewLockedName(settings_->raw, kNotePrefix, ".raw");
    if (name.empty()) return false;
    std::vector<std::string> items = a.Items();
    const bool wantsCopy = std::any_of(items.begin(), items.end(),
                                       [](const std::string& i) { return i.find(kCopyOfMessage) != npos; });
    if (wantsCopy) {
        MakeDirPath(settings_->smtpInbound);
        const std::string copy = MakeQueueFileName(settings_->smtpInbound, kFilteredPriority, kFilteredPrefix, ".MSG");
        // The copy has to exist before a note can name it. If it fails, no note is written, but
        // the lock still has to go.
        if (copy.empty() || CopyQueueFile(message_.path, copy, kCopyLock) <= 0) {
            Unlock(name);
            return false;
        }
        // This must happen before ExpandMacros, which knows no such token and would replace it
        // with nothing. All occurrences get the same path, so one copy serves the whole note.
        for (std::string& item : items) {
            for (std::size_t at; (at = item.find(kCopyOfMessage)) != std::string::npos;)
                item.replace(at, kCopyOfMessage.size(), copy);
        }
    }
    std::string content;
    for (const std::string& item : items) content += NoLineBreaks(ExpandMacros(item)) + "\r\n";
    const bool ok = plat::AtomicReplace(name, content, true, kMailMode);
    Unlock(name);
    if (ok && settings_->env.requestQueueRun) settings_->env.requestQueueRun();
    return ok;
}

bool FilterRun::SendToSms(const ActionClass& a) {
    const std::vector<std::string> items = a.Items();
    if (items.size() < 2) return false;
    std::string host = NoLineBreaks(ExpandMacros(items[0]));
    std::string address = NoLineBreaks(ExpandMacros(items[1]));
    if (host.size() > kSmsHostMax) host.resize(kSmsHostMax);
    // The address gets the room the host leaves. kSmsHostMax must not be larger than
    // kSmsParameterMax, or the subtraction would wrap around to a huge size.
    if (host.size() + address.size() > kSmsParameterMax) address.resize(kSmsParameterMax - host.size());
    TrimSpace(host);
    TrimSpace(address);
    if (host.empty() || address.empty()) return false;
    const std::string name = NewLockedName(settings_->raw, kNotePrefix, ".raw");
    if (name.empty()) return false;
    std::string from = ExtractAddress(GetHeaderValue("From"));
    std::string subject = NoLineBreaks(GetHeaderValue("Subject"));
    if (from.empty()) from = " ";
    if (subject.empty()) subject = " ";
    RouteSlip slip;
    slip.host = host;
    slip.remoteRcpts = {address};
    // The route file comes first, and the text is written only if that worked, so no message is
    // left there without its destination.
    bool ok = WriteRouteFile(RouteFilePath(name), slip);
    ok = ok && plat::AtomicReplace(name,
                                   "to <" + address + ">\r\nfrom <" + from + ">\r\nsubject <" + subject + ">\r\n\r\n",
                                   true, kMailMode);
    Unlock(name);
    if (ok && settings_->env.requestQueueRun) settings_->env.requestQueueRun();
    return ok;
}

}  // namespace qn
