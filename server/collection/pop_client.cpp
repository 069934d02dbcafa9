/*
 * Runs the client side of a POP3 session as a state machine fed with received bytes. Feed gathers
 * them and Process cuts them into reply lines for HandleLine or, while a message is arriving,
 * passes them to PopMessageReader. The path is logon, STAT, UIDL listing, removal of old mail if
 * wanted, then LIST, RETR and DELE or NOOP for each message. state_ names the command whose reply
 * is awaited, so it is set before the command is sent. After each complete message the dialogue
 * pauses until MessageHandled is called; all other effects go through the callbacks in
 * PopClientIo.
 */
#include "server/collection/pop_client.h"

#include <algorithm>
#include <unordered_set>

#include "foundation/helpers.h"
#include "foundation/string_table.h"
#include "server/pop3/pop_replies.h"
#include "server/sessions/transcript.h"

namespace qn {

namespace {

struct ClientText {
    int id;
    std::string_view text;
};

// Fallback wording, used when PopTextFor has no text for the id. The order of the arguments is
// fixed by the callers.
constexpr ClientText kClientTexts[] = {
    {kPopCmdUser, "USER %s"},
    {kPopCmdPass, "PASS %s"},
    {kPopCmdStat, "STAT"},
    {kPopCmdUidl, "UIDL"},
    {kPopCmdList, "LIST %d"},
    {kPopCmdRetr, "RETR %d"},
    {kPopCmdDele, "DELE %d"},
    {kPopCmdQuit, "QUIT"},
    {kPopCmdNoop, "NOOP"},
    {kPopTransmissionComplete, "Transmission Complete <%s>"},
    {kPopTooLarge, "Message %d (%ld bytes) exceeds max message size limit of %ld bytes"},
    {kPopOverDiskQuota, "Collecting Message %d (%ld bytes) would exceed account's max disk space limit of %ld bytes"},
    {kPopOverCountQuota, "Collecting Message %d would exceed account's max stored message limit of %ld"},
    {kRoundfetchCollecting, "[ROUNDFETCH] Collecting mail from (%s) for (%s)"},
    {kRoundfetchStoredHere, "[ROUNDFETCH] Mail will be stored here <%s>"},
    {kRoundfetchRemoving, "[ROUNDFETCH] Messages will be removed from remote host!"},
    {kRoundfetchLeaving, "[ROUNDFETCH] Messages will NOT be removed from remote host!"},
};

// Takes the place of the real command in the transcript, so the password is not written there.
constexpr std::string_view kPassLogged = "PASS ******";
constexpr std::string_view kOldMatched = " - old, matched ";
constexpr std::string_view kNewMessage = " - new message";
// Stands in for a listing line when the server gives no ids; only its leading number is used to
// address the message.
constexpr std::string_view kBogusLine = "%d bogus";
constexpr std::string_view kTooManyLeft = "More than %d messages present so collected mail will be deleted.";
constexpr std::string_view kNoUidl =
    "Remote server doesn't honor the UIDL command?  Messages cannot be left on server.";
constexpr std::string_view kBufferError = "Receive buffer error, aborting.  Message cannot be delivered.";
constexpr std::string_view kListingTooLong = "The UIDL listing holds more lines than the %d messages STAT reported; "
                                             "session ended.";
constexpr std::string_view kMessageTooLong = "Message %d runs past %ld bytes (announced as %ld bytes); "
                                             "it is left on the server and the rest of it is dropped.";
constexpr std::string_view kMessageEndless = "Message %d does not end within %ld bytes; connection dropped.";
constexpr std::string_view kMessageStalled = "Message %d stopped arriving; it is left on the server.";
constexpr std::string_view kMessageTooSlow = "Message %d arrives too slowly; it is left on the server.";
constexpr std::string_view kTooManyMessages = "The server reports %ld messages, more than the %ld one collection "
                                              "lists; session ended.";
constexpr std::string_view kListingTooBig = "The UIDL listing runs past %ld bytes; session ended.";
constexpr std::string_view kAnnouncedTooLarge = "Message %d is announced as %ld bytes, more than the %ld bytes "
                                                "collected at most; it is left on the server.";
constexpr std::string_view kListingLineTooLong = "A UIDL listing line is longer than %d characters; session ended.";
constexpr std::string_view kListingNotLogged = "(%ld more listing lines not logged)";
constexpr std::string_view kLeftOnServer = " - left on the server";
constexpr std::string_view kCollectionFull = "Message %d (%ld bytes) would take this collection past %ld bytes; "
                                             "it and the messages after it wait for the next collection.";
constexpr std::string_view kWorkFileFailed = "Message %d could not be written to its work file; session ended, "
                                             "nothing deleted.";

bool BeginsNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

std::string Format(std::string_view fmt, std::initializer_list<FormatArg> args) {
    return FormatText(fmt, args.begin(), args.size());
}

// The status line's number after the first blank, cut at its last blank: "+OK 2 320" -> 2.
long StatCount(const std::string& line) {
    std::string text = line;
    // A reply without a number counts as an empty mailbox, and the session then quits.
    if (!DropThroughChar(text, ' ')) return 0;
    CutAtLastChar(text, ' ');
    long n = DecimalToInt(text);
    return n < 0 ? 0 : n;
}

// The LIST reply's size: after the second blank, cut at its last blank: "+OK 1 120" -> 120.
long long ListSize(const std::string& line) {
    std::string text = line;
    // An unreadable size becomes 0. The message then passes the size tests, but may store no more
    // than kPopRetrSizeMargin bytes.
    if (!DropThroughChar(text, ' ') || !DropThroughChar(text, ' ')) return 0;
    CutAtLastChar(text, ' ');
    long long n = DecimalToInt(text);
    return n < 0 ? 0 : n;
}

}  // namespace

std::string PopClientTextFor(const Setup* setup, int id) {
    std::string text = PopTextFor(setup, id);
    if (!text.empty()) return text;
    for (const ClientText& t : kClientTexts)
        if (t.id == id) return std::string(t.text);
    return {};
}

// ---- the retrieved message ----

std::size_t PopMessageReader::Feed(std::string_view input, std::string& out) {
    std::string text;
    const std::size_t used = reader_.Feed(input, text);
    if (!fix_) {
        Put(text, out);
        return used;
    }
    // Line ends at the end of the text wait until something else follows:
    // they may be the blank lines FixMSIEBug drops.
    std::size_t run = text.size();
    while (run >= 2 && text.compare(run - 2, 2, "\r\n") == 0) run -= 2;
    if (run > 0) {
        // The held line ends turned out to lie inside the message, so they go out first to keep
        // the order.
        Put(held_, out);
        held_.clear();
        Put(std::string_view(text).substr(0, run), out);
    }
    held_.append(text, run, std::string::npos);
    // Keeps an endless run of blank lines from filling memory. All but the last two line ends are
    // written and can no longer be dropped.
    if (held_.size() > kPopHeldLineEndsMax) {
        const std::size_t keep = 4;
        Put(std::string_view(held_).substr(0, held_.size() - keep), out);
        held_.erase(0, held_.size() - keep);
    }
    // Only one held line end survives after text: with "Hi" stored and 6 bytes held, held_ shrinks
    // to 4 and then 2. A message of nothing but line ends keeps 4 bytes.
    if (reader_.Ended()) {
        while (stored_ + held_.size() > 4 && held_.size() >= 4) held_.resize(held_.size() - 2);
        Put(held_, out);
        held_.clear();
    }
    return used;
}

void PopMessageReader::Put(std::string_view text, std::string& out) {
    // stored_ counts what was handed out, which is what the size limits in Process are measured
    // against; held line ends are not yet in it.
    out += text;
    stored_ += text.size();
}

// ---- the dialogue ----

PopClient::PopClient(const Setup* setup, PopClientSettings settings, PopClientIo io, const StringCollection* store)
    : setup_(setup), settings_(std::move(settings)), io_(std::move(io)), store_(store) {}

void PopClient::Log(std::string_view text) {
    if (io_.log) io_.log(text);
}

void PopClient::Send(int id, long number) {
    std::string text = PopClientTextFor(setup_, id);
    // A negative number means the command takes no argument. The text is logged just as it is
    // sent, so a command with a secret must go through SendLogon.
    if (number >= 0) text = Format(text, {static_cast<long long>(number)});
    else text = FormatText(text, nullptr, 0);
    Log(text);
    if (io_.send) io_.send(text);
}

void PopClient::SendLogon(std::string_view command, std::string_view logged) {
    Log(logged);
    if (io_.send) io_.send(command);
}

void PopClient::Finish(bool clean, bool success) {
    // Only the first end counts. ended_ is set before the callbacks, so one that calls back into
    // the client changes nothing.
    if (ended_) return;
    ended_ = true;
    clean_ = clean;
    success_ = success;
    // A message cut off halfway must not remain as a work file. After LeaveMessage the discard
    // callback is called a second time here.
    if (body_) {
        body_.reset();
        if (io_.discardMessage) io_.discardMessage();
    }
    if (io_.end) io_.end(clean, success);
}

void PopClient::Quit() {
    state_ = kPcQuit;
    Send(kPopCmdQuit);
}

void PopClient::Refuse() {
    // The server said no: QUIT goes out and the session ends without waiting.
    if (state_ != kPcQuit) Send(kPopCmdQuit);
    state_ = kPcQuit;
    Finish(true, false);
}

void PopClient::Abort() { Finish(false, false); }

void PopClient::GiveUpMessage(bool slow) {
    // Only a message being received can be given up; at other times the call does nothing.
    if (ended_ || !body_) return;
    const int number = NumberOf(FetchLine(fetchIndex_));
    const std::string why = Format(slow ? kMessageTooSlow : kMessageStalled, {static_cast<long long>(number)});
    Log(why);
    // Without server ids there is nothing to remember, and givenUp_ keeps its value.
    if (!bogus_) givenUp_ = UidlOf(FetchLine(fetchIndex_));
    if (io_.messageLeft) io_.messageLeft(number, givenUp_, why);
    // The rest of the message could still arrive and be taken for replies, so the connection ends
    // with it.
    Finish(false, false);
}

void PopClient::LeaveMessage(int number, std::uint64_t cap) {
    const std::string why =
        Format(kMessageTooLong, {static_cast<long long>(number), static_cast<long long>(cap), size_});
    Log(why);
    // The session goes on: Process reads the rest without storing it until the message ends, then
    // moves on to the next one. No DELE is sent for it.
    draining_ = true;
    if (io_.discardMessage) io_.discardMessage();
    if (io_.messageLeft) io_.messageLeft(number, bogus_ ? std::string() : UidlOf(FetchLine(fetchIndex_)), why);
}

int PopRetrSeconds(long long size, int replySeconds) {
    // Twice the announced size, as the bytes read are bounded.
    const long long bytes = std::clamp(size, 0LL, kPopAnnouncedSizeMax) * static_cast<long long>(kPopRetrSizeFactor);
    const long long atLeastRate = replySeconds + bytes / kPopRetrMinBytesPerSecond;
    // The cap never falls below replySeconds, so a longer reply time from the settings is kept. A
    // size of 0 gives just replySeconds.
    return static_cast<int>(std::min(atLeastRate, std::max<long long>(replySeconds, kPopRetrSecondsMax)));
}

int PopClient::NumberOf(const std::string& listLine) { return DecimalToInt(listLine); }

// "3 abc" gives "abc"; a line without a blank gives an empty id.
std::string PopClient::UidlOf(const std::string& listLine) {
    std::string uidl = listLine;
    if (!DropThroughChar(uidl, ' ')) return {};
    TrimSpace(uidl);
    return uidl;
}

void PopClient::Feed(std::string_view bytes) {
    if (ended_) return;
    pending_.append(bytes);
    Process();
}

void PopClient::Process() {
    // A callback that answers at once (MessageHandled inside messageDone)
    // comes back here: the loop below goes on with the bytes left.
    if (processing_) return;
    processing_ = true;
    std::size_t pos = 0;
    // While a message waits for MessageHandled, bytes that have already arrived stay in pending_
    // unread.
    while (!ended_ && !waiting_) {
        if (body_) {
            std::string text;
            const std::size_t used = body_->Feed(std::string_view(pending_).substr(pos), text);
            pos += used;
            // Twice the announced size plus a fixed margin, so a small misstatement by the server
            // does no harm and a message announced as 0 bytes can still be stored.
            const std::uint64_t cap = static_cast<std::uint64_t>(size_) * kPopRetrSizeFactor + kPopRetrSizeMargin;
            const int number = NumberOf(FetchLine(fetchIndex_));
            // Tested before the data is handed on, so the piece that crosses the limit is not
            // written.
            if (!draining_ && body_->StoredBytes() > cap) LeaveMessage(number, cap);
            if (draining_ && body_->StoredBytes() > cap * kPopDrainFactor) {
                // Its end is not coming: only a new connection gets past it.
                Log(Format(kMessageEndless, {static_cast<long long>(number), static_cast<long long>(cap * kPopDrainFactor)}));
                if (!bogus_) givenUp_ = UidlOf(FetchLine(fetchIndex_));
                Finish(false, false);
                break;
            }
            // A failed write ends the session before any DELE for this message, so the server
            // still has it.
            if (!draining_ && !text.empty() && io_.messageData && !io_.messageData(text)) {
                Log(Format(kWorkFileFailed, {static_cast<long long>(number)}));
                Finish(false, false);
                break;
            }
            // The message needs more bytes; the next Feed goes on from here.
            if (!body_->Ended()) break;
            if (draining_) {
                body_.reset();
                draining_ = false;
                // A drained message joins the usual path: the reply to NOOP leads to NextMessage,
                // and neither messageDone nor the byte count sees it.
                state_ = kPcHandled;
                Send(kPopCmdNoop);
                continue;
            }
            // Counts complete messages only; AfterList measures the collection limit against this
            // sum.
            bytes_ += static_cast<long long>(body_->StoredBytes());
            body_.reset();
            // Set before the callback, because MessageHandled may be called inside it and does
            // nothing unless waiting_ is true.
            waiting_ = true;
            if (io_.messageDone) io_.messageDone(number, UidlOf(FetchLine(fetchIndex_)));
            continue;
        }
        const std::size_t lf = pending_.find('\n', pos);
        // A short line without its end just waits for more bytes. More than kPopReplyLineMax bytes
        // without a usable line end the session, so pending_ cannot grow without bound.
        if (lf == std::string::npos || lf - pos > kPopReplyLineMax) {
            if (pending_.size() - pos > kPopReplyLineMax) {
                Log(kBufferError);
                Finish(false, false);
            }
            break;
        }
        std::string line = pending_.substr(pos, lf - pos);
        pos = lf + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        HandleLine(std::move(line));
    }
    // Removes all bytes used by the loop in one step; an unfinished line stays for the next call.
    pending_.erase(0, std::min(pos, pending_.size()));
    processing_ = false;
}

void PopClient::MessageHandled(bool routed) {
    // A late or repeated call finds waiting_ false and sends nothing, so no message is deleted
    // twice.
    if (ended_ || !waiting_) return;
    waiting_ = false;
    ++collected_;
    const int number = NumberOf(FetchLine(fetchIndex_));
    state_ = kPcHandled;
    // A message that could not be routed stays on the server for the next collection.
    if (settings_.leaveMail || !routed) Send(kPopCmdNoop);
    else Send(kPopCmdDele, number);
    Process();
}

void PopClient::HandleLine(std::string line) {
    // The listing runs over several lines without a status word, so it must not reach the "+OK"
    // test below.
    if (state_ == kPcUidl) {
        HandleUidlLine(line);
        return;
    }
    Log(LoggablePeerText(line, kPopLoggedLineMax));
    if (!BeginsNoCase(line, "+OK")) {
        Refuse();
        return;
    }
    switch (state_) {
    case kPcGreeting:
        state_ = kPcUser;
        SendLogon(Format(PopClientTextFor(setup_, kPopCmdUser), {std::string_view(settings_.logon)}),
                  Format(PopClientTextFor(setup_, kPopCmdUser), {std::string_view(settings_.logon)}));
        break;
    case kPcUser:
        // For the logon before sending, the reply to PASS is the last one: "+OK" then ends the
        // session as a success.
        state_ = settings_.role == PopCollectRole::kBeforeSend ? kPcQuit : kPcPass;
        SendLogon(Format(PopClientTextFor(setup_, kPopCmdPass), {std::string_view(settings_.password)}), kPassLogged);
        break;
    case kPcPass:
        state_ = kPcStat;
        Send(kPopCmdStat);
        break;
    case kPcStat: AfterStat(line); break;
    case kPcList: AfterList(line); break;
    // The "+OK" to RETR is the last line read as a reply; the message follows directly.
    case kPcRetr: StartRetrieval(); break;
    case kPcHandled: NextMessage(); break;
    case kPcStartCollecting: StartCollecting(); break;
    case kPcDeletingOld: DeleteNextOld(); break;
    case kPcQuit: Finish(true, true); break;
    default: Refuse(); break;
    }
}

void PopClient::AfterStat(const std::string& line) {
    count_ = StatCount(line);
    if (count_ > kPopListingMessagesMax) {
        Log(Format(kTooManyMessages, {static_cast<long long>(count_), static_cast<long long>(kPopListingMessagesMax)}));
        Refuse();
        return;
    }
    if (count_ > 0) {
        state_ = kPcUidl;
        Send(kPopCmdUidl);
        return;
    }
    // An empty mailbox counts as fully listed, so StoreToSave may drop the ids of messages that
    // are gone.
    listingComplete_ = true;
    Quit();
}

void PopClient::HandleUidlLine(const std::string& line) {
    // The status line that opens the listing. Message lines start with a number, so they cannot be
    // mistaken for it.
    if (BeginsNoCase(line, "+OK")) return;
    if (BeginsNoCase(line, "-ERR")) {
        Log(LoggablePeerText(line, kPopLoggedLineMax));
        Log(kNoUidl);
        settings_.leaveMail = false;
        // Without ids every message is collected and then deleted.
        fetch_.clear();
        bogus_ = true;
        fetchIndex_ = 0;
        state_ = kPcList;
        Send(kPopCmdList, 1);
        return;
    }
    if (line == ".") {
        listingComplete_ = true;
        if (unloggedListing_ > 0) Log(Format(kListingNotLogged, {static_cast<long long>(unloggedListing_)}));
        Log(line);
        // Old mail is removed only when mail is not to be left; these messages were collected
        // earlier and their ids are in the store.
        if (settings_.deleteOldMail && !settings_.leaveMail && !old_.empty()) {
            state_ = kPcDeletingOld;
            DeleteNextOld();
            return;
        }
        state_ = kPcStartCollecting;
        Send(kPopCmdNoop);
        return;
    }
    // With a STAT count of 2, a third line ends the session. This also bounds seen_, old_ and
    // fetch_.
    if (++listed_ > count_) {
        Log(Format(kListingTooLong, {static_cast<long long>(count_)}));
        Refuse();
        return;
    }
    if (line.size() > kPopListingLineMax) {
        Log(Format(kListingLineTooLong, {static_cast<long long>(kPopListingLineMax)}));
        Refuse();
        return;
    }
    // The 2 stands for the line end that Process has already cut off.
    listedBytes_ += line.size() + 2;
    if (listedBytes_ > kPopListingBytesMax) {
        Log(Format(kListingTooBig, {static_cast<long long>(kPopListingBytesMax)}));
        Refuse();
        return;
    }
    const std::string uidl = UidlOf(line);
    // Holds every id listed, also old ones and those to be left: StartCollecting counts them, and
    // StoreToSave keeps only stored ids found here.
    seen_.push_back(uidl);
    // A long listing shows its first lines; the rest are counted.
    const bool logged = static_cast<std::size_t>(listed_) <= kPopListingLinesLogged;
    if (!logged) ++unloggedListing_;
    const std::string shown = logged ? LoggablePeerText(line, kPopLoggedLineMax) : std::string();
    const auto& leave = settings_.leaveOnServer;
    // Tested before the store, so an id on this list is neither fetched nor deleted, even if it
    // was collected before.
    if (!uidl.empty() && std::find(leave.begin(), leave.end(), uidl) != leave.end()) {
        if (logged) Log(shown + std::string(kLeftOnServer));
    } else if (store_ && store_->Contains(uidl)) {
        if (logged) Log(shown + std::string(kOldMatched) + settings_.storeName);
        old_.push_back(line);
    } else {
        if (logged) Log(shown + std::string(kNewMessage));
        fetch_.push_back(line);
    }
}

void PopClient::DeleteNextOld() {
    if (old_.empty()) {
        state_ = kPcStartCollecting;
        Send(kPopCmdNoop);
        return;
    }
    const int number = NumberOf(old_.front());
    // Taken off before the DELE goes out; the "+OK" to it brings the next call, so one deletion is
    // open at a time.
    old_.erase(old_.begin());
    Send(kPopCmdDele, number);
}

void PopClient::StartCollecting() {
    if (FetchSize() == 0) {
        Quit();
        return;
    }
    // Counts all listed messages, not just new ones: with a limit of 100, the 101st makes this
    // collection delete what it fetches. Old mail is not affected, as its turn has passed.
    if (settings_.leaveMail && settings_.maxUidlCount > 0 &&
        seen_.size() > static_cast<std::size_t>(settings_.maxUidlCount)) {
        Log(Format(kTooManyLeft, {static_cast<long long>(settings_.maxUidlCount)}));
        settings_.leaveMail = false;
    }
    fetchIndex_ = 0;
    state_ = kPcList;
    Send(kPopCmdList, NumberOf(FetchLine(0)));
}

void PopClient::AfterList(const std::string& line) {
    size_ = ListSize(line);
    const int number = NumberOf(FetchLine(fetchIndex_));
    if (size_ > kPopAnnouncedSizeMax) {
        const std::string why = Format(kAnnouncedTooLarge, {static_cast<long long>(number), size_, kPopAnnouncedSizeMax});
        Log(why);
        if (io_.messageLeft) io_.messageLeft(number, bogus_ ? std::string() : UidlOf(FetchLine(fetchIndex_)), why);
        state_ = kPcHandled;
        Send(kPopCmdNoop);
        return;
    }
    // Bytes stored so far, whatever the server announced for them.
    if (bytes_ > 0 && size_ > settings_.collectionBytesMax - bytes_) {
        Log(Format(kCollectionFull, {static_cast<long long>(number), size_, settings_.collectionBytesMax}));
        Quit();
        return;
    }
    // The account's quota replaces the general size limit here. An answer is the reason to skip
    // the message, which then stays on the server.
    if (settings_.role == PopCollectRole::kRoundfetch && io_.quota) {
        if (auto why = io_.quota(number, size_)) {
            Log(*why);
            state_ = kPcHandled;
            Send(kPopCmdNoop);
            return;
        }
    } else if (settings_.sizeLimit > 0 && settings_.sizeLimit < size_) {
        Log(Format(PopClientTextFor(setup_, kPopTooLarge),
                   {static_cast<long long>(number), size_, settings_.sizeLimit}));
        largeMet_ = true;
        state_ = kPcHandled;
        // A Roundfetch session without a quota callback also gets here; the role test keeps it
        // from deleting a large message.
        if (settings_.deleteLargeMsgs && settings_.role != PopCollectRole::kRoundfetch) Send(kPopCmdDele, number);
        else Send(kPopCmdNoop);
        return;
    }
    state_ = kPcRetr;
    Send(kPopCmdRetr, number);
}

void PopClient::StartRetrieval() {
    const int number = NumberOf(FetchLine(fetchIndex_));
    if (io_.beginMessage && !io_.beginMessage(number, size_)) {
        Log(Format(kWorkFileFailed, {static_cast<long long>(number)}));
        Finish(false, false);
        return;
    }
    // From here on Process gives the bytes to body_ instead of cutting lines, so this comes only
    // after the work file could be opened.
    body_.emplace(settings_.fixTrailingBlankLines);
}

void PopClient::NextMessage() {
    // Skipped, drained and handled messages all arrive here through kPcHandled, so the index moves
    // once for each message.
    if (++fetchIndex_ >= FetchSize()) {
        Quit();
        return;
    }
    state_ = kPcList;
    Send(kPopCmdList, NumberOf(FetchLine(fetchIndex_)));
}

std::size_t PopClient::FetchSize() const { return bogus_ ? static_cast<std::size_t>(count_) : fetch_.size(); }

std::string PopClient::FetchLine(std::size_t index) const {
    // Index 0 gives "1 bogus", from which NumberOf reads 1, so callers need not know which mode
    // applies.
    if (bogus_) return Format(kBogusLine, {static_cast<long long>(index + 1)});
    return index < fetch_.size() ? fetch_[index] : std::string();
}

std::vector<std::string> PopClient::StoreToSave(const StringCollection& store) const {
    // A listing cut short cannot tell which messages are gone; dropping ids then would have old
    // mail collected again.
    if (!listingComplete_) return store.Strings();
    // Works on a copy, so the caller's store is unchanged.
    StringCollection kept = store;
    kept.RetainOnly(seen_);
    return kept.Strings();
}

}  // namespace qn
