// Owns the running server's mailing-list services: the list directory over
// the list files (made again at each Router set-up), the Everyone lists kept
// in step with the accounts, the list hooks of the mail run and of the SMTP
// store (expansion, decorations, digests, oversize and private-list notes),
// the gateway store, the digest schedule, the disk watch and the countdown of
// pending confirmations. Installs them through the Router's hooks, chaining
// every hook set before. Used by the program's start-up, once, before the
// engine runs. Never replaces another module's hook.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "server/lists/everyone_list.h"
#include "server/lists/notices.h"

namespace qn {

class Router;
struct DeliveryServices;
class DeliveryModule;
struct QueueServices;
class ListFiles;
class TGroupList;

struct MailingLists {
    const ListFiles* files = nullptr;
    TGroupList* directory = nullptr;
};

// The running server's list files and directory (null parts outside a Router's life).
MailingLists RouterMailingLists();
// The notice writers' services of the running server.
NoticeServices RouterNoticeServices();
// Every account of the user library, in its order (empty when it is not loaded).
std::vector<EveryoneAccount> UserLibraryAccounts();
// BuildEveryoneList for one domain, or every domain for "ALL DOMAINS".
void RebuildEveryoneLists(const Router& router, std::string_view domain);
// The minute's list work: the low-disk check, the digests due every third
// hour, the ageing of pending confirmations.
void ListMinuteTasks(Router& router, int hour, int minute);
// The list directory read again from the list files (GRPLIST.SEM).
void ReloadMailingLists();

// Lines the status report adds about sessions the router does not see
// (the POP3 and IMAP servers' last sessions); set by the program's start-up.
void SetStatusReportExtras(std::function<std::vector<std::string>()> extras);

void InstallMailingLists();

// The engine's set-up steps: the list tables (made anew, with the mail run's
// list services), the queue writers' list services, the Everyone lists and
// the list directory.
std::unique_ptr<DeliveryModule> MakeListDelivery(Router& router);
void FillListQueue(Router& router, QueueServices& queue);
void BuildListTables(Router& router);

}  // namespace qn
