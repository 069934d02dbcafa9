// Owns the engine's set-up steps that give the storing of received messages
// the mailing lists: the queue services get the list directory and files of
// list_services.h, and the local-domain test answers for list addresses. The
// priority-mail rules, their exceptions and the header translation table are
// the Router's (rebuilt in place on their semaphore files). Used by the
// engine's table. Never writes a file.
#pragma once

namespace qn {

class Router;
struct QueueServices;
struct LocalDomainSource;

// The engine's set-up steps: the queue writers' lists, and the local-domain
// test's answer for list addresses.
void FillStoreTableQueue(Router& router, QueueServices& queue);
void FillListDomains(Router& router, LocalDomainSource& local);

}  // namespace qn
