// Owns the control of the two web server programs and the calls into the
// outside web mail library: starting the web mail server (TWStandard, or the
// separately installed Pro edition) and the web configuration server
// (Helmsite) with no arguments, finding them by their cross-process window
// of class "Gantrel" and title, stopping them with WM_CLOSE, the ports they
// report, and the account changes passed to the web mail library. Used by the
// Router (start with the listeners, stop at shutdown and on EXITNOW.SEM,
// status lines) through the engine's table (EngineWork), and by the console.
// Never waits for a server process to end; the only wait, after closing the
// configuration server at shutdown, is bounded.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/xwindow.h"
#include "foundation/qnuser.h"

namespace qn {

class Setup;

inline constexpr const char* kWebServerClass = "Gantrel";
inline constexpr const char* kTidewellStandardTitle = "Tidewell Standard";
inline constexpr const char* kTidewellProTitle = "Tidewell Pro";
inline constexpr const char* kHelmsiteTitle = "Helmsite";
// Relative to the application directory, which lies one level below the product root.
inline constexpr const char* kTidewellStandardDir = "../TWStandard/";
inline constexpr const char* kTidewellStandardProgram = "TWStandard";
inline constexpr const char* kTidewellIniName = "Tidewell.ini";
inline constexpr const char* kTidewellLibraryName = "libtidewell.so";
inline constexpr const char* kTidewellProProgram = "Tidewell";
inline constexpr const char* kTidewellProDomainsIni = "Domains.ini";
inline constexpr const char* kHelmsiteDir = "../helmsite/";
inline constexpr const char* kHelmsiteProgram = "helmsite";
inline constexpr const char* kHelmsiteIniName = "helmsite.ini";
// Where the Pro edition's installation names its directory (registry value "Directory").
inline constexpr const char* kTidewellProRegistryKey = "Tidewell Pro";
inline constexpr const char* kTidewellVersionExport = "TW_GetVersion";
constexpr int kTidewellProDomainsVersion = 209;   // above: the port lives in Domains.ini
constexpr int kTidewellNotInstalled = 1060;
constexpr int kHelmsiteStopWaitMs = 2000;
constexpr std::size_t kTidewellProDirRead = 255;

class WebServers {
public:
    using LogFn = std::function<void(std::string_view)>;
    WebServers(const Setup& setup, LogFn log);

    // Web mail server.
    plat::XHWND FindTidewellServer() const;
    bool IsTidewellInstalled() const;
    // The Pro edition's INI when its installation is found; "" otherwise.
    std::string FindTidewellProIni() const;
    // The INI of the edition in use (falls back to TWStandard, writing
    // [TWServer] UseTidewellPro = No, when the Pro edition is not found).
    std::string GetTidewellIniPath() const;
    std::string GetTidewellDllPath() const;
    std::string GetTidewellPort(bool pro) const;
    bool StartTidewellServer(bool quiet) const;
    void StopTidewellServer() const;

    // Web configuration server.
    bool IsHelmsiteInstalled() const;
    plat::XHWND FindHelmsiteServer() const;
    bool StartHelmsiteServer(bool quiet) const;
    // Sends WM_CLOSE; then waits at most waitMs for its window to go.
    void StopHelmsiteServer(int waitMs) const;

    // The web mail library (each does nothing while it is not loaded).
    int LoadTidewellDll() const;
    void CreateTidewellUser(QN_UserRecord* record) const;
    void DeleteTidewellUser(QN_UserRecord* record) const;
    void ChangeTidewellUser(QN_UserRecord* oldRecord, QN_UserRecord* newRecord) const;

    // The program of the edition in use ("" when it does not exist) and its window title.
    std::string TidewellProgram() const;
    const char* TidewellTitle() const;
    std::string HelmsiteProgram() const;

private:
    bool UsePro() const;
    bool StartHidden(const std::string& program) const;
    // A start of the program that has not shown its window yet: one start at a time.
    bool Starting(const std::string& program, bool windowShown) const;
    void LogPortLines(const char* title, const std::string& port, bool quiet) const;

    const Setup& setup_;
    LogFn log_;
};

// The engine's steps: start with the listeners (as the settings ask), stop
// at shutdown and on EXITNOW.SEM (once per engine, named by `owner`).
void StartWebServers(const Setup& setup, WebServers::LogFn log);
void StopWebServers(const Setup& setup, WebServers::LogFn log, const void* owner);
// The engine's tear-down step: the next engine's servers may be stopped again.
void ReleaseWebServers();

}  // namespace qn
