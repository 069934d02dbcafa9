/*
 * Edits the retry timing and the notices about undeliverable mail through a packet that is loaded
 * from the settings and transferred to and from the controls. OK runs Validate(), which replaces
 * unusable numbers and shows the result, then reads the controls again and calls Save(). Save()
 * writes from the packet and not from the controls, so a transfer has to come before it. The
 * interval callback runs only after a successful commit and only for a changed number.
 */
#include "editors/settings/retry_editor.h"

#include <cstdlib>

#include "editors/settings/list_edit.h"
#include "foundation/setup.h"
#include "server/console/editors.h"
#include "server/sessions/session_kind.h"

namespace qn {
namespace {

namespace ui = plat::ui;

// Shortens a stored number to what its edit field can hold. At the four digits noted for
// kRetryNumberWidth, "14400" becomes "1440"; shorter text passes unchanged.
std::string Cut(std::string s) {
    if (s.size() > static_cast<std::size_t>(ui::CharsOf(kRetryNumberWidth)))
        s.resize(static_cast<std::size_t>(ui::CharsOf(kRetryNumberWidth)));
    return s;
}

// A minutes or days field: at least 1 (text that is not a number counts as 0).
void AtLeastOne(std::string& value, const char* def) {
    // strtol() stops at the first character that is not a digit, so "12x" counts as 12 and keeps
    // its text, while "", "abc", "0" and "-3" are replaced by the default.
    if (std::strtol(value.c_str(), nullptr, 10) <= 0) value = def;
}

ui::Ctl UnitRow(const std::string& before, int id, const std::string& after) {
    return ui::Row({ui::Label(before), ui::EditBuf(id, kRetryNumberWidth, 60), ui::Label(after), ui::Stretch()});
}

}  // namespace

RetryPacket::RetryPacket(const Setup& s) {
    minutesToQueue = Cut(s.GetMinutesToQueue());
    retryInterval = Cut(s.GetRetryInterval());
    daysToRetry = Cut(s.GetDaysToRetry());
    notifyQueued = s.GetYesNo(setting::kRetryNotifyWhenQueued);
    notifyFailure = s.GetYesNo(setting::kRetryNotifyOnFailure);
    badQueue = s.GetYesNo(setting::kRetryBadMsgDir);
    informSender = s.GetYesNo(setting::kRetryInformSender);
    informPostmaster = s.GetYesNo(setting::kRetryInformPostmaster);
    unlessAutomatic = s.GetYesNo(setting::kRetryUnlessFromQuillon);
}

// The entries carry no control ids, so their order has to follow the input controls in the dialog
// template: three edit fields, then six check boxes. Adding or moving a control means changing
// this list in the same way. The pointers lead into this packet, which must outlive their use.
std::vector<ui::TransferField> RetryPacket::Fields() {
    return {&minutesToQueue, &retryInterval,   &daysToRetry,      &notifyQueued,    &notifyFailure,
            &badQueue,       &informSender,    &informPostmaster, &unlessAutomatic};
}

RetryEditor::RetryEditor(const Setup& setup, ui::Widget* owner, std::function<void(int)> retryIntervalChanged)
    : setup_(setup), packet_(setup), retryIntervalChanged_(std::move(retryIntervalChanged)) {
    ui::DialogTemplate t;
    t.caption = "Retry Configuration";
    t.body = ui::Column({
        ui::Group(0, "Retry Frequency",
                  {UnitRow("Keep Message In The Primary Queue For At Least", kRetryMinutesToQueue, "Minutes"),
                   UnitRow("Retry Sending Undeliverable Mail Once Every", kRetryInterval, "Minutes"),
                   UnitRow("If A Message Is Still Undeliverable After", kRetryDays, "Days Then:"),
                   ui::Check(kRetryNotifyQueued, "Inform The Sender When Message Is Placed In Retry Queue"),
                   ui::Check(kRetryNotifyFailure, "Inform The Sender When Subsequent Delivery Attempts Fail")}),
        ui::Group(0, "Ultimate Fate Of Undeliverable Mail",
                  {ui::Check(kRetryBadQueue, "Place The Undeliverable Message In The Bad Message Queue"),
                   ui::Check(kRetryInformSender, "Inform The Sender That The Message Could Not Be Delivered"),
                   ui::Check(kRetryInformPostmaster, "Inform The Postmaster That The Message Could Not Be Delivered"),
                   ui::Check(kRetryUnlessAutomatic, ". . . Unless It's An Quillon Auto-Generated Message")}),
        ui::Row({ui::Stretch(), ui::DefButton(ui::IDOK, "OK"), ui::Button(ui::IDCANCEL, "Cancel")}),
    });
    Open(t, owner);
    dialog_->TransferToControls(packet_.Fields());
    // Reads the postmaster box, so the packet must already have been transferred to the controls.
    EnableControls();
    Wire();
}

bool RetryEditor::OnCommand(int id) {
    switch (id) {
    case kRetryInformPostmaster: EnableControls(); return true;
    default: return false;
    }
}

// The exception for automatic messages has a meaning only when the postmaster is informed at all.
// Disabling the box does not clear its tick, and the tick is still saved.
void RetryEditor::EnableControls() {
    dialog_->Enable(kRetryUnlessAutomatic, dialog_->Checked(kRetryInformPostmaster));
}

// Corrects where other dialogs refuse, so the result is always true. Zero minutes in the queue
// becomes 60, an empty interval 240 and zero days 5, and the second transfer shows these values to
// the user.
bool RetryEditor::Validate() {
    dialog_->TransferFromControls(packet_.Fields());
    AtLeastOne(packet_.minutesToQueue, "60");
    AtLeastOne(packet_.retryInterval, "240");
    AtLeastOne(packet_.daysToRetry, "5");
    dialog_->TransferToControls(packet_.Fields());
    return true;
}

bool RetryEditor::OnOk() {
    Validate();
    dialog_->TransferFromControls(packet_.Fields());
    return Save();
}

bool RetryEditor::OnCancel() {
    return ConfirmCancelEdit(*dialog_, &setup_,
                             TableText(8480, "Cancel editing the retry settings?\r\n\r\nAre you sure?"));
}

bool RetryEditor::Save() {
    const RetryPacket& p = packet_;
    setup_.BeginChange();
    // The setter hands back the interval that was in force, which is the only chance to learn it
    // before it is replaced. Comparing numbers and not text means that "0240" over a stored 240
    // does not restart the countdown.
    int before = setup_.SetRetryInterval(p.retryInterval);
    int now = static_cast<int>(std::strtol(p.retryInterval.c_str(), nullptr, 10));
    setup_.SetMinutesToQueue(p.minutesToQueue);
    setup_.SetDaysToRetry(p.daysToRetry);
    setup_.SetYesNo(setting::kRetryNotifyWhenQueued, p.notifyQueued);
    setup_.SetYesNo(setting::kRetryNotifyOnFailure, p.notifyFailure);
    setup_.SetYesNo(setting::kRetryBadMsgDir, p.badQueue);
    setup_.SetYesNo(setting::kRetryInformSender, p.informSender);
    setup_.SetYesNo(setting::kRetryInformPostmaster, p.informPostmaster);
    setup_.SetYesNo(setting::kRetryUnlessFromQuillon, p.unlessAutomatic);
    // On failure this returns before the callback, so the running countdown keeps the interval
    // that is still stored.
    if (!CommitSettingsChange(setup_, dialog_.get())) return false;
    // The next retry run comes a whole new interval from now.
    if (before != now && retryIntervalChanged_) retryIntervalChanged_(now);
    return true;
}

}  // namespace qn
