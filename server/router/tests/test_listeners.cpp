// Listener binding: the primary and secondary domains' addresses, unbound
// secondary domains, address conflicts, and repeated starts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "foundation/setup.h"
#include "platform/socket.h"
#include "server/router/listeners.h"
#include "platform/tests/free_port.h"

namespace fs = std::filesystem;
using qn::ListenDomain;
using qn::ListenerSet;

namespace {

// Answers whether something listens at the address. The kernel completes a TCP handshake for a
// listening socket before anyone calls accept, so the tests need not run the message loop; with no
// listener on a loopback address the connect is refused.
bool CanConnect(const char* address, std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

// Collects the log lines of a start. Fn() hands out a function that points back at this object, so
// the object must outlive its use.
struct Logged {
    std::vector<std::string> lines;
    ListenerSet::LogFn Fn() {
        return [this](const std::string& l) { lines.push_back(l); };
    }
    bool Has(std::string_view text) const {
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

TEST(Listeners, PrimaryAndBoundSecondaryListenOnTheirOwnAddresses) {
    std::uint16_t port = plat_test::FreeLoopbackPort();
    // The two flags are bound and then primary. All domains share one port and differ only in
    // their address.
    std::vector<ListenDomain> domains = {
        {"example.com", "127.0.0.1", true, true},
        {"second.example", "127.0.0.2", true, false},
        {"third.example", "127.0.0.3", false, false},   // unbound: served by the primary's listener
    };
    ListenerSet set;
    Logged log;
    // Answers true when the call opened at least one listener, not when every domain got one.
    ASSERT_TRUE(set.Start("SMTP", port, domains, 0, qn::kMailListenBacklog, false, log.Fn()));
    EXPECT_NE(set.At(0), nullptr);
    EXPECT_NE(set.At(1), nullptr);
    // Slots follow the domains' positions in the list, so an unbound domain leaves its own slot
    // empty instead of moving the later ones up.
    EXPECT_EQ(set.At(2), nullptr);
    EXPECT_EQ(set.At(1)->LocalAddress(), "127.0.0.2");
    EXPECT_TRUE(CanConnect("127.0.0.1", port));
    EXPECT_TRUE(CanConnect("127.0.0.2", port));
    EXPECT_FALSE(CanConnect("127.0.0.3", port));
    EXPECT_TRUE(log.Has("example.com 127.0.0.1:" + std::to_string(port) + " linked to Quillon using the SMTP protocol."));
    EXPECT_FALSE(log.Has("third.example"));
    EXPECT_EQ(log.lines.back(), "----------");
    // Find goes from a socket handle back to the slot, and so to the domain; a handle that no slot
    // holds gives nullopt.
    EXPECT_EQ(set.Find(set.At(1)->Handle()), std::optional<std::size_t>(1));
    EXPECT_EQ(set.Find(0), std::nullopt);

    // Every slot that can open is open: a second start opens nothing.
    EXPECT_FALSE(set.Start("SMTP", port, domains, 0, qn::kMailListenBacklog, true, {}));
    set.Stop();
    // Stop empties the slots and really closes the sockets, which the refused connection below
    // confirms.
    EXPECT_EQ(set.OpenCount(), 0u);
    EXPECT_FALSE(CanConnect("127.0.0.1", port));
}

TEST(Listeners, UnboundPrimaryListensOnEveryAddressAndServesBoundSecondaries) {
    std::uint16_t port = plat_test::FreeLoopbackPort();
    std::vector<ListenDomain> domains = {
        {"example.com", "", true, true},   // bound but no address: every address
        {"second.example", "127.0.0.2", true, false},
    };
    ListenerSet set;
    Logged log;
    ASSERT_TRUE(set.Start("POP", port, domains, 0, qn::kMailListenBacklog, true, log.Fn()));
    EXPECT_TRUE(set.HasWildcard());
    EXPECT_EQ(set.OpenCount(), 1u);
    EXPECT_TRUE(CanConnect("127.0.0.2", port));
    EXPECT_TRUE(log.Has("second.example 127.0.0.2:" + std::to_string(port) + " is served by the POP listener"));
    EXPECT_FALSE(log.Has("could not be initialized"));
}

TEST(Listeners, SecondBindOfTheSameAddressFailsAndTheFirstKeepsWorking) {
    std::uint16_t port = plat_test::FreeLoopbackPort();
    std::vector<ListenDomain> domains = {
        {"example.com", "127.0.0.1", true, true},
        {"twin.example", "127.0.0.1", true, false},
    };
    ListenerSet set;
    Logged log;
    EXPECT_TRUE(set.Start("IMAP", port, domains, 0, qn::kMailListenBacklog, false, log.Fn()));
    EXPECT_EQ(set.At(1), nullptr);
    EXPECT_TRUE(log.Has("[INIT] Socket Error: "));
    EXPECT_TRUE(log.Has("[INIT] **WARNING** twin.example 127.0.0.1:" + std::to_string(port) +
                        " could not be initialized."));
    EXPECT_TRUE(CanConnect("127.0.0.1", port));
}

TEST(Listeners, DomainsPastTheLastSlotGetNone) {
    // Three more domains than there are slots, all copies with the same address, so the list runs
    // past the end of the array.
    std::vector<ListenDomain> domains(qn::kListenerSlots + 3, ListenDomain{"d", "127.0.0.1", true, false});
    domains[0].primary = true;
    ListenerSet set;
    // Every bind after the first fails (same address); the point is that no
    // slot past the array is touched.
    set.Start("SMTP", plat_test::FreeLoopbackPort(), domains, 0, qn::kMailListenBacklog, true, {});
    // Only the first domain could bind; the others failed or had no slot.
    EXPECT_EQ(set.OpenCount(), 1u);
}

// Follows the settings into the list that Start() takes: the primary comes from QUILLON.INI and is
// always first here, and the sections of the file named by its Domains entry follow in file order.
TEST(Listeners, DomainListComesFromTheSettingsAndTheDomainsFile) {
    fs::path dir = fs::temp_directory_path() / ("qn_listen_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::string appDir = dir.string() + "/";
    std::ofstream(appDir + "QUILLON.INI") << "[Domain]\r\nDomainName=Example.COM\r\nDomainIp=127.0.0.1\r\n"
                                             "BindToIp=Yes\r\n[Files]\r\nDomains=domains.dat\r\n";
    std::ofstream(appDir + "domains.dat") << "[second.example]\r\nIP=127.0.0.2\r\nBind=yes\r\n"
                                             "[third.example]\r\nBind=No\r\n";
    qn::Setup setup(appDir, "Quillon v3.0.1", {}, qn::Setup::Start::AccessOnly);
    std::vector<ListenDomain> d = qn::LoadListenDomains(setup);
    ASSERT_EQ(d.size(), 3u);
    // Domain names are put in lower case: the settings say Example.COM.
    EXPECT_EQ(d[0].name, "example.com");
    EXPECT_TRUE(d[0].primary);
    EXPECT_TRUE(d[0].bound);
    EXPECT_EQ(d[0].address, "127.0.0.1");
    EXPECT_EQ(d[1].name, "second.example");
    EXPECT_TRUE(d[1].bound);
    EXPECT_EQ(d[1].address, "127.0.0.2");
    // This section says Bind=No and has no IP line, so it is unbound and its address falls back to
    // 127.0.0.1.
    EXPECT_FALSE(d[2].bound);
    EXPECT_EQ(d[2].address, "127.0.0.1");   // the default
    fs::remove_all(dir);
}

}  // namespace
