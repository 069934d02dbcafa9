/*
 * Serves one request on one connection, from the client check to the access log line. Run screens
 * the address, locates the end of the head and calls Dispatch, which parses, authenticates and
 * picks a library CGI, a program CGI or a file. The serving methods leave their outcome in shared
 * members: status_, success_, the byte counters, requestConsumed_ and aborted_. Run reads these
 * afterwards to choose how to close and what to log, so they must be right before a method
 * returns. A status_ of 0 at the end means no access log line.
 */
#include "webserver/http_connection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "foundation/helpers.h"
#include "platform/cached_file.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/process.h"
#include "platform/settings_watch.h"
#include "server/sessions/transcript.h"
#include "webserver/cgi_table.h"
#include "webserver/client_screen.h"
#include "webserver/connection_closer.h"
#include "webserver/http_dates.h"
#include "webserver/mime_types.h"
#include "webserver/served_paths.h"
#include "webserver/web_auth.h"
#include "webserver/web_log.h"
#include "webserver/web_settings.h"
#include "webserver/web_variant.h"

namespace qn::web {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kStatusNotModified = 304;
constexpr int kStatusUnauthorized = 401;
constexpr int kStatusNotFound = 404;
constexpr int kStatusTooLarge = 413;
constexpr int kStatusServerError = 500;
constexpr int kStatusGatewayTimeout = 504;

// The server's own environment a CGI sees; everything else of it stays out.
constexpr const char* kPassedEnvironment[] = {"PATH", "LANG", "LC_ALL", "TZ", "QUILLON_HOME", "QUILLON_REGISTRY",
                                              "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};
constexpr const char* kDefaultCgiPath = "/usr/local/bin:/usr/bin:/bin";

// Rounds down to whole milliseconds and never goes negative, so the result can serve directly as a
// wait time: 0.4 ms left gives 0, as does a deadline already past.
int MsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Status 400 has no case of its own: it and every other unlisted number get the default text.
const char* Reason(int status) {
    switch (status) {
    case 304: return "Not Modified";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "Bad Request";
    }
}

// Ends without the blank line, so callers can append more header lines; the head is complete only
// once a caller or the CGI's own output adds it.
std::string OkHead(std::time_t when) {
    return "HTTP/1.0 200 OK\r\n" + std::string(kServerHeader) + "\r\nDate: " + FormatHttpDate(when) + "\r\n";
}

// Control characters of a client's text would break the log's lines.
std::string Printable(std::string_view s) { return LoggablePeerText(s, std::string_view::npos); }

// Bodies of small files this thread sent lately, each with what tells its
// version (a file changed within the racy window is not kept): the same file
// again needs no read and goes out with its head in one send.
constexpr std::size_t kKeptBodyMax = 16 * 1024;
// Slots are reused in turn, so a thread keeps at most 8 bodies of up to 16 KB, about 128 KB.
constexpr std::size_t kKeptBodies = 8;
// An entry counts only through its id: while that is the empty identity, no lookup finds the
// bytes.
struct KeptBody {
    plat::CachedFile::Identity id;
    std::string bytes;
};
thread_local std::array<KeptBody, kKeptBodies> t_bodies;
thread_local std::size_t t_bodyNext = 0;

// Device and inode catch a file replaced under the same name; size and the two times catch one
// changed in place.
plat::CachedFile::Identity IdentityOf(const struct stat& st) {
    return {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
            static_cast<long long>(st.st_size), plat::TimeNs(st.st_mtim), plat::TimeNs(st.st_ctim)};
}

// The whole of a small regular file, from the thread's kept bodies or read
// now; nullptr when it is larger or cannot be read whole.
const std::string* SmallFileBody(int fd, const struct stat& st) {
    if (!S_ISREG(st.st_mode) || st.st_size < 0 || static_cast<std::size_t>(st.st_size) > kKeptBodyMax) return nullptr;
    const plat::CachedFile::Identity id = IdentityOf(st);
    for (const KeptBody& k : t_bodies)
        if (k.id == id) return &k.bytes;   // an empty slot's size is -1: never a file's
    const long long started = plat::RealtimeNs();
    // The returned pointer refers to this slot, so it holds only until the same thread refills it;
    // the caller must be done with the body before serving another file.
    KeptBody& slot = t_bodies[t_bodyNext++ % kKeptBodies];
    slot.id = plat::CachedFile::Identity{};   // not kept until read whole
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    slot.bytes.resize(size + 1);   // a byte more: a file that grew is not sent cut
    std::size_t have = 0;
    while (have < slot.bytes.size()) {
        // pread leaves the descriptor's offset alone, so a caller that falls back to SendWithFile
        // finds it unchanged.
        const ssize_t n = ::pread(fd, slot.bytes.data() + have, slot.bytes.size() - have, static_cast<off_t>(have));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
    }
    // For a recorded size of 100, reading 101 bytes means the file grew, and 90 that it shrank or
    // a read failed. Both give nullptr, and the caller sends from the descriptor instead.
    if (have != size) return nullptr;
    slot.bytes.resize(size);
    // A change within the racy window may leave the identity as it was.
    if (id.mtimeNs < started - plat::kRacyWindowNs && id.ctimeNs < started - plat::kRacyWindowNs) slot.id = id;
    // Returned even when the slot got no id: the body serves this one response, and the next
    // request reads the file again.
    return &slot.bytes;
}

// Where a CGI's header lines end: the offset after its blank line, npos
// while it has not come.
std::size_t CgiHeadEnd(std::string_view out) {
    // The earlier of the two blank-line forms wins. In "Content-type: x\r\n\r\nabc" the CRLF form
    // is found at 15 and the result is 19, where abc begins.
    const std::size_t crlf = out.find("\r\n\r\n");
    const std::size_t lf = out.find("\n\n");
    if (crlf == std::string_view::npos && lf == std::string_view::npos) return std::string_view::npos;
    if (lf == std::string_view::npos || (crlf != std::string_view::npos && crlf < lf)) return crlf + 4;
    return lf + 2;
}

}  // namespace

// Keeps the query out of the logs but leaves its question mark: "GET /a?x=1 HTTP/1.0" becomes "GET
// /a? HTTP/1.0". Without a second space, everything after the question mark is dropped.
std::string LoggedRequestLine(std::string_view line) {
    const std::size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return Printable(line);
    const std::size_t sp2 = line.find(' ', sp1 + 1);
    const std::size_t q = line.substr(0, sp2).find('?', sp1);
    if (q == std::string_view::npos) return Printable(line);
    std::string out(line.substr(0, q + 1));
    if (sp2 != std::string_view::npos) out += line.substr(sp2);
    return Printable(out);
}

// headLength is taken before the page is appended, so a caller can send and count head and body
// apart. For headOnly or 304 it equals the whole length.
std::string ErrorResponse(int status, bool headOnly, std::size_t* headLength) {
    const char* reason = Reason(status);
    std::string out = "HTTP/1.0 " + std::to_string(status) + " " + reason + "\r\n" + std::string(kServerHeader) +
                      "\r\nContent-Type: text/html\r\nConnection: close\r\n";
    // Browsers ask for a name and password when a 401 carries this challenge.
    if (status == kStatusUnauthorized) out += "WWW-Authenticate: BASIC realm=\"Secure Area\"\r\n";
    out += "\r\n";
    if (headLength) *headLength = out.size();
    if (status != kStatusNotModified && !headOnly) {
        out += "<HTML>\r\n<HEAD><TITLE>" + std::to_string(status) + " " + reason +
               "</TITLE></HEAD>\r\n<BODY><H1>" + reason + "</H1></BODY>\r\n</HTML>\r\n";
    }
    return out;
}

// Builds a line in the Common Log Format, whose second field is "-" here. A missing or empty user
// and an empty request line, as after an oversized head, also become "-", so the number of fields
// stays the same.
std::string AccessLogLine(std::string_view client, const std::optional<std::string>& user, std::time_t when,
                          std::string_view requestLine, int status, long long bytes) {
    std::string line(client);
    line += " - ";
    line += user && !user->empty() ? Printable(*user) : "-";
    line += " [" + FormatAccessLogTime(when) + "] \"";
    line += requestLine.empty() ? "-" : LoggedRequestLine(requestLine);
    line += "\" " + std::to_string(status) + " " + std::to_string(bytes) + "\r\n";
    return line;
}

// buf_ takes over all bytes read so far, which may run past the head into the body; SpoolBody
// picks those up later.
HttpConnection::HttpConnection(WebContext& ctx, PooledConnection conn)
    : ctx_(ctx),
      sock_(std::move(conn.sock)),
      log_(std::make_unique<WebConnectionLog>(*ctx.log)),
      client_(std::move(conn.client)),
      buf_(std::move(conn.head)),
      accepted_(conn.accepted),
      afterNews_(conn.afterNews) {
    log_->SetPrefix(std::to_string(conn.number));
}

// Defined where WebConnectionLog is a complete type, which the deleter of log_ needs.
HttpConnection::~HttpConnection() = default;

void HttpConnection::Run() {
    // Checked here, off the loop: a settings file changed by another program
    // is read again at once (at the next request; one request sees one state).
    plat::IniReadScope settingsOnce;
    // Accepted after every change so far was learnt of: the watch vouches
    // for the settings files; else each is looked at.
    plat::IniTrustScope trusted(afterNews_ ? ctx_.settingsWatch : nullptr);
    const bool allowed = ctx_.settings->Variant().clientCheck == ClientCheck::IpScreen
                             ? IsWebClientAllowed(ctx_.screenPath, sock_.LocalAddress(), client_)
                             : IsHelmsiteClientAllowed(ctx_.screenPath, client_);
    // A refused client gets no response, and the early return skips the access line too.
    if (!allowed) {
        log_->Log(kWarning, "Connection rejected from " + client_);
        CloseConnection();
        return;
    }
    log_->Log(kRoutine, "Connection accepted from " + client_);
    const std::optional<HeadEnd> end = FindHeadEnd(buf_);
    // The reader also hands over oversized heads, so the end may be absent; a head whose end lies
    // beyond the limit is refused the same way.
    if (end && end->bodyStart <= kMaxHeadBytes) {
        headLength_ = end->headLength;
        bodyStart_ = end->bodyStart;
        Dispatch();
    } else {
        log_->Log(kError, "Receive buffer overflow");
        // Dispatch, which otherwise sets the time, is skipped here, but the access line still
        // needs it.
        requestTime_ = std::time(nullptr);
        SendError(kStatusHeaderTooLarge);
    }
    CloseConnection();
    // headBytes_ grows before a send and bytesSent_ only after one succeeds, so a failed head of
    // 200 bytes would give -200; the clamp logs 0.
    const long long bytes = std::max(0LL, bytesSent_ - headBytes_);
    log_->Log(kRoutine, std::string("Connection completed ") + (success_ ? "successfully" : "unsuccessfully") + ", " +
                            std::to_string(bytes) + " bytes transferred");
    if (status_ != 0) WriteAccessLine();
}

void HttpConnection::WriteAccessLine() {
    const long long bytes = std::max(0LL, bytesSent_ - headBytes_);
    ctx_.accessLog->Write(AccessLogLine(client_, user_, requestTime_, req_.requestLine, status_, bytes));
}

void HttpConnection::CloseConnection() {
    // The abort is tested first, since a cut response must end in a reset even when the request
    // was fully read. A plain close is used only with no input pending: closing a TCP socket with
    // unread input can send a reset that destroys a response still on its way.
    if (aborted_)
        sock_.Abort();
    else if (requestConsumed_ && !sock_.InputPending())
        sock_.Close();   // the client sent all it had: an orderly end needs no draining
    else if (ctx_.closer)
        ctx_.closer->Close(std::move(sock_));
    else
        sock_.CloseGracefully(kCloseLingerMs, kCloseDiscardMax);
}

bool HttpConnection::Send(std::string_view bytes, bool isHead, int timeoutMs) {
    if (isHead) headBytes_ += static_cast<long long>(bytes.size());
    if (!sock_.SendAll(bytes, timeoutMs)) {
        log_->Log(kError, "Winsock error on send : " + std::to_string(sock_.LastError()));
        return false;
    }
    bytesSent_ += static_cast<long long>(bytes.size());
    return true;
}

// Sets status_ first, so the access line appears even if the send fails. success_ means that the
// answer went out, not that the request was granted: a delivered 404 is logged as completed
// successfully.
bool HttpConnection::SendError(int status) {
    status_ = status;
    std::size_t head = 0;
    const std::string page = ErrorResponse(status, req_.IsHead(), &head);
    if (!Send(std::string_view(page).substr(0, head), true)) return false;
    if (page.size() > head && !Send(std::string_view(page).substr(head), false)) return false;
    success_ = true;
    return true;
}

void HttpConnection::Dispatch() {
    requestTime_ = std::time(nullptr);
    req_ = ParseRequestHead(std::string_view(buf_).substr(0, headLength_));
    if (!req_.requestLine.empty()) log_->Log(kRoutine, LoggedRequestLine(req_.requestLine));
    if (req_.status != kStatusOk) {
        log_->Log(kRoutine, "Invalid request");
        SendError(req_.status);
        return;
    }
    status_ = kStatusOk;
    // Bytes beyond the head, or an announced body, leave input unread, so the close has to drain
    // it. For a POST, SpoolBody settles this later.
    requestConsumed_ = !req_.IsPost() && req_.contentLength == 0 && buf_.size() == bodyStart_;
    // The first configured CGI serves the root.
    if (req_.path == "/") req_.path = ctx_.settings->ReadString("WebServer", "CgiBase1", "/", kCgiBase1ReadSize);
    // Comes before any lookup, so it covers files and CGIs alike, and a 401 takes precedence over
    // a 404.
    if (!CheckGlobalAuth()) return;

    std::optional<CgiMatch> match = ctx_.cgis->Find(req_.path);
    if (!match) {
        if (ctx_.settings->Variant().hasCgiDirectory) {
            const std::string alias = ctx_.settings->CgiAlias();
            // The length test must come before the index alias.size(), which it keeps within the
            // path. With the alias "/cgi-bin", the path "/cgi-bin/x/y" passes on "x/y", while
            // "/cgi-binx" goes to ServeFile.
            if (!alias.empty() && req_.path.size() > alias.size() &&
                EqualsNoCase(std::string_view(req_.path).substr(0, alias.size()), alias) &&
                req_.path[alias.size()] == '/') {
                ServeCgiBin(std::string_view(req_.path).substr(alias.size() + 1), alias);
                return;
            }
        }
        ServeFile();
        return;
    }
    const CgiEntry& entry = *match->entry;
    if (!CheckCgiAuth(entry)) return;
    if (entry.IsLibrary()) {
        // Passing the entry selects the thread route in RunCgi; the null pointer below selects the
        // process route.
        RunCgi(&entry, entry.file, req_.path, match->pathInfo);
    } else if (plat::FileExistsAt(entry.file)) {
        RunCgi(nullptr, entry.file, req_.path, match->pathInfo);
    } else {
        SendError(kStatusNotFound);
    }
}

bool HttpConnection::CheckGlobalAuth() {
    std::string stored = ctx_.settings->ReadString("WebServer", "Auth", "", kAuthReadSize);
    if (stored.empty()) return true;
    // A leading '-' marks a value written in clear: it is scrambled without the mark and written
    // back, so later reads find the stored form.
    if (stored[0] == '-') {
        stored = ScrambleAuthValue(stored.substr(1));
        ctx_.settings->WriteString("WebServer", "Auth", stored);
    }
    return PassBasicAuth(stored, "Global");
}

// An entry without credentials passes at once. Otherwise the global setting is read again: when it
// is not empty, CheckGlobalAuth has already decided.
bool HttpConnection::CheckCgiAuth(const CgiEntry& entry) {
    // Global credentials, when configured, alone apply.
    if (!entry.credentials || !ctx_.settings->ReadString("WebServer", "Auth", "", kAuthReadSize).empty()) return true;
    return PassBasicAuth(*entry.credentials, "CGI");
}

// Sends the 401 itself, so a caller that gets false only has to return.
bool HttpConnection::PassBasicAuth(const std::string& stored, const char* which) {
    BasicAuthResult r =
        CheckBasicAuth(UnscrambleAuthValue(stored), req_.authorization, client_, ctx_.settings->LocalAuth());
    // Kept on failure too, so the access line shows the name that was tried.
    user_ = r.user;
    if (r.pass) return true;
    // A failure without a name is only routine, because browsers commonly send the first request
    // without credentials and repeat it after the 401.
    if (r.user)
        log_->Log(kWarning, std::string(which) + " authentication failed (" + Printable(*r.user) + ")");
    else
        log_->Log(kRoutine, std::string(which) + " authentication failed");
    SendError(kStatusUnauthorized);
    return false;
}

void HttpConnection::ServeFile() {
    ServedPaths::Result target =
        ctx_.paths->ResolveFile(ctx_.settings->HtmlDir(), req_.path, ctx_.settings->DefHtmlFile());
    if (target.status != kStatusOk) {
        if (target.status == kStatusNotFound) log_->Log(kNotable, "Could not open file : " + Printable(req_.path));
        SendError(target.status);
        return;
    }
    const bool head = req_.IsHead();
    // Found the short way, the file is open already; else a HEAD opens
    // nothing and the others stat what they opened.
    struct stat st = target.st;
    int fd = target.file.Fd();
    bool found = fd >= 0;
    if (!found) {
        if (!head) {
            target.file = ServedPaths::OpenFile(::open(target.realPath.c_str(), O_RDONLY | O_CLOEXEC));
            fd = target.file.Fd();
        }
        // fstat looks at the opened file itself, so size and date belong to the bytes sent even if
        // the name is given to another file meanwhile.
        found = head ? ::stat(target.realPath.c_str(), &st) == 0 : fd >= 0 && ::fstat(fd, &st) == 0;
    }
    if (!found) {
        SendError(kStatusNotFound);
        return;
    }
    // A date of 0 turns the test off. Equal times count as unmodified, since a client sends back
    // the Last-Modified it was given, in whole seconds.
    if (!head && req_.ifModifiedSince != 0 && req_.ifModifiedSince >= st.st_mtime) {
        SendError(kStatusNotModified);
        return;
    }
    std::string response = OkHead(requestTime_);
    const std::size_t dot = target.realPath.rfind('.');
    const std::size_t slash = target.realPath.rfind('/');
    // The dot must come after the last slash: in "/a.d/readme" the dot at 2 lies before the slash
    // at 4, so no type line is sent.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        response += "MIME-Version: 1.0\r\nContent-type: " +
                    std::string(ctx_.mime->GetType(std::string_view(target.realPath).substr(dot + 1))) + "\r\n";
    response += "Content-Length: " + std::to_string(st.st_size) + "\r\nLast-Modified: " +
                FormatHttpDate(st.st_mtime) + "\r\nConnection: close\r\n\r\n";
    // Counted by hand, because head and body leave in one call here, without going through Send.
    headBytes_ += static_cast<long long>(response.size());
    log_->Log(kRoutine, "Sending " + target.realPath);
    if (const std::string* body = head ? nullptr : SmallFileBody(fd, st)) {
        response += *body;
        if (!sock_.SendAll(response, kSendTimeoutMs)) {
            log_->Log(kError, "Winsock error on send : " + std::to_string(sock_.LastError()));
            return;
        }
        bytesSent_ += static_cast<long long>(response.size());
        success_ = true;
        return;
    }
    // The head goes out with the file's first bytes, which the kernel copies.
    const std::size_t size = head ? 0 : static_cast<std::size_t>(st.st_size);
    if (!sock_.SendWithFile(response, fd, size, kSendTimeoutMs)) {
        log_->Log(kError, "Winsock error on send : " + std::to_string(sock_.LastError()));
        return;
    }
    bytesSent_ += static_cast<long long>(response.size() + size);
    success_ = true;
}

void HttpConnection::ServeCgiBin(std::string_view afterAlias, const std::string& alias) {
    // The first segment names the program; the rest is path info.
    const std::size_t slash = afterAlias.find('/');
    // "x/y/z" gives the name "x" and the path info "/y/z"; without a slash, substr takes
    // everything and the path info is empty.
    const std::string name(afterAlias.substr(0, slash));
    const std::string pathInfo = slash == std::string_view::npos ? "" : std::string(afterAlias.substr(slash));
    ServedPaths::Result target = ctx_.paths->ResolveProgram(ctx_.settings->CgiDir(), "/" + name);
    if (name.empty() || target.status != kStatusOk) {
        SendError(name.empty() ? kStatusNotFound : target.status);
        return;
    }
    // The script name uses the configured alias, not the client's spelling, which may differ in
    // case.
    RunCgi(nullptr, target.realPath, alias + "/" + name, pathInfo);
}

// Puts the whole body into a temporary file before the CGI starts, first the bytes that came with
// the head, then the rest from the socket. fd may be open even when false is returned; the caller
// closes it.
bool HttpConnection::SpoolBody(int& fd) {
    std::optional<plat::TempFile> tmp = plat::MakeTempFile(ctx_.tempDir, "CGI");
    if (!tmp) {
        log_->Log(kError, "Could not create CGI input file!");
        return false;
    }
    // Gone from the folder at once; the descriptor keeps it while the CGI reads it.
    ::unlink(tmp->path.c_str());
    fd = tmp->fd;
    long long remaining = req_.contentLength;
    std::string_view early = std::string_view(buf_).substr(bodyStart_);
    // With a length of 100 and 120 bytes buffered, 100 are written and the other 20 are left out.
    early = early.substr(0, static_cast<std::size_t>(std::min<long long>(remaining, early.size())));
    if (!plat::WriteAll(fd, early)) return false;
    remaining -= static_cast<long long>(early.size());
    // The whole request, head and body, has one bound from the accept.
    const auto deadline = accepted_ + std::chrono::seconds(ctx_.settings->RequestTimeoutSeconds());
    std::string chunk(kRelayChunk, '\0');
    while (remaining > 0) {
        // Two limits apply: what remains of the request's time and the longest silence between two
        // pieces.
        const int ready = sock_.Wait(plat::StreamReadable, std::min(MsLeft(deadline), kSilenceTimeoutMs));
        if (ready <= 0) {
            log_->Log(kError, ready == 0 ? "Connection timed out" : "Windows wait error : " +
                                                                      std::to_string(sock_.LastError()));
            return false;
        }
        const long n = sock_.Receive(chunk.data(), static_cast<std::size_t>(std::min<long long>(remaining, chunk.size())));
        if (n == 0) {
            log_->Log(kError, "Connection closed unexpectedly");
            return false;
        }
        if (n < 0) {
            if (sock_.LastError() == EAGAIN || sock_.LastError() == EWOULDBLOCK) continue;
            log_->Log(kError, "Winsock error on receive : " + std::to_string(sock_.LastError()));
            return false;
        }
        if (!plat::WriteAll(fd, std::string_view(chunk.data(), static_cast<std::size_t>(n)))) {
            log_->Log(kError, "Could not create CGI input file!");
            return false;
        }
        remaining -= n;
    }
    // More buffered bytes than the declared length are excess input, so the request does not count
    // as consumed and the close drains.
    requestConsumed_ = buf_.size() - bodyStart_ <= static_cast<std::size_t>(req_.contentLength);
    // Writing left the offset at the end, but the CGI has to read from the start.
    return ::lseek(fd, 0, SEEK_SET) == 0;
}

std::vector<std::string> HttpConnection::CgiEnvironment(const std::string& scriptName,
                                                        const std::string& pathInfo) const {
    std::vector<std::string> env;
    for (const char* name : kPassedEnvironment)
        if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    // A PATH that is set but empty was passed on above; only an unset one gets the default.
    if (!std::getenv("PATH")) env.push_back(std::string("PATH=") + kDefaultCgiPath);
    env.push_back("GATEWAY_INTERFACE=CGI/1.1");
    env.push_back("SERVER_PROTOCOL=HTTP/1.0");
    env.push_back("SERVER_SOFTWARE=Gantrel/3.0.1");
    env.push_back("SERVER_NAME=" + sock_.LocalAddress());
    env.push_back("SERVER_PORT=" + std::to_string(sock_.LocalPort()));
    env.push_back("REMOTE_ADDR=" + client_);
    env.push_back("HTTP_USER_AGENT=" + req_.userAgent.value_or(""));
    env.push_back("REQUEST_METHOD=" + req_.method);
    env.push_back("SCRIPT_NAME=" + scriptName);
    env.push_back("PATH_INFO=" + pathInfo);
    env.push_back("QUERY_STRING=" + req_.query.value_or(""));
    if (req_.contentType) {
        env.push_back("CONTENT_TYPE=" + *req_.contentType);
        env.push_back("CONTENT_LENGTH=" + std::to_string(req_.contentLength));
    }
    if (req_.cookie) env.push_back("HTTP_COOKIE=" + *req_.cookie);
    if (req_.host) env.push_back("HTTP_HOST=" + *req_.host);
    if (user_ && !user_->empty()) {
        env.push_back("AUTH_TYPE=Basic");
        env.push_back("REMOTE_USER=" + *user_);
    }
    return env;
}

// Works in four steps: spool the body, start the CGI with its output on a pipe, relay that pipe to
// the client, then collect the thread or process. A non-null library runs Main on a thread of this
// process; null starts program as a child. One deadline governs the relay and the collecting.
void HttpConnection::RunCgi(const CgiEntry* library, const std::string& program, const std::string& scriptName,
                            const std::string& pathInfo) {
    int bodyFd = -1;
    if (req_.IsPost()) {
        // Refused on the declared length alone, before any of the body is spooled.
        if (req_.contentLength > ctx_.settings->MaxBodyBytes()) {
            SendError(kStatusTooLarge);
            return;
        }
        if (!SpoolBody(bodyFd)) {
            if (bodyFd >= 0) ::close(bodyFd);
            status_ = 0;   // no answer: the request never completed
            return;
        }
    }
    const std::vector<std::string> env = CgiEnvironment(scriptName, pathInfo);
    log_->Log(kRoutine, "Running " + program);
    // Started after the body is in, so a slow upload does not use up the CGI's time.
    const auto deadline = Clock::now() + std::chrono::seconds(ctx_.settings->CgiTimeLimitSeconds());

    // Start the CGI with its output going into a pipe we read.
    int outFd = -1;
    plat::Process process;
    std::thread libraryThread;
    // Shared with the thread, because a thread that overruns lives on after this function returns.
    auto libraryDone = std::make_shared<std::atomic<bool>>(false);
    if (library) {
        int writeEnd = -1;
        if (!plat::MakePipe(outFd, writeEnd)) {
            log_->Log(kError, "Could not create CGI output pipe!");
            // Main has not taken the descriptor over yet, so it is closed here.
            if (bodyFd >= 0) ::close(bodyFd);
            SendError(kStatusServerError);
            return;
        }
        auto block = std::make_shared<std::string>();
        // A=1 and B=2 become A=1 NUL B=2 NUL; the extra NUL below is the empty text that ends the
        // list.
        for (const std::string& e : env) block->append(e).push_back('\0');
        block->push_back('\0');
        // Main owns both descriptors from here on.
        libraryThread = std::thread([main = library->main, bodyFd, writeEnd, block, libraryDone] {
            main(bodyFd, writeEnd, block->data());
            *libraryDone = true;
        });
    } else {
        plat::ProcessOptions opts;
        opts.in = bodyFd >= 0 ? plat::StdStream::Descriptor : plat::StdStream::Null;
        opts.inFd = bodyFd;
        opts.out = plat::StdStream::Pipe;
        opts.err = plat::StdStream::Null;
        opts.workDir = plat::DirOf(program);
        opts.environment = env;
        opts.ownGroup = true;
        const bool started = process.Start({program}, opts);
        // A started child has its own copy, so this one is closed on either outcome.
        if (bodyFd >= 0) ::close(bodyFd);
        if (!started) {
            log_->Log(kError, "Could not start " + program + ", error code " + std::to_string(process.Error()));
            SendError(kStatusServerError);
            return;
        }
        outFd = process.StdoutFd();
    }

    // Relay: the head goes out with the CGI's first bytes, so a CGI that
    // overruns its time before writing anything still gets a 504. Every send
    // is bounded by the CGI's time too: a client that does not read cannot
    // keep the CGI running.
    std::string head = OkHead(requestTime_) + "Connection: close\r\n";
    const bool headOnly = req_.IsHead();
    std::string cgiHead;   // HEAD: the CGI's header lines, up to its blank line
    bool cgiHeadDone = false;
    bool headSent = false;
    bool timedOut = false;
    bool failed = false;
    std::string chunk(kRelayChunk, '\0');
    // The timeout is what is left of the deadline, so a send that runs into it counts as the CGI's
    // time limit; any other error sets failed.
    auto sendBounded = [&](std::string_view bytes, bool isHead) {
        if (Send(bytes, isHead, MsLeft(deadline))) return true;
        (sock_.LastError() == ETIMEDOUT ? timedOut : failed) = true;
        return false;
    };
    for (;;) {
        const int left = MsLeft(deadline);
        if (left <= 0) {
            timedOut = true;
            break;
        }
        const int ready = plat::WaitFdReady(outFd, plat::StreamReadable, left);
        if (ready < 0) {
            failed = true;
            break;
        }
        if (ready == 0) continue;
        const ssize_t n = ::read(outFd, chunk.data(), chunk.size());
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) break;   // the CGI closed its output
        std::string_view data(chunk.data(), static_cast<std::size_t>(n));
        // Reading on after the header lines have gone out keeps the CGI from blocking on a full
        // pipe.
        if (headOnly) {
            // A HEAD gets the CGI's header lines; its body is read and dropped.
            if (cgiHeadDone) continue;
            // The blank line may be split over several reads, so the pieces are gathered and
            // searched as a whole.
            cgiHead.append(data);
            const std::size_t end = CgiHeadEnd(cgiHead);
            // After kRelayChunk bytes without a blank line the wait for one ends, and all that was
            // gathered goes out.
            if (end == std::string::npos && cgiHead.size() < kRelayChunk) continue;
            cgiHeadDone = true;
            if (end != std::string::npos) cgiHead.resize(end);
            data = cgiHead;
        }
        if (!headSent) {
            // Set before the send, so a head that fails halfway is not followed by a second one
            // further down.
            headSent = true;
            if (!sendBounded(head, true)) break;
        }
        if (!sendBounded(data, false)) break;
    }
    // Only here is outFd this function's own pipe end; otherwise it came from process. Closing it
    // before the wait below also wakes a Main blocked on a full pipe.
    if (library) {
        ::close(outFd);
    }
    if (headOnly && !cgiHeadDone && !cgiHead.empty() && !timedOut && !failed) {
        // The CGI ended within its header lines: all it wrote is head.
        headSent = true;
        if (sendBounded(head, true)) sendBounded(cgiHead, false);
    }

    if (timedOut) {
        log_->Log(kError, "CGI time limit reached, ending " + program);
        // A thread cannot be ended from outside, so a library is waited for or handed on below.
        if (!library) process.Kill();
        // The status can change only while nothing has gone out. SendError relies on Send's
        // default time limit, as nothing is left of the deadline.
        if (!headSent) {
            SendError(kStatusGatewayTimeout);
        } else {
            // The client has a 200 and part of a body: a reset tells it the rest is missing.
            status_ = kStatusGatewayTimeout;
            aborted_ = true;
            log_->Log(kError, "Response cut at the CGI time limit, connection reset");
        }
    } else if (!failed && !headSent) {
        // A CGI that wrote nothing: the head alone.
        if (Send(head + "\r\n", true)) success_ = true;
    } else if (!failed) {
        success_ = true;
    }

    if (library) {
        // Main may still run after closing its output: wait while the time allows.
        while (!*libraryDone && MsLeft(deadline) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (*libraryDone) {
            libraryThread.join();
        } else {
            log_->Log(kError, "Error waiting for CGI Handle");
            // The thread must go to a new owner: destroying a std::thread that is still joinable
            // terminates the whole server.
            ctx_.cgis->AdoptLingering(std::move(libraryThread), libraryDone);
        }
    } else if (!process.Wait(std::min(std::max(MsLeft(deadline), 0), kCgiReapMs))) {
        // Reached also by a program that closed its output but runs on: it was given the rest of
        // its time, at most kCgiReapMs.
        process.Kill();
    }
}

}  // namespace qn::web
