/*
 * Runs a web server from program start to exit: WebServerMain handles the service options and
 * settings, creates a hidden control point in the form of a window, calls Start, runs the message
 * loop and then calls Stop. Idle pool workers accept connections themselves; while all are busy
 * the window thread accepts and passes connections to the head reader, which feeds the pool. A
 * worker whose client has not sent a full head gives the connection back to the window thread
 * through a locked list and a posted message. Workers share the server's objects through ctx_, so
 * these are set up before the pool and outlive it.
 */
#include "webserver/web_server.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "foundation/app.h"
#include "foundation/codecs.h"
#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/mutex.h"
#include "platform/service.h"
#include "platform/xwindow.h"
#include "webserver/thread_pool.h"
#include "webserver/web_auth.h"
#include "webserver/web_settings.h"

namespace qn::web {
namespace {

// The kernel cuts this to its own somaxconn limit.
constexpr int kListenBacklog = 4096;
constexpr int kDeferAcceptSeconds = 5;
constexpr int kServiceReloadMs = 15000;
// Request-body files are the only things the server puts in its temp folder.
inline constexpr std::string_view kBodyFilePrefix = "CGI";

// A message for the administrator before any log exists (stderr, and the
// system log when running as a service).
void ShowStartupError(const WebVariant& variant, bool asService, const std::string& text) {
    // The title is printed by length, so it need not end with a zero byte.
    std::fprintf(stderr, "%.*s: %s", static_cast<int>(variant.title.size()), variant.title.data(), text.c_str());
    std::fflush(stderr);
    if (asService) plat::LogServiceError(variant.serviceName, text);
}

int ReportWebServerError(const WebVariant& variant, bool asService) {
    // errno is read first because the printing below can change it. A zero becomes 1, so that the
    // returned code still means failure.
    const int error = errno != 0 ? errno : 1;
    ShowStartupError(variant, asService, "Could not initialize, error code " + std::to_string(error) + "  \n");
    return error;
}

// Removes leftover request-body files (and only those) from the temp folder.
void ClearBodyFiles(const std::string& dir) {
    // With the error code passed in, a missing folder gives an empty loop instead of an exception.
    // The prefix compares by case: CGI12.tmp goes, cgi12.tmp stays. A file that cannot be removed
    // is skipped silently.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.compare(0, kBodyFilePrefix.size(), kBodyFilePrefix) == 0) std::filesystem::remove(entry.path(), ec);
    }
}

// Connections that may wait for their head: a share of the descriptors the
// process may open (the rest serve the workers, the files and the CGIs).
std::size_t WaitingHeadsBound() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return kMaxWaitingHeads;
    // Half the soft limit, but at least 16: a limit of 1024 gives 512, unless kMaxWaitingHeads is
    // lower, and a limit of 20 gives 16. The value depends on RaiseDescriptorLimit having run
    // before Start.
    return std::clamp<std::size_t>(static_cast<std::size_t>(lim.rlim_cur) / 2, 16, kMaxWaitingHeads);
}

// Idle clients cost a descriptor each: take what the hard limit allows.
void RaiseDescriptorLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max || lim.rlim_cur >= 65536) return;
    // Raising the soft limit up to the hard one needs no privilege. With a hard limit of 4096 the
    // result is 4096, with 1048576 it is 65536; a soft limit already at 65536 or more is left as
    // it is.
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 65536);
    ::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace

WebServer::WebServer(const WebSettings& settings) : settings_(settings) {}

WebServer::~WebServer() {
    // Stop comes before the window goes, since it still kills the timers by the window's handle.
    // After an earlier Stop it returns at once.
    Stop();
    if (Handle() != 0) {
        if (registered_) plat::ReleaseCrossHandle(Handle());
        plat::DestroyWindow(Handle());
    }
}

// False can also mean that the window exists but could not be registered. WebServerMain tells the
// two apart by Handle() and goes on with an unregistered window.
bool WebServer::CreateServerWindow(const std::string& appDir) {
    if (Handle() == 0 && !Create(0)) return false;
    plat::MakeRuntimeFolder(appDir);
    registered_ =
        plat::RegisterTopLevelWindow(appDir, Handle(), kWindowClass, settings_.Variant().title) != 0;
    return registered_;
}

// Read from the settings at each call: the access log follows a changed limit at the next roll
// timer, while the server log keeps the limit it was constructed with in Start.
long WebServer::LogLimitKb() const {
    // The mail server's own default when QUILLON.INI names none, so that no log grows without bound.
    const SettingKey& k = setting::kServerLog;
    return plat::IniGetInt(settings_.MainIniPath(), k.section, k.key, std::atol(std::string(k.def).c_str()));
}

// Runs on the window thread before the message loop and returns 0 or -1. Each failing exit undoes
// the steps done so far and resets log_, so that the Stop in the destructor finds nothing to do.
int WebServer::Start() {
    const WebVariant& v = settings_.Variant();
    // 1-3. Folders and the log level.
    const std::string tempDir = settings_.TempDir(true);
    MakeDirPath(tempDir);
    // Done before the pool exists, so no request of this server can have a body file in the folder
    // yet.
    ClearBodyFiles(tempDir);
    const std::string logDir = settings_.LogDir(true);
    MakeDirPath(logDir);
    const long level = settings_.ReadInt("General", "LogLevel", kLogLevelDefault);
    settings_.WriteString("General", "LogLevel", std::to_string(level));
    // Set before the log is constructed, because the opening banner is already checked against the
    // level. Writing the value back above leaves the key visible in the settings file even when
    // the default was used.
    SetWebLogLevel(static_cast<int>(level));

    // 4. The server log.
    log_ = std::make_unique<WebServerLog>(logDir + std::string(v.serverLogName), LogLimitKb(),
                                          std::string(v.bannerName));
    log_->Log(kStartStop, "Gantrel initializing...");

    // 5. Settings the file lists; credentials written in clear are scrambled now.
    settings_.WriteBackServerKeys();
    // A leading dash marks clear text: "-bob:pw" is replaced by the scrambled form of "bob:pw". A
    // value without the dash is left alone. The scramble key must already be loaded, which
    // WebServerMain does before Start.
    if (std::string auth = settings_.ReadString("WebServer", "Auth", "", kAuthReadSize); !auth.empty() && auth[0] == '-')
        settings_.WriteString("WebServer", "Auth", ScrambleAuthValue(auth.substr(1)));

    // 6-7. Listening sockets.
    log_->Log(kRoutine, "Initializing Winsock 2.0...");
    // A failure may leave the sockets opened before it in listeners_, so they are closed here.
    if (!OpenListenSockets()) {
        CloseListenSockets();
        log_->Log(kStartStop, "Gantrel exiting.");
        log_.reset();
        return -1;
    }

    // 8. CGIs.
    cgis_.Load(settings_, *log_);
    if (!cgis_.StartLibraries(v.needsLibraryCgi, *log_)) {
        CloseListenSockets();
        log_->Log(kStartStop, "Gantrel exiting.");
        log_.reset();
        return -1;
    }

    // 9. The timer.
    log_->Log(kRoutine, "Initializing timer...");
    if (!plat::SetTimer(Handle(), kRollTimerId, kRollTimerMs)) {
        log_->Log(kError, "Could not initialize timer, error code " + std::to_string(errno));
        // The libraries have been started by this point, so this exit has to shut them down as
        // well.
        cgis_.ShutDownLibraries(*log_);
        CloseListenSockets();
        log_->Log(kStartStop, "Gantrel exiting.");
        log_.reset();
        return -1;
    }

    // 10-11. Warnings and the MIME table.
    if (!DirExists(settings_.HtmlDir())) log_->Log(kWarning, "Could not find HTML directory.");
    if (v.hasCgiDirectory && !DirExists(settings_.CgiDir())) log_->Log(kWarning, "Could not find CGI directory.");
    const std::string baseDir = settings_.BaseDir(true);
    std::optional<std::string> mimePath = plat::FindNoCase(baseDir, kMimeTypesFile);
    if (!mimePath || !mime_.Load(*mimePath)) log_->Log(kWarning, "Could not load MimeTypes.cfg.");

    // 12. The client screen.
    if (v.clientCheck == ClientCheck::IpScreen) {
        // The screen file's name is taken relative to the application folder. The other variants
        // use the main settings file as the screen path, so the settings watch below has a folder
        // to watch in either case.
        const std::string app = settings_.QuillonAppDir();
        const std::string name =
            ReadSetting(settings_.MainIniPath(), setting::kFilesIPScreen, kDirReadSize);
        ctx_.screenPath = plat::ResolveNoCase(app + name);
    } else {
        ctx_.screenPath = settings_.MainIniPath();
    }
    ProtectOwnFiles();

    // 13. The access log.
    access_.Open(logDir + std::string(v.accessLogName));

    // 14. The workers, and the closer that finishes their connections.
    closer_ = std::make_unique<ConnectionCloser>(Handle(), WM_CLOSEHANDED);
    plat::SetTimer(Handle(), kCloseTimerId, kCloseTimerMs);
    // The context holds plain pointers to objects this server owns. They must all be set before
    // the pool is constructed, because its workers may serve a connection as soon as they run.
    ctx_.closer = closer_.get();
    ctx_.settings = &settings_;
    ctx_.log = log_.get();
    ctx_.accessLog = &access_;
    ctx_.cgis = &cgis_;
    ctx_.mime = &mime_;
    ctx_.paths = &paths_;
    ctx_.tempDir = tempDir;
    log_->Log(kRoutine, "Initializing thread pool...");
    // The settings files are read for every request: a watch on their
    // folders spares the workers a look at each file each time.
    settingsWatch_ = std::make_unique<plat::SettingsWatch>(std::vector<std::string>{
        plat::DirOf(settings_.IniPath()), plat::DirOf(settings_.MainIniPath()), plat::DirOf(ctx_.screenPath)});
    // The pool waits on this watch's descriptor and its news callback keeps a plain pointer to it,
    // so the watch has to live until the pool is gone. Stop resets the pool and leaves the watch
    // in place.
    ctx_.settingsWatch = settingsWatch_.get();
    // The pool closes the descriptors it is given, so it gets duplicates and listeners_ keeps its
    // own.
    std::vector<int> dups;
    for (auto& listener : listeners_)
        if (const int fd = listener->DuplicateListener(); fd >= 0) dups.push_back(fd);
    pool_ = std::make_unique<WebThreadPool>(
        static_cast<int>(settings_.ReadInt("WebServer", "MinThreads", kMinThreadsDefault)),
        static_cast<int>(settings_.ReadInt("WebServer", "MaxThreads", kMaxThreadsDefault)),
        static_cast<int>(settings_.ReadInt("WebServer", "ThreadTimeout", kThreadTimeoutDefault)),
        [this](PooledConnection conn) {
            // Number 0 means that the head has not been looked at yet, as with a connection a
            // worker has just accepted. If the full head is not there, the connection goes back to
            // the window thread, so that a slow client does not hold a worker. A numbered
            // connection goes straight to HttpConnection.
            if (conn.number == 0 && !HeadArrived(conn)) {
                HandBack(std::move(conn));
                return;
            }
            HttpConnection c(ctx_, std::move(conn));
            c.Run();
        },
        std::move(dups), [this](bool allBusy) { plat::PostMessage(Handle(), WM_POOLBUSY, allBusy ? 1 : 0); },
        settingsWatch_->Descriptor(), [watch = settingsWatch_.get()] { watch->TakeNews(); });
    // Idle workers accept; the loop takes connections while all are busy.
    for (auto& listener : listeners_) listener->PauseAccept(true);
    // Workers may already be handing connections back before this reader exists. That does no
    // harm, as those wait in handedBack_ until the message loop runs, which is after Start
    // returns.
    heads_ = std::make_unique<HeadReader>(ctx_, [this](PooledConnection&& conn) { HandToWorker(std::move(conn)); },
                                          WaitingHeadsBound());
    return 0;
}

// Start calls this before it creates the pool, so the list in paths_ is complete when the first
// worker reads it through ctx_.
void WebServer::ProtectOwnFiles() {
    paths_.Protect(settings_.IniPath());
    paths_.Protect(settings_.LogDir());
    paths_.Protect(settings_.TempDir());
    paths_.Protect(settings_.QuillonAppDir());
}

void WebServer::LogShutdownNotice() {
    if (log_) log_->Log(kNotable, "Gantrel received shutdown notice.");
}

void WebServer::Stop() {
    // The log doubles as the mark of a started server: it is null before Start, after a failed
    // Start and after the first Stop.
    if (!log_) return;
    // The order matters. The head reader goes first because it feeds the pool. Resetting the pool
    // waits for workers in the middle of a connection, and these still use the closer, the CGIs,
    // the access log and the server log through ctx_, so those follow after it, the server log
    // last.
    heads_.reset();
    log_->Log(kRoutine, "Deleting thread pool...");
    pool_.reset();
    closer_.reset();
    if (!listeners_.empty()) {
        log_->Log(kRoutine, listeners_.size() == 1 ? "Closing listen socket..." : "Closing listen sockets...");
        CloseListenSockets();
    }
    cgis_.ShutDownLibraries(*log_);
    access_.Close();
    if (Handle() != 0) {
        plat::KillTimer(Handle(), kRollTimerId);
        plat::KillTimer(Handle(), kCloseTimerId);
    }
    log_->Log(kStartStop, "Gantrel exiting.");
    log_.reset();
}

bool WebServer::OpenListenSocket(const std::string& address, int port) {
    if (address.empty())
        log_->Log(kRoutine, "Attempting to listen on all IPs, port " + std::to_string(port) + "...");
    else
        log_->Log(kRoutine, "Attempting to listen on " + address + ", port " + std::to_string(port) + "...");
    auto s = std::make_unique<plat::Socket>();
    // The range is tested first, so a bad port creates no socket, and the cast to 16 bits cannot
    // wrap (70000 would turn into 4464). Port 0 is rejected because binding to it would let the
    // system pick a port. The window handle passed to Create ties the socket to this window's
    // messages.
    if (port <= 0 || port > 65535 || !s->Create(plat::SocketType::Stream, Handle()) ||
        !s->Bind(address, static_cast<std::uint16_t>(port)) || !s->Listen(kListenBacklog)) {
        log_->Log(kError, "Socket could not listen, error code " + std::to_string(s->LastError()));
        return false;
    }
    // Clients that connect and say nothing wait in the kernel, not here.
    s->DeferAccept(kDeferAcceptSeconds);
    listeners_.push_back(std::move(s));
    return true;
}

// Collects the primary domain's address first, then that of each section of the domains file whose
// Bind is true, and opens one socket per distinct address. All of them use the same port. The
// first socket that fails ends the whole attempt, and the caller closes those already open.
bool WebServer::OpenListenSockets() {
    const std::string mainIni = settings_.MainIniPath();
    const int port = settings_.Port();
    const std::string primary = ReadSetting(mainIni, setting::kDomainName, kDomainNameReadSize);
    const bool primaryBound = IsTrueText(ReadSetting(mainIni, setting::kDomainBindToIp, 8));
    const std::string primaryIp =
        primaryBound ? plat::IniGetString(mainIni, setting::kDomainIp.section, setting::kDomainIp.key, "0.0.0.0", 20)
                     : std::string("0.0.0.0");
    std::vector<std::string> addresses{primaryIp == "0.0.0.0" ? std::string() : primaryIp};

    const std::string domainsName = ReadSetting(mainIni, setting::kFilesDomains, kDirReadSize);
    const std::string domainsPath = plat::ResolveNoCase(settings_.QuillonAppDir() + domainsName);
    for (const std::string& section : plat::IniSectionNames(domainsPath)) {
        // The primary domain's address is already in the list, and the "All Domains" section is
        // not treated as a domain to bind.
        if (EqualsNoCase(section, primary) || EqualsNoCase(section, "All Domains")) continue;
        if (!IsTrueText(plat::IniGetString(domainsPath, section, "Bind", "No", 8))) continue;
        std::string ip = plat::IniGetString(domainsPath, section, "IP", "0.0.0.0", 20);
        if (ip == "0.0.0.0") ip.clear();
        addresses.push_back(ip);
    }
    // With the list {all, A, all} one socket is opened: A is skipped because all addresses are
    // wanted and a socket is open, the second "all" because it is a duplicate.
    const bool anyAll = std::find(addresses.begin(), addresses.end(), std::string()) != addresses.end();
    std::vector<std::string> opened;
    for (const std::string& address : addresses) {
        // Addresses beyond the bound are left out without an error, and the start goes on.
        if (listeners_.size() >= kMaxListenSockets) break;
        // One socket on all addresses already takes every connection to the port.
        if (std::find(opened.begin(), opened.end(), address) != opened.end() || (anyAll && !address.empty() &&
                                                                                  !opened.empty()))
            continue;
        if (!OpenListenSocket(address, port)) return false;
        opened.push_back(address);
    }
    return true;
}

void WebServer::CloseListenSockets() { listeners_.clear(); }

// Runs on the window thread for an accept event. A handle that matches no listener, such as one
// from an event still queued after a close, is ignored.
void WebServer::AcceptWaiting(plat::SocketHandle handle) {
    for (auto& listener : listeners_) {
        if (listener->Handle() != handle) continue;
        // One event may stand for several waiting connections, so this accepts until none is left.
        // EAGAIN is the normal end, also when an idle worker took the connection first.
        for (;;) {
            plat::StreamSocket conn;
            if (!listener->AcceptStream(conn)) {
                if (listener->LastError() != EAGAIN && listener->LastError() != EWOULDBLOCK)
                    log_->Log(kError, "Could not accept connection, Winsock error : " +
                                          std::to_string(listener->LastError()));
                return;
            }
            if (heads_)
                heads_->Take(std::move(conn));
            else
                RefuseBusyConnection(std::move(conn));
        }
    }
}

bool WebServer::HeadArrived(PooledConnection& conn) {
    // The number is given even when the head turns out incomplete, so that the worker that gets
    // the connection later does not count it and read it from the start again.
    conn.number = ++ctx_.connections;
    conn.client = conn.sock.PeerAddress();
    char chunk[kHeadBufferSize];
    for (;;) {
        const long n = conn.sock.Receive(chunk, sizeof chunk);
        // Nothing yet, the end or an error: the loop's reader tells which.
        if (n <= 0) return false;
        conn.head.append(chunk, static_cast<std::size_t>(n));
        // A head that reaches kMaxHeadBytes also counts as arrived, which bounds the memory used;
        // it can exceed the bound by less than one chunk. What was read stays in conn.head, so a
        // connection handed back loses nothing.
        if (FindHeadEnd(conn.head) || conn.head.size() >= kMaxHeadBytes) return true;
    }
}

void WebServer::HandBack(PooledConnection&& conn) {
    bool wake = false;
    {
        std::lock_guard lock(handedMutex_);
        // A message is posted only for the first entry of an empty list. If three workers hand
        // back before the loop runs, the first posts and the one message collects all three.
        // Testing and adding under the same lock keeps an entry from being left without a message.
        wake = handedBack_.empty();
        handedBack_.push_back(std::move(conn));
    }
    if (wake) plat::PostMessage(Handle(), WM_HEADSHANDED);
}

void WebServer::TakeHandedBack() {
    std::vector<PooledConnection> taken;
    {
        std::lock_guard lock(handedMutex_);
        // Taking the whole list empties it, which makes the next HandBack post again. Resume runs
        // outside the lock so that workers are not held up by it.
        taken.swap(handedBack_);
    }
    for (PooledConnection& conn : taken) {
        if (heads_) heads_->Resume(std::move(conn));   // else stopping: the socket just closes
    }
}

void WebServer::HandToWorker(PooledConnection&& conn) {
    // Dispatch leaves conn untouched when it returns false, so the socket is still there to be
    // refused.
    if (!pool_ || !pool_->Dispatch(conn)) RefuseBusyConnection(std::move(conn.sock));
}

void WebServer::RefuseBusyConnection(plat::StreamSocket conn) {
    log_->Log(kError, "Could not dispatch HTTP thread!");
    // The result of the send is not looked at; the socket goes to the closer either way.
    conn.Send(kBusyResponse.data(), kBusyResponse.size());
    closer_->Close(std::move(conn));
}

// Messages can still arrive when closer_, heads_ or log_ does not exist, before Start or after
// Stop, hence the tests before their use.
plat::LRESULT WebServer::WindowProc(unsigned msg, plat::WPARAM wParam, plat::LPARAM lParam) {
    switch (msg) {
    case plat::WM_CLOSE:
        plat::KillTimer(Handle(), kRollTimerId);
        // This only ends the message loop; WebServerMain then does the actual shutdown through
        // Stop.
        plat::PostQuitMessage(0);
        return 0;
    case plat::WM_TIMER:
        if (wParam == kRollTimerId) {
            access_.CheckRoll(LogLimitKb());
            if (log_) log_->CheckRoll();
        } else if (wParam == kCloseTimerId) {
            if (closer_) closer_->CloseExpired();
            if (heads_) heads_->CloseExpired();
        }
        return 0;
    case WM_CLOSEHANDED:
        if (closer_) closer_->TakeHanded();
        return 0;
    case WM_HEADSHANDED: TakeHandedBack(); return 0;
    case WM_POOLBUSY:
        // 1 means that all workers are busy, so accepting on this thread is resumed; 0 means that
        // one is idle, and accepting here pauses again to leave connections to the workers.
        for (auto& listener : listeners_) listener->PauseAccept(wParam == 0);
        return 0;
    case plat::WM_SOCKETNOTIFY:
        if (plat::SelectEvent(lParam) == plat::FD_ACCEPT) AcceptWaiting(wParam);
        return 0;
    default: return plat::Window::WindowProc(msg, wParam, lParam);
    }
}

int WebServerMain(const WebVariant& variant, int argc, const char* const* argv) {
    const std::string programPath = ProgramPath(argc > 0 ? argv[0] : nullptr);
    std::string programDir = std::filesystem::path(programPath).parent_path().string();
    // The folder always ends in a slash, because file names are appended to it directly.
    if (programDir.empty() || programDir.back() != '/') programDir += '/';
    std::error_code ec;
    std::filesystem::current_path(programDir, ec);

    // --install-service [automatic|demand|disabled] / --remove-service: this
    // program's unit, as the server's own options do (the service settings use both).
    for (int i = 1; i < argc; ++i) {
        const bool install = std::strcmp(argv[i], "--install-service") == 0;
        // The first of the two options found is carried out and the program exits without starting
        // a server; other arguments are passed over.
        if (!install && std::strcmp(argv[i], "--remove-service") != 0) continue;
        const std::string folder = plat::DefaultUnitFolder();
        bool ok;
        if (install) {
            plat::ServiceUnit unit;
            unit.name = std::string(variant.serviceName);
            unit.command = {programPath};
            unit.workDir = programDir;
            // The start type is the next argument, if there is one. "demand" and "disabled" are
            // recognised; anything else, or nothing, gives the automatic type.
            const char* type = i + 1 < argc ? argv[i + 1] : "";
            unit.startType = std::strcmp(type, "demand") == 0     ? plat::ServiceStartType::OnDemand
                             : std::strcmp(type, "disabled") == 0 ? plat::ServiceStartType::Disabled
                                                                  : plat::ServiceStartType::Automatic;
            ok = plat::InstallService(folder, unit);
        } else {
            ok = plat::RemoveService(folder, variant.serviceName);
        }
        std::printf("%s %s in %s\n", ok ? (install ? "Installed" : "Removed") : (install ? "Could not install" : "Could not remove"),
                    plat::UnitFileName(variant.serviceName).c_str(), folder.c_str());
        return ok ? 0 : 1;
    }

    std::optional<std::string> iniPath = plat::FindNoCase(programDir, variant.iniName);
    if (!iniPath) {
        ShowStartupError(variant, false,
                         "Could not find configuration file!  \n" + programDir + std::string(variant.iniName) + "  \n");
        return -1;
    }
    WebSettings settings(variant, programDir, *iniPath);
    const std::string appDir = settings.QuillonAppDir(true);
    const std::string mainIni = settings.MainIniPath();
    const bool asService = IsTrueText(ReadSetting(mainIni, setting::kServiceStartedAsService, 8));

    const std::string keyFile = ReadSetting(mainIni, setting::kScrambleKeyFile, kDirReadSize);
    // Loaded before Start, which may scramble the stored credentials with this key. A name that
    // does not begin with a slash is taken relative to the application folder.
    if (!keyFile.empty() && !LoadScrambleKeyFile(keyFile[0] == '/' ? keyFile : appDir + keyFile)) {
        // ReportWebServerError takes its code from errno, so a definite value is set here.
        errno = ENOENT;
        return ReportWebServerError(variant, asService);
    }

    // In service mode there are three ways on: -u removes the service and exits, a service not yet
    // installed is installed and the program exits, and otherwise the server starts.
    if (asService) {
        const std::string folder = plat::DefaultUnitFolder();
        if (argc > 1 && EqualsNoCase(argv[1], "-u")) {
            plat::RemoveService(folder, variant.serviceName);
            if (!std::getenv("QUILLON_UNIT_DIR")) plat::ReloadServiceManager(kServiceReloadMs);
            return 0;
        }
        if (!plat::IsServiceInstalled(folder, variant.serviceName)) {
            // The first start in service mode only installs the service.
            plat::ServiceUnit unit;
            unit.name = std::string(variant.serviceName);
            unit.command = {programPath};
            unit.workDir = programDir;
            unit.startType = plat::ServiceStartType::OnDemand;
            if (!plat::InstallService(folder, unit)) return ReportWebServerError(variant, asService);
            // A private unit folder (tests, packaging) is no business of the manager's.
            if (!std::getenv("QUILLON_UNIT_DIR")) plat::ReloadServiceManager(kServiceReloadMs);
            return 0;
        }
        plat::ReportServiceState(plat::ServiceState::StartPending, 3000);
    }

    // Without this, writing to a connection the client has closed would raise SIGPIPE, which by
    // default ends the whole process; ignored, it becomes an ordinary send error.
    plat::IgnoreBrokenPipeSignal();
    RaiseDescriptorLimit();
    // Watched before anything can see this server: a stop that comes during
    // the start is handled once the loop runs.
    plat::WatchStopSignals([](int) { plat::PostQuitMessage(0); });
    WebServer server(settings);
    if (!server.CreateServerWindow(appDir) && server.Handle() == 0) return ReportWebServerError(variant, asService);
    if (server.Start() != 0) {
        plat::UnwatchStopSignals();
        return 1;
    }
    if (asService) plat::ReportServiceState(plat::ServiceState::Running);
    // Blocks until a quit message is posted, by a stop signal or by WM_CLOSE.
    plat::RunMessageLoop();
    plat::UnwatchStopSignals();
    if (asService) plat::ReportServiceState(plat::ServiceState::StopPending);
    server.LogShutdownNotice();
    // Called here rather than left to the destructor, so that the workers have finished before the
    // function returns its result; the destructor's own call then does nothing.
    server.Stop();
    return 0;
}

}  // namespace qn::web
