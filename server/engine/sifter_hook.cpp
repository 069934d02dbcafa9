/*
 * Builds the content filter and gives it to the Router, and separately makes the module through
 * which the mail run reaches it. That module asks the Router for its filter at each call, so a
 * rebuild takes effect without plugging in anything again.
 */
#include "server/engine/sifter_hook.h"

#include <memory>
#include <string>

#include "foundation/helpers.h"
#include "foundation/local_domains.h"
#include "foundation/setup.h"
#include "server/filter/sifter_engine.h"
#include "server/delivery/delivery_services.h"
#include "server/delivery/local_delivery.h"
#include "server/router/router.h"
#include "server/router/router_hooks.h"
#include "server/router/semaphores.h"

namespace qn {

void BuildContentFilter(Router& router) {
    const std::string appDir = router.GetSetup().AppDir();
    SifterEnvironment env;
    // A held message may finish after the Router that filtered it is gone.
    std::weak_ptr<Router> alive = router.Alive();
    // Locking keeps the Router alive for the length of the call; once it is gone, the report is
    // dropped.
    env.heldDone = [alive](const std::string& path, const std::string& report) {
        if (std::shared_ptr<Router> r = alive.lock()) LogFilterReport(r->Delivery(), path, report);
    };
    // Captures a copy of the folder and no Router, so a queue run can still be requested after the
    // Router is gone.
    env.requestQueueRun = [appDir] { RequestQueueRun(appDir); };
    env.processWaitSeconds = [alive] {
        std::shared_ptr<Router> r = alive.lock();
        return r ? static_cast<int>(r->GetSetup().GetTimeoutsFilterProcessInt()) : 0;
    };
    // Answers false once the Router is gone. IsLocalDomain also fills in kind, which is not needed
    // here.
    env.isLocalDomain = [alive](const std::string& address) {
        std::shared_ptr<Router> r = alive.lock();
        int kind = 0;
        return r && IsLocalDomain(r->LocalDomains(), address, kind, false);
    };
    int result = 0;
    router.SetContentFilter(std::make_unique<Sifter>(appDir, result, std::move(env)));
}

namespace {

// The engine now, not the one at set-up: SIFTER.SEM builds it anew.
class ContentFilterDelivery final : public DeliveryModule, public ContentFilterPort {
public:
    explicit ContentFilterDelivery(Router& router) : router_(router) {}
    // The services keep a bare pointer to this module, so it must outlive their use of it.
    void Plug(DeliveryServices& d) override { d.filter = this; }
    int Run(std::string& path, std::string& report, int queue) override {
        return RunContentFilter(router_.ContentFilter(), path, report, queue);
    }
    bool IsOn() const override { return ContentFilterEnabled(router_.ContentFilter()); }

private:
    Router& router_;
};

}  // namespace

std::unique_ptr<DeliveryModule> MakeContentFilterDelivery(Router& router) {
    return std::make_unique<ContentFilterDelivery>(router);
}

}  // namespace qn
