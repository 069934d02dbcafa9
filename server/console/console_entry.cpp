#include "server/console/console_entry.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "server/console/console_model.h"
#include "server/popimap/collection_run.h"
#include "server/popimap/imap_session.h"
#include "server/popimap/imap_wnd.h"
#include "server/popimap/pop_session.h"
#include "server/popimap/pop_wnd.h"
#include "server/router/auto_responder.h"
#include "server/router/dialup_engine.h"
#include "server/router/engine.h"
#include "server/router/list_services.h"
#include "server/router/remote_config.h"
#include "server/router/remote_cycle.h"
#include "server/router/prepost.h"
#include "server/router/router_hooks.h"
#include "server/router/web_servers.h"
#include "server/router/scheduler.h"
#include "server/router/sifter_hook.h"
#include "server/router/store_received_tables.h"
#include "server/sessions/config_services.h"
#include "server/sessions/smtp_wnd.h"

namespace qn {
namespace {

// A remote administrator's status report: the console's statistics, the
// uptime of its status bar and its queue lines.
std::vector<std::string> RemoteStatusLines(const ConsoleModel& console) {
    const std::vector<std::string> tree = console.StatusTree();
    std::vector<std::string> lines(tree.begin(), tree.begin() + std::min<std::size_t>(5, tree.size()));
    lines.push_back(console.Bar().uptime);
    if (tree.size() > 6) lines.insert(lines.end(), tree.begin() + 6, tree.end());
    return lines;
}

}  // namespace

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
    InstallRemoteConfiguration();
    ConfigHooks().lastPopSession = [] { return LastPopSessionTime(); };
    ConfigHooks().lastImapSession = [] { return LastImapSessionTime(); };
}

int RunQuillon(int argc, const char* const* argv) {
    RegisterProtocolSessions();
    ConsoleModel console;
    ConfigHooks().statusLines = [&console] { return RemoteStatusLines(console); };
    const int status = RunServer(argc, argv, &console);
    ConfigHooks().statusLines = {};
    return status;
}

}  // namespace qn
