// The Router's server switches: SMTP listeners, Roundfetch and Sweepbox.
#include "foundation/setup.h"
#include "foundation/setup_defaults.h"
#include "server/router/router.h"

namespace qn {

void Router::CmToggleSmtp() {
    if (smtpRunning_) {
        StopSmtpListeners();
        smtpRunning_ = false;
    } else {
        smtpRunning_ = StartSmtpListeners(false);
    }
    view_->SetServerStatus(11, smtpRunning_);
}

void Router::CmToggleRoundfetch() {
    roundfetchRunning_ = !roundfetchRunning_;
    if (setup_) setup_->SetYesNo("Roundfetch", "EnableRoundfetch", roundfetchRunning_);
    view_->SetServerStatus(14, roundfetchRunning_);
}

void Router::CmToggleSweepbox() {
    if (!setup_) return;
    const std::string file(kSweepboxIniName);
    const bool on = !setup_->GetYesNoInFile("Sweepbox", "UseSweepbox", "No", file);
    setup_->SetYesNoInFile("Sweepbox", "UseSweepbox", on, file);
    view_->SetServerStatus(13, on);
}

}  // namespace qn
