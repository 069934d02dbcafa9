#include "foundation/queue_names.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <unordered_set>

#include "foundation/helpers.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/mutex.h"

namespace qn {
namespace {

constexpr std::string_view kHiwaterLockName = ".hiwater";

// Last number handed out per directory by this process: a counter that could
// not be written (or that another program rewrote with an old value) never
// makes this process repeat a name.
std::mutex g_floorMutex;
std::map<std::string, unsigned long> g_lastNumber;

std::string Lower(std::string_view s) {
    std::string out(s);
    ToLowerAscii(out);
    return out;
}

// Lower-cased names of every entry of dir; false when dir cannot be read.
bool ListLower(const std::string& dir, std::unordered_set<std::string>& names) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return false;
    for (const auto& entry : it) names.insert(Lower(entry.path().filename().string()));
    return true;
}

struct NameParts {
    std::string prefix;      // lower case
    std::string twinPrefix;  // "p" + prefix after its first letter, at most 4 characters
    std::string priority;    // two digits
    std::string extension;   // lower case, with its dot
};

std::string NumberText(unsigned long n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%09lu", n);
    return buf;
}

std::string StemOf(const std::string& name) {
    std::size_t dot = name.find_last_of('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

bool Taken(const std::unordered_set<std::string>& names, const NameParts& p, unsigned long n) {
    std::string number = NumberText(n);
    std::string name = p.prefix + p.priority + number + p.extension;
    std::string twin = p.twinPrefix + p.priority + number + p.extension;
    std::string stem = StemOf(name);
    return names.count(name) || names.count(twin) || names.count(stem + ".rte") || names.count(stem + ".lck");
}

unsigned long Next(unsigned long n) { return n >= kQueueNumberMax ? 0 : n + 1; }

}  // namespace

std::string MakeQueueFileName(const std::string& dir, int priority, std::string_view prefix,
                              std::string_view extension) {
    std::string folder = dir;
    if (!folder.empty() && folder.back() != '/') folder += '/';

    std::string_view ext = extension.substr(0, kQueueExtensionMax);
    const bool dotted = !ext.empty() && ext[0] == '.';
    std::string lowerPrefix = Lower(prefix);
    std::string_view rest = std::string_view(lowerPrefix).substr(lowerPrefix.empty() ? 0 : 1, 3);
    NameParts parts{lowerPrefix, std::string(1, 'p').append(rest), {},
                    std::string(dotted ? 0 : 1, '.').append(Lower(ext))};
    if (priority > kQueuePriorityMax) priority = kQueuePriorityMax;
    if (priority < 0) priority = 0;
    char prio[8];
    std::snprintf(prio, sizeof prio, "%02d", priority);
    parts.priority = prio;

    // Other processes naming files here wait for us; a holder that hangs
    // longer than the bound only costs the cross-process guarantee.
    plat::NamedMutex lock;
    if (lock.Create(folder, kHiwaterLockName)) lock.Lock(kHiwaterLockWaitMs);

    std::unordered_set<std::string> names;
    if (!ListLower(folder.empty() ? std::string(".") : folder, names)) return {};

    const std::string hiwater = plat::ResolveNoCase(folder + std::string(kHiwaterFileName));
    // Another process may have just replaced the counter file; a cached parse
    // could be taken for it (a reused inode within one timestamp tick), so the
    // counter is always read from the disk.
    plat::IniForget(hiwater);
    std::string countText = plat::IniGetString(hiwater, "Highest", "Count", "0", kHiwaterCountReadSize);
    unsigned long number = Next(std::strtoul(countText.c_str(), nullptr, 10));
    {
        std::lock_guard<std::mutex> guard(g_floorMutex);
        auto it = g_lastNumber.find(folder);
        if (it != g_lastNumber.end() && number <= it->second && it->second < kQueueNumberMax)
            number = it->second + 1;
    }
    // Each existing entry blocks at most one number, so a free one turns up
    // within entries + 1 tries.
    std::size_t tries = 0;
    while (Taken(names, parts, number)) {
        if (++tries > names.size()) return {};
        number = Next(number);
    }
    // A hint only (every candidate is checked against the directory), so it is
    // not synced: the loop must not wait on the disk for each new name.
    plat::IniWriteHint(hiwater, "Highest", "Count", std::to_string(number));
    {
        std::lock_guard<std::mutex> guard(g_floorMutex);
        g_lastNumber[folder] = number;
    }
    return folder + parts.prefix + parts.priority + NumberText(number) + parts.extension;
}

}  // namespace qn
