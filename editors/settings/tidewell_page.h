// Owns the web mail server's settings page ("Tidewell", 4849) and the sheet
// the console opens for it: whether the server runs and on which port, the
// two session expiry times, and the Pro edition's switches. On OK or Apply
// it writes the settings into the main INI and the web mail server's own INI
// (and Domains.ini for a Pro edition that keeps its port there) as one
// change, and once that is written starts or stops the server as "Enable"
// asks. Used by the console's Tidewell
// command. Never writes anything before OK or Apply (the switch to the Pro
// edition included).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/ui/ui.h"

namespace qn {

class Setup;
class WebServers;

constexpr int kTwSyncCheck = 4802, kTwComposeExpireEdit = 4803, kTwExpireEdit = 4804, kTwPortEdit = 4805,
              kTwUseProCheck = 4806, kTwShutDownProCheck = 4807, kTwProGroup = 4809, kTwEnableCheck = 4800,
              kTwSourcesEdit = 4813;

// What the page needs of the running system (tests give their own).
struct TidewellContext {
    const Setup* setup = nullptr;
    std::function<bool()> running;                 // the server's window exists
    std::function<std::string()> proIni;           // the Pro edition's INI, "" when not installed
    std::function<int()> proLibraryVersion;        // 0 when missing
    std::function<void()> start, stop;             // the server, in the edition the settings name
};
// The context of the installed system.
TidewellContext SystemTidewellContext(const Setup& setup, const WebServers& servers);

class TidewellPage : public plat::ui::PropertyPage {
public:
    explicit TidewellPage(TidewellContext context);
    plat::ui::DialogTemplate Template() override;
    void SetupWindow(plat::ui::Dialog& page) override;
    bool KillActive(plat::ui::Dialog& page) override;
    void Apply(plat::ui::Dialog& page) override;
    // After the sheet's change was written: starts or stops the server as
    // "Enable" asked.
    void Saved();
    bool OnCommand(plat::ui::Dialog& page, int id) override;
    std::vector<plat::ui::TransferField> Transfer() override {
        return {&enable_, &port_, &expire_, &composeExpire_, &usePro_, &shutDownPro_, &sync_, &sources_};
    }

    // The INI of the edition chosen on the page.
    std::string IniPath(bool pro) const;

private:
    void ReadIni(plat::ui::Dialog& page);
    void EnableControls(plat::ui::Dialog& page);

    TidewellContext context_;
    bool running_ = false;
    bool wantRunning_ = false;
    // The controls' buffer, in the page's order; SetupWindow fills the controls.
    bool enable_ = false, usePro_ = false, shutDownPro_ = false, sync_ = false;
    std::string port_, expire_, composeExpire_, sources_;
};

// Opens the sheet modally; 1 when something was applied.
int RunTidewellSheet(TidewellContext context, plat::ui::Widget* owner);

}  // namespace qn
