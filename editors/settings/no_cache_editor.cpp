/*
 * The dialog works on a copy of the table's entries held in its list box. Add and Remove change
 * only that copy, and OK puts it back into the caller's table, so Cancel has nothing to undo. The
 * file is written separately, through WriteNoCacheFile.
 */
#include "editors/settings/no_cache_editor.h"

#include <algorithm>

#include "editors/settings/list_edit.h"
#include "foundation/helpers.h"

namespace qn {
namespace {
namespace ui = plat::ui;
}  // namespace

bool WriteNoCacheFile(const std::string& path, const UnlessPacket& table) {
    return SaveUnlessList(path, table, kNoCacheHeaderFirst, kNoCacheHeaderEnd);
}

// Keeps a reference to table, which must outlive the editor. Without expertMode, Cancel asks its
// question.
NoCacheEditor::NoCacheEditor(UnlessPacket& table, ui::Widget* owner, std::function<bool()> expertMode)
    : table_(table), expertMode_(std::move(expertMode)) {
    ui::DialogTemplate t;
    t.caption = "NoCache Settings";
    ui::Ctl list = ui::MultiList(kNoCacheList, 180, true);
    list.width = 300;
    t.body = ui::Column({
        ui::Group(0, "Domain Name Or IP Address",
                  {ui::Row({ui::Edit(kNoCacheEntryEdit, 255, 220), ui::Button(kNoCacheAddButton, "&Add")})}),
        ui::Group(0, "Never Cache These Values",
                  {list, ui::Row({ui::Stretch(), ui::Button(kNoCacheRemoveButton, "&Remove")})}),
        ui::Row({ui::Stretch(), ui::DefButton(ui::IDOK, "&OK"), ui::Button(ui::IDCANCEL, "&Cancel")}),
    });
    Open(t, owner);
    ui::ListData data;
    data.items = table_.Entries();
    dialog_->SetList(kNoCacheList, data);
    Wire();
}

bool NoCacheEditor::OnCommand(int id) {
    switch (id) {
    case kNoCacheAddButton: {
        // Compared as whole texts: blanks around an entry would make it match nothing.
        const std::string text = TrimBlanks(dialog_->Text(kNoCacheEntryEdit));
        // Add on a blank field counts as handled and changes nothing.
        if (text.empty()) return true;
        ui::ListData l = dialog_->List(kNoCacheList);
        // An exact comparison, so two spellings that differ in case are both kept. A duplicate is
        // dropped without a message, and the field is cleared either way.
        if (std::find(l.items.begin(), l.items.end(), text) == l.items.end()) {
            l.items.push_back(text);
            l.selected.clear();
            dialog_->SetList(kNoCacheList, l);
        }
        dialog_->SetText(kNoCacheEntryEdit, "");
        dialog_->Focus(kNoCacheEntryEdit);
        return true;
    }
    case kNoCacheRemoveButton: RemoveSelectedLines(*dialog_, kNoCacheList); return true;
    default: return false;
    }
}

bool NoCacheEditor::OnOk() {
    // Replaces the whole table, so removals and order follow the list box. A text typed but not
    // yet added is left out.
    table_.Entries() = dialog_->List(kNoCacheList).items;
    return true;
}

bool NoCacheEditor::OnCancel() {
    if (expertMode_ && expertMode_()) return true;
    return AskYes(*dialog_, "Cancel editing the NoCache settings?\r\n\r\nAre you sure?");
}

}  // namespace qn
