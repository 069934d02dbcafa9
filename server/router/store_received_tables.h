// Owns the run-time tables that the storing of received messages reads: the
// priority-mail rules and their exceptions, and the header translation
// table. Installs them through the Router's hooks: it fills the queue
// services (with the list directory of list_services.h and, when the Router
// has not, their local-queue run request), tells the local-domain test which
// addresses are lists, and rebuilds a table when its semaphore file appears
// (PRIORITY.SEM, EXCPTION.SEM, TRANSLAT.SEM). Used by the
// program's start-up, once, before the engine runs. Never writes a file and
// never replaces a hook another module set (it chains them).
#pragma once

namespace qn {

void InstallReceivedStoreTables();

}  // namespace qn
