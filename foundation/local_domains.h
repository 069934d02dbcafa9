// Owns the tests whether an address or domain is served here. The answers
// come from a LocalDomainSource that its owner (the engine's Router, a test)
// fills and hands to whoever asks: the SMTP session through its services,
// delivery and the store through theirs. Nothing here keeps a source of its
// own; an empty source serves nothing.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qn {

enum DomainKind : int { kNotLocal = 0, kPrimaryDomain = 1, kSecondaryDomain = 2, kLanDomain = 3, kGatewayDomain = 4 };

// What the address tests need from the rest of the server (configuration
// store, alias table, user database, lists); an empty function counts as
// "none" / "no".
struct LocalDomainSource {
    std::function<std::string()> primaryDomain;                     // [Domain] name
    std::function<std::vector<std::string>()> secondaryDomains;
    std::function<std::vector<std::string>()> lanDomains;
    std::function<bool()> lanRelay;                                 // [LanDomain] RelayMail
    std::function<std::string(const std::string&)> resolveAlias;   // alias table
    std::function<bool(const std::string&)> isGatewayDomain;        // by domain
    std::function<bool(const std::string&)> isAccount;              // by address
    std::function<bool(const std::string&)> isMailingList;          // by address
};

// A source that serves nothing: for a services table that was given none.
const LocalDomainSource& NoLocalDomains();

// The primary domain of the source ("" when it names none).
std::string PrimaryDomainOf(const LocalDomainSource& local);
// True when the address's domain is served here; kind tells how (DomainKind).
// An address without '@' is a mailbox of the primary domain.
bool IsLocalDomain(const LocalDomainSource& local, std::string_view address, int& kind, bool lanToo);
// True when the address is in a local domain and, with mustExist, names an
// account or a mailing list (gateway and LAN domains need none).
bool IsLocalAddress(const LocalDomainSource& local, std::string_view address, bool mustExist);
bool IsEitherLocalAddress(const LocalDomainSource& local, std::string_view first, std::string_view second,
                          bool mustExist1, bool mustExist2);
// True when LAN domains are configured and the domain (after the first '@',
// else the whole text) is one of them.
bool IsLanDomain(const LocalDomainSource& local, std::string_view addressOrDomain);

}  // namespace qn
