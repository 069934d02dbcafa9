/*
 * Builds small dialogs from templates made in code and hands the operator's input back to the
 * caller. MessageWnd and Progress do not block: the caller goes on working and calls their text
 * and position setters, which run pending events so that the window can repaint and take clicks.
 * The Run functions wait in RunModal until a button ends the dialog. In the command handlers, true
 * means the command has been dealt with, while false leaves it to the dialog's own handling.
 */
#include "server/console/small_dialogs.h"

#include <algorithm>

#include "foundation/setup.h"
#include "server/console/editors.h"
#include "server/router/router.h"
#include "server/sessions/session_kind.h"

namespace qn {
namespace {

namespace ui = plat::ui;

constexpr int kMessageText = 1140, kProgressText = 1150, kProgressGauge = 1152, kConfirmCheck = 1142,
              kInputGroup = 3500, kInputEdit = 3501, kDomainList = 3503, kDomainNew = 3504, kSelectionGroup = 3951,
              kSelectionList = 3950;
constexpr std::uint32_t kProgressBarColor = 0xFF0000;   // the console's progress bar is red

}  // namespace

// Only describes the dialog; the caller has to create and run it.
ui::DialogTemplate AboutTemplate(const std::string& version) {
    ui::DialogTemplate t;
    t.resource = 4699;
    t.caption = "About Quillon";
    t.body = ui::Column({ui::Row({ui::Picture(1001, 48, 48), ui::Label("Quillon Mail Server"), ui::Stretch()}),
                         ui::Label("Version " + version, 4652),
                         ui::Row({ui::Stretch(), ui::DefButton(ui::IDOK, "&OK")})});
    // Wide enough for its caption in a title bar beside the window's buttons
    // (the height grows to the content).
    t.width = 320;
    t.height = 100;
    return t;
}

MessageWnd::MessageWnd(ui::Widget* owner, bool withoutCancel, const std::string& caption) {
    ui::DialogTemplate t;
    t.resource = 1149;
    t.caption = caption;
    t.body = ui::Column({ui::Label("Please wait...", kMessageText),
                         ui::Row({ui::Stretch(), ui::Button(ui::IDCANCEL, "&Cancel"), ui::Stretch()})});
    t.width = 360;
    t.height = 110;
    dialog_ = ui::Tk().CreateDialog(t, owner);
    if (withoutCancel) {
        dialog_->Enable(ui::IDCANCEL, false);
        dialog_->ShowControl(ui::IDCANCEL, false);
    }
    // Cancel interrupts nothing by itself: it sets a flag that is not cleared again, and the
    // caller must poll Cancelled between the steps of its work.
    dialog_->onCommand = [this](int id) {
        if (id == ui::IDCANCEL) cancelled_ = true;
        return false;
    };
    dialog_->Center();
}

// Runs pending events so that a busy caller still shows the new text and a Cancel click gets
// through. Other handlers can therefore run inside this call.
void MessageWnd::SetText(const std::string& text) {
    dialog_->SetText(kMessageText, text);
    ui::Tk().ProcessEvents();
}

void MessageWnd::Show() { dialog_->BringToTop(); }

Progress::Progress(ui::Widget* owner) {
    ui::DialogTemplate t;
    t.resource = 1159;
    t.caption = "Progress...";
    t.body = ui::Column({ui::Label("", kProgressText), ui::Gauge(kProgressGauge, kProgressBarColor)});
    t.width = 380;
    t.height = 100;
    dialog_ = ui::Tk().CreateDialog(t, owner);
    dialog_->Center();
    dialog_->BringToTop();
}

void Progress::SetText(const std::string& text) {
    dialog_->SetText(kProgressText, text);
    ui::Tk().ProcessEvents();
}
void Progress::SetRange(int n) {
    // Keeps the range at 1 or more, so SetRange(0) for an empty job stores 1 and the gauge has no
    // zero span.
    range_ = std::max(n, 1);
    dialog_->SetGauge(kProgressGauge, 0, range_);
}
// The value counts in the units of SetRange, not in percent: after SetRange(200), 50 is a quarter
// of the way. Without a SetRange call the range is 100.
void Progress::SetPosition(int value) {
    dialog_->SetGauge(kProgressGauge, value, range_);
    ui::Tk().ProcessEvents();
}
std::string Progress::GaugeText() const { return dialog_->GaugeText(kProgressGauge); }

// The check box starts from the stored setting and is written back whatever the answer, so No and
// Cancel save a changed tick too.
int RunConfirmWnd(ui::Widget* owner, const Setup& setup, const std::string& text) {
    ui::DialogTemplate t;
    t.resource = 1148;
    t.caption = "Please Confirm";
    t.body = ui::Column({ui::Label(text.substr(0, kConfirmTextWidth), kMessageText),
                         ui::Check(kConfirmCheck, "Remove Account's Mail Directories"),
                         ui::Row({ui::Button(kConfirmYesAll, "Y&es All"), ui::DefButton(ui::IDYES, "&Yes"),
                                  ui::Button(ui::IDNO, "&No"), ui::Button(ui::IDCANCEL, "&Cancel")})});
    auto d = ui::Tk().CreateDialog(t, owner);
    std::string message = text.substr(0, kConfirmTextWidth);
    bool removeDirs = setup.GetYesNo(setting::kSpecialRemoveMailDir);
    // The message is a label: only the check box takes part in the transfer.
    d->TransferToControls({&removeDirs});
    d->onCommand = [&](int id) {
        if (id == kConfirmYesAll || id == ui::IDYES || id == ui::IDNO || id == ui::IDCANCEL) {
            // Fetches the check box before the dialog ends; removeDirs is captured by reference
            // and stored after RunModal returns.
            d->TransferFromControls({&removeDirs});
            d->EndModal(id);
            return true;
        }
        return false;
    };
    d->Center();
    int answer = d->RunModal();
    setup.SetYesNo(setting::kSpecialRemoveMailDir, removeDirs);
    return answer;
}

std::optional<std::string> RunInputDialog(ui::Widget* owner, const std::string& caption, const std::string& prompt) {
    ui::DialogTemplate t;
    t.resource = 3514;
    t.caption = caption;
    t.body = ui::Column({ui::Group(kInputGroup, prompt, {ui::Password(kInputEdit, kInputAnswerWidth)}),
                         ui::Row({ui::Stretch(), ui::DefButton(ui::IDOK, "&OK"), ui::Button(ui::IDCANCEL, "&Cancel")})});
    t.width = 320;
    auto d = ui::Tk().CreateDialog(t, owner);
    std::string answer;
    // OK with an empty field shows the message and returns true, which keeps the dialog open. With
    // "abc" it returns false, and the dialog ends with IDOK. A single space counts as an answer,
    // since the text is not trimmed.
    d->onCommand = [&](int id) {
        if (id != ui::IDOK) return false;
        answer = d->Text(kInputEdit);
        if (!answer.empty()) return false;
        ui::Tk().MessageBox(d.get(),
                            std::string(TableText(8070, "You must provide an answer first.\r\n\r\nClick OK to continue")),
                            ui::kInfoCaption, ui::MbOk | ui::MbInfo);
        return true;
    };
    d->Center();
    d->Focus(kInputEdit);
    if (d->RunModal() != ui::IDOK) return std::nullopt;
    return answer;
}

std::optional<std::string> RunInputDM(ui::Widget* owner, Router& router) {
    const Setup& setup = router.GetSetup();
    ui::DialogTemplate t;
    t.resource = 3513;
    t.caption = "Available Domains";
    t.body = ui::Column({ui::Label("Select a domain to import accounts into."),
                         ui::Row({ui::Combo(kDomainList, 220, true), ui::Button(kDomainNew, "&New")}),
                         ui::Row({ui::Stretch(), ui::DefButton(ui::IDOK, "&OK"), ui::Button(ui::IDCANCEL, "&Cancel")})});
    auto d = ui::Tk().CreateDialog(t, owner);
    // Loads the names from the setup on each run, so it can serve again after the editor. It
    // selects the setup's own domain name each time, which drops a choice made before.
    auto fill = [&] {
        ui::ListData domains;
        for (const std::string& name : setup.LoadDomainNames()) domains.Add(name);
        domains.SelectText(setup.GetDomainName());
        d->SetList(kDomainList, domains);
    };
    fill();
    d->onCommand = [&](int id) {
        if (id != kDomainNew) return false;
        // A nonzero editor result reloads the list, so a domain just added can be chosen at once;
        // zero leaves the list and its selection alone.
        if (OpenEditor({&router, "DomainListEditor", "secondary domain editor", "", d.get(), true}) != 0) fill();
        return true;
    };
    d->Center();
    if (d->RunModal() != ui::IDOK) return std::nullopt;
    return d->List(kDomainList).SelectedText();
}

// An empty result stands for Cancel and also for OK with nothing selected; the caller cannot tell
// them apart.
std::vector<std::string> RunSelection(ui::Widget* owner, const std::string& caption, const std::string& kind,
                                      std::vector<std::string> items, const std::string& preselect) {
    ui::DialogTemplate t;
    t.resource = 3999;
    t.caption = caption;
    t.body = ui::Column(
        {ui::Group(kSelectionGroup, kind, {ui::MultiList(kSelectionList, 220, true)}),
         ui::Label("Select one or more items from the list or begin typing the first few letters of an item and a "
                   "match will be selected automatically."),
         ui::Row({ui::Stretch(), ui::DefButton(ui::IDOK, "&OK"), ui::Button(ui::IDCANCEL, "&Cancel")})});
    t.width = 380;
    t.height = 360;
    auto d = ui::Tk().CreateDialog(t, owner);
    ui::ListData list;
    list.items = std::move(items);
    if (!preselect.empty()) list.SelectText(preselect);
    d->SetList(kSelectionList, list);
    char title[256];
    // The count comes from the list because items has been moved from. Kind "Accounts" with 12
    // items gives "Accounts - (12)"; snprintf cuts a title longer than 255 bytes.
    std::snprintf(title, sizeof title, "%s - (%d)", kind.c_str(), static_cast<int>(list.items.size()));
    d->SetText(kSelectionGroup, title);
    d->Center();
    std::vector<std::string> chosen;
    if (d->RunModal() != ui::IDOK) return chosen;
    ui::ListData back = d->List(kSelectionList);
    // The indexes are looked up in the list read back from the dialog, so they fit even if its
    // order differs from the one passed in.
    for (int i : back.selected) chosen.push_back(back.items[i]);
    return chosen;
}

}  // namespace qn
