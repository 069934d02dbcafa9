/*
 * Carries out the pane's commands by opening editors on the work copy's files and user database,
 * then reports the outcome through the context's callbacks. RunPaneCommand checks that the command
 * is enabled and dispatches it; a handler for an existing item takes the selected item's text as
 * its key, runs an editor or asks for confirmation, and on success marks the pane dirty and
 * updates the tree. Account changes also queue a text line for the next upload. The editors'
 * callbacks hold the setup and the list directory by pointer or reference, so both must outlive
 * the modal run.
 */
#include "remoteconfig/pane_commands.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "editors/accounts/account_contexts.h"
#include "editors/accounts/account_editor.h"
#include "editors/accounts/domain_change.h"
#include "editors/accounts/gateway_editor.h"
#include "editors/accounts/list_editor.h"
#include "editors/settings/catalog_editor.h"
#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "foundation/userdb_api.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/ui/ui.h"
#include "remoteconfig/workcopy/work_group_list.h"
#include "server/lists/catalogs.h"
#include "server/lists/everyone_list.h"
#include "server/lists/group_list.h"
#include "server/lists/list_file.h"
#include "server/delivery/aliases.h"
#include "server/delivery/delivery_services.h"
#include "server/delivery/gateway_lookup.h"
#include "server/delivery/templates.h"

namespace qn::rc {
namespace ui = plat::ui;

namespace {

constexpr std::size_t kItemTextMax = 255;
constexpr int kAccessAdministrator = 1;

const char* const kRoutedNeedsForeign =
    "You can't use the Routed Delivery options unless the list contains at least one foreign member (someone who "
    "is not a member of your domain).  This list will be set to use the Cracked Delivery method.";

template <std::size_t N>
std::string Field(const char (&f)[N]) {
    // strnlen stops at the array's end, so a field filled to its last byte without a terminator is
    // still read within bounds.
    return std::string(f, strnlen(f, N));
}

// The context's hook takes precedence over the toolkit. With neither present the message is
// dropped, which lets the commands run without a window.
void Inform(PaneCommandContext& ctx, ui::Widget* owner, const std::string& text) {
    if (ctx.inform) return ctx.inform(text);
    if (ui::ToolkitLoaded()) ui::Tk().MessageBox(owner, text, ui::kInfoCaption, ui::MbOk | ui::MbInfo);
}

// With neither a hook nor a toolkit the answer is no, so a delete that cannot be confirmed does
// not happen.
bool Ask(PaneCommandContext& ctx, ui::Widget* owner, const std::string& text) {
    if (ctx.ask) return ctx.ask(text);
    return ui::ToolkitLoaded() &&
           ui::Tk().MessageBox(owner, text, ui::kQuestionCaption, ui::MbYesNo | ui::MbQuestion) == ui::IDYES;
}

void SetDirty(PaneCommandContext& ctx) {
    if (ctx.setDirty) ctx.setDirty();
}
void Rebuild(PaneCommandContext& ctx) {
    if (ctx.buildTree) ctx.buildTree();
}
// Without a pending list the line is dropped and the command still goes on.
void Queue(PaneCommandContext& ctx, std::string line) {
    if (ctx.pending) ctx.pending->push_back(std::move(line));
}

// The work copy's lists; the client keeps no alias table.
EditorSource WorkSource(const Setup& setup, WorkGroupList* lists) {
    // The isList callback keeps the raw directory pointer, so the directory must live as long as
    // the source. Without a directory no address counts as a list.
    EditorSource source;
    source.setup = &setup;
    source.isList = [lists](std::string_view a) { return lists && lists->FindList(a) >= 0; };
    source.workCopy = true;
    return source;
}

// A secondary domain's address comes from the work domains file.
class WorkDomainIps final : public DomainIpLookup {
public:
    explicit WorkDomainIps(const Setup& setup) : setup_(setup) {}
    std::string DomainIp(const std::string& domain) const override {
        // The file is looked up on each call, so an address changed in the meantime is seen at
        // once. A domain without an IP entry falls back to the setup's own address.
        const std::string file = plat::ResolveNoCase(setup_.AppDir() + setup_.GetFilesDomains());
        std::string ip = plat::IniGetString(file, domain, "IP", "");
        return ip.empty() ? setup_.GetDomainIp(false) : ip;
    }

private:
    const Setup& setup_;
};

// Holds the services together with the lookup they point to. services.domainIps is the address of
// a member of this same object, so a copied or moved instance would still point into the old one;
// WorkDelivery therefore builds it in place on the heap.
struct WorkDeliveryParts {
    explicit WorkDeliveryParts(const Setup& setup) : domainIps(setup) {
        services.setup = &setup;
        services.domainIps = &domainIps;
    }
    WorkDomainIps domainIps;
    DeliveryServices services;
};

// The account macros on the work copy: the work store answers the file and
// domain values. The table keeps its parts alive.
std::shared_ptr<DeliveryServices> WorkDelivery(const Setup& setup) {
    auto parts = std::make_shared<WorkDeliveryParts>(setup);
    // The aliasing constructor returns a pointer to services that shares ownership of the whole
    // parts object. The domain lookup thus lives as long as anyone holds the services.
    return std::shared_ptr<DeliveryServices>(parts, &parts->services);
}

AccountEditorContext WorkAccountContext(const Setup& setup, WorkGroupList* lists) {
    return AccountContextFor(WorkSource(setup, lists), WorkDelivery(setup));
}

std::string EmailOf(const QN_UserRecord& rec) {
    std::string email = Field(rec.Email);
    if (email.empty()) email = Field(rec.Mailbox) + "@" + Field(rec.Domain);
    return email;
}

// ---------------------------------------------------------------- accounts

int OpenAccountEditor(PaneCommandContext& ctx, ui::Widget* owner, const QN_UserRecord& record, bool isNew) {
    const Setup& setup = *ctx.setup;
    // The copy keeps the values from before the edit. The queued change line needs them to name
    // the account as it was, and the domain comparison below needs the old domain.
    const QN_UserRecord old = record;
    AccountEditor editor(WorkAccountContext(setup, ctx.lists), record, isNew, owner);
    if (editor.Run() != 1) return 0;
    SetDirty(ctx);
    const QN_UserRecord& now = editor.Record();
    const std::string email = EmailOf(now);
    if (isNew) {
        if (!IsAccount(email)) return 0;
        // The lists are rebuilt before the tree, so the tree callback already finds the new
        // account's Everyone list in place.
        BuildEveryoneLists(setup, ctx.lists, Field(now.Domain));
        Rebuild(ctx);
        Queue(ctx, AddUserLine(email));
        return 1;
    }
    // A changed account no longer found is neither stored nor queued.
    if (!IsAccount(email)) return 0;
    Queue(ctx, ChangeUserLine(Field(old.Email), Field(old.Password), Field(old.Domain), Field(old.FullName), email));
    // A move to another domain rebuilds the whole tree. Otherwise the selected item just takes a
    // new text, written as "Full Name, address" because AccountItemAddress later reads the address
    // back out of it.
    if (ctx.hasSelection) {
        if (!EqualsNoCase(Field(old.Domain), Field(now.Domain))) Rebuild(ctx);
        else if (ctx.selectedKind == tiAccount && ctx.setSelectedText) ctx.setSelectedText(Field(now.FullName) + ", " + email);
    }
    return 1;
}

int CmNewAccount(PaneCommandContext& ctx, ui::Widget* owner) {
    if (!IsUserLibraryLoaded()) return 0;
    // The order matters: the library first fills in its defaults, then the account templates are
    // applied over them. The editor starts from the result, and nothing is queued unless it is
    // closed with success.
    QN_UserRecord rec{};
    UserDb().QN_InitUserInfo(&rec);
    ApplyAccountTemplates(*WorkDelivery(*ctx.setup), rec);
    return OpenAccountEditor(ctx, owner, rec, true);
}

int CmEditAccount(PaneCommandContext& ctx, ui::Widget* owner) {
    std::string text;
    if (!IsUserLibraryLoaded() || !GetSelectedItem(ctx, tiAccount, text)) return 0;
    const std::string email = AccountItemAddress(text);
    if (email.empty()) return 0;
    // The item's text is only a key; the record is fetched afresh from the database. An item whose
    // account is no longer there ends the command without opening an editor.
    const int index = UserDb().QN_GetByEmail(email.c_str());
    if (index < 0) return 0;
    QN_UserRecord rec{};
    if (!UserDb().QN_GetUserInfo(index, &rec)) return 0;
    return OpenAccountEditor(ctx, owner, rec, false);
}

int CmDeleteAccount(PaneCommandContext& ctx, ui::Widget* owner) {
    std::string text;
    if (!IsUserLibraryLoaded() || !GetSelectedItem(ctx, tiAccount, text)) return 0;
    const std::string email = AccountItemAddress(text);
    if (email.empty()) return 0;
    if (HasPrefixNoCase(email, "Quillon@")) {
        Inform(ctx, owner, "You can't delete the Quillon system account.\r\n\r\nClick OK to continue");
        return 0;
    }
    if (!Ask(ctx, owner, email + ", are you sure you want to delete this account?")) return 0;
    const UserDbApi& db = UserDb();
    const int index = db.QN_GetByEmail(email.c_str());
    if (index < 0) return 0;
    // The domain has to be read before the delete, while the index still refers to this account.
    // It is needed afterwards to rebuild that domain's Everyone list. The buffer has the size of
    // the record's own Domain field.
    char domain[sizeof(QN_UserRecord::Domain)] = {};
    db.QN_GetDomain(index, domain);
    // The work copy has no mail folders: every entry of the account but that.
    if (!db.QN_DeleteUser(email.c_str(), QN_DEL_ALL & ~QN_DEL_MAIL_DIR)) return 0;
    SetDirty(ctx);
    Queue(ctx, DeleteUserLine(email));
    if (ctx.removeSelectedItem) ctx.removeSelectedItem();
    BuildEveryoneLists(*ctx.setup, ctx.lists, domain);
    return 1;
}

// ---------------------------------------------------------------- lists

// A routed list needs a member outside the primary domain.
void CheckRouting(const std::string& primary, const std::function<void(const std::string&)>& inform, ListPackets& p) {
    if (!p.routing.route) return;
    for (std::string member : p.membership.members) {
        if (!member.empty() && std::string_view(" !^$").find(member[0]) != std::string_view::npos) member.erase(0, 1);
        member = member.substr(0, member.find(' '));
        if (member.empty()) continue;
        if (member.find('@') == std::string::npos) member += "@" + primary;
        if (!EqualsNoCase(member.substr(member.find('@') + 1), primary)) return;
    }
    // Reached when no member is foreign, which includes an empty list. The packet is changed in
    // place from routed to cracked delivery, and the host is cleared along with the route.
    inform(kRoutedNeedsForeign);
    p.routing.route = false;
    p.routing.crack = true;
    p.routing.host.clear();
}

ListEditorContext WorkListContext(PaneCommandContext& ctx, ui::Widget* owner) {
    WorkGroupList* lists = ctx.lists;
    ListEditorContext c = ListContextFor(WorkSource(*ctx.setup, lists));
    // No welcome message: the server sends nothing for the work copy.
    const std::string appDir = c.appDir;
    c.store = [appDir, lists](const std::string& from, const std::string& to, const std::string& text) {
        // The name becomes a file name in the work directory, so an empty one or one holding a
        // path separator or a colon is refused before anything is written.
        if (to.empty() || to.find_first_of("/\\:") != std::string::npos) return false;
        // An existing file is reused under its present spelling. Saving "Sales" over "sales.grp"
        // thus replaces that file instead of leaving two that differ only in case.
        std::string path = plat::FindNoCase(appDir, to + ".grp").value_or(appDir + to + ".grp");
        if (!plat::AtomicReplace(path, text)) return false;
        // The old name's file goes once the new one is safe.
        if (!from.empty() && !EqualsNoCase(from, to)) {
            if (lists) lists->DeleteList(from);
            else if (auto old = plat::FindNoCase(appDir, from + ".grp")) std::remove(old->c_str());
        }
        if (lists) lists->AddList(to);
        return true;
    };
    // Holds the context by reference and is copied into beforeSave, so the returned editor context
    // must not be used after ctx is gone.
    auto inform = [&ctx, owner](const std::string& text) { Inform(ctx, owner, text); };
    c.beforeSave = [primary = c.primaryDomain, inform](ListPackets& p) { CheckRouting(primary, inform, p); };
    return c;
}

int OpenListEditor(PaneCommandContext& ctx, ui::Widget* owner, const std::string& address) {
    // An empty address opens the editor on a new list. Any result other than 1 leaves the dirty
    // mark and the tree alone.
    ListEditor editor(WorkListContext(ctx, owner), address, owner);
    if (editor.Run() != 1) return 0;
    SetDirty(ctx);
    Rebuild(ctx);
    return 1;
}

int CmEditList(PaneCommandContext& ctx, ui::Widget* owner) {
    std::string address;
    if (!GetSelectedItem(ctx, tiMailingList, address)) return 0;
    return OpenListEditor(ctx, owner, address);
}

int CmDeleteList(PaneCommandContext& ctx, ui::Widget* owner) {
    std::string address;
    if (!GetSelectedItem(ctx, tiMailingList, address)) return 0;
    // The Everyone lists are generated from the accounts by BuildEveryoneLists, so the user may
    // not delete them here. The prefix test covers the lists of the single domains.
    if (EqualsNoCase(address, "Everyone") || HasPrefixNoCase(address, kEveryonePrefix)) {
        Inform(ctx, owner, "You can't delete this group.\r\n\r\nClick OK to continue.");
        return 0;
    }
    if (!Ask(ctx, owner, address + "\r\n\r\nDelete this mailing list?")) return 0;
    SetDirty(ctx);
    const Setup& setup = *ctx.setup;
    // Aliases that lead to the list go with it; otherwise they would be left pointing at an
    // address that no longer exists.
    AliasPacket::Load(setup).RemoveAliasesTo(AliasFilePath(setup), address);
    if (ctx.lists) ctx.lists->DeleteList(address);
    else if (auto path = plat::FindNoCase(setup.AppDir(), address + ".grp")) std::remove(path->c_str());
    if (ctx.removeSelectedItem) ctx.removeSelectedItem();
    return 1;
}

// ---------------------------------------------------------------- gateways

GatewayAccountResult WorkGatewayAccount(const Setup& setup, WorkGroupList* lists, const GatewayAccountRequest& r,
                                        std::vector<std::string>* pending) {
    // No alias test on the work copy.
    auto taken = [lists](const std::string& email) {
        // An address is taken when an account or a list already has it. Without a list directory
        // only the accounts are asked.
        return IsAccount(email) || (lists && lists->FindList(email) >= 0);
    };
    // The request may create an account or update one. Only a created account queues an add line;
    // an update queues nothing here.
    GatewayAccountResult out = MakeGatewayAccount(setup.GetDomainName(), *WorkDelivery(setup), r, taken, AccountErrorText);
    // The server sets the new account up when the upload carries it.
    if (out.created && pending) pending->push_back(AddUserLine(out.address));
    return out;
}

int OpenGatewayEditor(PaneCommandContext& ctx, ui::Widget* owner, const std::string& name) {
    const Setup& setup = *ctx.setup;
    GatewayEditorContext c = GatewayContextFor(setup);
    // The domain names are loaded once and copied into the callback, so the editor tests against
    // the domains as they were when it opened.
    const std::vector<std::string> domains = setup.LoadDomainNames();
    c.isLocalDomain = [domains](const std::string& domain) { return FindStringNoCase(domains, domain) >= 0; };
    WorkGroupList* lists = ctx.lists;
    std::vector<std::string>* pending = ctx.pending;
    c.createOrUpdateAccount = [&setup, lists, pending](const GatewayAccountRequest& r) {
        return WorkGatewayAccount(setup, lists, r, pending);
    };
    c.workCopy = true;
    GatewayEditor editor(std::move(c), name, owner);
    if (editor.Run() != 1) return 0;
    SetDirty(ctx);
    Rebuild(ctx);
    return 1;
}

int CmDeleteGateway(PaneCommandContext& ctx, ui::Widget* owner) {
    std::string name;
    if (!GetSelectedItem(ctx, tiGateway, name)) return 0;
    if (!Ask(ctx, owner, name + "\r\n\r\nDelete this gateway?")) return 0;
    // A section that could not be deleted ends the command here, before the pane is marked dirty
    // or the tree item removed.
    if (!plat::IniDeleteSection(GatewayFilePath(*ctx.setup), name)) return 0;
    SetDirty(ctx);
    if (ctx.removeSelectedItem) ctx.removeSelectedItem();
    return 1;
}

// ---------------------------------------------------------------- catalogs

int OpenCatalogEditor(PaneCommandContext& ctx, ui::Widget* owner, const std::string& name) {
    const Setup& setup = *ctx.setup;
    const std::string workDir = setup.AppDir();
    // Stays empty for a new catalog, in which case the editor gets a null pointer. It must be
    // declared before the editor and outlive it, because the editor is handed the address of the
    // packet inside.
    std::optional<CatalogPacket> loaded;
    if (!name.empty()) {
        loaded = LoadCatalog(workDir, name);
        if (!loaded->exists) return 0;
    }
    CatalogEditor editor(workDir, loaded ? &*loaded : nullptr, owner, [&setup] { return setup.GetExpertMode(); });
    if (editor.Run() != 1) return 0;
    SetDirty(ctx);
    if (ctx.repaint) ctx.repaint();
    if (name.empty() && editor.Packet().entries.empty()) {
        // A new catalog without an entry is not kept (its name was free: the editor checked).
        for (const std::string& file : plat::ListNoCase(workDir, editor.Name() + std::string(kCatalogExtension)))
            std::remove((workDir + file).c_str());
        return 1;
    }
    // A new catalog needs a tree item of its own, so the tree is rebuilt. An existing one has its
    // item already and just takes the name the editor ended with.
    if (name.empty()) Rebuild(ctx);
    else if (ctx.setSelectedText) ctx.setSelectedText(editor.Name());
    return 1;
}

int CmDeleteCatalog(PaneCommandContext& ctx, ui::Widget* owner) {
    std::string name;
    if (!GetSelectedItem(ctx, tiCatalog, name)) return 0;
    // Only the exact name is protected, in any letter case; a catalog called "Public2" can be
    // deleted.
    if (EqualsNoCase(name, "Public")) {
        Inform(ctx, owner,
               "You can't delete the PUBLIC catalog.  You can empty it of files but you can't delete it.");
        return 0;
    }
    if (!Ask(ctx, owner, name + "\r\n\r\nDelete this catalog?")) return 0;
    SetDirty(ctx);
    // The lookup ignores case and may return several spellings of the file, and each is removed.
    // It yields bare file names, so the directory is put in front again.
    if (name.find_first_of("/\\:") == std::string::npos)
        for (const std::string& file : plat::ListNoCase(ctx.setup->AppDir(), name + std::string(kCatalogExtension)))
            std::remove((ctx.setup->AppDir() + file).c_str());
    if (ctx.removeSelectedItem) ctx.removeSelectedItem();
    return 1;
}

}  // namespace

namespace {
// A line break inside a field would start a directive of its own in the upload.
std::string OneLine(std::string field) {
    // Each control character becomes one blank, so "a\r\nb" turns into "a", two blanks and "b".
    // The cast matters where char is signed: without it, bytes from 0x80 up would be negative,
    // fall below 0x20 and be blanked as well.
    for (char& c : field)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return field;
}
}  // namespace

std::string AddUserLine(const std::string& email) { return "+ADD USER " + OneLine(email); }
std::string DeleteUserLine(const std::string& email) { return "+DELETE USER " + OneLine(email); }
// The four old values come first and the new address last, separated by "|". The order is fixed by
// the reader: old address, password, domain, full name, new address.
std::string ChangeUserLine(const std::string& oldEmail, const std::string& oldPassword, const std::string& oldDomain,
                           const std::string& oldFullName, const std::string& newEmail) {
    return "+CHANGE USER " + OneLine(oldEmail) + "|" + OneLine(oldPassword) + "|" + OneLine(oldDomain) + "|" +
           OneLine(oldFullName) + "|" + OneLine(newEmail);
}

// On false the text is left as it was, so callers must test the result before using it.
bool GetSelectedItem(const PaneCommandContext& ctx, int kind, std::string& text) {
    if (!ctx.hasSelection || ctx.selectedKind != kind) return false;
    text = ctx.selectedText.substr(0, kItemTextMax);
    return true;
}

std::string AccountItemAddress(const std::string& itemText) {
    const std::size_t comma = itemText.find(',');
    if (comma == std::string::npos) return {};
    return TrimBlanks(std::string_view(itemText).substr(comma + 1));
}

bool PaneCommandEnabled(int command, const PaneCommandContext& ctx) {
    const bool admin = ctx.accessLevel == kAccessAdministrator;
    auto selected = [&](int kind) { return ctx.hasSelection && ctx.selectedKind == kind; };
    // Nothing is enabled until a configuration is loaded. After that, the account commands and the
    // editing or deleting of a gateway ignore the access level, while creating a gateway and all
    // list and catalog commands need the administrator. Editing and deleting also need a selected
    // item of the matching kind.
    if (!ctx.loaded) return false;
    switch (command) {
    case CM_NEWACCOUNT: return true;
    case CM_EDITACCOUNT:
    case CM_DELETEACCOUNT: return selected(tiAccount);
    case CM_NEWGATEWAY:
    case CM_NEWLIST:
    case CM_NEWCATALOG: return admin;
    case CM_EDITGATEWAY:
    case CM_DELETEGATEWAY: return selected(tiGateway);
    case CM_EDITLIST:
    case CM_DELETELIST: return admin && selected(tiMailingList);
    case CM_EDITCATALOG:
    case CM_DELETECATALOG: return admin && selected(tiCatalog);
    default: return false;
    }
}

int RunPaneCommand(int command, PaneCommandContext& ctx, ui::Widget* owner) {
    // An accelerator reaches here too: the enabler's rule holds for it as well.
    if (!ctx.setup || !PaneCommandEnabled(command, ctx)) return 0;
    std::string text;
    switch (command) {
    case CM_NEWACCOUNT: return CmNewAccount(ctx, owner);
    case CM_EDITACCOUNT: return CmEditAccount(ctx, owner);
    case CM_DELETEACCOUNT: return CmDeleteAccount(ctx, owner);
    // An empty name stands for a new item in the list, gateway and catalog editors alike, which is
    // why the edit commands fetch the selected text first and give up without it.
    case CM_NEWLIST: return OpenListEditor(ctx, owner, "");
    case CM_EDITLIST: return CmEditList(ctx, owner);
    case CM_DELETELIST: return CmDeleteList(ctx, owner);
    case CM_NEWGATEWAY: return OpenGatewayEditor(ctx, owner, "");
    case CM_EDITGATEWAY: return GetSelectedItem(ctx, tiGateway, text) ? OpenGatewayEditor(ctx, owner, text) : 0;
    case CM_DELETEGATEWAY: return CmDeleteGateway(ctx, owner);
    case CM_NEWCATALOG: return OpenCatalogEditor(ctx, owner, "");
    case CM_EDITCATALOG: return GetSelectedItem(ctx, tiCatalog, text) ? OpenCatalogEditor(ctx, owner, text) : 0;
    case CM_DELETECATALOG: return CmDeleteCatalog(ctx, owner);
    default: return 0;
    }
}

void BuildEveryoneLists(const Setup& setup, WorkGroupList* lists, const std::string& domain) {
    const std::string workDir = setup.AppDir();
    ListEnvironment env;
    env.appDir = workDir;
    ListFiles files(std::move(env));
    // The directory is optional; a null pointer is passed on to the list builders when the session
    // has none.
    TGroupList* directory = lists ? &lists->Directory() : nullptr;

    std::vector<EveryoneAccount> accounts;
    if (IsUserLibraryLoaded()) {
        const UserDbApi& db = UserDb();
        // Walks the user database by index until a negative one ends it. Records that cannot be
        // read and system accounts are left out, while accounts hidden from Everyone are passed on
        // with their flag for the list builder to judge.
        for (int i = db.QN_GetFirstUser(); i >= 0; i = db.QN_GetNextUser(i)) {
            QN_UserRecord rec{};
            if (!db.QN_GetUserInfo(i, &rec)) continue;
            const std::string email = Field(rec.Email);
            if (HasPrefixNoCase(email, kSystemAccountPrefix)) continue;
            accounts.push_back({email, Field(rec.FullName), Field(rec.Domain), db.QN_GetHideFromEveryone(i)});
        }
    }
    // For all domains the existing Everyone files are removed first, so that a domain no longer in
    // the work copy does not keep its old list. For a single domain only that domain's list is
    // rebuilt.
    if (EqualsNoCase(domain, kAllDomainsText)) {
        for (const std::string& name : plat::ListNoCase(workDir, "*" + std::string(kListExtension))) {
            if (!HasPrefixNoCase(name, kEveryonePrefix)) continue;
            std::string list = name;
            // The directory is given the name without its extension, while std::remove below needs
            // the full file name, so the cut is made on a copy.
            CutAtLastChar(list, '.');
            if (lists) lists->DeleteList(list);
            std::remove((workDir + name).c_str());
        }
        qn::BuildEveryoneLists(files, directory, setup.LoadDomainNames(), accounts);
        return;
    }
    BuildEveryoneList(files, directory, domain, accounts);
}

bool RenameDomain(PaneCommandContext& ctx, const std::string& oldName, const std::string& newName) {
    if (!ctx.setup) return false;
    DomainChangeServices services;
    services.setup = ctx.setup;
    services.workCopy = true;
    // The qn:: prefix selects the shared rename with its services argument, not this function of
    // the same name.
    const bool ok = qn::RenameDomain(services, oldName, newName);
    // The tree is rebuilt whether or not the rename succeeded. Unlike the commands above, this
    // function neither marks the pane dirty nor queues account lines itself.
    Rebuild(ctx);
    return ok;
}

}  // namespace qn::rc
