// Owns the running server's mailing-list services: the list directory over
// the list files (made again at each Router set-up), the Everyone lists kept
// in step with the accounts, the list hooks of the mail run and of the SMTP
// store (expansion, decorations, digests, oversize and private-list notes),
// the gateway store, the digest schedule, the disk watch and the countdown of
// pending confirmations. `RouterLists` is the Router's (Router::Lists()); the
// editors and the console reach the lists through it. Never replaces another
// module's hook.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/lists/everyone_list.h"
#include "server/lists/group_list.h"
#include "server/lists/notices.h"
#include "server/router/disk_watch.h"

namespace qn {

class Router;
class EngineWork;
struct DeliveryServices;
class DeliveryModule;
struct QueueServices;

// The lists' state of one Router: made with it, the tables made at its
// set-up, everything let go with it.
class RouterLists {
public:
    RouterLists(Router& router, EngineWork* work);
    ~RouterLists();
    RouterLists(const RouterLists&) = delete;
    RouterLists& operator=(const RouterLists&) = delete;

    // The list files and directory (null parts before the set-up).
    MailingLists Mailing() const { return {files_.get(), lists_.get()}; }
    // The notice writers' services of this Router.
    NoticeServices Notices() const;
    // BuildEveryoneList for one domain, or every domain for "ALL DOMAINS".
    void RebuildEveryone(std::string_view domain);
    // The list directory read again from the list files (GRPLIST.SEM).
    void Reload();
    // The minute's list work: the low-disk check, the digests due every
    // third hour, the ageing of pending confirmations.
    void MinuteTasks(int hour, int minute);

    // Set-up steps: the list tables (made anew, with the mail run's list
    // services), the queue writers' list services, the Everyone lists and
    // the list directory.
    std::unique_ptr<DeliveryModule> MakeDelivery();
    void FillQueue(QueueServices& queue);
    void BuildTables();
    // The user library's account notices and the digests sent on request.
    void AccountNotice(unsigned long code);
    void SendDigests();

private:
    void MakeTables();
    std::string Resolve(std::string_view address) const;
    void Log(std::string_view text) const;
    std::vector<std::string> StatusLines() const;

    Router& router_;
    EngineWork* work_;
    std::unique_ptr<ListFiles> files_;
    std::unique_ptr<TGroupList> lists_;
    DiskWatchState disk_;
    int digestHour_ = -1;
};

// Every account of the user library, in its order (empty when it is not loaded).
std::vector<EveryoneAccount> UserLibraryAccounts();

// The engine's table rows (they go to the Router's lists).
std::unique_ptr<DeliveryModule> MakeListDelivery(Router& router);
void FillListQueue(Router& router, QueueServices& queue);
void BuildListTables(Router& router);
void ListMinuteTasks(Router& router, int hour, int minute);

}  // namespace qn
