// ImapWnd over real loopback sockets and the message loop: many sessions
// answering large FETCHes and a SEARCH BODY at once are served in turn, one
// piece each per turn, and none of them runs the loop inside its handler
// (debug builds abort on a nested RunOnce).
#include "server/imap/imap_wnd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/ini.h"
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

// One client end of a loopback connection paired with its server session. Replies arrive in
// arbitrary pieces, so got keeps every byte received and Has searches the whole of it, not the
// last read. The raw fd has no owner that closes it; TearDown does that.
struct Peer {
    int fd = -1;
    std::unique_ptr<ImapWnd> wnd;
    std::string got;
    bool Has(const std::string& text) const { return got.find(text) != std::string::npos; }
};

class ImapWndTest : public ::testing::Test {
protected:
    // Empties the mailbox first, so that the messages the sessions see are the ones the test
    // writes and their numbers start at 1.
    void SetUp() override {
        std::filesystem::remove_all(kEnv->MailDir("alice"));
        std::filesystem::create_directories(kEnv->MailDir("alice"));
        Counters() = {};
        host_.setup = kEnv->store;
        listener_.Create(plat::SocketType::Stream, 0);
        // Port 0 lets the system choose a free port; Connect reads it back with LocalPort().
        ASSERT_TRUE(listener_.Bind("127.0.0.1", 0));
        ASSERT_TRUE(listener_.Listen(64));
    }
    void TearDown() override {
        for (auto& p : peers_) {
            p.wnd.reset();
            if (p.fd >= 0) ::close(p.fd);
        }
    }
    // Client and server share one thread here. The kernel completes each connect against the
    // listen backlog, so connect can return before Accept is called; accepting at once also keeps
    // fds and sessions paired in order.
    void Connect(int n) {
        for (int i = 0; i < n; ++i) {
            Peer p;
            p.fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(listener_.LocalPort());
            ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
            // Connecting while the socket still blocks gives a finished connection; it becomes
            // non-blocking afterwards so that ReadAll can stop at an empty socket and not hang the
            // loop.
            ASSERT_EQ(::connect(p.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
            ::fcntl(p.fd, F_SETFL, ::fcntl(p.fd, F_GETFL) | O_NONBLOCK);
            auto accepted = std::make_unique<plat::Socket>();
            ASSERT_TRUE(listener_.Accept(*accepted));
            p.wnd = std::make_unique<ImapWnd>(i + 1, kImapSession, &host_);
            ASSERT_TRUE(p.wnd->Create(0));
            ASSERT_TRUE(p.wnd->Accept(std::move(accepted)));
            p.wnd->StartSession();
            peers_.push_back(std::move(p));
        }
    }
    // Drains each client until recv returns 0 or an error, which includes "nothing there yet". It
    // has to run between loop turns: unread answers would fill the socket buffers and the sessions
    // could not send on.
    void ReadAll() {
        for (auto& p : peers_) {
            char buf[65536];
            ssize_t n;
            while ((n = ::recv(p.fd, buf, sizeof buf, 0)) > 0) p.got.append(buf, static_cast<std::size_t>(n));
        }
    }

    qn::testing::FakeSessionHost host_;   // outlives the sessions
    plat::Socket listener_;
    std::vector<Peer> peers_;
};

TEST_F(ImapWndTest, ManySessionsWithLongAnswersAreServedInTurn) {
    constexpr int kSessions = 20;
    constexpr int kMessages = 4;
    const std::string dir = kEnv->MailDir("alice");
    for (int m = 1; m <= kMessages; ++m) {
        std::string body = "Subject: large " + std::to_string(m) + "\r\n\r\n";
        while (body.size() < 300'000) body += "a line of a large message to fetch\r\n";
        // Message 3 alone holds the needle, which is why the expected reply further down is
        // exactly "* SEARCH 3".
        if (m == 3) body += "the needle\r\n";
        char name[32];
        // Zero padding makes name order equal message order: m = 3 gives "qn50000000003.msg".
        std::snprintf(name, sizeof name, "qn50%09d.msg", m);
        WriteBytes(dir + name, body);
    }
    // Twenty sessions of one account: the per-account bound (whose shedding has tests of its own) is lifted here.
    ASSERT_TRUE(plat::IniWriteString(kEnv->store->MainIniPath(), "Sessions", "MaxImapPerAccount", "0"));
    Connect(kSessions);
    for (auto& p : peers_) {
        // Pipelined: the commands behind the FETCH wait for its end.
        const std::string commands =
            "a LOGIN alice secret\r\nb SELECT INBOX\r\nc FETCH 1:* BODY.PEEK[]\r\nd SEARCH BODY needle\r\ne NOOP\r\n";
        ASSERT_EQ(::send(p.fd, commands.data(), commands.size(), 0), static_cast<ssize_t>(commands.size()));
    }
    auto& loop = plat::MessageLoop::Current();
    // Both loop counters are sampled before the run and compared afterwards, so nesting recorded
    // earlier does not count against this test.
    const int deepestBefore = loop.DeepestRun();
    const auto nestedBefore = loop.NestedRuns();
    bool firstDone = false;
    // NOOP is the last pipelined command, so its "e OK" means that the four before it were
    // answered too. The message bodies do not contain that text.
    auto allDone = [&] {
        for (const auto& p : peers_)
            if (!p.Has("e OK")) return false;
        return true;
    };
    // The deadline turns a stalled session into a failed assertion instead of an endless loop.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!allDone() && std::chrono::steady_clock::now() < until) {
        loop.RunOnce(5);
        ReadAll();
        // Fairness is checked once, at the first completed FETCH. Were sessions served to their
        // end one after another, session 0 would finish while session 19 had received nothing of
        // message 1.
        if (firstDone) continue;
        for (const auto& p : peers_) {
            if (!p.Has("c OK FETCH completed")) continue;
            firstDone = true;
            // When one session's FETCH is over, every other one has had its turns.
            for (std::size_t i = 0; i < peers_.size(); ++i)
                EXPECT_TRUE(peers_[i].Has("* 1 FETCH (BODY[] {")) << "session " << i << " not served yet";
            break;
        }
    }
    ASSERT_TRUE(allDone());
    for (std::size_t i = 0; i < peers_.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string& got = peers_[i].got;
        for (int m = 1; m <= kMessages; ++m)
            EXPECT_NE(got.find("* " + std::to_string(m) + " FETCH (BODY[] {"), std::string::npos);
        const std::size_t fetched = got.find("c OK FETCH completed\r\n");
        // The result and its completion line are matched as one string, so nothing may stand
        // between them. If the FETCH completion is missing, fetched is npos and the comparison
        // below fails as well.
        const std::size_t searched = got.find("* SEARCH 3\r\nd OK SEARCH completed\r\n");
        EXPECT_NE(searched, std::string::npos);
        EXPECT_LT(fetched, searched);   // answered in the order asked
    }
    EXPECT_EQ(loop.NestedRuns(), nestedBefore);
    // Depth 1 is the plain RunOnce call of this test; a larger earlier value is tolerated, a new
    // deeper one is not.
    EXPECT_LE(loop.DeepestRun(), std::max(deepestBefore, 1));
}

}  // namespace
}  // namespace qn
