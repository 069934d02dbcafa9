// Owns the engine's side of the SMTP dialogue's InboundStore: before the 250
// the message is claimed in the StoreHandover and sealed on the durable
// writer (SealReceivedMessage in received_seal.h); after it, the message goes
// to the queues (StoreReceivedMessage). Made by the Router at set-up (Inbound()) and
// handed to each SmtpWnd by the engine's session factory. Never writes a file
// on the loop itself.
#pragma once

#include <functional>
#include <string>

#include "server/sessions/smtp_server.h"

namespace qn {

class DurableWriter;
class StoreHandover;
struct QueueServices;

class RouterInbound final : public InboundStore {
public:
    RouterInbound(DurableWriter& writer, StoreHandover& handover, const QueueServices& queue)
        : writer_(writer), handover_(handover), queue_(queue) {}
    void Seal(const InboundMessage& m, std::function<void(bool ok, const std::string& messageFile)> done) override;
    bool Store(const InboundMessage& m) override;

private:
    DurableWriter& writer_;
    StoreHandover& handover_;
    const QueueServices& queue_;
};

}  // namespace qn
