#include "editors/settings/settings_editors.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "editors/settings/alias_editor.h"
#include "editors/settings/catalog_editor.h"
#include "editors/settings/auto_response_editor.h"
#include "editors/settings/domain_editors.h"
#include "editors/settings/editor_contexts.h"
#include "editors/settings/misc_options_editor.h"
#include "editors/settings/no_cache_editor.h"
#include "editors/settings/security_settings.h"
#include "editors/settings/pop_before_send_editor.h"
#include "editors/settings/ras_settings.h"
#include "editors/settings/roundfetch_freq.h"
#include "editors/settings/service_editor.h"
#include "editors/settings/spam_blocker_editor.h"
#include "editors/settings/priority_mail_editor.h"
#include "editors/settings/scheduler_editor.h"
#include "editors/settings/tidewell_page.h"
#include "editors/settings/screening_editors.h"
#include "editors/settings/translation_editor.h"
#include "foundation/app.h"
#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "foundation/userdb_api.h"
#include "server/console/editors.h"
#include "server/console/small_dialogs.h"
#include "server/console/status_pane.h"
#include "server/lists/catalogs.h"
#include "server/lists/group_list.h"
#include "server/delivery/aliases.h"
#include "platform/files.h"
#include "platform/service.h"
#include "server/schedule/scheduler.h"
#include "server/webcontrol/web_servers.h"

namespace qn {
namespace {

std::unique_ptr<AliasEditor> MakeAliasEditor(const EditorRequest& request) {
    EditorHost* host = request.host;
    if (!host) return nullptr;
    AliasEditorContext context = AliasContextFor(ServerSource(*host));
    context.saved = [host] {
        // The live tables follow the file at once, the relay switch included.
        host->Reload(LiveTable::Aliases);
        host->Reload(LiveTable::Relay);
    };
    return std::make_unique<AliasEditor>(std::move(context), request.owner);
}

int OpenCatalogEditor(const EditorRequest& request) {
    EditorHost* host = request.host;
    if (!host) return 0;
    const std::string appDir = host->AppDir();
    StatusPane* status = host->Status();
    auto expert = [host] { return host->GetSetup().GetExpertMode(); };
    std::optional<CatalogPacket> loaded;
    if (!request.isNew) {
        std::string name = request.subject;
        if (name.empty()) {
            if (!status) return 0;
            StatusPane& s = *status;
            s.LoadCatalogList(appDir);
            const std::vector<std::string>& rows = s.Catalogs();
            const int last = s.lastCatalog;
            std::vector<std::string> chosen = RunSelection(
                request.owner, "Select Catalog", "Catalogs", rows,
                last >= 0 && last < static_cast<int>(rows.size()) ? rows[static_cast<std::size_t>(last)] : "");
            if (chosen.empty() || chosen.front().empty()) return 0;
            name = chosen.front();
            auto it = std::find(rows.begin(), rows.end(), name);
            if (it != rows.end()) s.lastCatalog = static_cast<int>(it - rows.begin());
        }
        loaded = LoadCatalog(appDir, name);
        if (!loaded->exists) return 0;
    }
    CatalogEditor editor(appDir, loaded ? &*loaded : nullptr, request.owner, expert);
    if (!editor.Run()) return 0;
    if (status) status->AddCatalog(editor.Name());
    return 1;
}

std::unique_ptr<SpamBlockerEditor> MakeSpamBlockerEditor(const EditorRequest& request) {
    EditorHost* host = request.host;
    if (!host) return nullptr;
    // The sessions read the switches and the blacklist file at each connection.
    return std::make_unique<SpamBlockerEditor>(host->GetSetup(), request.owner, [host] { host->Reload(LiveTable::SpamExceptions); });
}

std::unique_ptr<PopBeforeSendEditor> MakePopBeforeSendEditor(const EditorRequest& request) {
    EditorHost* host = request.host;
    if (!host) return nullptr;
    // The remote cycle reads the settings each time it runs.
    return std::make_unique<PopBeforeSendEditor>(host->GetSetup(), request.owner);
}

std::unique_ptr<PriorityMailEditor> MakePriorityMailEditor(const EditorRequest& request) {
    EditorHost* host = request.host;
    if (!host) return nullptr;
    PriorityMailContext context = PriorityMailContextFor(host->GetSetup());
    context.saved = [host] {
        host->Reload(LiveTable::PriorityMail);
        host->Reload(LiveTable::PriorityExceptions);
    };
    return std::make_unique<PriorityMailEditor>(std::move(context), request.owner);
}

std::unique_ptr<TranslationEditor> MakeTranslationEditor(const EditorRequest& request) {
    EditorHost* host = request.host;
    if (!host) return nullptr;
    TranslationContext context = TranslationContextFor(host->GetSetup());
    context.saved = [host] { host->Reload(LiveTable::Translation); };
    return std::make_unique<TranslationEditor>(std::move(context), request.owner);
}

int OpenTidewellSettings(const EditorRequest& request) {
    EditorHost* host = request.host;
    if (!host) return 0;
    const Setup& setup = host->GetSetup();
    WebServers servers(setup, [host](std::string_view line) { host->WriteLog(line); });
    return RunTidewellSheet(SystemTidewellContext(setup, servers), request.owner);
}

std::unique_ptr<SchedulerEditor> MakeSchedulerEditor(const EditorRequest& request) {
    EditorHost* host = request.host;
    if (!host) return nullptr;
    SchedulerContext context = SchedulerContextFor(host->GetSetup(), SchedulerNow());
    context.saved = [host](int interval) { host->ScheduleSaved(interval); };
    return std::make_unique<SchedulerEditor>(std::move(context), request.owner);
}

std::unique_ptr<AutoResponseEditor> MakeAutoResponseEditor(const EditorRequest& request) {
    EditorHost* host = request.host;
    if (!host) return nullptr;
    // Delivery reads the file afresh for every message: nothing to signal.
    return std::make_unique<AutoResponseEditor>(AutoResponseContextFor(ServerSource(*host)), request.owner);
}

std::unique_ptr<MiscOptionsEditor> MakeMiscOptionsEditor(const EditorRequest& request) {
    EditorHost* host = request.host;
    if (!host) return nullptr;
    const Setup& setup = host->GetSetup();
    MiscOptionsContext context;
    context.setup = &setup;
    context.runAsService = Startup().AsService || setup.GetYesNo(setting::kServiceRunAsService);
    context.smallFontChanged = [host](bool small) { host->LogFontSaved(small); };
    context.diskCheckChanged = [host](bool counted) { host->DiskCheckSaved(counted); };
    return std::make_unique<MiscOptionsEditor>(std::move(context), request.owner);
}

int OpenRoundfetchFreq(const EditorRequest& request) {
    EditorHost* host = request.host;
    if (!host) return 0;
    RoundfetchFreq dialog(host->GetSetup(), request.owner);
    if (!dialog.Run()) return 0;
    // The next remote cycle counts from the start again.
    host->RoundfetchFrequencySaved();
    return 1;
}

std::unique_ptr<ServiceEditor> MakeServiceEditor(const EditorRequest& request) {
    EditorHost* host = request.host;
    if (!host) return nullptr;
    const Setup& setup = host->GetSetup();
    ServiceEditorContext context;
    context.setup = &setup;
    std::error_code ec;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    context.server = {"Quillon server", ec ? std::string() : self, {"--app-dir", setup.AppDir()}, ""};
    WebServers web(setup, [](std::string_view) {});
    context.webServers = {{"Web mail server", web.TidewellProgram(), {}, "TWStandard"},
                          {"Web configuration server", web.HelmsiteProgram(), {}, "Helmsite"}};
    context.unitFolder = plat::DefaultUnitFolder();
    context.privateUnitFolder = std::getenv("QUILLON_UNIT_DIR") != nullptr;
    context.systemdRunning = SystemdRunning;
    return std::make_unique<ServiceEditor>(std::move(context), request.owner);
}

std::unique_ptr<RasSheet> MakeRasSettings(const EditorRequest& request) {
    EditorHost* host = request.host;
    if (!host) return nullptr;
    RasSettingsContext context;
    context.setup = &host->GetSetup();
    context.connected = [host] { return host->DialupConnected(); };
    context.hangUp = [host] { host->HangUp("[RAS] Hangup due to button pressed in RAS Editor"); };
    context.maximizeChanged = [host] { host->MaximizeConnectionSaved(); };
    return std::make_unique<RasSheet>(std::move(context), request.owner);
}

int OpenNoCacheEditor(const EditorRequest& request) {
    EditorHost* host = request.host;
    if (!host) return 0;
    if (!RunNoCacheList(host->GetSetup(), request.owner)) return 0;
    // The IP cache takes the list up at once.
    host->Reload(LiveTable::NoCache);
    return 1;
}

}  // namespace

EditorSource ServerSource(EditorHost& host) {
    EditorSource source;
    source.setup = &host.GetSetup();
    source.isList = [&host](std::string_view address) {
        MailingLists lists = host.Lists();
        return lists.directory && lists.directory->FindList(address) >= 0;
    };
    source.isAlias = [&host](std::string_view address) {
        return host.Aliases() && host.Aliases()->IsAlias(address);
    };
    source.listNames = [&host] {
        MailingLists lists = host.Lists();
        return lists.directory ? lists.directory->Names() : std::vector<std::string>{};
    };
    return source;
}

void RegisterSettingsEditors() {
    RegisterEditorBothWays<AliasEditor>("AliasEditor", MakeAliasEditor);
    RegisterEditorBothWays<SecuritySettings>("IpScreenEditor", [](const EditorRequest& request) {
        return MakeSecuritySettings(request.host, kSecurityScreenPage, request.owner);
    });
    RegisterScreeningEditors();
    RegisterEditor("CatalogEditor", OpenCatalogEditor);
    RegisterEditorBothWays<SpamBlockerEditor>("SpamBlockerEditor", MakeSpamBlockerEditor);
    RegisterEditorBothWays<PopBeforeSendEditor>("PopBeforeSendEditor", MakePopBeforeSendEditor);
    RegisterEditorBothWays<PriorityMailEditor>("PriorityMailEditor", MakePriorityMailEditor);
    RegisterEditorBothWays<TranslationEditor>("TranslationEditor", MakeTranslationEditor);
    RegisterEditorBothWays<SchedulerEditor>("Scheduler", MakeSchedulerEditor);
    RegisterEditor("TidewellSettings", OpenTidewellSettings);
    RegisterEditorBothWays<AutoResponseEditor>("AutoResponseEditor", MakeAutoResponseEditor);
    RegisterDomainEditors();
    RegisterEditorBothWays<MiscOptionsEditor>("MiscOptionsEditor", MakeMiscOptionsEditor);
    RegisterEditor("RoundfetchFreq", OpenRoundfetchFreq);
    RegisterEditorBothWays<ServiceEditor>("ServiceEditor", MakeServiceEditor);
    RegisterEditorBothWays<RasSheet>("RasSettings", MakeRasSettings);
    // Opened by the IP cache dialog; registered so it also opens on its own.
    RegisterEditor("NoCacheEditor", OpenNoCacheEditor);
}

}  // namespace qn
