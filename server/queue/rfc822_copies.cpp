// The writing half of RawMessage: one RFC 822 queue file per recipient.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "foundation/codecs.h"
#include "foundation/dates.h"
#include "foundation/header_field.h"
#include "foundation/helpers.h"
#include "foundation/local_domains.h"
#include "foundation/log.h"
#include "foundation/queue_names.h"
#include "foundation/rfc822.h"
#include "foundation/route_file.h"
#include "foundation/setup.h"
#include "foundation/userdb_api.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "server/delivery/delivery_texts.h"
#include "server/queue/raw_message.h"

namespace qn {

using texts::Say;

namespace {

// Turns one RAW message into finished RFC 822 queue files. DeliverToRecipients expands the
// recipient entries, picks a queue directory for each and has WriteRfc822 write the copy; a routed
// list goes through WriteRoutedListCopies, which writes one copy per batch of members with a route
// slip naming them. WriteRfc822 passes one RawCopy through the writing steps in header order,
// building the text in a temp file that gets its queue name only at the end. A key saved after
// each copy lets a repeated run skip what is already written.
constexpr int kMessageIdCounterMax = 9999;
// Shared by all messages in the process, so copies written at the same time draw from one
// sequence; NextMessageId restarts it above the maximum.
std::atomic<int> gMessageIdCounter{0};

// A text shorter than the prefix does not match. An empty prefix matches anything, which is why
// CopySubject tests the list password for empty first.
bool StartsNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// Takes what follows the first '@'. A value without one comes back whole, so a bare domain works
// as well as an address.
std::string DomainOf(const std::string& a) {
    const auto p = a.find('@');
    return p == std::string::npos ? a : a.substr(p + 1);
}

// The marker in front of an entry decides its kind; an entry without a known marker is Plain and
// is all address.
enum class EntryKind { Plain, List, Moderated, Routed, DigestCopy };

struct Entry {
    EntryKind kind = EntryKind::Plain;
    std::string list, poster, address;
};

Entry Decode(const std::string& e) {
    Entry r;
    r.address = e;
    auto after = [&]() {
        const auto p = e.find('}');
        return p == std::string::npos ? std::string() : e.substr(p + 1);
    };
    // The skip is the length of the marker with its brace and colon, 6 for "{LIST:". No marker
    // contains '}', so p is at least skip and the length cannot go below zero.
    auto inner = [&](std::size_t skip) {
        const auto p = e.find('}');
        return p == std::string::npos ? std::string() : e.substr(skip, p - skip);
    };
    if (StartsNoCase(e, "{DIGEST_COPY:")) {
        // The address keeps the whole entry text here, marker included; DeliverToRecipients passes
        // over this kind before using it.
        r.kind = EntryKind::DigestCopy;
    } else if (StartsNoCase(e, "{MODERATED-LIST:")) {
        r.kind = EntryKind::Moderated;
        std::string in = inner(16);
        const auto colon = in.find(':');
        r.list = in.substr(0, colon);
        if (colon != std::string::npos) r.poster = in.substr(colon + 1);
        r.address = after();
    } else if (StartsNoCase(e, "{LIST:")) {
        r.kind = EntryKind::List;
        r.list = inner(6);
        r.address = after();
    } else if (StartsNoCase(e, "{ROUTED-LIST:")) {
        r.kind = EntryKind::Routed;
        r.list = inner(13);
        r.address = after();
    }
    return r;
}

std::string ListShort(const std::string& list) { return list.substr(0, list.find('@')); }

// Copies a list's header or footer text into the body, filling in the list and poster
// placeholders. A file that cannot be opened adds nothing and is not an error.
void CopyDecorationFile(std::ostream& out, const std::string& file, const std::string& list, const std::string& poster) {
    if (file.empty()) return;
    std::ifstream in(file, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        // A CR left by getline is dropped, as the output adds its own CRLF; otherwise CRLF files
        // would end their lines in two CRs.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Lines starting with '#' are notes inside the decoration file and do not reach the
        // members.
        if (!line.empty() && line[0] == '#') continue;
        ReplaceFirstNoCase(line, "$LISTNAME$", list, 500);
        ReplaceFirstNoCase(line, "$POSTER$", poster, 500);
        out << line << "\r\n";
    }
}

}  // namespace

// Builds the part's Content-Type line and sets encoding, which AppendMimeParts reads: 1 sends the
// file through EncodeFile, any other value through AppendPlainPart.
std::string RawMessage::GetAttachmentType(const std::string& path, int& encoding) const {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
    const std::string name = path.substr(path.rfind('/') + 1);
    const std::string charset = s_.setup ? s_.setup->GetCharSet() : std::string("US-ASCII");
    encoding = 1;
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || !s_.setup)
        return "Content-Type: application/octet-stream; charset=" + charset + "; name=\"" + name + "\"";
    // An entry reads "type, how". "text/plain, None" gives type "text/plain" and encoding 3; an
    // extension missing from the file falls back to the default text, whose "Encode" gives 1.
    std::string value = plat::IniGetString(s_.setup->AppDir() + s_.setup->GetFilesMimeTypesFile(), "MimeTypes",
                                         name.substr(dot + 1), "application/octet-stream, Encode",
                                         kMimeTypeReadMax + 1);
    if (value.size() > kMimeTypeReadMax) value.resize(kMimeTypeReadMax);
    std::string type = value, how;
    const auto lastComma = value.rfind(',');
    if (lastComma != std::string::npos) type = value.substr(0, lastComma);
    TrimSpace(type);
    const auto firstComma = value.find(',');
    if (firstComma != std::string::npos) {
        how = value.substr(firstComma + 1);
        TrimSpace(how);
    }
    // Only the first letter of the second part counts. An entry without a comma leaves it empty,
    // so that file is appended plain.
    encoding = (!how.empty() && (how[0] == 'E' || how[0] == 'e')) ? 1 : 3;
    return "Content-Type: " + type + "; charset=" + charset + "; name=\"" + name + "\"";
}

// Writes the copies in entry order and stops at the first failure with false. The keys of finished
// copies are saved by then, so the next run carries on after them.
bool RawMessage::DeliverToRecipients() {
    std::vector<std::string> entries = recipients_;
    if (s_.lists) s_.lists->ExpandRecipients(sender_, entries, subject_, digest_);
    const std::string rawName = path_.substr(path_.rfind('/') + 1);
    // The queue name's prefix follows the RAW file's name: one that starts with "SF" in any case
    // gives "PN", all others "QN".
    const std::string prefix = StartsNoCase(rawName, "SF") ? "PN" : "QN";
    std::vector<std::string> done = LoadProgress();
    auto isDone = [&](const std::string& key) {
        for (const auto& d : done)
            if (d == key) return true;
        return false;
    };
    const std::string rawRoute = RouteFilePath(path_);
    bool routeUsed = false;
    bool routedDone = false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry e = Decode(entries[i]);
        if (e.kind == EntryKind::DigestCopy) continue;
        if (e.kind == EntryKind::Routed) {
            if (routedDone) continue;  // one pass covers the whole list
            routedDone = true;
            if (!WriteRoutedListCopies(e.list, entries[i], done)) return false;
            continue;
        }
        // The index makes the key differ for an address that occurs twice, so each occurrence gets
        // its copy. It also means the expansion has to return the same order on a later run, or
        // finished entries are not recognised.
        const std::string key = std::to_string(i) + " " + entries[i];
        if (isDone(key)) continue;
        int kind = 0;
        std::string dir;
        // The LAN test comes first, so a domain that is both LAN and local goes to the LAN queue.
        // Gateway domains share the local queue with local ones.
        if (IsLanDomain(s_.Local(), e.address)) {
            dir = s_.setup->GetLanDomainQ();
        } else if (IsLocalDomain(s_.Local(), e.address, kind, false) ||
                   (s_.gateways && s_.gateways->IsGatewayDomain(DomainOf(e.address)))) {
            dir = s_.setup->GetLocalQ();
        } else {
            dir = s_.setup->GetRemoteQ();
        }
        // A route file beside the RAW file belongs to one copy only: the first one written in this
        // run takes it, and the later ones are queued by their address alone.
        const bool withRoute = !routeUsed && plat::FileExistsAt(rawRoute);
        // The copy that carries the route goes to the remote queue even when its address is local.
        if (withRoute) dir = s_.setup->GetRemoteQ();
        MakeDirPath(dir);
        const std::string name = MakeQueueFileName(dir, priority_, prefix, ".MSG");
        if (name.empty()) return false;
        // The route file is moved into place before the message is committed, so whoever finds the
        // message under its queue name finds the route with it.
        if (withRoute) {
            if (CopyQueueFile(rawRoute, RouteFilePath(name), kCopyMove) <= 0) return false;
            routeUsed = true;
        }
        if (!WriteRfc822(name, entries[i])) return false;
        done.push_back(key);
        // Saved after each copy rather than once at the end, so an interruption costs at most the
        // copy in hand.
        SaveProgress(done);
    }
    // Attachments go last because each copy reads them afresh; after a failure they are still
    // there for the next run. Only files marked for removal that MayDelete also accepts are
    // deleted.
    for (const auto* list : {&ascii_, &mime_})
        for (const auto& a : *list)
            if (a.remove && MayDelete(a.path)) std::remove(a.path.c_str());
    return true;
}

// Writes the route file for one batch and moves position past the members it used, which is how
// the caller knows where the next batch starts. With limit 2 and members "a@x", "", "b@y", "c@z"
// it takes a@x and b@y and leaves position at 3. A limit of 0 or less takes all the members left.
bool RawMessage::WriteRouteSlip(const std::vector<std::string>& members, const std::string& name, int limit,
                                const ListDecoration& deco, std::size_t& position) const {
    std::string local, remote;
    int nLocal = 0, nRemote = 0, taken = 0;
    while (position < members.size() && (limit <= 0 || taken < limit)) {
        const std::string& m = members[position++];
        const auto brace = m.find('}');
        std::string address = brace == std::string::npos ? m : m.substr(brace + 1);
        TrimSpace(address);
        // A blank member uses up a position but does not count towards the limit.
        if (address.empty()) continue;
        ++taken;
        int kind = 0;
        // Each section numbers its recipients from 0 on its own, so one local and one remote
        // member are both Rcpt0.
        if (IsLocalDomain(s_.Local(), address, kind, false))
            local += "Rcpt" + std::to_string(nLocal++) + "=" + address + "\r\n";
        else
            remote += "Rcpt" + std::to_string(nRemote++) + "=" + address + "\r\n";
    }
    const std::string text = "[" + std::string(kRouteHostSection) + "]\r\n" + std::string(kRouteHostKey) + "=" +
                             deco.remoteHost + "\r\n" + std::string(kRouteIgnoreKey) + "=" +
                             (deco.ignoreRcptErrors ? "Yes" : "No") + "\r\n[LocalRcpts]\r\n" + local +
                             "[RemoteRcpts]\r\n" + remote;
    // Mode 0600 lets only the owning account read the recipient addresses.
    return plat::AtomicReplace(RouteFilePath(name), text, true, 0600);
}

// Writes one message per batch of routingLimit members: 120 members with a limit of 50 give three
// files, starting at members 0, 50 and 100. Without a list service there are no members, and the
// result is true with nothing written.
bool RawMessage::WriteRoutedListCopies(const std::string& list, const std::string& entry,
                                       std::vector<std::string>& done) {
    const std::vector<std::string> members = s_.lists ? s_.lists->ExpandMembers(list, digest_) : std::vector<std::string>{};
    const ListDecoration deco = s_.lists ? s_.lists->Decoration(list) : ListDecoration{};
    // All batches go to the remote queue, even with local members among them; the slip's two
    // sections tell the members apart.
    const std::string dir = s_.setup->GetRemoteQ();
    MakeDirPath(dir);
    std::size_t position = 0;
    while (position < members.size()) {
        const std::size_t start = position;
        // The key names the batch by its first member's position, so it fits a later run only
        // while the list's members and limit stay the same.
        const std::string key = "routed " + list + " " + std::to_string(start);
        bool already = false;
        for (const auto& d : done) already = already || d == key;
        if (already) {
            // Written by an earlier, interrupted conversion: skip the same members.
            std::size_t skipTo = start;
            int taken = 0;
            // This count has to follow WriteRouteSlip exactly, blanks and limit included. If it
            // ended elsewhere, the next start would match no saved key and members would be served
            // twice or left out.
            while (skipTo < members.size() && (deco.routingLimit <= 0 || taken < deco.routingLimit)) {
                const std::string& m = members[skipTo++];
                const auto brace = m.find('}');
                std::string a = brace == std::string::npos ? m : m.substr(brace + 1);
                TrimSpace(a);
                if (!a.empty()) ++taken;
            }
            position = skipTo;
            continue;
        }
        const std::string name = MakeQueueFileName(dir, priority_, "QN", ".MSG");
        if (name.empty()) return false;
        // The slip comes first, so the message does not appear in the queue without it. If either
        // fails both names are removed, leaving no slip without a message.
        if (!WriteRouteSlip(members, name, deco.routingLimit, deco, position) || !WriteRfc822(name, entry)) {
            std::remove(RouteFilePath(name).c_str());
            std::remove(name.c_str());
            return false;
        }
        // The key was built from start, because WriteRouteSlip has moved position on to the next
        // batch by now.
        done.push_back(key);
        SaveProgress(done);
    }
    return true;
}

// One queue file on its way from the RAW file: its recipient entry, the
// list's decorations, the temp file it is written to, and what its header
// said.
struct RawCopy {
    Entry entry;
    bool isList = false;
    // Stays at its defaults for a plain recipient or without a list service, so the writing steps
    // can read it unchecked.
    ListDecoration deco;
    // Until the commit this file is the copy; whoever gives up on the copy has to remove it.
    std::string tempPath;
    std::ofstream out;
    bool translating = false;   // local sender, remote recipient
    // Set by WriteOrigin and needed later for the Message-ID, so WriteOrigin has to run first.
    std::string senderDomain;
    std::string subject;
    // Goes into the header, the log and the encoder calls for the attachments, so it is made once
    // per copy and kept.
    std::string messageId;
};

// Makes the temp file in the directory of the final name, so committing it does not cross file
// systems. The descriptor is closed, and the text is written through the stream by path.
bool RawMessage::OpenCopy(RawCopy& c, const std::string& name) const {
    const std::string dir = name.substr(0, name.rfind('/') + 1);
    auto temp = plat::MakeTempFile(dir, ".qnraw");
    if (!temp) return false;
    ::close(temp->fd);
    c.tempPath = temp->path;
    c.out.open(c.tempPath, std::ios::binary | std::ios::trunc);
    if (!c.out) {
        // Removed here because WriteRfc822 returns at once when this fails, without its own
        // cleanup.
        std::remove(c.tempPath.c_str());
        return false;
    }
    return true;
}

// The Received line, Date, From and Reply-To.
void RawMessage::WriteOrigin(RawCopy& c) const {
    std::ofstream& out = c.out;
    const std::string& recipient = c.entry.address;
    int kind = 0;
    // Translation applies only to mail that leaves: a translator is set, the sender is a local
    // address and the recipient's domain is not local.
    c.translating = s_.translation && IsLocalAddress(s_.Local(), sender_, false) &&
                    !IsLocalDomain(s_.Local(), recipient, kind, false);
    c.senderDomain = DomainOf(sender_);
    const std::string& d = c.senderDomain;
    // The sender domain's own address is preferred, then the server's general one; without either
    // the brackets stay empty.
    const std::string ip = s_.domainIps ? s_.domainIps->DomainIp(d) : (s_.setup ? s_.setup->GetDomainIp(false) : std::string());
    std::string product = s_.setup ? s_.setup->GetIdString() : std::string();
    // Dots for spaces keep the product text a single word inside the Received comment.
    ReplaceChar(product, ' ', '.');
    // Made from the message's stamp and not the clock, so all copies carry the same date in both
    // Received and Date.
    const std::string date = MakeRfc822Date(stamp_);
    std::string received;
    // With masking on, the line names the domain only and leaves both bracketed addresses out.
    if (s_.setup && s_.setup->GetYesNo(setting::kSpecialMaskIpAddresses))
        received = "Received: from " + d + " by " + d + "\r\n\twith RAW (" + product + ")\r\n\tfor <" + recipient +
                   ">; " + date;
    else
        received = "Received: from " + d + " [" + ip + "] by " + d + " [" + ip + "]\r\n\twith RAW (" + product +
                   ")\r\n\tfor <" + recipient + ">; " + date;
    if (c.translating) received = s_.translation->TranslateLine(received);
    out << received << "\r\n";
    out << "Date: " << date << "\r\n";
    out << "From: " << fromHeader_ << "\r\n";
    // A list's reply address, when it has one, takes the place of the sender's, so answers go
    // where the list wants them.
    out << "Reply-To: " << (c.isList && !c.deco.replyAddress.empty() ? c.deco.replyAddress : replyTo_) << "\r\n";
    if (StartsNoCase(sender_, "Quillon")) out << "X-QNSend-Notifications-To: [trash]\r\n";
}

// The subject; a list's without its password, with its tag and the next thread number.
std::string RawMessage::CopySubject(const RawCopy& c) const {
    std::string subject = subject_;
    if (digest_) ReplaceChar(subject, '^', ':');
    if (!c.isList) return subject;
    const ListDecoration& deco = c.deco;
    // The password opens the subject of a posting; it is cut off here so that the members do not
    // see it.
    if (!deco.password.empty() && StartsNoCase(subject, deco.password)) {
        subject = subject.substr(deco.password.size());
        TrimSpace(subject);
    }
    int thread = 0;
    const auto open = subject.find('{'), close = subject.rfind('}');
    // Only a brace group at the very end counts as a thread number. The npos test on close comes
    // before the comparison because size() - 1 wraps to npos for an empty subject.
    if (open != std::string::npos && close != std::string::npos && close == subject.size() - 1) {
        thread = DecimalToInt(subject.substr(open + 1, close - open - 1));
        subject = subject.substr(0, subject.rfind('{'));
        TrimSpace(subject);
    }
    // A subject without a number started at 0, so a new thread becomes {01}.
    ++thread;
    if (deco.nameInSubject) {
        // The earlier tag is removed before the new one is added, or a long exchange would collect
        // one tag per reply.
        RemoveDelimited(subject, '[', ']');
        TrimSpace(subject);
        // Drops a reply prefix of one or two letters such as "Re:"; "Fwd:" has its colon at index
        // 3 and stays. The size test keeps both indexes in range.
        if (subject.size() > 2 && (subject[1] == ':' || subject[2] == ':')) DropThroughChar(subject, ':');
        TrimSpace(subject);
        subject = (c.entry.kind == EntryKind::Moderated ? "[" + ListShort(c.entry.list) + " (Moderated)] "
                                                          : "[" + ListShort(c.entry.list) + "] ") +
                  subject;
    }
    if (deco.threadNumbersInSubject) {
        char b[16];
        // Two digits at least, so 100 is written in full. The longest int takes 11 characters,
        // which with the space, braces and end mark fits the 16.
        std::snprintf(b, sizeof b, " {%02d}", thread);
        subject += b;
    }
    return subject;
}

// To (a list's as its settings say), CC and the one recipient of this copy.
void RawMessage::WriteAddressees(RawCopy& c) const {
    const Entry& e = c.entry;
    const std::string& recipient = e.address;
    // Without an address the copy gets no To, CC or delivery field at all.
    if (recipient.empty()) return;
    std::string to;
    // A moderated entry is not treated as a list here and keeps the To line of the original
    // message.
    if (e.kind == EntryKind::List || e.kind == EntryKind::Routed) {
        // The order decides when several settings are on: a routed copy names the list in any
        // case, since it serves many members, and a member's own address wins over the list's
        // name.
        if (e.kind == EntryKind::Routed) to = "To: <" + e.list + ">";
        else if (c.deco.useMemberNames) to = "To: <" + recipient + ">";
        else if (c.deco.useListName) to = "To: <" + e.list + ">";
        else to = "To: " + toHeader_;
        if (c.deco.insertCaption) to.insert(3, " \"" + ListShort(e.list) + " List Member\" ");
    } else {
        to = "To: " + toHeader_;
    }
    c.out << to << "\r\n";
    if (!ccHeader_.empty()) c.out << "CC: " << ccHeader_ << "\r\n";
    // Whatever the To line shows, this field holds the address this copy is meant for.
    c.out << kHdrDeliverTo << " " << recipient << "\r\n";
}

// All copies of a message share its time stamp, so the counter is what tells their ids apart.
// After 9999 it goes to 0 and on from 1.
std::string RawMessage::NextMessageId(const std::string& domain) const {
    int counter = ++gMessageIdCounter;
    if (counter > kMessageIdCounterMax) {
        gMessageIdCounter = 0;
        counter = 0;
    }
    std::tm tm{};
    localtime_r(&stamp_, &tm);
    char mid[256];
    std::snprintf(mid, sizeof mid, "<QUILLON%04d%04d%02d%02d%02d%02d.AA%02d%02d%03d@%s>", counter, tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_min, tm.tm_sec, hundredths_, domain.c_str());
    std::string messageId = mid;
    // Puts the counter in once more, without leading zeros, behind the fixed eight-character
    // opening: counter 7 gives "70007" there.
    messageId.insert(8, std::to_string(counter));
    return messageId;
}

// Message-ID to the empty line: the MIME fields, the keyword lines' own
// headers and a list's fields.
void RawMessage::WriteClosingFields(RawCopy& c) const {
    std::ofstream& out = c.out;
    out << "Message-ID: " << c.messageId << "\r\n";
    out << "Mime-Version: 1.0\r\n";
    if (!sender_.empty()) out << "X-Actual-From: " << sender_ << "\r\n";
    // A Content-Type from the keyword lines replaces the message's own, so the header does not
    // carry two.
    bool hasContentType = false;
    for (const auto& h : extraHeaders_) {
        out << h << "\r\n";
        if (StartsNoCase(h, "Content-Type")) hasContentType = true;
    }
    if (!hasContentType) out << contentType_ << "\r\n";
    if (c.isList) {
        const std::string n = c.deco.notificationsTo.empty() ? std::string("[trash]") : c.deco.notificationsTo;
        // "[trash]" is no mail address, so Sender gets BadMsgQ at the list's domain instead, while
        // the notifications field below keeps the marker.
        out << "Sender: " << (EqualsNoCase(n, "[trash]") ? "BadMsgQ@" + DomainOf(c.entry.list) : n) << "\r\n";
        const std::string bulk = s_.setup ? s_.setup->GetBulkMailHeader() : std::string();
        if (!bulk.empty()) out << bulk << "\r\n";
        out << kHdrMailingList << " " << c.entry.list << "\r\n";
        out << kHdrSendNotificationsTo << " " << n << "\r\n";
    }
    // This empty line ends the header; everything written from here on is body.
    out << "\r\n";
}

// The body: a list's header and footer text around it, the MIME preamble
// when files are attached, and the sender's signature.
void RawMessage::WriteBody(RawCopy& c, std::ifstream& raw) const {
    std::ofstream& out = c.out;
    const Entry& e = c.entry;
    // A routed list's copy gets neither header nor footer text.
    const bool decorated = e.kind == EntryKind::List || e.kind == EntryKind::Moderated;
    if (digest_ && c.deco.htmlDigests) out << "<Pre>\r\n";
    // The header as written so far is translated; the body is not.
    if (c.translating) {
        // The buffered text has to be on disk before the translator works on the file by name. It
        // may change the file's length, so the stream is closed and opened again to append at the
        // new end.
        out.flush();
        s_.translation->TranslateFile(c.tempPath, static_cast<long>(out.tellp()));
        out.close();
        out.open(c.tempPath, std::ios::binary | std::ios::app);
    }
    if (decorated) CopyDecorationFile(out, c.deco.headerFile, e.list, e.poster);
    if (!mime_.empty()) {
        // This preamble is for mail programs that ignore MIME. The boundary after it opens the
        // text part, which holds the body, and AppendMimeParts uses the same boundary_ for the
        // files.
        out << "   The following data may contain sections which represent BASE64 encoded\r\n"
               "   file attachments.  These sections will be unreadable without MIME aware\r\n"
               "   tools.  Seek your system administrator if you need help extracting any\r\n"
               "   files which may be embedded within this message.\r\n\r\n"
            << "--" << boundary_ << "\r\n"
            << "Content-Type: text/plain; charset=" << (s_.setup ? s_.setup->GetCharSet() : "US-ASCII") << "\r\n"
            << "Content-Transfer-Encoding: 7bit\r\n\r\n";
    }
    const auto body = FindBodyOffset(raw);
    // Finding the body may have read to the end of the file, and a failed stream would ignore the
    // seek.
    raw.clear();
    raw.seekg(body);
    std::string line;
    while (std::getline(raw, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // What goes beyond kRawLineMax on a line is cut off, not wrapped onto the next.
        if (line.size() > kRawLineMax) line.resize(kRawLineMax);
        out << line << "\r\n";
    }
    if (decorated) CopyDecorationFile(out, c.deco.footerFile, e.list, e.poster);
    if (digest_ && c.deco.htmlDigests) out << "</Pre>\r\n";
    const UserDbApi& db = UserDb();
    // The account library may lack the function, and a message may have no sender; either way
    // there is no signature. The same holds for a sender without an account, where the index is
    // negative.
    if (db.QN_GetByEmail && !sender_.empty()) {
        const int idx = db.QN_GetByEmail(sender_.c_str());
        if (idx >= 0) {
            char sig[QN_SIGNATURE_SIZE] = {};
            db.QN_GetSignatureFile(idx, sig);
            if (sig[0] && plat::FileExistsAt(sig)) {
                if (auto text = plat::ReadFile(sig)) out << *text;
            }
        }
    }
}

// The copy's log lines, and the text files attached as they are.
void RawMessage::WriteTextAttachments(RawCopy& c) const {
    const std::string& recipient = c.entry.address;
    s_.Log(Say(texts::k7707, sender_));
    s_.Log(Say(texts::k7708, recipient));
    s_.Log(StartsNoCase(recipient, "Quillon") ? std::string(texts::k7710) : Say(texts::k7709, c.subject));
    s_.Log(Say(texts::k7711, c.messageId));
    // These files go straight into the text with no boundary of their own, so this has to run
    // before AppendMimeParts. One that cannot be read is logged but adds nothing.
    for (const auto& a : ascii_) {
        s_.Log(Say(texts::k7712, a.path));
        if (auto text = plat::ReadFile(a.path)) c.out << *text;
    }
    if (!mime_.empty()) c.out << Say(texts::k10119, static_cast<int>(mime_.size())) << "\r\n";
}

// Closes the text and appends the MIME parts; false when anything of the
// copy could not be written.
bool RawMessage::AppendMimeParts(RawCopy& c) const {
    // Closing first puts the buffered text on disk before others append to the same path. A failed
    // write or close shows in the stream's state and becomes the starting value of ok.
    c.out.close();
    bool ok = static_cast<bool>(c.out);
    for (const auto& a : mime_) {
        int encoding = 1;
        const std::string type = GetAttachmentType(a.path, encoding);
        {
            // The inner block closes this stream before the encoder appends to the same file,
            // which keeps the part's header ahead of its data.
            std::ofstream more(c.tempPath, std::ios::binary | std::ios::app);
            more << "\r\n--" << boundary_ << "\r\n" << type << "\r\n";
        }
        s_.Log(Say(texts::k7713, a.path));
        Encoder enc(a.path, c.tempPath);
        // The encoder call stands left of "&& ok", so later parts are still written after a
        // failure, and one failure keeps the result false.
        ok = (encoding == 1 ? enc.EncodeFile(c.messageId, "") : enc.AppendPlainPart(c.messageId, "")) && ok;
    }
    if (!mime_.empty()) {
        std::ofstream more(c.tempPath, std::ios::binary | std::ios::app);
        // The two dashes after the boundary mark the end of the last part.
        more << "\r\n--" << boundary_ << "--\r\n";
        ok = ok && static_cast<bool>(more);
    }
    return ok;
}

// Returns true only once the complete copy stands under its queue name. On false no temp file is
// left, and the caller saves no key, so the entry is tried again.
bool RawMessage::WriteRfc822(const std::string& name, const std::string& entryText) {
    RawCopy c;
    c.entry = Decode(entryText);
    const EntryKind kind = c.entry.kind;
    c.isList = kind == EntryKind::List || kind == EntryKind::Moderated || kind == EntryKind::Routed;
    if (c.isList && s_.lists) c.deco = s_.lists->Decoration(c.entry.list);

    // Opened before the temp file, so an unreadable RAW file leaves nothing to clean up.
    std::ifstream raw(path_, std::ios::binary);
    if (!raw) return false;
    if (!OpenCopy(c, name)) return false;
    WriteOrigin(c);
    c.subject = CopySubject(c);
    c.out << "Subject: " << c.subject << "\r\n";
    WriteAddressees(c);
    c.messageId = NextMessageId(c.senderDomain);
    WriteClosingFields(c);
    WriteBody(c, raw);
    WriteTextAttachments(c);
    // The commit is reached only when the text and all attachments were written, so an incomplete
    // copy does not get the queue name.
    if (!AppendMimeParts(c) || !plat::CommitTempFile(c.tempPath, name)) {
        std::remove(c.tempPath.c_str());
        return false;
    }
    s_.Log(texts::k7714);
    s_.Log(kLogGroupEnd);
    return true;
}

}  // namespace qn
