#include "server/pop3/pop_wnd.h"

#include "platform/window.h"
#include "server/pop3/pop_replies.h"
#include "server/sessions/session_limits.h"

namespace qn {

std::unique_ptr<TcpWnd> MakePopSession(int sessionNumber, int kind, SessionHost* host) {
    return std::make_unique<PopWnd>(sessionNumber, kind, host);
}

PopWnd::PopWnd(int sessionNumber, int kind, SessionHost* host) : TcpWnd(sessionNumber, kind, host) {
    ResetOnInput = false;   // RestartIdleTime does it
}

PopWnd::~PopWnd() = default;

void PopWnd::StartSession() {
    if (DeferStart()) return;
    PopSessionIo io;
    io.send = [this](std::string_view text) { Queue(text); };
    io.sendMessage = [this](std::unique_ptr<PopRetrieval> r) {
        retrieval_ = std::move(r);
        if (BusyCount == 0) Drive();
    };
    io.log = [this](std::string_view text) { Log(text); };
    io.writeLog = [this](std::string_view text) { WriteLog(text); };
    io.end = [this] { EndWhenSent(); };
    io.goOn = [this] { return !Aborting; };
    io.delay = [this](int ms, std::function<void()> then) {
        delayed_ = std::move(then);
        if (Handle() == 0 || !plat::SetTimer(Handle(), kDelayTimerId, static_cast<unsigned>(ms))) RunDelayed();
    };
    io.setFrom = [this](std::string_view text) { SetFrom(text); };
    io.setDomain = [this](std::string_view text) { LocalDomain = text; };
    io.addSummary = [this](std::string_view text) { SummaryLines.emplace_back(text); };
    std::string client = StreamSock ? StreamSock->PeerAddress() : std::string();
    std::string local = StreamSock ? StreamSock->LocalAddress() : std::string();
    session_ = std::make_unique<PopSession>(S(), std::move(io), LocalDomain, client, local);
    ++BusyCount;
    session_->Start(Counters().PopServerSessionCount - ImapSessionCount(), Counters().LiveSessionCount);
    --BusyCount;
    Drive();   // the greeting (or refusal) queued by Start
    if (endRequested_) EndSession();
}

void PopWnd::RestartIdleTime() {
    const long received = BytesTransferred - BytesSent;
    if (received == inputSeen_) return;
    inputSeen_ = received;
    // Input restarts the idle time-out. Its setting is read again at most
    // once a second: read per command, it cost a look at the settings file
    // for every reply.
    const auto now = std::chrono::steady_clock::now();
    if (idleSeconds_ < 0 || now - idleReadAt_ >= kPopIdleSettingAge) {
        ResetInactivityTimer();
        idleSeconds_ = InactivitySeconds;
        idleReadAt_ = now;
    } else {
        InactivitySeconds = idleSeconds_;
    }
}

void PopWnd::ProcessInput() {
    RestartIdleTime();
    // A command of this session is running: the input waits for it.
    if (BusyCount > 0 || Ending || !session_) return;
    while (!retrieval_ && !session_->Ended() && !session_->Waiting()) {
        std::size_t lf = IoBuffer.find('\n');
        if (lf == std::string::npos) break;
        std::string line = IoBuffer.substr(0, lf + 1);
        IoBuffer.erase(0, lf + 1);
        ++BusyCount;
        session_->HandleLine(line);
        --BusyCount;
        NoteLogon();
        // What the command queued; a retrieval that ends at once is closed
        // here rather than through OnSendComplete, which would nest this loop.
        if (SendPending() == kSendDone) FinishRetrieval();
        if (endRequested_) {
            EndSession();
            return;
        }
        if (Ending) return;
    }
    if (session_->Ended()) EndWhenSent();
}

plat::LRESULT PopWnd::WindowProc(unsigned msg, plat::WPARAM wParam, plat::LPARAM lParam) {
    if (msg == plat::WM_TIMER && wParam == kDelayTimerId) {
        plat::KillTimer(Handle(), kDelayTimerId);
        RunDelayed();
        return 0;
    }
    if (msg == WM_SENDMORE) {
        morePosted_ = false;
        if (!Ending && retrieval_) Drive();
        return 0;
    }
    return TcpWnd::WindowProc(msg, wParam, lParam);
}

void PopWnd::RunDelayed() {
    if (!delayed_ || Ending) return;
    auto then = std::move(delayed_);
    delayed_ = nullptr;
    ++BusyCount;
    then();
    --BusyCount;
    NoteLogon();
    Drive();
    if (endRequested_) {
        EndSession();
        return;
    }
    ProcessInput();
}

void PopWnd::NoteLogon() {
    if (!AwaitingLogon() || !session_ || session_->State() != PopState::kTransaction) return;
    LoggedOn();
    idleSeconds_ = -1;   // the idle time-out as it holds after logon
}

void PopWnd::Queue(std::string_view bytes) {
    out_ += bytes;
    // Within a command the reply waits for the command's end, so that it
    // leaves in one write with the message that follows it.
    if (BusyCount == 0) Drive();
}

void PopWnd::Drive() {
    int result = SendPending();
    if (result == kSendDone) OnSendComplete();
}

int PopWnd::SendPending() {
    bool sentPiece = false;
    for (;;) {
        // A message leaves in large writes that carry its reply line and end
        // mark: a short write behind unacknowledged data would wait for the
        // client's delayed ACK, once per message.
        bool finished = false;
        if (retrieval_ && sentPiece && outPos_ == out_.size()) {
            // One piece per turn: the rest follows once every other session had its turn.
            if (!morePosted_ && Handle() != 0) morePosted_ = plat::PostMessage(Handle(), WM_SENDMORE);
            return kSendWouldBlock;
        }
        while (retrieval_ && out_.size() - outPos_ < kPopSendBatch) {
            if (!retrieval_->Next(out_)) {
                finished = true;
                break;
            }
        }
        while (outPos_ < out_.size()) {
            if (!StreamSock || Ending) return kSendFailed;
            int n = StreamSock->Send(out_.data() + outPos_, out_.size() - outPos_);
            if (n < 0) {
                int err = StreamSock->LastError();
                if (err == plat::kSocketWouldBlock) return kSendWouldBlock;
                ReportError(err, "Error writing to socket!\r\n", false);
                Aborting = true;
                EndSession();
                return err;
            }
            outPos_ += static_cast<std::size_t>(n);
            BytesTransferred += n;
            BytesSent += n;
        }
        out_.clear();
        outPos_ = 0;
        sentPiece = true;
        if (finished) {
            retrieval_.reset();
            return kSendDone;
        }
        if (!retrieval_) {
            if (endAfterSend_ && BusyCount == 0 && Handle() != 0) plat::PostMessage(Handle(), WM_SESSIONEND);
            return kSendNothing;
        }
    }
}

void PopWnd::FinishRetrieval() {
    if (!session_) return;
    session_->RetrievalDone();
    ShowTransferRate();
}

void PopWnd::OnSendComplete() {
    FinishRetrieval();
    // Commands that arrived during the retrieval.
    ProcessInput();
}

void PopWnd::EndWhenSent() {
    endAfterSend_ = true;
    if (BusyCount > 0) {
        endRequested_ = true;
        return;
    }
    if (out_.empty() && !retrieval_) EndSession();
}

void PopWnd::OnTimeout() {
    Log(FormatPopText(S(), kPopTimedOut));
    Aborting = true;
    EndSession();
}

void PopWnd::Disconnect() {
    if (BusyCount > 0) return;
    Aborting = true;
    EndSession();
}

void PopWnd::EndSession() {
    if (Ending) return;
    if (BusyCount > 0) {
        // The window must stay while a loop of this session runs; it ends
        // as soon as that loop returns.
        Aborting = true;
        endRequested_ = true;
        return;
    }
    retrieval_.reset();
    InFile.close();
    if (Handle() != 0) plat::KillTimer(Handle(), kDelayTimerId);
    if (session_) session_->Finish(BytesTransferred);
    FlushTranscript(false);
    Ending = true;
    CloseStream();
    if (Handle() != 0) plat::DestroyWindow(Handle());
}

}  // namespace qn
