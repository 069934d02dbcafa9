// Owns running as a system service: the stop signals (SIGTERM, SIGINT) turned
// into a call on the message loop's thread, readiness and state reports to
// the service manager (its notify socket, spoken directly), installing and
// removing the service as a unit file, and the event log (syslog). Used by
// the server's start-up and by the service settings. Never forks into the
// background (the service manager keeps the process in the foreground) and
// never starts or stops a service itself.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// ---- stop signals ----

// Installs handlers for SIGTERM and SIGINT that only wake the calling thread's
// message loop, which then calls onStop(signal number) on that thread; one
// call per signal received (a repeated signal may be coalesced). Replaces an
// earlier watch. Safe whatever threads exist or block signals. False when the
// wake-up pipe or the loop watch cannot be set up.
bool WatchStopSignals(std::function<void(int signo)> onStop);
// Restores the default actions and removes the loop watch (on the same thread).
void UnwatchStopSignals();

// Ignores SIGPIPE for the whole process: a write into a pipe or socket whose
// reader has gone then fails with EPIPE instead of ending the process. For
// programs that host outside code writing into such pipes (library CGIs).
void IgnoreBrokenPipeSignal();

// ---- service manager notifications ----

// Sends state (lines such as "READY=1", "STOPPING=1", "STATUS=text") to the
// socket named by NOTIFY_SOCKET ("/path" or "@abstract"). False when the
// variable is unset or the datagram cannot be sent: not running under a
// service manager is no error for the caller.
bool NotifyServiceManager(std::string_view state);

// The service states the server reports.
enum class ServiceState { StartPending, Running, StopPending, Stopped };
// Maps a state report to the notify socket: StartPending asks for waitHintMs
// more start-up time, Running is readiness, StopPending is stopping, Stopped
// sends nothing (the process's end says it) and answers true. Otherwise
// answers NotifyServiceManager's result.
bool ReportServiceState(ServiceState state, unsigned waitHintMs = 0);

// ---- unit files ----

// Start types of the service settings (their numbers kept).
enum class ServiceStartType { Automatic = 2, OnDemand = 3, Disabled = 4 };

struct ServiceUnit {
    std::string name;                    // the service name; also its description
    std::vector<std::string> command;    // program path and arguments for ExecStart
    std::string workDir;                 // WorkingDirectory; empty: none
    std::vector<std::string> dependencies;   // services that must run first
    ServiceStartType startType = ServiceStartType::OnDemand;
};

// Where unit files go: $QUILLON_UNIT_DIR when set (tests, packaging), else
// "/etc/systemd/system/". Ends with '/'.
std::string DefaultUnitFolder();

// The unit file name for a service name: the name with every byte outside
// [A-Za-z0-9:_.-] (and a leading '.') written as \xNN, plus ".service"; a name
// that already ends in ".service" is kept whole. Empty for an empty name.
std::string UnitFileName(std::string_view serviceName);

// The unit file text: Type=notify, ExecStart with every argument quoted so the
// service manager takes it as one word with no variable or specifier
// expansion, Requires= and After= for each dependency, and for the start
// types other than Disabled an [Install] section wanted by multi-user.target.
std::string MakeUnitText(const ServiceUnit& unit);

// True when the unit file of serviceName exists in folder.
bool IsServiceInstalled(const std::string& folder, std::string_view serviceName);

// Writes the unit file into folder (replacing an earlier one atomically,
// mode 0644). Automatic also enables it: the link
// multi-user.target.wants/<unit> -> ../<unit>; the other types remove that
// link. The service manager reads the change at its next reload
// (ReloadServiceManager). False when the name or command is empty or a file
// cannot be written.
bool InstallService(const std::string& folder, const ServiceUnit& unit);

// Removes the unit file and its enable link. False when the unit file was not
// there (nothing is logged) or cannot be removed.
bool RemoveService(const std::string& folder, std::string_view serviceName);

// Runs "systemctl daemon-reload" (no shell), waiting at most timeoutMs.
// True when it ran and succeeded.
bool ReloadServiceManager(int timeoutMs);

// ---- event log ----

// The two strings of an error event: "<name> error: <code>" and text.
std::string ServiceErrorHeadline(std::string_view serviceName, int errorCode);

// Saves errno as the service's last error, then writes an error event to
// syslog under serviceName as its identity: the headline and the text, one
// log line "<headline>: <text>".
void LogServiceError(std::string_view serviceName, std::string_view text);

// The error saved by the last LogServiceError (0 before any); the server's
// exit status when the service stops.
int ServiceLastError();

}  // namespace plat
