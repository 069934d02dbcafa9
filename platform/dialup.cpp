/*
 * Keeps one process-wide dial-up backend and offers a backend that dials by running configured
 * commands. Callers take a shared pointer to the installed backend, so one being replaced lives on
 * until its last user lets go. The command backend runs each command on a detached thread, and
 * those threads share a locked list of established connections with it. A dial enters that list
 * only once its connect command has ended with status 0; hanging up or asking for the connections
 * works from the list alone.
 */
#include "platform/dialup.h"

#include <mutex>
#include <strings.h>
#include <thread>

#include "platform/process.h"

namespace plat {

namespace {

std::mutex& BackendLock() {
    static std::mutex lock;
    return lock;
}

// Call with BackendLock held: the reference is to the shared pointer itself, which
// SetDialupBackend overwrites.
std::shared_ptr<DialupBackend>& Installed() {
    static std::shared_ptr<DialupBackend> backend = std::make_shared<NoDialupBackend>();
    return backend;
}

}  // namespace

long NoDialupBackend::Dial(const DialRequest&, std::function<void(const DialProgress&)>, int* error) {
    if (error != nullptr) *error = 0;  // no service to give an error number
    return 0;
}

std::shared_ptr<DialupBackend> Dialup() {
    std::lock_guard lock(BackendLock());
    return Installed();
}

void SetDialupBackend(std::shared_ptr<DialupBackend> backend) {
    std::lock_guard lock(BackendLock());
    // Null puts the do-nothing backend back, so Dialup() does not answer null and its callers can
    // use the result unchecked.
    Installed() = backend ? std::move(backend) : std::make_shared<NoDialupBackend>();
}

struct CommandDialupBackend::State {
    mutable std::mutex lock;
    // Starts at 1 because Dial answers 0 for failure.
    long nextHandle = 1;
    std::vector<DialConnection> up;
};

namespace {

// Runs argv to its end or the time-out (then it is killed): the exit status,
// kDialCommandNotStarted or kDialCommandTimedOut.
int RunBounded(const std::vector<std::string>& argv, int timeoutMs) {
    Process p;
    ProcessOptions o;
    o.in = o.out = o.err = StdStream::Null;
    if (argv.empty() || !p.Start(argv, o)) return kDialCommandNotStarted;
    if (!p.Wait(timeoutMs)) {
        p.Kill();
        return kDialCommandTimedOut;
    }
    return p.ExitCode().value_or(kDialCommandNotStarted);
}

std::vector<std::string> WithProfile(std::vector<std::string> argv, const std::string& profile) {
    // An empty command stays empty even with a profile, so callers can still tell that none is
    // configured; {"dial"} with "office" becomes {"dial", "office"}.
    if (!argv.empty() && !profile.empty()) argv.push_back(profile);
    return argv;
}

// A detached worker keeps the state alive while it runs.
template <class F>
void StartWorker(const std::shared_ptr<CommandDialupBackend::State>& st, F work) {
    std::thread([st, work = std::move(work)]() mutable { work(); }).detach();
}

}  // namespace

CommandDialupBackend::CommandDialupBackend(DialCommands commands)
    : commands_(std::move(commands)), state_(std::make_shared<State>()) {}

CommandDialupBackend::~CommandDialupBackend() = default;   // workers keep the state alive

long CommandDialupBackend::Dial(const DialRequest& request, std::function<void(const DialProgress&)> onProgress,
                                int* error) {
    if (commands_.connect.empty()) {
        if (error) *error = kDialCommandNotStarted;
        return 0;
    }
    long handle;
    {
        std::lock_guard g(state_->lock);
        handle = state_->nextHandle++;
    }
    if (error) *error = 0;
    auto argv = WithProfile(commands_.connect, request.profile);
    const int timeout = commands_.connectTimeoutMs;
    // Captures copies and the shared state, not the backend itself, which may be destroyed while
    // the command still runs. A quick command can report through onProgress before Dial has
    // returned the handle.
    StartWorker(state_, [st = state_, argv, timeout, handle, profile = request.profile, onProgress]() {
        const int status = RunBounded(argv, timeout);
        DialProgress p;
        p.connection = handle;
        if (status == 0) {
            // The lock ends with this branch, so onProgress runs without it and may call HangUp or
            // Connections, which take the same lock.
            std::lock_guard g(st->lock);
            st->up.push_back({handle, profile});
            p.state = DialState::kConnected;
        } else {
            p.state = DialState::kFailed;
            p.error = status;
            p.text = status == kDialCommandTimedOut ? "the connect command did not end in time"
                     : status == kDialCommandNotStarted ? "the connect command could not be started"
                                                        : "the connect command ended with status " +
                                                              std::to_string(status);
        }
        if (onProgress) onProgress(p);
    });
    return handle;
}

bool CommandDialupBackend::HangUp(long connection) {
    std::string profile;
    {
        std::lock_guard g(state_->lock);
        auto it = state_->up.begin();
        while (it != state_->up.end() && it->handle != connection) ++it;
        // Also the answer while the connect command is still running, since the handle is not
        // listed yet.
        if (it == state_->up.end()) return false;
        profile = it->profile;
        state_->up.erase(it);
    }
    auto argv = WithProfile(commands_.hangUp, profile);
    const int timeout = commands_.hangUpTimeoutMs;
    // The entry is already gone and the command's status is ignored: true means the connection was
    // listed, not that the line is down.
    if (!argv.empty()) StartWorker(state_, [argv, timeout] { RunBounded(argv, timeout); });
    return true;
}

std::vector<DialConnection> CommandDialupBackend::Connections() const {
    std::lock_guard g(state_->lock);
    return state_->up;
}

bool IsDialupConnected(bool anyConnection, const std::string& profile) {
    auto backend = Dialup();
    if (!backend->Available()) return false;
    for (const auto& c : backend->Connections()) {
        if (anyConnection) return true;
        // Letter case is ignored; an empty profile matches only a connection dialled without one.
        if (::strcasecmp(c.profile.c_str(), profile.c_str()) == 0) return true;
    }
    return false;
}

}  // namespace plat
