// The session base: counters and numbering, end-of-data detection, the DNS
// server rule, accepting a connection, the pending-input limit and bulk
// sending of a file.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "platform/window.h"
#include "server/sessions/session_kind.h"
#include "server/sessions/tcp_wnd.h"
#include "server/sessions/tests/fake_session_host.h"

namespace fs = std::filesystem;

namespace {

// Starts each kind twice and ends it three times from zeroed counters. The third end is what
// proves the floor at zero, because two starts and two ends would reach zero without any clamp.
TEST(SessionCounters, EachKindCountsItsOwnCounterAndNoneGoesBelowZero) {
    struct Case {
        int kind;
        int qn::SessionCounters::*counter;   // null: a flag or nothing
        bool qn::SessionCounters::*flag;
    };
    // POP and IMAP sessions share one counter. The dequeue row has neither counter nor flag, so
    // only the returned number and LiveSessionCount are checked for it.
    const Case cases[] = {
        {qn::kPopServerSession, &qn::SessionCounters::PopServerSessionCount, nullptr},
        {qn::kImapSession, &qn::SessionCounters::PopServerSessionCount, nullptr},
        {qn::kRoundfetchSession, &qn::SessionCounters::RoundfetchSessionCount, nullptr},
        {qn::kSmtpInboundSession, &qn::SessionCounters::InboundSmtpSessionCount, nullptr},
        {qn::kSmtpOutboundSession, &qn::SessionCounters::OutboundSmtpSessionCount, nullptr},
        {qn::kConfigSession, &qn::SessionCounters::ConfigSessionCount, nullptr},
        {qn::kSweepboxSession, nullptr, &qn::SessionCounters::SweepboxRunning},
        {qn::kPopBeforeSendSession, nullptr, &qn::SessionCounters::PopBeforeSendRunning},
        {qn::kDequeueSession, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        qn::Counters() = {};
        EXPECT_EQ(qn::CountSessionStart(c.kind), 1);
        EXPECT_EQ(qn::CountSessionStart(c.kind), 2);
        if (c.counter) { EXPECT_EQ(qn::Counters().*c.counter, 2) << c.kind; }
        if (c.flag) { EXPECT_TRUE(qn::Counters().*c.flag) << c.kind; }
        qn::CountSessionEnd(c.kind);
        qn::CountSessionEnd(c.kind);
        qn::CountSessionEnd(c.kind);
        EXPECT_EQ(qn::Counters().LiveSessionCount, 0) << c.kind;
        if (c.counter) { EXPECT_EQ(qn::Counters().*c.counter, 0) << c.kind; }
        if (c.flag) { EXPECT_FALSE(qn::Counters().*c.flag) << c.kind; }
    }
    // The counters are shared by the whole process, so they are zeroed again for whatever test
    // runs next.
    qn::Counters() = {};
}

TEST(SessionCounters, NumbersRunFromOneToAThousandAndRepeat) {
    struct Case { int last; int next; };
    // 1000 is itself a valid number: 999 gives 1000, and only then does the count go back to 1. A
    // negative last number also gives 1.
    for (Case c : {Case{0, 1}, Case{1, 2}, Case{999, 1000}, Case{1000, 1}, Case{-4, 1}})
        EXPECT_EQ(qn::NextSessionNumber(c.last), c.next) << c.last;
}

TEST(EndOfData, MarkersWholeAndSplit) {
    struct Case {
        std::vector<std::string> reads;
        bool sunOs;
        bool ends;
        std::string kept;   // buffer after the read that ended the data
    };
    // A mark that ends the data is cut off together with the line end before it and everything
    // behind it, so the first row keeps just "body". Where the mark spans reads, the text of
    // earlier reads is already gone from the buffer and nothing is kept. Bare line feeds around
    // the dot count only with sunOs set.
    const Case cases[] = {
        {{"body\r\n.\r\nQUIT\r\n"}, true, true, "body"},
        {{".\r\n"}, true, true, ""},
        {{"body\r\n.", "\r\n"}, true, true, ""},
        {{"body\r\n", ".\r\n"}, true, true, ""},
        {{"body\n.\n"}, true, true, "body"},
        {{"body\n.\n"}, false, false, ""},
        {{"body\r\n.."}, true, false, ""},
        {{"abc", "def\r", "\n.\r\n"}, true, true, ""},
    };
    for (const Case& c : cases) {
        // The carry must start empty for each case and then live across its reads, as it is all
        // that links a mark's first part to the rest. The buffer is replaced by every read.
        std::string buffer, carry;
        bool ended = false;
        for (const std::string& r : c.reads) {
            buffer = r;
            ended = qn::FindEndOfData(buffer, carry, c.sunOs);
            // Stopping here leaves the buffer as the ending read left it, which is what `kept`
            // describes.
            if (ended) break;
        }
        EXPECT_EQ(ended, c.ends) << c.reads.front();
        if (c.ends) { EXPECT_EQ(buffer, c.kept) << c.reads.front(); }
    }
}

TEST(DnsServer, FirstIpv4NameServerOfTheResolverFile) {
    // The comment line and the IPv6 entry are passed over, the double blank and the trailing
    // remark are tolerated, and the first of the two IPv4 entries wins.
    EXPECT_EQ(qn::FirstNameServer("# x\nnameserver ::1\nnameserver  10.0.0.2 # a\nnameserver 10.0.0.3\n"), "10.0.0.2");
    EXPECT_EQ(qn::FirstNameServer("search example\n"), "");
    EXPECT_EQ(qn::FirstNameServer("nameserver\n"), "");
    // The keyword has to match as a whole word, not as a prefix.
    EXPECT_EQ(qn::FirstNameServer("nameservers 1.2.3.4\n"), "");
}

// A session that records what reaches it.
class ProbeSession : public qn::TcpWnd {
public:
    using TcpWnd::TcpWnd;
    void StartSession() override { started = true; }
    void EndSession() override {
        // A second call does nothing, so the transcript is flushed and the socket closed at most
        // once.
        if (Ending) return;
        ended = true;
        FlushTranscript(false);
        Ending = true;
        // A session can end before it was handed a connection, as the outbound one in the DNS
        // server test does, so the pointer is checked.
        if (StreamSock) StreamSock->Close();
    }
    // With `consume` off the text stays in IoBuffer, which lets a test fill it to its limit;
    // `received` may then hold the same text more than once.
    void ProcessInput() override { received += IoBuffer; if (consume) IoBuffer.clear(); }
    void OnSendComplete() override { sent = true; }
    // True means only that the transfer began without an error. The caller must keep running the
    // message loop for the rest to go out.
    bool SendFile(const std::string& path) {
        if (!BeginFileTransfer(path)) return false;
        return SendPending() != qn::kSendFailed;
    }
    bool started = false, ended = false, sent = false, consume = true;
    std::string received;
};

// Client, listener and session all live on one thread, so a session makes progress only while a
// test runs the message loop. Host log lines gather in log_, where Logged searches them.
class SessionFixture : public ::testing::Test {
protected:
    void SetUp() override {
        qn::Counters() = {};
        host_.resolverConf = "/nonexistent/resolv.conf";   // no DNS server anywhere
        host_.onLog = [this](std::string_view t) { log_.emplace_back(t); };
        listener_.Create(plat::SocketType::Stream, 0);
        // Port 0 lets the system choose a free port; clients learn it from LocalPort().
        ASSERT_TRUE(listener_.Bind("127.0.0.1", 0));
        ASSERT_TRUE(listener_.Listen(5));
    }
    void TearDown() override {
        if (client_ >= 0) ::close(client_);
    }
    // Connects a client and hands the accepted socket to a new session.
    std::unique_ptr<ProbeSession> Connected(int kind) {
        // Call this once per test: client_ holds a single descriptor, and TearDown closes only
        // that one.
        client_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(listener_.LocalPort());
        ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
        // This succeeds before Accept is called because the listening socket's backlog completes
        // the connection.
        EXPECT_EQ(::connect(client_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        auto accepted = std::make_unique<plat::Socket>();
        EXPECT_TRUE(listener_.Accept(*accepted));
        auto s = std::make_unique<ProbeSession>(1, kind, &host_);
        EXPECT_TRUE(s->Create(0));
        EXPECT_TRUE(s->Accept(std::move(accepted)));
        return s;
    }
    // Running out of time is not reported, so callers have to check their condition again
    // afterwards.
    void Pump(const std::function<bool()>& done) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done() && std::chrono::steady_clock::now() < until) plat::MessageLoop::Current().RunOnce(20);
    }
    bool Logged(std::string_view text) const {
        for (const auto& l : log_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

    qn::testing::FakeSessionHost host_;   // outlives the sessions
    plat::Socket listener_;
    int client_ = -1;
    std::vector<std::string> log_;
};

TEST_F(SessionFixture, InboundSessionsNeedNoDnsServerButOutboundOnesEnd) {
    auto inbound = std::make_unique<ProbeSession>(1, qn::kSmtpInboundSession, &host_);
    ASSERT_TRUE(inbound->Create(0));
    auto outbound = std::make_unique<ProbeSession>(2, qn::kSmtpOutboundSession, &host_);
    ASSERT_TRUE(outbound->Create(0));
    Pump([&] { return outbound->ended; });
    EXPECT_TRUE(outbound->ended);
    // The inbound session went through the same loop turns as the outbound one, so it had the same
    // chance to end.
    EXPECT_FALSE(inbound->ended);
    EXPECT_TRUE(Logged("DNS server IP address is blank!"));
    // The inbound role stays 0 until a connection is accepted, while an outbound session is a
    // client without one.
    EXPECT_EQ(inbound->Role(), 0);
    EXPECT_EQ(outbound->Role(), qn::kRoleClient);
}

TEST_F(SessionFixture, AcceptLogsTheConnectionAndCountsTheSession) {
    auto s = Connected(qn::kSmtpInboundSession);
    EXPECT_EQ(qn::Counters().LiveSessionCount, 1);
    EXPECT_EQ(qn::Counters().InboundSmtpSessionCount, 1);
    EXPECT_EQ(s->Role(), qn::kRoleServer);
    EXPECT_EQ(s->Row().remoteAddress, "127.0.0.1");
    ASSERT_EQ(s->TranscriptLines().Size(), 1u);
    EXPECT_NE(s->TranscriptLines().Lines()[0].find("Accepting SMTP connection from [127.0.0.1]"), std::string::npos);
    s->EndSession();
    EXPECT_TRUE(Logged("Accepting SMTP connection from [127.0.0.1]"));
    EXPECT_TRUE(Logged("----------"));
    // The counts are read after the session object is destroyed, not right after EndSession.
    s.reset();
    EXPECT_EQ(qn::Counters().LiveSessionCount, 0);
    EXPECT_EQ(qn::Counters().InboundSmtpSessionCount, 0);
}

TEST_F(SessionFixture, ConfigSessionIsRefusedWithoutAllowedAddresses) {
    // The connection is made by hand because Connected() expects Accept to succeed, and here it
    // must fail.
    client_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(listener_.LocalPort());
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ASSERT_EQ(::connect(client_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    auto accepted = std::make_unique<plat::Socket>();
    ASSERT_TRUE(listener_.Accept(*accepted));
    ProbeSession s(1, qn::kConfigSession);
    ASSERT_TRUE(s.Create(0));
    EXPECT_FALSE(s.Accept(std::move(accepted)));
    EXPECT_TRUE(s.IsAborting());
}

TEST_F(SessionFixture, ReceivedTextReachesTheProtocol) {
    auto s = Connected(qn::kSmtpInboundSession);
    // The length is given explicitly since the text contains NUL bytes: 8 for the HELO line and 6
    // for the rest.
    ASSERT_EQ(::send(client_, "HELO x\r\n\0y\0\0z\0", 14, 0), 14);
    Pump([&] { return s->received.size() >= 14; });
    // NUL bytes arrive as blanks, each of them.
    EXPECT_EQ(s->received, std::string("HELO x\r\n y  z "));
}

TEST_F(SessionFixture, PendingInputPastTheBufferEndsTheSession) {
    auto s = Connected(qn::kSmtpInboundSession);
    s->consume = false;
    // Ten bytes over the limit, none of which the probe takes out of the buffer.
    std::string big(qn::kIoBufferMaxText + 10, 'a');
    std::size_t off = 0;
    // A send may take only part of the text. Nothing reads on this thread until Pump runs, so the
    // socket buffers have to hold it all.
    while (off < big.size()) {
        ssize_t n = ::send(client_, big.data() + off, big.size() - off, 0);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    Pump([&] { return s->ended; });
    EXPECT_TRUE(s->ended);
    EXPECT_TRUE(Logged("Receive buffer error, aborting.  Message cannot be delivered."));
}

TEST_F(SessionFixture, FileIsSentWithLeadingDotsDoubledAndOneEndMarker) {
    fs::path file = fs::temp_directory_path() / ("qn_send_" + std::to_string(::getpid()) + ".msg");
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is sent.
    std::ofstream(file, std::ios::binary) << "a\r\n.\r\n.b\r\nend\r\n.";
    auto s = Connected(qn::kSmtpOutboundSession);
    ASSERT_TRUE(s->SendFile(file.string()));
    std::string got;
    char buf[256];
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // A doubled dot line does not match this pattern, so the wait ends only at a lone dot on its
    // own line.
    while (got.find("\r\n.\r\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
        // A blocking receive would stall the thread the session needs for sending; when nothing is
        // there, the loop gets a turn instead.
        ssize_t n = ::recv(client_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
        else plat::MessageLoop::Current().RunOnce(10);
    }
    // The lines "." and ".b" gain a dot. The file's final dot, which has no line end, is not sent
    // as text; the end mark brings its own leading line end, hence the empty line after "end".
    EXPECT_EQ(got, "a\r\n..\r\n..b\r\nend\r\n\r\n.\r\n");
    fs::remove(file);
}

}  // namespace
