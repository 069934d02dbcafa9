/*
 * Ties a tree of status lines together by node code: the constructor stores the code as each
 * line's item data and as its key in lines_. Text flows inwards through the setters, which look
 * the line up by code and replace its label; ServerNodeLines composes the server lines and
 * SetServerStatus puts them in place. Clicks flow outwards: the tree's handlers read the code back
 * from the item, and Activate or RunCommand posts a message to router or calls toggleServer or
 * clearCounter. The setters keep no numbers, so the owner must keep counters in step with what is
 * shown, or clearing one counter redraws its neighbour wrongly.
 */
#include "server/console/tool_window.h"

#include <cstdio>

#include "foundation/setup.h"
#include "platform/ini.h"
#include "server/console/menus.h"
#include "server/router/router.h"
#include "server/sessions/session_kind.h"

namespace qn {
namespace {

constexpr std::size_t kDomainIpWidth = 29;
constexpr std::size_t kDomainBindWidth = 3;
constexpr std::size_t kBindAddressWidth = 28;

std::string Counted(const char* label, long value) { return label + std::to_string(value); }

// One row of the constructor's tables. The node code becomes both the item data and the key in
// lines_, so it must be unique across all three tables; image is an index from 0.
struct InitialLine {
    int node;
    int image;
    const char* text;
};

}  // namespace

// Composes the text without touching the tree, so it can be called with no window. The three mail
// servers list their domains whether or not they run; the other servers get children only while
// running, and a web server that is not installed gets a single line and no children.
ServerNodeText ServerNodeLines(const Setup& setup, int node, bool running, const WebServerState& web) {
    ServerNodeText out;
    const char* state = running ? "Active" : "Inactive";
    std::string primaryIp = setup.GetDomainIp(true);
    bool bound = setup.GetYesNo(setting::kDomainBindToIp);
    // Two views of the primary address are read: primaryIp fills the first domain's "IP: " line,
    // while storedIp is the plain setting, with an empty default, and serves the "Bound to IP: "
    // line of the other servers.
    std::string storedIp = setup.GetKey({IniFile::Main, setting::kDomainIp.section, setting::kDomainIp.key, ""}, 0);
    // Gives one line or none: the bind flag alone is not enough, because without a stored address
    // there would be nothing to print after the label.
    auto boundLine = [&]() -> std::vector<std::string> {
        if (bound && !storedIp.empty()) return {"Bound to IP: " + storedIp};
        return {};
    };
    auto addPort = [&](long port) { out.children.push_back({"Port: " + std::to_string(port), {}}); };
    auto addBound = [&] {
        for (auto& line : boundLine()) out.children.push_back({line, {}});
    };
    switch (node) {
    case kNodeSmtpServers:
    case kNodePopServers:
    case kNodeImapServers: {
        const char* label = node == kNodeSmtpServers ? "SMTP Server(s): "
                            : node == kNodePopServers ? "POP Server(s): "
                                                      : "IMAP Server(s): ";
        // The port is a server-wide setting, read once and repeated under every domain.
        long port = node == kNodeSmtpServers ? setup.GetPortsSmtpInInt()
                    : node == kNodePopServers ? setup.GetPortsPopInInt()
                                              : setup.GetPortsImapInInt();
        out.text = std::string(label) + state;
        std::string domainsFile = setup.AppDir() + setup.GetFilesDomains();
        bool first = true;
        for (const std::string& domain : setup.LoadDomainNames()) {
            std::string ip, bind;
            if (first) {
                ip = primaryIp;
                bind = bound ? "Yes" : "No";
            } else {
                ip = plat::IniGetString(domainsFile, domain, "IP", "127.0.0.1", kDomainIpWidth + 1);
                // The size passed is the width plus one, here 4, which matches the longest
                // expected value "Yes" with one to spare.
                bind = plat::IniGetString(domainsFile, domain, "Bind", "No", kDomainBindWidth + 1);
            }
            first = false;
            out.children.push_back(
                {domain, {"Port: " + std::to_string(port), "IP: " + ip, "Bound to IP: " + bind}});
        }
        break;
    }
    case kNodeSweepboxServer:
    case kNodeRoundfetchServer:
        out.text = std::string(node == kNodeSweepboxServer ? "Sweepbox: " : "Roundfetch: ") + state;
        if (running) {
            addPort(setup.GetPortsPopOutInt());
            addBound();
        }
        break;
    case kNodeConfigServer:
        out.text = std::string("QNConfig: ") + state;
        if (running) {
            addPort(setup.GetPortsQNconfigInt());
            addBound();
        }
        break;
    case kNodeHelmsiteServer:
        // The installed test comes before the state, so a running flag has no effect on a server
        // that is not there.
        if (!web.helmsiteInstalled) {
            out.text = "Helmsite: Not installed";
            break;
        }
        out.text = std::string("Helmsite: ") + state;
        if (running) {
            addPort(setup.GetWebServerPortInt());
            addBound();
        }
        break;
    case kNodeTidewellServer:
        if (!web.tidewellInstalled) {
            out.text = "Tidewell: Not installed";
            break;
        }
        out.text = std::string(web.tidewellPro ? "Tidewell Pro: " : "Tidewell Std: ") + state;
        if (running) {
            out.children.push_back({"Port: " + web.tidewellPort, {}});
            if (web.tidewellPro) {
                std::string bind = web.tidewellBindAddress.substr(0, kBindAddressWidth);
                if (bind != "0.0.0.0") out.children.push_back({"Bound to IP: " + bind, {}});
            } else {
                addBound();
            }
        }
        break;
    default: break;
    }
    return out;
}

// Builds every fixed line once; afterwards labels change and server children come and go, but the
// items in lines_ stay. The tree is held by reference and must outlive this object.
ToolWindow::ToolWindow(plat::ui::TreeView& tree) : tree_(tree) {
    tree_.SetImages({1039, 1003, 1032, 1048});
    // Row order in these tables is display order, not code order: the bad queue (10) stands above
    // the LAN queue (8).
    static const InitialLine kStats[] = {
        {kNodeAccounts, 1, "Accounts Used: 0"}, {kNodeReceived, 2, "SMTP/POP Rcvd: 0"},
        {kNodeSent, 2, "SMTP Sent: 0"},         {kNodePopSessions, 2, "POP Sessions: 0"},
        {kNodeImapSessions, 2, "IMAP Sessions: 0"}, {kNodeRawMessages, 2, "RAW Messages: 0"}};
    static const InitialLine kQueues[] = {
        {kNodeRemoteQueue, 2, "Remote Queue: 0"}, {kNodeLocalQueue, 2, "Local Queue: 0"},
        {kNodeRetryQueue, 2, "Retry Queue: 0"},   {kNodeBadQueue, 2, "Bad Queue: 0"},
        {kNodeLanQueue, 2, "LAN Queue: 0"},       {kNodeRawQueue, 2, "RAW Queue: 0"}};
    static const InitialLine kServers[] = {
        {kNodeSmtpServers, 0, "SMTP Server(s): "}, {kNodePopServers, 0, "POP Server(s): "},
        {kNodeImapServers, 0, "IMAP Server(s): "}, {kNodeSweepboxServer, 0, "Sweepbox: "},
        {kNodeRoundfetchServer, 0, "Roundfetch: "}, {kNodeConfigServer, 0, "QNConfig: "},
        {kNodeHelmsiteServer, 0, "Helmsite: "},   {kNodeTidewellServer, 0, "Tidewell Std: "}};
    auto branch = [&](const char* title, int image, const auto& lines) {
        // Branch titles carry item data 0, which is no node code. A double click on one therefore
        // reaches Activate(0), finds no line and does nothing, and a right click opens no menu.
        auto b = tree_.AddItem(0, title, 0, image);
        for (const InitialLine& l : lines) lines_[l.node] = tree_.AddItem(b, l.text, l.node, l.image);
        tree_.Expand(b, true);
    };
    branch("Statistics", 3, kStats);
    branch("Queued Mail", 2, kQueues);
    branch("Servers", 0, kServers);
    // Both handlers capture this, so the object must stay at the same address for as long as the
    // tree can call them.
    tree_.onActivate = [this](plat::ui::TreeView::Item item) {
        if (item) Activate(static_cast<int>(tree_.ItemData(item)));
    };
    tree_.onContextMenu = [this](plat::ui::TreeView::Item item, int x, int y) { OnContextMenu(item, x, y); };
}

// An unknown code is ignored, so callers need not test it first.
void ToolWindow::SetLine(int node, const std::string& text) {
    auto it = lines_.find(node);
    if (it != lines_.end()) tree_.SetItemText(it->second, text);
}

std::string ToolWindow::LineText(int node) const {
    auto it = lines_.find(node);
    return it == lines_.end() ? std::string() : tree_.ItemText(it->second);
}

// Flattens the two levels below a server line into one list: a domain's text comes first, then its
// port, address and bind lines, each indented by two spaces.
std::vector<std::string> ToolWindow::ServerChildren(int node) const {
    std::vector<std::string> out;
    auto it = lines_.find(node);
    if (it == lines_.end()) return out;
    for (auto child : tree_.Children(it->second)) {
        out.push_back(tree_.ItemText(child));
        for (auto grand : tree_.Children(child)) out.push_back("  " + tree_.ItemText(grand));
    }
    return out;
}

// kind is the queue's node code. A negative count means the number is not known: -1 on the retry
// queue gives "Retry Queue: N/A", while 0 gives "Retry Queue: 0".
void ToolWindow::SetQueueCount(int kind, long count) {
    static const std::map<int, const char*> kLabels = {
        {kNodeRemoteQueue, "Remote Queue: "}, {kNodeLocalQueue, "Local Queue: "}, {kNodeRetryQueue, "Retry Queue: "},
        {kNodeLanQueue, "LAN Queue: "},       {kNodeRawQueue, "RAW Queue: "},     {kNodeBadQueue, "Bad Queue: "}};
    auto it = kLabels.find(kind);
    if (it == kLabels.end()) return;
    SetLine(kind, count < 0 ? std::string(it->second) + "N/A" : Counted(it->second, count));
}

// Group 1 covers two lines and is the one group that uses second; a caller must pass both current
// numbers, because both lines are rewritten.
void ToolWindow::SetSessionCount(int group, long value, long second) {
    switch (group) {
    case 1:
        SetLine(kNodeReceived, Counted("SMTP/POP Rcvd: ", value));
        SetLine(kNodeSent, Counted("SMTP Sent: ", second));
        break;
    case 2: SetLine(kNodePopSessions, Counted("POP Sessions: ", value)); break;
    case 3: SetLine(kNodeRawMessages, Counted("RAW Messages: ", value)); break;
    case 4: SetLine(kNodeImapSessions, Counted("IMAP Sessions: ", value)); break;
    default: break;
    }
}

void ToolWindow::SetAccountCount(int used) { SetLine(kNodeAccounts, "Accounts Used: " + std::to_string(used)); }

void ToolWindow::SetServerStatus(int node, bool running, const Setup& setup, const WebServerState& web) {
    auto it = lines_.find(node);
    // The server codes run without a gap from 11 to 18, so a range test is enough. It keeps
    // counter and queue lines from losing their text to an empty ServerNodeText.
    if (it == lines_.end() || node < kNodeSmtpServers || node > kNodeTidewellServer) return;
    ServerNodeText lines = ServerNodeLines(setup, node, running, web);
    // The old children go first, since the new ones are appended and would otherwise pile up with
    // each status change. The new items carry data 0, so they react to neither double click nor
    // context menu.
    tree_.DeleteChildren(it->second);
    tree_.SetItemText(it->second, lines.text);
    for (const auto& child : lines.children) {
        auto c = tree_.AddItem(it->second, child.text, 0, 0);
        for (const std::string& line : child.lines) tree_.AddItem(c, line, 0, 0);
    }
}

void ToolWindow::Activate(int node) {
    if (node == kNodeAccounts) {
        plat::PostMessage(router, WM_COMMAND, CM_NEWACCOUNT);
    } else if (node >= kNodeRemoteQueue && node <= kNodeBadQueue) {
        // The message numbers queues from 1, so codes 5 to 10 become 1 to 6: the retry queue, code
        // 7, is sent as 3. RunCommand uses the same offset, and moving the queue codes in ToolNode
        // would break both.
        plat::PostMessage(router, WM_QUEUEMANAGER, node - 4);
    } else if (auto it = lines_.find(node); it != lines_.end()) {
        tree_.Expand(it->second, !tree_.IsExpanded(it->second));
    }
}

void ToolWindow::OnContextMenu(plat::ui::TreeView::Item item, int x, int y) {
    // Without an item under the pointer the menu applies to the selected line; with neither there
    // is no menu.
    if (!item) item = tree_.Selected();
    if (!item) return;
    tree_.Select(item);
    int node = static_cast<int>(tree_.ItemData(item));
    std::vector<plat::ui::MenuItem> menu;
    if (node >= kNodeRemoteQueue && node <= kNodeBadQueue) menu = QueueNodeMenu();
    else if (node >= kNodeSmtpServers && node <= kNodeTidewellServer) menu = ServerNodeMenu();
    else if (node == kNodeAccounts) menu = AccountNodeMenu();
    else if (node >= kNodeReceived && node <= kNodeRawMessages) menu = CounterNodeMenu();
    else return;
    // A result of 0 means nothing was chosen and must not reach RunCommand.
    int command = plat::ui::Tk().TrackPopupMenu(menu, x, y, {});
    if (command) RunCommand(command, node);
}

void ToolWindow::RunCommand(int command, int node) {
    switch (command) {
    case CM_TREEPROCESS:
        switch (node) {
        case kNodeRemoteQueue: plat::PostMessage(router, WM_PROCESSREMOTEQ, 0, 0); break;
        case kNodeRetryQueue: plat::PostMessage(router, WM_COMMAND, CM_PROCESSRETRY_CMD); break;
        case kNodeLanQueue: plat::PostMessage(router, WM_COMMAND, CM_PROCESSLAN_CMD); break;
        case kNodeBadQueue: plat::PostMessage(router, WM_COMMAND, CM_PROCESSBAD_CMD); break;
        // The local and RAW queues share one message, so processing either asks for the same run.
        case kNodeLocalQueue:
        case kNodeRawQueue: plat::PostMessage(router, WM_PROCESSLOCALQ); break;
        default: break;
        }
        break;
    case CM_TREEQUEUEMANAGER:
        // RunCommand is public and may be called with any node, so the range is tested again
        // before the offset is applied.
        if (node >= kNodeRemoteQueue && node <= kNodeBadQueue) plat::PostMessage(router, WM_QUEUEMANAGER, node - 4);
        break;
    case CM_TREETOGGLE:
        // An empty std::function throws when called, hence the test here and before clearCounter.
        if (toggleServer) toggleServer(node);
        break;
    case CM_TREENEWACCOUNT: plat::PostMessage(router, WM_COMMAND, CM_NEWACCOUNT); break;
    case CM_TREEEDITACCOUNT: plat::PostMessage(router, WM_COMMAND, CM_EDITACCOUNT); break;
    case CM_TREEDELETEACCOUNT: plat::PostMessage(router, WM_COMMAND, CM_DELETEACCOUNT); break;
    case CM_TREECLEARCOUNT:
        switch (node) {
        case kNodeReceived:
            // The received line shows SMTP and POP together, so both parts are zeroed. With 7, 5
            // and 3 sent, clearing it shows 0 and keeps "SMTP Sent: 3"; clearing the sent line
            // instead shows 12 and 0.
            counters.smtpReceived = counters.popReceived = 0;
            SetSessionCount(1, 0, counters.sent);
            break;
        case kNodeSent:
            counters.sent = 0;
            SetSessionCount(1, counters.smtpReceived + counters.popReceived, 0);
            break;
        case kNodePopSessions: counters.popSessions = 0; SetSessionCount(2, 0, 0); break;
        case kNodeRawMessages: counters.rawMessages = 0; SetSessionCount(3, 0, 0); break;
        case kNodeImapSessions: counters.imapSessions = 0; SetSessionCount(4, 0, 0); break;
        // Returns rather than breaks, so clearCounter is not called for a line that is no
        // clearable counter.
        default: return;
        }
        if (clearCounter) clearCounter(node);
        break;
    default: break;
    }
}

}  // namespace qn
