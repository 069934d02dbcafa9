#include "platform/files.h"
#include "platform/files_written.h"

#include "platform/window.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <set>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <time.h>
#include <unordered_map>
#include <unistd.h>

namespace plat {

namespace {

char FoldAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string FoldedAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = FoldAscii(c);
    return out;
}

FoldedName::FoldedName(std::string_view name) {
    if (name.size() <= sizeof small_) {
        for (std::size_t i = 0; i < name.size(); ++i) small_[i] = FoldAscii(name[i]);
        view_ = std::string_view(small_, name.size());
    } else {
        long_ = FoldedAscii(name);
        view_ = long_;
    }
}

bool EqualNoCaseAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    return true;
}

namespace {

// '*' any run, '?' one character, letters compared without case.
bool MatchNoCase(std::string_view pattern, std::string_view text) {
    // "*.EXT", the usual pattern, is a look at the name's end.
    if (pattern.size() > 1 && pattern[0] == '*' && pattern.find_first_of("*?", 1) == std::string_view::npos) {
        const std::string_view tail = pattern.substr(1);
        if (text.size() < tail.size()) return false;
        const std::string_view end = text.substr(text.size() - tail.size());
        for (std::size_t i = 0; i < tail.size(); ++i)
            if (FoldAscii(tail[i]) != FoldAscii(end[i])) return false;
        return true;
    }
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

// A symlinked file is replaced at its target, so the link keeps working.
std::string ReplaceTarget(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char resolved[PATH_MAX];
        if (::realpath(path.c_str(), resolved) != nullptr) return resolved;
    }
    return path;
}

// One spelling per directory: no trailing '/', "." for the current one.
std::string_view DirKey(std::string_view dir) {
    if (dir.empty()) return ".";
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    return dir;
}

// Listings of directories kept current by inotify, for loop turns (see
// TrustListingPerTurn). A watch is added before its directory is listed, and
// the events read later are applied on top of the listing in order: an entry
// changed during the listing ends in the state its last event says.
constexpr std::size_t kListedDirsMax = 64;
constexpr std::size_t kListedEntriesMax = 4096;   // bigger folders are looked up on the disk
constexpr std::size_t kStampedNamesMax = 512;
constexpr std::size_t kTrustedDirsMax = 256;
constexpr long long kTooBigRetryNs = 1'000'000'000;
constexpr unsigned kEntryEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr unsigned kContentEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB;

// The loop turn in which this thread last read the watch's news.
thread_local unsigned long long t_readTurn = 0;

// Moves with every change the listings learn of in a trusted directory (news
// read, a change announced): see ListingNewsCount.
std::atomic<std::uint64_t> g_listingNews{0};

class TurnListings {
public:
    void Trust(const std::string& dir) {
        g_listingNews.fetch_add(1, std::memory_order_relaxed);
        std::lock_guard lock(mutex_);
        if (trusted_.size() >= kTrustedDirsMax) trusted_.clear();
        trusted_.emplace(DirKey(dir));
    }

    void NoteChanged(std::string_view path) {
        while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
        const auto slash = path.rfind('/');
        const std::string_view key = DirKey(slash == std::string_view::npos ? "." : path.substr(0, slash == 0 ? 1 : slash));
        std::lock_guard lock(mutex_);
        if (auto it = byPath_.find(key); it != byPath_.end()) it->second->ownChange = true;
        // Only the listings of trusted directories answer for their files' content.
        if (trusted_.count(key)) g_listingNews.fetch_add(1, std::memory_order_relaxed);
    }

    std::optional<std::uint64_t> FreshNews() {
        const unsigned long long turn = CurrentLoopTurn();
        if (turn == 0) return std::nullopt;
        // Read already in this turn (so the watch is open, and stays so).
        if (t_readTurn == turn) return g_listingNews.load(std::memory_order_acquire);
        std::lock_guard lock(mutex_);
        if (fd_ < 0) return std::nullopt;   // never opened: no listing has answered yet
        if (t_readTurn != turn) {
            ReadNews();
            t_readTurn = turn;
        }
        return g_listingNews.load(std::memory_order_acquire);
    }

    std::optional<ListedName> LookUp(const std::string& dir, std::string_view name, bool wantStamp) {
        if (name.empty()) return std::nullopt;
        return WithListing<std::optional<ListedName>>(dir, true, [&](Dir& d, std::string_view key) {
            ListedName out;
            const FoldedName foldedName(name);
            const std::string_view folded = foldedName.View();
            if (d.types.count(name)) {
                out.present = true;
                out.spelling = std::string(name);
            } else if (const std::string* first = FirstSpelling(d, folded)) {
                out.present = true;
                out.spelling = *first;
            }
            if (wantStamp) {
                auto it = d.stamps.find(folded);
                if (it == d.stamps.end()) {
                    if (d.stamps.size() >= kStampedNamesMax) d.stamps.clear();
                    it = d.stamps.emplace(folded, ++stamp_).first;
                }
                out.stamp = it->second;
            }
            if (out.present) out.plainFile = TypeOf(d, key, out.spelling) == DT_REG;
            return out;
        });
    }

    // DT_* of the exact name in a trusted directory, -1 when absent; nullopt: ask the disk.
    std::optional<int> ExactType(std::string_view dir, std::string_view name) {
        if (name.empty() || name == "." || name == "..") return std::nullopt;
        return WithListing<std::optional<int>>(dir, true,
                                               [&](Dir& d, std::string_view key) { return TypeOf(d, key, name); });
    }

    std::optional<bool> HasAny(const std::string& dir, std::initializer_list<std::string_view> names, DirId* id) {
        return WithListing<std::optional<bool>>(dir, false, [&](Dir& d, std::string_view) {
            if (id) *id = d.id;
            for (const auto& n : names)
                if (FirstSpelling(d, FoldedName(n).View())) return true;
            return false;
        });
    }

    std::optional<std::vector<std::string>> Matching(const std::string& dir, std::string_view pattern) {
        return WithListing<std::optional<std::vector<std::string>>>(dir, false, [&](Dir& d, std::string_view) {
            std::vector<std::string> out;
            for (const auto& [name, type] : d.types)
                if (MatchNoCase(pattern, name)) out.push_back(name);
            return out;
        });
    }

private:
    using Spellings = std::set<std::string, std::less<>>;
    struct Dir {
        int wd = -1;
        bool content = false;     // content events watched too (trusted directories)
        bool ownChange = false;   // this process changed an entry since the news were last read
        bool listed = false;
        long long tooBigAt = -1;  // when a listing last found too many entries
        DirId id;
        unsigned long long lastUse = 0;
        std::vector<std::string> keys;   // spellings of the directory that reach it
        std::unordered_map<std::string, unsigned char, ViewHash, std::equal_to<>> types;   // name -> DT_*
        // folded -> the names with capitals that fold to it (a name without
        // any is its own folded form, found in types: most queue and mail
        // files, which come and go with every message)
        std::unordered_map<std::string, Spellings, ViewHash, std::equal_to<>> byFolded;
        std::unordered_map<std::string, std::uint64_t, ViewHash, std::equal_to<>> stamps;   // folded -> stamp
    };

    // Runs use(the directory's kept listing, its key) under the lock when the
    // listing is current this loop turn (trusted: only a directory watched for
    // content); nullopt otherwise, which means: ask the disk.
    template <class Answer, class Use>
    Answer WithListing(std::string_view dir, bool trusted, Use&& use) {
        const unsigned long long turn = CurrentLoopTurn();
        if (turn == 0) return Answer{};
        const std::string_view key = DirKey(dir);
        std::lock_guard lock(mutex_);
        if (trusted && !trusted_.count(key)) return Answer{};
        Dir* d = Ready(key, trusted, turn);
        if (d == nullptr) return Answer{};
        return use(*d, key);
    }

    // The listing of key, current as of this turn's news, or nullptr (ask the disk).
    Dir* Ready(std::string_view key, bool content, unsigned long long turn) {
        if (fd_ == -2) fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0) return nullptr;
        auto found = byPath_.find(key);
        if (t_readTurn != turn || (found != byPath_.end() && found->second->ownChange)) {
            ReadNews();
            t_readTurn = turn;
            found = byPath_.find(key);
        }
        // Held by the maps (under the lock): no count of its own is taken on the way.
        std::shared_ptr<Dir> added;
        Dir* d = found != byPath_.end() ? found->second.get() : (added = AddWatch(key, content)).get();
        if (d == nullptr) return nullptr;
        if (content && !d->content) {
            if (::inotify_add_watch(fd_, std::string(key).c_str(), kEntryEvents | kContentEvents | IN_MASK_ADD) != d->wd) {
                const std::shared_ptr<Dir> dropped = byWd_.at(d->wd);   // outlives its removal from the maps
                Drop(dropped, true);
                return nullptr;
            }
            d->content = true;
        }
        d->lastUse = ++useTick_;
        if (!d->listed && !List(*d, key)) return nullptr;
        return d;
    }

    std::shared_ptr<Dir> AddWatch(std::string_view keyView, bool content) {
        const std::string key(keyView);
        if (byPath_.size() >= kListedDirsMax) EvictOldest();
        const int wd = ::inotify_add_watch(fd_, key.c_str(), kEntryEvents | (content ? kContentEvents : 0) | IN_MASK_ADD);
        if (wd < 0) return nullptr;
        if (auto same = byWd_.find(wd); same != byWd_.end()) {
            // The same directory under another spelling shares the listing.
            same->second->keys.push_back(key);
            byPath_[key] = same->second;
            return same->second;
        }
        auto d = std::make_shared<Dir>();
        d->wd = wd;
        d->content = content;
        d->keys.push_back(key);
        byWd_[wd] = d;
        byPath_[key] = d;
        return d;
    }

    bool List(Dir& d, std::string_view keyView) {
        const std::string key(keyView);
        if (d.tooBigAt >= 0 && MonotonicNs() - d.tooBigAt < kTooBigRetryNs) return false;
        DIR* dd = ::opendir(key.c_str());
        if (dd == nullptr) return false;
        Forget(d);
        struct stat st {};
        if (::fstat(::dirfd(dd), &st) == 0) d.id = DirId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
        bool ok = true;
        while (dirent* e = ::readdir(dd)) {
            std::string_view entry(e->d_name);
            if (entry == "." || entry == "..") continue;
            if (d.types.size() >= kListedEntriesMax) {
                ok = false;
                break;
            }
            Add(d, entry, e->d_type);
        }
        ::closedir(dd);
        if (!ok) {
            Forget(d);
            d.tooBigAt = MonotonicNs();
            return false;
        }
        d.tooBigAt = -1;
        d.listed = true;
        return true;
    }

    static bool HasCapital(std::string_view name) {
        return std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    }
    // The first spelling, in byte order, of the names that fold to folded;
    // nullptr when none. Capitals sort before small letters.
    static const std::string* FirstSpelling(const Dir& d, std::string_view folded) {
        if (auto f = d.byFolded.find(folded); f != d.byFolded.end() && !f->second.empty()) return &*f->second.begin();
        if (auto t = d.types.find(folded); t != d.types.end()) return &t->first;
        return nullptr;
    }

    static void Forget(Dir& d) {
        d.listed = false;
        d.types.clear();
        d.byFolded.clear();
    }
    static void Add(Dir& d, std::string_view name, unsigned char type) {
        if (auto t = d.types.find(name); t != d.types.end()) t->second = type;
        else d.types.emplace(name, type);
        if (!HasCapital(name)) return;
        const FoldedName folded(name);
        auto f = d.byFolded.find(folded.View());
        if (f == d.byFolded.end()) f = d.byFolded.emplace(folded.View(), Spellings{}).first;
        if (f->second.find(name) == f->second.end()) f->second.emplace(name);
    }
    static void Remove(Dir& d, std::string_view name) {
        if (auto t = d.types.find(name); t != d.types.end()) d.types.erase(t);
        if (!HasCapital(name)) return;
        if (auto f = d.byFolded.find(FoldedName(name).View()); f != d.byFolded.end()) {
            if (auto e = f->second.find(name); e != f->second.end()) f->second.erase(e);
            if (f->second.empty()) d.byFolded.erase(f);
        }
    }

    // A name that came through an event has no known type until asked.
    static int TypeOf(Dir& d, std::string_view key, std::string_view name) {
        auto it = d.types.find(name);
        if (it == d.types.end()) return -1;
        if (it->second == DT_UNKNOWN) {
            struct stat st {};
            if (::lstat(JoinPath(key, name).c_str(), &st) != 0) return DT_UNKNOWN;
            it->second = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
        }
        return it->second;
    }

    void ReadNews() {
        for (auto& [wd, d] : byWd_) d->ownChange = false;
        alignas(inotify_event) char buf[16384];
        for (;;) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            for (char* p = buf; p < buf + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(p);
                p += sizeof(inotify_event) + e->len;
                Apply(*e);
            }
            // Room was left for one more event of any size: the queue was empty.
            if (static_cast<std::size_t>(n) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof buf) return;
        }
    }

    void Apply(const inotify_event& e) {
        if (e.mask & IN_Q_OVERFLOW) {
            g_listingNews.fetch_add(1, std::memory_order_relaxed);
            // Events were lost: every listing is taken anew, every stamp moves.
            for (auto& [wd, d] : byWd_) {
                Forget(*d);
                d->stamps.clear();
            }
            return;
        }
        auto it = byWd_.find(e.wd);
        if (it == byWd_.end()) return;
        std::shared_ptr<Dir> d = it->second;
        if (d->content) g_listingNews.fetch_add(1, std::memory_order_relaxed);
        if (e.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
            Drop(d, !(e.mask & IN_IGNORED));
            return;
        }
        if (e.len == 0) return;
        const std::string_view name(e.name);
        if (!d->stamps.empty())
            if (auto s = d->stamps.find(FoldedName(name).View()); s != d->stamps.end()) s->second = ++stamp_;
        if (!d->listed) return;
        if (e.mask & (IN_CREATE | IN_MOVED_TO)) {
            Add(*d, name, (e.mask & IN_ISDIR) ? DT_DIR : DT_UNKNOWN);
            if (d->types.size() > kListedEntriesMax) {
                Forget(*d);
                d->tooBigAt = MonotonicNs();
            }
        } else if (e.mask & (IN_DELETE | IN_MOVED_FROM)) {
            Remove(*d, name);
        } else if (e.mask & IN_ATTRIB) {
            // A changed link count or mode: the entry's type is asked again.
            if (auto t = d->types.find(name); t != d->types.end() && t->second != DT_DIR) t->second = DT_UNKNOWN;
        }
    }

    void Drop(const std::shared_ptr<Dir>& d, bool removeWatch) {
        if (d->content) g_listingNews.fetch_add(1, std::memory_order_relaxed);
        if (removeWatch) ::inotify_rm_watch(fd_, d->wd);
        byWd_.erase(d->wd);
        for (const auto& k : d->keys) byPath_.erase(k);
    }

    void EvictOldest() {
        std::shared_ptr<Dir> oldest;
        for (auto& [wd, d] : byWd_)
            if (!oldest || d->lastUse < oldest->lastUse) oldest = d;
        if (oldest) Drop(oldest, true);
    }

    std::mutex mutex_;
    int fd_ = -2;   // -2: not opened yet; -1: inotify is not available
    std::unordered_map<std::string, std::shared_ptr<Dir>, ViewHash, std::equal_to<>> byPath_;
    std::unordered_map<int, std::shared_ptr<Dir>> byWd_;
    std::unordered_set<std::string, ViewHash, std::equal_to<>> trusted_;
    std::uint64_t stamp_ = 0;
    unsigned long long useTick_ = 0;
};

TurnListings& Listings() {
    static TurnListings listings;
    return listings;
}

}  // namespace

void TrustListingPerTurn(const std::string& dir) { Listings().Trust(dir); }
void NoteEntryChanged(const std::string& path) { Listings().NoteChanged(path); }

std::uint64_t ListingNewsCount() { return g_listingNews.load(std::memory_order_acquire); }

std::optional<std::uint64_t> FreshListingNews() { return Listings().FreshNews(); }

std::optional<ListedName> LookUpListed(const std::string& dir, std::string_view name) {
    return Listings().LookUp(dir, name, true);
}

std::optional<bool> ListedHasAnyNoCase(const std::string& dir, std::initializer_list<std::string_view> names, DirId* id) {
    return Listings().HasAny(dir, names, id);
}

std::optional<std::vector<std::string>> ListedMatchingNoCase(const std::string& dir, std::string_view pattern) {
    return Listings().Matching(dir, pattern);
}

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

long long TimeNs(const timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec; }

long long RealtimeNs() {
    timespec t {};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return TimeNs(t);
}

long long MonotonicNs() {
    timespec t {};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return TimeNs(t);
}

std::string DirOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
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
    NoteEntryChanged(pattern);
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
    std::uint64_t lastFailed = 0;   // the latest sync that failed (0: none)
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
        // Syncs run one at a time, so the one numbered wanted covered this
        // call; a later failure also counts (never a success taken for it).
        if (state->finished >= wanted) return state->lastFailed < wanted;
        if (!state->running) {
            state->running = true;
            const std::uint64_t mine = ++state->started;
            lock.unlock();
            const bool ok = SyncDirNow(dir);
            lock.lock();
            state->finished = mine;
            if (!ok) state->lastFailed = mine;
            state->running = false;
            state->done.notify_all();
            return ok;
        }
        state->done.wait(lock);
    }
}

std::uint64_t DirSyncMark(const std::string& dir) {
    const auto state = DirSyncFor(dir);
    std::lock_guard lock(state->m);
    return state->started + 1;
}

std::optional<bool> DirSyncedSince(const std::string& dir, std::uint64_t mark) {
    const auto state = DirSyncFor(dir);
    std::lock_guard lock(state->m);
    if (state->finished < mark) return std::nullopt;
    return state->lastFailed < mark;
}

namespace {
std::mutex& FaultLock() {
    static std::mutex m;
    return m;
}
std::function<bool(const std::string&)>& Fault() {
    static std::function<bool(const std::string&)> f;
    return f;
}
bool FaultFor(const std::string& path) {
    std::lock_guard lock(FaultLock());
    return Fault() && Fault()(path);
}

bool ReplaceThroughTemp(const std::string& path, std::string_view content, bool sync, bool syncDir, unsigned mode,
                        bool keepMode = true) {
    const std::string target = ReplaceTarget(path);
    if (FaultFor(target)) {
        errno = ENOSPC;
        return false;
    }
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
    NoteEntryChanged(target);
    if (!ok) {
        ::unlink(temp->path.c_str());
        return false;
    }
    if (sync && syncDir) SyncDir(dir);
    return true;
}
}  // namespace

void SetReplaceFault(std::function<bool(const std::string& path)> fails) {
    std::lock_guard lock(FaultLock());
    Fault() = std::move(fails);
}

bool AtomicReplace(const std::string& path, std::string_view content, bool syncDir, unsigned mode, bool keepMode) {
    return ReplaceThroughTemp(path, content, true, syncDir, mode, keepMode);
}

bool ReplaceUnsynced(const std::string& path, std::string_view content, unsigned mode, bool keepMode) {
    return ReplaceThroughTemp(path, content, false, false, mode, keepMode);
}

bool CommitTempFile(const std::string& tempPath, const std::string& path, bool syncDir) {
    int fd = ::open(tempPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = SyncFile(fd);
    ::close(fd);
    const std::string target = ReplaceTarget(path);
    if (!ok || ::rename(tempPath.c_str(), target.c_str()) != 0) return false;
    NoteEntryChanged(target);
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
    NoteEntryChanged(path);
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

bool IsLinkAt(const std::string& path) {
    struct stat st {};
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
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
    NoteEntryChanged(path);
    if (syncDir) SyncDir(DirOf(path));
    return true;
}

namespace {
bool RenameNoReplaceNow(const std::string& from, const std::string& to) {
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
}  // namespace

bool RenameNoReplace(const std::string& from, const std::string& to) {
    const bool ok = RenameNoReplaceNow(from, to);
    const int saved = errno;
    NoteEntryChanged(from);
    NoteEntryChanged(to);
    errno = saved;
    return ok;
}

bool CreateExclusive(const std::string& path, std::string_view content, unsigned mode, bool sync) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return false;
    NoteEntryChanged(path);
    bool ok = WriteAll(fd, content);
    if (ok && sync) ok = SyncFile(fd);
    ok = (::close(fd) == 0) && ok;
    if (!ok) ::unlink(path.c_str());
    return ok;
}

bool WriteParts(int fd, std::initializer_list<std::string_view> parts) {
    for (std::string_view part : parts)
        if (!WriteAll(fd, part)) return false;
    return true;
}

namespace {

// Unnamed files made ahead, per directory, by a thread of their own: making
// a file costs some file systems a search over the inodes freed in the last
// seconds (ext4 without a journal skips them), which would otherwise lie on
// the path of every message. Only directories asked for lately keep any.
class UnnamedFiles {
public:
    static UnnamedFiles& Get() {
        static UnnamedFiles files;
        return files;
    }

    // A file made ahead in dir, or -1 (the caller makes one itself). Asks for
    // more either way.
    int Take(const std::string& dir) {
        if (::getpid() != owner_) return -1;   // a forked child has no maker thread
        std::lock_guard lock(mutex_);
        if (!started_) {
            started_ = true;
            maker_ = std::thread([this] { Main(); });
        }
        auto it = dirs_.find(dir);
        if (it == dirs_.end()) {
            if (dirs_.size() >= kUnnamedDirsMax) return -1;
            it = dirs_.emplace(dir, Dir{}).first;
        }
        Dir& d = it->second;
        d.lastAsked = std::chrono::steady_clock::now();
        const int fd = d.fds.empty() ? -1 : d.fds.back();
        if (fd >= 0) d.fds.pop_back();
        wake_.notify_one();
        return fd;
    }

    ~UnnamedFiles() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        if (maker_.joinable()) maker_.join();
        for (auto& [dir, d] : dirs_)
            for (int fd : d.fds) ::close(fd);
    }

private:
    struct Dir {
        std::vector<int> fds;
        std::chrono::steady_clock::time_point lastAsked;
    };

    void Main() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            // The first directory short of files, dropping those not asked for lately.
            const auto now = std::chrono::steady_clock::now();
            std::string dir;
            for (auto it = dirs_.begin(); it != dirs_.end();) {
                if (now - it->second.lastAsked > kUnnamedIdle) {
                    for (int fd : it->second.fds) ::close(fd);
                    it = dirs_.erase(it);
                    continue;
                }
                if (dir.empty() && it->second.fds.size() < kUnnamedPerDir) dir = it->first;
                ++it;
            }
            if (dir.empty()) {
                wake_.wait_for(lock, kUnnamedIdle);
                continue;
            }
            lock.unlock();
            const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
            lock.lock();
            auto it = dirs_.find(dir);
            if (fd < 0) {
                // Not a place for them (gone, or no unnamed files there): asked again, it starts over.
                if (it != dirs_.end()) {
                    for (int f : it->second.fds) ::close(f);
                    dirs_.erase(it);
                }
                continue;
            }
            if (it == dirs_.end()) ::close(fd);
            else it->second.fds.push_back(fd);
        }
    }

    static constexpr std::size_t kUnnamedPerDir = 8;
    static constexpr std::size_t kUnnamedDirsMax = 16;
    static constexpr auto kUnnamedIdle = std::chrono::seconds(10);

    const pid_t owner_ = ::getpid();
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread maker_;
    bool started_ = false;
    bool stopping_ = false;
    std::unordered_map<std::string, Dir> dirs_;
};

// Files done with, kept per directory for CreateNewFile (see RecycleFile).
class RecycledFiles {
public:
    static RecycledFiles& Get() {
        static RecycledFiles files;
        return files;
    }

    void Keep(const std::string& path) {
        const std::string dir = DirOf(path);
        std::string hidden;
        if (::getpid() == owner_) {   // a forked child only removes
            std::lock_guard lock(mutex_);
            auto it = dirs_.find(dir);
            const bool room = it != dirs_.end() ? it->second.size() < kKeptPerDir : dirs_.size() < kKeptDirsMax;
            if (room) hidden = JoinPath(dir, Prefix() + std::to_string(++serial_));
        }
        if (hidden.empty() || !RenameNoReplaceNow(path, hidden)) {
            ::unlink(path.c_str());
            NoteEntryChanged(path);
            return;
        }
        NoteEntryChanged(path);
        // Emptied only when no one else has it open: a reader that opened it
        // before keeps what it read, as after a removal.
        const int fd = ::open(hidden.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        const bool kept = fd >= 0 && Alone(fd) && ::ftruncate(fd, 0) == 0;
        if (fd >= 0) ::close(fd);
        if (!kept) {
            ::unlink(hidden.c_str());
            return;
        }
        std::lock_guard lock(mutex_);
        dirs_[dir].push_back(hidden);
    }

    // A kept file of path's directory renamed to path, open for writing with
    // exactly mode; -1 with errno EEXIST when path is taken, -1 with errno 0
    // when none is kept.
    int Take(const std::string& path, unsigned mode) {
        const std::string dir = DirOf(path);
        if (::getpid() != owner_) {   // a forked child makes its own
            errno = 0;
            return -1;
        }
        for (;;) {
            std::string hidden;
            {
                std::lock_guard lock(mutex_);
                auto it = dirs_.find(dir);
                if (it == dirs_.end() || it->second.empty()) {
                    errno = 0;
                    return -1;
                }
                hidden = std::move(it->second.front());
                it->second.pop_front();
            }
            const int fd = ::open(hidden.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) continue;
            struct stat st {};
            // Bare: no note or other attribute travels to the next file.
            if (!(::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_size == 0 &&
                  ::flistxattr(fd, nullptr, 0) == 0 && Alone(fd) && ::fchmod(fd, static_cast<mode_t>(mode & 07777)) == 0)) {
                ::close(fd);
                ::unlink(hidden.c_str());
                continue;
            }
            if (RenameNoReplaceNow(hidden, path)) {
                NoteEntryChanged(path);
                return fd;
            }
            const int error = errno;
            ::close(fd);
            if (error == EEXIST) {
                std::lock_guard lock(mutex_);
                dirs_[dir].push_front(hidden);
            } else {
                ::unlink(hidden.c_str());
            }
            errno = error;
            return -1;
        }
    }

    bool Holds(const std::string& path) {
        std::lock_guard lock(mutex_);
        auto it = dirs_.find(DirOf(path));
        return it != dirs_.end() && std::find(it->second.begin(), it->second.end(), path) != it->second.end();
    }

    static std::string Prefix() { return std::string(kRecycledPrefix) + std::to_string(::getpid()) + "."; }
    static constexpr std::string_view kRecycledPrefix = ".qn-recycled.";

private:
    // No other descriptor of the file is open anywhere: a write lease is
    // granted only then (taken and given back at once).
    static bool Alone(int fd) {
        if (::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) return false;
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
        return true;
    }

    static constexpr std::size_t kKeptPerDir = 256;
    static constexpr std::size_t kKeptDirsMax = 16;
    const pid_t owner_ = ::getpid();
    std::mutex mutex_;
    std::uint64_t serial_ = 0;
    std::unordered_map<std::string, std::deque<std::string>> dirs_;
};

// A new unnamed file in dir with exactly mode, open for writing; -1 with errno.
int OpenUnnamed(const std::string& dir, unsigned mode) {
    int fd = UnnamedFiles::Get().Take(dir);
    if (fd < 0) fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(mode & 07777));
    if (fd >= 0 && ::fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Names the unnamed file fd as path; EEXIST when path is taken.
bool LinkUnnamed(int fd, const std::string& path) {
    if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return true;
    if (errno == EEXIST) return false;
    // Without the right to link by descriptor, through its /proc name.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
}
}  // namespace

namespace {
std::string NoteAttribute(std::string_view name) { return "user.qn." + std::string(name); }

void SetNote(int fd, FileNote* note) {
    if (!note) return;
    note->set = ::fsetxattr(fd, NoteAttribute(note->name).c_str(), note->text.data(), note->text.size(), 0) == 0;
}
}  // namespace

std::optional<std::string> ReadFileNote(const std::string& path, std::string_view name) {
    const std::string attribute = NoteAttribute(name);
    char buf[512];
    const ssize_t n = ::lgetxattr(path.c_str(), attribute.c_str(), buf, sizeof buf);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
}

bool WriteNewFileSynced(const std::string& path, std::initializer_list<std::string_view> parts, unsigned mode,
                        FileNote* note) {
    return WriteNewFileSynced(path, [parts](int fd) { return WriteParts(fd, parts); }, mode, note);
}

bool WriteNewFileSynced(const std::string& path, const std::function<bool(int fd)>& write, unsigned mode,
                        FileNote* note) {
    const std::string dir = DirOf(path);
    const int fd = OpenUnnamed(dir, mode);
    if (fd >= 0) {
        SetNote(fd, note);
        const bool written = write(fd) && SyncFile(fd);
        const bool linked = written && LinkUnnamed(fd, path);
        const int error = errno;
        ::close(fd);
        if (linked) {
            NoteEntryChanged(path);
            return true;
        }
        errno = error;
        if (!written || error == EEXIST || error == ENOSPC || error == EDQUOT) return false;
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        return false;
    }
    auto temp = MakeTempFile(dir, "." + BaseOf(path) + ".tmp");
    if (!temp) return false;
    SetNote(temp->fd, note);
    bool ok = ::fchmod(temp->fd, static_cast<mode_t>(mode & 07777)) == 0 && write(temp->fd) && SyncFile(temp->fd);
    ok = (::close(temp->fd) == 0) && ok;
    ok = ok && RenameNoReplace(temp->path, path);
    if (!ok) {
        const int error = errno;
        ::unlink(temp->path.c_str());
        errno = error;
        return false;
    }
    NoteEntryChanged(path);
    return true;
}

void RecycleFile(const std::string& path) { RecycledFiles::Get().Keep(path); }

int PurgeRecycledFiles(const std::string& dir) {
    int removed = 0;
    const std::string own = RecycledFiles::Prefix();
    for (const std::string& name : ListNoCase(dir, std::string(RecycledFiles::kRecycledPrefix) + "*")) {
        const std::string path = JoinPath(dir, name);
        if (name.compare(0, own.size(), own) == 0 && RecycledFiles::Get().Holds(path)) continue;
        if (::unlink(path.c_str()) == 0) ++removed;
    }
    return removed;
}

int CreateNewFile(const std::string& path, unsigned mode) {
    if (const int kept = RecycledFiles::Get().Take(path, mode); kept >= 0 || errno == EEXIST) return kept;
    const int fd = OpenUnnamed(DirOf(path), mode);
    if (fd >= 0) {
        if (LinkUnnamed(fd, path)) {
            NoteEntryChanged(path);
            return fd;
        }
        const int error = errno;
        ::close(fd);
        errno = error;
        if (error == EEXIST || error == ENOSPC || error == EDQUOT) return -1;
    }
    // No unnamed files here: an exclusive create.
    const int created = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                               static_cast<mode_t>(mode & 07777));
    if (created < 0) return -1;
    ::fchmod(created, static_cast<mode_t>(mode & 07777));   // the exact mode, whatever the umask
    NoteEntryChanged(path);
    return created;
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

namespace {
// The type the trusted listing gives path's entry (-1: none); nullopt: ask the disk.
std::optional<int> ListedType(std::string_view path) {
    const bool asDir = path.size() > 1 && path.back() == '/';
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    const std::optional<int> type =
        slash == std::string_view::npos
            ? Listings().ExactType(".", path)
            : Listings().ExactType(path.substr(0, slash == 0 ? 1 : slash), path.substr(slash + 1));
    // "file/" names nothing.
    if (type && asDir && *type == DT_REG) return -1;
    return type;
}
}  // namespace

bool FileExistsAt(const std::string& path) {
    if (auto type = ListedType(path); type && (*type == -1 || *type == DT_REG || *type == DT_DIR))
        return *type == DT_REG;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirExistsAt(const std::string& path) {
    if (auto type = ListedType(path); type && (*type == -1 || *type == DT_REG || *type == DT_DIR))
        return *type == DT_DIR;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// Listings of the directories FindNoCase had to search, kept while the
// directory stays unchanged: the settings and data files that do not exist
// are looked up for every connection and message, and each miss would list
// the directory again. A listing taken within kRacyWindowNs of the directory's
// last change is not kept (a change in the same clock tick would not show).
constexpr std::size_t kFoldCacheDirs = 64;
constexpr std::size_t kFoldCacheEntriesMax = 4096;   // bigger folders (mailboxes) are listed each time

class FoldedNameCache {
public:
    // The spelling of name's folded match in dir (the lowest in byte order), or nullopt.
    std::optional<std::string> Find(const std::string& dir, std::string_view name) {
        const std::string folded = FoldedAscii(name);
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
        const long long started = RealtimeNs();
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
            if (EqualNoCaseAscii(entry, name) && (!best || entry < std::string_view(*best))) best = std::string(entry);
            if (!keep) continue;
            if (listing.lowest.size() >= kFoldCacheEntriesMax) {
                keep = false;
                listing.lowest.clear();
                continue;
            }
            std::string key = FoldedAscii(entry);
            auto [it, added] = listing.lowest.try_emplace(std::move(key), entry);
            // Several spellings: the lowest in byte order, so every caller picks the same one.
            if (!added && entry < std::string_view(it->second)) it->second = std::string(entry);
        }
        ::closedir(d);
        keep = keep && listing.mtimeNs < started - kRacyWindowNs && listing.ctimeNs < started - kRacyWindowNs;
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

namespace {

// listedBy: set when a trusted directory's kept listing gave the answer.
std::optional<std::string> FindNoCaseIn(const std::string& dir, std::string_view name, bool* listedBy) {
    if (name.empty()) return std::nullopt;
    // A name with directory parts: only its last component is folded.
    auto slash = name.rfind('/');
    if (slash != std::string_view::npos)
        return FindNoCaseIn(JoinPath(dir, name.substr(0, slash)), name.substr(slash + 1), listedBy);

    if (auto listed = Listings().LookUp(dir.empty() ? "." : dir, name, false)) {
        if (listedBy) *listedBy = true;
        if (!listed->present) return std::nullopt;
        return JoinPath(dir, listed->spelling);
    }
    std::string exact = JoinPath(dir, name);
    struct stat st {};
    if (::lstat(exact.c_str(), &st) == 0) return exact;
    std::optional<std::string> spelling = FoldedNames().Find(dir.empty() ? "." : dir, name);
    if (!spelling) return std::nullopt;
    return JoinPath(dir, *spelling);
}

// What the kept listings answered for whole paths: the same settings and
// data files are looked for on every command, each look a few hash look-ups.
struct PathMemo {
    std::string path;
    std::uint64_t news = 0;
    std::optional<std::string> found;
};
constexpr std::size_t kPathMemoSlots = 16;
thread_local std::array<PathMemo, kPathMemoSlots> t_pathMemo;
thread_local std::size_t t_pathMemoNext = 0;

}  // namespace

std::optional<std::string> FindNoCase(const std::string& dir, std::string_view name) {
    return FindNoCaseIn(dir, name, nullptr);
}

std::optional<std::string> FindPathNoCase(const std::string& path) {
    // A trusted listing's answer holds, past its turn too, while the listings learn of no change.
    const std::optional<std::uint64_t> fresh = FreshListingNews();
    if (fresh)
        for (const PathMemo& m : t_pathMemo)
            if (m.news == *fresh && m.path == path) return m.found;
    const std::uint64_t before = ListingNewsCount();   // a change after it moves the count
    bool listed = false;
    const auto slash = path.rfind('/');
    std::optional<std::string> found =
        slash == std::string::npos
            ? FindNoCaseIn("", path, &listed)
            : FindNoCaseIn(slash == 0 ? "/" : path.substr(0, slash), std::string_view(path).substr(slash + 1), &listed);
    if (fresh && listed) t_pathMemo[t_pathMemoNext++ % kPathMemoSlots] = PathMemo{path, before, found};
    return found;
}

std::string ResolveNoCase(const std::string& path) { return FindPathNoCase(path).value_or(path); }

DirNames::DirNames(std::string dir) : dir_(std::move(dir)) {
    DIR* d = ::opendir(dir_.empty() ? "." : dir_.c_str());
    if (d == nullptr) return;
    while (dirent* e = ::readdir(d)) {
        std::string_view entry(e->d_name);
        if (entry == "." || entry == "..") continue;
        names_.emplace_back(entry);
        folded_.insert(FoldedAscii(entry));
    }
    ::closedir(d);
    std::sort(names_.begin(), names_.end());
}

bool DirNames::Has(std::string_view name) const {
    if (folded_.count(FoldedAscii(name))) return true;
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
