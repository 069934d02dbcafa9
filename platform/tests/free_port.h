// A loopback port for a test's server, chosen as the end-to-end scripts'
// helper chooses it (tools/e2e/quillon_e2e.py, free_port): outside the
// kernel's range for outgoing connections when there is room, so that no
// connection of a test running beside it takes the port before the server
// binds it, and never handed out twice by one process.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace plat_test {

// Binds a new socket to 127.0.0.1:port (0: a port the kernel picks) and
// closes it: the port bound, or 0 when the bind failed.
inline std::uint16_t BindLoopback(std::uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                       ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    ::close(s);
    return bound ? ntohs(a.sin_port) : 0;
}

inline std::uint16_t FreeLoopbackPort() {
    static std::mutex mutex;
    static std::set<std::uint16_t> handedOut;
    static std::mt19937 random{std::random_device{}()};
    std::lock_guard lock(mutex);
    int low = 32768, high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    std::vector<std::pair<int, int>> pools;
    if (low > 11000) pools.emplace_back(10000, low - 1);
    if (high < 64535) pools.emplace_back(high + 1, 65535);
    for (const auto& [first, last] : pools) {
        std::uniform_int_distribution<int> pick(first, last);
        for (int tries = 0; tries < 100; ++tries) {
            const auto port = static_cast<std::uint16_t>(pick(random));
            if (!handedOut.count(port) && BindLoopback(port) == port) {
                handedOut.insert(port);
                return port;
            }
        }
    }
    // No room outside that range: one the kernel picks.
    const std::uint16_t port = BindLoopback(0);
    handedOut.insert(port);
    return port;
}

}  // namespace plat_test
