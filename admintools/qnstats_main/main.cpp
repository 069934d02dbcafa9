// QNStats: the queue, log, user and configuration-report manager. Arguments:
// a queue number (1..8), "/L" or "/LN" with a log file and an output file for
// the batch mode, "/A" to append, "--app-dir DIR" for the server's
// application directory. Reads the server's files in place; never talks to
// the running server.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "admintools/qnstats_core/log_parser.h"
#include "admintools/qnstats_core/qnstats_app.h"
#include "admintools/qnstats_core/qnstats_text.h"
#include "admintools/qnstats_win/qnstats_window.h"
#include "foundation/codecs.h"
#include "foundation/setup.h"
#include "platform/files.h"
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

namespace ui = plat::ui;
using namespace qn::stats;

// The window class a second start looks the sheet up by.
constexpr const char* kDialogClass = "#32770";

std::string OwnPath(const char* argv0) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string(argv0);
}

bool HasMainIni(const std::string& dir) {
    return plat::FileExistsAt(PathsFor(dir, "").mainIni);
}

// The server's application directory, asked for when its settings are not found.
std::string FindAppDir(const std::string& options, const StatsCommandLine& cmd, const std::string& program) {
    std::string def = std::getenv("QUILLON_HOME") ? std::getenv("QUILLON_HOME") : plat::DirOf(program);
    std::string dir = cmd.appDir.empty() ? Option(options, "Quillon", "AppDir", def.c_str()) : cmd.appDir;
    AppendIfMissing(dir, '/');
    if (HasMainIni(dir)) return dir;
    auto chosen = ui::Tk().FolderName(nullptr, "Find Quillon's APP directory:", dir);
    if (chosen && !chosen->empty()) {
        std::string c = *chosen;
        AppendIfMissing(c, '/');
        if (HasMainIni(c)) return c;
    }
    ui::Tk().MessageBox(nullptr, "Could not find Quillon.INI  \n", "Error", ui::MbOk | ui::MbError);
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    const std::string program = OwnPath(argv[0]);
    const std::string options = OptionsFileFor(program);
    const StatsCommandLine cmd = ParseStatsCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    // The batch mode needs no windows; only a failure opens them on the log page.
    if (cmd.logMode && !cmd.logFile.empty() && !cmd.outputFile.empty()) {
        switch (WriteLogReport(cmd.logFile, cmd.outputFile, cmd.logMode == 1, cmd.append, ReadLogOptions(options))) {
        case LogReport::Written: return 0;
        case LogReport::NotWritten:
            // Nothing a window could add: the output is what the caller asked for.
            std::cerr << "qnstats: could not write " << cmd.outputFile << "\n";
            return 1;
        case LogReport::NoLog: break;
        }
    }
    std::string why;
    if (!ui::LoadToolkit("", why)) {
        std::cerr << "qnstats: no windows (" << why << ")\n";
        return 1;
    }
    plat::MessageLoop& loop = plat::MessageLoop::Current();
    ui::Tk().AttachLoop(loop.EpollFd(), [&loop] { return loop.RunOnce(0); });
    int result = 0;
    do {
        const std::string appDir = FindAppDir(options, cmd, program);
        if (appDir.empty()) break;
        const StatsPaths paths = PathsFor(appDir, options);
        plat::NamedMutex single;
        const bool oneOnly = OptionYes(options, "Special", "OnlyOneInstance", "No");
        plat::IniWriteString(options, "Special", "OnlyOneInstance", oneOnly ? "Yes" : "No");
        if (oneOnly && plat::MakeRuntimeFolder(appDir) &&
            single.Create(plat::RuntimeFolder(appDir), kSheetCaption) && !single.Lock(0)) {
            // The running copy keeps the field and comes to the front.
            ui::BringInstanceForward(appDir, kDialogClass, kSheetCaption);
            break;
        }
        plat::IniWriteString(options, "Quillon", "AppDir", appDir);
        WriteBackOptions(options);
        // Stored messages are enciphered with the installation's key.
        std::string keyFile = qn::ReadSetting(paths.mainIni, qn::setting::kScrambleKeyFile, 260);
        if (!keyFile.empty() && !qn::LoadScrambleKeyFile(plat::ResolveNoCase(keyFile[0] == '/' ? keyFile : appDir + keyFile)))
            std::cerr << "qnstats: the key file cannot be read; enciphered messages will not read\n";
        StatsApp app(paths, cmd);
        app.Create();
        if (app.RunBatch()) break;
        std::optional<ui::InstancePresence> presence;
        if (oneOnly) presence.emplace(appDir, kDialogClass, kSheetCaption, *app.Sheet());
        app.Run();
    } while (false);
    ui::Tk().AttachLoop(-1, {});
    ui::UnloadToolkit();
    return result;
}
