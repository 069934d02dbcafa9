/*
 * Keeps the one content-filter engine of the process and lends it to delivery. BuildContentFilter
 * replaces the engine as a whole, so a pointer from ContentFilter() is good only until the next
 * build. The delivery module therefore asks for the engine at each call. Before the first build it
 * is null.
 */
#include "server/router/sifter_hook.h"

#include <memory>
#include <string>

#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "server/lists/sifter_engine.h"
#include "server/router/delivery_services.h"
#include "server/router/local_delivery.h"
#include "server/router/router.h"
#include "server/router/router_hooks.h"
#include "server/router/semaphores.h"

namespace qn {

namespace {

std::unique_ptr<Sifter>& Engine() {
    static std::unique_ptr<Sifter> engine;
    return engine;
}

}  // namespace

void BuildContentFilter(Router& router) {
    const std::string appDir = router.GetSetup().AppDir();
    SifterEnvironment env;
    // Looked up when called: a held message may finish after the engine was rebuilt.
    env.heldDone = [](const std::string& path, const std::string& report) {
        if (Router* r = TheRouter()) LogFilterReport(r->Delivery(), path, report);
    };
    // Holds its own copy of the directory, since the engine keeps this function after the set-up
    // has returned.
    env.requestQueueRun = [appDir] { RequestQueueRun(appDir); };
    env.processWaitSeconds = [] {
        Router* r = TheRouter();
        // With no Router left the wait is 0.
        return r ? static_cast<int>(r->GetSetup().GetTimeoutsFilterProcessInt()) : 0;
    };
    int result = 0;
    Engine() = std::make_unique<Sifter>(appDir, result, std::move(env));
}

Sifter* ContentFilter() { return Engine().get(); }

namespace {

// The engine now, not the one at set-up: SIFTER.SEM builds it anew.
class ContentFilterDelivery final : public DeliveryModule, public ContentFilterPort {
public:
    // Delivery keeps a plain pointer to this module, which must outlive its use there.
    void Plug(DeliveryServices& d) override { d.filter = this; }
    int Run(std::string& path, std::string& report, int queue) override {
        return RunContentFilter(Engine().get(), path, report, queue);
    }
    bool IsOn() const override { return ContentFilterEnabled(Engine().get()); }
};

}  // namespace

std::unique_ptr<DeliveryModule> MakeContentFilterDelivery(Router&) { return std::make_unique<ContentFilterDelivery>(); }

}  // namespace qn
