// Owns the three notices the domain-wide collection sends the postmaster:
// the summary of non-local addresses, the message whose addresses all failed
// the parsing, and the warning about a message too large to collect. Each is
// one RAW file from the system account (the first two with a copy of the
// message attached), written through the delivery notices' spooler. Used by
// the Sweepbox session. Never decides whether a notice is due.
#pragma once

#include <string>
#include <vector>

namespace qn {

struct DeliveryServices;

constexpr int kNoAddressBodyLines = 4;   // non-blank body lines quoted in the no-address notice
inline constexpr std::string_view kNoticePostmaster = "Postmaster";

bool SendNonLocalSummary(const DeliveryServices& s, const std::string& to, const std::vector<std::string>& addresses,
                         const std::string& messagePath);
bool SendNoAddressNotice(const DeliveryServices& s, const std::string& to, const std::string& messagePath);
// deleted: the collection deletes large messages from the server.
bool SendSweepboxLargeMessageNotice(const DeliveryServices& s, const std::string& to, bool deleted);

}  // namespace qn
