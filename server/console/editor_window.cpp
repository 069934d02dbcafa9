/*
 * Shows one text file, or none, in an MDI child's edit control and writes it back on request.
 * Loading strips carriage returns and notes in crlf_ whether saving must put them back. Save, Save
 * As and a Yes to the close question all end in WriteTo, which alone changes the path after
 * construction.
 */
#include "server/console/editor_window.h"

#include "platform/files.h"

namespace qn {
namespace {

namespace ui = plat::ui;

std::string Caption(const std::string& path) { return path.empty() ? "Editor" : "Editor - " + path; }

}  // namespace

EditWnd::EditWnd(ui::MainFrame& frame, const std::string& path) : frame_(frame), path_(path) {
    ui::DialogTemplate t;
    t.toolWindow = true;
    t.body = ui::Column({ui::MultiEdit(kEditorTextId, true)});
    auto client = ui::Tk().CreateDialog(t, &frame);
    std::string text;
    if (!path.empty()) {
        text = plat::ReadFile(path).value_or("");
        // Text that is empty or could not be read counts as CRLF, as does one "\r\n" anywhere;
        // only text without any is saved with bare newlines.
        crlf_ = text.empty() || text.find("\r\n") != std::string::npos;
        std::string plain;
        plain.reserve(text.size());
        for (char c : text)
            if (c != '\r') plain += c;
        text = std::move(plain);
    }
    client->SetText(kEditorTextId, text);
    ui::MainFrame::ChildOptions o;
    o.caption = Caption(path);
    o.icon = kEditorIcon;
    o.width = 640;
    o.height = 420;
    child_ = frame.AddChild(std::move(client), o);
    // The callback holds this, so the object must stay at its address while the child can still
    // ask.
    child_->onCanClose = [this] { return CanClose(); };
    child_->BringToTop();
}

std::string EditWnd::Text() const { return child_->Client().Text(kEditorTextId); }

std::vector<std::string> EditWnd::Lines() const {
    std::vector<std::string> lines;
    std::string text = Text(), line;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    // "a\n\nb\n" gives "a", "" and "b": inner blank lines stay, a final newline adds none.
    if (!line.empty()) lines.push_back(line);
    return lines;
}

void EditWnd::SetText(const std::string& text) { child_->Client().SetText(kEditorTextId, text); }
bool EditWnd::Modified() const { return child_->Client().Modified(kEditorTextId); }

bool EditWnd::WriteTo(const std::string& path) {
    std::string text = Text();
    if (crlf_) {
        std::string out;
        out.reserve(text.size() + text.size() / 20);
        for (char c : text) {
            if (c == '\n') out += '\r';
            out += c;
        }
        text = std::move(out);
    }
    if (!plat::AtomicReplace(path, text)) {
        ui::Tk().MessageBox(&child_->Client(), "The file " + path + " could not be written.", ui::kInfoCaption,
                            ui::MbOk | ui::MbWarning);
        return false;
    }
    // Path, modified flag and caption change only after a successful write, so a failed Save As
    // leaves the old path and the unsaved state.
    path_ = path;
    child_->Client().SetModified(kEditorTextId, false);
    child_->SetCaption(Caption(path_));
    return true;
}

bool EditWnd::Save() { return path_.empty() ? SaveAs() : WriteTo(path_); }

bool EditWnd::SaveAs() {
    auto path = ui::Tk().SaveFileName(&frame_, "Save As", {{"Text Files *.TXT", "*.TXT"}, {"All Files *.*", "*"}},
                                      path_);
    return path && WriteTo(*path);
}

bool EditWnd::CanClose() {
    if (!Modified()) return true;
    int answer = ui::Tk().MessageBox(&child_->Client(),
                                     "The text in " + (path_.empty() ? std::string("the editor") : path_) +
                                         " has changed.\r\n\r\nDo you want to save the changes?",
                                     ui::kQuestionCaption, ui::MbYesNoCancel | ui::MbQuestion);
    if (answer == ui::IDCANCEL) return false;
    // A failed write or a cancelled file dialog answers false here, which keeps the window open
    // with its text.
    if (answer == ui::IDYES) return Save();
    return true;
}

}  // namespace qn
