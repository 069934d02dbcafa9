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
    Router* router = TheRouter();
    if (!router) return 0;
    RetryEditor editor(router->GetSetup(), request.owner, [](int minutes) {
        if (Router* r = TheRouter()) r->SetRetryCountdown(minutes);
    });
    return editor.Run();
}

}  // namespace

DomainPageServices EngineDomainServices(Router* router) {
    DomainPageServices s;
    if (!router) return s;
    s.activeSessions = [] { return Counters().LiveSessionCount; };
    s.bindPorts = [](const std::vector<std::string>& previous) {
        Router* r = TheRouter();
        return r ? r->RebindListeners(previous) : std::string();
    };
    s.openEditWindow = [](const std::string& path) {
        Router* r = TheRouter();
        auto* console = r ? dynamic_cast<Console*>(&r->View()) : nullptr;
        if (console && console->Tools()) OpenEditWindow(*console, *console->Tools(), path);
    };
    return s;
}

void RegisterDomainEditors() {
    RegisterEditor("RetryEditor", OpenRetryEditor);
    RegisterDomainSheetPages(
        [](const Setup& setup) { return MakeDomainPages(setup, EngineDomainServices(TheRouter())); });
}

}  // namespace qn
