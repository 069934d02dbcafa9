// Owns change watches on directories (inotify): a change count per watched
// directory that moves whenever an entry is created, removed, renamed,
// written or has its times or mode changed, names the caller ignores aside.
// Callers keep the count they listed a directory at and know their listing
// still holds while the count is the same. Each user has a watch of its own
// with its own rule of ignored names: the mail folders' watch (the IMAP store
// and the POP3 listing cache) and the shared one, in which every entry counts
// (the router's quiet-folder check). Never blocks: pending events are read
// without waiting, when asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace plat {

constexpr std::size_t kDirWatchMax = 4096;   // directories watched at most; others have no count

class DirWatch {
public:
    // ignored(name) says which entries do not count (none without it). The
    // rule is the watch's own for its life: no other user can widen it.
    explicit DirWatch(std::function<bool(std::string_view name)> ignored = {}) : ignored_(std::move(ignored)) {}
    ~DirWatch();
    DirWatch(const DirWatch&) = delete;
    DirWatch& operator=(const DirWatch&) = delete;

    // The process's watch in which every entry counts.
    static DirWatch& Shared();

    // The change count of dir, watching it from now on when needed: take it
    // before listing dir, so that a change during the listing moves it.
    // Counts are never reused, also for a directory that went and came back.
    // nullopt when dir cannot be watched (nothing may then be trusted).
    std::optional<std::uint64_t> Count(const std::string& dir);
    // Changes to these entries of dir (a watched one) are the caller's own
    // and move no count until EndOwn: a caller that changes a folder and its
    // own listing of it together keeps that listing trusted, while anyone
    // else's change still moves the count.
    void BeginOwn(const std::string& dir, std::vector<std::string> names);
    // Reads the events of the own changes, then counts every entry again.
    void EndOwn(const std::string& dir);

private:
    void Drain();

    struct Entry {
        int wd = -1;
        std::uint64_t count = 0;
        std::vector<std::string> own;
    };
    int fd_ = -2;   // -2: not opened yet; -1: inotify is not available
    std::uint64_t next_ = 0;   // the last count handed to any directory
    std::unordered_map<std::string, Entry> dirs_;
    std::unordered_map<int, std::string> byWd_;
    std::function<bool(std::string_view)> ignored_;
};

}  // namespace plat
