#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <time.h>
#include <unordered_map>
#include <unistd.h>

namespace plat {

namespace {

char FoldAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    return true;
}

// '*' any run, '?' one character, letters compared without case.
bool MatchNoCase(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0, starP = std::string_view::npos, starT = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starT = t;
        } else if (p < pattern.size() && (pattern[p] == '?' || FoldAscii(pattern[p]) == FoldAscii(text[t]))) {
            ++p;
            ++t;
        } else if (starP != std::string_view::npos) {
            p = starP + 1;
            t = ++starT;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

std::string DirOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A symlinked file is replaced at its target, so the link keeps working.
std::string ReplaceTarget(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char resolved[PATH_MAX];
        if (::realpath(path.c_str(), resolved) != nullptr) return resolved;
    }
    return path;
}

std::string BaseOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
    if (dir.empty()) return std::string(name);
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    std::string out(dir);
    if (out.back() != '/') out += '/';
    out += name;
    return out;
}

std::optional<TempFile> MakeTempFile(const std::string& dir, std::string_view prefix) {
    std::string pattern = JoinPath(dir.empty() ? "." : dir, std::string(prefix) + "XXXXXX");
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    return TempFile{pattern, fd};
}

bool SyncFile(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

bool SyncPath(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = SyncFile(fd);
    ::close(fd);
    return ok;
}

namespace {
bool SyncDirNow(const std::string& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = SyncFile(fd);
    ::close(fd);
    return ok;
}

// Group commit: a directory fsync that starts after a caller's changes covers them, so
// callers that arrive while one runs wait for the next and share it.
struct DirSyncState {
    std::mutex m;
    std::condition_variable done;
    bool running = false;
    std::uint64_t started = 0;
    std::uint64_t finished = 0;
    bool lastOk = false;
};

constexpr std::size_t kDirSyncStates = 1024;   // idle entries are dropped beyond this

// One state per directory, whatever trailing slashes its callers write ("q/" and "q" share syncs).
std::shared_ptr<DirSyncState> DirSyncFor(std::string_view dir) {
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    static std::mutex mapMutex;
    static std::unordered_map<std::string, std::shared_ptr<DirSyncState>> states;
    std::lock_guard lock(mapMutex);
    const std::string key(dir);
    if (auto found = states.find(key); found != states.end()) return found->second;
    if (states.size() > kDirSyncStates) {
        for (auto it = states.begin(); it != states.end();) {
            if (it->second.use_count() == 1) it = states.erase(it);
            else ++it;
        }
    }
    return states.emplace(key, std::make_shared<DirSyncState>()).first->second;
}
}  // namespace

bool SyncDir(const std::string& dir) {
    const auto state = DirSyncFor(dir);
    std::unique_lock lock(state->m);
    const std::uint64_t wanted = state->started + 1;   // the first sync to start from now on
    for (;;) {
        if (state->finished >= wanted) return state->lastOk;
        if (!state->running) {
            state->running = true;
            const std::uint64_t mine = ++state->started;
            lock.unlock();
            const bool ok = SyncDirNow(dir);
            lock.lock();
            state->finished = mine;
            state->lastOk = ok;
            state->running = false;
            state->done.notify_all();
            return ok;
        }
        state->done.wait(lock);
    }
}

namespace {
bool ReplaceThroughTemp(const std::string& path, std::string_view content, bool sync, bool syncDir, unsigned mode,
                        bool keepMode = true) {
    const std::string target = ReplaceTarget(path);
    const std::string dir = DirOf(target);
    auto temp = MakeTempFile(dir, "." + BaseOf(target) + ".tmp");
    if (!temp) return false;

    struct stat old {};
    bool ok = true;
    if (::stat(target.c_str(), &old) == 0) {
        // Keep the replaced file's mode (unless told otherwise) and owner (the owner only changes back when we may).
        ok = ::fchmod(temp->fd, keepMode ? old.st_mode & 07777 : static_cast<mode_t>(mode & 07777)) == 0;
        if (ok && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
            if (::fchown(temp->fd, old.st_uid, old.st_gid) != 0) { /* not ours to give away */ }
        }
    } else {
        ok = ::fchmod(temp->fd, static_cast<mode_t>(mode & 07777)) == 0;
    }
    ok = ok && WriteAll(temp->fd, content) && (!sync || SyncFile(temp->fd));
    ok = (::close(temp->fd) == 0) && ok;
    // The old file stays untouched until the new one is complete on disk.
    ok = ok && ::rename(temp->path.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(temp->path.c_str());
        return false;
    }
    if (sync && syncDir) SyncDir(dir);
    return true;
}
}  // namespace

bool AtomicReplace(const std::string& path, std::string_view content, bool syncDir, unsigned mode, bool keepMode) {
    return ReplaceThroughTemp(path, content, true, syncDir, mode, keepMode);
}

bool ReplaceUnsynced(const std::string& path, std::string_view content, unsigned mode) {
    return ReplaceThroughTemp(path, content, false, false, mode);
}

bool CommitTempFile(const std::string& tempPath, const std::string& path, bool syncDir) {
    int fd = ::open(tempPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = SyncFile(fd);
    ::close(fd);
    const std::string target = ReplaceTarget(path);
    if (!ok || ::rename(tempPath.c_str(), target.c_str()) != 0) return false;
    if (syncDir) SyncDir(DirOf(target));
    return true;
}

int OpenNoFollow(const std::string& path, int flags, unsigned mode) {
    int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool ReplaceNoFollow(const std::string& path, std::string_view content, bool sync, unsigned mode) {
    auto temp = MakeTempFile(DirOf(path), "." + BaseOf(path) + ".tmp");
    if (!temp) return false;
    bool ok = ::fchmod(temp->fd, static_cast<mode_t>(mode & 07777)) == 0;
    ok = ok && WriteAll(temp->fd, content) && (!sync || SyncFile(temp->fd));
    ok = (::close(temp->fd) == 0) && ok;
    // rename replaces a link itself, never the file it points at.
    ok = ok && ::rename(temp->path.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(temp->path.c_str());
    return ok;
}

bool IsPlainFile(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsPlainDir(const std::string& path) {
    struct stat st {};
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CommitTempFileNew(const std::string& tempPath, const std::string& path, bool syncDir) {
    int fd = ::open(tempPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = SyncFile(fd);
    ::close(fd);
    if (!synced) return false;
    if (::renameat2(AT_FDCWD, tempPath.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL && errno != ENOSYS) return false;
        // No exclusive rename here: a hard link is created only when the name is free.
        if (::link(tempPath.c_str(), path.c_str()) != 0) return false;
        ::unlink(tempPath.c_str());
    }
    if (syncDir) SyncDir(DirOf(path));
    return true;
}

bool RenameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the exclusive rename: a file is linked only when
    // the name is free; a directory is checked first (a race is possible there).
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        if (::link(from.c_str(), to.c_str()) != 0) return false;
        ::unlink(from.c_str());
        return true;
    }
    if (::lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool CreateExclusive(const std::string& path, std::string_view content, unsigned mode, bool sync) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return false;
    bool ok = WriteAll(fd, content);
    if (ok && sync) ok = SyncFile(fd);
    ok = (::close(fd) == 0) && ok;
    if (!ok) ::unlink(path.c_str());
    return ok;
}

std::optional<std::string> ReadFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

bool FileExistsAt(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirExistsAt(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// Listings of the directories FindNoCase had to search, kept while the
// directory stays unchanged: the settings and data files that do not exist
// are looked up for every connection and message, and each miss would list
// the directory again. A listing taken within kFoldRacyNs of the directory's
// last change is not kept (a change in the same clock tick would not show).
constexpr std::size_t kFoldCacheDirs = 64;
constexpr std::size_t kFoldCacheEntriesMax = 4096;   // bigger folders (mailboxes) are listed each time
constexpr long long kFoldRacyNs = 50'000'000;

long long TimeNs(const timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec; }

class FoldedNameCache {
public:
    // The spelling of name's folded match in dir (the lowest in byte order), or nullopt.
    std::optional<std::string> Find(const std::string& dir, std::string_view name) {
        std::string folded(name);
        for (char& c : folded) c = FoldAscii(c);
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
        {
            std::lock_guard lock(mutex_);
            auto it = dirs_.find(dir);
            if (it != dirs_.end() && it->second.Same(st)) {
                it->second.lastUse = ++tick_;
                auto hit = it->second.lowest.find(folded);
                if (hit == it->second.lowest.end()) return std::nullopt;
                return hit->second;
            }
        }
        timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        DIR* d = ::opendir(dir.c_str());
        if (d == nullptr) return std::nullopt;
        Listing listing;
        struct stat before {};
        bool keep = ::fstat(::dirfd(d), &before) == 0;
        listing.SetIdentity(before);
        std::optional<std::string> best;
        while (dirent* e = ::readdir(d)) {
            std::string_view entry(e->d_name);
            if (entry == "." || entry == "..") continue;
            if (EqualNoCase(entry, name) && (!best || entry < std::string_view(*best))) best = std::string(entry);
            if (!keep) continue;
            if (listing.lowest.size() >= kFoldCacheEntriesMax) {
                keep = false;
                listing.lowest.clear();
                continue;
            }
            std::string key(entry);
            for (char& c : key) c = FoldAscii(c);
            auto [it, added] = listing.lowest.try_emplace(std::move(key), entry);
            // Several spellings: the lowest in byte order, so every caller picks the same one.
            if (!added && entry < std::string_view(it->second)) it->second = std::string(entry);
        }
        ::closedir(d);
        const long long started = TimeNs(now);
        keep = keep && listing.mtimeNs < started - kFoldRacyNs && listing.ctimeNs < started - kFoldRacyNs;
        std::lock_guard lock(mutex_);
        if (!keep) {
            dirs_.erase(dir);
            return best;
        }
        if (dirs_.size() >= kFoldCacheDirs && dirs_.find(dir) == dirs_.end()) EvictOldest();
        listing.lastUse = ++tick_;
        dirs_[dir] = std::move(listing);
        return best;
    }

private:
    struct Listing {
        dev_t dev = 0;
        ino_t ino = 0;
        long long mtimeNs = 0, ctimeNs = 0;
        std::unordered_map<std::string, std::string> lowest;   // folded name -> spelling
        unsigned long long lastUse = 0;
        void SetIdentity(const struct stat& st) {
            dev = st.st_dev;
            ino = st.st_ino;
            mtimeNs = TimeNs(st.st_mtim);
            ctimeNs = TimeNs(st.st_ctim);
        }
        bool Same(const struct stat& st) const {
            return dev == st.st_dev && ino == st.st_ino && mtimeNs == TimeNs(st.st_mtim) &&
                   ctimeNs == TimeNs(st.st_ctim);
        }
    };
    void EvictOldest() {
        auto oldest = dirs_.begin();
        for (auto it = dirs_.begin(); it != dirs_.end(); ++it)
            if (it->second.lastUse < oldest->second.lastUse) oldest = it;
        if (oldest != dirs_.end()) dirs_.erase(oldest);
    }

    std::mutex mutex_;
    std::unordered_map<std::string, Listing> dirs_;
    unsigned long long tick_ = 0;
};

FoldedNameCache& FoldedNames() {
    static FoldedNameCache cache;
    return cache;
}

}  // namespace

std::optional<std::string> FindNoCase(const std::string& dir, std::string_view name) {
    if (name.empty()) return std::nullopt;
    // A name with directory parts: only its last component is folded.
    auto slash = name.rfind('/');
    if (slash != std::string_view::npos)
        return FindNoCase(JoinPath(dir, name.substr(0, slash)), name.substr(slash + 1));

    std::string exact = JoinPath(dir, name);
    struct stat st {};
    if (::lstat(exact.c_str(), &st) == 0) return exact;
    std::optional<std::string> spelling = FoldedNames().Find(dir.empty() ? "." : dir, name);
    if (!spelling) return std::nullopt;
    return JoinPath(dir, *spelling);
}

std::string ResolveNoCase(const std::string& path) {
    auto slash = path.rfind('/');
    std::optional<std::string> found;
    if (slash == std::string::npos) {
        found = FindNoCase("", path);
    } else {
        found = FindNoCase(slash == 0 ? "/" : path.substr(0, slash), std::string_view(path).substr(slash + 1));
    }
    return found ? *found : path;
}

DirNames::DirNames(std::string dir) : dir_(std::move(dir)) {
    DIR* d = ::opendir(dir_.empty() ? "." : dir_.c_str());
    if (d == nullptr) return;
    while (dirent* e = ::readdir(d)) {
        std::string_view entry(e->d_name);
        if (entry == "." || entry == "..") continue;
        names_.emplace_back(entry);
        std::string folded(entry);
        for (char& c : folded) c = FoldAscii(c);
        folded_.insert(std::move(folded));
    }
    ::closedir(d);
    std::sort(names_.begin(), names_.end());
}

bool DirNames::Has(std::string_view name) const {
    std::string folded(name);
    for (char& c : folded) c = FoldAscii(c);
    if (folded_.count(folded)) return true;
    struct stat st {};
    return ::lstat(JoinPath(dir_, name).c_str(), &st) == 0;
}

std::vector<std::string> DirNames::Matching(std::string_view pattern) const {
    std::vector<std::string> out;
    for (const auto& n : names_)
        if (MatchNoCase(pattern, n)) out.push_back(n);
    return out;
}

std::vector<std::string> ListNoCase(const std::string& dir, std::string_view pattern) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) return names;
    while (dirent* e = ::readdir(d)) {
        std::string_view entry(e->d_name);
        if (entry == "." || entry == "..") continue;
        if (MatchNoCase(pattern, entry)) names.emplace_back(entry);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace plat
