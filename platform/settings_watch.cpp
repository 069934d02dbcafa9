#include "platform/settings_watch.h"

#include <limits.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace plat {

namespace {

// Anything that may change what a file of the directory reads as.
constexpr unsigned kWatchedEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY |
                                    IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// The directory itself is gone or moved: its events no longer tell.
constexpr unsigned kLostEvents = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

thread_local const SettingsWatch* t_trusted = nullptr;
// Epochs are unique in the process: a watch made where an ended one lay
// never matches what was looked at under the old one.
std::atomic<std::uint64_t> g_epochs{0};

std::uint64_t NewEpoch() { return g_epochs.fetch_add(1, std::memory_order_acq_rel) + 1; }

std::string WithoutTrailingSlash(std::string dir) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

// A directory reached through a link could be pointed elsewhere unseen.
bool ReachedWithoutLinks(const std::string& dir) {
    char real[PATH_MAX];
    return ::realpath(dir.c_str(), real) != nullptr && dir == real;
}

}  // namespace

SettingsWatch::SettingsWatch(const std::vector<std::string>& dirs) : epoch_(NewEpoch()) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return;
    for (const std::string& d : dirs) {
        const std::string dir = WithoutTrailingSlash(d);
        if (dir.empty() || std::find(dirs_.begin(), dirs_.end(), dir) != dirs_.end() || !ReachedWithoutLinks(dir))
            continue;
        if (::inotify_add_watch(fd_, dir.c_str(), kWatchedEvents | IN_ONLYDIR | IN_DONT_FOLLOW) >= 0)
            dirs_.push_back(dir);
    }
    if (dirs_.empty()) {
        ::close(fd_);
        fd_ = -1;
    }
}

SettingsWatch::~SettingsWatch() {
    if (fd_ >= 0) ::close(fd_);
}

void SettingsWatch::TakeNews() {
    if (fd_ < 0) return;
    epoch_.store(NewEpoch(), std::memory_order_release);
    alignas(inotify_event) char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (char* p = buf; p < buf + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            p += sizeof(inotify_event) + e->len;
            if ((e->mask & kLostEvents) != 0 && !broken_.exchange(true)) epoch_.store(NewEpoch(), std::memory_order_release);
        }
    }
}

bool SettingsWatch::Covers(const std::string& dir) const {
    if (fd_ < 0 || broken_.load(std::memory_order_acquire)) return false;
    std::string_view d(dir);
    while (d.size() > 1 && d.back() == '/') d.remove_suffix(1);
    return std::find(dirs_.begin(), dirs_.end(), d) != dirs_.end();
}

IniTrustScope::IniTrustScope(const SettingsWatch* watch) : outer_(t_trusted) { t_trusted = watch; }

IniTrustScope::~IniTrustScope() { t_trusted = outer_; }

const SettingsWatch* TrustedSettingsWatch() { return t_trusted; }

}  // namespace plat
