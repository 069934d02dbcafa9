/*
 * Runs the conversion twice around one window: a preview pass before that window exists, and the
 * real pass once Continue is pressed in it. The converter reports through callbacks set in the
 * constructor, so text and progress reach the screen only while dialog_ is set. The callbacks pump
 * events during the real pass, which means clicks can arrive in the middle of it; converting_,
 * finished_ and allCurrent_ decide what such a click may do. A cancellation, in the notice or in
 * the main window, leaves a marker file that the next run with a valid command line deletes first.
 */
#include "admintools/qn3conv_win/qn3conv_dialogs.h"

#include <cstdio>

namespace qn {
namespace {

namespace ui = plat::ui;

constexpr int kNoticeTextWidth = 560;
constexpr int kPreviewWidth = 680, kPreviewHeight = 340;
constexpr int kIconSize = 32;
constexpr int kProgramIcon = 1001;

constexpr const char* kPreviewText =
    "This is a preview of the conversions that are necessary in order to upgrade your Quillon.  The following "
    "files will be saved and converted to their new formats.  Click CONTINUE to make the necessary changes or "
    "CANCEL to abort the installation process.";
constexpr const char* kConverting =
    "The files listed below are being saved to the OLDFILES directory and converted to their new formats.  "
    "Please wait...";
constexpr const char* kConverted =
    "The conversion has finished.  The files listed below were saved to the OLDFILES directory and converted to "
    "their new formats.  Click FINISHED to close this program.";

void Box(std::string_view caption, std::string_view text) {
    // The match is exact and case-sensitive: a caption of "Error" would get the information icon.
    const unsigned icon = caption == "ERROR" ? ui::MbError : ui::MbInfo;
    ui::Tk().MessageBox(nullptr, std::string(text), caption, ui::MbOk | icon);
}

ui::Ctl WideLabel(std::string text) {
    ui::Ctl l = ui::Label(std::move(text));
    l.width = kNoticeTextWidth;
    return l;
}

}  // namespace

bool UpgradeInfoDialog::Run(ui::Widget* owner) {
    ui::DialogTemplate t;
    t.resource = 130;
    t.caption = std::string(kCaption);
    t.body = ui::Column({
        ui::Row({ui::Picture(kProgramIcon, kIconSize, kIconSize), ui::Label("IMPORTANT UPGRADE INFORMATION"),
                 ui::Stretch()}),
        WideLabel("Quillon 3.0 makes sweeping changes to the format of several of its private configuration files.  "
                  "As a result, your existing configuration files must be migrated to their new 3.0 formats.  THIS "
                  "PROCESS IS IRREVERSIBLE."),
        WideLabel("The conversion process will backup your existing files to the OLDFILES directory, however, it is "
                  "highly recommended that you make a complete backup of your entire Quillon directory structure "
                  "before proceeding."),
        ui::Button(kProceed, "Click here to proceed with the conversion and installation process."),
        ui::Button(kCancelInstall,
                   "Click here to cancel the installation process without converting older Quillon files."),
    });
    auto d = ui::Tk().CreateDialog(t, owner);
    // Turns the cancel button's own id into IDCANCEL. Other ids return false and are left to the
    // dialog, so Run reports true only when the modal result is kProceed, which is IDOK. Holding d
    // by reference works because RunModal returns before d goes out of scope.
    d->onCommand = [&d](int id) {
        if (id != kCancelInstall) return false;
        d->EndModal(ui::IDCANCEL);
        return true;
    };
    d->Center();
    d->BringToTop();
    return d->RunModal() == kProceed;
}

void AboutDialog::Run(ui::Widget* owner) {
    ui::DialogTemplate t;
    t.resource = 100;
    t.caption = std::string(kCaption);
    t.body = ui::Column({ui::Row({ui::Picture(kProgramIcon, kIconSize, kIconSize), ui::Label("QN3Conv Version 1.0"),
                                  ui::Stretch()}),
                         ui::Row({ui::Stretch(), ui::DefButton(ui::IDOK, "OK")})});
    auto d = ui::Tk().CreateDialog(t, owner);
    d->Center();
    d->RunModal();
}

PreviewDialog::PreviewDialog(std::vector<std::string> dirs) : dirs_(std::move(dirs)) {
    ConvertOutput out;
    // These callbacks hold this, so conv_ must not outlive the object or move to another one; the
    // class is not copyable for that reason to matter.
    out.text = [this](std::string_view t) { Append(t); };
    out.progress = [this](int step, int steps) { Progress(step, steps); };
    out.message = Box;
    // Written by length, since a string_view need not end in a null character.
    out.console = [](std::string_view t) { std::fwrite(t.data(), 1, t.size(), stdout); };
    conv_ = Qn3Conv(out);
}

PreviewDialog::~PreviewDialog() = default;

void PreviewDialog::Append(std::string_view t) {
    // During the preview pass there is no window yet, so its text is dropped here; the window gets
    // the preview from PreviewText instead.
    if (!dialog_) return;
    dialog_->AppendText(kText, std::string(t));
    // The pass runs on this thread: let the window repaint between its steps.
    ui::Tk().ProcessEvents();
}

void PreviewDialog::Progress(int step, int steps) {
    if (!dialog_) return;
    dialog_->SetGauge(kGauge, step, steps);
    ui::Tk().ProcessEvents();
}

void PreviewDialog::Run() {
    if (!conv_.ParseCommandLine(dirs_)) return;   // the usage box was shown
    // Removes a marker left by an earlier run, so that one found afterwards belongs to this run.
    // It comes after the command-line check, so a rejected command line leaves an old marker in
    // place.
    conv_.DeleteCancelMarker();
    const int preview = conv_.RunPreviewPass();
    if (preview == -1) Box("ERROR", "There was a problem encountered.\nThis program will exit.");
    if (preview != 0) return;   // -2: nothing to convert, without a word
    // Declining ends the program before the main window is built, with the same marker that Cancel
    // leaves there.
    if (!UpgradeInfoDialog::Run(nullptr)) {
        conv_.WriteCancelMarker();
        return;
    }
    ui::DialogTemplate t;
    t.resource = 102;
    t.caption = std::string(kCaption);
    ui::Ctl text = ui::MultiEdit(kText);
    text.readOnly = true;
    text.width = kPreviewWidth;
    text.height = kPreviewHeight;
    ui::Ctl gauge = ui::Gauge(kGauge);
    gauge.hidden = true;   // shown once the conversion runs
    // The intro carries an id because OnContinue replaces its text twice, at the start and at the
    // end of the conversion.
    ui::Ctl intro = ui::Label(kPreviewText, PreviewDialog::kIntro);
    intro.width = kPreviewWidth;
    t.body = ui::Column({ui::Group(0, "", {intro}), text, gauge,
                         ui::Row({ui::Button(kAbout, "&About QN3Conv..."), ui::Stretch(),
                                  ui::DefButton(kContinue, "C&ontinue"), ui::Button(ui::IDCANCEL, "&Cancel")})});
    dialog_ = ui::Tk().CreateDialog(t, nullptr);
    dialog_->onCommand = [this](int id) {
        switch (id) {
        case kContinue: OnContinue(); return true;
        case kAbout: AboutDialog::Run(dialog_.get()); return true;
        // The result is inverted: true from the handler means the id is dealt with and the window
        // stays. An accepted cancel therefore returns false, and the dialog's own handling closes
        // it.
        case ui::IDCANCEL: return !OnCancel();
        default: return false;
        }
    };
    ShowPreview();
    dialog_->Center();
    dialog_->RunModal();
    // From here Window() is null again and the converter's callbacks do nothing.
    dialog_.reset();
}

void PreviewDialog::ShowPreview() {
    dialog_->SetText(kText, "");
    const std::string preview = conv_.PreviewText();
    if (preview.empty()) {
        dialog_->AppendText(kText, "All files are current.");
        // With nothing to convert there is nothing to cancel. OnCancel looks at this disabled
        // state, so Esc and the close box are refused too and Continue is the way out.
        dialog_->Enable(ui::IDCANCEL, false);
        allCurrent_ = true;
    } else {
        dialog_->AppendText(kText, preview);
    }
}

void PreviewDialog::OnContinue() {
    // Append and Progress process events inside RunRealPass, so this method can be entered again
    // before the first call returns; a second pass must not start within the first.
    if (converting_) return;
    if (finished_ || allCurrent_) {
        dialog_->EndModal(ui::IDOK);
        return;
    }
    // Set before any control changes and before the pass, so every event pumped from then on meets
    // the guards here and in OnCancel.
    converting_ = true;
    dialog_->Enable(ui::IDCANCEL, false);
    dialog_->Enable(kContinue, false);
    dialog_->Enable(kAbout, false);
    dialog_->ShowControl(kGauge, true);
    dialog_->SetText(kText, "");
    dialog_->SetText(PreviewDialog::kIntro, kConverting);
    conv_.RunRealPass();
    converting_ = false;
    // The next press of the same button now closes the window. Cancel is not enabled again,
    // because a marker written now would report a finished conversion as cancelled.
    finished_ = true;
    dialog_->SetText(PreviewDialog::kIntro, kConverted);
    dialog_->SetText(kContinue, "&Finished");
    dialog_->Enable(kContinue, true);
    dialog_->Enable(kAbout, true);
    dialog_->Focus(kContinue);
}

bool PreviewDialog::OnCancel() {
    // While Cancel is disabled, Esc and the close box do nothing.
    if (converting_ || !dialog_->Enabled(ui::IDCANCEL)) return false;
    conv_.WriteCancelMarker();
    return true;
}

}  // namespace qn
