/*
 * Edits when mail runs take place: the interval, simple scheduling, two triggers and a list of
 * weekly times. A packet loaded in the constructor fills the controls, which then hold the state
 * until CmOk() gathers them into a new packet. CmOk() checks the numbers, normalizes the packet,
 * offers default times if simple scheduling has none, and saves the packet before it stores the
 * interval and runs the saved callback. The box for delivering remote mail at the interval governs
 * the rest, since ticking it switches the scheduling controls off.
 */
#include "editors/settings/scheduler_editor.h"

#include <cstdio>

#include "editors/settings/list_edit.h"
#include "foundation/setup.h"
#include "server/schedule/scheduler.h"
#include "server/sessions/session_kind.h"

namespace qn {

namespace ui = plat::ui;

namespace {

// Shared by the group's first caption and by ShowInterval(), which appends the current minutes to
// it.
constexpr const char* kIntervalTitle = "Mail Run Interval";

int DayCheck(int day) { return kSchedSundayCheck - day; }   // 2828 Sunday .. 2822 Saturday

// Empty text is not a number here, so a caller that accepts an empty field has to test for that
// first. Signs, blanks and decimal points fail too.
bool AllDigits(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

ui::Ctl NumberRow(int check, const char* before, int edit, const char* after) {
    return ui::Row({ui::Check(check, before), ui::Edit(edit, 3, 48), ui::Label(after), ui::Stretch()});
}

}  // namespace

SchedulerEditor::SchedulerEditor(SchedulerContext context, ui::Widget* owner) : context_(std::move(context)) {
    std::vector<ui::Ctl> days;
    // The boxes are built from the same index that DayCheck() and kWeekdayNames use, so a ticked
    // box and the day name in an entry always belong together.
    for (int d = 0; d < 7; ++d) days.push_back(ui::Check(DayCheck(d), kWeekdayNames[d]));
    ui::DialogTemplate t;
    t.resource = 2899;
    t.caption = "Send/Receive Scheduler";
    t.body = ui::Column({
        ui::Row({
            ui::Column({
                ui::Group(kSchedIntervalGroup, kIntervalTitle,
                          {ui::Slider(kSchedIntervalSlider, 1, 60, 260),
                           ui::Check(kSchedRouterWndCheck, "Deliver &Remote Mail At This Interval Also"),
                           ui::Check(kSchedLocalCheck, "Deliver &Local Mail Immediately Upon Reception")}),
                ui::Group(0, "Simple Scheduling",
                          {NumberRow(kSchedSimpleCheck, "Wa&it", kSchedSimpleMinutesEdit, "Minutes Between Sessions")}),
                ui::Group(0, "Triggers",
                          {NumberRow(kSchedMoreCheck, "Alwa&ys Send Mail if There's", kSchedCountEdit,
                                     "Or More Messages Waiting"),
                           NumberRow(kSchedOlderCheck, "Always S&end Mail if a Waiting Message Is More",
                                     kSchedOldMinutesEdit, "Minutes Old")}),
                ui::Stretch(),
            }),
            ui::Group(0, "Scheduled Events",
                      {ui::Row({ui::Group(0, "What Day?", days),
                                ui::Column({ui::Form({ui::Field("&Hour:", ui::Combo(kSchedHourCombo, 110)),
                                                      ui::Field("&Minute:", ui::ComboEdit(kSchedMinuteCombo, 110))}),
                                            ui::Button(kSchedAddButton, "&Add"),
                                            ui::Button(kSchedRemoveButton, "Re&move"),
                                            ui::Button(kSchedClearButton, "C&lear All"),
                                            ui::Button(kSchedRasButton, "RAS Setu&p"), ui::Stretch()})}),
                       ui::MultiList(kSchedList, 170, true)}),
        }),
        ui::Row({ui::Stretch(), ui::DefButton(ui::IDOK, "OK"), ui::Button(ui::IDCANCEL, "Cancel")}),
    });
    Open(t, owner);

    // The packet lives only as long as the constructor; from here on the controls are the working
    // copy.
    const SchedulerPacket p = SchedulerPacket::Load(context_.appDir, context_.mainIni, context_.now);
    ui::ListData entries;
    entries.items = p.entries;
    dialog_->SetList(kSchedList, entries);
    ui::ListData hours;
    hours.Add("Every Hour");
    char text[8];
    for (int h = 0; h < 24; ++h) {
        std::snprintf(text, sizeof text, "%02d", h);
        hours.Add(text);
    }
    // "Every Hour" sits at index 0, ahead of "00" to "23", and is therefore the initial choice.
    hours.SelectIndex(0);
    dialog_->SetList(kSchedHourCombo, hours);
    ui::ListData minutes;
    // Offers "00" to "55" in steps of five. The box can also be typed into, so other minutes are
    // possible and CmAdd() has to check the text.
    for (int m = 0; m < 60; m += 5) {
        std::snprintf(text, sizeof text, "%02d", m);
        minutes.Add(text);
    }
    minutes.SelectIndex(0);
    dialog_->SetList(kSchedMinuteCombo, minutes);
    dialog_->SetText(kSchedMinuteCombo, "00");
    dialog_->SetText(kSchedSimpleMinutesEdit, p.minutesBetweenSessions);
    dialog_->SetText(kSchedCountEdit, p.messageCount);
    dialog_->SetText(kSchedOldMinutesEdit, p.minutesOld);
    dialog_->SetChecked(kSchedRouterWndCheck, p.routerWnd);
    dialog_->SetChecked(kSchedLocalCheck, p.localAfterSmtp);
    dialog_->SetChecked(kSchedSimpleCheck, p.simpleSchedule);
    dialog_->SetChecked(kSchedMoreCheck, p.moreThan);
    dialog_->SetChecked(kSchedOlderCheck, p.olderThan);
    // Without a settings object the slider starts at 1, its lowest position.
    dialog_->SetValue(kSchedIntervalSlider, context_.setup ? context_.setup->GetTimerInterval() : 1);
    // The button is of use only when the caller supplied a RAS dialog to open.
    dialog_->Enable(kSchedRasButton, static_cast<bool>(context_.rasSetup));
    ShowInterval();
    // Has to follow the SetChecked() calls above, because the enabled state is derived from four
    // of those boxes.
    EnableControls();

    DoubleClickRuns(*dialog_, kSchedList, kSchedRemoveButton);
    // Keeps the minutes in the group caption in step while the slider moves; changes to other
    // controls are ignored.
    dialog_->onChange = [this](int id) {
        if (id == kSchedIntervalSlider) ShowInterval();
    };
    Wire();
}

bool SchedulerEditor::OnCommand(int id) {
    switch (id) {
    case kSchedAddButton: CmAdd(); return true;
    case kSchedRemoveButton: RemoveSelectedLines(*dialog_, kSchedList); return true;
    case kSchedClearButton: CmClearAll(); return true;
    case kSchedRasButton:
        if (context_.rasSetup) context_.rasSetup(dialog_.get());
        return true;
    // Delivering at the interval and scheduling exclude each other, so ticking this box clears the
    // simple schedule and both triggers. Unticking it enables them again but does not bring the
    // old ticks back. The list of times is kept in both cases.
    case kSchedRouterWndCheck:
        if (dialog_->Checked(kSchedRouterWndCheck))
            for (int c : {kSchedSimpleCheck, kSchedMoreCheck, kSchedOlderCheck}) dialog_->SetChecked(c, false);
        EnableControls();
        return true;
    case kSchedSimpleCheck:
    case kSchedMoreCheck:
    case kSchedOlderCheck: EnableControls(); return true;
    default: return false;
    }
}

bool SchedulerEditor::OnCancel() {
    return ConfirmCancelEdit(*dialog_, context_.setup,
                             TableText(8050, "Cancel editing the scheduler?\r\n\r\nAre you sure?"));
}

std::vector<std::string> SchedulerEditor::Entries() const { return dialog_->List(kSchedList).items; }

void SchedulerEditor::ShowInterval() {
    dialog_->SetText(kSchedIntervalGroup,
                     std::string(kIntervalTitle) + " - " + std::to_string(dialog_->Value(kSchedIntervalSlider)) + " min");
}

// Works on two levels: the scheduling controls need the interval delivery box unticked, and each
// number field also needs its own box ticked. It has to run after any change to one of those four
// boxes.
void SchedulerEditor::EnableControls() {
    const bool scheduled = !dialog_->Checked(kSchedRouterWndCheck);
    for (int id : {kSchedSimpleCheck, kSchedMoreCheck, kSchedOlderCheck, kSchedList, kSchedAddButton,
                   kSchedRemoveButton, kSchedClearButton, kSchedHourCombo, kSchedMinuteCombo})
        dialog_->Enable(id, scheduled);
    for (int d = 0; d < 7; ++d) dialog_->Enable(DayCheck(d), scheduled);
    dialog_->Enable(kSchedSimpleMinutesEdit, scheduled && dialog_->Checked(kSchedSimpleCheck));
    dialog_->Enable(kSchedCountEdit, scheduled && dialog_->Checked(kSchedMoreCheck));
    dialog_->Enable(kSchedOldMinutesEdit, scheduled && dialog_->Checked(kSchedOlderCheck));
}

// Adds one line for each combination of ticked day and chosen hour, all with the same minute. The
// minute is checked before anything is added, so a refusal leaves the list as it was. With no day
// ticked nothing happens.
void SchedulerEditor::CmAdd() {
    const std::string minute = dialog_->Text(kSchedMinuteCombo);
    auto refuse = [this](int id, const char* text) {
        Tell(*dialog_, TableText(id, text), ui::kErrorCaption);
        dialog_->Focus(kSchedMinuteCombo);
    };
    // Two characters are required so that entries have one fixed form: "5" is refused and "05"
    // accepted.
    if (minute.size() != 2)
        return refuse(10122, "Minute entries must be two characters long.  Use a zero if necessary.  For example, "
                             "don't enter 1 - use 01.");
    // The digit test has to stand first, because std::stoi() throws on text that does not start
    // with a number. With two digits ensured, only 60 to 99 remain to be refused.
    if (!AllDigits(minute) || std::stoi(minute) > 59) return refuse(10123, "Please enter a value between 0 and 59");
    const std::string hour = dialog_->List(kSchedHourCombo).SelectedText();
    std::vector<std::string> hours;
    // No selection counts as every hour.
    if (hour.empty() || hour == "Every Hour") {
        char text[4];
        for (int h = 0; h < 24; ++h) {
            std::snprintf(text, sizeof text, "%02d", h);
            hours.push_back(text);
        }
    } else {
        hours.push_back(hour);
    }
    for (int d = 0; d < 7; ++d) {
        if (!dialog_->Checked(DayCheck(d))) continue;
        // One ticked day with "Every Hour" and minute 30 gives 24 lines, ending in "at 00:30" to
        // "at 23:30". Lines already listed are not added twice, so pressing Add again is harmless.
        for (const std::string& h : hours)
            AppendUnlessListed(*dialog_, kSchedList, std::string(kWeekdayNames[d]) + " at " + h + ":" + minute);
    }
}

// Empties the list on screen only; the stored schedule changes when CmOk() saves.
void SchedulerEditor::CmClearAll() {
    if (!AskYes(*dialog_, TableText(8051, "Are you sure you want to remove all schedule entries?\r\n\r\nClick OK to "
                                          "continue")))
        return;
    dialog_->SetList(kSchedList, {});
}

// Returning false means a field was refused, the offer of default times was declined or the packet
// could not be saved. The first two happen before anything has been written.
bool SchedulerEditor::CmOk() {
    SchedulerPacket p;
    p.routerWnd = dialog_->Checked(kSchedRouterWndCheck);
    p.localAfterSmtp = dialog_->Checked(kSchedLocalCheck);
    p.simpleSchedule = dialog_->Checked(kSchedSimpleCheck);
    p.moreThan = dialog_->Checked(kSchedMoreCheck);
    p.olderThan = dialog_->Checked(kSchedOlderCheck);
    p.minutesBetweenSessions = dialog_->Text(kSchedSimpleMinutesEdit);
    p.messageCount = dialog_->Text(kSchedCountEdit);
    p.minutesOld = dialog_->Text(kSchedOldMinutesEdit);
    // The engine reads these as numbers: anything else is refused before a write.
    const struct {
        // A reference into p and not a copy, so the table is meant for use before p is normalized.
        const std::string& text;
        int id;
        const char* field;
    } numbers[] = {{p.minutesBetweenSessions, kSchedSimpleMinutesEdit, "Minutes Between Sessions"},
                   {p.messageCount, kSchedCountEdit, "Messages Waiting"},
                   {p.minutesOld, kSchedOldMinutesEdit, "Minutes Old"}};
    for (const auto& n : numbers) {
        // An empty field passes and is left to NormalizeForSave(); "-5" and "1.5" are refused,
        // with the focus moved to the field concerned.
        if (!n.text.empty() && !AllDigits(n.text)) {
            Tell(*dialog_, std::string(n.field) + ": enter a whole number of up to three digits.", ui::kErrorCaption);
            dialog_->Focus(n.id);
            return false;
        }
    }
    p.entries = Entries();
    // Only a warning: the save goes on after it. Simple scheduling without times is left out here
    // because the question further down deals with it.
    if (!p.routerWnd && p.entries.empty() && !p.simpleSchedule)
        Tell(*dialog_, TableText(8052, "You've placed the scheduler in control of remote mail processing but haven't "
                                       "defined any processing times nor have you activated the Simple Scheduling "
                                       "options.  This is legal but suspicious."));
    // Normalizing can change the minutes between sessions and the two trigger switches. They are
    // copied back to the controls so that the dialog shows what is being saved, also when a later
    // step keeps it open.
    p.NormalizeForSave();
    dialog_->SetText(kSchedSimpleMinutesEdit, p.minutesBetweenSessions);
    dialog_->SetChecked(kSchedMoreCheck, p.moreThan);
    dialog_->SetChecked(kSchedOlderCheck, p.olderThan);
    if (p.simpleSchedule && p.entries.empty()) {
        if (!AskYes(*dialog_,
                    TableText(10124, "To use the simple scheduling method you need to setup trigger times using the "
                                     "controls at right or allow Quillon to configure a default schedule for you.\r\n"
                                     "\r\nWould you like Quillon to setup a default series of trigger times now?")))
            return false;
        // The default times go through the list control and are read back, so the packet is saved
        // in the order the user sees.
        p.AddDefaultEntries();
        ui::ListData list;
        list.items = p.entries;
        dialog_->SetList(kSchedList, list);
        Tell(*dialog_, TableText(10125, "Quillon has entered a trigger time for each day of the week.  If you don't "
                                        "want simple scheduling to take effect on a particular day you can remove "
                                        "that day's entry from the listing.  Only days which have at least one "
                                        "trigger time configured will be eligible for simple scheduling."));
        p.entries = Entries();   // in the list's (sorted) order
    }
    // The trigger boxes may have changed above, so their number fields need their enabled state
    // worked out again.
    EnableControls();
    // The interval is kept in the settings, apart from the packet. Saving the packet first means a
    // failure here leaves the old interval in place and the callback not called.
    if (!p.Save(context_.appDir, context_.mainIni)) {
        Tell(*dialog_, "The scheduler settings could not be written.\r\n\r\nClick OK to continue");
        return false;
    }
    const int interval = dialog_->Value(kSchedIntervalSlider);
    if (context_.setup) context_.setup->SetTimerInterval(interval);
    // The interval is passed along, so the receiver gets it even when there is no settings object
    // to read it from.
    if (context_.saved) context_.saved(interval);
    return true;
}

}  // namespace qn
