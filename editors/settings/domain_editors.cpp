/*
 * Connects the domain settings pages and the retry dialog to the running server:
 * RegisterDomainEditors gives the console an opener for the dialog and a maker for the pages, and
 * both reach the server through callbacks that hold the EditorHost pointer.
 */
#include "editors/settings/domain_editors.h"

#include "editors/settings/retry_editor.h"
#include "foundation/setup.h"
#include "server/console/editors.h"
#include "server/console/first_run.h"
#include "server/sessions/session_kind.h"

namespace qn {
namespace {

int OpenRetryEditor(const EditorRequest& request) {
    EditorHost* host = request.host;
    if (!host) return 0;
    RetryEditor editor(host->GetSetup(), request.owner, [host](int minutes) { host->RetryIntervalSaved(minutes); });
    return editor.Run();
}

}  // namespace

DomainPageServices EngineDomainServices(EditorHost* host) {
    DomainPageServices s;
    if (!host) return s;
    s.activeSessions = [] { return Counters().LiveSessionCount; };
    // The callbacks keep the bare pointer, so the host must outlive the pages that hold them.
    s.bindPorts = [host](const std::vector<std::string>& previous) { return host->RebindListeners(previous); };
    s.openEditWindow = [host](const std::string& path) { host->OpenEditWindow(path); };
    return s;
}

void RegisterDomainEditors() {
    RegisterEditor("RetryEditor", OpenRetryEditor);
    RegisterDomainSheetPages(
        [](EditorHost* host, const Setup& setup) { return MakeDomainPages(setup, EngineDomainServices(host)); });
}

}  // namespace qn
