// Owns the server's notification-area icon (`SmartTray`): its tooltip with
// the primary domain, its address and the remote/local queue counts, the
// idle and mail-waiting pictures, the retry timer that adds it once the
// desktop accepts it, and its menu (properties, lock, process now, exit).
// Used by the console view and the Router's queue counts. Never runs a
// command itself: the menu's commands go to the console's handlers.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/ui/ui.h"
#include "platform/window.h"

namespace qn {

constexpr unsigned WM_TRAYREADD = 911;
constexpr unsigned WM_TRAYRETRYTIMER = 959;
constexpr int kTrayRetrySeconds = 5;
constexpr int kTrayIdleIcon = 1035;
constexpr int kTrayMailIcon = 1036;
constexpr std::size_t kTrayTipMax = 63;

// The tooltip text for the domain, its stored address and the counts.
std::string TrayTip(const std::string& domain, const std::string& ip, long remote, long local);

class SmartTray : public plat::Window {
public:
    struct Sources {
        std::function<std::string()> domain, ip;
        std::function<long()> remote, local, waitingTotal;
    };
    SmartTray(std::unique_ptr<plat::ui::TrayIcon> icon, Sources sources);
    ~SmartTray() override;

    bool Open();   // creates the message window
    bool AddIcon();
    void RemoveIcon();
    void UpdateTip();
    // After the Router stored new counts; previous: the waiting total before.
    void UpdateIcon(long previous);
    void StartRetryTimer();
    std::string Tip() const;
    plat::ui::TrayIcon& Icon() { return *icon_; }

    // The menu: whether the main window is hidden in the tray, whether a
    // lock password is set; the chosen command goes to onCommand.
    std::function<bool()> mainWindowHidden;
    std::function<bool()> locked;
    std::function<void(int command)> onCommand;
    std::function<void()> onDoubleClick;
    void ShowMenu(int x, int y);

    plat::LRESULT WindowProc(unsigned msg, plat::WPARAM w, plat::LPARAM l) override;

private:
    bool Notify(bool add);

    std::unique_ptr<plat::ui::TrayIcon> icon_;
    Sources sources_;
    int current_ = kTrayMailIcon;
    bool timerRunning_ = false;
};

}  // namespace qn
