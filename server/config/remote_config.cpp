/*
 * Connects remote-configuration sessions to the running Router. InstallRemoteConfiguration()
 * registers a factory that gives each ConfigWnd its own RouterConfig, whose methods pass the
 * dialogue's requests to the helper functions here or straight to the Router. Rebuilds, account
 * announcements and server toggles go in; server states, status lines and last-session times come
 * back. The helpers keep nothing between calls, so each answer reflects the Router at that moment.
 */
#include "server/config/remote_config.h"

#include <cstring>
#include <memory>
#include <string>

#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "foundation/setup_defaults.h"
#include "foundation/userdb_api.h"
#include "server/router/list_services.h"
#include "server/outbound/remote_cycle.h"
#include "server/router/router.h"
#include "server/router/router_inbound.h"
#include "server/router/router_hooks.h"
#include "server/webcontrol/web_servers.h"
#include "server/config/config_services.h"
#include "server/config/config_wnd.h"
#include "server/sessions/session_kind.h"

namespace qn {
namespace {

// The tables other modules own, rebuilt by the actions of their semaphore files.
constexpr std::string_view kTableSemaphores[] = {"SCHEDULE.SEM", "SIFTER.SEM"};

void RunSemaphoreAction(Router& r, std::string_view name) { r.RunSemaphoreWork(name); }

std::string DomainOf(const QN_UserRecord& record) {
    // Domain is a fixed-size array that may be filled to its end without a NUL; strnlen stops at
    // its size.
    return std::string(record.Domain, strnlen(record.Domain, sizeof record.Domain));
}

WebServers WebOf(Router& r) {
    return WebServers(r.GetSetup(), [&r](std::string_view line) { r.WriteLog(line); });
}

// The Router's answers to account changes an upload announces.
void AccountAdded(Router& r, QN_UserRecord record, bool systemAccount) {
    // The address passed is that of this function's own copy, not of the caller's record. A system
    // account gets no Tidewell user, yet its domain's Everyone list is still rebuilt.
    if (!systemAccount) WebOf(r).CreateTidewellUser(&record);
    r.Lists().RebuildEveryone(DomainOf(record));
    r.UpdateStatus(false);
}

void AccountDeleted(Router& r, QN_UserRecord record) {
    WebOf(r).DeleteTidewellUser(&record);
    r.Lists().RebuildEveryone(DomainOf(record));
    r.UpdateStatus(false);
}

void AccountChanged(Router& r, QN_UserRecord before, QN_UserRecord now) {
    WebOf(r).ChangeTidewellUser(&before, &now);
    // Only a move between domains calls for new Everyone lists, and then the old and the new
    // domain both need one. Case is ignored: a change from D.test to d.test rebuilds neither,
    // while the aliases are rebuilt either way.
    if (!EqualsNoCase(DomainOf(before), DomainOf(now))) {
        r.Lists().RebuildEveryone(DomainOf(before));
        r.Lists().RebuildEveryone(DomainOf(now));
    }
    r.RebuildAliases();
}

void Toggle(Router& r, ConfigToggle which) {
    switch (which) {
    case ConfigToggle::kSmtp: r.CmToggleSmtp(); return;
    case ConfigToggle::kPop: r.CmTogglePop(); return;
    case ConfigToggle::kSweepbox: r.CmToggleSweepbox(); return;
    case ConfigToggle::kRoundfetch: r.CmToggleRoundfetch(); return;
    case ConfigToggle::kHelmsite: r.CmToggleHelmsite(); return;
    case ConfigToggle::kTidewell: r.CmToggleTidewell(); return;
    }
}

ConfigServerStates ServerStates(Router& r) {
    ConfigServerStates s;
    s.smtp = r.SmtpRunning();
    s.pop = r.PopRunning();
    s.imap = r.ImapRunning();
    s.roundfetch = r.RoundfetchRunning();
    const WebServers web = WebOf(r);
    s.helmsite = web.FindHelmsiteServer() != 0;
    s.tidewell = web.FindTidewellServer() != 0;
    return s;
}

}  // namespace

void ReloadRemoteConfigTables(Router& r) {
    r.RebuildRelay();
    ReloadIpCache(r);
    r.RebuildSuppressList();
    r.RebuildPriorityMail();
    r.RebuildPriorityExceptions();
    r.RebuildAliases();
    r.RebuildTranslation();
    r.RebuildSpamExceptions();
    for (std::string_view name : kTableSemaphores) RunSemaphoreAction(r, name);
    r.SetQueueRunTimer(r.GetSetup().GetTimerInterval());
    r.ReadDiskCheckSwitch();
}

void ReloadRemoteConfigAccounts(Router& r) {
    // The entry point is a pointer that may be null, and it is looked at only once the library is
    // known to be loaded. Failing either test skips the reload alone; the steps below still run.
    if (IsUserLibraryLoaded() && UserDb().QN_ReloadUsers) UserDb().QN_ReloadUsers();
    RunSemaphoreAction(r, "USERLIST");
    RunSemaphoreAction(r, "GRPLIST.SEM");
    RunSemaphoreAction(r, "CATLIST.SEM");
    r.UpdateStatus(true);
}

namespace {

// A configuration session's view of the Router; each session has its own
// and ends before the Router does.
class RouterConfig final : public ConfigPort {
public:
    explicit RouterConfig(Router& router) : r_(router) {}

    // qn:: picks the free function; the bare name would find this member, which takes no Router.
    ConfigServerStates ServerStates() const override { return qn::ServerStates(r_); }
    std::vector<std::string> StatusLines() const override { return r_.View().RemoteStatusLines(); }
    std::string LastPopSession() const override { return LastSession(kPopServerSession); }
    std::string LastSmtpSession() const override {
        // The inbound side may be absent; the time is then empty, as it is for POP3 and IMAP when
        // the Router has no work object.
        const RouterInbound* inbound = r_.Inbound();
        return inbound ? inbound->LastSmtpSession() : std::string();
    }
    std::string LastImapSession() const override { return LastSession(kImapSession); }
    void ReloadTables() override { ReloadRemoteConfigTables(r_); }
    void ReloadAccounts() override { ReloadRemoteConfigAccounts(r_); }
    void AccountAdded(const QN_UserRecord& record, bool systemAccount) override {
        qn::AccountAdded(r_, record, systemAccount);
    }
    void AccountDeleted(const QN_UserRecord& record) override { qn::AccountDeleted(r_, record); }
    void AccountChanged(const QN_UserRecord& before, const QN_UserRecord& now) override {
        qn::AccountChanged(r_, before, now);
    }
    void Toggle(ConfigToggle which) override { qn::Toggle(r_, which); }

private:
    // The POP3 and IMAP servers are the engine's, not the Router's.
    std::string LastSession(int kind) const { return r_.Work() ? r_.Work()->LastSessionTime(kind) : std::string(); }

    Router& r_;
};

}  // namespace

void InstallRemoteConfiguration() {
    // The window owns the port made here, so the two go together and no two sessions share one.
    RegisterSessionFactory(kConfigSession, [](Router& r, int number, int kind) {
        return std::make_unique<ConfigWnd>(number, kind, std::make_unique<RouterConfig>(r), r.Host());
    });
}

}  // namespace qn
