/*
 * Ties the console to the server: the engine is assembled first, then a set of hooks is handed to
 * RunServer, which runs the program and supplies the exit status. The hooks share one Console on
 * RunQuillon's stack, so they must not be called after it returns.
 */
#include "server/console/console_entry.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "foundation/app.h"
#include "platform/ui/ui.h"
#include "server/console/console_view.h"
#include "server/engine/engine.h"
#include "server/engine/engine_assembly.h"
#include "server/router/router.h"

namespace qn {

bool WantsConsole(bool asService) { return !asService && plat::ui::DisplayAvailable(); }

int RunQuillon(int argc, const char* const* argv) {
    AssembleEngine();
    Console console;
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
    // With no window open the plain platform message loop runs instead, so the server works the
    // same without a display.
    shell.runLoop = [&console] { return console.IsOpen() ? console.Run() : plat::RunMessageLoop(); };
    shell.onActivate = [&console] {
        if (console.IsOpen()) console.CmTrayProperties();
    };
    shell.close = [&console] { console.Close(); };
    const int status = RunServer(argc, argv, &console, &shell);
    return status;
}

}  // namespace qn
