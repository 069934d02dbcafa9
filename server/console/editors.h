// Owns the one door through which the console opens the editors that other
// folders provide (accounts, account defaults, mailing lists, secondary
// domains, gateways, the settings dialogs and sheets): an editor registers
// under its name; opening a name nobody registered says plainly that the
// editor is not available yet. Used by the console's commands and the
// first-run sequence. Never edits anything itself.
#pragma once

#include <functional>
#include <string>

#include "platform/ui/ui.h"

namespace qn {

class Router;
class Setup;

struct EditorRequest {
    // The running engine whose settings and live tables the editor changes
    // (null: none, and the editor does not open).
    Router* router = nullptr;
    std::string name;       // the registry name, e.g. "AccountEditor"
    std::string title;      // what the operator calls it, e.g. "account editor"
    std::string subject;    // the object to edit ("" for a new one)
    plat::ui::Widget* owner = nullptr;
    bool isNew = false;
};

// Answers what the editor's Parts say its opener gets (1 for OK / saved,
// 0 for Cancel, or the editor's own result).
using EditorProvider = std::function<int(const EditorRequest&)>;

void RegisterEditor(const std::string& name, EditorProvider provider);
bool EditorAvailable(const std::string& name);
// Runs the editor, or shows "The <title> is not available yet." and answers 0.
int OpenEditor(const EditorRequest& request);
// The text shown for an editor that is not available.
std::string EditorMissingText(const std::string& title);

// Renames a domain throughout the server's files (its accounts, the domain
// file, auto-responders, aliases, list files), as the secondary-domain
// editor does; the primary-domain command calls it when the name changed.
// Registered by the folder that owns the secondary-domain editor.
using DomainRenamer = std::function<bool(Router& router, const std::string& oldName, const std::string& newName,
                                         plat::ui::Widget* owner)>;
void RegisterDomainRenamer(DomainRenamer renamer);
// False when nobody registered a renamer or the rename failed.
bool RenameDomainEverywhere(Router& router, const std::string& oldName, const std::string& newName,
                            plat::ui::Widget* owner);

// An editor's settings are saved whole or not at all. For a sheet: its
// pages' writes through setup become one change, begun before the first page
// applies (OK or Apply) and written after the last; a failed write is told
// and keeps the sheet open with every file as it was. For a dialog:
// BeginChange, its writes, then CommitSettingsChange, which tells a failure
// (false) and leaves every file as it was.
void SaveSheetAsOneChange(plat::ui::PropertySheet& sheet, const Setup& setup, plat::ui::Widget* owner);
bool CommitSettingsChange(const Setup& setup, plat::ui::Widget* owner);
// What a failed save says.
inline constexpr const char* kSettingsNotSavedText =
    "The settings could not be saved (is the disk full?).  Every file was left as it was.\r\n\r\nClick OK to "
    "continue";

}  // namespace qn
