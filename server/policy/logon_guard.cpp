#include "server/policy/logon_guard.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <unordered_map>

namespace qn {
namespace {

constexpr std::size_t kAddressesKept = 10000;   // bounds the table under a flood of addresses

std::unordered_map<std::string, LogonFailures>& Table() {
    static std::unordered_map<std::string, LogonFailures> table;
    return table;
}

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::unordered_map<std::string, std::int64_t>& Bars() {
    static std::unordered_map<std::string, std::int64_t> bars;
    return bars;
}

}  // namespace

int CountLogonFailure(LogonFailures& f, std::int64_t now) {
    if (f.last != 0 && now - f.last > kLogonMemorySeconds) f.count = 0;
    f.last = now;
    const int shift = std::min(f.count++, 8);
    return std::min(kLogonDelayFirstMs << shift, kLogonDelayMaxMs);
}

int NoteLogonFailure(const std::string& address) {
    auto& table = Table();
    const std::int64_t now = Now();
    if (table.size() >= kAddressesKept) {
        for (auto it = table.begin(); it != table.end();)
            it = now - it->second.last > kLogonMemorySeconds ? table.erase(it) : std::next(it);
        if (table.size() >= kAddressesKept) table.clear();
    }
    return CountLogonFailure(table[address], now);
}

void NoteLogonSuccess(const std::string& address) { Table().erase(address); }

void ResetLogonGuard() {
    Table().clear();
    Bars().clear();
}

void BarLogons(const std::string& address, int ms, std::int64_t nowMs) {
    auto& bars = Bars();
    if (bars.size() >= kAddressesKept) {
        for (auto it = bars.begin(); it != bars.end();) it = it->second <= nowMs ? bars.erase(it) : std::next(it);
        if (bars.size() >= kAddressesKept) bars.clear();
    }
    std::int64_t& until = bars[address];
    until = std::max(until, nowMs + ms);
}

std::int64_t LogonBarClockMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int LogonBarLeftMs(const std::string& address, std::int64_t nowMs) {
    auto it = Bars().find(address);
    if (it == Bars().end()) return 0;
    if (it->second <= nowMs) {
        Bars().erase(it);
        return 0;
    }
    return static_cast<int>(it->second - nowMs);
}

}  // namespace qn
