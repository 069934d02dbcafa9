// Owns the remote configuration client's command numbers, its menu (with the
// accelerators in the captions), the tool bar's buttons and default layout,
// and what a double click on each kind of tree item posts. Used by the
// application's main frame and by the configuration pane. Pure data.
#pragma once

#include <vector>

#include "platform/ui/ui.h"
#include "remoteconfig/pane_commands.h"

namespace qn::rc {

// The commands of the menu besides the account, list, gateway and catalog
// ones (pane_commands.h).
enum MenuCommand : int {
    CM_PRIMARYDOMAIN = 300,
    CM_SECONDARYDOMAINS = 303,
    CM_IPSCREENING = 305,
    CM_AUTORESPONDERS = 306,
    CM_ADDRESSALIASES = 307,
    CM_IPSHIELDING = 308,
    CM_SCHEDULER = 309,
    CM_RASDIALUP = 311,
    CM_SWEEPBOX = 312,
    CM_RELAYCONTROL = 313,
    CM_IPCACHE = 314,
    CM_PRIORITYMAIL = 315,
    CM_MISCOPTIONS = 317,
    CM_CONNECT = 321,
    CM_UPDATE = 322,
    CM_RESET = 323,
    CM_ENABLEWARNINGS = 325,
    CM_POPBEFORESEND = 326,
    CM_ADDRESSSUPPRESSION = 328,
    CM_ACCOUNTDEFAULTS = 330,
    CM_SPAMBLOCKER = 331,
    CM_CONTENTFILTER = 341,
    CM_HEADERTRANSLATION = 342,
    CM_PROCESSNOW = 423,
    CM_PROCESSBAD = 424,
    CM_PROCESSRETRY = 427,
    CM_TOGGLESMTP = 430,
    CM_TOGGLEPOP = 431,
    CM_TOGGLEROUNDFETCH = 432,
    CM_TOGGLESWEEPBOX = 433,
    CM_TOGGLETIDEWELL = 435,
    CM_TOGGLEHELMSITE = 437,
    CM_TOGGLEIMAP = 439,
    CM_HELPCONTENTS = 2003,
    CM_ABOUT = 2005,
    CM_EXIT = 24310,   // the framework's exit command
};

// The command a double click on an item of this kind posts (0: none), before
// the conditions on the access level and the RAS installation.
int DoubleClickCommand(int kind);

// Menu 120.
std::vector<plat::ui::MenuItem> MainMenu();
// Every command of the menu with its caption (the part before the tab).
std::vector<std::pair<int, std::string>> MenuCommands();
// The tool bar: the buttons and their default layout (0: a separator).
std::vector<plat::ui::MainFrame::ToolButton> ToolBarButtons();
std::vector<int> DefaultToolBarLayout();

// The pictures of the tree's items, in the tree's image order.
std::vector<int> TreeImages();

}  // namespace qn::rc
