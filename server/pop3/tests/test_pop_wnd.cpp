// PopWnd over a real loopback socket and the message loop: pipelined
// commands answered in order, a retrieval larger than the socket takes at
// once streamed on write notices, a small retrieval in one write, and the
// connection closed after QUIT.
#include "server/pop3/pop_wnd.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/socket.h"
#include "platform/window.h"
#include "server/mailstore/tests/test_pop_fixture.h"
#include "server/sessions/session_kind.h"
#include "server/sessions/session_limits.h"
#include "server/sessions/tests/fake_session_host.h"

namespace qn {
namespace {

using test::PopEnvironment;
using test::WriteBytes;

PopEnvironment* const kEnv = PopEnvironment::Get();

class PopWndTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::remove_all(kEnv->MailDir("alice"));
        Counters() = {};
        host_.setup = kEnv->store;
        host_.onLog = [this](std::string_view t) { log_ += std::string(t) + "\n"; };
        listener_.Create(plat::SocketType::Stream, 0);
        ASSERT_TRUE(listener_.Bind("127.0.0.1", 0));
        ASSERT_TRUE(listener_.Listen(5));
    }
    void TearDown() override {
        session_.reset();
        if (client_ >= 0) ::close(client_);
    }
    void Connect() {
        client_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(listener_.LocalPort());
        ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
        ASSERT_EQ(::connect(client_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        auto accepted = std::make_unique<plat::Socket>();
        ASSERT_TRUE(listener_.Accept(*accepted));
        session_ = std::make_unique<PopWnd>(1, kPopServerSession, &host_);
        ASSERT_TRUE(session_->Create(0));
        ASSERT_TRUE(session_->Accept(std::move(accepted)));
        session_->StartSession();
    }
    // Runs the loop and reads until the server closes the connection.
    std::string ReadToClose() {
        std::string got;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            plat::MessageLoop::Current().RunOnce(5);
            char buf[65536];
            ssize_t n;
            while ((n = ::recv(client_, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, static_cast<std::size_t>(n));
            if (n == 0) {
                closed_ = true;
                break;
            }
        }
        return got;
    }
    // Runs the loop and reads until what arrived ends with suffix.
    std::string ReadUntil(const std::string& suffix) {
        std::string got;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until &&
               (got.size() < suffix.size() || got.compare(got.size() - suffix.size(), suffix.size(), suffix) != 0)) {
            plat::MessageLoop::Current().RunOnce(5);
            char buf[65536];
            ssize_t n;
            while ((n = ::recv(client_, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }
    // Segments with data the client's socket has received so far.
    unsigned DataSegmentsIn() {
        tcp_info info{};
        socklen_t len = sizeof info;
        EXPECT_EQ(::getsockopt(client_, IPPROTO_TCP, TCP_INFO, &info, &len), 0);
        return info.tcpi_data_segs_in;
    }
    void Send(const std::string& text) {
        ASSERT_EQ(::send(client_, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    }

    qn::testing::FakeSessionHost host_;   // outlives the sessions
    plat::Socket listener_;
    int client_ = -1;
    std::unique_ptr<PopWnd> session_;
    std::string log_;
    bool closed_ = false;
};

TEST_F(PopWndTest, PipelinedCommandsAndALargeRetrievalOverTheSocket) {
    // Larger than the socket buffers, so the sending waits for write notices.
    std::string big = "Subject: big\r\n\r\n";
    while (big.size() < 6'000'000) big += ".line of the large message\r\n";
    std::string bigWire = "Subject: big\r\n\r\n";
    for (std::size_t p = bigWire.size(); p < big.size();) {
        std::size_t e = big.find("\r\n", p) + 2;
        bigWire += "." + big.substr(p, e - p);
        p = e;
    }
    WriteBytes(kEnv->MailDir("alice") + "qn50000000001.msg", big);
    WriteBytes(kEnv->MailDir("alice") + "qn50000000002.msg", "Subject: small\r\n\r\nhi\r\n");
    std::string size = std::to_string(big.size());

    Connect();
    // All commands in one packet: each is answered, in order, the ones after
    // RETR only once the retrieval has been sent.
    Send("USER alice\r\nPASS secret\r\nRETR 1\r\nSTAT\r\nRETR 2\r\nDELE 2\r\nQUIT\r\n");
    std::string got = ReadToClose();
    EXPECT_TRUE(closed_);
    std::string expect = "+OK example.com POP service ready [1] using Quillon test\r\n"
                         "+OK alice... Recipient ok\r\n"
                         "+OK alice's mailbox has 2 total messages (" +
                         std::to_string(big.size() + 22) + " octets).\r\n" + "+OK " + size + " octets\r\n" + bigWire +
                         ".\r\n" + "+OK 2 " + std::to_string(big.size() + 22) + "\r\n" +
                         "+OK 22 octets\r\nSubject: small\r\n\r\nhi\r\n.\r\n" + "+OK message 2 deleted\r\n" +
                         "+OK alice example.com POP Server signing off (1 messages left)\r\n";
    EXPECT_EQ(got.size(), expect.size());
    EXPECT_TRUE(got == expect);
    EXPECT_FALSE(std::filesystem::exists(kEnv->MailDir("alice") + "qn50000000002.msg"));
    EXPECT_FALSE(std::filesystem::exists(kEnv->MailDir("alice") + "poplock.lck"));
    EXPECT_NE(log_.find("POP session complete"), std::string::npos) << log_;
}

// A small message leaves with its reply line and end mark in one write: in
// separate writes the tail waits behind unacknowledged data for the client's
// delayed ACK, some 40 ms per message.
TEST_F(PopWndTest, SmallRetrievalLeavesInOneSegment) {
    WriteBytes(kEnv->MailDir("alice") + "qn50000000001.msg", "Subject: small\r\n\r\nhi\r\n");
    Connect();
    Send("USER alice\r\nPASS secret\r\n");
    ReadUntil("octets).\r\n");
    struct Case {
        const char* command;
        const char* reply;
    } cases[] = {
        {"RETR 1\r\n", "+OK 22 octets\r\nSubject: small\r\n\r\nhi\r\n.\r\n"},
        {"TOP 1 0\r\n", "+OK\r\nSubject: small\r\n\r\n.\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        unsigned before = DataSegmentsIn();
        Send(c.command);
        EXPECT_EQ(ReadUntil("\r\n.\r\n"), c.reply);
        EXPECT_EQ(DataSegmentsIn() - before, 1u);
    }
    Send("QUIT\r\n");
    ReadToClose();
    EXPECT_TRUE(closed_);
}

// Every command restarts the idle time-out, also when its setting is not
// read again for it.
TEST_F(PopWndTest, EachCommandRestartsTheIdleTimeOut) {
    Connect();
    Send("USER alice\r\nPASS secret\r\n");
    ReadUntil("octets).\r\n");
    const int full = session_->InactivityLeft();
    ASSERT_GT(full, 2 * kInactivityPeriod);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        plat::SendMessage(session_->Handle(), WM_INACTIVITYTIMER, 0, 0);
        plat::SendMessage(session_->Handle(), WM_INACTIVITYTIMER, 0, 0);
        EXPECT_EQ(session_->InactivityLeft(), full - 2 * kInactivityPeriod);
        Send("NOOP\r\n");
        ReadUntil("+OK\r\n");
        EXPECT_EQ(session_->InactivityLeft(), full);
    }
}

TEST_F(PopWndTest, ClientThatDropsTheConnectionReleasesTheMailbox) {
    WriteBytes(kEnv->MailDir("alice") + "qn50000000001.msg", "Subject: a\r\n\r\nx\r\n");
    Connect();
    Send("USER alice\r\nPASS secret\r\nDELE 1\r\n");
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!std::filesystem::exists(kEnv->MailDir("alice") + "poplock.lck") && std::chrono::steady_clock::now() < until)
        plat::MessageLoop::Current().RunOnce(5);
    ::close(client_);
    client_ = -1;
    until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::filesystem::exists(kEnv->MailDir("alice") + "poplock.lck") && std::chrono::steady_clock::now() < until)
        plat::MessageLoop::Current().RunOnce(5);
    EXPECT_FALSE(std::filesystem::exists(kEnv->MailDir("alice") + "poplock.lck"));
    EXPECT_TRUE(std::filesystem::exists(kEnv->MailDir("alice") + "qn50000000001.msg"));
    EXPECT_NE(log_.find("POP session abnormally terminated"), std::string::npos) << log_;
}

// A window closed inside a loop turn is deleted only when the outermost turn
// ends, which a server with sessions busy in nested turns may not reach for
// long: its connection must stop counting when the window goes.
TEST_F(PopWndTest, ClosedSessionStopsCountingBeforeItIsDeleted) {
    Connect();
    EXPECT_EQ(ClientSessionStart(kPopServerSession, "127.0.0.1"), 2);   // this one and the probe
    ClientSessionEnd(kPopServerSession, "127.0.0.1");
    EXPECT_EQ(Counters().PopServerSessionCount, 1);
    plat::DestroyWindow(session_->Handle());   // the object lives on, as in a nested turn
    EXPECT_EQ(ClientSessionStart(kPopServerSession, "127.0.0.1"), 1);
    ClientSessionEnd(kPopServerSession, "127.0.0.1");
    EXPECT_EQ(Counters().PopServerSessionCount, 0);
    session_.reset();   // and deleting it counts nothing twice
    EXPECT_EQ(Counters().PopServerSessionCount, 0);
    EXPECT_EQ(ClientSessionStart(kPopServerSession, "127.0.0.1"), 1);
    ClientSessionEnd(kPopServerSession, "127.0.0.1");
}

}  // namespace
}  // namespace qn
