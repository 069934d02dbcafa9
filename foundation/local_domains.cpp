/*
 * Decides whether an address belongs here by asking the functions of the given source anew on each
 * call, with no answer stored. QualifiedCopy first completes and alias-resolves the address,
 * IsLocalDomain then sorts its domain into a kind, and IsLocalAddress can also demand an account
 * or list.
 */
#include "foundation/local_domains.h"

#include "foundation/helpers.h"

namespace qn {
namespace {

constexpr std::size_t kAddressRoom = 255;   // addresses are worked on in 256 characters

// The address cut to the working room, with "@" + primary domain when it has no '@'.
std::string QualifiedCopy(const LocalDomainSource& s, std::string_view address) {
    std::string copy(address.substr(0, kAddressRoom));
    if (copy.find('@') == std::string::npos) {
        copy += '@';
        copy += PrimaryDomainOf(s);
        if (copy.size() > kAddressRoom) copy.resize(kAddressRoom);
    }
    // Runs after the cut, so the alias table sees at most 255 characters, while its answer is used
    // at whatever length it has.
    if (s.resolveAlias) copy = s.resolveAlias(copy);
    return copy;
}

}  // namespace

const LocalDomainSource& NoLocalDomains() {
    static const LocalDomainSource none;
    return none;
}

std::string PrimaryDomainOf(const LocalDomainSource& s) {
    return s.primaryDomain ? s.primaryDomain() : std::string();
}

bool IsLanDomain(const LocalDomainSource& s, std::string_view addressOrDomain) {
    if (!s.lanDomains) return false;
    std::string_view domain = addressOrDomain;
    std::size_t at = domain.find('@');
    if (at != std::string_view::npos) domain.remove_prefix(at + 1);
    for (const std::string& lan : s.lanDomains())
        if (EqualsNoCase(lan, domain)) return true;
    return false;
}

bool IsLocalDomain(const LocalDomainSource& s, std::string_view address, int& kind, bool lanToo) {
    // Set before any test, so the caller's old value is gone even when the result is false. The
    // first match decides: a domain that is both gateway and secondary is reported as gateway.
    kind = kNotLocal;
    std::string copy = QualifiedCopy(s, address);
    std::size_t at = copy.find('@');
    std::string domain = at == std::string::npos ? std::string() : copy.substr(at + 1);
    const std::string primary = PrimaryDomainOf(s);
    // Without the empty check, "bob" with no primary domain set would become "bob@", and its empty
    // domain would equal the empty primary.
    if (!primary.empty() && EqualsNoCase(domain, primary)) {
        kind = kPrimaryDomain;
        return true;
    }
    if (s.isGatewayDomain && s.isGatewayDomain(domain)) {
        kind = kGatewayDomain;
        return true;
    }
    if (s.secondaryDomains) {
        for (const std::string& secondary : s.secondaryDomains()) {
            if (EqualsNoCase(secondary, domain)) {
                kind = kSecondaryDomain;
                return true;
            }
        }
    }
    bool relay = s.lanRelay ? s.lanRelay() : true;   // [LanDomain] RelayMail defaults to Yes
    if (lanToo && relay && IsLanDomain(s, domain)) {
        kind = kLanDomain;
        return true;
    }
    return false;
}

bool IsLocalAddress(const LocalDomainSource& s, std::string_view address, bool mustExist) {
    std::string copy = QualifiedCopy(s, address);
    int kind = kNotLocal;
    bool result = IsLocalDomain(s, copy, kind, false);
    // A source with neither isAccount nor isMailingList makes this fail for primary and secondary
    // domains.
    if (result && mustExist && kind != kLanDomain && kind != kGatewayDomain) {
        bool account = s.isAccount && s.isAccount(copy);
        bool list = s.isMailingList && s.isMailingList(copy);
        if (!account && !list) result = false;
    }
    return result;
}

bool IsEitherLocalAddress(const LocalDomainSource& s, std::string_view first, std::string_view second,
                          bool mustExist1, bool mustExist2) {
    // The second address is looked up only when the first is not local.
    return IsLocalAddress(s, first, mustExist1) || IsLocalAddress(s, second, mustExist2);
}

}  // namespace qn
