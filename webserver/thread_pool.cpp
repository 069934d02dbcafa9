#include "webserver/thread_pool.h"

#include <algorithm>
#include <chrono>

namespace qn::web {
namespace {
constexpr int kIdleTimeoutMinMs = 500;
}

WebThreadPool::WebThreadPool(int minThreads, int maxThreads, int idleTimeoutMs, ServeFn serve)
    : serve_(std::move(serve)),
      min_(0),
      max_(std::max(maxThreads, 1)),
      idleTimeoutMs_(std::max(idleTimeoutMs, kIdleTimeoutMinMs)) {
    min_ = std::clamp(minThreads, 1, max_);
    slots_.resize(static_cast<std::size_t>(max_));
    slotEnded_.assign(static_cast<std::size_t>(max_), false);
    std::lock_guard lock(mutex_);
    for (int i = 0; i < min_; ++i) {
        if (StartWorkerLocked()) ++idle_;
    }
}

WebThreadPool::~WebThreadPool() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    work_.notify_all();
    for (std::thread& t : slots_)
        if (t.joinable()) t.join();
}

bool WebThreadPool::StartWorkerLocked() {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].joinable() && !slotEnded_[i]) continue;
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
        if (waiting >= 0) {
            if (workers_ < max_ && StartWorkerLocked())
                ++idle_;   // the new worker takes this connection
            else if (waiting >= max_)
                return false;
        }
        queue_.push_back(std::move(conn));
    }
    work_.notify_one();
    return true;
}

void WebThreadPool::WorkerThread(std::size_t slot) {
    std::unique_lock lock(mutex_);
    for (;;) {
        const bool woke = work_.wait_for(lock, std::chrono::milliseconds(idleTimeoutMs_),
                                         [this] { return stop_ || !queue_.empty(); });
        if (!queue_.empty()) {
            PooledConnection conn = std::move(queue_.front());
            queue_.pop_front();
            --idle_;
            lock.unlock();
            serve_(std::move(conn));
            lock.lock();
            ++idle_;
            continue;
        }
        if (stop_) break;
        if (!woke && workers_ > min_) break;   // idle and surplus
    }
    --idle_;
    --workers_;
    slotEnded_[slot] = true;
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
