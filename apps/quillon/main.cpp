// The server program: the start-up of the application object, then the
// engine (the Router with its listeners and sessions) on the message loop,
// as a program or as a service, until a stop request or EXITNOW.SEM; with a
// display and not as a service, its console too.
#include "editors/accounts/account_editors.h"
#include "editors/settings/settings_editors.h"
#include "server/console/console_entry.h"

#if defined(__SANITIZE_ADDRESS__)
// The console's GUI libraries keep caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libQt6\nleak:libfontconfig\nleak:libglib\nleak:libdbus\nleak:libX11\nleak:libxcb\nleak:libEGL\n"
           "leak:libGLX\nleak:libxkbcommon\n";
}
#endif

int main(int argc, char** argv) {
    qn::RegisterSettingsEditors();
    qn::RegisterAccountEditors();
    return qn::RunQuillon(argc, argv);
}
