// Owns the small moves every table editor of this folder makes on its list
// boxes and message boxes: delete the selected lines, append a line unless
// it is listed, tell, ask, and the cancel question that expert mode skips.
// Used by the editors here; never touches a file.
#pragma once

#include <string>
#include <string_view>

#include "platform/ui/ui.h"

namespace qn {

class Setup;

// A tree node of the given level (its item data) chosen in tree treeId
// chooses the entry of its text in combo box comboId. True when the combo's
// choice changed (the caller then does what choosing in the combo does).
bool ChooseComboFromTree(plat::ui::Dialog& dialog, int treeId, plat::ui::TreeView::Item item, std::uintptr_t level,
                         int comboId);
// Deletes every selected line of list box id.
void RemoveSelectedLines(plat::ui::Dialog& dialog, int id);
// A double click on a line of list box id runs command, as its button would.
void DoubleClickRuns(plat::ui::Dialog& dialog, int id, int command);
// Appends line unless the identical line is listed; true when it was added.
bool AppendUnlessListed(plat::ui::Dialog& dialog, int id, const std::string& line);
// An OK box with the caption given.
void Tell(plat::ui::Dialog& dialog, std::string_view text, std::string_view caption = plat::ui::kInfoCaption);
// A Yes/No question; true on Yes.
bool AskYes(plat::ui::Dialog& dialog, std::string_view text, std::string_view caption = plat::ui::kQuestionCaption);
// Cancel's question, answered Yes at once in expert mode.
bool ConfirmCancelEdit(plat::ui::Dialog& dialog, const Setup* setup, std::string_view text,
                       std::string_view caption = plat::ui::kQuestionCaption);

}  // namespace qn
