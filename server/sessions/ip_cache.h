// Owns the DNS IP cache (`IpCachePacket`, the file ipcache.dat): host names
// with their addresses and remaining minutes, looked up by the outbound
// sessions before they ask DNS, filled from their address answers, aged by
// the Router's minute tick and cleared at remote runs. The live cache
// (`LiveIpCache`) is the Router's: sessions reach it through SessionHost,
// editors through EditorHost.
// Never resolves a name and never caches the server's own address.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qn {

constexpr int kIpCacheVersion = 4;
constexpr int kIpCachePermanent = 9999;
constexpr int kIpCacheAutoMax = 9998;
constexpr std::size_t kIpCacheHostMax = 200;
constexpr std::size_t kIpCacheLineMax = 255;
inline constexpr std::string_view kIpCacheDefaultMax = "50";

struct IpCachePacket {
    std::string domain, ip;          // the editor's manual entry fields
    std::string maxEntries = std::string(kIpCacheDefaultMax);
    std::string timeToLive = "60";
    bool clearCache = false;
    bool autoCache = false;
    std::vector<std::string> entries;   // oldest first
    int version = 0;

    // Reads path; a missing file gives the defaults.
    static IpCachePacket Load(const std::string& path);
    void Clear() { entries.clear(); }
};

// Rewrites the file (the four comment lines, the settings, the entries).
bool SaveIpCache(const std::string& path, const IpCachePacket& packet);
// The same rewrite through the writer set below (at once when none is set):
// the engine's minute tick and its lookups never wait on the disk. Rewrites
// land in the order they were asked for: one that runs late never replaces
// a later one.
void SaveIpCacheSoon(const std::string& path, const IpCachePacket& packet);
// Where SaveIpCacheSoon's rewrites run (a worker); empty: in the caller.
void SetIpCacheWriter(std::function<void(std::function<void()>)> run);

// What AddToIpCache checks besides the packet: the server's own address and
// the no-cache exception list.
struct IpCacheRules {
    std::string domainIp;
    std::function<bool(std::string_view)> noCache;
};
// Adds "host = address for [n] more minutes." when allowed; the file is
// rewritten (SaveIpCacheSoon). True when added.
bool AddToIpCache(std::string_view host, std::string_view address, int minutes, IpCachePacket& packet,
                  const IpCacheRules& rules, const std::string& path);
std::optional<std::string> FindInIpCache(std::string_view host, const IpCachePacket& packet);
// The minute tick: every entry loses a minute (permanent ones excepted),
// expired and malformed ones go; the live packet takes the file's own
// settings and the file is rewritten with them (SaveIpCacheSoon).
void AgeIpCache(IpCachePacket& packet, const std::string& path);
// Removes every entry that is not permanent.
void ClearIpCache(IpCachePacket& packet);

// The running server's cache: the packet, its file and what may enter it.
struct LiveIpCache {
    IpCachePacket packet;
    std::string path;
    IpCacheRules rules;
    // While the "IP Cache" dialog is open the minute tick leaves the cache alone.
    bool editorOpen = false;

    bool Add(std::string_view host, std::string_view address, int minutes) {
        return AddToIpCache(host, address, minutes, packet, rules, path);
    }
    // An outbound lookup's answer: kept while caching answers is on.
    void Learn(std::string_view host, std::string_view address, int minutes) {
        if (packet.autoCache && minutes != 0) Add(host, address, minutes);
    }
    std::optional<std::string> Find(std::string_view host) const { return FindInIpCache(host, packet); }
    void Age() {
        if (!editorOpen) AgeIpCache(packet, path);
    }
};

}  // namespace qn
