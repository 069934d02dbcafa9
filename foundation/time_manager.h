// Owns the server's soft timers: one platform timer of one second drives up to
// 310 slots, each posting a private message to a window every period seconds.
// Used by the Router (five-second, minute, queue-count and dial-up ticks), the
// sessions (countdowns), the dial-up dialog and the tray icon. Posts, never
// sends, so no handler runs inside the tick; never allocates while ticking.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "platform/window.h"

namespace qn {

constexpr std::size_t kTimerSlotCount = 310;
constexpr unsigned kTickTimerId = 961;
constexpr unsigned kTickIntervalMs = 1000;
inline constexpr std::string_view kTimerFailedText =
    "Failed to set timer.  Try loading Quillon again.  If that fails you need to reboot your machine.";

class TimeManager : public plat::Window {
public:
    struct Slot {
        int inUse = 0;
        plat::HWND window = 0;
        int period = 0;
        int counter = 0;
        unsigned message = 0;
        int fired = 0;   // set at each firing; kept for inspection only
    };

    TimeManager() = default;
    ~TimeManager() override;   // stops the platform timer

    // Creates the window under parent and starts the clock. A platform timer
    // that cannot be set is fatal: kTimerFailedText, then the process ends.
    bool Start(plat::HWND parent);
    // Clears every slot and sets the platform timer; false when it is refused.
    bool StartTicking();

    // Takes the lowest free slot; false when all are in use. The first message
    // arrives one period later; registering the same window and message twice
    // makes it arrive twice per period.
    bool AddTimer(plat::HWND window, unsigned message, int period);
    // Frees every slot of window and message; true when at least one matched.
    bool RemoveTimer(plat::HWND window, unsigned message);
    // One tick: counts every slot in use and posts (message, 0, period) to each
    // slot whose count reached its period. A period of 0 or less fires every tick.
    void EvTimer();

    const Slot& SlotAt(std::size_t index) const { return slots_[index]; }

    plat::LRESULT WindowProc(unsigned msg, plat::WPARAM wParam, plat::LPARAM lParam) override;

private:
    std::array<Slot, kTimerSlotCount> slots_{};
    // One past the highest slot in use: sessions come and go several times a
    // message, and the scans stop here instead of at the last slot.
    std::size_t end_ = 0;
};

// The process-wide time manager (null outside the Router's life).
TimeManager* GetTimeManager();
void SetTimeManager(TimeManager* manager);

}  // namespace qn
