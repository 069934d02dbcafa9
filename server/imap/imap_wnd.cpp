#include "server/imap/imap_wnd.h"

#include "foundation/setup.h"
#include "platform/socket.h"
#include "platform/window.h"
#include "server/sessions/session_limits.h"

namespace qn {

std::unique_ptr<TcpWnd> MakeImapSession(int sessionNumber, int kind, SessionHost* host) {
    return std::make_unique<ImapWnd>(sessionNumber, kind, host);
}

ImapWnd::ImapWnd(int sessionNumber, int kind, SessionHost* host) : TcpWnd(sessionNumber, kind, host) { InputMax = kImapInputMax; }

ImapWnd::~ImapWnd() = default;

void ImapWnd::StartSession() {
    if (DeferStart()) return;
    ImapSessionIo io;
    io.send = [this](std::string_view text) { Queue(text); };
    io.log = [this](std::string_view text) { Log(text); };
    io.ending = [this] { return Aborting || Ending; };
    io.end = [this] { EndWhenSent(); };
    io.fetchReady = [this] {
        TransferStart = 0;
        PostSendMore();
    };
    io.setCountdown = [this](int seconds) {
        NoopTimeoutActive = true;
        InactivitySeconds = seconds;
    };
    io.writeLog = [this](std::string_view text) { WriteLog(text); };
    io.delay = [this](int ms, std::function<void()> then) {
        delayed_ = std::move(then);
        if (Handle() == 0 || !plat::SetTimer(Handle(), kDelayTimerId, static_cast<unsigned>(ms))) RunDelayed();
    };
    io.setFrom = [this](std::string_view text) { SetFrom(text); };
    io.accountRefusal = [this](const std::string& account) { return AccountRefusal(account); };
    io.addSummary = [this](std::string_view text) { SummaryLines.emplace_back(text); };
    std::string client = StreamSock ? StreamSock->PeerAddress() : std::string();
    std::string local = StreamSock ? StreamSock->LocalAddress() : std::string();
    session_ = std::make_unique<ImapSession>(S(), std::move(io), LocalDomain, client, local);
    ++BusyCount;
    session_->Start(Counters().LiveSessionCount, ImapSessionCount());
    --BusyCount;
    // SendPending ends the session itself when that was asked for.
    if (!out_.empty()) SendPending();
    else if (endRequested_) EndSession();
}

void ImapWnd::ProcessInput() {
    if (Ending || !session_) return;
    // A command of this session runs, or a FETCH answer or a long command's
    // steps are on their way: the input waits in the buffer.
    if (BusyCount > 0 || session_->Fetching() || session_->Waiting()) {
        inputHeld_ = true;
        return;
    }
    inputHeld_ = false;
    ++BusyCount;
    session_->HandleInput(IoBuffer);
    --BusyCount;
    NoteLogon();
    // Pipelined commands behind a FETCH (or a delayed answer) run once it is over.
    if (!IoBuffer.empty() && (session_->Fetching() || session_->Waiting())) inputHeld_ = true;
    // Any command but NOOP ends the NOOP time-out.
    if (!session_->NoopMode() && NoopTimeoutActive) {
        NoopTimeoutActive = false;
        ResetInactivityTimer();
    }
    // The replies of the commands just run, in one write; SendPending ends
    // the session itself when that was asked for.
    if (!out_.empty() && !sending_) SendPending();
    else if (endRequested_) EndSession();
}

void ImapWnd::Queue(std::string_view bytes) {
    out_ += bytes;
    // Within a command its replies gather and leave in one write when it
    // returns: line by line, each would wait for the client's delayed ACK.
    if (!sending_ && BusyCount == 0) SendPending();
}

void ImapWnd::PostSendMore() {
    if (morePosted_ || Ending || Handle() == 0) return;
    morePosted_ = plat::PostMessage(Handle(), WM_SENDMORE);
}

int ImapWnd::SendPending() {
    if (sending_ || Ending) return kSendNothing;
    sending_ = true;
    bool produced = false;   // one piece per call: the next waits for a later turn
    for (;;) {
        while (outPos_ < out_.size()) {
            if (!StreamSock) {
                sending_ = false;
                return kSendFailed;
            }
            int n = StreamSock->Send(out_.data() + outPos_, out_.size() - outPos_);
            if (n < 0) {
                int err = StreamSock->LastError();
                sending_ = false;
                if (err == plat::kSocketWouldBlock) return kSendWouldBlock;
                ReportError(err, "Error writing to socket!\r\n", false);
                Aborting = true;
                EndSession();
                return kSendFailed;
            }
            outPos_ += static_cast<std::size_t>(n);
            BytesTransferred += n;
            BytesSent += n;
        }
        out_.clear();
        outPos_ = 0;
        if (!session_ || !session_->Fetching() || Ending) break;
        if (produced) {
            PostSendMore();
            break;
        }
        produced = true;
        if (!NoopTimeoutActive) ResetInactivityTimer();
        ++BusyCount;
        session_->NextFetchResponse(out_);
        --BusyCount;
        ShowTransferRate();
        if (endRequested_ || Aborting) break;
    }
    sending_ = false;
    if (endRequested_ || (Aborting && !Ending)) {
        EndSession();
        return kSendFailed;
    }
    // Commands that waited behind the answer run on a later turn too: run
    // here, each pipelined command would add frames to this stack.
    if (session_ && !session_->Fetching() && inputHeld_ && !IoBuffer.empty()) PostSendMore();
    if (endAfterSend_ && out_.empty() && BusyCount == 0) EndSession();
    return kSendNothing;
}

void ImapWnd::EndWhenSent() {
    endAfterSend_ = true;
    if (BusyCount > 0) endRequested_ = true;   // ends when the running loop returns
    else if (out_.empty()) EndSession();
}

plat::LRESULT ImapWnd::WindowProc(unsigned msg, plat::WPARAM wParam, plat::LPARAM lParam) {
    if (msg == plat::WM_TIMER && wParam == kDelayTimerId) {
        plat::KillTimer(Handle(), kDelayTimerId);
        RunDelayed();
        return 0;
    }
    if (msg == WM_SENDMORE) {
        morePosted_ = false;
        if (Ending || !session_) return 0;
        if (session_->Fetching() || outPos_ < out_.size()) SendPending();
        else if (inputHeld_ && !IoBuffer.empty()) ProcessInput();
        return 0;
    }
    return TcpWnd::WindowProc(msg, wParam, lParam);
}

void ImapWnd::RunDelayed() {
    if (!delayed_ || Ending) return;
    auto then = std::move(delayed_);
    delayed_ = nullptr;
    ++BusyCount;
    then();
    --BusyCount;
    NoteLogon();
    if (!out_.empty() && !sending_) SendPending();
    if (Ending) return;
    if (endRequested_) {
        EndSession();
        return;
    }
    if (!IoBuffer.empty()) ProcessInput();
}

void ImapWnd::NoteLogon() {
    if (AwaitingLogon() && session_ && session_->State() != ImapSessionState::kNotAuthenticated)
        LoggedOn(session_->AccountKey());
}

void ImapWnd::OnTimeout() {
    Log("Connection timed out!");
    timedOut_ = true;
    EndSession();
}

void ImapWnd::Disconnect() {
    if (BusyCount > 0) return;
    Aborting = true;
    EndSession();
}

void ImapWnd::EndSession() {
    if (Ending) return;
    if (BusyCount > 0) {
        // The window must stay while a loop of this session runs; it ends
        // as soon as that loop returns.
        Aborting = true;
        endRequested_ = true;
        return;
    }
    bool loggedOut = session_ && session_->LoggedOut();
    std::string bytes = std::to_string(BytesSent);
    if (timedOut_) {
        const char bye[] = "* BYE connection timed out\r\n";
        if (StreamSock) StreamSock->Send(bye, sizeof bye - 1);
        Log("* BYE connection timed out");
        Log((NoopTimeoutActive ? "IMAP session timed out via special NOOP option, "
                               : "IMAP session abnormally terminated, ") + bytes + " bytes transferred!");
    } else if (loggedOut) {
        Log("IMAP session complete, " + bytes + " bytes transferred!");
    } else {
        Log("* BYE abnormal IMAP termination");
        Log("IMAP session abnormally terminated, " + bytes + " bytes transferred!");
    }
    if (session_) session_->CloseMailbox();
    if (Handle() != 0) plat::KillTimer(Handle(), kDelayTimerId);
    Ending = true;
    session_.reset();
    FlushTranscript(false);
    CloseStream();
    if (Handle() != 0) plat::DestroyWindow(Handle());
}

}  // namespace qn
