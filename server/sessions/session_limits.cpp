/*
 * Keeps the books for admitting sessions and reads their limits and timeouts from the settings.
 * ListSession gives a session an id, under which later calls note its activity, its logon or that
 * it waits for a place, until UnlistSession or ShedSession removes it. When places run out,
 * SessionToShed picks a session not logged on and ShedSession ends it, marking its address for a
 * while. Separate counts per kind and address cover running and pending sessions. All tables are
 * function-local statics without locks, so callers must stay on one thread.
 */
#include "server/sessions/session_limits.h"

#include <cctype>
#include <map>
#include <optional>
#include <utility>

#include "foundation/setup.h"
#include "server/sessions/session_kind.h"

namespace qn {
namespace {

std::map<std::pair<int, std::string>, int>& ClientCounts() {
    static std::map<std::pair<int, std::string>, int> counts;
    return counts;
}
std::map<std::pair<int, std::string>, int>& PendingCounts() {
    static std::map<std::pair<int, std::string>, int> counts;
    return counts;
}
int& ImapCount() {
    static int count = 0;
    return count;
}

int Seconds(const Setup& setup, const SettingKey& key, int def) {
    std::optional<long> v = setup.GetOptionalNumber(key);
    // Accepts 1 to 86399, less than a day; a missing value or one outside that range gives def.
    return v && *v > 0 && *v < 86400 ? static_cast<int>(*v) : def;
}

struct Listed {
    int kind = 0;
    std::string address;
    std::string account;     // empty: not logged on
    // activeMs ranks the candidates for shedding, while heardMs decides whether a session's grace
    // time is over.
    std::uint64_t activeMs = 0;
    std::uint64_t heardMs = 0;
    bool spoke = false;       // the client has sent something
    std::function<void()> shed;
    std::function<bool()> working;
    std::function<void()> wake;   // set while it waits for a place
};

constexpr std::size_t kShedMarksKept = 4096;

// Addresses whose connection gave way: until when they take only free places.
std::map<std::pair<int, std::string>, std::uint64_t>& ShedMarks() {
    static std::map<std::pair<int, std::string>, std::uint64_t> marks;
    return marks;
}

// Holds the end of the window per kind and address. An entry stays past its end until
// CloseBurstWindow erases it.
std::map<std::pair<int, std::string>, std::uint64_t>& BurstWindows() {
    static std::map<std::pair<int, std::string>, std::uint64_t> windows;
    return windows;
}

// Ids rise with each listing and the map is ordered by id, so loops over it meet the
// longest-listed session first.
std::map<AdmissionId, Listed>& Listing() {
    static std::map<AdmissionId, Listed> listing;
    return listing;
}

bool SameAccount(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    // The cast to unsigned char is needed because tolower is undefined for negative char values,
    // which bytes above 127 can be.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

int PortSessionLimit(const Setup& setup, int kind) {
    switch (kind) {
    case kSmtpInboundSession: return setup.GetMaxInboundSmtpInt();
    case kPopServerSession: return setup.GetMaxInboundPopInt();
    case kImapSession: return ImapSessionLimit(setup);
    case kConfigSession: return kConfigSessionsMax;
    default: return 0;
    }
}

int PerAccountLimit(const Setup& setup, int kind) {
    if (kind != kImapSession) return 0;
    // A missing setting gives the default, while a stored 0 or less gives 0.
    std::optional<long> v = setup.GetOptionalNumber(setting::kSessionsMaxImapPerAccount);
    if (!v) return kDefaultPerAccount;
    return *v > 0 ? static_cast<int>(*v) : 0;
}

AdmissionId ListSession(int kind, const std::string& address, std::uint64_t nowMs, std::function<void()> shed,
                        std::function<bool()> working) {
    static AdmissionId next = 0;
    // Ids start at 1 and are not reused, so a late call with the id of a removed session finds
    // nothing and does no harm to another.
    AdmissionId id = ++next;
    Listed& listed = Listing()[id];
    listed.kind = kind;
    listed.address = address;
    listed.activeMs = nowMs;
    // Starting at the listing time gives a client that has sent nothing the full kGreetingGraceMs.
    listed.heardMs = nowMs;
    listed.shed = std::move(shed);
    listed.working = std::move(working);
    return id;
}

void UnlistSession(AdmissionId id) { Listing().erase(id); }

void NoteSessionActive(AdmissionId id, std::uint64_t nowMs) {
    if (auto it = Listing().find(id); it != Listing().end()) it->second.activeMs = nowMs;
}

void NoteSessionHeard(AdmissionId id, std::uint64_t nowMs, bool spoke) {
    if (auto it = Listing().find(id); it != Listing().end()) {
        it->second.heardMs = nowMs;
        // Once set, spoke stays set, so a later call with false only moves heardMs.
        it->second.spoke = it->second.spoke || spoke;
    }
}

void NoteSessionLoggedOn(AdmissionId id, const std::string& account) {
    // An empty account means not logged on, so a logon without a name is stored as "?" to keep the
    // session from being shed.
    if (auto it = Listing().find(id); it != Listing().end()) it->second.account = account.empty() ? "?" : account;
}

int ListedSessions(int kind) {
    int n = 0;
    for (const auto& [id, s] : Listing()) n += s.kind == kind;
    return n;
}

int ListedLoggedOn(int kind) {
    int n = 0;
    for (const auto& [id, s] : Listing()) n += s.kind == kind && !s.account.empty();
    return n;
}

int ListedFromAddress(int kind, const std::string& address) {
    int n = 0;
    for (const auto& [id, s] : Listing()) n += s.kind == kind && s.address == address;
    return n;
}

int AccountSessions(int kind, const std::string& account) {
    int n = 0;
    for (const auto& [id, s] : Listing()) n += s.kind == kind && !s.account.empty() && SameAccount(s.account, account);
    return n;
}

std::optional<AdmissionId> SessionToShed(int kind, const std::string& newcomer, std::uint64_t nowMs) {
    if (auto mark = ShedMarks().find({kind, newcomer}); mark != ShedMarks().end()) {
        // While its mark runs, a newcomer that gave way earlier may not push out another session;
        // without this, two addresses could displace each other in turn.
        if (nowMs < mark->second) return std::nullopt;
        ShedMarks().erase(mark);
    }
    std::optional<AdmissionId> chosen;
    std::uint64_t since = 0;
    for (const auto& [id, s] : Listing()) {
        // Logged-on sessions are not candidates, nor are those heard from within their grace time,
        // which depends on whether the client has spoken.
        if (s.kind != kind || !s.account.empty() || nowMs < s.heardMs + (s.spoke ? kShedGraceMs : kGreetingGraceMs))
            continue;
        if (s.working && s.working()) continue;
        // The session idle longest is chosen. On a tie the strict comparison keeps the one listed
        // first.
        if (!chosen || s.activeMs < since) {
            chosen = id;
            since = s.activeMs;
        }
    }
    return chosen;
}

bool ShedSession(AdmissionId id, std::uint64_t nowMs) {
    auto it = Listing().find(id);
    if (it == Listing().end()) return false;
    // The callback is moved out and the entry erased before it runs, so it can call UnlistSession
    // or list another session without disturbing this function. The mark is written first because
    // its key comes from the entry.
    std::function<void()> shed = std::move(it->second.shed);
    auto& marks = ShedMarks();
    // Expired marks go before the map can grow with every address ever seen.
    if (marks.size() >= kShedMarksKept)
        std::erase_if(marks, [nowMs](const auto& mark) { return mark.second <= nowMs; });
    marks[{it->second.kind, it->second.address}] = nowMs + kShedMarkMs;
    Listing().erase(it);
    if (shed) shed();
    return true;
}

int PendingSessionCount(int kind, const std::string& address) {
    auto it = PendingCounts().find({kind, address});
    return it == PendingCounts().end() ? 0 : it->second;
}

std::uint64_t BurstWindowEnd(int kind, const std::string& address, std::uint64_t nowMs) {
    // try_emplace leaves an existing window as it is: a first call at 1000 sets the end to 1000 +
    // kBurstHoldMs, and a call at 1200 answers that same end. Later arrivals therefore cannot
    // prolong it.
    return BurstWindows().try_emplace({kind, address}, nowMs + kBurstHoldMs).first->second;
}

void CloseBurstWindow(int kind, const std::string& address) { BurstWindows().erase({kind, address}); }

void HoldSession(AdmissionId id, std::function<void()> wake) {
    // A stored callback is what marks a session as held; HeldFromAddress and WakeHeldSession test
    // for it.
    if (auto it = Listing().find(id); it != Listing().end()) it->second.wake = std::move(wake);
}

int HeldFromAddress(int kind, const std::string& address) {
    int n = 0;
    for (const auto& [id, s] : Listing()) n += s.kind == kind && s.address == address && s.wake;
    return n;
}

bool WakeHeldSession(int kind, const std::string& address) {
    for (auto& [id, s] : Listing()) {
        if (s.kind != kind || s.address != address || !s.wake) continue;
        // The callback is taken out and cleared before the call, so the session no longer counts
        // as held and may hold itself again from inside it.
        std::function<void()> wake = std::move(s.wake);
        s.wake = nullptr;
        wake();
        // Only one session is woken per call. Returning at once also matters because the callback
        // may have changed the listing that the loop walks.
        return true;
    }
    return false;
}

int ImapSessionLimit(const Setup& setup) {
    std::optional<long> v = setup.GetOptionalNumber(setting::kMaxInboundImap);
    return v ? static_cast<int>(*v) : kDefaultImapSessionLimit;
}

int PerClientLimit(const Setup& setup, int kind) {
    const SettingKey* key = nullptr;
    int sessions = 0;
    switch (kind) {
    case kSmtpInboundSession:
        key = &setting::kSessionsMaxSmtpPerClient;
        sessions = setup.GetMaxInboundSmtpInt();
        break;
    case kPopServerSession:
        key = &setting::kSessionsMaxPopPerClient;
        sessions = setup.GetMaxInboundPopInt();
        break;
    case kImapSession:
        key = &setting::kSessionsMaxImapPerClient;
        sessions = ImapSessionLimit(setup);
        break;
    default: return 0;
    }
    // An explicit setting wins over the derived value, and 0 or less gives 0.
    if (std::optional<long> v = setup.GetOptionalNumber(*key)) return *v > 0 ? static_cast<int>(*v) : 0;
    // Without a setting one client gets half of the kind's sessions, but at least one: 20 gives
    // 10, 5 gives 2 and 1 gives 1.
    return sessions / 2 > 1 ? sessions / 2 : 1;
}

int PendingPerClientLimit(const Setup& setup) {
    std::optional<long> v = setup.GetOptionalNumber(setting::kSessionsMaxPendingPerClient);
    if (!v) return kDefaultPendingPerClient;
    return *v > 0 ? static_cast<int>(*v) : 0;
}

int IdleSeconds(const Setup& setup, int kind) {
    // Read as the Timers page stores it: 0 or less is the default.
    const int minutes = kind == kImapSession ? setup.GetTimeoutsIMAPInt() : setup.GetTimeoutsTcpInt();
    // The settings hold minutes and the answer is in seconds: 10 becomes 600.
    return (minutes > 0 ? minutes : kind == kImapSession ? kDefaultImapIdleMinutes : kDefaultTcpIdleMinutes) * 60;
}

int LogonSeconds(const Setup& setup, int kind) {
    // Without a usable logon setting, kinds other than remote configuration get their idle time as
    // the logon time.
    return Seconds(setup, setting::kTimeoutsLogon, kind == kConfigSession ? kConfigLogonSeconds : IdleSeconds(setup, kind));
}

bool HasLogonBounds(int kind) {
    return kind == kSmtpInboundSession || kind == kPopServerSession || kind == kImapSession;
}

// Without a usable setting the answer is 0.
int SmtpCommandSeconds(const Setup& setup) { return Seconds(setup, setting::kTimeoutsSmtpCommand, 0); }
int SmtpDataSeconds(const Setup& setup) { return Seconds(setup, setting::kTimeoutsSmtpData, kSmtpDataSeconds); }

int ClientSessionStart(int kind, const std::string& address) {
    if (kind == kImapSession) ++ImapCount();
    // operator[] creates a missing count at 0, so the first session of an address answers 1.
    return ++ClientCounts()[{kind, address}];
}

void ClientSessionEnd(int kind, const std::string& address) {
    if (kind == kImapSession && ImapCount() > 0) --ImapCount();
    auto it = ClientCounts().find({kind, address});
    if (it == ClientCounts().end()) return;
    // A count that reaches 0 is erased, so the map holds only addresses with running sessions. An
    // end without a start has already returned above.
    if (--it->second <= 0) ClientCounts().erase(it);
}

int ImapSessionCount() { return ImapCount(); }

int PendingSessionStart(int kind, const std::string& address) { return ++PendingCounts()[{kind, address}]; }

void PendingSessionEnd(int kind, const std::string& address) {
    auto it = PendingCounts().find({kind, address});
    if (it == PendingCounts().end()) return;
    // Erasing at 0 matches PendingSessionCount, which answers 0 for an address without an entry.
    if (--it->second <= 0) PendingCounts().erase(it);
}

}  // namespace qn
