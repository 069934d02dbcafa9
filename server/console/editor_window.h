// Owns the console's text editor windows (`EditWnd` in an MDI child): a
// fixed-width editor on one file or on none, with New, Open, Save and Save
// As, the question about unsaved changes, and what printing takes from it.
// Used by the console's File commands and by every command that opens a
// support file. Never writes a file except on Save, and then through the
// one atomic replace.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/ui.h"

namespace qn {

constexpr int kEditorTextId = 101;
constexpr int kEditorIcon = 1031;

class EditWnd {
public:
    // Loads path (a missing file gives an empty editor for that path).
    EditWnd(plat::ui::MainFrame& frame, const std::string& path);
    plat::ui::MdiChild& Child() { return *child_; }
    const std::string& Path() const { return path_; }
    std::string Text() const;
    std::vector<std::string> Lines() const;
    void SetText(const std::string& text);
    bool Modified() const;
    // Saves to the path (asks for one when there is none); false when not saved.
    bool Save();
    bool SaveAs();
    // Asks about unsaved changes; false when the operator cancels.
    bool CanClose();

private:
    bool WriteTo(const std::string& path);

    plat::ui::MainFrame& frame_;
    plat::ui::MdiChild* child_ = nullptr;
    std::string path_;
    bool crlf_ = true;
};

}  // namespace qn
