// RespoolMessage: a message put back into the queues, one file per recipient.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "foundation/dates.h"
#include "foundation/header_field.h"
#include "foundation/local_domains.h"
#include "foundation/queue_names.h"
#include "foundation/rfc822.h"
#include "foundation/route_file.h"
#include "platform/files.h"
#include "server/lists/list_file.h"
#include "server/lists/notice_text.h"

namespace qn {

namespace {

using namespace notice_detail;

inline constexpr std::string_view kDefaultPort = "25";

std::string DomainOf(const std::string& address) {
    auto at = address.find('@');
    return at == std::string::npos ? std::string() : address.substr(at + 1);
}

// The delivery address the server wrote into the message ("X-Quillon-Deliver-To:");
// the "X-To " and "To:" headers come from the sender and are never taken.
std::string SystemRecipient(const std::string& message) {
    std::ifstream in(message, std::ios::binary);
    std::string value;
    // A message without the header gives an empty string, on which RespoolMessage gives up.
    if (!ReadHeaderField(in, kHdrDeliverTo, value, true, kRfc822AddressKeep + 1)) return {};
    TrimSpace(value);
    return value;
}

std::string QueueDirFor(const NoticeServices& s, const std::string& recipient, const std::string& routeHost) {
    const Setup& u = *s.setup;
    const std::string primary = u.GetDomainName();
    if (routeHost.empty()) return EqualsNoCase(DomainOf(recipient), primary) ? u.GetLocalQ() : u.GetRemoteQ();
    if (IsLanDomain(s.Local(), routeHost)) return u.GetLanDomainQ();
    if (EqualsNoCase(routeHost, primary) || (s.isGatewayDomain && s.isGatewayDomain(routeHost))) return u.GetLocalQ();
    return u.GetRemoteQ();
}

// The copy's text: the delivery header set to recipient, the subject suffixed.
std::string CopyText(const std::string& text, const std::string& recipient, const std::string& suffix,
                     const std::string& notifyTo) {
    std::string out;
    std::istringstream in(text);
    std::string line;
    // The header lasts until the first empty line; after it, body lines that look like a subject
    // or delivery header are copied untouched.
    bool header = true, deliverSeen = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (header && line.empty()) {
            if (!deliverSeen) out += std::string(kHdrDeliverTo) + " " + recipient + "\r\n";
            if (!notifyTo.empty()) out += std::string(kHdrSendNotificationsTo) + " " + notifyTo + "\r\n";
            out += "\r\n";
            header = false;
            continue;
        }
        // The first delivery header is overwritten in place, so the copy does not keep the old
        // recipient there; deliverSeen then stops a second one from being added at the end of the
        // header.
        if (header && !deliverSeen && BeginsNoCase(line, kHdrDeliverTo)) {
            deliverSeen = true;
            line = std::string(kHdrDeliverTo) + " " + recipient;
        } else if (header && BeginsNoCase(line, "Subject: ")) {
            // 9 is the length of "Subject: ". With the suffix "(copy)" the line "Subject: Hello"
            // becomes "Subject: Hello (copy)". A message without a subject does not get one.
            std::string old = line.substr(9);
            TrimChar(old, ' ', 1);
            line = "Subject: " + old + " " + suffix;
        }
        out += line + "\r\n";
    }
    if (header) {   // no empty line: the added header lines and one at the end
        if (!deliverSeen) out += std::string(kHdrDeliverTo) + " " + recipient + "\r\n";
        if (!notifyTo.empty()) out += std::string(kHdrSendNotificationsTo) + " " + notifyTo + "\r\n";
        out += "\r\n";
    }
    return out;
}

}  // namespace

// Queues a copy for each listed recipient and leaves the source message in place. It stops at the
// first failure and returns false, but copies already queued for earlier recipients stay, so a
// repeated call would queue those again. A list with no recipients returns true with nothing
// queued.
bool RespoolMessage(const NoticeServices& s, const std::string& recipients, const std::string& message,
                    const std::string& subjectSuffix, const std::string& routeHost, const std::string& notifyTo,
                    const std::string& portIn) {
    if (!s.setup || message.empty()) return false;
    auto text = plat::ReadFile(message);
    if (!text) return false;
    const std::string primary = s.setup->GetDomainName();
    const std::string port = portIn.empty() ? std::string(kDefaultPort) : portIn;
    std::string list = recipients + ",";
    for (std::size_t comma; (comma = list.find(',')) != std::string::npos;) {
        std::string recipient = list.substr(0, comma);
        list.erase(0, comma + 1);
        TrimSpace(recipient);
        if (recipient.empty()) continue;
        if (recipient.find('@') == std::string::npos) recipient += "@" + primary;
        // Comes after the domain is added, so the placeholder is recognised with or without a
        // domain.
        if (BeginsNoCase(recipient, std::string(kRedirectRecipient) + "@")) {
            recipient = SystemRecipient(message);
            if (recipient.empty()) {
                s.Log("[LISTS] " + message + " names no delivery address of its own and is not queued again");
                return false;
            }
        }
        const std::string dir = QueueDirFor(s, recipient, routeHost);
        MakeDirPath(dir);
        const std::string name = MakeQueueFileName(dir, kNoticePriority, "QN", ".MSG");
        if (name.empty()) return false;
        const std::string lock = LockFileFor(name);
        // The lock is made before the route file and the message and removed after both, so it
        // covers the time in which only one of them exists.
        if (!plat::CreateExclusive(lock, kLockFileText, 0600)) return false;
        bool ok = true;
        // A route file is written only when the host, the notification address or the port differs
        // from plain delivery.
        if (!routeHost.empty() || !notifyTo.empty() || port != kDefaultPort) {
            RouteSlip slip;
            slip.host = routeHost.empty() ? DomainOf(recipient) : routeHost;
            slip.port = port;
            (EqualsNoCase(DomainOf(recipient), primary) ? slip.localRcpts : slip.remoteRcpts).push_back(recipient);
            ok = WriteRouteFile(RouteFilePath(name), slip);
        }
        // Nothing is written here if the route file failed, so no message is queued without the
        // route it needs.
        ok = ok && plat::AtomicReplace(name, CopyText(*text, recipient, subjectSuffix, notifyTo), true, 0600);
        std::remove(lock.c_str());
        if (!ok) {
            // A route file must not stay behind without its message; removing one that was not
            // written does no harm.
            std::remove(RouteFilePath(name).c_str());
            return false;
        }
    }
    return true;
}

}  // namespace qn
