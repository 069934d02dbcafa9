/*
 * Opens the server's editors on the downloaded configuration. RunWorkCopyEditor filters the
 * command id, refuses a work copy that fails its check, picks the caller's store or opens one for
 * the call, and hands over to Dispatch. Each case there builds an editor context from that store
 * and runs the editor modally. Effects beyond the editor, such as renaming a domain or rebuilding
 * the tree, go through the optional callbacks of WorkCopyContext. Many lambdas capture the context
 * and the store by reference, so both must outlive the editor run.
 */
#include "remoteconfig/workcopy/workcopy_editors.h"

#include <algorithm>
#include <ctime>
#include <iterator>
#include <memory>

#include "editors/accounts/account_contexts.h"
#include "editors/accounts/account_defaults.h"
#include "editors/accounts/domain_change.h"
#include "editors/accounts/domain_list_editor.h"
#include "editors/accounts/sweepbox_editor.h"
#include "editors/settings/alias_editor.h"
#include "editors/settings/auto_response_editor.h"
#include "editors/settings/domain_pages.h"
#include "editors/settings/ip_cache_editor.h"
#include "editors/settings/ip_shield_editor.h"
#include "editors/settings/misc_options_editor.h"
#include "editors/settings/pop_before_send_editor.h"
#include "editors/settings/priority_mail_editor.h"
#include "editors/settings/ras_settings.h"
#include "editors/settings/relay_editor.h"
#include "editors/settings/retry_editor.h"
#include "editors/settings/scheduler_editor.h"
#include "editors/settings/security_settings.h"
#include "editors/settings/spam_blocker_editor.h"
#include "editors/settings/translation_editor.h"
#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "server/console/first_run.h"
#include "server/policy/ip_shield.h"

namespace qn {

namespace {

namespace ui = plat::ui;

// Has to stay in step with the enum and the switch in Dispatch. An id missing here is turned away
// before Dispatch sees it, and an id missing from the switch falls to its default and returns 0.
constexpr int kEditorCommands[] = {300, 303, 305, 306, 307, 308, 309, 311, 312,
                                   313, 314, 315, 317, 326, 328, 330, 331, 342};

std::vector<std::string> ListNames(const WorkCopyContext& ctx) {
    // A callback that is set wins even when it returns no names; the directory is scanned only
    // when no callback is given.
    return ctx.listNames ? ctx.listNames() : WorkListNames(ctx.paths);
}

// The work copy's lists; the user library runs in its work-copy mode in the
// client, and the client keeps no alias table.
EditorSource WorkSource(const WorkCopyContext& ctx, const Setup& setup) {
    EditorSource source;
    source.setup = &setup;
    // The names are fetched again on every call, so a list added or removed while an editor is
    // open is seen. The reference to ctx must stay valid as long as the source is used.
    source.isList = [&ctx](std::string_view address) {
        for (const std::string& name : ListNames(ctx))
            if (EqualsNoCase(name, address)) return true;
        return false;
    };
    source.listNames = [&ctx] { return ListNames(ctx); };
    source.workCopy = true;
    return source;
}

std::string WorkFile(const Setup& setup, const std::string& name) {
    // The name is appended without a separator, so this relies on AppDir() ending with '/', as the
    // path given by OpenWorkCopyStore does.
    return plat::ResolveNoCase(setup.AppDir() + name);
}

// Whether the server serves mail for the address's domain, as far as the
// work copy tells: the primary and secondary domains, the gateways, the LAN
// domains. (No alias table in the client.)
bool IsWorkLocalDomain(const Setup& setup, const std::string& address) {
    const std::size_t at = address.rfind('@');
    const std::string domain = at == std::string::npos ? address : address.substr(at + 1);
    if (domain.empty()) return false;
    for (const std::string& name : setup.LoadDomainNames())
        if (EqualsNoCase(name, domain)) return true;
    // Each section name of the gateways file is taken as a domain name.
    for (const std::string& name : plat::IniSectionNames(WorkFile(setup, setup.GetFilesGateways())))
        if (EqualsNoCase(name, domain)) return true;
    for (const std::string& name : setup.LoadLanDomains())
        if (EqualsNoCase(name, domain)) return true;
    return false;
}

int RunPrimaryDomain(const WorkCopyContext& ctx, const Setup& setup, ui::Widget* owner) {
    // Must be read before the sheet runs, because saving can change the name in the same store and
    // the old one is needed for the rename.
    const std::string before = setup.GetDomainName();
    DomainSettings domain(
        setup, [&setup](const std::string& address) { return IsWorkLocalDomain(setup, address); },
        [&setup, owner](ui::Widget*) {
            // No running server's countdown to restart.
            RetryEditor retry(setup, owner, {});
            retry.Run();
        });
    // No listener, session count or editor window of this machine.
    std::vector<std::unique_ptr<ui::PropertyPage>> others = MakeDomainPages(setup, DomainPageServices{});
    // The sheet gets raw pointers. `domain` and `others` own the pages and are declared before the
    // sheet, so they are destroyed after it.
    std::vector<ui::PropertyPage*> pages = {&domain};
    for (auto& page : others) pages.push_back(page.get());
    auto sheet = ui::Tk().CreatePropertySheet("Primary Domain Configuration", pages, owner, true);
    sheet->Center();
    if (sheet->RunModal() <= 0) return 0;
    const std::string after = setup.GetDomainName();
    // The comparison is exact, so a change of case alone, "prim.test" to "Prim.test", also
    // triggers the rename. A cancelled sheet has already returned above.
    if (after != before && ctx.renameDomain) ctx.renameDomain(before, after);
    return 1;
}

int RunSecondaryDomains(const WorkCopyContext& ctx, const Setup& setup, ui::Widget* owner) {
    DomainEditorContext c = DomainListContextFor(setup, {});
    // IsWorkLocalDomain looks only at what follows the last '@', so the local part is a mere
    // placeholder. A name counts as in use when it is already a primary, secondary, gateway or LAN
    // domain.
    c.inUse = [&setup](const std::string& name) { return IsWorkLocalDomain(setup, "XyZZy@" + name); };
    c.rename = [&ctx](const std::string& from, const std::string& to) {
        if (ctx.renameDomain) ctx.renameDomain(from, to);
        // Reports true even when no rename callback is set; the removal handler below does the
        // same.
        return true;
    };
    c.remove = [&ctx](const std::string& domain) {
        // The data goes first, so that the tree rebuilt next no longer finds the domain's accounts
        // and lists.
        if (ctx.removeDomainData) ctx.removeDomainData(domain);
        if (ctx.rebuildTree) ctx.rebuildTree();
        return true;
    };
    DomainListEditor editor(std::move(c), owner);
    const int result = editor.Run();
    // Runs whatever the result, so the tree is also refreshed after a cancelled editor.
    if (ctx.rebuildTree) ctx.rebuildTree();
    return result;
}

int RunRas(const Setup& setup, ui::Widget* owner) {
    RasSettingsContext c;
    c.setup = &setup;
    // The profiles of the server's machine, as it packed them for the download.
    c.phonebook = [&setup] { return WorkRasProfiles(setup); };
    RasSheet sheet(std::move(c), owner);
    return sheet.Run() > 0 ? 1 : 0;
}

int RunScheduler(const WorkCopyContext& ctx, const Setup& setup, ui::Widget* owner) {
    SchedulerContext c = SchedulerContextFor(setup, std::time(nullptr));
    if (WorkRasInstalled(setup)) {
        // Goes back through the public entry point, so the work copy is checked again before the
        // dial-up sheet opens. If ctx carries no store, that nested call opens its own.
        c.rasSetup = [&ctx](ui::Widget* parent) { RunWorkCopyEditor(kCmRasDialup, ctx, parent); };
    }
    SchedulerEditor editor(std::move(c), owner);
    return editor.Run();
}

int RunSweepbox(const Setup& setup, ui::Widget* owner) {
    SweepboxEditor editor(SweepboxContextFor(setup), owner);
    return editor.Run();
}

int RunIpCache(const Setup& setup, ui::Widget* owner) {
    IpCacheEditorContext c;
    c.path = WorkFile(setup, setup.GetFilesIpCache());
    c.setup = &setup;
    c.workCopy = true;
    // The nested list editor works on the same store as the cache editor that opens it.
    c.editNoCache = [&setup](ui::Widget* parent) { RunNoCacheList(setup, parent); };
    IpCacheEditor editor(std::move(c), owner);
    return editor.Run();
}

int RunSecurity(const Setup& setup, int page, ui::Widget* owner) {
    SecuritySettings sheet(SecurityContextFor(setup), page, owner);
    return sheet.Run();
}

int RunAutoResponders(const WorkCopyContext& ctx, const Setup& setup, ui::Widget* owner) {
    // The shared context is built first and then adjusted: the two assignments below replace its
    // directory and file with the client's own.
    AutoResponseContext c = AutoResponseContextFor(WorkSource(ctx, setup));
    c.appDir = ctx.paths.ProgramDir();   // where its file dialog starts
    c.file = WorkFile(setup, setup.GetFilesAutoResponse());
    AutoResponseEditor editor(std::move(c), owner);
    return editor.Run();
}

int RunAliases(const WorkCopyContext& ctx, const Setup& setup, ui::Widget* owner) {
    AliasEditor editor(AliasContextFor(WorkSource(ctx, setup)), owner);
    return editor.Run();
}

// Returns the editor's own result; RunWorkCopyEditor reduces it to 1 or 0, so a case need only
// return a positive value for "saved".
int Dispatch(int command, const WorkCopyContext& ctx, const Setup& setup, ui::Widget* owner) {
    switch (command) {
    case kCmPrimaryDomain: return RunPrimaryDomain(ctx, setup, owner);
    case kCmSecondaryDomains: return RunSecondaryDomains(ctx, setup, owner);
    case kCmHeaderTranslation: {
        TranslationEditor editor(TranslationContextFor(setup), owner);
        return editor.Run();
    }
    case kCmAutoResponders: return RunAutoResponders(ctx, setup, owner);
    case kCmScheduler: return RunScheduler(ctx, setup, owner);
    case kCmRasDialup: return RunRas(setup, owner);
    case kCmSweepbox: return RunSweepbox(setup, owner);
    case kCmRelayControl: {
        RelayEditor editor(RelayContextFor(setup), owner);
        return editor.Run();
    }
    case kCmPopBeforeSend: {
        PopBeforeSendEditor editor(setup, owner);
        return editor.Run();
    }
    case kCmPriorityMail: {
        PriorityMailEditor editor(PriorityMailContextFor(setup), owner);
        return editor.Run();
    }
    case kCmIpCache: return RunIpCache(setup, owner);
    case kCmIpShield: {
        IpShieldEditor editor(IpShieldPath(setup), setup, owner);
        return editor.Run();
    }
    case kCmMiscOptions: {
        MiscOptionsContext c;
        c.setup = &setup;
        // Taken from the downloaded settings, so it reflects the server's configuration and not
        // how this client runs.
        c.runAsService = setup.GetYesNo(setting::kServiceRunAsService);
        MiscOptionsEditor editor(std::move(c), owner);
        return editor.Run();
    }
    // Address suppression and IP screening share one sheet and differ only in the page it opens
    // on.
    case kCmAddressSuppression: return RunSecurity(setup, kSecuritySuppressPage, owner);
    case kCmIpScreen: return RunSecurity(setup, kSecurityScreenPage, owner);
    case kCmSpamBlocker: {
        SpamBlockerEditor editor(setup, owner);
        return editor.Run();
    }
    case kCmAccountDefaults: {
        AccountDefaultsSheet sheet(setup, owner);
        return sheet.Run();
    }
    case kCmAddressAliases: return RunAliases(ctx, setup, owner);
    default: return 0;
    }
}

}  // namespace

bool IsWorkCopyEditorCommand(int command) {
    return std::find(std::begin(kEditorCommands), std::end(kEditorCommands), command) != std::end(kEditorCommands);
}

bool RefuseUnsafeWorkCopy(const WorkCopyPaths& paths, const std::function<void(const std::string&)>& log,
                          ui::Widget* owner) {
    const std::optional<std::string> problem = WorkCopyProblem(paths);
    if (!problem) return false;
    // Logged before the message box, so the reason is on record while the box waits for the user.
    // The log callback may be empty.
    if (log) log(*problem);
    ui::Tk().MessageBox(owner, *problem, ui::kErrorCaption, ui::MbOk | ui::MbError);
    return true;
}

int RunWorkCopyEditor(int command, const WorkCopyContext& ctx, ui::Widget* owner) {
    if (!IsWorkCopyEditorCommand(command)) return 0;
    // Has to come before the store is opened, because a work-copy Setup writes defaults back and a
    // refused work copy must stay unchanged.
    if (RefuseUnsafeWorkCopy(ctx.paths, ctx.log, owner)) return 0;
    // Declared outside the branch so that a store opened here lives until Dispatch returns; it
    // stays null when the caller supplied one.
    std::unique_ptr<Setup> own;
    const Setup* setup = ctx.setup;
    if (!setup) {
        own = OpenWorkCopyStore(ctx.paths);
        setup = own.get();
    }
    return Dispatch(command, ctx, *setup, owner) > 0 ? 1 : 0;
}

}  // namespace qn
