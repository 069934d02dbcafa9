// The store's hand-over: the states of a held local queue file, the waits
// for its name's sync and for the store to let go, and that each engine's
// hand-over is its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/store/store_handover.h"

namespace {

using qn::StoreHandover;
using Held = StoreHandover::Held;

// What happens to one held file, step by step: its state after each step,
// and what the waiting mailbox link and removal saw by then.
TEST(StoreHandover, HeldFileStates) {
    struct Case {
        const char* name;
        bool synced;       // the sync of its name succeeds
        bool settle;       // delivery made its copy safe before the store ends
        Held afterSync;    // its state once the sync ended
        Held afterSettle;  // once delivery answered
        Held whileRemoved; // what a look sees while the removal runs
    } cases[] = {
        {"synced, delivered", true, true, Held::Ready, Held::Settled, Held::Settled},
        {"synced, left by delivery", true, false, Held::Ready, Held::Ready, Held::None},
        {"sync failed, delivered meanwhile", false, true, Held::None, Held::None, Held::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreHandover h;
        const std::string q = "/q/LOCALQ/qn1.msg";
        EXPECT_EQ(h.State(q), Held::None);
        h.Hold(q);
        EXPECT_EQ(h.State(q), Held::Ready);
        int linked = -1;   // -1: the link has not run
        EXPECT_FALSE(h.AfterNameSynced(q, [&](bool synced) { linked = synced; }));
        EXPECT_EQ(linked, -1);
        h.NameSynced(q, c.synced);
        EXPECT_EQ(linked, c.synced ? 1 : 0);
        EXPECT_EQ(h.State(q), c.afterSync);
        bool removed = false;
        Held seen = Held::None;
        if (c.settle) h.Settle(q, [&] {
            removed = true;
            seen = h.State(q);
        });
        else h.Left(q);
        EXPECT_EQ(h.State(q), c.afterSettle);
        // Held, the removal waits for the store to let go; not held, it runs at once.
        EXPECT_EQ(removed, c.settle && c.afterSettle == Held::None);
        h.LetGo(q);
        EXPECT_EQ(h.State(q), Held::None);
        EXPECT_EQ(removed, c.settle);
        EXPECT_EQ(seen, c.whileRemoved);
    }
}

// A removal settled while the store lets go (another copy's, say) runs
// before the file stops being held.
TEST(StoreHandover, RemovalSettledWhileLettingGoRuns) {
    StoreHandover h;
    const std::string q = "/q/LOCALQ/qn4.msg";
    h.Hold(q);
    std::vector<std::string> ran;
    h.Settle(q, [&] {
        ran.push_back("first");
        h.Settle(q, [&] { ran.push_back("second"); });
        EXPECT_EQ(ran, std::vector<std::string>{"first"});
    });
    h.LetGo(q);
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(h.State(q), Held::None);
}

// A copy carrying the file's origin note links at once; one without it waits
// for the name like any other.
TEST(StoreHandover, NotedCopyNeedsNoSyncedName) {
    StoreHandover h;
    const std::string q = "/q/LOCALQ/qn2.msg";
    h.Hold(q, "qn5.tmp 1 2 0 00");
    EXPECT_EQ(h.Origin(q), "qn5.tmp 1 2 0 00");
    EXPECT_TRUE(h.AfterNameSynced(q, [](bool) {}, true));
    bool linked = false;
    EXPECT_FALSE(h.AfterNameSynced(q, [&](bool synced) { linked = synced; }, false));
    h.NameSynced(q, true);
    EXPECT_TRUE(linked);
    h.LetGo(q);
    EXPECT_EQ(h.Origin(q), "");
}

// Two engines (or two tests) never see each other's files, claims or passes.
TEST(StoreHandover, EachEngineHasItsOwn) {
    StoreHandover a, b;
    a.Hold("/q/qn3.msg");
    a.Claim("/in/qn3.tmp");
    a.Taken("/q/qn3.msg");
    a.PassBegins();
    EXPECT_EQ(b.State("/q/qn3.msg"), Held::None);
    EXPECT_FALSE(b.IsClaimed("/in/qn3.tmp"));
    EXPECT_FALSE(b.ForgetTaken("/q/qn3.msg"));
    EXPECT_EQ(b.Passes(), 0u);
    EXPECT_TRUE(a.IsClaimed("/in/qn3.tmp"));
    EXPECT_TRUE(a.ForgetTaken("/q/qn3.msg"));
    EXPECT_FALSE(a.ForgetTaken("/q/qn3.msg"));
    EXPECT_EQ(a.Passes(), 1u);
}

}  // namespace
