/*
 * Checks program startup at two levels. Some tests call the startup functions directly in the test
 * process; the others start the built program as a child and judge it by its exit code, its error
 * output, its window and the files it leaves. AppDirTest gives each of its tests an empty scratch
 * directory, and the children learn of it through --app-dir and inherited environment variables.
 * Children start up in their own time, so the tests poll with WaitFor until a window or log line
 * appears before they take the next step.
 */
#include "foundation/app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "foundation/codecs.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/xwindow.h"

namespace fs = std::filesystem;

namespace {

// QN_BINARY_DIR is set by the build. Tests that need the program skip themselves, or the part that
// starts it, when no file exists at this path.
const std::string kProgram = std::string(QN_BINARY_DIR) + "/apps/quillon";

// The environment is set with setenv in the test process itself and is not restored afterwards;
// each test of this fixture sets it anew in SetUp.
class AppDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep runs at the same time apart. Process ids are reused,
        // so leftovers of an earlier run are removed first.
        dir_ = fs::path(::testing::TempDir()) /
               ("qn_app_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // Ends in a slash so that file names can simply be appended, and because the startup state
        // is expected to report the directory in this form.
        d_ = dir_.string() + "/";
        // Children inherit these: nothing outside the scratch directory is touched.
        ::setenv("QUILLON_REGISTRY", (d_ + "registry.ini").c_str(), 1);
        ::unsetenv("QUILLON_HOME");
        ::unsetenv("NOTIFY_SOCKET");
    }
    // A settings file for a server started under test: listeners on ephemeral ports.
    void WriteIni(const std::string& extra = {}) {
        // extra follows the [Ports] keys, so it must open with its own section line or its keys
        // would join that section. The temporary stream closes at the end of the statement, so the
        // file is complete before a child is started.
        std::ofstream(d_ + "QUILLON.INI") << "[Ports]\r\nSmtpIn=0\r\nPopIn=0\r\nImapIn=0\r\n" << extra;
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Binary mode keeps CR LF as written. A file that does not exist yet gives an empty string,
    // which lets tests poll for a log before it has been created.
    std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    fs::path dir_;
    std::string d_;
};

TEST(App, CommandLineAndFlags) {
    const char* argv[] = {"quillon", "--app-dir", "/srv/q", "/b", "x"};
    qn::CommandLine cmd = qn::ParseCommandLine(5, argv);
    EXPECT_EQ(cmd.appDir, "/srv/q");
    EXPECT_EQ(cmd.args, (std::vector<std::string>{"/b", "x"}));
    const char* eqForm[] = {"quillon", "--app-dir=/srv/r"};
    EXPECT_EQ(qn::ParseCommandLine(2, eqForm).appDir, "/srv/r");

    // Only an exact, lower-case "/b" as the first argument counts; a trailing blank or a second
    // place does not.
    struct Case { std::vector<std::string> args; bool noQuestion; } cases[] = {
        {{"/b"}, true}, {{"/B"}, false}, {{"/b "}, false}, {{"x", "/b"}, false}, {{}, false}, {{"/bb"}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(qn::WantsNoExitQuestion(c.args), c.noQuestion);

    // The first character decides, in either case: "YNOT" is a yes, while " Yes" is not.
    struct Yes { const char* value; bool yes; } yeses[] = {{"Yes", true}, {"y", true}, {"YNOT", true}, {"", false},
                                                          {"No", false}, {" Yes", false}, {"1", false}};
    for (const Yes& y : yeses) EXPECT_EQ(qn::IsYes(y.value), y.yes) << y.value;
}

// The option wins over the environment value, and that over the program's own directory; an empty
// environment value counts like none. Each result ends in one slash, and a relative path is made
// absolute with its "." removed.
TEST(App, ApplicationDirectoryOrder) {
    qn::CommandLine withOption;
    withOption.appDir = "/opt/q";
    qn::CommandLine none;
    EXPECT_EQ(qn::DiscoverAppDir(withOption, "/env/q", "/usr/bin/quillon"), "/opt/q/");
    EXPECT_EQ(qn::DiscoverAppDir(none, "/env/q/", "/usr/bin/quillon"), "/env/q/");
    EXPECT_EQ(qn::DiscoverAppDir(none, "", "/usr/lib/quillon/quillon"), "/usr/lib/quillon/");
    EXPECT_EQ(qn::DiscoverAppDir(none, nullptr, "/usr/lib/quillon/quillon"), "/usr/lib/quillon/");
    qn::CommandLine rel;
    rel.appDir = "rel/./dir";
    EXPECT_EQ(qn::DiscoverAppDir(rel, nullptr, ""), fs::current_path().string() + "/rel/dir/");
}

TEST_F(AppDirTest, StartupStateFromIniAndRegistry) {
    // "nope" must switch the tray off and "yes please" must count as yes, so the values go by the
    // same first-letter rule as IsYes.
    std::ofstream(d_ + "QUILLON.INI") << "[Special]\r\nUseSystemTray=nope\r\nScrambleKeyFile=site.key\r\n"
                                      << "[Service]\r\nRunAsService=yes please\r\nServiceName=MailHub\r\n";
    std::ofstream(d_ + "site.key") << "a key of this site\n";
    const char* argv[] = {"quillon", "--app-dir", d_.c_str(), "/b"};
    qn::InitStartupState(4, argv);
    // Held by reference on purpose: the checks after the second InitStartupState read the new
    // state through the same s.
    const qn::StartupState& s = qn::Startup();
    EXPECT_EQ(s.AppDir, d_);
    EXPECT_EQ(s.MainIniPath, d_ + "QUILLON.INI");
    EXPECT_EQ(s.SweepboxIniPath, d_ + "SWEEPBOX.INI");
    EXPECT_FALSE(s.UseTray);
    EXPECT_TRUE(s.AsService);
    EXPECT_EQ(s.ServiceName, "MailHub");
    EXPECT_TRUE(s.NoExitQuestion);
    EXPECT_EQ(s.ServerIdString, "Quillon v3.0.1");
    EXPECT_EQ(plat::RegistryGet("Software\\Brightfold\\Quillon", "AppPath"), d_);
    // The key file ends in a newline, which must not be part of the key.
    EXPECT_EQ(qn::ScrambleKey(), "a key of this site");
    qn::ResetScrambleKey();

    // With the keys gone the defaults must return, tray on and service off, and nothing may linger
    // from the first start.
    std::ofstream(d_ + "QUILLON.INI", std::ios::trunc) << "[Service]\r\nServiceName=Ignored\r\n";
    const char* plain[] = {"quillon", "--app-dir", d_.c_str()};
    qn::InitStartupState(3, plain);
    EXPECT_TRUE(s.UseTray);
    EXPECT_FALSE(s.AsService);
    EXPECT_FALSE(s.NoExitQuestion);
    EXPECT_EQ(s.ServiceName, "MailHub");   // read only when running as a service
}

// Polls cond every 20 ms for at most ms milliseconds.
template <class Cond>
bool WaitFor(Cond cond, int ms) {
    // The steady clock is not moved by changes to the system time. The condition is tested before
    // the deadline, so it runs at least once even with ms at 0.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST_F(AppDirTest, SecondInstanceKnocksAndExits) {
    if (!fs::exists(kProgram)) GTEST_SKIP() << "quillon not built";
    WriteIni();
    plat::ProcessOptions quiet;
    quiet.out = plat::StdStream::Null;
    plat::Process first;
    ASSERT_TRUE(first.Start({kProgram, "--app-dir", d_}, quiet));
    ASSERT_TRUE(WaitFor([&] { return plat::FindTopLevelWindow(d_, "OWL_Window", "Brightfold Quillon ") != 0; }, 10000));
    const std::string logPath = d_ + "LOGS/QUILLON.LOG";
    // The window alone is not enough: the log must have been started too, since the second
    // instance is judged by a line that appears in it.
    ASSERT_TRUE(WaitFor([&] { return Read(logPath).find("START Event Log / ") != std::string::npos; }, 10000));

    plat::Process second;
    ASSERT_TRUE(second.Start({kProgram, "--app-dir", d_}, quiet));
    ASSERT_TRUE(second.Wait(10000));
    // An exit status keeps only the low eight bits, so -1 arrives as 255.
    EXPECT_EQ(second.ExitCode(), 255);   // -1
    EXPECT_TRUE(WaitFor([&] { return Read(logPath).find(std::string(qn::kActivationLogText)) != std::string::npos; }, 10000));
    EXPECT_TRUE(first.Running());

    ASSERT_TRUE(first.Terminate());
    ASSERT_TRUE(first.Wait(10000));
    // A process killed outright by the signal would not report 0, so this shows that the program
    // caught it and shut down by itself.
    EXPECT_EQ(first.ExitCode(), 0);
    std::string log = Read(logPath);
    std::string dashes(79, '-');
    // rfind with position 0 can match only at the start, so this asks whether the log begins with
    // the header.
    EXPECT_EQ(log.rfind("\r\nSTART Event Log / Quillon v3.0.1\r\n" + dashes + "\r\n", 0), 0u);
    std::size_t trailer = log.find(dashes + "\r\nServer Shutdown: ");
    ASSERT_NE(trailer, std::string::npos);
    EXPECT_EQ(log.substr(log.size() - 4), "\r\n\r\n");
    EXPECT_EQ(Read(d_ + "QUILLON.INI").find("StartedAsService=No") != std::string::npos, true);

    // With the first one gone, a new start runs again.
    plat::Process third;
    ASSERT_TRUE(third.Start({kProgram, "--app-dir", d_}, quiet));
    ASSERT_TRUE(WaitFor([&] { return plat::FindTopLevelWindow(d_, "OWL_Window", "Brightfold Quillon ") != 0; }, 10000));
    ASSERT_TRUE(third.Terminate());
    ASSERT_TRUE(third.Wait(10000));
    EXPECT_EQ(third.ExitCode(), 0);
}

TEST_F(AppDirTest, ServiceStartMarksItselfAndStopsCleanlyOnSigterm) {
    if (!fs::exists(kProgram)) GTEST_SKIP() << "quillon not built";
    WriteIni("[Service]\r\nRunAsService=Yes\r\nServiceName=QuillonTest\r\n");
    plat::ProcessOptions quiet;
    quiet.out = plat::StdStream::Null;
    plat::Process service;
    ASSERT_TRUE(service.Start({kProgram, "--app-dir", d_}, quiet));
    ASSERT_TRUE(WaitFor([&] { return plat::FindTopLevelWindow(d_, "OWL_Window", "Brightfold Quillon ") != 0; }, 10000));
    // Read while the service is still running, before it is told to stop.
    EXPECT_EQ(Read(d_ + "REBOOTQN.SEM"), " \r\n");
    EXPECT_NE(Read(d_ + "QUILLON.INI").find("StartedAsService=Yes"), std::string::npos);
    ASSERT_TRUE(service.Terminate());
    ASSERT_TRUE(service.Wait(10000));
    EXPECT_EQ(service.ExitCode(), 0);
}

// What another process posts to the main window: the shutdown command and
// WM_CLOSE end the server through its normal shutdown; another command does not.
TEST_F(AppDirTest, ShutdownCommandAndCloseFromOutsideStopTheServer) {
    if (!fs::exists(kProgram)) GTEST_SKIP() << "quillon not built";
    WriteIni();
    const struct {
        const char* what;
        unsigned msg;
        plat::WPARAM wParam;
    } cases[] = {
        {"shutdown command", qn::kMainWindowCommand, qn::kShutdownCommand},
        {"close", plat::WM_CLOSE, 0},
    };
    const std::string logPath = d_ + "LOGS/QUILLON.LOG";
    for (const auto& c : cases) {
        // Without this, the shutdown line of the round before would satisfy the check at the end
        // of this one.
        fs::remove(logPath);
        plat::ProcessOptions quiet;
        quiet.out = plat::StdStream::Null;
        plat::Process server;
        ASSERT_TRUE(server.Start({kProgram, "--app-dir", d_}, quiet)) << c.what;
        plat::XHWND w = 0;
        // The condition stores the handle as it polls, so w is ready for the messages below once
        // the wait succeeds.
        ASSERT_TRUE(WaitFor([&] { return (w = plat::FindTopLevelWindow(d_, "OWL_Window", "Brightfold Quillon ")) != 0; },
                            10000)) << c.what;
        ASSERT_TRUE(plat::PostTopLevelMessage(d_, w, qn::kMainWindowCommand, 12345)) << c.what;
        ASSERT_TRUE(plat::PostTopLevelMessage(d_, w, c.msg, c.wParam)) << c.what;
        ASSERT_TRUE(server.Wait(20000)) << c.what << ": the server did not stop";
        EXPECT_EQ(server.ExitCode(), 0) << c.what;
        EXPECT_NE(Read(logPath).find("Server Shutdown: "), std::string::npos) << c.what;
    }
}

TEST_F(AppDirTest, FatalStartupErrorEndsWithAFailureStatus) {
    if (!fs::exists(kProgram)) GTEST_SKIP() << "quillon not built";
    WriteIni("[Special]\r\nScrambleKeyFile=missing.key\r\n");
    plat::ProcessOptions opts;
    opts.out = plat::StdStream::Pipe;
    opts.err = plat::StdStream::Pipe;
    plat::Process p;
    ASSERT_TRUE(p.Start({kProgram, "--app-dir", d_}, opts));
    std::string out, err;
    // Output is drained before the wait, because a child that fills a pipe nobody reads would
    // block and never exit.
    p.ReadAllOutput(out, &err, 10000);
    ASSERT_TRUE(p.Wait(10000));
    EXPECT_EQ(p.ExitCode(), 1);
    EXPECT_NE(err.find("Program Information: "), std::string::npos);
    // No log file may exist: the missing key file has to stop the start before logging begins.
    EXPECT_FALSE(fs::exists(d_ + "LOGS/QUILLON.LOG"));
}

// Only a missing settings file is a first start: one that is there but is no
// settings file stops the program before anything is written.
TEST_F(AppDirTest, SettingsFileThatIsNoneStopsTheStartAndStaysAsItIs) {
    const std::string ini = d_ + "QUILLON.INI";
    EXPECT_EQ(qn::MainIniProblem(ini), "");   // missing
    WriteIni();
    EXPECT_EQ(qn::MainIniProblem(ini), "");
    std::string random(4096, '\0');
    // Computed from the index and not from a random source, so each run tests the same bytes and a
    // failure can be repeated.
    for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>((i * 2654435761u) >> 13);
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"random bytes", random},
        {"keys without a section", "DomainName=d.test\r\nSmtpIn=25\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(ini, std::ios::binary | std::ios::trunc) << c.bytes;
        EXPECT_NE(qn::MainIniProblem(ini).find("is not a settings file"), std::string::npos);
        // Goes on to the next case instead of skipping the test, so MainIniProblem is checked for
        // each case even when the program has not been built.
        if (!fs::exists(kProgram)) continue;
        plat::ProcessOptions opts;
        opts.out = plat::StdStream::Pipe;
        opts.err = plat::StdStream::Pipe;
        plat::Process p;
        ASSERT_TRUE(p.Start({kProgram, "--app-dir", d_}, opts));
        std::string out, err;
        p.ReadAllOutput(out, &err, 20000);
        ASSERT_TRUE(p.Wait(20000));
        EXPECT_EQ(p.ExitCode(), 1);
        EXPECT_NE(err.find("is not a settings file"), std::string::npos) << err;
        // The refused file must still hold the same bytes; a start that replaced it with defaults
        // would destroy what the user had there.
        EXPECT_EQ(Read(ini), c.bytes);
        EXPECT_FALSE(fs::exists(d_ + "LOGS/QUILLON.LOG"));
    }
}

}  // namespace
