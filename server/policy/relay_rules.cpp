/*
 * Decides for one recipient whether mail may be relayed, and reads and writes the lists and
 * switches behind that decision. ParseRelayFile sorts the file's lines into the two lists of a
 * RelayPacket, which CheckRelay then consults through the packet's two trust tests. The dialog's
 * path is LoadRelayPacket, the two Add functions and SaveRelaySettings.
 */
#include "server/policy/relay_rules.h"

#include <algorithm>
#include <array>
#include <optional>

#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "foundation/string_table.h"
#include "platform/files.h"

namespace qn {
namespace {

using IpParts = std::array<std::string_view, 4>;

// Four parts at the first three dots; missing parts repeat the last one found,
// so "10.1.*" reads like "10.1.*.*".
IpParts SplitIp(std::string_view s) {
    // The parts are views into the caller's text, which must outlive them.
    IpParts parts;
    std::size_t n = 0;
    while (n < 3) {
        const std::size_t dot = s.find('.');
        if (dot == std::string_view::npos) break;
        parts[n++] = s.substr(0, dot);
        s.remove_prefix(dot + 1);
    }
    parts[n] = s;
    // "10.1.*" stops at n = 2, so the fourth part becomes "*" too; a lone "10" reads as
    // 10.10.10.10. Further dots stay in the fourth part.
    for (std::size_t i = n + 1; i < parts.size(); ++i) parts[i] = parts[n];
    return parts;
}

// A client address that fails this matches no entry at all, while an entry that fails it is merely
// passed over.
bool PartsFit(const IpParts& parts) {
    return std::all_of(parts.begin(), parts.end(), [](std::string_view p) { return p.size() <= kRelayIpPartMax; });
}

std::string_view DomainOf(std::string_view address) {
    const std::size_t at = address.find('@');
    return at == std::string_view::npos ? address : address.substr(at + 1);
}

std::string WithCrLf(std::string_view text) {
    std::string out;
    // Spare room for the added '\r's, one per 16 characters; text with shorter lines still fits,
    // as the string grows.
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

}  // namespace

bool RelayPacket::IsRelayTrustedDomain(std::string_view recipient, std::string_view sender) const {
    for (std::string_view domain : {DomainOf(recipient), DomainOf(sender)}) {
        // CheckRelay passes an empty sender when it is not verified; skipping it here keeps it
        // from equalling an empty list entry.
        if (domain.empty()) continue;
        for (const std::string& trusted : trustedDomains)
            if (EqualsNoCase(trusted, domain)) return true;
    }
    return false;
}

bool RelayPacket::IsRelayTrustedIp(std::string_view clientIp) const {
    if (trustedIps.empty()) return false;
    const IpParts client = SplitIp(clientIp);
    if (!PartsFit(client)) return false;
    for (const std::string& entry : trustedIps) {
        const IpParts parts = SplitIp(entry);
        if (!PartsFit(parts)) continue;
        bool match = true;
        // "*" is a wildcard only as a whole part; anything else is compared as text, so "1*" does
        // not match "10" and "010" does not match "10".
        for (std::size_t i = 0; i < parts.size() && match; ++i) match = parts[i] == "*" || parts[i] == client[i];
        if (match) return true;
    }
    return false;
}

void ParseRelayFile(std::string_view content, RelayPacket& packet) {
    // Clearing first makes a second parse replace the lists instead of adding to them; the
    // packet's switches are left alone.
    packet.trustedDomains.clear();
    packet.trustedIps.clear();
    // The search for the next '\n' is the loop condition, so text after the last one is left out.
    // SaveRelaySettings ends each entry with a line end, so what it writes is read back whole.
    for (std::size_t end; (end = content.find('\n')) != std::string_view::npos; content.remove_prefix(end + 1)) {
        std::string_view line = content.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = line.substr(0, kRelayLineMax);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '%')
            packet.trustedIps.emplace_back(line.substr(1));
        else
            packet.trustedDomains.emplace_back(line);
    }
}

RelaySwitches ReadRelaySwitches(const Setup& setup) {
    RelaySwitches s;
    s.refuseToRelay = setup.GetYesNo(setting::kDomainRefuseToRelayMail);
    s.verifyLocalAccounts = setup.GetYesNo(setting::kSpecialVerifyLocalAccounts);
    s.relayAliasedMail = setup.GetYesNo(setting::kSpecialRelayAliasedMail);
    return s;
}

std::string RelayFilePath(const Setup& setup) { return plat::ResolveNoCase(setup.AppDir() + setup.GetFilesRelay()); }

RelayPacket LoadRelayPacket(const Setup& setup) { return LoadRelayPacket(RelayFilePath(setup), setup); }

RelayPacket LoadRelayPacket(const std::string& relayFile, const Setup& setup) {
    RelayPacket packet;
    const RelaySwitches s = ReadRelaySwitches(setup);
    packet.refuseToRelay = s.refuseToRelay;
    packet.verifyLocalAccounts = s.verifyLocalAccounts;
    packet.relayAliasedMail = s.relayAliasedMail;
    // Without a readable file the lists stay empty, but the switches above still come from the
    // setup.
    if (std::optional<std::string> content = plat::ReadFile(plat::ResolveNoCase(relayFile)))
        ParseRelayFile(*content, packet);
    return packet;
}

bool AddTrustedDomain(RelayPacket& packet, std::string_view domain) {
    // Cut before the comparison, so that a long name is checked against the list in the form it
    // would be stored in.
    domain = domain.substr(0, kRelayFieldMax);
    if (domain.empty()) return false;
    if (std::find(packet.trustedDomains.begin(), packet.trustedDomains.end(), domain) != packet.trustedDomains.end())
        return false;
    packet.trustedDomains.emplace_back(domain);
    return true;
}

bool AddTrustedIp(RelayPacket& packet, std::string_view address) {
    address = address.substr(0, kRelayFieldMax);
    // Stricter than the match: "10.1.*" has two dots and is refused here, though the same line in
    // the file works as "10.1.*.*". Only the dots are counted; the parts are not checked.
    if (address.empty() || CountChar(address, '.') != 3) return false;
    if (std::find(packet.trustedIps.begin(), packet.trustedIps.end(), address) != packet.trustedIps.end()) return false;
    packet.trustedIps.emplace_back(address);
    return true;
}

bool SaveRelaySettings(const std::string& relayFile, const Setup& setup, const RelayPacket& packet) {
    std::string text;
    for (int id = kRelayHeaderFirst; id <= kRelayHeaderLast; ++id) text += ResString(id);
    for (const std::string& d : packet.trustedDomains) text += d + "\n";
    for (const std::string& ip : packet.trustedIps) text += "%" + ip + "\n";
    // Writing the file first means that a failure leaves the switches as they were.
    if (!plat::AtomicReplace(plat::ResolveNoCase(relayFile), WithCrLf(text))) return false;

    // Each switch is saved on its own, so all three are tried even when one fails.
    const bool a = setup.SetYesNo(setting::kDomainRefuseToRelayMail, packet.refuseToRelay);
    const bool b = setup.SetYesNo(setting::kSpecialVerifyLocalAccounts, packet.verifyLocalAccounts);
    const bool c = setup.SetYesNo(setting::kSpecialRelayAliasedMail, packet.relayAliasedMail);
    return a && b && c;
}

RelayVerdict CheckRelay(const RelayPacket& packet, const RelaySwitches& switches, const RelayQuery& query,
                        const LocalAddressTest& isLocalAddress) {
    // Settled before any list is looked at. Only the switches argument counts here; the packet's
    // own copies of the three switches are not read.
    if (!switches.refuseToRelay || (switches.relayAliasedMail && query.aliased)) return RelayVerdict::kNotRefused;
    // An unverified sender is only what the client claims; it must not open the relay.
    const std::string_view sender = query.senderVerified ? query.sender : std::string_view();
    if (packet.IsRelayTrustedDomain(query.recipient, sender)) return RelayVerdict::kTrustedDomain;
    if (packet.IsRelayTrustedIp(query.clientIp)) return RelayVerdict::kTrustedIp;
    // Calling an empty std::function throws, so without a test only the trusted lists can accept
    // the recipient.
    if (isLocalAddress) {
        // A recipient must exist only when the switch asks for it, but a sender must always exist,
        // since its account is what opens the relay.
        if (isLocalAddress(query.recipient, switches.verifyLocalAccounts)) return RelayVerdict::kLocalRecipient;
        if (!sender.empty() && isLocalAddress(sender, true)) return RelayVerdict::kLocalSender;
    }
    return RelayVerdict::kRefused;
}

}  // namespace qn
