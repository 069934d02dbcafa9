// Owns the run-time tables that the storing of received messages reads: the
// priority-mail rules and their exceptions, and the header translation
// table. The engine's table runs its steps: it fills the queue
// services (with the list directory of list_services.h and, when the Router
// has not, their local-queue run request), tells the local-domain test which
// addresses are lists, and rebuilds a table when its semaphore file appears
// (PRIORITY.SEM, EXCPTION.SEM, TRANSLAT.SEM, through the engine's table). Used by the
// engine's table. Never writes a file.
#pragma once

#include <string_view>

namespace qn {

class Router;
struct QueueServices;
struct LocalDomainSource;

// The engine's set-up steps: the queue writers' lists and tables, and the
// local-domain test's answer for list addresses.
void FillStoreTableQueue(Router& router, QueueServices& queue);
void FillListDomains(Router& router, LocalDomainSource& local);
// The table of a semaphore (PRIORITY.SEM, EXCPTION.SEM, TRANSLAT.SEM) read
// again; any other name: nothing. Answers success.
bool RebuildStoreTable(Router& router, std::string_view semaphore);

}  // namespace qn
