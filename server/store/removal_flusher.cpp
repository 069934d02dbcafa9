/*
 * Runs handed-over work once a sync of its directory has covered it, and makes that sync itself
 * when none has come in time. Callers add work to a list per directory under one mutex; the single
 * thread in Main takes out what another sync has covered, then whole lists that are due. It
 * releases the mutex before syncing and calling back. The slot at the end puts a second mutex
 * around a flusher pointer that can be set and cleared while other threads use it.
 */
#include "server/store/removal_flusher.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

#include "platform/files.h"

namespace qn {

namespace {

// "q/" and "q" are one directory: one sync serves both.
std::string DirKey(std::string dir) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // The size check keeps the root "/" from becoming an empty name; "q//" becomes "q".
    return dir;
}

}  // namespace

// A batch of 0 becomes 1, since count_ >= 0 would hold even with nothing waiting. The thread
// starts in the body, once the members Main reads are built.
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
    // Main returns only once count_ is 0, so the join lasts through the remaining syncs and
    // callbacks. The destructor must not run from a callback: a thread cannot join itself.
    thread_.join();
}

void RemovalFlusher::AfterSync(const std::string& dir, std::function<void()> then) {
    Add(dir, [then = std::move(then)](bool) {
        if (then) then();
    }, delay_);
}

void RemovalFlusher::AfterSyncOk(const std::string& dir, std::function<void(bool)> then,
                                 std::chrono::milliseconds delay) {
    Add(dir, std::move(then), delay);
}

void RemovalFlusher::Add(const std::string& dir, std::function<void(bool)> then, std::chrono::milliseconds delay) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        const std::string key = DirKey(dir);
        // Taken under the lock: the marks of one directory's list never go down.
        waiting_[key].push_back(Work{plat::DirSyncMark(key), std::chrono::steady_clock::now() + delay, std::move(then)});
        ++count_;
        // Only two counts matter to a sleeping thread: 1 ends the wait for any work, and batch_
        // ends the timed wait early. Counts between them are picked up by the poll.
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

void RemovalFlusher::Main() {
    using Clock = std::chrono::steady_clock;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (count_ == 0) {
            if (stopping_) return;
            wake_.wait(lock, [this] { return stopping_ || count_ > 0; });
            continue;
        }
        const auto now = Clock::now();
        // The count spans directories: with a batch of 64, 40 waiting in one and 24 in another
        // sync both.
        const bool all = stopping_ || soon_ || count_ >= batch_;
        soon_ = false;
        // Work that a sync begun after it (anyone's) has covered runs now;
        // a directory whose work has waited its delay is synced here.
        std::vector<std::pair<std::function<void(bool)>, bool>> ready;
        std::vector<std::pair<std::string, std::vector<Work>>> toSync;
        auto next = Clock::time_point::max();
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            auto& list = it->second;
            std::size_t covered = 0;
            for (; covered < list.size(); ++covered) {
                const std::optional<bool> ok = plat::DirSyncedSince(it->first, list[covered].mark);
                if (!ok) break;   // nor is any later one
                ready.emplace_back(std::move(list[covered].then), *ok);
            }
            list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(covered));
            count_ -= covered;
            bool due = all;
            for (const Work& w : list) {
                due = due || w.due <= now;
                next = std::min(next, w.due);
            }
            // One due entry takes its whole list along, because the sync about to start covers the
            // later entries too.
            if (list.empty() || due) {
                count_ -= list.size();
                if (!list.empty()) toSync.emplace_back(it->first, std::move(list));
                it = waiting_.erase(it);
            } else {
                ++it;
            }
        }
        if (ready.empty() && toSync.empty()) {
            // Work due in 50 ms is looked at about every 5 ms, so a sync made elsewhere can
            // release it well before its delay ends.
            wake_.wait_until(lock, std::min(next, now + kSharedSyncPoll),
                             [this] { return stopping_ || soon_ || count_ >= batch_; });
            continue;
        }
        // Callbacks may hand over more work, which takes this mutex; holding it here would
        // deadlock them and block callers during a slow sync.
        lock.unlock();
        for (auto& [then, ok] : ready)
            if (then) then(ok);
        for (auto& [dir, work] : toSync) {
            const bool ok = plat::SyncDir(dir);
            for (auto& w : work)
                if (w.then) w.then(ok);
        }
        lock.lock();
        syncs_ += toSync.size();
    }
}

void RemovalFlusherSlot::Set(RemovalFlusher* flusher) {
    // The slot's calls hold this mutex while they use the flusher, so once Set(nullptr) returns
    // none is still inside it.
    std::lock_guard lock(mutex_);
    flusher_ = flusher;
}

bool RemovalFlusherSlot::AfterSync(const std::string& dir, std::function<void()> then) {
    std::lock_guard lock(mutex_);
    if (!flusher_) return false;
    flusher_->AfterSync(dir, std::move(then));
    return true;
}

bool RemovalFlusherSlot::AfterSyncOk(const std::string& dir, std::function<void(bool ok)> then,
                                     std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    if (!flusher_) return false;
    flusher_->AfterSyncOk(dir, std::move(then), delay);
    return true;
}

void RemovalFlusherSlot::FlushSoon() {
    std::lock_guard lock(mutex_);
    if (flusher_) flusher_->FlushSoon();
}

// On false a function moved in here is gone, so the caller needs its own way to run that work.
bool AfterRemovalSync(RemovalFlusherSlot* slot, const std::string& dir, std::function<void()> then) {
    return slot && slot->AfterSync(dir, std::move(then));
}

bool AfterDirSync(RemovalFlusherSlot* slot, const std::string& dir, std::function<void(bool ok)> then,
                  std::chrono::milliseconds delay) {
    return slot && slot->AfterSyncOk(dir, std::move(then), delay);
}

}  // namespace qn
