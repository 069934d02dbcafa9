#include "platform/dir_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace plat {

namespace {
// Writes and time changes count too: a listing keeps sizes and modification times.
constexpr unsigned kWatchedEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY |
                                    IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
}  // namespace

DirWatch::~DirWatch() {
    if (fd_ >= 0) ::close(fd_);
}

DirWatch& DirWatch::Shared() {
    static DirWatch watch;
    return watch;
}

void DirWatch::Drain() {
    if (fd_ < 0) return;
    alignas(inotify_event) char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (char* p = buf; p < buf + n;) {
            auto* e = reinterpret_cast<inotify_event*>(p);
            p += sizeof(inotify_event) + e->len;
            if (e->mask & IN_Q_OVERFLOW) {
                // Events were lost: nothing can be trusted.
                for (auto& [dir, entry] : dirs_) entry.count = ++next_;
                continue;
            }
            auto it = byWd_.find(e->wd);
            if (it == byWd_.end()) continue;
            auto d = dirs_.find(it->second);
            if (d == dirs_.end()) continue;
            if (e->mask & IN_IGNORED) {
                // The directory went away: watched anew (with a new count) when it comes back.
                byWd_.erase(it);
                dirs_.erase(d);
                continue;
            }
            std::string_view name = e->len ? std::string_view(e->name) : std::string_view();
            if (!name.empty() && ignored_ && ignored_(name)) continue;
            const auto& own = d->second.own;
            if (!name.empty() && std::find(own.begin(), own.end(), name) != own.end()) continue;
            d->second.count = ++next_;
        }
    }
}

void DirWatch::BeginOwn(const std::string& dir, std::vector<std::string> names) {
    Drain();   // what came before is not ours
    auto it = dirs_.find(dir);
    if (it != dirs_.end()) it->second.own = std::move(names);
}

void DirWatch::EndOwn(const std::string& dir) {
    Drain();   // the events of a change are queued when its call returns
    auto it = dirs_.find(dir);
    if (it != dirs_.end()) it->second.own.clear();
}

std::optional<std::uint64_t> DirWatch::Count(const std::string& dir) {
    if (fd_ == -2) fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return std::nullopt;
    Drain();
    auto it = dirs_.find(dir);
    if (it == dirs_.end()) {
        if (dirs_.size() >= kDirWatchMax) return std::nullopt;
        int wd = ::inotify_add_watch(fd_, dir.c_str(), kWatchedEvents | IN_DONT_FOLLOW);
        if (wd < 0) return std::nullopt;
        // One directory reached by two spellings shares the watch descriptor:
        // its events reach the spelling added last, the other is never trusted again.
        if (auto old = byWd_.find(wd); old != byWd_.end() && old->second != dir) dirs_.erase(old->second);
        byWd_[wd] = dir;
        it = dirs_.emplace(dir, Entry{wd, ++next_, {}}).first;
    }
    return it->second.count;
}

}  // namespace plat
