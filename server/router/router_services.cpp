// The services the Router lends to the other parts of the engine: the
// durable writer and queue services of the SMTP store, the store the SMTP
// sessions hand their messages to (RouterInbound), the SMTP dialogue's hooks
// and the local-domain tests of the foundation.
#include <filesystem>

#include "foundation/dates.h"
#include "foundation/setup.h"
#include "foundation/userdb_api.h"
#include "platform/ini.h"
#include "server/router/aliases.h"
#include "server/router/gateway_lookup.h"
#include "server/router/gateway_release.h"
#include "server/router/list_services.h"
#include "server/router/removal_flusher.h"
#include "server/router/received_seal.h"
#include "server/router/router.h"
#include "server/router/router_inbound.h"
#include "server/router/store_handover.h"
#include "server/router/store_received.h"
#include "server/sessions/dnsbl.h"
#include "server/sessions/smtp_server.h"

namespace qn {

void Router::FillEngineServices() {
    durable_ = std::make_unique<DurableWriter>();
    DurableWriter::SetShared(durable_.get());
    removals_ = std::make_unique<RemovalFlusher>();
    RemovalFlusher::SetShared(removals_.get());

    queueServices_ = std::make_unique<QueueServices>();
    QueueServices& q = *queueServices_;
    q.setup = setup_.get();
    q.writer = durable_.get();
    if (!handover_) handover_ = std::make_unique<StoreHandover>();
    q.handover = handover_.get();
    q.resolveAlias = [this](std::string_view a) { return aliases_ ? aliases_->Resolve(a) : std::string(a); };
    q.log = [this](std::string_view line) { WriteLog(line); };
    q.isGatewayDomain = [this](std::string_view d) { return IsGatewayDomain(*setup_, d); };
    q.domainIp = [this](std::string_view d) { return GetDomainIp(*setup_, d); };
    q.countReceived = [this] { ++stats_.SmtpReceived; };
    q.requestQueueRun = [this] { RequestQueueRun(appDir_); };
    q.requestLocalQueueRun = [this] { RequestLocalQueueRun(); };
    q.deliverStoredFiles = [this](const std::vector<std::string>& paths) { DeliverStoredFiles(paths); };
    if (work_) work_->FillQueue(*this, q);
    inbound_ = std::make_unique<RouterInbound>(*durable_, *handover_, q);

    // Cleared again in ReleaseEngineServices, before this Router goes.
    SmtpServices& h = SmtpHooks();
    h.resolveAlias = [this](std::string_view a, std::size_t capacity) {
        return aliases_ ? aliases_->Resolve(a, capacity) : std::string(a);
    };
    h.relay = [this] { return relay_.get(); };
    // DNS blacklists at HELO/EHLO: A queries through a DNS client of its own, never a blocking lookup.
    h.checkBlacklistAsync = [this](std::string_view ip, SmtpServices::TextSink log, SmtpServices::TextSink summary,
                                   std::function<void(BlacklistAnswer)> done) {
        const Setup& setup = *setup_;
        std::string dns;
        if (setup.GetYesNo("Domain", "UseInternalDnsServer", "Yes")) dns = GetDnsServer(0).value_or("");
        if (dns.empty()) dns = setup.GetDnsServer();
        StartBlacklistCheck(ReadBlacklistSettings(setup, dns), spamExceptions_.get(), std::string(ip),
                            {std::move(log), std::move(summary), [done](BlacklistResult b) {
                                 done({b.refused, b.refusalLine, b.warning});
                             }});
    };
    h.suppressed = [this] { return suppress_.get(); };
    h.etrn = [this](std::string_view node, std::string_view clientIp) {
        EtrnAnswer a = AnswerEtrn(RouterNoticeServices(), node, clientIp);
        // The released copies wait in the remote queue: send them now.
        if (a.result == EtrnAnswer::Result::kStarted) RequestQueueRun(appDir_);
        return a;
    };
    LocalDomainSource local;
    local.primaryDomain = [this] { return setup_->GetDomainName(); };
    local.secondaryDomains = [this] {
        std::vector<std::string> names = setup_->LoadDomainNames();
        if (!names.empty()) names.erase(names.begin());
        return names;
    };
    local.lanDomains = [this] { return setup_->LoadLanDomains(); };
    local.lanRelay = [this] { return setup_->GetYesNo("LanDomain", "RelayMail", "No"); };
    local.resolveAlias = [this](const std::string& a) { return aliases_ ? aliases_->Resolve(a) : a; };
    local.isGatewayDomain = [this](const std::string& d) { return IsGatewayDomain(*setup_, d); };
    local.isAccount = [](const std::string& a) {
        return IsUserLibraryLoaded() && UserDb().QN_GetByEmail(a.c_str()) != -1;
    };
    if (work_) work_->FillLocalDomains(*this, local);
    SetLocalDomainSource(std::move(local));
}

void Router::ReleaseEngineServices() {
    SmtpHooks() = {};
    SetLocalDomainSource({});
    if (durable_) durable_->Drain(kDrainAtShutdownMs);   // acknowledged mail reaches the disk first
    inbound_.reset();
    RemovalFlusher::SetShared(nullptr);
    removals_.reset();   // the removals still waiting are synced and their records go
    DurableWriter::SetShared(nullptr);
    queueServices_.reset();
    durable_.reset();
}

bool Router::IsIncompleteInboundFile(const std::string& path) const {
    if (Hooks().isIncompleteWorkFile) return Hooks().isIncompleteWorkFile(path);
    // An envelope beside a work file means it was answered with 250.
    std::error_code ec;
    return !std::filesystem::exists(EnvelopePathFor(path), ec);
}

}  // namespace qn
