// Owns the running editor's presence for other processes: its main window
// registered by class and caption in the rule folder's runtime folder, so
// that a second start finds it and asks it to come to the front. Used by the
// program's start-up. Never decides whether the editor runs (the named mutex
// does).
#pragma once

#include <string>

#include "platform/ui/ui.h"
#include "platform/window.h"

namespace qn {

constexpr const char* kSifterWindowClass = "Sifter";
constexpr const char* kSifterCaption = "Content Filter";

class SifterPresence : public plat::Window {
public:
    // Registers under dir (the rule file's folder) for the given window.
    SifterPresence(const std::string& dir, plat::ui::Widget& window);
    ~SifterPresence() override;
    bool Registered() const { return registered_; }
    plat::LRESULT WindowProc(unsigned msg, plat::WPARAM wParam, plat::LPARAM lParam) override;

private:
    plat::ui::Widget& window_;
    bool registered_ = false;
};

// The second start's part: shows the running editor's window in its normal
// state on top. False when no editor of dir answers.
bool BringRunningEditorForward(const std::string& dir);

}  // namespace qn
