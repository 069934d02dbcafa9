// Owns the message loop: windows as message targets with integer handles,
// posted and sent messages, per-window timers and file-descriptor readiness.
// Used by every part of the server; the engine runs on one thread that calls
// RunMessageLoop. PostMessage may be called from any thread (workers report
// back to the loop with it); everything else belongs to the loop's thread.
// Never blocks except inside the loop's wait for the next event.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace plat {

class MessageLoop;

using HWND = std::uint32_t;      // 0 is "no window"
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

// Message numbers the platform itself delivers.
constexpr unsigned WM_NULL = 0x0000;
constexpr unsigned WM_CREATE = 0x0001;
constexpr unsigned WM_DESTROY = 0x0002;
constexpr unsigned WM_CLOSE = 0x0010;
constexpr unsigned WM_QUIT = 0x0012;
constexpr unsigned WM_TIMER = 0x0113;
constexpr unsigned WM_USER = 0x0400;
// Socket readiness (see socket.h): wParam = socket handle, lParam = MakeSelectLParam(event, error).
constexpr unsigned WM_SOCKETNOTIFY = 1325;

// A message target. Derive and override WindowProc. A window gets its handle
// from Create and loses it on DestroyWindow; no message reaches it after that.
class Window {
public:
    Window();
    virtual ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Registers the window with the current thread's loop and sends it WM_CREATE.
    // parent is informational (DestroyWindow of a parent destroys its children first).
    // False when already created, when parent is not a window of this loop, or
    // when WM_CREATE answers -1 (the window is then not registered).
    bool Create(HWND parent = 0);
    HWND Handle() const { return handle_; }
    HWND Parent() const { return parent_; }

    // Default: WM_CLOSE destroys the window; everything else answers 0.
    virtual LRESULT WindowProc(unsigned msg, WPARAM wParam, LPARAM lParam);

private:
    friend class MessageLoop;
    HWND handle_ = 0;
    HWND parent_ = 0;
    MessageLoop* loop_ = nullptr;   // the loop it is registered with while handle_ != 0
    bool destroyed_ = false;        // DestroyWindow has run (an adopted object may go)
};

// Marks a window whose object the loop deletes once DestroyWindow has run and
// the current handler has returned (session windows that close themselves).
// A window that is never destroyed is deleted with its loop.
void AdoptWindow(std::unique_ptr<Window> w);

// Message functions on the current thread's loop (PostMessage: on the loop of the
// handle's owner, from any thread). Answer false / 0 for an unknown handle.
// A posted message is dropped when its window is destroyed before it runs.
// SendMessage reaches only windows of the calling thread's loop.
bool PostMessage(HWND h, unsigned msg, WPARAM wParam = 0, LPARAM lParam = 0);
LRESULT SendMessage(HWND h, unsigned msg, WPARAM wParam = 0, LPARAM lParam = 0);
bool DestroyWindow(HWND h);   // sends WM_DESTROY, then the handle is dead; safe inside the window's own handler
bool IsWindow(HWND h);
Window* WindowFromHandle(HWND h);
// Queues the quit in FIFO order: messages posted before it still run, later
// ones wait for the next Run.
void PostQuitMessage(int exitCode);

// Per-window timers: one WM_TIMER (wParam = id) per expiry; expiries missed
// while a handler ran are coalesced into one message. SetTimer on an existing
// (window, id) restarts it with the new interval.
// An interval of 0 counts as kMinTimerMs.
constexpr unsigned kMinTimerMs = 1;
bool SetTimer(HWND h, unsigned id, unsigned intervalMs);
bool KillTimer(HWND h, unsigned id);

// Readiness of any descriptor (sockets use this through socket.h).
// Level-triggered: the callback runs on every loop turn while the descriptor is
// ready for one of the events asked for (FdError and FdHangup are always
// reported). The callback may unwatch or close its own descriptor.
// FdPeerClosed asks that a stream peer's close (of its sending side) be
// reported, as FdPeerClosed, so that FdRead without it means data waits.
enum FdEvents : unsigned { FdRead = 1, FdWrite = 2, FdError = 4, FdHangup = 8, FdPeerClosed = 16 };
using FdCallback = std::function<void(unsigned events)>;
bool WatchFd(int fd, unsigned events, FdCallback cb);    // add or change
bool UnwatchFd(int fd);

// The loop of the calling thread, created on first use.
class MessageLoop {
public:
    static MessageLoop& Current();
    // Runs until WM_QUIT (PostQuitMessage) or Quit(); answers the exit code.
    int Run();
    // Handles what is ready, waiting at most timeoutMs (-1: until something happens).
    // Answers false once the loop has been told to quit.
    bool RunOnce(int timeoutMs);
    // Safe from any thread and from a signal handler.
    void Quit(int exitCode);
    // How many RunOnce calls are running on this loop now (1 inside a
    // handler), and the most there ever were at once. A handler never runs
    // the loop: long work posts its next step and returns, so the stack stays
    // the same whatever the number of sessions.
    int RunDepth() const;
    int DeepestRun() const;
    // RunOnce calls made while another was running. Debug builds abort on
    // the first one, so that a regression fails tests, unless another event
    // loop drives this one (EpollFd was asked for): the GUI's modal dialogs
    // run this loop inside a handler of it.
    unsigned long long NestedRuns() const;
    // The epoll descriptor, readable whenever RunOnce(0) would have work;
    // lets another event loop (the GUI's) drive this one.
    int EpollFd() const;

    // A loop made on a thread becomes that thread's current loop for its
    // lifetime (the previous one comes back when it ends).
    MessageLoop();
    ~MessageLoop();
    MessageLoop(const MessageLoop&) = delete;
    MessageLoop& operator=(const MessageLoop&) = delete;

    struct Impl;
    Impl& impl() { return *impl_; }   // platform/ internals only
private:
    friend class Window;
    std::unique_ptr<Impl> impl_;
};

int RunMessageLoop();

// The number of the loop turn whose handlers the calling thread is running,
// or 0 outside any turn (other threads, code between turns). Lets a cache
// check a file's identity once per turn instead of on every read.
unsigned long long CurrentLoopTurn();

}  // namespace plat
