// Owns the finding of recipients in a message collected from the domain-wide
// (Sweepbox) mailbox: addresses read from its Received headers, the
// configured headers and the Subject, cleaned up, matched to accounts by real
// name, passed through the routing rules and the foreign-mail rules, into one
// final recipient list; and the duplicate test by a header's value. Used by
// the Sweepbox session before it hands the message to the queue writers.
// Reads only the message's header; never writes a file and never sends a
// notice itself (it tells its caller which one is due).
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/collection/sweepbox_settings.h"

namespace qn {

constexpr std::size_t kSweepboxFieldMax = 5000;        // a header's joined value
constexpr std::size_t kSweepboxShortField = 256;       // From and Subject
constexpr std::size_t kSweepboxAddressCut = 254;       // an address of 256 or more is cut to this
constexpr std::size_t kSweepboxAddressLong = 256;
constexpr std::size_t kSweepboxLogLineBelow = 4900;    // name, header and address of a logged match
// The header block is read up to this many bytes; a longer one is read only that far.
constexpr std::size_t kSweepboxHeaderReadMax = 1024 * 1024;

// Log texts of the parsing (string-table numbers).
enum SweepboxText : int {
    kSbParsed = 9500,
    kSbAddedByRule = 9501,
    kSbRemovedByRule = 9502,
    kSbSurvived = 9503,
    kSbStopParsing = 9504,
    kSbParsedDuplicate = 9505,
    kSbAddedByRuleDuplicate = 9506,
    kSbAlreadyPresent = 9507,
    kSbRealName = 9508,
    kSbRealNameDuplicate = 9509,
};
std::string SweepboxText(int id);

// What the parsing asks of the server. Empty members mean "no" / "none".
struct SweepboxLookups {
    std::string sessionDomain;
    std::function<bool(const std::string&)> isLocal;          // in a local domain (aliases applied)
    std::function<std::string(const std::string&)> rewriteGateway;   // name{domain}@primary -> name@domain
    std::function<std::optional<std::string>(const std::string& fullName)> accountByFullName;
    std::function<int(const std::string& address, std::string& target, int& rule)> matchRoute;
    std::function<std::string(const std::string&)> resolveAlias;
    std::function<bool(const std::string&)> isAccount, isList, isGatewayDomain;
    std::function<bool(const std::string&)> deleteUnless, forwardUnless, deliverUnless;
    std::function<void(std::string_view)> log;
};

struct SweepboxRecipients {
    std::string from;                      // the From text (also the return address)
    std::string subject;
    std::vector<std::string> recipients;   // who receives a copy, in order
    std::vector<std::string> nonLocal;     // for the postmaster's summary (ForwardRemoteMail)
    // Nobody survived and no summary went: the postmaster's no-address notice is due.
    bool NoAddress() const { return recipients.empty() && nonLocal.empty(); }
};

// The sender, subject and recipients a Sweepbox message's header names.
SweepboxRecipients ParseSweepboxRecipients(std::istream& message, const SweepboxSettings& settings,
                                           const SweepboxLookups& lookups);

// The address clean-up every parser applies: "@" and the session domain when
// missing, the strip rules, the replacement domain, the length cut. "" when
// the part before the last '@' is empty (the address is dropped).
std::string FinishSweepboxAddress(std::string address, const SweepboxSettings& settings,
                                  std::string_view sessionDomain);

// The duplicate list: values of the dedupe header of recently collected messages.
class DuplicateList {
public:
    DuplicateList() = default;
    explicit DuplicateList(std::vector<std::string> values) : values_(values.begin(), values.end()) {}
    bool Contains(std::string_view value) const;
    // Adds value, dropping the oldest entries beyond maxDepth (0 or less: no limit).
    void Add(std::string_view value, int maxDepth);
    std::vector<std::string> Values() const { return {values_.begin(), values_.end()}; }

private:
    std::deque<std::string> values_;
};

// The value of the first header named header (':' added when missing); "" when absent.
std::string DedupeValue(std::istream& message, std::string_view header);

}  // namespace qn
