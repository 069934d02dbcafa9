// The two programs as processes: start-up with defaults and the written-back
// settings, closing through the "Gantrel" window from another process, the
// start failures of TWStandard, and installing and removing the service.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/ini.h"
#include "platform/process.h"
#include "platform/xwindow.h"
#include "platform/tests/free_port.h"

namespace fs = std::filesystem;

namespace {

// A file that does not exist yet reads as empty text, so a wait can poll a log before the program
// has created it.
std::string Slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Tries the predicate at least once and then every 20 ms until it holds or the time is up. Waits
// for a window also end when the process has stopped running, so a failed start does not use up
// the 30 seconds.
template <class Pred>
bool WaitUntil(Pred p, int ms = 30000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!p()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// An installation: <root>/App/ with QUILLON.INI and <root>/<folder>/ with the program.
class Install : public ::testing::Test {
protected:
    // The process id and the test name make the root unique, so the tests do not meet each other's
    // settings, logs or unit files.
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("qn_webprog_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "App");
        // The default application folder must not come from another installation.
        setenv("QUILLON_REGISTRY", (root_ / "registry.ini").c_str(), 1);
        unsetenv("QUILLON_HOME");
        std::ofstream(root_ / "App" / "QUILLON.INI") << "[Domain]\r\nDomainName=d.test\r\n";
    }
    void TearDown() override {
        // Runs after a failed assertion too, when a server may still be up. The processes go
        // first, since a live one could write into the tree while it is being removed.
        for (auto& p : procs_) p->Kill();
        fs::remove_all(root_);
    }
    // Places the program; answers its path.
    std::string Place(const char* built, const char* folder, const char* name) {
        fs::create_directories(root_ / folder);
        const fs::path target = root_ / folder / name;
        std::error_code ec;
        // A hard link cannot cross file systems, for instance when the temporary directory is on
        // another mount; then the program is copied instead.
        fs::create_hard_link(built, target, ec);
        if (ec) fs::copy_file(built, target);
        return target.string();
    }
    // Puts the program path in front of the arguments, as argv[0]. The reference returned stays
    // good when later starts grow the vector, because the vector holds pointers and the Process
    // objects do not move. TearDown kills whatever is left, so a test need not clean up after a
    // failure.
    plat::Process& Start(const std::string& program, std::vector<std::string> args = {}) {
        procs_.push_back(std::make_unique<plat::Process>());
        args.insert(args.begin(), program);
        plat::ProcessOptions o;
        o.out = plat::StdStream::Null;
        o.err = plat::StdStream::Null;
        EXPECT_TRUE(procs_.back()->Start(args, o));
        return *procs_.back();
    }
    // The trailing slash matters: this is the form the program writes back as QuillonAppDir, and
    // the window calls are given the same text.
    std::string AppDir() const { return (root_ / "App").string() + "/"; }
    fs::path root_;
    std::vector<std::unique_ptr<plat::Process>> procs_;
};

}  // namespace

// The program is placed without an ini file beside it. The exit code 255 is how an exit value of
// -1 reads in the eight bits a parent gets.
TEST_F(Install, MissingSettingsFileEndsTheProgram) {
    plat::Process& p = Start(Place(QN_HELMSITE_PROGRAM, "helmsite", "Helmsite"));
    ASSERT_TRUE(p.Wait(30000));
    EXPECT_EQ(p.ExitCode(), 255);
}

// The ini file gives the port alone, so the other values found in it later are defaults the
// program wrote back. The test then closes the server through its window and reads the log once
// the process is gone, when the stopping banner must be in it.
TEST_F(Install, StartsWithDefaultsAndClosesThroughItsWindow) {
    const std::string program = Place(QN_HELMSITE_PROGRAM, "helmsite", "Helmsite");
    const int port = plat_test::FreeLoopbackPort();
    std::ofstream(root_ / "helmsite" / "helmsite.ini") << "[WebServer]\r\nPort=" << port << "\r\n";
    plat::Process& p = Start(program);
    plat::XHWND w = 0;
    ASSERT_TRUE(WaitUntil([&] {
        w = plat::FindTopLevelWindow(AppDir(), "Gantrel", "Helmsite");
        return w != 0 || !p.Running();
    }));
    ASSERT_NE(w, 0u);
    // The window can be there before start-up has reached the MIME types, so the ini file is read
    // only after this line is in the log.
    ASSERT_TRUE(WaitUntil([&] {
        return Slurp(root_ / "Logs" / "Helmsite.log").find("Could not load MimeTypes.cfg.") != std::string::npos;
    }));
    const std::string ini = (root_ / "helmsite" / "helmsite.ini").string();   // found in any case
    // The expected defaults follow from where the program was placed: its own folder is BaseDir,
    // with Temp, HTML and cgi-bin under it, while Logs lies beside that folder, directly under the
    // root. Port must keep the value it was given.
    struct Key { const char* section; const char* key; std::string value; } keys[] = {
        {"Directories", "QuillonAppDir", AppDir()},
        {"Directories", "TempDir", (root_ / "helmsite" / "Temp").string() + "/"},
        {"Directories", "LogDir", (root_ / "Logs").string() + "/"},
        {"Directories", "BaseDir", (root_ / "helmsite").string() + "/"},
        {"General", "LogLevel", "2"},
        {"WebServer", "Port", std::to_string(port)},
        {"WebServer", "DefHtmlFile", "index.html"},
        {"WebServer", "HtmlDir", (root_ / "helmsite" / "HTML").string() + "/"},
        {"WebServer", "CgiAlias", "/cgi-bin"},
        {"WebServer", "CgiDir", (root_ / "helmsite" / "cgi-bin").string() + "/"},
        {"WebServer", "Auth", ""},
        {"WebServer", "LocalAuth", "No"},
        {"WebServer", "HeadTimeout", "30"},
        {"WebServer", "RequestTimeout", "120"},
        {"WebServer", "CgiTimeLimit", "60"},
        {"WebServer", "MaxRequestBody", "10000"},
    };
    for (const Key& k : keys) EXPECT_EQ(plat::IniFind(ini, k.section, k.key), k.value) << k.key;
    // Temp is created at start-up. HTML and cgi-bin are not, which is why the log is expected to
    // report both as not found.
    EXPECT_TRUE(fs::is_directory(root_ / "helmsite" / "Temp"));

    // The message only asks the server to close. The exit code 0 and the shutdown lines show that
    // it went through its normal end rather than being killed.
    ASSERT_TRUE(plat::PostTopLevelMessage(AppDir(), w, plat::WM_CLOSE));
    ASSERT_TRUE(p.Wait(30000));
    EXPECT_EQ(p.ExitCode(), 0);
    const std::string log = Slurp(root_ / "Logs" / "Helmsite.log");
    for (const char* line : {"Log file starting", "Gantrel initializing...", "Could not find HTML directory.",
                             "Could not find CGI directory.", "Could not load MimeTypes.cfg.",
                             "Gantrel received shutdown notice.", "Gantrel exiting.", "Log file stopping"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    // Routine lines wait for a LogLevel of 1.
    for (const char* line :
         {"Attempting to listen on all IPs, port", "Deleting thread pool...", "Closing listen socket..."})
        EXPECT_EQ(log.find(line), std::string::npos) << line;
    // After a clean end the window can no longer be found, so another process looking for the
    // server gets 0.
    EXPECT_EQ(plat::FindTopLevelWindow(AppDir(), "Gantrel", "Helmsite"), 0u);
}

// Starts the program three times on one ini file: with a library that is missing, with one that
// refuses to start, and with the same one working. The first two must end by themselves with a
// non-zero code, and the log tells the two failures apart.
TEST_F(Install, TwStandardNeedsAWorkingLibraryCgi) {
    const std::string program = Place(QN_TWSTANDARD_PROGRAM, "TWStandard", "TWStandard");
    const std::string ini = (root_ / "TWStandard" / "Tidewell.ini").string();
    // Neither entry is usable: the first names a file that does not exist, and the second names a
    // program under a base that is not accepted for one. That leaves no CGI at all, which ends the
    // start.
    std::ofstream(ini) << "[General]\r\nLogLevel=1\r\n[WebServer]\r\nPort=" << plat_test::FreeLoopbackPort()
                       << "\r\nCgiBase1=/Tidewell.cgi\r\n"
                       << "CgiFile1=" << root_.string() << "/missing.so\r\nCgiBase2=/other.cgi\r\nCgiFile2="
                       << QN_HELMSITE_PROGRAM << "\r\n";
    plat::Process& none = Start(program);
    ASSERT_TRUE(none.Wait(30000));
    EXPECT_NE(none.ExitCode(), 0);
    std::string log = Slurp(root_ / "Logs" / "Gantrel.log");
    EXPECT_NE(log.find("Could not find " + root_.string() + "/missing.so"), std::string::npos);
    EXPECT_NE(log.find("No CGIs were defined!"), std::string::npos);

    // A library whose StartUp refuses stops the start too.
    plat::IniWriteString(ini, "WebServer", "CgiFile1", std::string_view(QN_TEST_CGI_LIBRARY));
    // The variable is set just around this Start, so that the third run does not see it.
    setenv("QN_TEST_CGI_REFUSE", "1", 1);
    plat::Process& refused = Start(program);
    unsetenv("QN_TEST_CGI_REFUSE");
    ASSERT_TRUE(refused.Wait(30000));
    EXPECT_NE(refused.ExitCode(), 0);
    log = Slurp(root_ / "Logs" / "Gantrel.log");
    // Loading and starting up are separate steps: the refusal counts only if the library was
    // loaded first, so both lines must be there.
    EXPECT_NE(log.find(std::string(QN_TEST_CGI_LIBRARY) + " loaded successfully"), std::string::npos);
    EXPECT_NE(log.find(std::string(QN_TEST_CGI_LIBRARY) + " could not start up"), std::string::npos);

    // With it working, the server runs and its library is shut down at the end.
    const std::string mark = (root_ / "shutdown.mark").string();
    // Hands the library a path for a mark file. The file's presence after the process has ended is
    // the proof that the library was shut down.
    setenv("QN_TEST_CGI_MARK", mark.c_str(), 1);
    plat::Process& runs = Start(program);
    unsetenv("QN_TEST_CGI_MARK");
    plat::XHWND w = 0;
    ASSERT_TRUE(WaitUntil([&] {
        w = plat::FindTopLevelWindow(AppDir(), "Gantrel", "Tidewell Standard");
        return w != 0 || !runs.Running();
    }));
    ASSERT_NE(w, 0u);
    ASSERT_TRUE(plat::PostTopLevelMessage(AppDir(), w, plat::WM_CLOSE));
    ASSERT_TRUE(runs.Wait(30000));
    EXPECT_EQ(runs.ExitCode(), 0);
    EXPECT_TRUE(fs::exists(mark));
    // The program CGI under another base than /Helmsite.cgi was never configured.
    EXPECT_EQ(Slurp(root_ / "Logs" / "Gantrel.log").find("other.cgi"), std::string::npos);
}

// The same command line does two things, depending on whether the unit file exists: the first
// start writes it and exits, the second runs the server. The -U start then removes it.
TEST_F(Install, ServiceModeInstallsThenRunsThenRemoves) {
    const std::string program = Place(QN_HELMSITE_PROGRAM, "helmsite", "Helmsite");
    const int port = plat_test::FreeLoopbackPort();
    std::ofstream(root_ / "helmsite" / "Helmsite.ini") << "[WebServer]\r\nPort=" << port << "\r\n";
    // Opened for appending, so that the [Domain] section written by SetUp is kept.
    std::ofstream(root_ / "App" / "QUILLON.INI", std::ios::app) << "[Service]\r\nStartedAsService=Yes\r\n";
    const fs::path units = root_ / "units";
    fs::create_directories(units);
    // Sends the unit file into the test's own tree. The variable stays set through all three
    // starts, since the later ones must look in the folder where the first one wrote.
    setenv("QUILLON_UNIT_DIR", (units.string() + "/").c_str(), 1);

    plat::Process& install = Start(program);
    ASSERT_TRUE(install.Wait(30000));
    EXPECT_EQ(install.ExitCode(), 0);
    const std::string unit = Slurp(units / "Helmsite.service");
    EXPECT_NE(unit.find("Type=notify"), std::string::npos);
    EXPECT_NE(unit.find(program), std::string::npos);

    // Installed: the next start runs the server (in the foreground, as the manager wants).
    plat::Process& run = Start(program);
    ASSERT_TRUE(WaitUntil([&] { return plat::FindTopLevelWindow(AppDir(), "Gantrel", "Helmsite") != 0; }));
    // A stop by the service manager must end as cleanly as closing the window does: exit code 0
    // and the closing line in the log.
    ASSERT_TRUE(run.Terminate());   // the manager's stop
    ASSERT_TRUE(run.Wait(30000));
    EXPECT_EQ(run.ExitCode(), 0);
    EXPECT_NE(Slurp(root_ / "Logs" / "Helmsite.log").find("Gantrel exiting."), std::string::npos);

    plat::Process& remove = Start(program, {"-U"});
    ASSERT_TRUE(remove.Wait(30000));
    EXPECT_EQ(remove.ExitCode(), 0);
    EXPECT_FALSE(fs::exists(units / "Helmsite.service"));
    unsetenv("QUILLON_UNIT_DIR");
}
