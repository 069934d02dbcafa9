#include "platform/sysinfo.h"

#include <sys/resource.h>
#include <sys/statvfs.h>

namespace plat {

std::optional<DiskSpace> GetDiskSpace(const std::string& path) {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
    const std::uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    DiskSpace space;
    space.availableBytes = static_cast<std::uint64_t>(vfs.f_bavail) * unit;
    space.freeBytes = static_cast<std::uint64_t>(vfs.f_bfree) * unit;
    space.totalBytes = static_cast<std::uint64_t>(vfs.f_blocks) * unit;
    return space;
}

long LocalUtcOffsetSeconds(std::time_t when) {
    std::tm local {};
    if (::localtime_r(&when, &local) == nullptr) return 0;
    return local.tm_gmtoff;
}

long LocalUtcOffsetSeconds() { return LocalUtcOffsetSeconds(std::time(nullptr)); }

std::uint64_t RaiseDescriptorLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
    if (lim.rlim_cur < lim.rlim_max) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    return static_cast<std::uint64_t>(lim.rlim_cur);
}

}  // namespace plat
