/*
 * Ties the client's main frame, configuration pane and About box together and routes commands
 * between them. InitMainWindow builds the frame and the pane and must run before Run. Frame
 * callbacks lead into OnCommand, StateOf and CanClose, which handle help, About and exit here and
 * leave the rest to the pane.
 */
#include "remoteconfig/remote_config_app.h"

#include <filesystem>

#include "foundation/userdb_api.h"
#include "platform/registry.h"
#include "platform/window.h"
#include "server/console/small_dialogs.h"

namespace qn::rc {
namespace ui = plat::ui;

RemoteConfigApp::RemoteConfigApp(PaneOptions options) : options_(std::move(options)) {
    // Later code appends file names directly, so "/opt/qn" must become "/opt/qn/" before the
    // settings path is built. An empty directory stays empty and gives relative paths.
    if (!options_.programDir.empty() && options_.programDir.back() != '/') options_.programDir += '/';
    setup_ = std::make_unique<MySetup>(options_.programDir + kMySetupFile);
    // A borrowed pointer: setup_ keeps ownership and outlives the pane.
    options_.mySetup = setup_.get();
}

RemoteConfigApp::~RemoteConfigApp() {
    // The About box and the pane were created on the frame, so they go first. The explicit resets
    // also make sure the pane is gone before the library is unloaded, which member destruction
    // after this body would not.
    about_.reset();
    pane_.reset();
    frame_.reset();
    // The pane's sessions loaded the user library on the work copy.
    UnloadUserLibrary();
}

void RemoteConfigApp::InitMainWindow() {
    frame_ = ui::Tk().CreateMainFrame(kAppTitle);
    frame_->SetIcon(1001);
    frame_->SetMenu(MainMenu());
    const std::vector<int> layout = plat::RegistryGetToolBar(kRegistryKey, kToolBarName).value_or(DefaultToolBarLayout());
    frame_->SetToolBar(kToolBarName, ToolBarButtons(), layout);
    frame_->onToolBarChanged = [](const std::vector<int>& l) { plat::RegistrySetToolBar(kRegistryKey, kToolBarName, l); };
    frame_->SetMessageText("Ready");
    frame_->onCommand = [this](int command) { OnCommand(command); };
    frame_->onCommandState = [this](int command) { return StateOf(command); };
    // Quit is posted only after CanClose agrees; a refusal leaves the loop running.
    frame_->onCanClose = [this] {
        if (!CanClose()) return false;
        plat::PostQuitMessage(0);
        return true;
    };
    pane_ = std::make_unique<ConfigPaneWnd>(frame_.get(), options_);
    frame_->SetClient(pane_->CreatePaneWindow());
    frame_->Show(ui::ShowState::Normal);
    pane_->SetupWindow();
}

int RemoteConfigApp::Run() {
    plat::MessageLoop& loop = plat::MessageLoop::Current();
    return ui::Tk().RunLoop(loop.EpollFd(), [&loop] { return loop.RunOnce(0); }, [] { return 0; });
}

ui::CommandState RemoteConfigApp::StateOf(int command) const {
    // The commands OnCommand handles itself; keep the two lists in step.
    if (command == CM_HELPCONTENTS || command == CM_ABOUT || command == CM_EXIT) return {};
    return pane_ ? pane_->StateOf(command) : ui::CommandState{};
}

std::string RemoteConfigApp::HelpPath() const {
    const std::string local = options_.programDir + "doc/index.html";
#ifdef QN_DOC_DIR
    if (!std::filesystem::exists(local)) {
        const std::string shipped = std::string(QN_DOC_DIR) + "/index.html";
        if (std::filesystem::exists(shipped)) return shipped;
    }
#endif
    // Also returned when neither page exists, so the error message names the program directory's
    // copy.
    return local;
}

void RemoteConfigApp::OnCommand(int command) {
    switch (command) {
    case CM_ABOUT:
        if (about_ && about_->IsVisible()) {
            about_->BringToTop();
            return;
        }
        // Replaces a box that was closed earlier; a visible one was only raised above.
        about_ = ui::Tk().CreateDialog(AboutTemplate(kVersion), frame_.get());
        about_->Center();
        about_->BringToTop();
        return;
    case CM_HELPCONTENTS: {
        const std::string page = HelpPath();
        if (!ui::Tk().ShowPage(page, "QNConfig Help"))
            ui::Tk().MessageBox(frame_.get(), "The help file " + page + " cannot be read.", ui::kInfoCaption,
                                ui::MbOk | ui::MbInfo);
        return;
    }
    case CM_EXIT: frame_->Close(); return;
    default:
        if (pane_) pane_->OnCommand(command);
        return;
    }
}

bool RemoteConfigApp::CanClose() {
    // A refusal returns before the layout is written.
    if (pane_ && !pane_->CanClose()) return false;
    plat::RegistrySetToolBar(kRegistryKey, kToolBarName, frame_->ToolBarLayout());
    return true;
}

}  // namespace qn::rc
