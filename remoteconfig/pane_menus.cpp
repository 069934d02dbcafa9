/*
 * Builds the remote configuration client's menu, tool bar and tree picture tables from constants,
 * keeping no state between calls. MainMenu is the one source of captions: MenuCommands flattens it
 * into pairs of command and text, and ToolBarButtons looks its texts up there.
 * DefaultToolBarLayout decides both the order of the buttons and which commands get one.
 * DoubleClickCommand and TreeImages tie the configuration tree to the same command numbers, so a
 * tree item, a menu entry and a button for one task all lead to one command.
 */
#include "remoteconfig/pane_menus.h"

#include <algorithm>

#include "server/console/menus.h"

namespace qn::rc {
namespace {

using plat::ui::MenuItem;

// MainMenu passes true for checkable only on the server toggles, which show an on or off state.
MenuItem Item(const char* text, int command, bool checkable = false) { return CommandItem(text, command, checkable); }
// Takes the items by value and moves them on, so a nested popup's list is not copied again here.
MenuItem Popup(const char* text, std::vector<MenuItem> items) { return PopupItem(text, std::move(items)); }

MenuItem Sep() { return MenuItem::Separator(); }

// The client's own tool bar commands; the others share the console's pictures.
const char* ThemeIconOf(int command) {
    switch (command) {
    case CM_CONNECT: return "go-down";
    case CM_UPDATE: return "go-up";
    case CM_RESET: return "edit-clear";
    // Commands not listed here take the icon CommandThemeIcon gives them, so a new client-only
    // command needs its own case above.
    default: return CommandThemeIcon(command);
    }
}

}  // namespace

// Maps a tree item's kind to a command number without looking at the item itself. Callers must
// treat 0 as nothing to post.
int DoubleClickCommand(int kind) {
    switch (kind) {
    case tiAutoResponders: return CM_AUTORESPONDERS;
    case tiAccountTemplates: return CM_ACCOUNTDEFAULTS;
    case tiPrimaryDomain: return CM_PRIMARYDOMAIN;
    case tiIpScreen: return CM_IPSCREENING;
    case tiAddressSuppression: return CM_ADDRESSSUPPRESSION;
    case tiScheduler: return CM_SCHEDULER;
    case tiRasSettings: return CM_RASDIALUP;
    case tiSweepboxSettings: return CM_SWEEPBOX;
    case tiIpCache: return CM_IPCACHE;
    case tiPriorityMail: return CM_PRIORITYMAIL;
    // Gateways, accounts, lists and catalogs are separate entries, so these kinds lead to the Edit
    // commands. TreeImages uses the New commands for the same four, because there the number only
    // selects a picture.
    case tiGateway: return CM_EDITGATEWAY;
    case tiAccount: return CM_EDITACCOUNT;
    case tiMailingList: return CM_EDITLIST;
    case tiCatalog: return CM_EDITCATALOG;
    case tiRelayControl: return CM_RELAYCONTROL;
    case tiIpShield: return CM_IPSHIELDING;
    case tiContentFilter: return CM_CONTENTFILTER;
    case tiHeaderTranslations: return CM_HEADERTRANSLATION;
    case tiSecondaryDomains: return CM_SECONDARYDOMAINS;
    case tiAddressAliases: return CM_ADDRESSALIASES;
    case tiPopBeforeSend: return CM_POPBEFORESEND;
    case tiSpamBlocker: return CM_SPAMBLOCKER;
    default: return 0;   // the secondary domains' roots and the folders of items
    }
}

// In each caption "&" marks the mnemonic letter and the text after the tab names the shortcut.
// Mnemonics differ within each popup, and no shortcut is named twice. The Alt+letter shortcuts
// also keep clear of the top-level letters F, S, A, L, G, C, Q and H. Gateways use Alt+B, Alt+K
// and Alt+V, since Alt+N, Alt+E and Alt+D already belong to accounts. A new entry has to fit all
// three rules.
std::vector<MenuItem> MainMenu() {
    return {
        Popup("&File",
              {Item("&Connect...", CM_CONNECT), Item("&Update", CM_UPDATE), Item("&Reset", CM_RESET), Sep(),
               Item("&Enable warnings", CM_ENABLEWARNINGS), Sep(),
               Item("Enable SMTP server(s)", CM_TOGGLESMTP, true), Item("Enable POP server(s)", CM_TOGGLEPOP, true),
               Item("Enable IMAP server(s)", CM_TOGGLEIMAP, true),
               Item("Enable Sweepbox server", CM_TOGGLESWEEPBOX, true),
               Item("Enable Roundfetch server", CM_TOGGLEROUNDFETCH, true),
               Item("Enable Helmsite server", CM_TOGGLEHELMSITE, true),
               Item("Enable Tidewell server", CM_TOGGLETIDEWELL, true), Sep(),
               Item("Ter&minate application/service", CM_EXIT)}),
        Popup("&Setup",
              {Item("&Primary domain...\tF2", CM_PRIMARYDOMAIN),
               Item("Se&condary domains...\tAlt+F2", CM_SECONDARYDOMAINS),
               Popup("&Security settings",
                     {Item("&Address suppression...\tF4", CM_ADDRESSSUPPRESSION),
                      Item("&POP before sending mail...\tCtrl+F6", CM_POPBEFORESEND), Sep(),
                      Item("&IP screening...\tCtrl+F7", CM_IPSCREENING),
                      Item("IP s&hielding...\tCtrl+F8", CM_IPSHIELDING), Sep(),
                      Item("&Spam blocker...\tAlt+P", CM_SPAMBLOCKER),
                      Item("&Relay control...\tAlt+F1", CM_RELAYCONTROL)}),
               Item("&Header translation...\tAlt+F6", CM_HEADERTRANSLATION),
               Item("&IP cache...\tAlt+F5", CM_IPCACHE), Sep(),
               Item("S&end/receive scheduler...\tF6", CM_SCHEDULER),
               Item("&RAS dialup/dialdown...\tF7", CM_RASDIALUP),
               Item("S&weepbox mail collection...\tF8", CM_SWEEPBOX),
               Item("Conte&nt filter...\tCtrl+F5", CM_CONTENTFILTER), Sep(),
               Item("Pri&ority mail...\tAlt+F3", CM_PRIORITYMAIL),
               Item("Miscellaneo&us options...\tAlt+O", CM_MISCOPTIONS)}),
        Popup("&Accounts",
              {Item("Ne&w account defaults...\tAlt+F10", CM_ACCOUNTDEFAULTS), Sep(),
               Item("Address a&liases...\tF3", CM_ADDRESSALIASES),
               // The key that runs it is named (Alt+X), not the one an older caption named.
               Item("A&uto responders...\tAlt+X", CM_AUTORESPONDERS), Sep(),
               Item("&New account...\tAlt+N", CM_NEWACCOUNT), Item("&Edit account...\tAlt+E", CM_EDITACCOUNT),
               Item("&Delete account...\tAlt+D", CM_DELETEACCOUNT)}),
        Popup("&Lists", {Item("&New list...\tCtrl+N", CM_NEWLIST), Item("&Edit list...\tCtrl+E", CM_EDITLIST),
                         Item("&Delete list...\tCtrl+D", CM_DELETELIST)}),
        Popup("&Gateways",
              {Item("&New gateway...\tAlt+B", CM_NEWGATEWAY), Item("&Edit gateway...\tAlt+K", CM_EDITGATEWAY),
               Item("&Delete gateway...\tAlt+V", CM_DELETEGATEWAY)}),
        Popup("&Catalogs",
              {Item("&New catalog...\tCtrl+F2", CM_NEWCATALOG), Item("&Edit catalog...\tCtrl+F3", CM_EDITCATALOG),
               Item("&Delete catalog...\tCtrl+F4", CM_DELETECATALOG)}),
        Popup("&Queues", {Item("&Process local and remote queue\tF9", CM_PROCESSNOW), Sep(),
                          Item("P&rocess bad message queue\tCtrl+F9", CM_PROCESSBAD),
                          Item("Pr&ocess retry queue\tCtrl+F10", CM_PROCESSRETRY)}),
        Popup("&Help", {Item("&View help...", CM_HELPCONTENTS), Sep(), Item("&About Quillon...", CM_ABOUT)}),
    };
}

// Builds the whole menu anew on each call, so callers with several lookups should keep the result.
std::vector<std::pair<int, std::string>> MenuCommands() {
    return MenuCommandTexts(MainMenu());
}

// The order here is the order on screen when the registry holds no layout. A saved layout replaces
// this one entirely, so a command added here does not show up for a user who already has one
// stored.
std::vector<int> DefaultToolBarLayout() {
    return {CM_CONNECT,        CM_UPDATE,           CM_RESET,          0,
            CM_PRIMARYDOMAIN,  CM_SECONDARYDOMAINS, 0,                 CM_NEWGATEWAY,
            CM_NEWACCOUNT,     CM_NEWLIST,          CM_NEWCATALOG,     0,
            CM_ADDRESSALIASES, CM_HEADERTRANSLATION, CM_AUTORESPONDERS, CM_IPCACHE,
            CM_ACCOUNTDEFAULTS, 0,                  CM_SCHEDULER,      CM_RASDIALUP,
            CM_SWEEPBOX,       CM_CONTENTFILTER,    0,                 CM_ADDRESSSUPPRESSION,
            CM_IPSCREENING,    CM_IPSHIELDING,      CM_RELAYCONTROL,   0,
            CM_PROCESSNOW,     CM_PROCESSRETRY,     CM_PROCESSBAD,     0,
            CM_HELPCONTENTS};
}

std::vector<plat::ui::MainFrame::ToolButton> ToolBarButtons() {
    // Fetched once before the loop, because each call rebuilds the menu.
    const std::vector<std::pair<int, std::string>> texts = MenuCommands();
    std::vector<plat::ui::MainFrame::ToolButton> out;
    for (int cmd : DefaultToolBarLayout()) {
        // A separator has a place in the layout but no button: the 33 entries hold 7 zeros, which
        // leaves 26 buttons.
        if (cmd == 0) continue;
        auto it = std::find_if(texts.begin(), texts.end(), [cmd](const auto& t) { return t.first == cmd; });
        // A command without a menu entry still gets its button, with an empty text. Each command
        // in the default layout is in the menu today, so this matters only if the two lists drift
        // apart.
        out.push_back({cmd, it == texts.end() ? std::string() : it->second, cmd, ThemeIconOf(cmd)});
    }
    return out;
}

// The position in the list is the image index, so the order must match the indexes the tree uses:
// 0 is the primary domain, 4 the lists, 10 the address aliases and 21 the spam blocker. Inserting
// an entry in the middle shifts the picture of each later kind; append new ones at the end.
std::vector<int> TreeImages() {
    // Image i of the tree: domain, secondary domains, gateways, accounts,
    // lists, catalogs, suppression, IP screen, IP shield, relay, aliases,
    // header translations, auto responders, IP cache, scheduler, RAS,
    // Sweepbox, content filter, priority mail, templates, POP before send,
    // spam blocker (the tool bar's pictures of the same commands).
    return {CM_PRIMARYDOMAIN,  CM_SECONDARYDOMAINS,  CM_NEWGATEWAY,     CM_NEWACCOUNT,  CM_NEWLIST,
            CM_NEWCATALOG,     CM_ADDRESSSUPPRESSION, CM_IPSCREENING,   CM_IPSHIELDING, CM_RELAYCONTROL,
            CM_ADDRESSALIASES, CM_HEADERTRANSLATION, CM_AUTORESPONDERS, CM_IPCACHE,     CM_SCHEDULER,
            CM_RASDIALUP,      CM_SWEEPBOX,          CM_CONTENTFILTER,  CM_PRIORITYMAIL, CM_ACCOUNTDEFAULTS,
            1042,              CM_SPAMBLOCKER};
}

}  // namespace qn::rc
