// Owns the router pane's log window (`LogWindow`): the lines Router::WriteLog
// shows, bounded by [Special] MaxRouterLines, following the newest line while
// the view is at the end, and its context menu (select all, clear all,
// print/copy to the text editor, delete). Used by the console view. Never
// writes the log file: that is the Router's.
#pragma once

#include <string>
#include <vector>

#include "platform/ui/ui.h"

namespace qn {

constexpr int kDefaultLinesPerPage = 50;
inline constexpr const char* kPrintCopyPrefix = "WPP";

class LogWindow {
public:
    LogWindow(plat::ui::ListBox& box, int lineLimit);

    // Adds a line as the log window's add operation does; answers its index.
    int AddString(const std::string& text);
    void CmSelectAll();
    void CmClearAll();
    void CmDelete();
    // The selected lines into a file of the temporary folder, shown in the
    // text editor; a file that cannot be written or shown is told.
    void CmPrintCopy();
    std::vector<std::string> SelectedLines() const;
    std::vector<std::string> AllLines() const;
    // The font of [LogWindow] DefFontFace / DefFontHeight, or the small font.
    void ApplyFont(const std::string& face, int height);
    int LinesPerPage() const;

    plat::ui::ListBox& Box() { return box_; }

private:
    void OnContextMenu(int x, int y);

    plat::ui::ListBox& box_;
    int limit_;
};

}  // namespace qn
