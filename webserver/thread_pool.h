// Owns the workers of a web server: a bounded pool of threads that each serve
// one accepted connection at a time, started at a minimum, grown by one per
// connection that finds no idle worker up to a maximum, and shrunk back to
// the minimum by workers idle for longer than the idle time-out. With every
// worker busy, a connection waits in a queue of as many entries as there are
// workers (a worker finishing its tail of logging takes it next); only when
// that queue is full is the connection refused. Idle workers also accept
// from the listening sockets themselves (one is woken per connection), so a
// connection that finds an idle worker is served by the thread that accepted
// it; the pool says when every worker is busy, so that the window thread
// takes the connections then. Dispatch runs on the window thread; workers run
// the serve function. Never creates a thread while an idle worker exists;
// never blocks the dispatching thread.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/stream.h"

namespace qn::web {

// An accepted connection as a worker takes it: the socket (which knows its
// ends' addresses), the request head read so far (with any body bytes that
// came with it), the connection's number for its log lines and the client's
// address.
struct PooledConnection {
    plat::StreamSocket sock;
    std::string head;
    long number = 0;
    std::string client;
    // Accepted by a worker right after it took in the settings watch's news.
    bool afterNews = false;
    std::chrono::steady_clock::time_point accepted = std::chrono::steady_clock::now();
};

class WebThreadPool {
public:
    using ServeFn = std::function<void(PooledConnection)>;
    // Called (under the pool's lock, from any thread) when the last idle
    // worker took work (true) and when one is idle again (false).
    using BusyFn = std::function<void(bool allBusy)>;
    // minThreads is raised to 1 and cut to maxThreads; idleTimeoutMs is at
    // least 500. The pool owns listeners (duplicates of listening sockets)
    // and closes them. newsFd (not owned): waited on by every idle worker
    // beside the listeners; when it is readable a worker calls news before it
    // serves what it accepted in the same wait.
    WebThreadPool(int minThreads, int maxThreads, int idleTimeoutMs, ServeFn serve,
                  std::vector<int> listeners = {}, BusyFn busy = {}, int newsFd = -1,
                  std::function<void()> news = {});
    // Wakes every worker and waits for each; a worker in the middle of a
    // connection finishes it first.
    ~WebThreadPool();
    WebThreadPool(const WebThreadPool&) = delete;
    WebThreadPool& operator=(const WebThreadPool&) = delete;

    // Hands the connection to an idle or a new worker, or queues it for the
    // next free one. False when maxThreads workers are busy and maxThreads
    // connections already wait; conn is then left to the caller.
    bool Dispatch(PooledConnection& conn);

    int WorkerCount() const;
    int IdleCount() const;

private:
    void WorkerThread(std::size_t slot);
    bool StartWorkerLocked();
    void Wake(int count);
    void NoteIdle(int delta);

    ServeFn serve_;
    std::vector<int> listeners_;
    BusyFn busy_;
    int newsFd_ = -1;
    std::function<void()> news_;
    int wakeFd_ = -1;   // counts queued work and the stop, one per waiting worker
    int min_;
    int max_;
    int idleTimeoutMs_;
    mutable std::mutex mutex_;
    std::deque<PooledConnection> queue_;
    std::vector<std::thread> slots_;
    std::vector<bool> slotEnded_;   // the slot's thread has left its loop (join before reuse)
    int workers_ = 0;
    int idle_ = 0;
    bool stop_ = false;
    bool allBusy_ = false;
};

}  // namespace qn::web
