/*
 * Turns the Router's calls into work of the modules. The methods for set-up, tear-down, ticks and
 * semaphores each walk a constant table from its first row to its last, so moving a row changes
 * the order of the work. The other methods forward to a module or put together its answers. The
 * Router is passed in at every call that acts on it, and callbacks handed to modules capture it by
 * reference, so it must outlive them.
 */
#include "server/engine/engine_table.h"

#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "server/collection/collection_run.h"
#include "server/delivery/local_delivery.h"
#include "server/queue/mail_run.h"
#include "server/imap/imap_session.h"
#include "server/pop3/pop_session.h"
#include "server/lists/everyone_list.h"
#include "server/responder/auto_responder.h"
#include "server/schedule/dialup_engine.h"
#include "server/router/list_services.h"
#include "server/prepost/prepost.h"
#include "server/config/remote_config.h"
#include "server/outbound/remote_cycle.h"
#include "server/router/router.h"
#include "server/schedule/scheduler.h"
#include "server/engine/sifter_hook.h"
#include "server/engine/store_received_tables.h"
#include "server/webcontrol/web_servers.h"
#include "server/config/config_services.h"
#include "server/sessions/session_kind.h"

namespace qn {
namespace {

// The Router's scheduler acts through the Router: its remote cycle, local
// delivery and queues, its log.
void BuildRouterScheduler(Router& r) {
    // The actions hold the Router by reference and may be called long after this function returns,
    // so the scheduler has to be released while the Router still exists; kReleaseSteps has a row
    // for that. Queue folders are asked for at each call, not fixed when the scheduler is built.
    Scheduler::Actions a;
    a.runRemoteCycle = [&r] { r.EvProcessRemoteQueue(true, true); };
    a.deliverLocalQueue = [&r] { DeliverLocalQueue(r.Delivery(), r.GetSetup().GetLocalQ(), false); };
    a.countRemote = [&r] { return CountQueue(r.Delivery(), kQueueRemote); };
    a.remoteDir = [&r] { return r.GetSetup().GetRemoteQ(); };
    a.log = [&r](std::string_view line) { r.WriteLog(line); };
    BuildScheduler(r, r.AppDir(), r.GetSetup().MainIniPath(), std::move(a));
}

// "what" names the row for the reader; the step does the work.
struct DeliveryStep {
    std::string_view what;
    // A plain function pointer, which lets the table be constexpr; a lambda in a row can therefore
    // capture nothing and gets what it needs through the Router.
    std::unique_ptr<DeliveryModule> (*make)(Router&);
};
struct QueueStep {
    std::string_view what;
    void (*run)(Router&, QueueServices&);
};
struct LocalDomainStep {
    std::string_view what;
    void (*run)(Router&, LocalDomainSource&);
};
struct RouterStep {
    std::string_view what;
    void (*run)(Router&);
};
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
    // False means the work did not succeed, and makes the answer for the whole semaphore false
    // even when its other rows succeed.
    bool (*run)(Router&);
};

// After the Router's own services of the mail run.
constexpr DeliveryStep kDeliverySteps[] = {
    {"list tables, list expansion, gateways, mail commands", &MakeListDelivery},
    {"remote queue with the mail run", [](Router& r) { return MakeScheduleDelivery(r); }},
    {"local pre-process program", [](Router& r) { return MakePrepostDelivery(r); }},
    {"auto-responders", &MakeAutoResponderDelivery},
    {"content filter", &MakeContentFilterDelivery},
};

// After the Router's own services of the queue writers.
constexpr QueueStep kQueueSteps[] = {
    {"digests, list notices, address reports", &FillListQueue},
    {"list directory and files", &FillStoreTableQueue},
};

constexpr LocalDomainStep kLocalDomainSteps[] = {
    {"mailing lists are local addresses", &FillListDomains},
};

// After the Router's own tables.
constexpr RouterStep kBuildSteps[] = {
    {"IP cache", &BuildRemoteCycleTables},
    {"EVERYONE lists, list directory", &BuildListTables},
    {"send/receive schedule", &BuildRouterScheduler},
    {"pre- and post-process programs",
     [](Router& r) { BuildPrepostRunners(r, [&r](std::string_view line) { r.WriteLog(line); }); }},
    {"dial-up engine", [](Router& r) { BuildDialup(r, r); }},
    {"content filter", &BuildContentFilter},
    {"collection journals left by a crash", &BuildCollection},
};

// After the sessions ended, before the store goes.
constexpr RouterStep kReleaseSteps[] = {
    {"dial-up engine (hangs up its own connection)", [](Router& r) { ReleaseDialup(r); }},
    {"web servers' stop mark", [](Router&) { ReleaseWebServers(); }},
    {"pre- and post-process programs", [](Router& r) { ReleasePrepostRunners(r); }},
    {"send/receive schedule", [](Router& r) { ReleaseScheduler(r); }},
    {"collection work list", [](Router&) { ReleaseCollection(); }},
};

constexpr FiveSecondStep kFiveSecondSteps[] = {
    {"dial-up link watch", [](Router& r) { DialupFiveSecondTick(r); }},
};

// Only ListMinuteTasks is handed the hour and minute; the other rows drop them and work from the
// Router alone.
constexpr MinuteStep kMinuteSteps[] = {
    {"IP cache ageing", [](Router& r, int, int) { AgeLiveIpCache(r); }},
    {"low disk, list digests, list confirmations", &ListMinuteTasks},
    {"send/receive schedule", [](Router& r, int, int) { ScheduleMinuteTick(r); }},
};

// Rows match without regard to case, so "hangupg.sem" finds its row too. HANGUPG.SEM passes on the
// module's own answer and can fail; the other rows report success once their call returns.
constexpr SemaphoreStep kSemaphoreSteps[] = {
    {"USERLIST", "EVERYONE lists of all domains",
     [](Router& r) { r.Lists().RebuildEveryone(kAllDomainsText); return true; }},
    {"GRPLIST.SEM", "mailing list directory", [](Router& r) { r.Lists().Reload(); return true; }},
    {"SCHEDULE.SEM", "send/receive schedule", [](Router& r) { ReloadSchedule(r); return true; }},
    {"HANGUPR.SEM", "dial-up hang-up now", [](Router& r) { HangUpDialupNow(r); return true; }},
    {"HANGUPG.SEM", "dial-up hang-up after the sessions", [](Router& r) { return HangUpDialupGracefully(r); }},
    {"SIFTER.SEM", "content filter rules", [](Router& r) { BuildContentFilter(r); return true; }},
};

}  // namespace

// The caller owns the modules and must keep them as long as the services they plug into:
// ContentFilterDelivery, for one, stores its own address there.
std::vector<std::unique_ptr<DeliveryModule>> EngineTable::MakeDeliveryModules(Router& router) {
    std::vector<std::unique_ptr<DeliveryModule>> modules;
    for (const DeliveryStep& step : kDeliverySteps) modules.push_back(step.make(router));
    return modules;
}

// All rows write into the same QueueServices. FillStoreTableQueue assigns its fields outright, so
// a row added after it that sets the same field would win.
void EngineTable::FillQueue(Router& router, QueueServices& queue) {
    for (const QueueStep& step : kQueueSteps) step.run(router, queue);
}

// FillListDomains wraps the test it finds in local, so whatever is to keep answering must be set
// before this call.
void EngineTable::FillLocalDomains(Router& router, LocalDomainSource& local) {
    for (const LocalDomainStep& step : kLocalDomainSteps) step.run(router, local);
}

// Steps give no result, so short of an exception a step that cannot set up its module does not
// stop the ones after it.
void EngineTable::BuildTables(Router& router) {
    for (const RouterStep& step : kBuildSteps) step.run(router);
}

// Dial-up, pre- and post-process programs and schedule go in the reverse of their build order. The
// web servers have a row only here because StartWebServers starts them, not BuildTables; the
// content filter has none because BuildContentFilter hands it to the Router.
void EngineTable::Released(Router& router) {
    for (const RouterStep& step : kReleaseSteps) step.run(router);
}

void EngineTable::FiveSecondTick(Router& router) {
    for (const FiveSecondStep& step : kFiveSecondSteps) step.run(router);
}

void EngineTable::MinuteTick(Router& router, int hour, int minute) {
    for (const MinuteStep& step : kMinuteSteps) step.run(router, hour, minute);
}

bool EngineTable::Semaphore(Router& router, std::string_view semaphore) {
    // Starting from true makes a name without a row succeed, as "NOSUCH.SEM" does.
    bool ok = true;
    // The step stands left of && so that it runs even after an earlier row failed. With two rows
    // answering false and then true, both run and the result is false; the other way round, the
    // second would be skipped.
    for (const SemaphoreStep& step : kSemaphoreSteps)
        if (EqualsNoCase(step.semaphore, semaphore)) ok = step.run(router) && ok;
    return ok;
}

// The work the Router starts, each done by the one module that owns it.

void EngineTable::ProcessRemoteQueue(Router& router, const std::string& dir, bool dial, bool preProcess,
                                     bool dequeue) {
    // The qn:: is needed: inside the class the bare name means this method, which would call
    // itself without end. The same holds for the other forwarders that share a name and parameters
    // with their module's function.
    qn::ProcessRemoteQueue(router, dir, dial, preProcess, dequeue);
}

void EngineTable::ProcessLanQueue(Router& router, const std::string& dir) { ProcessLanDomainQueue(router, dir); }

void EngineTable::StartSmtpSends(Router& router) { qn::StartSmtpSends(router, router.GetSetup().GetRemoteQ()); }

void EngineTable::StartCollection(Router& router) { qn::StartCollection(router); }

bool EngineTable::StartPopBeforeSend(Router& router) {
    // The true returned after this says only that the call was made, not how the session went.
    qn::StartPopBeforeSend(router);
    return true;
}

void EngineTable::ResetRoundfetchCount() { qn::ResetRoundfetchCount(); }

void EngineTable::SendDigests(Router& router) { router.Lists().SendDigests(); }

void EngineTable::UserDbNotice(Router& router, unsigned long code, long param) { router.Lists().AccountNotice(code); }

void EngineTable::StartWebServers(Router& router) {
    // The log callback refers to the Router, so it must not be called once the Router is gone.
    qn::StartWebServers(router.GetSetup(), [&router](std::string_view line) { router.WriteLog(line); });
}

void EngineTable::StopWebServers(Router& router) {
    qn::StopWebServers(router.GetSetup(), [&router](std::string_view line) { router.WriteLog(line); }, &router);
}

// Kinds other than POP and IMAP, SMTP included, get an empty string, so a caller has to be ready
// for one.
std::string EngineTable::LastSessionTime(int kind) const {
    if (kind == kPopServerSession) return LastPopSessionTime();
    if (kind == kImapSession) return LastImapSessionTime();
    return {};
}

std::vector<std::string> EngineTable::StatusReportExtras() const {
    // Before a first session or download the time may be empty, and the report then shows N/A. The
    // labels are padded to 29 characters so that the colons line up.
    auto or_na = [](const std::string& t) { return t.empty() ? std::string("N/A") : t; };
    return {"Last Successful POP  Session : " + or_na(LastPopSessionTime()),
            "Last Successful IMAP Session : " + or_na(LastImapSessionTime()),
            "Last QNCONFIG Download       : " + or_na(ConfigDates().lastDownload),
            "Last QNCONFIG Update         : " + or_na(ConfigDates().lastUpdate)};
}

}  // namespace qn
