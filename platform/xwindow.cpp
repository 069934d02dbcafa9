/*
 * Posts messages between windows of different processes over Unix datagram sockets, with a small
 * text file beside each socket that lets others list and find the window. Registration goes
 * through Acquire, which binds the socket, writes the description, creates a helper window and
 * files a shared Entry in two maps guarded by g_mutex. A post to a window of this process takes
 * the entry's queue and the helper window; other posts become one datagram, which OnReadable
 * decodes on the receiving loop. Both paths end in Deliver, which sets the thread-local payload
 * and sender pid around the handler call.
 */
#include "platform/xwindow.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/files.h"
#include "platform/mutex.h"

namespace plat {

namespace {

constexpr std::uint32_t kDatagramMagic = 0x57585131;   // "1QXW"
// Four 4-byte fields (magic, target, msg, payload length) and two 8-byte ones (wParam, lParam): 16
// + 16 = 32. Encode and Decode use these offsets literally, so a new field means changing all
// three.
constexpr std::size_t kHeaderSize = 32;
constexpr std::size_t kMaxDatagram = kHeaderSize + kMaxCrossPayload;
constexpr int kBindAttempts = 16;
constexpr unsigned kDrainMessage = WM_USER + 1;       // private to the drain window
constexpr std::string_view kInfoMagic = "QNXW1";

// Wire form of one posted message; fields in host order (same machine).
struct Datagram {
    std::uint32_t target = 0;
    std::uint32_t msg = 0;
    std::uint64_t wParam = 0;
    std::int64_t lParam = 0;
    std::vector<std::uint8_t> payload;
};

// The payload length sits at offset 12, so a 5-byte payload gives a 37-byte datagram with 5 stored
// there. PostTopLevelMessage has already limited the payload, so the length fits 32 bits.
std::vector<std::uint8_t> Encode(const Datagram& d)
{
    std::vector<std::uint8_t> out(kHeaderSize + d.payload.size());
    const std::uint32_t len = static_cast<std::uint32_t>(d.payload.size());
    std::memcpy(&out[0], &kDatagramMagic, 4);
    std::memcpy(&out[4], &d.target, 4);
    std::memcpy(&out[8], &d.msg, 4);
    std::memcpy(&out[12], &len, 4);
    std::memcpy(&out[16], &d.wParam, 8);
    std::memcpy(&out[24], &d.lParam, 8);
    // With an empty payload the vector ends at the header, and out[kHeaderSize] would index past
    // its end.
    if (len > 0)
        std::memcpy(&out[kHeaderSize], d.payload.data(), len);
    return out;
}

std::optional<Datagram> Decode(const std::uint8_t* p, std::size_t n)
{
    if (n < kHeaderSize)
        return std::nullopt;
    std::uint32_t magic = 0, len = 0;
    Datagram d;
    std::memcpy(&magic, p, 4);
    std::memcpy(&d.target, p + 4, 4);
    std::memcpy(&d.msg, p + 8, 4);
    std::memcpy(&len, p + 12, 4);
    std::memcpy(&d.wParam, p + 16, 8);
    std::memcpy(&d.lParam, p + 24, 8);
    // The size must match exactly: 37 received bytes pass only with a stored length of 5. Both
    // shorter and longer datagrams are refused, so the assign below stays within the n bytes
    // received.
    if (magic != kDatagramMagic || len > kMaxCrossPayload || n != kHeaderSize + len)
        return std::nullopt;
    d.payload.assign(p + kHeaderSize, p + n);
    return d;
}

std::string SocketName(XHWND x) { return std::to_string(x) + ".sock"; }
std::string InfoName(XHWND x) { return std::to_string(x) + ".win"; }

// A Unix socket address for dir/name. sun_path holds 107 characters; a longer
// path goes through /proc/self/fd/<dir descriptor>/name, so any application
// directory works. dirFd is set when such a descriptor was opened.
struct SocketAddress {
    sockaddr_un addr{};
    socklen_t len = 0;
    // The /proc path resolves through this descriptor, so the object must live until bind or
    // connect has returned.
    int dirFd = -1;
    SocketAddress(const SocketAddress&) = delete;
    SocketAddress& operator=(const SocketAddress&) = delete;
    SocketAddress() = default;
    ~SocketAddress() { if (dirFd >= 0) ::close(dirFd); }

    bool Set(const std::string& dir, const std::string& name)
    {
        std::string path = dir + name;
        // The terminating zero must fit too: with the 108-byte sun_path a path of 107 characters
        // is used directly, and one of 108 takes the detour.
        if (path.size() >= sizeof(addr.sun_path)) {
            dirFd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (dirFd < 0)
                return false;
            path = "/proc/self/fd/" + std::to_string(dirFd) + "/" + name;
            if (path.size() >= sizeof(addr.sun_path))
                return false;
        }
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
        return true;
    }
    const sockaddr* Ptr() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

// Unknown covers failures that prove nothing about the owner, such as having no descriptor left
// for the probe. Callers remove files only on Dead, so a local shortage never deletes a live
// window's entry.
enum class Liveness { Alive, Dead, Unknown };

// Whether a socket is bound at dir/name: a datagram connect succeeds only then.
// Dead means nobody will ever read it (missing, or its process has gone).
Liveness Probe(const std::string& dir, const std::string& name)
{
    SocketAddress a;
    if (!a.Set(dir, name))
        return Liveness::Unknown;
    const int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return Liveness::Unknown;
    const int rc = ::connect(s, a.Ptr(), a.len);
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(s);
    if (rc == 0)
        return Liveness::Alive;
    // ECONNREFUSED means the socket file is there but nobody has it bound; ENOENT means there is
    // no file at all.
    return (err == ECONNREFUSED || err == ENOENT) ? Liveness::Dead : Liveness::Unknown;
}

void RemoveEntryFiles(const std::string& dir, XHWND x)
{
    ::unlink((dir + InfoName(x)).c_str());
    ::unlink((dir + SocketName(x)).c_str());
}

XHWND RandomHandle()
{
    std::uint32_t v = 0;
    // The mask keeps handles within 1 to 0x7fffffff. It can also turn a nonzero value into 0,
    // which means "no window", hence the loop. If getrandom fails, the clock mixed with the
    // process id stands in.
    while (v == 0) {
        if (::getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v))
            v = static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                static_cast<std::uint32_t>(::getpid()) << 16;
        v &= 0x7fffffffu;
    }
    return v;
}

// The lengths come before the strings, so a class or title may itself contain newlines or blanks.
// Pid 42, class "Main" and title "Hi" give the lines QNXW1, 42 and "4 2", followed by MainHi.
std::string InfoText(std::string_view className, std::string_view title)
{
    std::string s(kInfoMagic);
    s += '\n' + std::to_string(::getpid()) + '\n' + std::to_string(className.size()) + ' ' +
         std::to_string(title.size()) + '\n';
    s += className;
    s += title;
    return s;
}

std::optional<TopLevelWindowInfo> ParseInfo(XHWND x, const std::string& text)
{
    // "QNXW1\n<pid>\n<class length> <title length>\n<class><title>"
    const std::size_t l1 = text.find('\n');
    if (l1 == std::string::npos || std::string_view(text).substr(0, l1) != kInfoMagic)
        return std::nullopt;
    const std::size_t l2 = text.find('\n', l1 + 1);
    // Without the npos test, l2 + 1 would wrap to 0 and the search would start again at the first
    // line.
    const std::size_t l3 = l2 == std::string::npos ? l2 : text.find('\n', l2 + 1);
    if (l3 == std::string::npos)
        return std::nullopt;
    TopLevelWindowInfo info;
    info.handle = x;
    std::size_t classLen = 0, titleLen = 0;
    // stoi and stoul throw when there are no digits or the number is out of range; a damaged
    // description then counts as none.
    try {
        info.pid = std::stoi(text.substr(l1 + 1, l2 - l1 - 1));
        const std::string lens = text.substr(l2 + 1, l3 - l2 - 1);
        std::size_t used = 0;
        // For "4 2" the first stoul stops at index 1, and the second reads " 2", skipping the
        // blank.
        classLen = std::stoul(lens, &used);
        titleLen = std::stoul(lens.substr(used));
    } catch (...) {
        return std::nullopt;
    }
    const std::size_t body = l3 + 1;
    // Each length is compared with the text size first, so that the sum cannot wrap. In the
    // example MainHi starts at index 13, and 13 + 4 + 2 is the whole text of 19 characters.
    if (classLen > text.size() || titleLen > text.size() || body + classLen + titleLen != text.size())
        return std::nullopt;
    info.className = text.substr(body, classLen);
    info.title = text.substr(body + classLen, titleLen);
    return info;
}

bool ParseHandleName(std::string_view name, std::string_view suffix, XHWND& x)
{
    if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix)
        return false;
    const std::string_view digits = name.substr(0, name.size() - suffix.size());
    // Ten digits are enough for the largest 32-bit handle, 4294967295, and keep the value within a
    // 64-bit unsigned long. A ten-digit number above that limit is refused by the range check
    // below.
    if (digits.size() > 10 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const unsigned long v = std::stoul(std::string(digits));
    if (v == 0 || v > 0xffffffffu)
        return false;
    x = static_cast<XHWND>(v);
    return true;
}

// ---- this process's registered windows ----

struct Pending {
    unsigned msg;
    WPARAM wParam;
    LPARAM lParam;
    // An owned copy, since the poster's span need not outlive its call.
    std::vector<std::uint8_t> payload;
};

struct Entry;

// Hands messages that a window of this process posted to another window of
// this process to the target's loop, one drain message per posted message.
class DrainWindow : public Window {
public:
    explicit DrainWindow(XHWND id) : id_(id) {}
    LRESULT WindowProc(unsigned msg, WPARAM wParam, LPARAM lParam) override;
private:
    // The handle rather than the entry: a drain message that runs after Retire looks it up, finds
    // nothing and does nothing.
    XHWND id_;
};

// One registered window of this process, reachable by its local and its cross-process handle. It
// is shared so that a delivery in progress can go on using it after the handler has released the
// window and Retire has emptied the maps.
struct Entry {
    XHWND id = 0;
    HWND local = 0;
    std::string runDir;
    std::string className;
    std::string title;
    // Registrations not yet released, changed under g_mutex; the entry is retired when it falls to
    // 0.
    int refs = 0;
    // Set to -1 by Retire, which OnReadable checks before it reads again.
    int sock = -1;
    HWND drain = 0;
    std::deque<Pending> localQueue;
};

// Guards both maps and the entries' refs, names and localQueue. It is not recursive and must not
// be held while a window's handler runs, because handlers may post, look up or release and so lock
// it again.
std::mutex g_mutex;
std::map<HWND, std::shared_ptr<Entry>> g_byLocal;
std::map<XHWND, std::shared_ptr<Entry>> g_byId;

// A view of bytes owned by the function that called Deliver, so it is valid only while the handler
// runs.
thread_local std::span<const std::uint8_t> t_payload;
thread_local int t_senderPid = 0;

std::shared_ptr<Entry> FindById(XHWND x)
{
    std::lock_guard lock(g_mutex);
    auto it = g_byId.find(x);
    return it == g_byId.end() ? nullptr : it->second;
}

// Takes the entry out of the tables and the folder. Runs on the window's loop.
void Retire(const std::shared_ptr<Entry>& e)
{
    {
        // The entry leaves the maps first, so that new local posts and lookups miss it before its
        // socket and helper window go.
        std::lock_guard lock(g_mutex);
        g_byLocal.erase(e->local);
        g_byId.erase(e->id);
        e->localQueue.clear();
    }
    ::unlink((e->runDir + InfoName(e->id)).c_str());
    if (e->sock >= 0) {
        // Unwatched before the close, while the number still names this socket; once closed, the
        // number can be given to another file.
        UnwatchFd(e->sock);
        ::close(e->sock);
        e->sock = -1;
    }
    ::unlink((e->runDir + SocketName(e->id)).c_str());
    // This may run inside the helper window's own handler, by way of Deliver. That works because
    // the window was adopted, so its object is deleted only after the handler has returned.
    if (e->drain != 0)
        DestroyWindow(e->drain);
    e->drain = 0;
}

// Calls the window's handler with the payload visible; answers false when the
// window has been destroyed meanwhile (the entry is then retired).
bool Deliver(const std::shared_ptr<Entry>& e, unsigned msg, WPARAM w, LPARAM l,
             std::span<const std::uint8_t> payload, int senderPid)
{
    if (!IsWindow(e->local)) {
        Retire(e);
        return false;
    }
    // Saved and put back because a handler that runs the loop, as a modal dialog does, can cause
    // another delivery inside this one. The outer handler then sees its own payload again.
    const auto savedPayload = t_payload;
    const int savedPid = t_senderPid;
    t_payload = payload;
    t_senderPid = senderPid;
    SendMessage(e->local, msg, w, l);
    t_payload = savedPayload;
    t_senderPid = savedPid;
    return true;
}

LRESULT DrainWindow::WindowProc(unsigned msg, WPARAM wParam, LPARAM lParam)
{
    if (msg != kDrainMessage)
        return Window::WindowProc(msg, wParam, lParam);
    std::shared_ptr<Entry> e = FindById(id_);
    if (!e)
        return 0;
    Pending p;
    {
        std::lock_guard lock(g_mutex);
        // Retire clears the queue, so a drain message can find it empty.
        if (e->localQueue.empty())
            return 0;
        p = std::move(e->localQueue.front());
        e->localQueue.pop_front();
    }
    // The lock is released by now, so the handler can post again. The local p keeps the payload
    // alive during the call.
    Deliver(e, p.msg, p.wParam, p.lParam, p.payload, ::getpid());
    return 0;
}

// Reads every waiting datagram of the entry's socket and delivers it.
void OnReadable(XHWND id)
{
    // The spare byte lets a datagram one byte too long arrive whole and fail in Decode; anything
    // longer is cut and caught by MSG_TRUNC.
    std::vector<std::uint8_t> buf(kMaxDatagram + 1);
    for (;;) {
        // Looked up anew for each datagram, because the previous handler may have released the
        // window and closed the socket.
        std::shared_ptr<Entry> e = FindById(id);
        if (!e || e->sock < 0)
            return;
        iovec iov{buf.data(), buf.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(e->sock, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;   // EAGAIN: drained
        }
        // The pid comes from the credentials the kernel attaches, not from the datagram's own
        // fields. It stays 0 when none are attached.
        int pid = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                ucred cred{};
                std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
                pid = cred.pid;
            }
        }
        if ((mh.msg_flags & MSG_TRUNC) != 0)
            continue;
        std::optional<Datagram> d = Decode(buf.data(), static_cast<std::size_t>(n));
        // The sender checks message numbers too, but in its own process, so the receiver checks
        // again. The target must match the handle this socket was registered under.
        if (!d || d->target != id || IsLoopPrivateMessage(d->msg))
            continue;
        if (!Deliver(e, d->msg, static_cast<WPARAM>(d->wParam), static_cast<LPARAM>(d->lParam), d->payload, pid))
            return;
    }
}

// Binds a fresh socket under a random handle; answers the handle or 0.
XHWND BindNewSocket(const std::string& runDir, int& sockOut)
{
    const int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0)
        return 0;
    // Turned on before bind, so that a datagram reaching the socket by its name already carries
    // the sender's credentials.
    const int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
        const XHWND x = RandomHandle();
        {
            std::lock_guard lock(g_mutex);
            // g_byId is keyed by handle alone, so a handle must be unique in this process even
            // across different runtime folders.
            if (g_byId.count(x) != 0)
                continue;
        }
        SocketAddress a;
        if (!a.Set(runDir, SocketName(x)))
            break;
        if (::bind(s, a.Ptr(), a.len) == 0) {
            sockOut = s;
            return x;
        }
        // Only a taken name is worth trying another handle; other errors end the attempts.
        if (errno != EADDRINUSE)
            break;
        if (Probe(runDir, SocketName(x)) == Liveness::Dead)
            RemoveEntryFiles(runDir, x);   // a dead process's leftover; the next attempt may use any handle
    }
    ::close(s);
    return 0;
}

// Writes a file, so callers pass a copy of the entry, or one not yet in the maps, and do not hold
// g_mutex.
bool WriteInfo(const Entry& e)
{
    return AtomicReplace(e.runDir + InfoName(e.id), InfoText(e.className, e.title), false, 0600);
}

// Handles three cases. A known window without names only gains a reference; a known window with
// names has its description rewritten and then gains one; an unknown window gets a new entry with
// refs at 1. names is empty when the caller wants a handle without touching class and title.
XHWND Acquire(const std::string& appDir, HWND h, std::optional<std::pair<std::string_view, std::string_view>> names)
{
    const std::string runDir = RuntimeFolder(appDir);
    std::shared_ptr<Entry> e;
    {
        std::lock_guard lock(g_mutex);
        auto it = g_byLocal.find(h);
        if (it != g_byLocal.end()) {
            e = it->second;
            // An entry lives in one runtime folder, so it cannot serve a second installation.
            if (e->runDir != runDir)
                return 0;
            if (!names) {
                ++e->refs;
                return e->id;
            }
        }
    }
    if (e) {
        // The strings are copied under the lock so that the file can be written without it.
        Entry copy;
        {
            std::lock_guard lock(g_mutex);
            e->className = std::string(names->first);
            e->title = std::string(names->second);
            copy.runDir = e->runDir;
            copy.id = e->id;
            copy.className = e->className;
            copy.title = e->title;
        }
        if (!WriteInfo(copy))
            return 0;
        std::lock_guard lock(g_mutex);
        ++e->refs;
        return e->id;
    }

    if (h == 0 || !IsWindow(h) || !MakeRuntimeFolder(appDir))
        return 0;
    // Until it is put in the maps at the end, no other thread can reach this entry, so it is
    // filled in without the lock and a failure only has to undo its own files and descriptors.
    e = std::make_shared<Entry>();
    e->local = h;
    e->runDir = runDir;
    e->refs = 1;
    if (names) {
        e->className = std::string(names->first);
        e->title = std::string(names->second);
    }
    e->id = BindNewSocket(runDir, e->sock);
    if (e->id == 0)
        return 0;
    // The socket is bound before the description appears, so an entry that
    // others can see is never taken for a dead one.
    auto drain = std::make_unique<DrainWindow>(e->id);
    const bool ok = WriteInfo(*e) && drain->Create();
    if (ok) {
        e->drain = drain->Handle();
        AdoptWindow(std::move(drain));
    }
    const XHWND id = e->id;
    // Datagrams that arrived since the bind have waited in the socket, and level-triggered
    // readiness reports them now. The callback captures the handle, not the entry, so it does not
    // keep a retired entry alive.
    if (!ok || !WatchFd(e->sock, FdRead, [id](unsigned) { OnReadable(id); })) {
        ::unlink((runDir + InfoName(id)).c_str());
        ::close(e->sock);
        ::unlink((runDir + SocketName(id)).c_str());
        if (e->drain != 0)
            DestroyWindow(e->drain);
        return 0;
    }
    std::lock_guard lock(g_mutex);
    g_byLocal[h] = e;
    g_byId[id] = e;
    return id;
}

bool SendDatagram(const std::string& runDir, XHWND x, const std::vector<std::uint8_t>& bytes, int waitMs)
{
    SocketAddress a;
    if (!a.Set(runDir, SocketName(x)))
        return false;
    const int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    if (::connect(s, a.Ptr(), a.len) != 0) {
        const int err = errno;
        ::close(s);
        // The receiver has gone, so its files are removed here instead of waiting for the next
        // enumeration.
        if (err == ECONNREFUSED || err == ENOENT)
            RemoveEntryFiles(runDir, x);
        return false;
    }
    // The deadline is fixed once, so repeated waits share it: with waitMs 250 and a first poll of
    // 100 ms, about 150 ms remain. A waitMs of 0 or less means one try without waiting for room.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(waitMs, 0));
    bool sent = false;
    for (;;) {
        if (::send(s, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
            sent = true;
            break;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            break;
        // A connected datagram socket polls writable once the receiver's queue has room.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        // The result of poll is not needed: the loop tries to send again, and the deadline ends it
        // if there is still no room.
        pollfd p{s, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left));
    }
    ::close(s);
    return sent;
}

}  // namespace

XHWND RegisterTopLevelWindow(const std::string& appDir, HWND h, std::string_view className, std::string_view title)
{
    return Acquire(appDir, h, std::make_pair(className, title));
}

XHWND AcquireCrossHandle(const std::string& appDir, HWND h)
{
    return Acquire(appDir, h, std::nullopt);
}

bool ReleaseCrossHandle(HWND h)
{
    std::shared_ptr<Entry> e;
    {
        std::lock_guard lock(g_mutex);
        auto it = g_byLocal.find(h);
        if (it == g_byLocal.end())
            return false;
        e = it->second;
        // With two registrations the first release goes from 2 to 1 and leaves the window listed;
        // the second reaches 0 and retires it. Retire locks g_mutex itself, so it is called after
        // this block has ended.
        if (--e->refs > 0)
            return true;
    }
    Retire(e);
    return true;
}

bool SetTopLevelTitle(HWND h, std::string_view title)
{
    Entry copy;
    {
        std::lock_guard lock(g_mutex);
        auto it = g_byLocal.find(h);
        if (it == g_byLocal.end())
            return false;
        it->second->title = std::string(title);
        copy.runDir = it->second->runDir;
        copy.id = it->second->id;
        copy.className = it->second->className;
        copy.title = it->second->title;
    }
    return WriteInfo(copy);
}

XHWND CrossHandleOf(HWND h)
{
    std::lock_guard lock(g_mutex);
    auto it = g_byLocal.find(h);
    return it == g_byLocal.end() ? 0 : it->second->id;
}

HWND LocalWindowOf(XHWND x)
{
    std::lock_guard lock(g_mutex);
    auto it = g_byId.find(x);
    return it == g_byId.end() ? 0 : it->second->local;
}

std::vector<TopLevelWindowInfo> EnumTopLevelWindows(const std::string& appDir)
{
    const std::string runDir = RuntimeFolder(appDir);
    std::vector<TopLevelWindowInfo> out;
    // Names are collected first and probed afterwards, so files are not removed while the folder
    // is still being read.
    std::vector<XHWND> described, sockets;
    if (DIR* d = ::opendir(runDir.c_str())) {
        while (dirent* de = ::readdir(d)) {
            XHWND x = 0;
            if (ParseHandleName(de->d_name, ".win", x))
                described.push_back(x);
            else if (ParseHandleName(de->d_name, ".sock", x))
                sockets.push_back(x);
        }
        ::closedir(d);
    }
    for (XHWND x : described) {
        // A window in this process's own table is taken as alive without a probe.
        const bool local = LocalWindowOf(x) != 0;
        const Liveness live = local ? Liveness::Alive : Probe(runDir, SocketName(x));
        if (live == Liveness::Dead) {
            RemoveEntryFiles(runDir, x);
            continue;
        }
        // When the probe was inconclusive the window is left out, but its files stay.
        if (live != Liveness::Alive)
            continue;
        const std::optional<std::string> text = ReadFile(runDir + InfoName(x));
        // The window may have been released between the listing and this read.
        if (!text)
            continue;
        if (std::optional<TopLevelWindowInfo> info = ParseInfo(x, *text))
            out.push_back(std::move(*info));
    }
    // Sockets without a description: a registration under way (alive) or a
    // process that died before describing its window (dead).
    for (XHWND x : sockets) {
        if (std::find(described.begin(), described.end(), x) == described.end() &&
            Probe(runDir, SocketName(x)) == Liveness::Dead)
            ::unlink((runDir + SocketName(x)).c_str());
    }
    // readdir gives no fixed order; sorting makes FindTopLevelWindow pick the matching window with
    // the lowest handle.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.handle < b.handle; });
    return out;
}

XHWND FindTopLevelWindow(const std::string& appDir, std::string_view className, std::string_view titlePrefix)
{
    for (const TopLevelWindowInfo& w : EnumTopLevelWindows(appDir)) {
        // substr stops at the end of the title, so a title shorter than the prefix compares
        // unequal instead of failing. An empty prefix matches any title.
        if (w.className == className && std::string_view(w.title).substr(0, titlePrefix.size()) == titlePrefix)
            return w.handle;
    }
    return 0;
}

bool IsTopLevelWindow(const std::string& appDir, XHWND x)
{
    if (x == 0)
        return false;
    const std::string runDir = RuntimeFolder(appDir);
    if (std::shared_ptr<Entry> e = FindById(x))
        return e->runDir == runDir && IsWindow(e->local);
    const Liveness live = Probe(runDir, SocketName(x));
    if (live == Liveness::Dead)
        RemoveEntryFiles(runDir, x);
    // A bound socket alone is not enough: during registration the socket exists before the
    // description, and such a window does not count yet.
    return live == Liveness::Alive && FileExistsAt(runDir + InfoName(x));
}

bool IsLoopPrivateMessage(unsigned msg)
{
    // WM_CLOSE is not in the list, so another process can post it; a window that keeps the default
    // WindowProc is then destroyed.
    switch (msg) {
    case WM_NULL:
    case WM_CREATE:
    case WM_DESTROY:
    case WM_QUIT:
    case WM_TIMER:
    case WM_SOCKETNOTIFY:
        return true;
    default:
        return false;
    }
}

bool PostTopLevelMessage(const std::string& appDir, XHWND x, unsigned msg, WPARAM wParam, LPARAM lParam,
                         std::span<const std::uint8_t> payload, int waitMs)
{
    if (x == 0 || payload.size() > kMaxCrossPayload || IsLoopPrivateMessage(msg))
        return false;
    const std::string runDir = RuntimeFolder(appDir);
    {
        std::lock_guard lock(g_mutex);
        auto it = g_byId.find(x);
        // If the handle is registered here under another folder, the post goes by the socket of
        // the folder asked for.
        if (it != g_byId.end() && it->second->runDir == runDir) {
            Entry& e = *it->second;
            // The lock is held from the push through the post, so pop_back takes back this very
            // message and not one from another thread. waitMs plays no part here, as this queue
            // has no size limit.
            e.localQueue.push_back(Pending{msg, wParam, lParam, {payload.begin(), payload.end()}});
            if (PostMessage(e.drain, kDrainMessage))
                return true;
            e.localQueue.pop_back();
            return false;
        }
    }
    Datagram d;
    d.target = x;
    d.msg = msg;
    d.wParam = static_cast<std::uint64_t>(wParam);
    d.lParam = static_cast<std::int64_t>(lParam);
    d.payload.assign(payload.begin(), payload.end());
    return SendDatagram(runDir, x, Encode(d), waitMs);
}

// A handler that needs the bytes after it returns must copy them, since the span does not own
// them.
std::span<const std::uint8_t> CurrentCrossPayload() { return t_payload; }

int CurrentCrossSenderPid() { return t_senderPid; }

}  // namespace plat
