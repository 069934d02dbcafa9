// Owns the list digests: collecting list messages into a list's pending
// digest (DigestQ "<list>.DGT" with its counters and subjects in
// DigestQ "DIGESTS.DAT"), and sending a digest as a RAW message to the list's
// digest members at the list's digest hours, when the pending digest reaches
// the list's message or line limit, or on request. Used by the storing of
// received messages and the Router's minute tick and PROCDIG.SEM. A digest
// whose RAW file cannot be written keeps its pending messages for the next
// attempt; never deletes a message it was given.
#pragma once

#include <string>
#include <string_view>

#include "server/delivery/delivery_services.h"

namespace qn {

class ListFiles;
class TGroupList;

inline constexpr std::string_view kDigestStateFile = "DIGESTS.DAT";
inline constexpr std::string_view kDigestExtension = ".DGT";
inline constexpr std::string_view kDigestMembersOnlyFlag = "X-Flag=Digest-Members-Only";
constexpr int kDigestPriority = 50;
constexpr int kDigestRuleWidth = 70;
constexpr std::size_t kDigestSubjectMax = 255;

enum DigestKind : int { kDigestRegular = 1, kDigestMessageLimit = 2, kDigestLineLimit = 3, kDigestOnDemand = 4 };

struct DigestServices {
    const DeliveryServices* delivery = nullptr;   // settings, log, the template engine
    const ListFiles* files = nullptr;
    const TGroupList* lists = nullptr;
};

// Adds the message to the pending digest of the list named in entry
// ("{DIGEST_COPY:list:format}"); false when it was not added (list mail,
// too large for the list, unreadable, or the digest could not be written).
bool AddToDigest(const DigestServices& s, const std::string& entry, const std::string& messagePath);
// Sends the list's pending digest (nothing when none is pending); false when
// one was pending and could not be written.
bool WriteListDigest(const DigestServices& s, const std::string& list, int kind);
// Regular issues of every list whose digest hours include hour.
void SendDueDigests(const DigestServices& s, int hour);
// An issue of every list with digests, on request.
void SendAllDigests(const DigestServices& s);

}  // namespace qn
