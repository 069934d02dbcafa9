// The built server program end to end, on a free port in a scratch
// application directory: start-up with the stale-lock purge, an SMTP
// connection accepted and logged, PROCNOW.SEM, EXITNOW.SEM, SIGTERM, and the
// service unit written by the install command.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/tests/free_port.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kProgram = std::string(QN_BINARY_DIR) + "/apps/quillon";

class ServerE2E : public ::testing::Test {
protected:
    // Each test gets its own directory and port, so a server left from another test cannot answer
    // for this one. The settings must be on disk before StartServer, which starts the program on
    // this directory.
    void SetUp() override {
        // Headless unless a test asks for the console.
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) ::unsetenv(name);
        dir_ = fs::temp_directory_path() / ("qn_e2e_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "REMOTEQ");
        appDir_ = dir_.string() + "/";
        // A link rather than a copy always leads to the library in the build tree. remove_all in
        // TearDown deletes the link itself, not the library it points to.
        fs::create_symlink(std::string(QN_BINARY_DIR) + "/userdb/libqnuser.so", appDir_ + "libqnuser.so");
        port_ = plat_test::FreeLoopbackPort();
        std::ofstream(appDir_ + "QUILLON.INI")
            << "[Domain]\r\nDomainName=example.com\r\nDomainIp=127.0.0.1\r\nBindToIp=Yes\r\n"
            << "[Ports]\r\nSmtpIn=" << port_ << "\r\nPopIn=0\r\nImapIn=0\r\n";
    }
    // A test that stops at a failed ASSERT leaves its server running. It is killed before the
    // directory goes, so that it cannot write there during the removal.
    void TearDown() override {
        if (server_.Running()) server_.Kill();
        fs::remove_all(dir_);
    }
    // A failed ASSERT here returns only from this helper, not from the test that called it. The
    // program's output is discarded; the tests judge it by its log, files and exit code.
    void StartServer() {
        plat::ProcessOptions o;
        o.out = plat::StdStream::Null;
        o.err = plat::StdStream::Null;
        ASSERT_TRUE(server_.Start({kProgram, "--app-dir", appDir_}, o)) << kProgram;
    }
    // A log not yet created reads as empty, so polling can begin right after the start.
    std::string Log() { return plat::ReadFile(appDir_ + "LOGS/QUILLON.LOG").value_or(""); }
    // Only matches at or after byte offset from count. Passing the log's size taken earlier
    // ignores older lines with the same text, including those of a previous run in the same
    // directory.
    bool WaitForLog(std::string_view text, int seconds, std::size_t from = 0) {
        auto until = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < until) {
            std::string log = Log();
            if (log.size() > from && log.find(text, from) != std::string::npos) return true;
            // Gives up early once the server has ended, instead of sitting out the time limit. The
            // log is looked at first, so the last words of a server that has already ended are
            // still found.
            if (!server_.Running()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    std::size_t Count(std::string_view text) {
        std::string log = Log();
        std::size_t n = 0;
        for (auto p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
        return n;
    }

    fs::path dir_;
    std::string appDir_;
    std::uint16_t port_ = 0;
    plat::Process server_;
};

TEST_F(ServerE2E, AcceptsSmtpRunsOnProcNowAndStopsOnExitNow) {
    // Stands in for a lock left by an earlier run, so it must exist before the server starts.
    std::ofstream(appDir_ + "REMOTEQ/QN50000001.LCK") << "Locked";
    StartServer();
    ASSERT_TRUE(WaitForLog("linked to Quillon using the SMTP protocol", 60)) << Log();
    EXPECT_FALSE(fs::exists(appDir_ + "REMOTEQ/QN50000001.LCK"));

    // Connecting and closing without a word is enough: the server logs the connection when it
    // accepts it.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_);
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::close(fd);
    EXPECT_TRUE(WaitForLog("Accepting SMTP connection from [127.0.0.1]", 60)) << Log();

    // Taken before the semaphore is written; taken afterwards, it could already include the line
    // being waited for.
    std::size_t before = Log().size();
    std::ofstream(appDir_ + "PROCNOW.SEM") << "Proc Now!";
    EXPECT_TRUE(WaitForLog("PROCNOW.SEM semaphore found - forcing queue run", 60, before)) << Log();
    // The run rewrites QUEUERUN.SEM with the time it started.
    auto queueRunWritten = [&] { return fs::exists(appDir_ + "QUEUERUN.SEM"); };
    // The log line announces the run but does not prove that this file is written yet, so the file
    // gets a wait of its own.
    for (auto until = Clock::now() + std::chrono::seconds(60); !queueRunWritten() && Clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(queueRunWritten());
    // The semaphore is used up by the run it asks for.
    EXPECT_FALSE(fs::exists(appDir_ + "PROCNOW.SEM"));

    // Lower case and empty on purpose: the name is matched without regard to case, and the file's
    // presence is the signal, not its content.
    std::ofstream(appDir_ + "exitnow.sem") << "";
    ASSERT_TRUE(server_.Wait(60000)) << "still running after EXITNOW.SEM";
    EXPECT_EQ(server_.ExitCode(), std::optional<int>(0));
    EXPECT_NE(Log().find("EXITNOW.SEM semaphore found - shutting down"), std::string::npos);
    EXPECT_NE(Log().find("Server Shutdown: "), std::string::npos);
}

TEST_F(ServerE2E, SigtermRunsTheNormalShutdown) {
    StartServer();
    // The signal is sent only after start-up has got this far, so the test covers stopping a
    // working server.
    ASSERT_TRUE(WaitForLog("linked to Quillon using the SMTP protocol", 60)) << Log();
    ASSERT_TRUE(server_.Terminate());
    ASSERT_TRUE(server_.Wait(60000));
    EXPECT_EQ(server_.ExitCode(), std::optional<int>(0));
    // Exactly one trailer shows that the shutdown did not run twice.
    EXPECT_EQ(Count("Server Shutdown: "), 1u);
    // The running states are saved for the next start.
    auto ini = plat::ReadFile(appDir_ + "QUILLON.INI").value_or("");
    // SetUp wrote only the Domain and Ports sections, so this one must have come from the server.
    EXPECT_NE(ini.find("[Startup]"), std::string::npos);
}

TEST_F(ServerE2E, ServiceInstallWritesAUnitFileAndRemoveDeletesIt) {
    std::string units = appDir_ + "units/";
    fs::create_directories(units);
    ::setenv("QUILLON_UNIT_DIR", units.c_str(), 1);
    plat::ProcessOptions o;
    o.out = plat::StdStream::Null;
    plat::Process install;
    // The child inherits QUILLON_UNIT_DIR, so the unit goes into the scratch directory and not
    // among the machine's own services. The variable stays set until the removal below has run,
    // which must look in the same place.
    ASSERT_TRUE(install.Start({kProgram, "--app-dir", appDir_, "--install-service", "demand"}, o));
    ASSERT_TRUE(install.Wait(60000));
    EXPECT_EQ(install.ExitCode(), std::optional<int>(0));
    std::string unit = plat::ReadFile(units + "Quillon.service").value_or("");
    EXPECT_NE(unit.find("Type=notify"), std::string::npos) << unit;
    EXPECT_NE(unit.find(appDir_), std::string::npos) << unit;
    EXPECT_NE(unit.find("quillon"), std::string::npos) << unit;

    plat::Process remove;
    ASSERT_TRUE(remove.Start({kProgram, "--app-dir", appDir_, "--remove-service"}, o));
    ASSERT_TRUE(remove.Wait(60000));
    EXPECT_EQ(remove.ExitCode(), std::optional<int>(0));
    EXPECT_FALSE(fs::exists(units + "Quillon.service"));
    ::unsetenv("QUILLON_UNIT_DIR");
}

// On Linux this file lists what is mapped into the process, shared libraries included. It reads as
// empty once the process is gone.
std::string Maps(pid_t pid) { return plat::ReadFile("/proc/" + std::to_string(pid) + "/maps").value_or(""); }

TEST_F(ServerE2E, HeadlessRunLoadsNoGuiLibraryAndAConsoleRunDoes) {
    StartServer();
    ASSERT_TRUE(WaitForLog("[INIT] Ready using:", 20)) << Log();
    std::string maps = Maps(server_.Pid());
    // An empty list would let the two checks for absent libraries pass without proving anything.
    ASSERT_FALSE(maps.empty());
    EXPECT_EQ(maps.find("libQt6"), std::string::npos);
    EXPECT_EQ(maps.find("libqnui"), std::string::npos);
    EXPECT_EQ(Count("Console opened"), 0u);
    ASSERT_TRUE(server_.Terminate());
    ASSERT_TRUE(server_.Wait(8000));

    // The headless half has been checked by now; only the console half is skipped when the module
    // was not built.
    if (!fs::exists(std::string(QN_BINARY_DIR) + "/apps/libqnui.so")) GTEST_SKIP() << "no console module";
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The second server appends to the same log, so the waits below must start past the first
    // run's lines.
    std::size_t before = Log().size();
    // The variable set just above matters only at this moment: the child takes its copy of the
    // environment when it starts, so the test can clear it straight afterwards.
    StartServer();
    ::unsetenv("QT_QPA_PLATFORM");
    ASSERT_TRUE(WaitForLog("[INIT] Console opened", 30, before)) << Log();
    maps = Maps(server_.Pid());
    EXPECT_NE(maps.find("libqnui.so"), std::string::npos);
    EXPECT_NE(maps.find("libQt6Widgets"), std::string::npos);
    // The same engine answers.
    EXPECT_TRUE(WaitForLog("linked to Quillon using the SMTP protocol", 10, before));
    ASSERT_TRUE(server_.Terminate());
    ASSERT_TRUE(server_.Wait(8000));
    EXPECT_EQ(server_.ExitCode(), std::optional<int>(0));
    // One trailer from each of the two runs, since they share the log.
    EXPECT_EQ(Count("Server Shutdown: "), 2u);
}

}  // namespace
