#include "server/webcontrol/web_servers.h"

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <utility>

#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "foundation/userdb_api.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "server/sessions/session_kind.h"

namespace qn {
namespace {

constexpr int kStopPollMs = 50;
const void* g_stoppedFor = nullptr;   // the engine whose servers were stopped
// Web servers started here whose window has not been seen yet, by program:
// a second start before the first registers would leave one nobody can stop.
std::map<std::string, pid_t> g_starting;

// dir/name with the name looked up without regard to case; "" when missing.
std::string Existing(const std::string& dir, std::string_view name) {
    auto found = plat::FindNoCase(dir, name);
    return found && plat::FileExistsAt(*found) ? *found : std::string();
}

// A directory below the application directory's parent, in any case.
std::string SiblingDir(const std::string& appDir, std::string_view rel) {
    std::string name(rel.substr(3));   // "../name/"
    if (!name.empty() && name.back() == '/') name.pop_back();
    auto found = plat::FindNoCase(appDir + "..", name);
    return (found ? *found : appDir + ".." + "/" + name) + "/";
}

}  // namespace

WebServers::WebServers(const Setup& setup, LogFn log) : setup_(setup), log_(std::move(log)) {}

bool WebServers::UsePro() const { return setup_.GetYesNo(setting::kTWServerUseTidewellPro); }

std::string WebServers::FindTidewellProIni() const {
    auto dir = plat::RegistryGet(kTidewellProRegistryKey, "Directory");
    if (!dir || dir->empty()) return {};
    std::string d = dir->substr(0, kTidewellProDirRead);
    if (d.back() != '/') d += '/';
    return Existing(d, kTidewellIniName);
}

std::string WebServers::GetTidewellIniPath() const {
    if (UsePro()) {
        if (std::string pro = FindTidewellProIni(); !pro.empty()) return pro;
        setup_.SetYesNo(setting::kTWServerUseTidewellPro, false);
    }
    return plat::ResolveNoCase(SiblingDir(setup_.AppDir(), kTidewellStandardDir) + kTidewellIniName);
}

std::string WebServers::GetTidewellDllPath() const {
    if (UsePro()) {
        std::string ini = FindTidewellProIni();
        if (!ini.empty()) {
            std::string lib = Existing(ini.substr(0, ini.rfind('/') + 1), kTidewellLibraryName);
            if (!lib.empty()) return lib;
        }
        setup_.SetYesNo(setting::kTWServerUseTidewellPro, false);
    }
    return plat::ResolveNoCase(SiblingDir(setup_.AppDir(), kTidewellStandardDir) + kTidewellLibraryName);
}

std::string WebServers::GetTidewellPort(bool pro) const {
    const std::string ini = GetTidewellIniPath();
    if (!plat::FileExistsAt(ini)) return "3000";
    if (pro && LibraryVersionNumber(GetTidewellDllPath(), kTidewellVersionExport) > kTidewellProDomainsVersion) {
        const std::string domains = ini.substr(0, ini.rfind('/') + 1) + kTidewellProDomainsIni;
        return plat::IniGetString(domains, "Default:Settings", "Port", "3000", 6);
    }
    return plat::IniGetString(ini, "WebServer", "Port", "3000", 6);
}

std::string WebServers::TidewellProgram() const {
    if (UsePro()) {
        const std::string ini = FindTidewellProIni();
        return ini.empty() ? std::string() : Existing(ini.substr(0, ini.rfind('/') + 1), kTidewellProProgram);
    }
    return Existing(SiblingDir(setup_.AppDir(), kTidewellStandardDir), kTidewellStandardProgram);
}

const char* WebServers::TidewellTitle() const { return UsePro() ? kTidewellProTitle : kTidewellStandardTitle; }

std::string WebServers::HelmsiteProgram() const {
    return Existing(SiblingDir(setup_.AppDir(), kHelmsiteDir), kHelmsiteProgram);
}

bool WebServers::IsTidewellInstalled() const {
    return !Existing(SiblingDir(setup_.AppDir(), kTidewellStandardDir), kTidewellStandardProgram).empty() ||
           !FindTidewellProIni().empty();
}

plat::XHWND WebServers::FindTidewellServer() const {
    return plat::FindTopLevelWindow(setup_.AppDir(), kWebServerClass, TidewellTitle());
}

bool WebServers::IsHelmsiteInstalled() const { return !HelmsiteProgram().empty(); }

plat::XHWND WebServers::FindHelmsiteServer() const {
    return plat::FindTopLevelWindow(setup_.AppDir(), kWebServerClass, kHelmsiteTitle);
}

bool WebServers::StartHidden(const std::string& program) const {
    // No arguments, no terminal, not waited for: the server runs on its own
    // and finds this installation through the inherited environment.
    plat::ProcessOptions o;
    o.in = o.out = o.err = plat::StdStream::Null;
    o.workDir = program.substr(0, program.rfind('/') + 1);
    o.reportEnd = true;   // the Router logs its end (a web server that cannot run ends at once)
    plat::Process p;
    if (!p.Start({program}, o)) {
        errno = p.Error();
        return false;
    }
    g_starting[program] = p.Pid();
    return true;
}

bool WebServers::Starting(const std::string& program, bool windowShown) const {
    auto it = g_starting.find(program);
    if (it == g_starting.end()) return false;
    if (!windowShown && plat::DetachedProcessRunning(it->second)) return true;
    g_starting.erase(it);
    return false;
}

void WebServers::LogPortLines(const char* title, const std::string& port, bool quiet) const {
    if (!log_) return;
    const std::string domain = setup_.GetDomainName();
    const std::string ip = setup_.GetDomainIp(true);
    const long long portNumber = std::atoll(port.c_str());
    log_(FormatTableText(9408, "[INIT] Attempting to open %s port %d for %s IP: %s...", std::string_view(title),
                         portNumber, std::string_view(domain), std::string_view(ip)));
    log_(FormatTableText(9410, "[INIT] %s %s:%d linked to Quillon using the %s protocol.", std::string_view(domain),
                         std::string_view(ip), portNumber, std::string_view("HTTP")));
    if (!quiet) log_("----------");
}

bool WebServers::StartTidewellServer(bool quiet) const {
    if (!IsTidewellInstalled()) return false;
    if (!IsWebMailLibraryLoaded()) LoadTidewellDll();
    const std::string program = TidewellProgram();
    if (program.empty()) return false;
    const bool shown = FindTidewellServer() != 0;
    if (Starting(program, shown) || shown) return true;
    if (!StartHidden(program)) {
        if (log_) log_(FormatTableText(9429, "[INIT] Tidewell could not be started, err code: %d",
                                       static_cast<long long>(errno)));
        return false;
    }
    LogPortLines(TidewellTitle(), plat::IniGetString(GetTidewellIniPath(), "WebServer", "Port", "3000", 6), quiet);
    return true;
}

void WebServers::StopTidewellServer() const {
    const plat::XHWND w = FindTidewellServer();
    const std::string program = TidewellProgram();
    if (!w || program.empty()) return;
    g_starting.erase(program);   // the one asked to close may linger a moment: a new start is a new server
    plat::PostTopLevelMessage(setup_.AppDir(), w, plat::WM_CLOSE);
}

bool WebServers::StartHelmsiteServer(bool quiet) const {
    const std::string program = HelmsiteProgram();
    const bool shown = FindHelmsiteServer() != 0;
    if (Starting(program, shown) || shown) return true;
    if (program.empty() || !StartHidden(program)) return false;
    const std::string ini = SiblingDir(setup_.AppDir(), kHelmsiteDir) + kHelmsiteIniName;
    LogPortLines(kHelmsiteTitle, std::to_string(plat::IniGetInt(ini, "WebServer", "Port", 3001)), quiet);
    return true;
}

void WebServers::StopHelmsiteServer(int waitMs) const {
    const plat::XHWND w = FindHelmsiteServer();
    if (!w) return;
    g_starting.erase(HelmsiteProgram());
    plat::PostTopLevelMessage(setup_.AppDir(), w, plat::WM_CLOSE);
    for (int waited = 0; waited < waitMs && plat::IsTopLevelWindow(setup_.AppDir(), w); waited += kStopPollMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(kStopPollMs));
}

int WebServers::LoadTidewellDll() const {
    if (!IsTidewellInstalled()) return kTidewellNotInstalled;
    int error = 0;
    return LoadTidewellLibrary(GetTidewellDllPath(), UsePro(), &error) ? 0 : (error ? error : 1);
}

void WebServers::CreateTidewellUser(QN_UserRecord* r) const {
    if (!IsWebMailLibraryLoaded() || !r || !WebMailAccountSync() || !setup_.GetYesNo(setting::kTWServerSyncAccounts))
        return;
    const WebMailApi& w = WebMail();
    if (w.TW_UserExists(r)) return;
    if (!w.TW_UserCreate(r, r->Password, "", r->FullName, r) && log_) {
        log_("----------");
        log_("Attempt to create Tidewell Pro account for '" + std::string(r->FullName) + ", " +
             std::string(r->Email) + "' failed");
        log_("----------");
    }
}

void WebServers::DeleteTidewellUser(QN_UserRecord* r) const {
    if (!IsWebMailLibraryLoaded() || !r || !WebMailAccountSync() || !setup_.GetYesNo(setting::kTWServerSyncAccounts))
        return;
    WebMail().TW_UserDelete(r);
}

void WebServers::ChangeTidewellUser(QN_UserRecord* oldRecord, QN_UserRecord* newRecord) const {
    if (!IsWebMailLibraryLoaded() || !oldRecord || !newRecord || !WebMailAccountSync() ||
        !setup_.GetYesNo(setting::kTWServerSyncAccounts))
        return;
    WebMail().TW_UserChange(oldRecord, newRecord, newRecord->FullName, newRecord->Password);
}

void StartWebServers(const Setup& s, WebServers::LogFn log) {
    WebServers web(s, std::move(log));
    const bool pro = s.GetYesNo(setting::kTWServerUseTidewellPro);
    const bool shutDownPro = s.GetYesNo(setting::kTWServerShutDownPro);
    if (s.GetYesNo(setting::kTWServerEnableTWServer) || (pro && shutDownPro)) web.StartTidewellServer(false);
    if (s.GetYesNo(setting::kQNconfigEnableHelmsite)) web.StartHelmsiteServer(false);
}

void StopWebServers(const Setup& s, WebServers::LogFn log, const void* owner) {
    // EXITNOW.SEM stops them before the tear-down asks again: once is enough,
    // and the states saved are those from before the stop.
    if (g_stoppedFor == owner) return;
    g_stoppedFor = owner;
    WebServers web(s, std::move(log));
    // The next start brings back what runs now.
    s.SetYesNo(setting::kQNconfigEnableHelmsite, web.FindHelmsiteServer() != 0);
    s.SetYesNo(setting::kTWServerEnableTWServer, web.FindTidewellServer() != 0);
    web.StopHelmsiteServer(kHelmsiteStopWaitMs);
    const bool pro = s.GetYesNo(setting::kTWServerUseTidewellPro);
    if (!pro) {
        web.StopTidewellServer();
    } else if (s.GetYesNo(setting::kTWServerShutDownPro)) {
        web.StopTidewellServer();
        s.SetYesNo(setting::kTWServerEnableTWServer, false);
    }
}

void ReleaseWebServers() { g_stoppedFor = nullptr; }

}  // namespace qn
