// Owns the typed door through which the Router runs what the engine adds to
// it: the set-up steps of the modules it does not own (the mail run's and
// the queue writers' services, the local-domain test, the run-time tables),
// their tear-down, the timed work of its five-second and minute ticks, the
// semaphore actions, the status lines of modules it does not see, and the
// work it starts in them (the remote cycle, the collection, the digests, the
// web servers, the user-database notices).
// Used by the Router; implemented by the engine's ordered table
// (server/engine/engine_table.cpp). Every call has an empty default, so a
// Router without an engine (tests) does only its own work.
// Never holds state: each module keeps its own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/delivery/delivery_services.h"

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

    // True when a file of the SMTP inbound directory is a work file that the
    // store marked as incomplete (it holds no acknowledged message) and may go
    // at start-up; empty: the Router's own test (a file without an envelope).
    virtual std::optional<bool> IsIncompleteWorkFile(const std::string& path) const { return std::nullopt; }
    // After each mail run has started (the run itself is RunMailRun).
    virtual void MailRunStarted(Router& router) {}
    // The remote cycle on a queue directory, the LAN-domain queue's sends,
    // and the remote queue's sends (WM_STARTSMTPSENDS).
    virtual void ProcessRemoteQueue(Router& router, const std::string& dir, bool dial, bool preProcess,
                                    bool dequeue) {}
    virtual void ProcessLanQueue(Router& router, const std::string& dir) {}
    virtual void StartSmtpSends(Router& router) {}
    // The remote cycle's POP collection (the domain-wide mailbox, then the
    // accounts' remote mailboxes), and the POP logon before sending (the
    // sends then wait for that session's end; false: no collection here).
    virtual void StartCollection(Router& router) {}
    virtual bool StartPopBeforeSend(Router& router) { return false; }
    // The collection frequency was chosen again: its count of remote cycles starts over.
    virtual void ResetRoundfetchCount() {}
    virtual void SendDigests(Router& router) {}   // WM_SENDDIGESTS
    // A change notice of the user database (code, parameter).
    virtual void UserDbNotice(Router& router, unsigned long code, long param) {}
    virtual void StartWebServers(Router& router) {}
    virtual void StopWebServers(Router& router) {}
};

}  // namespace qn
