// Owns the store's repair after a crash and its retries: at start-up every
// answered message of the inbound directory goes to the store again (the
// records of queue files already made keep them from being made twice), and
// while the server runs a message a full disk kept there is stored once there
// is room. Used by the engine's start-up and its runs. Never touches a
// message a session or a store under way holds (StoreHandover's claims).
#pragma once

#include <string>

#include "server/store/store_received.h"

namespace qn {

// Start-up: stores every sealed file of inboundDir and every work file that
// has an envelope, and deletes envelopes whose message is gone. Run before the
// purge of the inbound directory. Answers the number of messages handed to
// the store.
int RecoverReceivedMessages(const QueueServices& services, const std::string& inboundDir, StoreDone done = {});
// The same while the server runs (a mail run, the minute tick): a message a
// full disk kept in the inbound directory is stored once there is room.
// Work files a session or a store under way holds are left alone.
int RetryReceivedMessages(const QueueServices& services, const std::string& inboundDir, StoreDone done = {});

// Start-up, before the recovery: removes the records of queueDir whose
// message is no longer in inboundDir (a store that had finished).
int PurgeStoreRecords(const std::string& queueDir, const std::string& inboundDir);

}  // namespace qn
