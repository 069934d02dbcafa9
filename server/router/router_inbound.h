// Owns the engine's side of the inbound road. For the SMTP dialogue it is
// the InboundStore (before the 250 the message is claimed in the
// StoreHandover and sealed on the durable writer, SealReceivedMessage in
// received_seal.h; after it, the message goes to the queues,
// StoreReceivedMessage) and the SmtpServices (the Router's live tables, the
// DNS blacklist check, ETRN, the last successful session). For the store
// it answers address look-ups and takes the log lines and the count of
// received messages. Made by the Router at set-up (Inbound()) and handed to
// each SmtpWnd by the engine's session factory. Never writes a file on the
// loop itself.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "server/store/store_services.h"
#include "server/sessions/smtp_server.h"

namespace qn {

class Router;
class DurableWriter;
class StoreHandover;
struct QueueServices;

class RouterInbound final : public InboundStore, public SmtpServices, public AddressLookup, public ReceptionLog {
public:
    RouterInbound(Router& router, DurableWriter& writer, StoreHandover& handover, const QueueServices& queue)
        : router_(router), writer_(writer), handover_(handover), queue_(queue) {}

    // InboundStore
    void Seal(InboundMessage m, std::function<void(bool ok, const std::string& messageFile)> done) override;
    bool Store(InboundMessage m) override;
    std::string NewWorkFile(const std::string& inboundDir) override;
    void DropWorkFile(const std::string& workFile) override;

    // SmtpServices
    std::string ResolveAlias(std::string_view address, std::size_t capacity) const override;
    const RelayPacket* Relay() const override;
    const SuppressList* Suppressed() const override;
    EtrnAnswer Etrn(std::string_view node, std::string_view clientIp) override;
    bool CheckBlacklist(std::string_view clientIp, TextSink log, TextSink summary,
                        std::function<void(BlacklistAnswer)> done) override;
    void SessionSucceeded(const std::string& date) override { lastSession_ = date; }
    const LocalDomainSource& LocalDomains() const override;
    // The date of the last SMTP session that ended with QUIT ("" none yet).
    const std::string& LastSmtpSession() const { return lastSession_; }

    // AddressLookup
    std::string ResolveAlias(std::string_view address) const override;
    bool IsGatewayDomain(std::string_view domain) const override;
    std::string DomainIp(std::string_view domain) const override;
    std::optional<std::string> AccountFullName(std::string_view address) const override;

    // ReceptionLog
    void Log(std::string_view line) override;
    void CountReceived() override;

private:
    // Makes a batch of spare sealed files in inboundDir (one directory sync
    // for all) when few are ready and none are under way.
    void MakeSpares(const std::string& inboundDir);

    Router& router_;
    DurableWriter& writer_;
    StoreHandover& handover_;
    const QueueServices& queue_;
    bool sparesUnderway_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);   // for the writer's answers
    std::string lastSession_;
};

}  // namespace qn
