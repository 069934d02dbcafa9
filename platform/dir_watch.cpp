#include "platform/dir_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

namespace plat {

namespace {
constexpr unsigned kWatchedEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF |
                                    IN_MOVE_SELF | IN_ONLYDIR;
}  // namespace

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
                for (auto& [dir, entry] : dirs_) entry.changed = true;
                continue;
            }
            auto it = byWd_.find(e->wd);
            if (it == byWd_.end()) continue;
            auto d = dirs_.find(it->second);
            if (d == dirs_.end()) continue;
            if (e->mask & IN_IGNORED) {
                // The directory went away: watch it anew when it comes back.
                byWd_.erase(it);
                dirs_.erase(d);
                continue;
            }
            std::string_view name = e->len ? std::string_view(e->name) : std::string_view();
            if (!name.empty() && ignored_ && ignored_(name)) continue;
            d->second.changed = true;
        }
    }
}

bool DirWatch::Unchanged(const std::string& dir) {
    auto it = dirs_.find(dir);
    if (it == dirs_.end() || it->second.changed) return false;
    Drain();   // may drop the entry (the directory went away)
    it = dirs_.find(dir);
    return it != dirs_.end() && !it->second.changed;
}

bool DirWatch::MarkClean(const std::string& dir) {
    if (fd_ == -2) fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return false;
    Drain();
    auto it = dirs_.find(dir);
    if (it == dirs_.end()) {
        if (dirs_.size() >= kDirWatchMax) return false;
        int wd = ::inotify_add_watch(fd_, dir.c_str(), kWatchedEvents | IN_DONT_FOLLOW);
        if (wd < 0) return false;
        // One directory reached by two spellings shares the watch descriptor.
        byWd_[wd] = dir;
        it = dirs_.emplace(dir, Entry{wd, true}).first;
    }
    it->second.changed = false;
    return true;
}

void DirWatch::MarkChanged(const std::string& dir) {
    auto it = dirs_.find(dir);
    if (it != dirs_.end()) it->second.changed = true;
}

}  // namespace plat
