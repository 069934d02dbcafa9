/*
 * Edits header and value rules as text lines in a list box and merges them back into their file.
 * The constructor loads the lines and the switch, the commands change only the controls, and CmOk
 * reads the file again, puts the edited lines into it, stores the switch and then runs the saved
 * callback. Between those two points the list box is the one place where the rules live.
 * Exceptions are edited in a nested dialog with its own file, written as soon as that dialog ends
 * with OK, so cancelling this one does not take them back.
 */
#include "editors/settings/priority_mail_editor.h"

#include "editors/settings/exception_editor.h"
#include "editors/settings/list_edit.h"
#include "editors/settings/table_file.h"
#include "foundation/setup.h"
#include "server/store/priority_mail.h"
#include "server/sessions/session_kind.h"

namespace qn {

namespace ui = plat::ui;

PriorityMailEditor::PriorityMailEditor(PriorityMailContext context, ui::Widget* owner) : context_(std::move(context)) {
    constexpr int kField = static_cast<int>(kPriorityFieldMax) - 1;
    ui::DialogTemplate t;
    t.resource = 3149;
    t.caption = "Priority Mail";
    t.body = ui::Column({
        ui::Check(kPriorityUseCheck, "&Use Priority Mail"),
        ui::Label("Messages carrying one of these header values are queued ahead of normal mail."),
        ui::Form({ui::Field("&Header:", ui::Edit(kPriorityHeaderEdit, kField, 280)),
                  ui::Field("&Value:", ui::Edit(kPriorityValueEdit, kField, 280))}),
        ui::Check(kPrioritySubstringCheck, "&Sub-string Match"),
        ui::Row({ui::Stretch(), ui::Button(kPriorityAddButton, "&Add"), ui::Button(kPriorityRemoveButton, "&Remove"),
                 ui::Button(kPriorityExceptionsButton, "&Exceptions...")}),
        ui::MultiList(kPriorityList, 180),
        ui::Row({ui::Stretch(), ui::DefButton(ui::IDOK, "OK"), ui::Button(ui::IDCANCEL, "Cancel")}),
    });
    Open(t, owner);
    // Without a Setup the switch counts as on, so the rules can still be edited.
    const PriorityMailPacket packet = PriorityMailPacket::Load(
        context_.priorityFile, !context_.setup || context_.setup->GetYesNo(setting::kPriorityMailUsePriorityMail));
    ui::ListData list;
    list.items = packet.lines;
    dialog_->SetList(kPriorityList, list);
    dialog_->SetChecked(kPriorityUseCheck, packet.usePriorityMail);
    // This box describes the next rule to be added, not the listed ones, so it has no stored value
    // to load.
    dialog_->SetChecked(kPrioritySubstringCheck, true);
    // Must come after the switch is ticked or cleared, because it reads that box.
    EnableRules();
    DoubleClickRuns(*dialog_, kPriorityList, kPriorityRemoveButton);
    Wire();
}

bool PriorityMailEditor::OnCommand(int id) {
    switch (id) {
    case kPriorityAddButton: CmAdd(); return true;
    case kPriorityRemoveButton: RemoveSelectedLines(*dialog_, kPriorityList); return true;
    case kPriorityExceptionsButton: CmExceptions(); return true;
    case kPriorityUseCheck: EnableRules(); return true;
    default: return false;
    }
}

bool PriorityMailEditor::OnCancel() {
    return ConfirmCancelEdit(*dialog_, context_.setup,
                             TableText(8320, "Cancel editing the priority mail settings?\r\n\r\nAre you sure?"));
}

std::vector<std::string> PriorityMailEditor::Rules() const { return dialog_->List(kPriorityList).items; }

// The Exceptions button is left out on purpose of this list: its file can be edited while the
// feature is off.
void PriorityMailEditor::EnableRules() {
    const bool on = dialog_->Checked(kPriorityUseCheck);
    for (int id : {kPriorityHeaderEdit, kPriorityValueEdit, kPrioritySubstringCheck, kPriorityList,
                   kPriorityAddButton, kPriorityRemoveButton})
        dialog_->Enable(id, on);
}

// Turns the two fields into one line of the file's form. "X-Priority:" and "1" give "X-Priority =
// 1", and with the sub-string box ticked a comma and kSubstringMark follow. One trailing colon is
// dropped, as people copy it from a message; an empty field ends the call without a message.
void PriorityMailEditor::CmAdd() {
    std::string header = dialog_->Text(kPriorityHeaderEdit), value = dialog_->Text(kPriorityValueEdit);
    if (!header.empty() && header.back() == ':') header.pop_back();
    if (header.empty() || value.empty()) return;
    // The engine cuts the header at its first blank and the value at its first ','.
    if (header.find_first_of(" \t=") != std::string::npos) {
        Tell(*dialog_, "Header: a header name cannot hold a blank or '='.\r\n\r\nClick OK to continue");
        dialog_->Focus(kPriorityHeaderEdit);
        return;
    }
    // Blanks inside a value are accepted, unlike in a header name.
    if (value.find_first_of("=,") != std::string::npos) {
        Tell(*dialog_, "Value: a value cannot hold '=' or ','.\r\n\r\nClick OK to continue");
        dialog_->Focus(kPriorityValueEdit);
        return;
    }
    std::string line = header + " = " + value;
    if (dialog_->Checked(kPrioritySubstringCheck)) line += ", " + std::string(kSubstringMark);
    // The fields are cleared below whether or not the line was new, so a repeated rule simply
    // disappears from them.
    AppendUnlessListed(*dialog_, kPriorityList, line);
    dialog_->SetText(kPriorityHeaderEdit, "");
    dialog_->SetText(kPriorityValueEdit, "");
    dialog_->Focus(kPriorityHeaderEdit);
}

void PriorityMailEditor::CmExceptions() {
    ExceptionEditor editor(ExceptionPacket::Load(context_.exceptionFile).lines, context_.setup, dialog_.get());
    if (!editor.Run()) return;
    // The exception list is its own file: its OK writes it and the engine reloads, whatever this dialog ends with.
    if (!WriteTableFile(context_.exceptionFile,
                        TableFileAfterEdit(ReadTableFile(context_.exceptionFile), editor.Entries(),
                                           kExceptionTableHeaderFirst, kExceptionTableHeaderEnd, IsHashTableEntry))) {
        Tell(*dialog_, "The exception file " + context_.exceptionFile + " could not be written.\r\n\r\nClick OK to continue");
        return;
    }
    // Runs while this dialog is still open; rule edits not yet confirmed are not in the priority
    // file at this point.
    if (context_.saved) context_.saved();
}

// The file goes first and the switch second, so a failed write leaves the setting as it was, and
// the false return keeps the dialog and its edits open.
bool PriorityMailEditor::CmOk() {
    const std::string rules = TableFileAfterEdit(ReadTableFile(context_.priorityFile), Rules(), kPriorityHeaderFirst,
                                                 kPriorityHeaderEnd, IsHashTableEntry);
    if (!WriteTableFile(context_.priorityFile, rules)) {
        Tell(*dialog_, "The priority mail file " + context_.priorityFile +
                           " could not be written; nothing was changed.\r\n\r\nClick OK to continue");
        return false;
    }
    if (context_.setup)
        context_.setup->SetYesNo(setting::kPriorityMailUsePriorityMail, dialog_->Checked(kPriorityUseCheck));
    if (context_.saved) context_.saved();
    return true;
}

}  // namespace qn
