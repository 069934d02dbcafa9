// Owns the copies delivery queues for a message it was handed: the copies an
// account's forwarding, a redirection or a gateway asks for, and the delivery
// receipt a sender asked for. Used by local delivery, the gateway store and
// the collection. Reads the message file and never changes or removes it;
// each copy is written whole under a lock file or not at all.
#pragma once

#include <string_view>

namespace qn {

class Rfc822;
struct DeliveryServices;

constexpr int kForwardPriority = 50;

// Queues one copy of message per address of the comma list. server, notify
// and port come from the account's forwarding settings (any may be empty);
// markForwarded marks the copies as forwarded and filtered. A list address
// gets its copy spooled to the list (DeliveryServices::lists); a copy that
// cannot be written is logged. Answers the number of copies queued (list
// spools included).
int ForwardCopies(const DeliveryServices& s, const Rfc822& message, std::string_view addresses,
                  std::string_view currentRecipient, std::string_view sender, std::string_view server,
                  std::string_view notify, std::string_view port, bool markForwarded);

// Takes address (when given) as the message's sender and writes a receipt
// through the receipt template ([Files] ReceiptFile) by the receipt port.
// No receipt for the system account's mail; without a sender the receipt
// goes to the bad-message queue's address.
void SendReceipt(const DeliveryServices& s, Rfc822& message, std::string_view address);

}  // namespace qn
