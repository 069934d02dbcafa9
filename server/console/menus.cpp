/*
 * Builds the menus of the console as plain data, and derives the tool bar's buttons from them.
 * Each menu function returns a fresh tree of items that carry a label and a command number; acting
 * on the command is left to the caller. ToolBarButtons flattens the main menu with
 * MenuCommandTexts to find a label for each of its commands and adds an icon name from
 * CommandThemeIcon. A label edited in MainMenu therefore changes the matching tool bar button too.
 */
#include "server/console/menus.h"

#include <algorithm>

namespace qn {

// Leaves the list of subitems empty, which is how CollectTexts recognises an item that can be
// chosen.
plat::ui::MenuItem CommandItem(const char* text, int command, bool checkable) {
    plat::ui::MenuItem m;
    m.text = text;
    m.command = command;
    m.checkable = checkable;
    return m;
}

// Sets no command, since a popup only opens its items. They are taken by value and moved in, so
// the nested lists of MainMenu are not copied again at this step.
plat::ui::MenuItem PopupItem(const char* text, std::vector<plat::ui::MenuItem> items) {
    plat::ui::MenuItem m;
    m.text = text;
    m.items = std::move(items);
    return m;
}

namespace {

// Walks the tree depth first and appends to out, so the pairs come in the order in which the menu
// reads from top to bottom.
void CollectTexts(const std::vector<plat::ui::MenuItem>& items, std::vector<std::pair<int, std::string>>& out) {
    for (const plat::ui::MenuItem& m : items) {
        // A popup adds its children and not itself, so its own label never appears in the result.
        if (!m.items.empty()) {
            CollectTexts(m.items, out);
            continue;
        }
        // Items without a command have nothing to be looked up by and are left out.
        if (m.command == 0) continue;
        std::string text;
        // Turns a menu label into plain text: it stops at the tab before the shortcut, drops the
        // mnemonic marks and then the trailing dots. "&New account...\tAlt+N" becomes "&New
        // account..." up to the tab, "New account..." without the mark, and finally "New account".
        // Every '&' is dropped, so a doubled one would not survive as a literal character.
        for (char c : m.text) {
            if (c == '\t') break;
            if (c != '&') text += c;
        }
        while (!text.empty() && text.back() == '.') text.pop_back();
        out.emplace_back(m.command, text);
    }
}

}  // namespace

// Repeated commands are kept as separate pairs; a search from the front finds the one that stands
// first in the menu.
std::vector<std::pair<int, std::string>> MenuCommandTexts(const std::vector<plat::ui::MenuItem>& menu) {
    std::vector<std::pair<int, std::string>> out;
    CollectTexts(menu, out);
    return out;
}

namespace {

using plat::ui::MenuItem;

// These short forms keep the menu tables below readable. The checkable flag defaults to false and
// is given only for items that show an on or off state.
MenuItem Item(const char* text, int command, bool checkable = false) { return CommandItem(text, command, checkable); }
MenuItem Popup(const char* text, std::vector<MenuItem> items) { return PopupItem(text, std::move(items)); }

MenuItem Sep() { return MenuItem::Separator(); }

}  // namespace

// The desktop icon theme's picture for each tool bar command (freedesktop names).
const char* CommandThemeIcon(int command) {
    // A command without a picture gives an empty string, never null, so the result can be stored
    // as text without a test. The names are literals and stay valid for the whole run.
    switch (command) {
    case CM_PRIMARYDOMAIN: return "network-server";
    case CM_SECONDARYDOMAINS: return "network-workgroup";
    case CM_TIDEWELLSERVER: return "applications-internet";
    case CM_NEWGATEWAY: return "network-transmit-receive";
    case CM_NEWACCOUNT: return "contact-new";
    case CM_NEWLIST: return "address-book-new";
    case CM_NEWCATALOG: return "folder-new";
    case CM_ADDRESSALIASES: return "x-office-address-book";
    case CM_HEADERTRANSLATION: return "edit-find-replace";
    case CM_AUTORESPONDERS: return "mail-reply-sender";
    case CM_IPCACHE: return "network-wired";
    case CM_ACCOUNTDEFAULTS: return "document-properties";
    case CM_SCHEDULER: return "x-office-calendar";
    case CM_RASDIALUP: return "modem";
    case CM_SWEEPBOX: return "mail-send-receive";
    case CM_CONTENTFILTER: return "mail-mark-junk";
    case CM_ADDRESSSUPPRESSION: return "list-remove";
    case CM_IPSCREENING: return "security-medium";
    case CM_IPSHIELDING: return "security-high";
    case CM_RELAYCONTROL: return "mail-forward";
    case CM_PRIORITYMAIL: return "mail-mark-important";
    case CM_MISCOPTIONS: return "preferences-system";
    case CM_DNSLOOKUP: return "edit-find";
    case CM_PROCESSNOW_CMD: return "mail-send";
    case CM_PROCESSRETRY_CMD: return "view-refresh";
    case CM_PROCESSBAD_CMD: return "dialog-warning";
    case CM_QUEUEMANAGER: return "system-run";
    case CM_HELPCONTENTS: return "help-contents";
    default: return "";
    }
}

// The tree is built anew on every call and holds no current state: the server switches are marked
// as checkable, but whether they are checked is not set here. The text after a tab is just the
// shortcut shown beside the label, so changing it does not by itself change a key. ToolBarButtons
// searches this tree by command number, so removing an item here leaves its tool bar button
// without a text.
std::vector<MenuItem> MainMenu() {
    return {
        Popup("&File",
              {Item("&New", CM_FILENEW),
               Popup("&Open",
                     {Item("Generic document", CM_FILEOPEN), Sep(),
                      Item("Server usage policy statement", CM_OPENPOLICY), Item("HELP message", CM_OPENHELPMSG),
                      Item("New user welcome message", CM_OPENWELCOMEMSG),
                      Item("Account information message", CM_OPENACCOUNTINFOMSG),
                      Item("Transient delivery failure message", CM_OPENDELIVERYWARNMSG),
                      Item("Permanent delivery failure message", CM_OPENDELIVERYERRORMSG),
                      Item("Delivery return-receipt message", CM_OPENRECEIPTMSG),
                      Item("\"No valid command found\" message", CM_OPENNOCOMMANDMSG),
                      Item("\"No such user here\" message", CM_OPENNOSUCHUSERMSG), Sep(),
                      Item("MX cache database", CM_OPENMXCACHE), Item("IP cache database", CM_OPENIPCACHE),
                      Item("IP shield database", CM_OPENIPSHIELD), Item("No-cache database", CM_OPENNOCACHE),
                      Item("Relay control database", CM_OPENRELAY), Item("Address alias database", CM_OPENALIASES),
                      Item("Header translation database", CM_OPENTRANSHEADER),
                      Item("MIME type definition database", CM_OPENMIMETYPES),
                      Item("IP screen database", CM_OPENIPSCREEN),
                      Item("Priority mail database", CM_OPENPRIORITYMAIL)}),
               Item("&Save", 24333), Item("Save &As...", 24334), Item("&Print...", CM_FILEPRINT), Sep(), Item("&Change background...", CM_CHANGEBACKGROUND),
               Item("C&lear background...", CM_CLEARBACKGROUND), Sep(),
               Item("Enable SMTP server(s)", CM_TOGGLESMTP, true), Item("Enable POP server(s)", CM_TOGGLEPOP, true),
               Item("Enable IMAP server(s)", CM_TOGGLEIMAP, true),
               Item("Enable Sweepbox server", CM_TOGGLESWEEPBOX, true),
               Item("Enable Roundfetch server", CM_TOGGLEROUNDFETCH, true),
               Item("Enable QNConfig server", CM_TOGGLEQNCONFIG, true),
               Item("Enable Helmsite server", CM_TOGGLEHELMSITE, true),
               Item("Enable Tidewell server", CM_TOGGLETIDEWELL, true), Sep(),
               Item("Ter&minate application/service", CM_EXITAPP)}),
        Popup("&Accounts",
              {Item("&Account Manager...\tAlt+M", CM_ACCOUNTMANAGER), Sep(),
               Item("&New account...\tAlt+N", CM_NEWACCOUNT), Item("&Edit account...\tAlt+E", CM_EDITACCOUNT),
               Item("&Delete account...\tAlt+D", CM_DELETEACCOUNT), Sep(),
               Popup("&Import accounts",
                     {Item("From a &text file...", CM_IMPORTTEXTFILE),
                      Item("From an &outside user database...", CM_IMPORTOUTSIDE)}),
               Item("Ne&w account defaults...\tAlt+F10", CM_ACCOUNTDEFAULTS)}),
        Popup("&Lists", {Item("&New list...\tCtrl+N", CM_NEWLIST), Item("&Edit list...\tCtrl+E", CM_EDITLIST),
                         Item("&Delete list...\tCtrl+D", CM_DELETELIST)}),
        Popup("&Gateways",
              {Item("&New gateway...\tAlt+B", CM_NEWGATEWAY), Item("&Edit gateway...\tAlt+K", CM_EDITGATEWAY),
               Item("&Delete gateway...\tAlt+V", CM_DELETEGATEWAY)}),
        Popup("Ca&talogs",
              {Item("&New catalog...\tCtrl+F2", CM_NEWCATALOG), Item("&Edit catalog...\tCtrl+F3", CM_EDITCATALOG),
               Item("&Delete catalog...\tCtrl+F4", CM_DELETECATALOG)}),
        Popup("&Setup",
              {Item("&Primary domain...\tF2", CM_PRIMARYDOMAIN),
               Item("Se&condary domains...\tAlt+F2", CM_SECONDARYDOMAINS),
               Item("Remote confi&guration...\tAlt+R", CM_REMOTECONFIG),
               Item("&Tidewell server...\tAlt+C", CM_TIDEWELLSERVER), Sep(),
               Item("&Address suppression...\tF4", CM_ADDRESSSUPPRESSION),
               Item("&IP screening...\tCtrl+F7", CM_IPSCREENING),
               Item("POP &before sending mail...\tCtrl+F6", CM_POPBEFORESEND),
               Item("IP shiel&ding...\tCtrl+F8", CM_IPSHIELDING), Item("&Spam blocker...\tAlt+P", CM_SPAMBLOCKER),
               Item("&Relay control...\tAlt+F1", CM_RELAYCONTROL), Sep(),
               Item("Address a&liases...\tF3", CM_ADDRESSALIASES),
               Item("&Header translation...\tAlt+F6", CM_HEADERTRANSLATION),
               Item("A&uto responders...\tAlt+F9", CM_AUTORESPONDERS), Item("IP cach&e...\tAlt+F5", CM_IPCACHE),
               Item("Perform a DNS loo&kup...", CM_DNSLOOKUP), Sep(),
               Item("Send/recei&ve scheduler...\tF6", CM_SCHEDULER),
               Item("RAS dialup/dialdo&wn...\tF7", CM_RASDIALUP),
               Item("Sweepbo&x mail collection...\tF8", CM_SWEEPBOX),
               Item("Conte&nt filter...\tCtrl+F5", CM_CONTENTFILTER),
               Item("Pri&ority mail...\tAlt+F3", CM_PRIORITYMAIL), Sep(), Item("Log &file...\tAlt+F7", CM_LOGFILE),
               Item("S&ystem service settings...\tAlt+F8", CM_SERVICESETTINGS),
               Item("&Miscellaneous options...\tAlt+O", CM_MISCOPTIONS)}),
        Popup("&Queues",
              {Item("Process &now", CM_PROCESSNOW_CMD), Item("Process &retry queue", CM_PROCESSRETRY_CMD),
               Item("Process &LAN queue", CM_PROCESSLAN_CMD), Item("Process &bad queue", CM_PROCESSBAD_CMD), Sep(),
               Item("&Queue and statistics manager...", CM_QUEUEMANAGER)}),
        Popup("&Window",
              {Item("&Cascade", CM_CASCADECHILDREN), Item("&Tile", CM_TILECHILDREN),
               Item("&Arrange icons", CM_ARRANGEICONS), Sep(), Item("&Restore all", CM_RESTOREALL),
               Item("R&eset panes", CM_RESETPANES),
               Popup("Switch panes", {Item("Log over sessions, tree at the right", CM_PANELAYOUT1),
                                      Item("Tree over log, sessions below", CM_PANELAYOUT2),
                                      Item("Tree at the left, log over sessions", CM_PANELAYOUT3),
                                      Item("Tree at the right, log over sessions", CM_PANELAYOUT4)}),
               Sep(), Item("&Minimize to tray", CM_MINIMIZE)}),
        Popup("&Help", {Item("&Contents\tF1", CM_HELPCONTENTS), Item("&Using help", CM_HELPUSING), Sep(),
                        Item("Check for Quillon up&dates...", CM_CHECKUPDATES),
                        Item("&Technical support...", CM_TECHSUPPORT), Sep(), Item("&About Quillon...", CM_ABOUT)}),
    };
}

// "Process now" uses the same command as the Queues menu, so one handler can serve both; the other
// items have commands of their own.
std::vector<MenuItem> TrayMenu() {
    return {Item("&Properties", CM_TRAYPROPERTIES), Item("&Lock server", CM_LOCKSERVER),
            Item("Process &now", CM_PROCESSNOW_CMD), Sep(), Item("E&xit", CM_TRAYEXIT)};
}

// LogWindow::OnContextMenu acts on the first four commands. CM_LOGCLOSE falls to its default case,
// so choosing it just dismisses the menu.
std::vector<MenuItem> LogMenu() {
    return {Item("&Select all", CM_LOGSELECTALL), Item("&Clear all", CM_LOGCLEARALL), Sep(),
            Item("&Print/Copy", CM_LOGPRINTCOPY), Item("&Delete", CM_LOGDELETE), Sep(), Item("C&lose", CM_LOGCLOSE)};
}

// This menu and the three node menus after it end with the same CM_TREECLOSE command, so the
// command alone does not tell which kind of node was clicked.
std::vector<MenuItem> QueueNodeMenu() {
    return {Item("&Process now", CM_TREEPROCESS), Item("&Queue and statistics manager", CM_TREEQUEUEMANAGER),
            Item("C&lose", CM_TREECLOSE)};
}
// One command covers both directions, so the handler has to find out the present state of the
// server itself.
std::vector<MenuItem> ServerNodeMenu() {
    return {Item("&Toggle Active/Inactive", CM_TREETOGGLE), Item("C&lose", CM_TREECLOSE)};
}
// These are separate commands from CM_NEWACCOUNT, CM_EDITACCOUNT and CM_DELETEACCOUNT in the main
// menu, so a change to how one set is handled does not reach the other by itself.
std::vector<MenuItem> AccountNodeMenu() {
    return {Item("&New account", CM_TREENEWACCOUNT), Item("&Edit account", CM_TREEEDITACCOUNT),
            Item("&Delete account", CM_TREEDELETEACCOUNT), Item("C&lose", CM_TREECLOSE)};
}
std::vector<MenuItem> CounterNodeMenu() {
    return {Item("&Clear count", CM_TREECLEARCOUNT), Item("C&lose", CM_TREECLOSE)};
}
// "Terminate" stands between separators, away from the harmless entries.
std::vector<MenuItem> SessionMenu() {
    return {Item("&Properties", CM_SESSIONPROPERTIES), Sep(), Item("&Terminate", CM_SESSIONTERMINATE), Sep(),
            Item("&Close", CM_SESSIONCLOSE)};
}

// Lists every button the tool bar can offer, with its text and icon; DefaultToolBarLayout picks
// the ones shown at first and their grouping.
std::vector<plat::ui::MainFrame::ToolButton> ToolBarButtons() {
    // The numbers are command ids, and they have to agree with the CM_ constants used in MainMenu
    // and CommandThemeIcon, or a button loses its text or its picture. The zeros merely set the
    // groups apart and produce no button.
    static const int kCommands[] = {300, 303, 374, 0,   390, 381, 400, 410, 0,   307, 342, 306, 314, 330, 0,
                                    309, 311, 312, 341, 0,   328, 305, 308, 313, 0,   315, 317, 340, 0,   423,
                                    427, 424, 426, 0,   2003};
    // Fetched once before the loop, because each call builds and flattens the whole main menu.
    const std::vector<std::pair<int, std::string>> texts = MenuCommandTexts(MainMenu());
    std::vector<plat::ui::MainFrame::ToolButton> out;
    for (int cmd : kCommands) {
        if (cmd == 0) continue;
        // A plain search from the front is enough for lists this short, and it takes the first
        // label when a command occurs twice.
        auto it = std::find_if(texts.begin(), texts.end(), [cmd](const auto& t) { return t.first == cmd; });
        // A command that is not in the main menu still gets its button, with an empty text, so the
        // mismatch does not shorten the list.
        out.push_back({cmd, it == texts.end() ? std::string() : it->second, cmd, CommandThemeIcon(cmd)});
    }
    return out;
}

// The same commands in the same order as in ToolBarButtons, apart from 374, which is offered there
// but not part of this layout. Here the zeros are kept in the result and mark the breaks between
// groups. An id added to this list should also be added to ToolBarButtons, since that is where its
// text and icon come from.
std::vector<int> DefaultToolBarLayout() {
    return {300, 303, 0, 390, 381, 400, 410, 0, 307, 342, 306, 314, 330, 0, 309, 311, 312,
            341, 0, 328, 305, 308, 313, 0, 315, 317, 340, 0, 423, 427, 424, 426, 0, 2003};
}

}  // namespace qn
