#include "editors/accounts/account_editors.h"

#include <cstdio>

#include "editors/accounts/list_editor.h"
#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "foundation/userdb_api.h"
#include "platform/files.h"
#include "server/console/desktop.h"
#include "server/console/editors.h"
#include "server/console/small_dialogs.h"
#include "server/lists/group_list.h"
#include "server/router/aliases.h"
#include "server/router/list_services.h"
#include "server/router/router.h"

namespace qn {
namespace {

constexpr int kEditorStartBoundMs = 0;   // the desktop's editor runs as long as the user likes

std::vector<std::string> AccountChoices() {
    std::vector<std::string> items;
    if (!IsUserLibraryLoaded()) return items;
    const UserDbApi& db = UserDb();
    for (int i = db.QN_GetFirstUser(); i >= 0; i = db.QN_GetNextUser(i)) {
        QN_UserRecord rec{};
        if (!db.QN_GetUserInfo(i, &rec)) continue;
        items.push_back(std::string(rec.Email) + " (" + rec.FullName + ")");
    }
    return items;
}

// The list file is replaced in one step under its new name; the old name's
// file goes only once the new one is safe on disk.
bool StoreList(const std::string& appDir, const std::string& oldAddress, const std::string& newAddress,
               const std::string& text) {
    if (newAddress.find_first_of("/\\:") != std::string::npos) return false;
    std::optional<std::string> oldPath;
    if (!oldAddress.empty() && oldAddress.find_first_of("/\\:") == std::string::npos)
        oldPath = plat::FindNoCase(appDir, oldAddress + ".grp");
    std::string newPath = plat::FindNoCase(appDir, newAddress + ".grp").value_or(appDir + newAddress + ".grp");
    if (oldPath && EqualsNoCase(oldAddress, newAddress)) newPath = *oldPath;
    if (!plat::AtomicReplace(newPath, text)) return false;
    if (oldPath && *oldPath != newPath) std::remove(oldPath->c_str());
    // The directory follows the files at once: the next message sees the list.
    if (TGroupList* directory = RouterMailingLists().directory) directory->LoadLists();
    return true;
}

ListEditorContext MakeListContext(const Router& router) {
    const Setup& setup = router.GetSetup();
    ListEditorContext c;
    c.appDir = setup.AppDir();
    c.primaryDomain = setup.GetDomainName();
    c.domains = setup.LoadDomainNames();
    c.accounts = AccountChoices();
    c.gatewayName = setup.GetGatewayName();
    c.confTimeToLive = setup.GetTimeoutsConfTimeToLive();
    c.setConfTimeToLive = [&setup](const std::string& v) { setup.SetTimeoutsConfTimeToLive(v); };
    c.isAccount = [](std::string_view a) {
        return IsUserLibraryLoaded() && UserDb().QN_GetByEmail(std::string(a).c_str()) >= 0;
    };
    c.isList = [](std::string_view a) {
        MailingLists lists = RouterMailingLists();
        return lists.directory && lists.directory->FindList(a) >= 0;
    };
    c.isAlias = [&setup](std::string_view a) { return AliasPacket::Load(setup).IsAlias(a); };
    c.sendWelcome = [](const std::string& member, const std::string& list) {
        SendWelcomePacket(RouterNoticeServices(), member, list);
    };
    std::string appDir = c.appDir;
    c.store = [appDir](const std::string& from, const std::string& to, const std::string& text) {
        return StoreList(appDir, from, to, text);
    };
    c.editFile = [](const std::string& path) { StartWatched(EditorCommand(path), kEditorStartBoundMs, {}); };
    return c;
}

int OpenListEditor(const EditorRequest& request) {
    Router* router = TheRouter();
    if (!router) return 0;
    std::string address = request.subject;
    if (!request.isNew && address.empty()) {
        MailingLists lists = RouterMailingLists();
        if (!lists.directory) return 0;
        auto chosen = RunSelection(request.owner, "Select Mailing List", "Mailing Lists", lists.directory->Names(), {});
        if (chosen.empty() || chosen.front().empty()) return 0;
        address = chosen.front();
    }
    ListEditor editor(MakeListContext(*router), address, request.owner);
    return editor.Run();
}

}  // namespace

void RegisterAccountEditors() {
    RegisterEditor("ListEditor", OpenListEditor);
}

}  // namespace qn
