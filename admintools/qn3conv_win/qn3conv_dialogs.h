// Owns the windows of the QN3Conv program: the main window PreviewDialog (the
// preview and progress text, a progress bar, Continue and Cancel), the
// upgrade notice UpgradeInfoDialog and AboutDialog. Drives the passes of
// Qn3Conv and reports a cancellation through QN3Conv.can. Used by the qn3conv
// program when a display is named, and by its tests. Converts nothing itself
// and includes no GUI library: the windows come from platform/ui.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "admintools/qn3conv.h"
#include "platform/ui/ui.h"

namespace qn {

class UpgradeInfoDialog {
public:
    static constexpr int kProceed = plat::ui::IDOK, kCancelInstall = 1006;
    static constexpr std::string_view kCaption = "Upgrade Information";
    // Modal; true when the administrator chose to go on (Esc and the close box cancel).
    static bool Run(plat::ui::Widget* owner);
};

class AboutDialog {
public:
    static constexpr std::string_view kCaption = "About QN3Conv";
    static void Run(plat::ui::Widget* owner);
};

class PreviewDialog {
public:
    static constexpr int kText = 1000, kContinue = 1001, kGauge = 1002;
    // The text above the list: what the window shows now (preview, converting, finished).
    static constexpr int kIntro = 1003;
    // Window managers here offer no system menu to extend: About is a button.
    static constexpr int kAbout = 16;
    static constexpr std::string_view kCaption = "QN3Conv - Preview";

    // dirs: the command line's directories (main, optionally secondary).
    explicit PreviewDialog(std::vector<std::string> dirs);
    ~PreviewDialog();
    PreviewDialog(const PreviewDialog&) = delete;
    PreviewDialog& operator=(const PreviewDialog&) = delete;

    // The whole program: command-line check, preview pass, upgrade notice,
    // the preview, and the real pass on Continue; returns when the window ends.
    void Run();

    // The main window while Run shows it (tests, screenshots).
    plat::ui::Dialog* Window() const { return dialog_.get(); }
    bool Converting() const { return converting_; }
    bool Finished() const { return finished_; }
    bool AllCurrent() const { return allCurrent_; }

private:
    void ShowPreview();
    void OnContinue();
    // Esc, the close box and Cancel: false keeps the window (Cancel is disabled).
    bool OnCancel();
    void Append(std::string_view text);
    void Progress(int step, int steps);

    std::vector<std::string> dirs_;
    Qn3Conv conv_;
    std::unique_ptr<plat::ui::Dialog> dialog_;
    bool finished_ = false, allCurrent_ = false, converting_ = false;
};

}  // namespace qn
