// Owns the "Alias Editor" dialog (2149): the entries of alias.dat shown in
// the file's order, Add with the engine's own checks, Remove, Sort, the
// "relay aliased mail" switch, and on OK the rewrite of the file (comment
// lines kept) followed by the engine's reload. Used by the console's
// Address Aliases command. Never writes anything on Cancel or the close box.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/modal_editor.h"
#include "platform/ui/ui.h"

namespace qn {

class Setup;

// Control numbers of the dialog.
constexpr int kAliasAddButton = 2101, kAliasEntryList = 2103, kAliasRemoveButton = 2104, kAliasActualCombo = 2105,
              kAliasTextEdit = 2106, kAliasRelayCheck = 2108, kAliasSortButton = 2109;

struct AliasEditorContext {
    std::string aliasFile;      // full path of alias.dat
    std::string primaryDomain;  // completes bare names
    const Setup* setup = nullptr;   // [Special] RelayAliasedMail and expert mode
    std::vector<std::string> accounts;   // "address (Full Name)" for the combo box
    std::function<bool(std::string_view)> isAccount, isList;
    std::function<void()> saved;   // after the file was written: the engine reloads
};

// Run: 1 when saved, 0 when cancelled.
class AliasEditor : public plat::ui::ModalEditor {
public:
    AliasEditor(AliasEditorContext context, plat::ui::Widget* owner);

    // The buttons' work (automation calls them through Click).
    void CmAdd();
    void CmSort();
    bool CmOk();   // false when the file could not be written (the dialog stays)

    std::vector<std::string> Entries() const;

private:
    bool OnCommand(int id) override;
    bool OnOk() override { return CmOk(); }
    bool OnCancel() override;
    void Say(const std::string& text);

    AliasEditorContext context_;
    std::string original_;   // the file as read when the dialog opened
};

// The file content OK writes for these entries over the old content: comment
// lines kept, a header for a new file.
std::string AliasFileAfterEdit(std::string_view oldContent, const std::vector<std::string>& entries);

}  // namespace qn
