/*
 * Ties a daemon to systemd: it turns SIGTERM and SIGINT into callbacks in the message loop,
 * reports state over the notify socket, writes and removes unit files, and logs errors to syslog.
 * The signal handler writes the signal number into a pipe; OnWakeReadable reads it there and calls
 * the stored callback. InstallService names the file with UnitFileName and fills it with
 * MakeUnitText, whose Type=notify relies on the program reporting Running. Installing and removing
 * change files alone, so ReloadServiceManager has to follow before systemd takes up the change.
 */
#include "platform/service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/window.h"

namespace plat {

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT};
constexpr std::string_view kWantsFolder = "multi-user.target.wants/";

// ---- stop signals: a self-pipe, since a signalfd would need every thread to
// block the signals from its birth ----

int g_wakeRead = -1;
// Atomic because the handler may run on any thread at any moment; -1 tells it that there is no
// pipe.
std::atomic<int> g_wakeWrite{-1};
std::function<void(int)> g_onStop;

// Keeps to calls allowed in a signal handler and restores errno, which the interrupted code may be
// about to read.
extern "C" void OnStopSignal(int signo)
{
    const int saved = errno;
    const int fd = g_wakeWrite.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const unsigned char b = static_cast<unsigned char>(signo);
        [[maybe_unused]] const ssize_t n = ::write(fd, &b, 1);   // a full pipe already holds a wake-up
    }
    errno = saved;
}

// Reads until the non-blocking pipe is empty. The callback may call UnwatchStopSignals, so
// g_wakeRead is checked after each signal, and the bytes left in buf are dropped once it is -1.
void OnWakeReadable(unsigned)
{
    unsigned char buf[64];
    for (;;) {
        const ssize_t n = ::read(g_wakeRead, buf, sizeof buf);
        if (n <= 0)
            return;
        for (ssize_t i = 0; i < n; ++i) {
            // A copy: the handler may unwatch or replace the watch.
            std::function<void(int)> cb = g_onStop;
            if (cb)
                cb(buf[i]);
            if (g_wakeRead < 0)
                return;
        }
    }
}

std::string EscapeSpecifiers(std::string_view s)
{
    // '%' starts a specifier in unit files; control characters would end the line.
    std::string out;
    for (char c : s) {
        if (c == '%')
            out += "%%";
        else if (static_cast<unsigned char>(c) >= 32 && c != 127)
            out += c;
    }
    return out;
}

// Makes one quoted word for ExecStart, where systemd would otherwise expand % and $ and split at
// spaces: a$b becomes "a$$b" and a tab becomes \x09. Bytes above 127 pass unchanged.
std::string QuoteExecWord(std::string_view word)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : word) {
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '%': out += "%%"; break;
        case '$': out += "$$"; break;
        default:
            if (c < 32 || c == 127) {
                out += "\\x";
                out += kHex[c >> 4];
                out += kHex[c & 15];
            } else {
                out += ch;
            }
        }
    }
    return out + "\"";
}

std::string WithSlash(const std::string& folder)
{
    return (!folder.empty() && folder.back() != '/') ? folder + '/' : folder;
}

std::atomic<int> g_lastError{0};

}  // namespace

// The order counts: pipe and watch stand before the handler is installed, and the signals are
// unblocked last, so one that was pending finds a working pipe. The unblocking covers the calling
// thread alone.
bool WatchStopSignals(std::function<void(int signo)> onStop)
{
    UnwatchStopSignals();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    g_wakeRead = fds[0];
    g_wakeWrite.store(fds[1]);
    g_onStop = std::move(onStop);
    if (!WatchFd(g_wakeRead, FdRead, OnWakeReadable)) {
        UnwatchStopSignals();
        return false;
    }
    struct sigaction sa{};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigset_t unblock;
    sigemptyset(&unblock);
    for (int sig : kStopSignals) {
        ::sigaction(sig, &sa, nullptr);
        sigaddset(&unblock, sig);
    }
    ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    return true;
}

void UnwatchStopSignals()
{
    struct sigaction sa{};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    // With a watch in place, the default action comes back before the pipe is closed; from then on
    // SIGTERM or SIGINT ends the process again.
    if (g_wakeRead >= 0) {
        for (int sig : kStopSignals)
            ::sigaction(sig, &sa, nullptr);
    }
    const int w = g_wakeWrite.exchange(-1);
    if (w >= 0)
        ::close(w);
    if (g_wakeRead >= 0) {
        UnwatchFd(g_wakeRead);
        ::close(g_wakeRead);
    }
    g_wakeRead = -1;
    g_onStop = nullptr;
}

// Applies to the whole process: a write to a closed pipe or socket then fails with EPIPE instead
// of ending it. Children of Process::Start get the default action back.
void IgnoreBrokenPipeSignal()
{
    struct sigaction sa{};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
}

bool NotifyServiceManager(std::string_view state)
{
    const char* env = std::getenv("NOTIFY_SOCKET");
    if (env == nullptr || (env[0] != '/' && env[0] != '@'))
        return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::size_t len = std::strlen(env);
    if (len >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, env, len);
    // For "/run/x" the length is 2 + 6 + 1 = 9, closing zero included; for "@x" it is 2 + 2 = 4,
    // because in an abstract name each counted byte is part of the name.
    socklen_t addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
    if (env[0] == '@')
        addr.sun_path[0] = '\0';   // abstract name: no trailing zero counted
    else
        ++addrLen;
    const int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    const ssize_t n = ::sendto(s, state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                               reinterpret_cast<const sockaddr*>(&addr), addrLen);
    ::close(s);
    return n == static_cast<ssize_t>(state.size());
}

bool ReportServiceState(ServiceState state, unsigned waitHintMs)
{
    switch (state) {
    case ServiceState::StartPending:
        // systemd expects microseconds: 30000 ms becomes 30000000. The 64-bit product keeps hints
        // above 4294967 ms from wrapping.
        return NotifyServiceManager("EXTEND_TIMEOUT_USEC=" + std::to_string(std::uint64_t{waitHintMs} * 1000));
    case ServiceState::Running:
        return NotifyServiceManager("READY=1");
    case ServiceState::StopPending:
        return NotifyServiceManager("STOPPING=1");
    case ServiceState::Stopped:
        break;
    }
    return true;
}

std::string DefaultUnitFolder()
{
    const char* env = std::getenv("QUILLON_UNIT_DIR");
    if (env != nullptr && env[0] != '\0')
        return WithSlash(env);
    return "/etc/systemd/system/";
}

// Strips one ".service" and adds it back at the end, so "web" and "web.service" name the same
// file. Bytes that are not plain become \x and two hex digits: "My App" gives "My\x20App.service".
// '/' and a leading '.' are escaped too, which keeps the file inside its folder.
std::string UnitFileName(std::string_view serviceName)
{
    if (serviceName.empty())
        return {};
    constexpr std::string_view kSuffix = ".service";
    const bool hasSuffix = serviceName.size() > kSuffix.size() &&
                           serviceName.substr(serviceName.size() - kSuffix.size()) == kSuffix;
    if (hasSuffix)
        serviceName.remove_suffix(kSuffix.size());
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < serviceName.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(serviceName[i]);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == ':' || c == '_' || c == '-' || (c == '.' && i > 0);
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out + std::string(kSuffix);
}

std::string MakeUnitText(const ServiceUnit& unit)
{
    std::string t = "[Unit]\nDescription=" + EscapeSpecifiers(unit.name) + "\n";
    for (const std::string& dep : unit.dependencies) {
        const std::string file = EscapeSpecifiers(UnitFileName(dep));
        // Requires alone sets no order, so After is needed as well for the dependency to start
        // first.
        if (!file.empty())
            t += "Requires=" + file + "\nAfter=" + file + "\n";
    }
    t += "After=network.target\n\n[Service]\nType=notify\nNotifyAccess=main\nExecStart=";
    for (std::size_t i = 0; i < unit.command.size(); ++i)
        t += (i > 0 ? " " : "") + QuoteExecWord(unit.command[i]);
    t += "\n";
    if (!unit.workDir.empty())
        t += "WorkingDirectory=" + EscapeSpecifiers(unit.workDir) + "\n";
    if (unit.startType != ServiceStartType::Disabled)
        t += "\n[Install]\nWantedBy=multi-user.target\n";
    return t;
}

bool IsServiceInstalled(const std::string& folder, std::string_view serviceName)
{
    const std::string file = UnitFileName(serviceName);
    struct stat st{};
    return !file.empty() && ::lstat((WithSlash(folder) + file).c_str(), &st) == 0;
}

bool InstallService(const std::string& folder, const ServiceUnit& unit)
{
    const std::string file = UnitFileName(unit.name);
    if (file.empty() || unit.command.empty() || unit.command[0].empty())
        return false;
    const std::string dir = WithSlash(folder);
    if (!AtomicReplace(dir + file, MakeUnitText(unit), true, 0644))
        return false;
    const std::string wants = dir + std::string(kWantsFolder);
    // The old link goes whatever the start type, so a service changed from Automatic to another
    // type no longer starts at boot, and symlink does not meet an existing name.
    const std::string link = wants + file;
    ::unlink(link.c_str());
    if (unit.startType != ServiceStartType::Automatic)
        return true;
    if (::mkdir(wants.c_str(), 0755) != 0 && errno != EEXIST)
        return false;
    return ::symlink(("../" + file).c_str(), link.c_str()) == 0;
}

bool RemoveService(const std::string& folder, std::string_view serviceName)
{
    const std::string file = UnitFileName(serviceName);
    if (file.empty())
        return false;
    // A missing link is no error, since InstallService makes one for Automatic services alone; the
    // result tells whether the unit file itself was removed.
    const std::string dir = WithSlash(folder);
    ::unlink((dir + std::string(kWantsFolder) + file).c_str());
    return ::unlink((dir + file).c_str()) == 0;
}

bool ReloadServiceManager(int timeoutMs)
{
    Process p;
    ProcessOptions o;
    o.in = o.out = o.err = StdStream::Null;
    if (!p.Start({"systemctl", "daemon-reload"}, o))
        return false;
    if (!p.Wait(timeoutMs)) {
        p.Kill();
        return false;
    }
    return p.ExitCode() == 0;
}

std::string ServiceErrorHeadline(std::string_view serviceName, int errorCode)
{
    return std::string(serviceName) + " error: " + std::to_string(errorCode);
}

void LogServiceError(std::string_view serviceName, std::string_view text)
{
    // errno is read before anything else, since building strings or calling syslog may change it.
    // Callers must log before another call that could overwrite it.
    const int err = errno;
    g_lastError.store(err);
    // openlog keeps the pointer; the identity lives as long as the process.
    static std::string ident;
    ident = std::string(serviceName);
    const std::string line = ServiceErrorHeadline(serviceName, err) + ": " + std::string(text);
    ::openlog(ident.c_str(), LOG_PID, LOG_DAEMON);
    ::syslog(LOG_ERR, "%s", line.c_str());
    ::closelog();
}

int ServiceLastError() { return g_lastError.load(); }

}  // namespace plat
