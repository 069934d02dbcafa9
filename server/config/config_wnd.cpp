/*
 * Connects a socket session window to the remote-configuration dialogue. StartSession() builds the
 * callbacks through which the dialogue sends, logs, streams a file, waits and ends; ProcessInput()
 * hands it the received bytes, and OnSendComplete() tells it that the download has gone. The
 * dialogue is null until StartSession() has made it, so the handlers test for it. Its own endings,
 * a timeout and a second logon all meet in EndSession(), which the Ending flag lets run through
 * once.
 */
#include "server/config/config_wnd.h"

#include "foundation/setup.h"
#include "server/config/config_package.h"
#include "server/config/config_settings.h"
#include "server/sessions/session_kind.h"
#include "server/sessions/session_limits.h"

namespace qn {

ConfigWnd::ConfigWnd(int sessionNumber, int kind, std::unique_ptr<ConfigPort> engine, SessionHost* host)
    : TcpWnd(sessionNumber, kind, host), engine_(std::move(engine)) {}

// Members are destroyed in reverse order of declaration, so the dialogue goes before the engine
// port it was given a raw pointer to.
ConfigWnd::~ConfigWnd() = default;

bool ConfigWnd::IsConfigIpAllowed(const std::string& remote) {
    const Setup* setup = S();
    return setup && qn::IsConfigIpAllowed(*setup, remote);
}

void ConfigWnd::StartSession() {
    const Setup* setup = S();
    if (!setup) {
        Aborting = true;
        EndSession();
        return;
    }
    ConfigSessionIo io;
    io.send = [this](std::string_view bytes) { return SendLine(bytes) == kSendDone; };
    io.log = [this](std::string_view text) { Log(text); };
    io.sendFile = [this](const std::string& path) {
        TransferStart = SteadyNowMs();
        BytesTransferred = 0;
        ShowTransferRate();
        if (!BeginFileTransfer(path, false)) return false;   // the package is framed already
        // The write notice sends it piece by piece; input waits meanwhile.
        plat::PostMessage(Handle(), plat::WM_SOCKETNOTIFY, StreamSock->Handle(),
                          plat::MakeSelectLParam(plat::FD_WRITE, 0));
        return true;
    };
    io.endSession = [this] { EndSession(); };
    io.uploadProgress = [this](std::size_t) { ShowTransferRate(); };
    io.delay = [this](int ms, std::function<void()> then) {
        // Stored before the timer is set: without a window or a timer, RunDelayed() takes it at
        // once and the answer is not lost. Only one continuation is held.
        delayed_ = std::move(then);
        if (Handle() == 0 || !plat::SetTimer(Handle(), kDelayTimerId, static_cast<unsigned>(ms))) RunDelayed();
    };
    const std::string remote = StreamSock ? StreamSock->PeerAddress() : std::string();
    session_ = std::make_unique<ConfigSession>(*setup, std::move(io), LocalDomain, remote, engine_.get());
    session_->Start();
}

void ConfigWnd::ProcessInput() {
    std::string bytes;
    // The swap empties IoBuffer before the dialogue runs, since a command in these bytes may start
    // a download that uses the same buffer.
    bytes.swap(IoBuffer);
    if (session_) session_->Input(bytes);
    NoteLogon();
}

void ConfigWnd::NoteLogon() {
    if (!AwaitingLogon() || !session_ || session_->AccessLevel() == kAccessNone) return;
    // Two administrators who logged on at the same moment: the second goes.
    if (ListedLoggedOn(kConfigSession) > 0) {
        Log("Multiple QNConfig connections attempted at the same time.");
        Aborting = true;
        EndSession();
        return;
    }
    LoggedOn();
}

void ConfigWnd::RunDelayed() {
    if (!delayed_ || Ending) return;
    // Moved out and cleared before the call, so a continuation that asks for another delay does
    // not have it wiped.
    auto then = std::move(delayed_);
    delayed_ = nullptr;
    then();
}

plat::LRESULT ConfigWnd::WindowProc(unsigned msg, plat::WPARAM wParam, plat::LPARAM lParam) {
    if (msg == plat::WM_TIMER && wParam == kDelayTimerId) {
        // Killed before the continuation runs; afterwards this would cancel a timer the
        // continuation had just set.
        plat::KillTimer(Handle(), kDelayTimerId);
        RunDelayed();
        return 0;
    }
    // While the download goes out, IoBuffer holds its text: what the client
    // sends meanwhile stays in the socket (no further read notice comes
    // until it is read) and is read once the download has gone.
    if (msg == plat::WM_SOCKETNOTIFY && plat::SelectEvent(lParam) == plat::FD_READ && StreamSock &&
        wParam == StreamSock->Handle() && session_ && session_->CurrentMode() == ConfigSession::Mode::kSending) {
        readHeld_ = true;
        return 0;
    }
    return TcpWnd::WindowProc(msg, wParam, lParam);
}

void ConfigWnd::OnSendComplete() {
    if (session_) session_->SendComplete();
    // SendComplete() may answer a waiting QUIT and end the session, so Ending is tested after it.
    // The flag is cleared before reading because the new input may start another download and hold
    // a read again.
    if (readHeld_ && !Ending) {
        readHeld_ = false;
        ReceiveData();
    }
}

void ConfigWnd::EndSession() {
    if (Ending) return;
    if (session_) session_->Finish();
    if (Handle() != 0) plat::KillTimer(Handle(), kDelayTimerId);
    FlushTranscript(false);
    // Set before the stream and the window go, so that a call back into EndSession() from either
    // returns at once.
    Ending = true;
    CloseStream();
    if (Handle() != 0) plat::DestroyWindow(Handle());
}

void ConfigWnd::OnTimeout() {
    Log(ConfigText(kCfgTimedOut));
    BarFailedAddress();
    Aborting = true;
    EndSession();
}

void ConfigWnd::DiscardWorkFile() {
    if (session_) session_->Finish();
}

}  // namespace qn
