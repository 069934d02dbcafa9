// Owns the headless model of the server console: the log lines, the status
// tree (server lines, queue counts, statistics, accounts), the message bar,
// the status bar, the router caption and the session list rows. The engine
// writes into it through EngineView and SessionList; the console's windows
// (a later view) read it. Never draws and never calls back into the engine.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "server/router/engine_view.h"
#include "server/sessions/session_list.h"

namespace qn {

// Lines the log pane keeps ([Special] MaxRouterLines default).
constexpr std::size_t kConsoleLogLines = 5000;

// Server lines of the status tree.
enum ServerNode : int {
    kNodeSmtp = 11, kNodePop = 12, kNodeSweepbox = 13, kNodeRoundfetch = 14,
    kNodeRemoteConfig = 15, kNodeWebConfig = 16, kNodeImap = 17, kNodeWebMail = 18,
};

// The status tree's text for a queue line ("Remote Queue: 3", "N/A" when negative).
std::string QueueLineText(int kind, long count);

class ConsoleModel : public EngineView, public SessionList {
public:
    struct SessionRow {
        plat::HWND window = 0;
        int kind = 0;
        SessionEntryStruct entry;
    };

    explicit ConsoleModel(std::size_t maxLogLines = kConsoleLogLines);

    // ---- EngineView ----
    void AddLogLine(const std::string& line) override;
    void SetLogRedraw(bool redraw) override { redraw_ = redraw; }
    void SetServerStatus(int node, bool active) override { servers_[node] = active; }
    void SetQueueCount(int kind, long count) override;
    void SetSessionCount(int line, long value, long second) override;
    void SetAccountCount(int used) override;
    void SetStatusText(const std::string& text) override { statusText_ = text; }
    void SetRouterCaption(const std::string& text) override { caption_ = text; }
    void SetStatusBar(const StatusBar& bar) override { statusBar_ = bar; }
    SessionList* Sessions() override { return this; }
    // A remote administrator's status report: the statistics, the uptime of
    // the status bar and the queue lines.
    std::vector<std::string> RemoteStatusLines() const override;

    // ---- SessionList ----
    void UpdateSession(plat::HWND window, const SessionEntryStruct& row, unsigned mask, int kind) override;
    void RemoveSession(const SessionEntryStruct& row) override;

    // ---- what the view reads ----
    const std::deque<std::string>& LogLines() const { return log_; }
    bool ServerActive(int node) const;
    // The status tree's texts in its order.
    std::vector<std::string> StatusTree() const;
    const std::string& Caption() const { return caption_; }
    const StatusBar& Bar() const { return statusBar_; }
    const std::deque<SessionRow>& Rows() const { return rows_; }

private:
    std::size_t maxLogLines_;
    std::deque<std::string> log_;
    bool redraw_ = true;
    std::map<int, bool> servers_;
    std::map<int, std::string> queueLines_;
    std::string accounts_ = "Accounts Used: 0";
    std::string received_ = "SMTP/POP Rcvd: 0";
    std::string sent_ = "SMTP Sent: 0";
    std::string popSessions_ = "POP Sessions: 0";
    std::string rawMessages_ = "RAW Messages: 0";
    std::string imapSessions_ = "IMAP Sessions: 0";
    std::string statusText_;
    std::string caption_;
    StatusBar statusBar_;
    std::deque<SessionRow> rows_;   // in the order they came: the one that ends is mostly near the front
};

}  // namespace qn
