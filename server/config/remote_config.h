// Owns the engine's side of remote configuration: the session class of kind
// 6 (ConfigWnd) registered with the Router's session factory, each session
// given its ConfigPort (server/config/config_services.h) over the Router:
// the tables rebuilt with the actions their semaphore files run, the
// accounts reloaded, account announcements, the server switches and the
// servers' states. Used by the program's start-up, once, before the Router's
// set-up. Never keeps state of its own (the last successful SMTP session is
// the Router's inbound side's).
#pragma once

namespace qn {

class Router;

void InstallRemoteConfiguration();

// "+APPLY": every live table built anew from its file, the queue-run
// interval and the disk-check switch read again.
void ReloadRemoteConfigTables(Router& router);
// The accounts reloaded with the Everyone lists, the list directory and the
// catalog list (as USERLIST.SEM, GRPLIST.SEM and CATLIST.SEM do).
void ReloadRemoteConfigAccounts(Router& router);

}  // namespace qn
