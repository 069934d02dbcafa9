#include "server/config/config_settings.h"

#include <array>

#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "platform/files.h"
#include "platform/ini.h"

namespace qn {
namespace {

// The four dotted parts; a part missing for want of dots repeats the last one found.
std::array<std::string_view, 4> DottedParts(std::string_view text) {
    std::array<std::string_view, 4> parts;
    std::size_t found = 0;
    while (found < 3) {
        std::size_t dot = text.find('.');
        if (dot == std::string_view::npos) break;
        parts[found++] = text.substr(0, dot);
        text.remove_prefix(dot + 1);
    }
    parts[found++] = text;
    for (; found < parts.size(); ++found) parts[found] = parts[found - 1];
    return parts;
}

// The [Files] names of both columns, in download order. The translation
// exceptions go with the translations: the client edits both in one editor.
std::vector<std::string> AdministratorFiles(const Setup& s) {
    return {s.GetFilesWebAccess(),    s.GetFilesAutoResponse(), s.GetFilesAlias(),          s.GetFilesTransHeader(),
            s.GetFilesTransExcept(),  s.GetFilesDomains(),      s.GetFilesIpShield(),     s.GetFilesIPScreen(),       s.GetFilesSpamBlocker(),
            s.GetFilesSpamExceptions(), s.GetFilesForwardDB(),  s.GetFilesMailFormatDB(),   s.GetFilesRoundfetch(),
            s.GetFilesIpCache(),      s.GetFilesNoCache()};
}
// The Sweepbox editor's third list (deliver unless) goes with the other two.
std::vector<std::string> AdministratorTables(const Setup& s) {
    return {s.GetFilesPriorityMail(), s.GetFilesGateways(),   s.GetFilesDeleteUnless(),
            s.GetFilesForwardUnless(), s.GetFilesDeliverUnless(), s.GetFilesExceptions(), s.GetFilesRelay()};
}
std::vector<std::string> SupervisorFiles(const Setup& s) {
    return {s.GetFilesWebAccess(),  s.GetFilesAutoResponse(), s.GetFilesAlias(),
            s.GetFilesForwardDB(),  s.GetFilesMailFormatDB(), s.GetFilesRoundfetch()};
}

bool Listed(std::string_view name, const std::vector<std::string>& list) {
    for (const std::string& entry : list)
        if (EqualsNoCase(entry, name)) return true;
    return false;
}

bool HasAdministratorKind(std::string_view name) {
    for (std::string_view kind : {".GRP", ".CAT", ".SUP"})
        if (name.size() >= kind.size() && EqualsNoCase(name.substr(name.size() - kind.size()), kind)) return true;
    return false;
}

void Append(std::vector<std::string>& to, const std::vector<std::string>& from) {
    to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

bool ConfigPatternMatches(std::string_view pattern, std::string_view address) {
    const auto want = DottedParts(pattern);
    const auto have = DottedParts(address);
    for (std::size_t i = 0; i < want.size(); ++i)
        if (want[i] != "*" && want[i] != have[i]) return false;
    return true;
}

bool IsConfigIpAllowed(const Setup& setup, std::string_view address) {
    const std::string& ini = setup.MainIniPath();
    for (int n = 0; n < kConfigIpMax; ++n) {
        const std::string value =
            plat::IniGetString(ini, "ConfigIP", "Ip" + std::to_string(n), kConfigIpMissing, kConfigIpValueMax + 1);
        if (EqualsNoCase(value, kConfigIpMissing)) return false;
        if (ConfigPatternMatches(value, address)) return true;
    }
    return false;
}

int AuthorizeConfigLogon(const Setup& setup, std::string_view user, std::string_view password) {
    if (user.empty() || password.empty()) return kAccessNone;
    // Both pairs are read every time: a plain value an older version left
    // is stored scrambled on its first read, whichever logon comes first.
    const std::string adminName = setup.GetAdminName(), adminPassword = setup.GetAdminPassword();
    const std::string superName = setup.GetSupervisorName(), superPassword = setup.GetSupervisorPassword();
    // Names are compared without case as the clients expect; a password
    // exactly, since case is part of what makes it hard to guess.
    if (EqualsNoCase(user, adminName) && password == adminPassword) return kAccessAdministrator;
    if (EqualsNoCase(user, superName) && password == superPassword) return kAccessSupervisor;
    return kAccessNone;
}

std::vector<std::string> DownloadFileNames(const Setup& setup, int level) {
    std::vector<std::string> names;
    if (level == kAccessAdministrator) {
        names = {std::string(kMainIniName), std::string(kSweepboxIniName), std::string(kSifterIniName),
                 std::string(kUserListName)};
        Append(names, AdministratorFiles(setup));
        names.emplace_back(kScheduleName);
        Append(names, AdministratorTables(setup));
    } else if (level == kAccessSupervisor) {
        names = {std::string(kMainIniName), std::string(kUserListName), setup.GetFilesDomains()};
        Append(names, SupervisorFiles(setup));
    }
    return names;
}

std::vector<std::string_view> DownloadWildcardKinds(int level) {
    if (level == kAccessAdministrator) return {"GRP", "CAT", "MBF", "RSP", "SUP"};
    if (level == kAccessSupervisor) return {"MBF", "RSP"};
    return {};
}

std::string ConfigFilePath(const Setup& setup, std::string_view name) {
    if (EqualsNoCase(name, kMainIniName)) return setup.MainIniPath();
    if (EqualsNoCase(name, kSweepboxIniName)) return setup.SweepboxIniPath();
    return plat::ResolveNoCase(setup.AppDir() + std::string(name));
}

UploadNames UploadNamesFor(const Setup& setup) {
    UploadNames names;
    names.administrator = {std::string(kMainIniName), std::string(kSweepboxIniName), std::string(kSifterIniName),
                           std::string(kUserListName), std::string(kScheduleName)};
    Append(names.administrator, AdministratorFiles(setup));
    Append(names.administrator, AdministratorTables(setup));
    // A [Files] name the administrator pointed at one of its own files (the
    // content filter's rules, the relay table) stays the administrator's.
    std::vector<std::string> own = {std::string(kSweepboxIniName), std::string(kSifterIniName),
                                    std::string(kScheduleName)};
    for (const std::string& name : AdministratorFiles(setup))
        if (!Listed(name, SupervisorFiles(setup))) own.push_back(name);
    Append(own, AdministratorTables(setup));
    names.supervisor = {std::string(kMainIniName), std::string(kUserListName)};
    for (const std::string& name : SupervisorFiles(setup))
        if (!Listed(name, own) && !HasAdministratorKind(name)) names.supervisor.push_back(name);
    return names;
}

}  // namespace qn
