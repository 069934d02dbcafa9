// Owns the "RAS Dialup Settings" sheet: when and how often the remote cycle
// dials, which dial-up service it uses (none, or the command backend: a
// connect and a hang-up command, each an argument vector), the profile and
// ISP logon (stored scrambled; the password never shown), the program run
// once connected, and the domains reachable over the LAN ([RAS],
// [Timeouts] MaximizeConnection, [LanDomain]). Used by the console's RAS
// Dialup command.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/ui.h"

namespace qn {

class Setup;

constexpr int kRasConnectFirst = 1001, kRasDialOnOutbound = 1002, kRasInformPostmaster = 1003, kRasRedial = 1004,
              kRasWaitConnect = 1005, kRasKeepAlive = 1006, kRasTimedSession = 1007, kRasMinutesActive = 1008,
              kRasNoService = 1010, kRasCommandService = 1011, kRasConnectCommand = 1012, kRasHangupCommand = 1013,
              kRasServiceInUse = 1014;
constexpr int kRasProfile = 1101, kRasLogonName = 1102, kRasLogonPassword = 1103, kRasMaximizeUse = 1104,
              kRasUseAnySession = 1105, kRasMaximizeInterval = 1106, kRasHangupNow = 1107;
constexpr int kRasProcess = 1201, kRasBrowse = 1202, kRasPause = 1203, kRasForceTerminate = 1204;
constexpr int kRasLanList = 1301, kRasLanNew = 1302, kRasLanAdd = 1303, kRasLanRemove = 1304, kRasRelayMail = 1305;

struct RasSettingsContext {
    const Setup* setup = nullptr;
    std::function<bool()> connected;            // the server holds an open dial-up connection
    std::function<void()> hangUp;               // "&Hangup Now"
    std::function<void()> maximizeChanged;      // the maximize timer, registered again
    // The dial-up profiles to offer (the remote configuration client's, from
    // its work copy); when set, only an entry equal to the stored profile,
    // case included, is selected.
    std::function<std::vector<std::string>()> phonebook{};
};

class RasSheet {
public:
    RasSheet(RasSettingsContext context, plat::ui::Widget* owner);
    ~RasSheet();
    plat::ui::PropertySheet& Sheet() { return *sheet_; }
    int Run();   // positive when applied

private:
    class SettingsPage;
    class LogonPage;
    class ProcessPage;
    class LanPage;
    RasSettingsContext context_;
    std::unique_ptr<SettingsPage> settings_;
    std::unique_ptr<LogonPage> logon_;
    std::unique_ptr<ProcessPage> process_;
    std::unique_ptr<LanPage> lan_;
    std::unique_ptr<plat::ui::PropertySheet> sheet_;
};

}  // namespace qn
