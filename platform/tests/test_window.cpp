/*
 * Drives windows, posted messages, timers and watched descriptors through a real message loop, and
 * checks their order, lifetime and nesting. A typical test creates a Recorder, which stores what
 * it receives and may run a reaction, then turns the loop with RunOnce, Run or PumpUntil and looks
 * at the counts. The loop is a fixture member, so it outlives the windows that are locals of a
 * test body. Reactions change plain counters without locks, which relies on handlers running on
 * the thread that turns the loop.
 */
#include "platform/window.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using plat::HWND;
using plat::LPARAM;
using plat::LRESULT;
using plat::WPARAM;

struct Msg {
    unsigned msg;
    WPARAM wParam;
    LPARAM lParam;
};

// Records every message; an optional reaction runs inside the handler.
class Recorder : public plat::Window {
public:
    // The log is borrowed, not owned. Several recorders can share one, and the name then tells
    // their entries apart.
    explicit Recorder(std::vector<std::string>* log = nullptr, std::string name = "w")
        : log_(log), name_(std::move(name)) {}
    // The flag lives outside the object, so a test can still read it once the window is gone.
    ~Recorder() override {
        if (deleted) *deleted = true;
    }
    LRESULT WindowProc(unsigned msg, WPARAM wParam, LPARAM lParam) override {
        got.push_back({msg, wParam, lParam});
        if (log_ && msg == plat::WM_DESTROY) log_->push_back(name_ + " destroy");
        // The message is already stored here, so a reaction finds it in the counts. A reaction
        // replaces the default handling entirely: Window::WindowProc is not called, whatever the
        // reaction returns.
        if (react) return react(msg, wParam, lParam);
        return Window::WindowProc(msg, wParam, lParam);
    }
    int Count(unsigned msg) const {
        int n = 0;
        for (const auto& m : got) n += m.msg == msg;
        return n;
    }

    std::vector<Msg> got;
    std::function<LRESULT(unsigned, WPARAM, LPARAM)> react;
    bool* deleted = nullptr;

private:
    std::vector<std::string>* log_;
    std::string name_;
};

constexpr unsigned kPing = plat::WM_USER + 1;
constexpr unsigned kPong = plat::WM_USER + 2;

class WindowTest : public ::testing::Test {
protected:
    // Turns the loop until pred holds (or about five seconds pass).
    bool PumpUntil(const std::function<bool()>& pred) {
        auto end = std::chrono::steady_clock::now() + 5s;
        // The condition is tested before the deadline and before a turn, so one that already holds
        // costs no turn and succeeds even late.
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            loop_.RunOnce(10);
        }
        return true;
    }
    bool Readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        // A zero timeout samples the state without waiting.
        return ::poll(&p, 1, 0) == 1;
    }

    plat::MessageLoop loop_;
};

TEST_F(WindowTest, PostedMessagesRunAfterTheCurrentHandlerInOrder) {
    std::vector<std::string> log;
    Recorder a, b;
    ASSERT_TRUE(a.Create());
    ASSERT_TRUE(b.Create());
    b.react = [&](unsigned msg, WPARAM w, LPARAM) -> LRESULT {
        if (msg == kPong) {
            log.push_back("b sent");
            return 42;
        }
        return 0;
    };
    a.react = [&](unsigned msg, WPARAM w, LPARAM) -> LRESULT {
        // Message 0 starts the scene; 1 and 2 are the ones posted from inside its handler.
        if (msg == kPing && w == 0) {
            log.push_back("a begin");
            plat::PostMessage(a.Handle(), kPing, 1);
            plat::PostMessage(a.Handle(), kPing, 2);
            // The send runs b's handler to its end and brings back its 42 before a continues,
            // although two posts were queued earlier. That is why "b sent" lies between "a begin"
            // and "a end".
            EXPECT_EQ(plat::SendMessage(b.Handle(), kPong), 42);
            log.push_back("a end");
        } else if (msg == kPing) {
            log.push_back("post " + std::to_string(w));
        }
        return 0;
    };
    ASSERT_TRUE(plat::PostMessage(a.Handle(), kPing, 0));
    EXPECT_TRUE(log.empty()) << "a post never runs inside the caller";
    ASSERT_TRUE(PumpUntil([&] { return log.size() == 5; }));
    EXPECT_EQ(log, (std::vector<std::string>{"a begin", "b sent", "a end", "post 1", "post 2"}));
}

TEST_F(WindowTest, UnknownHandlesAreRefused) {
    Recorder gone;
    ASSERT_TRUE(gone.Create());
    // The handle is copied first because Handle() is 0 after the destroy.
    HWND dead = gone.Handle();
    ASSERT_TRUE(plat::DestroyWindow(dead));
    struct Case {
        const char* what;
        HWND h;
    } cases[] = {{"no window", 0}, {"never issued", 0x7ffffff0u}, {"destroyed", dead}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(plat::PostMessage(c.h, kPing));
        EXPECT_EQ(plat::SendMessage(c.h, kPing), 0);
        EXPECT_FALSE(plat::DestroyWindow(c.h));
        EXPECT_FALSE(plat::IsWindow(c.h));
        EXPECT_EQ(plat::WindowFromHandle(c.h), nullptr);
        EXPECT_FALSE(plat::SetTimer(c.h, 1, 10));
        EXPECT_FALSE(plat::KillTimer(c.h, 1));
    }
    EXPECT_EQ(gone.Handle(), 0u);
    // The refused second destroy in the table must not send another WM_DESTROY.
    EXPECT_EQ(gone.Count(plat::WM_DESTROY), 1);
}

TEST_F(WindowTest, AdoptedWindowDestroyingItselfGoesAfterTheHandler) {
    bool deleted = false;
    auto owned = std::make_unique<Recorder>();
    // Ownership moves to AdoptWindow below, so this raw pointer is valid only until the window is
    // deleted.
    Recorder* w = owned.get();
    w->deleted = &deleted;
    ASSERT_TRUE(w->Create());
    HWND h = w->Handle();
    plat::AdoptWindow(std::move(owned));
    int pings = 0;
    w->react = [&](unsigned msg, WPARAM, LPARAM) -> LRESULT {
        if (msg != kPing) return 0;
        ++pings;
        // The destroy takes effect at once: WM_DESTROY is handled nested inside this call and the
        // handle goes dead. Only the deletion of the object waits for the handler to return.
        EXPECT_TRUE(plat::DestroyWindow(h));
        EXPECT_FALSE(plat::DestroyWindow(h)) << "second destroy of the same window";
        // The object is still whole until the handler returns.
        EXPECT_FALSE(deleted);
        EXPECT_EQ(w->Count(plat::WM_DESTROY), 1);
        EXPECT_FALSE(plat::IsWindow(h));
        return 0;
    };
    ASSERT_TRUE(plat::PostMessage(h, kPing));
    ASSERT_TRUE(plat::PostMessage(h, kPing));   // queued before the destroy: must be dropped
    loop_.RunOnce(0);
    EXPECT_TRUE(deleted);
    loop_.RunOnce(0);
    // The counter is a local of the test, so it can be read although w now dangles.
    EXPECT_EQ(pings, 1);
}

TEST_F(WindowTest, AdoptedWindowsThatLiveOnAreDeletedWithTheLoop) {
    bool deleted = false;
    {
        plat::MessageLoop inner;
        auto owned = std::make_unique<Recorder>();
        owned->deleted = &deleted;
        ASSERT_TRUE(owned->Create());
        plat::AdoptWindow(std::move(owned));
    }
    // The inner loop was never turned, so the deletion can only have come from the loop's own
    // destruction at the end of the block.
    EXPECT_TRUE(deleted);
}

TEST_F(WindowTest, DeletedWindowLeavesNothingBehind) {
    Recorder watcher;
    ASSERT_TRUE(watcher.Create());
    HWND h;
    {
        Recorder w;
        ASSERT_TRUE(w.Create());
        h = w.Handle();
        ASSERT_TRUE(plat::PostMessage(h, kPing));
        ASSERT_TRUE(plat::SetTimer(h, 1, 1));
    }   // deleted without DestroyWindow: pending post and timer must not reach freed memory
    EXPECT_FALSE(plat::IsWindow(h));
    // Longer than the 1 ms timer, so one left armed would be due by now.
    std::this_thread::sleep_for(5ms);
    // This ping is queued behind the stale one. Once it has arrived, the loop has passed the place
    // where the stale post would have been delivered.
    ASSERT_TRUE(plat::PostMessage(watcher.Handle(), kPing));
    ASSERT_TRUE(PumpUntil([&] { return watcher.Count(kPing) == 1; }));
}

TEST_F(WindowTest, ParentDestroysItsChildrenFirst) {
    std::vector<std::string> log;
    Recorder parent(&log, "parent"), child1(&log, "child1"), child2(&log, "child2"), grand(&log, "grand");
    ASSERT_TRUE(parent.Create());
    ASSERT_TRUE(child1.Create(parent.Handle()));
    ASSERT_TRUE(child2.Create(parent.Handle()));
    ASSERT_TRUE(grand.Create(child1.Handle()));
    EXPECT_EQ(grand.Parent(), child1.Handle());
    ASSERT_TRUE(plat::DestroyWindow(parent.Handle()));
    // Children go in the order of their creation, and each takes its own children first: grand
    // before child1, then child2, and the parent last.
    EXPECT_EQ(log, (std::vector<std::string>{"grand destroy", "child1 destroy", "child2 destroy", "parent destroy"}));
    for (Recorder* w : {&parent, &child1, &child2, &grand}) EXPECT_EQ(w->Handle(), 0u);
}

TEST_F(WindowTest, CreateFailures) {
    Recorder refuses;
    // Returning -1 from WM_CREATE refuses the creation, and the handle is back at 0 afterwards.
    refuses.react = [](unsigned msg, WPARAM, LPARAM) -> LRESULT { return msg == plat::WM_CREATE ? -1 : 0; };
    EXPECT_FALSE(refuses.Create());
    EXPECT_EQ(refuses.Handle(), 0u);

    Recorder orphan;
    EXPECT_FALSE(orphan.Create(0x7ffffff0u)) << "unknown parent";

    Recorder twice;
    ASSERT_TRUE(twice.Create());
    EXPECT_FALSE(twice.Create());
    // The second Create fails without sending WM_CREATE again and leaves the first window
    // registered under its handle.
    EXPECT_EQ(twice.Count(plat::WM_CREATE), 1);
    EXPECT_EQ(plat::WindowFromHandle(twice.Handle()), &twice);
}

TEST_F(WindowTest, CloseDestroysByDefault) {
    Recorder w;
    ASSERT_TRUE(w.Create());
    HWND h = w.Handle();
    // With no reaction set, WM_CLOSE reaches Window::WindowProc, which destroys the window. A send
    // completes before it returns, so no loop turn is needed.
    plat::SendMessage(h, plat::WM_CLOSE);
    EXPECT_FALSE(plat::IsWindow(h));
    EXPECT_EQ(w.Count(plat::WM_DESTROY), 1);
}

TEST_F(WindowTest, QuitComesAfterEarlierPostsAndKeepsLaterOnes) {
    Recorder w;
    ASSERT_TRUE(w.Create());
    plat::PostMessage(w.Handle(), kPing);
    plat::PostQuitMessage(7);
    plat::PostMessage(w.Handle(), kPong);
    // The quit holds its place in the queue: the ping ahead of it is delivered, while the pong
    // behind it stays queued for a later turn.
    EXPECT_EQ(loop_.Run(), 7);
    EXPECT_EQ(w.Count(kPing), 1);
    EXPECT_EQ(w.Count(kPong), 0);
    // The loop goes on working after a quit.
    ASSERT_TRUE(PumpUntil([&] { return w.Count(kPong) == 1; }));
}

TEST_F(WindowTest, QuitFromAnotherThreadWakesABlockedLoop) {
    std::thread t([this] {
        // The pause gives Run time to block with nothing queued, so that the quit has to wake it.
        std::this_thread::sleep_for(50ms);
        loop_.Quit(3);
    });
    EXPECT_EQ(loop_.Run(), 3);
    // The thread uses the fixture's loop, so it must end before the fixture does.
    t.join();
}

TEST_F(WindowTest, PostsFromOtherThreadsArriveInOrderPerThread) {
    constexpr int kThreads = 4;
    constexpr int kEach = 2000;
    Recorder w;
    ASSERT_TRUE(w.Create());
    // Holds the sequence number expected next from each thread. Messages of different threads may
    // interleave freely; only a gap or a swap within one thread clears the flag.
    std::vector<WPARAM> next(kThreads, 0);
    int total = 0;
    bool ordered = true;
    w.react = [&](unsigned msg, WPARAM seq, LPARAM thread) -> LRESULT {
        if (msg != kPing) return 0;
        ordered = ordered && seq == next[thread];
        next[thread] = seq + 1;
        // The quit follows message 4 * 2000 = 8000. If one were lost, the total would stay short
        // and Run would not return.
        if (++total == kThreads * kEach) plat::PostQuitMessage(0);
        return 0;
    };
    HWND h = w.Handle();
    std::vector<std::thread> posters;
    // Atomic because the posting threads increment it; the other counters change only inside the
    // handler.
    std::atomic<int> refused{0};
    // Each thread copies t, which changes as the loop goes on, and sends it as lParam beside the
    // sequence number in wParam.
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                if (!plat::PostMessage(h, kPing, static_cast<WPARAM>(i), t)) ++refused;
        });
    EXPECT_EQ(loop_.Run(), 0);
    for (auto& p : posters) p.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(total, kThreads * kEach);
    EXPECT_TRUE(ordered);
}

TEST_F(WindowTest, TimersRepeatUntilKilled) {
    Recorder w;
    ASSERT_TRUE(w.Create());
    ASSERT_TRUE(plat::SetTimer(w.Handle(), 7, 5));
    ASSERT_TRUE(PumpUntil([&] { return w.Count(plat::WM_TIMER) >= 3; }));
    for (const auto& m : w.got) {
        if (m.msg == plat::WM_TIMER) {
            EXPECT_EQ(m.wParam, 7u);
        }
    }
    ASSERT_TRUE(plat::KillTimer(w.Handle(), 7));
    EXPECT_FALSE(plat::KillTimer(w.Handle(), 7));
    // The baseline is taken after the kill; the two turns below leave room for a 5 ms timer that
    // was still armed to show itself.
    int seen = w.Count(plat::WM_TIMER);
    loop_.RunOnce(30);
    loop_.RunOnce(30);
    EXPECT_EQ(w.Count(plat::WM_TIMER), seen);
}

TEST_F(WindowTest, SetTimerAgainRestartsWithTheNewInterval) {
    Recorder w;
    ASSERT_TRUE(w.Create());
    // An hour in milliseconds, so two ticks within PumpUntil's five seconds can come only from the
    // second interval.
    ASSERT_TRUE(plat::SetTimer(w.Handle(), 1, 3600 * 1000));
    ASSERT_TRUE(plat::SetTimer(w.Handle(), 1, 5));
    ASSERT_TRUE(PumpUntil([&] { return w.Count(plat::WM_TIMER) >= 2; }));
}

TEST_F(WindowTest, SetTimerAgainDropsAnExpiryNotYetTaken) {
    Recorder w;
    ASSERT_TRUE(w.Create());
    ASSERT_TRUE(plat::SetTimer(w.Handle(), 1, 10));
    std::this_thread::sleep_for(50ms);   // expired, not yet taken by the loop
    // The new interval is an hour, so a WM_TIMER seen below could only be the old expiry.
    ASSERT_TRUE(plat::SetTimer(w.Handle(), 1, 3600 * 1000));
    loop_.RunOnce(0);
    loop_.RunOnce(20);
    EXPECT_EQ(w.Count(plat::WM_TIMER), 0);
}

TEST_F(WindowTest, TimersDieWithTheirWindow) {
    Recorder w, other;
    ASSERT_TRUE(w.Create());
    ASSERT_TRUE(other.Create());
    ASSERT_TRUE(plat::SetTimer(w.Handle(), 1, 1));
    ASSERT_TRUE(plat::SetTimer(other.Handle(), 1, 1));   // same id, other window: independent
    HWND h = w.Handle();
    ASSERT_TRUE(plat::DestroyWindow(h));
    EXPECT_FALSE(plat::KillTimer(h, 1));
    // Two ticks of the other window show that the loop has been serving timers, so a surviving 1
    // ms timer of w would have had its chance too.
    ASSERT_TRUE(PumpUntil([&] { return other.Count(plat::WM_TIMER) >= 2; }));
    EXPECT_EQ(w.Count(plat::WM_TIMER), 0);
}

TEST_F(WindowTest, MissedExpiriesAreCoalesced) {
    Recorder w;
    ASSERT_TRUE(w.Create());
    bool slept = false;
    w.react = [&](unsigned msg, WPARAM, LPARAM) -> LRESULT {
        // Only the first tick is slow; sleeping again would let new expiries pile up and spoil the
        // count.
        if (msg == plat::WM_TIMER && !slept) {
            slept = true;
            std::this_thread::sleep_for(400ms);   // about eight expiries pass
        }
        return 0;
    };
    ASSERT_TRUE(plat::SetTimer(w.Handle(), 1, 50));
    ASSERT_TRUE(PumpUntil([&] { return slept; }));
    loop_.RunOnce(0);
    EXPECT_EQ(w.Count(plat::WM_TIMER), 2) << "the missed expiries come as one message";
    // This turn must follow before another 50 ms pass, or a fresh expiry would raise the count to
    // 3.
    loop_.RunOnce(0);
    EXPECT_EQ(w.Count(plat::WM_TIMER), 2);
}

TEST_F(WindowTest, EpollDescriptorShowsPendingWork) {
    Recorder w;
    ASSERT_TRUE(w.Create());
    int fd = loop_.EpollFd();
    ASSERT_GE(fd, 0);
    // Clears whatever the creation may have left pending, so the descriptor starts out idle.
    loop_.RunOnce(0);
    EXPECT_FALSE(Readable(fd));
    plat::PostMessage(w.Handle(), kPing);
    EXPECT_TRUE(Readable(fd));
    loop_.RunOnce(0);
    EXPECT_EQ(w.Count(kPing), 1);
    EXPECT_FALSE(Readable(fd));

    // A handler posting to itself leaves the descriptor readable for the next turn.
    w.react = [&](unsigned msg, WPARAM n, LPARAM) -> LRESULT {
        if (msg == kPing && n < 3) plat::PostMessage(w.Handle(), kPing, n + 1);
        return 0;
    };
    plat::PostMessage(w.Handle(), kPing, 1);
    // A turn delivers only what was queued when it began: ping 1 posts ping 2, which waits. With
    // the earlier ping the count is 2; running the whole chain would make it 4.
    loop_.RunOnce(0);
    EXPECT_EQ(w.Count(kPing), 2);
    EXPECT_TRUE(Readable(fd));
}

TEST_F(WindowTest, WatchedDescriptorIsLevelTriggered) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    int calls = 0;
    // The callback does not read the byte, so the pipe stays readable and the next turn reports it
    // again.
    ASSERT_TRUE(plat::WatchFd(p[0], plat::FdRead, [&](unsigned ev) {
        EXPECT_TRUE(ev & plat::FdRead);
        ++calls;
    }));
    loop_.RunOnce(0);
    EXPECT_EQ(calls, 0);
    ASSERT_EQ(::write(p[1], "x", 1), 1);
    loop_.RunOnce(0);
    loop_.RunOnce(0);
    EXPECT_EQ(calls, 2) << "unread data reports again";

    // The callback may unwatch and close its own descriptor.
    ASSERT_TRUE(plat::WatchFd(p[0], plat::FdRead, [&](unsigned) {
        ++calls;
        // The watch is removed while the descriptor is still open, since its number can be reused
        // as soon as it is closed.
        EXPECT_TRUE(plat::UnwatchFd(p[0]));
        ::close(p[0]);
    }));
    loop_.RunOnce(0);
    loop_.RunOnce(0);
    EXPECT_EQ(calls, 3);
    EXPECT_FALSE(plat::UnwatchFd(p[0]));
    ::close(p[1]);
}

// Two descriptors ready in one turn; whichever runs first closes the other and
// reopens its number for a new, idle pipe. The old event must not reach it.
TEST_F(WindowTest, EventOfARemovedDescriptorDoesNotReachItsSuccessor) {
    int a[2], b[2];
    ASSERT_EQ(::pipe(a), 0);
    ASSERT_EQ(::pipe(b), 0);
    ASSERT_EQ(::write(a[1], "x", 1), 1);
    ASSERT_EQ(::write(b[1], "x", 1), 1);
    int firstCalls = 0, successorCalls = 0;
    int fresh[2] = {-1, -1};
    int* survivor = nullptr;
    auto replace = [&](int victimRead, int victimWrite) {
        ++firstCalls;
        // If the second callback ran after all, it would stop here rather than close more
        // descriptors, and firstCalls would already show 2.
        if (fresh[0] >= 0) return;
        // The victim is the other pair, so the pair whose callback is running survives and is
        // cleaned up at the end.
        survivor = victimRead == a[0] ? b : a;
        plat::UnwatchFd(victimRead);
        ::close(victimRead);
        ::close(victimWrite);
        // A new pipe takes the lowest free numbers, which is how it comes to reuse those just
        // closed. An event matched by number alone would then call the new callback, though
        // nothing was written to this pipe.
        ASSERT_EQ(::pipe(fresh), 0);
        plat::WatchFd(fresh[0], plat::FdRead, [&](unsigned) { ++successorCalls; });
    };
    plat::WatchFd(a[0], plat::FdRead, [&](unsigned) { replace(b[0], b[1]); });
    plat::WatchFd(b[0], plat::FdRead, [&](unsigned) { replace(a[0], a[1]); });
    loop_.RunOnce(0);
    EXPECT_EQ(firstCalls, 1);
    EXPECT_EQ(successorCalls, 0);
    ASSERT_NE(survivor, nullptr);
    plat::UnwatchFd(survivor[0]);
    ::close(survivor[0]);
    ::close(survivor[1]);
    plat::UnwatchFd(fresh[0]);
    ::close(fresh[0]);
    ::close(fresh[1]);
}

}  // namespace

// A handler that runs the loop makes everything it runs wait on its stack.
// Debug builds stop there, other builds count it; a loop that another event
// loop drives (its modal dialogs nest) only counts it.
TEST_F(WindowTest, RunOnceInsideAHandlerIsCaught) {
    Recorder w;
    ASSERT_TRUE(w.Create());
    int depthInside = 0;
    w.react = [&](unsigned msg, WPARAM, LPARAM) -> LRESULT {
        // The depth is read inside the handler because it falls back to 0 when the turn ends.
        if (msg == kPing) depthInside = loop_.RunDepth();
        return 0;
    };
    plat::PostMessage(w.Handle(), kPing);
    loop_.RunOnce(0);
    EXPECT_EQ(depthInside, 1);
    EXPECT_EQ(loop_.RunDepth(), 0);
    EXPECT_EQ(loop_.DeepestRun(), 1);
    EXPECT_EQ(loop_.NestedRuns(), 0u);

    w.react = [&](unsigned msg, WPARAM, LPARAM) -> LRESULT {
        if (msg == kPing) loop_.RunOnce(0);
        return 0;
    };
#ifndef NDEBUG
    // The death test runs its statement in a child process, so the nested run there leaves this
    // process's counters untouched. In this style the child starts the test binary afresh instead
    // of continuing from a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            plat::PostMessage(w.Handle(), kPing);
            loop_.RunOnce(0);
        },
        "inside RunOnce");
#endif
    // Asking for the descriptor marks the loop as driven by another event loop. It must come
    // before the nested run, which would otherwise stop a debug build.
    loop_.EpollFd();
    plat::PostMessage(w.Handle(), kPing);
    loop_.RunOnce(0);
    // The outer turn has depth 1 and the one inside the handler depth 2, which makes one nested
    // run.
    EXPECT_EQ(loop_.NestedRuns(), 1u);
    EXPECT_EQ(loop_.DeepestRun(), 2);
}
