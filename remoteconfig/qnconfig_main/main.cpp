// QNConfig: the remote configuration client. Takes its program directory
// from its own path, keeps the work copy in QNCFGWRK there and runs the
// application window until it is closed.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/files.h"
#include "platform/registry.h"
#include "platform/ui/ui.h"
#include "remoteconfig/remote_config_app.h"
#include "remoteconfig/workcopy/work_copy.h"

namespace {

namespace ui = plat::ui;

std::string ProgramDir() {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "./";
    std::string p(path, static_cast<std::size_t>(n));
    return p.substr(0, p.rfind('/') + 1);
}

}  // namespace

int main() {
    const std::string programDir = ProgramDir();
    plat::RegistrySet(std::string(qn::rc::kRegistryKey) + "\\", plat::kAppPathValue, programDir);
    std::string why;
    const bool windows = ui::LoadToolkit("", why);
    const std::string workDir = programDir + std::string(qn::kWorkDirName);
    // Its file names show list addresses: for this user alone.
    ::mkdir(workDir.c_str(), 0700);
    if (plat::IsPlainDir(workDir)) ::chmod(workDir.c_str(), 0700);
    if (!plat::DirExistsAt(workDir)) {
        const std::string text = "Could not create working directory: " + workDir;
        if (windows) ui::Tk().MessageBox(nullptr, text, ui::kErrorCaption, ui::MbOk | ui::MbWarning);
        else std::fprintf(stderr, "%s\n", text.c_str());
        return 1;
    }
    if (!windows) {
        std::fprintf(stderr, "QNConfig needs a display: %s\n", why.c_str());
        return 1;
    }
    int result = 0;
    {
        qn::rc::PaneOptions options;
        options.programDir = programDir;
        qn::rc::RemoteConfigApp app(options);
        app.InitMainWindow();
        result = app.Run();
    }
    ui::UnloadToolkit();
    return result;
}
