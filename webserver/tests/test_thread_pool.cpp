// The worker pool: growth, the queue and refusal at the maximum, shrinking back after the
// idle time-out, and a clean stop while a connection is being served.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "webserver/thread_pool.h"

using namespace qn::web;

namespace {

// A connected stream whose far end the test keeps.
PooledConnection Connection(std::vector<int>& farEnds) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    farEnds.push_back(fds[1]);
    PooledConnection c;
    c.sock = plat::StreamSocket(fds[0]);
    return c;
}

template <class Pred>
bool WaitUntil(Pred p, int ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!p()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

TEST(ThreadPool, GrowsRefusesAndShrinks) {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> served{0};
    std::vector<int> farEnds;
    {
        WebThreadPool pool(3, 4, 100, [&](PooledConnection) {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return release; });
            ++served;
        });
        EXPECT_EQ(pool.WorkerCount(), 3);
        EXPECT_EQ(pool.IdleCount(), 3);
        for (int i = 0; i < 4; ++i) {
            PooledConnection c = Connection(farEnds);
            EXPECT_TRUE(pool.Dispatch(c)) << i;
            EXPECT_FALSE(c.sock.IsOpen());
        }
        EXPECT_EQ(pool.WorkerCount(), 4);   // the fourth connection started a worker
        for (int i = 0; i < 4; ++i) {
            PooledConnection waits = Connection(farEnds);
            EXPECT_TRUE(pool.Dispatch(waits)) << i;   // all busy: waits for a free worker
        }
        EXPECT_EQ(pool.WorkerCount(), 4);
        PooledConnection extra = Connection(farEnds);
        EXPECT_FALSE(pool.Dispatch(extra));  // all busy and the queue full
        EXPECT_TRUE(extra.sock.IsOpen());          // left to the caller for the 503
        {
            std::lock_guard lock(m);
            release = true;
        }
        cv.notify_all();
        EXPECT_TRUE(WaitUntil([&] { return served == 8; }));
        // The idle time-out (100 counts as 500 ms) takes the surplus worker away.
        EXPECT_TRUE(WaitUntil([&] { return pool.WorkerCount() == 3; }));
        EXPECT_EQ(pool.IdleCount(), 3);
        PooledConnection again = Connection(farEnds);
        EXPECT_TRUE(pool.Dispatch(again));
        EXPECT_TRUE(WaitUntil([&] { return served == 9; }));
    }
    for (int fd : farEnds) ::close(fd);
}

TEST(ThreadPool, StopWaitsForTheConnectionInHand) {
    std::atomic<bool> started{false}, finished{false};
    std::vector<int> farEnds;
    {
        WebThreadPool pool(1, 2, 15000, [&](PooledConnection) {
            started = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            finished = true;
        });
        PooledConnection c = Connection(farEnds);
        ASSERT_TRUE(pool.Dispatch(c));
        ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
    }
    EXPECT_TRUE(finished);
    for (int fd : farEnds) ::close(fd);
}
