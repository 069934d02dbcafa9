#include "server/console/console_entry.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "foundation/app.h"
#include "platform/ini.h"
#include "platform/ui/ui.h"
#include "server/collection/collection_run.h"
#include "server/console/console_model.h"
#include "server/console/console_view.h"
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
#include "server/router/router.h"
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
        const ConfigServices& h = ConfigHooks();
        return std::vector<std::string>{
            "Last Successful POP  Session : " + or_na(LastPopSessionTime()),
            "Last Successful SMTP Session : " + or_na(h.lastSmtpSession ? h.lastSmtpSession() : std::string()),
            "Last Successful IMAP Session : " + or_na(LastImapSessionTime()),
            "Last QNCONFIG Download       : " + or_na(ConfigDates().lastDownload),
            "Last QNCONFIG Update         : " + or_na(ConfigDates().lastUpdate)};
    });
    InstallReceivedStoreTables();
    InstallContentFilter();
    InstallCollection();
    InstallRemoteConfiguration();
    ConfigHooks().lastPopSession = [] { return LastPopSessionTime(); };
    ConfigHooks().lastImapSession = [] { return LastImapSessionTime(); };
}

bool WantsConsole(bool asService) { return !asService && plat::ui::DisplayAvailable(); }

int RunQuillon(int argc, const char* const* argv) {
    RegisterProtocolSessions();
    Console console;
    ConfigHooks().statusLines = [&console] { return RemoteStatusLines(console); };
    // The status pane's start-up step, with or without windows: the mailbox
    // locks of every account go before anything serves a mailbox.
    auto previousTables = Hooks().buildTables;
    Hooks().buildTables = [&console, previousTables](Router& r) {
        if (previousTables) previousTables(r);
        std::string limit = plat::IniGetString(Startup().MainIniPath, "Special", "MaxAccountsInListbox", "250");
        console.Status().LoadAccountList(true, std::atoi(limit.c_str()));
    };
    ServerShell shell;
    shell.open = [&console] {
        if (!WantsConsole(Startup().AsService)) return;
        std::string why;
        if (!console.Open(why)) std::fprintf(stderr, "Quillon runs without its console: %s\n", why.c_str());
    };
    shell.attach = [&console](Router& r) {
        if (console.IsOpen()) {
            console.Attach(r);
            r.WriteLog("[INIT] Console opened");
        }
    };
    shell.runLoop = [&console] { return console.IsOpen() ? console.Run() : plat::RunMessageLoop(); };
    shell.onActivate = [&console] {
        if (console.IsOpen()) console.CmTrayProperties();
    };
    shell.close = [&console] { console.Close(); };
    const int status = RunServer(argc, argv, &console, &shell);
    ConfigHooks().statusLines = {};
    return status;
}

}  // namespace qn
