#include "server/sessions/smtp_wnd.h"

#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "server/sessions/session_kind.h"
#include "server/sessions/session_limits.h"

namespace qn {

namespace {
// What a client sends last before it waits for the message's answer.
constexpr std::string_view kDataEndMark = "\r\n.\r\n";
}  // namespace

SmtpWnd::SmtpWnd(int sessionNumber, int kind, InboundStore* store, SmtpServices* services, SessionHost* host)
    : TcpWnd(sessionNumber, kind, host), store_(store), services_(services) {
    // Between commands only a whole command counts as activity, and only
    // one that leads to mail keeps the session from giving way to others.
    ResetOnInput = false;
    ActivityOnInput = false;
}

SmtpWnd::~SmtpWnd() = default;

void SmtpWnd::StartSession() {
    if (DeferStart()) return;
    const Setup* setup = S();
    if (!setup) {
        Aborting = true;
        EndSession();
        return;
    }
    if (StreamSock) StreamSock->SetAckEachRead(false);   // the first read is a command
    SmtpServerIo io;
    io.send = [this](std::string_view line) {
        // A client that has handed over a message is no longer a stranger.
        if (AwaitingLogon() && server_ && server_->MessageCount() > 0) LoggedOn();
        return SendLine(line) == kSendDone;
    };
    io.log = [this](std::string_view text) { Log(text); };
    io.addSummary = [this](std::string_view text) { SummaryLines.emplace_back(text); };
    io.endSession = [this] { EndSession(); };
    io.setRemoteHost = [this](std::string_view host) {
        SetRemoteHost(host);
        SetSessionCaption(host);
    };
    io.setFrom = [this](std::string_view text) { SetFrom(text); };
    io.setTo = [this](std::string_view text) { SetTo(text); };
    io.dataStarted = [this, setup] {
        TransferMode = 2;
        BytesTransferred = 0;
        TransferStart = SteadyNowMs();
        ShowTransferRate();
        // The text may arrive slowly, but all of it within the bound.
        ResetOnInput = true;
        Deadline = TransferStart + static_cast<std::uint64_t>(SmtpDataSeconds(*setup)) * 1000;
    };
    io.shuffling = [this](bool busy) {
        if (busy) {
            ++BusyCount;
            BeginShuffle();
        } else {
            EndShuffle();
            --BusyCount;
        }
    };
    io.bytesTransferred = [this] { return BytesTransferred; };
    std::string remoteIp = StreamSock ? StreamSock->PeerAddress() : std::string();
    TransferTotal = 0;
    server_ = std::make_unique<SmtpServer>(*setup, std::move(io), LocalDomain, remoteIp, SessionNumber(), store_,
                                           services_);
    server_->Start(Counters().InboundSmtpSessionCount, Counters().LiveSessionCount);
}

void SmtpWnd::ProcessInput() {
    std::string bytes;
    bytes.swap(IoBuffer);
    const long progress = server_ ? server_->Progress() : 0;
    const bool inData = server_ && server_->CurrentMode() == SmtpServer::Mode::kData;
    if (server_) server_->Input(bytes);
    if (server_ && (inData || server_->Progress() != progress)) NoteActivity();
    // Commands are answered (the answer carries the ACK); the message text
    // is not until its end, so its reads are acknowledged at once, except
    // one that ends with the end mark.
    if (StreamSock)
        StreamSock->SetAckEachRead(server_ && server_->CurrentMode() == SmtpServer::Mode::kData, kDataEndMark);
    if (server_ && server_->CurrentMode() != SmtpServer::Mode::kData) {
        TransferMode = 1;
        ResetOnInput = false;
        Deadline = 0;
    }
    GiveBackRoom(bytes, IoBuffer);   // for the next read
}

std::string SmtpWnd::BusyLine(BusyReason why, int count) const {
    const Setup* setup = S();
    if (!setup) return {};
    const int id = why == BusyReason::kAddress ? kSmtpClientBusy
                   : why == BusyReason::kAddressPending ? kSmtpClientPendingBusy
                                                        : kSmtpTooBusy;
    return FormatSmtpReply(*setup, id, 421, {static_cast<long long>(count)});
}

std::string SmtpWnd::ShedLine() const {
    const Setup* setup = S();
    return setup ? FormatSmtpReply(*setup, kSmtpIdleShed, 421, {std::string_view(LocalDomainName())}) : std::string();
}

void SmtpWnd::EndSession() {
    if (Ending) return;
    if (server_) server_->Finish();
    FlushTranscript(false);
    Ending = true;
    CloseStream();
    if (Handle() != 0) plat::DestroyWindow(Handle());
}

void SmtpWnd::Disconnect() {
    // A shuffle in progress finishes first.
    if (BusyCount > 0) return;
    Aborting = true;
    EndSession();
}

void SmtpWnd::OnTimeout() {
    Log("Connection timed out!");
    Aborting = true;
    EndSession();
}

void SmtpWnd::ReportError(int socketError, std::string_view text, bool end) {
    if (socketError != 0) Log(plat::SocketErrorText(socketError));
    if (!text.empty()) Log(text);
    if (end) {
        Aborting = true;
        Disconnect();
    }
}

void SmtpWnd::DiscardWorkFile() {
    // Emergency cut-off or receive overflow: a saved message is handed on
    // when the session ends; an unanswered one goes with the session.
    if (server_) server_->Finish();
}

}  // namespace qn
