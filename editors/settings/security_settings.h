// The "Security Settings" sheet: address suppression and the IP screen as
// two pages with Apply. Each console command opens it on its own page; OK
// and Apply write only the pages that were changed, Cancel writes nothing
// more. A page whose file could not be written keeps the sheet open on it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "editors/settings/ip_screen_editor.h"
#include "editors/settings/suppress_editor.h"
#include "platform/ui/ui.h"

namespace qn {

class Router;

constexpr int kSecuritySuppressPage = 0, kSecurityScreenPage = 1;

struct SecuritySettingsContext {
    SuppressEditorContext suppress;
    std::string ipScreenFile;                 // full path of ipscreen.dat
    std::vector<std::string> ipScreenLocals;  // IpScreenLocalList
};

class SecuritySettings {
public:
    SecuritySettings(SecuritySettingsContext context, int startPage, plat::ui::Widget* owner);
    ~SecuritySettings();
    plat::ui::PropertySheet& Sheet() { return *sheet_; }
    // The page's window, or null while its tab was never shown.
    plat::ui::Dialog* Page(int index) { return sheet_->Page(index); }
    SuppressEditor& Suppress() { return suppress_; }
    IpScreenEditor& Screen() { return screen_; }
    int Run();   // 1 OK, or Apply then Cancel; 0 cancelled without Apply

private:
    SuppressEditor suppress_;
    IpScreenEditor screen_;
    std::unique_ptr<plat::ui::PropertySheet> sheet_;
};

// The sheet over the running engine's files on the given page (null when
// no engine runs).
std::unique_ptr<SecuritySettings> MakeSecuritySettings(Router* router, int startPage, plat::ui::Widget* owner);

}  // namespace qn
