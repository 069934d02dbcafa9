/*
 * Gathers from a Setup, the user library and the opener's callbacks what the settings editors
 * start from: file paths, account and list choices, and lookups. The builders return their
 * contexts by value, but each context keeps a pointer to the Setup it was built from, so that
 * Setup must outlive it. The account functions go through the user library and answer as if there
 * were no users while it is not loaded. The no-cache list goes further: its editor runs here on a
 * local table, which is written out once the editor returns nonzero.
 */
#include "editors/settings/editor_contexts.h"

#include "editors/settings/no_cache_editor.h"
#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "foundation/unless.h"
#include "foundation/userdb_api.h"
#include "platform/files.h"
#include "server/console/desktop.h"
#include "server/delivery/aliases.h"
#include "server/policy/ip_screen.h"
#include "server/policy/relay_rules.h"
#include "server/policy/suppression.h"

namespace qn {
namespace {

constexpr int kEditorStartBoundMs = 0;   // the desktop's editor runs as long as the user likes

// Walks the user library from its first index until a negative one ends the loop, and lets the
// callback turn each address and full name into one string. The order is the library's own;
// nothing is sorted.
template <typename Entry>
std::vector<std::string> Accounts(Entry entry) {
    std::vector<std::string> out;
    if (!IsUserLibraryLoaded()) return out;
    const UserDbApi& db = UserDb();
    for (int i = db.QN_GetFirstUser(); i >= 0; i = db.QN_GetNextUser(i)) {
        // Cleared for each record, so a record whose address is not filled in reads as empty and
        // is skipped instead of repeating the user before it.
        char email[QN_EMAIL_SIZE] = {};
        char name[QN_FULLNAME_SIZE] = {};
        db.QN_GetEmail(i, email);
        db.QN_GetFullName(i, name);
        if (email[0] != '\0') out.push_back(entry(std::string(email), std::string(name)));
    }
    return out;
}

// Joins the name straight onto the directory, so AppDir() has to end in a separator. The lookup
// then ignores case, for setup entries spelled differently from the file on disk.
std::string SettingFile(const Setup& setup, const std::string& name) {
    return plat::ResolveNoCase(setup.AppDir() + name);
}

}  // namespace

std::vector<std::string> AccountChoices() {
    return Accounts([](const std::string& email, const std::string& name) { return email + " (" + name + ")"; });
}

std::vector<std::string> AccountAddresses() {
    return Accounts([](const std::string& email, const std::string&) { return email; });
}

bool IsAccount(std::string_view address) {
    // The load test stands first so that && keeps the library from being called while it is
    // absent. Index 0 is a valid account; only a negative index means not found.
    return IsUserLibraryLoaded() && UserDb().QN_GetByEmail(std::string(address).c_str()) >= 0;
}

bool ForwardsWithoutCopy(std::string_view address) {
    if (!IsUserLibraryLoaded()) return false;
    const UserDbApi& db = UserDb();
    const int index = db.QN_GetByEmail(std::string(address).c_str());
    // An unknown address has a negative index and stops at the first test, before either flag is
    // read with it.
    return index >= 0 && db.QN_GetIsForwarding(index) && !db.QN_GetKeepForwardedMail(index);
}

void EditInDesktopEditor(const std::string& path) { StartWatched(EditorCommand(path), kEditorStartBoundMs, {}); }

AliasEditorContext AliasContextFor(const EditorSource& source) {
    const Setup& setup = *source.setup;
    AliasEditorContext c;
    c.aliasFile = AliasFilePath(setup);
    c.primaryDomain = setup.GetDomainName();
    c.setup = &setup;
    // The choices are a snapshot taken now, while isAccount asks the user library at each call and
    // so follows later changes to the accounts.
    c.accounts = AccountChoices();
    c.isAccount = IsAccount;
    c.isList = source.isList;
    return c;
}

AutoResponseContext AutoResponseContextFor(const EditorSource& source) {
    const Setup& setup = *source.setup;
    AutoResponseContext c;
    c.appDir = setup.AppDir();
    // As the delivery reads it.
    c.file = setup.AppDir() + setup.GetFilesAutoResponse();
    c.accounts = AccountChoices();
    // Calling an empty std::function throws, so without the callback the lists simply stay empty.
    // Addresses that begin with "Everyone@", in upper or lower case, are not offered.
    if (source.listNames)
        for (const std::string& name : source.listNames())
            if (!HasPrefixNoCase(name, "Everyone@")) c.lists.push_back(name);
    c.forwardsWithoutCopy = ForwardsWithoutCopy;
    c.setup = &setup;
    c.workCopy = source.workCopy;
    return c;
}

PriorityMailContext PriorityMailContextFor(const Setup& setup) {
    PriorityMailContext c;
    c.priorityFile = SettingFile(setup, setup.GetFilesPriorityMail());
    c.exceptionFile = SettingFile(setup, setup.GetFilesExceptions());
    c.setup = &setup;
    return c;
}

TranslationContext TranslationContextFor(const Setup& setup) {
    TranslationContext c;
    c.tableFile = SettingFile(setup, setup.GetFilesTransHeader());
    c.exceptFile = SettingFile(setup, setup.GetFilesTransExcept());
    c.setup = &setup;
    return c;
}

SchedulerContext SchedulerContextFor(const Setup& setup, std::time_t now) {
    SchedulerContext c;
    c.appDir = setup.AppDir();
    c.mainIni = setup.MainIniPath();
    c.setup = &setup;
    // The caller's time is broken down into local time in the context's own field, so the editor
    // sees one fixed moment however long it stays open.
    localtime_r(&now, &c.now);
    return c;
}

RelayEditorContext RelayContextFor(const Setup& setup) {
    RelayEditorContext c;
    c.relayFile = RelayFilePath(setup);
    c.setup = &setup;
    return c;
}

SecuritySettingsContext SecurityContextFor(const Setup& setup) {
    SecuritySettingsContext c;
    c.suppress.domainsFile = DomainsFilePath(setup);
    c.suppress.domains = setup.LoadDomainNames();
    c.suppress.setup = &setup;
    c.ipScreenFile = IpScreenPath(setup);
    c.ipScreenLocals = IpScreenLocalList(setup);
    return c;
}

int RunNoCacheList(const Setup& setup, plat::ui::Widget* owner) {
    UnlessPacket table(setup.GetFilesNoCache(), setup.AppDir());
    // Expert mode is handed over as a callable, so the editor gets the value current when it asks,
    // not the one from when it was built.
    NoCacheEditor editor(table, owner, [&setup] { return setup.GetExpertMode(); });
    if (!editor.Run()) return 0;
    return WriteNoCacheFile(setup.AppDir() + setup.GetFilesNoCache(), table) ? 1 : 0;
}

}  // namespace qn
