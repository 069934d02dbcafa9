// Owns non-blocking TCP and UDP sockets bound to a window: every readiness
// change reaches the socket's notify window as WM_SOCKETNOTIFY (wParam = the
// socket's handle, lParam = MakeSelectLParam(event, error)). Used by the
// Router's listeners and by the sessions (their stream socket and the DNS
// client's datagram socket); also the blocking host lookup of the DNS
// blacklist check. Never blocks, except LookupHostAddress, and never resolves
// names itself: Bind and Connect take numeric addresses.
//
// Events follow the select-to-window model: each event is sent once and comes
// again only after the call that consumes it.
//   FD_ACCEPT  a connection waits; again after Accept.
//   FD_CONNECT a Connect finished (error = why it failed); then FD_WRITE.
//   FD_READ    data (or a datagram) waits; again after Receive/ReceiveFrom while
//              data remains unread.
//   FD_WRITE   first when the connection is ready, then after a Send that could
//              not take everything (partial or would-block) once there is room.
//   FD_CLOSE   the peer closed (error = reset etc.); sent after the data that
//              came before it has been read. No event follows.
// Errors are errno values; SocketErrorText gives their text. Accepted and
// connecting stream sockets send without delay (TCP_NODELAY): their users
// write whole replies at once.
#pragma once

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/stream.h"
#include "platform/window.h"

namespace plat {

constexpr unsigned FD_READ = 1;
constexpr unsigned FD_WRITE = 2;
constexpr unsigned FD_OOB = 4;      // never sent; kept for the numbering
constexpr unsigned FD_ACCEPT = 8;
constexpr unsigned FD_CONNECT = 16;
constexpr unsigned FD_CLOSE = 32;

constexpr int kSocketWouldBlock = EWOULDBLOCK;

// lParam of WM_SOCKETNOTIFY: event in the low 16 bits, error in the high 16 bits.
constexpr LPARAM MakeSelectLParam(unsigned event, unsigned error) {
    return static_cast<LPARAM>(((error & 0xFFFFu) << 16) | (event & 0xFFFFu));
}
constexpr unsigned SelectEvent(LPARAM lParam) { return static_cast<unsigned>(lParam) & 0xFFFFu; }
constexpr unsigned SelectError(LPARAM lParam) { return (static_cast<unsigned>(lParam) >> 16) & 0xFFFFu; }

// Socket handles are never reused within a process, so a late event for a
// closed socket cannot be taken for a new one.
using SocketHandle = WPARAM;

enum class SocketType { Stream, Datagram };
enum class IpFamily { V4, V6 };

// Descriptive name of the socket layer (logged at start-up).
const char* SocketLayerDescription();
std::string SocketErrorText(int error);

// Bounds of a gentle close (Socket::CloseGently), and the connections that
// may linger at once (beyond them a connection closes at once).
constexpr int kLingerMs = 2000;
constexpr std::size_t kLingerBytes = 256 * 1024;
constexpr int kLingeringMax = 1024;

class Socket {
public:
    Socket();
    ~Socket();   // closes
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Makes a new socket (closing any open one). Events go to notify (0: none
    // until SetNotifyWindow). Stream sockets get address reuse for their listen.
    bool Create(SocketType type, HWND notify, IpFamily family = IpFamily::V4);
    // Starts (or moves) notifications; false when the loop refuses the descriptor.
    bool SetNotifyWindow(HWND notify);

    // address "" = every local address; port 0 = one the system picks (for
    // datagram sockets a random source port).
    bool Bind(const std::string& address, std::uint16_t port);
    bool Listen(int backlog);
    // A listening stream socket: a connection is handed to Accept only once
    // its first bytes have come, or after about `seconds` without them.
    bool DeferAccept(int seconds);
    // A second descriptor of a listening socket for threads that accept from
    // it themselves (AcceptFromListener); -1 on failure. The caller closes it.
    // Connections accepted from a listener (either way) start without Nagle's delay.
    int DuplicateListener() const;
    // Takes a waiting connection into `into` (closed first); `into` keeps its
    // notify window. False with LastError() kSocketWouldBlock when none waits.
    // The first FD_WRITE follows on the next turn unless announceWritable is
    // false: a window that sends at once and sends FD_WRITE itself when it
    // queues output (TcpWnd) saves the loop two changes of interest.
    bool Accept(Socket& into, bool announceWritable = true);
    // A listening socket sends no FD_ACCEPT while paused; connections wait in
    // the backlog. Unpausing sends FD_ACCEPT again when one waits.
    void PauseAccept(bool paused);
    // Takes a waiting connection off the loop for a thread of its own: into
    // owns the new connection (closed first), which no window watches.
    // FD_ACCEPT comes again as after Accept. False with LastError()
    // kSocketWouldBlock when none waits.
    bool AcceptStream(StreamSocket& into);
    // Stream: starts a non-blocking connect; true = the outcome follows as
    // FD_CONNECT. Datagram: sets the peer for Send/Receive at once.
    bool Connect(const std::string& address, std::uint16_t port);

    // Bytes read, 0 = the peer closed (stream), -1 = error (LastError()).
    int Receive(char* buf, std::size_t len);
    // Whether a stream read is acknowledged at once (the default): a peer's
    // small write held back behind the one just read (Nagle) then need not
    // wait out the delayed ACK. A protocol that answers every command it
    // reads may turn it off while it does (its answer carries the ACK); a
    // read that ends inside a line is acknowledged at once all the same. A
    // read that ends with unlessEnd (the end of what the peer sends before it
    // waits for an answer) is not: the answer carries its ACK.
    void SetAckEachRead(bool on, std::string_view unlessEnd = {}) {
        ackEachRead_ = on;
        ackUnlessEnd_ = unlessEnd;
    }
    // Bytes taken (possibly fewer than len), -1 = error (LastError(); kSocketWouldBlock
    // when nothing fitted). A short count arms FD_WRITE.
    int Send(const char* data, std::size_t len);
    int SendTo(const char* data, std::size_t len, const std::string& address, std::uint16_t port);
    int ReceiveFrom(char* buf, std::size_t len, std::string* fromAddress, std::uint16_t* fromPort);

    void Close();
    // Ends a connection so that what was sent reaches the peer: the sending
    // side is shut, and input is read and dropped until the peer closes,
    // kLingerMs pass or kLingerBytes came; only then is the descriptor
    // closed. Closed with input unread, it would send a reset, and a reset
    // makes the peer drop what it has not read yet (the last line). Other
    // sockets are closed at once.
    void CloseGently();

    bool IsOpen() const { return fd_ >= 0; }
    SocketHandle Handle() const { return handle_; }
    int LastError() const { return lastError_; }
    // Numeric address text ("127.0.0.1") and port; "" / 0 when unknown.
    std::string LocalAddress() const;
    std::uint16_t LocalPort() const;
    std::string PeerAddress() const;
    std::uint16_t PeerPort() const;

private:
    enum class State { Closed, Open, Listening, Connecting, Connected, Finished, Datagram };
    void OnReady(unsigned events);
    void OnConnectionReady(unsigned events);
    // Gives the loop the interest the socket has now. A connected socket that
    // stops wanting reads keeps its registration until an event shows it
    // (exact: now): the next Receive usually wants them back at once.
    bool UpdateWatch(bool exact = false);
    bool Fail();   // records errno, answers false
    // accept4 and FD_ACCEPT re-armed; -1 with lastError_. The peer's address
    // goes into peer (a connection's peer never changes: asked once).
    int AcceptWaiting(std::string* peerAddress = nullptr, std::uint16_t* peerPort = nullptr);
    void Notify(unsigned event, int error);
    bool KnowPeer() const;   // fills peerAddress_/peerPort_; false when there is no peer

    int fd_ = -1;
    SocketHandle handle_ = 0;
    HWND notify_ = 0;
    int family_ = 0;
    SocketType type_ = SocketType::Stream;
    State state_ = State::Closed;
    bool readArmed_ = false;    // FD_READ / FD_ACCEPT may be sent
    bool noDelayInherited_ = false;   // a listener whose connections start without Nagle's delay
    bool ackEachRead_ = true;   // TCP_QUICKACK after each stream read
    std::string_view ackUnlessEnd_;   // ... except one ending so (a literal's view)
    bool writeArmed_ = false;   // FD_WRITE (or FD_CONNECT) may be sent
    bool preferWrite_ = false;  // read and write both ready: alternate
    bool hangup_ = false;       // the loop reported a hang-up while FD_READ was pending
    unsigned watched_ = 0;      // interest currently given to the loop
    bool isWatched_ = false;
    int lastError_ = 0;
    mutable bool peerKnown_ = false;   // peerAddress_/peerPort_ hold the connected peer
    mutable std::string peerAddress_;
    mutable std::uint16_t peerPort_ = 0;
};

// Blocking lookup of a host name's first IPv4 address (dotted text), through
// the system resolver. nullopt when the name does not resolve, for any reason.
std::optional<std::string> LookupHostAddress(const std::string& name);

}  // namespace plat
