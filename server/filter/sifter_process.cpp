// The "run process" action: the program is started with an argument vector
// (never through a shell) and watched from the message loop, so the server
// keeps answering while it runs; the message stays held by its lock
// companion until the program has ended or its wait is over, and then the
// run's remaining actions go on.
#include <algorithm>
#include <cmath>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "foundation/dates.h"
#include "foundation/helpers.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/window.h"
#include "server/filter/sifter_run.h"

namespace qn {

namespace {

constexpr unsigned kDeadlineTimer = 1;
constexpr unsigned kPollTimer = 2;
constexpr unsigned kPollMs = 100;                 // without a process descriptor to watch
constexpr unsigned kProcessEnded = plat::WM_USER + 1;

// Held messages: path -> whether the hold made the lock companion (and so removes it).
std::map<std::string, bool>& Holds() {
    static std::map<std::string, bool> holds;
    return holds;
}

// Watches one running program from the message loop. It shares ownership of the run, which
// therefore outlives the caller's return, and all three ways to end (deadline, poll, exit
// descriptor) meet in Finish.
class ProcessHold : public plat::Window {
public:
    ProcessHold(std::unique_ptr<plat::Process> process, std::shared_ptr<FilterRun> run, bool terminate)
        : process_(std::move(process)), run_(std::move(run)), terminate_(terminate) {}

    // Fails only when the window cannot be created. The deadline timer is set whichever way the
    // exit is noticed.
    bool Begin(int waitMs) {
        if (!Create()) return false;
        plat::SetTimer(Handle(), kDeadlineTimer, static_cast<unsigned>(std::max(1, waitMs)));
        fd_ = process_->ExitFd();
        const plat::HWND self = Handle();
        // The callback captures the handle and descriptor by value and only posts a message, so
        // Finish runs later from WindowProc and not inside the watch callback.
        if (fd_ >= 0 && plat::WatchFd(fd_, plat::FdRead, [self, fd = fd_](unsigned) {
                plat::UnwatchFd(fd);   // level-triggered: once is enough
                plat::PostMessage(self, kProcessEnded);
            })) {
            return true;
        }
        // Finish unwatches any descriptor that is not negative, so one that could not be watched
        // is forgotten here.
        fd_ = -1;
        plat::SetTimer(Handle(), kPollTimer, kPollMs);
        return true;
    }

    plat::LRESULT WindowProc(unsigned msg, plat::WPARAM wParam, plat::LPARAM lParam) override {
        if (msg == plat::WM_TIMER && wParam == kDeadlineTimer) {
            Finish(true);
            return 0;
        }
        if ((msg == plat::WM_TIMER && wParam == kPollTimer && !process_->Running()) || msg == kProcessEnded) {
            Finish(false);
            return 0;
        }
        return plat::Window::WindowProc(msg, wParam, lParam);
    }

private:
    void Finish(bool timedOut) {
        // run_ is emptied by the first call, so an exit message arriving after the deadline, or
        // the reverse, does nothing.
        if (!run_) return;
        plat::KillTimer(Handle(), kDeadlineTimer);
        plat::KillTimer(Handle(), kPollTimer);
        if (fd_ >= 0) plat::UnwatchFd(fd_);
        // With terminate_ the kill is issued on both paths. Without it, a program past its
        // deadline gets neither Kill nor Wait here, and the run simply goes on.
        if (terminate_) {
            process_->Kill();
        } else if (!timedOut) {
            process_->Wait(0);   // reap it
        }
        // Moved out before Resume, because the remaining actions may start another program and
        // must find this hold already finished. The window goes last, and no member is used after
        // that.
        std::shared_ptr<FilterRun> run = std::move(run_);
        run->Resume();
        plat::DestroyWindow(Handle());
    }

    std::unique_ptr<plat::Process> process_;
    std::shared_ptr<FilterRun> run_;
    bool terminate_;
    int fd_ = -1;
};

}  // namespace

// A repeated hold keeps the first entry, and with it the knowledge of who made the lock companion.
// When the companion could not be created, false is stored and ReleaseMessage leaves the existing
// file alone.
bool HoldMessage(const std::string& path) {
    if (Holds().count(path)) return true;
    Holds()[path] = plat::CreateExclusive(LockFileFor(path), kLockFileText, 0600);
    return true;
}

void ReleaseMessage(const std::string& path) {
    auto it = Holds().find(path);
    if (it == Holds().end()) return;
    if (it->second) std::remove(LockFileFor(path).c_str());
    Holds().erase(it);
}

bool IsHeldByFilter(const std::string& path) { return Holds().count(path) != 0; }

// Quotes group blanks and are dropped, even in the middle of an argument: "a b" c""d gives the two
// arguments a b and cd. A pair of quotes alone gives an empty argument, and an unclosed quote runs
// to the end of the line.
std::vector<std::string> SplitCommandLine(std::string_view line) {
    std::vector<std::string> args;
    std::string arg;
    bool inArg = false, quoted = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            inArg = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (inArg) args.push_back(std::move(arg));
            arg.clear();
            inArg = false;
        } else {
            arg += c;
            inArg = true;
        }
    }
    if (inArg) args.push_back(std::move(arg));
    return args;
}

// error is set only when the answer is false. After true, the hold will call run->Resume() once
// from the message loop.
bool StartHeldProcess(const ProcessRequest& request, std::shared_ptr<FilterRun> run, int& error) {
    auto process = std::make_unique<plat::Process>();
    plat::ProcessOptions options;
    options.in = plat::StdStream::Null;
    options.out = plat::StdStream::Null;
    options.err = plat::StdStream::Null;
    options.workDir = request.workDir;
    if (!process->Start(request.argv, options)) {
        error = process->Error();
        return false;
    }
    auto hold = std::make_unique<ProcessHold>(std::move(process), std::move(run), request.terminate);
    ProcessHold* raw = hold.get();
    if (!raw->Begin(request.waitMs)) {
        error = EAGAIN;
        return false;
    }
    // Handed over only once Begin has succeeded; until then the unique_ptr owns the hold, so a
    // failure drops it together with its share of the run.
    plat::AdoptWindow(std::move(hold));
    return true;
}

// True means that a program is running and Resume will carry on the run; false means that nothing
// was started.
bool FilterRun::RunProcess(const RuleClass& rule, const ActionClass& a) {
    Say(rule, "process called");
    const std::vector<std::string> items = a.Items();
    double seconds = 0;
    bool terminate = false;
    std::string command;
    // With two or more items the first holds the options and the second the command; otherwise the
    // whole parameter is the command. Options "20,1" give a wait of 20 seconds and terminate, as
    // the second number is above 0.
    if (items.size() >= 2) {
        std::string options = items[0].substr(0, kProcessOptionsMax);
        std::vector<std::string> parts;
        for (std::size_t at; (at = options.find(',')) != std::string::npos; options.erase(0, at + 1))
            parts.push_back(options.substr(0, at));
        parts.push_back(options);
        seconds = std::strtod(parts[0].c_str(), nullptr);
        terminate = parts.size() > 1 && std::strtod(parts[1].c_str(), nullptr) > 0;
        command = items[1];
    } else {
        command = a.parameter.value_or("");
        DropThroughChar(command, '"');
    }
    if (command.size() > kProcessCommandMax) command.resize(kProcessCommandMax);
    std::vector<std::string> argv = SplitCommandLine(command);
    if (argv.empty()) return false;
    // Values from the message fill whole arguments only: they never add an
    // argument and never name the program.
    for (std::size_t i = 1; i < argv.size(); ++i) argv[i] = ExpandMacros(argv[i], true);

    ProcessRequest request;
    request.argv = std::move(argv);
    request.workDir = settings_->appDir;
    request.terminate = terminate;
    if (std::isfinite(seconds) && seconds > 0) {
        // Capped before the conversion, since a double beyond the range of int has no defined
        // result. 2.5 seconds become 2500 ms.
        request.waitMs = seconds * 1000 >= INT_MAX ? INT_MAX : static_cast<int>(seconds * 1000);
    } else {
        // No wait of its own: bounded by the setting, then ended.
        int limit = settings_->env.processWaitSeconds ? settings_->env.processWaitSeconds() : 0;
        if (limit <= 0) limit = kDefaultProcessWaitSeconds;
        // Compared with INT_MAX / 1000 so that the multiplication cannot overflow.
        request.waitMs = limit >= INT_MAX / 1000 ? INT_MAX : limit * 1000;
        request.terminate = true;
    }
    // Remembers whether this call makes the hold. If the start fails, a hold that existed before
    // must stay for whoever made it. The hold is taken before the start, so the program finds the
    // message already held.
    const bool holdMade = !IsHeldByFilter(message_.path);
    HoldMessage(message_.path);
    int error = 0;
    if (!StartHeldProcess(request, shared_from_this(), error)) {
        if (holdMade) ReleaseMessage(message_.path);
        Say(rule, "process " + request.argv[0] + " could not be started: " + std::strerror(error));
        return false;
    }
    return true;
}

}  // namespace qn
