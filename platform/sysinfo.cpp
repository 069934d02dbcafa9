/*
 * Answers questions about the host by asking the system anew on each call, with no state shared
 * between the functions. Failures come back as plain values instead of exceptions or error codes:
 * nullopt, 0, 1, or an empty string or list. A caller therefore can't tell a failed time
 * conversion from UTC itself, as both give 0.
 */
#include "platform/sysinfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>

namespace plat {

std::optional<DiskSpace> GetDiskSpace(const std::string& path) {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
    // The block counts are in units of f_frsize, with f_bsize standing in when that is zero: 1000
    // blocks of 4096 give 4096000 bytes. The counts are widened before multiplying.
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

unsigned ProcessorsAvailable() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // An affinity mask too large for cpu_set_t makes this call fail; the count of online
    // processors then serves instead.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1u;
}

std::uint64_t RaiseDescriptorLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
    if (lim.rlim_cur < lim.rlim_max) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max;
        // lim changes only on success, so a refused raise still answers the old soft limit.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    return static_cast<std::uint64_t>(lim.rlim_cur);
}

std::string LocalHostName() {
    char host[256] = {};
    // The last byte is held back so that a cut-off name still ends in a zero.
    if (::gethostname(host, sizeof host - 1) != 0) return {};
    return host;
}

std::vector<std::string> LocalInterfaceAddresses() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        // An interface may have no address at all.
        if (a->ifa_addr == nullptr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (a->ifa_addr->sa_family == AF_INET) {
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
        } else if (a->ifa_addr->sa_family == AF_INET6) {
            ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text);
        } else {
            continue;
        }
        out.emplace_back(text[0] ? text : "N/A");
    }
    ::freeifaddrs(list);
    return out;
}

}  // namespace plat
