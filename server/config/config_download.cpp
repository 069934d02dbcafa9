/*
 * Builds the text a client downloads: command lines first, then configuration files in the package
 * framing. BuildPackage writes the current server states into the main INI before it reads any
 * file, then lets the helpers append to one output string, so the order of the calls is the order
 * in the package. Files copied from the application directory all pass through EmbedFile, where
 * names are checked and passwords withheld. A file that is missing or cannot be read is dropped
 * without a message, so a package may hold fewer files than were listed.
 */
#include "server/config/config_download.h"

#include <optional>
#include <string_view>
#include <vector>

#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "platform/dialup.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/sysinfo.h"
#include "server/config/config_package.h"
#include "server/config/config_reach.h"
#include "server/config/config_services.h"
#include "server/config/config_settings.h"

namespace qn {
namespace {

const char* YesNo(bool on) { return on ? "Yes" : "No"; }
void SetFlag(plat::IniBatch& batch, const SettingKey& flag, const char* value) {
    batch.Set(flag.section, flag.key, value);
}

// Free bytes of the file system holding dir; a directory given with macros
// ("$DOMAIN$") or not made yet is measured at its nearest existing parent.
unsigned long long FreeBytes(std::string dir) {
    // With "/q/$DOMAIN$/in" the path becomes "/q/", and if that does not exist the loop goes on to
    // "/". Each round shortens the path, so the loop ends. A relative path that runs out of
    // slashes gives 0.
    if (std::size_t macro = dir.find('$'); macro != std::string::npos) dir.resize(macro);
    while (!dir.empty() && !plat::DirExistsAt(dir)) {
        if (dir.back() == '/') dir.pop_back();
        std::size_t slash = dir.rfind('/');
        if (slash == std::string::npos) return 0;
        dir.resize(slash + 1);
    }
    // An empty path, or one that starts with a macro, skips the loop and is measured at the root.
    std::optional<plat::DiskSpace> space = plat::GetDiskSpace(dir.empty() ? "/" : dir);
    return space ? space->availableBytes : 0;
}

void Display(std::string& out, std::string_view text) {
    out += "+DISPLAY ";
    out.append(text);
    out += "\r\n";
}

void StatusReport(const Setup& setup, const std::string& domain, const ConfigPort* engine, std::string& out) {
    Display(out, "Status Report for Domain " + domain);
    Display(out, "Version: " + setup.GetIdString());
    if (engine)
        for (const std::string& line : engine->StatusLines()) Display(out, line);
    // Without an engine the session lines are still written, with nothing after the label, so the
    // report keeps these lines in either case.
    Display(out, "Last Successful POP  Session: " + (engine ? engine->LastPopSession() : std::string()));
    Display(out, "Last Successful SMTP Session: " + (engine ? engine->LastSmtpSession() : std::string()));
    Display(out, "Last Successful IMAP Session: " + (engine ? engine->LastImapSession() : std::string()));
    Display(out, "Last QNCONFIG Download: " + ConfigDates().lastDownload);
    Display(out, "Last QNCONFIG Update: " + ConfigDates().lastUpdate);
    const std::pair<std::string_view, std::string> drives[] = {
        {"Free Space on RemoteQ Drive: ", setup.GetRemoteQ()},
        {"Free Space on LocalQ Drive: ", setup.GetLocalQ()},
        {"Free Space on LAN Mail Drive: ", setup.GetLanDomainQ()},
        {"Free Space on RAW Mail Drive: ", setup.GetRaw()},
        {"Free Space on SMTPIN Drive: ", setup.GetSmtpInbound()},
        {"Free Space on DefRootMailPath: ", setup.GetRootMailPath()},
    };
    for (const auto& [label, dir] : drives) Display(out, std::string(label) + std::to_string(FreeBytes(dir)));
}

// Embeds one file of the application directory when it can be read. A
// configured name with a path part is left out: the package carries only
// what an upload could send back, never a file from elsewhere.
// A supervisor reads no password it did not type: the account list and the
// Roundfetch file carry a marker instead, which its upload gives back.
void EmbedFile(const Setup& setup, int level, std::string_view name, std::string& out) {
    // The name check comes before the path is built, so a configured name with directories never
    // reaches the file system.
    if (!IsPlainFileName(name)) return;
    const std::string path = ConfigFilePath(setup, name);
    if (!plat::FileExistsAt(path)) return;
    std::optional<std::string> text = plat::ReadFile(path);
    if (!text) return;
    // The replacement happens on the text in memory, before AppendPackageFile, so the size on the
    // "+FILE" line counts the marked text and not the bytes on disk.
    if (level != kAccessAdministrator && EqualsNoCase(name, kUserListName)) *text = WithholdUserListPasswords(*text);
    else if (level != kAccessAdministrator && EqualsNoCase(name, setup.GetFilesRoundfetch()))
        *text = WithholdRoundfetchPasswords(*text);
    AppendPackageFile(name, *text, out);
}

void EmbedFiles(const Setup& setup, int level, bool skipFirst, std::string& out) {
    std::vector<std::string> names = DownloadFileNames(setup, level);
    // Entry 0 is left out for a supervisor, whose package already carries the main INI made by
    // SupervisorIni.
    for (std::size_t i = skipFirst ? 1 : 0; i < names.size(); ++i)
        if (!names[i].empty()) EmbedFile(setup, level, names[i], out);
    for (std::string_view kind : DownloadWildcardKinds(level))
        for (const std::string& name : plat::ListNoCase(setup.AppDir(), "*." + std::string(kind)))
            EmbedFile(setup, level, name, out);
}

}  // namespace

void WriteTransferStates(const Setup& setup, const ConfigPort* engine) {
    plat::IniBatch batch(setup.MainIniPath());
    SetFlag(batch, setting::kRasProfilesRasInstalled, YesNo(plat::Dialup() && plat::Dialup()->Available()));
    ConfigServerStates s;
    // With no engine the states keep their initial values, and the keys are written all the same,
    // so values from an earlier run do not stay behind.
    if (engine) s = engine->ServerStates();
    SetFlag(batch, setting::kTransferEnableSmtpServer, YesNo(s.smtp));
    SetFlag(batch, setting::kTransferEnablePopServer, YesNo(s.pop));
    SetFlag(batch, setting::kTransferEnableImapServer, YesNo(s.imap));
    SetFlag(batch, setting::kTransferEnableRoundfetchServer, YesNo(s.roundfetch));
    SetFlag(batch, setting::kTransferEnableHelmsiteServer, YesNo(s.helmsite));
    SetFlag(batch, setting::kTransferEnableTidewellServer, YesNo(s.tidewell));
    // The new values reach the file before IniForget is called for it, and both come before
    // BuildPackage embeds files, so a main INI read afterwards holds these states.
    batch.Commit();
    plat::IniForget(setup.MainIniPath());
}

std::string SupervisorIni(const Setup& setup) {
    std::string ini = "[Templates]\r\n";
    std::size_t taken = 0;
    for (const auto& [key, value] : plat::IniGetSection(setup.MainIniPath(), "Templates")) {
        const std::string line = key + "=" + value;
        // The 2 counts the line end. With 4990 bytes taken, a line of 8 characters still fits at
        // exactly 5000, and one of 9 ends the loop. Later, shorter lines are not tried, so the
        // client gets an unbroken run from the start of the section. The section headers are not
        // counted.
        if (taken + line.size() + 2 > kSupervisorTemplatesMax) break;
        taken += line.size() + 2;
        ini += line + "\r\n";
    }
    ini += "[Domain]\r\nDomainName=" + setup.GetDomainName() + "\r\n";
    return ini;
}

std::string BuildPackage(const Setup& setup, int level, const std::string& domain, const ConfigPort* engine) {
    std::string out;
    // This return stands before WriteTransferStates, so a session without access changes nothing
    // on disk.
    if (level != kAccessAdministrator && level != kAccessSupervisor) return out;
    WriteTransferStates(setup, engine);
    if (level == kAccessAdministrator) {
        out += "+ACCESS ADMINISTRATOR\r\n";
        StatusReport(setup, domain, engine, out);
        EmbedFiles(setup, level, false, out);
    } else {
        out += "+ACCESS SUPERVISOR\r\n";
        // This is the domain of the session, while the DomainName inside the made INI comes from
        // the setup; the two may differ.
        out += "+DOMAIN " + domain + "\r\n";
        AppendPackageFile(kMainIniName, SupervisorIni(setup), out);
        EmbedFiles(setup, level, true, out);
    }
    return out;
}

}  // namespace qn
