// Owns the run-time lookups of the gateway file ([Files] Gateways) and the
// domain file ([Files] Domains): whether an address lies in a gateway domain
// (section names are wildcard patterns, the first match in file order wins),
// where a gateway's mail is stored, where copies are forwarded, the ETRN
// checks, and the mapping between domains and the IP addresses they are
// served on. Both files are found without regard to case and read afresh on
// every call, so an editor's change applies at once. Never writes either file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qn {

class Setup;

constexpr std::size_t kDomainIpMax = 19;            // the domain file's IP values are kept this long
constexpr std::size_t kSectionNamesMax = 5000;      // characters of section names looked at
constexpr std::size_t kGatewayDomainMax = 254;      // characters of a domain looked up
constexpr std::size_t kGatewayMessagesMax = 89;     // characters of a Messages value
constexpr std::size_t kGatewayPortMax = 4;          // characters of a port value
constexpr int kGatewayEtrnIpsMax = 5000;            // Ip<n> keys read at most
inline constexpr std::string_view kGatewayAttachDir = "FILES/";
inline constexpr std::string_view kDefaultGatewayFormat = "RFC822";
inline constexpr std::string_view kDefaultGatewayPort = "25";

// The gateway and domain files of this installation (found without regard to case).
std::string GatewayFilePath(const Setup& setup);
std::string DomainFilePath(const Setup& setup);

// The first section of the INI file whose name, as a wildcard pattern,
// matches name (section names up to kSectionNamesMax characters are seen);
// name itself when none matches.
std::string FindIniSectionName(std::string_view name, const std::string& iniPath);

struct GatewayInfo {
    std::string messagesDir;   // ends with '/' (empty when the gateway names none)
    std::string attachDir;     // messagesDir + "FILES/"
    std::string format = std::string(kDefaultGatewayFormat);
    bool autoExtract = true;
};
struct GatewayForwarding {
    std::string target;        // host, or address when it holds '@'
    std::string sender;        // ForwardAs
    std::string port = std::string(kDefaultGatewayPort);
    bool keepLocalCopy = true;
};
struct GatewayEtrnTarget {
    std::string host, sender;
    std::string port = std::string(kDefaultGatewayPort);
    bool useSpecificHost = false;
};

// True when the domain (after the first '@', the whole text without one) is a gateway.
bool IsGatewayDomain(const Setup& setup, std::string_view addressOrDomain);
bool IsGatewayDomainIn(const std::string& gatewayFile, std::string_view addressOrDomain);
// The gateway's store; false when the domain is no gateway (Present empty).
bool GetGatewayInfo(const Setup& setup, std::string_view address, GatewayInfo& out);
bool GetGatewayInfoIn(const std::string& gatewayFile, const std::string& appDir, std::string_view address,
                      GatewayInfo& out);
// Where copies go; true when there is a target.
bool GetGatewayForwarding(const Setup& setup, std::string_view address, GatewayForwarding& out);
bool GetGatewayForwardingIn(const std::string& gatewayFile, std::string_view address, GatewayForwarding& out);
// ETRN: the node's queue (false: the node stores no mail here), the
// requester's access, and where the released mail goes.
bool GetGatewayEtrnQueue(const Setup& setup, std::string_view node, std::string& dir, std::string& extension);
bool CheckGatewayEtrnIp(const Setup& setup, std::string_view node, std::string_view ip);
bool CheckGatewayEtrnIpIn(const std::string& gatewayFile, std::string_view node, std::string_view ip);
bool GetGatewayEtrnTarget(const Setup& setup, std::string_view node, GatewayEtrnTarget& out);
// Ip0, Ip1, ... of a section up to the first missing or empty one.
std::vector<std::string> LoadGatewayEtrnIps(const std::string& gatewayFile, std::string_view section);

// The primary domain's address (Setup::GetDomainIp) for the primary domain,
// else the "IP" key of the domain's section of the domain file ("" when none).
std::string GetDomainIp(const Setup& setup, std::string_view domainOrAddress);
// The domain served on ip: the primary domain for the primary address, else
// the first section of the domain file with that IP, else "".
std::string FindDomainByIp(const Setup& setup, std::string_view ip);

}  // namespace qn
