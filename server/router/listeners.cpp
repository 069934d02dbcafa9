/*
 * Turns the configured domains into listening sockets and keeps track of which are open.
 * LoadListenDomains puts the primary domain first, and Start uses a domain's place in that list as
 * its slot number, so the list must keep its order between calls while listeners are open. Each
 * filled slot has a flag saying whether it took every address, which Start consults before binding
 * a further domain. Find gives back the same slot number for a socket handle, and Stop empties
 * slots and flags together.
 */
#include "server/router/listeners.h"

#include "foundation/setup.h"
#include "platform/ini.h"
#include "server/sessions/session_kind.h"

namespace qn {

std::vector<ListenDomain> LoadListenDomains(const Setup& setup) {
    std::vector<ListenDomain> out;
    std::vector<std::string> names = setup.LoadDomainNames();
    std::string domainsFile = setup.AppDir() + setup.GetFilesDomains();
    for (std::size_t i = 0; i < names.size(); ++i) {
        ListenDomain d;
        d.name = names[i];
        if (i == 0) {
            d.primary = true;
            d.address = setup.GetDomainIp(true);
            d.bound = setup.GetYesNo(setting::kDomainBindToIp);
        } else {
            d.address = plat::IniGetString(domainsFile, names[i], "IP", "127.0.0.1", kDomainIpReadSize);
            std::string bind = plat::IniGetString(domainsFile, names[i], "Bind", "No");
            // Only the first letter counts, in either case: "Yes" and "y" bind, "No", "1" or an
            // empty value do not.
            d.bound = !bind.empty() && (bind[0] == 'Y' || bind[0] == 'y');
        }
        out.push_back(std::move(d));
    }
    return out;
}

bool ListenerSet::Start(std::string_view label, std::uint16_t port, const std::vector<ListenDomain>& domains,
                        plat::HWND notify, int backlog, bool quiet, const LogFn& log) {
    auto say = [&](const std::string& line) { if (log) log(line); };
    bool opened = false;
    std::size_t count = std::min(domains.size(), slots_.size());
    for (std::size_t i = 0; i < count; ++i) {
        const ListenDomain& d = domains[i];
        // An open slot is left as it is, so calling again retries only the failed ones; a changed
        // address or port takes effect only after Stop.
        if (slots_[i]) continue;
        // Mail for an unbound secondary domain arrives through the primary's listener.
        if (!d.primary && !d.bound) continue;
        say(FormatTableText(9408, "[INIT] Attempting to open %s port %d for %s IP: %s...", label, port, d.name,
                            d.address));
        std::string bindTo = d.bound && !d.address.empty() ? d.address : std::string();
        if (!bindTo.empty() && HasWildcard()) {
            say(FormatTableText(0, "[INIT] %s %s:%d is served by the %s listener on all addresses.", d.name,
                                d.address, port, label));
            continue;
        }
        auto sock = std::make_unique<plat::Socket>();
        // The chain stops at the first step that fails; the slot then stays empty and the loop
        // goes on to the next domain.
        bool ok = sock->Create(plat::SocketType::Stream, notify) && sock->Bind(bindTo, port) && sock->Listen(backlog);
        if (!ok) {
            say("[INIT] Socket Error: " + plat::SocketErrorText(sock->LastError()));
            sock->Close();
            say(FormatTableText(9409, "[INIT] **WARNING** %s %s:%d could not be initialized.", d.name, d.address,
                                port));
            continue;
        }
        slots_[i] = std::move(sock);
        wildcard_[i] = bindTo.empty();
        opened = true;
        say(FormatTableText(9410, "[INIT] %s %s:%d linked to Quillon using the %s protocol.", d.name, d.address, port,
                            label));
    }
    if (!quiet) say("----------");
    // Also false when every wanted slot was already open, so false alone does not mean failure.
    return opened;
}

void ListenerSet::Resume() {
    for (auto& slot : slots_)
        if (slot) slot->PauseAccept(false);
}

void ListenerSet::Stop() {
    for (auto& s : slots_) s.reset();
    wildcard_.fill(false);
}

bool ListenerSet::HasWildcard() const {
    for (std::size_t i = 0; i < slots_.size(); ++i)
        if (slots_[i] && wildcard_[i]) return true;
    return false;
}

std::optional<std::size_t> ListenerSet::Find(plat::SocketHandle handle) const {
    for (std::size_t i = 0; i < slots_.size(); ++i)
        if (slots_[i] && slots_[i]->Handle() == handle) return i;
    return std::nullopt;
}

std::size_t ListenerSet::OpenCount() const {
    std::size_t n = 0;
    for (const auto& s : slots_) n += s ? 1 : 0;
    return n;
}

}  // namespace qn
