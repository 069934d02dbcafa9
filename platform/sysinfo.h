// Owns small facts about the host: free space of the file system that holds
// a path (statvfs), the local time zone's offset from UTC (localtime_r's
// tm_gmtoff), the process's descriptor limit, the host's name and interface
// addresses. Used by the disk-space watch, the date formatting, the listeners
// and the mailed address report. Never
// changes the process's time zone and never caches either answer.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace plat {

struct DiskSpace {
    std::uint64_t availableBytes = 0;  // free to an unprivileged writer (what the disk watch compares)
    std::uint64_t freeBytes = 0;       // free including the blocks reserved for root
    std::uint64_t totalBytes = 0;
};

// Space of the file system holding path; nullopt when path cannot be reached.
std::optional<DiskSpace> GetDiskSpace(const std::string& path);

// Raises the soft limit of open descriptors to the hard limit; answers the
// soft limit now in force (0 when it cannot be read).
std::uint64_t RaiseDescriptorLimit();

// Processors this process may run on (its affinity; at least 1): a thread
// that waits by spinning only pays off when another processor is free.
unsigned ProcessorsAvailable();

// Seconds east of UTC of local time at the given moment (daylight time included when in force
// then): +3600 for Central European winter time, -18000 for US Eastern winter time.
long LocalUtcOffsetSeconds(std::time_t when);
long LocalUtcOffsetSeconds();  // now

// The host's name (gethostname; "" when unknown) and the addresses of its
// network interfaces in dotted or colon form, without asking a name server.
std::string LocalHostName();
std::vector<std::string> LocalInterfaceAddresses();

}  // namespace plat
