// Sifter: the content-filter rule editor. Arguments: the rule file, then
// "/M" for the remote configuration's work copy. Exit status 1 when the
// rules were saved and the server told (SIFTER.SEM), 2 when no window could
// open (the reason on the error output), 0 otherwise.
#include <unistd.h>

#include <climits>
#include <iostream>
#include <string>

#include "filtereditor/sifter_dialogs.h"
#include "foundation/setup.h"
#include "platform/ini.h"
#include "platform/mutex.h"
#include "platform/ui/instance_presence.h"
#include "platform/ui/ui.h"
#include "platform/window.h"

#if defined(__SANITIZE_ADDRESS__)
// The GUI libraries keep caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libQt6\nleak:libfontconfig\nleak:libglib\nleak:libdbus\nleak:libX11\nleak:libxcb\nleak:libEGL\n"
           "leak:libGLX\nleak:libxkbcommon\n";
}
#endif

namespace {

std::string OwnPath(const char* argv0) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string(argv0);
}

}  // namespace

int main(int argc, char** argv) {
    std::string line;
    for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
    qn::SifterContext ctx;
    ctx.paths = qn::SifterPathsFrom(line, OwnPath(argv[0]));
    ctx.domain = qn::ReadSetting(ctx.paths.mainIni, qn::setting::kDomainName, 100);

    // One editor at a time.
    plat::NamedMutex single;
    if (plat::MakeRuntimeFolder(ctx.paths.ruleDir) &&
        single.Create(plat::RuntimeFolder(ctx.paths.ruleDir), "Quillon's Content Filter") && !single.Lock(0)) {
        if (!plat::ui::BringInstanceForward(ctx.paths.ruleDir, qn::kSifterWindowClass, qn::kSifterCaption))
            std::cerr << "sifter: the content filter editor is running already\n";
        return 0;
    }
    std::string why;
    if (!plat::ui::LoadToolkit("", why)) {
        std::cerr << "sifter: no windows (" << why << ")\n";
        return 2;
    }
    int result = 0;
    {
        qn::RuleListDialog dialog(ctx);
        // The platform loop runs inside the dialog's, for the second start's call.
        plat::MessageLoop& loop = plat::MessageLoop::Current();
        plat::ui::Tk().AttachLoop(loop.EpollFd(), [&loop] { return loop.RunOnce(0); });
        plat::ui::InstancePresence presence(ctx.paths.ruleDir, qn::kSifterWindowClass, qn::kSifterCaption,
                                           dialog.Window());
        result = dialog.Run() == plat::ui::IDOK ? 1 : 0;
        plat::ui::Tk().AttachLoop(-1, {});
    }
    plat::ui::UnloadToolkit();
    return result;
}
