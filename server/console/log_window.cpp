/*
 * Buffers log lines and moves them into a list box in batches. AddString queues a line and arms a
 * one-shot timer; the timer, or any method that needs the full list, calls ShowWaitingLines, which
 * empties the queue, applies the line limit and decides whether the view follows. The commands of
 * the context menu and the Delete key work on the box after such a flush, except for clearing,
 * which drops the queue as well. Without a timer each line goes to the box at once.
 */
#include "server/console/log_window.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/files.h"
#include "platform/window.h"
#include "server/console/desktop.h"
#include "server/console/menus.h"

namespace qn {
namespace {

// The copy is removed once the editor had time to read it.
constexpr int kPrintCopyKeepMs = 60000;

constexpr unsigned kShowTimerId = 1;

}  // namespace

// A window of its own gives the timer a handle to post to. The log is held as const, which
// suffices because the queue and the armed flag are mutable.
class LogWindow::ShowTimer : public plat::Window {
public:
    explicit ShowTimer(const LogWindow& log) : log_(log) {}
    plat::LRESULT WindowProc(unsigned msg, plat::WPARAM w, plat::LPARAM l) override {
        if (msg == plat::WM_TIMER && w == kShowTimerId) {
            log_.ShowWaitingLines();
            return 0;
        }
        return plat::Window::WindowProc(msg, w, l);
    }

private:
    const LogWindow& log_;
};

// Defined here because ShowTimer is an incomplete type in the header, and unique_ptr needs the
// full type to delete it.
LogWindow::~LogWindow() = default;

LogWindow::LogWindow(plat::ui::ListBox& box, int lineLimit) : box_(box), limit_(lineLimit) {
    timer_ = std::make_unique<ShowTimer>(*this);
    if (!timer_->Create()) timer_.reset();   // no loop window: every line is shown at once
    box_.onContextMenu = [this](int x, int y) { OnContextMenu(x, y); };
    box_.onKey = [this](int key) {
        // With nothing selected the key is reported as not handled.
        if (key == plat::ui::KeyDelete && !box_.Selected().empty()) {
            CmDelete();
            return true;
        }
        return false;
    };
}

int LogWindow::LinesPerPage() const {
    int n = box_.VisibleLines();
    return n > 0 ? n : kDefaultLinesPerPage;
}

// The index counts the lines in the box plus those waiting: with 10 shown and 2 waiting, the new
// line gets 10 + 3 - 1 = 12. It is worked out before the flush below, which empties waiting_.
int LogWindow::AddString(const std::string& text) {
    waiting_.push_back(text);
    const int index = box_.Count() + static_cast<int>(waiting_.size()) - 1;
    // An armed timer is not set again, so a steady stream of lines cannot keep pushing the batch
    // back.
    if (timer_ && !armed_) armed_ = plat::SetTimer(timer_->Handle(), kShowTimerId, kLogShowMs);
    if (!armed_) ShowWaitingLines();   // no timer: shown at once
    return index;
}

void LogWindow::ShowWaitingLines() const {
    if (armed_) {
        plat::KillTimer(timer_->Handle(), kShowTimerId);
        armed_ = false;
    }
    if (waiting_.empty()) return;
    std::vector<std::string> lines;
    // The queue is emptied before the box is touched, so a nested call finds nothing to add twice.
    lines.swap(waiting_);
    // Within a page of the end the view follows; the newest line stays wholly
    // in view even when the pane shows fewer lines than the follow offset.
    bool follow = false;
    bool first = true;
    for (const std::string& line : lines) {
        // The test runs before the line is added: with a limit of 100 the box grows to 101 lines,
        // and the next one clears it and becomes the first.
        if (box_.Count() > limit_) {
            box_.Clear();
            first = true;
        }
        const int n = box_.AddLine(line);
        if (first) follow = n - box_.TopIndex() <= LinesPerPage();
        first = false;
    }
    if (follow) box_.ScrollToEnd();
}

void LogWindow::CmSelectAll() {
    ShowWaitingLines();
    box_.SelectAll();
}
// The waiting lines are dropped too, or they would reappear at the next tick. A timer still armed
// then finds an empty queue.
void LogWindow::CmClearAll() {
    waiting_.clear();
    box_.Clear();
}

void LogWindow::CmDelete() {
    ShowWaitingLines();
    auto sel = box_.Selected();
    for (auto it = sel.rbegin(); it != sel.rend(); ++it) box_.DeleteLine(*it);
}

std::vector<std::string> LogWindow::SelectedLines() const {
    ShowWaitingLines();
    std::vector<std::string> out;
    for (int i : box_.Selected()) out.push_back(box_.Line(i));
    return out;
}

std::vector<std::string> LogWindow::AllLines() const {
    ShowWaitingLines();
    std::vector<std::string> out;
    for (int i = 0; i < box_.Count(); ++i) out.push_back(box_.Line(i));
    return out;
}

// Writes the selection to a temporary file and starts the editor on it without waiting. The file
// is removed at once when writing or starting fails, otherwise after kPrintCopyKeepMs.
void LogWindow::CmPrintCopy() {
    std::vector<std::string> lines = SelectedLines();
    if (lines.empty()) return;
    // Told late too (the opener's end): no owner that may be gone by then.
    auto tell = [](const std::string& text) {
        if (plat::ui::ToolkitLoaded())
            plat::ui::Tk().MessageBox(nullptr, text + "\r\n\r\nClick OK to continue", plat::ui::kInfoCaption,
                                      plat::ui::MbOk | plat::ui::MbInfo);
    };
    const std::string dir = TempFolder();
    std::optional<plat::TempFile> file = plat::MakeTempFile(dir, kPrintCopyPrefix);
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    if (!file || !plat::WriteAll(file->fd, text)) {
        // Saved first, since close and remove may change errno.
        const int error = errno;
        if (file) {
            ::close(file->fd);
            std::remove(file->path.c_str());
        }
        tell("The selected lines could not be written to " + dir + ": " + std::strerror(error) + ".");
        return;
    }
    ::close(file->fd);
    const std::string path = file->path;
    const std::vector<std::string> argv = EditorCommand(path);
    const std::string program = argv.front();
    int error = 0;
    // Everything is captured by value because the callback can run after this method has returned.
    // A missing status or a zero one is not reported.
    auto ended = [tell, program, path](std::optional<int> status) {
        if (status && *status != 0)
            tell(program + " could not show the selected lines (" + path + "): it ended with status " +
                 std::to_string(*status) + ".  Set VISUAL or EDITOR to a text editor.");
    };
    if (!StartWatched(argv, kPrintCopyKeepMs, ended, &error)) {
        std::remove(path.c_str());
        tell("The selected lines cannot be shown: " + program + " could not be started (" + std::strerror(error) +
             ").  Set VISUAL or EDITOR to a text editor.");
        return;
    }
    RemoveFileLater(path, kPrintCopyKeepMs);
}

void LogWindow::ApplyFont(const std::string& face, int height) { box_.SetFont(face, height); }

void LogWindow::OnContextMenu(int x, int y) {
    int command = plat::ui::Tk().TrackPopupMenu(LogMenu(), x, y, {});
    switch (command) {
    case CM_LOGSELECTALL: CmSelectAll(); break;
    case CM_LOGCLEARALL: CmClearAll(); break;
    case CM_LOGDELETE: CmDelete(); break;
    case CM_LOGPRINTCOPY: CmPrintCopy(); break;
    default: break;
    }
}

}  // namespace qn
