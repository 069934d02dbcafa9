/*
 * Runs the server process from its command line. A request to install or remove the service is
 * carried out first and ends the run; otherwise RunServer fills an AppHooks with lambdas and
 * passes it to AppMain. The lambdas share one router pointer, which is null until buildEngine sets
 * it and again after destroyEngine, so the other hooks test it first. They capture locals of
 * RunServer by reference and must not be called after it returns.
 */
#include "server/engine/engine.h"

#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "foundation/setup.h"
#include "foundation/app.h"
#include "platform/ini.h"
#include "platform/service.h"
#include "server/engine/engine_table.h"
#include "server/router/router.h"

namespace qn {
namespace {

constexpr std::size_t kServiceNameReadSize = 260;
// A message held in memory (up to a few hundred KB) is freed when it is
// sealed: keeping freed memory for the next one, instead of handing it back
// and faulting it in again, saves the loop ~25 page faults per large message.
constexpr int kMallocTrimThreshold = 64 << 20;
// Blocks of 4 MB and more get their own mapping, which is returned when freed; smaller ones stay
// on the heap, trimmed only above 64 MB of free space at its top.
constexpr int kMallocMmapThreshold = 4 << 20;

// A missing or unknown word means automatic, so another option standing after --install-service
// does no harm.
plat::ServiceStartType StartTypeFrom(const char* text) {
    if (!text) return plat::ServiceStartType::Automatic;
    if (std::strcmp(text, "demand") == 0) return plat::ServiceStartType::OnDemand;
    if (std::strcmp(text, "disabled") == 0) return plat::ServiceStartType::Disabled;
    return plat::ServiceStartType::Automatic;
}

// --install-service [automatic|demand|disabled] / --remove-service: answers
// the exit status, or -1 when the command line asks for neither.
int ServiceCommand(int argc, const char* const* argv) {
    // Positions in argv; the last occurrence counts, and install wins when both are given.
    int install = -1, remove = -1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], kInstallServiceOption) == 0) install = i;
        if (std::strcmp(argv[i], kRemoveServiceOption) == 0) remove = i;
    }
    if (install < 0 && remove < 0) return -1;
    InitStartupState(argc, argv);
    const StartupState& s = Startup();
    std::string name = ReadSetting(s.MainIniPath, setting::kServiceName, kServiceNameReadSize);
    std::string folder = plat::DefaultUnitFolder();
    bool ok;
    if (install >= 0) {
        plat::ServiceUnit unit;
        unit.name = name;
        unit.command = {ProgramPath(argc > 0 ? argv[0] : nullptr), "--app-dir", s.AppDir};
        unit.workDir = s.AppDir;
        // Reads Dependancy1, Dependancy2 and so on up to the first empty one: with 1 and 3 set,
        // only 1 is used. The spelling is the key looked up in the file.
        for (int n = 1;; ++n) {
            std::string dep = plat::IniGetString(s.MainIniPath, "Service", "Dependancy" + std::to_string(n), "",
                                                 kServiceNameReadSize);
            if (dep.empty()) break;
            unit.dependencies.push_back(dep);
        }
        const char* type = install + 1 < argc ? argv[install + 1] : nullptr;
        unit.startType = StartTypeFrom(type);
        ok = plat::InstallService(folder, unit);
        std::printf("%s %s in %s\n", ok ? "Installed" : "Could not install", plat::UnitFileName(name).c_str(),
                    folder.c_str());
    } else {
        ok = RemoveServiceUnit(folder, name, [&name](std::string_view text) { plat::LogServiceError(name, text); });
        std::printf("%s %s in %s\n", ok ? "Removed" : "Could not remove", plat::UnitFileName(name).c_str(),
                    folder.c_str());
    }
    return ok ? 0 : 1;
}

}  // namespace

bool RemoveServiceUnit(const std::string& folder, const std::string& name,
                       const std::function<void(std::string_view)>& logEvent) {
    // A service that is not installed is no failure worth an event.
    if (!plat::IsServiceInstalled(folder, name)) return false;
    if (plat::RemoveService(folder, name)) return true;
    if (logEvent) logEvent("Delete Service Failed");
    return false;
}

int RunServer(int argc, const char* const* argv, EngineView* view, const ServerShell* shell) {
    if (int status = ServiceCommand(argc, argv); status >= 0) return status;
    ::mallopt(M_TRIM_THRESHOLD, kMallocTrimThreshold);
    ::mallopt(M_MMAP_THRESHOLD, kMallocMmapThreshold);
    // Declared before the router, so it is destroyed after the router that holds its address.
    EngineTable work;
    std::unique_ptr<Router> router;
    AppHooks hooks;
    hooks.buildEngine = [&router, &work, view, shell](plat::HWND mainWindow) {
        const StartupState& s = Startup();
        if (shell && shell->open) shell->open();
        // Set before Open, so the log hook already works while the router opens.
        router = std::make_unique<Router>(s.AppDir, s.ServerIdString, view, &work);
        if (!router->Open(mainWindow)) return false;
        if (shell && shell->attach) shell->attach(*router);
        plat::NotifyServiceManager("READY=1");
        return true;
    };
    if (shell) {
        hooks.runLoop = shell->runLoop;
        hooks.onActivate = shell->onActivate;
    }
    hooks.log = [&router](const std::string& text) {
        if (router) router->WriteLog(text);
    };
    hooks.canClose = [&router] { return !router || router->CanClose(); };
    // The hook below sends its command number on unchanged, so both pairs of constants must stay
    // equal.
    static_assert(WM_COMMAND == kMainWindowCommand && CM_SHUTDOWN == kShutdownCommand);
    hooks.command = [&router](unsigned command) {
        if (router) plat::SendMessage(router->Handle(), WM_COMMAND, command, 0);
    };
    hooks.destroyEngine = [&router, shell] {
        plat::NotifyServiceManager("STOPPING=1");
        // The router goes before the shell closes, since attach gave the shell a reference to it.
        router.reset();
        if (shell && shell->close) shell->close();
    };
    return AppMain(argc, argv, hooks);
}

}  // namespace qn
