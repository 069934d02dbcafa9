// Owns a running web server: its hidden window of class "Gantrel" (found and
// closed by the mail server and the launcher through the cross-process
// windows of the mail server's installation), the start-up and shut-down in
// their order, the listening sockets of the primary and the bound secondary
// domains, the accept notifications whose connections go to the head reader
// and, once their head has come, to the worker pool, the refusal of
// connections no worker can take, and the 5-second log roll-over. Also the
// program entry shared by TWStandard and Helmsite, as a program or a systemd
// service. Runs on the program's first thread; workers only read what it set.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/settings_watch.h"
#include "platform/socket.h"
#include "platform/stream.h"
#include "platform/window.h"
#include "webserver/cgi_table.h"
#include "webserver/connection_closer.h"
#include "webserver/head_reader.h"
#include "webserver/http_connection.h"
#include "webserver/mime_types.h"
#include "webserver/served_paths.h"
#include "webserver/web_log.h"
#include "webserver/web_variant.h"

namespace qn::web {

class WebSettings;
class WebThreadPool;

constexpr std::size_t kMaxListenSockets = 256;
constexpr std::size_t kDomainNameReadSize = 64;
constexpr unsigned kRollTimerId = 1;
constexpr unsigned kRollTimerMs = 5000;
constexpr unsigned kCloseTimerId = 2;
constexpr unsigned kCloseTimerMs = 500;
// Posted by the closer when workers handed sockets over.
constexpr unsigned WM_CLOSEHANDED = plat::WM_USER + 2;
// Posted by workers that accepted a connection whose head has not come.
constexpr unsigned WM_HEADSHANDED = plat::WM_USER + 3;
// Posted by the pool: wParam 1 when every worker is busy, 0 when one is idle.
constexpr unsigned WM_POOLBUSY = plat::WM_USER + 4;
inline constexpr std::string_view kBusyResponse =
    "HTTP/1.1 503 Server Too Busy\r\nContent-Type: text/plain\r\n\r\n503 Server Too Busy\r\n";

class WebServer : public plat::Window {
public:
    explicit WebServer(const WebSettings& settings);
    ~WebServer() override;

    // Creates the window and registers it in the installation of appDir.
    bool CreateServerWindow(const std::string& appDir);
    // 0 when the server runs, -1 when it could not start (all undone).
    int Start();
    // Releases everything in order; safe to call twice.
    void Stop();
    void LogShutdownNotice();

    plat::LRESULT WindowProc(unsigned msg, plat::WPARAM wParam, plat::LPARAM lParam) override;

private:
    bool OpenListenSockets();
    bool OpenListenSocket(const std::string& address, int port);
    void CloseListenSockets();
    void AcceptWaiting(plat::SocketHandle handle);
    void HandToWorker(PooledConnection&& conn);
    // On a worker: the head of a connection it accepted, as far as it came.
    // False when the loop's reader must wait for the rest.
    bool HeadArrived(PooledConnection& conn);
    void HandBack(PooledConnection&& conn);
    void TakeHandedBack();
    void RefuseBusyConnection(plat::StreamSocket conn);
    void ProtectOwnFiles();
    long LogLimitKb() const;

    const WebSettings& settings_;
    std::unique_ptr<WebServerLog> log_;
    std::vector<std::unique_ptr<plat::Socket>> listeners_;
    CgiTable cgis_;
    MimeTypeTable mime_;
    ServedPaths paths_;
    AccessLog access_;
    WebContext ctx_;
    std::unique_ptr<plat::SettingsWatch> settingsWatch_;   // outlives the pool
    std::unique_ptr<WebThreadPool> pool_;
    std::unique_ptr<ConnectionCloser> closer_;
    std::unique_ptr<HeadReader> heads_;
    std::mutex handedMutex_;
    std::vector<PooledConnection> handedBack_;
    bool registered_ = false;
};

// The program entry: the settings file beside the program (missing: -1),
// service installation ("-u" removes it) or the server run until its window
// is closed or a stop signal comes.
int WebServerMain(const WebVariant& variant, int argc, const char* const* argv);

}  // namespace qn::web
