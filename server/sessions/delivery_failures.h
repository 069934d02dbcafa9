// Owns what an outbound SMTP session does with a message it could not
// deliver: the decision taken on a refusal (HELO fallback, skipped recipient,
// next mail exchanger, gateway, return to the sender, requeue), the move from
// the remote queue to the retry queue with its warning, giving up after the
// retry period, and returning a message to its sender with the failure
// notice. Used by the SMTP client. Never talks to the peer: the client sends
// what the decision says; notices go out through the hook the engine fills.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qn {

// Client states (the id of the last command sent).
constexpr int kStateHelo = 7028;
constexpr int kStateMail = 7029;      // MAIL sent, or a RCPT with more to come
constexpr int kStateLastRcpt = 7030;
constexpr int kStateData = 7031;
constexpr int kStateText = 354;       // message text (or dequeue string) sent
constexpr int kStateQuit = 7032;

constexpr int kRetryPriority = 90;
constexpr int kNoticePriorityDefault = 50;
constexpr int kBadMessagePriority = 50;

enum class FailureAction {
    kSendHelo,        // EHLO refused: HELO instead, dialogue goes on
    kSkipRecipient,   // next RCPT as after a 250
    kSendData,        // last RCPT refused but refusals are ignored
    kNextMx,          // QUIT, then the next mail exchanger
    kGateway,         // QUIT, then the gateway host
    kReturnTemporary, // QUIT, ReturnToSender(false), end
    kReturnPermanent, // QUIT, ReturnToSender(true), end
    kEnd,             // QUIT, end (the message is requeued at the end)
};

struct FailureFacts {
    int code = 0;
    int clientState = 0;
    bool ehloSent = false;
    bool ignoreRcptErrors = false;
    bool transientBefore = false;   // a 4xx earlier for this message
    bool outbound = true;           // an SMTP outbound session (not a dequeue signal)
    bool mxLeft = false;
    bool hasRouteSlip = false;
    bool nextMxOnError = false;
    bool spoolUndeliverable = false;
    bool requeueUndeliverables = true;
    bool failingHostIsGateway = false;
};
// The action, and whether this reply marks the message as transiently failed.
FailureAction DecideFailure(const FailureFacts& f, bool& transientNow);

// A notice about a message (copy = a copy the notice attaches; its sender
// owns it afterwards, or it is deleted when the notice fails).
enum class NoticeKind { kTransient, kPermanent };
struct NoticeRequest {
    NoticeKind kind = NoticeKind::kPermanent;
    std::vector<std::string> transcript;
    std::string to;
    std::string subject;
    std::string copy;
};
using NoticeSender = std::function<bool(const NoticeRequest&)>;

// Retry settings ([Retry] and the queue directories).
struct RetrySettings {
    std::string retryDir;
    std::string badDir;
    std::string inboundDir;   // where notice copies are made
    long minutesToQueue = 60;
    long daysToRetry = 5;
    bool notifyWhenQueued = true;
    bool notifyOnFailure = false;
    bool informSender = true;
    bool informPostmaster = false;
    bool unlessFromServer = true;
    bool badMsgDir = false;
    bool deleteBadForwarded = false;
};

struct FailedMessage {
    std::string path;        // the queue file
    std::string routePath;   // its route slip (may not exist)
    std::string lockPath;
    std::string sender;      // where notices go
    std::int64_t ageMinutes = 0;
    std::int64_t ageDays = 0;
    bool redirected = false;
};

enum class RequeueOutcome { kStays, kMovedToRetry, kMoveFailed, kRetryStays, kGivenUp };
// Moves, warns or gives up as the message's age says. log receives transcript lines.
RequeueOutcome RequeueUndeliverable(const FailedMessage& m, const RetrySettings& s, const NoticeSender& notice,
                                    const std::vector<std::string>& transcript,
                                    const std::function<void(std::string_view)>& log);

// True when the sender may get a notice (not empty, not the server's own
// account, not a mailer daemon).
bool SenderTakesNotices(std::string_view sender);

// Returns the message: with a notice to its sender unless the sender takes
// none (or it is a deleted forwarded copy). The message, route slip and lock
// file are deleted in every case. True when the notice went out.
bool ReturnMessageToSender(const FailedMessage& m, const RetrySettings& s, bool permanent,
                           const NoticeSender& notice, const std::vector<std::string>& transcript,
                           const std::function<void(std::string_view)>& log);

// A copy of the message in the inbound directory for a notice; "" on failure.
std::string MakeNoticeCopy(const std::string& message, const std::string& inboundDir, int priority);

}  // namespace qn
