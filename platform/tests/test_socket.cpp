#include "platform/socket.h"
#include "platform/socket_address.h"
#include "platform/stream.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using plat::LPARAM;
using plat::LRESULT;
using plat::WPARAM;

// Descriptors this process has open (only sockets when socketsOnly).
int OpenDescriptors(bool socketsOnly) {
    int n = 0;
    struct stat st {};
    // fstat fails for a number that is not open, so each open descriptor below 4096 adds one. The
    // tests compare counts before and after, not absolute values.
    for (int fd = 0; fd < 4096; ++fd) n += ::fstat(fd, &st) == 0 && (!socketsOnly || S_ISSOCK(st.st_mode));
    return n;
}

// One recorded notification. Handles are not reused, so records of a closed socket cannot be
// mistaken for those of a later one.
struct Event {
    plat::SocketHandle sock;
    unsigned event;
    unsigned error;
};

// A window that records its socket notifications; react runs inside the handler.
class SockWindow : public plat::Window {
public:
    LRESULT WindowProc(unsigned msg, WPARAM wParam, LPARAM lParam) override {
        if (msg == plat::WM_SOCKETNOTIFY) {
            Event e{wParam, plat::SelectEvent(lParam), plat::SelectError(lParam)};
            // Recorded before react runs, so a handler that looks at events finds its own event
            // there.
            events.push_back(e);
            if (react) react(e);
            return 0;
        }
        return Window::WindowProc(msg, wParam, lParam);
    }
    int Count(plat::SocketHandle s, unsigned event) const {
        int n = 0;
        for (const auto& e : events) n += e.sock == s && e.event == event;
        return n;
    }
    // The newest match, or null. The pointer goes into events and is invalid once another
    // notification is recorded.
    const Event* Last(plat::SocketHandle s, unsigned event) const {
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->sock == s && it->event == event) return &*it;
        return nullptr;
    }
    std::vector<Event> events;
    std::function<void(const Event&)> react;
};

class SocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.Create());
        ASSERT_TRUE(client_.Create());
    }
    // Tests the condition before each turn, so a condition already met costs no turn, and one with
    // side effects, such as draining a socket, does a little work per turn. Gives up with false
    // after five seconds instead of hanging the test.
    bool PumpUntil(const std::function<bool()>& pred) {
        auto end = std::chrono::steady_clock::now() + 5s;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            loop_.RunOnce(10);
        }
        return true;
    }
    // For checks that something does not happen: there is no condition to wait for, so the loop
    // gets a few turns in which a wrong event could show up.
    void Turns(int n) {
        for (int i = 0; i < n; ++i) loop_.RunOnce(5);
    }
    // A listener on 127.0.0.1 at a free port, notifying the server window.
    void Listen(plat::Socket& l) {
        ASSERT_TRUE(l.Create(plat::SocketType::Stream, server_.Handle()));
        ASSERT_TRUE(l.Bind("127.0.0.1", 0)) << plat::SocketErrorText(l.LastError());
        ASSERT_TRUE(l.Listen(100));
        ASSERT_NE(l.LocalPort(), 0);
    }
    // client -> listener, accepted into conn; both sides connected.
    void Connect(plat::Socket& l, plat::Socket& client, plat::Socket& conn) {
        ASSERT_TRUE(client.Create(plat::SocketType::Stream, client_.Handle()));
        ASSERT_TRUE(client.Connect("127.0.0.1", l.LocalPort()));
        // The system completes the handshake from the listener's queue, so the client can be
        // connected before anyone accepts. Both notices are awaited because their order is not
        // fixed.
        ASSERT_TRUE(PumpUntil([&] {
            return client_.Count(client.Handle(), plat::FD_CONNECT) == 1 &&
                   server_.Count(l.Handle(), plat::FD_ACCEPT) >= 1;
        }));
        EXPECT_EQ(client_.Last(client.Handle(), plat::FD_CONNECT)->error, 0u);
        // The window must be set before Accept; a connection accepted without one sends no events.
        ASSERT_TRUE(conn.SetNotifyWindow(server_.Handle()));
        ASSERT_TRUE(l.Accept(conn)) << plat::SocketErrorText(l.LastError());
    }
    // A plain client socket connected to the listener (blocking), or -1.
    static int RawConnect(const plat::Socket& listener) {
        // This blocking connect returns without the loop being turned, because the handshake needs
        // only the listener's queue and no Accept.
        const int raw = ::socket(AF_INET, SOCK_STREAM, 0);
        if (raw < 0) return -1;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(listener.LocalPort());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(raw, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return raw;
        ::close(raw);
        return -1;
    }
    // A plain client socket (raw) to the listener, accepted into conn.
    void ConnectRaw(plat::Socket& listener, int& raw, plat::Socket& conn) {
        raw = RawConnect(listener);
        ASSERT_GE(raw, 0);
        // On a later call with the same listener the count is still 1 from the first, so this ends
        // at once. Accept then takes the connection that connect has already queued, before the
        // loop could announce it.
        ASSERT_TRUE(PumpUntil([&] { return server_.Count(listener.Handle(), plat::FD_ACCEPT) == 1; }));
        ASSERT_TRUE(conn.SetNotifyWindow(server_.Handle()));
        ASSERT_TRUE(listener.Accept(conn));
    }
    // Reads until Receive gives 0 or -1. End of stream, nothing waiting and an error all end it
    // alike, so callers check the close through FD_CLOSE.
    std::string ReadAll(plat::Socket& s) {
        std::string out;
        char buf[65536];
        for (;;) {
            int n = s.Receive(buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

    // Declared before the windows, so it is built first and destroyed last: the windows still have
    // their loop when they go.
    plat::MessageLoop loop_;
    SockWindow server_, client_;
};

// The dotted text of an IPv4 address is the C library's, digit for digit; IPv6 goes through it.
TEST(AddressText, MatchesTheLibraryForm) {
    // Covers parts of one, two and three digits and zeros inside a part, where hand-written digit
    // code goes wrong first.
    for (const char* text : {"0.0.0.0", "255.255.255.255", "127.0.0.1", "10.0.9.100", "192.168.100.9", "1.22.133.4",
                             "99.100.101.10", "::1", "2001:db8::ff00:42:8329"}) {
        sockaddr_storage ss{};
        const bool v6 = std::strchr(text, ':') != nullptr;
        ss.ss_family = v6 ? AF_INET6 : AF_INET;
        // The address bytes lie at different offsets in the two structures, so the family decides
        // where inet_pton writes.
        void* at = v6 ? static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr)
                      : static_cast<void*>(&reinterpret_cast<sockaddr_in*>(&ss)->sin_addr);
        ASSERT_EQ(::inet_pton(ss.ss_family, text, at), 1) << text;
        EXPECT_EQ(plat::detail::AddressText(ss), text);
    }
    // A family without an IP address gives empty text instead of misread bytes.
    sockaddr_storage none{};
    none.ss_family = AF_UNIX;
    EXPECT_EQ(plat::detail::AddressText(none), "");
}

TEST(SelectLParam, SplitsEventAndError) {
    // 0xFFFF has the top bit of a 16-bit value set, so a sign extension on the way in or out would
    // show as a wrong error.
    struct Case {
        unsigned event, error;
    } cases[] = {{plat::FD_READ, 0}, {plat::FD_CONNECT, ECONNREFUSED}, {plat::FD_CLOSE, 0xFFFF}, {plat::FD_ACCEPT, 10061}};
    for (const auto& c : cases) {
        LPARAM lp = plat::MakeSelectLParam(c.event, c.error);
        EXPECT_EQ(plat::SelectEvent(lp), c.event);
        EXPECT_EQ(plat::SelectError(lp), c.error);
        EXPECT_EQ(static_cast<unsigned>(lp) & 0xFFFFu, c.event) << "event in the low word";
    }
}

TEST_F(SocketTest, ConversationWithAddressesAndReadReenabling) {
    plat::Socket listener, client, conn;
    Listen(listener);
    Connect(listener, client, conn);
    EXPECT_NE(conn.Handle(), listener.Handle());
    EXPECT_EQ(conn.PeerAddress(), "127.0.0.1");
    EXPECT_EQ(conn.PeerPort(), client.LocalPort());
    EXPECT_EQ(conn.LocalAddress(), "127.0.0.1");
    EXPECT_EQ(conn.LocalPort(), listener.LocalPort());
    EXPECT_EQ(client.PeerPort(), listener.LocalPort());

    // Both ends get one FD_WRITE once connected.
    ASSERT_TRUE(PumpUntil([&] {
        return client_.Count(client.Handle(), plat::FD_WRITE) == 1 && server_.Count(conn.Handle(), plat::FD_WRITE) == 1;
    }));

    ASSERT_EQ(client.Send("hello world", 11), 11);
    ASSERT_TRUE(PumpUntil([&] { return server_.Count(conn.Handle(), plat::FD_READ) == 1; }));
    // The data is still unread, so the socket stays readable all this time; a notice per turn
    // would flood the window.
    Turns(3);
    EXPECT_EQ(server_.Count(conn.Handle(), plat::FD_READ), 1) << "no repeat before the data is read";

    // Takes 5 of the 11 bytes. The 6 left over must be announced again, though nothing new
    // arrives.
    char buf[16];
    ASSERT_EQ(conn.Receive(buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    ASSERT_TRUE(PumpUntil([&] { return server_.Count(conn.Handle(), plat::FD_READ) == 2; }))
        << "data left unread: FD_READ comes again after Receive";
    ASSERT_EQ(conn.Receive(buf, sizeof buf), 6);
    // Now everything is read, so the second Receive must not bring a third notice.
    Turns(3);
    EXPECT_EQ(server_.Count(conn.Handle(), plat::FD_READ), 2);
    EXPECT_EQ(server_.Count(conn.Handle(), plat::FD_WRITE), 1) << "FD_WRITE only after a short send";

    ASSERT_EQ(conn.Send("250 ok\r\n", 8), 8);
    ASSERT_TRUE(PumpUntil([&] { return client_.Count(client.Handle(), plat::FD_READ) == 1; }));
    ASSERT_EQ(client.Receive(buf, sizeof buf), 8);
}

TEST_F(SocketTest, CloseComesAfterTheDataBeforeIt) {
    plat::Socket listener, client, conn;
    Listen(listener);
    Connect(listener, client, conn);
    ASSERT_EQ(client.Send("QUIT\r\n", 6), 6);
    // Data and end of stream may both be waiting before the server's loop turns once.
    client.Close();
    std::vector<unsigned> order;
    std::string got;
    server_.react = [&](const Event& e) {
        // FD_WRITE is left out because its place among the others is not fixed.
        if (e.sock != conn.Handle() || e.event == plat::FD_WRITE) return;
        order.push_back(e.event);
        // The data must be read here, since the close is held back while data is unread.
        if (e.event == plat::FD_READ) got += ReadAll(conn);
    };
    ASSERT_TRUE(PumpUntil([&] { return server_.Count(conn.Handle(), plat::FD_CLOSE) == 1; }));
    EXPECT_EQ(got, "QUIT\r\n");
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), plat::FD_READ);
    EXPECT_EQ(order.back(), plat::FD_CLOSE);
    EXPECT_EQ(server_.Last(conn.Handle(), plat::FD_CLOSE)->error, 0u);
    char buf[4];
    // After the close, Receive reports the end of stream as 0, not as an error.
    EXPECT_EQ(conn.Receive(buf, sizeof buf), 0);
    Turns(3);
    EXPECT_EQ(server_.Count(conn.Handle(), plat::FD_CLOSE), 1) << "nothing after FD_CLOSE";
}

// A client that sends its last command and shuts its sending side still
// reads the answer: the close is reported only after the data, and a long
// answer still gets FD_WRITE when the client drains it.
TEST_F(SocketTest, HalfClosedPeerStillGetsTheAnswer) {
    plat::Socket listener, conn;
    Listen(listener);
    int raw = -1;
    ConnectRaw(listener, raw, conn);
    ASSERT_FALSE(HasFatalFailure());
    // Waits for the first FD_WRITE, so that a second one can only come from the short send below.
    ASSERT_TRUE(PumpUntil([&] { return server_.Count(conn.Handle(), plat::FD_WRITE) == 1; }));

    ASSERT_EQ(::send(raw, "RETR 1\r\n", 8, 0), 8);
    ASSERT_TRUE(PumpUntil([&] { return server_.Count(conn.Handle(), plat::FD_READ) == 1; }));
    ASSERT_EQ(::shutdown(raw, SHUT_WR), 0);   // while FD_READ is unanswered
    Turns(3);
    EXPECT_EQ(server_.Count(conn.Handle(), plat::FD_READ), 1) << "no repeat before the data is read";
    EXPECT_EQ(server_.Count(conn.Handle(), plat::FD_CLOSE), 0) << "no close before the data";

    // A long answer fills the connection; the client drains it.
    std::string chunk(64 * 1024, 'y');
    std::size_t sent = 0;
    // The limit stops the test should the connection never fill: 10000 chunks of 64 KiB are about
    // 655 MB. A short count or a would-block ends the loop long before on an ordinary system, and
    // either one arms FD_WRITE.
    for (int i = 0; i < 10000; ++i) {
        int n = conn.Send(chunk.data(), chunk.size());
        if (n < 0) {
            ASSERT_EQ(conn.LastError(), plat::kSocketWouldBlock);
            break;
        }
        sent += static_cast<std::size_t>(n);
        if (static_cast<std::size_t>(n) < chunk.size()) break;
    }
    std::size_t drained = 0;
    char buf[65536];
    // Each test of the condition drains up to 64 KiB, which makes the room that FD_WRITE waits
    // for.
    ASSERT_TRUE(PumpUntil([&] {
        ssize_t n = ::recv(raw, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) drained += static_cast<std::size_t>(n);
        return server_.Count(conn.Handle(), plat::FD_WRITE) == 2;
    })) << "FD_WRITE after a half close";

    // The command was left unread until here; taking it lets the held-back close through.
    EXPECT_EQ(ReadAll(conn), "RETR 1\r\n");
    ASSERT_TRUE(PumpUntil([&] { return server_.Count(conn.Handle(), plat::FD_CLOSE) == 1; }));
    EXPECT_EQ(server_.Last(conn.Handle(), plat::FD_CLOSE)->error, 0u);
    // Reads the rest with blocking calls. The connection is still open, so every byte counted in
    // sent must come before the loop can end.
    while (drained < sent) {
        ssize_t n = ::recv(raw, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        drained += static_cast<std::size_t>(n);
    }
    ::close(raw);
}

// The last line reaches a peer whose input was never read, also when it
// sends more after the close; a peer that never closes loses the
// descriptor after kLingerMs. Sockets are counted; once every connection
// has ended, no descriptor is left either (the linger timer included).
TEST_F(SocketTest, GentleCloseKeepsTheLastLine) {
    auto openFds = [] { return OpenDescriptors(true); };
    plat::Socket listener;
    Listen(listener);
    // Taken with the listener open and no connection, so each later count is a difference from
    // this state.
    const int before = openFds();
    const int allBefore = OpenDescriptors(false);
    for (bool peerCloses : {true, false}) {
        plat::Socket conn;
        int raw = -1;
        ConnectRaw(listener, raw, conn);
        ASSERT_FALSE(HasFatalFailure());
        // Closing a TCP socket with unread input makes the system send a reset, which can throw
        // away data the peer has not read yet. These 18 bytes set up that case.
        ASSERT_EQ(::send(raw, "a1 NOOP\r\na2 NOOP\r\n", 18, 0), 18);   // never read by the server
        Turns(3);
        ASSERT_EQ(conn.Send("* BYE closed\r\n", 14), 14);
        conn.CloseGently();
        // The object gives up the connection at once, while the descriptor stays open behind it
        // for the linger.
        EXPECT_FALSE(conn.IsOpen());
        ASSERT_EQ(::send(raw, "a3 NOOP\r\n", 9, 0), 9);   // comes while the server lingers
        Turns(3);
        std::string got;
        char buf[256];
        // Must reach the end of stream without waiting: the gentle close has ended the sending
        // side already, though the server's descriptor may still be open.
        for (;;) {
            ssize_t n = ::recv(raw, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                got.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            ASSERT_EQ(n, 0) << "not an end of stream: " << std::strerror(errno) << " (" << peerCloses << ")";
            break;
        }
        EXPECT_EQ(got, "* BYE closed\r\n");
        if (peerCloses) ::close(raw);
        // When the peer closes, both ends go and the count returns to before. When it does not,
        // its own end remains and the server's goes by the timer, which has to fire within
        // PumpUntil's five seconds.
        EXPECT_TRUE(PumpUntil([&] { return openFds() == before + (peerCloses ? 0 : 1); })) << peerCloses;
        if (!peerCloses) ::close(raw);
    }
    EXPECT_EQ(openFds(), before);

    // A peer that shut its side first, with input left unread: the server's
    // end goes at once, and the last line still arrives before the end of stream.
    {
        plat::Socket conn;
        int raw = -1;
        ConnectRaw(listener, raw, conn);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(::send(raw, "a1 QUIT\r\n", 9, 0), 9);
        ASSERT_EQ(::shutdown(raw, SHUT_WR), 0);
        Turns(3);
        ASSERT_EQ(conn.Send("* BYE closed\r\n", 14), 14);
        conn.CloseGently();
        // Checked without a turn of the loop: the peer's end of stream has already arrived, so
        // CloseGently has nothing to wait for and closes within the call.
        EXPECT_EQ(openFds(), before + 1);   // only the peer's end is left
        std::string got;
        char buf[256];
        for (;;) {
            ssize_t n = ::recv(raw, buf, sizeof buf, 0);
            if (n <= 0) {
                EXPECT_EQ(n, 0) << std::strerror(errno);
                break;
            }
            got.append(buf, static_cast<std::size_t>(n));
        }
        EXPECT_EQ(got, "* BYE closed\r\n");
        ::close(raw);
    }
    EXPECT_EQ(openFds(), before);

    // Connections lingering together: each ends at its peer's close or at
    // its own time, and nothing is left open once all have ended.
    {
        plat::Socket first, second;
        int rawFirst = -1, rawSecond = -1;
        ConnectRaw(listener, rawFirst, first);
        ConnectRaw(listener, rawSecond, second);
        ASSERT_FALSE(HasFatalFailure());
        // Two connections have four ends, so this is before + 4. The first pair going leaves
        // before + 2, and the server's end of the second leaves before + 1.
        const int connected = openFds();
        first.CloseGently();
        second.CloseGently();
        ::close(rawFirst);
        EXPECT_TRUE(PumpUntil([&] { return openFds() == connected - 2; }));   // first's two ends
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(PumpUntil([&] { return openFds() == before + 1; }));   // only second's peer is left
        // Shows that the second connection ran its own time and did not end along with the first.
        // Half of kLingerMs allows for the time that passed before start was taken.
        EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(plat::kLingerMs / 2));
        ::close(rawSecond);
    }
    EXPECT_EQ(openFds(), before);

    // A peer that keeps sending loses the descriptor once kLingerBytes came,
    // long before the linger time.
    plat::Socket conn;
    int raw = -1;
    ConnectRaw(listener, raw, conn);
    ASSERT_FALSE(HasFatalFailure());
    conn.CloseGently();
    const auto start = std::chrono::steady_clock::now();
    const std::string flood(64 * 1024, 'x');
    std::size_t sent = 0;
    EXPECT_TRUE(PumpUntil([&] {
        // Sends little more than the limit: once sent has passed kLingerBytes, the condition just
        // waits for the descriptor to go.
        if (sent <= plat::kLingerBytes) {
            // Must not block, since the reading side runs on this same thread. MSG_NOSIGNAL turns
            // a write after the server's close into an error; SIGPIPE would end the test program.
            ssize_t n = ::send(raw, flood.data(), flood.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<std::size_t>(n);
        }
        return openFds() == before + 1;
    }));
    EXPECT_GT(sent, plat::kLingerBytes);
    // Finishing before kLingerMs proves that the byte limit ended the connection and not the
    // timer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(plat::kLingerMs));
    ::close(raw);
    // Counts every kind of descriptor, so a timer left open would show here. It is awaited because
    // it may be released on a later turn.
    EXPECT_TRUE(PumpUntil([&] { return OpenDescriptors(false) == allBefore; }));
}

// A loop that ends while a connection lingers on it leaves the connection
// to be closed at the next gentle close of the thread (nothing else would
// close it), and the next loop's lingering connections end on time.
TEST_F(SocketTest, LingeringConnectionsGoWithTheirLoop) {
    auto openSockets = [] { return OpenDescriptors(true); };
    plat::Socket listener;
    Listen(listener);
    const int before = openSockets();
    int first = -1, second = -1;
    {
        plat::MessageLoop inner;   // the thread's loop until it ends
        SockWindow window;
        ASSERT_TRUE(window.Create());
        plat::Socket innerListener, conn;
        ASSERT_TRUE(innerListener.Create(plat::SocketType::Stream, window.Handle()));
        ASSERT_TRUE(innerListener.Bind("127.0.0.1", 0));
        ASSERT_TRUE(innerListener.Listen(4));
        first = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(innerListener.LocalPort());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(first, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        // PumpUntil turns loop_, which does not serve these sockets, so the inner loop is turned
        // by hand, for about five seconds at most.
        for (int i = 0; i < 500 && window.Count(innerListener.Handle(), plat::FD_ACCEPT) == 0; ++i) inner.RunOnce(10);
        ASSERT_TRUE(conn.SetNotifyWindow(window.Handle()));
        ASSERT_TRUE(innerListener.Accept(conn));
        innerListener.Close();
        conn.CloseGently();   // the peer never closes: it lingers on the inner loop
        // The two are the plain client socket and the lingering server end; the inner listener is
        // closed already.
        EXPECT_EQ(openSockets(), before + 2);
    }
    plat::Socket conn;
    ConnectRaw(listener, second, conn);
    ASSERT_FALSE(HasFatalFailure());
    conn.CloseGently();
    // Left are both peers and the second connection's server end. Had the first one's server end
    // stayed open, the count would be before + 4.
    EXPECT_EQ(openSockets(), before + 3);   // the first connection's end is closed now
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(PumpUntil([&] { return openSockets() == before + 2; }));   // the second's, on time
    // The second connection gets its own linger time; what the ended loop left behind must not cut
    // it short.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(plat::kLingerMs / 2));
    ::close(first);
    ::close(second);
}

TEST_F(SocketTest, ResetPeerGivesCloseWithError) {
    plat::Socket listener, conn;
    Listen(listener);
    int raw = -1;
    ConnectRaw(listener, raw, conn);
    ASSERT_FALSE(HasFatalFailure());
    // Lingering switched on with zero seconds makes close drop the connection with a reset instead
    // of an orderly end.
    linger hard{1, 0};
    ASSERT_EQ(::setsockopt(raw, SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
    ::close(raw);   // sends a reset
    ASSERT_TRUE(PumpUntil([&] { return server_.Count(conn.Handle(), plat::FD_CLOSE) == 1; }));
    EXPECT_EQ(server_.Last(conn.Handle(), plat::FD_CLOSE)->error, static_cast<unsigned>(ECONNRESET));
}

TEST_F(SocketTest, RefusedConnectReportsTheError) {
    // Binding to port 0 and closing again is a way to learn a port number that is free at this
    // moment.
    plat::Socket probe;
    ASSERT_TRUE(probe.Create(plat::SocketType::Stream, 0));
    ASSERT_TRUE(probe.Bind("127.0.0.1", 0));
    std::uint16_t port = probe.LocalPort();
    probe.Close();   // the port is free and nobody listens

    plat::Socket client;
    ASSERT_TRUE(client.Create(plat::SocketType::Stream, client_.Handle()));
    // A refusal on the local machine may be known before Connect returns. Then it fails directly
    // with the error and no notice is awaited; otherwise the error comes with FD_CONNECT.
    if (!client.Connect("127.0.0.1", port)) {
        EXPECT_EQ(client.LastError(), ECONNREFUSED);
        return;
    }
    ASSERT_TRUE(PumpUntil([&] { return client_.Count(client.Handle(), plat::FD_CONNECT) == 1; }));
    EXPECT_EQ(client_.Last(client.Handle(), plat::FD_CONNECT)->error, static_cast<unsigned>(ECONNREFUSED));
    Turns(3);
    // Neither FD_WRITE nor FD_CLOSE may follow, as there was never a connection.
    EXPECT_EQ(client_.events.size(), 1u) << "a failed connect sends nothing else";
    EXPECT_FALSE(plat::SocketErrorText(ECONNREFUSED).empty());
}

TEST_F(SocketTest, ShortSendsArmWriteUntilThePeerDrains) {
    plat::Socket listener, client, conn;
    Listen(listener);
    Connect(listener, client, conn);
    // The first FD_WRITE comes from connecting. With it out of the way, the second must be due to
    // the full connection.
    ASSERT_TRUE(PumpUntil([&] { return client_.Count(client.Handle(), plat::FD_WRITE) == 1; }));

    // Fill the connection while the server reads nothing.
    std::string chunk(64 * 1024, 'x');
    std::size_t accepted = 0;
    bool full = false;
    // Full shows in two ways: a Send that takes nothing and says would-block, or one that takes
    // part of the chunk. Only bytes reported as taken go into accepted.
    for (int i = 0; i < 10000 && !full; ++i) {
        int n = client.Send(chunk.data(), chunk.size());
        if (n < 0) {
            ASSERT_EQ(client.LastError(), plat::kSocketWouldBlock);
            full = true;
        } else {
            accepted += static_cast<std::size_t>(n);
            full = static_cast<std::size_t>(n) < chunk.size();
        }
    }
    ASSERT_TRUE(full);
    Turns(3);
    EXPECT_EQ(client_.Count(client.Handle(), plat::FD_WRITE), 1) << "no room yet";

    // The FD_READ that came meanwhile was left unanswered: reading now re-enables it.
    EXPECT_EQ(server_.Count(conn.Handle(), plat::FD_READ), 1);
    std::size_t received = 0;
    // Set before the first read below, because that read re-enables FD_READ and from then on the
    // handler has to keep draining.
    server_.react = [&](const Event& e) {
        if (e.sock == conn.Handle() && e.event == plat::FD_READ) received += ReadAll(conn).size();
    };
    received += ReadAll(conn).size();
    ASSERT_TRUE(PumpUntil([&] { return client_.Count(client.Handle(), plat::FD_WRITE) == 2; }));
    // Compares the bytes that Send reported with those received, so a wrong short count shows as a
    // timeout here.
    ASSERT_TRUE(PumpUntil([&] { return received == accepted; })) << "every byte a Send counted arrives";
}

TEST_F(SocketTest, AcceptIsReenabledByAccept) {
    plat::Socket listener, c1, c2, a1, a2, a3;
    Listen(listener);
    for (plat::Socket* c : {&c1, &c2}) {
        ASSERT_TRUE(c->Create(plat::SocketType::Stream, client_.Handle()));
        ASSERT_TRUE(c->Connect("127.0.0.1", listener.LocalPort()));
    }
    // Both clients are connected while neither is accepted, so two connections wait behind a
    // single FD_ACCEPT.
    ASSERT_TRUE(PumpUntil([&] { return client_.Count(c2.Handle(), plat::FD_CONNECT) == 1; }));
    ASSERT_TRUE(PumpUntil([&] { return server_.Count(listener.Handle(), plat::FD_ACCEPT) == 1; }));
    Turns(3);
    EXPECT_EQ(server_.Count(listener.Handle(), plat::FD_ACCEPT), 1) << "not accepted: no repeat";
    ASSERT_TRUE(listener.Accept(a1));
    // The second client has been waiting since before the first Accept; that call must make the
    // loop announce it.
    ASSERT_TRUE(PumpUntil([&] { return server_.Count(listener.Handle(), plat::FD_ACCEPT) == 2; }));
    ASSERT_TRUE(listener.Accept(a2));
    // The queue is empty now. Accept must not block, and it leaves the target socket closed.
    EXPECT_FALSE(listener.Accept(a3));
    EXPECT_EQ(listener.LastError(), plat::kSocketWouldBlock);
    EXPECT_FALSE(a3.IsOpen());
    // Accepted without a notify window: no events for them.
    Turns(3);
    for (const auto& e : server_.events) EXPECT_EQ(e.sock, listener.Handle());

    // A paused listener says nothing of a waiting connection until resumed.
    plat::Socket c3, a4;
    // Pausing stops the notice, not the listening: the system still completes the handshake, so c3
    // connects while the count stays at 2.
    listener.PauseAccept(true);
    ASSERT_TRUE(c3.Create(plat::SocketType::Stream, client_.Handle()));
    ASSERT_TRUE(c3.Connect("127.0.0.1", listener.LocalPort()));
    ASSERT_TRUE(PumpUntil([&] { return client_.Count(c3.Handle(), plat::FD_CONNECT) == 1; }));
    Turns(3);
    EXPECT_EQ(server_.Count(listener.Handle(), plat::FD_ACCEPT), 2);
    listener.PauseAccept(false);
    ASSERT_TRUE(PumpUntil([&] { return server_.Count(listener.Handle(), plat::FD_ACCEPT) == 3; }));
    ASSERT_TRUE(listener.Accept(a4));
    // The ports show that the connection that waited through the pause is the one accepted.
    EXPECT_EQ(a4.PeerPort(), c3.LocalPort());
}

// Every way of taking a connection gives one without Nagle's delay, from the
// listener's own setting (no option call per connection).
TEST_F(SocketTest, AcceptedConnectionsStartWithoutNagle) {
    plat::Socket listener;
    Listen(listener);
    // A plain descriptor for the same listening socket, owned by the test and closed at its end.
    // Both ways of accepting draw from one queue.
    const int dup = listener.DuplicateListener();
    ASSERT_GE(dup, 0);
    struct Case {
        const char* way;
        std::function<bool(plat::StreamSocket&)> take;
    } cases[] = {
        {"AcceptStream", [&](plat::StreamSocket& into) { return listener.AcceptStream(into); }},
        {"AcceptFromListener", [&](plat::StreamSocket& into) { return plat::AcceptFromListener(dup, into); }},
    };
    for (const Case& c : cases) {
        const int raw = RawConnect(listener);
        ASSERT_GE(raw, 0);
        plat::StreamSocket conn;
        // The take is tried again on every turn until the connection is there, as no window
        // message is awaited here.
        ASSERT_TRUE(PumpUntil([&] { return c.take(conn); })) << c.way;
        int on = 0;
        socklen_t len = sizeof on;
        ASSERT_EQ(::getsockopt(conn.Descriptor(), IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
        EXPECT_NE(on, 0) << c.way;
        ::close(raw);
    }
    ::close(dup);
}

// A window that sends at once may take a connection without the first
// FD_WRITE; a short send still arms it.
TEST_F(SocketTest, AcceptWithoutTheFirstWriteNotice) {
    for (bool announce : {true, false}) {
        plat::Socket listener, client, conn;
        Listen(listener);
        ASSERT_TRUE(client.Create(plat::SocketType::Stream, client_.Handle()));
        ASSERT_TRUE(client.Connect("127.0.0.1", listener.LocalPort()));
        // Waits for the listener's notice only; the client's FD_CONNECT does not matter to this
        // test.
        ASSERT_TRUE(PumpUntil([&] { return server_.Count(listener.Handle(), plat::FD_ACCEPT) >= 1; }));
        ASSERT_TRUE(conn.SetNotifyWindow(server_.Handle()));
        ASSERT_TRUE(listener.Accept(conn, announce));
        Turns(3);
        // Three turns are enough for the notice when announced, and without it the count must
        // still be 0.
        EXPECT_EQ(server_.Count(conn.Handle(), plat::FD_WRITE), announce ? 1 : 0) << announce;
        std::string chunk(64 * 1024, 'x');
        // The result of the last Send is not checked, since a short count and a would-block arm
        // FD_WRITE alike.
        for (int i = 0; i < 10000; ++i) {   // until the connection is full
            const int n = conn.Send(chunk.data(), chunk.size());
            if (n < 0 || static_cast<std::size_t>(n) < chunk.size()) break;
        }
        client_.react = [&](const Event& e) {
            if (e.sock == client.Handle() && e.event == plat::FD_READ) ReadAll(client);
        };
        // The client's FD_READ may have been recorded before react was set, and it does not repeat
        // while unanswered. This read gets the exchange going again.
        ReadAll(client);
        // One more than before the filling: 1 + 1 when announced, 0 + 1 when not.
        ASSERT_TRUE(PumpUntil([&] { return server_.Count(conn.Handle(), plat::FD_WRITE) == (announce ? 2 : 1); }))
            << announce;
        // The handler refers to this round's client, which is gone when the round ends.
        client_.react = nullptr;
        server_.events.clear();
        client_.events.clear();
    }
}

TEST_F(SocketTest, BindAndListenFailures) {
    plat::Socket taken;
    Listen(taken);
    plat::Socket s;
    struct Case {
        const char* address;
        bool samePort;
        int error;
    } cases[] = {
        {"127.0.0.1", true, EADDRINUSE},
        {"mail.example.com", false, EINVAL},   // names are not resolved here
        {"999.1.1.1", false, EINVAL},
        {"::1", false, EINVAL},                // IPv6 text on an IPv4 socket
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        // Creates the same object anew in each round, so an earlier failure must not spoil the
        // next case.
        ASSERT_TRUE(s.Create(plat::SocketType::Stream, server_.Handle()));
        EXPECT_FALSE(s.Bind(c.address, c.samePort ? taken.LocalPort() : 0));
        EXPECT_EQ(s.LastError(), c.error);
    }
    // Never created: the calls must fail by their return value and need no open descriptor.
    plat::Socket closed;
    EXPECT_FALSE(closed.Listen(5));
    EXPECT_FALSE(closed.Connect("127.0.0.1", 25));
    char buf[1];
    EXPECT_EQ(closed.Receive(buf, 1), -1);
    EXPECT_EQ(closed.Send("x", 1), -1);
}

TEST_F(SocketTest, DatagramsWithRandomSourcePorts) {
    plat::Socket a, b;
    ASSERT_TRUE(a.Create(plat::SocketType::Datagram, client_.Handle()));
    ASSERT_TRUE(b.Create(plat::SocketType::Datagram, server_.Handle()));
    ASSERT_TRUE(a.Bind("127.0.0.1", 0));
    ASSERT_TRUE(b.Bind("127.0.0.1", 0));
    ASSERT_NE(a.LocalPort(), 0);
    ASSERT_NE(a.LocalPort(), b.LocalPort());

    ASSERT_EQ(a.SendTo("query", 5, "127.0.0.1", b.LocalPort()), 5);
    // Sent before the first is read, so both wait together and the second needs a notice of its
    // own.
    ASSERT_EQ(a.SendTo("again", 5, "127.0.0.1", b.LocalPort()), 5);
    ASSERT_TRUE(PumpUntil([&] { return server_.Count(b.Handle(), plat::FD_READ) == 1; }));
    char buf[512];
    std::string from;
    std::uint16_t fromPort = 0;
    // One call takes one datagram: 5 bytes, though the buffer has room for both.
    ASSERT_EQ(b.ReceiveFrom(buf, sizeof buf, &from, &fromPort), 5);
    EXPECT_EQ(std::string(buf, 5), "query");
    EXPECT_EQ(from, "127.0.0.1");
    EXPECT_EQ(fromPort, a.LocalPort());
    ASSERT_TRUE(PumpUntil([&] { return server_.Count(b.Handle(), plat::FD_READ) == 2; }))
        << "the second datagram is announced after the first is taken";
    // The sender's address and port may be left out by passing null.
    ASSERT_EQ(b.ReceiveFrom(buf, sizeof buf, nullptr, nullptr), 5);

    plat::SocketHandle old = b.Handle();
    b.Close();
    EXPECT_EQ(b.Handle(), 0u);
    ASSERT_TRUE(b.Create(plat::SocketType::Datagram, server_.Handle()));
    // A notice still queued for the closed socket thus cannot be taken for one of the new socket.
    EXPECT_NE(b.Handle(), old) << "handles are not reused";
}

// A session window that closes itself on FD_CLOSE: the loop deletes it, and its socket with it.
class SelfClosingSession : public plat::Window {
public:
    // The flag belongs to the test and must outlive the window, whose destructor sets it.
    explicit SelfClosingSession(bool* deleted) : deleted_(deleted) {}
    ~SelfClosingSession() override { *deleted_ = true; }
    LRESULT WindowProc(unsigned msg, WPARAM wParam, LPARAM lParam) override {
        if (msg == plat::WM_SOCKETNOTIFY && plat::SelectEvent(lParam) == plat::FD_READ) {
            char buf[64];
            // The bytes are not used, but without this read the close would be held back and the
            // window would stay.
            sock.Receive(buf, sizeof buf);
        }
        if (msg == plat::WM_SOCKETNOTIFY && plat::SelectEvent(lParam) == plat::FD_CLOSE) {
            sock.Close();
            // The object has to survive this call, since the default handler is still called on it
            // below; the loop deletes it later.
            plat::DestroyWindow(Handle());
        }
        return Window::WindowProc(msg, wParam, lParam);
    }
    plat::Socket sock;

private:
    bool* deleted_;
};

TEST_F(SocketTest, SessionClosingItselfFromItsSocketEvent) {
    plat::Socket listener, client;
    Listen(listener);
    bool deleted = false;
    auto owned = std::make_unique<SelfClosingSession>(&deleted);
    // Kept for use after ownership has moved to the loop. It is valid until deleted turns true and
    // is not touched after that.
    SelfClosingSession* session = owned.get();
    ASSERT_TRUE(session->Create());
    plat::AdoptWindow(std::move(owned));

    ASSERT_TRUE(client.Create(plat::SocketType::Stream, client_.Handle()));
    ASSERT_TRUE(client.Connect("127.0.0.1", listener.LocalPort()));
    ASSERT_TRUE(PumpUntil([&] { return server_.Count(listener.Handle(), plat::FD_ACCEPT) == 1; }));
    ASSERT_TRUE(session->sock.SetNotifyWindow(session->Handle()));
    ASSERT_TRUE(listener.Accept(session->sock));
    ASSERT_TRUE(PumpUntil([&] { return client_.Count(client.Handle(), plat::FD_CONNECT) == 1; }));
    client.Send("bye", 3);
    client.Close();
    ASSERT_TRUE(PumpUntil([&] { return deleted; }));
    // Messages still under way to the deleted window must do no harm.
    Turns(3);
}

TEST(HostLookup, ResolvesThroughTheSystemResolver) {
    struct Case {
        const char* name;
        std::optional<std::string> want;
    } cases[] = {
        {"localhost", "127.0.0.1"},
        {"127.0.0.1", "127.0.0.1"},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(plat::LookupHostAddress(c.name), c.want);
    }
}

}  // namespace
