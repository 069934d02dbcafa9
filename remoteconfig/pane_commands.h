// Owns the configuration pane's account, list, gateway and catalog commands
// (381-383, 400-402, 390-392, 410-412) on the work copy: the editors opened on
// the work files, the pending account command lines ("+ADD USER",
// "+CHANGE USER", "+DELETE USER") they queue for the next full upload, the
// rebuild of the "Everyone" lists and the rename of the primary domain. Used
// by the pane's command dispatch (ConfigPaneWnd); reaches the pane only
// through PaneCommandContext so that it runs without the pane's window.
// Never touches the running server: its changes reach it with the upload.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace plat::ui {
class Widget;
}

namespace qn {
class Setup;
}

namespace qn::rc {

class WorkGroupList;

// The pane's commands handled here.
enum PaneCommand : int {
    CM_NEWACCOUNT = 381,
    CM_EDITACCOUNT = 382,
    CM_DELETEACCOUNT = 383,
    CM_NEWGATEWAY = 390,
    CM_EDITGATEWAY = 391,
    CM_DELETEGATEWAY = 392,
    CM_NEWLIST = 400,
    CM_EDITLIST = 401,
    CM_DELETELIST = 402,
    CM_NEWCATALOG = 410,
    CM_EDITCATALOG = 411,
    CM_DELETECATALOG = 412,
};

// The item data of the pane's tree items.
enum TreeItemKind : int {
    tiSecondaryDomain = 100,
    tiAutoResponders = 101,
    tiAccountTemplates = 102,
    tiPrimaryDomain = 103,
    tiIpScreen = 104,
    tiAddressSuppression = 105,
    tiScheduler = 106,
    tiRasSettings = 107,
    tiSweepboxSettings = 108,
    tiIpCache = 109,
    tiPriorityMail = 110,
    tiGateways = 111,
    tiGateway = 112,
    tiAccounts = 113,
    tiAccount = 114,
    tiMailingLists = 115,
    tiMailingList = 116,
    tiCatalogs = 117,
    tiCatalog = 118,
    tiRelayControl = 120,
    tiIpShield = 121,
    tiContentFilter = 122,
    tiHeaderTranslations = 123,
    tiSecondaryDomains = 124,
    tiAddressAliases = 125,
    tiPopBeforeSend = 126,
    tiSpamBlocker = 127,
};

// What the commands need of the pane. The pointers stay the pane's.
struct PaneCommandContext {
    const Setup* setup = nullptr;                 // the work store: AppDir() is the work directory
    WorkGroupList* lists = nullptr;               // the session's list directory (may be empty)
    std::vector<std::string>* pending = nullptr;  // PendingCommands
    int accessLevel = 0;                          // alAdministrator 1, alSupervisor 2
    bool loaded = false;

    // The selected tree item (hasSelection false: none).
    bool hasSelection = false;
    int selectedKind = 0;
    std::string selectedText;

    std::function<void()> setDirty;
    std::function<void()> buildTree;     // ConfigPaneWnd::BuildTree
    std::function<void()> repaint;
    // The selected tree item takes a new text; it is removed from the tree.
    std::function<void(const std::string& text)> setSelectedText;
    std::function<void()> removeSelectedItem;

    // Message boxes; unset: the toolkit's over owner ("Program Information",
    // "Program Question" Yes/No).
    std::function<void(const std::string& text)> inform;
    std::function<bool(const std::string& text)> ask;
};

// Runs one of the commands above modally; 1 when the work copy changed, 0
// otherwise (Cancel, refused, not one of these commands).
int RunPaneCommand(int command, PaneCommandContext& ctx, plat::ui::Widget* owner);
// Whether the pane enables the command (the pane's enabler table).
bool PaneCommandEnabled(int command, const PaneCommandContext& ctx);

// The selected item's text when it is of kind (cut to 255 characters).
bool GetSelectedItem(const PaneCommandContext& ctx, int kind, std::string& text);
// The e-mail address of an account item's text ("Full Name, address").
std::string AccountItemAddress(const std::string& itemText);

// Rewrites the Everyone list of domain in the work directory (or of every
// domain of the work copy for "ALL DOMAINS") from the work user list.
void BuildEveryoneLists(const Setup& setup, WorkGroupList* lists, const std::string& domain);
// Moves the work copy from the old primary domain name to the new one:
// accounts, auto-responder and alias files, and the list files; then buildTree.
bool RenameDomain(PaneCommandContext& ctx, const std::string& oldName, const std::string& newName);

// The pending account command lines, as the server's reader takes them.
std::string AddUserLine(const std::string& email);
std::string DeleteUserLine(const std::string& email);
std::string ChangeUserLine(const std::string& oldEmail, const std::string& oldPassword, const std::string& oldDomain,
                           const std::string& oldFullName, const std::string& newEmail);

}  // namespace qn::rc
