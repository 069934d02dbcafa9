// The Router's server switches: SMTP, POP, IMAP and remote-configuration listeners, Roundfetch,
// Sweepbox and the two web servers.
#include <cerrno>
#include <string>

#include "foundation/setup.h"
#include "foundation/setup_defaults.h"
#include "server/router/router.h"
#include "server/webcontrol/web_servers.h"
#include "server/sessions/session_kind.h"

namespace qn {

// The flag takes the result of the start, so a failed start shows as off and the next toggle tries
// again. The choice is not written to the setup here.
void Router::CmToggleSmtp() {
    if (smtpRunning_) {
        StopSmtpListeners();
        smtpRunning_ = false;
    } else {
        smtpRunning_ = StartSmtpListeners(false);
    }
    view_->SetServerStatus(11, smtpRunning_);
}

void Router::CmTogglePop() {
    if (popRunning_) {
        StopPopListeners();
        popRunning_ = false;
    } else {
        popRunning_ = StartPopListeners(false);
    }
    view_->SetServerStatus(12, popRunning_);
}

void Router::CmToggleImap() {
    if (imapRunning_) StopImapListeners();
    // Works on the old value: when IMAP was running, the left side is false and the start is not
    // called; when it was stopped, the result of the start becomes the new state.
    imapRunning_ = !imapRunning_ && StartImapListeners(false);
    view_->SetServerStatus(17, imapRunning_);
}

void Router::CmToggleConfig() {
    if (configRunning_) StopConfigListener();
    configRunning_ = !configRunning_ && StartConfigListener(false);
    // Records what was reached, not what was asked: a failed start is stored as off, and
    // ApplyRemoteConfigSettings then leaves the listener down.
    if (setup_) setup_->SetYesNo(setting::kQNconfigEnableQNconfig, configRunning_);
    view_->SetServerStatus(15, configRunning_);
}

// Brings the configuration listener and Helmsite in line with the stored settings. The listener is
// stopped in any case and started anew if wanted; Helmsite is touched only when its state differs
// from the setting.
void Router::ApplyRemoteConfigSettings() {
    if (!setup_) return;
    StopConfigListener();
    configRunning_ = setup_->GetYesNo(setting::kQNconfigEnableQNconfig) && StartConfigListener(false);
    view_->SetServerStatus(15, configRunning_);
    WebServers web(*setup_, [this](std::string_view line) { WriteLog(line); });
    const bool running = web.FindHelmsiteServer() != 0;
    const bool wanted = setup_->GetYesNo(setting::kQNconfigEnableHelmsite);
    if (wanted && !running && web.IsHelmsiteInstalled()) web.StartHelmsiteServer(false);
    if (!wanted && running) web.StopHelmsiteServer(0);
    // Looked up again, so that the status shows what is found and not what was wanted.
    view_->SetServerStatus(16, web.FindHelmsiteServer() != 0);
}

void Router::CmToggleHelmsite() {
    if (!setup_) return;
    WebServers web(*setup_, [this](std::string_view line) { WriteLog(line); });
    if (!web.IsHelmsiteInstalled()) return;
    // The loop does not wait for the server to go: the setting records the
    // state asked for, which the next start brings back.
    const bool running = web.FindHelmsiteServer() != 0;
    // Stays false after a stop as well as after a failed start, so both are recorded and shown as
    // off.
    bool on = false;
    if (running) web.StopHelmsiteServer(0);
    else if (!(on = web.StartHelmsiteServer(false)))
        WriteLog(TableText(9346, "[ROUTER] Can't start the Helmsite HTTP configuration server"));
    setup_->SetYesNo(setting::kQNconfigEnableHelmsite, on);
    view_->SetServerStatus(16, on);
}

// Like CmToggleHelmsite, but the new state is only shown, not written to the setup.
void Router::CmToggleTidewell() {
    if (!setup_) return;
    WebServers web(*setup_, [this](std::string_view line) { WriteLog(line); });
    if (!web.IsTidewellInstalled()) return;
    const bool running = web.FindTidewellServer() != 0;
    bool on = false;
    // Keep the log call directly behind the start: it reads errno, which a call placed between
    // them could overwrite.
    if (running) web.StopTidewellServer();
    else if (!(on = web.StartTidewellServer(false)))
        WriteLog(FormatTableText(9344, "[ROUTER] Can't start the Tidewell service, err: %d",
                                 static_cast<long long>(errno)));
    view_->SetServerStatus(18, on);
}

// Flips only the flag, the setting and the status; nothing is started or stopped here.
void Router::CmToggleRoundfetch() {
    roundfetchRunning_ = !roundfetchRunning_;
    if (setup_) setup_->SetYesNo(setting::kRoundfetchEnableRoundfetch, roundfetchRunning_);
    view_->SetServerStatus(14, roundfetchRunning_);
}

void Router::CmToggleSweepbox() {
    if (!setup_) return;
    const std::string file(kSweepboxIniName);
    // The setting itself is the state, which UpdateStatus reads back; there is no separate flag.
    const bool on = !setup_->GetYesNo(setting::kSweepboxUseSweepbox);
    setup_->SetYesNo(setting::kSweepboxUseSweepbox, on);
    view_->SetServerStatus(13, on);
}

}  // namespace qn
