/*
 * Keeps a count of failed logons per address and answers each failure with a growing delay.
 * NoteLogonFailure looks the address up in one shared table and has CountLogonFailure work out the
 * delay; a success erases the address.
 */
#include "server/sessions/logon_guard.h"

#include <algorithm>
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

}  // namespace

int CountLogonFailure(LogonFailures& f, std::int64_t now) {
    if (f.last != 0 && now - f.last > kLogonMemorySeconds) f.count = 0;
    f.last = now;
    // The count before this failure is the shift: the first answers kLogonDelayFirstMs, the fourth
    // eight times that, up to kLogonDelayMaxMs. The cap of 8 keeps the shift bounded.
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

void ResetLogonGuard() { Table().clear(); }

}  // namespace qn
