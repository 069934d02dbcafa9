// Sockets on the loop's level-triggered descriptor watch. The loop is asked
// only for the events the window may receive now (see socket.h), so an event
// the window has not consumed yet never spins the loop. One event is sent per
// loop turn and always as the last step, because the window may close or
// delete the socket in its handler.
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/socket_address.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

namespace plat {

namespace {

using detail::AddressText;
using detail::PortOf;

std::atomic<SocketHandle> g_nextSocketHandle{1};

SocketHandle NewHandle() { return g_nextSocketHandle.fetch_add(1); }

// Numeric address text (empty = any) and port -> socket address of the family.
bool MakeAddress(int family, const std::string& text, std::uint16_t port, sockaddr_storage& ss,
                 socklen_t& len) {
    std::memset(&ss, 0, sizeof ss);
    if (family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        a->sin6_addr = in6addr_any;
        len = sizeof *a;
        return text.empty() || ::inet_pton(AF_INET6, text.c_str(), &a->sin6_addr) == 1;
    }
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    len = sizeof *a;
    return text.empty() || ::inet_pton(AF_INET, text.c_str(), &a->sin_addr) == 1;
}

// Session sockets send whole replies in one write each: Nagle's delay would
// only hold a reply back until the peer's delayed ACK.
void SetNoDelay(int fd) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Acknowledges what was just read at once. Linux delays the ACK of a lone
// segment for up to 40 ms while waiting for an answer to carry it; a client
// that sends a literal and its line end in two writes (Python's imaplib)
// holds the second back (Nagle) until that ACK comes, so every APPEND would
// wait out the delay. The mode lapses, so it is asked for after each read.
void AckAtOnce(int fd) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

int PendingError(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
}

}  // namespace

const char* SocketLayerDescription() { return "Linux sockets, non-blocking, on epoll"; }

std::string SocketErrorText(int error) {
    char buf[256];
    return ::strerror_r(error, buf, sizeof buf);
}

Socket::Socket() = default;

Socket::~Socket() { Close(); }

bool Socket::Fail() {
    lastError_ = errno;
    return false;
}

bool Socket::Create(SocketType type, HWND notify, IpFamily family) {
    Close();
    family_ = family == IpFamily::V6 ? AF_INET6 : AF_INET;
    int kind = type == SocketType::Stream ? SOCK_STREAM : SOCK_DGRAM;
    fd_ = ::socket(family_, kind | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return Fail();
    if (type == SocketType::Stream) {
        // A restarted server must get its ports back while old connections linger.
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    type_ = type;
    handle_ = NewHandle();
    notify_ = notify;
    lastError_ = 0;
    if (type == SocketType::Datagram) {
        state_ = State::Datagram;
        readArmed_ = true;
    } else {
        state_ = State::Open;
    }
    return UpdateWatch();
}

bool Socket::SetNotifyWindow(HWND notify) {
    notify_ = notify;
    return UpdateWatch();
}

bool Socket::UpdateWatch(bool exact) {
    constexpr unsigned kReadBits = FdRead | FdPeerClosed;
    unsigned want = 0;
    switch (state_) {
    case State::Listening:
    case State::Datagram:
        want = readArmed_ ? unsigned{FdRead} : 0u;
        break;
    case State::Connecting:
        want = FdWrite;
        break;
    case State::Connected:
        // After a hang-up the descriptor reports it on every turn: stay out of
        // the loop until Receive asks for the rest.
        want = (readArmed_ ? kReadBits : 0u) | (writeArmed_ && !hangup_ ? unsigned{FdWrite} : 0u);
        if (hangup_ && !readArmed_) want = 0;
        break;
    default:
        break;
    }
    if (fd_ < 0 || notify_ == 0) want = 0;
    // Reads stop being wanted when FD_READ goes to the window, which mostly
    // reads at once: two changes of the loop's interest per command saved.
    const bool onlyReadsDropped = (watched_ & ~want) == kReadBits && (want & ~watched_) == 0;
    if (!exact && isWatched_ && state_ == State::Connected && !readArmed_ && !hangup_ && fd_ >= 0 && notify_ != 0 &&
        onlyReadsDropped)
        return true;
    // The same for a listener between FD_ACCEPT and its accept call.
    if (!exact && isWatched_ && state_ == State::Listening && !readArmed_ && watched_ == FdRead && fd_ >= 0 &&
        notify_ != 0)
        return true;
    if (want == 0) {
        if (isWatched_) UnwatchFd(fd_);
        isWatched_ = false;
        watched_ = 0;
        return true;
    }
    if (isWatched_ && watched_ == want) return true;
    isWatched_ = WatchFd(fd_, want, [this](unsigned events) { OnReady(events); });
    watched_ = want;
    if (!isWatched_) return Fail();
    return true;
}

void Socket::Notify(unsigned event, int error) {
    SendMessage(notify_, WM_SOCKETNOTIFY, handle_, MakeSelectLParam(event, static_cast<unsigned>(error)));
}

void Socket::OnReady(unsigned events) {
    switch (state_) {
    case State::Listening: {
        if (!readArmed_) {
            UpdateWatch(true);   // kept watched after FD_ACCEPT: now the loop is told
            return;
        }
        int err = (events & FdError) ? PendingError(fd_) : 0;
        readArmed_ = false;
        UpdateWatch();
        Notify(FD_ACCEPT, err);
        return;
    }
    case State::Connecting: {
        int err = PendingError(fd_);
        if (err == 0 && !(events & FdWrite)) return;
        if (err != 0) {
            state_ = State::Finished;
        } else {
            state_ = State::Connected;
            readArmed_ = true;
            writeArmed_ = true;   // the first FD_WRITE follows on the next turn
        }
        UpdateWatch();
        Notify(FD_CONNECT, err);
        return;
    }
    case State::Connected:
        OnConnectionReady(events);
        return;
    case State::Datagram: {
        // Reading SO_ERROR clears it (an ICMP error on a connected datagram socket).
        int err = (events & FdError) ? PendingError(fd_) : 0;
        if (!readArmed_ || (!(events & FdRead) && err == 0)) return;
        readArmed_ = false;
        UpdateWatch();
        Notify(FD_READ, err);
        return;
    }
    default:
        return;
    }
}

void Socket::OnConnectionReady(unsigned events) {
    auto finish = [this](int err) {
        state_ = State::Finished;
        readArmed_ = writeArmed_ = false;
        UpdateWatch();
        Notify(FD_CLOSE, err);
    };
    if (events & FdError) {
        int err = PendingError(fd_);
        if (err != 0) return finish(err);
    }
    bool canRead = readArmed_ && (events & (FdRead | FdHangup | FdError | FdPeerClosed));
    bool canWrite = writeArmed_ && (events & FdWrite);
    if (canRead && !(canWrite && preferWrite_)) {
        // Readable without the peer's close: data waits (no need to look).
        ssize_t n = 1;
        if (events & (FdHangup | FdError | FdPeerClosed)) {
            char probe;
            n = ::recv(fd_, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        }
        if (n > 0) {
            readArmed_ = false;
            preferWrite_ = true;
            UpdateWatch();
            Notify(FD_READ, 0);
            return;
        }
        if (n == 0) return finish(0);   // everything before the close has been read
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return finish(errno);
    }
    if (canWrite) {
        writeArmed_ = false;
        preferWrite_ = false;
        UpdateWatch();
        Notify(FD_WRITE, 0);
        return;
    }
    if ((events & FdHangup) && !readArmed_) {
        hangup_ = true;
        UpdateWatch();
        return;
    }
    // An event the window is not waiting for (reads kept watched after
    // FD_READ): now the loop is told.
    UpdateWatch(true);
}

bool Socket::Bind(const std::string& address, std::uint16_t port) {
    if (fd_ < 0) {
        lastError_ = EBADF;
        return false;
    }
    sockaddr_storage ss;
    socklen_t len;
    if (!MakeAddress(family_, address, port, ss, len)) {
        lastError_ = EINVAL;
        return false;
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) return Fail();
    return true;
}

int Socket::AcceptWaiting(std::string* peerAddress, std::uint16_t* peerPort) {
    if (fd_ < 0 || state_ != State::Listening) {
        lastError_ = fd_ < 0 ? EBADF : EINVAL;
        return -1;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int nfd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    int err = errno;
    readArmed_ = true;   // FD_ACCEPT again while more connections wait
    UpdateWatch();
    lastError_ = nfd < 0 ? err : 0;
    if (nfd >= 0) {
        if (!noDelayInherited_) SetNoDelay(nfd);
        if (peerAddress) *peerAddress = AddressText(ss);
        if (peerPort) *peerPort = PortOf(ss);
    }
    return nfd;
}

bool Socket::AcceptStream(StreamSocket& into) {
    std::string peerAddress;
    std::uint16_t peerPort = 0;
    const int nfd = AcceptWaiting(&peerAddress, &peerPort);
    if (nfd < 0) return false;
    into = StreamSocket(nfd, std::move(peerAddress), peerPort);
    return true;
}

bool Socket::Listen(int backlog) {
    if (fd_ < 0 || type_ != SocketType::Stream) {
        lastError_ = fd_ < 0 ? EBADF : EOPNOTSUPP;
        return false;
    }
    if (::listen(fd_, backlog) != 0) return Fail();
    // Accepted connections inherit it: no option call per connection.
    int on = 1;
    noDelayInherited_ = ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
    state_ = State::Listening;
    readArmed_ = true;
    return UpdateWatch();
}

bool Socket::DeferAccept(int seconds) {
    if (fd_ < 0) return false;
    return ::setsockopt(fd_, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds) == 0;
}

int Socket::DuplicateListener() const {
    if (fd_ < 0 || state_ != State::Listening) return -1;
    return ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
}

bool Socket::Accept(Socket& into, bool announceWritable) {
    std::string peerAddress;
    std::uint16_t peerPort = 0;
    const int nfd = AcceptWaiting(&peerAddress, &peerPort);
    if (nfd < 0) return false;
    into.Close();
    into.fd_ = nfd;
    into.handle_ = NewHandle();
    into.family_ = family_;
    into.type_ = SocketType::Stream;
    into.state_ = State::Connected;
    into.readArmed_ = true;
    into.writeArmed_ = announceWritable;
    into.lastError_ = 0;
    into.peerAddress_ = std::move(peerAddress);
    into.peerPort_ = peerPort;
    into.peerKnown_ = !into.peerAddress_.empty();
    into.UpdateWatch();
    lastError_ = 0;
    return true;
}

void Socket::PauseAccept(bool paused) {
    if (state_ != State::Listening) return;
    readArmed_ = !paused;
    UpdateWatch(true);   // a paused listener leaves the loop at once
}

bool Socket::Connect(const std::string& address, std::uint16_t port) {
    if (fd_ < 0) {
        lastError_ = EBADF;
        return false;
    }
    sockaddr_storage ss;
    socklen_t len;
    if (address.empty() || !MakeAddress(family_, address, port, ss, len)) {
        lastError_ = EINVAL;
        return false;
    }
    if (type_ == SocketType::Stream) SetNoDelay(fd_);
    int rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len);
    if (type_ == SocketType::Datagram) return rc == 0 || Fail();
    if (rc != 0 && errno != EINPROGRESS) return Fail();
    // Also an immediate success is reported as FD_CONNECT, from the loop.
    state_ = State::Connecting;
    return UpdateWatch();
}

int Socket::Receive(char* buf, std::size_t len) {
    if (fd_ < 0) {
        lastError_ = EBADF;
        return -1;
    }
    ssize_t n = ::recv(fd_, buf, len, 0);
    int err = errno;
    // A read that ends inside a line is acknowledged in any case: no answer
    // comes before the line's end. One that ends what the peer sends before
    // it waits is not: the answer carries the ACK.
    if (n > 0 && type_ == SocketType::Stream) {
        const std::string_view got(buf, static_cast<std::size_t>(n));
        const bool answered = !ackUnlessEnd_.empty() && got.ends_with(ackUnlessEnd_);
        if (ackEachRead_ ? !answered : got.back() != '\n') AckAtOnce(fd_);
    }
    if (state_ == State::Connected || state_ == State::Datagram) {
        readArmed_ = true;
        UpdateWatch();
    }
    if (n < 0) {
        lastError_ = err;
        return -1;
    }
    return static_cast<int>(n);
}

int Socket::Send(const char* data, std::size_t len) {
    if (fd_ < 0) {
        lastError_ = EBADF;
        return -1;
    }
    ssize_t n = ::send(fd_, data, len, MSG_NOSIGNAL);
    int err = errno;
    bool full = n < 0 ? (err == EAGAIN || err == EWOULDBLOCK) : static_cast<std::size_t>(n) < len;
    if (full && state_ == State::Connected) {
        writeArmed_ = true;
        UpdateWatch();
    }
    if (n < 0) {
        lastError_ = err;
        return -1;
    }
    return static_cast<int>(n);
}

int Socket::SendTo(const char* data, std::size_t len, const std::string& address, std::uint16_t port) {
    if (fd_ < 0) {
        lastError_ = EBADF;
        return -1;
    }
    sockaddr_storage ss;
    socklen_t slen;
    if (address.empty() || !MakeAddress(family_, address, port, ss, slen)) {
        lastError_ = EINVAL;
        return -1;
    }
    ssize_t n = ::sendto(fd_, data, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), slen);
    if (n < 0) {
        lastError_ = errno;
        return -1;
    }
    return static_cast<int>(n);
}

int Socket::ReceiveFrom(char* buf, std::size_t len, std::string* fromAddress, std::uint16_t* fromPort) {
    if (fd_ < 0) {
        lastError_ = EBADF;
        return -1;
    }
    sockaddr_storage ss{};
    socklen_t slen = sizeof ss;
    ssize_t n = ::recvfrom(fd_, buf, len, 0, reinterpret_cast<sockaddr*>(&ss), &slen);
    int err = errno;
    if (state_ == State::Datagram || state_ == State::Connected) {
        readArmed_ = true;
        UpdateWatch();
    }
    if (n < 0) {
        lastError_ = err;
        return -1;
    }
    if (fromAddress) *fromAddress = AddressText(ss);
    if (fromPort) *fromPort = PortOf(ss);
    return static_cast<int>(n);
}

void Socket::Close() {
    if (fd_ >= 0) {
        if (isWatched_) UnwatchFd(fd_);
        ::close(fd_);
    }
    fd_ = -1;
    handle_ = 0;
    state_ = State::Closed;
    readArmed_ = writeArmed_ = preferWrite_ = hangup_ = false;
    isWatched_ = false;
    watched_ = 0;
    peerKnown_ = false;
}

namespace {

int g_lingering = 0;

// Reads and drops what waits; true when the connection is over (the peer
// closed, an error, or more than the bound came).
bool DropInput(int fd, std::size_t& dropped) {
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            dropped += static_cast<std::size_t>(n);
            if (dropped > kLingerBytes) return true;
            continue;
        }
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
}

// A connection closed gently, waiting for its peer's close. Every one ends
// kLingerMs after its close at the latest (a tick later at most): one timer
// per loop serves them all, oldest first (they all wait as long), so a close
// costs no timer of its own and the timer wakes the loop at most once a tick.
constexpr long long kLingerTickNs = 50'000'000;

struct Lingering {
    int fd = -1;
    std::size_t dropped = 0;
    long long endsAtNs = 0;
    void End() {   // the peer closed, the bound or the time is reached
        if (fd < 0) return;
        UnwatchFd(fd);
        ::close(fd);
        fd = -1;
        --g_lingering;
    }
};

// The linger timer of one loop: alive while the loop keeps its watch.
class LingerTimer {
public:
    explicit LingerTimer(const MessageLoop* loop) : loop_(loop) {}
    const MessageLoop* Loop() const { return loop_; }
    // The loop watches the timer no more: it ended it, or the loop is gone.
    bool Done() const { return watched_.expired(); }

    // Only when the timer runs: then l ends at its time, or earlier.
    bool Add(const std::shared_ptr<Lingering>& l) {
        if (fd_ < 0 && !Open()) return false;
        waiting_.push_back(l);
        if (waiting_.size() == 1 && !Arm()) {
            waiting_.pop_back();
            return false;
        }
        return true;
    }

    // The loop went with connections still lingering: nothing watches them
    // any more, so they are closed now.
    void Abandon() {
        for (const auto& l : waiting_) {
            if (l->fd < 0) continue;
            ::close(l->fd);
            l->fd = -1;
            --g_lingering;
        }
        waiting_.clear();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    struct Watch {};

    bool Open() {
        fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (fd_ < 0) return false;
        auto watch = std::make_shared<Watch>();
        if (!WatchFd(fd_, FdRead, [this, watch](unsigned) { Expire(); })) {
            ::close(fd_);
            fd_ = -1;
            return false;
        }
        watched_ = watch;
        return true;
    }
    bool Arm() {
        itimerspec at{};
        const long long ns = (waiting_.front()->endsAtNs / kLingerTickNs + 1) * kLingerTickNs;
        at.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000LL);
        at.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000LL);
        return ::timerfd_settime(fd_, TFD_TIMER_ABSTIME, &at, nullptr) == 0;
    }
    void Expire() {
        std::uint64_t expiries = 0;
        [[maybe_unused]] ssize_t n = ::read(fd_, &expiries, sizeof expiries);
        const long long now = MonotonicNs();
        while (!waiting_.empty() && (waiting_.front()->fd < 0 || waiting_.front()->endsAtNs <= now)) {
            waiting_.front()->End();
            waiting_.pop_front();
        }
        // A timer that cannot be set again ends the rest now rather than never.
        if (!waiting_.empty() && Arm()) return;
        for (const auto& l : waiting_) l->End();
        waiting_.clear();
        UnwatchFd(fd_);
        ::close(fd_);
        fd_ = -1;
    }

    const MessageLoop* loop_;
    int fd_ = -1;
    std::weak_ptr<Watch> watched_;
    std::deque<std::shared_ptr<Lingering>> waiting_;
};

// The thread's linger timers, one for each of its loops with connections lingering.
thread_local std::vector<std::unique_ptr<LingerTimer>> t_lingerTimers;

LingerTimer& LingerTimerOfThisLoop() {
    const MessageLoop* loop = &MessageLoop::Current();
    std::erase_if(t_lingerTimers, [](const std::unique_ptr<LingerTimer>& t) {
        if (!t->Done()) return false;
        t->Abandon();
        return true;
    });
    for (const auto& t : t_lingerTimers)
        if (t->Loop() == loop) return *t;
    return *t_lingerTimers.emplace_back(std::make_unique<LingerTimer>(loop));
}

}  // namespace

void Socket::CloseGently() {
    if (fd_ < 0 || type_ != SocketType::Stream || (state_ != State::Connected && state_ != State::Finished)) {
        Close();
        return;
    }
    const bool wasWatched = isWatched_;
    isWatched_ = false;
    const int fd = std::exchange(fd_, -1);
    Close();   // the object is done with; the descriptor lingers
    std::size_t dropped = 0;
    auto closeNow = [&] {
        if (wasWatched) UnwatchFd(fd);
        ::close(fd);
    };
    // A peer that closed already (the usual case after a QUIT) needs no
    // shut side: with nothing unread, the close itself ends the stream after
    // what was sent.
    if (DropInput(fd, dropped) || g_lingering >= kLingeringMax) {
        closeNow();
        return;
    }
    ::shutdown(fd, SHUT_WR);
    auto l = std::make_shared<Lingering>();
    l->fd = fd;
    l->dropped = dropped;
    l->endsAtNs = MonotonicNs() + static_cast<long long>(kLingerMs) * 1'000'000LL;
    // Watching the descriptor anew changes its registration in place.
    if (!WatchFd(fd, FdRead | FdPeerClosed, [l](unsigned events) {
            if (DropInput(l->fd, l->dropped) || (events & (FdError | FdHangup | FdPeerClosed))) l->End();
        })) {
        closeNow();
        return;
    }
    ++g_lingering;
    if (!LingerTimerOfThisLoop().Add(l)) l->End();
}

std::string Socket::LocalAddress() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    return AddressText(ss);
}

std::uint16_t Socket::LocalPort() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    return PortOf(ss);
}

bool Socket::KnowPeer() const {
    if (peerKnown_) return true;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (fd_ < 0 || ::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
    peerAddress_ = AddressText(ss);
    peerPort_ = PortOf(ss);
    // Only a connected stream's peer is fixed; a datagram socket may connect anew.
    peerKnown_ = state_ == State::Connected;
    return true;
}

std::string Socket::PeerAddress() const { return KnowPeer() ? peerAddress_ : std::string(); }

std::uint16_t Socket::PeerPort() const { return KnowPeer() ? peerPort_ : 0; }

std::optional<std::string> LookupHostAddress(const std::string& name) {
    if (name.empty()) return std::nullopt;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
    sockaddr_storage ss{};
    std::memcpy(&ss, res->ai_addr, std::min<std::size_t>(res->ai_addrlen, sizeof ss));
    ::freeaddrinfo(res);
    return AddressText(ss);
}

}  // namespace plat
