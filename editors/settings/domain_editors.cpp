#include "editors/settings/domain_editors.h"

#include "editors/settings/retry_editor.h"
#include "foundation/setup.h"
#include "server/console/console_commands.h"
#include "server/console/console_view.h"
#include "server/console/editors.h"
#include "server/console/first_run.h"
#include "server/router/router.h"
#include "server/sessions/session_kind.h"

namespace qn {
namespace {

int OpenRetryEditor(const EditorRequest& request) {
    Router* router = request.router;
    if (!router) return 0;
    RetryEditor editor(router->GetSetup(), request.owner, [router](int minutes) { router->SetRetryCountdown(minutes); });
    return editor.Run();
}

}  // namespace

DomainPageServices EngineDomainServices(Router* router) {
    DomainPageServices s;
    if (!router) return s;
    s.activeSessions = [] { return Counters().LiveSessionCount; };
    s.bindPorts = [router](const std::vector<std::string>& previous) { return router->RebindListeners(previous); };
    s.openEditWindow = [router](const std::string& path) {
        auto* console = dynamic_cast<Console*>(&router->View());
        if (console && console->Tools()) OpenEditWindow(*console, *console->Tools(), path);
    };
    return s;
}

void RegisterDomainEditors() {
    RegisterEditor("RetryEditor", OpenRetryEditor);
    RegisterDomainSheetPages(
        [](Router* router, const Setup& setup) { return MakeDomainPages(setup, EngineDomainServices(router)); });
}

}  // namespace qn
