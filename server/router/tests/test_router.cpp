// The Router on a scratch application directory: set-up and the stale-file
// purge, the timed mail-run countdown, semaphore files through the
// five-second tick, session numbering and counters, the SMTP listener's
// accept path and the EXITNOW.SEM stop.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "foundation/app.h"
#include "foundation/time_manager.h"
#include "platform/files.h"
#include "platform/socket.h"
#include "server/lists/notices.h"
#include "server/delivery/delivery_services.h"
#include "server/router/list_services.h"
#include "server/router/router.h"
#include "server/engine/sifter_hook.h"
#include "server/sessions/session_kind.h"
#include "server/sessions/smtp_client.h"
#include "server/sessions/tcp_wnd.h"
#include "platform/tests/free_port.h"

namespace fs = std::filesystem;

namespace {

class CapturingView : public qn::EngineView {
public:
    void AddLogLine(const std::string& line) override { lines.push_back(line); }
    bool Has(std::string_view text) const {
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> lines;
};

// The engine's part of the ticks and semaphores, as the Router hands it over.
class RecordingWork : public qn::EngineWork {
public:
    void MailRunStarted(qn::Router&) override {
        if (mailRunStarted) mailRunStarted();
    }
    std::optional<bool> IsIncompleteWorkFile(const std::string& path) const override {
        for (const std::string& name : incomplete)
            if (path.find(name) != std::string::npos) return true;
        return false;
    }
    void FiveSecondTick(qn::Router&) override { calls.push_back("five"); }
    void MinuteTick(qn::Router&, int, int) override { calls.push_back("minute"); }
    bool Semaphore(qn::Router&, std::string_view name) override {
        calls.emplace_back(name);
        return name != "HANGUPG.SEM" || hangUpDone;
    }
    std::vector<std::string> calls;
    bool hangUpDone = false;
    std::function<void()> mailRunStarted;
    std::vector<std::string> incomplete;   // names of work files the store marked
};

class RouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qn_router_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        appDir_ = dir_.string() + "/";
        fs::create_symlink(std::string(QN_BINARY_DIR) + "/userdb/libqnuser.so", appDir_ + "libqnuser.so");
        qn::Startup().AppDir = appDir_;
        qn::Startup().MainIniPath = appDir_ + "QUILLON.INI";
        qn::Counters() = {};
        smtpPort_ = plat_test::FreeLoopbackPort();
        std::ofstream(appDir_ + "QUILLON.INI")
            << "[Domain]\r\nDomainName=example.com\r\nDomainIp=127.0.0.1\r\nBindToIp=Yes\r\nTimerInterval=1\r\n"
            << "[Ports]\r\nSmtpIn=" << smtpPort_ << "\r\nPopIn=0\r\nImapIn=0\r\n";
    }
    void TearDown() override {
        router_.reset();
        fs::remove_all(dir_);
    }
    void Start(qn::EngineWork* work = nullptr) {
        router_ = std::make_unique<qn::Router>(appDir_, "Quillon v3.0.1", &view_, work);
        ASSERT_TRUE(router_->Open(0));
    }
    void Pump(const std::function<bool()>& done, int seconds = 5) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done() && std::chrono::steady_clock::now() < until) plat::MessageLoop::Current().RunOnce(20);
    }
    void Touch(const std::string& path) { std::ofstream(path) << "x"; }

    fs::path dir_;
    std::string appDir_;
    std::uint16_t smtpPort_ = 0;
    CapturingView view_;
    RecordingWork work_;   // outlives the Router that runs it
    std::unique_ptr<qn::Router> router_;
};

TEST_F(RouterTest, SetUpPurgesStaleLocksButKeepsWorkThatMayHoldMail) {
    for (const char* d : {"REMOTEQ", "LOCALQ", "SMTPIN", "LOGS", "RAWFILES"}) fs::create_directories(appDir_ + d);
    Touch(appDir_ + "REMOTEQ/QN50000001.LCK");
    Touch(appDir_ + "LOCALQ/qn50000002.lck");
    Touch(appDir_ + "LIST.LCK");                 // a lock outside the queues stays
    Touch(appDir_ + "SMTPIN/QN50000003.MSG");    // may be acknowledged mail
    Touch(appDir_ + "SMTPIN/QN50000004.MSG");
    Touch(appDir_ + "SMTPIN/QN50000005.QN");     // the attachment of a waiting notice
    std::ofstream(appDir_ + "RAWFILES/QN00000006.RAW")
        << "From <a@example.com>\r\nAttachFile <" << appDir_ << "SMTPIN/QN50000005.QN, text/plain> -x\r\n";
    Touch(appDir_ + "LOGS/RT12.log");
    Touch(appDir_ + "EXITNOW.SEM");
    work_.incomplete = {"QN50000004", "QN50000005"};
    Start(&work_);
    EXPECT_FALSE(fs::exists(appDir_ + "REMOTEQ/QN50000001.LCK"));
    EXPECT_FALSE(fs::exists(appDir_ + "LOCALQ/qn50000002.lck"));
    EXPECT_TRUE(fs::exists(appDir_ + "LIST.LCK"));
    EXPECT_TRUE(fs::exists(appDir_ + "SMTPIN/QN50000003.MSG"));
    EXPECT_FALSE(fs::exists(appDir_ + "SMTPIN/QN50000004.MSG"));
    EXPECT_TRUE(fs::exists(appDir_ + "SMTPIN/QN50000005.QN"));
    EXPECT_FALSE(fs::exists(appDir_ + "LOGS/RT12.log"));
    EXPECT_FALSE(fs::exists(appDir_ + "EXITNOW.SEM"));
    EXPECT_TRUE(view_.Has("N/A [PRE-INIT] Loading " + appDir_ + "libqnuser.so, v301"));
    EXPECT_TRUE(view_.Has("N/A [PRE-INIT] Quillon successfully linked with libqnuser.so"));
    EXPECT_TRUE(view_.Has("[INIT] Unlocking all mailboxes and mail queues"));
    EXPECT_TRUE(view_.Has("RFC-822 states that you must define a Postmaster@example.com alias."));
    auto log = plat::ReadFile(appDir_ + "LOGS/QUILLON.LOG");
    ASSERT_TRUE(log.has_value());
    EXPECT_NE(log->find("START Event Log / "), std::string::npos);
    router_.reset();
    log = plat::ReadFile(appDir_ + "LOGS/QUILLON.LOG");
    EXPECT_NE(log->find("Server Shutdown: "), std::string::npos);
}

TEST_F(RouterTest, TimedRunsComeTwelveTimesTheIntervalPlusOneTicksApart) {
    int runs = 0;
    std::vector<int> runTicks;
    int tick = 0;
    work_.mailRunStarted = [&] { runTicks.push_back(tick); ++runs; };
    Start(&work_);
    for (tick = 1; tick <= 40; ++tick) router_->EvFiveSecondTimer();
    EXPECT_EQ(runTicks, (std::vector<int>{13, 26, 39}));
    // Written by a worker, off the loop.
    Pump([&] { return fs::exists(appDir_ + "QUEUERUN.SEM"); });
    EXPECT_TRUE(fs::exists(appDir_ + "QUEUERUN.SEM"));
    EXPECT_FALSE(view_.Has("Mail run started"));   // a timed run writes no line of its own
    // A run now, right after a timed one, is a full run again.
    router_->ProcessNow();
    EXPECT_EQ(runs, 4);
    EXPECT_EQ(router_->MailRunCountdown(), 12);
}

TEST_F(RouterTest, ProcNowSemaphoreStartsARunOnTheNextTick) {
    int runs = 0;
    work_.mailRunStarted = [&] { ++runs; };
    Start(&work_);
    Touch(appDir_ + "procnow.sem");
    router_->EvFiveSecondTimer();   // the poll posts WM_PROCESSNOW
    EXPECT_FALSE(fs::exists(appDir_ + "procnow.sem"));
    Pump([&] { return runs > 0; });
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(view_.Has("PROCNOW.SEM semaphore found - forcing queue run"));
}

TEST_F(RouterTest, UserListSemaphoreWaitsWhileTheListIsLocked) {
    Start();
    Touch(appDir_ + "USERLIST.SEM");
    Touch(appDir_ + "userlist.lck");
    router_->EvFiveSecondTimer();
    EXPECT_TRUE(fs::exists(appDir_ + "USERLIST.SEM"));
    fs::remove(appDir_ + "userlist.lck");
    router_->EvFiveSecondTimer();
    EXPECT_FALSE(fs::exists(appDir_ + "USERLIST.SEM"));
    EXPECT_TRUE(view_.Has("USERLIST.SEM semaphore found - rebuilding account database"));
}

TEST_F(RouterTest, SessionNumbersWrapAfterAThousandAndCountersFollowTheSessions) {
    Start();
    qn::TcpWnd* last = nullptr;
    for (int i = 0; i < 1001; ++i) last = router_->CreateSession(qn::kSmtpInboundSession);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->SessionNumber(), 1);
    EXPECT_EQ(last->SessionOrdinal(), 1001);
    EXPECT_EQ(qn::Counters().LiveSessionCount, 1001);
    EXPECT_EQ(qn::Counters().InboundSmtpSessionCount, 1001);
    router_.reset();   // the sessions end with the Router
    EXPECT_EQ(qn::Counters().LiveSessionCount, 0);
    EXPECT_EQ(qn::Counters().InboundSmtpSessionCount, 0);
}

TEST_F(RouterTest, EndedSessionsGiveTheirCountdownSlotsBack) {
    Start();
    auto slotsInUse = [] {
        int n = 0;
        for (std::size_t i = 0; i < qn::kTimerSlotCount; ++i) n += qn::GetTimeManager()->SlotAt(i).inUse ? 1 : 0;
        return n;
    };
    int base = slotsInUse();
    // More sessions than there are slots, one after the other.
    for (std::size_t i = 0; i < qn::kTimerSlotCount + 50; ++i) {
        qn::TcpWnd* s = router_->CreateSession(qn::kSmtpInboundSession);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(slotsInUse(), base + 1) << i;
        s->EndSession();
    }
    EXPECT_EQ(slotsInUse(), base);
    EXPECT_EQ(qn::Counters().LiveSessionCount, 0);
}

TEST_F(RouterTest, SmtpConnectionIsAcceptedAndLogged) {
    Start();
    Pump([&] { return router_->SmtpRunning(); });
    ASSERT_TRUE(router_->SmtpRunning());
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(smtpPort_);
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    Pump([&] { return view_.Has("Accepting SMTP connection from [127.0.0.1]"); });
    EXPECT_TRUE(view_.Has("Accepting SMTP connection from [127.0.0.1]"));
    EXPECT_EQ(router_->LastSessionNumber(), 1);
    ::close(fd);
}

TEST_F(RouterTest, ExitNowSemaphoreEndsTheLoopAfterItsWait) {
    Start();
    Touch(appDir_ + "EXITNOW.SEM");
    Touch(appDir_ + "PROCNOW.SEM");
    router_->EvFiveSecondTimer();
    EXPECT_TRUE(view_.Has("EXITNOW.SEM semaphore found - shutting down"));
    EXPECT_TRUE(fs::exists(appDir_ + "PROCNOW.SEM"));   // acted on by the next start
    bool running = true;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (running && std::chrono::steady_clock::now() < until) running = plat::MessageLoop::Current().RunOnce(50);
    EXPECT_FALSE(running);
}

TEST_F(RouterTest, SemaphoresOfOtherModulesGoToTheEngineWorkAndHangUpWaitsForIt) {
    RecordingWork& work = work_;
    router_ = std::make_unique<qn::Router>(appDir_, "Quillon v3.0.1", &view_, &work);
    ASSERT_TRUE(router_->Open(0));
    for (const char* f : {"GRPLIST.SEM", "SCHEDULE.SEM", "SIFTER.SEM", "HANGUPG.SEM", "PRIORITY.SEM"})
        Touch(appDir_ + f);
    work.calls.clear();
    router_->EvFiveSecondTimer();
    auto called = [&](const std::string& name) {
        return std::count(work.calls.begin(), work.calls.end(), name);
    };
    ASSERT_FALSE(work.calls.empty());
    EXPECT_EQ(work.calls.front(), "five");   // before the poll
    for (const char* name : {"GRPLIST.SEM", "SCHEDULE.SEM", "SIFTER.SEM", "HANGUPG.SEM"})
        EXPECT_EQ(called(name), 1) << name;
    for (const char* name : {"GRPLIST.SEM", "SCHEDULE.SEM", "SIFTER.SEM", "PRIORITY.SEM"})
        EXPECT_FALSE(fs::exists(appDir_ + name)) << name;
    EXPECT_EQ(called("PRIORITY.SEM"), 0);   // the Router's own table
    // A graceful hang-up that is not done yet keeps its file for the next poll.
    EXPECT_TRUE(fs::exists(appDir_ + "HANGUPG.SEM"));
    work.hangUpDone = true;
    router_->EvFiveSecondTimer();
    EXPECT_FALSE(fs::exists(appDir_ + "HANGUPG.SEM"));
    router_->RunSemaphoreWork("TRANSLAT.SEM");
    EXPECT_EQ(called("TRANSLAT.SEM"), 1);
}

// The lists and the content filter are one Router's: made at its set-up,
// gone with it, and nothing handed out keeps reaching it afterwards.
TEST_F(RouterTest, ListsFilterAndHeldCallbacksAreTheRoutersAndGoWithIt) {
    class ReportingWork : public qn::EngineWork {
    public:
        std::vector<std::string> StatusReportExtras() const override {
            return {"Last Successful POP  Session : 16/12/26 10:00"};
        }
    } work;
    router_ = std::make_unique<qn::Router>(appDir_, "Quillon v3.0.1", &view_, &work);
    ASSERT_TRUE(router_->Open(0));
    EXPECT_EQ(router_->Lists().Mailing().files, nullptr);   // no engine table ran its steps
    EXPECT_EQ(router_->ContentFilter(), nullptr);
    const std::unique_ptr<qn::DeliveryModule> lists = qn::MakeListDelivery(*router_);
    qn::BuildContentFilter(*router_);
    EXPECT_NE(router_->Lists().Mailing().files, nullptr);
    EXPECT_NE(router_->Lists().Mailing().directory, nullptr);
    EXPECT_NE(router_->ContentFilter(), nullptr);

    // The status report asks the engine about the servers the Router does not see.
    const qn::NoticeServices notices = router_->Lists().Notices();
    ASSERT_TRUE(notices.statusLines);
    const std::vector<std::string> lines = notices.statusLines();
    auto has = [&](std::string_view line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    EXPECT_TRUE(has("Last Successful POP  Session : 16/12/26 10:00"));
    EXPECT_TRUE(has("Last Successful IMAP Session : N/A"));

    const std::weak_ptr<qn::Router> alive = router_->Alive();
    EXPECT_FALSE(alive.expired());
    router_.reset();
    // A held filter program's report that ends now finds no Router.
    EXPECT_TRUE(alive.expired());
}

// A store's pass looks for other files waiting in the local queue at most once
// in a short while; a look it puts off is still made, without another store.
TEST_F(RouterTest, StoredFilesPassLooksForOtherWaitingFilesSoonAfterAll) {
    Start();
    fs::create_directories(appDir_ + "LOCALQ");
    const std::string other = appDir_ + "LOCALQ/qn50000000032.msg";
    auto pass = [&] { router_->DeliverStoredFiles({}); };
    pass();   // the first pass looks
    std::ofstream(other) << "X-Quillon-Deliver-To: nobody@example.com\r\nX-Return-Path: bob@remote.test\r\n"
                         << "From: bob@remote.test\r\nSubject: Other\r\n\r\nHello.\r\n";
    pass();   // soon after: put off, unless this machine took the whole while
    const bool looked = !fs::exists(other);
    Pump([&] { return !fs::exists(other); });
    EXPECT_FALSE(fs::exists(other)) << (looked ? "looked at once" : "put off");
}

}  // namespace
