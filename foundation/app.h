// Owns the server program's start-up: the process-wide start-up state
// (application directory, settings paths, service/tray/exit-question flags,
// service name, identification text), the discovery of the application
// directory, the registry value AppPath, the single-instance guard with its
// knock on the running instance, the choice between program and service, the
// headless main window and fatal start-up errors. Used by apps/quillon and by
// everything that reads the start-up state. Never builds the engine itself:
// the program hands that in.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/setup_defaults.h"
#include "platform/window.h"

namespace qn {

inline constexpr std::string_view kRebootSemName = "REBOOTQN.SEM";
inline constexpr std::string_view kAppRegistryKey = "Software\\Brightfold\\Quillon\\";
inline constexpr std::string_view kInstanceMutexName = "Brightfold Quillon Mutex";
inline constexpr std::string_view kMainWindowClass = "OWL_Window";
inline constexpr std::string_view kMainWindowTitlePrefix = "Brightfold Quillon ";
inline constexpr std::string_view kMainWindowTitle = "Brightfold Quillon for Linux";
inline constexpr std::string_view kAppDirOption = "--app-dir";
inline constexpr const char* kAppDirEnv = "QUILLON_HOME";
inline constexpr std::string_view kNoExitQuestionArg = "/b";
inline constexpr std::string_view kInfoCaption = "Program Information";
inline constexpr std::string_view kExceptionCaption = "Exception";
inline constexpr std::string_view kActivationLogText =
    "A second start of Quillon asked this instance to come to the front";
constexpr std::size_t kStartQuillonReadSize = 10;   // at most 9 characters
constexpr std::size_t kServerIdMax = 31;

// A second start of the server posts this to the running one.
constexpr unsigned WM_ACTIVATEINSTANCE = 909;
// A command posted to the main window from outside (wParam: the command,
// e.g. the launcher's shutdown); the window hands it to the engine.
constexpr unsigned kMainWindowCommand = 0x0111;
constexpr unsigned kShutdownCommand = 938;

// The process-wide start-up state, set before the engine exists.
struct StartupState {
    std::string AppDir;            // ends with '/'
    std::string MainIniPath;       // AppDir + "QUILLON.INI"
    std::string SweepboxIniPath;   // AppDir + "SWEEPBOX.INI"
    bool UseTray = true;
    bool AsService = false;
    bool NoExitQuestion = false;
    bool MainWindowHidden = false;
    std::string ServiceName = "Quillon";
    std::string ServerIdString;    // "Quillon v3.0.1"
    // QUILLON.INI was missing when the program started, before the start
    // wrote its first key: the first-run set-up is due.
    bool MainIniMissing = false;
};
StartupState& Startup();

// The command line split into the application directory option and the rest.
struct CommandLine {
    std::string appDir;                 // value of --app-dir (or --app-dir=DIR), empty when absent
    std::vector<std::string> args;      // everything else, in order (argument 0 excluded)
};
CommandLine ParseCommandLine(int argc, const char* const* argv);

// The application directory: --app-dir, else $QUILLON_HOME, else the running
// program's directory; made absolute, always ending with '/'.
std::string DiscoverAppDir(const CommandLine& cmd, const char* envValue, const std::string& programPath);
// The running program's path (/proc/self/exe, else argv0).
std::string ProgramPath(const char* argv0);

// Fills Startup() from the command line and QUILLON.INI (read directly: the
// configuration store does not exist yet), writes the registry value AppPath
// (a failure is ignored) and installs the scramble key named by
// [Special] ScrambleKeyFile (a key file that cannot be read is fatal). A
// QUILLON.INI that exists but is no settings file is fatal too (MainIniProblem).
void InitStartupState(int argc, const char* const* argv);
// Why the main settings file at path cannot be used, or "" when it can or is
// missing (a missing file is a first start, with the defaults). A file that
// cannot be read or is no settings file must not be taken for a first start.
std::string MainIniProblem(const std::string& path);

// True only for the exact first argument "/b".
bool WantsNoExitQuestion(const std::vector<std::string>& args);
// First letter Y or y.
bool IsYes(std::string_view value);

// Ends the process at once with a failure status after reporting text (stderr,
// and syslog when running as a service). No log trailer, no clean-up.
[[noreturn]] void FatalStartupError(std::string_view text, std::string_view caption = kInfoCaption);
// Where a fatal start-up error is also shown (the console's message box);
// called before the process ends.
void SetFatalErrorReporter(std::function<void(std::string_view text, std::string_view caption)> reporter);

// Posts WM_ACTIVATEINSTANCE to the running instance's main window (class
// "OWL_Window", title beginning "Brightfold Quillon "). True when one was found.
bool NotifyRunningInstance(const std::string& appDir);

// The headless main window: registered across processes under the class and
// title the second start looks for; answers WM_ACTIVATEINSTANCE, hands a
// kMainWindowCommand to onCommand and takes WM_CLOSE as a stop request
// (onClose), as another process sends them.
class MainWindow : public plat::Window {
public:
    using LogSink = std::function<void(const std::string&)>;
    MainWindow(std::function<void()> onActivate, LogSink log)
        : onActivate_(std::move(onActivate)), log_(std::move(log)) {}
    void SetRequestHandlers(std::function<void(unsigned command)> onCommand, std::function<void()> onClose) {
        onCommand_ = std::move(onCommand);
        onClose_ = std::move(onClose);
    }
    ~MainWindow() override;
    // Creates the window and registers it for the application directory.
    bool Open(const std::string& appDir);
    plat::LRESULT WindowProc(unsigned msg, plat::WPARAM wParam, plat::LPARAM lParam) override;

private:
    std::function<void()> onActivate_;
    LogSink log_;
    std::function<void(unsigned)> onCommand_;
    std::function<void()> onClose_;
    bool registered_ = false;
};

// What the program plugs into the start-up.
struct AppHooks {
    // Builds the engine under the main window (the Router's set-up); false
    // ends the start with a failure status.
    std::function<bool(plat::HWND mainWindow)> buildEngine;
    // Tears the engine down after the message loop (writes the log trailer).
    std::function<void()> destroyEngine;
    // A second start knocked (the console brings itself to the front); the
    // knock is logged first through log.
    std::function<void()> onActivate;
    // One stamped log line to the window and the file (Router::WriteLog).
    std::function<void(const std::string&)> log;
    // The close check of a stop request (SIGTERM/SIGINT, WM_CLOSE); true ends the loop.
    std::function<bool()> canClose;
    // Runs the message loop (the console's toolkit loop); unset: the platform loop.
    std::function<int()> runLoop;
    // A command posted to the main window (kMainWindowCommand's wParam).
    std::function<void(unsigned command)> command;
};

// The whole start: InitStartupState, then as a service or as a program, the
// single-instance guard and the message loop. Answers the exit status: the
// loop's result, -1 for a second instance.
int AppMain(int argc, const char* const* argv, const AppHooks& hooks);

// Steps after InitStartupState (exposed for tests).
int RunDesktopApp(const AppHooks& hooks);
int RunAsServiceApp(const AppHooks& hooks);
// The single-instance guard around the message loop.
int RunApp(const AppHooks& hooks);

}  // namespace qn
