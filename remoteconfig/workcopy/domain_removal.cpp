/*
 * Takes a secondary domain out of the work copy in a fixed order: accounts with their list
 * memberships, list files, alias lines, then the domain's section in the domains file. Progress
 * goes through optional callbacks, which ProgressWindow binds to a window and which may all be
 * empty. Deletions are not rolled back, and a single failed one does not stop the later steps.
 */
#include "remoteconfig/workcopy/domain_removal.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "editors/accounts/domain_change.h"
#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "foundation/userdb_api.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/ui/ui.h"
#include "remoteconfig/workcopy/work_group_list.h"
#include "server/console/small_dialogs.h"
#include "server/lists/list_file.h"
#include "server/delivery/aliases.h"

namespace qn::rc {

RemovalProgress ProgressWindow(plat::ui::Widget* owner) {
    RemovalProgress p;
    if (!owner || !plat::ui::ToolkitLoaded()) return p;
    // The four callbacks share this one slot. It stays empty until begin creates the window and
    // again after end, so text and step do nothing outside that span.
    auto window = std::make_shared<std::unique_ptr<Progress>>();
    p.begin = [window, owner](const std::string& text, int range) {
        *window = std::make_unique<Progress>(owner);
        (*window)->SetRange(range);
        (*window)->SetText(text);
    };
    p.text = [window](const std::string& text) {
        if (*window) (*window)->SetText(text);
    };
    p.step = [window](int position) {
        if (*window) (*window)->SetPosition(position);
    };
    p.end = [window] { window->reset(); };
    return p;
}

bool RemoveDomainData(const Setup& setup, WorkGroupList* lists, const std::string& domain,
                      const RemovalProgress& progress) {
    if (domain.empty() || EqualsNoCase(domain, setup.GetDomainName())) return false;
    // Without the library no account or membership is touched, yet the lists, aliases and domain
    // section still go and the result is true.
    const bool library = IsUserLibraryLoaded();
    const int total = library ? UserDb().QN_UserCount() : 0;
    if (progress.begin) progress.begin(kRemovingAccountsText, total);

    if (library) {
        const UserDbApi& db = UserDb();
        // Collected before the first deletion, so the QN_GetNextUser walk never runs over a
        // changing user list.
        std::vector<int> indexes;
        for (int i = db.QN_GetFirstUser(); i >= 0; i = db.QN_GetNextUser(i)) indexes.push_back(i);
        // From the last: the indexes still to visit stay valid while accounts go.
        int done = 0;
        for (auto it = indexes.rbegin(); it != indexes.rend(); ++it) {
            // The address is copied out first because the list cleanup needs it once the account
            // is gone.
            char accountDomain[sizeof(QN_UserRecord::Domain)] = {};
            char email[sizeof(QN_UserRecord::Email)] = {};
            if (db.QN_GetDomain(*it, accountDomain) && db.QN_GetEmail(*it, email) &&
                EqualsNoCase(accountDomain, domain)) {
                // The work copy has no mail folders: the folder bit stays clear.
                if (db.QN_DeleteUser(email, QN_DEL_ALL & ~QN_DEL_MAIL_DIR)) RemoveMemberFromAllLists(setup, email);
            }
            // Counts accounts visited, not deleted, so the bar also moves past other domains'
            // accounts.
            if (progress.step) progress.step(++done);
        }
    }

    if (progress.text) progress.text(kRemovingListsText);
    const std::string workDir = setup.AppDir();
    for (const std::string& name : plat::ListNoCase(workDir, "*" + std::string(kListExtension))) {
        std::string rest = name;
        CutAtLastChar(rest, '.');
        if (!DropThroughChar(rest, '@')) continue;
        if (EqualsNoCase(rest, domain)) std::remove((workDir + name).c_str());
    }

    AliasPacket aliases = AliasPacket::Load(setup);
    std::vector<std::string> entries = aliases.Entries();
    const std::vector<std::string> gone = SystemAliasLines(domain, setup.GetDomainName());
    // Domain names compare without regard to case, whatever spelling the editor passed.
    std::erase_if(entries, [&](const std::string& e) {
        return std::any_of(gone.begin(), gone.end(), [&](const std::string& g) { return EqualsNoCase(g, e); });
    });
    // Entries were only erased, so an equal count means nothing matched and the alias file is not
    // rewritten.
    if (entries.size() != aliases.Entries().size()) {
        aliases.SetEntries(entries);
        aliases.Save(AliasFilePath(setup), setup);
    }

    // Reloaded only after the list files are deleted, so the lists are read from what remains.
    if (lists) lists->LoadLists();
    plat::IniDeleteSection(plat::ResolveNoCase(workDir + setup.GetFilesDomains()), domain);
    if (progress.end) progress.end();
    return true;
}

}  // namespace qn::rc
