// Owns the numbers of the Router window's own messages and of the commands
// it runs, for whoever posts to that window (the console's tree and menus)
// without needing the Router itself. Never holds any state.
#pragma once

namespace qn {

// Private messages of the Router.
constexpr unsigned WM_UPDATECAPTION = 900;
constexpr unsigned WM_STARTSERVERS = 901;
constexpr unsigned WM_DOMAINCONFIG = 902;
constexpr unsigned WM_FIRSTRUNSETUP = 903;
constexpr unsigned WM_PROCESSNOW = 905;
constexpr unsigned WM_SENDDIGESTS = 916;
constexpr unsigned WM_QUEUEMANAGER = 927;
constexpr unsigned WM_RASMAXIMIZETIMER = 952;
constexpr unsigned WM_FIVESECONDTIMER = 953;
constexpr unsigned WM_MINUTETIMER = 954;
constexpr unsigned WM_RASSURVIVALTIMER = 955;
constexpr unsigned WM_QUEUECOUNTTIMER = 960;
constexpr unsigned WM_COMMAND = 0x0111;
constexpr unsigned kUserDbNotify = 1924;
// Commands (wParam of WM_COMMAND).
constexpr unsigned CM_PROCESSNOW = 423;
constexpr unsigned CM_PROCESSBADQUEUE = 424;
constexpr unsigned CM_PROCESSRETRYQUEUE = 427;
constexpr unsigned CM_PROCESSLANQUEUE = 428;
constexpr unsigned CM_SHUTDOWN = 938;

}  // namespace qn
