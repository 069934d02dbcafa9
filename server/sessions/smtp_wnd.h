// Owns `SmtpWnd` for inbound connections: the session window that joins an
// accepted SMTP socket to the dialogue (SmtpServer): it hands the received
// bytes over, sends the replies, keeps the transcript and the session row,
// and ends the session. Created by the Router's session factory for every
// connection accepted on an SMTP listener. Never parses a command itself and
// never holds a message: both belong to SmtpServer.
#pragma once

#include <memory>
#include <string_view>

#include "server/sessions/smtp_server.h"
#include "server/sessions/tcp_wnd.h"

namespace qn {

class SmtpWnd : public TcpWnd {
public:
    // store: where the dialogue's saved messages go; services: the engine's
    // tables and checks (null: none, see SmtpServer).
    SmtpWnd(int sessionNumber, int kind, InboundStore* store = nullptr, SmtpServices* services = nullptr,
            SessionHost* host = nullptr);
    ~SmtpWnd() override;

    void StartSession() override;
    void ProcessInput() override;
    void EndSession() override;
    void Disconnect() override;
    void OnTimeout() override;
    void ReportError(int socketError, std::string_view text, bool end) override;

    const SmtpServer* Dialogue() const { return server_.get(); }

protected:
    void DiscardWorkFile() override;
    std::string BusyLine(BusyReason why, int count) const override;
    std::string ShedLine() const override;
    bool Working() const override { return server_ && server_->InMailTransaction(); }

private:
    InboundStore* store_;
    SmtpServices* services_;
    std::unique_ptr<SmtpServer> server_;
};

}  // namespace qn
