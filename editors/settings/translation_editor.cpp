/*
 * Edits a table of header replacements in a modal dialog. The constructor fills the list control
 * from the table file, and from then on that control holds the working copy: Add and Remove change
 * it and Entries reads it back. CmOk merges the list into the table file and then calls the
 * context's saved callback. The exceptions follow their own path, through a nested UnlessEditor
 * and a second file that is written as soon as that dialog ends with OK.
 */
#include "editors/settings/translation_editor.h"

#include "editors/settings/list_edit.h"
#include "editors/settings/table_file.h"
#include "editors/settings/unless_editor.h"
#include "foundation/helpers.h"
#include "foundation/unless.h"
#include "server/store/header_translation.h"
#include "server/sessions/session_kind.h"

namespace qn {

namespace ui = plat::ui;

TranslationEditor::TranslationEditor(TranslationContext context, ui::Widget* owner) : context_(std::move(context)) {
    constexpr int kField = static_cast<int>(kTranslationFieldMax) - 1;
    ui::DialogTemplate t;
    t.resource = 5149;
    t.caption = "Header Translation";
    t.body = ui::Column({
        ui::Label("If a message is FROM a local domain and TO a non-local domain then the headers of the outgoing "
                  "message are scanned for the text specified here and that text is replaced with something new.  "
                  "This is useful when you want to convert each occurance of a local domain name within the message "
                  "headers with a real domain name."),
        ui::Form({ui::Field("E&xisting Header Text:", ui::Edit(kTranslationOriginalEdit, kField, 300)),
                  ui::Field("&New Header Text:", ui::Edit(kTranslationNewEdit, kField, 300))}),
        ui::Row({ui::Stretch(), ui::Button(kTranslationAddButton, "&Add"),
                 ui::Button(kTranslationRemoveButton, "&Remove"),
                 ui::Button(kTranslationExceptionsButton, "&Exceptions...")}),
        ui::MultiColumnList(kTranslationList, 180, 2),
        ui::Row({ui::Stretch(), ui::DefButton(ui::IDOK, "OK"), ui::Button(ui::IDCANCEL, "Cancel")}),
    });
    // The parameter was moved into context_, so everything from here on has to read context_. The
    // list is filled after Open because dialog_ is used directly below.
    Open(t, owner);
    ui::ListData list;
    // CmOk passes the same IsHashTableEntry to TableFileAfterEdit. The two must agree on what an
    // entry is, or a line that was not shown here could be taken for one the user removed.
    list.items = TableEntries(ReadTableFile(context_.tableFile), IsHashTableEntry);
    dialog_->SetList(kTranslationList, list);
    DoubleClickRuns(*dialog_, kTranslationList, kTranslationRemoveButton);
    Wire();
}

bool TranslationEditor::OnCommand(int id) {
    switch (id) {
    case kTranslationAddButton: CmAdd(); return true;
    case kTranslationRemoveButton: RemoveSelectedLines(*dialog_, kTranslationList); return true;
    case kTranslationExceptionsButton: CmExceptions(); return true;
    default: return false;
    }
}

bool TranslationEditor::OnCancel() {
    // Added and removed lines exist only in the list control until CmOk, so cancelling leaves the
    // table file as it was.
    return ConfirmCancelEdit(*dialog_, context_.setup,
                             TableText(8212, "Cancel editing the translation list?\r\n\r\nAre you sure?"),
                             ui::kInfoCaption);
}

std::vector<std::string> TranslationEditor::Entries() const { return dialog_->List(kTranslationList).items; }

// Each refusal returns before the fields are cleared, so the user can correct what was typed.
void TranslationEditor::CmAdd() {
    const std::string original = dialog_->Text(kTranslationOriginalEdit), replacement = dialog_->Text(kTranslationNewEdit);
    auto refuse = [this](int id, const char* text) { Tell(*dialog_, TableText(id, text)); };
    if (original.empty() || replacement.empty())
        return refuse(8210, "You must enter an both original and new header text.\r\n\r\nClick OK to continue");
    // The '=' separates the two halves of a stored line. With "a=b" and "c" the line would read
    // "a=b = c", and its halves could not be told apart.
    if (original.find('=') != std::string::npos || replacement.find('=') != std::string::npos)
        return refuse(8213, "Can't use '=' character in original or new header text.\r\n\r\nClick OK to continue");
    // Case is ignored, so "Mail.lan" to "MAIL.LAN" is refused as well.
    if (EqualsNoCase(original, replacement))
        return refuse(8214, "What would be the point in doing that?\r\n\r\nClick OK to continue");
    std::vector<std::string> entries = Entries();
    for (const std::string& e : entries) {
        // Takes the original half of a listed line: "old.lan = example.com" gives "old.lan ", and
        // trimming the blanks gives "old.lan", which also matches a typed "OLD.LAN". A line
        // without '=' is compared whole, since substr then gets npos as its length.
        std::string before = e.substr(0, e.rfind('='));
        while (!before.empty() && before.back() == ' ') before.pop_back();
        if (EqualsNoCase(before, original))
            return refuse(8211, "That bit of existing text is already being translated.\r\n\r\nClick OK to continue");
    }
    AppendUnlessListed(*dialog_, kTranslationList, original + " = " + replacement);
    dialog_->SetText(kTranslationOriginalEdit, "");
    dialog_->SetText(kTranslationNewEdit, "");
    dialog_->Focus(kTranslationOriginalEdit);
}

// Reads the exception file twice: once to fill the editor, and again after its OK, so that the
// merge starts from the file as it is at that moment. Cancel returns before any write or reload.
void TranslationEditor::CmExceptions() {
    UnlessEditor editor(TranslationExceptionsDialog(), TableEntries(ReadTableFile(context_.exceptFile), IsUnlessEntry),
                        context_.setup, dialog_.get());
    if (!editor.Run()) return;
    // The exception list is its own file: its OK writes it and the engine reloads, whatever this dialog ends with.
    if (!WriteTableFile(context_.exceptFile, TableFileAfterEdit(ReadTableFile(context_.exceptFile), editor.Entries(),
                                                                kExceptionHeaderFirst, kExceptionHeaderEnd,
                                                                IsUnlessEntry))) {
        Tell(*dialog_, "The exception file " + context_.exceptFile + " could not be written.\r\n\r\nClick OK to continue");
        return;
    }
    // Runs only after a successful write, so the callback finds the new file in place. The test is
    // needed because calling an empty std::function throws.
    if (context_.saved) context_.saved();
}

// Merges the list into a fresh read of the table file, not into the text the constructor saw. On a
// failed write it returns false without calling saved, and OnOk hands that result on.
bool TranslationEditor::CmOk() {
    const std::string table = TableFileAfterEdit(ReadTableFile(context_.tableFile), Entries(), kTranslationHeaderFirst,
                                                 kTranslationHeaderEnd, IsHashTableEntry);
    if (!WriteTableFile(context_.tableFile, table)) {
        Tell(*dialog_, "The translation file " + context_.tableFile +
                           " could not be written; nothing was changed.\r\n\r\nClick OK to continue");
        return false;
    }
    if (context_.saved) context_.saved();
    return true;
}

}  // namespace qn
