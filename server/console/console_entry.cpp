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

namespace qn {

bool WantsConsole(bool asService) { return !asService && plat::ui::DisplayAvailable(); }

int RunQuillon(int argc, const char* const* argv) {
    AssembleEngine();
    Console console;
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
    return status;
}

}  // namespace qn
