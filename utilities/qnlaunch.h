// Owns QNLaunch: starting the server, stopping it, or asking it to show its
// tray icon again, from outside. A running service goes through the service
// manager (systemctl); otherwise the server program is started as a
// process, and stopped by its main window's shutdown command, after which
// the two web servers' windows are closed. Used by the QNLaunch program.
// Writes no message; every wait is bounded.
#pragma once

#include <string>
#include <vector>

namespace qn::util {

enum class LaunchAction { Start, Stop, Refresh };

// Only the first argument counts, without regard to case: "refresh"
// anywhere in it refreshes, else "stop" stops; anything else starts.
LaunchAction ParseLaunchAction(const std::vector<std::string>& args);

// What the launcher reads from QUILLON.INI.
struct LaunchSettings {
    bool asService = false;           // [Service] StartedAsService
    std::string serviceName = "Quillon";
    bool usePro = false;              // [TWServer] UseTidewellPro
    bool shutdownPro = false;         // [TWServer] ShutdownPro
};
LaunchSettings ReadLaunchSettings(const std::string& mainIni);

struct LaunchTiming {
    int startWaitMs = 30000;      // a started server shows its window
    int stopWaitMs = 30000;       // a stopped program's window goes
    int serviceCommandMs = 90000; // systemctl start / stop
    int pollMs = 50;
};

// Creates RebootQN.sem in appDir unless a semaphore of that name (any case)
// waits there already. True when one was created.
bool RefreshServer(const std::string& appDir);
// Starts the service, or the server program of appDir ("Quillon", any case).
void StartServer(const std::string& appDir, const LaunchSettings& settings, const LaunchTiming& timing);
// Stops the service, or the server's main window and then the web servers.
void StopServer(const std::string& appDir, const LaunchSettings& settings, const LaunchTiming& timing);

// The program over the installation in appDir (ending with '/'). Always 0.
int QNLaunchMain(const std::vector<std::string>& args, const std::string& appDir, const LaunchTiming& timing = {});

}  // namespace qn::util
