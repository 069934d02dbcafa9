/*
 * Collects request heads from many non-blocking sockets on one thread. Take and Resume enter a
 * connection in a map keyed by its descriptor, with a deadline, and try a read at once; a watch is
 * set only if bytes are still lacking. When ReadMore is done with a connection, a complete or
 * oversized head goes to the hand callback, and a failed connection goes through Drop to the
 * closer.
 */
#include "webserver/head_reader.h"

#include <algorithm>
#include <cerrno>

#include "platform/window.h"
#include "webserver/connection_closer.h"
#include "webserver/http_connection.h"
#include "webserver/http_request.h"
#include "webserver/web_log.h"
#include "webserver/web_settings.h"

namespace qn::web {

HeadReader::HeadReader(WebContext& ctx, HandFn hand, std::size_t maxWaiting)
    : ctx_(ctx), hand_(std::move(hand)), maxWaiting_(maxWaiting > 0 ? maxWaiting : 1) {}

HeadReader::~HeadReader() {
    for (auto& [fd, w] : waiting_) plat::UnwatchFd(fd);
    waiting_.clear();
}

void HeadReader::Take(plat::StreamSocket conn) {
    PooledConnection pc;
    pc.number = ++ctx_.connections;
    pc.client = conn.PeerAddress();
    pc.sock = std::move(conn);
    Resume(std::move(pc));
}

void HeadReader::Resume(PooledConnection pc) {
    // Room is made before the insert, so the map never holds more than maxWaiting_ entries.
    if (waiting_.size() >= maxWaiting_) DropOldest();
    const int fd = pc.sock.Descriptor();
    // The shorter limit wins: with 30 and 120 seconds set, the head gets 30.
    const int seconds = std::min(ctx_.settings->HeadTimeoutSeconds(), ctx_.settings->RequestTimeoutSeconds());
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    waiting_.emplace(fd, Entry{std::move(pc), deadline});
    // Most clients send the head with the connection: no watch for those.
    if (ReadMore(fd)) return;
    plat::WatchFd(fd, plat::FdRead, [this, fd](unsigned) {
        if (waiting_.count(fd) != 0) ReadMore(fd);
    });
}

bool HeadReader::ReadMore(int fd) {
    auto it = waiting_.find(fd);
    if (it == waiting_.end()) return true;
    PooledConnection& pc = it->second.conn;
    char chunk[kHeadBufferSize];
    for (;;) {
        const long n = pc.sock.Receive(chunk, sizeof chunk);
        if (n == 0) {
            Drop(fd, "Connection closed unexpectedly");
            return true;
        }
        if (n < 0) {
            const int error = pc.sock.LastError();
            if (error == EAGAIN || error == EWOULDBLOCK) return false;
            if (error == EINTR) continue;
            Drop(fd, ("Winsock error on receive : " + std::to_string(error)).c_str());
            return true;
        }
        pc.head.append(chunk, static_cast<std::size_t>(n));
        // Size is checked after the append, so the buffer can pass kMaxHeadBytes by less than one
        // chunk; HttpConnection::Run tells a complete head from an oversized one.
        if (FindHeadEnd(pc.head) || pc.head.size() >= kMaxHeadBytes) break;
    }
    plat::UnwatchFd(fd);
    // pc refers into the map entry, so its contents move out before the erase.
    PooledConnection ready = std::move(pc);
    waiting_.erase(it);
    hand_(std::move(ready));
    return true;
}

void HeadReader::Drop(int fd, const char* why) {
    auto it = waiting_.find(fd);
    if (it == waiting_.end()) return;
    plat::UnwatchFd(fd);
    {
        WebConnectionLog log(*ctx_.log);
        log.SetPrefix(std::to_string(it->second.conn.number));
        log.Log(kError, why);
        log.Log(kRoutine, "Connection completed unsuccessfully, 0 bytes transferred");
    }
    // Taken out first: the erase would otherwise destroy the socket before the closer could end it
    // gracefully.
    plat::StreamSocket sock = std::move(it->second.conn.sock);
    waiting_.erase(it);
    ctx_.closer->Close(std::move(sock));
}

void HeadReader::DropOldest() {
    auto oldest = waiting_.begin();
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it)
        if (it->second.deadline < oldest->second.deadline) oldest = it;
    if (oldest != waiting_.end()) Drop(oldest->first, "Connection dropped: too many clients wait to send a request");
}

void HeadReader::CloseExpired() {
    const auto now = Clock::now();
    // Collected first, because Drop erases from the map this loop walks.
    std::vector<int> expired;
    for (const auto& [fd, w] : waiting_)
        if (w.deadline <= now) expired.push_back(fd);
    for (int fd : expired) Drop(fd, "Connection timed out");
}

}  // namespace qn::web
