/*
 * Keeps sessions and wrong logons in two INI files, so that they outlast the single run of the
 * program. Both classes read without the mutex where one look is enough and take a WriterTurn to
 * change a file. A session begins with Create and is looked up with Find, which does not renew it:
 * only Touch moves the last use forward.
 */
#include "webadmin/sessions.h"

#include <cstdlib>
#include <vector>

#include "server/policy/logon_guard.h"
#include "platform/ini.h"
#include "platform/mutex.h"
#include "platform/random.h"

namespace qn::admin {
namespace {

constexpr std::string_view kIdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kTokenAlphabet = "0123456789abcdef";
constexpr std::string_view kMutexName = "Helmsite Sessions";
constexpr int kLockWaitMs = 5000;

// Holds the writers' mutex while it lives (runs without it when the mutex
// cannot be made: the atomic rewrite still keeps the file whole).
class WriterTurn {
public:
    explicit WriterTurn(const std::string& folder) {
        if (plat::MakeRuntimeFolder(folder) && mutex_.Create(plat::RuntimeFolder(folder), kMutexName))
            mutex_.Lock(kLockWaitMs);
    }

private:
    plat::NamedMutex mutex_;
};

}  // namespace

SessionStore::SessionStore(std::string path, std::string lockFolder)
    : path_(std::move(path)), lockFolder_(std::move(lockFolder)) {}

bool SessionStore::IsWellFormedId(std::string_view id) {
    if (id.size() != kSessionIdLength) return false;
    // An id that passes can hold no bracket, line break or other character with a meaning in an
    // INI file, where it serves as the section name.
    for (char c : id)
        if (c < 'A' || c > 'Z') return false;
    return true;
}

std::optional<Session> SessionStore::Create(std::string_view email, std::time_t now) {
    Session s;
    s.id = plat::RandomText(kSessionIdLength, kIdAlphabet);
    s.token = plat::RandomText(kTokenLength, kTokenAlphabet);
    // A text of the wrong length means the random source failed; no session is made with it.
    if (s.id.size() != kSessionIdLength || s.token.size() != kTokenLength) return std::nullopt;
    s.email = std::string(email);
    s.lastAccess = now;
    WriterTurn turn(lockFolder_);
    // The three keys are committed together, so a new session is not stored in part.
    plat::IniBatch batch(path_);
    batch.Set(s.id, "EMail", s.email);
    batch.Set(s.id, "Token", s.token);
    batch.Set(s.id, "LastAccess", std::to_string(now));
    if (!batch.Commit()) return std::nullopt;
    return s;
}

std::optional<Session> SessionStore::Find(std::string_view id, std::time_t now) {
    if (!IsWellFormedId(id)) return std::nullopt;
    Session s;
    s.id = std::string(id);
    s.email = plat::IniGetString(path_, id, "EMail", "", kSessionEmailRead);
    // A section without an account is no session.
    if (s.email.empty()) return std::nullopt;
    s.editUser = plat::IniGetString(path_, id, "EditUser", "", kSessionEmailRead);
    s.token = plat::IniGetString(path_, id, "Token", "", kTokenLength + 1);
    s.lastAccess = plat::IniGetInt(path_, id, "LastAccess", 0);
    // Exactly 600 seconds is still alive: with a last use at 1000 the session is found at 1600 and
    // gone at 1601. A missing LastAccess reads as 0 and so counts as expired.
    if (s.lastAccess + kSessionIdleSeconds < now) {
        Delete(id);
        return std::nullopt;
    }
    return s;
}

bool SessionStore::Write(std::string_view id, std::string_view key, std::optional<std::string_view> value) {
    WriterTurn turn(lockFolder_);
    return plat::IniWriteString(path_, id, key, value);
}

bool SessionStore::SetEmail(std::string_view id, std::string_view email) { return Write(id, "EMail", email); }
bool SessionStore::SetEditUser(std::string_view id, std::string_view email) { return Write(id, "EditUser", email); }
bool SessionStore::Touch(std::string_view id, std::time_t now) { return Write(id, "LastAccess", std::to_string(now)); }

bool SessionStore::Delete(std::string_view id) {
    WriterTurn turn(lockFolder_);
    return plat::IniDeleteSection(path_, id);
}

int SessionStore::DeleteExpired(std::time_t now) {
    // Taken before the times are read, so that a Touch waiting its turn cannot renew a session
    // between the check and its deletion.
    WriterTurn turn(lockFolder_);
    plat::IniBatch batch(path_);
    int n = 0;
    for (const std::string& id : plat::IniSectionNames(path_)) {
        if (plat::IniGetInt(path_, id, "LastAccess", 0) + kSessionIdleSeconds < now) {
            batch.DeleteSection(id);
            ++n;
        }
    }
    // Without expired sessions the file is not rewritten; a failed commit answers 0, as nothing
    // was deleted.
    if (n > 0 && !batch.Commit()) return 0;
    return n;
}

LogonSlowing::LogonSlowing(std::string path, std::string lockFolder)
    : path_(std::move(path)), lockFolder_(std::move(lockFolder)) {}

std::int64_t LogonSlowing::WaitFor(std::string_view address, std::time_t now) const {
    const std::int64_t until = plat::IniGetInt(path_, address, "Until", 0);
    return until > now ? until - now : 0;
}

void LogonSlowing::Failed(std::string_view address, std::time_t now) {
    // Covers reading and writing, so that two failures at the same moment are counted one after
    // the other and not both from the same old count.
    WriterTurn turn(lockFolder_);
    LogonFailures f;
    f.count = static_cast<int>(plat::IniGetInt(path_, address, "Count", 0));
    f.last = plat::IniGetInt(path_, address, "Last", 0);
    // Updates count and last in f, which are stored below, and answers the wait in milliseconds.
    const int waitMs = CountLogonFailure(f, now);
    plat::IniBatch batch(path_);
    std::vector<std::string> names = plat::IniSectionNames(path_);
    std::size_t kept = 0;
    for (const std::string& other : names) {
        if (other == address) continue;
        // Forgotten addresses go without being counted. Of the rest, the 1000th and later ones go
        // too, which leaves 999 others and room for this address.
        if (plat::IniGetInt(path_, other, "Last", 0) + kLogonMemorySeconds < now || ++kept >= kLogonAddressesKept)
            batch.DeleteSection(other);
    }
    batch.Set(address, "Count", std::to_string(f.count));
    batch.Set(address, "Last", std::to_string(f.last));
    // Rounded up to whole seconds, so that the wait is never cut short: 1500 ms becomes 2 seconds,
    // 1000 ms stays 1.
    batch.Set(address, "Until", std::to_string(now + (waitMs + 999) / 1000));
    batch.Commit();
}

void LogonSlowing::Succeeded(std::string_view address) {
    // Most useful for an address with no failures on record, which then needs neither the mutex
    // nor a write.
    if (plat::IniGetInt(path_, address, "Count", 0) == 0) return;
    WriterTurn turn(lockFolder_);
    plat::IniDeleteSection(path_, address);
}

}  // namespace qn::admin
