/*
 * Queues copies of a message for further addresses and prepares delivery receipts. ForwardCopies
 * splits the address list, resolves aliases and hands mailing lists to the list spooler; for other
 * addresses WriteForwardCopy picks a queue directory, takes a lock, writes a route file if one is
 * needed and then the message with new control lines. A failed address is logged and the loop goes
 * on, so the result counts only the copies that were queued.
 */
#include "server/delivery/forwarded_copies.h"

#include <array>
#include <cstdio>
#include <optional>
#include <string>

#include "foundation/dates.h"
#include "foundation/helpers.h"
#include "foundation/local_domains.h"
#include "foundation/queue_names.h"
#include "foundation/rfc822.h"
#include "foundation/route_file.h"
#include "foundation/setup.h"
#include "foundation/string_table.h"
#include "platform/files.h"
#include "server/delivery/delivery_services.h"

namespace qn {
namespace {

constexpr std::string_view kLockCountLine = "LockCount = 1";
constexpr std::string_view kRedirectLine = "X-QNRedirect: 1";
constexpr std::string_view kSystemAddressPrefix = "Quillon@";
constexpr std::string_view kRedirectRecipient = "Quillon-Redirect";
constexpr std::string_view kDefaultForwardSender = "Postmaster";
constexpr std::string_view kForwardFailedText = "[RFC822] Forwarded copy for <%s> could not be written: %s";
constexpr std::string_view kCrLf = "\r\n";

std::string AfterAt(std::string_view s) {
    std::size_t at = s.find('@');
    return std::string(at == std::string_view::npos ? s : s.substr(at + 1));
}

std::string PrimaryDomain(const DeliveryServices& s) { return s.setup ? s.setup->GetDomainName() : std::string(); }

// The temporary array lasts until the end of the full expression, so its pointer is valid
// throughout the FormatText call.
void LogFailure(const DeliveryServices& s, const std::string& address, std::string_view why) {
    s.Log(FormatText(kForwardFailedText, std::array<FormatArg, 2>{address, why}.data(), 2));
}

// The message with its header's control lines for the new recipient: every
// "X-Quillon-Deliver-To:" line is dropped and the new lines go just before
// the empty line that ends the header (at the end when there is none).
std::optional<std::string> ForwardedCopy(const std::string& path, const std::string& address,
                                         const std::string& notify, bool markForwarded) {
    std::optional<std::string> source = plat::ReadFile(path);
    if (!source) return std::nullopt;
    std::string added;
    if (markForwarded) added += std::string(kRedirectLine) + std::string(kCrLf);
    added += std::string(kHdrDeliverTo) + " " + address + std::string(kCrLf);
    if (!notify.empty()) added += std::string(kHdrSendNotificationsTo) + " " + notify + std::string(kCrLf);

    std::string out;
    out.reserve(source->size() + added.size() + 64);
    bool inHeader = true;
    std::string_view rest(*source);
    while (!rest.empty()) {
        std::size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        // A last line without a line feed empties the rest and ends the loop; it is still written,
        // with CRLF added.
        rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
        // Removing the CR here lets CRLF and bare LF input both come out as CRLF.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (inHeader) {
            // The new lines go in first and the empty line is then written below them, so it still
            // separates header and body. From here on, body lines that look like control lines are
            // kept.
            if (line.empty()) {
                out += added;
                inHeader = false;
            } else if (HasPrefixNoCase(line, kHdrDeliverTo)) {
                continue;
            }
        }
        out += line;
        out += kCrLf;
    }
    if (inHeader) out += added;
    return out;
}

// The first matching rule decides. A named server settles it alone, as LAN or remote; next comes a
// LAN domain in the address; then a needed route or a foreign domain means the remote queue. Only
// the primary domain or a gateway domain without a route reaches the local queue, so an address in
// the primary domain with port 2525 goes to the remote queue.
std::string QueueDirFor(const DeliveryServices& s, const std::string& address, const std::string& server,
                        bool useRoute) {
    const Setup* setup = s.setup;
    if (setup == nullptr) return {};
    const LocalDomainSource& local = s.Local();
    if (!server.empty()) return IsLanDomain(local, server) ? setup->GetLanDomainQ() : setup->GetRemoteQ();
    const std::string domain = AfterAt(address);
    if (IsLanDomain(local, domain)) return setup->GetLanDomainQ();
    const bool gateway = local.isGatewayDomain && local.isGatewayDomain(domain);
    // A secondary domain is not the primary one, so it goes through the remote queue.
    if (useRoute || (!EqualsNoCase(domain, PrimaryDomain(s)) && !gateway)) return setup->GetRemoteQ();
    return setup->GetLocalQ();
}

// The recipient is only a view of the caller's text, so an order must not outlive the
// ForwardCopies call. The route flag is worked out anew for each address.
struct CopyOrder {
    std::string server, notify, port;
    bool useRoute = false;
    std::string_view currentRecipient;
    bool markForwarded = false;
};

bool WriteForwardCopy(const DeliveryServices& s, const Rfc822& message, const std::string& address,
                      const CopyOrder& o) {
    // Logs the reason and yields false, so an exit can report and return in one statement.
    auto fail = [&](std::string_view why) {
        LogFailure(s, address, why);
        return false;
    };
    const std::string dir = QueueDirFor(s, address, o.server, o.useRoute);
    if (dir.empty()) return fail("no queue directory");
    std::string name = MakeQueueFileName(dir, kForwardPriority, "QN", ".MSG");
    if (name.empty()) return fail("no free queue file name");
    if (o.markForwarded) {
        // The 'p' twin of a queue name: the content filter has seen this copy.
        std::size_t slash = name.rfind('/');
        // This has to come before the lock and route paths are derived from the name, or they
        // would belong to a different file. Only the first character after the last slash changes:
        // "/q/x1.MSG" becomes "/q/p1.MSG".
        name[slash == std::string::npos ? 0 : slash + 1] = 'p';
    }

    // The lock keeps queue runs away until the copy and its route file are complete.
    const std::string lock = LockFileFor(name);
    if (!plat::CreateExclusive(lock, std::string(kLockCountLine) + std::string(kCrLf), 0600))
        return fail("lock file cannot be created");
    const std::string route = RouteFilePath(name);
    bool ok = true;
    std::string why;
    if (o.useRoute) {
        RouteSlip slip;
        slip.host = o.server.empty() ? AfterAt(address) : o.server;
        slip.port = o.port.empty() ? "25" : o.port;
        // The address counts as local only if it is in the primary domain, the copy is unmarked
        // and the current recipient is not the redirect name.
        const bool remote = o.currentRecipient == kRedirectRecipient || o.markForwarded ||
                            !EqualsNoCase(AfterAt(address), PrimaryDomain(s));
        (remote ? slip.remoteRcpts : slip.localRcpts).push_back(address);
        ok = WriteRouteFile(route, slip);
        if (!ok) why = "route file cannot be written";
    }
    if (ok) {
        std::optional<std::string> copy = ForwardedCopy(message.GetFilePath(), address, o.notify, o.markForwarded);
        ok = copy && plat::AtomicReplace(name, *copy, true, 0600);
        // An empty optional means the source could not be read; otherwise it was the write that
        // failed.
        if (!ok) why = copy ? "queue file cannot be written" : "message cannot be read";
    }
    // The route file goes while the lock is still held, so no queue run finds a route without its
    // message. When no route was written, the removal simply finds nothing.
    if (!ok) std::remove(route.c_str());
    std::remove(lock.c_str());
    return ok || fail(why);
}

}  // namespace

int ForwardCopies(const DeliveryServices& s, const Rfc822& message, std::string_view addresses,
                  std::string_view currentRecipient, std::string_view senderIn, std::string_view server,
                  std::string_view notify, std::string_view port, bool markForwarded) {
    if (!plat::FileExistsAt(message.GetFilePath())) return 0;
    CopyOrder o{std::string(server), std::string(notify), std::string(port), false, currentRecipient, markForwarded};
    std::string sender(senderIn);
    const LocalDomainSource& local = s.Local();
    int queued = 0;

    // The added comma ends the last address too, so the loop needs no special case: "a,b" becomes
    // "a,b,". Empty entries are skipped below.
    std::string list = std::string(addresses) + ",";
    for (std::size_t comma; (comma = list.find(',')) != std::string::npos;) {
        std::string a = list.substr(0, comma);
        list.erase(0, comma + 1);
        TrimSpace(a);
        if (a.empty()) continue;
        // A bare name gets the primary domain before the alias lookup, so the lookup is given a
        // full address.
        if (a.find('@') == std::string::npos) a.append(1, '@').append(PrimaryDomain(s));
        if (local.resolveAlias) a = local.resolveAlias(a);
        // Tested after the alias lookup, so an alias that leads to the system account is skipped
        // as well.
        if (a.empty() || HasPrefixNoCase(a, kSystemAddressPrefix)) continue;
        if (sender.empty()) sender = kDefaultForwardSender;

        if (local.isMailingList && local.isMailingList(a)) {
            // List copies bypass the queue file, so server, port and notify have no effect on
            // them. Without a list service the address is logged as failed.
            if (s.lists && s.lists->SpoolToList(a, sender, message.GetSubject(), message.GetContentType(),
                                                message.GetFilePath()))
                ++queued;
            else
                LogFailure(s, a, "list spool failed");
            continue;
        }
        // A server, a notification address or a port other than 25 calls for a route file; port
        // "25" alone does not.
        o.useRoute = !o.server.empty() || !o.notify.empty() || (!o.port.empty() && DecimalToInt(o.port) != 25);
        // With a server named, the same address is allowed, since the copy then goes to that host.
        if (o.server.empty() && EqualsNoCase(a, currentRecipient)) continue;  // never to its own recipient
        // Each copy gets its own route values: a host taken from one address's
        // domain must not carry over to the next address.
        if (WriteForwardCopy(s, message, a, o)) ++queued;
    }
    return queued;
}

// The system account test looks at the message's own sender, so it must run before the given
// address replaces it. The new sender stays in the caller's message even when no receipt service
// is present.
void SendReceipt(const DeliveryServices& s, Rfc822& message, std::string_view address) {
    if (HasPrefixNoCase(message.GetSender(), kSystemAddressPrefix)) return;  // no receipts for the system account
    if (!address.empty()) message.SetSender(address);
    if (message.GetSender().empty()) message.SetSender("BadMessageQueue@" + PrimaryDomain(s));
    if (!s.receipts || s.setup == nullptr) return;
    s.receipts->SendReceipt(message, s.setup->AppDir() + s.setup->GetFilesReceiptFile());
}

}  // namespace qn
