/*
 * Turns failed logons into growing waits and keeps a second table of addresses refused until a set
 * time. The failure table runs on wall-clock seconds, the bars on the milliseconds the caller
 * passes in. Both tables are function statics without a lock, so calls that use them must not
 * overlap.
 */
#include "server/policy/logon_guard.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <unordered_map>

namespace qn {
namespace {

constexpr std::size_t kAddressesKept = 10000;   // bounds the table under a flood of addresses

// One address's failures, by the account each tried.
struct AddressFailures {
    std::unordered_map<std::string, LogonFailures> accounts;
    // The latest failure at any account; it decides whether the address survives the sweep of a
    // full table.
    std::int64_t last = 0;
};

std::unordered_map<std::string, AddressFailures>& Table() {
    static std::unordered_map<std::string, AddressFailures> table;
    return table;
}

std::string AccountKey(std::string_view account) {
    std::string key(account);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

// The key that holds an address's accounts once it tried too many apart.
constexpr std::string_view kManyAccounts = "\n*";

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::unordered_map<std::string, std::int64_t>& Bars() {
    static std::unordered_map<std::string, std::int64_t> bars;
    return bars;
}

}  // namespace

// The count before this failure sets the wait: 0 gives 1000 ms, 1 gives 2000, 4 gives 16000, and 5
// gives 32000, cut to 30000. Limiting the shift to 8 keeps the product within int.
int CountLogonFailure(LogonFailures& f, std::int64_t now) {
    if (f.last != 0 && now - f.last > kLogonMemorySeconds) f.count = 0;
    f.last = now;
    const int shift = std::min(f.count++, 8);
    return std::min(kLogonDelayFirstMs << shift, kLogonDelayMaxMs);
}

int NoteLogonFailure(const std::string& address, std::string_view account) {
    auto& table = Table();
    const std::int64_t now = Now();
    if (table.size() >= kAddressesKept) {
        for (auto it = table.begin(); it != table.end();)
            it = now - it->second.last > kLogonMemorySeconds ? table.erase(it) : std::next(it);
        if (table.size() >= kAddressesKept) table.clear();
    }
    AddressFailures& a = table[address];
    a.last = now;
    // Expired accounts go first, so they neither fill the account limit nor add to the wait.
    for (auto it = a.accounts.begin(); it != a.accounts.end();)
        it = now - it->second.last > kLogonMemorySeconds ? a.accounts.erase(it) : std::next(it);
    std::string key = AccountKey(account);
    if (a.accounts.size() >= kLogonAccountsPerAddress && !a.accounts.count(key)) {
        // Guesses spread over many names are still one address's guesses.
        LogonFailures all;
        for (const auto& [name, f] : a.accounts) all.count += f.count;
        a.accounts.clear();
        a.accounts[std::string(kManyAccounts)] = all;
        key = kManyAccounts;
    }
    // The wait counts every failure of the address, as if all were at one account.
    LogonFailures total;
    // Summed before this failure is added, because CountLogonFailure counts it itself: 2 failures
    // at one account and 1 at another give 3, so 8000 ms.
    for (const auto& [name, f] : a.accounts) total.count += f.count;
    total.last = now;
    ++a.accounts[key].count;
    a.accounts[key].last = now;
    return CountLogonFailure(total, now);
}

void NoteLogonSuccess(const std::string& address, std::string_view account) {
    auto it = Table().find(address);
    if (it == Table().end()) return;
    // Counts already merged under kManyAccounts have lost their names and stay until they expire.
    it->second.accounts.erase(AccountKey(account));
    if (it->second.accounts.empty()) Table().erase(it);
}

std::string ConfigLogonAccount(std::string_view name) { return "config:" + AccountKey(name); }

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
    // A later, shorter bar cannot cut a longer one: with 50000 stored, 10000 ms from 30000 leaves
    // 50000.
    until = std::max(until, nowMs + ms);
}

std::int64_t LogonBarClockMs() {
    using namespace std::chrono;
    // A steady clock, so setting the system time neither ends nor stretches a bar.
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
