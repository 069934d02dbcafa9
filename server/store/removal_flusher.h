// Owns the directory syncs that nobody waits for, batched: a caller changes
// its files at once and hands over what must wait for the change to be on
// disk (removing the crash record that guards against a duplicate); a thread
// of its own runs that work after a sync of the directory that began after
// the hand-over. A sync made by anyone else (a seal's sync of the inbound
// directory before its 250) serves as well; the thread syncs a directory
// itself only for work that has waited its delay, when enough are waiting,
// when asked at the minute tick, and at shutdown. Used by the store (the work
// file and its envelope), local delivery (a delivered queue file) and the
// mailbox writer (a copy's new name: its source stays until then). Never
// syncs what a 250 or a move between queues depends on: their writers sync
// that before they answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qn {

constexpr std::size_t kRemovalBatch = 64;   // removals waiting that start a sync at once
constexpr std::chrono::milliseconds kRemovalDelay{50};   // the longest the first of them waits
// How often waiting work looks for a sync made by someone else.
constexpr std::chrono::milliseconds kSharedSyncPoll{5};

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
    // The same with a delay of its own (the longest then waits for a sync;
    // a full batch, an ask or the shutdown end it sooner): then gets whether
    // that sync succeeded.
    void AfterSyncOk(const std::string& dir, std::function<void(bool ok)> then, std::chrono::milliseconds delay);
    // The next sync starts now instead of at its delay (never waits for it).
    void FlushSoon();

    // Removals handed over and not yet synced, and the syncs made so far
    // (by the flusher itself).
    std::size_t Waiting() const;
    std::size_t Syncs() const;

private:
    struct Work {
        std::uint64_t mark = 0;   // plat::DirSyncMark when handed over
        std::chrono::steady_clock::time_point due;
        std::function<void(bool ok)> then;
    };
    void Add(const std::string& dir, std::function<void(bool)> then, std::chrono::milliseconds delay);
    void Main();

    const std::size_t batch_;
    const std::chrono::milliseconds delay_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::string, std::vector<Work>> waiting_;   // by directory, in the order handed over
    std::size_t count_ = 0;
    std::size_t syncs_ = 0;
    bool soon_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

// The flusher an engine lends to the store's and delivery's work, which may
// still ask for it on a worker while the engine lets it go: empty before it
// is set and after it is cleared. The engine keeps one for its whole life
// (longer than its workers); the services hand out a pointer to it.
// Thread-safe.
class RemovalFlusherSlot {
public:
    void Set(RemovalFlusher* flusher);
    // Hands then to the flusher for dir and answers true; answers false with
    // nothing done when there is none: the caller then syncs dir itself
    // before it runs then.
    bool AfterSync(const std::string& dir, std::function<void()> then);
    // AfterSyncOk on the flusher; false with nothing done when there is none.
    bool AfterSyncOk(const std::string& dir, std::function<void(bool ok)> then, std::chrono::milliseconds delay);
    // FlushSoon on the flusher, if any.
    void FlushSoon();

private:
    std::mutex mutex_;
    RemovalFlusher* flusher_ = nullptr;
};

// slot->AfterSync, AfterSyncOk; false with nothing done for a null slot (tools, tests).
bool AfterRemovalSync(RemovalFlusherSlot* slot, const std::string& dir, std::function<void()> then);
bool AfterDirSync(RemovalFlusherSlot* slot, const std::string& dir, std::function<void(bool ok)> then,
                  std::chrono::milliseconds delay);

}  // namespace qn
