// Owns the change watch (inotify) on the directories of the settings files a
// server reads for every request on its worker threads, and the trust it
// lends to those reads: inside an IniTrustScope, a settings file of a watched
// directory that was looked at since the watch's last news is not looked at
// again (ini.h reads skip their stat). The worker threads wait on
// Descriptor() beside their listening sockets and call TakeNews() whenever it
// is readable, before serving what they accepted in the same wait: a change
// that came before a client's request is then always seen by that request.
// Trust is lent only to a plain file (no link) with one name, read through a
// path without links, and for at most kSettingsTrustMs; a watch that lost a
// directory lends none. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace plat {

// Longest a look at a watched file vouches for it (a renamed parent folder
// moves no event of the watched directory).
constexpr long long kSettingsTrustMs = 1000;

class SettingsWatch {
public:
    // dirs: the directories of the settings files; those that cannot be
    // watched (or are reached through a link) lend no trust.
    explicit SettingsWatch(const std::vector<std::string>& dirs);
    ~SettingsWatch();
    SettingsWatch(const SettingsWatch&) = delete;
    SettingsWatch& operator=(const SettingsWatch&) = delete;

    // Readable when news wait; -1 when nothing is watched.
    int Descriptor() const { return fd_; }
    // Any thread: takes in the news waiting (moves the epoch first, so that a
    // thread that finds the descriptor drained already sees the move).
    void TakeNews();
    // True when dir (with or without its trailing '/') is watched and whole.
    bool Covers(const std::string& dir) const;
    std::uint64_t Epoch() const { return epoch_.load(std::memory_order_acquire); }

private:
    int fd_ = -1;
    std::vector<std::string> dirs_;   // watched, without trailing '/'
    std::atomic<std::uint64_t> epoch_;
    std::atomic<bool> broken_{false};
};

// On a worker thread, for one request whose connection was accepted after
// the watch's news were taken in (nullptr: no trust, every read looks).
class IniTrustScope {
public:
    explicit IniTrustScope(const SettingsWatch* watch);
    ~IniTrustScope();
    IniTrustScope(const IniTrustScope&) = delete;
    IniTrustScope& operator=(const IniTrustScope&) = delete;

private:
    const SettingsWatch* outer_;
};

// The watch the calling thread's scope trusts, or nullptr.
const SettingsWatch* TrustedSettingsWatch();

}  // namespace plat
