#include "server/console/console_entry.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "foundation/app.h"
#include "platform/ini.h"
#include "platform/ui/ui.h"
#include "server/console/console_model.h"
#include "server/console/console_view.h"
#include "server/engine/engine.h"
#include "server/engine/engine_assembly.h"
#include "server/router/router.h"
#include "server/router/router_hooks.h"
#include "server/config/config_services.h"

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

bool WantsConsole(bool asService) { return !asService && plat::ui::DisplayAvailable(); }

int RunQuillon(int argc, const char* const* argv) {
    AssembleEngine();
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
