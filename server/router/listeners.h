// Owns the listening sockets of one protocol: one slot per domain of the
// domain list (500 slots), each opened on the domain's own address when the
// domain is bound to it and on every address otherwise, and the lookup of the
// listener an accept notification came from. Used by the Router for the
// SMTP, POP3, IMAP4 and remote-configuration listeners. Never accepts a
// connection itself and never creates sessions.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/socket.h"

namespace qn {

class Setup;

constexpr std::size_t kListenerSlots = 500;
constexpr int kMailListenBacklog = 100;
constexpr int kConfigListenBacklog = 5;
constexpr std::size_t kDomainIpReadSize = 20;   // "IP" of a secondary domain: 19 characters

// One domain as the listeners see it.
struct ListenDomain {
    std::string name;
    std::string address;
    bool bound = false;
    bool primary = false;
};

// The primary domain (its address detected when empty, bound by
// [Domain] BindToIp), then every secondary domain with its "IP" (default
// "127.0.0.1") and "Bind" keys of the domains file.
std::vector<ListenDomain> LoadListenDomains(const Setup& setup);

class ListenerSet {
public:
    using LogFn = std::function<void(const std::string&)>;

    // Opens the listeners of the empty slots. A domain bound to its own
    // address while a listener of this set already takes every address on the
    // port is served by that one (the system refuses the second bind). label: "SMTP", "POP", "IMAP" or
    // "QNConfig". Unbound secondary domains get no listener. Domains past the
    // last slot get none either. Answers true when this call opened at least one.
    bool Start(std::string_view label, std::uint16_t port, const std::vector<ListenDomain>& domains,
               plat::HWND notify, int backlog, bool quiet, const LogFn& log);
    // Closes every listener.
    void Stop();
    // Lets every paused listener accept again.
    void Resume();
    // The slot whose socket has this handle, or nullopt.
    std::optional<std::size_t> Find(plat::SocketHandle handle) const;
    plat::Socket* At(std::size_t slot) const { return slot < slots_.size() ? slots_[slot].get() : nullptr; }
    std::size_t OpenCount() const;
    bool HasWildcard() const;

private:
    std::array<std::unique_ptr<plat::Socket>, kListenerSlots> slots_;
    std::array<bool, kListenerSlots> wildcard_{};   // the slot listens on every address
};

}  // namespace qn
