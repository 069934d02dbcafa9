// Owns the points where later parts of the engine plug into the Router: the
// mail-run steps, the queue runs, the minute tasks, the tables still to come,
// and the session factory per session kind. Used by the Router, which calls
// each hook when it is set and otherwise does what the headless engine can
// (nothing, or a line in the log); filled by the modules that implement the
// steps, before the Router's set-up. Never owns any state of the Router.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qn {

class Router;
class TcpWnd;

struct RouterHooks {
    // Before anything reads the application directory's files: a change
    // that a crash interrupted is completed or undone here. Answers lines
    // for the log (what could not be repaired).
    std::function<std::vector<std::string>(const std::string& appDir)> repairFiles;
    // Set-up, after the engine's tables (EngineWork::BuildTables): the
    // console's own step.
    std::function<void(Router&)> buildTables;
    // First-run setup sheets (WM_FIRSTRUNSETUP).
    std::function<void(Router&)> firstRunSetup;
    // Called after each mail run has started (the run itself is RunMailRun).
    std::function<void(Router&)> mailRunStarted;
    std::function<void(Router&, const std::string& dir, bool dial, bool preProcess, bool dequeue)> processRemoteQueue;
    std::function<void(Router&, const std::string& dir)> processLanQueue;
    std::function<void(Router&)> startSmtpSends;            // WM_STARTSMTPSENDS
    // The remote cycle's POP collection (the domain-wide mailbox, then the
    // accounts' remote mailboxes) and the POP logon before sending (the sends
    // then wait for that session's end).
    std::function<void(Router&)> startCollection;
    std::function<void(Router&)> startPopBeforeSend;
    // The collection frequency was chosen again: its count of remote cycles starts over.
    std::function<void()> resetRoundfetchCount;
    std::function<void(Router&)> sendDigests;               // WM_SENDDIGESTS
    // A change notice of the user database (wParam code, lParam).
    std::function<void(Router&, unsigned long code, long param)> userDbNotice;
    // True when a file of the SMTP inbound directory is a work file that the
    // store-and-queue step marked as incomplete (it holds no acknowledged
    // message) and may go at start-up. Unset: a file without an envelope.
    std::function<bool(const std::string& path)> isIncompleteWorkFile;
    // True while a dial-up connection made by the server is up (the
    // maximize-use timer then starts a mail run).
    std::function<bool(Router&)> rasMaximizeActive;
    // A message of the Router's window that the engine leaves to the console
    // (menu commands it does not run itself, the queue manager, the tray's
    // and the session list's requests); answers whether it was handled.
    std::function<bool(Router&, unsigned msg, unsigned long wParam, long lParam)> consoleMessage;
    // The web servers (start, stop).
    std::function<void(Router&)> startWebServers;
    std::function<void(Router&)> stopWebServers;
};
RouterHooks& Hooks();

// The session factory: the protocol modules register the class of their
// kind (SmtpWnd for 4 and 5, PopWnd for 1, 2, 3 and 10, ImapWnd for 8,
// ConfigWnd for 6). A kind without a factory gets a session that logs the
// acceptance and closes.
// The factory gets the Router that accepted the connection, to hand the
// session what it uses (the SMTP session: the Router's InboundStore).
using SessionFactory = std::function<std::unique_ptr<TcpWnd>(Router& router, int sessionNumber, int kind)>;
void RegisterSessionFactory(int kind, SessionFactory factory);
std::unique_ptr<TcpWnd> MakeSession(Router& router, int sessionNumber, int kind);

}  // namespace qn
