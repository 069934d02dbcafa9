/*
 * Runs a modal dialog over "Header = Value" lines, which live in the list control itself from
 * construction until Entries() reads them back. The constructor opens the template, fills the list
 * and only then wires the handlers. After that OnCommand sends the buttons to CmAdd or to the
 * shared removal of selected lines.
 */
#include "editors/settings/exception_editor.h"

#include "editors/settings/list_edit.h"
#include "server/store/priority_mail.h"

namespace qn {

namespace ui = plat::ui;

ExceptionEditor::ExceptionEditor(std::vector<std::string> entries, const Setup* setup, ui::Widget* owner)
    : setup_(setup) {
    constexpr int kField = static_cast<int>(kPriorityFieldMax) - 1;
    ui::DialogTemplate t;
    t.resource = 3199;
    t.caption = "Exceptions To Priority Mail";
    t.body = ui::Column({
        ui::Group(0, "Exception Fields",
                  {ui::Form({ui::Field("&Header:", ui::Edit(kExceptionHeaderEdit, kField, 260)),
                             ui::Field("&Value:", ui::Edit(kExceptionValueEdit, kField, 260))}),
                   ui::Row({ui::Stretch(), ui::DefButton(kExceptionAddButton, "&Add"),
                            ui::Button(kExceptionRemoveButton, "&Remove")})}),
        ui::Group(0, "Current Exception Settings", {ui::MultiList(kExceptionList, 160)}),
        ui::Row({ui::Stretch(), ui::Button(ui::IDOK, "&OK"), ui::Button(ui::IDCANCEL, "&Cancel")}),
    });
    Open(t, owner);
    ui::ListData list;
    list.items = std::move(entries);
    dialog_->SetList(kExceptionList, list);
    Wire();
}

bool ExceptionEditor::OnCommand(int id) {
    switch (id) {
    case kExceptionAddButton: CmAdd(); return true;
    case kExceptionRemoveButton: RemoveSelectedLines(*dialog_, kExceptionList); return true;
    default: return false;
    }
}

bool ExceptionEditor::OnCancel() {
    return ConfirmCancelEdit(*dialog_, setup_, "Cancel editing these exception settings?\r\n\r\nAre you sure?");
}

std::vector<std::string> ExceptionEditor::Entries() const { return dialog_->List(kExceptionList).items; }

void ExceptionEditor::CmAdd() {
    std::string header = dialog_->Text(kExceptionHeaderEdit), value = dialog_->Text(kExceptionValueEdit);
    // One trailing colon is dropped, so "Subject:" with the value "urgent" is listed as "Subject =
    // urgent". A header of just ":" becomes empty and is turned away by the next test, which
    // leaves both fields as typed.
    if (!header.empty() && header.back() == ':') header.pop_back();
    if (header.empty() || value.empty()) return;
    // A line already in the list is not added again, but the fields are cleared in either case,
    // ready for the next entry.
    AppendUnlessListed(*dialog_, kExceptionList, header + " = " + value);
    dialog_->SetText(kExceptionHeaderEdit, "");
    dialog_->SetText(kExceptionValueEdit, "");
    dialog_->Focus(kExceptionHeaderEdit);
}

}  // namespace qn
