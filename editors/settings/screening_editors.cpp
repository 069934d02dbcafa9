/*
 * Builds the console's editors for relaying, address suppression, the IP shield, the IP cache and
 * remote configuration, and registers each under the name it is opened by. A request brings the
 * host and the owner window; the makers here take the engine's Setup from the host, fill in paths
 * and callbacks, and hand back an editor that has not been run yet, or null without a host. Remote
 * configuration differs: its function runs the dialog itself and answers 1 or 0.
 */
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
#include "server/sessions/ip_cache.h"
#include "server/webcontrol/web_servers.h"
#include "server/console/editors.h"

namespace qn {
namespace {

std::unique_ptr<RelayEditor> MakeRelayEditor(const EditorRequest& request) {
    EditorHost* host = request.host;
    if (!host) return nullptr;
    RelayEditorContext context = RelayContextFor(host->GetSetup());
    // The next RCPT already follows the saved rules.
    context.saved = [host] { host->Reload(LiveTable::Relay); };
    return std::make_unique<RelayEditor>(std::move(context), request.owner);
}

// Runs the dialog to its end before returning, so the context may point at the host's Setup. The
// host is told only after Run reports success; a cancelled dialog or a missing host gives 0 and
// the engine hears nothing.
int OpenQNconfigSettings(const EditorRequest& request) {
    EditorHost* host = request.host;
    if (!host) return 0;
    const Setup& setup = host->GetSetup();
    QNconfigSettingsContext context;
    context.setup = &setup;
    context.primaryDomain = setup.GetDomainName();
    context.helmsiteInstalled = WebServers(setup, {}).IsHelmsiteInstalled();
    const EditorSource source = ServerSource(*host);
    context.isAccount = IsAccount;
    context.isList = source.isList;
    context.isAlias = source.isAlias;
    QNconfigSettings dialog(std::move(context), request.owner);
    if (!dialog.Run()) return 0;
    host->RemoteConfigSettingsSaved();
    return 1;
}

std::unique_ptr<IpShieldEditor> MakeIpShieldEditor(const EditorRequest& request) {
    EditorHost* host = request.host;
    if (!host) return nullptr;
    // The sessions read the file and the switches at every MAIL: nothing to reload.
    return std::make_unique<IpShieldEditor>(IpShieldPath(host->GetSetup()), host->GetSetup(), request.owner);
}

std::unique_ptr<IpCacheEditor> MakeIpCacheEditor(const EditorRequest& request) {
    EditorHost* host = request.host;
    if (!host) return nullptr;
    const Setup& setup = host->GetSetup();
    IpCacheEditorContext context;
    context.live = host->IpCache();
    // A live cache names its own file, so the editor works on the file the engine uses. Without
    // one the path is put together from the application folder and the configured file name,
    // matched without regard to case.
    context.path = context.live ? context.live->path : plat::ResolveNoCase(setup.AppDir() + setup.GetFilesIpCache());
    context.setup = &setup;
    // The no-cache editor writes the file and reloads the cache itself.
    context.editNoCache = [host](plat::ui::Widget* owner) {
        // The host pointer is captured by value because this runs after the request is gone. The
        // owner is the one handed in at the call, not the owner of the original request.
        OpenEditor({host, "NoCacheEditor", "no-cache editor", "", owner});
    };
    return std::make_unique<IpCacheEditor>(std::move(context), request.owner);
}

}  // namespace

void RegisterScreeningEditors() {
    RegisterEditorBothWays<IpShieldEditor>("IpShieldEditor", MakeIpShieldEditor);
    RegisterEditorBothWays<IpCacheEditor>("IpCacheEditor", MakeIpCacheEditor);
    RegisterEditor("QNconfigSettings", OpenQNconfigSettings);
    RegisterEditorBothWays<RelayEditor>("RelayEditor", MakeRelayEditor);
    // This name leads to the two-page security sheet, opened on its suppression page; the IP
    // screen page comes with it.
    RegisterEditorBothWays<SecuritySettings>("SuppressionEditor", [](const EditorRequest& request) {
        return MakeSecuritySettings(request.host, kSecuritySuppressPage, request.owner);
    });
}

}  // namespace qn
