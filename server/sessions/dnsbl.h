// Owns the DNS blacklist check of an inbound SMTP client at HELO/EHLO: the
// blacklist host file's entries, the query names (the client's address
// reversed, then the blacklist host), the refusal and warning texts, and
// `BlacklistCheck`, which asks the entries' hosts one after the other as A
// queries through its own DNS client and reports once. Used by the SMTP
// dialogue through the engine's glue. Never blocks the loop: every lookup is
// a datagram answered later; a lookup that fails or times out counts as not
// listed.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window.h"
#include "server/sessions/dns_client.h"

namespace qn {

class Setup;
class UnlessPacket;

constexpr std::size_t kBlacklistTextMax = 511;
constexpr std::size_t kBlacklistWarningMax = 255;
constexpr std::size_t kBlacklistIpMax = 254;
constexpr int kBlacklistQuerySeconds = 5;   // one list's answer is awaited this long

struct BlacklistEntry {
    std::string host;
    std::string message;
};
// Non-empty lines not beginning with '#': host before the first comma, message after it.
std::vector<BlacklistEntry> ParseBlacklistEntries(const std::vector<std::string>& lines);
// "d.c.b.a.host" for the client a.b.c.d; nullopt when the client is not a dotted IPv4 address.
std::optional<std::string> BlacklistQueryName(std::string_view clientIp, std::string_view host);
// The entry's message with "$IP$" (any case) replaced, or "%s is blacklisted at %s".
std::string BlacklistText(const BlacklistEntry& entry, std::string_view clientIp);

struct BlacklistResult {
    bool refused = false;
    std::string refusalLine;   // "550 text\r\n"
    std::string warning;       // warn-only: the X-RBL-Warning text
};

struct BlacklistSettings {
    bool enabled = false;
    bool warnOnly = false;
    bool summarized = false;
    std::vector<BlacklistEntry> entries;
    std::string dnsServer;
    std::uint16_t dnsPort = 53;
    int querySeconds = kBlacklistQuerySeconds;
};
// The name server is looked up only when a list will be asked: the
// system's first (when set so), else the configured one. Switched off,
// only the switch is read.
BlacklistSettings ReadBlacklistSettings(const Setup& setup);

// Runs the check for one client. done runs exactly once, later on the loop
// (or at once when nothing needs looking up). log gets the transcript lines,
// summary the summary lines (summarised log mode).
struct BlacklistIo {
    std::function<void(std::string_view)> log;
    std::function<void(std::string_view)> summary;
    std::function<void(BlacklistResult)> done;
};
void StartBlacklistCheck(BlacklistSettings settings, const UnlessPacket* exceptions, std::string clientIp,
                         BlacklistIo io);

}  // namespace qn
