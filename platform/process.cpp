/*
 * Starts child programs with posix_spawnp, moves data through their pipes and collects their exit
 * status. Start builds the descriptor, signal and group set-up, then gives the object the parent's
 * pipe ends and a pidfd. WriteInput and ReadAllOutput work on those ends, while Terminate and Kill
 * rest on Wait, which reaps the child and stores its code. A child still running when its object
 * is destroyed moves to a global list under a mutex, which a later Start or a query about detached
 * children goes through.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

extern char** environ;

namespace plat {

namespace {

constexpr int kReapPollMs = 5;
constexpr std::size_t kReadChunk = 4096;

using Clock = std::chrono::steady_clock;

// Truncates to whole milliseconds, so 0.9 ms left counts as 0. A passed deadline gives 0 and not a
// negative number, which poll would take as no time-out at all.
int MsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// An exit code keeps its value and a signal moves above 128: SIGKILL (9) gives 137. A program that
// itself exits with 137 looks the same.
int StatusToCode(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// Processes whose Process object went away while they ran: reaped here so
// they do not stay zombies for the life of the server.
struct Detached {
    pid_t pid;
    std::string program;
    bool report;
};
std::mutex g_detachedMutex;
std::vector<Detached> g_detached;
std::vector<EndedProcess> g_ended;   // reaped, waiting for EndedDetachedProcesses

// Takes g_detachedMutex itself, and that mutex is not recursive, so callers run this before they
// lock. waitpid returns 0 for a child still running, which keeps its entry.
void ReapDetached()
{
    std::lock_guard lock(g_detachedMutex);
    std::erase_if(g_detached, [](const Detached& d) {
        int status = 0;
        const pid_t r = ::waitpid(d.pid, &status, WNOHANG);
        if (r == d.pid && d.report) g_ended.push_back({d.program, StatusToCode(status)});
        return r == d.pid || (r < 0 && errno == ECHILD);
    });
}

}  // namespace

std::vector<EndedProcess> EndedDetachedProcesses()
{
    ReapDetached();
    std::lock_guard lock(g_detachedMutex);
    return std::exchange(g_ended, {});
}

// Reaping first keeps a child that has ended but was not yet collected from counting as running.
bool DetachedProcessRunning(pid_t pid)
{
    ReapDetached();
    std::lock_guard lock(g_detachedMutex);
    return std::any_of(g_detached.begin(), g_detached.end(), [pid](const Detached& d) { return d.pid == pid; });
}

namespace {

void CloseFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Pipe pairs of one start; closes whatever it still holds.
struct Pipes {
    int fds[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    // Runs on the ways out of Start. After a successful spawn it closes the child's ends in this
    // process; with the write end of stdout still open here, ReadAllOutput would not see end of
    // file.
    ~Pipes()
    {
        for (auto& p : fds)
            for (int& fd : p)
                CloseFd(fd);
    }
};

class SpawnSetup {
public:
    SpawnSetup()
    {
        okActions_ = ::posix_spawn_file_actions_init(&actions_) == 0;
        okAttr_ = ::posix_spawnattr_init(&attr_) == 0;
    }
    ~SpawnSetup()
    {
        if (okActions_)
            ::posix_spawn_file_actions_destroy(&actions_);
        if (okAttr_)
            ::posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    bool Ok() const { return okActions_ && okAttr_ && rc_ == 0; }
    void Check(int rc) { if (rc_ == 0) rc_ = rc; }
    // When no step failed but Ok is false, an init call did; its code was not kept, so ENOMEM
    // stands for it.
    int Rc() const { return rc_ != 0 ? rc_ : ENOMEM; }
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
private:
    bool okActions_ = false;
    bool okAttr_ = false;
    int rc_ = 0;
};

}  // namespace

Process::~Process()
{
    // Wait(0) reaps a child that has already ended. One that still runs leaves its pid and name on
    // the list, since this object can no longer collect it.
    if (pid_ > 0 && !exitCode_ && !Wait(0)) {
        std::lock_guard lock(g_detachedMutex);
        g_detached.push_back({pid_, program_, reportEnd_});
    }
    ClosePipes();
    CloseFd(pidfd_);
}

void Process::ClosePipes()
{
    CloseFd(stdin_);
    CloseFd(stdout_);
    CloseFd(stderr_);
}

void Process::Reset()
{
    ClosePipes();
    CloseFd(pidfd_);
    pid_ = -1;
    error_ = 0;
    exitCode_.reset();
    ownGroup_ = false;
}

bool Process::Start(const std::vector<std::string>& argv, const ProcessOptions& options)
{
    if (pid_ > 0 && !exitCode_)
        return false;   // still holds a running process
    Reset();
    ReapDetached();
    if (argv.empty() || argv[0].empty()) {
        error_ = ENOENT;
        return false;
    }

    Pipes pipes;
    const StdStream modes[3] = {options.in, options.out, options.err};
    for (int i = 0; i < 3; ++i) {
        if (modes[i] == StdStream::Pipe && ::pipe2(pipes.fds[i], O_CLOEXEC) != 0) {
            error_ = errno;
            return false;
        }
    }

    SpawnSetup s;
    // The actions run in the child in the order they are added here. Stream 1 is set up before
    // stream 2, so ToStdout copies the child's new stdout and not the server's.
    for (int i = 0; i < 3; ++i) {
        switch (modes[i]) {
        case StdStream::Inherit:
            break;
        case StdStream::Null:
            s.Check(::posix_spawn_file_actions_addopen(&s.actions_, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0));
            break;
        case StdStream::Pipe:
            // stdin: the child reads end 0; stdout/stderr: the child writes end 1.
            s.Check(::posix_spawn_file_actions_adddup2(&s.actions_, pipes.fds[i][i == 0 ? 0 : 1], i));
            break;
        case StdStream::Descriptor:
            if (i == 0 && options.inFd >= 0)
                s.Check(::posix_spawn_file_actions_adddup2(&s.actions_, options.inFd, 0));
            else if (i == 2 && options.errFd >= 0)
                s.Check(::posix_spawn_file_actions_adddup2(&s.actions_, options.errFd, 2));
            else
                s.Check(::posix_spawn_file_actions_addopen(&s.actions_, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0));
            break;
        case StdStream::ToStdout:
            if (i == 2)
                s.Check(::posix_spawn_file_actions_adddup2(&s.actions_, 1, 2));
            break;
        }
    }
    // Has to follow the dup2 actions, whose source descriptors usually lie among those closed
    // here.
    s.Check(::posix_spawn_file_actions_addclosefrom_np(&s.actions_, 3));
    if (!options.workDir.empty())
        s.Check(::posix_spawn_file_actions_addchdir_np(&s.actions_, options.workDir.c_str()));

    // The server blocks or ignores signals for its own reasons (the stop
    // signals, SIGPIPE); a child must start clean.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    s.Check(::posix_spawnattr_setsigmask(&s.attr_, &none));
    s.Check(::posix_spawnattr_setsigdefault(&s.attr_, &all));
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.ownGroup) {
        // Group 0 means a new group whose id is the child's own pid, so Terminate and Kill can
        // signal -pid_.
        s.Check(::posix_spawnattr_setpgroup(&s.attr_, 0));
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    s.Check(::posix_spawnattr_setflags(&s.attr_, flags));
    if (!s.Ok()) {
        error_ = s.Rc();
        return false;
    }

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    std::vector<char*> env;
    if (options.environment) {
        env.reserve(options.environment->size() + 1);
        for (const std::string& e : *options.environment)
            env.push_back(const_cast<char*>(e.c_str()));
        env.push_back(nullptr);
    }

    pid_t pid = -1;
    // posix_spawnp returns the error number itself instead of setting errno, so rc is what Error()
    // must report.
    const int rc = ::posix_spawnp(&pid, args[0], &s.actions_, &s.attr_, args.data(),
                                  options.environment ? env.data() : environ);
    if (rc != 0) {
        error_ = rc;
        return false;
    }
    pid_ = pid;
    ownGroup_ = options.ownGroup;
    program_ = argv[0];
    reportEnd_ = options.reportEnd;
    // Failure is accepted: pidfd_ stays negative and Wait sleeps in short steps instead. The child
    // is not reaped yet, so its pid still names it.
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd_ >= 0)
        ::fcntl(pidfd_, F_SETFD, FD_CLOEXEC);

    // Keep the parent's ends, non-blocking.
    int* mine[3] = {&stdin_, &stdout_, &stderr_};
    for (int i = 0; i < 3; ++i) {
        if (modes[i] != StdStream::Pipe)
            continue;
        // The end kept is the opposite of the child's: 1 to write its stdin, 0 to read its output.
        // Leaving -1 in its place takes it away from Pipes, whose destructor would otherwise close
        // it.
        const int keep = i == 0 ? 1 : 0;
        *mine[i] = std::exchange(pipes.fds[i][keep], -1);
        ::fcntl(*mine[i], F_SETFL, ::fcntl(*mine[i], F_GETFL) | O_NONBLOCK);
    }
    return true;
}

// Looks with waitpid before checking the time, so even timeoutMs 0 reaps a child that has ended.
// The code is cached because a child can be reaped once.
bool Process::Wait(int timeoutMs)
{
    if (exitCode_)
        return true;
    if (pid_ <= 0)
        return false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            exitCode_ = StatusToCode(status);
            CloseFd(pidfd_);
            return true;
        }
        if (r < 0 && errno == ECHILD) {
            // Reaped elsewhere (SIGCHLD ignored): the end is known, its code is not.
            exitCode_ = -1;
            CloseFd(pidfd_);
            return true;
        }
        const int left = MsLeft(deadline);
        if (left <= 0)
            return false;
        if (pidfd_ >= 0) {
            pollfd p{pidfd_, POLLIN, 0};
            ::poll(&p, 1, left);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, kReapPollMs)));
        }
    }
}

// The Wait(0) comes first because a reaped child's pid may already belong to another process.
bool Process::Terminate()
{
    if (pid_ <= 0 || Wait(0))
        return false;
    return ::kill(ownGroup_ ? -pid_ : pid_, SIGTERM) == 0;
}

bool Process::Kill()
{
    if (pid_ <= 0)
        return false;
    if (ownGroup_) {
        // The group may outlive its leader (a child that holds the output pipe).
        ::kill(-pid_, SIGKILL);
        if (Wait(0))
            return true;
    } else if (Wait(0)) {
        return true;
    }
    ::kill(pid_, SIGKILL);
    // The signalled child still has to be reaped. After false, exitCode_ stays empty and a later
    // Wait can still collect it.
    return Wait(kKillReapMs);
}

void Process::CloseStdin() { CloseFd(stdin_); }

bool MakePipe(int& readEnd, int& writeEnd)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    readEnd = fds[0];
    writeEnd = fds[1];
    return true;
}

// The non-blocking pipe takes what fits, and data shrinks by that much; on EAGAIN the loop waits
// for room within the time left.
bool Process::WriteInput(std::string_view data, int timeoutMs)
{
    if (stdin_ < 0)
        return false;
    // A child that closed its input makes write raise SIGPIPE; keep it from
    // ending the server: block it here and take back one we caused.
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    sigset_t pendingBefore;
    sigpending(&pendingBefore);
    const bool wasPending = sigismember(&pendingBefore, SIGPIPE) == 1;

    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    bool ok = true;
    while (!data.empty()) {
        const ssize_t n = ::write(stdin_, data.data(), data.size());
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            const int left = MsLeft(deadline);
            if (left > 0) {
                pollfd p{stdin_, POLLOUT, 0};
                ::poll(&p, 1, left);
                continue;
            }
        }
        ok = false;
        break;
    }

    if (!wasPending) {
        const timespec zero{0, 0};
        // Takes the signal back while it is still blocked, since restoring the old mask first
        // could deliver it. The zero time-out ends the loop once none is pending.
        while (::sigtimedwait(&pipeSet, nullptr, &zero) == SIGPIPE) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

// Polls both pipes together: reading one to its end first could leave the child stuck writing to
// the other. On false, the strings hold what had arrived.
bool Process::ReadAllOutput(std::string& out, std::string* err, int timeoutMs, std::size_t limit)
{
    out.clear();
    if (err != nullptr)
        err->clear();
    std::string dropped;
    struct Source { int* fd; std::string* into; };
    Source sources[2] = {{&stdout_, &out}, {&stderr_, err != nullptr ? err : &dropped}};
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    char buf[kReadChunk];
    for (;;) {
        pollfd fds[2];
        Source* owners[2];
        nfds_t n = 0;
        for (Source& s : sources) {
            if (*s.fd >= 0) {
                fds[n] = pollfd{*s.fd, POLLIN, 0};
                owners[n++] = &s;
            }
        }
        // Also reached at once when neither stream was a Pipe; the result is then empty text.
        if (n == 0)
            return true;
        const int ready = ::poll(fds, n, MsLeft(deadline));
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready <= 0) {
            if (MsLeft(deadline) <= 0)
                return false;
            continue;
        }
        for (nfds_t i = 0; i < n; ++i) {
            // Any event leads to a read, POLLHUP included, so data left by a child that has ended
            // is collected before read returns 0.
            if (fds[i].revents == 0)
                continue;
            const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                std::string& into = *owners[i]->into;
                // The limit counts for each stream apart: with limit 10, 8 bytes held and 5 read,
                // room is 2 and 3 bytes are dropped.
                const std::size_t room = limit > into.size() ? limit - into.size() : 0;
                into.append(buf, std::min(room, static_cast<std::size_t>(got)));
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                CloseFd(*owners[i]->fd);
            }
        }
    }
}

}  // namespace plat
