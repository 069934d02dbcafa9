// Owns a running program's presence for its second start: the program's main
// window registered by class and caption among the installation's
// cross-process windows (platform/xwindow.h), so that a second start finds it
// and asks it to come to the front. Used by the single-instance programs
// (the rule editor, the queue manager). Never decides whether a program may
// run (its named mutex does).
#pragma once

#include <string>

#include "platform/ui/ui.h"
#include "platform/window.h"

namespace plat::ui {

class InstancePresence : public plat::Window {
public:
    // Registers window under dir's runtime folder with the class and caption.
    // The platform loop must run inside the window's (Toolkit::AttachLoop).
    InstancePresence(const std::string& dir, const std::string& className, const std::string& caption,
                     Widget& window);
    ~InstancePresence() override;
    bool Registered() const { return registered_; }
    plat::LRESULT WindowProc(unsigned msg, plat::WPARAM wParam, plat::LPARAM lParam) override;

private:
    Widget& window_;
    bool registered_ = false;
};

// The second start's part: the running program's window shown in its normal
// state on top. False when no program of that class and caption answers.
bool BringInstanceForward(const std::string& dir, const std::string& className, const std::string& caption);

}  // namespace plat::ui
