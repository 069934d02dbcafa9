/*
 * Runs a pool of worker threads that take connections from two sources: the queue filled by
 * Dispatch, and listening sockets that the workers wait on themselves. One mutex guards the queue,
 * the counts and the thread slots, and it is released while a connection is served. Waiting
 * workers sleep in epoll_wait, where an event counter wakes them for queued work or the stop. The
 * pool grows when no worker is idle, up to the maximum, and a worker whose wait times out leaves
 * if there are more than the minimum.
 */
#include "webserver/thread_pool.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

namespace qn::web {
namespace {
constexpr int kIdleTimeoutMinMs = 500;
// Listeners carry their index plus 1 as tag and the wake counter carries 0, so the largest value
// cannot collide with either.
constexpr std::uint64_t kNewsTag = ~std::uint64_t{0};
}

WebThreadPool::WebThreadPool(int minThreads, int maxThreads, int idleTimeoutMs, ServeFn serve,
                             std::vector<int> listeners, BusyFn busy, int newsFd, std::function<void()> news)
    : serve_(std::move(serve)),
      listeners_(std::move(listeners)),
      busy_(std::move(busy)),
      newsFd_(news ? newsFd : -1),
      news_(std::move(news)),
      min_(0),
      max_(std::max(maxThreads, 1)),
      idleTimeoutMs_(std::max(idleTimeoutMs, kIdleTimeoutMinMs)) {
    // max_ is at least 1 by now, which std::clamp needs: its lower bound may not exceed the upper
    // one.
    min_ = std::clamp(minThreads, 1, max_);
    // In semaphore mode each read takes just 1 off the counter, so Wake(4) stays readable for four
    // reads. Non-blocking, because another worker may have taken the count between the wake-up and
    // the read.
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
    slots_.resize(static_cast<std::size_t>(max_));
    slotEnded_.assign(static_cast<std::size_t>(max_), false);
    std::lock_guard lock(mutex_);
    for (int i = 0; i < min_; ++i) {
        if (StartWorkerLocked()) NoteIdle(+1);
    }
}

WebThreadPool::~WebThreadPool() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    // The joins below wait for connections still being served. Only then are the descriptors
    // closed, as workers wait on them until they leave.
    Wake(max_);
    for (std::thread& t : slots_)
        if (t.joinable()) t.join();
    for (int fd : listeners_) ::close(fd);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void WebThreadPool::Wake(int count) {
    const std::uint64_t n = static_cast<std::uint64_t>(std::max(count, 1));
    [[maybe_unused]] const ssize_t w = ::write(wakeFd_, &n, sizeof n);
}

// Needs mutex_ held. busy_ is called just when the all-busy state changes, and under that lock, so
// it must not call back into the pool's locking methods.
void WebThreadPool::NoteIdle(int delta) {
    idle_ += delta;
    const bool allBusy = idle_ <= 0 && workers_ >= max_;
    if (allBusy != allBusy_) {
        allBusy_ = allBusy;
        if (busy_) busy_(allBusy);
    }
}

// Needs mutex_ held, and the caller must follow with NoteIdle(+1). The new thread stops at the
// mutex until the caller lets go, so it is counted before it looks for work.
bool WebThreadPool::StartWorkerLocked() {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].joinable() && !slotEnded_[i]) continue;
        // Joining under the lock cannot deadlock: a worker sets slotEnded_ while holding the mutex
        // and does not take it again afterwards.
        if (slots_[i].joinable()) slots_[i].join();   // ended: its thread is leaving
        slotEnded_[i] = false;
        slots_[i] = std::thread(&WebThreadPool::WorkerThread, this, i);
        ++workers_;
        return true;
    }
    return false;
}

bool WebThreadPool::Dispatch(PooledConnection& conn) {
    {
        std::lock_guard lock(mutex_);
        if (stop_) return false;
        // Queued connections beyond the idle workers wait for a busy one.
        const int waiting = static_cast<int>(queue_.size()) - idle_;
        // With a maximum of 4 and all workers busy, queue sizes 0 to 3 are accepted and 4 is
        // refused. A refusal comes before the move, so the caller still owns the connection.
        if (waiting >= 0) {
            if (workers_ < max_ && StartWorkerLocked())
                NoteIdle(+1);   // the new worker takes this connection
            else if (waiting >= max_)
                return false;
        }
        queue_.push_back(std::move(conn));
    }
    Wake(1);
    return true;
}

void WebThreadPool::WorkerThread(std::size_t slot) {
    // One waiter is woken per event: a queued connection, the stop, or a
    // connection waiting on a listening socket.
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    auto watch = [ep](int fd, std::uint64_t tag, bool exclusive) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        if (exclusive) ev.events |= EPOLLEXCLUSIVE;
        ev.data.u64 = tag;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    };
    watch(wakeFd_, 0, true);
    for (std::size_t i = 0; i < listeners_.size(); ++i) watch(listeners_[i], i + 1, true);
    // Every waiter learns of the news: each must take them in before serving.
    if (newsFd_ >= 0) watch(newsFd_, kNewsTag, false);
    // Room for every listener plus the wake counter and the news.
    std::vector<epoll_event> events(listeners_.size() + 2);

    std::unique_lock lock(mutex_);
    auto serve = [&](PooledConnection conn) {
        NoteIdle(-1);
        // Someone must stay ready to accept while there is room for a worker.
        if (idle_ <= 0 && workers_ < max_ && !listeners_.empty() && StartWorkerLocked()) NoteIdle(+1);
        lock.unlock();
        serve_(std::move(conn));
        lock.lock();
        NoteIdle(+1);
    };
    for (;;) {
        if (!queue_.empty()) {
            PooledConnection conn = std::move(queue_.front());
            queue_.pop_front();
            serve(std::move(conn));
            continue;
        }
        if (stop_) break;
        lock.unlock();
        const int n =
            ep < 0 ? 0 : ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), idleTimeoutMs_);
        bool woke = n > 0;
        // A pass of its own, so that news in this batch is taken in before any connection from the
        // same batch is accepted. The mutex is not held here, so several workers may be in news_
        // at once.
        for (int i = 0; i < n; ++i)
            if (events[i].data.u64 == kNewsTag) news_();
        std::vector<PooledConnection> accepted;
        for (int i = 0; i < n; ++i) {
            const std::uint64_t tag = events[i].data.u64;
            if (tag == kNewsTag) continue;
            if (tag == 0) {
                std::uint64_t v = 0;
                [[maybe_unused]] const ssize_t r = ::read(wakeFd_, &v, sizeof v);
                continue;
            }
            PooledConnection conn;
            conn.afterNews = newsFd_ >= 0;
            if (plat::AcceptFromListener(listeners_[tag - 1], conn.sock)) accepted.push_back(std::move(conn));
        }
        // An interrupted wait is not a time-out and must not make a surplus worker leave early.
        if (n < 0 && errno == EINTR) woke = true;
        lock.lock();
        for (PooledConnection& conn : accepted) serve(std::move(conn));
        if (!accepted.empty()) continue;
        if (stop_) break;
        if (!woke && queue_.empty() && workers_ > min_) break;   // idle and surplus
    }
    NoteIdle(-1);
    --workers_;
    slotEnded_[slot] = true;
    // The stop wakes one waiter at a time: pass it on.
    if (stop_) Wake(1);
    lock.unlock();
    if (ep >= 0) ::close(ep);
}

int WebThreadPool::WorkerCount() const {
    std::lock_guard lock(mutex_);
    return workers_;
}

int WebThreadPool::IdleCount() const {
    std::lock_guard lock(mutex_);
    return idle_;
}

}  // namespace qn::web
