/*
 * These helpers act on a dialog's controls by id. The list helpers take a copy of the control's
 * data, change the copy and hand it back with SetList, so an early return leaves the control as it
 * was. The message-box helpers wait for the answer, and ConfirmCancelEdit puts the expert-mode
 * test in front of AskYes.
 */
#include "editors/settings/list_edit.h"

#include <algorithm>

#include "foundation/setup.h"

namespace qn {

namespace ui = plat::ui;

bool ChooseComboFromTree(ui::Dialog& dialog, int treeId, ui::TreeView::Item item, std::uintptr_t level,
                         int comboId) {
    ui::TreeView* tree = dialog.TreeViewOf(treeId);
    if (!tree || !item || tree->ItemData(item) != level) return false;
    ui::ListData combo = dialog.List(comboId);
    const std::string text = tree->ItemText(item);
    // False covers two cases: the entry was chosen already, or the combo has no such text.
    // SelectText works on the copy, so neither case touches the control.
    if (combo.SelectedText() == text || !combo.SelectText(text)) return false;
    dialog.SetList(comboId, combo);
    return true;
}

void RemoveSelectedLines(ui::Dialog& dialog, int id) {
    ui::ListData list = dialog.List(id);
    std::vector<int> gone = list.selected;
    std::sort(gone.rbegin(), gone.rend());
    for (int index : gone)
        if (index >= 0 && index < static_cast<int>(list.items.size())) list.items.erase(list.items.begin() + index);
    list.selected.clear();
    dialog.SetList(id, list);
}

void DoubleClickRuns(ui::Dialog& dialog, int id, int command) {
    // The handler holds the dialog by reference, so the dialog must outlive it.
    if (ui::ListBox* box = dialog.ListBoxOf(id)) box->onActivate = [&dialog, command](int) { dialog.Click(command); };
}

bool AppendUnlessListed(ui::Dialog& dialog, int id, const std::string& line) {
    ui::ListData list = dialog.List(id);
    if (std::find(list.items.begin(), list.items.end(), line) != list.items.end()) return false;
    list.items.push_back(line);
    list.selected.clear();
    dialog.SetList(id, list);
    return true;
}

void Tell(ui::Dialog& dialog, std::string_view text, std::string_view caption) {
    ui::Tk().MessageBox(&dialog, std::string(text), caption, ui::MbOk | ui::MbInfo);
}

bool AskYes(ui::Dialog& dialog, std::string_view text, std::string_view caption) {
    return ui::Tk().MessageBox(&dialog, std::string(text), caption, ui::MbYesNo | ui::MbQuestion) == ui::IDYES;
}

bool ConfirmCancelEdit(ui::Dialog& dialog, const Setup* setup, std::string_view text, std::string_view caption) {
    // A null setup counts as expert mode off, so the question is asked.
    if (setup && setup->GetExpertMode()) return true;
    return AskYes(dialog, text, caption);
}

}  // namespace qn
