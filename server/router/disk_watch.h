// Owns the disk-space watch (Router::CheckDiskSpace): compares the free
// space of the application directory's file system with the warning and the
// automatic-shutdown thresholds of [Disk], warns the configured address once
// per shortage, and switches the SMTP listeners, Roundfetch and Sweepbox off
// once per shortage when asked to. Used by the Router's minute tick. Keeps
// only the two once-per-shortage marks; never switches a service back on.
#pragma once

#include <functional>
#include <optional>

namespace qn {

class Setup;
struct NoticeServices;

struct DiskWatchState {
    bool warned = false;
    bool shutDown = false;
};

// The switches the shutdown uses (each may be empty).
struct DiskWatchSwitches {
    std::function<bool()> smtpOn, roundfetchOn;
    std::function<void()> toggleSmtp, toggleRoundfetch, toggleSweepbox;
};

// One check; freeBytes nullopt: the file system is asked. Answers whether
// anything was logged.
bool CheckDiskSpace(const Setup& setup, const NoticeServices& notices, DiskWatchState& state,
                    const DiskWatchSwitches& switches, std::optional<double> freeBytes = std::nullopt);

}  // namespace qn
