/*
 * Does non-blocking stream I/O for threads that wait in poll instead of a window's message loop.
 * Send and Receive make one attempt and leave a would-block to the caller through lastError_;
 * SendAll, SendWithFile and CloseGracefully turn such attempts into bounded operations by waiting
 * for readiness against one deadline per call. A connection arrives by move, from
 * AcceptFromListener or another StreamSocket, and ends in Close, which also drops the cached
 * addresses.
 */
#include "platform/stream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "platform/socket_address.h"

namespace plat {

namespace {

using Clock = std::chrono::steady_clock;

// The clamp matters because poll takes a negative timeout as "wait forever". Fractions are cut
// off, so 0.9 ms left counts as expired.
int MsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

using detail::AddressText;
using detail::PortOf;

bool EndAddress(int fd, bool peer, sockaddr_storage& ss) {
    socklen_t len = sizeof ss;
    return fd >= 0 && (peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                            : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len)) == 0;
}

}  // namespace

// Returns the ready events as a mask, 0 on timeout, or -1 with errno set. A negative timeoutMs
// acts as 0: one look without waiting.
int WaitFdReady(int fd, unsigned events, int timeoutMs) {
    pollfd p{fd, 0, 0};
    if (events & StreamReadable) p.events |= POLLIN;
    if (events & StreamWritable) p.events |= POLLOUT;
    // Fixed before the loop so that signals cannot stretch the wait: 500 ms interrupted after 200
    // polls again for about 300.
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
        const int r = ::poll(&p, 1, MsLeft(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return r;
        unsigned ready = 0;
        if (p.revents & POLLIN) ready |= StreamReadable;
        if (p.revents & POLLOUT) ready |= StreamWritable;
        // A hang-up or error is reported as whatever was asked for: the next
        // read or write then says what happened.
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) ready |= events;
        return static_cast<int>(ready);
    }
}

// The assignment starts by closing this new object, so fd_ must already be negative from its
// member initializer.
StreamSocket::StreamSocket(StreamSocket&& other) noexcept { *this = std::move(other); }

StreamSocket& StreamSocket::operator=(StreamSocket&& other) noexcept {
    // On a self-move, Close would destroy the very descriptor being moved.
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
        lastError_ = other.lastError_;
        sendShut_ = std::exchange(other.sendShut_, false);
        localAddress_ = std::move(other.localAddress_);
        peerAddress_ = std::move(other.peerAddress_);
        localPort_ = other.localPort_;
        peerPort_ = other.peerPort_;
        localKnown_ = std::exchange(other.localKnown_, false);
        peerKnown_ = std::exchange(other.peerKnown_, false);
    }
    return *this;
}

// A timeout returns 0 and leaves lastError_ as it was, so callers that treat it as a failure set
// ETIMEDOUT themselves.
int StreamSocket::Wait(unsigned events, int timeoutMs) {
    if (fd_ < 0) {
        lastError_ = EBADF;
        return -1;
    }
    const int r = WaitFdReady(fd_, events, timeoutMs);
    if (r < 0) lastError_ = errno;
    return r;
}

long StreamSocket::Receive(char* buf, std::size_t len) {
    for (;;) {
        const ssize_t n = ::recv(fd_, buf, len, 0);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        lastError_ = errno;
        return -1;
    }
}

long StreamSocket::Send(const char* data, std::size_t len) {
    for (;;) {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed raises SIGPIPE, which
        // by default ends the process; with it the call fails with EPIPE.
        const ssize_t n = ::send(fd_, data, len, MSG_NOSIGNAL);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        lastError_ = errno;
        return -1;
    }
}

// The timeout covers the whole call, not each wait. After false, part of data may already be sent
// and the caller cannot tell how much. With timeoutMs 0 it sends what fits now, then fails with
// ETIMEDOUT if anything remains.
bool StreamSocket::SendAll(std::string_view data, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    while (!data.empty()) {
        const long n = Send(data.data(), data.size());
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        // lastError_ means something only after a negative result; a successful Send leaves an
        // older value in it.
        if (n < 0 && lastError_ != EAGAIN && lastError_ != EWOULDBLOCK) return false;
        const int left = MsLeft(deadline);
        const int ready = left <= 0 ? 0 : Wait(StreamWritable, left);
        if (ready <= 0) {
            if (ready == 0) lastError_ = ETIMEDOUT;
            return false;
        }
    }
    return true;
}

bool StreamSocket::SendWithFile(std::string_view head, int fileFd, std::size_t count, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    auto waitRoom = [&] {
        const int left = MsLeft(deadline);
        const int ready = left <= 0 ? 0 : Wait(StreamWritable, left);
        if (ready == 0) lastError_ = ETIMEDOUT;
        return ready > 0;
    };
    while (!head.empty()) {
        // MSG_MORE holds back a partly filled segment so the head's end can travel with the file's
        // first bytes. With count 0 nothing follows, and the flag would only delay the head.
        const ssize_t n = ::send(fd_, head.data(), head.size(), MSG_NOSIGNAL | (count > 0 ? MSG_MORE : 0));
        if (n > 0) {
            head.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        lastError_ = n < 0 ? errno : EPIPE;
        if (lastError_ != EAGAIN && lastError_ != EWOULDBLOCK) return false;
        if (!waitRoom()) return false;
    }
    while (count > 0) {
        // The null offset makes sendfile read from fileFd's own position and advance it, so the
        // caller positions the file first. If 4000 of 10000 bytes are taken, the next round asks
        // for 6000 and continues where the last stopped.
        const ssize_t n = ::sendfile(fd_, fileFd, nullptr, count);
        if (n > 0) {
            count -= static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) {
            lastError_ = EIO;   // the file ended early
            return false;
        }
        if (errno == EINTR) continue;
        lastError_ = errno;
        if (lastError_ != EAGAIN && lastError_ != EWOULDBLOCK) return false;
        if (!waitRoom()) return false;
    }
    return true;
}

// On failure the reason is in errno and into is untouched; on success the move closes whatever
// into held.
bool AcceptFromListener(int listenFd, StreamSocket& into) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // Accepted sockets do not inherit non-blocking mode on Linux. Without the flag, a send or
    // receive could block past the deadlines kept here.
    const int nfd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (nfd < 0) return false;
    into = StreamSocket(nfd, AddressText(ss), PortOf(ss));
    return true;
}

// Peeks, so the byte stays for the next Receive. Errors other than would-block also answer true,
// which leads the caller to a Receive that reports them.
bool StreamSocket::InputPending() {
    if (fd_ < 0) return false;
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return false;   // closed by the peer, nothing unread
    return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

void StreamSocket::CloseGracefully(int timeoutMs, std::size_t maxDiscard) {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_WR);
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    char buf[256];
    std::size_t dropped = 0;
    // The deadline is checked only when input runs dry; maxDiscard stops a peer that keeps
    // sending. It is tested between reads, so a limit of 1000 with full 256-byte reads ends at
    // 1024.
    while (dropped < maxDiscard) {
        const long n = Receive(buf, sizeof buf);
        if (n > 0) {
            dropped += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0 || (lastError_ != EAGAIN && lastError_ != EWOULDBLOCK)) break;
        const int left = MsLeft(deadline);
        if (left <= 0 || Wait(StreamReadable, left) <= 0) break;
    }
    Close();
}

// One step of a graceful close that never waits: false means call again when input arrives, true
// means the descriptor is closed. The caller bounds the total time, and maxDiscard applies to each
// call separately.
bool StreamSocket::ContinueGracefulClose(std::size_t maxDiscard) {
    if (fd_ < 0) return true;
    if (!sendShut_) ::shutdown(fd_, SHUT_WR);
    sendShut_ = true;
    char buf[4096];
    std::size_t dropped = 0;
    for (;;) {
        const long n = Receive(buf, sizeof buf);
        if (n > 0) {
            dropped += static_cast<std::size_t>(n);
            if (dropped < maxDiscard) continue;
        } else if (n < 0 && (lastError_ == EAGAIN || lastError_ == EWOULDBLOCK)) {
            return false;
        }
        Close();
        return true;
    }
}

void StreamSocket::Abort() {
    if (fd_ < 0) return;
    // A zero linger makes the close a reset.
    linger off{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    Close();
}

// Repeated calls do nothing more. lastError_ is kept, so the cause of a failure can still be read
// after closing.
void StreamSocket::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    sendShut_ = false;
    localKnown_ = peerKnown_ = false;
    localAddress_.clear();
    peerAddress_.clear();
    localPort_ = peerPort_ = 0;
}

// Caches an end's address on first request, so it stays available after the peer disconnects, when
// getpeername would fail. The const getters write this cache, so threads sharing one object must
// not call them concurrently.
void StreamSocket::KnowEnd(bool peer) const {
    if (peer ? peerKnown_ : localKnown_) return;
    sockaddr_storage ss{};
    if (!EndAddress(fd_, peer, ss)) return;   // unknown: asked again next time
    (peer ? peerAddress_ : localAddress_) = AddressText(ss);
    (peer ? peerPort_ : localPort_) = PortOf(ss);
    (peer ? peerKnown_ : localKnown_) = true;
}

std::string StreamSocket::LocalAddress() const {
    KnowEnd(false);
    return localAddress_;
}

std::uint16_t StreamSocket::LocalPort() const {
    KnowEnd(false);
    return localPort_;
}

std::string StreamSocket::PeerAddress() const {
    KnowEnd(true);
    return peerAddress_;
}

std::uint16_t StreamSocket::PeerPort() const {
    KnowEnd(true);
    return peerPort_;
}

}  // namespace plat
