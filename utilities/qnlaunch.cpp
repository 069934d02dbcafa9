#include "utilities/qnlaunch.h"

#include <chrono>
#include <thread>

#include "foundation/app.h"
#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/process.h"
#include "platform/service.h"
#include "platform/window.h"
#include "platform/xwindow.h"
#include "server/webcontrol/web_servers.h"

namespace qn::util {

namespace {

constexpr std::string_view kRefreshSemName = "RebootQN.sem";
constexpr std::string_view kServerProgram = "Quillon";
constexpr const char* kServiceManager = "systemctl";
constexpr std::size_t kServiceNameReadSize = 256;   // up to 255 characters
constexpr std::size_t kYesNoReadSize = 8;

// A Yes/No value: true when it starts with '1', 'T', 'Y', 't' or 'y'.
bool ReadBool(const std::string& ini, const SettingKey& flag) {
    const std::string v = ReadSetting(ini, flag, kYesNoReadSize);
    return !v.empty() && std::string_view("1TYty").find(v[0]) != std::string_view::npos;
}

// Waits at most ms for gone() to answer true.
template <typename Pred>
bool WaitFor(Pred gone, int ms, int pollMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (gone()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
}

// "systemctl <verb> <unit>", waited for at most timeoutMs.
void ServiceCommand(const char* verb, const std::string& serviceName, int timeoutMs) {
    plat::ProcessOptions o;
    o.in = o.out = o.err = plat::StdStream::Null;
    plat::Process p;
    if (!p.Start({kServiceManager, verb, plat::UnitFileName(serviceName)}, o)) return;
    if (!p.Wait(timeoutMs)) p.Kill();
}

// Posts msg to window w and waits for the window to go.
bool CloseWindow(const std::string& appDir, plat::XHWND w, unsigned msg, plat::WPARAM wParam, const LaunchTiming& t) {
    if (!plat::PostTopLevelMessage(appDir, w, msg, wParam)) return !plat::IsTopLevelWindow(appDir, w);
    return WaitFor([&] { return !plat::IsTopLevelWindow(appDir, w); }, t.stopWaitMs, t.pollMs);
}

void CloseWebServer(const std::string& appDir, const char* title, const LaunchTiming& t) {
    const plat::XHWND w = plat::FindTopLevelWindow(appDir, kWebServerClass, title);
    if (w) CloseWindow(appDir, w, plat::WM_CLOSE, 0, t);
}

}  // namespace

LaunchAction ParseLaunchAction(const std::vector<std::string>& args) {
    if (args.empty()) return LaunchAction::Start;
    if (ContainsNoCase(args[0], "refresh")) return LaunchAction::Refresh;
    if (ContainsNoCase(args[0], "stop")) return LaunchAction::Stop;
    return LaunchAction::Start;
}

LaunchSettings ReadLaunchSettings(const std::string& mainIni) {
    LaunchSettings s;
    s.asService = ReadBool(mainIni, setting::kServiceStartedAsService);
    s.serviceName = ReadSetting(mainIni, setting::kServiceName, kServiceNameReadSize);
    s.usePro = ReadBool(mainIni, setting::kTWServerUseTidewellPro);
    s.shutdownPro = ReadBool(mainIni, setting::kTWServerShutDownPro);
    return s;
}

bool RefreshServer(const std::string& appDir) {
    if (plat::FindNoCase(appDir, kRefreshSemName)) return false;
    return plat::CreateExclusive(appDir + std::string(kRefreshSemName), {}, 0600);
}

void StartServer(const std::string& appDir, const LaunchSettings& settings, const LaunchTiming& t) {
    if (settings.asService) {
        ServiceCommand("start", settings.serviceName, t.serviceCommandMs);
        return;
    }
    const std::optional<std::string> program = plat::FindNoCase(appDir, kServerProgram);
    if (!program || !plat::FileExistsAt(*program)) return;
    // The server runs on its own: no terminal, its own process group, not waited for
    // beyond the moment its window shows (or it ends, a second instance does).
    plat::ProcessOptions o;
    o.in = o.out = o.err = plat::StdStream::Null;
    o.ownGroup = true;
    plat::Process server;
    if (!server.Start({*program, std::string(kAppDirOption), appDir}, o)) return;
    WaitFor(
        [&] {
            return plat::FindTopLevelWindow(appDir, kMainWindowClass, kMainWindowTitlePrefix) != 0 ||
                   server.Wait(0);
        },
        t.startWaitMs, t.pollMs);
}

void StopServer(const std::string& appDir, const LaunchSettings& settings, const LaunchTiming& t) {
    if (settings.asService) {
        // The service's own shutdown closes the web servers.
        ServiceCommand("stop", settings.serviceName, t.serviceCommandMs);
        return;
    }
    // Only the first server window found gets the command; a server that
    // does not go after it is asked to close.
    const plat::XHWND server = plat::FindTopLevelWindow(appDir, kMainWindowClass, kMainWindowTitlePrefix);
    if (server && !CloseWindow(appDir, server, kMainWindowCommand, kShutdownCommand, t))
        CloseWindow(appDir, server, plat::WM_CLOSE, 0, t);
    CloseWebServer(appDir, settings.usePro && settings.shutdownPro ? kTidewellProTitle : kTidewellStandardTitle, t);
    CloseWebServer(appDir, kHelmsiteTitle, t);
}

int QNLaunchMain(const std::vector<std::string>& args, const std::string& appDir, const LaunchTiming& timing) {
    const LaunchAction action = ParseLaunchAction(args);
    // A refresh reads no settings.
    if (action == LaunchAction::Refresh) {
        RefreshServer(appDir);
        return 0;
    }
    const LaunchSettings settings = ReadLaunchSettings(plat::ResolveNoCase(appDir + "QUILLON.INI"));
    if (action == LaunchAction::Stop)
        StopServer(appDir, settings, timing);
    else
        StartServer(appDir, settings, timing);
    return 0;
}

}  // namespace qn::util
