// Owns the pool of fsync workers through which the server makes files
// durable without the loop thread ever waiting on the disk: a job (commit a
// written temp file into place, fsync a file that is already written, or
// write a small file atomically) runs on a worker, and its completion
// callback runs back on the loop that created the writer (the workers report
// with plat::PostMessage). Used by the SMTP dialogue (the 250 after DATA),
// the storing of received messages (delete the work file once every copy is
// safe) and the start-up recovery. Never deletes a source itself and never
// calls a callback on a worker thread.
//
// Jobs come in two classes. Client work (a session waits on it for its 250)
// is taken first; background work (storing, delivery, removals) keeps a floor
// of workers while client work is under way and takes every worker once none
// is: on one disk the background's syncs would otherwise queue in front of the
// syncs that answer the clients.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/window.h"

namespace qn {

constexpr int kDefaultFsyncWorkers = 16;   // parallel fsyncs keep a busy disk's queue full
// Background jobs that may run while client work is queued or running: never
// none, so delivery goes on under a steady stream of sessions.
constexpr int kDefaultBackgroundFloor = 4;
constexpr unsigned kDurableMailMode = 0600;

class DurableWriter {
public:
    // ok: the job's file is on disk (fsynced, renamed, directory synced).
    using Done = std::function<void(bool ok)>;
    // Client: a session is waiting on the job before it answers.
    enum class Urgency { Background, Client };

    // workers 0: every job runs inside the submitting call and its callback
    // runs before the call returns (tools, tests and start-up without a loop).
    // Otherwise the writer must be made on the loop's thread. backgroundFloor:
    // background jobs that may run at once while client work is under way.
    explicit DurableWriter(int workers = kDefaultFsyncWorkers, int backgroundFloor = kDefaultBackgroundFloor);
    // Finishes every submitted job; callbacks not yet run are dropped.
    ~DurableWriter();
    DurableWriter(const DurableWriter&) = delete;
    DurableWriter& operator=(const DurableWriter&) = delete;

    // tempPath holds the complete content (closed): fsync it, rename it to
    // finalPath, fsync the directory. On failure the temp file is removed.
    void CommitFile(std::string tempPath, std::string finalPath, Done done);
    // fsync a complete file (closed by its writer) and its directory.
    void SyncFile(std::string path, Done done);
    // Writes content to path atomically (temp, fsync, rename, directory fsync).
    void WriteFile(std::string path, std::string content, Done done, unsigned mode = kDurableMailMode);

    // Runs task on a worker (any file work that must not hold up the loop;
    // it must not touch loop-owned state); done gets its answer on the loop.
    void RunTask(std::function<bool()> task, Done done, Urgency urgency = Urgency::Background);
    // Runs every part at once, each on a worker of its own (two fsyncs that
    // need not wait for each other); once all of them succeeded, then runs on
    // the worker that finished last. done(all parts and then succeeded) on the
    // loop. then is skipped when a part failed.
    void RunTasks(std::vector<std::function<bool()>> parts, std::function<bool()> then, Done done,
                  Urgency urgency = Urgency::Background);

    // From a worker (or the loop): runs fn on the loop, before the callbacks
    // of the jobs that finish after this call. Without workers it runs at once.
    void Post(std::function<void()> fn);

    // Work that goes on outside the writer's jobs (a store waiting for a
    // delivery) counts as pending from Hold until its Release (loop thread).
    void Hold() { ++pending_; }
    void Release() { --pending_; }

    // Jobs submitted whose callbacks have not yet run, and work held.
    std::size_t Pending() const { return pending_; }
    // Runs the loop until every callback has run or timeoutMs passed (shut-down,
    // tests). True when nothing is pending.
    bool Drain(int timeoutMs);

private:
    struct Group;
    struct Job {
        enum class Kind { Commit, Sync, Write, Task } kind = Kind::Sync;
        std::string path;       // temp path (Commit) or target
        std::string target;     // final path (Commit)
        std::string content;    // Write
        unsigned mode = kDurableMailMode;
        Done done;
        std::function<bool()> task;
        std::shared_ptr<Group> group;   // RunTasks: the parts that finish together
        Urgency urgency = Urgency::Background;
        bool ok = false;
    };
    class Notifier;

    void Submit(Job job);
    static void Run(Job& job);
    // The queue a free worker takes its next job from, or nullptr when it must
    // wait (mutex_ held).
    std::deque<Job>* NextQueue();
    // Returns once submitted_ moves from seen, or after a short while.
    void WatchFor(std::uint64_t seen) const;
    // Whether to wake one waiting worker for queued work; marks it woken
    // (mutex_ held). The caller notifies after letting go of the mutex.
    bool WakeOneLocked();
    void WorkerMain();
    void DeliverDone();

    std::unique_ptr<Notifier> notifier_;
    std::vector<std::thread> threads_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> client_;       // queued client work
    std::deque<Job> background_;   // queued background work
    int clientRunning_ = 0;
    int backgroundRunning_ = 0;
    int backgroundFloor_ = kDefaultBackgroundFloor;
    int idle_ = 0;           // workers waiting for work
    bool waking_ = false;    // a worker was woken and has not yet looked
    bool spinning_ = false;  // an idle worker watches submitted_ a moment before it sleeps
    // Watching pays only with processors to spare for the loop, the clients and the other workers.
    const bool watchPays_;
    std::atomic<std::uint64_t> submitted_{0};
    std::vector<Job> finished_;
    std::vector<std::function<void()>> posted_;
    bool stopping_ = false;
    bool notifyPosted_ = false;
    std::size_t pending_ = 0;   // loop thread only
};

// A temp file beside finalPath for CommitFile (mode 0600, open for writing).
std::optional<plat::TempFile> MakeDurableTemp(const std::string& finalPath);

// Removes the writers' leftover temp files (".<name>.tmpXXXXXX") of one
// directory: at start-up they are partial copies whose source still exists.
int PurgeDurableTemps(const std::string& dir);

}  // namespace qn
