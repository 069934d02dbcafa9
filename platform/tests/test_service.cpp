/*
 * Exercises the service layer: unit file names and text, installing and removing units, state
 * reports, stop signals and the error log. The install tests pass a per-process folder under the
 * temporary directory to each call, so they work on real files without touching the system's unit
 * folder. The notification tests bind a datagram socket of their own, point NOTIFY_SOCKET at it
 * and read back the exact text sent. The environment and the signal handlers belong to the whole
 * process, so tests that change them put them back at their end.
 */
#include "platform/service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/window.h"

namespace fs = std::filesystem;
using namespace plat;

namespace {

// A file that cannot be opened gives an empty string, which then fails the comparison with the
// expected unit text.
std::string Slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class ServiceFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test programs running side by side apart. The slash at the end is
        // needed because names are appended to dir_ directly.
        dir_ = (fs::temp_directory_path() / ("qn-units-" + std::to_string(::getpid()))).string() + "/";
        // A crashed run with the same process id may have left files, and the tests expect an
        // empty folder.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string dir_;
};

TEST(UnitFileName, NamesBecomeSafeFileNames)
{
    struct Case { std::string name; std::string file; };
    // Bytes that may not stand in a unit name become \x and two hex digits: a space is \x20, a
    // slash \x2f. A dot is escaped only at the front, so "../evil" keeps its second dot. A name
    // that already ends in .service gets no second suffix, and an empty name stays empty.
    const Case cases[] = {
        {"Quillon", "Quillon.service"},
        {"quillon-mail_2:x", "quillon-mail_2:x.service"},
        {"Brightfold Quillon", "Brightfold\\x20Quillon.service"},
        {"../evil", "\\x2e.\\x2fevil.service"},
        {"a/b", "a\\x2fb.service"},
        {"x.service", "x.service"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UnitFileName(c.name), c.file) << c.name;
}

TEST(UnitText, CommandWordsAreQuotedAgainstExpansion)
{
    ServiceUnit u;
    u.name = "Quillon 100%";
    // Each odd word tests one rule: a space needs the quotes, $ and % are doubled so that systemd
    // does not expand them, a quote and a backslash get a backslash, and the newline becomes \x0a
    // because a real one would end the ExecStart line.
    u.command = {"/opt/quillon/quillon", "--app-dir", "/srv/mail dir/", "$HOME", "%h", "a\"b\\c", "x\ny"};
    u.dependencies = {"Tcpip", "Name Svc"};
    const std::string text = MakeUnitText(u);
    EXPECT_NE(text.find("Description=Quillon 100%%\n"), std::string::npos);
    EXPECT_NE(text.find("\nExecStart=\"/opt/quillon/quillon\" \"--app-dir\" \"/srv/mail dir/\" \"$$HOME\" \"%%h\" "
                        "\"a\\\"b\\\\c\" \"x\\x0ay\"\n"),
              std::string::npos) << text;
    // Requires alone does not order the start in systemd, so each dependency must give an After
    // line too.
    EXPECT_NE(text.find("Requires=Tcpip.service\nAfter=Tcpip.service\n"), std::string::npos);
    EXPECT_NE(text.find("Requires=Name\\x20Svc.service\n"), std::string::npos);
    EXPECT_NE(text.find("Type=notify\n"), std::string::npos);
    EXPECT_NE(text.find("WantedBy=multi-user.target"), std::string::npos);
    // A disabled unit has no [Install] section, so nothing says where it would be enabled.
    u.startType = ServiceStartType::Disabled;
    EXPECT_EQ(MakeUnitText(u).find("[Install]"), std::string::npos);
}

TEST_F(ServiceFolderTest, InstallEnableReinstallRemove)
{
    ServiceUnit u;
    u.name = "Quillon";
    u.command = {"/opt/quillon/quillon"};
    u.startType = ServiceStartType::Automatic;
    const std::string unit = dir_ + "Quillon.service";
    const std::string link = dir_ + "multi-user.target.wants/Quillon.service";

    EXPECT_FALSE(IsServiceInstalled(dir_, "Quillon"));
    ASSERT_TRUE(InstallService(dir_, u));
    EXPECT_TRUE(IsServiceInstalled(dir_, "Quillon"));
    EXPECT_EQ(Slurp(unit), MakeUnitText(u));
    ASSERT_TRUE(fs::is_symlink(link));
    // The target is relative to the folder holding the link, so one step up leads from
    // multi-user.target.wants to the unit.
    EXPECT_EQ(fs::read_symlink(link), "../Quillon.service");
    EXPECT_TRUE(fs::exists(link));   // the link resolves

    u.startType = ServiceStartType::OnDemand;   // reinstall: no longer enabled
    ASSERT_TRUE(InstallService(dir_, u));
    // is_symlink looks at the link itself. exists would follow it and also report false for a link
    // left dangling.
    EXPECT_FALSE(fs::is_symlink(link));
    u.startType = ServiceStartType::Automatic;
    ASSERT_TRUE(InstallService(dir_, u));
    ASSERT_TRUE(InstallService(dir_, u));        // twice: the link is replaced, not refused

    EXPECT_TRUE(RemoveService(dir_, "Quillon"));
    EXPECT_FALSE(fs::exists(unit));
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_FALSE(RemoveService(dir_, "Quillon"));   // not installed
    EXPECT_FALSE(IsServiceInstalled(dir_, "Quillon"));
}

TEST_F(ServiceFolderTest, InstallRefusesIncompleteUnits)
{
    ServiceUnit u;
    u.command = {"/bin/true"};
    EXPECT_FALSE(InstallService(dir_, u));           // no name
    u.name = "x";
    u.command.clear();
    EXPECT_FALSE(InstallService(dir_, u));           // no program
    u.command = {"/bin/true"};
    // Installing does not create the unit folder; a missing one is a failure.
    EXPECT_FALSE(InstallService(dir_ + "missing/", u));
    // A refused install must leave nothing behind, not even a partly written file.
    EXPECT_TRUE(fs::is_empty(dir_));
}

TEST(UnitFolder, EnvironmentOverride)
{
    ::setenv("QUILLON_UNIT_DIR", "/tmp/units", 1);
    // The override gets its closing slash added, since file names are appended to the folder as
    // they are.
    EXPECT_EQ(DefaultUnitFolder(), "/tmp/units/");
    ::unsetenv("QUILLON_UNIT_DIR");
    EXPECT_EQ(DefaultUnitFolder(), "/etc/systemd/system/");
}

// A stand-in for the service manager's notify socket.
class NotifySocket {
public:
    explicit NotifySocket(bool abstract)
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const std::string name = "qn-notify-" + std::to_string(::getpid()) + (abstract ? "-a" : "-p");
        socklen_t len;
        if (abstract) {
            std::memcpy(a.sun_path + 1, name.data(), name.size());
            // In an abstract address the length is part of the name. For a 15 character name it is
            // the offset of sun_path plus 1 for the leading zero byte plus 15; passing sizeof a
            // would bind a name padded with zeros that no sender would match.
            len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
            // The environment spells the leading zero byte as @.
            env_ = "@" + name;
        } else {
            env_ = (fs::temp_directory_path() / name).string();
            ::unlink(env_.c_str());
            std::memcpy(a.sun_path, env_.c_str(), env_.size() + 1);
            len = sizeof a;
        }
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0;
        ::setenv("NOTIFY_SOCKET", env_.c_str(), 1);
    }
    ~NotifySocket()
    {
        ::close(fd_);
        // An abstract name has no file to remove; its text starts with @ instead of a slash.
        if (env_[0] == '/')
            ::unlink(env_.c_str());
        ::unsetenv("NOTIFY_SOCKET");
    }
    // The constructor cannot use ASSERT, so the test asks here whether the bind worked.
    bool ok() const { return ok_; }
    // Takes one datagram per call. A local datagram is queued by the time its send returns, so
    // there is no need to wait, and an empty queue means that nothing was sent.
    std::string Next()
    {
        char buf[512];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("(nothing)");
    }
private:
    int fd_ = -1;
    bool ok_ = false;
    std::string env_;
};

TEST(ServiceManager, StatesReachTheNotifySocket)
{
    for (bool abstract : {false, true}) {
        NotifySocket s(abstract);
        ASSERT_TRUE(s.ok());
        struct Case { ServiceState state; unsigned hint; std::string sent; };
        // The hint is in milliseconds and the message in microseconds: 3000 becomes 3000000.
        const Case cases[] = {
            {ServiceState::StartPending, 3000, "EXTEND_TIMEOUT_USEC=3000000"},
            {ServiceState::Running, 0, "READY=1"},
            {ServiceState::StopPending, 0, "STOPPING=1"},
        };
        for (const Case& c : cases) {
            EXPECT_TRUE(ReportServiceState(c.state, c.hint));
            EXPECT_EQ(s.Next(), c.sent) << abstract;
        }
        // Stopped has no message of its own; the report still succeeds.
        EXPECT_TRUE(ReportServiceState(ServiceState::Stopped));
        EXPECT_EQ(s.Next(), "(nothing)");
        EXPECT_TRUE(NotifyServiceManager("STATUS=Mail run\nREADY=1"));
        EXPECT_EQ(s.Next(), "STATUS=Mail run\nREADY=1");
    }
}

TEST(ServiceManager, NoManagerIsNoError)
{
    ::unsetenv("NOTIFY_SOCKET");
    EXPECT_FALSE(NotifyServiceManager("READY=1"));
    ::setenv("NOTIFY_SOCKET", "relative/path", 1);
    // An address must start with a slash or @, so this one is refused.
    EXPECT_FALSE(NotifyServiceManager("READY=1"));
    ::setenv("NOTIFY_SOCKET", "/nonexistent/socket", 1);
    // Well formed, but nobody listens there: the failed send is reported as false.
    EXPECT_FALSE(NotifyServiceManager("READY=1"));
    ::unsetenv("NOTIFY_SOCKET");
}

TEST(StopSignals, HandlerRunsOnTheLoopThread)
{
    // Needs no lock as long as the handler runs on this thread, which is what the test checks.
    std::vector<int> seen;
    std::thread::id handlerThread;
    ASSERT_TRUE(WatchStopSignals([&](int signo) {
        seen.push_back(signo);
        handlerThread = std::this_thread::get_id();
        if (seen.size() == 2)
            PostQuitMessage(0);
    }));
    // Sent to the process from another thread: whichever thread the kernel
    // picks, the handler must run here.
    std::thread sender([] {
        ::kill(::getpid(), SIGTERM);
        // Gives the first signal time to be taken in, so that the order seen is the order sent.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::kill(::getpid(), SIGINT);
    });
    struct Guard : Window {   // ends the loop should a signal be lost
        LRESULT WindowProc(unsigned msg, WPARAM wp, LPARAM lp) override
        {
            if (msg == WM_TIMER)
                PostQuitMessage(1);
            return Window::WindowProc(msg, wp, lp);
        }
    } guard;
    ASSERT_TRUE(guard.Create());
    ASSERT_TRUE(SetTimer(guard.Handle(), 1, 5000));
    // 0 comes from the handler after both signals, 1 from the guard's timer after five seconds.
    EXPECT_EQ(RunMessageLoop(), 0);
    // Joined before the watch ends: a SIGINT sent after the default action is back would kill the
    // test program.
    sender.join();
    EXPECT_EQ(seen, (std::vector<int>{SIGTERM, SIGINT}));
    EXPECT_EQ(handlerThread, std::this_thread::get_id());
    UnwatchStopSignals();
    struct sigaction now{};
    ::sigaction(SIGTERM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
    DestroyWindow(guard.Handle());
}

TEST(EventLog, ErrorEventKeepsTheLastError)
{
    EXPECT_EQ(ServiceErrorHeadline("Quillon", 5), "Quillon error: 5");
    // The failure's errno must survive the logging, whatever calls that makes itself.
    errno = EACCES;
    LogServiceError("QuillonTest", "Delete Service Failed");
    EXPECT_EQ(ServiceLastError(), EACCES);
}

}  // namespace
