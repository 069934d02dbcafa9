// Owns the router pane's log window (`LogWindow`): the lines Router::WriteLog
// shows, bounded by [Special] MaxRouterLines, following the newest line while
// the view is at the end, and its context menu (select all, clear all,
// print/copy to the text editor, delete). Used by the console view. Never
// writes the log file: that is the Router's. Lines reach the list in batches,
// at most every kLogShowMs: a busy server logs several lines a message, and
// laying the list out for each cost more than the message itself. Every
// reader of the lines takes in the waiting ones first.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/ui.h"

namespace qn {

constexpr int kDefaultLinesPerPage = 50;
constexpr unsigned kLogShowMs = 100;
inline constexpr const char* kPrintCopyPrefix = "WPP";

class LogWindow {
public:
    LogWindow(plat::ui::ListBox& box, int lineLimit);
    ~LogWindow();
    LogWindow(const LogWindow&) = delete;
    LogWindow& operator=(const LogWindow&) = delete;

    // Adds a line as the log window's add operation does (shown with the
    // next batch); answers its index.
    int AddString(const std::string& text);
    // Puts the waiting lines into the list now.
    void ShowWaitingLines() const;
    // The lines in the list, without taking in the waiting ones.
    int AllLinesShown() const { return box_.Count(); }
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

    plat::ui::ListBox& Box() {
        ShowWaitingLines();
        return box_;
    }

private:
    class ShowTimer;
    void OnContextMenu(int x, int y);

    plat::ui::ListBox& box_;
    int limit_;
    mutable std::vector<std::string> waiting_;
    std::unique_ptr<ShowTimer> timer_;
    mutable bool armed_ = false;
};

}  // namespace qn
