// Owns what the remote-configuration session needs of the running engine
// (the Router's switches, table reloads, account notices and status texts)
// as one interface, and the two activity dates of remote configuration.
// Implemented by the engine's remote-configuration module
// (server/config/remote_config.h); read by the session's download and upload
// steps. Never calls the Router itself.
#pragma once

#include <string>
#include <vector>

#include "server/config/config_package.h"
#include "foundation/qnuser.h"

namespace qn {

// The servers' states a download reports in [Transfer].
struct ConfigServerStates {
    bool smtp = false, pop = false, imap = false, roundfetch = false, helmsite = false, tidewell = false;
};

// What a configuration session needs of the running engine; implemented
// over the Router by the engine's remote-configuration module, handed to
// each session at its making. A session without it (tests, tools) does
// without: no states, no status lines, nothing reloaded or announced.
class ConfigPort {
public:
    virtual ~ConfigPort() = default;
    virtual ConfigServerStates ServerStates() const = 0;
    // The status report of an administrator's download, each line without
    // "+DISPLAY ": the statistics of the console's status tree ("Accounts
    // Used: 3" ...), the uptime text, then the six queue lines.
    virtual std::vector<std::string> StatusLines() const = 0;
    // The last successful session of each protocol (RFC 822 dates, "" before one).
    virtual std::string LastPopSession() const = 0;
    virtual std::string LastSmtpSession() const = 0;
    virtual std::string LastImapSession() const = 0;
    // "+APPLY": the live tables built anew from their files, then (after the
    // rights import) the accounts reloaded with what depends on them.
    virtual void ReloadTables() = 0;
    virtual void ReloadAccounts() = 0;
    // Account announcements of an upload.
    virtual void AccountAdded(const QN_UserRecord& record, bool systemAccount) = 0;
    virtual void AccountDeleted(const QN_UserRecord& record) = 0;
    virtual void AccountChanged(const QN_UserRecord& before, const QN_UserRecord& now) = 0;
    virtual void Toggle(ConfigToggle which) = 0;
};

// When the last download was started and the last upload applied (RFC 822
// dates, "" before the first); process-wide.
struct ConfigActivity {
    std::string lastDownload;
    std::string lastUpdate;
};
ConfigActivity& ConfigDates();

}  // namespace qn
