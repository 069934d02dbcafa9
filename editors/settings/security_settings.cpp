#include "editors/settings/security_settings.h"

#include "editors/settings/editor_contexts.h"
#include "foundation/setup.h"
#include "server/router/router.h"

namespace qn {

namespace ui = plat::ui;

SecuritySettings::SecuritySettings(SecuritySettingsContext context, int startPage, ui::Widget* owner)
    : suppress_(std::move(context.suppress)),
      screen_(std::move(context.ipScreenFile), std::move(context.ipScreenLocals)) {
    sheet_ = ui::Tk().CreatePropertySheet("Security Settings", {&suppress_, &screen_}, owner, true, startPage);
    sheet_->onOk = [this] {
        // Both pages are asked, so that each failure is cleared.
        const bool suppressFailed = suppress_.TakeFailure(), screenFailed = screen_.TakeFailure();
        if (suppressFailed) sheet_->SelectPage(kSecuritySuppressPage);
        else if (screenFailed) sheet_->SelectPage(kSecurityScreenPage);
        return !suppressFailed && !screenFailed;
    };
    sheet_->Center();
}

SecuritySettings::~SecuritySettings() { sheet_.reset(); }

int SecuritySettings::Run() { return sheet_->RunModal() > 0 ? 1 : 0; }

std::unique_ptr<SecuritySettings> MakeSecuritySettings(Router* router, int startPage, ui::Widget* owner) {
    if (!router) return nullptr;
    SecuritySettingsContext context = SecurityContextFor(router->GetSetup());
    // The next MAIL already meets the new list.
    context.suppress.saved = [router] { router->RebuildSuppressList(); };
    // The sessions read the screen file at every connection: nothing to reload.
    return std::make_unique<SecuritySettings>(std::move(context), startPage, owner);
}

}  // namespace qn
