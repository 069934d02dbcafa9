// The message loop on epoll. One eventfd wakes the loop for posted messages
// (also from other threads), one timerfd per window timer, and any number of
// watched descriptors. Every epoll registration carries a token that is never
// reused, so an event fetched for a source that a handler has since removed
// (and whose descriptor number may already belong to a new source) is dropped.
#include "platform/window.h"
#include "platform/turn_end.h"

#include "platform/sysinfo.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace plat {

namespace {

constexpr int kMaxEventsPerWait = 64;
// After a turn with events (descriptors, timers, posted work) the loop looks
// again this long before it sleeps: a client in a conversation sends its next
// command within tens of microseconds, a worker answers the work a turn handed
// it within a few hundred, and waking a sleeping thread on another processor
// costs about as much again each time.
constexpr std::chrono::microseconds kLookAgainAfterEvents{300};
constexpr std::uint64_t kWakeToken = 1;

struct Posted {
    HWND h;
    unsigned msg;
    WPARAM wParam;
    LPARAM lParam;
};

// The part of a loop that other threads reach: the posted-message queue.
// "signalled" mirrors the eventfd: the queue is never left non-empty without
// the eventfd readable, so the epoll descriptor shows pending work.
struct PostQueue {
    std::mutex mu;
    std::deque<Posted> queue;
    bool signalled = false;
    bool closed = false;
    int wakeFd = -1;

    void SignalLocked() {
        if (signalled || wakeFd < 0) return;
        signalled = true;
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
    }
    bool Push(const Posted& p) {
        std::lock_guard<std::mutex> lock(mu);
        if (closed) return false;
        queue.push_back(p);
        SignalLocked();
        return true;
    }
};

// Handle -> queue of the owning loop, for PostMessage from any thread.
std::mutex g_registryMu;
std::unordered_map<HWND, std::shared_ptr<PostQueue>> g_registry;
std::atomic<HWND> g_nextHandle{1};

thread_local MessageLoop* t_current = nullptr;
thread_local std::unique_ptr<MessageLoop> t_owned;

// Loop turns of every thread share one count, so a turn number is never reused.
std::atomic<unsigned long long> g_loopTurns{0};
thread_local unsigned long long t_loopTurn = 0;
thread_local std::vector<std::function<void()>> t_turnEnd;   // AtTurnEnd of the running turn

void RunTurnEnd() {
    while (!t_turnEnd.empty()) {
        std::vector<std::function<void()>> due;
        due.swap(t_turnEnd);
        for (auto& fn : due) fn();
    }
}

// The calling thread runs one turn's handlers while this lives (a nested turn
// gets a number of its own and gives the outer one back at its end).
struct TurnScope {
    unsigned long long outer = t_loopTurn;
    TurnScope() { t_loopTurn = g_loopTurns.fetch_add(1, std::memory_order_relaxed) + 1; }
    ~TurnScope() { t_loopTurn = outer; }
    TurnScope(const TurnScope&) = delete;
    TurnScope& operator=(const TurnScope&) = delete;
};

std::shared_ptr<PostQueue> QueueOf(HWND h) {
    std::lock_guard<std::mutex> lock(g_registryMu);
    auto it = g_registry.find(h);
    return it == g_registry.end() ? nullptr : it->second;
}

}  // namespace

struct MessageLoop::Impl {
    struct WindowEntry {
        Window* w = nullptr;
        HWND parent = 0;
        bool destroying = false;
    };
    struct Timer {
        int fd = -1;
        std::uint64_t token = 0;
    };
    enum class SourceKind { Timer, Fd };
    struct Source {
        SourceKind kind;
        int fd;
        HWND h = 0;          // timer
        unsigned id = 0;     // timer
        std::shared_ptr<FdCallback> cb;   // fd; shared so a callback survives its own unwatch
    };

    MessageLoop* self = nullptr;
    MessageLoop* previous = nullptr;
    int epollFd = -1;
    std::shared_ptr<PostQueue> posts = std::make_shared<PostQueue>();
    std::atomic<bool> quitRequested{false};
    std::atomic<int> exitCode{0};

    std::unordered_map<HWND, WindowEntry> windows;
    std::map<std::pair<HWND, unsigned>, Timer> timers;
    std::unordered_map<int, std::uint64_t> watchedFds;   // fd -> token
    std::unordered_map<std::uint64_t, Source> sources;   // token -> source
    std::uint64_t nextToken = kWakeToken + 1;

    std::unordered_map<Window*, std::unique_ptr<Window>> adopted;
    std::vector<std::unique_ptr<Window>> graveyard;
    int depth = 0;   // handlers running; adopted windows go when it returns to 0

    // ---- dispatch ----
    struct DepthGuard {
        Impl& impl;
        explicit DepthGuard(Impl& i) : impl(i) { ++impl.depth; }
        ~DepthGuard() {
            if (--impl.depth == 0) impl.FlushGraveyard();
        }
    };

    void FlushGraveyard() {
        while (!graveyard.empty()) {
            auto dead = std::move(graveyard);
            graveyard.clear();
            dead.clear();   // destructors may destroy more windows
        }
    }

    Window* Find(HWND h) const {
        auto it = windows.find(h);
        return it == windows.end() ? nullptr : it->second.w;
    }

    LRESULT Deliver(HWND h, unsigned msg, WPARAM wp, LPARAM lp) {
        Window* w = Find(h);
        if (!w) return 0;
        DepthGuard guard(*this);
        return w->WindowProc(msg, wp, lp);
    }

    // ---- windows ----
    void Register(Window* w, HWND h, HWND parent) {
        windows[h] = WindowEntry{w, parent, false};
        std::lock_guard<std::mutex> lock(g_registryMu);
        g_registry[h] = posts;
    }

    // Drops every trace of handle h (timers, registry) without any message.
    void Forget(HWND h) {
        KillTimersOf(h);
        windows.erase(h);
        std::lock_guard<std::mutex> lock(g_registryMu);
        g_registry.erase(h);
    }

    bool Destroy(HWND h) {
        auto it = windows.find(h);
        if (it == windows.end() || it->second.destroying) return false;
        it->second.destroying = true;
        Window* w = it->second.w;
        DepthGuard guard(*this);

        std::vector<HWND> children;
        for (const auto& [ch, e] : windows)
            if (e.parent == h && !e.destroying) children.push_back(ch);
        std::sort(children.begin(), children.end());
        for (HWND ch : children) Destroy(ch);

        w->WindowProc(WM_DESTROY, 0, 0);
        Forget(h);
        w->handle_ = 0;
        w->loop_ = nullptr;
        w->destroyed_ = true;
        auto ad = adopted.find(w);
        if (ad != adopted.end()) {
            graveyard.push_back(std::move(ad->second));
            adopted.erase(ad);
        }
        return true;
    }

    static void Adopt(std::unique_ptr<Window> w) {
        if (!w) return;
        MessageLoop* loop = w->loop_ ? w->loop_ : &MessageLoop::Current();
        Impl& im = loop->impl();
        if (w->destroyed_ && w->handle_ == 0) {
            im.graveyard.push_back(std::move(w));
            if (im.depth == 0) im.FlushGraveyard();
            return;
        }
        Window* raw = w.get();
        im.adopted[raw] = std::move(w);
    }

    // ---- timers ----
    bool SetTimer(HWND h, unsigned id, unsigned ms) {
        if (!Find(h)) return false;
        ms = std::max(ms, kMinTimerMs);
        itimerspec spec{};
        spec.it_interval.tv_sec = ms / 1000;
        spec.it_interval.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
        spec.it_value = spec.it_interval;
        auto key = std::make_pair(h, id);
        auto it = timers.find(key);
        if (it != timers.end()) {
            // Restart: the new interval counts from now; setting the time
            // drops an expiry not yet read.
            return ::timerfd_settime(it->second.fd, 0, &spec, nullptr) == 0;
        }
        int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (fd < 0) return false;
        std::uint64_t token = nextToken++;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = token;
        if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) != 0 ||
            ::timerfd_settime(fd, 0, &spec, nullptr) != 0) {
            ::close(fd);
            return false;
        }
        timers[key] = Timer{fd, token};
        sources[token] = Source{SourceKind::Timer, fd, h, id, nullptr};
        return true;
    }

    void CloseTimer(const Timer& t) {
        sources.erase(t.token);
        ::epoll_ctl(epollFd, EPOLL_CTL_DEL, t.fd, nullptr);
        ::close(t.fd);
    }

    bool KillTimer(HWND h, unsigned id) {
        auto it = timers.find(std::make_pair(h, id));
        if (it == timers.end()) return false;
        CloseTimer(it->second);
        timers.erase(it);
        return true;
    }

    void KillTimersOf(HWND h) {
        auto it = timers.lower_bound(std::make_pair(h, 0u));
        while (it != timers.end() && it->first.first == h) {
            CloseTimer(it->second);
            it = timers.erase(it);
        }
    }

    // ---- descriptors ----
    static std::uint32_t EpollMask(unsigned events) {
        std::uint32_t m = 0;
        if (events & FdRead) m |= EPOLLIN;
        if (events & FdWrite) m |= EPOLLOUT;
        if (events & FdPeerClosed) m |= EPOLLRDHUP;
        return m;
    }

    bool Watch(int fd, unsigned events, FdCallback cb) {
        if (fd < 0 || !cb) return false;
        auto it = watchedFds.find(fd);
        std::uint64_t token = nextToken++;
        epoll_event ev{};
        ev.events = EpollMask(events);
        ev.data.u64 = token;
        if (it != watchedFds.end()) {
            // A new token also for a change: events already fetched for the old
            // registration must not reach the new callback.
            sources.erase(it->second);
            watchedFds.erase(it);
            if (::epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &ev) != 0) {
                // The descriptor was closed (and maybe reopened) without an unwatch.
                if (errno != ENOENT || ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
            }
        } else if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
            return false;
        }
        watchedFds[fd] = token;
        sources[token] = Source{SourceKind::Fd, fd, 0, 0, std::make_shared<FdCallback>(std::move(cb))};
        return true;
    }

    bool Unwatch(int fd) {
        auto it = watchedFds.find(fd);
        if (it == watchedFds.end()) return false;
        sources.erase(it->second);
        watchedFds.erase(it);
        ::epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);   // fails harmlessly when fd is closed
        return true;
    }

    // ---- the loop ----
    bool ConsumeQuit() {
        if (!quitRequested.exchange(false)) return false;
        return true;
    }

    void HandleSource(std::uint64_t token, std::uint32_t epEvents) {
        auto it = sources.find(token);
        if (it == sources.end()) return;   // removed by an earlier handler of this turn
        if (it->second.kind == SourceKind::Timer) {
            std::uint64_t expiries = 0;
            if (::read(it->second.fd, &expiries, sizeof expiries) != sizeof expiries) return;
            // However many expiries passed, the window gets one message.
            Deliver(it->second.h, WM_TIMER, it->second.id, 0);
            return;
        }
        unsigned ev = 0;
        if (epEvents & EPOLLIN) ev |= FdRead;
        if (epEvents & EPOLLOUT) ev |= FdWrite;
        if (epEvents & EPOLLERR) ev |= FdError;
        if (epEvents & EPOLLHUP) ev |= FdHangup;
        if (epEvents & EPOLLRDHUP) ev |= FdPeerClosed;
        std::shared_ptr<FdCallback> cb = it->second.cb;
        DepthGuard guard(*this);
        (*cb)(ev);
    }

    // Runs the posted messages queued when it starts; later posts wait for the
    // next turn so that I/O and timers are not starved by a window posting to itself.
    void RunPosted() {
        std::deque<Posted> batch;
        {
            std::lock_guard<std::mutex> lock(posts->mu);
            std::uint64_t count;
            [[maybe_unused]] ssize_t n = ::read(posts->wakeFd, &count, sizeof count);
            posts->signalled = false;
            batch.swap(posts->queue);
        }
        while (!batch.empty()) {
            if (quitRequested.load(std::memory_order_relaxed)) {
                std::lock_guard<std::mutex> lock(posts->mu);
                posts->queue.insert(posts->queue.begin(), batch.begin(), batch.end());
                posts->SignalLocked();
                return;
            }
            Posted p = batch.front();
            batch.pop_front();
            if (p.h == 0) {
                if (p.msg == WM_QUIT) {
                    exitCode.store(static_cast<int>(p.wParam));
                    quitRequested.store(true);
                }
                continue;
            }
            Deliver(p.h, p.msg, p.wParam, p.lParam);
        }
    }

    bool lookAgain = false;   // the last turn had events
    int running = 0;          // RunOnce calls on the stack
    int deepest = 0;
    unsigned long long nestedRuns = 0;
    std::atomic<bool> driven{false};   // another event loop watches epollFd

    struct RunScope {
        Impl& impl;
        explicit RunScope(Impl& i) : impl(i) {
            if (++impl.running > impl.deepest) impl.deepest = impl.running;
        }
        ~RunScope() { --impl.running; }
        RunScope(const RunScope&) = delete;
        RunScope& operator=(const RunScope&) = delete;
    };

    void NoteNested() {
        ++nestedRuns;
#ifndef NDEBUG
        // A handler ran the loop: the session below it waits for every one
        // above. Found in a test rather than under load.
        if (driven.load(std::memory_order_relaxed)) return;
        std::fprintf(stderr, "MessageLoop::RunOnce called inside RunOnce (a handler ran the loop)\n");
        std::abort();
#endif
    }

    bool RunOnce(int timeoutMs) {
        if (running > 0) NoteNested();
        RunScope scope(*this);
        if (ConsumeQuit()) return false;
        epoll_event events[kMaxEventsPerWait];
        int n = 0;
        // On a single processor the loop's looking again would only keep the
        // workers it waits for from running.
        static const bool lookAgainPays = ProcessorsAvailable() > 1;
        if (timeoutMs != 0 && lookAgain && lookAgainPays) {
            const auto until = std::chrono::steady_clock::now() + kLookAgainAfterEvents;
            do {
                n = ::epoll_wait(epollFd, events, kMaxEventsPerWait, 0);
            } while (n == 0 && std::chrono::steady_clock::now() < until);
        }
        if (n <= 0) n = ::epoll_wait(epollFd, events, kMaxEventsPerWait, timeoutMs);
        if (n < 0) n = 0;   // EINTR: a signal; the caller's next turn waits again
        TurnScope turn;
        bool wake = false;
        lookAgain = false;
        for (int i = 0; i < n; ++i) {
            if (quitRequested.load(std::memory_order_relaxed)) break;
            lookAgain = true;
            if (events[i].data.u64 == kWakeToken) {
                wake = true;
                continue;
            }
            HandleSource(events[i].data.u64, events[i].events);
        }
        if (wake && !quitRequested.load(std::memory_order_relaxed)) RunPosted();
        RunTurnEnd();
        return !ConsumeQuit();
    }
};

// ---------------------------------------------------------------------------

unsigned long long CurrentLoopTurn() { return t_loopTurn; }

void AtTurnEnd(std::function<void()> fn) {
    if (t_loopTurn == 0) {
        fn();
        return;
    }
    t_turnEnd.push_back(std::move(fn));
}

MessageLoop::MessageLoop() : impl_(std::make_unique<Impl>()) {
    impl_->self = this;
    impl_->epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    impl_->posts->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeToken;
    if (impl_->epollFd >= 0 && impl_->posts->wakeFd >= 0)
        ::epoll_ctl(impl_->epollFd, EPOLL_CTL_ADD, impl_->posts->wakeFd, &ev);
    impl_->previous = t_current;
    t_current = this;
}

MessageLoop::~MessageLoop() {
    Impl& im = *impl_;
    ++im.depth;   // handlers run by the deletions below must not flush behind our back
    im.FlushGraveyard();
    while (!im.adopted.empty()) {
        auto node = im.adopted.extract(im.adopted.begin());
        node.mapped().reset();   // ~Window forgets its handle
        im.FlushGraveyard();
    }
    for (auto& [h, e] : im.windows) {
        e.w->handle_ = 0;
        e.w->loop_ = nullptr;
        std::lock_guard<std::mutex> lock(g_registryMu);
        g_registry.erase(h);
    }
    im.windows.clear();
    for (auto& [key, t] : im.timers) ::close(t.fd);
    im.timers.clear();
    {
        std::lock_guard<std::mutex> lock(im.posts->mu);
        im.posts->closed = true;
        if (im.posts->wakeFd >= 0) ::close(im.posts->wakeFd);
        im.posts->wakeFd = -1;
        im.posts->queue.clear();
    }
    if (im.epollFd >= 0) ::close(im.epollFd);
    if (t_current == this) t_current = im.previous;
}

MessageLoop& MessageLoop::Current() {
    if (!t_current) {
        t_owned = std::make_unique<MessageLoop>();
    }
    return *t_current;
}

int MessageLoop::Run() {
    while (RunOnce(-1)) {
    }
    return impl_->exitCode.load();
}

bool MessageLoop::RunOnce(int timeoutMs) { return impl_->RunOnce(timeoutMs); }

int MessageLoop::RunDepth() const { return impl_->running; }
int MessageLoop::DeepestRun() const { return impl_->deepest; }
unsigned long long MessageLoop::NestedRuns() const { return impl_->nestedRuns; }

void MessageLoop::Quit(int exitCode) {
    impl_->exitCode.store(exitCode);
    impl_->quitRequested.store(true);
    // No lock here (signal handlers): a spurious wake is drained by the next turn.
    int fd = impl_->posts->wakeFd;
    std::uint64_t one = 1;
    if (fd >= 0) {
        [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    }
}

int MessageLoop::EpollFd() const {
    impl_->driven.store(true, std::memory_order_relaxed);
    return impl_->epollFd;
}

int RunMessageLoop() { return MessageLoop::Current().Run(); }

// ---------------------------------------------------------------------------

Window::Window() = default;

Window::~Window() {
    if (handle_ != 0 && loop_) loop_->impl().Forget(handle_);
}

bool Window::Create(HWND parent) {
    if (handle_ != 0) return false;
    MessageLoop& loop = MessageLoop::Current();
    MessageLoop::Impl& im = loop.impl();
    if (parent != 0 && !im.Find(parent)) return false;
    HWND h;
    do {
        h = g_nextHandle.fetch_add(1);
    } while (h == 0 || im.windows.count(h) != 0);
    handle_ = h;
    parent_ = parent;
    loop_ = &loop;
    destroyed_ = false;
    im.Register(this, h, parent);
    if (im.Deliver(h, WM_CREATE, 0, 0) == -1) {
        if (handle_ != 0) im.Forget(h);
        handle_ = 0;
        loop_ = nullptr;
        return false;
    }
    return handle_ != 0;
}

LRESULT Window::WindowProc(unsigned msg, WPARAM, LPARAM) {
    if (msg == WM_CLOSE && handle_ != 0) DestroyWindow(handle_);
    return 0;
}

void AdoptWindow(std::unique_ptr<Window> w) { MessageLoop::Impl::Adopt(std::move(w)); }

bool PostMessage(HWND h, unsigned msg, WPARAM wParam, LPARAM lParam) {
    if (h == 0) return false;
    // The loop's own windows skip the registry lock.
    if (t_current) {
        MessageLoop::Impl& im = t_current->impl();
        if (im.Find(h)) return im.posts->Push(Posted{h, msg, wParam, lParam});
    }
    std::shared_ptr<PostQueue> q = QueueOf(h);
    return q && q->Push(Posted{h, msg, wParam, lParam});
}

LRESULT SendMessage(HWND h, unsigned msg, WPARAM wParam, LPARAM lParam) {
    if (!t_current) return 0;
    return t_current->impl().Deliver(h, msg, wParam, lParam);
}

bool DestroyWindow(HWND h) {
    if (!t_current) return false;
    return t_current->impl().Destroy(h);
}

bool IsWindow(HWND h) {
    if (h == 0) return false;
    if (t_current && t_current->impl().Find(h)) return true;
    return QueueOf(h) != nullptr;
}

Window* WindowFromHandle(HWND h) {
    return t_current ? t_current->impl().Find(h) : nullptr;
}

void PostQuitMessage(int exitCode) {
    MessageLoop::Current().impl().posts->Push(Posted{0, WM_QUIT, static_cast<WPARAM>(exitCode), 0});
}

bool SetTimer(HWND h, unsigned id, unsigned intervalMs) {
    return t_current && t_current->impl().SetTimer(h, id, intervalMs);
}

bool KillTimer(HWND h, unsigned id) {
    return t_current && t_current->impl().KillTimer(h, id);
}

bool WatchFd(int fd, unsigned events, FdCallback cb) {
    return MessageLoop::Current().impl().Watch(fd, events, std::move(cb));
}

bool UnwatchFd(int fd) {
    return t_current && t_current->impl().Unwatch(fd);
}

}  // namespace plat
