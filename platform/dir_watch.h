// Owns change watches on directories (inotify): whether any entry of a
// watched directory was created, removed, renamed or rewritten since the caller last
// marked it clean, names the caller ignores aside. Used by the IMAP store to
// skip rescanning a mail folder nothing was added to or taken from. Never
// blocks: pending events are read without waiting, when asked.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace plat {

constexpr std::size_t kDirWatchMax = 4096;   // directories watched at most; others are always "changed"

class DirWatch {
public:
    // The process's watch set; ignored(name) says which entries do not count.
    static DirWatch& Shared();
    DirWatch(const DirWatch&) = delete;
    DirWatch& operator=(const DirWatch&) = delete;

    void SetIgnored(std::function<bool(std::string_view name)> ignored) { ignored_ = std::move(ignored); }
    // True when dir is watched and no counted entry changed since MarkClean.
    bool Unchanged(const std::string& dir);
    // Starts watching dir when needed and clears its changed state: call
    // before listing it, so that a change during the listing counts.
    // False when it cannot be watched (it then never reads as unchanged).
    bool MarkClean(const std::string& dir);
    // The next Unchanged answers false (the caller could not finish its work).
    void MarkChanged(const std::string& dir);

private:
    DirWatch() = default;
    void Drain();

    struct Entry {
        int wd = -1;
        bool changed = true;
    };
    int fd_ = -2;   // -2: not opened yet; -1: inotify is not available
    std::unordered_map<std::string, Entry> dirs_;
    std::unordered_map<int, std::string> byWd_;
    std::function<bool(std::string_view)> ignored_;
};

}  // namespace plat
