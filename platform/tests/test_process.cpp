/*
 * Tests the starting, feeding, reading and ending of child processes, using small standard
 * programs as children. ProcessOptions say where the three standard streams go, Start launches the
 * argument list, ReadAllOutput drains the pipes, and Wait or Kill collects the end, after which
 * ExitCode has a value. Most tests own a Process for its whole life; the last one lets the object
 * go while its program still runs and picks up the end through EndedDetachedProcesses.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace plat;

namespace {

// Standard error goes to Null by default, so a child's complaints do not mix with the output being
// compared.
ProcessOptions Piped(StdStream err = StdStream::Null)
{
    ProcessOptions o;
    o.in = StdStream::Pipe;
    o.out = StdStream::Pipe;
    o.err = err;
    return o;
}

// Runs argv with piped output; answers (exit code, output).
std::pair<int, std::string> RunToEnd(const std::vector<std::string>& argv, ProcessOptions o = Piped())
{
    // The codes -100 (not started) and -200 (no exit code) lie outside 0 to 255, so they cannot be
    // taken for a real exit status.
    Process p;
    if (!p.Start(argv, o))
        return {-100, {}};
    std::string out;
    // Gives a child that reads its input an end of file; otherwise it could wait for more until
    // the time-out.
    p.CloseStdin();
    // Output is drained before the wait, because a child blocked on a full pipe would not end.
    EXPECT_TRUE(p.ReadAllOutput(out, nullptr, 5000));
    EXPECT_TRUE(p.Wait(5000));
    return {p.ExitCode().value_or(-200), out};
}

TEST(Process, ExitStatusIsReported)
{
    struct Case { std::vector<std::string> argv; int code; };
    // Death by a signal is reported the way a shell does it, as 128 plus the signal number:
    // SIGKILL is 9 and gives 137, SIGTERM is 15 and gives 143.
    const Case cases[] = {
        {{"true"}, 0},
        {{"false"}, 1},
        {{"sh", "-c", "exit 3"}, 3},
        {{"sh", "-c", "kill -9 $$"}, 128 + SIGKILL},
        {{"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RunToEnd(c.argv).first, c.code) << c.argv.back();
}

TEST(Process, ArgumentsReachTheProgramUninterpreted)
{
    // printf repeats its format for each remaining argument, so the bars show where one ends. The
    // empty last argument must survive too, which is why the expected text ends in two bars.
    const auto [code, out] = RunToEnd({"printf", "%s|", "a b", "$HOME", ";echo x", "*", "'q'", ""});
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, "a b|$HOME|;echo x|*|'q'||");
}

TEST(Process, StartFailuresRunNothing)
{
    const fs::path dir = fs::temp_directory_path() / ("qn-proc-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string plain = (dir / "plain").string();
    const std::string script = (dir / "script").string();
    const std::string marker = (dir / "marker").string();
    // Both files hold a shell command without an interpreter line. If a shell ever ran one of
    // them, the marker file would appear.
    for (const std::string& f : {plain, script}) {
        FILE* fp = std::fopen(f.c_str(), "w");
        ASSERT_NE(fp, nullptr);
        std::fprintf(fp, "echo ran > %s\n", marker.c_str());
        std::fclose(fp);
    }
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(script, fs::perms::owner_all);

    struct Case { std::vector<std::string> argv; std::string workDir; int error; };
    // "true" itself can be run, so ENOENT in that case has to come from the missing working
    // directory.
    const Case cases[] = {
        {{"/no/such/program"}, "", ENOENT},
        {{"qn-no-such-program-in-path"}, "", ENOENT},
        {{plain}, "", EACCES},      // not executable
        {{script}, "", ENOEXEC},    // no interpreter line: never handed to a shell
        {{"true"}, "/no/such/dir", ENOENT},
        {{}, "", ENOENT},
    };
    for (const Case& c : cases) {
        Process p;
        ProcessOptions o;
        o.workDir = c.workDir;
        EXPECT_FALSE(p.Start(c.argv, o)) << (c.argv.empty() ? "(empty)" : c.argv[0]);
        EXPECT_EQ(p.Error(), c.error);
        // A failed start must leave no process number behind, and Wait then has nothing to wait
        // for.
        EXPECT_LE(p.Pid(), 0);
        EXPECT_FALSE(p.Wait(0));
    }
    EXPECT_FALSE(fs::exists(marker));
    fs::remove_all(dir);
}

TEST(Process, WaitTimesOutThenKillEndsIt)
{
    Process p;
    ASSERT_TRUE(p.Start({"sleep", "30"}));
    // A wait of 0 only polls; the program sleeps for 30 seconds, so both waits have to run out.
    EXPECT_FALSE(p.Wait(0));
    EXPECT_FALSE(p.Wait(50));
    EXPECT_TRUE(p.Running());
    EXPECT_FALSE(p.ExitCode().has_value());
    EXPECT_TRUE(p.Kill());
    // No Wait stands between Kill and this check, so Kill must collect the exit status itself.
    EXPECT_EQ(p.ExitCode(), 128 + SIGKILL);
    EXPECT_FALSE(p.Running());
    EXPECT_TRUE(p.Kill());          // already ended: still "ended"
    EXPECT_FALSE(p.Terminate());
}

TEST(Process, ExitFdBecomesReadableAtTheEnd)
{
    Process p;
    ASSERT_TRUE(p.Start({"sleep", "0.1"}));
    ASSERT_GE(p.ExitFd(), 0);
    EXPECT_TRUE(p.Wait(5000));
    EXPECT_EQ(p.ExitCode(), 0);
}

TEST(Process, ChildStartsWithCleanSignalsWhateverTheServerBlocks)
{
    // The server blocks and ignores signals for itself; a child must still end on SIGTERM.
    sigset_t set, old;
    // Blocked signals and ignored signals both pass through fork and exec, so Start has to reset
    // the two separately. SIGTERM is blocked here and tested with the first child, SIGINT is
    // ignored and tested with the second.
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &set, &old), 0);
    struct sigaction ign{}, oldInt{};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ign, &oldInt);

    Process p;
    ASSERT_TRUE(p.Start({"sleep", "30"}));
    EXPECT_TRUE(p.Terminate());
    // With the inherited mask SIGTERM would stay pending, and the child would sleep on past this
    // time-out.
    EXPECT_TRUE(p.Wait(5000));
    EXPECT_EQ(p.ExitCode(), 128 + SIGTERM);

    Process q;
    ASSERT_TRUE(q.Start({"sleep", "30"}));
    ::kill(q.Pid(), SIGINT);
    EXPECT_TRUE(q.Wait(5000));
    EXPECT_EQ(q.ExitCode(), 128 + SIGINT);

    ::sigaction(SIGINT, &oldInt, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(Process, ChildInheritsNoOtherDescriptors)
{
    const int fd = ::open("/dev/null", O_RDONLY);   // deliberately without O_CLOEXEC
    // Numbers 0 to 2 are the standard streams, which the child has in any case, so they would
    // prove nothing.
    ASSERT_GE(fd, 3);
    // The closing "exit 0" hides the result of the test command, so a leak shows in the output and
    // not in the exit code.
    const auto [code, out] = RunToEnd({"sh", "-c", "test -e /proc/self/fd/" + std::to_string(fd) + " && echo leaked; exit 0"});
    ::close(fd);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, "");
}

TEST(Process, PipesCarryInputAndOutput)
{
    Process p;
    ASSERT_TRUE(p.Start({"cat"}, Piped()));
    std::string big(200000, 'q');   // more than a pipe holds: input and output must interleave
    big += "\nend\n";
    // Write in slices and drain the output between them, so neither pipe stays full.
    std::string out;
    std::size_t written = 0;
    while (written < big.size()) {
        // The 200005 bytes go out as 12 slices of 16384 and a last one of 3397.
        const std::size_t n = std::min<std::size_t>(16384, big.size() - written);
        ASSERT_TRUE(p.WriteInput(std::string_view(big).substr(written, n), 5000));
        written += n;
        char buf[65536];
        ssize_t got;
        // This relies on a non-blocking descriptor: an empty pipe gives -1 and ends the loop. A
        // blocking read would wait for cat while cat waits for the next slice.
        while ((got = ::read(p.StdoutFd(), buf, sizeof buf)) > 0)
            out.append(buf, static_cast<std::size_t>(got));
    }
    // cat ends only at end of file, so its input must be closed before the remaining output is
    // read to the end.
    p.CloseStdin();
    std::string rest;
    ASSERT_TRUE(p.ReadAllOutput(rest, nullptr, 5000));
    out += rest;
    EXPECT_EQ(out, big);
    EXPECT_TRUE(p.Wait(5000));
    EXPECT_EQ(p.ExitCode(), 0);
}

TEST(Process, StandardErrorKeptApartOrJoined)
{
    const std::vector<std::string> argv = {"sh", "-c", "echo out; echo err >&2"};
    {
        Process p;
        ASSERT_TRUE(p.Start(argv, Piped(StdStream::Pipe)));
        std::string out, err;
        ASSERT_TRUE(p.ReadAllOutput(out, &err, 5000));
        EXPECT_EQ(out, "out\n");
        EXPECT_EQ(err, "err\n");
        EXPECT_TRUE(p.Wait(5000));
    }
    // The shell writes the two lines one after the other into the same pipe, so their order is
    // fixed.
    EXPECT_EQ(RunToEnd(argv, Piped(StdStream::ToStdout)).second, "out\nerr\n");
    EXPECT_EQ(RunToEnd(argv, Piped(StdStream::Null)).second, "out\n");
}

TEST(Process, OutputBeyondLimitIsDroppedWithoutBlockingTheChild)
{
    Process p;
    ASSERT_TRUE(p.Start({"head", "-c", "300000", "/dev/zero"}, Piped()));
    std::string out;
    // The last argument caps what is kept at 1000 bytes. The other 299000 must still be read, or
    // head would block on the full pipe and not exit with 0.
    ASSERT_TRUE(p.ReadAllOutput(out, nullptr, 5000, 1000));
    EXPECT_EQ(out.size(), 1000u);
    EXPECT_TRUE(p.Wait(5000));
    EXPECT_EQ(p.ExitCode(), 0);
}

TEST(Process, ReadingStopsAtTheTimeOut)
{
    Process p;
    ASSERT_TRUE(p.Start({"sleep", "30"}, Piped()));
    std::string out;
    // sleep writes nothing and keeps its end of the pipe open, so neither data nor end of file can
    // finish the read early.
    EXPECT_FALSE(p.ReadAllOutput(out, nullptr, 50));
    EXPECT_TRUE(p.Kill());
}

TEST(Process, WritingToAChildThatClosedItsInputFailsQuietly)
{
    Process p;
    ASSERT_TRUE(p.Start({"true"}, Piped()));
    // Waiting first makes sure that the reading end is gone before the write.
    ASSERT_TRUE(p.Wait(5000));
    EXPECT_FALSE(p.WriteInput("nobody reads this", 1000));   // EPIPE, and the test lives on
    // A SIGPIPE that was merely blocked during the write would still be pending and strike once
    // unblocked, so none may be left over.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(Process, WorkingDirectoryAndReuse)
{
    const std::string dir = fs::temp_directory_path().string();
    Process p;
    ProcessOptions o = Piped();
    o.workDir = dir;
    ASSERT_TRUE(p.Start({"pwd"}, o));
    // The refused start must not disturb the first program, whose output is still read below.
    EXPECT_FALSE(p.Start({"true"}));   // still holds a process that was not waited for
    std::string out;
    ASSERT_TRUE(p.ReadAllOutput(out, nullptr, 5000));
    // The temporary path may contain symbolic links or a trailing slash, while pwd prints the
    // resolved directory.
    EXPECT_EQ(out, fs::canonical(dir).string() + "\n");
    ASSERT_TRUE(p.Wait(5000));
    ASSERT_TRUE(p.Start({"false"}));  // ended: the object can start again
    EXPECT_TRUE(p.Wait(5000));
    EXPECT_EQ(p.ExitCode(), 1);
}

}  // namespace

// A program left running when its Process object goes is reaped, not kept as a
// zombie; one started with reportEnd has its end reported once.
TEST(Process, DetachedProgramsAreReapedAndReportedWhenAsked)
{
    // The script loops until the gate file exists, so the program is still running when p is
    // destroyed on return. The process number is copied out before that.
    auto startAndLeave = [](const std::string& script, bool report, const std::string& gate) {
        ProcessOptions o;
        o.in = o.out = o.err = StdStream::Null;
        o.reportEnd = report;
        Process p;
        EXPECT_TRUE(p.Start({"sh", "-c", "while [ ! -e " + gate + " ]; do sleep 0.01; done; " + script}, o));
        return p.Pid();
    };
    const std::string gate = (fs::temp_directory_path() / ("qn-gate-" + std::to_string(getpid()))).string();
    // A gate left by an earlier run would let the programs end too soon.
    std::remove(gate.c_str());
    const pid_t reported = startAndLeave("exit 7", true, gate);
    const pid_t quiet = startAndLeave("exit 0", false, gate);
    FILE* f = std::fopen(gate.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    std::vector<EndedProcess> ended;
    // Bounded poll for the end: no assertion on how long it takes.
    for (int i = 0; i < 3000 && (ended.empty() || ::kill(quiet, 0) == 0); ++i) {
        // An ended program is handed out once, so the results of the separate calls are gathered
        // here.
        for (EndedProcess& e : EndedDetachedProcesses()) ended.push_back(e);
        // With 3000 rounds of 10 ms the poll gives up after roughly 30 seconds.
        usleep(10000);
    }
    std::remove(gate.c_str());
    // The program started without reportEnd must not appear, so one entry is expected for two
    // ended programs.
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].program, "sh");
    EXPECT_EQ(ended[0].exitCode, 7);
    // Both were reaped: no zombie is left under either number.
    EXPECT_NE(::kill(reported, 0), 0);
    // Signal 0 sends nothing and merely asks whether the process exists. It still succeeds for a
    // zombie, so failure shows that the program was reaped.
    EXPECT_NE(::kill(quiet, 0), 0);
    EXPECT_TRUE(EndedDetachedProcesses().empty());
}
