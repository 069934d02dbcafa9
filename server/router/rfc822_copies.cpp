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
#include "foundation/log.h"
#include "foundation/queue_names.h"
#include "foundation/rfc822.h"
#include "foundation/route_file.h"
#include "foundation/setup.h"
#include "foundation/userdb_api.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "server/router/delivery_texts.h"
#include "server/router/raw_message.h"

namespace qn {

using texts::Say;

namespace {

// Keeps the counter within the four digits that %04d gives it in the Message-ID.
constexpr int kMessageIdCounterMax = 9999;
// Shared by every message the process writes, hence atomic. It starts again at zero with each
// process, so the date and time in the Message-ID must tell runs apart.
std::atomic<int> gMessageIdCounter{0};

bool StartsNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// Text without an '@' comes back whole, so a bare domain can be passed as well as an address.
std::string DomainOf(const std::string& a) {
    const auto p = a.find('@');
    return p == std::string::npos ? a : a.substr(p + 1);
}

// The kind decides the To line, the list headers and whether an entry gets a queue file at all;
// Decode sets it from the prefix in braces.
enum class EntryKind { Plain, List, Moderated, Routed, DigestCopy };

// list and poster stay empty for a Plain entry; poster is filled only for Moderated.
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
    auto inner = [&](std::size_t skip) {
        const auto p = e.find('}');
        return p == std::string::npos ? std::string() : e.substr(skip, p - skip);
    };
    if (StartsNoCase(e, "{DIGEST_COPY:")) {
        r.kind = EntryKind::DigestCopy;
    } else if (StartsNoCase(e, "{MODERATED-LIST:")) {
        r.kind = EntryKind::Moderated;
        // 16 is the length of "{MODERATED-LIST:"; the 6 and 13 below are the lengths of their own
        // prefixes. Change a prefix and its number together.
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

// Copies a list's header or footer text, leaving out lines that begin with '#' and filling in the
// two placeholders. Each line ends in CRLF whatever the file uses. A file that can't be opened
// adds nothing and doesn't fail the message.
void CopyDecorationFile(std::ostream& out, const std::string& file, const std::string& list, const std::string& poster) {
    if (file.empty()) return;
    std::ifstream in(file, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] == '#') continue;
        ReplaceFirstNoCase(line, "$LISTNAME$", list, 500);
        ReplaceFirstNoCase(line, "$POSTER$", poster, 500);
        out << line << "\r\n";
    }
}

}  // namespace

// Builds the Content-Type line for an attachment and sets encoding for WriteRfc822: 1 sends the
// file through EncodeFile, 3 through AppendPlainPart. A name without an extension, or a missing
// setup, gives application/octet-stream with 1.
std::string RawMessage::GetAttachmentType(const std::string& path, int& encoding) const {
    const std::string name = path.substr(path.rfind('/') + 1);
    const std::string charset = s_.setup ? s_.setup->GetCharSet() : std::string("US-ASCII");
    encoding = 1;
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || !s_.setup)
        return "Content-Type: application/octet-stream; charset=" + charset + "; name=\"" + name + "\"";
    // An extension missing from the MimeTypes section gets the default given here, whose "Encode"
    // leads to encoding 1 below.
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
    // Only the first letter of the text after the comma counts. "image/gif, Encode" gives 1, while
    // "text/plain" has no comma, leaves how empty and gives 3.
    encoding = (!how.empty() && (how[0] == 'E' || how[0] == 'e')) ? 1 : 3;
    return "Content-Type: " + type + "; charset=" + charset + "; name=\"" + name + "\"";
}

// Writes a queue file for each entry and records it before going on to the next. The first failure
// returns false with the record kept, so a later call skips what is already written. This relies
// on the expansion giving the same entries in the same order each time.
bool RawMessage::DeliverToRecipients() {
    std::vector<std::string> entries = recipients_;
    if (s_.expandListRecipients) s_.expandListRecipients(sender_, entries, subject_, digest_);
    const std::string rawName = path_.substr(path_.rfind('/') + 1);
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
        if (s_.pump) s_.pump();
        const Entry e = Decode(entries[i]);
        // A digest copy gets no queue file from this loop, and no progress record.
        if (e.kind == EntryKind::DigestCopy) continue;
        if (e.kind == EntryKind::Routed) {
            if (routedDone) continue;  // one pass covers the whole list
            routedDone = true;
            if (!WriteRoutedListCopies(e.list, entries[i], done)) return false;
            continue;
        }
        const std::string key = std::to_string(i) + " " + entries[i];
        if (isDone(key)) continue;
        int kind = 0;
        std::string dir;
        // The LAN test comes first, so a domain that is both LAN and local goes to the LAN queue.
        // Gateway domains share the local queue; the rest is remote.
        if (IsLanDomain(e.address)) {
            dir = s_.setup->GetLanDomainQ();
        } else if (IsLocalDomain(e.address, kind, false) ||
                   (s_.isGatewayDomain && s_.isGatewayDomain(DomainOf(e.address)))) {
            dir = s_.setup->GetLocalQ();
        } else {
            dir = s_.setup->GetRemoteQ();
        }
        // A route file beside the raw message belongs to one copy only, the first written here.
        // That copy goes to the remote queue even if its address is local.
        const bool withRoute = !routeUsed && plat::FileExistsAt(rawRoute);
        if (withRoute) dir = s_.setup->GetRemoteQ();
        MakeDirPath(dir);
        const std::string name = MakeQueueFileName(dir, priority_, prefix, ".MSG");
        if (name.empty()) return false;
        if (withRoute) {
            // The route file is moved into place before WriteRfc822 commits the message, so the
            // finished message doesn't stand in the queue without its route.
            if (CopyQueueFile(rawRoute, RouteFilePath(name), kCopyMove) <= 0) return false;
            routeUsed = true;
        }
        if (!WriteRfc822(name, entries[i])) return false;
        done.push_back(key);
        // Saved after each file, not at the end: an interruption between the write and this save
        // can repeat that one copy but can't lose it.
        SaveProgress(done);
    }
    // Attachments go only once every entry is written. The early returns above skip this, because
    // a later call has to read the same files again.
    for (const auto* list : {&ascii_, &mime_})
        for (const auto& a : *list)
            if (a.remove && MayDelete(a.path)) std::remove(a.path.c_str());
    return true;
}

// Writes the route file for one batch of members and moves position past them, so the next call
// carries on from there. A limit of zero or less takes all. With five members and a limit of 2,
// successive calls start at 0, 2 and 4.
bool RawMessage::WriteRouteSlip(const std::vector<std::string>& members, const std::string& name, int limit,
                                const ListDecoration& deco, std::size_t& position) const {
    std::string local, remote;
    int nLocal = 0, nRemote = 0, taken = 0;
    while (position < members.size() && (limit <= 0 || taken < limit)) {
        const std::string& m = members[position++];
        const auto brace = m.find('}');
        std::string address = brace == std::string::npos ? m : m.substr(brace + 1);
        TrimSpace(address);
        // Blank members are passed over without counting towards the limit.
        if (address.empty()) continue;
        ++taken;
        int kind = 0;
        // Local and remote recipients are numbered separately, each from Rcpt0, because they go
        // into separate sections.
        if (IsLocalDomain(address, kind, false))
            local += "Rcpt" + std::to_string(nLocal++) + "=" + address + "\r\n";
        else
            remote += "Rcpt" + std::to_string(nRemote++) + "=" + address + "\r\n";
    }
    const std::string text = "[" + std::string(kRouteHostSection) + "]\r\n" + std::string(kRouteHostKey) + "=" +
                             deco.remoteHost + "\r\n" + std::string(kRouteIgnoreKey) + "=" +
                             (deco.ignoreRcptErrors ? "Yes" : "No") + "\r\n[LocalRcpts]\r\n" + local +
                             "[RemoteRcpts]\r\n" + remote;
    return plat::AtomicReplace(RouteFilePath(name), text, true, 0600);
}

// Writes one message per batch of list members, each with a route file naming that batch. Every
// batch is recorded under its starting position, in the same progress list DeliverToRecipients
// uses; the word "routed" keeps these keys apart from those that begin with an index. A list
// without members writes nothing and succeeds.
bool RawMessage::WriteRoutedListCopies(const std::string& list, const std::string& entry,
                                       std::vector<std::string>& done) {
    const std::vector<std::string> members = s_.expandMembers ? s_.expandMembers(list, digest_) : std::vector<std::string>{};
    const ListDecoration deco = s_.listDecoration ? s_.listDecoration(list) : ListDecoration{};
    const std::string dir = s_.setup->GetRemoteQ();
    MakeDirPath(dir);
    std::size_t position = 0;
    while (position < members.size()) {
        const std::size_t start = position;
        const std::string key = "routed " + list + " " + std::to_string(start);
        bool already = false;
        for (const auto& d : done) already = already || d == key;
        if (already) {
            // Written by an earlier, interrupted conversion: skip the same members.
            std::size_t skipTo = start;
            int taken = 0;
            // Must count exactly as WriteRouteSlip does, blanks included, or later batches would
            // start elsewhere and their keys would no longer match. With a limit of 2, the members
            // a, blank, b, c leave skipTo at 3.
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
        // The route file is written first and the message only if that worked. On failure both are
        // removed and no key is recorded, so a later call starts this batch again.
        if (!WriteRouteSlip(members, name, deco.routingLimit, deco, position) || !WriteRfc822(name, entry)) {
            std::remove(RouteFilePath(name).c_str());
            std::remove(name.c_str());
            return false;
        }
        done.push_back(key);
        SaveProgress(done);
    }
    return true;
}

// Builds the message for one entry in a temporary file: headers, list header text, body, footer,
// signature, then attachments. The queue name receives the content only at the final commit; on
// failure the temporary file is removed and the result is false.
bool RawMessage::WriteRfc822(const std::string& name, const std::string& entryText) {
    const Entry e = Decode(entryText);
    const std::string recipient = e.address;
    const bool isList = e.kind == EntryKind::List || e.kind == EntryKind::Moderated || e.kind == EntryKind::Routed;
    ListDecoration deco;
    if (isList && s_.listDecoration) deco = s_.listDecoration(e.list);

    std::ifstream raw(path_, std::ios::binary);
    if (!raw) return false;
    const std::string dir = name.substr(0, name.rfind('/') + 1);
    auto temp = plat::MakeTempFile(dir, ".qnraw");
    if (!temp) return false;
    ::close(temp->fd);
    // Opened again by path, since translateFile, the Encoder and the later append streams also
    // work on the file by its path.
    std::ofstream out(temp->path, std::ios::binary | std::ios::trunc);
    if (!out) {
        std::remove(temp->path.c_str());
        return false;
    }

    int kind = 0;
    // Translation applies only to mail leaving the server: a local sender writing to a recipient
    // outside the local domains.
    const bool translating = s_.translateLine && IsLocalAddress(sender_, false) && !IsLocalDomain(recipient, kind, false);
    const std::string d = DomainOf(sender_);
    const std::string ip = s_.domainIp ? s_.domainIp(d) : (s_.setup ? s_.setup->GetDomainIp(false) : std::string());
    std::string product = s_.setup ? s_.setup->GetIdString() : std::string();
    ReplaceChar(product, ' ', '.');
    const std::string date = MakeRfc822Date(stamp_);
    std::string received;
    if (s_.setup && s_.setup->GetYesNo("Special", "MaskIpAddresses", "No"))
        received = "Received: from " + d + " by " + d + "\r\n\twith RAW (" + product + ")\r\n\tfor <" + recipient +
                   ">; " + date;
    else
        received = "Received: from " + d + " [" + ip + "] by " + d + " [" + ip + "]\r\n\twith RAW (" + product +
                   ")\r\n\tfor <" + recipient + ">; " + date;
    if (translating) received = s_.translateLine(received);
    out << received << "\r\n";
    out << "Date: " << date << "\r\n";
    out << "From: " << fromHeader_ << "\r\n";
    out << "Reply-To: " << (isList && !deco.replyAddress.empty() ? deco.replyAddress : replyTo_) << "\r\n";
    if (StartsNoCase(sender_, "Quillon")) out << "X-QNSend-Notifications-To: [trash]\r\n";

    std::string subject = subject_;
    if (digest_) ReplaceChar(subject, '^', ':');
    if (isList) {
        // Members must not see the list password, so it is cut from the front of the subject
        // before anything else is done to it.
        if (!deco.password.empty() && StartsNoCase(subject, deco.password)) {
            subject = subject.substr(deco.password.size());
            TrimSpace(subject);
        }
        int thread = 0;
        const auto open = subject.find('{'), close = subject.rfind('}');
        // Only braces that end the subject count as a thread number. "Plans {04}" gives 4, loses
        // the braces and becomes 5 below; a subject without them becomes 1. The old number is
        // removed even when the list doesn't add a new one.
        if (open != std::string::npos && close != std::string::npos && close == subject.size() - 1) {
            thread = DecimalToInt(subject.substr(open + 1, close - open - 1));
            subject = subject.substr(0, subject.rfind('{'));
            TrimSpace(subject);
        }
        ++thread;
        if (deco.nameInSubject) {
            RemoveDelimited(subject, '[', ']');
            TrimSpace(subject);
            if (subject.size() > 2 && (subject[1] == ':' || subject[2] == ':')) DropThroughChar(subject, ':');
            TrimSpace(subject);
            subject = (e.kind == EntryKind::Moderated ? "[" + ListShort(e.list) + " (Moderated)] "
                                                        : "[" + ListShort(e.list) + "] ") + subject;
        }
        if (deco.threadNumbersInSubject) {
            // Large enough for any int: the longest result is 14 characters and the terminating
            // null.
            char b[16];
            std::snprintf(b, sizeof b, " {%02d}", thread);
            subject += b;
        }
    }
    out << "Subject: " << subject << "\r\n";

    if (!recipient.empty()) {
        std::string to;
        // Moderated entries aren't included and keep the original To text. For a List entry the
        // member's address takes precedence over the list's.
        if (e.kind == EntryKind::List || e.kind == EntryKind::Routed) {
            if (e.kind == EntryKind::Routed) to = "To: <" + e.list + ">";
            else if (deco.useMemberNames) to = "To: <" + recipient + ">";
            else if (deco.useListName) to = "To: <" + e.list + ">";
            else to = "To: " + toHeader_;
            // Index 3 is just behind "To:", so the quoted caption lands before the address.
            if (deco.insertCaption) to.insert(3, " \"" + ListShort(e.list) + " List Member\" ");
        } else {
            to = "To: " + toHeader_;
        }
        out << to << "\r\n";
        if (!ccHeader_.empty()) out << "CC: " << ccHeader_ << "\r\n";
        out << kHdrDeliverTo << " " << recipient << "\r\n";
    }

    int counter = ++gMessageIdCounter;
    // After 9999 the number used is 0, and the next message gets 1.
    if (counter > kMessageIdCounterMax) {
        gMessageIdCounter = 0;
        counter = 0;
    }
    std::tm tm{};
    localtime_r(&stamp_, &tm);
    char mid[256];
    std::snprintf(mid, sizeof mid, "<QUILLON%04d%04d%02d%02d%02d%02d.AA%02d%02d%03d@%s>", counter, tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_min, tm.tm_sec, hundredths_, d.c_str());
    std::string messageId = mid;
    // Index 8 is just behind "<QUILLON". Counter 7 therefore appears twice, plain and padded:
    // "<QUILLON70007" followed by the year.
    messageId.insert(8, std::to_string(counter));
    out << "Message-ID: " << messageId << "\r\n";
    out << "Mime-Version: 1.0\r\n";
    if (!sender_.empty()) out << "X-Actual-From: " << sender_ << "\r\n";
    bool hasContentType = false;
    for (const auto& h : extraHeaders_) {
        out << h << "\r\n";
        // A Content-Type among the extra headers takes the place of contentType_, so that the
        // message doesn't carry two.
        if (StartsNoCase(h, "Content-Type")) hasContentType = true;
    }
    if (!hasContentType) out << contentType_ << "\r\n";
    if (isList) {
        const std::string n = deco.notificationsTo.empty() ? std::string("[trash]") : deco.notificationsTo;
        out << "Sender: " << (EqualsNoCase(n, "[trash]") ? "BadMsgQ@" + DomainOf(e.list) : n) << "\r\n";
        const std::string bulk = s_.setup ? s_.setup->GetBulkMailHeader() : std::string();
        if (!bulk.empty()) out << bulk << "\r\n";
        out << kHdrMailingList << " " << e.list << "\r\n";
        out << kHdrSendNotificationsTo << " " << n << "\r\n";
    }
    out << "\r\n";
    if (digest_ && deco.htmlDigests) out << "<Pre>\r\n";
    if (translating && s_.translateFile) {
        // Flushed so that the headers are on disk before translateFile works on them; tellp gives
        // their length. The stream is then reopened at the end, because its old position may no
        // longer fit the file.
        out.flush();
        s_.translateFile(temp->path, static_cast<long>(out.tellp()));
        out.close();
        out.open(temp->path, std::ios::binary | std::ios::app);
    }
    if (e.kind == EntryKind::List || e.kind == EntryKind::Moderated)
        CopyDecorationFile(out, deco.headerFile, e.list, e.poster);
    if (!mime_.empty()) {
        out << "   The following data may contain sections which represent BASE64 encoded\r\n"
               "   file attachments.  These sections will be unreadable without MIME aware\r\n"
               "   tools.  Seek your system administrator if you need help extracting any\r\n"
               "   files which may be embedded within this message.\r\n\r\n"
            << "--" << boundary_ << "\r\n"
            << "Content-Type: text/plain; charset=" << (s_.setup ? s_.setup->GetCharSet() : "US-ASCII") << "\r\n"
            << "Content-Transfer-Encoding: 7bit\r\n\r\n";
    }
    const auto body = FindBodyOffset(raw);
    // Looking for the body may have run into the end of the file, and a stream in that state would
    // refuse to read on.
    raw.clear();
    raw.seekg(body);
    std::string line;
    while (std::getline(raw, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > kRawLineMax) line.resize(kRawLineMax);
        out << line << "\r\n";
    }
    if (e.kind == EntryKind::List || e.kind == EntryKind::Moderated)
        CopyDecorationFile(out, deco.footerFile, e.list, e.poster);
    if (digest_ && deco.htmlDigests) out << "</Pre>\r\n";
    const UserDbApi& db = UserDb();
    // The function pointer is checked because the account library may not be loaded. A sender
    // without an account, or without a signature file, simply adds no signature.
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
    s_.Log(Say(texts::k7707, sender_));
    s_.Log(Say(texts::k7708, recipient));
    s_.Log(StartsNoCase(recipient, "Quillon") ? std::string(texts::k7710) : Say(texts::k7709, subject));
    s_.Log(Say(texts::k7711, messageId));
    for (const auto& a : ascii_) {
        s_.Log(Say(texts::k7712, a.path));
        if (auto text = plat::ReadFile(a.path)) out << *text;
    }
    if (!mime_.empty()) out << Say(texts::k10119, static_cast<int>(mime_.size())) << "\r\n";
    // Closed before the attachments, which are appended through other handles; anything still
    // buffered here would land in the wrong place. The state is read after closing so that a
    // failed last write counts too.
    out.close();
    bool ok = static_cast<bool>(out);
    for (const auto& a : mime_) {
        int encoding = 1;
        const std::string type = GetAttachmentType(a.path, encoding);
        {
            // The inner block closes this stream, putting the boundary and type on disk before the
            // Encoder appends the part's content.
            std::ofstream more(temp->path, std::ios::binary | std::ios::app);
            more << "\r\n--" << boundary_ << "\r\n" << type << "\r\n";
        }
        s_.Log(Say(texts::k7713, a.path));
        Encoder enc(a.path, temp->path);
        // ok stands last so that each attachment is still processed after an earlier one failed;
        // the message is given up only at the commit below.
        ok = (encoding == 1 ? enc.EncodeFile(messageId, "") : enc.AppendPlainPart(messageId, "")) && ok;
    }
    if (!mime_.empty()) {
        std::ofstream more(temp->path, std::ios::binary | std::ios::app);
        // The two dashes after the boundary mark the end of the last part.
        more << "\r\n--" << boundary_ << "--\r\n";
        ok = ok && static_cast<bool>(more);
    }
    if (!ok || !plat::CommitTempFile(temp->path, name)) {
        std::remove(temp->path.c_str());
        return false;
    }
    s_.Log(texts::k7714);
    s_.Log(kLogGroupEnd);
    return true;
}

}  // namespace qn
