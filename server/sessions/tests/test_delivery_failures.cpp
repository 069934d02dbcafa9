// What a refused or failed delivery leads to: the decision per reply, the
// move to the retry queue, giving up, and returning to the sender.
#include <filesystem>
#include <fstream>

#include <stdlib.h>

#include <gtest/gtest.h>

#include "server/sessions/delivery_failures.h"

namespace qn {
namespace {

namespace fs = std::filesystem;

// The rows run DecideFailure on one set of facts each and check both of its results: the action it
// returns and the transient flag it writes through its second argument. Variants copy a base case
// and change one or a few facts, so two neighbouring rows show which fact turns the decision.
TEST(FailureDecision, Table) {
    struct Case {
        const char* what;
        FailureFacts f;
        FailureAction want;
        bool transient;
    };
    // Sets the reply code and state only; the rest keeps the defaults of FailureFacts, so changing
    // a default there can move the expected action of several rows.
    auto facts = [](int code, int state) {
        FailureFacts f;
        f.code = code;
        f.clientState = state;
        return f;
    };
    FailureFacts ehlo = facts(502, kStateHelo);
    ehlo.ehloSent = true;
    // The same 550 is ignored in two ways: with recipients still to come the session skips this
    // one, at the last recipient it goes on to DATA.
    FailureFacts ignoreMid = facts(550, kStateMail);
    ignoreMid.ignoreRcptErrors = true;
    FailureFacts ignoreLast = facts(550, kStateLastRcpt);
    ignoreLast.ignoreRcptErrors = true;
    FailureFacts nextMx = facts(451, kStateLastRcpt);
    nextMx.mxLeft = nextMx.nextMxOnError = true;
    // Differs from nextMx by the route slip alone, and the result drops from kNextMx to kEnd: the
    // slip outranks the remaining MX hosts.
    FailureFacts routed = nextMx;
    routed.hasRouteSlip = true;
    // A plain 550 here returns the message for good; an earlier 4xx turns that into kEnd. The flag
    // still comes out false, as it describes the present reply.
    FailureFacts after4xx = facts(550, kStateLastRcpt);
    after4xx.transientBefore = true;
    FailureFacts gateway = facts(550, kStateLastRcpt);
    gateway.spoolUndeliverable = true;
    // The gateway option stays on, but the host that failed is the gateway, so spooling to it
    // again is ruled out and the message is returned.
    FailureFacts atGateway = gateway;
    atGateway.failingHostIsGateway = true;
    FailureFacts noRequeue = atGateway;
    noRequeue.spoolUndeliverable = false;
    noRequeue.requeueUndeliverables = false;
    FailureFacts dequeue = facts(550, kStateLastRcpt);
    dequeue.outbound = false;
    // Everything that would send an outbound message elsewhere is switched on, to show that with
    // outbound false none of it counts.
    dequeue.spoolUndeliverable = dequeue.mxLeft = dequeue.nextMxOnError = true;
    Case cases[] = {
        {"EHLO refused: HELO", ehlo, FailureAction::kSendHelo, false},
        {"refused RCPT, more to come", ignoreMid, FailureAction::kSkipRecipient, false},
        {"last RCPT refused", ignoreLast, FailureAction::kSendData, false},
        {"550 at RCPT", facts(550, kStateLastRcpt), FailureAction::kReturnPermanent, false},
        {"451 at RCPT", facts(451, kStateLastRcpt), FailureAction::kEnd, true},
        {"552 after the text", facts(552, kStateText), FailureAction::kReturnTemporary, false},
        {"4xx with NextMXOnError", nextMx, FailureAction::kNextMx, true},
        {"route slip never moves on", routed, FailureAction::kEnd, true},
        {"5xx after an earlier 4xx", after4xx, FailureAction::kEnd, false},
        {"spool to the gateway", gateway, FailureAction::kGateway, false},
        {"failure at the gateway itself", atGateway, FailureAction::kReturnPermanent, false},
        {"gateway failure without requeue", noRequeue, FailureAction::kReturnTemporary, false},
        {"dequeue session", dequeue, FailureAction::kReturnPermanent, false},
    };
    for (const Case& c : cases) {
        // Starts at false for each row, so a true from an earlier row cannot satisfy a later one.
        bool transient = false;
        EXPECT_EQ(DecideFailure(c.f, transient), c.want) << c.what;
        EXPECT_EQ(transient, c.transient) << c.what;
    }
}

// Gives each test its own queue tree and records notices and log lines in memory, so a test can
// compare files, notices and log after one call.
class RequeueTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fresh directory per run: parallel runs in other checkouts use the same test names.
        std::string tmpl = (fs::temp_directory_path() / "qn_fail_XXXXXX").string();
        // mkdtemp overwrites the X characters in place, so root_ may be set only afterwards. If it
        // fails, the assertion leaves SetUp and the test body does not run.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        for (const char* d : {"REMOTEQ/RETRY", "BADMSGS", "SMTPIN"}) fs::create_directories(root_ / d);
        s_.retryDir = (root_ / "REMOTEQ/RETRY").string() + "/";
        s_.badDir = (root_ / "BADMSGS").string() + "/";
        s_.inboundDir = (root_ / "SMTPIN").string() + "/";
        notice_ = [this](const NoticeRequest& n) {
            notices_.push_back(n);
            // Succeeds only while the copy exists, so a test that needs a successful notice also
            // proves that the copy was written before the notice was requested.
            return fs::exists(n.copy);
        };
    }
    void TearDown() override { fs::remove_all(root_); }

    // Writes a message and its lock file, plus a route slip on request, all under one stem.
    // routePath is filled in even without a slip and then names no file. The directory must exist
    // already.
    FailedMessage Message(const std::string& dir, bool withRoute) {
        FailedMessage m;
        m.path = (root_ / dir / "qn50000000001.msg").string();
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the code under test looks.
        std::ofstream(m.path) << "From: a@remote.test\r\nTo: b@far.test\r\n\r\nbody\r\n";
        m.routePath = (root_ / dir / "qn50000000001.rte").string();
        if (withRoute) std::ofstream(m.routePath) << "[RemoteHost]\r\nDeliverTo=relay.test\r\n";
        m.lockPath = (root_ / dir / "qn50000000001.lck").string();
        std::ofstream(m.lockPath) << "Lockcount=1\r\n";
        m.sender = "a@remote.test";
        return m;
    }
    std::vector<std::string> Files(const char* dir) {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(root_ / dir))
            // Queue files only: the name counter's own files stay out.
            if (e.is_regular_file() && e.path().filename().string().rfind("qn", 0) == 0)
                out.push_back(e.path().filename().string());
        // Directory iteration has no fixed order; the tests index into this list.
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path root_;
    RetrySettings s_;
    std::vector<NoticeRequest> notices_;
    NoticeSender notice_;
    std::vector<std::string> log_;
    std::function<void(std::string_view)> logf_ = [this](std::string_view t) { log_.emplace_back(t); };
};

TEST_F(RequeueTest, YoungMessageStaysOldOneMovesWithItsRouteSlipAndOneWarning) {
    fs::create_directories(root_ / "REMOTEQ");
    FailedMessage m = Message("REMOTEQ", true);
    m.ageMinutes = 59;
    // The limit lies at 60 minutes: 59 stays with 60 - 59 = 1 minute left, 60 moves.
    EXPECT_EQ(RequeueUndeliverable(m, s_, notice_, {}, logf_), RequeueOutcome::kStays);
    EXPECT_EQ(log_.back(), "This message is 59 minutes old; it has 1 minutes left in this queue");
    EXPECT_TRUE(notices_.empty());

    m.ageMinutes = 60;
    EXPECT_EQ(RequeueUndeliverable(m, s_, notice_, {"transcript line"}, logf_), RequeueOutcome::kMovedToRetry);
    EXPECT_FALSE(fs::exists(m.path));
    std::vector<std::string> retry = Files("REMOTEQ/RETRY");
    // Message made three files, but two arrive: the lock does not travel. The pair gets a new name
    // beginning with qn90 and must keep a common stem.
    ASSERT_EQ(retry.size(), 2u);
    EXPECT_EQ(retry[0].substr(0, 4), "qn90");
    EXPECT_EQ(fs::path(retry[0]).stem(), fs::path(retry[1]).stem());
    ASSERT_EQ(notices_.size(), 1u);
    EXPECT_EQ(notices_[0].kind, NoticeKind::kTransient);
    EXPECT_EQ(notices_[0].to, "a@remote.test");
    EXPECT_EQ(notices_[0].subject, "Transient Delivery Failure");
    EXPECT_EQ(notices_[0].transcript, std::vector<std::string>{"transcript line"});
}

TEST_F(RequeueTest, RetryPeriodOverGivesUpWithNoticeAndOptionalBadCopy) {
    // The order matters: the pass without a bad copy must come first, because the copy left in
    // BADMSGS by the other would spoil its count of 0.
    for (bool bad : {false, true}) {
        notices_.clear();
        s_.badMsgDir = bad;
        FailedMessage m = Message("REMOTEQ/RETRY", false);
        m.ageDays = 5;
        EXPECT_EQ(RequeueUndeliverable(m, s_, notice_, {}, logf_), RequeueOutcome::kGivenUp);
        EXPECT_FALSE(fs::exists(m.path));
        ASSERT_EQ(notices_.size(), 1u);
        EXPECT_EQ(notices_[0].kind, NoticeKind::kPermanent);
        EXPECT_EQ(Files("BADMSGS").size(), bad ? 1u : 0u);
        EXPECT_EQ(log_.back(), "Retry attempts exhausted; message removed from retry queue");
    }
}

TEST_F(RequeueTest, ReturnToSenderNoticeOnlyForSendersThatTakeThem) {
    struct Case {
        const char* sender;
        bool notice;
    } cases[] = {{"a@remote.test", true}, {"", false}, {"MAILER-DAEMON@remote.test", false}, {"quillon@here.test", false}};
    for (const Case& c : cases) {
        notices_.clear();
        FailedMessage m = Message("SMTPIN", true);
        m.sender = c.sender;
        // The return value tells whether a notice went out, not whether the message was removed:
        // the files go in every case.
        EXPECT_EQ(ReturnMessageToSender(m, s_, true, notice_, {}, logf_), c.notice) << c.sender;
        EXPECT_EQ(notices_.size(), c.notice ? 1u : 0u);
        for (const std::string& p : {m.path, m.routePath, m.lockPath}) EXPECT_FALSE(fs::exists(p)) << p;
    }
}

TEST_F(RequeueTest, FailedNoticeLeavesNoCopyBehind) {
    NoticeSender refuse = [](const NoticeRequest&) { return false; };
    FailedMessage m = Message("SMTPIN", false);
    EXPECT_FALSE(ReturnMessageToSender(m, s_, true, refuse, {}, logf_));
    // Covers the original as well as a copy made for the notice, since both would show up as queue
    // files here.
    EXPECT_TRUE(Files("SMTPIN").empty());
}

}  // namespace
}  // namespace qn
