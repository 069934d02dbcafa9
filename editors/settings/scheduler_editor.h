// Owns the "Send/Receive Scheduler" dialog (2899): the mail-run interval
// slider, whether the remote queue goes with every mail run, immediate local
// delivery, simple scheduling, the two triggers and the weekday entries; on
// OK it checks and corrects the numbers the engine needs, then writes
// SCHEDULE.DAT, [Advanced] ProcLQAfterSmtp and [Domain] TimerInterval and
// has the running scheduler reload. Used by the console's Scheduler command.
// Never writes anything before OK (the slider included).
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/modal_editor.h"
#include "platform/ui/ui.h"

namespace qn {

class Setup;

constexpr int kSchedAddButton = 2800, kSchedClearButton = 2801, kSchedOldMinutesEdit = 2802,
              kSchedOlderCheck = 2803, kSchedCountEdit = 2804, kSchedMoreCheck = 2805, kSchedIntervalGroup = 2806,
              kSchedIntervalSlider = 2807, kSchedList = 2808, kSchedMinuteCombo = 2809, kSchedHourCombo = 2810,
              kSchedRouterWndCheck = 2811, kSchedRasButton = 2815, kSchedRemoveButton = 2816,
              kSchedSimpleMinutesEdit = 2820, kSchedSimpleCheck = 2821, kSchedSaturdayCheck = 2822,
              kSchedSundayCheck = 2828, kSchedLocalCheck = 2829;

struct SchedulerContext {
    std::string appDir;    // SCHEDULE.DAT lives here
    std::string mainIni;
    const Setup* setup = nullptr;     // TimerInterval and expert mode
    std::tm now{};                    // the packet's "done today" mark
    std::function<void(int timerInterval)> saved;   // the engine reloads and restarts its countdowns
    // "RAS Setu&p": opens the dial-up settings; the button is enabled only when set.
    std::function<void(plat::ui::Widget* owner)> rasSetup{};
};

class SchedulerEditor : public plat::ui::ModalEditor {
public:
    SchedulerEditor(SchedulerContext context, plat::ui::Widget* owner);

    void CmAdd();
    void CmClearAll();
    bool CmOk();
    std::vector<std::string> Entries() const;

private:
    bool OnCommand(int id) override;
    bool OnOk() override { return CmOk(); }
    bool OnCancel() override;
    void EnableControls();
    void ShowInterval();

    SchedulerContext context_;
};

}  // namespace qn
