// Owns the run-time tables that the storing of received messages reads: the
// priority-mail rules and their exceptions, and the header translation
// table. Installs them through the Router's hooks: it fills the queue
// services (with the list directory of list_services.h and, when the Router
// has not, their local-queue run request), tells the local-domain test which
// addresses are lists, and rebuilds a table when its semaphore file appears
// (PRIORITY.SEM, EXCPTION.SEM, TRANSLAT.SEM, through the engine's table). Used by the
// program's start-up, once, before the engine runs. Never writes a file and
// never replaces a hook another module set (it chains them).
#pragma once

#include <string_view>

namespace qn {

class Router;

void InstallReceivedStoreTables();
// The table of a semaphore (PRIORITY.SEM, EXCPTION.SEM, TRANSLAT.SEM) read
// again; any other name: nothing. Answers success.
bool RebuildStoreTable(Router& router, std::string_view semaphore);

}  // namespace qn
