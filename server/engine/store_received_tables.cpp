/*
 * Gives the queue writers the mailing lists and makes list addresses count as local.
 */
#include "server/engine/store_received_tables.h"

#include <string>

#include "foundation/dates.h"
#include "server/lists/group_list.h"
#include "server/router/list_services.h"
#include "server/store/queue_writer.h"
#include "server/router/router.h"

namespace qn {

void FillStoreTableQueue(Router& r, QueueServices& q) {
    const MailingLists lists = r.Lists().Mailing();
    q.lists = lists.directory;
    q.listFiles = lists.files;
}

void FillListDomains(Router& r, LocalDomainSource& local) {
    auto other = local.isMailingList;
    // Looks up the directory at every call, so a replaced one is seen. With no directory, or a
    // negative index from FindList, the earlier test decides if there was one.
    local.isMailingList = [other, &r](const std::string& address) {
        const TGroupList* lists = r.Lists().Mailing().directory;
        return (lists && lists->FindList(address) >= 0) || (other && other(address));
    };
}

}  // namespace qn
