// Owns nothing: `EngineView` is what the Router asks of the console that
// shows it (log lines, the status tree and bars, the session list) and the
// console's part of the set-up, the first run and the window's messages.
// Implemented by the console's model; a Router without a console keeps one
// whose calls do nothing. Never calls back into the engine by itself.
#pragma once

#include <string>
#include <vector>

namespace qn {

class Router;
class SessionList;

// What the console shows of the engine, and the console's part of the
// set-up and of the window's messages. Every call has an empty default so a
// headless run needs no view at all.
class EngineView {
public:
    virtual ~EngineView() = default;
    virtual void AddLogLine(const std::string& line) {}
    virtual void SetLogRedraw(bool redraw) {}
    virtual void SetServerStatus(int node, bool active) {}     // 11 SMTP .. 18 web mail
    virtual void SetQueueCount(int kind, long count) {}        // negative: "N/A"
    virtual void SetSessionCount(int line, long value, long second) {}
    virtual void SetAccountCount(int used) {}
    virtual void SetStatusText(const std::string& text) {}     // the message bar
    virtual void SetRouterCaption(const std::string& text) {}
    // The status bar: uptime, time to the next mail run, SMTP and POP
    // sessions in/out, active sessions.
    struct StatusBar {
        std::string uptime, timeLeft, smtpCount, popCount, active;
    };
    virtual void SetStatusBar(const StatusBar& bar) {}
    // The session list the sessions fill (null: none).
    virtual SessionList* Sessions() { return nullptr; }
    // The lines of the remote administrator's status report that the
    // console's status tree holds ("Accounts Used: 3" ...), with the uptime.
    virtual std::vector<std::string> RemoteStatusLines() const { return {}; }
    // Set-up, after the engine's tables: the console's own step.
    virtual void BuildTables(Router& router) {}
    // Before anything reads the application directory's files: what the
    // console's editors left half done (a renamed domain) is put right.
    // Answers lines for the log.
    virtual std::vector<std::string> RepairFiles(const std::string& appDir) { return {}; }
    // First-run setup sheets (WM_FIRSTRUNSETUP).
    virtual void StartFirstRun(Router& router) {}
    // A message of the Router's window that the engine leaves to the console
    // (menu commands it does not run itself, the queue manager, the tray's
    // and the session list's requests); answers whether it was handled.
    virtual bool ConsoleMessage(Router& router, unsigned msg, unsigned long wParam, long lParam) { return false; }
    // A change notice of the user database (code, parameter).
    virtual void UserDbNotice(Router& router, unsigned long code, long param) {}
};

}  // namespace qn
