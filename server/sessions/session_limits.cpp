#include "server/sessions/session_limits.h"

#include <map>
#include <optional>
#include <utility>

#include "foundation/setup.h"
#include "platform/ini.h"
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

// A number key of QUILLON.INI; nullopt when it is missing or empty.
std::optional<long> NumberKey(const Setup& setup, const char* section, const char* key) {
    std::optional<std::string> v = plat::IniFind(setup.MainIniPath(), section, key);
    if (!v || v->find_first_not_of(" \t") == std::string::npos) return std::nullopt;
    return plat::IniGetInt(setup.MainIniPath(), section, key, 0);
}

int Seconds(const Setup& setup, const char* key, int def) {
    std::optional<long> v = NumberKey(setup, "Timeouts", key);
    return v && *v > 0 && *v < 86400 ? static_cast<int>(*v) : def;
}

}  // namespace

int ImapSessionLimit(const Setup& setup) {
    std::optional<long> v = NumberKey(setup, "Sessions", "MaxInboundImap");
    return v ? static_cast<int>(*v) : kDefaultImapSessionLimit;
}

int PerClientLimit(const Setup& setup, int kind) {
    const char* key = nullptr;
    int sessions = 0;
    switch (kind) {
    case kSmtpInboundSession:
        key = "MaxSmtpPerClient";
        sessions = setup.GetMaxInboundSmtpInt();
        break;
    case kPopServerSession:
        key = "MaxPopPerClient";
        sessions = setup.GetMaxInboundPopInt();
        break;
    case kImapSession:
        key = "MaxImapPerClient";
        sessions = ImapSessionLimit(setup);
        break;
    default: return 0;
    }
    if (std::optional<long> v = NumberKey(setup, "Sessions", key)) return *v > 0 ? static_cast<int>(*v) : 0;
    return sessions / 2 > 1 ? sessions / 2 : 1;
}

int PendingPerClientLimit(const Setup& setup) {
    std::optional<long> v = NumberKey(setup, "Sessions", "MaxPendingPerClient");
    if (!v) return kDefaultPendingPerClient;
    return *v > 0 ? static_cast<int>(*v) : 0;
}

int LogonSeconds(const Setup& setup) { return Seconds(setup, "Logon", kDefaultLogonSeconds); }

bool HasLogonBounds(int kind) {
    return kind == kSmtpInboundSession || kind == kPopServerSession || kind == kImapSession;
}

int SmtpCommandSeconds(const Setup& setup) { return Seconds(setup, "SmtpCommand", kSmtpCommandSeconds); }
int SmtpDataSeconds(const Setup& setup) { return Seconds(setup, "SmtpData", kSmtpDataSeconds); }

int ClientSessionStart(int kind, const std::string& address) {
    if (kind == kImapSession) ++ImapCount();
    return ++ClientCounts()[{kind, address}];
}

void ClientSessionEnd(int kind, const std::string& address) {
    if (kind == kImapSession && ImapCount() > 0) --ImapCount();
    auto it = ClientCounts().find({kind, address});
    if (it == ClientCounts().end()) return;
    if (--it->second <= 0) ClientCounts().erase(it);
}

int ImapSessionCount() { return ImapCount(); }

int PendingSessionStart(int kind, const std::string& address) { return ++PendingCounts()[{kind, address}]; }

void PendingSessionEnd(int kind, const std::string& address) {
    auto it = PendingCounts().find({kind, address});
    if (it == PendingCounts().end()) return;
    if (--it->second <= 0) PendingCounts().erase(it);
}

}  // namespace qn
