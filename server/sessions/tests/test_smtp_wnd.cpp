#include "server/sessions/smtp_wnd.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "foundation/dates.h"
#include "foundation/setup.h"
#include "platform/ini.h"
#include "platform/socket.h"
#include "platform/window.h"
#include "server/sessions/session_kind.h"
#include "server/sessions/session_limits.h"
#include "server/sessions/tests/fake_session_host.h"

namespace {

namespace fs = std::filesystem;

// Keeps the text of each stored message; the seal writes the work file in place, as a dialogue without a store does.
struct TextStore : qn::InboundStore {
    void Seal(qn::InboundMessage m, std::function<void(bool, const std::string&)> done) override {
        bool ok = true;
        if (m.heldText) ok = static_cast<bool>(std::ofstream(m.workFile, std::ios::binary) << *m.heldText);
        done(ok, m.workFile);
    }
    bool Store(qn::InboundMessage m) override {
        std::ifstream in(m.workFile, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        stored->push_back(text.str());
        return false;  // nothing kept: the session deletes the work file
    }
    std::vector<std::string>* stored = nullptr;
};

// Notes the sessions that ended well; every other verb answers "none".
struct NotingServices : qn::SmtpServices {
    void SessionSucceeded(const std::string& date) override { dates.push_back(date); }
    const qn::LocalDomainSource& LocalDomains() const override { return local; }
    qn::LocalDomainSource local;
    std::vector<std::string> dates;
};

// A real client on loopback talking to one SmtpWnd through the message loop.
class SmtpWndTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qn_smtp_wnd_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = std::string(tmpl) + "/";
        setup_ = std::make_unique<qn::Setup>(dir_, "Quillon test", qn::SetupHooks{}, qn::Setup::Start::AccessOnly);
        fs::create_directories(dir_ + "SMTPIN");
        plat::IniWriteString(setup_->MainIniPath(), "Directories", "SmtpInbound", dir_ + "SMTPIN/");
        plat::IniWriteString(setup_->MainIniPath(), "Domain", "DomainName", "example.test");
        qn::Counters() = {};
        host_.setup = setup_.get();
        host_.onLog = [this](std::string_view t) { log_ += std::string(t) + "\n"; };
        qn::LocalDomainSource& src = services_.local;
        src.primaryDomain = [] { return std::string("example.test"); };
        src.isAccount = [](const std::string& a) { return a == "joe@example.test"; };
        store_.stored = &stored_;
        listener_.Create(plat::SocketType::Stream, 0);
        ASSERT_TRUE(listener_.Bind("127.0.0.1", 0));
        ASSERT_TRUE(listener_.Listen(5));
    }
    void TearDown() override {
        session_.reset();
        if (client_ >= 0) ::close(client_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    int Dial() {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(listener_.LocalPort());
        ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        return fd;
    }
    // A session for the next waiting connection; false when it was refused at accept.
    bool AcceptInto(std::unique_ptr<qn::SmtpWnd>& session) {
        auto accepted = std::make_unique<plat::Socket>();
        EXPECT_TRUE(listener_.Accept(*accepted));
        session = std::make_unique<qn::SmtpWnd>(1, qn::kSmtpInboundSession, &store_, &services_, &host_);
        EXPECT_TRUE(session->Create(0));
        if (!session->Accept(std::move(accepted))) return false;
        session->StartSession();
        return true;
    }
    void Connect() {
        client_ = Dial();
        ASSERT_TRUE(AcceptInto(session_));
    }
    // One inactivity tick, as the TimeManager sends it every five seconds.
    void Tick() { plat::SendMessage(session_->Handle(), qn::WM_INACTIVITYTIMER, 0, 0); }
    // Runs the loop, collecting what the client receives, until `lines`
    // complete lines arrived or the server closed.
    std::string Read(int lines) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < until) {
            plat::MessageLoop::Current().RunOnce(10);
            char buf[4096];
            ssize_t n = ::recv(client_, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0) {
                closed_ = true;
                break;
            }
            if (n > 0) got_.append(buf, static_cast<std::size_t>(n));
            std::size_t count = 0;
            for (char c : got_) count += c == '\n';
            if (static_cast<int>(count) >= lines) break;
        }
        std::string out;
        out.swap(got_);
        return out;
    }
    void Send(const std::string& text) { ASSERT_EQ(::send(client_, text.data(), text.size(), 0), ssize_t(text.size())); }

    std::string dir_;
    std::unique_ptr<qn::Setup> setup_;
    qn::testing::FakeSessionHost host_;   // outlives the sessions
    plat::Socket listener_;
    int client_ = -1;
    TextStore store_;
    NotingServices services_;
    std::unique_ptr<qn::SmtpWnd> session_;
    std::string got_, log_;
    std::vector<std::string> stored_;
    bool closed_ = false;
};

TEST_F(SmtpWndTest, PipelinedSessionOverASocket) {
    Connect();
    EXPECT_EQ(Read(1), "220 example.test ESMTP service ready [1] using Quillon test\r\n");
    Send("EHLO c\r\nMAIL FROM:<x@remote.test>\r\nRCPT TO:<joe>\r\nDATA\r\n");
    EXPECT_EQ(Read(7), "250-example.test Hello c, ESMTP hello!\r\n250-EXPN\r\n250-ETRN\r\n250 SIZE\r\n"
                       "250 <x@remote.test>, Sender ok\r\n250 <joe@example.test>, Recipient ok\r\n"
                       "354 Enter mail, end with <CRLF>.<CRLF>\r\n");
    // The end mark split across two packets, with QUIT in the second.
    Send("Subject: s\r\n\r\nbody\r\n.");
    Read(0);
    Send("\r\nQUIT\r\n");
    EXPECT_EQ(Read(2), "250 Ok, message saved\r\n221 See ya in cyberspace\r\n");
    Read(1);
    EXPECT_TRUE(closed_);
    ASSERT_EQ(stored_.size(), 1u);
    EXPECT_EQ(stored_[0], "Subject: s\r\n\r\nbody\r\n");
    EXPECT_NE(log_.find("SMTP session successful"), std::string::npos);
    ASSERT_EQ(services_.dates.size(), 1u);
    EXPECT_FALSE(services_.dates[0].empty());
    std::size_t left = 0;
    for (const auto& e : fs::directory_iterator(dir_ + "SMTPIN")) left += e.path().extension() == ".tmp";
    EXPECT_EQ(left, 0u);
}

// A message far longer than one read arrives in one burst, its end mark and
// QUIT right behind it: every byte is stored in order, the dot-stuffing undone
// across read boundaries, and the commands after it still answered.
TEST_F(SmtpWndTest, LongMessageInOneBurst) {
    Connect();
    Read(1);
    Send("EHLO c\r\nMAIL FROM:<x@remote.test>\r\nRCPT TO:<joe>\r\nDATA\r\n");
    ASSERT_NE(Read(7).find("354 "), std::string::npos);
    std::string wire, want;
    for (int i = 0; i < 3000; ++i) {
        std::string line = "line " + std::to_string(i) + std::string(60, static_cast<char>('a' + i % 26)) + "\r\n";
        if (i % 7 == 0) line = "." + line;   // stored with its dot, sent with one more
        want += line;
        wire += (line[0] == '.' ? "." : "") + line;
    }
    wire += ".\r\nQUIT\r\n";
    std::thread sender([&] {
        for (std::size_t sent = 0; sent < wire.size();) {
            ssize_t n = ::send(client_, wire.data() + sent, wire.size() - sent, 0);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
    });
    std::string replies = Read(2);
    sender.join();
    EXPECT_EQ(replies, "250 Ok, message saved\r\n221 See ya in cyberspace\r\n");
    ASSERT_EQ(stored_.size(), 1u);
    EXPECT_EQ(stored_[0].size(), want.size());
    EXPECT_TRUE(stored_[0] == want);
}

TEST_F(SmtpWndTest, ClientsPerAddressAreLimited) {
    plat::IniWriteString(setup_->MainIniPath(), "Sessions", "MaxSmtpPerClient", "1");
    Connect();
    EXPECT_EQ(Read(1).substr(0, 4), "220 ");
    int second = Dial();
    std::unique_ptr<qn::SmtpWnd> refused;
    EXPECT_FALSE(AcceptInto(refused));
    char buf[256] = {};
    ssize_t n = ::recv(second, buf, sizeof buf - 1, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0),
              "421 Too many connections from your address (2).  Try again later.\r\n");
    refused->EndSession();
    refused.reset();
    ::close(second);
    // The refused one is off the count again: the next is served once the first goes.
    session_.reset();
    int third = Dial();
    std::unique_ptr<qn::SmtpWnd> served;
    EXPECT_TRUE(AcceptInto(served));
    ::close(third);
    // Half the session limit when the key is missing.
    plat::IniWriteString(setup_->MainIniPath(), "Sessions", "MaxSmtpPerClient", std::nullopt);
    plat::IniWriteString(setup_->MainIniPath(), "Sessions", "MaxInboundSmtp", "6");
    EXPECT_EQ(qn::PerClientLimit(*setup_, qn::kSmtpInboundSession), 3);
    plat::IniWriteString(setup_->MainIniPath(), "Sessions", "MaxSmtpPerClient", "0");
    EXPECT_EQ(qn::PerClientLimit(*setup_, qn::kSmtpInboundSession), 0);
}

// Until a client has handed over a message it is one of a few from its
// address and has only a short idle time; after that, neither holds it.
TEST_F(SmtpWndTest, ClientsWithoutAMessageAreFewAndShortLived) {
    plat::IniWriteString(setup_->MainIniPath(), "Sessions", "MaxSmtpPerClient", "0");
    plat::IniWriteString(setup_->MainIniPath(), "Sessions", "MaxPendingPerClient", "1");
    plat::IniWriteString(setup_->MainIniPath(), "Timeouts", "Logon", "20");
    plat::IniWriteString(setup_->MainIniPath(), "Timeouts", "SmtpCommand", "600");
    EXPECT_EQ(qn::PendingPerClientLimit(*setup_), 1);
    Connect();
    EXPECT_EQ(Read(1).substr(0, 4), "220 ");
    EXPECT_EQ(session_->InactivityLeft(), 20);
    // One over the limit waits, not greeted, for the place a prompt client frees;
    // no more than the limit wait.
    int second = Dial();
    std::unique_ptr<qn::SmtpWnd> waiting;
    EXPECT_TRUE(AcceptInto(waiting));
    EXPECT_TRUE(waiting->DeferStart());
    int third = Dial();
    std::unique_ptr<qn::SmtpWnd> refused;
    EXPECT_FALSE(AcceptInto(refused));
    char buf[256] = {};
    ssize_t n = ::recv(third, buf, sizeof buf - 1, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0),
              "421 Too many connections without a message from your address (3).  Try again later.\r\n");
    refused->EndSession();
    refused.reset();
    ::close(third);
    Send("HELO c\r\nMAIL FROM:<x@remote.test>\r\nRCPT TO:<joe@example.test>\r\nDATA\r\nhi\r\n.\r\n");
    EXPECT_NE(Read(5).find("250 "), std::string::npos);
    ASSERT_EQ(stored_.size(), 1u);
    // The message freed a place: the waiting connection is greeted.
    std::string greeting;
    for (int i = 0; i < 500 && greeting.find('\n') == std::string::npos; ++i) {
        plat::MessageLoop::Current().RunOnce(10);
        n = ::recv(second, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) greeting.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(greeting.substr(0, 4), "220 ");
    EXPECT_FALSE(waiting->DeferStart());
    // Another over the limit waits; when its wait is over it is refused.
    int fourth = Dial();
    std::unique_ptr<qn::SmtpWnd> late;
    EXPECT_TRUE(AcceptInto(late));
    plat::SendMessage(late->Handle(), plat::WM_TIMER, qn::kPlaceWaitTimerId, 0);
    n = ::recv(fourth, buf, sizeof buf - 1, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0),
              "421 Too many connections without a message from your address (2).  Try again later.\r\n");
    late.reset();
    waiting.reset();
    ::close(fourth);
    ::close(second);
    Send("NOOP\r\n");
    Read(1);
    EXPECT_EQ(session_->InactivityLeft(), 600);
    int fifth = Dial();
    std::unique_ptr<qn::SmtpWnd> served;
    EXPECT_TRUE(AcceptInto(served));
    EXPECT_FALSE(served->DeferStart());
    ::close(fifth);
    // The defaults: a few per address; the time the protocol's own
    // inactivity limit gives (the single configuration session: half a minute).
    plat::IniWriteString(setup_->MainIniPath(), "Sessions", "MaxPendingPerClient", std::nullopt);
    plat::IniWriteString(setup_->MainIniPath(), "Timeouts", "Logon", std::nullopt);
    plat::IniWriteString(setup_->MainIniPath(), "Timeouts", "Tcp", "7");
    plat::IniWriteString(setup_->MainIniPath(), "Timeouts", "IMAP", "9");
    EXPECT_EQ(qn::PendingPerClientLimit(*setup_), qn::kDefaultPendingPerClient);
    EXPECT_EQ(qn::LogonSeconds(*setup_, qn::kSmtpInboundSession), 7 * 60);
    EXPECT_EQ(qn::LogonSeconds(*setup_, qn::kPopServerSession), 7 * 60);
    EXPECT_EQ(qn::LogonSeconds(*setup_, qn::kImapSession), 9 * 60);
    EXPECT_EQ(qn::LogonSeconds(*setup_, qn::kConfigSession), qn::kConfigLogonSeconds);
    plat::IniWriteString(setup_->MainIniPath(), "Sessions", "MaxPendingPerClient", "0");
    EXPECT_EQ(qn::PendingPerClientLimit(*setup_), 0);
}

// Every command restarts the idle time-out; a changed setting is used from
// at most a second later on.
TEST_F(SmtpWndTest, EachCommandRestartsTheIdleTimeOut) {
    plat::IniWriteString(setup_->MainIniPath(), "Timeouts", "Logon", "600");
    plat::IniWriteString(setup_->MainIniPath(), "Timeouts", "SmtpCommand", "600");
    plat::IniWriteString(setup_->MainIniPath(), "Timeouts", "Tcp", "2");
    Connect();
    Read(1);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Send("NOOP\r\n");
        Read(1);
        EXPECT_EQ(session_->InactivityLeft(), 120);
        Tick();
        Tick();
        EXPECT_EQ(session_->InactivityLeft(), 120 - 2 * qn::kInactivityPeriod);
    }
    plat::IniWriteString(setup_->MainIniPath(), "Timeouts", "Tcp", "3");
    std::this_thread::sleep_for(std::chrono::milliseconds(qn::kIdleSettingAgeMs + 100));
    Send("NOOP\r\n");
    Read(1);
    EXPECT_EQ(session_->InactivityLeft(), 180);
}

// Without the tighter keys, a quiet client has [Timeouts] Tcp before and
// after it handed over a message, and in a message's text; the wait for an
// outbound greeting ([Timeouts] Protocol) plays no part here.
TEST_F(SmtpWndTest, TheIdleLimitIsTcpInEveryState) {
    plat::IniWriteString(setup_->MainIniPath(), "Timeouts", "Tcp", "2");
    plat::IniWriteString(setup_->MainIniPath(), "Timeouts", "Protocol", "5");
    Connect();
    Read(1);
    EXPECT_EQ(session_->InactivityLeft(), 120);
    const struct {
        const char* send;
        int lines;
    } steps[] = {{"HELO c\r\n", 1}, {"MAIL FROM:<x@remote.test>\r\n", 1}, {"RCPT TO:<joe@example.test>\r\n", 1},
                 {"DATA\r\n", 1},   {"Subject: s\r\n\r\nhalf\r\n", 0},   {"rest\r\n.\r\n", 1},
                 {"NOOP\r\n", 1}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.send);
        Send(step.send);
        Read(step.lines);
        for (int turn = 0; turn < 20 && step.lines == 0; ++turn) plat::MessageLoop::Current().RunOnce(10);
        // (Storing the message pauses the countdown; its end ticks once at once.)
        const int left = session_->InactivityLeft();
        EXPECT_GE(left, 120 - qn::kInactivityPeriod);
        EXPECT_LE(left, 120);
        Tick();
        EXPECT_EQ(session_->InactivityLeft(), left - qn::kInactivityPeriod);
        EXPECT_FALSE(session_->IsEnding());
    }
    EXPECT_EQ(stored_.size(), 1u);
}

TEST_F(SmtpWndTest, CommandsAndMessageTextAreBoundInTime) {
    // A client trickling a command byte by byte is cut off after the
    // command's time, however often a byte comes.
    plat::IniWriteString(setup_->MainIniPath(), "Timeouts", "SmtpCommand", "10");
    Connect();
    Read(1);
    Send("HE");
    Read(0);
    Tick();
    Send("L");
    Read(0);
    EXPECT_FALSE(session_->IsEnding());
    Tick();
    Read(1);
    EXPECT_TRUE(session_->IsEnding());
    EXPECT_NE(log_.find("Connection timed out!"), std::string::npos);

    // The whole text after DATA has its own bound.
    log_.clear();
    ::close(client_);
    plat::IniWriteString(setup_->MainIniPath(), "Timeouts", "SmtpData", "1");
    Connect();
    Read(1);
    Send("HELO c\r\nMAIL FROM:<x@remote.test>\r\nRCPT TO:<joe@example.test>\r\nDATA\r\n");
    Read(4);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    Send("still coming\r\n");
    Read(0);
    Tick();
    EXPECT_TRUE(session_->IsEnding());
    EXPECT_TRUE(stored_.empty());
}

TEST_F(SmtpWndTest, ClientVanishingMidMessageQueuesNothing) {
    Connect();
    Read(1);
    Send("HELO c\r\nMAIL FROM:<x@remote.test>\r\nRCPT TO:<joe@example.test>\r\nDATA\r\npartial text\r\n");
    Read(4);
    ::close(client_);
    client_ = -1;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!session_->IsEnding() && std::chrono::steady_clock::now() < until) plat::MessageLoop::Current().RunOnce(10);
    EXPECT_TRUE(session_->IsEnding());
    EXPECT_TRUE(stored_.empty());
    EXPECT_NE(log_.find("SMTP session abnormally terminated"), std::string::npos);
}

}  // namespace
