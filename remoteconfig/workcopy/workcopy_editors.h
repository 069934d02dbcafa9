// Owns the client's builds of the server's editors: each pane command that
// edits the work copy opens the same editor class the console opens, on the
// work directory's files and the work-copy store, with no server table,
// directory, listener or dial-up connection touched. Used by the
// configuration pane's command dispatch. Never uploads anything: the pane
// sends the work files on "Update".
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/ui.h"
#include "remoteconfig/workcopy/work_copy.h"

namespace qn {

// Pane command ids of the editors (the configuration pane's menu).
enum WorkCopyCommand : int {
    kCmPrimaryDomain = 300,
    kCmSecondaryDomains = 303,
    kCmAutoResponders = 306,
    kCmAddressAliases = 307,
    kCmIpShield = 308,
    kCmScheduler = 309,
    kCmRasDialup = 311,
    kCmSweepbox = 312,
    kCmRelayControl = 313,
    kCmIpCache = 314,
    kCmPriorityMail = 315,
    kCmMiscOptions = 317,
    kCmAddressSuppression = 328,  // Security Settings sheet, first page
    kCmIpScreen = 305,            // the same sheet, second page
    kCmPopBeforeSend = 326,
    kCmAccountDefaults = 330,
    kCmSpamBlocker = 331,
    kCmHeaderTranslation = 342,
};

struct WorkCopyContext {
    WorkCopyPaths paths;
    // The pane's store on the work copy; when null the editor opens its own.
    const Setup* setup = nullptr;
    bool administrator = true;
    // The pane rebuilds its tree (a secondary domain added or removed).
    std::function<void()> rebuildTree;
    // The primary domain's name changed in the Primary Domain sheet: the
    // pane renames it throughout the work copy and queues the account rename.
    std::function<void(const std::string& oldName, const std::string& newName)> renameDomain;
    // Removes what belongs to a secondary domain taken off the list (its
    // accounts, lists, aliases, auto-responders) from the work copy.
    std::function<void(const std::string& domain)> removeDomainData;
    // The mailing lists of the work directory (the pane's group list); when
    // empty, the "*.grp" files of the work directory are listed.
    std::function<std::vector<std::string>()> listNames;
    // Appends a line to the pane's log (an editor refused to open).
    std::function<void(const std::string&)> log;
};

// True for the command ids above.
bool IsWorkCopyEditorCommand(int command);

// Opens the editor of a pane command on the work copy. 1 when it saved
// (closed with OK, or applied), 0 otherwise (Cancel, the close box, an
// unknown command). A saved editor means the work copy changed. When the
// work copy would take the editor outside the work directory
// (WorkCopyProblem) nothing opens: the reason is logged and shown, 0.
// RefuseUnsafeWorkCopy does that check for the pane's other editors: true
// when it refused.
int RunWorkCopyEditor(int command, const WorkCopyContext& ctx, plat::ui::Widget* owner);
bool RefuseUnsafeWorkCopy(const WorkCopyPaths& paths, const std::function<void(const std::string&)>& log,
                          plat::ui::Widget* owner);

}  // namespace qn
