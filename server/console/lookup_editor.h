// Owns the DNS lookup tool (`LookupEditor`, dialog 2199): a name's address
// (an A query) and its mail exchangers (an MX query), both asked of the
// server's DNS server through the server's own DNS client, asynchronously,
// with the optional entry in the IP cache. Used by the console's "Perform a
// DNS lookup..." command. Never blocks: answers arrive as socket notices
// and a lookup that never answers ends at a time limit.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/ui.h"
#include "platform/window.h"
#include "server/sessions/dns_client.h"

namespace qn {

class Setup;
struct LiveIpCache;

constexpr int kLookupNameWidth = 128;
constexpr int kLookupIpWidth = 20;
constexpr unsigned kLookupLimitMs = 15000;

// The MX list's line for one exchanger.
std::string MxLine(int preference, const std::string& owner, const std::string& exchange);
// The lines a reply adds to the MX list (errors, "no records", exchangers).
std::vector<std::string> MxReplyLines(const DnsReply& reply);

class LookupEditor : public plat::Window {
public:
    // ipCache: where "Add To Cache" puts an answer (null: nowhere).
    LookupEditor(const Setup& setup, plat::ui::Widget* owner, const std::string& resolverConf,
                 LiveIpCache* ipCache = nullptr);
    ~LookupEditor() override;
    plat::ui::Dialog& Dialog() { return *dialog_; }
    void CmLookup();
    bool Pending() const { return pending_; }
    std::function<void()> onClosed;
    plat::LRESULT WindowProc(unsigned msg, plat::WPARAM w, plat::LPARAM l) override;

private:
    void OnHostReply(const DnsReply& reply);
    void HostFailed(const std::string& why);
    std::string Server() const;

    const Setup& setup_;
    std::string resolverConf_;
    LiveIpCache* ipCache_;
    std::unique_ptr<plat::ui::Dialog> dialog_;
    DnsClient host_, mx_;
    bool pending_ = false;
    bool addToCache_ = false;
};

}  // namespace qn
