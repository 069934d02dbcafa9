// Owns `ImapWnd`, the session window of one IMAP4 server connection: it
// feeds received bytes to the dialogue (ImapSession), sends its replies,
// streams FETCH answers and the steps of long commands one piece per turn of
// the loop (posting itself the next), runs the NOOP time-out, and closes
// itself at the end. Used by the Router's session factory for every accepted
// IMAP connection. Never decides a reply itself, never blocks on the socket
// and never runs the message loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "server/imap/imap_session.h"
#include "server/sessions/tcp_wnd.h"

namespace qn {

// Pending input a session takes: a whole command line held back behind a
// FETCH answer, and the reads that follow it.
constexpr std::size_t kImapInputMax = 2 * kImapLineMax;

class ImapWnd : public TcpWnd {
public:
    ImapWnd(int sessionNumber, int kind, SessionHost* host = nullptr);
    ~ImapWnd() override;

    void EndSession() override;
    void Disconnect() override;
    void ProcessInput() override;
    void StartSession() override;
    bool ReturnToSender(bool) override { return false; }
    void OnTimeout() override;
    // Sends queued replies and pulls the next piece of a FETCH answer (or
    // step of a long command) when the queue runs dry: one piece per call,
    // the next posted (WM_SENDMORE). kSendWouldBlock, kSendFailed or kSendNothing.
    int SendPending() override;

    // `ImapWnd::CanClose`: no command of the session is running.
    bool CanClose() const { return BusyCount == 0; }
    const ImapSession* Dialogue() const { return session_.get(); }

private:
    plat::LRESULT WindowProc(unsigned msg, plat::WPARAM wParam, plat::LPARAM lParam) override;
    void Queue(std::string_view bytes);
    void EndWhenSent();
    void RunDelayed();
    void NoteLogon();
    void PostSendMore();

    static constexpr unsigned kDelayTimerId = 41;   // the wait before a refused logon's answer
    std::function<void()> delayed_;
    std::unique_ptr<ImapSession> session_;
    std::string out_;
    std::size_t outPos_ = 0;
    bool sending_ = false;
    bool endAfterSend_ = false;
    bool endRequested_ = false;
    bool timedOut_ = false;
    bool inputHeld_ = false;
    bool morePosted_ = false;   // a WM_SENDMORE is on its way
};

// The factory the Router registers for `SessionKind` 8.
std::unique_ptr<TcpWnd> MakeImapSession(int sessionNumber, int kind, SessionHost* host);

}  // namespace qn
