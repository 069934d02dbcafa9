// Owns what the remote-configuration session needs of the running engine
// (the Router's switches, table reloads, account notices and status texts)
// as one table of hooks, and the two activity dates of remote configuration.
// Filled once before the Router's set-up by the engine's remote-configuration
// installer (server/config/remote_config.h); read by the session's download
// and upload steps. Every member may be empty (tests, tools): the step then
// does without it. Never calls the Router itself.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "server/config/config_package.h"
#include "foundation/qnuser.h"

namespace qn {

// The servers' states a download reports in [Transfer].
struct ConfigServerStates {
    bool smtp = false, pop = false, imap = false, roundfetch = false, helmsite = false, tidewell = false;
};

struct ConfigServices {
    std::function<ConfigServerStates()> serverStates;
    // The status report of an administrator's download, each line without
    // "+DISPLAY ": the statistics of the console's status tree ("Accounts
    // Used: 3" ...), the uptime text, then the six queue lines.
    std::function<std::vector<std::string>()> statusLines;
    // The last successful session of each protocol (RFC 822 dates, "" before one).
    std::function<std::string()> lastPopSession;
    std::function<std::string()> lastSmtpSession;
    std::function<std::string()> lastImapSession;
    // "+APPLY": the live tables built anew from their files, then (after the
    // rights import) the accounts reloaded with what depends on them.
    std::function<void()> reloadTables;
    std::function<void()> reloadAccounts;
    // Account announcements of an upload.
    std::function<void(const QN_UserRecord& record, bool systemAccount)> accountAdded;
    std::function<void(const QN_UserRecord& record)> accountDeleted;
    std::function<void(const QN_UserRecord& before, const QN_UserRecord& now)> accountChanged;
    std::function<void(ConfigToggle which)> toggle;
};
ConfigServices& ConfigHooks();

// When the last download was started and the last upload applied (RFC 822
// dates, "" before the first); process-wide.
struct ConfigActivity {
    std::string lastDownload;
    std::string lastUpdate;
};
ConfigActivity& ConfigDates();

}  // namespace qn
