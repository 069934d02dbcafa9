#include "server/console/console_entry.h"

#include <memory>

#include "server/console/console_model.h"
#include "server/popimap/collection_run.h"
#include "server/popimap/imap_wnd.h"
#include "server/popimap/imap_session.h"
#include "server/popimap/pop_session.h"
#include "server/popimap/pop_wnd.h"
#include "server/router/auto_responder.h"
#include "server/router/dialup_engine.h"
#include "server/router/engine.h"
#include "server/router/list_services.h"
#include "server/router/remote_cycle.h"
#include "server/router/prepost.h"
#include "server/router/router_hooks.h"
#include "server/router/web_servers.h"
#include "server/router/scheduler.h"
#include "server/router/sifter_hook.h"
#include "server/router/store_received_tables.h"
#include "server/sessions/smtp_wnd.h"

namespace qn {

void RegisterProtocolSessions() {
    RegisterSessionFactory(kSmtpInboundSession,
                           [](int number, int kind) { return std::make_unique<SmtpWnd>(number, kind); });
    RegisterSessionFactory(kPopServerSession, MakePopSession);
    RegisterSessionFactory(kImapSession, MakeImapSession);
    InstallRemoteCycle();
    InstallMailingLists();
    InstallScheduler();
    InstallPrepostPrograms();
    InstallAutoResponders();
    InstallWebServers();
    InstallDialup();
    SetStatusReportExtras([] {
        auto or_na = [](const std::string& t) { return t.empty() ? std::string("N/A") : t; };
        return std::vector<std::string>{"Last Successful POP  Session : " + or_na(LastPopSessionTime()),
                                        "Last Successful IMAP Session : " + or_na(LastImapSessionTime())};
    });
    InstallReceivedStoreTables();
    InstallContentFilter();
    InstallCollection();
}

int RunQuillon(int argc, const char* const* argv) {
    RegisterProtocolSessions();
    ConsoleModel console;
    return RunServer(argc, argv, &console);
}

}  // namespace qn
