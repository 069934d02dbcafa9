// Owns the collection run of the remote cycle: the start of the domain-wide
// (Sweepbox) session, of the Roundfetch sessions over the Router's work list
// (the Roundfetch file, pruned, taken entry by entry) and of the POP logon
// before sending; the engine services the collection sessions use; and the
// start-up completion of collection journals left by a crash. Installed by
// the program's entry (InstallCollection fills the Router's hooks and
// registers the session class of the three kinds). Never runs a dialogue
// itself; every session runs on its own window.
#pragma once

namespace qn {

class Router;

// Registers PopClientWnd for the kinds 2, 3 and 10 and fills the Router's
// collection hooks. Call once before the Router's set-up.
void InstallCollection();

void StartSweepboxCollection(Router& router);
void StartRoundfetchCollection(Router& router);
void StartPopBeforeSend(Router& router);

// The engine's steps: the collection's services and the completion of
// journals left by a crash at set-up; the services let go at tear-down.
void BuildCollection(Router& router);
void ReleaseCollection();

}  // namespace qn
