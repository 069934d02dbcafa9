// Owns `PopWnd`, the session window of one POP3 server connection: it feeds
// the received command lines to the dialogue (PopSession), sends its replies
// and streams retrieved messages one piece per turn of the loop (on the
// socket's write notices, or posting itself the next), and closes itself at
// the end. Used by the Router's session factory for every accepted POP3
// connection. Never decides a reply itself, never blocks on the socket and
// never runs the message loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "server/pop3/pop_retrieval.h"
#include "server/pop3/pop_session.h"
#include "server/sessions/tcp_wnd.h"

namespace qn {

constexpr std::size_t kPopSendBatch = 64 * 1024;   // message bytes gathered for one socket write
// How old the idle time-out read from the settings may be when input restarts it.
constexpr std::chrono::milliseconds kPopIdleSettingAge{1000};

class PopWnd : public TcpWnd {
public:
    PopWnd(int sessionNumber, int kind, SessionHost* host = nullptr);
    ~PopWnd() override;

    void EndSession() override;
    void Disconnect() override;
    void ProcessInput() override;
    void StartSession() override;
    void OnSendComplete() override;
    bool ReturnToSender(bool) override { return false; }
    void OnTimeout() override;
    // Sends the queued replies, then the message being retrieved, as far as
    // the socket takes them. kSendDone when a retrieval has just ended.
    int SendPending() override;

    // `PopWnd::CanClose`: no file operation of the session is in progress.
    bool CanClose() const { return BusyCount == 0; }
    const PopSession* Dialogue() const { return session_.get(); }

private:
    plat::LRESULT WindowProc(unsigned msg, plat::WPARAM wParam, plat::LPARAM lParam) override;
    void Queue(std::string_view bytes);
    void RunDelayed();
    void Drive();
    void FinishRetrieval();
    void EndWhenSent();
    void RestartIdleTime();
    void NoteLogon();

    std::unique_ptr<PopSession> session_;
    std::unique_ptr<PopRetrieval> retrieval_;
    std::string out_;
    std::size_t outPos_ = 0;
    bool endAfterSend_ = false;
    bool endRequested_ = false;
    bool morePosted_ = false;   // a WM_SENDMORE is on its way (the next piece of a retrieval)
    static constexpr unsigned kDelayTimerId = 41;   // the wait before a refused logon's answer
    std::function<void()> delayed_;
    long inputSeen_ = 0;        // bytes received when the idle time last restarted
    int idleSeconds_ = -1;      // the idle time-out as last read from the settings
    std::chrono::steady_clock::time_point idleReadAt_;
};

// The factory the Router registers for `SessionKind` 1.
std::unique_ptr<TcpWnd> MakePopSession(int sessionNumber, int kind, SessionHost* host);

}  // namespace qn
