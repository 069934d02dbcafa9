// Owns the directory syncs that only make a removal durable, batched: a
// caller unlinks its files at once and hands over what must wait for their
// removal to be on disk (removing the crash record that guards against a
// duplicate); a thread of its own syncs each directory once for every removal
// waiting there, when enough are waiting, after a short delay, when asked at
// the minute tick, and at shutdown. Used by the store (the work file and its
// envelope) and local delivery (a delivered queue file). Never syncs a new
// file or a new name: whatever a 250 or a move between queues depends on is
// synced by its writer before it answers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qn {

constexpr std::size_t kRemovalBatch = 64;   // removals waiting that start a sync at once
constexpr std::chrono::milliseconds kRemovalDelay{50};   // the longest the first of them waits

class RemovalFlusher {
public:
    // Starts the thread.
    explicit RemovalFlusher(std::size_t batch = kRemovalBatch, std::chrono::milliseconds delay = kRemovalDelay);
    // Syncs every directory with removals waiting and runs their work (also
    // work handed over meanwhile by that work), then stops the thread.
    ~RemovalFlusher();
    RemovalFlusher(const RemovalFlusher&) = delete;
    RemovalFlusher& operator=(const RemovalFlusher&) = delete;

    // The caller has removed files of dir: then runs on the flusher's thread
    // after a sync of dir that began after this call (whether it succeeded or
    // not, as after a direct plat::SyncDir). Thread-safe.
    void AfterSync(const std::string& dir, std::function<void()> then);
    // The next sync starts now instead of at its delay (never waits for it).
    void FlushSoon();

    // Removals handed over and not yet synced, and the syncs made so far.
    std::size_t Waiting() const;
    std::size_t Syncs() const;

    // The flusher the server's parts share (set by the engine at start-up).
    static void SetShared(RemovalFlusher* flusher);

private:
    void Main();

    const std::size_t batch_;
    const std::chrono::milliseconds delay_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::string, std::vector<std::function<void()>>> waiting_;   // by directory
    std::size_t count_ = 0;
    std::chrono::steady_clock::time_point oldest_;
    std::size_t syncs_ = 0;
    bool soon_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

// Hands then to the shared flusher for dir and answers true; answers false
// with nothing done when there is none (tools, tests, shutdown): the caller
// then syncs dir itself before it runs then. Thread-safe.
bool AfterRemovalSync(const std::string& dir, std::function<void()> then);
// FlushSoon on the shared flusher, if any.
void FlushRemovalsSoon();

}  // namespace qn
