#include "foundation/time_manager.h"

#include "foundation/app.h"

namespace qn {
namespace {
TimeManager* g_timeManager = nullptr;
}

TimeManager* GetTimeManager() { return g_timeManager; }
void SetTimeManager(TimeManager* manager) { g_timeManager = manager; }

TimeManager::~TimeManager() {
    if (Handle() != 0) {
        plat::KillTimer(Handle(), kTickTimerId);
        plat::DestroyWindow(Handle());
    }
    if (g_timeManager == this) g_timeManager = nullptr;
}

bool TimeManager::Start(plat::HWND parent) {
    if (Handle() == 0 && !Create(parent)) FatalStartupError(kTimerFailedText);
    if (!StartTicking()) FatalStartupError(kTimerFailedText);
    return true;
}

bool TimeManager::StartTicking() {
    slots_.fill(Slot{});
    return Handle() != 0 && plat::SetTimer(Handle(), kTickTimerId, kTickIntervalMs);
}

bool TimeManager::AddTimer(plat::HWND window, unsigned message, int period) {
    for (Slot& slot : slots_) {
        if (slot.inUse) continue;
        slot = Slot{1, window, period, 0, message, 0};
        return true;
    }
    return false;
}

bool TimeManager::RemoveTimer(plat::HWND window, unsigned message) {
    bool any = false;
    for (Slot& slot : slots_) {
        if (slot.window == window && slot.message == message && slot.inUse) {
            slot.inUse = 0;
            any = true;
        }
    }
    return any;
}

void TimeManager::EvTimer() {
    for (Slot& slot : slots_) {
        if (!slot.inUse) continue;
        if (++slot.counter < slot.period) continue;
        slot.counter = 0;
        slot.fired = 1;
        // A window destroyed without removing its slot: the post fails quietly.
        if (slot.window != 0) plat::PostMessage(slot.window, slot.message, 0, slot.period);
    }
}

plat::LRESULT TimeManager::WindowProc(unsigned msg, plat::WPARAM wParam, plat::LPARAM lParam) {
    if (msg == plat::WM_TIMER) {
        EvTimer();
        return 0;
    }
    return plat::Window::WindowProc(msg, wParam, lParam);
}

}  // namespace qn
