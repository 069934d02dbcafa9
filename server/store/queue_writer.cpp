#include "server/store/queue_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "foundation/dates.h"
#include "foundation/header_field.h"
#include "foundation/helpers.h"
#include "foundation/queue_names.h"
#include "foundation/rfc822.h"
#include "foundation/setup.h"
#include "foundation/string_table.h"
#include "server/lists/group_list.h"
#include "server/lists/list_file.h"
#include "platform/files.h"
#include "server/store/durable_writer.h"
#include "server/store/header_translation.h"
#include "server/sessions/transcript.h"

namespace qn {

namespace {

// The client's TCP information goes in parentheses after its HELO name; the
// protocol is ESMTP when the client greeted with EHLO (collected mail names
// its collection instead).
constexpr std::string_view kReceivedMasked = "Received: from %s by %s\r\n\twith %s (%s)\r\n\tfor <%s>; %s";
constexpr std::string_view kReceivedFullHead = "Received: from %s ([%s]) by %s ([%s])\r\n\twith %s (%s)";
constexpr std::string_view kReceivedFullTail = "\r\n\tfor <%s>; %s";
constexpr std::string_view kProtocolSmtp = "SMTP";
constexpr std::string_view kProtocolEsmtp = "ESMTP";
constexpr std::string_view kReceptionLog = "[%d:%d] Message received from %s [%s] with %s for <%s>";
constexpr std::string_view kDuplicateListText = "Duplicate list message routed to <%s>";
constexpr std::string_view kCrLf = "\r\n";
constexpr std::size_t kWriteBuffer = 64 * 1024;

// Headers that only the server's own stages write; they never come from outside.
constexpr std::string_view kDroppedHeaders[] = {
    kHdrDeliverTo, kHdrArchiveCopy, kHdrMbfFile, "X-QNMail-Serve", kHdrSendNotificationsTo, kHdrRedirect,
    kHdrRcptTo, kHdrRemoteIp, kHdrReturnPath, kHdrOldTo, kHdrOldFrom, kHdrActualTo, kHdrEnvelopeTo, kHdrRblWarning,
};
constexpr std::string_view kReceiptHeaders[] = {"Return-Receipt-To:", "X-pmrqc:", "X-Confirm-Reading-To:",
                                                "Disposition-Notification-To:"};

bool Begins(std::string_view line, std::string_view prefix) {
    if (line.size() < prefix.size()) return false;
    // Each field is tried against a score of names: most differ at once.
    if (!prefix.empty() && (line[0] | 0x20) != (prefix[0] | 0x20)) return false;
    return EqualsNoCase(line.substr(0, prefix.size()), prefix);
}

bool IsContinuation(std::string_view line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

std::string ValueOf(std::string_view line) {
    auto colon = line.find(':');
    std::string v(colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1));
    TrimSpace(v);
    return v;
}

std::string Format(std::string_view fmt, std::initializer_list<FormatArg> args) {
    return FormatText(fmt, args.begin(), args.size());
}

std::string BeforeAt(std::string_view address) { return std::string(address.substr(0, address.find('@'))); }

// Output with CR LF line ends; errors are remembered.
class Out {
public:
    // copy (when given) receives every byte written, while they are no more than copyMax.
    explicit Out(int fd, std::string* copy = nullptr, std::size_t copyMax = 0)
        : f_(fdopen(fd, "wb")), copy_(copy), copyMax_(copyMax) {
        if (f_) setvbuf(f_, nullptr, _IOFBF, kWriteBuffer);
        else ::close(fd);
    }
    ~Out() { Close(); }
    bool Open() const { return f_ != nullptr; }
    void Raw(std::string_view s) {
        if (f_ && !s.empty() && std::fwrite(s.data(), 1, s.size(), f_) != s.size()) ok_ = false;
        if (copy_ && !copyOver_) {
            if (copy_->size() + s.size() > copyMax_) copyOver_ = true;
            else copy_->append(s);
        }
    }
    // Every byte written is in the copy.
    bool Copied() const { return copy_ && !copyOver_ && ok_; }
    // A text whose inner line ends are LF, CR LF or none: every line gets CR LF.
    void Line(std::string_view s) {
        std::size_t pos = 0;
        while (true) {
            auto nl = s.find('\n', pos);
            std::string_view piece = s.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
            if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
            Raw(piece);
            Raw(kCrLf);
            if (nl == std::string_view::npos) break;
            pos = nl + 1;
        }
    }
    // sync: the content reaches the disk before the file is closed.
    bool Close(bool sync = false) {
        if (f_) {
            if (sync && ok_ && (std::fflush(f_) != 0 || !plat::SyncFile(fileno(f_)))) ok_ = false;
            if (std::fclose(f_) != 0) ok_ = false;
            f_ = nullptr;
        }
        return ok_;
    }

private:
    FILE* f_ = nullptr;
    bool ok_ = true;
    std::string* copy_ = nullptr;
    std::size_t copyMax_ = 0;
    bool copyOver_ = false;
};

// Line reader of the message text (in memory, or in the work file from its
// offset): LF-separated, CR dropped. The text holds every byte the client
// sent (its last line's end included), so the lines read and written back
// with CR LF give the body unchanged, blank lines at its end included.
class In {
public:
    // The text from skip bytes into it on.
    In(const ReceivedMessage& m, std::uint64_t skip) : consumed_(skip) {
        if (m.text) {
            text_ = m.text;
            open_ = true;
            return;
        }
        file_ = std::make_unique<std::ifstream>(m.workFile, std::ios::binary);
        if (*file_ && m.textOffset + skip > 0)
            file_->seekg(static_cast<std::streamoff>(m.textOffset + skip));
        open_ = static_cast<bool>(*file_);
    }
    bool Open() const { return open_; }
    bool Next(std::string& line) {
        if (!pushed_.empty()) {
            line = std::move(pushed_.back());
            pushed_.pop_back();
            return true;
        }
        if (text_) {
            const std::string& t = *text_;
            if (consumed_ >= t.size()) return false;
            const auto nl = t.find('\n', consumed_);
            const std::size_t end = nl == std::string::npos ? t.size() : nl;
            line.assign(t, consumed_, end - consumed_);
            consumed_ = nl == std::string::npos ? t.size() : nl + 1;
        } else {
            if (!file_ || !std::getline(*file_, line)) return false;
            consumed_ += line.size() + (file_->eof() ? 0 : 1);
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
    }
    void Push(std::string line) { pushed_.push_back(std::move(line)); }
    // Every line left, written to out as Next and Out::Line would give them,
    // but read from the work file in pieces: a line may be longer than
    // memory should hold (a message of one line).
    void CopyLines(Out& out) {
        std::string line;
        while (!pushed_.empty() || text_) {
            if (!Next(line)) return;
            out.Line(line);
        }
        if (!file_ || !*file_) return;
        std::string buffer(kWriteBuffer, '\0');
        std::size_t crs = 0;      // CRs held back: a line's end drops up to two of them
        bool inLine = false;      // bytes of a line not ended yet
        for (;;) {
            file_->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            const auto got = static_cast<std::size_t>(file_->gcount());
            if (got == 0) break;
            std::size_t from = 0;   // the run of ordinary bytes not written yet
            for (std::size_t i = 0; i < got; ++i) {
                const char c = buffer[i];
                if (c != '\r' && c != '\n') {
                    if (crs > 0) {
                        out.Raw(std::string(crs, '\r'));
                        crs = 0;
                    }
                    inLine = true;
                    continue;
                }
                out.Raw(std::string_view(buffer.data() + from, i - from));
                from = i + 1;
                inLine = true;
                if (c == '\r') {
                    ++crs;
                    continue;
                }
                if (crs > 2) out.Raw(std::string(crs - 2, '\r'));
                out.Raw(kCrLf);
                crs = 0;
                inLine = false;
            }
            // The run so far goes out; held CRs wait for what follows them.
            if (crs == 0) out.Raw(std::string_view(buffer.data() + from, got - from));
        }
        if (!inLine) return;
        if (crs > 2) out.Raw(std::string(crs - 2, '\r'));
        out.Raw(kCrLf);
    }
    // Where the next unread byte is, and the lines pushed back before it.
    std::uint64_t Consumed() const { return consumed_; }
    const std::vector<std::string>& Pushed() const { return pushed_; }
    void Restore(std::vector<std::string> pushed) { pushed_ = std::move(pushed); }

private:
    std::shared_ptr<const std::string> text_;
    std::unique_ptr<std::ifstream> file_;   // made only for a text not held in memory
    bool open_ = false;
    std::uint64_t consumed_ = 0;
    std::vector<std::string> pushed_;
};

// The list's header or footer text: '#' lines left out, the first
// "$LISTNAME$" and "$POSTER$" filled in.
void WriteListText(Out& out, const std::string& path, const std::string& listName, const std::string& poster) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > kQueueLineMax) line.resize(kQueueLineMax);
        if (!line.empty() && line[0] == '#') continue;
        ReplaceFirstNoCase(line, "$LISTNAME$", listName, kListTextReplaceMax);
        ReplaceFirstNoCase(line, "$POSTER$", poster, kListTextReplaceMax);
        out.Line(line);
    }
}

bool IsLocal(const QueueServices& s, std::string_view address) {
    int kind = 0;
    return IsLocalDomain(s.Local(), address, kind, false);
}

std::string Cut(std::string s, std::size_t max) {
    if (s.size() > max) s.resize(max);
    return s;
}

}  // namespace

std::string MakeReceivedHeader(const QueueServices& s, const ReceivedMessage& m, std::string_view recipient,
                               bool translate) {
    if (s.log) s.log->CountReceived();
    // The client named itself and its recipient: neither may bring control bytes into the field or the log.
    const std::string host = LoggablePeerText(m.remoteHost, kSessionFieldMax), ip = Cut(m.remoteIp, kSessionFieldMax);
    const std::string forWhom = LoggablePeerText(recipient, std::string_view::npos);
    recipient = forWhom;
    std::string id = s.setup ? s.setup->GetIdString() : std::string();
    ReplaceChar(id, ' ', '.');
    const std::string date = MakeRfc822Date();
    const bool mask = s.setup && s.setup->GetYesNo(setting::kSpecialMaskIpAddresses);
    const std::string_view protocol =
        !m.protocol.empty() ? std::string_view(m.protocol) : m.esmtp ? kProtocolEsmtp : kProtocolSmtp;
    // A client that never greeted is named by its address.
    const std::string from = host.empty() && !mask ? "[" + ip + "]" : host;
    std::string line;
    if (mask) {
        line = Format(kReceivedMasked, {std::string_view(from), std::string_view(m.localDomain), protocol,
                                        std::string_view(id), recipient, std::string_view(date)});
    } else {
        const std::string domainIp = s.addresses ? s.addresses->DomainIp(m.localDomain) : std::string();
        line = Format(kReceivedFullHead, {std::string_view(from), std::string_view(ip), std::string_view(m.localDomain),
                                          std::string_view(domainIp), protocol, std::string_view(id)}) +
               Format(kReceivedFullTail, {recipient, std::string_view(date)});
    }
    if (translate && s.translation) s.translation->TranslateHeaderLine(line, kTranslateSmtpCapacity);

    const std::string logLine = Format(kReceptionLog, {static_cast<long long>(m.socketHandle),
                                                        static_cast<long long>(m.sessionNumber), std::string_view(host),
                                                        std::string_view(ip),
                                                        m.protocol.empty() ? kProtocolSmtp : std::string_view(m.protocol),
                                                        recipient});
    const bool summarised = s.setup && s.setup->GetYesNo(setting::kLogsSummarizedLog);
    const bool summary = summarised && s.session && s.session->Summary(logLine);
    if (!summary && s.log) s.log->Log(logLine);
    return line;
}

namespace {

// One queue file's header block while it is rendered: what the settings and
// the list decide (read once, in this order, before the Received line), the
// fields seen so far and the block itself.
struct HeadWork {
    HeadWork(const QueueServices& services, const ReceivedMessage& message, const QueueTarget& target, QueueHead& head,
             In& text)
        : s(services), m(message), t(target), q(head), in(text), setup(services.setup), lf(services.listFiles),
          listMail(target.listKind != ListKind::None && lf),
          memberMail((target.listKind == ListKind::List || target.listKind == ListKind::Routed) && lf),
          list(target.listName), listShort(BeforeAt(list)) {}

    bool Yes(const SettingKey& flag) const {
        return setup ? setup->GetYesNo(flag) : (flag.def == "Yes");
    }
    // One field line into the block; inner LF (joined subject lines) become CR LF.
    void Put(std::string_view line) {
        std::string& head = q.head;
        for (std::size_t from = 0;;) {
            const std::size_t lf = line.find('\n', from);
            if (lf == std::string_view::npos) {
                head.append(line.substr(from));
                break;
            }
            head.append(line.substr(from, lf - from));
            if (lf == 0 || line[lf - 1] != '\r') head += '\r';
            head += '\n';
            from = lf + 1;
        }
        head += kCrLf;
    }
    // Leaves out the continuation lines of the field just read.
    void SkipContinuations() {
        std::string next;
        while (in.Next(next)) {
            if (!IsContinuation(next)) {
                in.Push(std::move(next));
                break;
            }
        }
    }
    std::string ListTag() const {
        return t.listKind == ListKind::Moderated ? "[" + listShort + " (Moderated)] " : "[" + listShort + "] ";
    }

    const QueueServices& s;
    const ReceivedMessage& m;
    const QueueTarget& t;
    QueueHead& q;
    In& in;
    const Setup* setup;
    const ListFiles* lf;
    const bool listMail;     // any copy made for a list
    const bool memberMail;   // a copy for a list's members
    const std::string& list;
    const std::string listShort;
    std::string listMessageId;
    // Local sender, remote recipient: the header is translated, and the
    // sender may be shown by the account's real name.
    bool realName = false;
    std::string realNameAddress;
    bool haveRealName = false;
    std::string listReply;
    bool hasListReply = false;
    bool dateSeen = false, fromSeen = false, replyToSeen = false, subjectSeen = false, idSeen = false;
    std::string senderValue;
};

// Sweepbox's real-name match: the local sender as "Full Name" <address>.
void DecideRealName(HeadWork& w) {
    const QueueServices& s = w.s;
    const Setup* setup = w.setup;
    // Local to remote only changes the copy through a translation table or the
    // real-name match: with neither, the two address look-ups are not made.
    const bool translating = s.translation && !s.translation->Empty();
    const bool matching = s.addresses && setup && setup->GetYesNo(setting::kSweepboxUseSweepbox) &&
                          setup->GetYesNo(setting::kSweepboxRealNameMatch);
    if (translating || matching) w.realName = IsLocal(s, w.m.sender) && !IsLocal(s, w.t.recipient);
    if (w.realName && matching) {
        if (auto name = s.addresses->AccountFullName(w.m.sender)) {
            std::string address = w.m.sender;
            std::string trigger = setup->GetSweepboxTriggeringAddress();
            if (setup->GetYesNo(setting::kSweepboxTriggerByAddress) && !trigger.empty()) address = trigger;
            w.realNameAddress = "\"" + *name + "\" <" + address + ">";
        }
    }
    w.haveRealName = w.realName && !w.realNameAddress.empty();
}

void DecideListDecorations(HeadWork& w) {
    QueueHead& q = w.q;
    q.useHeader = w.memberMail && w.lf->GetListUseHeader(w.list, q.headerFile);
    q.useFooter = w.memberMail && w.lf->GetListUseFooter(w.list, q.footerFile);
    w.hasListReply = w.listMail && w.lf->GetListReplyAddress(w.list, w.listReply);
}

// What a field's rendering decides: go on with the next field, or stop (a list loop).
enum class FieldStep { Next, ListLoop };

void DateField(HeadWork& w, std::string& line) {
    w.dateSeen = true;
    w.Put(line);
}

// Plain header and footer text cannot go into a base64 body.
void Base64Field(HeadWork& w, std::string& line) {
    w.q.useHeader = w.q.useFooter = false;
    w.Put(line);
}

FieldStep MailingListField(HeadWork& w, std::string& line, std::string* badCopy) {
    if (w.listMail && w.s.lists && w.s.lists->FindList(ValueOf(line)) >= 0) {
        // A list loop: the message goes once more to the bad-message queue.
        std::string bad = w.setup ? MakeQueueFileName(w.setup->GetBadMessages(), kListLoopPriority, "QN", ".MSG")
                                  : std::string();
        if (!bad.empty()) CopyMessageText(w.m, bad);
        if (badCopy) *badCopy = bad;
        if (w.s.session) w.s.session->Transcript(Format(kDuplicateListText, {std::string_view(bad)}));
        return FieldStep::ListLoop;
    }
    w.Put(line);
    return FieldStep::Next;
}

void SenderField(HeadWork& w, std::string& line) {
    if (w.listMail) {
        w.SkipContinuations();
        return;
    }
    w.senderValue = ValueOf(line);
    w.Put(line);
}

void ReceiptField(HeadWork& w, std::string& line) {
    if (w.haveRealName) {
        if (Begins(line, "Return")) line = "Return-Receipt-To: " + w.realNameAddress;
        else if (Begins(line, "X-Confirm")) line = "X-Confirm-Reading-To: " + w.realNameAddress;
        else line = "Disposition-Notification-To: " + w.realNameAddress;
    }
    if (w.t.archiveCopy || w.listMail) {
        w.SkipContinuations();
        return;
    }
    w.Put(line);
}

// A multipart message: its boundary, for the list's header and footer text.
void ContentTypeField(HeadWork& w, std::string& line) {
    QueueHead& q = w.q;
    w.Put(line);
    std::string value = ValueOf(line);
    if (!Begins(value, "Multipart")) return;
    if (Begins(value, "Multipart/related")) q.useHeader = q.useFooter = false;
    q.multipart = true;
    std::string next;
    while (w.in.Next(next)) {
        if (!IsContinuation(next)) {
            w.in.Push(std::move(next));
            break;
        }
        w.Put(next);
        if (value.size() < kContentTypeBelow) {
            std::string piece = next;
            TrimSpace(piece);
            value += " " + piece;
        }
    }
    std::string b = value;
    if (DropThroughChar(b, '=')) {
        DropThroughChar(b, '"');
        CutAtLastChar(b, '"');
        CutAtChar(b, ';');
        TrimSpace(b);
        q.delimiter = "--" + b;
    }
}

void MessageIdField(HeadWork& w, std::string& line) {
    w.idSeen = true;
    if (w.listMail && w.lf->GetListForceUniqueId(w.list)) {
        w.Put("Message-ID: " + w.listMessageId);
        w.SkipContinuations();
    } else {
        w.Put(line);
    }
}

void ReplyToField(HeadWork& w, std::string& line) {
    w.replyToSeen = true;
    if (ValueOf(line).empty()) line = "Reply-To: \"\"";
    if (w.haveRealName) line = "Reply-To: " + w.realNameAddress;
    if (w.hasListReply) {
        w.Put("Reply-To: " + w.listReply);
        w.SkipContinuations();
    } else {
        w.Put(line);
    }
}

void FromField(HeadWork& w, std::string& line) {
    w.fromSeen = true;
    if (w.haveRealName) {
        w.Put("From: " + w.realNameAddress);
        w.SkipContinuations();
    } else {
        w.Put(line);
    }
}

void ToField(HeadWork& w, std::string& line) {
    if (!w.memberMail) {
        w.Put(line);
        return;
    }
    const ListFiles* lf = w.lf;
    std::string to;
    if (w.t.listKind == ListKind::Routed) to = "To: <" + w.list + ">";
    else if (lf->GetListUseMemberNames(w.list)) to = "To: <" + w.t.recipient + ">";
    else if (lf->GetListUseListName(w.list)) to = "To: <" + w.list + ">";
    if (!to.empty()) w.SkipContinuations();
    else to = line;
    if (lf->GetListInsertCaption(w.list)) InsertAt(to, " \"" + w.listShort + " List Member\" ", 3);
    w.Put(to);
}

// The list's subject: its password taken out, its tag and the thread number
// put in once.
void DecorateListSubject(HeadWork& w, std::string& value) {
    const ListFiles* lf = w.lf;
    const std::string& list = w.list;
    std::string password;
    if (lf->GetListPassword(list, password) && Begins(value, password)) {
        value.erase(0, password.size());
        TrimSpace(value);
    }
    if (lf->GetListNameInSubject(list)) {
        std::string tag = "[" + w.listShort + "]";
        auto at = FindTextNoCase(value, tag);
        if (at != std::string::npos) value.erase(at, tag.size());
        TrimSpace(value);
        if (value.size() > 2 && (value[1] == ':' || value[2] == ':')) {
            DropThroughChar(value, ':');
            TrimSpace(value);
        }
        if (list.size() + value.size() < kListTagBelow) value = w.ListTag() + value;
    }
    if (lf->GetListThreadNumbersInSubject(list) && value.size() < kThreadNumberBelow) {
        long number = 0;
        auto open = value.rfind('{');
        auto close = value.rfind('}');
        if (open != std::string::npos && close != std::string::npos && !value.empty() && value.back() == '}' &&
            close > open) {
            number = DecimalToInt(value.substr(open + 1, close - open - 1));
            value.resize(open);
            while (!value.empty() && value.back() == ' ') value.pop_back();
        }
        char buf[16];
        std::snprintf(buf, sizeof buf, " {%02ld}", number + 1);
        value += buf;
    }
}

void SubjectField(HeadWork& w, std::string& line) {
    w.subjectSeen = true;
    std::string value = line.substr(line.find(':') + 1);
    std::string next;
    while (w.in.Next(next)) {
        if (!IsContinuation(next)) {
            w.in.Push(std::move(next));
            break;
        }
        if (value.size() + 1 + next.size() < kSubjectValueMax) value += "\n" + next;
    }
    TrimSpace(value);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    if (w.t.archiveCopy && w.Yes(setting::kSpecialLabelArchiveCopy) && value.size() < kArchiveLabelBelow)
        value = std::string(kArchiveLabel) + value;
    if (w.listMail) DecorateListSubject(w, value);
    w.Put("Subject: " + value);
}

bool BeginsAny(std::string_view line, const auto& prefixes) {
    for (std::string_view p : prefixes)
        if (Begins(line, p)) return true;
    return false;
}

// One field of the message (its first line read, at most kQueueLineMax long).
FieldStep RenderField(HeadWork& w, std::string& line, std::string* badCopy) {
    if (Begins(line, kHdrMailingList)) return MailingListField(w, line, badCopy);
    if (BeginsAny(line, kDroppedHeaders)) w.SkipContinuations();
    else if (Begins(line, "Date:")) DateField(w, line);
    else if (Begins(line, "Sender:")) SenderField(w, line);
    else if (BeginsAny(line, kReceiptHeaders)) ReceiptField(w, line);
    else if (Begins(line, "Content-Transfer-Encoding: base64")) Base64Field(w, line);
    else if (Begins(line, "Content-Type:")) ContentTypeField(w, line);
    else if (Begins(line, "Message-ID:")) MessageIdField(w, line);
    else if (Begins(line, "Reply-To:")) ReplyToField(w, line);
    else if (Begins(line, "From:")) FromField(w, line);
    else if (Begins(line, "To:")) ToField(w, line);
    else if (Begins(line, "Subject:") || Begins(line, "Subj:")) SubjectField(w, line);
    else w.Put(line);
    return FieldStep::Next;
}

// The message's own fields, up to the empty line that ends them.
FieldStep RenderFields(HeadWork& w, std::string* badCopy) {
    std::string line;
    while (w.in.Next(line)) {
        // Long header lines are handled in pieces.
        if (line.size() > kQueueLineMax) {
            w.in.Push(line.substr(kQueueLineMax));
            line.resize(kQueueLineMax);
        }
        if (line.empty()) break;
        if (RenderField(w, line, badCopy) == FieldStep::ListLoop) return FieldStep::ListLoop;
    }
    return FieldStep::Next;
}

// The server's own fields after the message's, and those the settings or the
// list add when the message had none.
void AddClosingFields(HeadWork& w) {
    const ReceivedMessage& m = w.m;
    const QueueTarget& t = w.t;
    const std::string& list = w.list;
    if (t.archiveCopy) w.Put("X-QNArchive-Copy: 1");
    if (w.Yes(setting::kSpamBlockerWarnOnly) && !m.rblWarning.empty()) w.Put("X-RBL-Warning: " + m.rblWarning);
    w.Put(std::string(kHdrDeliverTo) + " " + t.recipient);
    w.Put(std::string(kHdrReturnPath) + " " + m.sender);
    // Each copy names only the address it was accepted for (a list copy: the
    // list), never another recipient of the same message.
    w.Put(std::string(kHdrRcptTo) + " " + (t.listKind != ListKind::None && !list.empty() ? list : t.recipient));
    if (!w.Yes(setting::kSpecialMaskIpAddresses) && !m.remoteIp.empty())
        w.Put(std::string(kHdrRemoteIp) + " " + Cut(m.remoteIp, kRemoteIpMax));
    if (w.listMail) {
        const std::string notes = w.lf->GetListNotificationsTo(list);
        auto at = list.find('@');
        const std::string listDomain = at == std::string::npos ? std::string() : list.substr(at + 1);
        w.Put(EqualsNoCase(notes, kListTrash) ? "Sender: BadMsgQ@" + listDomain : "Sender: " + notes);
        w.fromSeen = true;
        const std::string bulk = w.setup ? w.setup->GetBulkMailHeader() : std::string("Precedence: bulk");
        if (!bulk.empty()) w.Put(bulk);
        w.Put(std::string(kHdrMailingList) + " " + list);
        w.Put(std::string(kHdrSendNotificationsTo) + " " + notes);
        if (!w.replyToSeen && w.hasListReply) {
            w.Put("Reply-To: " + w.listReply);
            w.replyToSeen = true;
        }
    }
    if (!w.replyToSeen && w.Yes(setting::kSpecialForceReplyTo)) {
        const std::string address = w.haveRealName ? w.realNameAddress : t.returnAddress;
        w.Put(address.empty() ? std::string("Reply-To: \"\"") : "Reply-To: " + address);
    }
    if (!w.idSeen) {
        if (w.listMail && w.lf->GetListForceUniqueId(list)) w.Put("Message-ID: " + w.listMessageId);
        else if (w.Yes(setting::kSpecialForceMessageId)) w.Put("Message-ID: " + m.messageId);
    }
    if (!w.dateSeen && w.Yes(setting::kSpecialForceDate)) w.Put("Date: " + MakeRfc822Date());
    if (!w.fromSeen && w.Yes(setting::kSpecialFixOutlookBug) && !w.senderValue.empty())
        w.Put("From: " + w.senderValue);
    if (!w.subjectSeen && w.listMail) {
        std::string subject(kNoSubject);
        if (w.lf->GetListNameInSubject(list)) subject = w.ListTag() + subject;
        if (w.lf->GetListThreadNumbersInSubject(list)) subject += " {01}";
        w.Put("Subject: " + subject);
    }
}

}  // namespace

QueueWrite RenderQueueHead(const QueueServices& s, const ReceivedMessage& m, const QueueTarget& t, QueueHead& q,
                           std::string* badCopy) {
    In in(m, 0);
    if (!in.Open()) return QueueWrite::Failed;
    HeadWork w(s, m, t, q, in);
    w.listMessageId = w.listMail && w.lf->GetListForceUniqueId(w.list) ? MakeMessageId(t.queuePath, PrimaryDomainOf(s.Local())) : "";
    DecideRealName(w);
    DecideListDecorations(w);
    // The whole block is composed before it is written, so that translation can run over it.
    q.head = MakeReceivedHeader(s, m, t.recipient, w.realName);
    q.head += kCrLf;
    if (RenderFields(w, badCopy) == FieldStep::ListLoop) return QueueWrite::ListLoop;
    AddClosingFields(w);
    q.head += kCrLf;   // the empty line that ends the header
    // The header block only: the body is never translated.
    if (w.realName && s.translation && !s.translation->Empty()) q.head = s.translation->TranslateText(q.head);
    q.bodyAt = in.Consumed();
    q.pending = in.Pushed();
    q.listName = w.list;
    q.listPoster = t.listPoster;
    return QueueWrite::Ready;
}

namespace {

// Writes the queue file into fd (a new file at path, removed again when it
// could not be written whole, unless keep).
bool WriteBody(const ReceivedMessage& m, const QueueHead& q, int fd, const std::string& path, bool sync,
               bool keep = false, std::string* copy = nullptr) {
    Out out(fd, copy, kKeptQueueTextMax);
    In in(m, q.bodyAt);
    if (!out.Open() || !in.Open()) {
        out.Close();
        if (!keep) ::unlink(path.c_str());
        return false;
    }
    in.Restore(q.pending);
    out.Raw(q.head);
    const std::string& list = q.listName;
    bool useHeader = q.useHeader, useFooter = q.useFooter;
    const bool multipart = q.multipart;
    const std::string& delimiter = q.delimiter;
    const std::string& headerFile = q.headerFile;
    const std::string& footerFile = q.footerFile;
    const std::string& poster = q.listPoster;
    std::string line;
    // The body, with the list's header and footer text.
    const bool decorate = useHeader || useFooter;
    if (useHeader && !multipart) WriteListText(out, headerFile, list, poster);
    if (!multipart || !decorate || delimiter.size() <= 2) {
        in.CopyLines(out);
    } else {
        enum class Part { None, Plain, Html, Other } part = Part::None;
        while (in.Next(line)) {
            if (useFooter && part == Part::Html) {
                auto at = FindTextNoCase(line, "</BODY");
                if (at != std::string::npos) {
                    out.Line(line.substr(0, at) + "<PRE>");
                    WriteListText(out, footerFile, list, poster);
                    out.Line("</PRE><" + line.substr(at + 1));
                    continue;
                }
            }
            if (!Begins(line, delimiter)) {
                out.Line(line);
                continue;
            }
            if (useFooter && part == Part::Plain) WriteListText(out, footerFile, list, poster);
            out.Line(line);
            if (Begins(line, delimiter + "--")) {
                part = Part::None;
                continue;
            }
            std::string first;
            if (!in.Next(first)) break;
            out.Line(first);
            if (!Begins(first, "Content-Type: text/")) {
                part = Part::Other;
                continue;
            }
            part = Begins(first, "Content-Type: text/html") ? Part::Html : Part::Plain;
            std::string h;
            while (in.Next(h) && !h.empty()) {
                if (FindTextNoCase(h, "base64") != std::string::npos) useHeader = useFooter = false;
                out.Line(h);
            }
            out.Line("");
            if (!useHeader) continue;
            if (part == Part::Plain) {
                WriteListText(out, headerFile, list, poster);
                continue;
            }
            while (in.Next(h)) {
                if (Begins(h, delimiter)) {
                    in.Push(std::move(h));
                    break;
                }
                auto body = FindTextNoCase(h, "<BODY");
                auto close = body == std::string::npos ? std::string::npos : h.find('>', body);
                if (close == std::string::npos) {
                    out.Line(h);
                    continue;
                }
                out.Line(h.substr(0, close + 1) + "<PRE>");
                WriteListText(out, headerFile, list, poster);
                out.Line("</PRE>");
                if (close + 1 < h.size()) out.Line(h.substr(close + 1));
                break;
            }
        }
    }
    if (useFooter && !multipart) WriteListText(out, footerFile, list, poster);

    if (!out.Close(sync)) {
        if (!keep) ::unlink(path.c_str());
        if (copy) copy->clear();
        return false;
    }
    if (copy && !out.Copied()) copy->clear();
    return true;
}

}  // namespace

bool WriteQueueBody(const ReceivedMessage& m, const QueueHead& q, const std::string& path, bool sync, bool replace,
                    std::string* copy) {
    if (copy) copy->clear();
    if (replace) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
        return fd >= 0 && WriteBody(m, q, fd, path, sync, true, copy);
    }
    const int fd = plat::CreateNewFile(path, kDurableMailMode);
    if (fd < 0) return false;
    return WriteBody(m, q, fd, path, sync, false, copy);
}

bool WriteMessageText(const ReceivedMessage& m, int fd) {
    if (m.text) return plat::WriteAll(fd, *m.text);
    const int in = ::open(m.workFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    bool ok = m.textOffset == 0 || ::lseek(in, static_cast<off_t>(m.textOffset), SEEK_SET) >= 0;
    std::string buffer(kWriteBuffer, '\0');
    while (ok) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        ok = plat::WriteAll(fd, std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    }
    ::close(in);
    return ok;
}

bool CopyMessageText(const ReceivedMessage& m, const std::string& destination) {
    auto temp = MakeDurableTemp(destination);
    if (!temp) return false;
    bool ok = WriteMessageText(m, temp->fd) && plat::SyncFile(temp->fd);
    ok = ::close(temp->fd) == 0 && ok;
    ok = ok && plat::RenameNoReplace(temp->path, destination);
    if (!ok) {
        ::unlink(temp->path.c_str());
        return false;
    }
    plat::SyncDir(destination.substr(0, destination.rfind('/') + 1));
    return true;
}

QueueWrite WriteQueueFile(const QueueServices& s, const ReceivedMessage& m, const QueueTarget& t,
                          std::string& tempPath, std::string* badCopy) {
    tempPath.clear();
    QueueHead h;
    const QueueWrite rendered = RenderQueueHead(s, m, t, h, badCopy);
    if (rendered != QueueWrite::Ready) return rendered;
    if (!t.recordPath.empty()) {
        if (!WriteQueueBody(m, h, t.recordPath, false)) return QueueWrite::Failed;
        tempPath = t.recordPath;
        return QueueWrite::Ready;
    }
    auto temp = MakeDurableTemp(t.queuePath);
    if (!temp || !WriteBody(m, h, temp->fd, temp->path, false)) return QueueWrite::Failed;
    tempPath = temp->path;
    return QueueWrite::Ready;
}

}  // namespace qn
