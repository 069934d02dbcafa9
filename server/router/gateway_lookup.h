// Owns the two lookups of the gateway and domain files that the queue
// writers need: whether an address lies in a gateway domain, and the IP
// address a domain is served on (for the Received line). Read afresh on
// every call, so an editor's change applies at once. Never writes either file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qn {

class Setup;

constexpr std::size_t kDomainIpMax = 19;   // the domain file's IP values are kept this long

// True when the text after the first '@' (the whole text without one) names
// a section of the gateway file ([Files] Gateways) with a non-empty Present key.
bool IsGatewayDomain(const Setup& setup, std::string_view addressOrDomain);
bool IsGatewayDomainIn(const std::string& gatewayFile, std::string_view addressOrDomain);

// The primary domain's address (Setup::GetDomainIp) for the primary domain,
// else the "IP" key of the domain's section of [Files] Domains ("" when none).
std::string GetDomainIp(const Setup& setup, std::string_view domainOrAddress);

}  // namespace qn
