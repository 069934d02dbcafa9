/*
 * Edits the alias table in a list control and touches the file only on OK. CmAdd, CmSort and
 * Remove change just the list, which Entries() reads back for the checks and for saving. CmOk
 * reads the file again, merges the list into it through AliasFileAfterEdit, writes it, and only
 * then stores the relay switch and calls the saved callback. A failed write stops before those
 * last two steps.
 */
#include "editors/settings/alias_editor.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "editors/settings/list_edit.h"
#include "editors/settings/table_file.h"
#include "foundation/setup.h"
#include "server/delivery/aliases.h"
#include "server/sessions/session_kind.h"

namespace qn {
namespace {

namespace ui = plat::ui;

// Used both to fill the list and to rewrite the file, so the lines replaced on OK are of the same
// kind as those shown. Changing it for one use alone would drop or double lines.
bool IsAliasEntry(std::string_view line) { return !line.empty() && line.front() != '#'; }

// Turns a non-zero result of CheckNewAlias into the text shown to the user. Only the conflict text
// has placeholders, and both take the alias. A code without a case of its own gets the general
// sentence at the end.
std::string RefusalText(int code, const std::string& alias) {
    switch (code) {
    case kMsgAliasBothValues:
        return std::string(TableText(code, "You must enter both values first.\r\n\r\nClick OK to continue"));
    case kMsgAliasReserved:
        return std::string(TableText(
            code, "That name is reserved for Quillon, please pick another one.\r\n\r\nClick OK to continue"));
    case kMsgAliasNeedAt:
        return std::string(TableText(code, "You must use complete email addresses (they must contain the '@' "
                                           "symbol).\r\n\r\nClick OK to contine"));
    case kMsgAliasNoEquals:
        return std::string(TableText(code, "Can't use '=' character.\r\n\r\nClick OK to continue"));
    case kMsgAliasPointless:
        return std::string(TableText(code, "What would be the point in doing that?\r\n\r\nClick OK to continue"));
    case kMsgAliasNoQuestionMark:
        return std::string(TableText(
            code, "You can't use the '?' wildcard in the 'Actual Address' value.\r\n\r\nClick OK to continue"));
    case kMsgAliasConflict:
        return FormatTableText(code,
                               "Using %s would create an alias that conflicts with an existing account or mailing "
                               "list.  The address %s has previously been defined.\r\n\r\nClick OK to Continue",
                               alias.c_str(), alias.c_str());
    case kMsgAliasInUse:
        return std::string(TableText(code, "That alias is already in use.\r\n\r\nClick OK to continue"));
    default: return "The alias cannot be added.";
    }
}

}  // namespace

std::string AliasFileAfterEdit(std::string_view oldContent, const std::vector<std::string>& entries) {
    // A file without any line gets the header the engine writes.
    if (TableLines(oldContent).empty()) return AliasFileText(entries);
    return RewriteTable(oldContent, entries, IsAliasEntry);
}

AliasEditor::AliasEditor(AliasEditorContext context, ui::Widget* owner) : context_(std::move(context)) {
    original_ = ReadTableFile(context_.aliasFile);
    ui::DialogTemplate t;
    t.resource = 2149;
    t.caption = "Alias Editor";
    t.body = ui::Column({
        ui::Form({ui::Field("Address &Alias:", ui::Edit(kAliasTextEdit, static_cast<int>(kAliasFieldMax), 340)),
                  ui::Field("", ui::Label("Wildcards '?' and '*' are allowed here.")),
                  ui::Field("Ac&tual Address:", ui::ComboEdit(kAliasActualCombo, 340))}),
        ui::Row({ui::Stretch(), ui::Button(kAliasAddButton, "A&dd"), ui::Button(kAliasRemoveButton, "&Remove"),
                 ui::Button(kAliasSortButton, "&Sort")}),
        ui::MultiList(kAliasEntryList, 220),
        ui::Check(kAliasRelayCheck, "It's O&K To Relay Mail For Aliases That Include Foreign Domains"),
        ui::Row({ui::Stretch(), ui::DefButton(ui::IDOK, "OK"), ui::Button(ui::IDCANCEL, "Cancel")}),
    });
    Open(t, owner);
    ui::ListData entries;
    entries.items = TableEntries(original_, IsAliasEntry);
    dialog_->SetList(kAliasEntryList, entries);
    DoubleClickRuns(*dialog_, kAliasEntryList, kAliasRemoveButton);
    ui::ListData accounts;
    accounts.items = context_.accounts;
    dialog_->SetList(kAliasActualCombo, accounts);
    dialog_->SetText(kAliasActualCombo, "");
    // Without a setup object the box keeps its initial state, and CmOk stores nothing for it.
    if (context_.setup)
        dialog_->SetChecked(kAliasRelayCheck, context_.setup->GetYesNo(setting::kSpecialRelayAliasedMail));
    Wire();
}

bool AliasEditor::OnCommand(int id) {
    switch (id) {
    case kAliasAddButton: CmAdd(); return true;
    case kAliasRemoveButton: RemoveSelectedLines(*dialog_, kAliasEntryList); return true;
    case kAliasSortButton: CmSort(); return true;
    default: return false;
    }
}

std::vector<std::string> AliasEditor::Entries() const { return dialog_->List(kAliasEntryList).items; }

void AliasEditor::Say(const std::string& text) {
    ui::Tk().MessageBox(dialog_.get(), text, ui::kInfoCaption, ui::MbOk | ui::MbInfo);
}

// Normalises both values, checks them against the entries now in the list, and appends "alias =
// actual" when the check returns 0. The file is not touched.
void AliasEditor::CmAdd() {
    std::string alias = AliasPacket::NormaliseAliasText(dialog_->Text(kAliasTextEdit));
    // The normalised alias goes back into the box, so after a refusal the user sees the text that
    // was checked.
    dialog_->SetText(kAliasTextEdit, alias);
    std::string actual = AliasPacket::NormaliseActualAddress(dialog_->Text(kAliasActualCombo));
    // The alias box limits its own length, but the combo box is given no limit, so the address is
    // measured here, after normalising.
    if (actual.size() > kAliasFieldMax) {
        Say("The Actual Address is too long: it may have at most 128 characters.\r\n\r\nClick OK to continue");
        return;
    }
    std::vector<std::string> entries = Entries();
    // Built from the list and not from the file, so aliases added or removed since the dialog
    // opened count in the check.
    AliasPacket table;
    table.SetEntries(entries);
    int code = table.CheckNewAlias(alias, actual, context_.isAccount, context_.isList);
    if (code != 0) {
        Say(RefusalText(code, alias));
        return;
    }
    std::string line = alias + " = " + actual;
    // Compares whole lines with case. An identical line is not added twice, but the alias box is
    // still cleared as after a successful add.
    if (std::find(entries.begin(), entries.end(), line) == entries.end()) {
        ui::ListData list;
        list.items = std::move(entries);
        list.items.push_back(line);
        dialog_->SetList(kAliasEntryList, list);
    }
    // Only the alias box is cleared; the actual address stays, so several aliases for it can be
    // entered in a row.
    dialog_->SetText(kAliasTextEdit, "");
    dialog_->Focus(kAliasTextEdit);
}

void AliasEditor::CmSort() {
    ui::ListData list = dialog_->List(kAliasEntryList);
    // Sorts whole lines ignoring case. Being stable, it leaves lines that differ only in case in
    // their present order, so sorting again changes nothing.
    std::stable_sort(list.items.begin(), list.items.end(), [](const std::string& a, const std::string& b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
        });
    });
    // The selection is held as indices, which would point at other lines after the sort.
    list.selected.clear();
    dialog_->SetList(kAliasEntryList, list);
}

bool AliasEditor::CmOk() {
    // The file as it is now: its comment lines are the ones to keep.
    std::string content = AliasFileAfterEdit(ReadTableFile(context_.aliasFile), Entries());
    // Written before anything else is changed: on failure the relay setting keeps its value, no
    // reload is asked for, and false reports that the edit was not saved.
    if (!WriteTableFile(context_.aliasFile, content)) {
        Say("The alias file " + context_.aliasFile + " could not be written; nothing was changed.\r\n\r\nClick OK "
            "to continue");
        return false;
    }
    // Stored before the saved callback, so a reload started there already finds the new relay
    // setting.
    if (context_.setup) context_.setup->SetYesNo(setting::kSpecialRelayAliasedMail, dialog_->Checked(kAliasRelayCheck));
    if (context_.saved) context_.saved();
    return true;
}

bool AliasEditor::OnCancel() {
    return ConfirmCancelEdit(*dialog_, context_.setup,
                             TableText(8063, "Cancel editing the alias list?\r\n\r\nAre you sure?"), ui::kInfoCaption);
}

}  // namespace qn
