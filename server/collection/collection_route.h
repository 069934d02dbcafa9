// Owns the preparing of a collected message's copies: for the domain-wide
// mailbox (Sweepbox) the saved copy, the duplicate test, the recipients and
// their queue files (through the store of received messages, list expansion,
// routed lists and archive copies included) and the postmaster's notices;
// for an account's remote mailbox (Roundfetch) the archive copies, the
// forwarded copies and the copy in the account's mail directory, or the
// bad-message queue for a header that cannot be read. Every copy is left as a
// temp file beside its final name (collection_store.h commits them in one
// step). Used by the collection session. Never deletes the work file and
// never commits anything itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/collection/collected_routing.h"
#include "server/collection/collection_store.h"
#include "server/collection/sweepbox_settings.h"

namespace qn {

class Setup;
struct DeliveryServices;
struct NoticeServices;
struct QueueServices;
class SessionLines;

inline constexpr std::string_view kProtocolSweepbox = "Sweepbox";
inline constexpr std::string_view kProtocolRoundfetch = "Roundfetch";
constexpr int kCollectedPriority = 50;
inline constexpr std::string_view kNoticePostmaster = "Postmaster";   // who the collection's notices go to

// The engine as the collection sees it.
struct CollectionContext {
    const Setup* setup = nullptr;
    const QueueServices* queue = nullptr;        // the queue writers' services (lists, aliases, ...)
    const DeliveryServices* delivery = nullptr;  // templates, forwarding
    const NoticeServices* notices = nullptr;     // the postmaster's notices (none: not sent)
    SessionLines* session = nullptr;             // the session's transcript and summary (null: none)
};

// One collected message in its work file.
struct CollectedMessage {
    std::string workFile;
    std::string remoteHost;   // the remote POP server
    std::string remoteIp;
    std::string localDomain;  // the session's domain
    long socketHandle = 0;
    int sessionNumber = 0;
};

struct PreparedCopies {
    bool ok = false;                 // false: a copy could not be made; none is left
    std::vector<StagedFile> files;   // to commit
    std::string dedupeValue;         // for the duplicate list once committed
    std::string from;                // the From text (shown by the session)
};

// Removes the temps of copies that will not be committed.
void DiscardCopies(PreparedCopies& copies);

// What the Sweepbox routing reads besides its settings.
struct SweepboxState {
    SweepboxSettings settings;
    SweepboxLookups lookups;
    DuplicateList* duplicates = nullptr;
};
PreparedCopies PrepareSweepboxCopies(const CollectionContext& c, const CollectedMessage& m, const SweepboxState& s);

// The account a Roundfetch entry collects for.
struct RoundfetchAccount {
    int index = -1;
    std::string address;
    std::string fullName;
    std::string mailDir;             // ends with '/'
    bool keepLocalCopy = true;
    bool forwarding = false;         // forwards to a non-empty address
    std::string forwardTo, forwardServer, forwardSendAs, forwardPort;
};
PreparedCopies PrepareRoundfetchCopies(const CollectionContext& c, const CollectedMessage& m,
                                       const RoundfetchAccount& account);

// A temp copy of source beside finalPath; its temp path, or "" on failure.
std::string CopyToTemp(const std::string& source, const std::string& finalPath);

}  // namespace qn
