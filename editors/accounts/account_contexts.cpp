/*
 * Builds the structs from which the editors take their data and callbacks, one function for each
 * kind of editor. Plain values are read once, at the call, and so are snapshots; callbacks such as
 * the mailbox checks and the alias update look at the live data each time they run. All but the
 * gateway context keep a pointer or reference to the Setup they were given, so that Setup must
 * outlive them.
 */
#include "editors/accounts/account_contexts.h"

#include <algorithm>

#include "editors/accounts/domain_change.h"
#include "foundation/setup.h"
#include "foundation/userdb_api.h"
#include "platform/files.h"
#include "server/delivery/aliases.h"
#include "server/delivery/gateway_lookup.h"
#include "server/delivery/templates.h"

namespace qn {

ListEditorContext ListContextFor(const EditorSource& source) {
    // The pointer is followed without a check, so source.setup must be set. The setter below
    // captures this reference and not a copy.
    const Setup& setup = *source.setup;
    ListEditorContext c;
    c.appDir = setup.AppDir();
    c.primaryDomain = setup.GetDomainName();
    c.domains = setup.LoadDomainNames();
    c.accounts = AccountChoices();
    c.gatewayName = setup.GetGatewayName();
    c.confTimeToLive = setup.GetTimeoutsConfTimeToLive();
    c.setConfTimeToLive = [&setup](const std::string& v) { setup.SetTimeoutsConfTimeToLive(v); };
    c.isAccount = IsAccount;
    c.isList = source.isList;
    c.isAlias = source.isAlias;
    c.editFile = EditInDesktopEditor;
    c.workCopy = source.workCopy;
    return c;
}

GatewayEditorContext GatewayContextFor(const Setup& setup) {
    GatewayEditorContext c;
    c.appDir = setup.AppDir();
    c.gatewayFile = GatewayFilePath(setup);
    c.primaryDomain = setup.GetDomainName();
    c.formats = GatewayFormats(c.appDir);
    // Copied into both callbacks, so they stay valid without the Setup and keep the domain as it
    // was when the context was built.
    const std::string primary = c.primaryDomain;
    // An empty result covers three cases: the user library is not loaded, no account has the
    // directory, or the mailbox could not be read.
    c.mailboxForDir = [primary](const std::string& dir) {
        if (!IsUserLibraryLoaded()) return std::string();
        int index = UserDb().QN_GetByMailDir(dir.c_str(), primary.c_str());
        char mailbox[sizeof(QN_UserRecord::Mailbox)] = {};
        return index >= 0 && UserDb().QN_GetMailbox(index, mailbox) ? std::string(mailbox) : std::string();
    };
    c.mailboxInUse = [primary](const std::string& mailbox) {
        return IsUserLibraryLoaded() && UserDb().QN_GetByMailbox(mailbox.c_str(), primary.c_str()) >= 0;
    };
    return c;
}

AccountEditorContext AccountContextFor(const EditorSource& source, std::shared_ptr<const DeliveryServices> delivery) {
    AccountEditorContext c;
    c.setup = source.setup;
    c.applyTemplates = [delivery](QN_UserRecord& rec) { ApplyAccountTemplates(*delivery, rec); };
    c.expand = [delivery](const std::string& line, const QN_UserRecord& rec) {
        return ExpandAccountMacros(*delivery, line, &rec, nullptr);
    };
    c.isList = source.isList;
    c.isAlias = source.isAlias;
    c.editFile = EditInDesktopEditor;
    c.workCopy = source.workCopy;
    return c;
}

DomainEditorContext DomainListContextFor(const Setup& setup, std::function<void()> aliasesSaved) {
    DomainEditorContext c;
    c.domainFile = plat::ResolveNoCase(setup.AppDir() + setup.GetFilesDomains());
    c.primaryDomain = setup.GetDomainName();
    c.domainNames = setup.LoadDomainNames();
    c.added = [&setup, aliasesSaved = std::move(aliasesSaved)](const std::string& domain) {
        // Loaded anew for each added domain, so entries saved since the editor opened are kept.
        AliasPacket aliases = AliasPacket::Load(setup);
        std::vector<std::string> entries = aliases.Entries();
        // Only lines not yet present, compared as whole strings, are appended; adding the same
        // domain a second time leaves no duplicates.
        for (const std::string& line : SystemAliasLines(domain, setup.GetDomainName()))
            if (std::find(entries.begin(), entries.end(), line) == entries.end()) entries.push_back(line);
        aliases.SetEntries(entries);
        // The callback runs only after a successful save, so nothing is reloaded from a file that
        // was not written.
        if (!aliases.Save(AliasFilePath(setup), setup)) return false;
        if (aliasesSaved) aliasesSaved();
        return true;
    };
    return c;
}

SweepboxEditorContext SweepboxContextFor(const Setup& setup) {
    SweepboxEditorContext c;
    c.setup = &setup;
    c.accounts = AccountAddresses();
    return c;
}

}  // namespace qn
