/*
 * Finishes connections in two stages: a first closing attempt on the calling thread, then, if the
 * client is still open, a queue that passes the socket to the loop thread. The mutex guards the
 * queue, while the watched sockets belong to the loop thread and leave on a read event or at their
 * deadline.
 */
#include "webserver/connection_closer.h"

namespace qn::web {

ConnectionCloser::~ConnectionCloser() {
    // The callbacks hold this object, so none may stay registered.
    for (auto& [fd, c] : watched_) plat::UnwatchFd(fd);
    watched_.clear();
    std::lock_guard lock(mutex_);
    handed_.clear();
}

void ConnectionCloser::Close(plat::StreamSocket conn) {
    if (conn.ContinueGracefulClose(kCloseDiscardMax)) return;
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        // Taken before the push: only the first socket of a batch posts a message, since one
        // TakeHanded empties the whole queue.
        wake = handed_.empty();
        handed_.push_back({std::move(conn), Clock::now() + std::chrono::milliseconds(kCloseLingerMs)});
    }
    if (wake) plat::PostMessage(window_, wakeMessage_);
}

void ConnectionCloser::TakeHanded() {
    std::vector<Closing> taken;
    {
        std::lock_guard lock(mutex_);
        taken.swap(handed_);
    }
    for (Closing& c : taken) {
        const int fd = c.conn.Descriptor();
        watched_[fd] = std::move(c);
        Watch(fd);
    }
}

void ConnectionCloser::Watch(int fd) {
    plat::WatchFd(fd, plat::FdRead, [this, fd](unsigned) {
        // Unwatched first: the close below gives the descriptor back.
        plat::UnwatchFd(fd);
        auto it = watched_.find(fd);
        if (it == watched_.end()) return;
        if (it->second.conn.ContinueGracefulClose(kCloseDiscardMax))
            watched_.erase(it);
        else
            Watch(fd);
    });
}

void ConnectionCloser::CloseExpired() {
    const auto now = Clock::now();
    for (auto it = watched_.begin(); it != watched_.end();) {
        if (now < it->second.until) {
            ++it;
            continue;
        }
        // Unwatched before the erase, which destroys the socket and frees its descriptor number
        // for reuse.
        plat::UnwatchFd(it->first);
        it = watched_.erase(it);
    }
}

std::size_t ConnectionCloser::Pending() const {
    std::lock_guard lock(mutex_);
    return handed_.size() + watched_.size();
}

}  // namespace qn::web
