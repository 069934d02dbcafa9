// Owns the last step of local delivery: rendering a queued message through
// the account's mailbox format, pulling attachments out when the account asks
// for it, and storing the result in the account's mail directory under a
// fresh HIWATER.MRK number, enciphered for accounts that ask for it. Used by
// local delivery (and the engine's tools). The stored file appears only when
// complete (temp, fsync, rename) with its ".LCK" companion during the copy;
// the queue file is deleted only after that. With a shared DurableWriter the
// fsync runs on its workers and the queue file (locked meanwhile) is deleted
// by the completion on the loop; without one the copy is synchronous.
#pragma once

#include <string>

#include "server/router/delivery_services.h"

namespace qn {

class Rfc822;

constexpr int kMailboxPriority = 50;

// The outcome, for callers and tests; failures are also logged.
struct MailboxWriteResult {
    bool delivered = false;    // on disk and the queue file deleted
    bool pending = false;      // handed to the shared durable writer; its completion finishes the job
    std::string mailboxFile;   // the name made in the mail directory
};

// Writes message (whose file is the queue file queuePath) into the mailbox of
// account index. On success the queue file is deleted.
MailboxWriteResult WriteToMailbox(const DeliveryServices& s, Rfc822& message, int accountIndex,
                                  const std::string& accountAddress, const std::string& queuePath);

}  // namespace qn
