// Owns `ConfigWnd`, the session window of a remote-configuration connection
// (session kind 6): it joins the accepted socket to the dialogue
// (ConfigSession), hands it the received bytes, sends its replies and its
// download file, checks the client's address at accept, keeps the
// transcript and ends the session. Created by the Router's session factory
// for the connection its remote-configuration listener accepted. Never
// parses a line or reads a package itself: both belong to ConfigSession.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "server/config/config_services.h"
#include "server/config/config_session.h"
#include "server/sessions/tcp_wnd.h"

namespace qn {

class ConfigWnd : public TcpWnd {
public:
    // engine: what the session reaches of the running engine; null: nothing.
    ConfigWnd(int sessionNumber, int kind, std::unique_ptr<ConfigPort> engine = nullptr, SessionHost* host = nullptr);
    ~ConfigWnd() override;

    void StartSession() override;
    void ProcessInput() override;
    void ProcessReply() override { ProcessInput(); }
    void EndSession() override;
    void Disconnect() override { EndSession(); }
    void OnSendComplete() override;
    bool ReturnToSender(bool) override { return false; }
    void OnTimeout() override;

    plat::LRESULT WindowProc(unsigned msg, plat::WPARAM wParam, plat::LPARAM lParam) override;

    const ConfigSession* Dialogue() const { return session_.get(); }

protected:
    bool IsConfigIpAllowed(const std::string& remote) override;
    void DiscardWorkFile() override;

private:
    void NoteLogon();
    void RunDelayed();

    static constexpr unsigned kDelayTimerId = 41;   // the wait before a refused logon's answer
    std::unique_ptr<ConfigPort> engine_;
    std::function<void()> delayed_;
    std::unique_ptr<ConfigSession> session_;
    bool readHeld_ = false;   // a read notice came while the download was going out
};

}  // namespace qn
