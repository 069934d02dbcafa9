// Owns the small interfaces through which the store of received messages
// (queue_writer.h, store_received.h) reaches the engine around it: address
// look-ups, queue runs, the lists' notices, the server log, the handing
// session's lines and a caller's staging. The Router and RouterInbound
// implement the engine's, the lists module its notices, tests tiny fakes.
// Every verb does nothing (or answers "none") by default, so an
// implementation overrides only what it offers; a null pointer in
// QueueServices means the part is absent. Never holds state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qn {

// The engine's answers about addresses (the Router's live tables).
class AddressLookup {
public:
    virtual ~AddressLookup() = default;
    // The address an alias stands for (the address itself when none).
    virtual std::string ResolveAlias(std::string_view address) const { return std::string(address); }
    virtual bool IsGatewayDomain(std::string_view domain) const { return false; }
    // GetDomainIp of a domain ("" when none).
    virtual std::string DomainIp(std::string_view domain) const { return {}; }
    // An account's full name (nullopt: none known).
    virtual std::optional<std::string> AccountFullName(std::string_view address) const { return std::nullopt; }
};

// The queue runs the store asks for (the Router's).
class QueueRuns {
public:
    virtual ~QueueRuns() = default;
    // A run of every queue (as PROCNOW.SEM).
    virtual void RequestQueueRun() {}
    // A local-queue run (WM_PROCESSLOCALQ). The store asks for it once a
    // message's local-queue files are on disk, when [Advanced] ProcLQAfterSmtp
    // is on: the run the session posts at its end may come before the commit.
    virtual void RequestLocalQueueRun() {}
    // The local-queue files a store has just made, passed over at once
    // without the rest of the queue; by default a local-queue run.
    virtual void DeliverStoredFiles(const std::vector<std::string>& paths) { RequestLocalQueueRun(); }
};

// What the lists send on the store's behalf.
class StoreNotices {
public:
    virtual ~StoreNotices() = default;
    // A digest recipient's entry form: the message joins the list's digest.
    virtual void AddToDigest(const std::string& form, const std::string& workFile) {}
    virtual void ListTooBig(const std::string& noteTo, const std::string& list, const std::string& badFile, long size,
                            long max) {}
    virtual void PrivateList(const std::string& sender, const std::string& list) {}
    // "GetAddress@" mail: the logon and password come from its subject (never logged).
    virtual void IpAddressReport(const std::string& logon, const std::string& password, const std::string& reply) {}
};

// The server log and the count of received messages (the engine's).
class ReceptionLog {
public:
    virtual ~ReceptionLog() = default;
    virtual void Log(std::string_view line) {}
    virtual void CountReceived() {}
};

// The lines of whoever hands the message over (a session): its transcript,
// and its summary in summarised log mode.
class SessionLines {
public:
    virtual ~SessionLines() = default;
    virtual void Transcript(std::string_view line) {}
    // False: not taken (the line goes to the server log instead).
    virtual bool Summary(std::string_view line) { return false; }
};

// A caller that commits a message's copies itself, all in one step (mail
// collection): the store hands each written temp file and its final name
// here (a route slip first, as a temp of its own) instead of committing it,
// and leaves the work file alone.
class QueueStaging {
public:
    virtual ~QueueStaging() = default;
    virtual void Stage(const std::string& temp, const std::string& final) = 0;
};

}  // namespace qn
