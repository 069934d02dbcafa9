/*
 * Builds, reads and trims the INI file that steers the delivery of one queued message. The
 * functions given a route path first turn it into the spelling found on disk through Existing, so
 * writer and readers meet in the same file. A writer fills a RouteSlip and WriteRouteFile merges
 * it in a single commit; the readers then fetch one value or one numbered list at a time, and
 * nothing is held in memory between calls.
 */
#include "foundation/route_file.h"

#include "foundation/helpers.h"
#include "platform/files.h"
#include "platform/ini.h"

namespace qn {
namespace {

std::string RcptKey(std::size_t n) { return "Rcpt" + std::to_string(n); }

// The existing route file, whatever the case of its extension.
std::string Existing(const std::string& routePath) { return plat::ResolveNoCase(routePath); }

}  // namespace

std::string ReplaceExtension(std::string_view path, std::string_view ext) {
    std::size_t slash = path.rfind('/');
    std::size_t dot = path.rfind('.');
    // A dot before the last slash belongs to a folder: in "/q.d/msg" the dot is at 2 and the slash
    // at 4, so ".RTE" is appended and gives "/q.d/msg.RTE".
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return std::string(path) + std::string(ext);
    return std::string(path.substr(0, dot)) + std::string(ext);
}

bool WriteRouteFile(const std::string& routePath, const RouteSlip& slip) {
    plat::IniBatch batch(Existing(routePath));
    if (!slip.host.empty()) batch.Set(kRouteHostSection, kRouteHostKey, slip.host);
    // An absent option leaves a key already in the file as it is, while a present false is written
    // out as "No".
    if (slip.ignoreRcptErrors) batch.Set(kRouteHostSection, kRouteIgnoreKey, *slip.ignoreRcptErrors ? "Yes" : "No");
    if (!slip.port.empty()) batch.Set(kRoutePortSection, kRoutePortKey, slip.port);
    // Numbering starts at 0 and has no gaps, because ReadRouteRecipients stops at the first number
    // it cannot find.
    for (std::size_t i = 0; i < slip.remoteRcpts.size(); ++i)
        batch.Set(kRemoteRcptsSection, RcptKey(i), slip.remoteRcpts[i]);
    for (std::size_t i = 0; i < slip.localRcpts.size(); ++i)
        batch.Set(kLocalRcptsSection, RcptKey(i), slip.localRcpts[i]);
    return batch.Commit();
}

bool RouteFileExists(const std::string& routePath) { return plat::FileExistsAt(Existing(routePath)); }

std::string ReadRouteHost(const std::string& routePath) {
    return plat::IniGetString(Existing(routePath), kRouteHostSection, kRouteHostKey, "", kRouteHostReadSize);
}

long ReadRoutePort(const std::string& routePath, long def) {
    return plat::IniGetInt(Existing(routePath), kRoutePortSection, kRoutePortKey, def);
}

bool ReadIgnoreRcptErrors(const std::string& routePath) {
    return EqualsNoCase(plat::IniGetString(Existing(routePath), kRouteHostSection, kRouteIgnoreKey, "No"), "Yes");
}

std::vector<std::string> ReadRouteRecipients(const std::string& routePath, std::string_view section) {
    const std::string path = Existing(routePath);
    std::vector<std::string> out;
    for (std::size_t i = 0;; ++i) {
        // The end marker doubles as the default, so a missing key and a stored marker stop the
        // loop through one comparison.
        std::string rcpt = plat::IniGetString(path, section, RcptKey(i), kRouteListEnd);
        if (rcpt == kRouteListEnd) break;
        out.push_back(std::move(rcpt));
    }
    return out;
}

bool DropLocalRecipients(const std::string& routePath) {
    const std::string path = Existing(routePath);
    if (!plat::FileExistsAt(path)) return true;
    // The section is looked up first, so an absent one counts as done and the result of the delete
    // matters just when there is something to delete.
    for (const std::string& name : plat::IniSectionNames(path))
        if (EqualsNoCase(name, kLocalRcptsSection)) return plat::IniDeleteSection(path, kLocalRcptsSection);
    return true;
}

bool RemoveRouteRecipient(const std::string& routePath, int n) {
    const std::string path = Existing(routePath);
    if (!plat::FileExistsAt(path)) return false;
    return plat::IniDeleteKey(path, kRecipientsSection, "Rcpt" + std::to_string(n));
}

}  // namespace qn
