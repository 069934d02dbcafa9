/*
 * Hands the mailing lists' directory and files to the queue services, and wraps the local-domain
 * test so that addresses found in the directory also count as lists.
 */
#include "server/router/store_received_tables.h"

#include <string>

#include "foundation/dates.h"
#include "server/lists/group_list.h"
#include "server/router/list_services.h"
#include "server/router/queue_writer.h"

namespace qn {

void FillStoreTableQueue(Router&, QueueServices& q) {
    const MailingLists lists = RouterMailingLists();
    q.lists = lists.directory;
    q.listFiles = lists.files;
}

void FillListDomains(Router&, LocalDomainSource& local) {
    auto other = local.isMailingList;
    local.isMailingList = [other](const std::string& address) {
        // Looked up at each call, not captured; index 0 is a hit.
        const TGroupList* lists = RouterMailingLists().directory;
        return (lists && lists->FindList(address) >= 0) || (other && other(address));
    };
}

}  // namespace qn
