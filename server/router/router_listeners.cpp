// The Router's listeners, the accept path and session creation.
#include <cerrno>
#include <functional>
#include <iterator>
#include <memory>

#include "foundation/dates.h"
#include "foundation/setup.h"
#include "platform/socket.h"
#include "platform/sysinfo.h"
#include "server/router/router.h"
#include "server/webcontrol/web_servers.h"
#include "server/sessions/tcp_wnd.h"

namespace qn {

// Logs and shows the start-up step, and has nothing that can fail. StartServers calls it until
// winsockStarted_ is set, so the lines appear once however often the servers are started.
bool Router::StartWinsock() {
    WriteLog(TableText(9406, "[INIT] Initializing network subsystem"));
    SetStatusText(TableText(9406, "[INIT] Initializing network subsystem"));
    // The socket layer is part of the platform: there is nothing to load.
    WriteLog(FormatTableText(9419, "[INIT] Socket subsystem: %s", plat::SocketLayerDescription()));
    UpdateRouterCaption();
    return true;
}

// Shared by the three mail servers. The listen domains and the port are read from the setup at
// each start, so a stop followed by a start picks up changed settings.
bool Router::StartMailListeners(ListenerSet& set, std::string_view label, int port, bool quiet) {
    // Checked before the cast, which would otherwise wrap: 70000 would turn into port 4464.
    if (port < 0 || port > 65535) port = 0;
    return set.Start(label, static_cast<std::uint16_t>(port), LoadListenDomains(*setup_), Handle(),
                     kMailListenBacklog, quiet, [this](const std::string& line) { WriteLog(line); });
}

bool Router::StartSmtpListeners(bool quiet) {
    return StartMailListeners(smtpListeners_, "SMTP", setup_->GetPortsSmtpInInt(), quiet);
}
bool Router::StartPopListeners(bool quiet) {
    return StartMailListeners(popListeners_, "POP", setup_->GetPortsPopInInt(), quiet);
}
bool Router::StartImapListeners(bool quiet) {
    return StartMailListeners(imapListeners_, "IMAP", setup_->GetPortsImapInInt(), quiet);
}

bool Router::StartConfigListener(bool quiet) {
    std::vector<ListenDomain> domains = LoadListenDomains(*setup_);
    // Also keeps the resize below from adding a blank domain to an empty list.
    if (domains.empty()) return false;
    domains.resize(1);   // the primary domain only
    int port = setup_->GetPortsQNconfigInt();
    if (port < 0 || port > 65535) port = 0;
    configListener_.Start("QNConfig", static_cast<std::uint16_t>(port), domains, Handle(), kConfigListenBacklog,
                          quiet, [this](const std::string& line) { WriteLog(line); });
    // Success is judged by the listeners really open, not by what Start returns.
    return configListener_.OpenCount() > 0;
}

// Ends a pause begun in AcceptOn. The timer goes back to its idle period and the flag is cleared,
// so the next shortage is logged and timed again. All four sets resume, because one flag and one
// timer serve them all.
void Router::ResumeListeners() {
    plat::SetTimer(Handle(), kAcceptResumeTimerId, kAcceptTimerIdleMs);
    acceptPaused_ = false;
    for (ListenerSet* set : {&smtpListeners_, &popListeners_, &imapListeners_, &configListener_}) set->Resume();
}

// The stop methods close the listeners but leave the running flags as they are. RebindListeners
// counts on this: after a stop and a good start the flag is still true.
void Router::StopSmtpListeners() { smtpListeners_.Stop(); }
void Router::StopPopListeners() { popListeners_.Stop(); }
void Router::StopImapListeners() { imapListeners_.Stop(); }
void Router::StopConfigListener() { configListener_.Stop(); }

// Moves running servers to the ports now in the setup. The previous list holds the old ports as
// text in the order SMTP, POP, IMAP, QNConfig, web. Returns one line per server that could not
// move, joined by CRLF, or an empty string if there was none. Example: with "25" before and "2525"
// now, SMTP stops and starts on 2525; if that fails, the setting returns to "25" and SMTP starts
// there again.
std::string Router::RebindListeners(const std::vector<std::string>& previous) {
    struct Server {
        const char* name;
        bool* running;
        std::function<void()> stop;
        std::function<bool()> start;
        std::function<std::string()> port;
        std::function<void(std::string_view)> setPort;
    };
    const Setup& s = *setup_;
    // The order must match the previous list, which is read by the same index.
    Server servers[] = {
        {"SMTP", &smtpRunning_, [this] { StopSmtpListeners(); }, [this] { return StartSmtpListeners(true); },
         [&s] { return s.GetPortsSmtpIn(); }, [&s](std::string_view v) { s.SetPortsSmtpIn(v); }},
        {"POP", &popRunning_, [this] { StopPopListeners(); }, [this] { return StartPopListeners(true); },
         [&s] { return s.GetPortsPopIn(); }, [&s](std::string_view v) { s.SetPortsPopIn(v); }},
        {"IMAP", &imapRunning_, [this] { StopImapListeners(); }, [this] { return StartImapListeners(true); },
         [&s] { return s.GetPortsImapIn(); }, [&s](std::string_view v) { s.SetPortsImapIn(v); }},
        {"QNConfig", &configRunning_, [this] { StopConfigListener(); }, [this] { return StartConfigListener(true); },
         [&s] { return s.GetPortsQNconfig(); }, [&s](std::string_view v) { s.SetPortsQNconfig(v); }},
    };
    std::string failed;
    for (std::size_t i = 0; i < std::size(servers); ++i) {
        Server& srv = servers[i];
        // A stopped server needs no move: it reads its port from the setup when it is next
        // started.
        if (!*srv.running) continue;
        const std::string wanted = srv.port();
        // A missing entry counts as unchanged, so a short list leaves the servers beyond its end
        // alone.
        const std::string old = i < previous.size() ? previous[i] : wanted;
        if (wanted == old) continue;
        srv.stop();
        if (srv.start()) continue;
        // The old port was just released by this server: taking it back keeps it serving.
        srv.stop();
        // The setting must go back before the start, since the start methods take their port from
        // the setup and would try the failed one again.
        srv.setPort(old);
        *srv.running = srv.start();
        std::string line = "The " + std::string(srv.name) + " server could not listen on port " + wanted + "; " +
                           (*srv.running ? "it keeps listening on port " + old + "." : "it is stopped.");
        WriteLog("[INIT] " + line);
        failed += (failed.empty() ? "" : "\r\n") + line;
    }
    // The web configuration server reads its port when it starts.
    const WebServers web(s, [this](std::string_view line) { WriteLog(line); });
    // Index 4 is the web server's old port. It is restarted only if the port changed and a running
    // server is found, so a stopped one is not started by a change of port.
    if (previous.size() > 4 && previous[4] != s.GetWebServerPort() && web.FindHelmsiteServer()) {
        web.StopHelmsiteServer(kHelmsiteStopWaitMs);
        web.StartHelmsiteServer(true);
    }
    plat::SendMessage(Handle(), WM_UPDATECAPTION);
    return failed;
}

// Can be called again: servers already running are left alone and the stopped ones get another
// try. The result is false if a wanted mail server failed to start; the others are still tried.
bool Router::StartServers() {
    bool result = true;
    // Every session holds a descriptor: take all the system allows.
    plat::RaiseDescriptorLimit();
    plat::SetTimer(Handle(), kAcceptResumeTimerId, kAcceptTimerIdleMs);
    if (!winsockStarted_) {
        winsockStarted_ = StartWinsock();
        if (!winsockStarted_) {
            WriteLog(TableText(9305, "[INIT ERROR] Winsock TCP/IP stack couldn't be initialized.  Quillon will attempt "
                                     "to re-initialize the TCP/IP stack at each scheduled queue run."));
            result = false;
        }
    }
    UpdateRouterCaption();
    bool saveStates = setup_->GetYesNo(setting::kStartupSaveStates);
    // With saved states off, SMTP, POP and IMAP are all wanted. With them on, each follows its own
    // start-up setting, so a server whose setting is off stays stopped and does not spoil the
    // result.
    auto wanted = [&](const SettingKey& k) { return !saveStates || setup_->GetYesNo(k); };
    if (!smtpRunning_ && wanted(setting::kStartupSMTP)) {
        smtpRunning_ = StartSmtpListeners(false);
        result = smtpRunning_ && result;
    }
    if (!popRunning_ && wanted(setting::kStartupPOP)) {
        popRunning_ = StartPopListeners(false);
        result = popRunning_ && result;
    }
    if (!imapRunning_ && wanted(setting::kStartupIMAP)) {
        imapRunning_ = StartImapListeners(false);
        result = imapRunning_ && result;
    }
    // Follows its own enable setting, whatever the saved states say, and a failure here does not
    // change the result.
    if (!configRunning_ && setup_->GetYesNo(setting::kQNconfigEnableQNconfig))
        configRunning_ = StartConfigListener(false);
    if (work_) work_->StartWebServers(*this);
    plat::PostMessage(Handle(), WM_UPDATECAPTION);
    WriteLog(FormatTableText(9427, "[INIT] Server startup: %s", MakeRfc822Date()));
    return result;
}

// Numbers the session, has the factory for its kind make it and creates its window. On failure it
// returns null and the session is deleted here, though its number stays used. The returned pointer
// doesn't own the session and is good only until the session's window is destroyed.
TcpWnd* Router::CreateSession(int kind) {
    sessionCounter_ = NextSessionNumber(sessionCounter_);
    std::unique_ptr<TcpWnd> session = MakeSession(*this, sessionCounter_, kind);
    if (!session || !session->Create(Handle())) return nullptr;
    // Taken before the move, which leaves the unique_ptr empty.
    TcpWnd* raw = session.get();
    // The loop owns the session from here and deletes it once its window is destroyed.
    plat::AdoptWindow(std::move(session));
    return raw;
}

// Takes one waiting connection from the listener and gives it a session of the kind asked for.
// Returns true once a session exists, even if that session then turns the socket down, so the
// callers' counts include those too.
bool Router::AcceptOn(ListenerSet& set, std::size_t slot, int kind, std::string_view label) {
    plat::Socket* listener = set.At(slot);
    if (!listener) return false;
    auto accepted = std::make_unique<plat::Socket>();
    // A session sends its greeting at once and posts its own FD_WRITE when it queues output.
    if (!listener->Accept(*accepted, false)) {
        const int err = listener->LastError();
        // Nothing waits any more (another notice took it): no error to report.
        if (err == plat::kSocketWouldBlock) return false;
        const std::string text =
            "Error attempting " + std::string(label) + " Accept() on new connection.  " + plat::SocketErrorText(err);
        // The process or system is out of descriptors, or the network layer is short of memory.
        // Other errors are logged and the listener goes on accepting.
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
            // Out of descriptors: the connection waits in the backlog while
            // the listener rests, instead of failing again at once forever.
            listener->PauseAccept(true);
            // Each listener that runs short pauses itself, but only the first one logs and sets
            // the timer. Without the flag, every further listener would log again and push the
            // shared resume time back.
            if (!acceptPaused_) {
                acceptPaused_ = true;
                WriteLog(text + "  Accepting paused for " + std::to_string(kAcceptPauseMs) + " ms.");
                plat::SetTimer(Handle(), kAcceptResumeTimerId, kAcceptPauseMs);
            }
            return false;
        }
        WriteLog(text);
        return false;
    }
    TcpWnd* session = CreateSession(kind);
    if (!session) return false;   // the accepted socket closes here
    // The socket now belongs to the session. If Accept fails, the session is told to end rather
    // than deleted, because the loop already owns it.
    if (session->Accept(std::move(accepted))) session->StartSession();
    else session->EndSession();
    return true;
}

// Finds the listener that a connection notice belongs to by looking through the sets in turn; the
// first match takes it and ends the search. A notice for a socket in none of them is dropped
// without a log line.
void Router::EvSocketNotify(plat::WPARAM socket, unsigned event) {
    if (event != plat::FD_ACCEPT) return;
    if (smtpRunning_) {
        if (auto i = smtpListeners_.Find(socket)) {
            AcceptOn(smtpListeners_, *i, kSmtpInboundSession, "SMTP");
            return;
        }
    }
    if (popRunning_) {
        if (auto i = popListeners_.Find(socket)) {
            // Counted only when a session was made; a notice that finds no connection waiting
            // leaves the count alone.
            if (AcceptOn(popListeners_, *i, kPopServerSession, "POP")) ++stats_.PopSessions;
            return;
        }
    }
    if (imapRunning_) {
        if (auto i = imapListeners_.Find(socket)) {
            if (AcceptOn(imapListeners_, *i, kImapSession, "IMAP")) ++stats_.ImapSessions;
            return;
        }
    }
    if (setup_->GetYesNo(setting::kQNconfigEnableQNconfig)) {
        if (auto i = configListener_.Find(socket)) AcceptOn(configListener_, *i, kConfigSession, "QNCONFIG");
    }
}

}  // namespace qn
