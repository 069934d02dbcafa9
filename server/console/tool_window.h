// Owns the status tree of the router pane (`ToolWindow`): the statistics
// counters, the six queue lines and the server nodes with their domain,
// port and address lines, and what a double click or a context-menu command
// on a line does (posting the Router its command or message). Used by the
// console view. Never counts anything itself: the Router sets every text.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/ui/ui.h"
#include "platform/window.h"

namespace qn {

class Setup;

// Node codes of the tree's lines.
enum ToolNode : int {
    kNodeRemoteQueue = 5, kNodeLocalQueue = 6, kNodeRetryQueue = 7, kNodeLanQueue = 8, kNodeRawQueue = 9,
    kNodeBadQueue = 10, kNodeSmtpServers = 11, kNodePopServers = 12, kNodeSweepboxServer = 13,
    kNodeRoundfetchServer = 14, kNodeConfigServer = 15, kNodeHelmsiteServer = 16, kNodeImapServers = 17,
    kNodeTidewellServer = 18, kNodeAccounts = 20, kNodeReceived = 21, kNodeSent = 22, kNodePopSessions = 23,
    kNodeRawMessages = 24, kNodeImapSessions = 25,
};

// The text lines a server node shows: its own line, then its children
// (each child: text and its own children).
struct ServerNodeText {
    std::string text;
    struct Child {
        std::string text;
        std::vector<std::string> lines;
    };
    std::vector<Child> children;
};

// What the tree needs to know of the web servers.
struct WebServerState {
    bool helmsiteInstalled = false;
    bool tidewellInstalled = false;
    bool tidewellPro = false;
    std::string tidewellPort = "3000";
    std::string tidewellBindAddress = "0.0.0.0";
    bool helmsiteRunning = false;
    bool tidewellRunning = false;
};

// The lines of server node `node` (11..18) with its running flag; an
// unknown node gives an empty text.
ServerNodeText ServerNodeLines(const Setup& setup, int node, bool running, const WebServerState& web);

// The statistics counters the tree shows and clears.
struct ToolCounters {
    long smtpReceived = 0, popReceived = 0, sent = 0, popSessions = 0, rawMessages = 0, imapSessions = 0;
};

class ToolWindow {
public:
    explicit ToolWindow(plat::ui::TreeView& tree);
    // Where commands and messages are posted (the Router's window).
    plat::HWND router = 0;

    void SetQueueCount(int kind, long count);
    void SetSessionCount(int group, long value, long second);
    void SetAccountCount(int used);
    void SetServerStatus(int node, bool running, const Setup& setup, const WebServerState& web);

    // The line's text by node code ("" when there is none).
    std::string LineText(int node) const;
    std::vector<std::string> ServerChildren(int node) const;
    // Runs a tree command (924..933) for the line of node code `node`.
    void RunCommand(int command, int node);
    void Activate(int node);   // double click
    // Zeroing a counter goes to the Router's statistics through this.
    std::function<void(int node)> clearCounter;
    // The statistics now shown (for the "clear" arithmetic of line 22).
    ToolCounters counters;
    // Runs a server switch (11..18).
    std::function<void(int node)> toggleServer;

private:
    void SetLine(int node, const std::string& text);
    void OnContextMenu(plat::ui::TreeView::Item item, int x, int y);

    plat::ui::TreeView& tree_;
    std::map<int, plat::ui::TreeView::Item> lines_;
};

}  // namespace qn
