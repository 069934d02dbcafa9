// Owns the collection run of the remote cycle: the start of the domain-wide
// (Sweepbox) session, of the Roundfetch sessions over the Router's work list
// (the Roundfetch file, pruned, taken entry by entry) and of the POP logon
// before sending; what the collection sessions are given of the engine
// (CollectionPort); and the start-up completion of collection journals left
// by a crash. Installed by the engine's assembly (InstallCollection registers
// the session class of the three kinds); run by the engine's table. Never
// runs a dialogue itself; every session runs on its own window.
#pragma once

namespace qn {

class Router;

// Registers PopClientWnd for the kinds 2, 3 and 10. Call once before the
// Router's set-up.
void InstallCollection();

// The remote cycle's collection: the domain-wide mailbox, then (while
// Roundfetch runs) the accounts' remote mailboxes.
void StartCollection(Router& router);
// The collection frequency was chosen again: its count of remote cycles starts over.
void ResetRoundfetchCount();
void StartSweepboxCollection(Router& router);
void StartRoundfetchCollection(Router& router);
void StartPopBeforeSend(Router& router);

// The engine's steps: the completion of journals left by a crash at set-up;
// the work list emptied at tear-down.
void BuildCollection(Router& router);
void ReleaseCollection();

}  // namespace qn
