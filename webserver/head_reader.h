// Owns the connections of a web server from accept until their request head
// is complete: the non-blocking reads of the head on the loop's thread, the head time-out and the bound on how many heads may be
// waiting at once (the longest waiting is dropped for a new one). Only a
// connection whose head has come (or overflowed) goes to a worker, so idle
// and slow clients never hold one. Runs on the loop's thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <vector>
#include <string>

#include "platform/stream.h"
#include "webserver/thread_pool.h"

namespace qn::web {

struct WebContext;

// Most connections waiting for their head at once.
constexpr std::size_t kMaxWaitingHeads = 4096;

class HeadReader {
public:
    // hand gets each connection whose head is complete (or too large).
    using HandFn = std::function<void(PooledConnection&&)>;
    HeadReader(WebContext& ctx, HandFn hand, std::size_t maxWaiting = kMaxWaitingHeads);
    // Closes every connection still waiting.
    ~HeadReader();
    HeadReader(const HeadReader&) = delete;
    HeadReader& operator=(const HeadReader&) = delete;

    // A connection just accepted: read as its bytes come.
    void Take(plat::StreamSocket conn);
    // A connection a worker accepted whose head has not come whole (its
    // number, addresses and first bytes set).
    void Resume(PooledConnection conn);
    // On a timer: drops the connections whose head time is up.
    void CloseExpired();
    std::size_t Waiting() const { return waiting_.size(); }

private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        PooledConnection conn;
        Clock::time_point deadline;
    };
    // Reads what has come; true when the connection left the reader.
    bool ReadMore(int fd);
    void Drop(int fd, const char* why);
    void DropOldest();

    WebContext& ctx_;
    HandFn hand_;
    std::size_t maxWaiting_;
    std::map<int, Entry> waiting_;
};

}  // namespace qn::web
