/*
 * Settles what becomes of a message whose delivery failed. DecideFailure turns the facts of the
 * failure into an action and touches no files. RequeueUndeliverable moves an ageing message from
 * the primary queue to the retry queue and finally out of it, while ReturnMessageToSender ends its
 * life at once. Both send notices through SendWithCopy, which copies the message file, so a notice
 * has to go out while that file still exists at the path given.
 */
#include "server/sessions/delivery_failures.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "foundation/dates.h"
#include "foundation/queue_names.h"
#include "foundation/route_file.h"

namespace qn {

namespace {

bool StartsNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

void Say(const std::function<void(std::string_view)>& log, const std::string& text) {
    if (log) log(text);
}

// Gives the notice sender its own copy of the message, so the original can be moved or deleted
// afterwards. On success the copy is left to the notice; if the notice is refused, the copy is
// removed here.
bool SendWithCopy(const FailedMessage& m, const RetrySettings& s, const NoticeSender& notice, NoticeKind kind,
                  int priority, const std::string& to, const std::vector<std::string>& transcript) {
    if (!notice) return false;
    std::string copy = MakeNoticeCopy(m.path, s.inboundDir, priority);
    if (copy.empty()) return false;
    NoticeRequest r{kind, transcript, to,
                    kind == NoticeKind::kTransient ? "Transient Delivery Failure" : "Permanent Delivery Failure", copy};
    if (notice(r)) return true;
    std::remove(copy.c_str());
    return false;
}

// The lock file goes last, so the message never lies in the queue without it. Empty paths are
// skipped and a file already gone does no harm.
void DeleteMessage(const FailedMessage& m) {
    std::remove(m.path.c_str());
    if (!m.routePath.empty()) std::remove(m.routePath.c_str());
    if (!m.lockPath.empty()) std::remove(m.lockPath.c_str());
}

}  // namespace

// The first matching rule wins, so the order matters. transientNow stays false for the first three
// rules and is set before the others: a 450 with another MX to try gives kNextMx and still reports
// transientNow as true.
FailureAction DecideFailure(const FailureFacts& f, bool& transientNow) {
    transientNow = false;
    if (f.clientState == kStateHelo && f.ehloSent) return FailureAction::kSendHelo;
    if (f.ignoreRcptErrors && f.clientState == kStateMail) return FailureAction::kSkipRecipient;
    if (f.ignoreRcptErrors && f.clientState == kStateLastRcpt) return FailureAction::kSendData;
    transientNow = f.code >= 400 && f.code <= 499;
    if (f.outbound && f.mxLeft && !f.hasRouteSlip && f.nextMxOnError) return FailureAction::kNextMx;
    if (f.outbound && f.spoolUndeliverable && !f.failingHostIsGateway) return FailureAction::kGateway;
    if (f.outbound && !f.requeueUndeliverables && f.failingHostIsGateway) return FailureAction::kReturnTemporary;
    // A refusal of the text itself is not one of the recipient: returned, but not as permanent.
    if (f.code >= 500 && !f.transientBefore && !transientNow)
        return f.clientState == kStateText ? FailureAction::kReturnTemporary : FailureAction::kReturnPermanent;
    return FailureAction::kEnd;
}

// Returns the path of the copy, which then belongs to the caller, or an empty string on failure,
// after removing whatever a failed copy left behind.
std::string MakeNoticeCopy(const std::string& message, const std::string& inboundDir, int priority) {
    std::string name = MakeQueueFileName(inboundDir, priority, "QN", ".QN");
    if (name.empty()) return {};
    if (CopyQueueFile(message, name, 0) <= 0) {
        std::remove(name.c_str());
        return {};
    }
    return name;
}

// An empty sender is how SMTP marks a bounce. Answering one, or the server's own addresses, could
// set notices going in circles.
bool SenderTakesNotices(std::string_view sender) {
    return !sender.empty() && !StartsNoCase(sender, "Quillon@") && !StartsNoCase(sender, "Mailer-Daemon@");
}

RequeueOutcome RequeueUndeliverable(const FailedMessage& m, const RetrySettings& s, const NoticeSender& notice,
                                    const std::vector<std::string>& transcript,
                                    const std::function<void(std::string_view)>& log) {
    // The queue is told from the path alone. The empty test is needed because an empty prefix
    // matches every path, which would put all messages in the retry queue.
    const bool inRetry = !s.retryDir.empty() && StartsNoCase(m.path, s.retryDir);
    if (!inRetry) {
        // Held at 0 for the log: with 60 minutes allowed and an age of 75 it says 0, not -15.
        long left = std::max<long>(0, s.minutesToQueue - static_cast<long>(m.ageMinutes));
        Say(log, "This message is " + std::to_string(m.ageMinutes) + " minutes old; it has " + std::to_string(left) +
                     " minutes left in this queue");
        // The limit itself is already too old: with 60 allowed, a message of 59 minutes stays and
        // one of 60 moves.
        if (m.ageMinutes < s.minutesToQueue) return RequeueOutcome::kStays;
        std::string target = MakeQueueFileName(s.retryDir, kRetryPriority, "QN", ".MSG");
        if (target.empty() || CopyQueueFile(m.path, target, kCopyMove) <= 0) {
            Say(log, "Message file <" + target + "> could not be created!");
            return RequeueOutcome::kMoveFailed;
        }
        // The route file takes its new name from the message's new path, so the two still belong
        // together in the retry queue.
        if (RouteFileExists(m.routePath)) CopyQueueFile(m.routePath, RouteFilePath(target), kCopyMove);
        Say(log, "Primary queue lifetime exceeded; message placed in retry queue");
        if (s.notifyWhenQueued) {
            FailedMessage moved = m;
            // The old path is gone after the move, so the notice must copy from the new one.
            // SendWithCopy reads no other path of the message.
            moved.path = target;
            SendWithCopy(moved, s, notice, NoticeKind::kTransient, kRetryPriority, m.sender, transcript);
        }
        return RequeueOutcome::kMovedToRetry;
    }
    long left = std::max<long>(0, s.daysToRetry - static_cast<long>(m.ageDays));
    Say(log, "This message is " + std::to_string(m.ageDays) + " days old; it has " + std::to_string(left) +
                 " days left to get delivered");
    // Below the limit the message stays for another attempt, with a notice at each such failure if
    // that is set. With 3 days allowed, age 2 stays and age 3 is given up.
    if (m.ageDays < s.daysToRetry) {
        if (s.notifyOnFailure)
            SendWithCopy(m, s, notice, NoticeKind::kTransient, kNoticePriorityDefault, m.sender, transcript);
        return RequeueOutcome::kRetryStays;
    }
    // Both notices come before the move below, since each needs to copy the message from its
    // present path.
    if (s.informSender && SendWithCopy(m, s, notice, NoticeKind::kPermanent, kNoticePriorityDefault, m.sender,
                                       transcript))
        Say(log, m.sender + " will be informed that this delivery attempt failed");
    if (s.informPostmaster && (!s.unlessFromServer || SenderTakesNotices(m.sender)) &&
        SendWithCopy(m, s, notice, NoticeKind::kPermanent, kNoticePriorityDefault, "Postmaster", transcript))
        Say(log, "Postmaster will be informed that this delivery attempt failed");
    bool moved = false;
    if (s.badMsgDir) {
        std::string target = MakeQueueFileName(s.badDir, kBadMessagePriority, "QN", ".MSG");
        if (!target.empty() && CopyQueueFile(m.path, target, kCopyMove) > 0) {
            moved = true;
            Say(log, "Message moved to <" + target + ">");
        }
    }
    Say(log, "Retry attempts exhausted; message removed from retry queue");
    // After a successful move nothing is left at the old path; in the other cases the message is
    // deleted here.
    if (!moved) std::remove(m.path.c_str());
    if (!m.routePath.empty()) std::remove(m.routePath.c_str());
    return RequeueOutcome::kGivenUp;
}

// The message is deleted on every path through here. The result tells only whether the sender was
// notified, so false also covers a message dropped on purpose without a notice.
bool ReturnMessageToSender(const FailedMessage& m, const RetrySettings& s, bool permanent,
                           const NoticeSender& notice, const std::vector<std::string>& transcript,
                           const std::function<void(std::string_view)>& log) {
    (void)permanent;
    if (s.deleteBadForwarded && m.redirected) {
        Say(log, "This is a forwarded (redirected) message, it will be deleted.");
        DeleteMessage(m);
        return false;
    }
    if (!SenderTakesNotices(m.sender)) {
        DeleteMessage(m);
        return false;
    }
    bool sent = SendWithCopy(m, s, notice, NoticeKind::kPermanent, kNoticePriorityDefault, m.sender, transcript);
    DeleteMessage(m);
    return sent;
}

}  // namespace qn
