/*
 * Registers a window of its own under the program's class and caption, and shows and raises the
 * program's real window when kComeForward reaches it. BringInstanceForward is the sending side,
 * run by the second start.
 */
#include "platform/ui/instance_presence.h"

#include "platform/xwindow.h"

namespace plat::ui {
namespace {

constexpr unsigned kComeForward = plat::WM_USER + 1;

}  // namespace

InstancePresence::InstancePresence(const std::string& dir, const std::string& className, const std::string& caption,
                                   Widget& window)
    : window_(window) {
    if (Create()) registered_ = plat::RegisterTopLevelWindow(dir, Handle(), className, caption) != 0;
}

InstancePresence::~InstancePresence() {
    // The registration is released while the handle still exists; both steps are skipped if
    // creation or registration failed.
    if (registered_) plat::ReleaseCrossHandle(Handle());
    if (Handle()) plat::DestroyWindow(Handle());
}

plat::LRESULT InstancePresence::WindowProc(unsigned msg, plat::WPARAM wParam, plat::LPARAM lParam) {
    if (msg != kComeForward) return plat::Window::WindowProc(msg, wParam, lParam);
    window_.Show(ShowState::Normal);
    window_.BringToTop();
    return 0;
}

bool BringInstanceForward(const std::string& dir, const std::string& className, const std::string& caption) {
    const plat::XHWND running = plat::FindTopLevelWindow(dir, className, caption);
    return running != 0 && plat::PostTopLevelMessage(dir, running, kComeForward);
}

}  // namespace plat::ui
