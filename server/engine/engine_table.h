// Owns the engine's ordered tables: the set-up steps of the modules the
// Router does not own, their tear-down, the work after the Router's own
// five-second and minute work, and which module acts on which semaphore
// file; each runs in the order its rows are listed; and which module does
// the work the Router starts (the remote cycle, the collection, the digests,
// the web servers, the user-database notices). Used by the engine's
// start (RunServer hands it to the Router) and by tests that build a Router
// themselves. Never keeps state: the modules keep theirs.
#pragma once

#include <string_view>

#include "server/router/engine_work.h"

namespace qn {

class EngineTable final : public EngineWork {
public:
    std::vector<std::unique_ptr<DeliveryModule>> MakeDeliveryModules(Router& router) override;
    void FillQueue(Router& router, QueueServices& queue) override;
    void FillLocalDomains(Router& router, LocalDomainSource& local) override;
    void BuildTables(Router& router) override;
    void Released(Router& router) override;
    void FiveSecondTick(Router& router) override;
    void MinuteTick(Router& router, int hour, int minute) override;
    // Every row of the semaphore runs, in table order; succeeds when all do.
    bool Semaphore(Router& router, std::string_view semaphore) override;
    std::vector<std::string> StatusReportExtras() const override;
    std::string LastSessionTime(int kind) const override;

    void ProcessRemoteQueue(Router& router, const std::string& dir, bool dial, bool preProcess,
                            bool dequeue) override;
    void ProcessLanQueue(Router& router, const std::string& dir) override;
    void StartSmtpSends(Router& router) override;
    void StartCollection(Router& router) override;
    bool StartPopBeforeSend(Router& router) override;
    void ResetRoundfetchCount() override;
    void SendDigests(Router& router) override;
    void UserDbNotice(Router& router, unsigned long code, long param) override;
    void StartWebServers(Router& router) override;
    void StopWebServers(Router& router) override;
};

}  // namespace qn
