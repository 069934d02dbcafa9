/*
 * Answers gateway membership and a domain's IP by reading one key of an INI section named after
 * the domain, so both lookups first cut the domain out of the argument.
 */
#include "server/router/gateway_lookup.h"

#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "platform/ini.h"

namespace qn {

namespace {

constexpr std::size_t kGatewayReadSize = 256;

// Cuts at the first '@': "a@b@c" gives "b@c", "example.com" stays whole, and "user@" gives an
// empty text, which IsGatewayDomainIn refuses before reading.
std::string DomainPart(std::string_view text) {
    auto at = text.find('@');
    return std::string(at == std::string_view::npos ? text : text.substr(at + 1));
}

}  // namespace

bool IsGatewayDomainIn(const std::string& gatewayFile, std::string_view addressOrDomain) {
    std::string domain = DomainPart(addressOrDomain);
    if (domain.empty()) return false;
    return !plat::IniGetString(gatewayFile, domain, "Present", "", kGatewayReadSize).empty();
}

bool IsGatewayDomain(const Setup& setup, std::string_view addressOrDomain) {
    return IsGatewayDomainIn(setup.AppDir() + setup.GetFilesGateways(), addressOrDomain);
}

std::string GetDomainIp(const Setup& setup, std::string_view domainOrAddress) {
    if (EqualsNoCase(domainOrAddress, setup.GetDomainName())) return setup.GetDomainIp(true);
    return plat::IniGetString(setup.AppDir() + setup.GetFilesDomains(), DomainPart(domainOrAddress), "IP", "",
                              kDomainIpMax + 1);
}

}  // namespace qn
