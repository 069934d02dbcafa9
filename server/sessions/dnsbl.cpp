/*
 * Asks the configured blacklists about one client address, one list after the other, and reports a
 * single result. StartBlacklistCheck answers at once when there is nothing to ask; otherwise it
 * creates a window, hands it to the message loop and starts the first query. From then on a socket
 * message or the timer moves the check to the next list, until one lists the client or none is
 * left. Both endings go through Finish, which closes the socket, destroys the window and calls
 * done.
 */
#include "server/sessions/dnsbl.h"

#include <cctype>

#include "foundation/dates.h"
#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "foundation/unless.h"

namespace qn {

namespace {

constexpr unsigned kBlacklistTimerId = 1;

// One check in flight: a hidden window owning the DNS client, so its
// datagrams and its time-out reach it through the loop.
class BlacklistWindow : public plat::Window {
public:
    BlacklistWindow(BlacklistSettings s, std::string ip, std::uint32_t addr, BlacklistIo io)
        : settings_(std::move(s)), ip_(std::move(ip)), addr_(addr), io_(std::move(io)) {}

    void Next() {
        while (index_ < settings_.entries.size()) {
            const BlacklistEntry& e = settings_.entries[index_];
            std::string name = std::to_string(addr_ & 0xFF) + "." + std::to_string((addr_ >> 8) & 0xFF) + "." +
                               std::to_string((addr_ >> 16) & 0xFF) + "." + std::to_string(addr_ >> 24) + "." +
                               e.host;
            if (io_.log) io_.log("Spam blocker checking " + ip_ + " using " + name + "...");
            if (client_.Send(Handle(), name, kDnsTypeA, settings_.dnsServer, settings_.dnsPort)) {
                // The timer counts milliseconds: the default of 5 seconds becomes 5000. It is
                // started anew for each list asked.
                plat::SetTimer(Handle(), kBlacklistTimerId, static_cast<unsigned>(settings_.querySeconds) * 1000);
                return;
            }
            ++index_;   // cannot ask: not listed
        }
        Finish(BlacklistResult{});
    }

    plat::LRESULT WindowProc(unsigned msg, plat::WPARAM wParam, plat::LPARAM lParam) override {
        if (msg == plat::WM_SOCKETNOTIFY && wParam == client_.Handle() && client_.Pending()) {
            DnsReply reply;
            DnsMatch match;
            // The timer keeps running, so stray datagrams cannot lengthen the wait for this list.
            if (!client_.Receive(reply, match)) return 0;   // not our answer: keep waiting
            plat::KillTimer(Handle(), kBlacklistTimerId);
            // Listed means a real response without an error code that holds at least one readable
            // A record. An unknown name, the usual reply for an unlisted address, has a nonzero
            // rcode, and a CNAME alone does not count.
            bool listed = reply.response && reply.rcode == 0;
            if (listed) {
                listed = false;
                for (const DnsRecord& r : reply.answers) listed = listed || (r.type == kDnsTypeA && !r.data.empty());
            }
            if (listed) {
                Listed(settings_.entries[index_]);
                return 0;
            }
            ++index_;
            Next();
            return 0;
        }
        if (msg == plat::WM_TIMER && wParam == kBlacklistTimerId) {
            // The timer would fire again by itself, so it is stopped before the next query sets
            // it. Closing the client also drops a late answer from the list that timed out.
            plat::KillTimer(Handle(), kBlacklistTimerId);
            client_.Close();
            ++index_;
            Next();
            return 0;
        }
        return plat::Window::WindowProc(msg, wParam, lParam);
    }

private:
    void Listed(const BlacklistEntry& e) {
        std::string text = BlacklistText(e, ip_);
        BlacklistResult r;
        if (settings_.warnOnly) {
            if (settings_.summarized && io_.summary) io_.summary(text);
            if (io_.log) io_.log(text);
            // Only the warning handed back is shortened to 255 characters; the log lines keep the
            // text as BlacklistText made it.
            r.warning = text.substr(0, kBlacklistWarningMax);
            std::string note = "Message will be accepted and X-RBL-Warning: header will be inserted.";
            if (settings_.summarized && io_.summary) io_.summary(note);
            if (io_.log) io_.log(note);
        } else {
            std::string line = "550 " + text;
            if (settings_.summarized && io_.summary) io_.summary(line);
            if (io_.log) io_.log(line);
            r.refused = true;
            // The CR LF belongs to the reply sent to the client, so the logged line goes without
            // it.
            r.refusalLine = line + "\r\n";
        }
        Finish(std::move(r));
    }

    // The callback is moved into a local first, so that nothing after DestroyWindow needs a member
    // of this object. Callers must likewise return without touching members. finished_ keeps a
    // second call from reporting again.
    void Finish(BlacklistResult r) {
        if (finished_) return;
        finished_ = true;
        client_.Close();
        auto done = std::move(io_.done);
        if (Handle() != 0) plat::DestroyWindow(Handle());   // the loop deletes the object afterwards
        if (done) done(std::move(r));
    }

    BlacklistSettings settings_;
    std::string ip_;
    std::uint32_t addr_;
    BlacklistIo io_;
    DnsClient client_;
    std::size_t index_ = 0;
    bool finished_ = false;
};

}  // namespace

std::vector<BlacklistEntry> ParseBlacklistEntries(const std::vector<std::string>& lines) {
    std::vector<BlacklistEntry> out;
    for (const std::string& raw : lines) {
        std::string line = TrimBlanks(raw);
        if (line.empty() || line[0] == '#') continue;
        std::size_t comma = line.find(',');
        // Without a comma the host doubles as the message, so BlacklistText returns the bare host
        // name. Its default sentence appears only when nothing follows the comma.
        if (comma == std::string::npos) out.push_back({line, line});
        else out.push_back({TrimBlanks(line.substr(0, comma)), TrimBlanks(line.substr(comma + 1))});
    }
    return out;
}

std::optional<std::string> BlacklistQueryName(std::string_view clientIp, std::string_view host) {
    auto addr = ParseDottedIpv4(clientIp);
    if (!addr) return std::nullopt;
    std::uint32_t a = *addr;
    return std::to_string(a & 0xFF) + "." + std::to_string((a >> 8) & 0xFF) + "." + std::to_string((a >> 16) & 0xFF) +
           "." + std::to_string(a >> 24) + "." + std::string(host);
}

std::string BlacklistText(const BlacklistEntry& entry, std::string_view clientIp) {
    if (entry.message.empty()) return std::string(clientIp) + " is blacklisted at " + entry.host;
    std::string out;
    const std::string& m = entry.message;
    // Scans the message, not the output, so the inserted address is never searched again. A '$'
    // that does not start the full four-character mark is copied as it is.
    for (std::size_t i = 0; i < m.size();) {
        if (i + 4 <= m.size() && m[i] == '$' && std::toupper(static_cast<unsigned char>(m[i + 1])) == 'I' &&
            std::toupper(static_cast<unsigned char>(m[i + 2])) == 'P' && m[i + 3] == '$') {
            out += clientIp;
            i += 4;
        } else {
            out += m[i++];
        }
    }
    // Cut after the replacement, since the address can be longer than the mark it replaces.
    if (out.size() > kBlacklistTextMax) out.resize(kBlacklistTextMax);
    return out;
}

BlacklistSettings ReadBlacklistSettings(const Setup& setup) {
    BlacklistSettings s;
    s.enabled = setup.GetYesNo(setting::kSpamBlockerEnableSpamBlocker);
    if (!s.enabled) return s;   // no list is asked: nothing else is read, for every session
    s.warnOnly = setup.GetYesNo(setting::kSpamBlockerWarnOnly);
    s.summarized = setup.GetYesNo(setting::kLogsSummarizedLog);
    s.entries = ParseBlacklistEntries(setup.LoadSpamBlocker());
    if (!s.entries.empty()) {
        if (setup.GetYesNo(setting::kDomainUseInternalDnsServer)) s.dnsServer = GetDnsServer(0).value_or("");
        // Reached with an empty server both when the system's is not wanted and when none was
        // found.
        if (s.dnsServer.empty()) s.dnsServer = setup.GetDnsServer();
    }
    int port = setup.GetPortsDnsInt();
    // The range is checked before the cast, which would otherwise wrap: 65536 would become port 0.
    s.dnsPort = static_cast<std::uint16_t>(port > 0 && port < 65536 ? port : 53);
    int seconds = setup.GetTimeoutsARecordInt();
    if (seconds > 0) s.querySeconds = seconds;
    return s;
}

void StartBlacklistCheck(BlacklistSettings settings, const UnlessPacket* exceptions, std::string clientIp,
                         BlacklistIo io) {
    if (clientIp.size() > kBlacklistIpMax) clientIp.resize(kBlacklistIpMax);
    auto addr = ParseDottedIpv4(clientIp);
    // A match in the exceptions exempts the client. An address that is not dotted IPv4 cannot be
    // reversed into a query name, so it too is reported as not listed.
    bool skip = !settings.enabled || (exceptions && exceptions->MatchPattern(clientIp) >= 0) || !addr ||
                settings.entries.empty() || settings.dnsServer.empty();
    if (skip) {
        if (io.done) io.done(BlacklistResult{});
        return;
    }
    // io is moved into the window, so a copy of done is kept for the case that Create fails. That
    // window never reaches Finish, and done still runs only once.
    auto fallback = io.done;
    auto w = std::make_unique<BlacklistWindow>(std::move(settings), clientIp, *addr, std::move(io));
    if (!w->Create()) {
        if (fallback) fallback(BlacklistResult{});
        return;
    }
    // Next needs the pointer after ownership has passed to the loop. It may finish the check and
    // destroy the window right away, so raw must not be used after this call.
    BlacklistWindow* raw = w.get();
    plat::AdoptWindow(std::move(w));
    raw->Next();
}

}  // namespace qn
