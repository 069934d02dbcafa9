// Owns one TCP connection of a web server from accept to close, on a worker
// thread: the client check, receiving and parsing the request head, the
// Basic credentials, the choice between a CGI and a static file, the
// response or error page, the CGI run with its request body, time limit and
// output relay, and the access-log line. HTTP/1.0: one request per
// connection, every response says "Connection: close". Every wait is bounded
// (the head is read before a worker takes the connection, the whole request
// must come within [WebServer] RequestTimeout of the accept, no silence may
// last longer than kSilenceTimeoutMs, a response has a total bound and a
// CGI's, sends included, is its time limit), so no client holds a worker for
// ever.
#pragma once

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/stream.h"
#include "webserver/http_request.h"
#include "webserver/thread_pool.h"

namespace plat {
class SettingsWatch;
}

namespace qn::web {

class AccessLog;
class CgiTable;
class ConnectionCloser;
class MimeTypeTable;
class ServedPaths;
class WebConnectionLog;
class WebServerLog;
class WebSettings;
struct CgiEntry;

constexpr int kSilenceTimeoutMs = 300000;
constexpr int kSendTimeoutMs = 300000;
// Chunks of files, bodies and CGI output.
constexpr std::size_t kRelayChunk = 64 * 1024;
// Bound on reaping a CGI program after its output ended.
constexpr int kCgiReapMs = 5000;

// What every connection of a server shares; read-only while the server runs
// except the logs (which lock) and the counter.
struct WebContext {
    const WebSettings* settings = nullptr;
    WebServerLog* log = nullptr;
    AccessLog* accessLog = nullptr;
    CgiTable* cgis = nullptr;
    const MimeTypeTable* mime = nullptr;
    const ServedPaths* paths = nullptr;
    ConnectionCloser* closer = nullptr;   // none: each connection closes itself
    // Vouches for the settings files for connections accepted after its news.
    const plat::SettingsWatch* settingsWatch = nullptr;
    std::string screenPath;   // ipscreen.dat (TWStandard) or QUILLON.INI (Helmsite)
    std::string tempDir;      // request-body files
    std::atomic<long> connections{0};
};

class HttpConnection {
public:
    // conn carries the head the loop read (complete, or too large).
    HttpConnection(WebContext& ctx, PooledConnection conn);
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    // Serves the connection completely.
    void Run();

private:
    void Dispatch();
    bool CheckGlobalAuth();
    bool CheckCgiAuth(const CgiEntry& entry);
    // Checks the request against stored (scrambled) credentials; answers 401 on failure.
    bool PassBasicAuth(const std::string& stored, const char* which);
    void ServeFile();
    void ServeCgiBin(std::string_view afterAlias, const std::string& alias);
    void RunCgi(const CgiEntry* library, const std::string& program, const std::string& scriptName,
                const std::string& pathInfo);
    bool SpoolBody(int& fd);
    std::vector<std::string> CgiEnvironment(const std::string& scriptName, const std::string& pathInfo) const;
    bool SendError(int status);
    bool Send(std::string_view bytes, bool isHead, int timeoutMs = kSendTimeoutMs);
    void WriteAccessLine();
    void CloseConnection();

    WebContext& ctx_;
    plat::StreamSocket sock_;
    std::unique_ptr<WebConnectionLog> log_;
    std::string client_;
    std::string buf_;                 // the head, then the body bytes that came with it
    std::size_t headLength_ = 0;
    std::size_t bodyStart_ = 0;
    RequestHead req_;
    std::time_t requestTime_ = 0;
    int status_ = 0;
    bool success_ = false;
    long long bytesSent_ = 0;
    long long headBytes_ = 0;
    std::optional<std::string> user_;
    std::chrono::steady_clock::time_point accepted_;
    bool aborted_ = false;   // the response was cut: reset, not an orderly end
    bool requestConsumed_ = false;   // every byte the request announced was read
    bool afterNews_ = false;         // accepted after the settings watch's news were taken in
};

// A request line as the logs show it: the query's text left out (it may
// carry a session id or a password), control bytes as '?'.
std::string LoggedRequestLine(std::string_view line);

// The access-log line: "%s - %s [%s] \"%s\" %d %d\r\n" (client, user or "-",
// time, request line without its query or "-", status, bytes of body sent).
std::string AccessLogLine(std::string_view client, const std::optional<std::string>& user, std::time_t when,
                          std::string_view requestLine, int status, long long bytes);

// The error page of a status (with the head only for 304 and for HEAD).
std::string ErrorResponse(int status, bool headOnly, std::size_t* headLength = nullptr);

}  // namespace qn::web
