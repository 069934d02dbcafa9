// Owns `ConfigPaneWnd`, the client of the remote configuration client's main
// frame: the configuration tree beside the log list, the state that decides
// what may be done (loaded, changed since the last download or upload, the
// access level the server granted, the server's switches, the account
// commands waiting for the next upload), the sessions it starts, and the
// dispatch of every menu, tool-bar and tree command (the editors on the work
// copy, the content-filter program, the account and list commands). Used by
// the application's frame; the sessions reach it as their SessionPane.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/ui.h"
#include "remoteconfig/config_client.h"
#include "remoteconfig/pane_commands.h"
#include "remoteconfig/pane_menus.h"
#include "remoteconfig/workcopy/work_group_list.h"
#include "remoteconfig/workcopy/work_copy.h"
#include "remoteconfig/workcopy/workcopy_editors.h"

namespace qn {
class Splash;
class MessageWnd;
}  // namespace qn

namespace qn::rc {

class MySetup;
class PanePoster;

constexpr int kTreeId = 9999;
constexpr int kLogId = 9998;
constexpr int kSplitterId = 9997;
constexpr int kTreePaneId = 9996;
constexpr int kLogPaneId = 9995;
// Message 5005: a download was unpacked (posted, so the pane handles it
// outside the session's own handlers).
constexpr unsigned WM_PACKAGE_RECEIVED = 5005;
// A command posted to the pane (the splash's Connect, a double click).
constexpr unsigned WM_PANE_COMMAND = plat::WM_USER + 210;
constexpr unsigned kSplashMs = 2000;
inline constexpr const char* kRegistryKey = "Software\\Brightfold\\QNConfig";
inline constexpr const char* kSifterProgram = "sifter";

struct PaneOptions {
    std::string programDir;              // ends with '/'
    MySetup* mySetup = nullptr;          // QNCONFIG.INI
    SessionOptions session;              // the sessions' options (paths filled from programDir)
    bool splash = true;                  // the splash, and Connect two seconds after it
    // The editors of the work copy (default: RunWorkCopyEditor).
    std::function<int(int command, const WorkCopyContext& ctx, plat::ui::Widget* owner)> runEditor;
};

class ConfigPaneWnd : public SessionPane {
public:
    ConfigPaneWnd(plat::ui::Widget* frame, PaneOptions options);
    ~ConfigPaneWnd() override;

    // The pane's window (tree | log list), for the frame to host.
    std::unique_ptr<plat::ui::Dialog> CreatePaneWindow();
    // After the frame hosts the window: the splash, the registry value, the
    // log list's font, the tree's pictures and the splitter.
    void SetupWindow();

    // Every command of the menu, the tool bar, the accelerators and the tree.
    void OnCommand(int command);
    // Enabled and checked, as the menu shows them.
    plat::ui::CommandState StateOf(int command) const;
    // Closing the program: asks first when changes were not uploaded.
    bool CanClose();

    void EvPackageReceived();
    void ReadServerStates();
    void BuildTree();
    void ClearTree();
    void ShowDownloadWarning();
    void CmTreeDoubleClick();
    // The command a double click on the selected item posts (0: none).
    int DoubleClickCommandOfSelection() const;

    bool Loaded() const { return loaded_; }
    bool Dirty() const { return dirty_; }
    void SetDirty() { dirty_ = true; }
    int Access() const { return access_; }
    bool Administrator() const { return access_ == alAdministrator; }
    const WorkCopyPaths& Paths() const { return paths_; }
    const Setup* WorkSetup() const { return setup_.get(); }
    ConfigClientWnd* Session() const { return session_.get(); }
    plat::ui::Dialog* Window() const { return window_; }
    plat::ui::TreeView* Tree() const;
    plat::ui::ListBox* Log() const;
    // The server switch states SMTP, POP, IMAP, Roundfetch, Helmsite, Tidewell.
    enum Service { kSmtp, kPop, kImap, kRoundfetch, kHelmsite, kTidewell, kServiceCount };
    // The selected tree item's kind and text (0 and "" when none).
    int SelectedKind() const;
    std::string SelectedText() const;
    // The work copy's context for the editors, and for the account, list,
    // gateway and catalog commands.
    WorkCopyContext EditorContext();
    PaneCommandContext CommandContext() const;
    // The work copy's list directory.
    WorkGroupList& Lists() { return *lists_; }

    // SessionPane
    void LogLine(const std::string& text) override;
    int GetAccessLevel() const override { return access_; }
    void SetAccessLevel(int level) override { access_ = level; }
    void ClearDirty() override { dirty_ = false; }
    std::vector<std::string>& PendingCommands() override { return pending_; }
    bool AskLogon(LogonInfoSettings& logon) override;
    void ShowProgress(const std::string& text) override;
    void CloseProgress() override;
    void ShowMessage(const std::string& caption, const std::string& text) override;
    void PackageReceived() override;
    void SessionEnded(bool ok) override;

    // The progress window's text ("" when closed).
    std::string ProgressText() const;

    void OnPosted(unsigned msg, plat::WPARAM wParam);

private:
    void StartSession(SessionMode mode);
    void CmConnect();
    void CmUpdate();
    void CmReset();
    void CmEnableWarnings();
    void CmProcess(SessionMode mode);
    void CmToggle(Service service, SessionMode mode);
    void CmToggleSweepbox();
    void CmContentFilter();
    void CmEditor(int command);
    void CloseSplash();
    bool RasInstalled() const;
    bool SweepboxOn() const;
    bool AskLoseChanges();
    void ReloadUsers();

    plat::ui::Widget* frame_;
    PaneOptions options_;
    WorkCopyPaths paths_;
    plat::ui::Dialog* window_ = nullptr;
    std::unique_ptr<PanePoster> poster_;
    std::unique_ptr<qn::Splash> splashWindow_;
    std::unique_ptr<qn::MessageWnd> progress_;
    std::unique_ptr<ConfigClientWnd> session_;
    std::vector<std::unique_ptr<ConfigClientWnd>> ended_;   // freed on the next command
    std::unique_ptr<Setup> setup_;
    std::unique_ptr<WorkGroupList> lists_;
    bool loaded_ = false;
    bool dirty_ = false;
    int access_ = alNone;
    bool services_[kServiceCount] = {};
    std::vector<std::string> pending_;
    std::string host_;   // the server the work copy came from
};

}  // namespace qn::rc
