// Owns the "Miscellaneous Options" dialog (the general switches of
// [Special], [AutoResp], [Startup] and [Domain], the two size limits) and
// the "Disk Space Monitoring" dialog it opens ([Disk]: the low-disk warning,
// the automatic shutdown and their thresholds in thousands of bytes). The
// engine reads each value when it needs it; the small-font switch and the
// waiting-message count also reach the running console at once. Used by the
// console's Miscellaneous Options command and by the first-run sequence.
#pragma once

#include <functional>
#include <memory>

#include "platform/ui/modal_editor.h"
#include "platform/ui/ui.h"

namespace qn {

class Setup;

constexpr int kMiscFirstCheck = 601;   // 601..622: the switches in table order
constexpr int kMiscSmallFontCheck = 608, kMiscCountWaitingCheck = 606, kMiscProcessAtStartCheck = 612,
              kMiscExpertCheck = 601;
constexpr int kMiscSessionsNormal = 630, kMiscSessionsMinimized = 631, kMiscSessionsHidden = 632,
              kMiscStartTray = 633, kMiscStartMaximized = 634, kMiscStartDefault = 635;
constexpr int kMiscSmtpSizeEdit = 640, kMiscCutoffEdit = 641, kMiscDiskButton = 642;
constexpr int kDiskCheckCheck = 701, kDiskWarnCheck = 702, kDiskShutdownCheck = 703, kDiskRecipientEdit = 704,
              kDiskWarnThresholdEdit = 705, kDiskShutdownThresholdEdit = 706;

struct MiscOptionsContext {
    const Setup* setup = nullptr;
    bool runAsService = false;
    std::function<void(bool small)> smallFontChanged;     // the log pane's font
    std::function<void(bool counted)> diskCheckChanged;   // the waiting-message counts
};

// Run: 1 saved (at once), 0 cancelled.
class DiskSpaceEditor : public plat::ui::ModalEditor {
public:
    DiskSpaceEditor(const Setup& setup, plat::ui::Widget* owner);
    void Check();
    bool Save();   // false: not written (told), the dialog stays

private:
    bool OnCommand(int id) override;
    bool OnOk() override;
    bool OnCancel() override;
    void EnableControls();
    const Setup& setup_;
};

class MiscOptionsEditor : public plat::ui::ModalEditor {
public:
    MiscOptionsEditor(MiscOptionsContext context, plat::ui::Widget* owner);
    bool Check();
    bool Save();   // false: not written (told), the dialog stays

private:
    bool OnCommand(int id) override;
    bool OnOk() override { return Check() && Save(); }
    bool OnCancel() override;
    MiscOptionsContext context_;
};

}  // namespace qn
