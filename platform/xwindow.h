// Owns top-level windows as seen by other processes: a local window (window.h)
// can be registered under a class name and a title; any process of the same
// installation can enumerate those windows, find one by class and title
// prefix and post it a message (number, wParam, lParam and a small byte
// payload). Used by the single-instance guard (the second start finds the
// first and asks it to come to the front) and by the user database library,
// whose change notices reach windows in every process.
//
// Each registered window is a Unix datagram socket "<id>.sock" plus a
// description "<id>.win" in the runtime folder (mutex.h: <appDir>.run/).
// Entries whose process has gone (the socket refuses) are ignored and removed
// by whoever meets them. Posting never waits for the receiver's handler;
// a send that waits for an answer does not exist.
//
// Threads: registration, release and the delivery of received messages belong
// to the thread whose loop owns the local window; posting, enumeration and
// lookups may run on any thread. Never throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window.h"

namespace plat {

// A window's handle across processes: unique within an installation's runtime
// folder for as long as the window is registered (chosen at random, so a
// handle that outlived its window almost never names a new one). 0 is none.
using XHWND = std::uint32_t;

// Largest payload one posted message carries.
constexpr std::size_t kMaxCrossPayload = 4096;
// Default bound on waiting for room in a busy receiver's queue.
constexpr int kDefaultPostWaitMs = 250;

// Registers local window h (already created, on the calling thread's loop) as a
// top-level window of the installation in appDir with the given class name and
// title, or updates the class and title when h is registered already. Every
// registration (and every AcquireCrossHandle) counts; the window leaves the
// runtime folder at the matching last ReleaseCrossHandle, or when a message
// arrives for it after it has been destroyed. Answers the cross-process
// handle, or 0 when h is no window or the runtime folder cannot be used.
// A registration by another appDir while h is registered answers 0.
XHWND RegisterTopLevelWindow(const std::string& appDir, HWND h,
                             std::string_view className, std::string_view title);

// Gives local window h a cross-process handle without changing its class and
// title (a new entry has both empty). Counts like a registration.
XHWND AcquireCrossHandle(const std::string& appDir, HWND h);

// Drops one registration of h. True when h was registered. At the last one the
// window's socket and description are removed; messages still on their way
// are lost.
bool ReleaseCrossHandle(HWND h);

// Changes the title of registered window h. False when h is not registered or
// the description cannot be rewritten.
bool SetTopLevelTitle(HWND h, std::string_view title);

// The cross-process handle of local window h, or 0.
XHWND CrossHandleOf(HWND h);
// The local window behind x when it lives in this process, or 0.
HWND LocalWindowOf(XHWND x);

struct TopLevelWindowInfo {
    XHWND handle = 0;
    int pid = 0;
    std::string className;
    std::string title;
};

// Every live registered window of the installation, ordered by handle (the
// order carries no meaning). Dead entries met on the way are removed.
std::vector<TopLevelWindowInfo> EnumTopLevelWindows(const std::string& appDir);

// The first live window whose class name equals className exactly and whose
// title begins with titlePrefix (both case-sensitive), or 0.
XHWND FindTopLevelWindow(const std::string& appDir, std::string_view className,
                         std::string_view titlePrefix);

// True while x names a live registered window of the installation.
bool IsTopLevelWindow(const std::string& appDir, XHWND x);

// Posts (msg, wParam, lParam, payload) to window x. When the receiver's queue
// is full, waits at most waitMs for room. True when the message was queued for
// delivery; false for a dead or unknown window (its entry is then removed), a
// payload above kMaxCrossPayload, a message number the loop keeps to itself
// (see IsLoopPrivateMessage), or a receiver that stayed full. A window of this
// process gets the message through its own loop without the socket.
bool PostTopLevelMessage(const std::string& appDir, XHWND x, unsigned msg,
                         WPARAM wParam = 0, LPARAM lParam = 0,
                         std::span<const std::uint8_t> payload = {},
                         int waitMs = kDefaultPostWaitMs);

// Message numbers that only the local loop may deliver (WM_NULL, WM_CREATE,
// WM_DESTROY, WM_QUIT, WM_TIMER, WM_SOCKETNOTIFY): another process cannot post
// them, since their handlers trust that the loop itself sent them.
bool IsLoopPrivateMessage(unsigned msg);

// Delivery: a received message reaches the window's WindowProc from its loop,
// in the order posted by any one sender, as a direct call made by the loop
// (like a posted message's dispatch). While that call runs, these answer the
// message's payload and its sender's process id; outside it they are empty / 0.
std::span<const std::uint8_t> CurrentCrossPayload();
int CurrentCrossSenderPid();

}  // namespace plat
