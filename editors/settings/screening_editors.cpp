#include "editors/settings/screening_editors.h"

#include "editors/settings/relay_editor.h"
#include "editors/settings/suppress_editor.h"
#include "foundation/setup.h"
#include "server/console/editors.h"
#include "server/router/router.h"

namespace qn {
namespace {

int OpenRelayEditor(const EditorRequest& request) {
    Router* router = TheRouter();
    if (!router) return 0;
    RelayEditorContext context;
    context.relayFile = RelayFilePath(router->GetSetup());
    context.setup = &router->GetSetup();
    // The next RCPT already follows the saved rules.
    context.saved = [] {
        if (Router* r = TheRouter()) r->RebuildRelay();
    };
    RelayEditor editor(std::move(context), request.owner);
    return editor.Run();
}

int OpenSuppressEditor(const EditorRequest& request) {
    Router* router = TheRouter();
    if (!router) return 0;
    const Setup& setup = router->GetSetup();
    SuppressEditorContext context;
    context.domainsFile = DomainsFilePath(setup);
    context.domains = setup.LoadDomainNames();
    context.setup = &setup;
    // The next MAIL already meets the new list.
    context.saved = [] {
        if (Router* r = TheRouter()) r->RebuildSuppressList();
    };
    SuppressEditor editor(std::move(context), request.owner);
    return editor.Run();
}

}  // namespace

void RegisterScreeningEditors() {
    RegisterEditor("RelayEditor", OpenRelayEditor);
    RegisterEditor("SuppressionEditor", OpenSuppressEditor);
}

}  // namespace qn
