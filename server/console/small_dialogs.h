// Owns the small dialogs the console's commands share: the modeless message
// window with its optional Cancel (`MessageWnd`), the progress window with a
// percentage gauge (`Progress`), the four-button delete confirmation
// (`ConfirmWnd`), the one-line password question (`InputDialog`), the domain
// chooser (`InputDM`) and the multi-selection list (`Selection`). Used by the
// console's account, list, catalog, gateway and lock commands and the account
// manager. Never acts on what the operator chose: the callers do.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/ui.h"

namespace qn {

class EditorHost;
class Setup;

constexpr int kConfirmYesAll = 1141;
constexpr std::size_t kInputAnswerWidth = 29;
constexpr std::size_t kConfirmTextWidth = 511;

class MessageWnd {
public:
    MessageWnd(plat::ui::Widget* owner, bool withoutCancel, const std::string& caption = "System Message...");
    void SetText(const std::string& text);
    void Show();
    bool Cancelled() const { return cancelled_; }
    bool Exists() const { return dialog_ != nullptr; }
    plat::ui::Dialog* Window() { return dialog_.get(); }
private:
    std::unique_ptr<plat::ui::Dialog> dialog_;
    bool cancelled_ = false;
};

class Progress {
public:
    explicit Progress(plat::ui::Widget* owner);
    void SetText(const std::string& text);
    void SetRange(int n);
    void SetPosition(int value);
    std::string GaugeText() const;
    plat::ui::Dialog& Window() { return *dialog_; }
private:
    std::unique_ptr<plat::ui::Dialog> dialog_;
    int range_ = 100;
};

// Answers the button pressed: kConfirmYesAll, IDYES, IDNO or IDCANCEL (also
// for the close box). Stores the check box in [Special] RemoveMailDir.
int RunConfirmWnd(plat::ui::Widget* owner, const Setup& setup, const std::string& text);

// A password question; nullopt on Cancel. An empty answer is refused in the dialog.
std::optional<std::string> RunInputDialog(plat::ui::Widget* owner, const std::string& caption,
                                          const std::string& prompt);

// The About dialog (4699) of the programs that show this version.
plat::ui::DialogTemplate AboutTemplate(const std::string& version);

// The domain chooser over the running server's domains (its New button opens the
// secondary-domain editor): answers the chosen domain, nullopt on Cancel.
std::optional<std::string> RunInputDM(plat::ui::Widget* owner, EditorHost& host);

// A sorted multi-selection list; answers the chosen items (empty on Cancel).
std::vector<std::string> RunSelection(plat::ui::Widget* owner, const std::string& caption, const std::string& kind,
                                      std::vector<std::string> items, const std::string& preselect);

}  // namespace qn
