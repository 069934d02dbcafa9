/*
 * Takes the process from its command line to a running message loop and back to an exit status.
 * AppMain fills the shared StartupState from the command line, the environment and the main
 * settings file, then picks the service or the desktop path, and both end in RunApp. RunApp takes
 * the instance guard, opens the main window, lets the hooks build the engine and runs the loop.
 * Stop signals and WM_CLOSE both ask canClose before the quit message is posted. The state must be
 * filled first, because AppDir leads to the settings, the runtime folder and the running
 * instance's window.
 */
#include "foundation/app.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>

#include "foundation/codecs.h"
#include "foundation/helpers.h"
#include "foundation/log.h"
#include "foundation/setup.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/mutex.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "platform/xwindow.h"

namespace qn {
namespace {

constexpr std::size_t kIniPathReadSize = 256;


// Normalises by text alone, without following links: "/srv/./qn" becomes "/srv/qn/". The closing
// slash lets callers append a bare file name. If no absolute form can be made, the path is used as
// given.
std::string WithSlash(std::filesystem::path p) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(p, ec);
    std::string s = (ec ? p : abs).lexically_normal().string();
    if (s.empty() || s.back() != '/') s += '/';
    return s;
}

}  // namespace

StartupState& Startup() {
    static StartupState state;
    return state;
}

bool IsYes(std::string_view value) { return !value.empty() && (value[0] == 'Y' || value[0] == 'y'); }

// Only position 0 counts, after ParseCommandLine has taken the directory option out: "--app-dir
// /srv /b" still puts "/b" first, while "x /b" does not match.
bool WantsNoExitQuestion(const std::vector<std::string>& args) {
    return !args.empty() && args[0] == kNoExitQuestionArg;
}

CommandLine ParseCommandLine(int argc, const char* const* argv) {
    CommandLine cmd;
    const std::string eqForm = std::string(kAppDirOption) + "=";
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // A last argument "--app-dir" with no value after it falls through to args. When the
        // option is repeated, the later value wins.
        if (arg == kAppDirOption && i + 1 < argc) {
            cmd.appDir = argv[++i];
        } else if (arg.rfind(eqForm, 0) == 0) {
            // "--app-dir=" with nothing behind it leaves appDir empty, which DiscoverAppDir treats
            // as absent.
            cmd.appDir = std::string(arg.substr(eqForm.size()));
        } else {
            cmd.args.emplace_back(arg);
        }
    }
    return cmd;
}

std::string ProgramPath(const char* argv0) {
    std::error_code ec;
    // The link names the real executable; argv[0] is chosen by the caller and may be a bare name
    // found through PATH.
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && !self.empty()) return self.string();
    return argv0 ? argv0 : "";
}

std::string DiscoverAppDir(const CommandLine& cmd, const char* envValue, const std::string& programPath) {
    if (!cmd.appDir.empty()) return WithSlash(cmd.appDir);
    // A variable that is set but empty counts as unset.
    if (envValue && *envValue) return WithSlash(envValue);
    std::filesystem::path dir = std::filesystem::path(programPath).parent_path();
    return WithSlash(dir.empty() ? std::filesystem::path(".") : dir);
}

std::string MainIniProblem(const std::string& path) {
    const std::string found = plat::ResolveNoCase(path);
    struct stat st {};
    if (::stat(found.c_str(), &st) != 0) {
        // A dangling link ends here too, since stat follows links, and so counts as a missing
        // file.
        if (errno == ENOENT) return {};
        return found + " cannot be read: " + std::strerror(errno) + "; the server does not start";
    }
    if (S_ISDIR(st.st_mode)) return found + " is a directory; the server does not start";
    // Only a regular file is opened, because opening a pipe could block the start. Other types get
    // the "cannot be read" answer below.
    std::optional<std::string> text = S_ISREG(st.st_mode) ? plat::ReadFile(found) : std::nullopt;
    if (!text) return found + " cannot be read; the server does not start";
    if (!plat::IniIsSettingsText(*text))
        return found + " is not a settings file; it is left as it is and the server does not start";
    return {};
}

void InitStartupState(int argc, const char* const* argv) {
    StartupState& s = Startup();
    s.MainWindowHidden = false;
    CommandLine cmd = ParseCommandLine(argc, argv);
    // Must come first, since the paths below are built by appending to AppDir.
    s.AppDir = DiscoverAppDir(cmd, std::getenv(kAppDirEnv), ProgramPath(argc > 0 ? argv[0] : nullptr));
    plat::RegistrySet(kAppRegistryKey, plat::kAppPathValue, s.AppDir);   // failure ignored
    s.MainIniPath = s.AppDir + std::string(kMainIniName);
    // Checked before anything reads or writes it: defaults would overwrite it.
    if (std::string problem = MainIniProblem(s.MainIniPath); !problem.empty()) FatalStartupError(problem);
    s.SweepboxIniPath = s.AppDir + std::string(kSweepboxIniName);
    s.UseTray = IsYes(ReadSetting(s.MainIniPath, setting::kSpecialUseSystemTray));
    s.AsService = IsYes(ReadSetting(s.MainIniPath, setting::kServiceRunAsService));
    s.ServerIdString = ("Quillon v" + std::string(kConfigVersion)).substr(0, kServerIdMax);
    s.NoExitQuestion = WantsNoExitQuestion(cmd.args);
    // A desktop start keeps the default service name.
    if (s.AsService)
        s.ServiceName = ReadSetting(s.MainIniPath, setting::kServiceName, kIniPathReadSize);

    std::string keyFile = ReadSetting(s.MainIniPath, setting::kScrambleKeyFile, kIniPathReadSize);
    if (!keyFile.empty()) {
        // A relative name is taken from the application directory: with AppDir "/srv/qn/",
        // "keys/a.key" becomes "/srv/qn/keys/a.key".
        std::string path = plat::ResolveNoCase(keyFile[0] == '/' ? keyFile : s.AppDir + keyFile);
        // Running on with the built-in key would misread every stored credential.
        if (!LoadScrambleKeyFile(path))
            FatalStartupError("The key file named by [Special] ScrambleKeyFile cannot be read: " + path);
    }
}

namespace {
std::function<void(std::string_view, std::string_view)> g_fatalReporter;
}  // namespace

// The reporter is a plain global without a lock. An error raised before it is installed reaches
// stderr, and the service log where that applies, but no message box.
void SetFatalErrorReporter(std::function<void(std::string_view, std::string_view)> reporter) {
    g_fatalReporter = std::move(reporter);
}

void FatalStartupError(std::string_view text, std::string_view caption) {
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(caption.size()), caption.data(),
                 static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
    // AsService is still false until the main settings file has been read, so a complaint about
    // that file itself does not go to the service log.
    if (Startup().AsService) plat::LogServiceError(Startup().ServiceName, text);
    if (g_fatalReporter) g_fatalReporter(text, caption);
    // Skips destructors and atexit handlers, so it works at any depth of a half-finished start.
    std::_Exit(EXIT_FAILURE);
}

bool NotifyRunningInstance(const std::string& appDir) {
    plat::XHWND running = plat::FindTopLevelWindow(appDir, kMainWindowClass, kMainWindowTitlePrefix);
    return running != 0 && plat::PostTopLevelMessage(appDir, running, WM_ACTIVATEINSTANCE, 0, 0);
}

// ---- main window ----

MainWindow::~MainWindow() {
    if (Handle() == 0) return;
    if (registered_) plat::ReleaseCrossHandle(Handle());
    plat::DestroyWindow(Handle());
}

// False can mean no window or only a failed registration. RunApp tells them apart by Handle().
bool MainWindow::Open(const std::string& appDir) {
    if (Handle() == 0 && !Create(0)) return false;
    registered_ = plat::RegisterTopLevelWindow(appDir, Handle(), kMainWindowClass, kMainWindowTitle) != 0;
    return registered_;
}

plat::LRESULT MainWindow::WindowProc(unsigned msg, plat::WPARAM wParam, plat::LPARAM lParam) {
    if (msg == WM_ACTIVATEINSTANCE) {
        Startup().MainWindowHidden = false;
        // The hooks are optional, and calling an empty std::function would throw.
        if (log_) {
            log_(std::string(kActivationLogText));
            log_(std::string(kLogGroupEnd));
        }
        if (onActivate_) onActivate_();
        return 0;
    }
    if (msg == kMainWindowCommand) {
        if (onCommand_) onCommand_(static_cast<unsigned>(wParam));
        return 0;
    }
    // Closing the main window is the whole program's stop, never the window alone.
    if (msg == plat::WM_CLOSE && onClose_) {
        onClose_();
        return 0;
    }
    return plat::Window::WindowProc(msg, wParam, lParam);
}

// ---- running ----

int RunApp(const AppHooks& hooks) {
    StartupState& s = Startup();
    plat::NamedMutex guard;
    // Without a usable runtime folder the program runs without the guard.
    bool guarded = plat::MakeRuntimeFolder(s.AppDir) &&
                   guard.Create(plat::RuntimeFolder(s.AppDir), kInstanceMutexName);
    // A guard that cannot be locked means another instance holds this directory. The knock's
    // outcome does not change the -1.
    if (guarded && !guard.Lock(0)) {
        guard.Close();
        NotifyRunningInstance(s.AppDir);
        return -1;
    }
    // Watched before anything can see this instance: a stop that arrives
    // during the set-up is handled once the loop runs.
    plat::WatchStopSignals([&hooks](int) {
        // A stop request runs the normal shutdown without the exit question.
        Startup().NoExitQuestion = true;
        if (!hooks.canClose || hooks.canClose()) plat::PostQuitMessage(0);
    });
    if (s.AsService) plat::ReportServiceState(plat::ServiceState::Running);

    // Declared after guard and so destroyed before it: the window is unregistered while the guard
    // object still exists.
    MainWindow main(hooks.onActivate, hooks.log);
    main.SetRequestHandlers(
        [&hooks](unsigned command) {
            if (hooks.command) hooks.command(command);
        },
        [&hooks] {
            if (!hooks.canClose || hooks.canClose()) plat::PostQuitMessage(0);
        });
    // A window that exists but is not registered is accepted; it only cannot be found by a second
    // start.
    if (!main.Open(s.AppDir) && main.Handle() == 0) FatalStartupError("The main window cannot be created.");
    if (hooks.buildEngine && !hooks.buildEngine(main.Handle())) {
        // destroyEngine is not called after a failed build, so buildEngine has to undo its own
        // partial work.
        plat::UnwatchStopSignals();
        return EXIT_FAILURE;
    }

    int result = hooks.runLoop ? hooks.runLoop() : plat::RunMessageLoop();
    // Signals are unwatched before the engine goes, because their handler calls canClose.
    plat::UnwatchStopSignals();
    if (s.AsService) plat::ReportServiceState(plat::ServiceState::StopPending);
    if (hooks.destroyEngine) hooks.destroyEngine();
    return result;
}

int RunDesktopApp(const AppHooks& hooks) {
    StartupState& s = Startup();
    // Has to stay ahead of the write below, which would create the file.
    s.MainIniMissing = !plat::FindPathNoCase(s.MainIniPath).has_value();
    s.MainWindowHidden = false;
    std::string start = ReadSetting(s.MainIniPath, setting::kStartQuillon, kStartQuillonReadSize);
    // Any value but these two starts hidden. The read size leaves 9 characters, exactly the length
    // of "Maximized".
    if (!EqualsNoCase(start, "Maximized") && !EqualsNoCase(start, "Default")) s.MainWindowHidden = true;
    plat::IniWriteString(s.MainIniPath, setting::kServiceStartedAsService.section,
                         setting::kServiceStartedAsService.key, std::string_view("No"));
    return RunApp(hooks);
}

int RunAsServiceApp(const AppHooks& hooks) {
    StartupState& s = Startup();
    s.MainIniMissing = !plat::FindPathNoCase(s.MainIniPath).has_value();
    plat::AtomicReplace(s.AppDir + std::string(kRebootSemName), " \r\n");
    // Overrides whatever the command line gave.
    s.NoExitQuestion = true;
    plat::IniWriteString(s.MainIniPath, setting::kServiceStartedAsService.section,
                         setting::kServiceStartedAsService.key, std::string_view("Yes"));
    s.MainWindowHidden = true;
    // RunApp reports Running once the instance guard has been passed.
    plat::ReportServiceState(plat::ServiceState::StartPending, 3000);
    return RunApp(hooks);
}

int AppMain(int argc, const char* const* argv, const AppHooks& hooks) {
    try {
        InitStartupState(argc, argv);
        return Startup().AsService ? RunAsServiceApp(hooks) : RunDesktopApp(hooks);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(kExceptionCaption.size()), kExceptionCaption.data(),
                     e.what());
        return -1;
    }
}

}  // namespace qn
