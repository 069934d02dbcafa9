/*
 * Keeps a table of host names and addresses as text lines, each with the minutes it has left, and
 * mirrors it to a file. Lookups, additions and ageing work on the caller's packet and take the
 * lines apart when needed; adding and ageing then queue a rewrite of the whole file if a path is
 * given. Rewrites are numbered when asked for, so a snapshot that reaches the disk late cannot
 * replace a newer one.
 */
#include "server/sessions/ip_cache.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "foundation/helpers.h"
#include "platform/files.h"

namespace qn {

namespace {

std::string CutAtBlank(std::string s) {
    if (std::size_t b = s.find(' '); b != std::string::npos) s.erase(b);
    return s;
}

std::string EntryName(std::string_view entry) {
    std::string s = TrimBlanks(entry);
    std::size_t eq = s.rfind('=');
    return CutAtBlank(s.substr(0, eq == std::string::npos ? s.size() : eq));
}

std::string EntryAddress(std::string_view entry) {
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) return {};
    return CutAtBlank(TrimBlanks(entry.substr(eq + 1)));
}

std::string EntryText(std::string_view host, std::string_view address, int minutes) {
    return std::string(host) + " = " + std::string(address) + " for [" + std::to_string(minutes) +
           "] more minutes.";
}

}  // namespace

// Lines starting with ';' carry settings, '#' lines are dropped, and other non-empty lines are
// kept unparsed as entries. A file that cannot be opened gives the default settings and no
// entries.
IpCachePacket IpCachePacket::Load(const std::string& path) {
    IpCachePacket p;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > kIpCacheLineMax) line.resize(kIpCacheLineMax);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == ';') {
            std::string s = TrimBlanks(line.substr(1));
            std::size_t last = s.rfind('='), first = s.find('=');
            if (last == std::string::npos) continue;
            std::string key = LowerAscii(CutAtBlank(s.substr(0, last)));
            std::string value = TrimBlanks(s.substr(first + 1));
            bool yes = !value.empty() && (value[0] == 'Y' || value[0] == 'y');
            // Unknown keys are ignored. maxEntries stays text here and becomes a number only in
            // AddToIpCache.
            if (key == "version") p.version = std::atoi(value.c_str());
            else if (key == "clearcache") p.clearCache = yes;
            else if (key == "autocache") p.autoCache = yes;
            else if (key == "maxentries") p.maxEntries = value;
            continue;
        }
        p.entries.push_back(line);
    }
    return p;
}

namespace {

std::mutex g_saveMutex;
// Atomic and outside the mutex, so drawing a number never waits for a write in progress.
std::atomic<std::uint64_t> g_savesAsked{0};
std::uint64_t g_saveWritten = 0;    // under g_saveMutex
std::function<void(std::function<void()>)> g_writer;

// Must stay in step with what Load reads. The '#' heading is written from here each time, so other
// '#' lines in the file are lost on a rewrite.
std::string IpCacheText(const IpCachePacket& p) {
    std::string text =
        "# IP Cache Table\r\n"
        "# Each entry reads: Domain Name = IP Number for [XX] more minutes.\r\n"
        "# mail.example.com = 192.0.2.25 for [10] more minutes.\r\n"
        "# relay.example.net = 198.51.100.7 for [7200] more minutes.\r\n";
    text += "; Version = " + std::to_string(p.version) + "\r\n";
    text += "; MaxEntries = " + p.maxEntries + "\r\n";
    text += std::string("; ClearCache = ") + (p.clearCache ? "Yes" : "No") + "\r\n";
    text += std::string("; AutoCache = ") + (p.autoCache ? "Yes" : "No") + "\r\n\r\n";
    for (const std::string& e : p.entries) text += e + "\r\n";
    return text;
}

// Writes unless a later rewrite is on disk already.
bool WriteInTurn(const std::string& path, const std::string& text, std::uint64_t turn) {
    std::lock_guard lock(g_saveMutex);
    // If turn 5 was handled before turn 4 gets the lock, turn 4 is dropped and counts as done,
    // because its text is older. The lock spans test and write, so no other turn can slip in
    // between.
    if (turn < g_saveWritten) return true;
    g_saveWritten = turn;
    return plat::AtomicReplace(path, text);
}

}  // namespace

// Writes before returning, but draws a number like the queued saves, so an older one still waiting
// cannot undo it.
bool SaveIpCache(const std::string& path, const IpCachePacket& p) { return WriteInTurn(path, IpCacheText(p), ++g_savesAsked); }

void SaveIpCacheSoon(const std::string& path, const IpCachePacket& p) {
    const std::uint64_t turn = ++g_savesAsked;
    if (!g_writer) {
        WriteInTurn(path, IpCacheText(p), turn);
        return;
    }
    // The text is made now and owned by the task, so the caller may change or destroy the packet
    // before it runs. The number is drawn at the call too, which keeps the order of the requests
    // whatever order the tasks run in.
    g_writer([path, text = IpCacheText(p), turn] { WriteInTurn(path, text, turn); });
}

// An empty function brings back immediate writing. g_writer is read without the lock, so set it
// while no save can be running.
void SetIpCacheWriter(std::function<void(std::function<void()>)> run) { g_writer = std::move(run); }

// Ignores case and takes the first match. An entry without an address gives an empty string;
// nullopt means only that the host has no entry.
std::optional<std::string> FindInIpCache(std::string_view host, const IpCachePacket& packet) {
    std::string want = LowerAscii(host);
    for (const std::string& e : packet.entries)
        if (LowerAscii(EntryName(e)) == want) return EntryAddress(e);
    return std::nullopt;
}

bool AddToIpCache(std::string_view host, std::string_view address, int minutes, IpCachePacket& packet,
                  const IpCacheRules& rules, const std::string& path) {
    std::string name(host.substr(0, kIpCacheHostMax));
    // AgeIpCache finds the minutes by the brackets and drops lines with more than one pair, so a
    // name must not bring its own.
    if (name.find_first_of("[]") != std::string::npos) return false;
    if (!rules.domainIp.empty() && LowerAscii(address) == LowerAscii(rules.domainIp)) return false;
    if (rules.noCache && (rules.noCache(name) || rules.noCache(address))) return false;
    // A host already present is not refreshed: it keeps its address and remaining minutes until it
    // ages out.
    if (name.empty() || address.empty() || FindInIpCache(name, packet)) return false;
    long max = std::atol(packet.maxEntries.c_str());
    // New entries go to the end, so the first is the oldest and makes room. With a limit of 3 and
    // three entries, one goes and one comes.
    if (max <= 0 || static_cast<long>(packet.entries.size()) >= max) {
        if (packet.entries.empty()) return false;
        packet.entries.erase(packet.entries.begin());
    }
    if (minutes > kIpCacheAutoMax) minutes = kIpCacheAutoMax;
    packet.entries.push_back(EntryText(name, address, minutes));
    if (!path.empty()) SaveIpCacheSoon(path, packet);
    return true;
}

void AgeIpCache(IpCachePacket& packet, const std::string& path) {
    // Settings are read again from the file, so changes made there survive the rewrite. Entries
    // come from memory alone, and those found in the file are discarded.
    IpCachePacket fresh = path.empty() ? packet : IpCachePacket::Load(path);
    fresh.entries.clear();
    for (const std::string& e : packet.entries) {
        if (e.size() >= kIpCacheLineMax) continue;
        std::size_t lb = e.find('['), rb = e.rfind(']');
        if (lb == std::string::npos || rb == std::string::npos || rb < lb) continue;
        // Exactly one pair of brackets must remain, otherwise it is unclear which number to count
        // down, and the entry is dropped.
        if (e.find('[', lb + 1) != std::string::npos || e.find(']') != rb) continue;
        std::string before = e.substr(0, e.rfind('['));
        std::string after = e.substr(e.find(']') + 1);
        int n = std::atoi(e.substr(lb + 1, rb - lb - 1).c_str());
        // One call takes one off: "[10]" becomes "[9]", and "[1]" reaches 0 and is removed. Text
        // that is not a number reads as 0 and goes too, while the permanent value is written back
        // unchanged.
        if (n != kIpCachePermanent) {
            --n;
            if (n <= 0) continue;
        }
        fresh.entries.push_back(before + "[" + std::to_string(n) + "]" + after);
    }
    if (!path.empty()) {
        packet = fresh;
        SaveIpCacheSoon(path, packet);
    } else {
        packet.entries = fresh.entries;
    }
}

// Keeps only entries whose text holds "[9999]", in their old order. Nothing is saved here, so a
// caller that wants the file to follow must save the packet itself.
void ClearIpCache(IpCachePacket& packet) {
    std::vector<std::string> kept;
    for (const std::string& e : packet.entries)
        if (e.find("[9999]") != std::string::npos) kept.push_back(e);
    packet.entries = std::move(kept);
}

}  // namespace qn
