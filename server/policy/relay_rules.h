// Owns the relay rules: the trusted domains and trusted client addresses of
// relay.dat, the three relay switches of QUILLON.INI, the decision whether one
// RCPT may be relayed, and the file half of the "Relay Control" dialog.
// The Router keeps one live RelayPacket (built at set-up, rebuilt after a
// configuration upload); SmtpWnd calls CheckRelay at every RCPT. Never reads
// accounts itself: the caller supplies the local-address test.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qn {

class Setup;

constexpr std::size_t kRelayLineMax = 499;     // relay.dat lines are cut here
constexpr std::size_t kRelayIpPartMax = 29;    // one part of a trusted address; longer never matches
constexpr std::size_t kRelayFieldMax = 255;    // the dialog's two "new entry" fields
constexpr int kRelayHeaderFirst = 9130;        // string-table comment block 9130..9133
constexpr int kRelayHeaderLast = 9133;

// The live table and the dialog's transfer record.
struct RelayPacket {
    bool refuseToRelay = true;        // [Domain] RefuseToRelayMail
    bool verifyLocalAccounts = true;  // [Special] VerifyLocalAccounts
    bool relayAliasedMail = false;    // [Special] RelayAliasedMail
    std::vector<std::string> trustedDomains;  // file order
    std::vector<std::string> trustedIps;      // file order, without the '%'
    std::string newDomain;
    std::string newIp;

    // True when the domain (after the first '@', else the whole text) of the
    // recipient or of the sender is not empty and is a trusted domain (no case).
    bool IsRelayTrustedDomain(std::string_view recipient, std::string_view sender) const;
    // True when a trusted address matches the dotted client address part by
    // part ("*" takes any value; missing parts repeat the last one).
    bool IsRelayTrustedIp(std::string_view clientIp) const;
};

// Fills the two lists from relay.dat's content: '#' lines and empty lines are
// skipped, '%' lines are addresses, others domains; a last line without a line
// end is not taken.
void ParseRelayFile(std::string_view content, RelayPacket& packet);

// The relay file: application directory + [Files] Relay.
std::string RelayFilePath(const Setup& setup);

// The three switches and the lists of the relay file (missing file: empty lists).
RelayPacket LoadRelayPacket(const std::string& relayFile, const Setup& setup);
RelayPacket LoadRelayPacket(const Setup& setup);

// The dialog's Add buttons: a non-empty domain not yet listed (exact text); a
// non-empty address with exactly three '.' not yet listed. False: nothing added.
bool AddTrustedDomain(RelayPacket& packet, std::string_view domain);
bool AddTrustedIp(RelayPacket& packet, std::string_view address);

// Rewrites the relay file (comment block, domains, '%' + addresses) and the
// three switches. False when the file could not be written (switches untouched).
bool SaveRelaySettings(const std::string& relayFile, const Setup& setup, const RelayPacket& packet);

// ---- the decision for one RCPT ----

// The three switches as the RCPT check reads them, from QUILLON.INI each time.
struct RelaySwitches {
    bool refuseToRelay = true;
    bool verifyLocalAccounts = true;
    bool relayAliasedMail = false;
};
RelaySwitches ReadRelaySwitches(const Setup& setup);

struct RelayQuery {
    std::string_view recipient;  // after domain completion, alias resolution, gateway rewriting
    std::string_view sender;     // the envelope sender (MAIL FROM)
    std::string_view clientIp;   // dotted
    bool aliased = false;        // an alias changed the recipient
    // The sender is proven to belong to this client: the client's address
    // passed POP-before-SMTP for that account (a client at a trusted address
    // is accepted before the sender matters). Without it, the sender's domain
    // and account do not open the relay: anyone can write a local MAIL FROM.
    bool senderVerified = false;
};

// IsLocalAddress (address, mustExist) of the caller (normally qn::IsLocalAddress).
using LocalAddressTest = std::function<bool(std::string_view address, bool mustExist)>;

enum class RelayVerdict {
    kNotRefused,       // relaying allowed by the switches
    kTrustedDomain,    // recipient's (or verified sender's) domain is trusted
    kTrustedIp,        // the client's address is trusted
    kLocalRecipient,   // the recipient is local (existing when VerifyLocalAccounts)
    kLocalSender,      // the verified sender is an existing local address
    kRefused,          // 550 with text 7014
};
constexpr int kRelayRefusedText = 7014;

// The rule for one RCPT; every verdict but kRefused accepts the recipient.
RelayVerdict CheckRelay(const RelayPacket& packet, const RelaySwitches& switches, const RelayQuery& query,
                        const LocalAddressTest& isLocalAddress);

}  // namespace qn
