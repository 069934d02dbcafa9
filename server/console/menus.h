// Owns the console's command numbers and its menus: the main menu, the tray
// menu, the log window's, the status tree's and the session list's context
// menus, and the tool bar's buttons with its default layout. Used by the
// console's windows and command handlers. Never runs a command.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/ui/ui.h"

namespace qn {

// ---- File ----
constexpr int CM_FILENEW = 24331;
constexpr int CM_FILEOPEN = 24332;
constexpr int CM_FILEPRINT = 24337;
constexpr int CM_FILEPRINTSETUP = 24338;
constexpr int CM_CHANGEBACKGROUND = 24341;
constexpr int CM_CLEARBACKGROUND = 24342;
constexpr int CM_EXITAPP = 24310;   // "Ter&minate application/service"
constexpr int CM_OPENMIMETYPES = 353, CM_OPENIPSCREEN = 354, CM_OPENALIASES = 355, CM_OPENMXCACHE = 359,
              CM_OPENWELCOMEMSG = 360, CM_OPENACCOUNTINFOMSG = 361, CM_OPENHELPMSG = 362,
              CM_OPENDELIVERYWARNMSG = 363, CM_OPENDELIVERYERRORMSG = 364, CM_OPENRECEIPTMSG = 365,
              CM_OPENNOCOMMANDMSG = 366, CM_OPENIPSHIELD = 367, CM_OPENNOCACHE = 368, CM_OPENIPCACHE = 369,
              CM_OPENPOLICY = 370, CM_OPENRELAY = 371, CM_OPENPRIORITYMAIL = 372, CM_OPENNOSUCHUSERMSG = 373,
              CM_OPENTRANSHEADER = 375;
// ---- server switches ----
constexpr int CM_TOGGLESMTP = 430, CM_TOGGLEPOP = 431, CM_TOGGLEROUNDFETCH = 432, CM_TOGGLESWEEPBOX = 433,
              CM_TOGGLETIDEWELL = 435, CM_TOGGLEQNCONFIG = 436, CM_TOGGLEHELMSITE = 437, CM_TOGGLEIMAP = 439;
// ---- queues (the Router's own) ----
constexpr int CM_PROCESSNOW_CMD = 423, CM_PROCESSBAD_CMD = 424, CM_QUEUEMANAGER = 426, CM_PROCESSRETRY_CMD = 427,
              CM_PROCESSLAN_CMD = 428;
// ---- accounts, lists, gateways, catalogs ----
constexpr int CM_ACCOUNTMANAGER = 380, CM_NEWACCOUNT = 381, CM_EDITACCOUNT = 382, CM_DELETEACCOUNT = 383,
              CM_IMPORTTEXTFILE = 385, CM_IMPORTOUTSIDE = 387, CM_NEWGATEWAY = 390, CM_EDITGATEWAY = 391,
              CM_DELETEGATEWAY = 392, CM_NEWLIST = 400, CM_EDITLIST = 401, CM_DELETELIST = 402,
              CM_NEWCATALOG = 410, CM_EDITCATALOG = 411, CM_DELETECATALOG = 412;
// ---- setup ----
constexpr int CM_PRIMARYDOMAIN = 300, CM_SECONDARYDOMAINS = 303, CM_IPSCREENING = 305, CM_AUTORESPONDERS = 306,
              CM_ADDRESSALIASES = 307, CM_IPSHIELDING = 308, CM_SCHEDULER = 309, CM_RASDIALUP = 311,
              CM_SWEEPBOX = 312, CM_RELAYCONTROL = 313, CM_IPCACHE = 314, CM_PRIORITYMAIL = 315, CM_LOGFILE = 316,
              CM_MISCOPTIONS = 317, CM_SERVICESETTINGS = 318, CM_REMOTECONFIG = 319, CM_POPBEFORESEND = 326,
              CM_ADDRESSSUPPRESSION = 328, CM_ACCOUNTDEFAULTS = 330, CM_SPAMBLOCKER = 331, CM_DNSLOOKUP = 340,
              CM_CONTENTFILTER = 341, CM_HEADERTRANSLATION = 342, CM_TIDEWELLSERVER = 374;
// ---- windows ----
constexpr int CM_PANELAYOUT1 = 332, CM_PANELAYOUT2 = 333, CM_PANELAYOUT3 = 334, CM_PANELAYOUT4 = 335;
constexpr int CM_MINIMIZE = 376, CM_RESTOREALL = 438, CM_RESETPANES = 440, CM_REFRESHSTATUS = 441;
constexpr int CM_CASCADECHILDREN = 24361, CM_TILECHILDREN = 24362, CM_ARRANGEICONS = 24363;
// ---- help ----
constexpr int CM_HELPCONTENTS = 2003, CM_HELPUSING = 2004, CM_ABOUT = 2005, CM_CHECKUPDATES = 2009,
              CM_TECHSUPPORT = 2010;
// ---- tray (menu 121) ----
constexpr int CM_TRAYEXIT = 908, CM_TRAYPROPERTIES = 909, CM_LOCKSERVER = 910;
// ---- log window (menu 122) ----
constexpr int CM_LOGSELECTALL = 919, CM_LOGDELETE = 920, CM_LOGPRINTCOPY = 921, CM_LOGCLOSE = 922,
              CM_LOGCLEARALL = 923;
// ---- status tree (menus 123-126) ----
constexpr int CM_TREEPROCESS = 924, CM_TREEQUEUEMANAGER = 925, CM_TREECLOSE = 926, CM_TREETOGGLE = 928,
              CM_TREENEWACCOUNT = 930, CM_TREEEDITACCOUNT = 931, CM_TREEDELETEACCOUNT = 932,
              CM_TREECLEARCOUNT = 933;
// ---- session list (menu 127) ----
constexpr int CM_SESSIONCLOSE = 935, CM_SESSIONTERMINATE = 936, CM_SESSIONPROPERTIES = 937;

std::vector<plat::ui::MenuItem> MainMenu();        // 120
std::vector<plat::ui::MenuItem> TrayMenu();        // 121
std::vector<plat::ui::MenuItem> LogMenu();         // 122
std::vector<plat::ui::MenuItem> QueueNodeMenu();   // 123
std::vector<plat::ui::MenuItem> ServerNodeMenu();  // 124
std::vector<plat::ui::MenuItem> AccountNodeMenu(); // 125
std::vector<plat::ui::MenuItem> CounterNodeMenu(); // 126
std::vector<plat::ui::MenuItem> SessionMenu();     // 127

// Every button the tool bar may show, and the layout it starts with (0: a separator).
std::vector<plat::ui::MainFrame::ToolButton> ToolBarButtons();
std::vector<int> DefaultToolBarLayout();

// Shorthands for building a menu (the console's and the remote client's).
plat::ui::MenuItem CommandItem(const char* text, int command, bool checkable = false);
plat::ui::MenuItem PopupItem(const char* text, std::vector<plat::ui::MenuItem> items);
// Every command of a menu with its text (no access-key mark, key name or
// trailing dots), in menu order: tool tips use it.
std::vector<std::pair<int, std::string>> MenuCommandTexts(const std::vector<plat::ui::MenuItem>& menu);
// The desktop icon theme's picture (freedesktop name) of a tool bar command,
// "" for none; the remote client's commands share the console's numbers.
const char* CommandThemeIcon(int command);

}  // namespace qn
