/*
 * Drives dialing as a chain of timers and posted messages on the engine's window. DialForCycle
 * starts an attempt, which may wait for PREDIAL.SEM, then dials and waits for progress; success
 * passes through a settle pause to EndAttempt, while failure goes through AttemptFailed to another
 * attempt or to EndAttempt. Progress arrives on a worker thread and crosses to the loop through
 * the shared Pending queue and a window message. HangUp is the common teardown for failed
 * attempts, idle or vanished links, semaphores and shutdown, and it resets the connection state
 * that the ticks test.
 */
#include "server/schedule/dialup_engine.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <mutex>

#include "foundation/dates.h"
#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "platform/dialup.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "server/delivery/delivery_notices.h"
#include "server/prepost/prepost.h"
#include "server/sessions/session_kind.h"

namespace qn {
namespace {

constexpr unsigned kPreDialTimer = 962;      // one-second pre-dial wait
constexpr unsigned kConnectTimer = 956;      // five-second connection countdown
constexpr unsigned kSurvivalTimer = 955;     // the link's minute countdown
constexpr unsigned kRedialTimer = 1;         // the pause between attempts
constexpr unsigned kSettleTimer = 2;         // after the link came up
constexpr unsigned kProgressMessage = plat::WM_USER + 1;   // wParam: state, lParam: error
constexpr unsigned kMinuteMs = 60000;
constexpr std::size_t kSettingRead = 256;

// The backend the settings choose.
std::shared_ptr<plat::DialupBackend> BackendFor(const Setup& s) {
    if (!EqualsNoCase(s.GetKey(setting::kRasBackend, kSettingRead), kCommandBackendName))
        return nullptr;
    plat::DialCommands c;
    c.connect = SplitProgramLine(s.GetKey(setting::kRasConnectCommand, kSettingRead));
    c.hangUp = SplitProgramLine(s.GetKey(setting::kRasHangupCommand, kSettingRead));
    // The floor matches the one in Dial(), so the command's time limit and the engine's countdown
    // start from the same number. A setting of 2 becomes 5 seconds, or 5000 ms.
    const int connectWait = std::max<int>(kMinWaitForConnect, s.GetWaitForConnectInt());
    c.connectTimeoutMs = connectWait * 1000;
    c.hangUpTimeoutMs = s.GetHangupWait() * 1000;
    // Without a connect program there is nothing to dial with, so the result is the same as for an
    // unselected backend.
    if (c.connect.empty()) return nullptr;
    return std::make_shared<plat::CommandDialupBackend>(std::move(c));
}

}  // namespace

// Shared between the loop and the dial callback. The engine holds the owning pointer and the
// callback only a weak one, so a late callback finds the queue gone instead of touching a
// destroyed engine.
struct DialupEngine::Pending {
    std::mutex lock;
    std::deque<std::string> texts;
};

DialupEngine::DialupEngine(DialupOwner& router, PrepostOwner& programs)
    : router_(router), programs_(programs), pending_(std::make_shared<Pending>()) { Create(0); }

DialupEngine::~DialupEngine() {
    if (Handle() != 0) plat::DestroyWindow(Handle());
}

bool DialupEngine::Available() const { return plat::Dialup()->Available(); }

// The line goes to WriteLog in either case; the setting decides only whether it also reaches the
// file. Error lines pass toFileAlways so that they are kept with the setting off.
void DialupEngine::Status(std::string_view line, bool toFileAlways) {
    const bool toFile = toFileAlways || router_.GetSetup().GetYesNo(setting::kLogsIncludeRas);
    router_.WriteLog(line, toFile, true);
}

void DialupEngine::WriteSem(std::string_view name) {
    plat::AtomicReplace(router_.AppDir() + std::string(name), MakeRfc822Date() + "\r\n");
}

void DialupEngine::RemoveSem(std::string_view name) {
    // The lookup gives the name as it is spelled on disk, so a file in another case is removed
    // too.
    if (auto path = plat::FindNoCase(router_.AppDir(), name)) std::remove(path->c_str());
}

bool DialupEngine::IsConnected(bool anyConnection) const {
    return plat::IsDialupConnected(anyConnection, router_.GetSetup().GetHostProfile());
}

bool DialupEngine::IsMaximizeActive() const {
    // Holds only for a link that something other than this engine brought up, since ownConnection_
    // rules out its own.
    return router_.GetSetup().GetYesNo(setting::kRASMaximizeUse) && !ownConnection_ && Available() &&
           IsConnected(false);
}

void DialupEngine::DialForCycle(std::function<void(bool connected)> done) {
    // A call during a running cycle returns without keeping its done, which is then never called.
    // Callers can ask Busy() first.
    if (busy_) return;
    done_ = std::move(done);
    attempts_ = std::max<int>(1, router_.GetSetup().GetRedialAttemptsInt());
    attempt_ = 0;
    StartAttempt();
}

void DialupEngine::StartAttempt() {
    ++attempt_;
    busy_ = true;
    attemptOpen_ = true;
    lastError_ = 0;
    // A link that is already up, whoever made it, counts as success without dialing. If it was not
    // ours, ownConnection_ stays false, and the idle hang-ups leave it alone.
    if (ownConnection_ || connection_ != 0 || IsConnected(false)) {
        EndAttempt(true);
        return;
    }
    // The POSTDIAL.SEM of an earlier hang-up goes before PREDIAL.SEM appears, so the two do not
    // stand together and signal opposite phases.
    RemoveSem(kPostDialSem);
    WriteSem(kPreDialSem);
    const int preDial = router_.GetSetup().GetTimeoutsPreDialInt();
    if (preDial > 0) {
        preDialLeft_ = preDial;
        Status("[RAS] Waiting for PREDIAL.SEM to clear");
        plat::SetTimer(Handle(), kPreDialTimer, 1000);
        return;
    }
    Dial();
}

void DialupEngine::Dial() {
    const Setup& s = router_.GetSetup();
    connectLeft_ = std::max<int>(kMinWaitForConnect, s.GetWaitForConnectInt());
    plat::SetTimer(Handle(), kConnectTimer, kConnectTickSeconds * 1000);
    const std::string profile = s.GetHostProfile();
    const FormatArg args[] = {std::string_view(profile), static_cast<long long>(attempt_),
                              static_cast<long long>(attempts_)};
    Status(FormatText("[RAS] Dialing %s (attempt %d of %d)", args, 3));
    connection_ = 0;
    ownConnection_ = false;
    cancelled_ = false;
    int error = 0;
    const plat::HWND self = Handle();
    // The callback captures the window handle and a weak pointer, not this, because it runs on
    // another thread and may outlast the engine.
    std::weak_ptr<Pending> pending = pending_;
    connection_ = plat::Dialup()->Dial(
        {profile, s.GetRASLogonName(), s.GetRASLogonPassword()},
        [self, pending](const plat::DialProgress& p) {
            // A worker thread: the text waits in the queue, the state goes by message.
            if (auto q = pending.lock()) {
                // The text is queued before the message is posted, so it is already there when the
                // loop handles that message.
                std::lock_guard g(q->lock);
                q->texts.push_back(p.text);
            }
            plat::PostMessage(self, kProgressMessage, static_cast<plat::WPARAM>(p.state), p.error);
        },
        &error);
    if (connection_ == 0) {
        Status(TableText(2600, "[RAS] The RAS sub-system has encountered an error!"), true);
        // lastError_ doubles as the string-table id looked up below, so only codes from 600 to 750
        // are kept. 651 stays 651, while 0 or 800 becomes 2621, the entry for no extended
        // information.
        lastError_ = error >= 600 && error <= 750 ? error : kRasNoExtendedError;
        Status(TableText(lastError_, "[RAS] Error: No extended error information available"), true);
        HangUpAndClose("[RAS] Hangup due to failed call to RasDial Win32 API function");
        cancelled_ = false;   // the next attempt may follow
        AttemptFailed();
    }
}

void DialupEngine::OnProgress(int state, int error, const std::string& text) {
    // Messages still queued from a closed attempt are dropped here. After a successful EndAttempt
    // this also covers a disconnect, which FiveSecondTick then notices by itself.
    if (!attemptOpen_) return;
    switch (static_cast<plat::DialState>(state)) {
    case plat::DialState::kFailed:
        Status(TableText(2600, "[RAS] The RAS sub-system has encountered an error!"));
        lastError_ = error >= 600 && error <= 750 ? error : kRasNoExtendedError;
        Status(TableText(lastError_, "[RAS] Error: No extended error information available"));
        if (!text.empty()) Status("[RAS] " + text);
        HangUpAndClose("[RAS] Hangup due to RAS error during dialup attempt");
        // HangUpAndClose has just set cancelled_, which would make AttemptFailed end the cycle
        // even with attempts left.
        cancelled_ = false;
        AttemptFailed();
        return;
    case plat::DialState::kConnected:
        plat::KillTimer(Handle(), kConnectTimer);
        Status(TableText(2612, "[RAS] Session established"));
        Status("----------");
        ownConnection_ = true;
        WriteSem(kOnlineSem);
        // The post-dial program runs off the loop; the link counts as up meanwhile.
        RunRasPostDialProcess(programs_, {});
        // Counted in minutes, one per survival tick. At zero the link may be hung up as soon as no
        // session is live.
        survival_ = router_.GetSetup().GetMinutesActiveInt();
        plat::SetTimer(Handle(), kSurvivalTimer, kMinuteMs);
        // busy_ stays set and done waits until this timer fires 2000 ms later and calls
        // EndAttempt(true).
        plat::SetTimer(Handle(), kSettleTimer, kConnectedSettleMs);
        return;
    case plat::DialState::kDisconnected:
        Status(TableText(2613, "[RAS] Disconnect or failed connection attempt"));
        // The handle is released and zeroed here, so the HangUp inside HangUpAndClose does not
        // pass it to the backend a second time.
        if (connection_ != 0) plat::Dialup()->HangUp(connection_);
        connection_ = 0;
        ownConnection_ = false;
        HangUpAndClose("[RAS] Hangup due to RASCS_Disconnected signal from Windows");
        cancelled_ = false;
        AttemptFailed();
        return;
    case plat::DialState::kConnecting:
        if (!text.empty()) Status(text);
        return;
    }
}

void DialupEngine::HangUpAndClose(std::string_view reason) {
    plat::KillTimer(Handle(), kConnectTimer);
    plat::KillTimer(Handle(), kPreDialTimer);
    HangUp(reason, true);
    // Set after HangUp and left set on return: a caller that wants a redial has to clear it before
    // AttemptFailed.
    cancelled_ = true;
    attemptOpen_ = false;
}

void DialupEngine::AttemptFailed() {
    // HangUp has cleared busy_. Without setting it again, DialForCycle could start a second cycle
    // during the redial pause and replace done_.
    busy_ = true;   // the cycle's attempts are not over yet
    // With three attempts, failures of the first and second start the pause, and the third ends
    // the cycle.
    if (attempt_ < attempts_ && !cancelled_) {
        plat::SetTimer(Handle(), kRedialTimer, kRedialPauseMs);
        return;
    }
    EndAttempt(false);
}

void DialupEngine::EndAttempt(bool connected) {
    attemptOpen_ = false;
    busy_ = false;
    if (!connected && !cancelled_) {
        if (router_.GetSetup().GetYesNo(setting::kRASInformPostmaster)) SendErrorNotice();
        WriteSem(kPostDialSem);
    }
    // The callback is moved to a local and busy_ is already false, so it may start a new cycle
    // from inside without replacing the function that is still running.
    if (auto done = std::move(done_)) done(connected);
}

void DialupEngine::SendErrorNotice() {
    const Setup& s = router_.GetSetup();
    RawSpec spec;
    spec.to = "Postmaster@" + s.GetDomainName();
    spec.from = "Quillon@" + s.GetDomainName();
    // 2621 marks a missing code, so it is worded as undefined instead of being shown as a number.
    // A real code such as 651 gives "RAS dialup error #651".
    spec.subject = lastError_ == kRasNoExtendedError ? "RAS dialup error - undefined error"
                                                     : "RAS dialup error #" + std::to_string(lastError_);
    spec.body = "An error occurred while attempting a RAS dialup to " + s.GetHostProfile() + "\r\n" +
                "The approximate time of the error was: " + MakeRfc822Date() + "\r\n";
    if (lastError_ == kRasNoExtendedError)
        spec.body += "The RAS error code was not specified.\r\n";
    else
        spec.body += "The RAS error code was: " + std::to_string(lastError_) + "\r\nWhich means: " +
                     std::string(TableText(lastError_, "")) + "\r\n";
    SpoolRawMessage(router_.Delivery(), spec);
}

void DialupEngine::HangUp(std::string_view reason, bool verbose) {
    // With no dial-up service nothing changes: no semaphore is written and the state flags stay as
    // they are.
    if (!Available()) return;
    if (verbose) {
        Status(TableText(2617, "[RAS] Shutting down connection"));
        if (!reason.empty()) Status(reason);
        if (connection_ == 0) Status(TableText(2618, "[RAS] The RAS session handle is NULL!"), true);
    }
    // A zero handle short-circuits, so the backend is not called. The semaphores and state below
    // are still brought to the hung-up condition.
    const bool known = connection_ != 0 && plat::Dialup()->HangUp(connection_);
    WriteSem(kPostDialSem);
    if (verbose) {
        if (!known) Status(TableText(2619, "[RAS] Error Invalid Session Handle"), true);
        Status("----------");
    }
    RemoveSem(kOnlineSem);
    connection_ = 0;
    ownConnection_ = false;
    busy_ = false;
    plat::KillTimer(Handle(), kSurvivalTimer);
    survival_ = 0;
}

void DialupEngine::FiveSecondTick() {
    if (!Available()) return;
    // Not tested while busy_, since a link still being dialed is not up yet. The following HangUp
    // is quiet because the lines above already tell the log; it clears ownConnection_, so the idle
    // check below then does nothing.
    if (!busy_ && connection_ != 0 && !IsConnected(true)) {
        Status(TableText(2620, "[RAS] Session closed but not by Quillon"));
        Status("----------");
        HangUp("", false);
    }
    if (Counters().LiveSessionCount == 0 && ownConnection_ && survival_ == 0) {
        if (!router_.GetSetup().GetYesNo(setting::kRASKeepAlive))
            HangUp("[RAS] Hangup due to inactivity and session survival timeout", true);
    }
}

void DialupEngine::HangUpImmediate() {
    survival_ = 0;
    // Live sessions are not considered, unlike in HangUpGraceful.
    if (ownConnection_) HangUp("[RAS] Hangup due to HANGUPR.SEM file", true);
}

bool DialupEngine::HangUpGraceful() {
    // Cleared even when the hang-up is refused for a live session. FiveSecondTick then closes our
    // link once the last session ends, unless keep-alive is set.
    survival_ = 0;
    if (Counters().LiveSessionCount > 0 || !ownConnection_) return false;
    HangUp("[RAS] Hangup due to HANGUPG.SEM file", true);
    return true;
}

plat::LRESULT DialupEngine::WindowProc(unsigned msg, plat::WPARAM wParam, plat::LPARAM lParam) {
    if (msg == kProgressMessage) {
        std::string text;
        {
            // Only the pop is done under the lock, so a worker adding its next text does not wait
            // for OnProgress. An empty queue gives an empty text, and the state is still handled.
            std::lock_guard g(pending_->lock);
            if (!pending_->texts.empty()) {
                text = std::move(pending_->texts.front());
                pending_->texts.pop_front();
            }
        }
        OnProgress(static_cast<int>(wParam), static_cast<int>(lParam), text);
        return 0;
    }
    if (msg != plat::WM_TIMER) return plat::Window::WindowProc(msg, wParam, lParam);
    switch (wParam) {
    case kPreDialTimer:
        --preDialLeft_;
        // Once the file is gone the rest of the wait is skipped. Dialing follows in both cases,
        // and the second lookup below only picks the log line.
        if (!plat::FindNoCase(router_.AppDir(), kPreDialSem)) preDialLeft_ = 0;
        if (preDialLeft_ < 1) {
            plat::KillTimer(Handle(), kPreDialTimer);
            Status(plat::FindNoCase(router_.AppDir(), kPreDialSem) ? "[RAS] PREDIAL.SEM was not cleared"
                                                                    : "[RAS] PREDIAL.SEM was cleared");
            Dial();
        }
        break;
    case kConnectTimer:
        // The wait is rounded up to whole ticks: a setting of 12 runs 12, 7, 2, -3 and gives up on
        // the third tick, after 15 seconds, while 10 ends after exactly 10.
        connectLeft_ -= kConnectTickSeconds;
        if (connectLeft_ < 1) {
            HangUpAndClose("[RAS] Hangup due to timeout waiting for connection");
            AttemptFailed();
        }
        break;
    case kRedialTimer:
        // The timer would go on firing, so it is killed before the next attempt starts.
        plat::KillTimer(Handle(), kRedialTimer);
        StartAttempt();
        break;
    case kSettleTimer:
        plat::KillTimer(Handle(), kSettleTimer);
        EndAttempt(true);
        break;
    case kSurvivalTimer:
        // The count stops at zero and the timer keeps running, so a link kept up by a live session
        // is tested again each minute. FiveSecondTick tests the same condition; whichever hangs up
        // first clears ownConnection_ for the other.
        if (survival_ > 0) --survival_;
        if (survival_ == 0 && Counters().LiveSessionCount == 0 && ownConnection_ &&
            !router_.GetSetup().GetYesNo(setting::kRASKeepAlive))
            HangUp("[RAS] Hangup due to inactivity and session survival timeout", true);
        break;
    default: break;
    }
    return 0;
}

void DialupFiveSecondTick(DialupOwner& r) {
    if (DialupEngine* d = r.Dialup()) d->FiveSecondTick();
}

void HangUpDialupNow(DialupOwner& r) {
    if (DialupEngine* d = r.Dialup()) d->HangUpImmediate();
}

bool HangUpDialupGracefully(DialupOwner& r) {
    DialupEngine* d = r.Dialup();
    return d ? d->HangUpGraceful() : true;
}

void BuildDialup(DialupOwner& r, PrepostOwner& programs) {
    plat::SetDialupBackend(BackendFor(r.GetSetup()));
    r.SetDialup(std::make_unique<DialupEngine>(r, programs));
}

void ReleaseDialup(DialupOwner& r) {
    // The hang-up needs both the engine and its backend, so it comes before either is released. A
    // link the engine does not own is left up.
    if (DialupEngine* d = r.Dialup(); d && d->OwnConnection()) d->HangUp("[RAS] Hangup due to pending shutdown", true);
    r.SetDialup(nullptr);
    plat::SetDialupBackend(nullptr);
}

}  // namespace qn
