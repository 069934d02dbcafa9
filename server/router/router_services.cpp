// The services the Router lends to the other parts of the engine: the
// durable writer and queue services of the SMTP store, the inbound side the
// SMTP sessions and the store work with (RouterInbound), the queue runs the
// store asks for, and the answers of which addresses are served here.
#include <filesystem>

#include "foundation/dates.h"
#include "foundation/setup.h"
#include "foundation/userdb_api.h"
#include "platform/ini.h"
#include "server/delivery/aliases.h"
#include "server/delivery/gateway_lookup.h"
#include "server/store/removal_flusher.h"
#include "server/store/received_seal.h"
#include "server/router/router.h"
#include "server/router/router_inbound.h"
#include "server/sessions/ip_cache.h"
#include "server/store/store_handover.h"
#include "server/store/store_received.h"

namespace qn {

void Router::FillEngineServices() {
    durable_ = std::make_unique<DurableWriter>();
    removals_ = std::make_unique<RemovalFlusher>();
    removalSlot_.Set(removals_.get());
    if (delivery_) {
        delivery_->writer = durable_.get();
        delivery_->removals = &removalSlot_;
    }
    // The IP cache's rewrites (minute tick, lookups) are flushed off the loop.
    SetIpCacheWriter([writer = durable_.get()](std::function<void()> job) {
        writer->RunTask([job = std::move(job)] { job(); return true; }, [](bool) {});
    });

    queueServices_ = std::make_unique<QueueServices>();
    QueueServices& q = *queueServices_;
    q.setup = setup_.get();
    q.local = &local_;
    q.writer = durable_.get();
    q.removals = &removalSlot_;
    if (!handover_) handover_ = std::make_unique<StoreHandover>();
    q.handover = handover_.get();
    inbound_ = std::make_unique<RouterInbound>(*this, *durable_, *handover_, q);
    q.addresses = inbound_.get();
    q.log = inbound_.get();
    q.runs = this;
    if (work_) work_->FillQueue(*this, q);

    LocalDomainSource& local = local_;
    local = {};
    local.primaryDomain = [this] { return setup_->GetDomainName(); };
    local.secondaryDomains = [this] {
        std::vector<std::string> names = setup_->LoadDomainNames();
        if (!names.empty()) names.erase(names.begin());
        return names;
    };
    local.lanDomains = [this] { return setup_->LoadLanDomains(); };
    local.lanRelay = [this] { return setup_->GetYesNo(setting::kLanDomainRelayMail); };
    local.resolveAlias = [this](const std::string& a) { return aliases_ ? aliases_->Resolve(a) : a; };
    local.isGatewayDomain = [this](const std::string& d) { return IsGatewayDomain(*setup_, d); };
    local.isAccount = [](const std::string& a) {
        return IsUserLibraryLoaded() && UserDb().QN_GetByEmail(a.c_str()) != -1;
    };
    if (work_) work_->FillLocalDomains(*this, local);
}

void Router::ReleaseEngineServices() {
    local_ = {};
    if (durable_) durable_->Drain(kDrainAtShutdownMs);   // acknowledged mail reaches the disk first
    SetIpCacheWriter({});
    removalSlot_.Set(nullptr);
    removals_.reset();   // the removals still waiting are synced and their records go
    if (delivery_) {
        delivery_->writer = nullptr;
        delivery_->removals = nullptr;
    }
    queueServices_.reset();
    durable_.reset();
    // Last: a store's work still queued on the writer logs through them.
    inbound_.reset();
    storeNotices_.reset();
}

void Router::RequestQueueRun() { qn::RequestQueueRun(appDir_); }

StoreNotices* Router::KeepStoreNotices(std::unique_ptr<StoreNotices> notices) {
    storeNotices_ = std::move(notices);
    return storeNotices_.get();
}

bool Router::IsIncompleteInboundFile(const std::string& path) const {
    if (work_)
        if (std::optional<bool> incomplete = work_->IsIncompleteWorkFile(path)) return *incomplete;
    // An envelope beside a work file means it was answered with 250.
    std::error_code ec;
    return !std::filesystem::exists(EnvelopePathFor(path), ec);
}

}  // namespace qn
