// Owns the exception-list dialog (3847 addresses, 3848 header names, 3849
// "Unless..."): an entry field, the list in file order, Add, Remove, OK and
// Cancel over a copy of the entries; and EditUnlessFile, which runs it on a
// list file and rewrites the file on OK with its hand-written comment lines
// kept. Used by the header-translation editor and by the other features'
// exception buttons. Never writes anything itself on Cancel.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/modal_editor.h"
#include "platform/ui/ui.h"

namespace qn {

class Setup;

constexpr int kUnlessList = 3800, kUnlessAddButton = 3801, kUnlessRemoveButton = 3805, kUnlessEntryEdit = 3802;
constexpr int kUnlessEntryMax = 255;

struct UnlessDialog {
    int resource = 3847;
    std::string caption, field, hint, listTitle;
    bool headerNames = false;   // entries upper-cased, ending in ':'
};
// The header-translation exceptions (3848).
UnlessDialog TranslationExceptionsDialog();

class UnlessEditor : public plat::ui::ModalEditor {
public:
    UnlessEditor(UnlessDialog kind, std::vector<std::string> entries, const Setup* setup, plat::ui::Widget* owner);
    std::vector<std::string> Entries() const;

    void CmAdd();

private:
    bool OnCommand(int id) override;
    bool OnCancel() override;
    UnlessDialog kind_;
    const Setup* setup_;
};

// Runs the editor on the list file at path; on OK writes it (comment lines
// kept; a new file gets the header texts first..end-1). 1 when written.
int EditUnlessFile(const std::string& path, int firstHeader, int endHeader, UnlessDialog kind, const Setup* setup,
                   plat::ui::Widget* owner);
// Entry lines of a list file: not empty, not a ';' or '#' comment.
bool IsUnlessEntry(std::string_view line);

}  // namespace qn
