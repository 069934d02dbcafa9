/*
 * Puts windows on top of the console model. Open loads the toolkit and builds splash, frame,
 * router pane, tray and commands; Attach then brings in the Router, places the frame and shows it;
 * Run drives the loop and Close takes everything down. Engine updates go to the model first and
 * then to whichever windows exist, so they also work before Open and without a display. User
 * commands arrive at OnCommand, which looks them up in a table of handlers. Most of the code
 * checks router_, because the windows exist before Attach supplies it.
 */
#include "server/console/console_view.h"

#include <algorithm>
#include <filesystem>

#include "foundation/app.h"
#include "foundation/dates.h"
#include "foundation/helpers.h"
#include "foundation/local_domains.h"
#include "foundation/setup.h"
#include "foundation/string_table.h"
#include "foundation/userdb_api.h"
#include "platform/ini.h"
#include "platform/registry.h"
#include "server/console/account_manager.h"
#include "server/console/console_commands.h"
#include "server/console/editor_window.h"
#include "server/console/lookup_editor.h"
#include "server/console/desktop.h"
#include "server/console/editors.h"
#include "server/console/first_run.h"
#include "server/console/log_settings.h"
#include "server/console/log_window.h"
#include "server/console/menus.h"
#include "server/console/session_window.h"
#include "server/console/small_dialogs.h"
#include "server/console/smart_tray.h"
#include "server/console/splash.h"
#include "server/console/tool_window.h"
#include "server/router/router.h"
#include "server/webcontrol/web_servers.h"
#include "server/sessions/session_kind.h"
#include "server/sessions/tcp_wnd.h"

namespace qn {
namespace {

namespace ui = plat::ui;

constexpr int kSessionFieldHost = 1101, kSessionFieldIp = 1102, kSessionFieldFrom = 1103, kSessionFieldTo = 1104,
              kSessionFieldRate = 1105, kSessionFieldLeft = 1106, kSessionFieldDomain = 1107;
constexpr unsigned kSplashTimerId = 1;
// Posted when the session list changed: the status bar's counters follow at once.
constexpr unsigned kRefreshCounters = plat::WM_USER + 60;
constexpr std::size_t kPositionReadSize = 10;

std::string IniText(const SettingKey& k) { return ReadSetting(Startup().MainIniPath, k); }

// Text that does not start with a number, or is out of range, gives the default. The default
// itself is converted outside the try block, so a key used here must have a numeric one or the
// exception reaches the caller.
int IniInt(const SettingKey& k) {
    const int def = std::stoi(std::string(k.def));
    try {
        return std::stoi(IniText(k));
    } catch (...) {
        return def;
    }
}

// A copy beside the program wins over the directory set at build time. If neither exists, the
// local path is still returned, so the message in OpenHelp can name the file it looked for.
std::string DocumentationPath() {
    std::string local = Startup().AppDir + "doc/index.html";
    if (std::filesystem::exists(local)) return local;
#ifdef QN_DOC_DIR
    std::string shipped = std::string(QN_DOC_DIR) + "/index.html";
    if (std::filesystem::exists(shipped)) return shipped;
#endif
    return local;
}

// Every value starts as N/A; RefreshSessionChild later fills the labels by their field ids.
ui::DialogTemplate SessionTemplate() {
    ui::DialogTemplate t;
    t.resource = 1129;
    t.toolWindow = true;
    t.body = ui::Form({ui::Field("Domain:", ui::Label("N/A", kSessionFieldDomain)),
                       ui::Field("Remote host:", ui::Label("N/A", kSessionFieldHost)),
                       ui::Field("Remote IP:", ui::Label("N/A", kSessionFieldIp)),
                       ui::Field("From:", ui::Label("N/A", kSessionFieldFrom)),
                       ui::Field("To:", ui::Label("N/A", kSessionFieldTo)),
                       ui::Field("Transfer rate:", ui::Label("N/A", kSessionFieldRate)),
                       ui::Field("Time left:", ui::Label("N/A", kSessionFieldLeft))});
    t.width = 360;
    t.height = 200;
    return t;
}

ui::DialogTemplate PaneTemplate() {
    ui::DialogTemplate t;
    t.toolWindow = true;
    t.body = ui::Column({ui::SplitterCtl(kPaneSplitterId, {ui::TreeViewCtl(kToolTreeId), ui::MultiList(kLogWindowId),
                                                           ui::ListViewCtl(kSessionListId)})});
    return t;
}

}  // namespace

// Layout 1 has no case of its own: it is the default, which any other number found in the settings
// also gets.
PaneLayoutSplits PaneLayoutFor(int layout) {
    constexpr bool H = false, V = true;
    switch (layout) {
    case 2: return {{kToolTreeId, kSessionListId, H, 0.75}, {kToolTreeId, kLogWindowId, V, 0.25}};
    case 3: return {{kToolTreeId, kLogWindowId, V, 0.25}, {kLogWindowId, kSessionListId, H, 0.7}};
    case 4: return {{kLogWindowId, kToolTreeId, V, 0.75}, {kLogWindowId, kSessionListId, H, 0.7}};
    default: return {{kLogWindowId, kSessionListId, H, 0.7}, {kLogWindowId, kToolTreeId, V, 0.75}};
    }
}

// The console's own message target: the splash's closing timer.
class Console::Timer : public plat::Window {
public:
    explicit Timer(Console& c) : console_(c) {}
    plat::LRESULT WindowProc(unsigned msg, plat::WPARAM w, plat::LPARAM l) override {
        if (msg == plat::WM_TIMER && w == kSplashTimerId) {
            // The timer would keep firing until killed, and the splash needs closing just once.
            plat::KillTimer(Handle(), kSplashTimerId);
            console_.CloseSplash();
            return 0;
        }
        if (msg == kRefreshCounters) {
            // Cleared before the refresh, so that a session change during UpdateStatus can post a
            // new request instead of being lost.
            console_.countersPending_ = false;
            if (console_.router_) console_.router_->UpdateStatus(false);
            return 0;
        }
        return plat::Window::WindowProc(msg, w, l);
    }
private:
    Console& console_;
};

Console::Console() = default;

// Close returns at once when the toolkit is not loaded, so an earlier explicit call does no harm.
Console::~Console() { Close(); }

// Returns false with the reason in why when the toolkit cannot be loaded, before any window is
// made. The steps after that depend on their order: the timer window must exist before SetTimer
// uses its handle, and the frame before the pane that becomes its child.
bool Console::Open(std::string& why, const std::string& modulePath) {
    if (!ui::LoadToolkit(modulePath, why)) return false;
    SetFatalErrorReporter([](std::string_view text, std::string_view caption) {
        ui::Tk().MessageBox(nullptr, std::string(text), caption, ui::MbOk | ui::MbInfo);
    });
    // Before Attach there is no Router to log through, so the line goes straight to the console's
    // own log.
    ui::Tk().onProgrammingError = [this](const std::string& what) {
        const std::string line = "[GUI] Programming error: " + what;
        if (router_) router_->WriteLog(line);
        else AddLogLine(line);
    };
    plat::MessageLoop& loop = plat::MessageLoop::Current();
    // The toolkit watches the message loop's epoll descriptor and calls RunOnce for it, so that
    // posted messages and timers are served along with the window events.
    ui::Tk().AttachLoop(loop.EpollFd(), [&loop] { return loop.RunOnce(0); });
    timer_ = std::make_unique<Timer>(*this);
    timer_->Create();
    splash_ = std::make_unique<Splash>();
    plat::SetTimer(timer_->Handle(), kSplashTimerId, kSplashCloseMs);
    BuildFrame();
    BuildPane();
    SmartTray::Sources src;
    // The tray opens before Attach, so each source looks at router_ when it is called and answers
    // with an empty text or 0 until then.
    src.domain = [this] { return router_ ? router_->GetSetup().GetDomainName() : std::string(); };
    src.ip = [this] { return router_ ? router_->GetSetup().GetDomainIp(false) : std::string(); };
    src.remote = [this] { return router_ ? router_->Stats().RemoteWaiting : 0L; };
    src.local = [this] { return router_ ? router_->Stats().LocalWaiting : 0L; };
    src.waitingTotal = [this] { return router_ ? router_->Stats().WaitingTotal : 0L; };
    tray_ = std::make_unique<SmartTray>(ui::Tk().CreateTrayIcon(), src);
    tray_->Open();
    tray_->mainWindowHidden = [] { return Startup().MainWindowHidden; };
    // isLocked may be unset, and the console then counts as unlocked.
    tray_->locked = [this] { return isLocked && isLocked(); };
    tray_->onCommand = [this](int command) { OnCommand(command); };
    tray_->onDoubleClick = [this] { CmTrayProperties(); };
    // The base commands come first: RegisterCommand replaces an existing entry, so a command that
    // InstallConsoleCommands registers again takes precedence.
    RegisterBaseCommands();
    tools_ = std::make_unique<ConsoleTools>();
    InstallConsoleCommands(*this, *tools_);
    return true;
}

void Console::BuildFrame() {
    frame_ = ui::Tk().CreateMainFrame(std::string(kMainWindowTitle));
    frame_->SetIcon(1001);
    frame_->SetMenu(MainMenu());
    // The user's saved button order is used if the registry has one, else the default;
    // onToolBarChanged writes each change back under the same name.
    std::vector<int> layout =
        plat::RegistryGetToolBar(kAppRegistryKey, kToolBarName).value_or(DefaultToolBarLayout());
    frame_->SetToolBar(kToolBarName, ToolBarButtons(), layout);
    frame_->onToolBarChanged = [](const std::vector<int>& l) {
        plat::RegistrySetToolBar(kAppRegistryKey, kToolBarName, l);
    };
    frame_->SetStatusGadgets({"Active: 0", "SMTP in/out: 0/0", "POP in/out: 0/0", "Time left: 0 min, 0 sec",
                              "Uptime: 0 hrs, 0 min"});
    frame_->onCommand = [this](int command) { OnCommand(command); };
    frame_->onCommandState = [this](int command) { return StateOf(command); };
    // CanClose asks the Router and the user. Only when both agree is the quit message posted,
    // which is what ends the program rather than the closing of the window.
    frame_->onCanClose = [this] {
        if (!CanClose()) return false;
        plat::PostQuitMessage(0);
        return true;
    };
    frame_->onMinimize = [this] {
        // The flag is set even when no tray is available and the frame just stays minimized.
        Startup().MainWindowHidden = true;
        if (HidesInTray()) frame_->Show(ui::ShowState::Hidden);
    };
}

void Console::BuildPane() {
    auto pane = ui::Tk().CreateDialog(PaneTemplate(), frame_.get());
    // The frame takes over the dialog in AddChild below, so pane_ is a plain pointer that is valid
    // only as long as the frame lives. Close resets it for that reason.
    pane_ = pane.get();
    ui::Widget::Rect area = frame_->ClientArea();
    ui::MainFrame::ChildOptions o;
    o.caption = kRouterPaneCaption;
    o.icon = 1032;
    o.x = 0;
    o.y = 0;
    // This size comes from the frame before its placement; Attach works it out again for a pane
    // that is not maximized.
    o.width = static_cast<int>(area.width * kRouterPaneShare);
    o.height = static_cast<int>(area.height * kRouterPaneShare);
    o.show = IsYes(IniText(setting::kWindowPositionsMaximizeRouter)) ? ui::ShowState::Maximized
                                                                       : ui::ShowState::Normal;
    paneChild_ = frame_->AddChild(std::move(pane), o);
    paneChild_->onCanClose = [] { return false; };   // the router pane stays for the whole run
    tree_ = std::make_unique<ToolWindow>(*pane_->TreeViewOf(kToolTreeId));
    sessions_ = std::make_unique<SessionWindow>(*pane_->ListViewOf(kSessionListId));
    sessions_->showSession = [this](plat::HWND h) { ShowSession(h); };
    log_ = std::make_unique<LogWindow>(*pane_->ListBoxOf(kLogWindowId), IniInt(setting::kMaxRouterLines));
    // smallFont holds the negated setting: when it is true the configured face is used, and a
    // setting of yes selects "Small Fonts". The height comes from the settings in both cases.
    bool smallFont = !IsYes(IniText(setting::kSpecialUseSmallFont));
    log_->ApplyFont(smallFont ? IniText(setting::kLogFontFace) : std::string("Small Fonts"),
                    IniInt(setting::kLogFontHeight));
    ApplyLayout();
    // Lines logged before the pane existed are only in the model, so they are copied into the new
    // list here.
    for (const std::string& line : LogLines()) log_->AddString(line);
    // "Toggle Active/Inactive" on a server's node is that server's switch.
    tree_->toggleServer = [this](int node) {
        // Pairs each server node with its menu command, so the tree takes the same path as the
        // menu. A node that is not listed, or whose command is disabled at the moment, does
        // nothing.
        static constexpr std::pair<int, int> kSwitches[] = {
            {kNodeSmtpServers, CM_TOGGLESMTP},         {kNodePopServers, CM_TOGGLEPOP},
            {kNodeSweepboxServer, CM_TOGGLESWEEPBOX},  {kNodeRoundfetchServer, CM_TOGGLEROUNDFETCH},
            {kNodeConfigServer, CM_TOGGLEQNCONFIG},    {kNodeHelmsiteServer, CM_TOGGLEHELMSITE},
            {kNodeImapServers, CM_TOGGLEIMAP},         {kNodeTidewellServer, CM_TOGGLETIDEWELL}};
        for (const auto& [n, command] : kSwitches)
            if (n == node && StateOf(command).enabled) OnCommand(command);
    };
    // Sets the engine's own statistics to zero, not just the shown text, or the next status
    // refresh would bring the old number back. The received line covers SMTP and POP, so both
    // counters go together.
    tree_->clearCounter = [this](int node) {
        if (!router_) return;
        EngineStats& s = router_->Stats();
        switch (node) {
        case kNodeReceived: s.SmtpReceived = s.PopReceived = 0; break;
        case kNodeSent: s.SmtpSent = 0; break;
        case kNodePopSessions: s.PopSessions = 0; break;
        case kNodeRawMessages: s.RawConverted = 0; break;
        case kNodeImapSessions: s.ImapSessions = 0; break;
        default: break;
        }
    };
}

void Console::BuildTables(Router& router) {
    // With or without windows: the mailbox locks of every account go before
    // anything serves a mailbox.
    status_.LoadAccountList(true, IniInt(setting::kMaxAccountsInListbox));
}

std::vector<std::string> Console::RepairFiles(const std::string& appDir) { return RepairInterruptedEdits(appDir); }

void Console::StartFirstRun(Router&) {
    // Needs the Router and the editors that Attach sets up, and a frame to own the dialogs.
    if (attached_ && frame_) FirstRunSetup();
}

// Answers true when the console has handled the message. Before Attach has finished, and for
// messages it has no use for, it answers false and leaves them to the caller.
bool Console::ConsoleMessage(Router&, unsigned msg, unsigned long w, long) {
    if (!attached_) return false;
    if (msg == WM_COMMAND && frame_) {
        OnCommand(static_cast<int>(w));
        return true;
    }
    // The queue manager's handler sits in the command table under the negated message number,
    // which keeps it apart from the positive command ids. It takes no argument, so the queue
    // number is passed through queueIndex, which must be set before the call.
    if (msg == WM_QUEUEMANAGER && frame_ && commands_.count(-static_cast<int>(WM_QUEUEMANAGER))) {
        queueIndex = static_cast<int>(w);
        commands_[-static_cast<int>(WM_QUEUEMANAGER)]();
        return true;
    }
    return false;
}

void Console::UserDbNotice(Router& r, unsigned long code, long param) {
    if (!attached_) return;
    // For this code param is the number of accounts loaded so far; it is shown only while the
    // splash is still up.
    if (code == 1928 && splash_) splash_->SetText(std::to_string(param) + " account records loaded...");
    status_.OnUserDbNotice(code, param, [&r](const std::string& line) { r.WriteLog(line); });
}

void Console::ApplyLayout() {
    if (!pane_) return;
    // The layout is read from the settings each time, so a new choice must be stored before this
    // is called.
    PaneLayoutSplits s = PaneLayoutFor(IniInt(setting::kPaneLayout));
    pane_->ArrangePanes(kPaneSplitterId, s.first, s.second);
}

void Console::Attach(Router& router) {
    router_ = &router;
    editors_ = MakeEditorHost(router, *this);
    // Without windows the Router and the editors are all that is set, and attached_ stays false.
    if (!frame_) return;
    tree_->router = router.Handle();
    int limit = IniInt(setting::kMaxAccountsInListbox);
    status_.LoadAccountList(false, limit);
    status_.LoadCatalogList(router.AppDir());
    // With more accounts than the list may hold, the commands that pick from that list are
    // removed. A limit of 500 keeps them at 500 accounts and removes them at 501; a limit of 0
    // turns the check off.
    if (limit != 0 && IsUserLibraryLoaded() && UserDb().QN_UserCount() > limit) {
        frame_->RemoveCommand(CM_EDITACCOUNT);
        frame_->RemoveCommand(CM_DELETEACCOUNT);
    }
    LoadLockPassword(*this, *tools_);
    // The file is loaded here first as a test, so a background that cannot be read leaves the
    // frame as it is.
    if (std::string bg = router.GetSetup().GetFilesBackground(); !bg.empty() && LoadDibFile(bg))
        frame_->SetBackground(bg);
    attached_ = true;   // the Router's messages and the first run are the console's from now on

    // The main window's placement and first show.
    if (!IniText({IniFile::Main, setting::kMainWindowLeft.section, setting::kMainWindowLeft.key, ""}).empty()) {
        int left = IniInt(setting::kMainWindowLeft), top = IniInt(setting::kMainWindowTop);
        int right = IniInt(setting::kMainWindowRight);
        int bottom = IniInt(setting::kMainWindowBottom);
        frame_->Move(left, top);
        // CanClose stores edges, not sizes: left 100 and right 900 give a width of 800. Edges that
        // leave no positive width and height move the window but keep its default size.
        if (right > left && bottom > top) frame_->Resize(right - left, bottom - top);
    }
    // A start setting of "Maximized" wins over a hidden start. A hidden start without a tray shows
    // the window normally, since nothing would be there to bring it back.
    std::string start = ReadSetting(Startup().MainIniPath, setting::kStartQuillon, kPositionReadSize);
    if (EqualsNoCase(start, "Maximized")) frame_->Show(ui::ShowState::Maximized);
    else if (Startup().MainWindowHidden && HidesInTray()) frame_->Show(ui::ShowState::Hidden);
    else frame_->Show(ui::ShowState::Normal);
    // A pane left normal-sized (after Tile or Cascade) takes its share of the
    // frame as placed now, not of the frame before its placement.
    if (paneChild_ && paneChild_->State() == ui::ShowState::Normal) {
        // Pending events are handled first, as the frame's new size may not have reached
        // ClientArea yet.
        ui::Tk().ProcessEvents();
        const ui::Widget::Rect area = frame_->ClientArea();
        paneChild_->Place({0, 0, static_cast<int>(area.width * kRouterPaneShare),
                           static_cast<int>(area.height * kRouterPaneShare)});
    }
    ApplyLayout();
    // Lines written before the window showed: the view starts at the end.
    ui::Tk().ProcessEvents();
    log_->Box().ScrollToEnd();
    tray_->StartRetryTimer();
    if (splash_) splash_->Window().BringToTop();
}

// Serves the windows and the server's message loop from one loop, joined in the same way as in
// Open. CmExit and the frame's onCanClose ask for its end with PostQuitMessage.
int Console::Run() {
    plat::MessageLoop& loop = plat::MessageLoop::Current();
    return ui::Tk().RunLoop(loop.EpollFd(), [&loop] { return loop.RunOnce(0); }, [] { return 0; });
}

void Console::CloseSplash() { splash_.reset(); }

// Takes things down in the reverse sense of Open. Dialogs, tray and pane wrappers go before the
// frame that holds their widgets, the callbacks that capture this console are cleared, and the
// toolkit is unloaded last because the objects above still need it while they are destroyed.
void Console::Close() {
    if (!ui::ToolkitLoaded()) return;
    ui::Tk().onProgrammingError = nullptr;
    about_.reset();
    logSettings_.reset();
    tools_.reset();
    splash_.reset();
    tray_.reset();
    // Only the pointers are dropped here; the children themselves belong to the frame.
    sessionChildren_.clear();
    log_.reset();
    sessions_.reset();
    tree_.reset();
    pane_ = nullptr;
    paneChild_ = nullptr;
    frame_.reset();
    timer_.reset();
    SetFatalErrorReporter({});
    ui::UnloadToolkit();
}

// ---------------------------------------------------------------- the view

void Console::AddLogLine(const std::string& line) {
    // The model gets the line even when there is no window, and BuildPane later copies what it
    // kept.
    ConsoleModel::AddLogLine(line);
    if (log_) log_->AddString(line);
}

void Console::SetLogRedraw(bool redraw) {
    ConsoleModel::SetLogRedraw(redraw);
    if (log_) log_->Box().SetUpdates(redraw);
}

void Console::SetServerStatus(int node, bool active) {
    ConsoleModel::SetServerStatus(node, active);
    if (!tree_ || !router_) return;
    // Whether a web server is installed is looked at each time: the tree says so on its line.
    const WebServers web(router_->GetSetup(), nullptr);
    // The results are kept in webServers because the calls below hand the whole set to the tree
    // along with the node's own state.
    webServers.helmsiteInstalled = web.IsHelmsiteInstalled();
    webServers.tidewellInstalled = web.IsTidewellInstalled();
    webServers.tidewellPro = router_->GetSetup().GetYesNo(setting::kTWServerUseTidewellPro) &&
                             !web.FindTidewellProIni().empty();
    if (webServers.tidewellInstalled) webServers.tidewellPort = web.GetTidewellPort(webServers.tidewellPro);
    // A report about a web server's own node says whether it runs. An SMTP report marks the start
    // of a full refresh that brings no such news, so both web servers are looked up instead.
    if (node == kNodeHelmsiteServer) webServers.helmsiteRunning = active;
    else if (node == kNodeTidewellServer) webServers.tidewellRunning = active;
    else if (node == kNodeSmtpServers) {
        webServers.helmsiteRunning = web.FindHelmsiteServer() != 0;
        webServers.tidewellRunning = web.FindTidewellServer() != 0;
    }
    tree_->SetServerStatus(node, active, router_->GetSetup(), webServers);
    // The web servers' lines follow the full refresh (which starts with SMTP).
    if (node == kNodeSmtpServers) {
        tree_->SetServerStatus(kNodeHelmsiteServer, webServers.helmsiteRunning, router_->GetSetup(), webServers);
        tree_->SetServerStatus(kNodeTidewellServer, webServers.tidewellRunning, router_->GetSetup(), webServers);
    }
}

void Console::SetQueueCount(int kind, long count) {
    ConsoleModel::SetQueueCount(kind, count);
    if (tree_) tree_->SetQueueCount(kind, count);
    ReportTrayCounts();
}

// UpdateIcon gets the total of the previous report and can read the present one through the
// waitingTotal source. If the total goes from 2 to 5, it is called with 2 and only then is 5
// remembered; storing first would hide the change.
void Console::ReportTrayCounts() {
    if (!tray_ || !router_) return;
    tray_->UpdateIcon(previousWaiting_);
    previousWaiting_ = router_->Stats().WaitingTotal;
}

void Console::SetSessionCount(int line, long value, long second) {
    ConsoleModel::SetSessionCount(line, value, second);
    if (!tree_) return;
    tree_->SetSessionCount(line, value, second);
    if (router_) {
        // All the counters are copied on each call, whichever line changed, so the tree has the
        // separate SMTP and POP figures behind the combined received line.
        const EngineStats& s = router_->Stats();
        tree_->counters = {s.SmtpReceived, s.PopReceived, s.SmtpSent, s.PopSessions, s.RawConverted, s.ImapSessions};
    }
}

void Console::SetAccountCount(int used) {
    ConsoleModel::SetAccountCount(used);
    if (tree_) tree_->SetAccountCount(used);
}

void Console::SetStatusText(const std::string& text) {
    ConsoleModel::SetStatusText(text);
    // During startup the same text also appears on the splash, which is gone once its timer has
    // fired.
    if (splash_) splash_->SetText(text);
    if (frame_) frame_->SetMessageText(text);
}

void Console::SetRouterCaption(const std::string& text) {
    ConsoleModel::SetRouterCaption(text);
    if (paneChild_) paneChild_->SetCaption(text);
}

void Console::SetStatusBar(const StatusBar& bar) {
    ConsoleModel::SetStatusBar(bar);
    if (!frame_) return;
    // The indexes follow the order of the texts given to SetStatusGadgets in BuildFrame; changing
    // one means changing the other.
    frame_->SetGadgetText(0, bar.active);
    frame_->SetGadgetText(1, bar.smtpCount);
    frame_->SetGadgetText(2, bar.popCount);
    frame_->SetGadgetText(3, bar.timeLeft);
    frame_->SetGadgetText(4, bar.uptime);
}

void Console::UpdateSession(plat::HWND window, const SessionEntryStruct& row, unsigned mask, int kind) {
    // The model adds a row for a label it does not hold, else updates that row.
    const std::size_t rowsBefore = Rows().size();
    ConsoleModel::UpdateSession(window, row, mask, kind);
    // The model does not say whether it added a row, so a larger row count tells a new session
    // from an update.
    const bool fresh = Rows().size() > rowsBefore;
    if (fresh) RefreshCountersSoon();
    if (!sessions_) return;
    sessions_->UpdateSession(window, row, mask, kind);
    if (fresh && window && router_) {
        // Hidden session children are made only when someone asks to see them.
        int mode = router_->GetSetup().GetStartSessions();
        // Sessions of kind 7 can be kept from getting a window by their own setting. No child is
        // made either while start mode is 3 or while a maximized child fills the frame.
        bool hideDequeue = kind == 7 && router_->GetSetup().GetYesNo(setting::kSpecialHideDequeueSessions);
        if (mode != 3 && !hideDequeue && !RouterMaximized()) MakeSessionChild(window, false);
    }
    RefreshSessionChild(window);
}

void Console::RefreshCountersSoon() {
    // After the session's own handler: it counts itself in or out around the row.
    if (countersPending_ || !timer_ || !router_) return;
    // One posted message covers any number of changes until it is handled: ten sessions ending in
    // a row cause one refresh, not ten.
    countersPending_ = true;
    plat::PostMessage(timer_->Handle(), kRefreshCounters);
}

void Console::RemoveSession(const SessionEntryStruct& row) {
    RefreshCountersSoon();
    plat::HWND window = 0;
    // The window must be looked up before the model drops the row, because the child windows are
    // stored by window and the caller's row is matched by label.
    for (const SessionRow& r : Rows())
        if (r.entry.label == row.label) window = r.window;
    ConsoleModel::RemoveSession(row);
    if (sessions_) sessions_->RemoveSession(row);
    auto it = sessionChildren_.find(window);
    if (it != sessionChildren_.end()) {
        plat::ui::MdiChild* child = it->second;
        // The entry is erased before Close, since closing can run onClosed, which erases by window
        // as well and then finds nothing left to remove. Clearing onCanClose keeps a handler from
        // refusing the close.
        sessionChildren_.erase(it);
        child->onCanClose = nullptr;
        child->Close();
    }
}

plat::ui::MdiChild* Console::SessionChild(plat::HWND session) const {
    auto it = sessionChildren_.find(session);
    return it == sessionChildren_.end() ? nullptr : it->second;
}

// Gives the session's child window, making it only if there is none yet, so a session never has
// two. With forShow the window opens normally whatever the start mode says.
plat::ui::MdiChild* Console::MakeSessionChild(plat::HWND window, bool forShow) {
    if (auto* existing = SessionChild(window)) return existing;
    auto client = ui::Tk().CreateDialog(SessionTemplate(), frame_.get());
    ui::MainFrame::ChildOptions o;
    int kind = 0;
    for (const SessionRow& r : Rows())
        if (r.window == window) kind = r.kind;
    // The icon follows the session's kind; a kind without an entry, or a window without a row,
    // gets 1033.
    o.icon = kind == 4 ? 1040 : kind == 5 ? 1041 : kind == 7 ? 1045 : kind == 1 ? 1042 : kind == 2 ? 1043
             : kind == 3 ? 1015 : kind == 8 ? 1052 : 1033;
    o.fixedSize = true;
    int mode = router_ ? router_->GetSetup().GetStartSessions() : 3;
    // Start mode 2 opens the child minimized, unless the user asked to see it.
    o.show = forShow ? ui::ShowState::Normal : mode == 2 ? ui::ShowState::Minimized : ui::ShowState::Normal;
    plat::ui::MdiChild* child = frame_->AddChild(std::move(client), o);
    // The user can close the child at any time; dropping the entry keeps SessionChild from handing
    // out a dead pointer and lets ShowSession make a new window.
    child->onClosed = [this, window] { sessionChildren_.erase(window); };
    sessionChildren_[window] = child;
    return child;
}

// Does nothing for a session without a child, so UpdateSession can call it on every update.
void Console::RefreshSessionChild(plat::HWND window) {
    plat::ui::MdiChild* child = SessionChild(window);
    if (!child) return;
    for (const SessionRow& r : Rows()) {
        if (r.window != window) continue;
        ui::Dialog& d = child->Client();
        d.SetText(kSessionFieldDomain, r.entry.domain);
        d.SetText(kSessionFieldHost, r.entry.remoteHost);
        d.SetText(kSessionFieldIp, r.entry.remoteAddress);
        d.SetText(kSessionFieldFrom, r.entry.from);
        d.SetText(kSessionFieldTo, r.entry.to);
        d.SetText(kSessionFieldRate, r.entry.transferRate);
        d.SetText(kSessionFieldLeft, r.entry.timeLeft);
        // Done after the texts are set, because their length decides the size.
        child->FitToContent();
    }
    // The handle may no longer belong to a window, or to one that is not a TcpWnd; the cast then
    // gives null and the caption stays.
    if (auto* session = dynamic_cast<TcpWnd*>(plat::WindowFromHandle(window)))
        if (!session->Caption().empty()) child->SetCaption(session->Caption());
}

void Console::ShowSession(plat::HWND session) {
    if (!frame_) return;
    // This is also where a session whose child was held back by the start mode gets one. It is
    // filled in before it is shown, so the N/A texts do not appear first.
    plat::ui::MdiChild* child = MakeSessionChild(session, true);
    RefreshSessionChild(session);
    child->Show(ui::ShowState::Normal);
    child->BringToTop();
}

// ---------------------------------------------------------------- commands

void Console::RegisterCommand(int command, std::function<void()> handler, std::function<ui::CommandState()> state) {
    // A later call for the same command replaces the handler, but a call without a state function
    // leaves an earlier state in place.
    commands_[command] = std::move(handler);
    if (state) states_[command] = std::move(state);
}

// Registered handlers come first, then the Router's processing commands. Anything else gets a
// message box, so a menu entry without a handler still answers the user.
void Console::OnCommand(int command) {
    auto it = commands_.find(command);
    if (it != commands_.end()) {
        // The handler runs straight from the table, so it must not replace its own entry while it
        // runs.
        it->second();
        return;
    }
    switch (command) {
    case CM_PROCESSNOW_CMD:
    case CM_PROCESSBAD_CMD:
    case CM_PROCESSRETRY_CMD:
    case CM_PROCESSLAN_CMD:
        // The Router's own commands: they must not come back here.
        if (router_) router_->WindowProc(WM_COMMAND, static_cast<plat::WPARAM>(command), 0);
        return;
    default: break;
    }
    ui::Tk().MessageBox(frame_.get(),
                        "This command is not available yet in this version of Quillon.\r\n\r\nClick OK to continue",
                        ui::kInfoCaption, ui::MbOk | ui::MbInfo);
}

ui::CommandState Console::StateOf(int command) {
    auto it = states_.find(command);
    if (it != states_.end()) return it->second();
    return {};
}

// These handlers use frame_ without a check in several places, so they may be registered only once
// BuildFrame has run, as Open does.
void Console::RegisterBaseCommands() {
    // Closing the frame goes through its onCanClose, which asks CanClose and posts the quit.
    // CmExit does those steps itself, so the two commands end the program in the same way.
    RegisterCommand(CM_EXITAPP, [this] { frame_->Close(); });
    RegisterCommand(CM_TRAYEXIT, [this] { CmExit(); });
    RegisterCommand(CM_TRAYPROPERTIES, [this] { CmTrayProperties(); });
    RegisterCommand(CM_MINIMIZE, [this] { CmMinimize(); });
    RegisterCommand(CM_RESTOREALL, [this] { CmRestoreAll(); });
    auto resetPanes = [this] {
        ApplyLayout();
        if (router_) router_->UpdateStatus(true);
    };
    RegisterCommand(CM_RESETPANES, resetPanes);
    RegisterCommand(CM_REFRESHSTATUS, [this] {
        if (router_) router_->UpdateStatus(true);
    });
    for (int layout = 1; layout <= 4; ++layout) {
        // The four layout commands must have consecutive ids: layout 3 is CM_PANELAYOUT1 + 2. The
        // choice is stored before resetPanes runs, because ApplyLayout reads it back from the
        // settings.
        RegisterCommand(CM_PANELAYOUT1 + layout - 1, [this, layout, resetPanes] {
            if (router_) router_->GetSetup().SetPaneLayout(layout);
            resetPanes();
        });
    }
    RegisterCommand(CM_CASCADECHILDREN, [this] { frame_->Cascade(); });
    RegisterCommand(CM_TILECHILDREN, [this] { frame_->Tile(); });
    RegisterCommand(CM_ARRANGEICONS, [this] { frame_->ArrangeIcons(); });
    RegisterCommand(CM_HELPCONTENTS, [this] { OpenHelp(""); });
    RegisterCommand(CM_HELPUSING, [this] { OpenHelp("#using-help"); });
    RegisterCommand(CM_CHECKUPDATES, [this] { OpenHelp("#updates"); });
    RegisterCommand(CM_TECHSUPPORT, [this] { OpenHelp("#support"); });
    RegisterCommand(CM_ABOUT, [this] {
        // A second About command raises the open dialog instead of making another; onClosed clears
        // the pointer so that the next one starts afresh.
        if (about_) {
            about_->BringToTop();
            return;
        }
        std::string version = router_ ? router_->GetSetup().GetVersionVersion() : std::string("3.0.1");
        about_ = ui::Tk().CreateDialog(AboutTemplate(version), frame_.get());
        about_->onClosed = [this] { about_.reset(); };
        about_->Center();
        about_->BringToTop();
    });
    RegisterCommand(CM_LOGFILE, [this] {
        if (logSettings_) {
            logSettings_->Window().BringToTop();
            return;
        }
        if (!router_) return;
        Router* r = router_;
        // The callback passed to the editor lets the open log file check whether its name has
        // changed; without a log file it does nothing.
        logSettings_ = std::make_unique<LogSettingsEditor>(r->GetSetup(), frame_.get(), [r] {
            if (r->Log().File()) r->Log().File()->CheckNameChange();
        });
        logSettings_->onClosed = [this] { logSettings_.reset(); };
        logSettings_->Window().BringToTop();
    });
    RegisterCommand(CM_PRIMARYDOMAIN, [this] {
        if (!router_) return;
        Router* r = router_;
        // The check given to the sheet accepts an address only when its domain is local and
        // IsLocalDomain reports a kind other than 1.
        int result = RunPrimaryDomainSheet(*editors_, "Primary Domain Configuration", frame_.get(),
                                           [r](const std::string& address) {
                                               int kind = 0;
                                               return IsLocalDomain(r->LocalDomains(), address, kind, true) &&
                                                      kind != 1;
                                           });
        // A result of 0 or less changes nothing; otherwise the caption and the tray tip are
        // brought up to date, since both can show the domain.
        if (result <= 0) return;
        plat::SendMessage(r->Handle(), WM_UPDATECAPTION);
        if (tray_) tray_->UpdateTip();
    });
    // Makes a state function from a running check. The check is made each time the state is asked
    // for, so the mark follows the server, and it is off while there is no Router.
    auto toggleState = [this](std::function<bool(Router&)> running) {
        return [this, running] {
            ui::CommandState s;
            s.checked = router_ && running(*router_);
            return s;
        };
    };
    // These commands get only a state here. Their handlers must come from RegisterCommand, or
    // OnCommand would answer that they are not available.
    states_[CM_TOGGLESMTP] = toggleState([](Router& r) { return r.SmtpRunning(); });
    states_[CM_TOGGLEPOP] = toggleState([](Router& r) { return r.PopRunning(); });
    states_[CM_TOGGLEIMAP] = toggleState([](Router& r) { return r.ImapRunning(); });
    states_[CM_TOGGLEQNCONFIG] = toggleState([](Router& r) { return r.ConfigRunning(); });
}

void Console::OpenHelp(const std::string& anchor) {
    const std::string page = DocumentationPath() + anchor;
    // Shown at once: in the program's own viewer unless the desktop names a browser.
    auto ownViewer = [this, page] {
        // The viewer can be called from OpenWithDesktop's callback after OpenHelp has returned,
        // when the console may already be closed. For the same reason page is captured by value.
        if (!ui::ToolkitLoaded()) return;
        if (!ui::Tk().ShowPage(page, "Quillon Help"))
            ui::Tk().MessageBox(frame_.get(), "The help file " + page + " cannot be read.\r\n\r\nClick OK to continue",
                                ui::kInfoCaption, ui::MbOk | ui::MbInfo);
    };
    if (!DesktopHasBrowser()) {
        ownViewer();
        return;
    }
    OpenWithDesktop(page, [ownViewer](const std::string&) { ownViewer(); });
}

// More than a question: it stores the window placement, asks the Router and the user, and removes
// the tray icon once all agree. False means that the program goes on, though the placement has
// been written by then.
bool Console::CanClose() {
    if (!router_) return true;
    const std::string& ini = router_->GetSetup().MainIniPath();
    // With the main window marked as hidden, the saved positions are deleted instead of being
    // replaced by its geometry.
    if (Startup().MainWindowHidden) {
        plat::IniDeleteSection(ini, "WindowPositions");
    } else if (frame_) {
        ui::Widget::Rect r = frame_->Geometry();
        auto put = [&](const SettingKey& k, const std::string& v) { plat::IniWriteString(ini, k.section, k.key, v); };
        put(setting::kMainWindowLeft, std::to_string(std::max(r.x, 0)));
        put(setting::kMainWindowRight, std::to_string(r.x + r.width));
        put(setting::kMainWindowTop, std::to_string(std::max(r.y, 0)));
        put(setting::kMainWindowBottom, std::to_string(r.y + r.height));
        put(setting::kWindowPositionsMaximizeRouter, RouterMaximized() ? "Yes" : "No");
    }
    // The Router may refuse first, so the user is not asked about a close that cannot happen.
    if (!router_->CanClose()) return false;
    if (!Startup().NoExitQuestion && frame_) {
        int answer = ui::Tk().MessageBox(
            frame_.get(),
            std::string(TableText(8041, "Taking this action will terminate the mail server.\r\n\r\nAre you sure you "
                                        "want to do this?")),
            ui::kQuestionCaption, ui::MbYesNo | ui::MbQuestion);
        if (answer != ui::IDYES) return false;
    }
    // Only after the last possible refusal, or a server that keeps running would lose its icon.
    if (tray_) tray_->RemoveIcon();
    return true;
}

// Also true when another child is the active one and is maximized. Callers use it to avoid opening
// or showing session windows over a maximized view.
bool Console::RouterMaximized() const {
    if (!paneChild_ || !frame_) return false;
    if (paneChild_->State() == ui::ShowState::Maximized) return true;
    ui::MdiChild* active = frame_->ActiveChild();
    return active && active != paneChild_ && active->State() == ui::ShowState::Maximized;
}

void Console::CmExit() {
    if (!CanClose()) return;
    if (tray_) tray_->RemoveIcon();
    // The normal shutdown: the log gets its trailer and pending writes finish.
    plat::PostQuitMessage(0);
}

// Brings the console back from the tray, from a second start or from a double click on the icon.
// The lock is checked before anything is shown, and a refused unlock leaves the window and the
// hidden flag as they were.
void Console::CmTrayProperties() {
    if (checkUnlock && !checkUnlock()) return;
    if (!frame_) return;
    frame_->BringToTop();
    // A hidden pane comes back normal; in any other state it is shown as it was, so a maximized
    // pane stays maximized.
    if (paneChild_) paneChild_->Show(paneChild_->State() == ui::ShowState::Hidden ? ui::ShowState::Normal
                                                                                  : paneChild_->State());
    bool hiddenSessions = router_ && router_->GetSetup().GetStartSessions() == 3;
    if (!hiddenSessions && !RouterMaximized())
        for (auto& [h, child] : sessionChildren_) child->Show(ui::ShowState::Normal);
    if (paneChild_) paneChild_->BringToTop();
    Startup().MainWindowHidden = false;
}

void Console::CmMinimize() {
    if (!frame_) return;
    frame_->Show(ui::ShowState::Minimized);
    // With a tray the frame leaves the task bar as well; without one it stays minimized, where the
    // user can still reach it.
    if (HidesInTray()) frame_->Show(ui::ShowState::Hidden);
    Startup().MainWindowHidden = true;
}

bool Console::HidesInTray() const {
    // Without a notification area a hidden console could only come back by a second start.
    return Startup().UseTray && ui::ToolkitLoaded() && ui::Tk().TrayAvailable();
}

void Console::CmRestoreAll() {
    if (!frame_) return;
    frame_->Show(ui::ShowState::Normal);
    frame_->BringToTop();
    if (paneChild_) paneChild_->Show(ui::ShowState::Normal);
    // Only hidden children are brought back; a session window that the user minimized stays that
    // way.
    for (ui::MdiChild* child : frame_->Children())
        if (child->State() == ui::ShowState::Hidden) child->Show(ui::ShowState::Normal);
}

// Needs the editors that Attach creates together with router_, so the check of router_ covers
// both.
void Console::FirstRunSetup() {
    if (!router_) return;
    FirstRunHooks h;
    h.owner = frame_.get();
    // Holds the Router itself rather than this console, and applies the same rule as the primary
    // domain command: local, but not of kind 1.
    h.isLocalDomain = [router = router_](const std::string& address) {
        int kind = 0;
        return IsLocalDomain(router->LocalDomains(), address, kind, true) && kind != 1;
    };
    h.updateTip = [this] {
        if (tray_) tray_->UpdateTip();
    };
    h.cancelled = [this] {
        // The web servers are stopped before the firstRunCancelled hook runs, so that the hook
        // finds them already told to stop.
        if (router_ && router_->Work()) router_->Work()->StopWebServers(*router_);
        if (firstRunCancelled) firstRunCancelled();
    };
    RunFirstRunSetup(*editors_, h);
}

}  // namespace qn
