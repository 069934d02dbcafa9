// Owns a connected TCP stream served wholly by one thread: non-blocking
// sends and receives with bounded waits for readiness, and the graceful
// close (send side shut, the peer's rest read and dropped for a bounded time).
// Used by the web servers' workers, which take each accepted connection off
// the message loop (Socket::AcceptStream) and serve it on a thread of their
// own. Never waits without a bound; never raises SIGPIPE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace plat {

// Readiness a thread can wait for (WaitStream, WaitFdReady).
enum StreamEvents : unsigned { StreamReadable = 1, StreamWritable = 2 };

class StreamSocket {
public:
    StreamSocket() = default;
    // Takes ownership of a connected, non-blocking stream socket.
    explicit StreamSocket(int fd) : fd_(fd) {}
    // The same with the peer's address as the accept gave it (no later look-up).
    StreamSocket(int fd, std::string peerAddress, std::uint16_t peerPort)
        : fd_(fd), peerAddress_(std::move(peerAddress)), peerPort_(peerPort), peerKnown_(true) {}
    ~StreamSocket() { Close(); }
    StreamSocket(const StreamSocket&) = delete;
    StreamSocket& operator=(const StreamSocket&) = delete;
    StreamSocket(StreamSocket&& other) noexcept;
    StreamSocket& operator=(StreamSocket&& other) noexcept;

    bool IsOpen() const { return fd_ >= 0; }

    // Waits at most timeoutMs for any of events. Answers the events that are
    // ready (a hang-up or error counts as readable, so the next Receive tells
    // what happened), 0 after the time-out, -1 when the wait failed.
    int Wait(unsigned events, int timeoutMs);

    // Bytes read, 0 when the peer closed, -1 on an error (LastError();
    // kSocketWouldBlock when nothing waits).
    long Receive(char* buf, std::size_t len);
    // Bytes taken (possibly fewer), -1 on an error (LastError(); would-block
    // when nothing fitted).
    long Send(const char* data, std::size_t len);
    // Sends all of data, waiting for room at most timeoutMs in all. False on
    // an error or the time-out (LastError() ETIMEDOUT; part of data may have
    // gone).
    bool SendAll(std::string_view data, int timeoutMs);

    // Sends head and then count bytes of the open file fileFd from its
    // current offset, the head in the same segment as the file's first bytes;
    // waits for room at most timeoutMs in all. False on an error, a file
    // shorter than count, or the time-out (LastError() ETIMEDOUT).
    bool SendWithFile(std::string_view head, int fileFd, std::size_t count, int timeoutMs);
    // True when the peer sent bytes not read yet (or the connection failed):
    // closing now would reset the connection, so an orderly close must read
    // them first. A peer that closed with nothing left unread is no reason.
    bool InputPending();

    // Shuts the send side, reads and drops what the peer still sends until it
    // closes, timeoutMs pass or maxDiscard bytes were dropped, then closes.
    void CloseGracefully(int timeoutMs, std::size_t maxDiscard);
    // The same without waiting: shuts the send side (once) and drops what has
    // arrived. True when the socket is closed now (the peer closed, or an
    // error); false while the peer has not closed yet (call again when it is
    // readable, e.g. from a loop that watches Descriptor()).
    bool ContinueGracefulClose(std::size_t maxDiscard);
    // Closes with a reset instead of the orderly end, so that the peer can
    // tell that what it received is not all there was.
    void Abort();
    // The descriptor, for watching readiness from a message loop; -1 when closed.
    int Descriptor() const { return fd_; }
    void Close();

    int LastError() const { return lastError_; }
    // Numeric addresses and ports of the two ends; "" / 0 when unknown. Each
    // end is looked up once and kept.
    std::string LocalAddress() const;
    std::uint16_t LocalPort() const;
    std::string PeerAddress() const;
    std::uint16_t PeerPort() const;

private:
    void KnowEnd(bool peer) const;
    int fd_ = -1;
    int lastError_ = 0;
    bool sendShut_ = false;
    mutable std::string localAddress_, peerAddress_;
    mutable std::uint16_t localPort_ = 0, peerPort_ = 0;
    mutable bool localKnown_ = false, peerKnown_ = false;
};

// Accepts a waiting connection from a listening descriptor (a duplicate from
// Socket::DuplicateListener) on any thread, without waiting: false with errno
// EAGAIN when none waits. The connection keeps the listener's TCP options
// (no Nagle delay: DuplicateListener set it) and knows its peer's address.
bool AcceptFromListener(int listenFd, StreamSocket& into);

// Waits at most timeoutMs for one descriptor (a pipe end, for instance).
// Answers the ready events (hang-up and error count as readable), 0 after the
// time-out, -1 when the wait failed.
int WaitFdReady(int fd, unsigned events, int timeoutMs);

}  // namespace plat
