/*
 * Turns one RAW file into parsed state, has the copies written from it and cleans up afterwards.
 * ConvertFile drives the work: ParseRawFile fills the members, DeliverToRecipients uses them, and
 * a failed parse goes either to the log alone or also through ReturnRawToSender. The progress
 * methods keep a list of finished copies beside the RAW file, tied to that exact file by its size
 * and modification time, so that a repeated conversion can tell what is already done.
 */
#include "server/queue/raw_message.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/dates.h"
#include "foundation/header_field.h"
#include "foundation/helpers.h"
#include "foundation/log.h"
#include "foundation/queue_names.h"
#include "foundation/setup.h"
#include "platform/files.h"
#include "server/delivery/delivery_notices.h"
#include "server/delivery/delivery_texts.h"

namespace qn {

using texts::Say;

namespace {

constexpr std::size_t kAddressLimit = 253;

bool StartsNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// The text between the first '<' and the last '>', or the whole text.
std::string Inner(const std::string& v) {
    const auto a = v.find('<');
    const auto b = v.rfind('>');
    if (a == std::string::npos || b == std::string::npos || b < a) return v;
    return v.substr(a + 1, b - a - 1);
}

std::string Cut(std::string v) {
    if (v.size() > kRawValueMax) v.resize(kRawValueMax);
    return v;
}

}  // namespace

RawMessage::RawMessage(const DeliveryServices& services, std::string rawPath)
    : s_(services), path_(std::move(rawPath)) {
    // A path without a slash gives an empty directory, because npos + 1 wraps to 0.
    rawDir_ = path_.substr(0, path_.rfind('/') + 1);
    const auto now = std::chrono::system_clock::now();
    stamp_ = std::chrono::system_clock::to_time_t(now);
    // Hundredths within the current second: 234 ms past the second gives 23.
    hundredths_ = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000 / 10);
    std::tm tm{};
    localtime_r(&stamp_, &tm);
    char b[64];
    // 7 March, 14:05:09 local time, gives "0307-1405-09-PART-BREAK".
    std::snprintf(b, sizeof b, "%02d%02d-%02d%02d-%02d-PART-BREAK", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                  tm.tm_min, tm.tm_sec);
    boundary_ = b;
}

// Adds the server's domain to a bare local name. Empty input stays empty, so no "@domain" without
// a name arises. An overlong name loses the domain's length plus 2: with an 11-character domain,
// 245 characters exceed the limit (245 + 11 + 2 = 258), are cut to 232, and the result has 244.
std::string RawMessage::Complete(std::string a) const {
    TrimSpace(a);
    if (a.empty() || a.find('@') != std::string::npos) return a;
    const std::string domain = s_.setup ? s_.setup->GetDomainName() : std::string();
    if (a.size() + domain.size() + 2 > kAddressLimit && a.size() > domain.size() + 2)
        a.resize(a.size() - domain.size() - 2);
    return a + "@" + domain;
}

std::string RawMessage::Resolve(const std::string& a) const {
    return s_.aliases ? s_.aliases->Resolve(a) : a;
}

// Semicolons count as commas, and each part is completed before alias lookup, so aliases are
// looked up by full address. Empty parts, as after a trailing comma, are skipped; duplicates are
// kept.
void RawMessage::AddRecipients(const std::string& value) {
    std::string v = value;
    ReplaceChar(v, ';', ',');
    std::size_t start = 0;
    while (start <= v.size()) {
        const auto comma = v.find(',', start);
        std::string part = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        part = ExtractAddress(part);
        TrimSpace(part);
        if (!part.empty()) recipients_.push_back(Resolve(Complete(part)));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
}

// Reads the single keywords first, then walks the header block for X-Flag lines and after that for
// Header lines, so the later passes can add to or replace what the keywords set. The result is one
// of the RawParse values.
int RawMessage::ParseRawFile() {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return kRawCantOpen;
    std::string v;
    if (ReadHeaderField(in, "from ", v, true, kRawValueMax + 1)) {
        senderSeen_ = true;
        sender_ = Complete(v);
        // The default reply address; it must be set before the ReplyTo line is read, which may
        // replace it.
        replyTo_ = sender_;
        std::string raw;
        ReadHeaderField(in, "from ", raw, false, kRawValueMax + 1);
        fromHeader_ = Inner(raw);
    }
    std::string raw;
    if (ReadHeaderField(in, "to ", raw, false, kRawValueMax + 1)) {
        recipientSeen_ = true;
        toHeader_ = Inner(raw);
        AddRecipients(raw);
    }
    if (ReadHeaderField(in, "ReplyTo ", v, true, kRawValueMax + 1)) {
        replyTo_ = EqualsNoCase(v, "[trash]") ? std::string("<>") : Complete(v);
    }
    subject_ = std::string(kDefaultSubject);
    if (ReadHeaderField(in, "Subject ", v, false, kRawValueMax + 1)) {
        v = Inner(v);
        TrimSpace(v);
        if (!v.empty()) subject_ = v;
    }
    if (ReadHeaderField(in, "Cc", raw, false, kRawValueMax + 1)) {
        ccHeader_ = Inner(raw);
        AddRecipients(raw);
        recipientSeen_ = true;
    }

    // Walk the header block for the repeated lines.
    in.clear();
    // The state is cleared first because a keyword search that hit the end of the file can leave
    // failbit set, and then seekg and getline would do nothing.
    in.seekg(0);
    std::string line;
    bool bodySeen = false;
    std::vector<std::string> headerLines;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string t = line;
        TrimChar(t, ' ', 1);
        if (t.empty()) {
            // Stays false when the file ends without an empty line, which is reported as
            // kRawNoBody even if all keywords were found.
            bodySeen = true;
            break;
        }
        headerLines.push_back(line);
    }
    for (const std::string& h : headerLines) {
        if (!StartsNoCase(h, "X-Flag=")) continue;
        std::string f = h.substr(7);
        TrimSpace(f);
        if (EqualsNoCase(f, "DIGEST-MEMBERS-ONLY")) {
            digest_ = true;
        } else if (StartsNoCase(f, "Precedence ")) {
            const int n = DecimalToInt(f.substr(11));
            // A value outside 0 to 99 is ignored and the earlier priority, at first 75, stays.
            if (n >= 0 && n <= 99) priority_ = n;
        } else if (StartsNoCase(f, "Archive <")) {
            std::string a = Inner(f);
            TrimSpace(a);
            // An archive address does not set recipientSeen_, so a file with no other recipient
            // still fails with kRawNoRecipient.
            if (!a.empty()) recipients_.push_back(Complete(a));
        } else if (StartsNoCase(f, "ATTACH <")) {
            std::string inner = Inner(f);
            // Split at the last comma, so "a,b.txt,MIME" names the file "a,b.txt" with type
            // "MIME".
            const auto comma = inner.rfind(',');
            if (comma == std::string::npos) continue;
            std::string file = inner.substr(0, comma), type = inner.substr(comma + 1);
            TrimSpace(file);
            TrimSpace(type);
            if (file.find('/') == std::string::npos) file = plat::ResolveNoCase(rawDir_ + file);
            const bool remove = f.size() >= 2 && EqualsNoCase(f.substr(f.size() - 2), "-X");
            if (!EqualsNoCase(type, "MIME") && !EqualsNoCase(type, "ASCII")) continue;
            // One missing attachment ends the parse here, before the Header lines are read.
            if (!plat::FileExistsAt(file)) return kRawNoAttachment;
            (EqualsNoCase(type, "MIME") ? mime_ : ascii_).push_back({file, remove});
        }
    }
    for (const std::string& h : headerLines) {
        if (!StartsNoCase(h, "Header ")) continue;
        std::string hv = Inner(h.substr(7));
        if (StartsNoCase(hv, "From:")) {
            std::string a = ExtractAddress(hv.substr(5));
            TrimSpace(a);
            if (!a.empty()) {
                // Replaces the sender from the keyword line, but replyTo_ keeps the value it
                // already has.
                sender_ = Complete(a);
                senderSeen_ = true;
            }
        } else if (StartsNoCase(hv, "To:")) {
            std::string a = hv.substr(3);
            TrimSpace(a);
            if (!a.empty()) {
                recipients_.push_back(a);
                toHeader_ = a;
                recipientSeen_ = true;
            }
        } else if (!hv.empty()) {
            extraHeaders_.push_back(Cut(hv));
        }
    }
    // The order decides which problem is reported when several apply: body, then recipient, then
    // sender.
    if (!bodySeen) return kRawNoBody;
    if (!recipientSeen_) return kRawNoRecipient;
    if (!senderSeen_) return kRawNoSender;
    return kRawParsed;
}

void RawMessage::ReturnRawToSender(const std::string& problem) {
    std::string to = sender_;
    // Mail from the server's own addresses is dropped instead of returned, so a return cannot lead
    // to another return.
    if (StartsNoCase(to, "Quillon@") || StartsNoCase(to, "Mailer-Daemon@")) {
        std::remove(path_.c_str());
        return;
    }
    const std::string domain = s_.setup ? s_.setup->GetDomainName() : std::string();
    // The sender can be empty here, since a missing body or recipient is reported before a missing
    // sender.
    if (to.empty()) to = "postmaster@" + domain;
    RawSpec spec;
    spec.from = "Quillon@" + domain;
    spec.to = to;
    spec.subject = "Returned Mail";
    spec.body =
        "   The following RAW format message had parsing problems.  This message has\r\n"
        "   been removed from the outbound queue and has not been delivered.  Please\r\n"
        "   check with your email administrator if you need help.\r\n\r\n"
        "Problem: " + problem + "\r\n\r\n[Original RAW Message]\r\n";
    spec.bodyFile = path_;
    spec.deleteBodyFile = false;
    // The RAW file goes only once its returned copy is safely written.
    if (!SpoolRawMessage(s_, spec).empty() || !NoticeRecipientAllowed(s_, to)) std::remove(path_.c_str());
}

// Compares resolved paths, so symbolic links and ".." parts count by where they lead. The slash
// added to the root keeps "/app2/x" from matching "/app". Without setup, or when a path cannot be
// resolved, the answer is no.
bool RawMessage::MayDelete(const std::string& path) const {
    if (!s_.setup) return false;
    std::error_code ec;
    const auto root = std::filesystem::weakly_canonical(s_.setup->AppDir(), ec);
    if (ec) return false;
    const auto file = std::filesystem::weakly_canonical(path, ec);
    if (ec) return false;
    const std::string r = root.string(), f = file.string();
    const std::string prefix = (!r.empty() && r.back() == '/') ? r : r + "/";
    return f.rfind(prefix, 0) == 0;
}

// A file without a sender or one that cannot be opened is only logged and stays in place; the
// other parse failures are also returned to the sender.
bool RawMessage::ConvertFile() {
    s_.Log(Say(texts::k7706, path_));
    const int r = ParseRawFile();
    switch (r) {
        case kRawNoSender:
            s_.Log(texts::k7700);
            return false;
        case kRawCantOpen:
            s_.Log(texts::k7704);
            return false;
        case kRawNoRecipient:
            s_.Log(texts::k7701);
            ReturnRawToSender(std::string(texts::k7701));
            return false;
        case kRawNoAttachment:
            s_.Log(texts::k7702);
            ReturnRawToSender(std::string(texts::k7702));
            return false;
        case kRawNoBody:
            s_.Log(texts::k7703);
            ReturnRawToSender(std::string(texts::k7703));
            return false;
        default:
            break;
    }
    const std::string charset = s_.setup ? s_.setup->GetCharSet() : std::string("US-ASCII");
    // Only MIME attachments make the message multipart; with ASCII ones alone it stays text/plain.
    contentType_ = mime_.empty() ? "Content-Type: text/plain; charset=" + charset
                                 : "Content-Type: multipart/mixed; boundary=\"" + boundary_ + "\"";
    if (!DeliverToRecipients()) return false;
    // The RAW file goes first: if the run stopped between the two removals in the other order, the
    // next one would find the RAW file without its progress and write every copy again.
    std::remove(path_.c_str());
    std::remove(ProgressPath().c_str());
    return true;
}

// ---- progress of a conversion ----

std::string RawMessage::ProgressPath() const {
    // A dot before the last slash belongs to a directory: "/q/a.RAW" gives "/q/a.DON", and
    // "/q.d/a" gives "/q.d/a.DON".
    const auto dot = path_.rfind('.');
    return (dot == std::string::npos || dot < path_.rfind('/') ? path_ : path_.substr(0, dot)) +
           std::string(kRawProgressExt);
}

// Size and modification time of the RAW file: a progress file left behind by
// an earlier file of the same name never applies to a new one.
std::string RawMessage::Identity() const {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) return {};
    return std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec);
}

std::vector<std::string> RawMessage::LoadProgress() const {
    std::vector<std::string> done;
    std::ifstream in(ProgressPath(), std::ios::binary);
    std::string line;
    // The first line holds the identity of the RAW file; on a mismatch the list is ignored and the
    // conversion starts afresh.
    if (!in || !std::getline(in, line) || line != Identity()) return done;
    while (std::getline(in, line))
        if (!line.empty()) done.push_back(line);
    return done;
}

// Writes the whole list each time, one entry per line after the identity, in the layout
// LoadProgress reads.
bool RawMessage::SaveProgress(const std::vector<std::string>& done) const {
    std::string text = Identity() + "\n";
    for (const auto& d : done) text += d + "\n";
    return plat::AtomicReplace(ProgressPath(), text, true, 0600);
}

}  // namespace qn
