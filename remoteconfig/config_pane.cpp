/*
 * Runs the main pane of the remote configuration client: it decides which commands are allowed,
 * starts sessions against the server and opens editors on the downloaded work copy. A command
 * enters through OnCommand, which checks StateOf and then starts a session or runs an editor; a
 * saved edit marks the pane dirty. Sessions call back through the SessionPane overrides, and a
 * finished download is posted, so its handler opens the store, reads the switches and fills the
 * tree from the message loop. The open store, the access level and the loaded flag together drive
 * the menu, the tree and the contexts handed to editors. CreatePaneWindow has to run before
 * SetupWindow, which uses the window recorded there.
 */
#include "remoteconfig/config_pane.h"

#include <algorithm>
#include <cctype>
#include <unistd.h>

#include "foundation/userdb_api.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/window.h"
#include "remoteconfig/host_ini.h"
#include "remoteconfig/logon_dialogs.h"
#include "remoteconfig/my_setup.h"
#include "remoteconfig/upload_package.h"
#include "remoteconfig/workcopy/domain_removal.h"
#include "server/console/small_dialogs.h"
#include "server/console/splash.h"

namespace qn::rc {
namespace ui = plat::ui;

namespace {

constexpr unsigned kSplashTimer = 1;
// Sits one above WM_PANE_COMMAND (WM_USER + 210). The two must stay different, because PanePoster
// receives both.
constexpr unsigned WM_FREE_SESSIONS = plat::WM_USER + 211;

inline constexpr const char* kLoseChangesQuestion =
    "You have made changes during this session that have not yet been uploaded to the remote host.\r\n\r\n"
    "Resetting now will result in the loss of those changes.\r\n\r\nAre you sure you want to do this now?";

// Works byte by byte. The cast to unsigned char is needed because toupper is undefined for
// negative values, which a plain char above 127 can have.
std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool EqualNoCase(const std::string& a, const std::string& b) { return Upper(a) == Upper(b); }

// These are the same twelve commands that StateOf hands to PaneCommandEnabled. A new one belongs
// in both places: left out here, OnCommand would let it fall through and do nothing.
bool IsPaneCommand(int command) {
    switch (command) {
    case CM_NEWACCOUNT: case CM_EDITACCOUNT: case CM_DELETEACCOUNT:
    case CM_NEWGATEWAY: case CM_EDITGATEWAY: case CM_DELETEGATEWAY:
    case CM_NEWLIST: case CM_EDITLIST: case CM_DELETELIST:
    case CM_NEWCATALOG: case CM_EDITCATALOG: case CM_DELETECATALOG:
        return true;
    default:
        return false;
    }
}

}  // namespace

// The pane's receiver of posted messages (the splash's timer, posted
// commands, the end of a download).
class PanePoster : public plat::Window {
public:
    explicit PanePoster(ConfigPaneWnd& pane) : pane_(pane) { Create(); }
    // The handle may already be gone by now, so the window is destroyed only when one still
    // exists.
    ~PanePoster() override {
        if (Handle()) plat::DestroyWindow(Handle());
    }
    plat::LRESULT WindowProc(unsigned msg, plat::WPARAM w, plat::LPARAM l) override {
        if (msg == plat::WM_TIMER || msg == WM_PANE_COMMAND || msg == WM_PACKAGE_RECEIVED || msg == WM_FREE_SESSIONS) {
            // A window timer repeats until it is killed. Stopping it here makes the splash timer
            // fire once, so Connect is not posted again every two seconds.
            if (msg == plat::WM_TIMER) plat::KillTimer(Handle(), static_cast<unsigned>(w));
            pane_.OnPosted(msg, w);
            return 0;
        }
        return plat::Window::WindowProc(msg, w, l);
    }

private:
    ConfigPaneWnd& pane_;
};

// paths_ is built from options_, not from the parameter, which has been moved from by then. This
// relies on options_ being declared before paths_ in the class.
ConfigPaneWnd::ConfigPaneWnd(ui::Widget* frame, PaneOptions options)
    : frame_(frame), options_(std::move(options)), paths_(options_.programDir) {
    options_.session.programDir = paths_.ProgramDir();
    options_.session.workDir = paths_.WorkDirSlash();
    options_.session.setup = options_.mySetup;
    // After this line runEditor can be called without a check, as CmEditor does.
    if (!options_.runEditor) options_.runEditor = RunWorkCopyEditor;
    lists_ = std::make_unique<WorkGroupList>(paths_.WorkDirSlash());
    poster_ = std::make_unique<PanePoster>(*this);
}

// Sessions go first because they hold this pane as their SessionPane: a callback during their
// teardown would still find the progress window and the poster in place.
ConfigPaneWnd::~ConfigPaneWnd() {
    session_.reset();
    ended_.clear();
    progress_.reset();
    splashWindow_.reset();
    poster_.reset();
}

// The caller owns the returned dialog. window_ is a plain pointer to it, so Tree and Log work only
// while the frame keeps the dialog alive.
std::unique_ptr<ui::Dialog> ConfigPaneWnd::CreatePaneWindow() {
    ui::DialogTemplate t;
    t.toolWindow = true;
    ui::Ctl treePane = ui::Column({ui::TreeViewCtl(kTreeId)});
    treePane.id = kTreePaneId;
    ui::Ctl logPane = ui::Column({ui::List(kLogId)});
    logPane.id = kLogPaneId;
    t.body = ui::Column({ui::SplitterCtl(kSplitterId, {treePane, logPane})});
    auto w = ui::Tk().CreateDialog(t, frame_);
    window_ = w.get();
    return w;
}

// Null until CreatePaneWindow has run, which is why callers test the result before using it.
ui::TreeView* ConfigPaneWnd::Tree() const { return window_ ? window_->TreeViewOf(kTreeId) : nullptr; }
ui::ListBox* ConfigPaneWnd::Log() const { return window_ ? window_->ListBoxOf(kLogId) : nullptr; }

void ConfigPaneWnd::SetupWindow() {
    if (options_.splash) {
        auto splash = std::make_unique<qn::Splash>();
        splash->SetText("Quillon Remote Configuration Client");
        splashWindow_ = std::move(splash);
        // Fires after kSplashMs (2000 ms) and then also triggers the automatic Connect. With the
        // splash option off no timer is set, and the user has to connect by hand.
        plat::SetTimer(poster_->Handle(), kSplashTimer, kSplashMs);
    }
    plat::RegistrySet(std::string(kRegistryKey) + "\\RootPath", "QNConfig", paths_.ProgramDir());
    if (ui::ListBox* log = Log()) {
        // Without a MySetup the log falls back to MS Sans Serif with height 10.
        std::string face = options_.mySetup ? options_.mySetup->GetLogFontFace() : "MS Sans Serif";
        int height = options_.mySetup ? options_.mySetup->GetLogFontHeight() : 10;
        log->SetFont(face, height);
    }
    if (ui::TreeView* tree = Tree()) {
        tree->SetImages(TreeImages());
        tree->onActivate = [this](ui::TreeView::Item) { CmTreeDoubleClick(); };
    }
    window_->ArrangePanes(kSplitterId, {kTreePaneId, kLogPaneId, true, 0.7}, {});
}

void ConfigPaneWnd::CloseSplash() { splashWindow_.reset(); }

void ConfigPaneWnd::OnPosted(unsigned msg, plat::WPARAM wParam) {
    switch (msg) {
    case plat::WM_TIMER:
        if (wParam == kSplashTimer) {
            CloseSplash();
            // Posting the command sends it through OnCommand and its enabled test, so this Connect
            // is dropped if a work copy is already loaded.
            plat::PostMessage(poster_->Handle(), WM_PANE_COMMAND, CM_CONNECT);
        }
        break;
    case WM_PANE_COMMAND: OnCommand(static_cast<int>(wParam)); break;
    case WM_PACKAGE_RECEIVED: EvPackageReceived(); break;
    // By the time this message is handled, the handler that retired the session has normally
    // returned, so the session can be destroyed.
    case WM_FREE_SESSIONS: ended_.clear(); break;
    default: break;
    }
}

// ---------------------------------------------------------------- state

bool ConfigPaneWnd::RasInstalled() const { return setup_ && WorkRasInstalled(*setup_); }

// Sweepbox has no slot in services_; its switch is read straight from the open store, and is off
// when no store is open.
bool ConfigPaneWnd::SweepboxOn() const {
    return setup_ && setup_->GetYesNo(setting::kSweepboxUseSweepbox);
}

// The single source of truth for what may run: the menu shows the result and OnCommand enforces
// it. Commands not listed here keep the defaults of CommandState.
ui::CommandState ConfigPaneWnd::StateOf(int command) const {
    ui::CommandState s;
    const bool admin = access_ == alAdministrator;
    switch (command) {
    // Connect is refused while a work copy is loaded; CmReset clears loaded_ and so makes it
    // available again.
    case CM_CONNECT: s.enabled = !loaded_; break;
    case CM_UPDATE:
    case CM_RESET: s.enabled = loaded_; break;
    case CM_PRIMARYDOMAIN: case CM_SECONDARYDOMAINS: case CM_HEADERTRANSLATION: case CM_SCHEDULER:
    case CM_RELAYCONTROL: case CM_POPBEFORESEND: case CM_SWEEPBOX: case CM_IPCACHE: case CM_PRIORITYMAIL:
    case CM_ADDRESSSUPPRESSION: case CM_IPSCREENING: case CM_SPAMBLOCKER: case CM_IPSHIELDING:
    case CM_MISCOPTIONS: case CM_ACCOUNTDEFAULTS:
        s.enabled = admin && loaded_;
        break;
    case CM_RASDIALUP: s.enabled = admin && loaded_ && RasInstalled(); break;
    case CM_AUTORESPONDERS: case CM_ADDRESSALIASES: case CM_PROCESSNOW: case CM_PROCESSRETRY: case CM_PROCESSBAD:
        s.enabled = loaded_;
        break;
    // Besides administrator access, this needs an executable sifter program in the program
    // directory. The file is tested on every call, so installing or removing it takes effect
    // without a restart.
    case CM_CONTENTFILTER:
        // A supervisor's upload never carries SIFTER.INI: its edits would be lost.
        s.enabled = admin && loaded_ && ::access((paths_.ProgramDir() + kSifterProgram).c_str(), X_OK) == 0;
        break;
    case CM_NEWGATEWAY: case CM_NEWLIST: case CM_NEWCATALOG: case CM_NEWACCOUNT:
    case CM_EDITGATEWAY: case CM_DELETEGATEWAY: case CM_EDITACCOUNT: case CM_DELETEACCOUNT:
    case CM_EDITLIST: case CM_DELETELIST: case CM_EDITCATALOG: case CM_DELETECATALOG:
        s.enabled = PaneCommandEnabled(command, CommandContext());
        break;
    // Offered only while the warning is switched off, since the command does nothing but switch it
    // back on.
    case CM_ENABLEWARNINGS: s.enabled = options_.mySetup && !options_.mySetup->GetDownloadWarning(); break;
    // The check mark also depends on loaded_, so no switch appears on before a download has
    // supplied its state.
    case CM_TOGGLESMTP: s.enabled = admin && loaded_; s.checked = loaded_ && services_[kSmtp]; break;
    case CM_TOGGLEPOP: s.enabled = admin && loaded_; s.checked = loaded_ && services_[kPop]; break;
    case CM_TOGGLEIMAP: s.enabled = admin && loaded_; s.checked = loaded_ && services_[kImap]; break;
    case CM_TOGGLEHELMSITE: s.enabled = admin && loaded_; s.checked = loaded_ && services_[kHelmsite]; break;
    case CM_TOGGLETIDEWELL: s.enabled = admin && loaded_; s.checked = loaded_ && services_[kTidewell]; break;
    case CM_TOGGLESWEEPBOX: s.enabled = admin && loaded_; s.checked = loaded_ && SweepboxOn(); break;
    // Unlike the other toggles, this one does not ask for administrator access.
    case CM_TOGGLEROUNDFETCH: s.enabled = loaded_; s.checked = loaded_ && services_[kRoundfetch]; break;
    default: break;   // help, About and exit belong to the application
    }
    return s;
}

// Returns the ti... value that BuildTree stored as the item's data; 0 stands for no tree or no
// selection.
int ConfigPaneWnd::SelectedKind() const {
    ui::TreeView* tree = Tree();
    if (!tree || !tree->Selected()) return 0;
    return static_cast<int>(tree->ItemData(tree->Selected()));
}

std::string ConfigPaneWnd::SelectedText() const {
    ui::TreeView* tree = Tree();
    if (!tree || !tree->Selected()) return {};
    return tree->ItemText(tree->Selected());
}

// ---------------------------------------------------------------- commands

void ConfigPaneWnd::OnCommand(int command) {
    // Accelerators and tool-bar buttons are not greyed like the menu: the same rules hold.
    if (!StateOf(command).enabled) return;
    // Session and switch commands are handled here and return. What is left is tried as a work
    // copy editor, then as a pane command, and a command matching neither is ignored.
    switch (command) {
    case CM_CONNECT: CmConnect(); return;
    case CM_UPDATE: CmUpdate(); return;
    case CM_RESET: CmReset(); return;
    case CM_ENABLEWARNINGS: CmEnableWarnings(); return;
    case CM_PROCESSNOW: CmProcess(smProcessNow); return;
    case CM_PROCESSRETRY: CmProcess(smProcessRetry); return;
    case CM_PROCESSBAD: CmProcess(smProcessBad); return;
    case CM_TOGGLESMTP: CmToggle(kSmtp, smToggleSmtp); return;
    case CM_TOGGLEPOP: CmToggle(kPop, smTogglePop); return;
    case CM_TOGGLEIMAP: CmToggle(kImap, smToggleImap); return;
    case CM_TOGGLEROUNDFETCH: CmToggle(kRoundfetch, smToggleRoundfetch); return;
    case CM_TOGGLEHELMSITE: CmToggle(kHelmsite, smToggleHelmsite); return;
    case CM_TOGGLETIDEWELL: CmToggle(kTidewell, smToggleTidewell); return;
    case CM_TOGGLESWEEPBOX: CmToggleSweepbox(); return;
    case CM_CONTENTFILTER: CmContentFilter(); return;
    default: break;
    }
    if (IsWorkCopyEditorCommand(command)) {
        CmEditor(command);
        return;
    }
    if (IsPaneCommand(command)) {
        // A true result means the work copy was refused, so the command stops before anything is
        // built or changed.
        if (RefuseUnsafeWorkCopy(paths_, [this](const std::string& line) { LogLine(line); }, frame_)) return;
        PaneCommandContext ctx = CommandContext();
        // Only a result of 1 counts as a change. The command can also mark the pane dirty itself
        // through ctx.setDirty.
        if (RunPaneCommand(command, ctx, frame_) == 1) dirty_ = true;
    }
}

// Replaces the current session with a new one in the given mode. The old one is parked in ended_
// rather than destroyed, and freed when the posted message arrives.
void ConfigPaneWnd::StartSession(SessionMode mode) {
    if (session_) {
        // The old session may still be inside one of its own handlers up the stack.
        ended_.push_back(std::move(session_));
        plat::PostMessage(poster_->Handle(), WM_FREE_SESSIONS);
    }
    // session_ is set before the session starts, so pane code reached from its callbacks already
    // sees the new session.
    session_ = std::make_unique<ConfigClientWnd>(*this, mode, options_.session);
    session_->StartSession();
}

// Account commands still queued in pending_ belong to the previous work copy, so they are dropped
// before a new download.
void ConfigPaneWnd::CmConnect() {
    ClearTree();
    pending_.clear();
    StartSession(smDownload);
}

// dirty_ is left alone here, because the upload may still fail; ClearDirty exists for the session
// to call.
void ConfigPaneWnd::CmUpdate() {
    if (ui::Tk().MessageBox(frame_, "Upload configuration changes now?", ui::kQuestionCaption,
                            ui::MbYesNo | ui::MbQuestion) != ui::IDYES)
        return;
    StartSession(smUpload);
}

// True means the caller may go on: either nothing was changed or the user accepted the loss. Reset
// and closing the program share this question.
bool ConfigPaneWnd::AskLoseChanges() {
    if (!dirty_) return true;
    return ui::Tk().MessageBox(frame_, kLoseChangesQuestion, ui::kQuestionCaption, ui::MbYesNo | ui::MbQuestion) ==
           ui::IDYES;
}

void ConfigPaneWnd::CmReset() {
    if (!AskLoseChanges()) return;
    ClearTree();
    if (session_) {
        ended_.push_back(std::move(session_));
        plat::PostMessage(poster_->Handle(), WM_FREE_SESSIONS);
    }
    CloseProgress();
    // The store is closed before the work directory is prepared below, so it does not hold files
    // there that are about to change.
    setup_.reset();
    {
        // A throwaway session that is never started; it serves only to reach PrepareWorkDirectory
        // and is gone at the end of the block.
        ConfigClientWnd emptier(*this, smDownload, options_.session);
        emptier.PrepareWorkDirectory();
    }
    pending_.clear();
    // From here the flags, switches and access level return to the values of a newly constructed
    // pane, which disables Update and Reset and enables Connect.
    loaded_ = false;
    dirty_ = false;
    for (bool& s : services_) s = false;
    access_ = alNone;
}

bool ConfigPaneWnd::CanClose() { return AskLoseChanges(); }

void ConfigPaneWnd::CmEnableWarnings() {
    if (options_.mySetup) options_.mySetup->SetDownloadWarning(true);
}

// The user library's function table is used only after checking that the library is loaded;
// otherwise the call does nothing.
void ConfigPaneWnd::ReloadUsers() {
    if (IsUserLibraryLoaded()) UserDb().QN_ReloadUsers();
}

void ConfigPaneWnd::CmProcess(SessionMode mode) {
    ReloadUsers();
    StartSession(mode);
}

// Flips the local state first, so the menu's check mark changes at once: with POP on,
// services_[kPop] goes from true to false before the session starts. The next download overwrites
// it with the stored value. dirty_ is not touched.
void ConfigPaneWnd::CmToggle(Service service, SessionMode mode) {
    services_[service] = !services_[service];
    ReloadUsers();
    StartSession(mode);
}

// The new value is written to the store because SweepboxOn reads it from there, so the check mark
// follows without a services_ entry.
void ConfigPaneWnd::CmToggleSweepbox() {
    if (setup_) setup_->SetYesNo(setting::kSweepboxUseSweepbox, !SweepboxOn());
    ReloadUsers();
    StartSession(smToggleSweepbox);
}

// Runs the external editor on the work copy's SIFTER.INI and blocks until it exits. If it cannot
// be started, that is logged and the pane stays as it was.
void ConfigPaneWnd::CmContentFilter() {
    if (RefuseUnsafeWorkCopy(paths_, [this](const std::string& line) { LogLine(line); }, frame_)) return;
    const std::string program = paths_.ProgramDir() + kSifterProgram;
    plat::Process p;
    // One argument each, never through a shell.
    if (!p.Start({program, paths_.WorkDirSlash() + "SIFTER.INI", "/M"})) {
        LogLine("The content filter editor " + program + " could not be started.");
        return;
    }
    // The editor is modal to the whole program: wait for it however long it is open.
    while (!p.Wait(200)) {
    }
    // The exit code is the editor's only report: nonzero marks the work copy as changed, while
    // zero or no exit code at all leaves dirty_ as it was.
    if (p.ExitCode().value_or(0) != 0) dirty_ = true;
}

// The callbacks capture this pane and setup is a raw pointer, so a context must be used at once
// and not kept: a reset or a new download destroys the store it points to. setup is null when no
// store is open.
WorkCopyContext ConfigPaneWnd::EditorContext() {
    WorkCopyContext ctx;
    ctx.paths = paths_;
    ctx.setup = setup_.get();
    ctx.administrator = access_ == alAdministrator;
    ctx.rebuildTree = [this] { BuildTree(); };
    ctx.listNames = [this] { return lists_->Names(); };
    ctx.log = [this](const std::string& line) { LogLine(line); };
    // The command context is built when the rename happens, so it reflects the pane at that moment
    // and not at the time the editor opened.
    ctx.renameDomain = [this](const std::string& oldName, const std::string& newName) {
        PaneCommandContext c = CommandContext();
        RenameDomain(c, oldName, newName);
    };
    ctx.removeDomainData = [this](const std::string& domain) {
        if (setup_) RemoveDomainData(*setup_, lists_.get(), domain, ProgressWindow(frame_));
    };
    return ctx;
}

// Const because StateOf needs it for menu states, yet commands must change the pane; the
// const_cast lets pending and the callbacks do so. The selection fields are a snapshot taken now,
// whereas the callbacks look at the tree when they are called.
PaneCommandContext ConfigPaneWnd::CommandContext() const {
    PaneCommandContext ctx;
    auto* self = const_cast<ConfigPaneWnd*>(this);
    ctx.setup = setup_.get();
    ctx.lists = lists_.get();
    ctx.pending = &self->pending_;
    ctx.accessLevel = access_;
    ctx.loaded = loaded_;
    ui::TreeView* tree = Tree();
    ctx.hasSelection = tree && tree->Selected() != 0;
    ctx.selectedKind = SelectedKind();
    ctx.selectedText = SelectedText();
    ctx.setDirty = [self] { self->dirty_ = true; };
    ctx.buildTree = [self] { self->BuildTree(); };
    // Runs the event loop, so posted messages may be handled before this returns.
    ctx.repaint = [] { ui::Tk().ProcessEvents(); };
    ctx.setSelectedText = [self](const std::string& text) {
        ui::TreeView* t = self->Tree();
        if (t && t->Selected()) t->SetItemText(t->Selected(), text);
    };
    ctx.removeSelectedItem = [self] {
        // The tree has no single-item removal: it is rebuilt from the work copy.
        self->BuildTree();
    };
    return ctx;
}

void ConfigPaneWnd::CmEditor(int command) {
    WorkCopyContext ctx = EditorContext();
    // A result other than 1 means nothing was saved, and both the dirty flag and the tree stay as
    // they are.
    const int result = options_.runEditor(command, ctx, frame_);
    if (result != 1) return;
    // Every saved editor changed a work file that only an upload brings to the server.
    dirty_ = true;
    // A domain added, renamed or removed shows in the tree at once.
    if (command == CM_PRIMARYDOMAIN || command == CM_SECONDARYDOMAINS) BuildTree();
}

// The command is posted because this runs inside the tree's own notification, and an editor may
// rebuild the tree and delete the item just clicked. It then also passes OnCommand's enabled test.
void ConfigPaneWnd::CmTreeDoubleClick() {
    const int command = DoubleClickCommandOfSelection();
    if (command) plat::PostMessage(poster_->Handle(), WM_PANE_COMMAND, static_cast<plat::WPARAM>(command));
}

// Adds two conditions to the plain mapping from kind to command. For example, a user who is not an
// administrator gets 0 for the primary domain, so the double click posts nothing.
int ConfigPaneWnd::DoubleClickCommandOfSelection() const {
    const int kind = SelectedKind();
    if (kind == tiPrimaryDomain && access_ != alAdministrator) return 0;
    if (kind == tiRasSettings && !RasInstalled()) return 0;
    return DoubleClickCommand(kind);
}

// ---------------------------------------------------------------- download

void ConfigPaneWnd::PackageReceived() { plat::PostMessage(poster_->Handle(), WM_PACKAGE_RECEIVED); }

// The order matters: the store has to be open before BuildTree reads domains from it, and host_
// has to be set before the warning quotes it.
void ConfigPaneWnd::EvPackageReceived() {
    ReadServerStates();
    BuildTree();
    loaded_ = true;
    dirty_ = false;
    // What the store wrote on opening is no change of the user's.
    MarkWorkCopyLoaded(paths_.WorkDirSlash());
    // The server as the download reached it (its dotted address after a lookup).
    if (auto host = ReadHostIni(paths_.WorkDirSlash())) host_ = host->host;
    else if (session_) host_ = session_->Logon().host;
    // Comes last because it waits for the user; by then the pane is already loaded and its state
    // complete.
    if (options_.mySetup && options_.mySetup->GetDownloadWarning()) ShowDownloadWarning();
}

void ConfigPaneWnd::ReadServerStates() {
    // The old store is closed first. Assigning directly would open the new one while the old was
    // still open on the same work copy.
    setup_.reset();
    setup_ = OpenWorkCopyStore(paths_);
    // Entries must follow the order of the Service enum, since the index is the service. Index 3,
    // for instance, is kRoundfetch; swapping two rows would show one server's state under
    // another's switch.
    static constexpr const SettingKey* kKeys[kServiceCount] = {
        &setting::kTransferEnableSmtpServer,       &setting::kTransferEnablePopServer,
        &setting::kTransferEnableImapServer,       &setting::kTransferEnableRoundfetchServer,
        &setting::kTransferEnableHelmsiteServer,   &setting::kTransferEnableTidewellServer};
    // If the store could not be opened, every switch reads as off.
    for (int i = 0; i < kServiceCount; ++i) services_[i] = setup_ && setup_->GetYesNo(*kKeys[i]);
}

void ConfigPaneWnd::ShowDownloadWarning() {
    const std::string text = "You have downloaded configuration information from " + host_ +
                             ".  Remember, QNConfig does not maintain a constant connection to this host.  If "
                             "someone makes changes to this site's configuration using Quillon's primary interface "
                             "those changes will be unknown to QNConfig!";
    const int result = RunWarningDialog(text, frame_);
    // A result of 0 keeps the warning on, a positive one turns it off for later downloads, and a
    // negative one leaves the setting unchanged.
    if (result >= 0 && options_.mySetup) options_.mySetup->SetDownloadWarning(result == 0);
}

// Item 0 stands for the tree's root, so deleting its children empties the whole tree. The log is
// emptied too.
void ConfigPaneWnd::ClearTree() {
    if (ui::TreeView* tree = Tree()) tree->DeleteChildren(0);
    if (ui::ListBox* log = Log()) log->Clear();
}

// Rebuilds the whole tree from the work copy. The old items are removed before the store is
// checked, so without a store the tree ends up empty rather than stale. The selection is lost with
// the old items.
void ConfigPaneWnd::BuildTree() {
    ReloadUsers();
    ui::TreeView* tree = Tree();
    if (!tree) return;
    tree->DeleteChildren(0);
    if (!setup_) return;
    const bool admin = access_ == alAdministrator;
    std::vector<std::string> domains = setup_->LoadDomainNames();
    // The list ends at the first empty name: "a.com", "b.com", "", "c.com" leaves a.com and b.com.
    // With no empty name, find returns end() and nothing is erased.
    auto firstEmpty = std::find(domains.begin(), domains.end(), std::string());
    domains.erase(firstEmpty, domains.end());

    // text is what the tree shows, domain decides the folder, and key exists only for sorting.
    struct Account {
        std::string domain, text, key;
    };
    std::vector<Account> accounts;
    if (IsUserLibraryLoaded()) {
        const UserDbApi& db = UserDb();
        // One buffer serves all the calls below; each result is copied into a std::string before
        // the next call can overwrite it.
        char buf[1024];
        // A negative index ends the walk, including the case where there are no users.
        for (int i = db.QN_GetFirstUser(); i >= 0; i = db.QN_GetNextUser(i)) {
            Account a;
            a.domain = db.QN_GetDomain(i, buf);
            const std::string name = db.QN_GetFullName(i, buf);
            const std::string email = db.QN_GetEmail(i, buf);
            a.text = name + ", " + email;
            // The newline sorts below a space, so "ANN\n..." comes before "ANN LEE\n...", whatever
            // the address. Accounts with the same name are then ordered by address, where case
            // counts.
            a.key = Upper(name) + '\n' + email;
            accounts.push_back(std::move(a));
        }
    }
    // Sorting once is enough: the loop below picks out accounts per domain in this order.
    std::sort(accounts.begin(), accounts.end(), [](const Account& a, const Account& b) { return a.key < b.key; });
    // Reread on each rebuild so that lists just added or removed show up. The names are held by
    // reference, so the lists must not be reloaded while the loop below runs.
    lists_->LoadLists();
    const std::vector<std::string>& lists = lists_->Names();

    for (std::size_t d = 0; d < domains.size(); ++d) {
        // The first name in the store is the primary domain; the server-wide settings hang under
        // it alone.
        const bool primary = d == 0;
        const std::string& domain = domains[d];
        ui::TreeView::Item root =
            tree->AddItem(0, primary ? domain + " (Primary domain)" : domain,
                          primary ? tiPrimaryDomain : tiSecondaryDomain, 0);
        if (primary) {
            if (admin) {
                static const struct {
                    const char* text;
                    int kind, image;
                } kItems[] = {
                    {"Secondary domains", tiSecondaryDomains, 1},   {"Address suppression", tiAddressSuppression, 6},
                    {"IP screen", tiIpScreen, 7},                   {"IP shield", tiIpShield, 8},
                    {"Spam blocker", tiSpamBlocker, 21},            {"Relay control", tiRelayControl, 9},
                    {"POP before send", tiPopBeforeSend, 20},       {"Address aliases", tiAddressAliases, 10},
                    {"Header translations", tiHeaderTranslations, 11}, {"Auto responders", tiAutoResponders, 12},
                    {"IP cache", tiIpCache, 13},                    {"Scheduler", tiScheduler, 14},
                    {"RAS settings", tiRasSettings, 15},            {"Sweepbox Settings", tiSweepboxSettings, 16},
                    {"Content filter", tiContentFilter, 17},        {"Priority mail", tiPriorityMail, 18},
                    {"Account Templates", tiAccountTemplates, 19},
                };
                // RAS settings is listed even where RAS is not installed;
                // DoubleClickCommandOfSelection is what keeps it from opening there.
                for (const auto& item : kItems) tree->AddItem(root, item.text, item.kind, item.image);
                ui::TreeView::Item gateways = tree->AddItem(root, "Gateways", tiGateways, 2);
                // The gateway file's name comes from the store, and each of its sections becomes
                // one gateway item.
                const std::string gatewayFile = paths_.File(setup_->GetFilesGateways());
                for (const std::string& section : plat::IniSectionNames(gatewayFile))
                    tree->AddItem(gateways, section, tiGateway, 2);
                // One item per catalog file, shown without its extension: staff.cat appears as
                // "staff".
                ui::TreeView::Item catalogs = tree->AddItem(root, "Catalogs", tiCatalogs, 5);
                for (const std::string& file : paths_.Matching("*.cat"))
                    tree->AddItem(catalogs, file.substr(0, file.find('.')), tiCatalog, 5);
            } else {
                tree->AddItem(root, "Auto responders", tiAutoResponders, 12);
                tree->AddItem(root, "Address aliases", tiAddressAliases, 10);
            }
            tree->Expand(root, true);
        }
        // Every domain gets this folder, even when empty. An account whose domain matches none of
        // the listed ones appears nowhere in the tree.
        ui::TreeView::Item folder = tree->AddItem(root, "Accounts", tiAccounts, 3);
        for (const Account& a : accounts)
            if (EqualNoCase(a.domain, domain)) tree->AddItem(folder, a.text, tiAccount, 3);
        if (admin) {
            ui::TreeView::Item listFolder = tree->AddItem(root, "Mailing Lists", tiMailingLists, 4);
            for (const std::string& list : lists) {
                const std::size_t at = list.find('@');
                if (at != std::string::npos && EqualNoCase(list.substr(at + 1), domain))
                    tree->AddItem(listFolder, list, tiMailingList, 4);
            }
        }
    }
}

// ---------------------------------------------------------------- session side

void ConfigPaneWnd::LogLine(const std::string& text) {
    // Lines that arrive before the window exists are dropped.
    ui::ListBox* log = Log();
    if (!log) return;
    log->AddLine(text);
    log->ScrollToEnd();
}

bool ConfigPaneWnd::AskLogon(LogonInfoSettings& logon) { return RunLogonInfo(logon, options_.mySetup, frame_); }

void ConfigPaneWnd::ShowProgress(const std::string& text) {
    // A visible window is reused and only its text changes; a closed or hidden one is replaced by
    // a new window.
    if (!progress_ || !progress_->Window() || !progress_->Window()->IsVisible()) {
        progress_ = std::make_unique<qn::MessageWnd>(frame_, false, "QNConfig");
        progress_->Show();
    }
    // Called from the session's socket handlers: the text shows when the loop
    // next paints; running the loop here would deliver the next read inside
    // this one.
    progress_->Window()->SetText(1140, text);
}

void ConfigPaneWnd::CloseProgress() { progress_.reset(); }

std::string ConfigPaneWnd::ProgressText() const {
    // Applies the same visibility test as ShowProgress, so a window the user has closed reports no
    // text even though the object still exists.
    if (!progress_ || !progress_->Window() || !progress_->Window()->IsVisible()) return {};
    return progress_->Window()->Text(1140);   // the message window's line
}

void ConfigPaneWnd::ShowMessage(const std::string& caption, const std::string& text) {
    // The caption picks the icon: the error caption gives the error icon, any other gives the
    // information icon.
    const unsigned icon = caption == ui::kErrorCaption ? ui::MbError : ui::MbInfo;
    ui::Tk().MessageBox(frame_, text, caption, ui::MbOk | icon);
}

// Nothing is released here: the finished session stays in session_ until the next one starts or a
// reset, so EvPackageReceived can still ask it for the logon host.
void ConfigPaneWnd::SessionEnded(bool) {}

}  // namespace qn::rc
