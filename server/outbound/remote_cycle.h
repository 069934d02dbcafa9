// Owns the remote cycle: the start of outbound SMTP sessions on the remote,
// retry and LAN-domain queues (one session per free slot, each taking files
// from the shared queue list), the dequeue signal to a relay host, the
// IP-cache upkeep of the cycle and of the minute tick, and the glue that
// gives the outbound sessions the Router's tables and the notice spooler.
// Used by the Router through the engine's table (EngineWork); InstallRemoteCycle
// registers the outbound session classes. Never sends mail itself and never
// dials: without a dial-up service the cycle goes straight to its sends.
#pragma once

#include <string>

namespace qn {

class Router;

// Registers the outbound session classes, each session given its
// OutboundPort over the Router. Call once before the Router's set-up.
void InstallRemoteCycle();

void ProcessRemoteQueue(Router& router, const std::string& dir, bool dial, bool preProcess, bool dequeue);
// Outbound sessions up to [Sessions] MaxOutboundSmtp on dir; answers the number started.
int StartSmtpSends(Router& router, const std::string& dir);
void ProcessLanDomainQueue(Router& router, const std::string& dir);
void StartDequeueSignal(Router& router);
// Loads the live IP cache and the no-cache list again from their files.
void ReloadIpCache(Router& router);
// The engine's set-up step: the live IP cache.
void BuildRemoteCycleTables(Router& router);
// The minute's ageing of the live IP cache (its file follows).
void AgeLiveIpCache(Router& router);

// How many new sessions a start may make: max minus running, never below 0.
int FreeSessionSlots(int max, int running);

}  // namespace qn
