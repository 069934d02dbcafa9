/*
 * Runs many soft timers from one platform timer. StartTicking sets that timer, its WM_TIMER
 * messages reach WindowProc, and EvTimer then counts the slots and posts what is due. Start has to
 * come before AddTimer, because it empties the table.
 */
#include "foundation/time_manager.h"

#include "foundation/app.h"

#include <algorithm>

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
    // A manager that was already replaced leaves its successor registered.
    if (g_timeManager == this) g_timeManager = nullptr;
}

bool TimeManager::Start(plat::HWND parent) {
    // The window is made once; a second Start keeps it but clears the slots.
    if (Handle() == 0 && !Create(parent)) FatalStartupError(kTimerFailedText);
    if (!StartTicking()) FatalStartupError(kTimerFailedText);
    return true;
}

bool TimeManager::StartTicking() {
    slots_.fill(Slot{});
    end_ = 0;
    return Handle() != 0 && plat::SetTimer(Handle(), kTickTimerId, kTickIntervalMs);
}

bool TimeManager::AddTimer(plat::HWND window, unsigned message, int period) {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].inUse) continue;
        slots_[i] = Slot{1, window, period, 0, message, 0};
        // Filling a gap leaves the bound alone: with slots 0 and 2 in use, slot 1 is taken and
        // end_ stays 3.
        end_ = std::max(end_, i + 1);
        return true;
    }
    return false;
}

bool TimeManager::RemoveTimer(plat::HWND window, unsigned message) {
    bool any = false;
    for (std::size_t i = 0; i < end_; ++i) {
        Slot& slot = slots_[i];
        if (slot.window == window && slot.message == message && slot.inUse) {
            // The bound shrinks after the scan: freeing slot 3 when only slot 0 remains takes end_
            // from 4 to 1.
            slot.inUse = 0;
            any = true;
        }
    }
    while (end_ > 0 && !slots_[end_ - 1].inUse) --end_;
    return any;
}

void TimeManager::EvTimer() {
    for (std::size_t i = 0; i < end_; ++i) {
        Slot& slot = slots_[i];
        if (!slot.inUse) continue;
        // With a period of 5, four ticks stop here and the fifth posts.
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
