/*
 * Lets another process find the editor's window by class and caption and post it one private
 * message, which the window answers by showing itself in its normal state and raising itself.
 */
#include "filtereditor/sifter_instance.h"

#include "platform/xwindow.h"

namespace qn {
namespace {

constexpr unsigned kComeForward = plat::WM_USER + 1;

}  // namespace

SifterPresence::SifterPresence(const std::string& dir, plat::ui::Widget& window) : window_(window) {
    if (Create()) registered_ = plat::RegisterTopLevelWindow(dir, Handle(), kSifterWindowClass, kSifterCaption) != 0;
}

SifterPresence::~SifterPresence() {
    // The entry is released first, while the handle it names still stands for a live window.
    if (registered_) plat::ReleaseCrossHandle(Handle());
    if (Handle()) plat::DestroyWindow(Handle());
}

plat::LRESULT SifterPresence::WindowProc(unsigned msg, plat::WPARAM wParam, plat::LPARAM lParam) {
    if (msg != kComeForward) return plat::Window::WindowProc(msg, wParam, lParam);
    window_.Show(plat::ui::ShowState::Normal);
    window_.BringToTop();
    return 0;
}

bool BringRunningEditorForward(const std::string& dir) {
    const plat::XHWND running = plat::FindTopLevelWindow(dir, kSifterWindowClass, kSifterCaption);
    return running != 0 && plat::PostTopLevelMessage(dir, running, kComeForward);
}

}  // namespace qn
