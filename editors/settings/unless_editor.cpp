/*
 * Edits a list of one-line exceptions in a modal dialog whose wording and entry style come from an
 * UnlessDialog, so one class serves several lists. The list control holds the working copy: the
 * constructor fills it, the buttons change it and Entries returns it. The editor itself touches no
 * file; its caller has to check Run and then write Entries, as EditUnlessFile does.
 */
#include "editors/settings/unless_editor.h"

#include "editors/settings/list_edit.h"
#include "editors/settings/table_file.h"
#include "foundation/unless.h"
#include "server/sessions/session_kind.h"

namespace qn {

namespace ui = plat::ui;

UnlessDialog TranslationExceptionsDialog() {
    UnlessDialog d;
    d.resource = 3848;
    d.caption = "Header Translation Exceptions";
    d.field = "&Header Name:";
    d.hint = "Header lines that begin with these names are never translated.";
    d.listTitle = "Do Not Translate These Headers";
    d.headerNames = true;
    return d;
}

// Only the first character decides, so a line with a blank before its ';' counts as an entry. The
// empty test has to come first because front() on an empty view is undefined.
bool IsUnlessEntry(std::string_view line) { return !line.empty() && line.front() != '#' && line.front() != ';'; }

UnlessEditor::UnlessEditor(UnlessDialog kind, std::vector<std::string> entries, const Setup* setup, ui::Widget* owner)
    : kind_(std::move(kind)), setup_(setup) {
    // The template is built from kind_, since the kind parameter has already been moved from.
    ui::DialogTemplate t;
    t.resource = kind_.resource;
    t.caption = kind_.caption;
    t.body = ui::Column({
        ui::Form({ui::Field(kind_.field, ui::Edit(kUnlessEntryEdit, kUnlessEntryMax, 300))}),
        ui::Label(kind_.hint),
        ui::Row({ui::Stretch(), ui::Button(kUnlessAddButton, "&Add"), ui::Button(kUnlessRemoveButton, "&Remove")}),
        ui::Group(0, kind_.listTitle, {ui::MultiList(kUnlessList, 180)}),
        ui::Row({ui::Stretch(), ui::DefButton(ui::IDOK, "&OK"), ui::Button(ui::IDCANCEL, "&Cancel")}),
    });
    Open(t, owner);
    ui::ListData list;
    list.items = std::move(entries);
    dialog_->SetList(kUnlessList, list);
    DoubleClickRuns(*dialog_, kUnlessList, kUnlessRemoveButton);
    Wire();
}

bool UnlessEditor::OnCommand(int id) {
    switch (id) {
    case kUnlessAddButton: CmAdd(); return true;
    case kUnlessRemoveButton: RemoveSelectedLines(*dialog_, kUnlessList); return true;
    default: return false;
    }
}

bool UnlessEditor::OnCancel() {
    return ConfirmCancelEdit(*dialog_, setup_,
                             TableText(8381, "Cancel editing this exception file?\r\n\r\nAre you sure?"));
}

std::vector<std::string> UnlessEditor::Entries() const { return dialog_->List(kUnlessList).items; }

void UnlessEditor::CmAdd() {
    std::string text = dialog_->Text(kUnlessEntryEdit);
    if (text.empty()) {
        Tell(*dialog_, TableText(8380, "You must enter an address to add to the list first.\r\n\r\nClick OK to continue"));
        return;
    }
    if (kind_.headerNames) {
        // Normalizing comes before the append, so the list is compared with, and receives, the
        // stored form: "subject" goes in as "SUBJECT:".
        text = NormalizeHeaderEntry(text);
        dialog_->SetText(kUnlessEntryEdit, text);
    }
    AppendUnlessListed(*dialog_, kUnlessList, text);
    // The field is emptied whether or not a line was added.
    dialog_->SetText(kUnlessEntryEdit, "");
    dialog_->Focus(kUnlessEntryEdit);
}

// Returns 0 both when the user cancels and when the write fails, so a caller cannot tell the two
// apart from the result.
int EditUnlessFile(const std::string& path, int firstHeader, int endHeader, UnlessDialog kind, const Setup* setup,
                   ui::Widget* owner) {
    // This text only fills the editor; the merge after OK uses a new read.
    const std::string old = ReadTableFile(path);
    UnlessEditor editor(std::move(kind), TableEntries(old, IsUnlessEntry), setup, owner);
    if (!editor.Run()) return 0;
    // The file as it is now: its comment lines are the ones to keep.
    return WriteTableFile(path, TableFileAfterEdit(ReadTableFile(path), editor.Entries(), firstHeader, endHeader,
                                                   IsUnlessEntry))
               ? 1
               : 0;
}

}  // namespace qn
