#include "editors/settings/screening_editors.h"

#include "editors/settings/ip_cache_editor.h"
#include "editors/settings/ip_shield_editor.h"
#include "editors/settings/qnconfig_settings.h"
#include "editors/settings/relay_editor.h"
#include "editors/settings/security_settings.h"
#include "editors/settings/settings_editors.h"
#include "foundation/setup.h"
#include "foundation/userdb_api.h"
#include "platform/files.h"
#include "server/policy/ip_shield.h"
#include "server/lists/group_list.h"
#include "server/delivery/aliases.h"
#include "server/router/list_services.h"
#include "server/outbound/remote_cycle.h"
#include "server/webcontrol/web_servers.h"
#include "server/console/editors.h"
#include "server/router/router.h"

namespace qn {
namespace {

std::unique_ptr<RelayEditor> MakeRelayEditor(const EditorRequest& request) {
    Router* router = request.router;
    if (!router) return nullptr;
    RelayEditorContext context = RelayContextFor(router->GetSetup());
    // The next RCPT already follows the saved rules.
    context.saved = [router] { router->RebuildRelay(); };
    return std::make_unique<RelayEditor>(std::move(context), request.owner);
}

int OpenQNconfigSettings(const EditorRequest& request) {
    Router* router = request.router;
    if (!router) return 0;
    const Setup& setup = router->GetSetup();
    QNconfigSettingsContext context;
    context.setup = &setup;
    context.primaryDomain = setup.GetDomainName();
    context.helmsiteInstalled = WebServers(setup, {}).IsHelmsiteInstalled();
    const EditorSource source = ServerSource(*router);
    context.isAccount = IsAccount;
    context.isList = source.isList;
    context.isAlias = source.isAlias;
    QNconfigSettings dialog(std::move(context), request.owner);
    if (!dialog.Run()) return 0;
    router->ApplyRemoteConfigSettings();
    return 1;
}

std::unique_ptr<IpShieldEditor> MakeIpShieldEditor(const EditorRequest& request) {
    Router* router = request.router;
    if (!router) return nullptr;
    // The sessions read the file and the switches at every MAIL: nothing to reload.
    return std::make_unique<IpShieldEditor>(IpShieldPath(router->GetSetup()), router->GetSetup(), request.owner);
}

std::unique_ptr<IpCacheEditor> MakeIpCacheEditor(const EditorRequest& request) {
    Router* router = request.router;
    if (!router) return nullptr;
    const Setup& setup = router->GetSetup();
    IpCacheEditorContext context;
    context.live = LiveIpCache();
    context.path = LiveIpCache() ? LiveIpCachePath() : plat::ResolveNoCase(setup.AppDir() + setup.GetFilesIpCache());
    context.setup = &setup;
    // The no-cache editor writes the file and reloads the cache itself.
    context.editNoCache = [router](plat::ui::Widget* owner) {
        OpenEditor({router, "NoCacheEditor", "no-cache editor", "", owner});
    };
    return std::make_unique<IpCacheEditor>(std::move(context), request.owner);
}

}  // namespace

void RegisterScreeningEditors() {
    RegisterEditorBothWays<IpShieldEditor>("IpShieldEditor", MakeIpShieldEditor);
    RegisterEditorBothWays<IpCacheEditor>("IpCacheEditor", MakeIpCacheEditor);
    RegisterEditor("QNconfigSettings", OpenQNconfigSettings);
    RegisterEditorBothWays<RelayEditor>("RelayEditor", MakeRelayEditor);
    RegisterEditorBothWays<SecuritySettings>("SuppressionEditor", [](const EditorRequest& request) {
        return MakeSecuritySettings(request.router, kSecuritySuppressPage, request.owner);
    });
}

}  // namespace qn
