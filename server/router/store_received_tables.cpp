#include "server/router/store_received_tables.h"

#include <memory>
#include <string>
#include <string_view>

#include "foundation/dates.h"
#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "platform/window.h"
#include "server/lists/group_list.h"
#include "server/lists/list_file.h"
#include "server/router/aliases.h"
#include "server/router/header_translation.h"
#include "server/router/list_services.h"
#include "server/router/priority_mail.h"
#include "server/router/queue_writer.h"
#include "server/router/router.h"
#include "server/router/router_hooks.h"
#include "server/sessions/session_kind.h"

namespace qn {
namespace {

// One set per process: the Router's queue services point into it, so a
// rebuild assigns in place and the pointers stay valid. The list directory
// is the list services' (list_services.h).
struct StoreTables {
    PriorityMailPacket priority;
    ExceptionPacket exceptions;
    TranslationPacket translation;
};

StoreTables& Tables() {
    static StoreTables tables;
    return tables;
}

void LoadTables(const Setup& setup) {
    StoreTables& t = Tables();
    t.priority = PriorityMailPacket::Load(setup);
    t.exceptions = ExceptionPacket::Load(setup);
    t.translation = TranslationPacket::Load(setup);
}

}  // namespace

bool RebuildStoreTable(Router& r, std::string_view semaphore) {
    StoreTables& t = Tables();
    const Setup& setup = r.GetSetup();
    if (EqualsNoCase(semaphore, "PRIORITY.SEM")) {
        t.priority = PriorityMailPacket::Load(setup);
    } else if (EqualsNoCase(semaphore, "EXCPTION.SEM")) {
        t.exceptions = ExceptionPacket::Load(setup);
    } else if (EqualsNoCase(semaphore, "TRANSLAT.SEM")) {
        t.translation = TranslationPacket::Load(setup);
    }
    return true;
}

void FillStoreTableQueue(Router& r, QueueServices& q) {
    LoadTables(r.GetSetup());
    StoreTables& t = Tables();
    const MailingLists lists = RouterMailingLists();
    q.lists = lists.directory;
    q.listFiles = lists.files;
    q.priority = &t.priority;
    q.priorityExceptions = &t.exceptions;
    q.translation = &t.translation;
    if (!q.requestLocalQueueRun)
        q.requestLocalQueueRun = [&r] { plat::PostMessage(r.Handle(), WM_PROCESSLOCALQ, 0, 0); };
}

void FillListDomains(Router&, LocalDomainSource& local) {
    auto other = local.isMailingList;
    local.isMailingList = [other](const std::string& address) {
        const TGroupList* lists = RouterMailingLists().directory;
        return (lists && lists->FindList(address) >= 0) || (other && other(address));
    };
}

}  // namespace qn
