/*
 * Runs the five-second, minute and semaphore work by walking one constant table for each, in row
 * order. The ticks have no result, while Semaphore joins the answers of the rows that match the
 * name. Several rows ignore the Router and call functions without arguments, so those act on state
 * their modules hold themselves.
 */
#include "server/engine/engine_work.h"

#include "foundation/helpers.h"
#include "server/lists/everyone_list.h"
#include "server/router/dialup_engine.h"
#include "server/router/list_services.h"
#include "server/router/remote_cycle.h"
#include "server/router/router.h"
#include "server/router/scheduler.h"
#include "server/router/sifter_hook.h"
#include "server/router/store_received_tables.h"

namespace qn {
namespace {

// "what" names the row for the reader; the step does the work.
struct FiveSecondStep {
    std::string_view what;
    void (*run)(Router&);
};
struct MinuteStep {
    std::string_view what;
    void (*run)(Router&, int hour, int minute);
};
struct SemaphoreStep {
    std::string_view semaphore;
    std::string_view what;
    // Answers whether the work succeeded; one false is enough to fail the semaphore.
    bool (*run)(Router&);
};

constexpr FiveSecondStep kFiveSecondSteps[] = {
    {"dial-up link watch", [](Router&) { LiveDialupFiveSecondTick(); }},
};

constexpr MinuteStep kMinuteSteps[] = {
    {"IP cache ageing", [](Router&, int, int) { AgeLiveIpCache(); }},
    {"low disk, list digests, list confirmations", &ListMinuteTasks},
    {"send/receive schedule", [](Router&, int, int) { LiveSchedulerMinuteTick(); }},
};

// The graceful hang-up and the three store rows pass on a real answer; the others report success
// once their call returns. A store row repeats its semaphore name to tell RebuildStoreTable which
// table is meant, so both spellings in the row must be changed together.
constexpr SemaphoreStep kSemaphoreSteps[] = {
    {"USERLIST", "EVERYONE lists of all domains",
     [](Router& r) { RebuildEveryoneLists(r, kAllDomainsText); return true; }},
    {"GRPLIST.SEM", "mailing list directory", [](Router&) { ReloadMailingLists(); return true; }},
    {"SCHEDULE.SEM", "send/receive schedule", [](Router&) { ReloadLiveSchedule(); return true; }},
    {"HANGUPR.SEM", "dial-up hang-up now", [](Router&) { HangUpLiveDialupNow(); return true; }},
    {"HANGUPG.SEM", "dial-up hang-up after the sessions", [](Router&) { return HangUpLiveDialupGracefully(); }},
    {"PRIORITY.SEM", "store's priority mail", [](Router& r) { return RebuildStoreTable(r, "PRIORITY.SEM"); }},
    {"EXCPTION.SEM", "store's priority exceptions", [](Router& r) { return RebuildStoreTable(r, "EXCPTION.SEM"); }},
    {"TRANSLAT.SEM", "store's header translation", [](Router& r) { return RebuildStoreTable(r, "TRANSLAT.SEM"); }},
    {"SIFTER.SEM", "content filter rules", [](Router& r) { BuildContentFilter(r); return true; }},
};

}  // namespace

void EngineTable::FiveSecondTick(Router& router) {
    for (const FiveSecondStep& step : kFiveSecondSteps) step.run(router);
}

void EngineTable::MinuteTick(Router& router, int hour, int minute) {
    for (const MinuteStep& step : kMinuteSteps) step.run(router, hour, minute);
}

bool EngineTable::Semaphore(Router& router, std::string_view semaphore) {
    bool ok = true;
    // Each matching row runs even after a failure, because the step is called before ok is tested.
    // A name that matches no row leaves ok true.
    for (const SemaphoreStep& step : kSemaphoreSteps)
        if (EqualsNoCase(step.semaphore, semaphore)) ok = step.run(router) && ok;
    return ok;
}

}  // namespace qn
