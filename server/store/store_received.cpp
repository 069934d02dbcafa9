// Deciding the queue files of an answered message, on the loop: its
// recipients' entry forms, the magic addresses, list limits, the queue of
// each file and its header block. The worker writes them (store_commit.cpp).
#include "foundation/local_domains.h"
#include "server/store/store_received.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "foundation/dates.h"
#include "foundation/header_field.h"
#include "foundation/helpers.h"
#include "foundation/queue_names.h"
#include "foundation/route_file.h"
#include "foundation/setup.h"
#include "platform/files.h"
#include "server/lists/group_list.h"
#include "server/lists/list_file.h"
#include "server/store/durable_writer.h"
#include "server/store/list_expansion.h"
#include "server/store/priority_mail.h"
#include "server/store/received_seal.h"
#include "server/store/store_batch.h"

namespace qn {

namespace storing {

constexpr std::string_view kGroupEnd = "----------";

std::string Clean(std::string_view v) {
    std::string s(v);
    s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n'; }), s.end());
    return s;
}

std::string Format(std::string_view fmt, std::initializer_list<FormatArg> args) {
    return FormatText(fmt, args.begin(), args.size());
}

void Log(const QueueServices& s, std::string_view text) {
    if (s.log) s.log->Log(text);
}

void GroupEnd(const QueueServices& s) {
    if (s.setup && s.setup->GetYesNo(setting::kLogsDetailedLog)) Log(s, kGroupEnd);
}

}  // namespace storing

namespace {

using namespace storing;

constexpr std::string_view kTooLargeText = "Message (%ld bytes) to large for %s (%ld max bytes)";
constexpr std::string_view kSentToBadText = "Message sent to bad message directory as <%s>.";

bool Begins(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && EqualsNoCase(s.substr(0, p.size()), p);
}

long long FileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// The header block of a message text (through its empty line).
std::string_view HeaderOf(const std::string& text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto nl = text.find('\n', pos);
        if (nl == std::string::npos) break;
        const std::size_t length = nl - pos;
        if (length == 0 || (length == 1 && text[pos] == '\r')) return std::string_view(text).substr(0, nl + 1);
        pos = nl + 1;
    }
    return text;
}

// The message's header block (through its empty line), from memory or from
// the work file at the text's offset.
std::string HeaderText(const ReceivedMessage& m) {
    if (m.text) return std::string(HeaderOf(*m.text));
    std::ifstream in(m.workFile, std::ios::binary);
    if (in && m.textOffset > 0) in.seekg(static_cast<std::streamoff>(m.textOffset));
    std::string header, line;
    while (header.size() < kStoreHeaderRead && std::getline(in, line)) {
        header += line;
        header += '\n';
        if (line.empty() || line == "\r") break;
    }
    return header;
}

// A file holding the message text alone, for the readers that take a path
// (priority rules, digests): the work file itself, or for a sealed message a
// temp copy beside it, made on first use and removed with this.
class PlainText {
public:
    explicit PlainText(const ReceivedMessage& m) : m_(m) {}
    ~PlainText() {
        if (!temp_.empty()) ::unlink(temp_.c_str());
    }
    PlainText(const PlainText&) = delete;
    PlainText& operator=(const PlainText&) = delete;
    const std::string& Path() {
        if (!m_.text && m_.textOffset == 0) return m_.workFile;
        if (temp_.empty()) {
            if (auto temp = MakeDurableTemp(m_.workFile)) {
                temp_ = temp->path;
                WriteMessageText(m_, temp->fd);
                ::close(temp->fd);
            }
        }
        return temp_;
    }

private:
    const ReceivedMessage& m_;
    std::string temp_;
};

// The record of one queue file of a work file: ".qn-store.<work file>.<key>"
// in the queue's directory.
std::string RecordPath(const std::string& dir, const std::string& workFile, const std::string& key) {
    return plat::JoinPath(dir, std::string(kStoreRecordPrefix) + plat::BaseOf(workFile) + "." + key);
}

bool LinkCount(const std::string& path, nlink_t& links) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    links = st.st_nlink;
    return true;
}

// A batch for services, with the engine's hand-over or, without one, its own.
std::shared_ptr<Batch> NewBatch(const QueueServices& s, StoreDone done) {
    auto batch = std::make_shared<Batch>();
    batch->services = s;
    batch->done = std::move(done);
    if (s.handover) {
        batch->handover = s.handover;
    } else {
        batch->own = std::make_shared<StoreHandover>();
        batch->handover = batch->own.get();
    }
    return batch;
}

// Decides the content of one queue file in dir (t.queuePath: its name when
// already made); the worker writes it into its record. A record linked by an
// earlier try of this message means that queue file is already there: nothing
// is written again.
QueueWrite Prepare(const std::shared_ptr<Batch>& b, QueueTarget& t, const std::string& dir, const std::string& key,
                   Commit& c, std::string* badCopy = nullptr) {
    c.dir = plat::JoinPath(dir, "");
    c.queuePath = t.queuePath;
    std::string written;
    if (b->services.staging) {
        // The caller's own commit moves the temp into place: no record.
        const QueueWrite result = WriteQueueFile(b->services, b->message, t, written, badCopy);
        c.record = written;
        return result;
    }
    c.record = RecordPath(c.dir, b->message.workFile, key);
    nlink_t links = 0;
    // A message whose text came with its seal was never stored before.
    if (!b->message.text && LinkCount(c.record, links)) {
        if (links >= 2) {
            c.done = true;
            // After a restart its content may not have reached the disk: it
            // is written again (the runs leave it alone until the store ends).
            if (b->message.recovered && RenderQueueHead(b->services, b->message, t, c.head) == QueueWrite::Ready)
                c.rewrite = true;
            return QueueWrite::Ready;
        }
        ::unlink(c.record.c_str());   // written but never linked: written again
    }
    return RenderQueueHead(b->services, b->message, t, c.head, badCopy);
}

// The archive copies of a message ([Special] KeepArchiveCopy): one file per
// address of ArchiveRecipient, its name beginning with 'P' so that the
// content filter passes it by.
void QueueArchiveCopies(const std::shared_ptr<Batch>& batch, const std::string& sender, ListKind lastKind) {
    const QueueServices& s = batch->services;
    const ReceivedMessage& m = batch->message;
    if (!s.setup) return;
    const bool archiveList = lastKind == ListKind::None || s.setup->GetYesNo(setting::kSpecialArchiveListMail);
    const std::string archive = s.setup->GetArchiveRecipient();
    if (s.setup->GetYesNo(setting::kSpecialKeepArchiveCopy) && archiveList && !archive.empty()) {
        std::size_t pos = 0;
        for (int item = 0; pos <= archive.size(); ++item) {
            auto comma = archive.find(',', pos);
            std::string address = archive.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
            pos = comma == std::string::npos ? archive.size() + 1 : comma + 1;
            TrimSpace(address);
            if (address.empty()) continue;   // an empty item (trailing comma) names nobody
            if (address.find('@') == std::string::npos) address += "@" + m.localDomain;
            if (s.addresses && address.size() < kArchiveAddressMax) address = s.addresses->ResolveAlias(address);
            int kind = 0;
            const std::string dir =
                IsLocalDomain(s.Local(), address, kind, false) ? s.setup->GetLocalQ() : s.setup->GetRemoteQ();
            std::string name = MakeQueueFileName(dir, kNormalPriority, "QN", ".MSG");
            if (name.empty()) continue;
            name[name.rfind('/') + 1] = 'P';
            QueueTarget t;
            t.queuePath = name;
            t.recipient = address;
            t.returnAddress = sender;
            t.archiveCopy = true;
            Commit c;
            c.priority = kNormalPriority;
            c.archive = true;
            if (Prepare(batch, t, dir, "a" + std::to_string(item), c) == QueueWrite::Ready) {
                batch->commits.push_back(std::move(c));
            } else {
                ::unlink(c.record.c_str());
                Log(s, Format(kQueueFailedLog, {std::string_view(name), std::string_view(address),
                                                std::string_view(m.workFile)}));
            }
            GroupEnd(s);
        }
    }
}

bool IsLocalOrGateway(const QueueServices& s, const std::string& address) {
    int kind = 0;
    if (IsLocalDomain(s.Local(), address, kind, false)) return true;
    return s.addresses && s.addresses->IsGatewayDomain(address);
}

std::string QueueDir(const QueueServices& s, const std::string& address, bool routed) {
    if (!s.setup) return {};
    if (!routed && IsLocalOrGateway(s, address)) return s.setup->GetLocalQ();
    if (!routed && IsLanDomain(s.Local(), address)) return s.setup->GetLanDomainQ();
    return s.setup->GetRemoteQ();
}

// The routed list's files: one per group of at most the routing limit.
bool QueueListMessage(const std::shared_ptr<Batch>& batch, const QueueTarget& base, const std::string& retryEntry,
                      const std::string& key) {
    const QueueServices& s = batch->services;
    const std::string& list = base.listName;
    std::vector<std::string> members;
    if (s.lists) s.lists->ExpandMembers(s.lists->FindList(list), members, false);
    std::sort(members.begin(), members.end(), LessNoCase);
    const long limit = s.listFiles->GetListRoutingLimit(list);
    const int priority = s.listFiles->GetListPrecedenceLevel(list);
    std::string host;
    s.listFiles->GetListRemoteHost(list, host);
    const bool ignore = s.listFiles->GetListIgnoreRcptErrors(list);

    std::size_t index = 0;
    for (int group = 0; index < members.size(); ++group) {
        std::vector<std::string> local, remote;
        long count = 0;
        for (; index < members.size(); ++index) {
            std::string m = members[index];
            if (!DropThroughChar(m, '}') || m.empty()) continue;
            if (limit > 0 && count + 1 > limit) break;
            ++count;
            int kind = 0;
            (IsLocalDomain(s.Local(), m, kind, false) ? local : remote).push_back(m);
        }
        if (local.empty() && remote.empty()) break;
        QueueTarget target = base;
        target.queuePath = MakeQueueFileName(s.setup->GetRemoteQ(), priority, "QN", ".MSG");
        if (target.queuePath.empty()) return false;
        Commit c;
        c.priority = priority;
        c.retryEntry = retryEntry;
        c.routeText = RouteSlipText(host, ignore, local, remote);
        if (Prepare(batch, target, s.setup->GetRemoteQ(), key + "g" + std::to_string(group), c) != QueueWrite::Ready)
            return false;
        batch->commits.push_back(std::move(c));
        GroupEnd(s);
    }
    return true;
}

}  // namespace

std::string RouteSlipText(const std::string& host, bool ignore, const std::vector<std::string>& local,
                          const std::vector<std::string>& remote) {
    std::string t = "[";
    t.append(kRouteHostSection).append("]\r\n");
    t += std::string(kRouteHostKey) + "=" + Clean(host) + "\r\n";
    t += std::string(kRouteIgnoreKey) + "=" + (ignore ? "Yes" : "No") + "\r\n";
    auto section = [&](std::string_view name, const std::vector<std::string>& list) {
        if (list.empty()) return;
        t += "\r\n[" + std::string(name) + "]\r\n";
        for (std::size_t i = 0; i < list.size(); ++i) t += "Rcpt" + std::to_string(i) + "=" + Clean(list[i]) + "\r\n";
    };
    section(kLocalRcptsSection, local);
    section(kRemoteRcptsSection, remote);
    return t;
}

namespace {

// One envelope entry, its form read once: a plain address, a digest copy, or
// a list's message to one member (plain, routed or moderated list).
struct RecipientEntry {
    bool digestCopy = false;
    ListKind listKind = ListKind::None;
    std::string address;      // the recipient: for a list's form, what follows it
    std::string listName;
    std::string listPoster;   // a moderated list's poster
};

RecipientEntry ParseRecipientEntry(const std::string& entry) {
    RecipientEntry e;
    e.address = entry;
    if (HasFormPrefix(entry, kFormDigestCopy)) {
        e.digestCopy = true;
        return e;
    }
    if (HasFormPrefix(entry, kFormModeratedList)) {
        std::string name = entry.substr(entry.find(':') + 1);
        name = name.substr(0, name.rfind(':') == std::string::npos ? 0 : name.rfind(':'));
        e.listName = name;
        auto second = entry.find(':', entry.find(':') + 1);
        auto close = entry.rfind('}');
        if (second != std::string::npos && close != std::string::npos && close > second)
            e.listPoster = entry.substr(second + 1, close - second - 1);
        e.listKind = ListKind::Moderated;
    } else if (HasFormPrefix(entry, kFormList) || HasFormPrefix(entry, kFormRoutedList)) {
        auto colon = entry.find(':');
        auto close = entry.rfind('}');
        e.listName = close != std::string::npos && close > colon ? entry.substr(colon + 1, close - colon - 1) : "";
        e.listKind = HasFormPrefix(entry, kFormList) ? ListKind::List : ListKind::Routed;
    }
    if (e.listKind != ListKind::None) DropThroughChar(e.address, '}');
    return e;
}

// What the shuffle of one message keeps from one entry to the next.
struct Shuffle {
    const std::shared_ptr<Batch>& batch;
    PlainText& plain;
    std::string subject;
    std::string sender;   // the envelope sender
    int priority = kNormalPriority;
    long long size = 0;   // of the message text
    std::set<std::string> skippedLists;   // oversize or looping: that list only
    bool routedDone = false;
    ListKind lastKind = ListKind::None;
};

// The message's text and its claim. False: there is nothing to store (no
// work file, or it is gone), and its envelope went.
bool TakeMessage(Batch& b, ReceivedMessage& m) {
    if (!m.text) m.text = b.handover->SealedText(m.workFile);
    if (!m.text && m.textOffset == 0 && IsSealedFile(m.workFile)) {
        if (auto sealed = ReadSealedMessage(m.workFile)) m.textOffset = sealed->textOffset;
    }
    if (m.workFile.empty() || (!m.text && !plat::FileExistsAt(m.workFile))) {
        if (!m.workFile.empty()) {
            ::unlink(EnvelopePathFor(m.workFile).c_str());
            b.handover->Release(m.workFile);
        }
        return false;
    }
    b.handover->Claim(m.workFile);
    return true;
}

// The lists' members take the place of the lists, once: the records are
// numbered by the expanded list, so a retry must see the same list.
void ExpandRecipients(Batch& b, ReceivedMessage& m, const std::string& listSender, const std::string& subject) {
    if (m.expanded) return;
    const QueueServices& s = b.services;
    ListExpansionServices ls{s.lists, s.listFiles, {}, {}, {}};
    if (const AddressLookup* a = s.addresses) ls.resolveAlias = [a](std::string_view x) { return a->ResolveAlias(x); };
    if (ReceptionLog* log = s.log) ls.log = [log](std::string_view line) { log->Log(line); };
    if (StoreNotices* n = s.notices)
        ls.sendPrivateListNotice = [n](const std::string& sender, const std::string& list) {
            n->PrivateList(sender, list);
        };
    std::vector<std::string> scratch;
    const std::vector<std::string> before = m.recipients;
    if (s.lists && s.listFiles) ExpandListRecipients(ls, listSender, m.recipients, scratch, subject, false);
    m.expanded = true;
    b.rewriteEnvelope = m.recipients != before && !s.staging;
}

// A copy made before a crash from this entry's queue file: passed by, and
// its record goes.
bool ServedBeforeCrash(const Batch& b, const std::string& entry, const std::string& key) {
    const ReceivedMessage& m = b.message;
    if (!b.handover->ServedBeforeCrash(m.workFile, key, entry)) return false;
    if (b.services.setup) ::unlink(RecordPath(b.services.setup->GetLocalQ(), m.workFile, key).c_str());
    return true;
}

// The queue file's recipient and return address: a list's reply address
// takes the sender's place.
QueueTarget TargetFor(const Shuffle& sh, const RecipientEntry& e) {
    const QueueServices& s = sh.batch->services;
    QueueTarget t;
    t.returnAddress = sh.sender;
    t.listName = e.listName;
    t.listPoster = e.listPoster;
    t.listKind = e.listKind;
    if (t.listKind != ListKind::None) {
        std::string reply;
        if (s.listFiles && s.listFiles->GetListReplyAddress(t.listName, reply)) t.returnAddress = reply;
    }
    t.recipient = e.address;
    return t;
}

// A list's message larger than the list allows goes to the bad-message
// queue once, with a note to whom the list names; the list's other entries
// are passed by. True: this entry is passed by.
bool OverListLimit(Shuffle& sh, const QueueTarget& t) {
    const QueueServices& s = sh.batch->services;
    if (t.listKind == ListKind::None || !s.listFiles) return false;
    if (sh.skippedLists.count(t.listName)) return true;
    const long long max = static_cast<long long>(s.listFiles->GetListMaxMessageSize(t.listName)) * 1000;
    if (max == 0 || sh.size <= max) return false;
    sh.skippedLists.insert(t.listName);
    if (s.session) s.session->Transcript(Format(kTooLargeText, {sh.size, std::string_view(t.listName), max}));
    const std::string bad = MakeQueueFileName(s.setup->GetBadMessages(), sh.priority, "QN", ".MSG");
    if (!bad.empty()) CopyMessageText(sh.batch->message, bad);
    if (s.session) s.session->Transcript(Format(kSentToBadText, {std::string_view(bad)}));
    std::string note;
    if (s.listFiles->GetListMsgTooBigNoteTo(t.listName, note) && s.notices)
        s.notices->ListTooBig(note, t.listName, bad, static_cast<long>(sh.size), static_cast<long>(max));
    return true;
}

// The local addresses that are commands, not mailboxes: "ProcNow@" asks for
// a queue run, "GetAddress@" for the report of the server's address (the
// subject carries "logon, password"). True: the entry was such a command.
bool MagicAddress(const Shuffle& sh, const std::string& address) {
    const QueueServices& s = sh.batch->services;
    if (!IsLocalOrGateway(s, address)) return false;
    if (Begins(address, kProcNowPrefix)) {
        if (s.runs) s.runs->RequestQueueRun();
        return true;
    }
    if (Begins(address, kGetAddressPrefix)) {
        std::string logon = sh.subject, password = sh.subject;
        CutAtLastChar(logon, ',');
        DropThroughChar(password, ',');
        TrimSpace(logon);
        TrimSpace(password);
        if (s.notices) s.notices->IpAddressReport(logon, password, sh.sender);
        return true;
    }
    return false;
}

// A routed list's message: its files, once for all its entries.
void QueueRoutedList(Shuffle& sh, const QueueTarget& t, const std::string& entry, const std::string& key) {
    if (sh.routedDone) return;
    sh.routedDone = true;
    QueueTarget base = t;
    base.recipient = t.listName;
    if (QueueListMessage(sh.batch, base, entry, key)) return;
    Log(sh.batch->services, Format(kQueueFailedLog, {std::string_view(t.listName), std::string_view(entry),
                                                     std::string_view(sh.batch->message.workFile)}));
    sh.batch->failed.push_back(entry);
}

// One recipient's queue file: the queue its address goes to, its name and
// header block.
void QueueForRecipient(Shuffle& sh, QueueTarget& t, const std::string& entry, const std::string& key) {
    const std::shared_ptr<Batch>& batch = sh.batch;
    const QueueServices& s = batch->services;
    // The worker makes the name, unless the content names it (list
    // mail's Message-ID) or the caller commits it under it, or it is the
    // local queue while the loop keeps a listing of it (kept for the
    // local runs): then the checks for other spellings and companions are
    // answered without a look-up on the disk, and the worker only links.
    const std::string dir = QueueDir(s, t.recipient, false);
    const bool nameHere = s.staging || t.listKind != ListKind::None ||
                          (dir == s.setup->GetLocalQ() && plat::ListedHasAnyNoCase(dir, {}).has_value());
    if (nameHere) t.queuePath = MakeQueueFileName(dir, sh.priority, "QN", ".MSG");
    Commit c;
    c.priority = sh.priority;
    c.retryEntry = entry;
    c.key = key;
    c.urgent = sh.priority != kNormalPriority;
    std::string badCopy;
    QueueWrite result = dir.empty() || (nameHere && t.queuePath.empty()) ? QueueWrite::Failed
                                                                         : Prepare(batch, t, dir, key, c, &badCopy);
    if (result == QueueWrite::ListLoop) {
        sh.skippedLists.insert(t.listName);
        return;
    }
    if (result != QueueWrite::Ready) {
        Log(s, Format(kQueueFailedLog, {std::string_view(t.queuePath), std::string_view(entry),
                                        std::string_view(batch->message.workFile)}));
        ::unlink(c.record.c_str());
        batch->failed.push_back(entry);
        return;
    }
    batch->commits.push_back(std::move(c));
}

}  // namespace

bool StoreReceivedMessage(const QueueServices& s, ReceivedMessage m, StoreDone done) {
    auto batch = NewBatch(s, std::move(done));
    if (!TakeMessage(*batch, m)) {
        if (batch->done) batch->done(batch->outcome);
        return false;
    }

    // Subject, and the sender the lists judge.
    std::string subject, listSender = m.sender;
    const std::string header = HeaderText(m);
    const HeaderIndex fields(header);
    fields.Read("Subject:", subject, false, kStoreSubjectRead);
    if (s.setup && s.setup->GetYesNo(setting::kSpecialAuthListViaFromHeader)) {
        std::string from;
        if (fields.Read("From:", from, true, kStoreSubjectRead)) listSender = from;
    }
    ExpandRecipients(*batch, m, listSender, subject);
    batch->message = m;
    if (m.recipients.empty() || !s.setup) {
        if (!s.staging) {
            ::unlink(m.workFile.c_str());
            ::unlink(EnvelopePathFor(m.workFile).c_str());
        }
        batch->handover->Release(m.workFile);
        if (batch->done) batch->done(batch->outcome);
        return false;
    }
    batch->outcome.handled = true;

    PlainText plain(batch->message);
    Shuffle sh{batch, plain, subject, m.sender, kNormalPriority, 0, {}, false, ListKind::None};
    if (s.priority && s.priorityExceptions && s.priority->usePriorityMail && !s.priority->lines.empty()) {
        sh.priority = MessagePriority(fields, *s.priority, *s.priorityExceptions);
    }
    sh.size =
        m.text ? static_cast<long long>(m.text->size()) : FileSize(m.workFile) - static_cast<long long>(m.textOffset);

    for (std::size_t index = 0; index < m.recipients.size(); ++index) {
        const std::string& entry = m.recipients[index];
        const std::string key = std::to_string(index);
        if (ServedBeforeCrash(*batch, entry, key)) continue;
        const RecipientEntry e = ParseRecipientEntry(entry);
        if (e.digestCopy) {
            if (s.notices) s.notices->AddToDigest(entry, plain.Path());
            continue;
        }
        QueueTarget t = TargetFor(sh, e);
        sh.lastKind = e.listKind;
        if (OverListLimit(sh, t)) continue;
        if (e.listKind == ListKind::Routed) {
            QueueRoutedList(sh, t, entry, key);
            continue;
        }
        if (MagicAddress(sh, e.address)) continue;
        QueueForRecipient(sh, t, entry, key);
    }
    GroupEnd(s);

    QueueArchiveCopies(batch, sh.sender, sh.lastKind);
    Run(batch);
    return true;
}

bool StoreArchiveCopies(const QueueServices& s, ReceivedMessage m, StoreDone done) {
    if (!s.staging) {
        if (done) done({});
        return false;
    }
    auto batch = NewBatch(s, std::move(done));
    batch->message = std::move(m);
    batch->outcome.handled = true;
    QueueArchiveCopies(batch, batch->message.sender, ListKind::None);
    Run(batch);
    return true;
}

}  // namespace qn
