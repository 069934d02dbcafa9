// Owns child processes: starting a program with an argument vector (never
// through a shell), waiting for its end with a time-out, ending it by force,
// and anonymous pipes for its standard input and output. Used by the pre- and
// post-processing programs, the user-list repair program, the web servers and
// the service tools. Every wait has a bound; nothing here waits for ever.
// A child starts with the default signal dispositions and an empty signal
// mask whatever the server blocks or ignores, and inherits no descriptor
// beyond 0, 1 and 2.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace plat {

// Largest output ReadAllOutput collects unless told otherwise.
constexpr std::size_t kDefaultOutputLimit = 1 << 20;
// Bound on reaping a process after a forced end (the kernel ends it at once;
// this only guards against a stuck uninterruptible sleep).
constexpr int kKillReapMs = 5000;

// Where a child's standard stream goes.
enum class StdStream {
    Inherit,    // the server's own
    Null,       // /dev/null
    Pipe,       // an anonymous pipe to this object (stdin: we write; stdout/stderr: we read)
    Descriptor, // stdin: ProcessOptions::inFd (an open file the child reads); stderr: errFd
    ToStdout,   // stderr only: into the same place as stdout
};

struct ProcessOptions {
    StdStream in = StdStream::Inherit;
    StdStream out = StdStream::Inherit;
    StdStream err = StdStream::Inherit;
    std::string workDir;   // empty: the server's current directory
    int inFd = -1;         // with in == Descriptor: the child's standard input
    int errFd = -1;        // with err == Descriptor: where the child's error output goes
    // The child's whole environment ("NAME=value" texts); nullopt: the server's.
    std::optional<std::vector<std::string>> environment;
    // The child leads a process group of its own, and Terminate and Kill
    // reach the whole group (children it started included).
    bool ownGroup = false;
    // When the Process object goes before the program ends, its end is kept
    // for EndedDetachedProcesses instead of being reaped without a word.
    bool reportEnd = false;
};

class Process {
public:
    Process() = default;
    // A process still running is left to run (its end is reaped later by the
    // next Start of any Process); pipes are closed.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Starts argv[0] with the arguments argv (argv[0] is also the program's
    // own argument 0). A name without '/' is searched in PATH. The server's
    // environment is passed on. False when argv is empty, this object still
    // holds a process, or the program cannot be started (missing, not
    // executable, bad working directory): nothing runs then and Error() has
    // the errno.
    bool Start(const std::vector<std::string>& argv, const ProcessOptions& options = {});

    pid_t Pid() const { return pid_; }
    int Error() const { return error_; }

    // Waits at most timeoutMs (0: just look) for the end. True when the process
    // has ended (then ExitCode is set); false while it runs or when none was started.
    bool Wait(int timeoutMs);
    bool Running() { return pid_ > 0 && !Wait(0); }

    // The exit status once ended: the program's exit code, or 128 + the signal
    // number when a signal ended it.
    std::optional<int> ExitCode() const { return exitCode_; }

    // Asks the process to end (SIGTERM). False when none runs.
    bool Terminate();
    // Ends the process at once (SIGKILL) and reaps it. True when it has ended
    // afterwards (also when it had ended by itself before).
    bool Kill();

    // A descriptor that becomes readable when the process ends (a pidfd), for
    // watching from the message loop instead of waiting; -1 when unavailable.
    int ExitFd() const { return pidfd_; }

    // Pipe ends (-1 unless that stream was a Pipe). Non-blocking.
    int StdoutFd() const { return stdout_; }
    void CloseStdin();

    // Writes all of data into the child's standard input, waiting at most
    // timeoutMs in all. False when the pipe is missing, the child closed its
    // end, or the time ran out (part of data may have been written).
    bool WriteInput(std::string_view data, int timeoutMs);

    // Reads the child's standard output (and the stderr pipe, kept apart)
    // until both reach end of file or timeoutMs has passed in all. Output
    // beyond limit bytes is read and dropped so the child never blocks on a
    // full pipe. True when end of file was reached on every pipe.
    bool ReadAllOutput(std::string& out, std::string* err, int timeoutMs,
                       std::size_t limit = kDefaultOutputLimit);

private:
    void Reset();
    void ClosePipes();

    pid_t pid_ = -1;
    std::string program_;
    bool reportEnd_ = false;
    int pidfd_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    int stderr_ = -1;
    int error_ = 0;
    std::optional<int> exitCode_;
    bool ownGroup_ = false;
};

// An anonymous pipe whose two ends are closed on exec: the read end is
// non-blocking, the write end blocking (a writer in another thread waits for
// room). False (errno set) when it cannot be made.
bool MakePipe(int& readEnd, int& writeEnd);

// A program started with ProcessOptions::reportEnd whose Process object went
// while it ran, and that has ended since.
struct EndedProcess {
    std::string program;
    int exitCode = 0;   // as Process::ExitCode: 128 + the signal for a signal
};
// Reaps the detached children that have ended and returns those started with
// reportEnd (the others are reaped without a report). Never waits.
std::vector<EndedProcess> EndedDetachedProcesses();
// Whether a child whose Process object went away still runs (not yet reaped).
bool DetachedProcessRunning(pid_t pid);

}  // namespace plat
