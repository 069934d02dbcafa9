#include "server/sessions/logon_guard.h"

#include <algorithm>
#include <ctime>
#include <unordered_map>

namespace qn {
namespace {

constexpr std::size_t kAddressesKept = 10000;   // bounds the table under a flood of addresses

struct Failures {
    int count = 0;
    std::int64_t last = 0;
};

std::unordered_map<std::string, Failures>& Table() {
    static std::unordered_map<std::string, Failures> table;
    return table;
}

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

int NoteLogonFailure(const std::string& address) {
    auto& table = Table();
    const std::int64_t now = Now();
    if (table.size() >= kAddressesKept) {
        for (auto it = table.begin(); it != table.end();)
            it = now - it->second.last > kLogonMemorySeconds ? table.erase(it) : std::next(it);
        if (table.size() >= kAddressesKept) table.clear();
    }
    Failures& f = table[address];
    if (f.last != 0 && now - f.last > kLogonMemorySeconds) f.count = 0;
    f.last = now;
    int shift = std::min(f.count++, 8);
    return std::min(kLogonDelayFirstMs << shift, kLogonDelayMaxMs);
}

void NoteLogonSuccess(const std::string& address) { Table().erase(address); }

void ResetLogonGuard() { Table().clear(); }

}  // namespace qn
