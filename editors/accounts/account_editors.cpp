/*
 * Connects the account, list, gateway, sweepbox and domain editors to the running server.
 * RegisterAccountEditors files each opening or making function under a name; a request through
 * that name then builds a context of callbacks over the EditorHost and hands it to the editor.
 * Many of these callbacks keep a pointer or reference to the host or its Setup, so both must
 * outlive the editor. Changes to lists and domains go to the files first, and the live list
 * directory or alias table is reloaded afterwards.
 */
#include "editors/accounts/account_editors.h"

#include <algorithm>
#include <cstdio>

#include "editors/accounts/account_contexts.h"
#include "editors/accounts/account_defaults.h"
#include "editors/accounts/account_editor.h"
#include "editors/accounts/domain_change.h"
#include "editors/accounts/domain_list_editor.h"
#include "editors/accounts/gateway_editor.h"
#include "editors/accounts/list_editor.h"
#include "editors/accounts/sweepbox_editor.h"
#include "editors/settings/settings_editors.h"
#include "foundation/dates.h"
#include "foundation/helpers.h"
#include "foundation/local_domains.h"
#include "foundation/setup.h"
#include "foundation/userdb_api.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "server/console/console_model.h"
#include "server/console/desktop.h"
#include "server/console/editors.h"
#include "server/console/small_dialogs.h"
#include "server/lists/group_list.h"
#include "server/lists/notices.h"
#include "server/delivery/aliases.h"
#include "server/delivery/gateway_lookup.h"
#include "server/delivery/templates.h"
#include "server/sessions/session_kind.h"

namespace qn {
namespace {

// The list file is replaced in one step under its new name; the old name's
// file goes only once the new one is safe on disk.
bool StoreList(const std::string& appDir, const std::string& oldAddress, const std::string& newAddress,
               const std::string& text, TGroupList* directory) {
    // The address becomes a file name, so one with a path separator or drive colon is refused
    // before the disk is touched.
    if (newAddress.find_first_of("/\\:") != std::string::npos) return false;
    std::optional<std::string> oldPath;
    // An empty old address, or one with path characters, leaves oldPath unset, and then no file is
    // removed below.
    if (!oldAddress.empty() && oldAddress.find_first_of("/\\:") == std::string::npos)
        oldPath = plat::FindNoCase(appDir, oldAddress + ".grp");
    std::string newPath = plat::FindNoCase(appDir, newAddress + ".grp").value_or(appDir + newAddress + ".grp");
    // When only the case changed, both paths become the same, which stops the removal below from
    // deleting the text just written.
    if (oldPath && EqualsNoCase(oldAddress, newAddress)) newPath = *oldPath;
    if (!plat::AtomicReplace(newPath, text)) return false;
    if (oldPath && *oldPath != newPath) std::remove(oldPath->c_str());
    // The directory follows the files at once: the next message sees the list.
    if (directory) directory->LoadLists();
    return true;
}

ListEditorContext MakeListContext(EditorHost& host) {
    const Setup& setup = host.GetSetup();
    ListEditorContext c = ListContextFor(ServerSource(host));
    // The alias file as it stands, not only the live table.
    c.isAlias = [&setup](std::string_view a) { return AliasPacket::Load(setup).IsAlias(a); };
    c.sendWelcome = [&host](const std::string& member, const std::string& list) {
        SendWelcomePacket(host.ListNotices(), member, list);
    };
    std::string appDir = c.appDir;
    // appDir is copied because the callback leaves this function inside c. The directory is asked
    // of the host at each store, so a store uses the one in force at that moment.
    c.store = [appDir, &host](const std::string& from, const std::string& to, const std::string& text) {
        return StoreList(appDir, from, to, text, host.Lists().directory);
    };
    return c;
}

// Gives 0 when there is no host, no list directory to choose from, or the selection was cancelled.
// A new list skips the selection even when its subject is empty.
int OpenListEditor(const EditorRequest& request) {
    EditorHost* host = request.host;
    if (!host) return 0;
    std::string address = request.subject;
    if (!request.isNew && address.empty()) {
        MailingLists lists = host->Lists();
        if (!lists.directory) return 0;
        auto chosen = RunSelection(request.owner, "Select Mailing List", "Mailing Lists", lists.directory->Names(), {});
        if (chosen.empty() || chosen.front().empty()) return 0;
        address = chosen.front();
    }
    ListEditor editor(MakeListContext(*host), address, request.owner);
    return editor.Run();
}

int OpenGatewayEditor(const EditorRequest& request) {
    EditorHost* host = request.host;
    if (!host) return 0;
    GatewayEditorContext c = GatewayContextFor(host->GetSetup());
    // Only the domain matters, so a filler mailbox completes the address. Kinds 1 and 2 alone
    // count here, whereas inUse in MakeDomainListEditor accepts whatever kind is reported.
    c.isLocalDomain = [host](const std::string& domain) {
        int kind = 0;
        return IsLocalDomain(host->LocalDomains(), "XyZZy@" + domain, kind, false) && (kind == 1 || kind == 2);
    };
    c.createOrUpdateAccount = [host](const GatewayAccountRequest& r) { return GatewayAccount(*host, r); };
    // The primary domain is copied into the callback now, because c is moved into the editor
    // further down.
    c.renameAccount = [primary = c.primaryDomain](const std::string& from, const std::string& to) {
        return RenameGatewayAccount(primary, from, to);
    };
    std::string name = request.subject;
    if (!request.isNew && name.empty()) {
        auto chosen = RunSelection(request.owner, "Select Gateway", "Gateways", plat::IniSectionNames(c.gatewayFile), {});
        if (chosen.empty() || chosen.front().empty()) return 0;
        name = chosen.front();
    }
    // The lookups read the file at every call: nothing to reload.
    GatewayEditor editor(std::move(c), name, request.owner);
    return editor.Run();
}

// The shared_ptr is built from an empty owner, so it points at the host's delivery services
// without counting or deleting them.
AccountEditorContext ServerAccountContext(EditorHost& host) {
    // The engine's services outlive every editor: the context only borrows them.
    return AccountContextFor(ServerSource(host), std::shared_ptr<const DeliveryServices>(
                                                     std::shared_ptr<void>(), &host.Delivery()));
}

int OpenAccountEditor(const EditorRequest& request) {
    EditorHost* host = request.host;
    if (!host || !IsUserLibraryLoaded()) return 0;
    const UserDbApi& db = UserDb();
    QN_UserRecord rec{};
    if (request.isNew) {
        // The library's initial values come first and the templates are laid over them; in the
        // other order the initialisation could wipe what the templates filled in.
        db.QN_InitUserInfo(&rec);
        ApplyAccountTemplates(host->Delivery(), rec);
    } else {
        int index = db.QN_GetByEmail(request.subject.c_str());
        // Index 0 is a valid account, so only a negative index means that the address is unknown,
        // and then no editor opens.
        if (index < 0) return 0;
        db.QN_GetUserInfo(index, &rec);
    }
    AccountEditor editor(ServerAccountContext(*host), rec, request.isNew, request.owner);
    return editor.Run();
}

// Builds the sheet without running it; the caller owns the result and must expect null when the
// request has no host.
std::unique_ptr<AccountDefaultsSheet> MakeAccountDefaults(const EditorRequest& request) {
    EditorHost* host = request.host;
    if (!host) return nullptr;
    return std::make_unique<AccountDefaultsSheet>(host->GetSetup(), request.owner);
}

std::unique_ptr<SweepboxEditor> MakeSweepboxSettings(const EditorRequest& request) {
    EditorHost* host = request.host;
    if (!host) return nullptr;
    SweepboxEditorContext c = SweepboxContextFor(host->GetSetup());
    // The collection reads the file afresh at its next run; the tool tree shows the switch.
    c.saved = [host](bool on) { host->ShowServerStatus(kNodeSweepbox, on); };
    return std::make_unique<SweepboxEditor>(std::move(c), request.owner);
}

// Called after a rename or removal whether it succeeded or not, so the live tables are read again
// from the files as they now stand.
void AfterDomainChange(EditorHost& host) {
    host.Reload(LiveTable::Aliases);
    if (TGroupList* directory = host.Lists().directory) directory->LoadLists();
}

std::unique_ptr<DomainListEditor> MakeDomainListEditor(const EditorRequest& request) {
    EditorHost* host = request.host;
    if (!host) return nullptr;
    const Setup& setup = host->GetSetup();
    DomainEditorContext c = DomainListContextFor(setup, [host] { host->Reload(LiveTable::Aliases); });
    // The last argument is true here but false in the gateway editor's test, and kind is ignored:
    // a positive answer is enough to count as in use.
    c.inUse = [host](const std::string& name) {
        int kind = 0;
        return IsLocalDomain(host->LocalDomains(), "XyZZy@" + name, kind, true);
    };
    // The rename and remove callbacks each hold their own copy of services, but setup inside it is
    // a pointer to the host's object.
    DomainChangeServices services;
    services.setup = &setup;
    services.lists = host->Lists().files;
    c.rename = [host, services](const std::string& from, const std::string& to) {
        bool ok = RenameDomain(services, from, to);
        AfterDomainChange(*host);
        return ok;
    };
    c.remove = [host, services](const std::string& domain) {
        bool ok = RemoveDomain(services, domain);
        AfterDomainChange(*host);
        return ok;
    };
    c.pending = [appDir = setup.AppDir()] { return DomainChangePending(appDir); };
    return std::make_unique<DomainListEditor>(std::move(c), request.owner);
}

}  // namespace

// The POP access account of a gateway: an account of the primary domain
// named "Gateway for <name>" is updated, else one is made from the templates.
GatewayAccountResult GatewayAccount(const EditorHost& host, const GatewayAccountRequest& r) {
    // The alias file is loaded last, and only if neither an account nor a list has the address.
    // Both lookups give an index, so 0 is a hit.
    auto taken = [&host](const std::string& email) {
        MailingLists lists = host.Lists();
        return UserDb().QN_GetByEmail(email.c_str()) >= 0 ||
               (lists.directory && lists.directory->FindList(email) >= 0) ||
               AliasPacket::Load(host.GetSetup()).IsAlias(email);
    };
    // Worded as the account editor words the library's errors ("Mailbox and/or real name is already in use.").
    return MakeGatewayAccount(host.GetSetup().GetDomainName(), host.Delivery(), r, taken, AccountErrorText);
}

// Both names are complete FullName values, looked up and written as given, with no prefix added.
// False comes only from QN_SetUserInfo refusing the changed record; a missing account is no
// failure.
bool RenameGatewayAccount(const std::string& primaryDomain, const std::string& from, const std::string& to) {
    if (!IsUserLibraryLoaded()) return true;
    const UserDbApi& db = UserDb();
    const int index = db.QN_GetByFullName(from.c_str(), primaryDomain.c_str());
    QN_UserRecord rec{};
    if (index < 0 || !db.QN_GetUserInfo(index, &rec)) return true;
    // Only the name changes in the record just read, so the account's other settings are written
    // back as they were. A name too long for the field is cut, and the terminator always fits.
    std::snprintf(rec.FullName, sizeof rec.FullName, "%s", to.c_str());
    return db.QN_SetUserInfo(index, &rec);
}

// Each name is the key by which an editor is requested, so changing one here means changing it
// wherever that editor is opened.
void RegisterAccountEditors() {
    RegisterEditor("AccountEditor", OpenAccountEditor);
    RegisterEditorBothWays<AccountDefaultsSheet>("AccountDefaults", MakeAccountDefaults);
    RegisterEditorBothWays<SweepboxEditor>("SweepboxSettings", MakeSweepboxSettings);
    RegisterEditor("ListEditor", OpenListEditor);
    RegisterEditor("GatewayEditor", OpenGatewayEditor);
    RegisterEditorBothWays<DomainListEditor>("DomainListEditor", MakeDomainListEditor);
    // The primary domain's new name reaches the accounts and files the same way.
    RegisterDomainRenamer([](EditorHost& host, const std::string& from, const std::string& to, plat::ui::Widget*) {
        DomainChangeServices services;
        services.setup = &host.GetSetup();
        services.lists = host.Lists().files;
        const bool ok = RenameDomain(services, from, to);
        AfterDomainChange(host);
        return ok;
    }, [](const std::string& appDir) {
        std::vector<std::string> log;
        // Only a failed recovery gives a message; with any other outcome the returned log is
        // empty.
        if (RecoverDomainChange(appDir) == DomainRecovery::Failed)
            log.push_back("An interrupted domain change could not be undone; its journal " +
                          std::string(kDomainJournalDir) + " is kept for the next start");
        return log;
    });
}

}  // namespace qn
