// Owns the typed door through which the Router runs what the engine adds to
// it: the set-up steps of the modules it does not own (the mail run's and
// the queue writers' services, the local-domain test, the run-time tables),
// their tear-down, the timed work of its five-second and minute ticks and
// the semaphore actions, and the status lines of modules it does not see.
// Used by the Router; implemented by the engine's ordered table
// (server/engine/engine_work.cpp). Every call has an empty default, so a
// Router without an engine (tests) does only its own work.
// Never holds state: each module keeps its own.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/router/delivery_services.h"

namespace qn {

class Router;
struct QueueServices;
struct LocalDomainSource;

class EngineWork {
public:
    virtual ~EngineWork() = default;
    // Set-up, each after the Router filled or built its own part.
    virtual std::vector<std::unique_ptr<DeliveryModule>> MakeDeliveryModules(Router& router) { return {}; }
    virtual void FillQueue(Router& router, QueueServices& queue) {}
    virtual void FillLocalDomains(Router& router, LocalDomainSource& local) {}
    virtual void BuildTables(Router& router) {}
    // Tear-down, after the sessions ended and before the store goes.
    virtual void Released(Router& router) {}
    // After the Router's own five-second work, before the semaphore poll.
    virtual void FiveSecondTick(Router& router) {}
    // After the Router's own minute work (local time of the tick).
    virtual void MinuteTick(Router& router, int hour, int minute) {}
    // A semaphore file, or USERLIST after the account list was read again:
    // answers success (true when nothing in the table acts on it).
    virtual bool Semaphore(Router& router, std::string_view semaphore) { return true; }
    // Lines the status report adds about what the Router does not see (the
    // POP3 and IMAP servers' and remote configuration's last sessions).
    virtual std::vector<std::string> StatusReportExtras() const { return {}; }
    // The last successful session of a server the Router does not see
    // (session kind; an RFC 822 date, "" before one or for another kind).
    virtual std::string LastSessionTime(int kind) const { return {}; }
};

}  // namespace qn
