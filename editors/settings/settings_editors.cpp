/*
 * Connects the console's editor names with the dialogs that change the server's settings.
 * RegisterSettingsEditors ties a name to a factory or an open function; when called, that function
 * takes the Router from the request, builds a context of readers and callbacks over the running
 * server and hands it to the dialog. A request without a router yields null or 0 and opens
 * nothing. Where the running server keeps its own copy of a setting, a callback or a step after
 * the dialog refreshes it. The callbacks hold the bare Router pointer, so the router has to
 * outlive the dialogs.
 */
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
#include "foundation/time_manager.h"
#include "foundation/userdb_api.h"
#include "server/console/console_view.h"
#include "server/console/editors.h"
#include "server/console/log_window.h"
#include "server/console/small_dialogs.h"
#include "server/console/status_pane.h"
#include "server/lists/catalogs.h"
#include "server/lists/group_list.h"
#include "server/delivery/aliases.h"
#include "platform/files.h"
#include "server/schedule/dialup_engine.h"
#include "server/router/list_services.h"
#include "server/queue/mail_run.h"
#include "server/outbound/remote_cycle.h"
#include "server/router/router_hooks.h"
#include "server/router/router.h"
#include "platform/ini.h"
#include "platform/service.h"
#include "server/schedule/scheduler.h"
#include "server/webcontrol/web_servers.h"

namespace qn {
namespace {

// The callback copies the router pointer instead of referring to the request, because it lives on
// in the editor after this function has returned and the request may be gone by then.
std::unique_ptr<AliasEditor> MakeAliasEditor(const EditorRequest& request) {
    Router* router = request.router;
    if (!router) return nullptr;
    AliasEditorContext context = AliasContextFor(ServerSource(*router));
    context.saved = [router] {
        // The live tables follow the file at once, the relay switch included.
        router->RebuildAliases();
        router->RebuildRelay();
    };
    return std::make_unique<AliasEditor>(std::move(context), request.owner);
}

// Yields null when the router's view is some other kind than a Console, so callers must test the
// result before they touch the status pane or the log window.
Console* ConsoleOf(Router& router) { return dynamic_cast<Console*>(&router.View()); }

// Takes one of three routes: a new catalog, the catalog named in the request, or one picked from a
// list when the request has no name. Returns 1 only after the editor was run and accepted; no
// router, no console to pick with, a cancelled choice, a missing catalog and a cancelled editor
// all give 0.
int OpenCatalogEditor(const EditorRequest& request) {
    Router* router = request.router;
    if (!router) return 0;
    const std::string appDir = router->AppDir();
    Console* console = ConsoleOf(*router);
    // Asks Setup at each call instead of keeping the value, so the editor sees the expert mode as
    // it is at that moment.
    auto expert = [router] { return router->GetSetup().GetExpertMode(); };
    // Stays empty for a new catalog and then becomes the null packet given to CatalogEditor, which
    // is how the editor tells a new catalog from a loaded one.
    std::optional<CatalogPacket> loaded;
    if (!request.isNew) {
        std::string name = request.subject;
        if (name.empty()) {
            if (!console) return 0;
            StatusPane& s = console->Status();
            s.LoadCatalogList(appDir);
            const std::vector<std::string>& rows = s.Catalogs();
            // The remembered position can be out of date because the list was just reloaded. With
            // 3 rows, 2 preselects the last row, while -1 or 3 fails the range test below and
            // preselects nothing.
            const int last = s.lastCatalog;
            std::vector<std::string> chosen = RunSelection(
                request.owner, "Select Catalog", "Catalogs", rows,
                last >= 0 && last < static_cast<int>(rows.size()) ? rows[static_cast<std::size_t>(last)] : "");
            // An empty result and an empty first name both count as no choice, so LoadCatalog is
            // not asked for a nameless catalog.
            if (chosen.empty() || chosen.front().empty()) return 0;
            name = chosen.front();
            auto it = std::find(rows.begin(), rows.end(), name);
            // Remembers the row for the next selection; a name that is not among the rows leaves
            // the old position alone.
            if (it != rows.end()) s.lastCatalog = static_cast<int>(it - rows.begin());
        }
        loaded = LoadCatalog(appDir, name);
        if (!loaded->exists) return 0;
    }
    // The editor gets a pointer into loaded, which is declared earlier in this function and
    // therefore outlives it.
    CatalogEditor editor(appDir, loaded ? &*loaded : nullptr, request.owner, expert);
    if (!editor.Run()) return 0;
    // The name is read from the editor after Run, not from the request, since a new catalog has no
    // name before that.
    if (console) console->Status().AddCatalog(editor.Name());
    return 1;
}

// Only the exceptions come with a callback, because the router holds a list of them that has to be
// rebuilt after the file was written.
std::unique_ptr<SpamBlockerEditor> MakeSpamBlockerEditor(const EditorRequest& request) {
    Router* router = request.router;
    if (!router) return nullptr;
    // The sessions read the switches and the blacklist file at each connection.
    return std::make_unique<SpamBlockerEditor>(router->GetSetup(), request.owner, [router] { router->RebuildSpamExceptions(); });
}

std::unique_ptr<PopBeforeSendEditor> MakePopBeforeSendEditor(const EditorRequest& request) {
    Router* router = request.router;
    if (!router) return nullptr;
    // The remote cycle reads the settings each time it runs.
    return std::make_unique<PopBeforeSendEditor>(router->GetSetup(), request.owner);
}

std::unique_ptr<PriorityMailEditor> MakePriorityMailEditor(const EditorRequest& request) {
    Router* router = request.router;
    if (!router) return nullptr;
    PriorityMailContext context = PriorityMailContextFor(router->GetSetup());
    // One save refreshes two things in the router, the priority mail data and its exceptions;
    // dropping either call would leave that half at its old state until something else rebuilds
    // it.
    context.saved = [router] {
        router->RebuildPriorityMail();
        router->RebuildPriorityExceptions();
    };
    return std::make_unique<PriorityMailEditor>(std::move(context), request.owner);
}

std::unique_ptr<TranslationEditor> MakeTranslationEditor(const EditorRequest& request) {
    Router* router = request.router;
    if (!router) return nullptr;
    TranslationContext context = TranslationContextFor(router->GetSetup());
    context.saved = [router] { router->RebuildTranslation(); };
    return std::make_unique<TranslationEditor>(std::move(context), request.owner);
}

int OpenTidewellSettings(const EditorRequest& request) {
    Router* router = request.router;
    if (!router) return 0;
    const Setup& setup = router->GetSetup();
    // This object lives on the stack until RunTidewellSheet returns, so whatever the context keeps
    // of it is valid during that call and no longer. The lambda copies each line into a string of
    // its own before logging it.
    WebServers servers(setup, [router](std::string_view line) { router->WriteLog(std::string(line)); });
    return RunTidewellSheet(SystemTidewellContext(setup, servers), request.owner);
}

std::unique_ptr<SchedulerEditor> MakeSchedulerEditor(const EditorRequest& request) {
    Router* router = request.router;
    if (!router) return nullptr;
    // The time is taken once, when the editor is made, and does not move on while the dialog is
    // open.
    SchedulerContext context = SchedulerContextFor(router->GetSetup(), SchedulerNow());
    // The editor passes the interval in, so the timer is set even when the router has no
    // scheduler; the schedule is reloaded only if there is one.
    context.saved = [router](int interval) {
        router->SetQueueRunTimer(interval);
        if (Scheduler* s = router->Schedule()) s->Reload();
    };
    return std::make_unique<SchedulerEditor>(std::move(context), request.owner);
}

std::unique_ptr<AutoResponseEditor> MakeAutoResponseEditor(const EditorRequest& request) {
    Router* router = request.router;
    if (!router) return nullptr;
    // Delivery reads the file afresh for every message: nothing to signal.
    return std::make_unique<AutoResponseEditor>(AutoResponseContextFor(ServerSource(*router)), request.owner);
}

// Gives the dialog two callbacks that carry a changed option over to the console: one for the log
// font, one for the disk check and the queue counts.
std::unique_ptr<MiscOptionsEditor> MakeMiscOptionsEditor(const EditorRequest& request) {
    Router* router = request.router;
    if (!router) return nullptr;
    const Setup& setup = router->GetSetup();
    MiscOptionsContext context;
    context.setup = &setup;
    // Either source is enough: the way this process was started or the stored setting.
    context.runAsService = Startup().AsService || setup.GetYesNo(setting::kServiceRunAsService);
    // Small text replaces the font face alone; the height comes from the main ini file in both
    // cases, and atoi turns a missing or non-numeric height into 0. Without a console or its log
    // window there is nothing to restyle, and the callback returns.
    context.smallFontChanged = [router](bool small) {
        Console* console = ConsoleOf(*router);
        if (!console || !console->Log()) return;
        const std::string& ini = router->GetSetup().MainIniPath();
        console->Log()->ApplyFont(small ? std::string("Small Fonts")
                                        : ReadSetting(ini, setting::kLogFontFace),
                                  std::atoi(ReadSetting(ini, setting::kLogFontHeight).c_str()));
    };
    // The router reads its switch again first. If counting is now off, the six queue kinds below
    // are set to -1, so the view does not go on showing numbers that are no longer kept up; if it
    // is on, the shown counts are left alone.
    context.diskCheckChanged = [router](bool counted) {
        router->ReadDiskCheckSwitch();
        if (counted) return;
        for (int kind : {kQueueRemote, kQueueLocal, kQueueRetry, kQueueLan, kQueueRaw, kQueueBad})
            router->View().SetQueueCount(kind, -1);
    };
    return std::make_unique<MiscOptionsEditor>(std::move(context), request.owner);
}

// A cancelled dialog returns before the reset, so the running count goes on undisturbed. The work
// object may be absent, and the saved setting still counts as success then.
int OpenRoundfetchFreq(const EditorRequest& request) {
    Router* router = request.router;
    if (!router) return 0;
    RoundfetchFreq dialog(router->GetSetup(), request.owner);
    if (!dialog.Run()) return 0;
    // The next remote cycle counts from the start again.
    if (router->Work()) router->Work()->ResetRoundfetchCount();
    return 1;
}

// Describes the programs the service dialog can manage: this server itself and the two web
// servers, each with its program path, arguments and service name where it has one.
std::unique_ptr<ServiceEditor> MakeServiceEditor(const EditorRequest& request) {
    Router* router = request.router;
    if (!router) return nullptr;
    const Setup& setup = router->GetSetup();
    ServiceEditorContext context;
    context.setup = &setup;
    std::error_code ec;
    // The link leads to the program now running, so the service is set up for this same binary.
    // The error_code form does not throw; on failure ec is set and the path below is left empty.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    // The application folder goes along as an argument, so a server started as a service works on
    // the same data as this one.
    context.server = {"Quillon server", ec ? std::string() : self, {"--app-dir", setup.AppDir()}, ""};
    // Made only to ask for the two program paths, so its log lines go to an empty function.
    WebServers web(setup, [](std::string_view) {});
    context.webServers = {{"Web mail server", web.TidewellProgram(), {}, "TWStandard"},
                          {"Web configuration server", web.HelmsiteProgram(), {}, "Helmsite"}};
    context.unitFolder = plat::DefaultUnitFolder();
    // The presence of the variable decides, not its content: one that is set but empty also gives
    // true.
    context.privateUnitFolder = std::getenv("QUILLON_UNIT_DIR") != nullptr;
    context.systemdRunning = SystemdRunning;
    return std::make_unique<ServiceEditor>(std::move(context), request.owner);
}

// Gives the sheet three live links to the router: the state of the connection, a way to hang up
// and the restart of the maximize timer. The dialup engine is looked up at each call, since it may
// be missing; there is then no connection to report and nothing to hang up.
std::unique_ptr<RasSheet> MakeRasSettings(const EditorRequest& request) {
    Router* router = request.router;
    if (!router) return nullptr;
    RasSettingsContext context;
    context.setup = &router->GetSetup();
    context.connected = [router] { return router->Dialup() && router->Dialup()->OwnConnection(); };
    context.hangUp = [router] {
        if (DialupEngine* d = router->Dialup()) d->HangUp("[RAS] Hangup due to button pressed in RAS Editor", true);
    };
    // The old timer is removed before the new one is added, so the previous interval does not stay
    // in force. The setting is read at the call, after the change, and multiplied by 60: a value
    // of 5 gives 300.
    context.maximizeChanged = [router] {
        if (TimeManager* tm = GetTimeManager()) {
            tm->RemoveTimer(router->Handle(), WM_RASMAXIMIZETIMER);
            tm->AddTimer(router->Handle(), WM_RASMAXIMIZETIMER, router->GetSetup().GetMaximizeConnectionInt() * 60);
        }
    };
    return std::make_unique<RasSheet>(std::move(context), request.owner);
}

int OpenNoCacheEditor(const EditorRequest& request) {
    Router* router = request.router;
    if (!router) return 0;
    if (!RunNoCacheList(router->GetSetup(), request.owner)) return 0;
    // The IP cache takes the list up at once.
    ReloadIpCache(*router);
    return 1;
}

}  // namespace

// Builds lookups that refer to the router and fetch its lists and aliases at each call. An editor
// therefore sees tables rebuilt while it is open, and the source must not be used after the router
// is gone.
EditorSource ServerSource(Router& router) {
    EditorSource source;
    source.setup = &router.GetSetup();
    source.isList = [&router](std::string_view address) {
        MailingLists lists = router.Lists().Mailing();
        // FindList gives a position, so 0 is a hit and only a negative result means not found.
        // Without a directory no address counts as a list.
        return lists.directory && lists.directory->FindList(address) >= 0;
    };
    source.isAlias = [&router](std::string_view address) {
        return router.Aliases() && router.Aliases()->IsAlias(address);
    };
    source.listNames = [&router] {
        MailingLists lists = router.Lists().Mailing();
        // A missing directory gives an empty set of names, so callers need no case of their own
        // for it.
        return lists.directory ? lists.directory->Names() : std::vector<std::string>{};
    };
    return source;
}

// Must run before the console looks up one of these names. Dialogs that a factory returns as
// objects are registered both ways; functions that run their dialog to the end and return a number
// use plain RegisterEditor.
void RegisterSettingsEditors() {
    RegisterEditorBothWays<AliasEditor>("AliasEditor", MakeAliasEditor);
    // This name has no dialog of its own: it opens the security settings sheet at its screening
    // page.
    RegisterEditorBothWays<SecuritySettings>("IpScreenEditor", [](const EditorRequest& request) {
        return MakeSecuritySettings(request.router, kSecurityScreenPage, request.owner);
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
