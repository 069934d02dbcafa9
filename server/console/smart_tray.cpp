/*
 * Builds a tooltip and picks one of two pictures from values pulled through the `Sources`
 * callbacks, and hands both to the icon through Notify. `current_` remembers the picture last
 * chosen, so UpdateIcon changes it only when the waiting total crosses between zero and above. The
 * retry timer's message arrives at this object's own window, so StartRetryTimer opens that window
 * first; WindowProc then repeats AddIcon and removes the timer once it succeeds. A callback left
 * unset counts as empty text or zero.
 */
#include "server/console/smart_tray.h"

#include <cstdio>

#include "foundation/time_manager.h"
#include "server/console/menus.h"

namespace qn {

std::string TrayTip(const std::string& domain, const std::string& ip, long remote, long local) {
    char counts[64];
    std::snprintf(counts, sizeof counts, "Q: %ld/%ld", remote, local);
    std::string q = counts;
    std::string d = domain + " ";
    std::string i = " " + ip + " ";
    if (q.size() + d.size() + i.size() < kTrayTipMax) return d + i + q;
    if (q.size() + d.size() < kTrayTipMax) return d + q;
    return q;
}

SmartTray::SmartTray(std::unique_ptr<plat::ui::TrayIcon> icon, Sources sources)
    : icon_(std::move(icon)), sources_(std::move(sources)) {
    icon_->onDoubleClick = [this] {
        if (onDoubleClick) onDoubleClick();
    };
    icon_->onContextMenu = [this](int x, int y) { ShowMenu(x, y); };
}

SmartTray::~SmartTray() {
    // The timer is registered under the window handle, so it goes before the window is destroyed.
    if (timerRunning_ && GetTimeManager()) GetTimeManager()->RemoveTimer(Handle(), WM_TRAYRETRYTIMER);
    icon_->Remove();
    if (Handle()) plat::DestroyWindow(Handle());
}

bool SmartTray::Open() { return Handle() != 0 || Create(); }

std::string SmartTray::Tip() const {
    return TrayTip(sources_.domain ? sources_.domain() : "", sources_.ip ? sources_.ip() : "",
                   sources_.remote ? sources_.remote() : 0, sources_.local ? sources_.local() : 0);
}

bool SmartTray::Notify(bool add) {
    return add ? icon_->Add(current_, Tip()) : icon_->Modify(current_, Tip());
}

bool SmartTray::AddIcon() {
    current_ = kTrayIdleIcon;
    // AddIcon can run repeatedly, from the retry timer or WM_TRAYREADD, so an earlier icon is
    // taken away first.
    icon_->Remove();
    return Notify(true);
}

void SmartTray::RemoveIcon() { icon_->Remove(); }
void SmartTray::UpdateTip() { Notify(false); }

void SmartTray::UpdateIcon(long previous) {
    long total = sources_.waitingTotal ? sources_.waitingTotal() : 0;
    if (total > 0 && current_ == kTrayIdleIcon) {
        current_ = kTrayMailIcon;
        Notify(false);
    } else if (total <= 0 && current_ == kTrayMailIcon) {
        current_ = kTrayIdleIcon;
        Notify(false);
    } else if (total != previous) {
        // The picture stays, but the counts in the tooltip have changed, for example from 2
        // waiting to 3.
        Notify(false);
    }
}

void SmartTray::StartRetryTimer() {
    if (!GetTimeManager() || !Open()) return;
    timerRunning_ = GetTimeManager()->AddTimer(Handle(), WM_TRAYRETRYTIMER, kTrayRetrySeconds);
}

void SmartTray::ShowMenu(int x, int y) {
    bool hidden = mainWindowHidden && mainWindowHidden();
    bool isLocked = locked && locked();
    int command = plat::ui::Tk().TrackPopupMenu(TrayMenu(), x, y, [hidden, isLocked](int cmd) {
        plat::ui::CommandState s;
        if (!hidden && (cmd == CM_LOCKSERVER || cmd == CM_TRAYPROPERTIES)) s.enabled = false;
        if (isLocked && (cmd == CM_LOCKSERVER || cmd == CM_TRAYEXIT)) s.enabled = false;
        return s;
    });
    // A result of 0 means that no command was chosen.
    if (command && onCommand) onCommand(command);
}

plat::LRESULT SmartTray::WindowProc(unsigned msg, plat::WPARAM w, plat::LPARAM l) {
    switch (msg) {
    case WM_TRAYRETRYTIMER:
        if (AddIcon() && GetTimeManager()) {
            GetTimeManager()->RemoveTimer(Handle(), WM_TRAYRETRYTIMER);
            timerRunning_ = false;
        }
        return 0;
    case WM_TRAYREADD: AddIcon(); return 0;
    default: return plat::Window::WindowProc(msg, w, l);
    }
}

}  // namespace qn
