/*
 * Answers questions about gateways and domains by reading INI values on demand, keeping nothing
 * between calls. A gateway lookup cuts the address to its domain, matches that against the visible
 * section names and reads its keys from the section found. The functions taking a Setup find the
 * file and, where an "In" twin exists, hand the work to it. EnableEtrn and a domain's IP skip the
 * wildcard step and are read under the name given. Calls need no order, but two calls may see
 * different contents if the file changes between them.
 */
#include "server/delivery/gateway_lookup.h"

#include "foundation/helpers.h"
#include "foundation/mbf.h"
#include "foundation/setup.h"
#include "platform/files.h"
#include "platform/ini.h"

namespace qn {

namespace {

constexpr std::size_t kGatewayReadSize = 256;

std::string DomainPart(std::string_view text) {
    auto at = text.find('@');
    std::string d(at == std::string_view::npos ? text : text.substr(at + 1));
    if (d.size() > kGatewayDomainMax) d.resize(kGatewayDomainMax);
    return d;
}

// The section names the lookups see: in file order, as long as their total
// length stays within kSectionNamesMax.
std::vector<std::string> VisibleSections(const std::string& path) {
    std::vector<std::string> seen;
    std::size_t total = 0;
    for (auto& name : plat::IniSectionNames(path)) {
        // Each name costs its length plus one. A hundred names of 49 characters use exactly 5000
        // and are all seen; the next name ends the list, and shorter ones after it are not tried.
        total += name.size() + 1;
        if (total > kSectionNamesMax) break;
        seen.push_back(std::move(name));
    }
    return seen;
}

std::string Get(const std::string& file, std::string_view section, std::string_view key, std::string_view def,
                std::size_t max = kGatewayReadSize - 1) {
    // max is the number of characters wanted and the reader is given one more, so the default of
    // 255 passes 256.
    return plat::IniGetString(file, section, key, def, max + 1);
}

// Only the first letter counts. YesText and NoText are not opposites: an empty value or one such
// as "1" is neither, so which of the two a caller asks decides how such a value is taken.
bool YesText(std::string_view v) { return !v.empty() && (v[0] == 'Y' || v[0] == 'y'); }
bool NoText(std::string_view v) { return !v.empty() && (v[0] == 'N' || v[0] == 'n'); }

// The four dotted parts of an address (missing parts are empty).
std::vector<std::string> Parts(std::string_view ip) {
    std::vector<std::string> parts;
    std::size_t pos = 0;
    // Runs three times whatever the input, so the result has four entries and callers can index 0
    // to 3. "10.0" gives "10", "0", "", ""; in "1.2.3.4.5" the last part keeps the rest, "4.5".
    for (int i = 0; i < 3; ++i) {
        auto dot = ip.find('.', pos);
        if (dot == std::string_view::npos) {
            parts.emplace_back(ip.substr(pos));
            pos = ip.size();
            continue;
        }
        parts.emplace_back(ip.substr(pos, dot - pos));
        pos = dot + 1;
    }
    parts.emplace_back(pos <= ip.size() ? ip.substr(pos) : std::string_view());
    return parts;
}

std::string ResolvedSection(const std::string& file, std::string_view addressOrNode) {
    return FindIniSectionName(DomainPart(addressOrNode), file);
}

}  // namespace

std::string GatewayFilePath(const Setup& setup) { return plat::ResolveNoCase(setup.AppDir() + setup.GetFilesGateways()); }
std::string DomainFilePath(const Setup& setup) { return plat::ResolveNoCase(setup.AppDir() + setup.GetFilesDomains()); }

std::string FindIniSectionName(std::string_view name, const std::string& iniPath) {
    // The section name is the pattern, so a specific section must stand before a broader one: with
    // "*.example.com" first, a later "mail.example.com" is not reached. Falling back to the name
    // itself still lets a section past the visible limit be read by its exact name.
    for (const auto& section : VisibleSections(iniPath))
        if (MatchWildcard(section, name)) return section;
    return std::string(name);
}

bool IsGatewayDomainIn(const std::string& gatewayFile, std::string_view addressOrDomain) {
    std::string domain = DomainPart(addressOrDomain);
    if (domain.empty()) return false;
    // Any text in Present makes the section a gateway; its value is not interpreted.
    return !Get(gatewayFile, FindIniSectionName(domain, gatewayFile), "Present", "").empty();
}

bool IsGatewayDomain(const Setup& setup, std::string_view addressOrDomain) {
    return IsGatewayDomainIn(GatewayFilePath(setup), addressOrDomain);
}

bool GetGatewayInfoIn(const std::string& file, const std::string& appDir, std::string_view address, GatewayInfo& out) {
    out = GatewayInfo{};
    const std::string domain = DomainPart(address);
    if (domain.empty()) return false;
    const std::string section = FindIniSectionName(domain, file);
    if (Get(file, section, "Present", "").empty()) return false;
    std::string dir = Get(file, section, "Messages", "", kGatewayMessagesMax);
    ReplaceChar(dir, '\\', '/');
    if (!dir.empty()) {
        // A relative directory is joined to appDir without a separator, so appDir must end in '/'.
        // With appDir "/srv/qn/", "GATE\IN" becomes "/srv/qn/GATE/IN/" and its attachments go to
        // "/srv/qn/GATE/IN/FILES/".
        if (dir[0] != '/') dir = appDir + dir;
        if (dir.back() != '/') dir += '/';
        out.messagesDir = dir;
        out.attachDir = dir + std::string(kGatewayAttachDir);
    }
    out.autoExtract = YesText(Get(file, section, "AutoExtract", "Yes"));
    out.format = Get(file, section, "MBF", kDefaultGatewayFormat);
    if (out.format.empty()) out.format = kDefaultGatewayFormat;
    return true;
}

bool GetGatewayInfo(const Setup& setup, std::string_view address, GatewayInfo& out) {
    return GetGatewayInfoIn(GatewayFilePath(setup), setup.AppDir(), address, out);
}

bool GetGatewayForwardingIn(const std::string& file, std::string_view address, GatewayForwarding& out) {
    out = GatewayForwarding{};
    const std::string section = ResolvedSection(file, address);
    // The host setting wins. When ForwardToHost says yes but ForwardHost is empty, the address is
    // not tried and the function answers false. The other fields are filled in either way.
    if (YesText(Get(file, section, "ForwardToHost", "No"))) out.target = Get(file, section, "ForwardHost", "");
    else if (YesText(Get(file, section, "ForwardToAddress", "No"))) out.target = Get(file, section, "ForwardAddress", "");
    out.sender = Get(file, section, "ForwardAs", "");
    out.port = Get(file, section, "ForwardPort", kDefaultGatewayPort, kGatewayPortMax);
    out.keepLocalCopy = YesText(Get(file, section, "KeepLocalCopy", "Yes"));
    return !out.target.empty();
}

bool GetGatewayForwarding(const Setup& setup, std::string_view address, GatewayForwarding& out) {
    return GetGatewayForwardingIn(GatewayFilePath(setup), address, out);
}

bool GetGatewayEtrnQueue(const Setup& setup, std::string_view node, std::string& dir, std::string& extension) {
    dir.clear();
    const std::string file = GatewayFilePath(setup);
    // EnableEtrn comes from the section named exactly as the node.
    if (NoText(Get(file, node, "EnableEtrn", "No"))) return false;
    // From here the wildcard match applies again, so the directory may come from a pattern
    // section. The EnableEtrn check above does not use it: a node covered only by "*.example.com"
    // reads the default "No" and is refused there.
    const std::string section = ResolvedSection(file, node);
    if (Get(file, section, "Present", "").empty()) return false;
    dir = Get(file, section, "Messages", "");
    ReplaceChar(dir, '\\', '/');
    if (!dir.empty() && dir[0] != '/') dir = setup.AppDir() + dir;
    std::string format = Get(file, section, "MBF", kDefaultGatewayFormat);
    if (format.empty()) format = kDefaultGatewayFormat;
    extension = MBF(setup.AppDir(), format).GetMsgExt();
    // Gives the extension its leading dot: "MSG" becomes ".MSG" and an empty one becomes ".".
    if (extension.empty() || extension[0] != '.') extension = "." + extension;
    return true;
}

std::vector<std::string> LoadGatewayEtrnIps(const std::string& file, std::string_view section) {
    std::vector<std::string> ips;
    for (int i = 0; i < kGatewayEtrnIpsMax; ++i) {
        std::string ip = Get(file, section, "Ip" + std::to_string(i), "");
        // Numbering must have no gaps: with Ip0, Ip1 and Ip3 set, Ip3 is not read.
        if (ip.empty()) break;
        ips.push_back(std::move(ip));
    }
    return ips;
}

bool CheckGatewayEtrnIpIn(const std::string& file, std::string_view node, std::string_view ip) {
    if (!plat::FileExistsAt(file)) return true;
    if (NoText(Get(file, node, "EnableEtrn", "No"))) return false;
    const std::string section = ResolvedSection(file, node);
    // HonorIps chooses what the list means: yes admits only the listed addresses, no admits all
    // but the listed ones. An empty list therefore refuses everybody under yes and nobody under
    // no.
    const bool honour = YesText(Get(file, section, "HonorIps", "Yes"));
    const std::vector<std::string> requester = Parts(ip);
    for (const auto& entry : LoadGatewayEtrnIps(file, section)) {
        std::vector<std::string> parts = Parts(entry);
        bool match = true;
        for (int i = 0; i < 4 && match; ++i) {
            if (parts[i] == "*") parts[i] = requester[i];
            match = parts[i] == requester[i];
        }
        if (match) return honour;
    }
    return !honour;
}

bool CheckGatewayEtrnIp(const Setup& setup, std::string_view node, std::string_view ip) {
    return CheckGatewayEtrnIpIn(GatewayFilePath(setup), node, ip);
}

bool GetGatewayEtrnTarget(const Setup& setup, std::string_view node, GatewayEtrnTarget& out) {
    out = GatewayEtrnTarget{};
    const std::string file = GatewayFilePath(setup);
    if (!plat::FileExistsAt(file)) return false;
    // Once the file exists the answer is true even if the section has none of these keys; the
    // caller then gets an empty host and port 25.
    const std::string section = ResolvedSection(file, node);
    out.host = Get(file, section, "EtrnHost", "");
    out.sender = Get(file, section, "EtrnAs", "");
    out.port = Get(file, section, "EtrnPort", kDefaultGatewayPort, kGatewayPortMax);
    out.useSpecificHost = YesText(Get(file, section, "UseSpecificHost", "No"));
    return true;
}

std::string GetDomainIp(const Setup& setup, std::string_view domainOrAddress) {
    if (EqualsNoCase(domainOrAddress, setup.GetDomainName())) return setup.GetDomainIp(true);
    auto at = domainOrAddress.find('@');
    // Text ending in '@' has nothing after it to look up, so it is used whole as the section name.
    std::string section(at == std::string_view::npos || at + 1 == domainOrAddress.size()
                            ? domainOrAddress
                            : domainOrAddress.substr(at + 1));
    return plat::IniGetString(DomainFilePath(setup), section, "IP", "", kDomainIpMax + 1);
}

std::string FindDomainByIp(const Setup& setup, std::string_view ip) {
    // The primary address is tested first, so a domain file section with the same IP cannot take
    // its place.
    if (EqualsNoCase(ip, setup.GetDomainIp(true))) return setup.GetDomainName();
    const std::string file = DomainFilePath(setup);
    for (const auto& section : VisibleSections(file))
        if (EqualsNoCase(plat::IniGetString(file, section, "IP", "", kDomainIpMax + 1), ip)) return section;
    return {};
}

}  // namespace qn
