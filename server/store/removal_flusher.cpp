#include "server/store/removal_flusher.h"

#include <utility>

#include "platform/files.h"

namespace qn {

namespace {

std::mutex gSharedMutex;
RemovalFlusher* gShared = nullptr;

// "q/" and "q" are one directory: one sync serves both.
std::string DirKey(std::string dir) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

}  // namespace

RemovalFlusher::RemovalFlusher(std::size_t batch, std::chrono::milliseconds delay)
    : batch_(batch == 0 ? 1 : batch), delay_(delay) {
    thread_ = std::thread([this] { Main(); });
}

RemovalFlusher::~RemovalFlusher() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    std::lock_guard lock(gSharedMutex);
    if (gShared == this) gShared = nullptr;
}

void RemovalFlusher::AfterSync(const std::string& dir, std::function<void()> then) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (count_ == 0) oldest_ = std::chrono::steady_clock::now();
        waiting_[DirKey(dir)].push_back(std::move(then));
        ++count_;
        // The first starts the delay; a full batch ends it.
        wake = count_ == 1 || count_ == batch_;
    }
    if (wake) wake_.notify_all();
}

void RemovalFlusher::FlushSoon() {
    {
        std::lock_guard lock(mutex_);
        soon_ = true;
    }
    wake_.notify_all();
}

std::size_t RemovalFlusher::Waiting() const {
    std::lock_guard lock(mutex_);
    return count_;
}

std::size_t RemovalFlusher::Syncs() const {
    std::lock_guard lock(mutex_);
    return syncs_;
}

void RemovalFlusher::SetShared(RemovalFlusher* flusher) {
    std::lock_guard lock(gSharedMutex);
    gShared = flusher;
}

void RemovalFlusher::Main() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (count_ == 0) {
            if (stopping_) return;
            wake_.wait(lock, [this] { return stopping_ || count_ > 0; });
            continue;
        }
        // Wait for more removals to share the sync, up to the delay.
        wake_.wait_until(lock, oldest_ + delay_, [this] { return stopping_ || soon_ || count_ >= batch_; });
        soon_ = false;
        auto due = std::move(waiting_);
        waiting_.clear();
        count_ = 0;
        lock.unlock();
        for (auto& [dir, work] : due) {
            plat::SyncDir(dir);
            for (auto& then : work)
                if (then) then();
        }
        lock.lock();
        syncs_ += due.size();
    }
}

bool AfterRemovalSync(const std::string& dir, std::function<void()> then) {
    std::lock_guard lock(gSharedMutex);
    if (!gShared) return false;
    gShared->AfterSync(dir, std::move(then));
    return true;
}

void FlushRemovalsSoon() {
    std::lock_guard lock(gSharedMutex);
    if (gShared) gShared->FlushSoon();
}

}  // namespace qn
