#include "server/store/durable_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "foundation/helpers.h"
#include "platform/sysinfo.h"

namespace qn {

namespace {

constexpr unsigned WM_DURABLE_DONE = plat::WM_USER + 1;
constexpr std::string_view kTempInfix = ".tmp";
constexpr std::chrono::microseconds kWorkerWatch{500};
constexpr std::size_t kTempRandomChars = 6;   // mkstemp's XXXXXX


}  // namespace

// The window on the loop that receives "jobs finished" from the workers.
class DurableWriter::Notifier : public plat::Window {
public:
    explicit Notifier(DurableWriter& owner) : owner_(owner) {}
    plat::LRESULT WindowProc(unsigned msg, plat::WPARAM wParam, plat::LPARAM lParam) override {
        if (msg == WM_DURABLE_DONE) {
            owner_.DeliverDone();
            return 0;
        }
        return plat::Window::WindowProc(msg, wParam, lParam);
    }

private:
    DurableWriter& owner_;
};

DurableWriter::DurableWriter(int workers, int backgroundFloor)
    : backgroundFloor_(std::max(1, backgroundFloor)), watchPays_(plat::ProcessorsAvailable() >= 4) {
    if (workers <= 0) return;
    notifier_ = std::make_unique<Notifier>(*this);
    notifier_->Create();
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { WorkerMain(); });
}

DurableWriter::~DurableWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
    if (notifier_ && notifier_->Handle()) plat::DestroyWindow(notifier_->Handle());
}


void DurableWriter::CommitFile(std::string tempPath, std::string finalPath, Done done) {
    Job job;
    job.kind = Job::Kind::Commit;
    job.path = std::move(tempPath);
    job.target = std::move(finalPath);
    job.done = std::move(done);
    Submit(std::move(job));
}

void DurableWriter::SyncFile(std::string path, Done done) {
    Job job;
    job.kind = Job::Kind::Sync;
    job.path = std::move(path);
    job.done = std::move(done);
    Submit(std::move(job));
}

void DurableWriter::WriteFile(std::string path, std::string content, Done done, unsigned mode) {
    Job job;
    job.kind = Job::Kind::Write;
    job.path = std::move(path);
    job.content = std::move(content);
    job.mode = mode;
    job.done = std::move(done);
    Submit(std::move(job));
}

void DurableWriter::RunTask(std::function<bool()> task, Done done, Urgency urgency) {
    Job job;
    job.kind = Job::Kind::Task;
    job.done = std::move(done);
    job.task = std::move(task);
    job.urgency = urgency;
    Submit(std::move(job));
}

// The parts of one RunTasks call: the last one to finish runs then and
// carries done back to the loop.
struct DurableWriter::Group {
    std::atomic<int> left{0};
    std::atomic<bool> ok{true};
    std::function<bool()> then;
    Done done;
};

void DurableWriter::RunTasks(std::vector<std::function<bool()>> parts, std::function<bool()> then, Done done,
                             Urgency urgency) {
    if (parts.empty()) {
        RunTask(std::move(then), std::move(done), urgency);
        return;
    }
    auto group = std::make_shared<Group>();
    group->left = static_cast<int>(parts.size());
    group->then = std::move(then);
    group->done = std::move(done);
    for (auto& part : parts) {
        Job job;
        job.kind = Job::Kind::Task;
        job.task = std::move(part);
        job.group = group;
        job.urgency = urgency;
        Submit(std::move(job));
    }
}

void DurableWriter::Submit(Job job) {
    if (threads_.empty()) {
        Run(job);
        if (job.done) job.done(job.ok);
        return;
    }
    ++pending_;
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        (job.urgency == Urgency::Client ? client_ : background_).push_back(std::move(job));
        submitted_.fetch_add(1, std::memory_order_release);
        // A worker on the watch takes it without a wake-up.
        wake = !spinning_ && WakeOneLocked();
    }
    if (wake) wake_.notify_one();
}

bool DurableWriter::WakeOneLocked() {
    // A worker already woken wakes the next one when it finds more work: jobs
    // submitted in one loop turn cost the loop one wake-up, not one each.
    if (waking_ || idle_ == 0 || !NextQueue()) return false;
    waking_ = true;
    return true;
}

void DurableWriter::Run(Job& job) {
    switch (job.kind) {
    case Job::Kind::Commit:
        job.ok = plat::CommitTempFile(job.path, job.target, true);
        if (!job.ok) ::unlink(job.path.c_str());
        break;
    case Job::Kind::Sync: {
        job.ok = plat::SyncPath(job.path) && plat::SyncDir(plat::DirOf(job.path));
        break;
    }
    case Job::Kind::Write:
        job.ok = plat::AtomicReplace(job.path, job.content, true, job.mode);
        break;
    case Job::Kind::Task:
        job.ok = job.task && job.task();
        break;
    }
    if (const auto group = std::move(job.group)) {
        if (!job.ok) group->ok = false;
        if (group->left.fetch_sub(1, std::memory_order_acq_rel) != 1) {
            job.done = nullptr;   // another part is still running: the last one answers
            return;
        }
        job.ok = group->ok && (!group->then || group->then());
        job.done = std::move(group->done);
    }
}

void DurableWriter::WatchFor(std::uint64_t seen) const {
    const auto until = std::chrono::steady_clock::now() + kWorkerWatch;
    for (unsigned i = 1; submitted_.load(std::memory_order_acquire) == seen; ++i) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) return;
    }
}

std::deque<DurableWriter::Job>* DurableWriter::NextQueue() {
    // The floor first, so that background work is never starved; then the
    // clients; the rest of the background once no client work is under way
    // (or the writer is stopping: then everything left just runs).
    if (!background_.empty() && (backgroundRunning_ < backgroundFloor_ || stopping_)) return &background_;
    if (!client_.empty()) return &client_;
    if (!background_.empty() && clientRunning_ == 0) return &background_;
    return nullptr;
}

void DurableWriter::WorkerMain() {
    for (;;) {
        Job job;
        bool wakeNext = false;
        {
            std::unique_lock lock(mutex_);
            std::deque<Job>* from = nullptr;
            bool watched = false;
            while (!(from = NextQueue())) {
                if (stopping_ && client_.empty() && background_.empty()) return;
                if (!watched && !spinning_ && watchPays_) {
                    // One idle worker watches for work a moment before it
                    // sleeps: the steps of one message follow each other
                    // within a fraction of a millisecond, and waking a
                    // sleeping thread costs about as much.
                    watched = spinning_ = true;
                    const std::uint64_t seen = submitted_.load(std::memory_order_acquire);
                    lock.unlock();
                    WatchFor(seen);
                    lock.lock();
                    spinning_ = false;
                    continue;
                }
                ++idle_;
                wake_.wait(lock);
                --idle_;
                waking_ = false;
            }
            job = std::move(from->front());
            from->pop_front();
            ++(job.urgency == Urgency::Client ? clientRunning_ : backgroundRunning_);
            wakeNext = WakeOneLocked();
            if (!wakeNext && watched && !spinning_ && idle_ > 0 && !waking_) {
                // A sleeping worker takes up the watch this one leaves.
                waking_ = true;
                wakeNext = true;
            }
        }
        if (wakeNext) wake_.notify_one();
        Run(job);
        bool post = false;
        bool backgroundFreed = false;
        {
            std::lock_guard lock(mutex_);
            if (job.urgency == Urgency::Client) {
                // The last client job ends: the background may take every worker.
                backgroundFreed = --clientRunning_ == 0 && client_.empty() && !background_.empty();
            } else {
                --backgroundRunning_;
            }
            finished_.push_back(std::move(job));
            if (!notifyPosted_) notifyPosted_ = post = true;
        }
        if (backgroundFreed) wake_.notify_all();
        if (post && notifier_) plat::PostMessage(notifier_->Handle(), WM_DURABLE_DONE);
    }
}

void DurableWriter::Post(std::function<void()> fn) {
    if (threads_.empty()) {
        if (fn) fn();
        return;
    }
    bool post = false;
    {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(fn));
        if (!notifyPosted_) notifyPosted_ = post = true;
    }
    if (post && notifier_) plat::PostMessage(notifier_->Handle(), WM_DURABLE_DONE);
}

void DurableWriter::DeliverDone() {
    // Vectors: taking them over costs the loop no allocation (an empty deque has one).
    std::vector<Job> done;
    std::vector<std::function<void()>> posted;
    {
        std::lock_guard lock(mutex_);
        done.swap(finished_);
        posted.swap(posted_);
        notifyPosted_ = false;
    }
    for (auto& fn : posted)
        if (fn) fn();
    for (auto& job : done) {
        --pending_;
        if (job.done) job.done(job.ok);
    }
}

bool DurableWriter::Drain(int timeoutMs) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    auto& loop = plat::MessageLoop::Current();
    while (pending_ > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (!loop.RunOnce(static_cast<int>(left.count()))) break;
    }
    return pending_ == 0;
}

std::optional<plat::TempFile> MakeDurableTemp(const std::string& finalPath) {
    auto temp = plat::MakeTempFile(plat::DirOf(finalPath), "." + plat::BaseOf(finalPath) + std::string(kTempInfix));
    if (temp) ::fchmod(temp->fd, kDurableMailMode);
    return temp;
}

int PurgeDurableTemps(const std::string& dir) {
    int removed = 0;
    for (const auto& name : plat::ListNoCase(dir, ".*" + std::string(kTempInfix) + "??????")) {
        // Only our own pattern: ".<base>.tmp" + exactly six random characters.
        auto at = name.rfind(kTempInfix);
        if (at == std::string::npos || name.size() != at + kTempInfix.size() + kTempRandomChars) continue;
        if (::unlink(plat::JoinPath(dir, name).c_str()) == 0) ++removed;
    }
    return removed;
}

}  // namespace qn
