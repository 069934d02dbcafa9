/*
 * Renders a received message into a queue file for one recipient: a rewritten header block, then
 * the body with CR LF line ends and, for list members, the list's header and footer texts.
 * RenderQueueHead reads through In up to the empty line and leaves the finished head, the body's
 * offset and the boundary in a QueueHead. WriteBody starts from that offset and writes through
 * Out, so it can only run second; WriteQueueFile joins the two. CopyMessageText stores the text
 * unaltered, which is how a looping list message reaches the bad-message queue.
 */
#include "server/router/queue_writer.h"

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
#include "server/router/durable_writer.h"
#include "server/router/header_translation.h"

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
// Matched by prefix in the header loop, which drops them for list and archive copies and otherwise
// may put the real-name address in.
constexpr std::string_view kReceiptHeaders[] = {"Return-Receipt-To:", "X-pmrqc:", "X-Confirm-Reading-To:",
                                                "Disposition-Notification-To:"};

// Compares without regard to case, as header names need: "subject: x" begins with "Subject:". A
// line shorter than the prefix never matches.
bool Begins(std::string_view line, std::string_view prefix) {
    return line.size() >= prefix.size() && EqualsNoCase(line.substr(0, prefix.size()), prefix);
}

bool IsContinuation(std::string_view line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

// The value starts after the first colon, so "Reply-To: a:b" gives "a:b"; a line without a colon
// gives an empty value.
std::string ValueOf(std::string_view line) {
    auto colon = line.find(':');
    std::string v(colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1));
    TrimSpace(v);
    return v;
}

std::string Format(std::string_view fmt, std::initializer_list<FormatArg> args) {
    return FormatText(fmt, args.begin(), args.size());
}

// Without an '@' find returns npos and the whole address comes back, so a bare list name works as
// well.
std::string BeforeAt(std::string_view address) { return std::string(address.substr(0, address.find('@'))); }

// Output with CR LF line ends; errors are remembered.
class Out {
public:
    // Takes over fd in both cases: the stream closes it later, or it is closed here when no stream
    // could be made. Callers must not close it again.
    explicit Out(int fd) : f_(fdopen(fd, "wb")) {
        if (f_) setvbuf(f_, nullptr, _IOFBF, kWriteBuffer);
        else ::close(fd);
    }
    ~Out() { Close(); }
    bool Open() const { return f_ != nullptr; }
    void Raw(std::string_view s) {
        if (f_ && !s.empty() && std::fwrite(s.data(), 1, s.size(), f_) != s.size()) ok_ = false;
    }
    // A text whose inner line ends are LF, CR LF or none: every line gets CR LF.
    void Line(std::string_view s) {
        // "a\nb" comes out as two lines, and an empty text as one empty line. A text that ends in
        // LF gets one more empty line, since the piece behind that LF is written too.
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
        // May be called twice; the second call just returns the remembered state. A stream that
        // never opened also reports true here, so callers have to ask Open first.
        if (f_) {
            // The buffer has to be flushed first, because a sync reaches only what the system has
            // already been given. After an earlier write error the sync is skipped, as the file is
            // lost anyway.
            if (sync && ok_ && (std::fflush(f_) != 0 || !plat::SyncFile(fileno(f_)))) ok_ = false;
            if (std::fclose(f_) != 0) ok_ = false;
            f_ = nullptr;
        }
        return ok_;
    }

private:
    FILE* f_ = nullptr;
    bool ok_ = true;
};

// Line reader of the message text (in memory, or in the work file from its
// offset): LF-separated, CR dropped. The text holds every byte the client
// sent (its last line's end included), so the lines read and written back
// with CR LF give the body unchanged, blank lines at its end included.
class In {
public:
    // The text from skip bytes into it on.
    In(const ReceivedMessage& m, std::uint64_t skip) : consumed_(skip) {
        // Text in memory has priority over the work file. The pointer is shared, so the text lives
        // at least as long as this reader.
        if (m.text) {
            text_ = m.text;
            open_ = true;
            return;
        }
        file_.open(m.workFile, std::ios::binary);
        if (file_ && m.textOffset + skip > 0)
            file_.seekg(static_cast<std::streamoff>(m.textOffset + skip));
        open_ = static_cast<bool>(file_);
    }
    bool Open() const { return open_; }
    bool Next(std::string& line) {
        // Lines pushed back come out before new text, the last one pushed first. They were counted
        // in consumed_ when first read, so handing them out again leaves it unchanged.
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
            // Counts raw bytes, the CR and LF included: in "ab\r\ncd" the first line is "ab" and
            // consumed_ is 4, where "cd" starts.
            consumed_ = nl == std::string::npos ? t.size() : nl + 1;
        } else {
            if (!std::getline(file_, line)) return false;
            // getline sets eof when the last line has no LF, and then there is no separator byte
            // to add. The count is taken before the CR is dropped, so both sources give the same
            // offsets.
            consumed_ += line.size() + (file_.eof() ? 0 : 1);
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
    }
    void Push(std::string line) { pushed_.push_back(std::move(line)); }
    // Where the next unread byte is, and the lines pushed back before it.
    std::uint64_t Consumed() const { return consumed_; }
    const std::vector<std::string>& Pushed() const { return pushed_; }
    void Restore(std::vector<std::string> pushed) { pushed_ = std::move(pushed); }

private:
    std::shared_ptr<const std::string> text_;
    std::ifstream file_;
    bool open_ = false;
    std::uint64_t consumed_ = 0;
    std::vector<std::string> pushed_;
};

// The list's header or footer text: '#' lines left out, the first
// "$LISTNAME$" and "$POSTER$" filled in.
void WriteListText(Out& out, const std::string& path, const std::string& listName, const std::string& poster) {
    // A file that can't be opened yields no lines, so the message just goes out without that text.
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

bool IsLocal(std::string_view address) {
    int kind = 0;
    return IsLocalDomain(address, kind, false);
}

std::string Cut(std::string s, std::size_t max) {
    if (s.size() > max) s.resize(max);
    return s;
}

}  // namespace

std::string MakeReceivedHeader(const QueueServices& s, const ReceivedMessage& m, std::string_view recipient,
                               bool translate) {
    // Each call counts and logs one reception, so it belongs to exactly one rendered copy and must
    // not be repeated just to get the text again.
    if (s.countReceived) s.countReceived();
    const std::string host = Cut(m.remoteHost, kSessionFieldMax), ip = Cut(m.remoteIp, kSessionFieldMax);
    std::string id = s.setup ? s.setup->GetIdString() : std::string();
    // The id stands inside a header made of fields set apart by spaces; dots keep it in one piece.
    ReplaceChar(id, ' ', '.');
    const std::string date = MakeRfc822Date();
    const bool mask = s.setup && s.setup->GetYesNo("Special", "MaskIpAddresses", "No");
    const std::string_view protocol =
        !m.protocol.empty() ? std::string_view(m.protocol) : m.esmtp ? kProtocolEsmtp : kProtocolSmtp;
    // A client that never greeted is named by its address.
    const std::string from = host.empty() && !mask ? "[" + ip + "]" : host;
    std::string line;
    if (mask) {
        line = Format(kReceivedMasked, {std::string_view(from), std::string_view(m.localDomain), protocol,
                                        std::string_view(id), recipient, std::string_view(date)});
    } else {
        const std::string domainIp = s.domainIp ? s.domainIp(m.localDomain) : std::string();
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
    // The line goes to one place only: the summary when it is switched on and connected, otherwise
    // the normal log.
    const bool summarised = s.setup && s.setup->GetYesNo("Logs", "SummarizedLog", "No");
    if (summarised && s.summary) s.summary(logLine);
    else if (s.log) s.log(logLine);
    // The inner line breaks are in the text but the closing CR LF is not; the caller adds it.
    return line;
}

QueueWrite RenderQueueHead(const QueueServices& s, const ReceivedMessage& m, const QueueTarget& t, QueueHead& q,
                           std::string* badCopy) {
    // Always reads from the start of the text. multipart and delimiter are set only when a header
    // calls for it and not cleared first, so q has to be a fresh QueueHead.
    In in(m, 0);
    if (!in.Open()) return QueueWrite::Failed;
    const Setup* setup = s.setup;
    // Without a setup the default given at each call decides.
    auto yes = [&](std::string_view section, std::string_view key, std::string_view def) {
        return setup ? setup->GetYesNo(section, key, def) : (def == "Yes");
    };
    const ListFiles* lf = s.listFiles;
    // Two grades of list mail: any list kind gets the list's own headers and subject handling, but
    // only copies of kind List or Routed get header and footer texts and a new To line. A
    // Moderated copy is thus tagged but not decorated.
    const bool listMail = t.listKind != ListKind::None && lf;
    const bool memberMail = (t.listKind == ListKind::List || t.listKind == ListKind::Routed) && lf;
    const std::string& list = t.listName;
    const std::string listShort = BeforeAt(list);

    // 2. Work state.
    const std::string listMessageId = listMail && lf->GetListForceUniqueId(list) ? MakeMessageId(t.queuePath) : "";
    // Set in the loop as headers go by; the end block uses them to add what was missing without
    // writing a header twice.
    bool dateSeen = false, fromSeen = false, replyToSeen = false, subjectSeen = false, idSeen = false;
    std::string senderValue;
    // True for mail from a local sender to an outside recipient. Besides the real name it also
    // decides whether header translation runs.
    const bool realName = IsLocal(m.sender) && !IsLocal(t.recipient);
    std::string realNameAddress;
    if (realName && s.accountFullName && setup) {
        const std::string sweep(kSweepboxIniName);
        // Both switches must be on and the account needs a full name. The result has the form
        // "Full Name" <address>, with the triggering address in place of the sender's when
        // TriggerByAddress is on and one is set.
        if (setup->GetYesNoInFile("Sweepbox", "UseSweepbox", "No", sweep) &&
            setup->GetYesNoInFile("Sweepbox", "RealNameMatch", "No", sweep)) {
            if (auto name = s.accountFullName(m.sender)) {
                std::string address = m.sender;
                std::string trigger = setup->GetSweepboxTriggeringAddress();
                if (setup->GetYesNoInFile("Sweepbox", "TriggerByAddress", "No", sweep) && !trigger.empty())
                    address = trigger;
                realNameAddress = "\"" + *name + "\" <" + address + ">";
            }
        }
    }
    const bool haveRealName = realName && !realNameAddress.empty();

    // 4. List decorations.
    std::string& headerFile = q.headerFile;
    std::string& footerFile = q.footerFile;
    bool& useHeader = q.useHeader;
    bool& useFooter = q.useFooter;
    useHeader = memberMail && lf->GetListUseHeader(list, headerFile);
    useFooter = memberMail && lf->GetListUseFooter(list, footerFile);
    bool& multipart = q.multipart;
    std::string& delimiter = q.delimiter;
    std::string listReply;
    const bool hasListReply = listMail && lf->GetListReplyAddress(list, listReply);

    // 3. + 5. The header block, composed first so that translation can run over it.
    std::string& head = q.head;
    // Assigned, not appended, so the Received line stands on top of the block and whatever q.head
    // held before is gone.
    head = MakeReceivedHeader(s, m, t.recipient, realName);
    head += kCrLf;
    auto put = [&](std::string_view line) {
        std::string l(line);
        // Inner LF (joined subject lines) become CR LF.
        std::size_t pos = 0;
        while ((pos = l.find('\n', pos)) != std::string::npos) {
            // The test of pos keeps l[pos - 1] in range when the LF comes first. "a\nb" becomes
            // "a\r\nb", while an existing CR LF stays as it is.
            if (pos == 0 || l[pos - 1] != '\r') {
                l.insert(pos, 1, '\r');
                ++pos;
            }
            ++pos;
        }
        head += l;
        head += kCrLf;
    };

    std::string line;
    bool ended = false;
    // Eats the folded lines of the header just dropped or replaced; left in, they would attach
    // themselves to the line written before. The first other line is pushed back for the main
    // loop, and that includes the empty line that ends the header.
    auto skipContinuations = [&] {
        std::string next;
        while (in.Next(next)) {
            if (!IsContinuation(next)) {
                in.Push(std::move(next));
                break;
            }
        }
    };
    while (!ended) {
        // Text that runs out before an empty line counts as all header; the end block is still
        // written and the body is empty.
        if (!in.Next(line)) break;
        // Long header lines are handled in pieces.
        if (line.size() > kQueueLineMax) {
            in.Push(line.substr(kQueueLineMax));
            line.resize(kQueueLineMax);
        }
        if (line.empty()) {
            ended = true;
            break;
        }
        if (Begins(line, kHdrMailingList)) {
            // A Mailing-List header naming one of this server's lists means the post has been
            // through a list already. Rendering stops with ListLoop, and WriteQueueFile then
            // writes no queue file for this copy.
            if (listMail && s.lists && s.lists->FindList(ValueOf(line)) >= 0) {
                // A list loop: the message goes once more to the bad-message queue.
                std::string bad = setup ? MakeQueueFileName(setup->GetBadMessages(), kListLoopPriority, "QN", ".MSG")
                                        : std::string();
                if (!bad.empty()) CopyMessageText(m, bad);
                if (badCopy) *badCopy = bad;
                if (s.transcript) s.transcript(Format(kDuplicateListText, {std::string_view(bad)}));
                return QueueWrite::ListLoop;
            }
            put(line);
            continue;
        }
        bool dropped = false;
        for (auto h : kDroppedHeaders) {
            if (Begins(line, h)) {
                dropped = true;
                break;
            }
        }
        if (dropped) {
            skipContinuations();
            continue;
        }
        if (Begins(line, "Date:")) {
            dateSeen = true;
            put(line);
            continue;
        }
        if (Begins(line, "Sender:")) {
            // List copies get their own Sender in the end block. For other mail the value is kept
            // as a stand-by for a missing From.
            if (listMail) {
                skipContinuations();
                continue;
            }
            senderValue = ValueOf(line);
            put(line);
            continue;
        }
        bool receipt = false;
        for (auto h : kReceiptHeaders) receipt = receipt || Begins(line, h);
        if (receipt) {
            if (haveRealName) {
                if (Begins(line, "Return")) line = "Return-Receipt-To: " + realNameAddress;
                else if (Begins(line, "X-Confirm")) line = "X-Confirm-Reading-To: " + realNameAddress;
                else line = "Disposition-Notification-To: " + realNameAddress;
            }
            // Left in a list copy, such a request could bring the poster a receipt from every
            // member.
            if (t.archiveCopy || listMail) {
                skipContinuations();
                continue;
            }
            put(line);
            continue;
        }
        if (Begins(line, "Content-Transfer-Encoding: base64")) {
            // Plain text put into a base64 body would break the decoding, so the list texts are
            // given up for this message.
            useHeader = useFooter = false;
            put(line);
            continue;
        }
        if (Begins(line, "Content-Type:")) {
            put(line);
            std::string value = ValueOf(line);
            // Only multipart types collect their folded lines here, since the boundary may stand
            // on one of them. Folded lines of other types reach the output through the last put of
            // the loop.
            if (Begins(value, "Multipart")) {
                if (Begins(value, "Multipart/related")) useHeader = useFooter = false;
                multipart = true;
                std::string next;
                while (in.Next(next)) {
                    if (!IsContinuation(next)) {
                        in.Push(std::move(next));
                        break;
                    }
                    put(next);
                    // The limit bounds just the text searched for the boundary; the line itself
                    // has already been written in full.
                    if (value.size() < kContentTypeBelow) {
                        std::string piece = next;
                        TrimSpace(piece);
                        value += " " + piece;
                    }
                }
                std::string b = value;
                // For Multipart/mixed; boundary="abc" the steps leave "abc" with its quotes, then
                // abc, and the delimiter becomes --abc. Without a '=' it stays unset and WriteBody
                // copies the body as it is.
                if (DropThroughChar(b, '=')) {
                    DropThroughChar(b, '"');
                    CutAtLastChar(b, '"');
                    CutAtChar(b, ';');
                    TrimSpace(b);
                    delimiter = "--" + b;
                }
            }
            continue;
        }
        if (Begins(line, "Message-ID:")) {
            idSeen = true;
            // The end block uses the same listMessageId when the header is missing, so the forced
            // id does not depend on whether the client sent one.
            if (listMail && lf->GetListForceUniqueId(list)) {
                put("Message-ID: " + listMessageId);
                skipContinuations();
            } else {
                put(line);
            }
            continue;
        }
        if (Begins(line, "Reply-To:")) {
            replyToSeen = true;
            // Later rules win: an empty value becomes a pair of quotes, the real-name address
            // replaces that, and the list's reply address goes before both.
            if (ValueOf(line).empty()) line = "Reply-To: \"\"";
            if (haveRealName) line = "Reply-To: " + realNameAddress;
            if (hasListReply) {
                put("Reply-To: " + listReply);
                skipContinuations();
            } else {
                put(line);
            }
            continue;
        }
        if (Begins(line, "From:")) {
            fromSeen = true;
            if (haveRealName) {
                put("From: " + realNameAddress);
                skipContinuations();
            } else {
                put(line);
            }
            continue;
        }
        if (Begins(line, "To:")) {
            if (memberMail) {
                std::string to;
                // First match wins: a routed copy shows the list, otherwise the member's own
                // address, otherwise the list's name. With none of them set the original line
                // stays, and so do its folded lines.
                if (t.listKind == ListKind::Routed) to = "To: <" + list + ">";
                else if (lf->GetListUseMemberNames(list)) to = "To: <" + t.recipient + ">";
                else if (lf->GetListUseListName(list)) to = "To: <" + list + ">";
                if (!to.empty()) skipContinuations();
                else to = line;
                if (lf->GetListInsertCaption(list)) InsertAt(to, " \"" + listShort + " List Member\" ", 3);
                put(to);
            } else {
                put(line);
            }
            continue;
        }
        if (Begins(line, "Subject:") || Begins(line, "Subj:")) {
            subjectSeen = true;
            std::string value = line.substr(line.find(':') + 1);
            std::string next;
            while (in.Next(next)) {
                if (!IsContinuation(next)) {
                    in.Push(std::move(next));
                    break;
                }
                // Folded lines are joined with LF, which put later turns into CR LF. A piece that
                // would reach the limit is left out, but reading goes on so that it can't turn up
                // as a line of its own.
                if (value.size() + 1 + next.size() < kSubjectValueMax) value += "\n" + next;
            }
            TrimSpace(value);
            while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
            if (t.archiveCopy && yes("Special", "LabelArchiveCopy", "Yes") && value.size() < kArchiveLabelBelow)
                value = std::string(kArchiveLabel) + value;
            if (listMail) {
                std::string password;
                // The password only serves to get the post accepted; it is cut off here so that
                // members don't get to see it.
                if (lf->GetListPassword(list, password) && Begins(value, password)) {
                    value.erase(0, password.size());
                    TrimSpace(value);
                }
                if (lf->GetListNameInSubject(list)) {
                    std::string tag = "[" + listShort + "]";
                    // An old tag goes first, or each reply would collect another one. "Re: [news]
                    // Hello" loses the tag, then the short prefix up to the colon, and ends as
                    // "[news] Hello". The size test keeps value[2] in range.
                    auto at = FindTextNoCase(value, tag);
                    if (at != std::string::npos) value.erase(at, tag.size());
                    TrimSpace(value);
                    if (value.size() > 2 && (value[1] == ':' || value[2] == ':')) {
                        DropThroughChar(value, ':');
                        TrimSpace(value);
                    }
                    if (list.size() + value.size() < kListTagBelow)
                        value = (t.listKind == ListKind::Moderated ? "[" + listShort + " (Moderated)] "
                                                                   : "[" + listShort + "] ") +
                                value;
                }
                if (lf->GetListThreadNumbersInSubject(list) && value.size() < kThreadNumberBelow) {
                    long number = 0;
                    auto open = value.rfind('{');
                    auto close = value.rfind('}');
                    // Only a number in braces at the very end counts. "Hello {04}" gives 4, is cut
                    // back to "Hello" and becomes "Hello {05}"; a subject without one starts at
                    // {01}.
                    if (open != std::string::npos && close != std::string::npos && !value.empty() &&
                        value.back() == '}' && close > open) {
                        number = DecimalToInt(value.substr(open + 1, close - open - 1));
                        value.resize(open);
                        while (!value.empty() && value.back() == ' ') value.pop_back();
                    }
                    char buf[16];
                    std::snprintf(buf, sizeof buf, " {%02ld}", number + 1);
                    value += buf;
                }
            }
            put("Subject: " + value);
            continue;
        }
        // Takes every header without a rule above, and also the folded lines of headers that were
        // passed on unchanged.
        put(line);
    }

    // 7. End block.
    if (t.archiveCopy) put("X-QNArchive-Copy: 1");
    if (yes("SpamBlocker", "WarnOnly", "No") && !m.rblWarning.empty()) put("X-RBL-Warning: " + m.rblWarning);
    // Incoming headers of these names were dropped in the loop, so the values that later stages
    // read are the ones set here from the envelope.
    put(std::string(kHdrDeliverTo) + " " + t.recipient);
    put(std::string(kHdrReturnPath) + " " + m.sender);
    // Each copy names only the address it was accepted for (a list copy: the
    // list), never another recipient of the same message.
    put(std::string(kHdrRcptTo) + " " + (t.listKind != ListKind::None && !list.empty() ? list : t.recipient));
    if (!yes("Special", "MaskIpAddresses", "No") && !m.remoteIp.empty())
        put(std::string(kHdrRemoteIp) + " " + Cut(m.remoteIp, kRemoteIpMax));
    if (listMail) {
        const std::string notes = lf->GetListNotificationsTo(list);
        auto at = list.find('@');
        const std::string listDomain = at == std::string::npos ? std::string() : list.substr(at + 1);
        // A list whose notices go to the trash still needs a sender address, so BadMsgQ at the
        // list's domain is named.
        put(EqualsNoCase(notes, kListTrash) ? "Sender: BadMsgQ@" + listDomain : "Sender: " + notes);
        fromSeen = true;
        const std::string bulk = setup ? setup->GetBulkMailHeader() : std::string("Precedence: bulk");
        if (!bulk.empty()) put(bulk);
        put(std::string(kHdrMailingList) + " " + list);
        put(std::string(kHdrSendNotificationsTo) + " " + notes);
        if (!replyToSeen && hasListReply) {
            put("Reply-To: " + listReply);
            // Keeps the ForceReplyTo step below from adding a second Reply-To.
            replyToSeen = true;
        }
    }
    if (!replyToSeen && yes("Special", "ForceReplyTo", "No")) {
        const std::string address = haveRealName ? realNameAddress : t.returnAddress;
        put(address.empty() ? std::string("Reply-To: \"\"") : "Reply-To: " + address);
    }
    if (!idSeen) {
        if (listMail && lf->GetListForceUniqueId(list)) put("Message-ID: " + listMessageId);
        else if (yes("Special", "ForceMessageId", "No")) put("Message-ID: " + m.messageId);
    }
    if (!dateSeen && yes("Special", "ForceDate", "No")) put("Date: " + MakeRfc822Date());
    // Outside list mail a message that came with Sender but no From gets its From from there.
    if (!fromSeen && yes("Special", "FixOutlookBug", "Yes") && !senderValue.empty()) put("From: " + senderValue);
    if (!subjectSeen && listMail) {
        std::string subject(kNoSubject);
        if (lf->GetListNameInSubject(list))
            subject = (t.listKind == ListKind::Moderated ? "[" + listShort + " (Moderated)] " : "[" + listShort + "] ") +
                      subject;
        // The same number that the loop gives a subject without one, so replies go on with {02}.
        if (lf->GetListThreadNumbersInSubject(list)) subject += " {01}";
        put("Subject: " + subject);
    }
    head += kCrLf;   // the empty line that ends the header

    // 8. Translation of the header block (the body is never translated).
    if (realName && s.translation && !s.translation->Empty()) head = s.translation->TranslateText(head);
    // The offset just behind the empty line: for "Subject: a\r\n\r\nHi" it is 14, and WriteBody
    // starts at "Hi". Lines pushed back lie before that offset and would be lost without pending.
    q.bodyAt = in.Consumed();
    q.pending = in.Pushed();
    q.listName = list;
    q.listPoster = t.listPoster;
    return QueueWrite::Ready;
}

namespace {

// Writes the queue file into fd (a new file at path, removed again when it
// could not be written whole, unless keep).
bool WriteBody(const ReceivedMessage& m, const QueueHead& q, int fd, const std::string& path, bool sync,
               bool keep = false) {
    // From here on the stream owns fd, so it is closed on each way out.
    Out out(fd);
    In in(m, q.bodyAt);
    if (!out.Open() || !in.Open()) {
        out.Close();
        if (!keep) ::unlink(path.c_str());
        return false;
    }
    in.Restore(q.pending);
    out.Raw(q.head);
    const std::string& list = q.listName;
    // Copies, because a base64 part can switch them off midway while q stays unchanged and can
    // serve for another file.
    bool useHeader = q.useHeader, useFooter = q.useFooter;
    const bool multipart = q.multipart;
    const std::string& delimiter = q.delimiter;
    const std::string& headerFile = q.headerFile;
    const std::string& footerFile = q.footerFile;
    const std::string& poster = q.listPoster;
    std::string line;
    // 9.-11. Body.
    const bool decorate = useHeader || useFooter;
    // A body without parts has the header text in front and the footer after its last line, at the
    // end of this function.
    if (useHeader && !multipart) WriteListText(out, headerFile, list, poster);
    // Two characters are at most the bare "--", so no boundary is known. An empty delimiter would
    // match every line, hence the plain copy.
    if (!multipart || !decorate || delimiter.size() <= 2) {
        while (in.Next(line)) out.Line(line);
    } else {
        enum class Part { None, Plain, Html, Other } part = Part::None;
        while (in.Next(line)) {
            if (useFooter && part == Part::Html) {
                auto at = FindTextNoCase(line, "</BODY");
                if (at != std::string::npos) {
                    // The footer goes inside the HTML body: "Bye</BODY>" becomes "Bye<PRE>", the
                    // footer lines and "</PRE></BODY>". The '<' is written by hand because substr
                    // starts one behind it.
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
            // A plain part has no end mark of its own, so its footer is written when the next
            // boundary shows up, just before that line.
            if (useFooter && part == Part::Plain) WriteListText(out, footerFile, list, poster);
            out.Line(line);
            // The closing boundary ends the last part; what follows is copied without list texts.
            if (Begins(line, delimiter + "--")) {
                part = Part::None;
                continue;
            }
            std::string first;
            if (!in.Next(first)) break;
            out.Line(first);
            // Only the first line after the boundary is tested. A part that starts with another
            // header counts as Other and gets neither text.
            if (!Begins(first, "Content-Type: text/")) {
                part = Part::Other;
                continue;
            }
            part = Begins(first, "Content-Type: text/html") ? Part::Html : Part::Plain;
            std::string h;
            while (in.Next(h) && !h.empty()) {
                // Switches the texts off for the rest of the message, not just for this part.
                if (FindTextNoCase(h, "base64") != std::string::npos) useHeader = useFooter = false;
                out.Line(h);
            }
            out.Line("");
            // The part's state is already set, so a footer can still follow when only the header
            // text is off.
            if (!useHeader) continue;
            if (part == Part::Plain) {
                WriteListText(out, headerFile, list, poster);
                continue;
            }
            while (in.Next(h)) {
                if (Begins(h, delimiter)) {
                    // The part ended before a body tag was found. The boundary goes back so that
                    // the outer loop can start the next part with it.
                    in.Push(std::move(h));
                    break;
                }
                auto body = FindTextNoCase(h, "<BODY");
                auto close = body == std::string::npos ? std::string::npos : h.find('>', body);
                // The tag must close on the same line, or the line is copied as it is. "<BODY>Hi"
                // becomes "<BODY><PRE>", the header text, "</PRE>" and then "Hi".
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

    // Output is buffered, so a full disk may show only at this close; the file counts as written
    // only when it succeeds.
    if (!out.Close(sync)) {
        if (!keep) ::unlink(path.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool WriteQueueBody(const ReceivedMessage& m, const QueueHead& q, const std::string& path, bool sync, bool replace) {
    if (replace) {
        // The file must exist already, as nothing here creates it, and a symbolic link at path is
        // refused. It isn't this call's own file, so keep leaves it there after a failure.
        const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
        return fd >= 0 && WriteBody(m, q, fd, path, sync, true);
    }
    const int fd = plat::CreateNewFile(path, kDurableMailMode);
    if (fd < 0) return false;
    return WriteBody(m, q, fd, path, sync);
}

bool WriteMessageText(const ReceivedMessage& m, int fd) {
    // Writes the bytes as received, without touching line ends, and leaves fd open for the caller.
    if (m.text) return plat::WriteAll(fd, *m.text);
    const int in = ::open(m.workFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    bool ok = m.textOffset == 0 || ::lseek(in, static_cast<off_t>(m.textOffset), SEEK_SET) >= 0;
    std::string buffer(kWriteBuffer, '\0');
    while (ok) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        // A read broken off by a signal has failed at nothing and is tried again; below, zero is
        // the normal end of the file and a negative count an error.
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
    // The order matters: content reaches the disk before the rename, so the final name never
    // stands for half a message. The rename refuses an existing destination, and each failure
    // removes the temp file.
    bool ok = WriteMessageText(m, temp->fd) && plat::SyncFile(temp->fd);
    ok = ::close(temp->fd) == 0 && ok;
    ok = ok && plat::RenameNoReplace(temp->path, destination);
    if (!ok) {
        ::unlink(temp->path.c_str());
        return false;
    }
    // The rename itself lasts only once the directory is synced. "/q/bad/A.MSG" gives "/q/bad/".
    plat::SyncDir(destination.substr(0, destination.rfind('/') + 1));
    return true;
}

QueueWrite WriteQueueFile(const QueueServices& s, const ReceivedMessage& m, const QueueTarget& t,
                          std::string& tempPath, std::string* badCopy) {
    // tempPath is filled only together with Ready, so an empty one tells the caller that there is
    // no file to take over.
    tempPath.clear();
    QueueHead h;
    const QueueWrite rendered = RenderQueueHead(s, m, t, h, badCopy);
    if (rendered != QueueWrite::Ready) return rendered;
    // With a record path the file goes straight there, otherwise into a temp file for queuePath.
    // Neither is synced or renamed here; both steps are still open when this returns.
    if (!t.recordPath.empty()) {
        if (!WriteQueueBody(m, h, t.recordPath, false)) return QueueWrite::Failed;
        tempPath = t.recordPath;
        return QueueWrite::Ready;
    }
    auto temp = MakeDurableTemp(t.queuePath);
    // WriteBody closes the temp file's descriptor and removes the file on failure, so nothing is
    // left to tidy up.
    if (!temp || !WriteBody(m, h, temp->fd, temp->path, false)) return QueueWrite::Failed;
    tempPath = temp->path;
    return QueueWrite::Ready;
}

}  // namespace qn
