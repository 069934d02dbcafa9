// Owns the "Retry Configuration" dialog: how long a failed message stays in
// the remote queue, how often the retry queue runs, how many days a message
// is retried and who hears of its fate. OK corrects unusable numbers to
// their defaults and writes [Retry] at once; a changed interval restarts the
// engine's retry countdown through the callback it is given. Used by the
// "Domain/ISP" page of the domain sheet (console and first run). Cancel and
// the close box write nothing.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/modal_editor.h"
#include "platform/ui/ui.h"

namespace qn {

class Setup;

constexpr int kRetryMinutesToQueue = 1051, kRetryInterval = 1052, kRetryDays = 1053, kRetryNotifyQueued = 1054,
              kRetryNotifyFailure = 1055, kRetryBadQueue = 1056, kRetryInformSender = 1057,
              kRetryInformPostmaster = 1058, kRetryUnlessAutomatic = 1059;
constexpr int kRetryNumberWidth = 5;   // four digits

struct RetryPacket {
    std::string minutesToQueue, retryInterval, daysToRetry;
    bool notifyQueued = true, notifyFailure = false, badQueue = false, informSender = true,
         informPostmaster = false, unlessAutomatic = true;
    explicit RetryPacket(const Setup& s);
    std::vector<plat::ui::TransferField> Fields();
};

class RetryEditor : public plat::ui::ModalEditor {
public:
    // retryIntervalChanged: the new interval in minutes, when OK changed it.
    RetryEditor(const Setup& setup, plat::ui::Widget* owner, std::function<void(int minutes)> retryIntervalChanged);

    void EnableControls();
    bool Validate();
    bool Save();   // false: not written (told), the dialog stays

private:
    bool OnCommand(int id) override;
    bool OnOk() override;
    bool OnCancel() override;
    const Setup& setup_;
    RetryPacket packet_;
    std::function<void(int)> retryIntervalChanged_;
};

}  // namespace qn
