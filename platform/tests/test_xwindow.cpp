// Cross-process windows, proven with a second real process: this same test
// program started again with XWindowPeer.Run as its only test and the peer's
// settings in the environment.
#include "platform/xwindow.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "platform/process.h"
#include "platform/window.h"

namespace fs = std::filesystem;
using namespace plat;

namespace {

// Messages between the test and its peer.
constexpr unsigned kEcho = WM_USER + 50;          // wParam: reply-to handle; peer answers kEchoReply
constexpr unsigned kEchoReply = WM_USER + 51;     // wParam: the echo's lParam + 1, lParam: the sender pid seen, payload echoed
constexpr unsigned kCount = WM_USER + 52;         // payload: one byte, the message's number in the burst
constexpr unsigned kReport = WM_USER + 53;        // wParam: reply-to; peer answers kReportReply
constexpr unsigned kReportReply = WM_USER + 54;   // lParam: messages counted in order, -1 after a gap
constexpr unsigned kPeerQuit = WM_USER + 55;
constexpr unsigned kPeerLifetimeMs = 20000;       // a peer never outlives a broken test by much
constexpr const char* kPeerClass = "OWL_Window";

// One message as its handler saw it. The payload is copied because CurrentCrossPayload is empty
// again once the handler has returned.
struct Received {
    unsigned msg;
    WPARAM wParam;
    LPARAM lParam;
    std::vector<std::uint8_t> payload;
    int senderPid;
};

class RecordingWindow : public Window {
public:
    std::vector<Received> got;
    LRESULT WindowProc(unsigned msg, WPARAM w, LPARAM l) override
    {
        // Only messages from WM_USER up are recorded. The rest go to the base class, so they can't
        // upset tests that wait for an exact count in got.
        if (msg >= WM_USER) {
            auto p = CurrentCrossPayload();
            got.push_back({msg, w, l, {p.begin(), p.end()}, CurrentCrossSenderPid()});
            return 0;
        }
        return Window::WindowProc(msg, w, l);
    }
};

class PeerWindow : public Window {
public:
    std::string appDir;
    // Both the number of messages accepted and the number expected next. It turns -1 at the first
    // gap and stays there.
    LPARAM counted = 0;
    LRESULT WindowProc(unsigned msg, WPARAM w, LPARAM l) override
    {
        auto p = CurrentCrossPayload();
        switch (msg) {
        case kEcho:
            // The reply carries l + 1 in wParam, the pid this process saw as the sender in lParam,
            // and the payload unchanged. An echo sent with -42 comes back as -41.
            PostTopLevelMessage(appDir, static_cast<XHWND>(w), kEchoReply, static_cast<WPARAM>(l + 1),
                                CurrentCrossSenderPid(), p);
            return 0;
        case kCount:
            // The byte is compared with the low eight bits of counted. With counted at 5, a byte 5
            // makes it 6, while a byte 7 or an empty payload makes it -1. The guard keeps later
            // messages from restarting the count.
            if (counted >= 0)
                counted = (p.size() == 1 && p[0] == static_cast<std::uint8_t>(counted)) ? counted + 1 : -1;
            return 0;
        case kReport:
            PostTopLevelMessage(appDir, static_cast<XHWND>(w), kReportReply, 0, counted);
            return 0;
        // The quit request and the lifetime timer end the loop the same way, so Run still reaches
        // its ReleaseCrossHandle in both cases.
        case kPeerQuit:
        case WM_TIMER:
            PostQuitMessage(0);
            return 0;
        default:
            return Window::WindowProc(msg, w, l);
        }
    }
};

// Pumps the loop until pred holds or five seconds pass.
bool PumpUntil(const std::function<bool()>& pred)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The condition is tested before the clock and before any pumping, so one that already holds
    // returns true without running the loop. Handlers of this thread's windows run inside RunOnce,
    // which is how got can change while a test waits here.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        MessageLoop::Current().RunOnce(20);
    }
    return true;
}

// Gives each test its own application directory and a recording window that is created but not yet
// registered. Tests register it themselves, since several check what registering does.
class XWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Process id and test name keep parallel runs apart, as in qn-xwin-4711-RefusedPosts/. The
        // closing slash matters: tests append further folder names directly to appDir_.
        appDir_ = (fs::temp_directory_path() / ("qn-xwin-" + std::to_string(::getpid()) + "-" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                      .string() + "/";
        fs::remove_all(appDir_);
        fs::create_directories(appDir_);
        ASSERT_TRUE(me_.Create());
    }
    void TearDown() override
    {
        // Peers go first, so that none is still using the directory when it is removed below.
        for (auto& p : peers_) {
            if (p->Running())
                p->Kill();
        }
        // Registrations are counted and a test may leave some open, so release until the call
        // answers false, and only then destroy the window.
        while (ReleaseCrossHandle(me_.Handle())) {
        }
        DestroyWindow(me_.Handle());
        fs::remove_all(appDir_);
    }

    // Starts a peer registered with the given title; answers its handle once
    // it can be found, 0 otherwise.
    XHWND StartPeer(const std::string& title, Process** out = nullptr)
    {
        ::setenv("QN_XW_PEER_APPDIR", appDir_.c_str(), 1);
        ::setenv("QN_XW_PEER_TITLE", title.c_str(), 1);
        auto p = std::make_unique<Process>();
        ProcessOptions o;
        o.in = o.out = StdStream::Null;
        // /proc/self/exe starts this same program whatever its path, and the filter leaves it the
        // peer test alone. The two variables are set only around Start: the child inherits them,
        // while XWindowPeer.Run in this process finds them gone and skips.
        const bool started = p->Start({"/proc/self/exe", "--gtest_filter=XWindowPeer.Run"}, o);
        ::unsetenv("QN_XW_PEER_APPDIR");
        ::unsetenv("QN_XW_PEER_TITLE");
        if (!started)
            return 0;
        const pid_t pid = p->Pid();
        // The caller gets a borrowed pointer. peers_ owns the Process, and growing the vector
        // moves only the unique_ptr, so the pointer holds until the fixture is gone.
        if (out)
            *out = p.get();
        peers_.push_back(std::move(p));
        XHWND found = 0;
        // Pid and title must both match, so another window with the same title isn't taken for
        // this peer. The result of PumpUntil can be ignored, because found is still 0 after a
        // timeout.
        PumpUntil([&] {
            for (const auto& w : EnumTopLevelWindows(appDir_))
                if (w.pid == pid && w.title == title)
                    found = w.handle;
            return found != 0;
        });
        return found;
    }

    std::string appDir_;
    RecordingWindow me_;
    std::vector<std::unique_ptr<Process>> peers_;
};

// The peer side: runs only when started by StartPeer.
TEST(XWindowPeer, Run)
{
    const char* appDir = std::getenv("QN_XW_PEER_APPDIR");
    const char* title = std::getenv("QN_XW_PEER_TITLE");
    // In an ordinary run of the whole test program neither variable is set, so this test skips
    // instead of sitting in a message loop.
    if (appDir == nullptr || title == nullptr)
        GTEST_SKIP() << "peer role only";
    PeerWindow w;
    w.appDir = appDir;
    ASSERT_TRUE(w.Create());
    ASSERT_NE(RegisterTopLevelWindow(appDir, w.Handle(), kPeerClass, title), 0u);
    // Ends the loop after 20 seconds even if the parent test died without killing this process.
    SetTimer(w.Handle(), 1, kPeerLifetimeMs);
    RunMessageLoop();
    ReleaseCrossHandle(w.Handle());
}

TEST_F(XWindowTest, SecondProcessFindsFirstByClassAndTitlePrefix)
{
    Process* peer = nullptr;
    const XHWND x = StartPeer("Brightfold Quillon for Linux", &peer);
    ASSERT_NE(x, 0u);
    // This window shares the title prefix but not the class, so the lookups below can find the
    // peer only if the class is compared too.
    ASSERT_NE(RegisterTopLevelWindow(appDir_, me_.Handle(), "Other", "Brightfold Quillon console"), 0u);

    struct Case { const char* cls; const char* prefix; bool found; };
    const Case cases[] = {
        {kPeerClass, "Brightfold Quillon ", true},
        {kPeerClass, "", true},
        {kPeerClass, "Brightfold Quillon for Linux", true},
        {kPeerClass, "Brightfold Quillon for Linux and more", false},
        {kPeerClass, "brightfold quillon ", false},   // case counts
        {"OWL_Windo", "Brightfold", false},            // class is whole
        {"owl_window", "Brightfold", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FindTopLevelWindow(appDir_, c.cls, c.prefix), c.found ? x : 0u) << c.cls << " / " << c.prefix;

    const auto all = EnumTopLevelWindows(appDir_);
    ASSERT_EQ(all.size(), 2u);
    bool sawPeer = false, sawMe = false;
    // The order of the enumeration is not assumed: each entry is tried against both descriptions,
    // and the flags collect the hits.
    for (const auto& w : all) {
        sawPeer |= w.handle == x && w.pid == peer->Pid() && w.className == kPeerClass;
        sawMe |= w.handle == CrossHandleOf(me_.Handle()) && w.pid == ::getpid() && w.className == "Other";
    }
    EXPECT_TRUE(sawPeer);
    EXPECT_TRUE(sawMe);
    EXPECT_TRUE(IsTopLevelWindow(appDir_, x));
}

TEST_F(XWindowTest, PostedMessageAndPayloadReachOtherProcessAndBack)
{
    Process* peer = nullptr;
    const XHWND x = StartPeer("peer", &peer);
    ASSERT_NE(x, 0u);
    const XHWND mine = AcquireCrossHandle(appDir_, me_.Handle());
    ASSERT_NE(mine, 0u);

    // Exactly the largest payload allowed. The pattern i * 7 repeats only every 256 bytes (index
    // 37 gives 259, stored as 3), so shifted, cut or swapped pieces would show up in the
    // comparison.
    std::vector<std::uint8_t> payload(kMaxCrossPayload);
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_TRUE(PostTopLevelMessage(appDir_, x, kEcho, mine, -42, payload));
    ASSERT_TRUE(PostTopLevelMessage(appDir_, x, kEcho, mine, 1000));   // no payload
    ASSERT_TRUE(PumpUntil([&] { return me_.got.size() == 2; }));

    EXPECT_EQ(me_.got[0].msg, kEchoReply);
    EXPECT_EQ(me_.got[0].wParam, static_cast<WPARAM>(-41));
    EXPECT_EQ(me_.got[0].lParam, ::getpid());            // the peer saw who sent it
    EXPECT_EQ(me_.got[0].senderPid, peer->Pid());        // and so do we
    EXPECT_EQ(me_.got[0].payload, payload);
    EXPECT_EQ(me_.got[1].wParam, 1001u);
    EXPECT_TRUE(me_.got[1].payload.empty());
    EXPECT_TRUE(CurrentCrossPayload().empty());          // only inside the handler
}

TEST_F(XWindowTest, BurstLargerThanReceiverQueueArrivesWholeAndInOrder)
{
    const XHWND x = StartPeer("peer");
    ASSERT_NE(x, 0u);
    const XHWND mine = AcquireCrossHandle(appDir_, me_.Handle());
    constexpr int kBurst = 200;   // far above the kernel's datagram queue
    for (int i = 0; i < kBurst; ++i) {
        // The burst stays below 256, so each message has a byte of its own, 0 to 199.
        const std::uint8_t b = static_cast<std::uint8_t>(i);
        ASSERT_TRUE(PostTopLevelMessage(appDir_, x, kCount, 0, 0, std::span(&b, 1), 2000)) << i;
    }
    // Posted after the burst, so with order kept the peer answers it only when it has counted
    // everything. A reply of 200 means all arrived in order, -1 a gap, and a smaller number a
    // missing tail.
    ASSERT_TRUE(PostTopLevelMessage(appDir_, x, kReport, mine));
    ASSERT_TRUE(PumpUntil([&] { return !me_.got.empty(); }));
    EXPECT_EQ(me_.got[0].msg, kReportReply);
    EXPECT_EQ(me_.got[0].lParam, kBurst);
}

TEST_F(XWindowTest, DeadProcessEntryIsIgnoredAndCleaned)
{
    Process* peer = nullptr;
    const XHWND x = StartPeer("doomed", &peer);
    ASSERT_NE(x, 0u);
    const std::string run = RuntimeFolder(appDir_);
    ASSERT_TRUE(peer->Kill());   // no chance to unregister
    // Proves that the stale entry really exists before the calls below are asked to ignore it.
    // Without this the later checks for missing files could pass for nothing.
    ASSERT_TRUE(fs::exists(run + std::to_string(x) + ".win"));

    EXPECT_FALSE(IsTopLevelWindow(appDir_, x));
    EXPECT_FALSE(PostTopLevelMessage(appDir_, x, kEcho));
    EXPECT_EQ(FindTopLevelWindow(appDir_, kPeerClass, "doomed"), 0u);
    EXPECT_TRUE(EnumTopLevelWindows(appDir_).empty());
    EXPECT_FALSE(fs::exists(run + std::to_string(x) + ".win"));
    EXPECT_FALSE(fs::exists(run + std::to_string(x) + ".sock"));
}

TEST_F(XWindowTest, PeerThatUnregistersLeavesNothingBehind)
{
    const XHWND x = StartPeer("polite");
    ASSERT_NE(x, 0u);
    Process* peer = peers_.back().get();
    // The peer leaves its loop, releases its handle and ends as a normal test run, so exit code 0
    // also says that its own assertions passed.
    ASSERT_TRUE(PostTopLevelMessage(appDir_, x, kPeerQuit));
    ASSERT_TRUE(peer->Wait(5000));
    EXPECT_EQ(peer->ExitCode(), 0);
    EXPECT_TRUE(EnumTopLevelWindows(appDir_).empty());
    for (const auto& e : fs::directory_iterator(RuntimeFolder(appDir_)))
        EXPECT_EQ(e.path().string().find(std::to_string(x)), std::string::npos) << e.path();
}

// A post within one process must look to the handler like one from outside: payload and sender pid
// are set, here to this process's own pid.
TEST_F(XWindowTest, WindowInSameProcessGetsPostsThroughItsLoopInOrder)
{
    const XHWND mine = RegisterTopLevelWindow(appDir_, me_.Handle(), "C", "T");
    ASSERT_NE(mine, 0u);
    EXPECT_EQ(LocalWindowOf(mine), me_.Handle());
    constexpr int kPosts = 100;   // more than a socket queue holds: must not go through it
    for (int i = 0; i < kPosts; ++i) {
        const std::uint8_t b = static_cast<std::uint8_t>(i);
        ASSERT_TRUE(PostTopLevelMessage(appDir_, mine, WM_USER + 1, static_cast<WPARAM>(i), -i, std::span(&b, 1), 0));
    }
    EXPECT_TRUE(me_.got.empty());   // delivered by the loop, not inside the post
    ASSERT_TRUE(PumpUntil([&] { return me_.got.size() == kPosts; }));
    for (int i = 0; i < kPosts; ++i) {
        EXPECT_EQ(me_.got[i].wParam, static_cast<WPARAM>(i));
        EXPECT_EQ(me_.got[i].lParam, -i);
        ASSERT_EQ(me_.got[i].payload.size(), 1u);
        EXPECT_EQ(me_.got[i].payload[0], static_cast<std::uint8_t>(i));
        EXPECT_EQ(me_.got[i].senderPid, ::getpid());
    }
}

// The window is registered and reachable throughout, so a refusal comes from the size, the message
// number or the target handle alone.
TEST_F(XWindowTest, RefusedPosts)
{
    const XHWND mine = AcquireCrossHandle(appDir_, me_.Handle());
    ASSERT_NE(mine, 0u);
    // One byte over the limit; a payload of exactly kMaxCrossPayload is accepted in the echo test.
    const std::vector<std::uint8_t> tooBig(kMaxCrossPayload + 1);
    EXPECT_FALSE(PostTopLevelMessage(appDir_, mine, WM_USER, 0, 0, tooBig));
    for (unsigned msg : {WM_NULL, WM_CREATE, WM_DESTROY, WM_QUIT, WM_TIMER, WM_SOCKETNOTIFY})
        EXPECT_FALSE(PostTopLevelMessage(appDir_, mine, msg)) << msg;
    EXPECT_TRUE(PostTopLevelMessage(appDir_, mine, WM_CLOSE + 0x1000));
    EXPECT_FALSE(PostTopLevelMessage(appDir_, 0, WM_USER));
    // Flipping the lowest bit gives a nonzero handle that differs from the registered one.
    EXPECT_FALSE(PostTopLevelMessage(appDir_, mine ^ 1u, WM_USER));   // nobody there
}

TEST_F(XWindowTest, RegistrationsCountAndTitleChangesAreSeen)
{
    const HWND h = me_.Handle();
    const XHWND x = RegisterTopLevelWindow(appDir_, h, "Cls", "first");
    ASSERT_NE(x, 0u);
    // This adds a second registration. The refused acquire for the other directory further down
    // adds none, so exactly two releases are needed to end it.
    EXPECT_EQ(AcquireCrossHandle(appDir_, h), x);   // same handle, names kept
    EXPECT_EQ(FindTopLevelWindow(appDir_, "Cls", "first"), x);
    EXPECT_TRUE(SetTopLevelTitle(h, "second"));
    EXPECT_EQ(FindTopLevelWindow(appDir_, "Cls", "first"), 0u);
    EXPECT_EQ(FindTopLevelWindow(appDir_, "Cls", "sec"), x);
    EXPECT_EQ(AcquireCrossHandle(appDir_ + "elsewhere/", h), 0u);   // one installation per window

    EXPECT_TRUE(ReleaseCrossHandle(h));
    EXPECT_EQ(CrossHandleOf(h), x);   // one registration left
    EXPECT_TRUE(ReleaseCrossHandle(h));
    EXPECT_EQ(CrossHandleOf(h), 0u);
    EXPECT_EQ(LocalWindowOf(x), 0u);
    EXPECT_FALSE(ReleaseCrossHandle(h));
    EXPECT_TRUE(EnumTopLevelWindows(appDir_).empty());
    EXPECT_FALSE(SetTopLevelTitle(h, "x"));
}

TEST_F(XWindowTest, DestroyedWindowLeavesOnNextMessage)
{
    RecordingWindow* w = new RecordingWindow;
    ASSERT_TRUE(w->Create());
    const HWND h = w->Handle();
    const XHWND x = RegisterTopLevelWindow(appDir_, h, "Gone", "soon");
    ASSERT_NE(x, 0u);
    // Ownership of w passes on here, so from now on the test works only with the handles saved in
    // h and x.
    AdoptWindow(std::unique_ptr<Window>(w));
    DestroyWindow(h);
    // Destroying the window does not end its registration at once, so this post still succeeds.
    // Handling it in the loop is what makes the registration go away.
    EXPECT_TRUE(PostTopLevelMessage(appDir_, x, WM_USER));   // queued before anyone knows
    PumpUntil([&] { return CrossHandleOf(h) == 0; });
    EXPECT_EQ(CrossHandleOf(h), 0u);
    EXPECT_FALSE(IsTopLevelWindow(appDir_, x));
    EXPECT_TRUE(EnumTopLevelWindows(appDir_).empty());
}

TEST_F(XWindowTest, LongApplicationDirectoryStillWorks)
{
    // Socket addresses hold 107 characters; the runtime folder may be deeper.
    const std::string deep = appDir_ + std::string(120, 'd') + "/";
    fs::create_directories(deep);
    RecordingWindow other;
    ASSERT_TRUE(other.Create());
    const XHWND x = RegisterTopLevelWindow(deep, other.Handle(), "Deep", "dir");
    ASSERT_NE(x, 0u);
    EXPECT_EQ(FindTopLevelWindow(deep, "Deep", "d"), x);
    EXPECT_TRUE(IsTopLevelWindow(deep, x));
    // The fixture cleans up only me_, so this window has to be released and destroyed here. Its
    // folder lies under appDir_ and goes with it.
    ReleaseCrossHandle(other.Handle());
    DestroyWindow(other.Handle());
}

TEST(RuntimeFolder, MadePrivate)
{
    const std::string appDir = (fs::temp_directory_path() / ("qn-run-" + std::to_string(::getpid()))).string();
    fs::remove_all(appDir);
    fs::create_directories(appDir);
    // The directory may be given with or without its closing slash and leads to the same folder.
    EXPECT_EQ(RuntimeFolder(appDir), appDir + "/.run/");
    EXPECT_EQ(RuntimeFolder(appDir + "/"), appDir + "/.run/");
    ASSERT_TRUE(MakeRuntimeFolder(appDir));
    struct stat st{};
    ASSERT_EQ(::stat(RuntimeFolder(appDir).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ::chmod(RuntimeFolder(appDir).c_str(), 0755);
    ASSERT_TRUE(MakeRuntimeFolder(appDir));   // tightened again
    ASSERT_EQ(::stat(RuntimeFolder(appDir).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A link in its place is refused: it could point anywhere.
    const std::string other = appDir + "/other";
    fs::create_directories(other + "/target");
    // The link points to a real directory, so the refusal can't be put down to a missing target.
    fs::create_directory_symlink(other + "/target", other + "/.run");
    EXPECT_FALSE(MakeRuntimeFolder(other));
    fs::remove_all(appDir);
}

}  // namespace
