/*
 * Decides which file a request path may open and answers 200, 403 or 404. ResolveFile first tries
 * ResolveBeneath, which lets the kernel open the path below a root descriptor kept by the thread;
 * when that gives nullopt, it resolves the links itself and compares real paths. ResolveProgram
 * adds a check of the execute bits. Both ways ask IsProtected before they answer 200. Its lists
 * are filled by Protect without a lock, so those calls must be over before workers resolve paths.
 */
#include "webserver/served_paths.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "foundation/helpers.h"
#include "platform/files.h"

namespace qn::web {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> RealPath(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return p.string();
}

// The '/' after the prefix matters: with root "/srv/html", "/srv/html/a" is inside but
// "/srv/html2/a" is not. The root itself is not inside either, and realRoot must come without a
// trailing '/'.
bool IsInside(const std::string& real, const std::string& realRoot) {
    if (realRoot == "/") return true;
    return real.size() > realRoot.size() && real.compare(0, realRoot.size(), realRoot) == 0 &&
           real[realRoot.size()] == '/';
}

// A root seen by this thread: its real path and a descriptor of it, kept as
// long as the shared real path is (no lock on the way of a request).
struct RootSeen {
    std::string key, real;
    int fd = -1;
    std::chrono::steady_clock::time_point until{};
    ~RootSeen() {
        if (fd >= 0) ::close(fd);
    }
};
thread_local RootSeen t_roots[2];
thread_local unsigned t_rootNext = 0;

}  // namespace

void ServedPaths::OpenFile::Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::optional<ServedPaths::Result> ServedPaths::ResolveBeneath(const std::string& root,
                                                               const std::string& relative) const {
    // c_str() below would end at a NUL and open a shorter name than the one checked.
    if (relative.find('\0') != std::string::npos) return std::nullopt;
    // Drops the leading '/' and folds dots: "/sub/../page.html" becomes "page.html", while "/../x"
    // becomes "../x" and is left to the long way by the next line.
    const std::string rel = fs::path(relative).relative_path().lexically_normal().string();
    if (rel.empty() || rel == "." || rel.rfind("..", 0) == 0 || rel.back() == '/') return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    RootSeen* seen = nullptr;
    for (RootSeen& r : t_roots)
        if (r.fd >= 0 && r.key == root && now < r.until) seen = &r;
    if (!seen) {
        std::optional<std::string> real = RealRoot(root);
        if (!real) return std::nullopt;
        seen = &t_roots[t_rootNext++ % 2];
        if (seen->fd >= 0) ::close(seen->fd);
        seen->fd = ::open(real->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        seen->key = root;
        seen->real = *real;
        seen->until = now + std::chrono::milliseconds(kRootKeptMs);
        if (seen->fd < 0) return std::nullopt;
    }
    open_how how{};
    // Never blocks on a planted pipe; a regular file ignores the flag.
    how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    // With these flags a link on the path makes the open fail instead of being followed, so after
    // a success the root plus rel is already the real path.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, seen->fd, rel.c_str(), &how, sizeof how);
    Result r;
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return r;
        return std::nullopt;   // a link on the way, or a kernel without the call: the long way decides
    }
    r.file = OpenFile(static_cast<int>(fd));
    // The descriptor of a pipe or directory closes with r here, and the answer is 404.
    if (::fstat(r.file.Fd(), &r.st) != 0 || !S_ISREG(r.st.st_mode)) return Result{};
    std::string real = (seen->real == "/" ? "" : seen->real) + "/" + rel;
    if (IsProtected(real)) {
        Result refused;
        refused.status = 403;
        return refused;
    }
    r.status = 200;
    r.realPath = std::move(real);
    return r;
}

void ServedPaths::Protect(const std::string& path) {
    // Noted before resolving, since the real path may lose the trailing '/' that marks a folder.
    const bool folder = !path.empty() && path.back() == '/';
    std::optional<std::string> real = RealPath(path);
    std::string p = real ? *real : path;
    if (folder) {
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        folders_.push_back(p);
    } else {
        files_.push_back(p);
    }
}

bool ServedPaths::IsProtected(const std::string& realPath) const {
    const std::string base = plat::BaseOf(realPath);
    if (EqualsNoCase(base, kSessionsFileName) || EqualsNoCase(base, kFileListName)) return true;
    for (const std::string& f : files_)
        if (realPath == f) return true;
    for (const std::string& d : folders_)
        if (realPath == d || IsInside(realPath, d)) return true;
    return false;
}

// The lock is not held while the file system is asked, so a slow disk does not stall other
// threads; two may resolve the same root at once, and the later result stays. A failure is not
// kept, so the next call tries again.
std::optional<std::string> ServedPaths::RealRoot(const std::string& root) const {
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(rootMutex_);
        if (root == rootKey_ && now < rootUntil_) return rootReal_;
    }
    std::optional<std::string> real = RealPath(root);
    if (real) {
        std::lock_guard lock(rootMutex_);
        rootKey_ = root;
        rootReal_ = *real;
        rootUntil_ = now + std::chrono::milliseconds(kRootKeptMs);
    }
    return real;
}

ServedPaths::Result ServedPaths::ResolveFile(const std::string& root, std::string_view decodedPath,
                                             std::string_view defaultFile) const {
    Result r;
    std::string relative(decodedPath);
    if (!relative.empty() && relative.back() == '/') relative += defaultFile;
    if (std::optional<Result> quick = ResolveBeneath(root, relative)) return std::move(*quick);
    std::optional<std::string> realRoot = RealRoot(root);
    if (!realRoot) return r;
    std::string candidate = *realRoot + std::string(decodedPath);
    if (!candidate.empty() && candidate.back() == '/') candidate += defaultFile;
    std::optional<std::string> real = RealPath(candidate);
    // The root itself counts as not found; without this test IsInside would reject it and the
    // answer would be 403.
    if (!real || *real == *realRoot) return r;
    if (!IsInside(*real, *realRoot) || IsProtected(*real)) {
        r.status = 403;
        return r;
    }
    std::error_code ec;
    if (!fs::is_regular_file(*real, ec)) return r;
    r.status = 200;
    r.realPath = *real;
    return r;
}

ServedPaths::Result ServedPaths::ResolveProgram(const std::string& root, std::string_view decodedPath) const {
    Result r = ResolveFile(root, decodedPath, {});
    if (r.status != 200) return r;
    std::error_code ec;
    // One execute bit of owner, group or others is enough; a file whose mode cannot be read is
    // refused too.
    const fs::perms p = fs::status(r.realPath, ec).permissions();
    if (ec || (p & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) == fs::perms::none) {
        r.status = 403;
        r.realPath.clear();
    }
    return r;
}

}  // namespace qn::web
