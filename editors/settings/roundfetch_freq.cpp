/*
 * Chooses between collecting on each remote cycle and collecting on every n-th one. The
 * constructor shows the stored choice, OnCommand() keeps the two radio buttons exclusive, and
 * OnOk() repairs the count before Save() commits the choice and the count as one change.
 */
#include "editors/settings/roundfetch_freq.h"

#include <cstdlib>

#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "server/console/editors.h"

namespace qn {
namespace {
namespace ui = plat::ui;
}  // namespace

RoundfetchFreq::RoundfetchFreq(const Setup& setup, ui::Widget* owner) : setup_(setup) {
    ui::DialogTemplate t;
    t.caption = "Roundfetch Frequency";
    t.body = ui::Column({
        ui::Group(0, "Roundfetch Checking",
                  {ui::Radio(kFreqAlwaysRadio, "&Collect Roundfetch Mail Every Time Remote Mail Is Processed"),
                   ui::Row({ui::Radio(kFreqSometimesRadio, "Collect &Roundfetch Mail Once Every"),
                            ui::EditBuf(kFreqEdit, 3, 40), ui::Label("Times Remote Mail Is Processed"),
                            ui::Stretch()})}),
        ui::Row({ui::Stretch(), ui::DefButton(ui::IDOK, "&OK")}),
    });
    Open(t, owner);
    // Only this setting is read and the other button gets its opposite, so exactly one is selected
    // even if the stored pair disagrees.
    const bool sometimes = setup_.GetYesNo(setting::kRoundfetchSometimesCheck);
    dialog_->SetChecked(kFreqAlwaysRadio, !sometimes);
    dialog_->SetChecked(kFreqSometimesRadio, sometimes);
    // The edit field takes two characters, hence the cut.
    dialog_->SetText(kFreqEdit, setup_.GetRoundfetchFrequency().substr(0, 2));
    Wire();
}

bool RoundfetchFreq::OnCommand(int id) {
    // The two buttons sit in different rows, so the toolkit does not pair them.
    if (id != kFreqAlwaysRadio && id != kFreqSometimesRadio) return false;
    dialog_->SetChecked(id == kFreqAlwaysRadio ? kFreqSometimesRadio : kFreqAlwaysRadio, false);
    dialog_->SetChecked(id, true);
    return true;
}

bool RoundfetchFreq::OnOk() {
    // The cycle counts up to this number: below 1 it would collect every time.
    if (std::atol(dialog_->Text(kFreqEdit).c_str()) <= 0) dialog_->SetText(kFreqEdit, "5");
    return Save();
}

bool RoundfetchFreq::Save() {
    const bool sometimes = dialog_->Checked(kFreqSometimesRadio);
    setup_.BeginChange();
    // Both settings are written as opposites, so they agree after each save.
    setup_.SetYesNo(setting::kRoundfetchAlwaysCheck, !sometimes);
    setup_.SetYesNo(setting::kRoundfetchSometimesCheck, sometimes);
    // Going through a number tidies the text: "07" is stored as "7". Save() does not repair a
    // count below 1 itself; OnOk() has done so before calling it.
    setup_.SetRoundfetchFrequency(std::to_string(std::atol(dialog_->Text(kFreqEdit).c_str())));
    return CommitSettingsChange(setup_, dialog_.get());
}

}  // namespace qn
