// Owns the last step of every connection of a web server: the graceful close
// (send side shut, whatever the client still sends read and dropped until it
// closes its side). A worker starts the close and, when the client has not
// closed yet, hands the socket to the window thread, which finishes it when
// the socket turns readable or its time is up. So no worker waits for a
// client's last packet. Close runs on any thread; the rest on the loop's.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "platform/stream.h"
#include "platform/window.h"

namespace qn::web {

// Most bytes dropped from a closing client, and the time it is given.
constexpr std::size_t kCloseDiscardMax = 64 * 1024;
constexpr int kCloseLingerMs = 2000;

class ConnectionCloser {
public:
    // wakeMessage is posted to window when sockets were handed over.
    ConnectionCloser(plat::HWND window, unsigned wakeMessage) : window_(window), wakeMessage_(wakeMessage) {}
    // Closes what is still open (on the loop's thread).
    ~ConnectionCloser();
    ConnectionCloser(const ConnectionCloser&) = delete;
    ConnectionCloser& operator=(const ConnectionCloser&) = delete;

    // Any thread: starts the graceful close of conn.
    void Close(plat::StreamSocket conn);
    // Loop thread, on the wake message: watches the handed sockets.
    void TakeHanded();
    // Loop thread, on a timer: closes the sockets whose time is up.
    void CloseExpired();
    std::size_t Pending() const;

private:
    void Watch(int fd);
    using Clock = std::chrono::steady_clock;
    struct Closing {
        plat::StreamSocket conn;
        Clock::time_point until;
    };
    plat::HWND window_;
    unsigned wakeMessage_;
    mutable std::mutex mutex_;
    std::vector<Closing> handed_;
    std::map<int, Closing> watched_;   // loop thread only
};

}  // namespace qn::web
