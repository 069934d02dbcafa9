/*
 * Exercises a table of timers that counts ticks and posts a window message when a period is up.
 * Most tests drive the ticks by hand and run the message loop after each one, so the number of
 * messages does not depend on the clock. A recording window collects what arrives, and the tests
 * compare message, parameters and order. The last test leaves the ticking to the platform timer
 * and waits for a message.
 */
#include "foundation/time_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

struct Received {
    unsigned msg;
    plat::WPARAM wParam;
    plat::LPARAM lParam;
};

class Recorder : public plat::Window {
public:
    plat::LRESULT WindowProc(unsigned msg, plat::WPARAM wParam, plat::LPARAM lParam) override {
        // The range keeps unrelated window messages out of the counts. A test that registers an id
        // outside 950 to 962 will see nothing in got, even if its timer fires.
        if (msg >= 950 && msg <= 962) got.push_back({msg, wParam, lParam});
        return plat::Window::WindowProc(msg, wParam, lParam);
    }
    std::vector<Received> got;
};

class Timers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(target_.Create());
        ASSERT_TRUE(tm_.Create());
    }
    // One tick, then everything it posted is delivered.
    void Tick() {
        tm_.EvTimer();
        plat::MessageLoop::Current().RunOnce(0);
    }
    // Declared before the manager, so it is destroyed after it and the window outlives the timers
    // that post to it.
    Recorder target_;
    qn::TimeManager tm_;
};

TEST_F(Timers, PeriodFiveFiresOnEveryFifthTick) {
    ASSERT_TRUE(tm_.AddTimer(target_.Handle(), 953, 5));
    std::vector<int> firedAt;
    for (int tick = 1; tick <= 15; ++tick) {
        // Comparing the size before and after a tick shows which tick delivered a message, not
        // just how many arrived in total.
        std::size_t before = target_.got.size();
        Tick();
        if (target_.got.size() > before) firedAt.push_back(tick);
    }
    EXPECT_EQ(firedAt, (std::vector<int>{5, 10, 15}));
    for (const Received& r : target_.got) {
        EXPECT_EQ(r.msg, 953u);
        EXPECT_EQ(r.wParam, 0u);
        EXPECT_EQ(r.lParam, 5);
    }
}

TEST_F(Timers, ShortPeriodsFireEveryTickWithThePeriodAsLParam) {
    // Periods of 0 and -3 are accepted and fire on each tick just like 1, yet lParam still carries
    // the period as it was given.
    struct Case { unsigned msg; int period; plat::LPARAM lParam; } cases[] = {{957, 1, 1}, {958, 0, 0}, {950, -3, -3}};
    for (const Case& c : cases) ASSERT_TRUE(tm_.AddTimer(target_.Handle(), c.msg, c.period));
    Tick();
    Tick();
    ASSERT_EQ(target_.got.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        // Each tick delivers the three messages in slot order, so i % 3 finds the case: i = 4 is
        // message 958 from the second tick.
        EXPECT_EQ(target_.got[i].msg, cases[i % 3].msg);
        EXPECT_EQ(target_.got[i].lParam, cases[i % 3].lParam);
    }
}

TEST_F(Timers, DoubleRegistrationFiresTwiceAndOneRemovalTakesBoth) {
    ASSERT_TRUE(tm_.AddTimer(target_.Handle(), 956, 1));
    ASSERT_TRUE(tm_.AddTimer(target_.Handle(), 956, 1));
    ASSERT_TRUE(tm_.AddTimer(target_.Handle(), 957, 1));
    Tick();
    // Message 956 arrives twice, once for each registration, and 957 once.
    EXPECT_EQ(target_.got.size(), 3u);
    EXPECT_TRUE(tm_.RemoveTimer(target_.Handle(), 956));
    // The first removal already cleared both slots, so nothing is left to find.
    EXPECT_FALSE(tm_.RemoveTimer(target_.Handle(), 956));
    // Window and message must both match. The wrong handle leaves 957 registered, as the next tick
    // shows.
    EXPECT_FALSE(tm_.RemoveTimer(target_.Handle() + 1000, 957));
    target_.got.clear();
    Tick();
    ASSERT_EQ(target_.got.size(), 1u);
    EXPECT_EQ(target_.got[0].msg, 957u);
}

// Slots are freed in any order: whatever is still in use, low or high, keeps firing.
TEST_F(Timers, SlotsFreedInAnyOrderLeaveTheOthersFiring) {
    for (unsigned msg : {950u, 951u, 952u}) ASSERT_TRUE(tm_.AddTimer(target_.Handle(), msg, 1));
    ASSERT_TRUE(tm_.RemoveTimer(target_.Handle(), 952));   // the highest
    ASSERT_TRUE(tm_.RemoveTimer(target_.Handle(), 950));   // below one in use
    ASSERT_TRUE(tm_.AddTimer(target_.Handle(), 953, 1));   // takes slot 0
    ASSERT_TRUE(tm_.RemoveTimer(target_.Handle(), 951));
    ASSERT_TRUE(tm_.AddTimer(target_.Handle(), 954, 1));   // slot 1
    ASSERT_TRUE(tm_.AddTimer(target_.Handle(), 955, 1));   // slot 2
    ASSERT_TRUE(tm_.RemoveTimer(target_.Handle(), 954));
    // Slots 0 and 2 are in use with a gap at 1. A scan that stopped at the first empty slot, or
    // after as many slots as there are timers, would miss 955.
    Tick();
    ASSERT_EQ(target_.got.size(), 2u);
    EXPECT_EQ(target_.got[0].msg, 953u);
    EXPECT_EQ(target_.got[1].msg, 955u);
}

TEST_F(Timers, TableHolds310SlotsAndReusesTheLowestFreeOne) {
    for (std::size_t i = 0; i < qn::kTimerSlotCount; ++i)
        ASSERT_TRUE(tm_.AddTimer(target_.Handle(), 1000 + static_cast<unsigned>(i), 60));
    // With the table full, adding fails and reports it instead of displacing a timer.
    EXPECT_FALSE(tm_.AddTimer(target_.Handle(), 5000, 60));
    EXPECT_TRUE(tm_.RemoveTimer(target_.Handle(), 1000 + 17));
    EXPECT_TRUE(tm_.AddTimer(target_.Handle(), 5000, 60));
    // Message 1017 was the eighteenth added and so sat in slot 17, the only free one after its
    // removal.
    EXPECT_EQ(tm_.SlotAt(17).message, 5000u);
    EXPECT_EQ(tm_.SlotAt(17).counter, 0);
}

TEST_F(Timers, RestartingClearsSlotsAndADeadWindowIsHarmless) {
    ASSERT_TRUE(tm_.AddTimer(target_.Handle(), 953, 1));
    ASSERT_TRUE(tm_.AddTimer(12345, 954, 1));   // no such window: the post fails quietly
    Tick();
    EXPECT_EQ(target_.got.size(), 1u);
    // The slot is marked as fired although its post reached no window, and the timer in slot 0 was
    // still served.
    EXPECT_EQ(tm_.SlotAt(1).fired, 1);
    // Starting wipes the table, so timers have to be added after this call, as the next test does.
    ASSERT_TRUE(tm_.StartTicking());
    EXPECT_EQ(tm_.SlotAt(0).inUse, 0);
    target_.got.clear();
    Tick();
    EXPECT_TRUE(target_.got.empty());
}

TEST_F(Timers, ThePlatformTimerDrivesTheTicks) {
    ASSERT_TRUE(tm_.StartTicking());
    ASSERT_TRUE(tm_.AddTimer(target_.Handle(), 953, 1));
    // The deadline makes a timer that does not run fail the test after about five seconds instead
    // of hanging it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (target_.got.empty() && std::chrono::steady_clock::now() < deadline)
        plat::MessageLoop::Current().RunOnce(100);
    ASSERT_FALSE(target_.got.empty());
    EXPECT_EQ(target_.got[0].msg, 953u);
}

}  // namespace
