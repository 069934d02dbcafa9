/*
 * Connects the settings editors to the running server: what an editor asks through EditorHost is
 * passed on to the Router, its view or the console. The getters expose the Router's current state,
 * while Reload and the Saved calls make the live server take up a change. Some of those read the
 * setting again instead of receiving it, so an editor must store its values before calling. The
 * scheduler, dial-up engine, time manager, log window and tools may be absent, and a call that
 * needs one then does nothing.
 */
#include <cstdlib>
#include <memory>

#include "foundation/setup.h"
#include "foundation/time_manager.h"
#include "server/console/console_commands.h"
#include "server/console/console_view.h"
#include "server/console/editor_host.h"
#include "server/console/log_window.h"
#include "server/outbound/remote_cycle.h"
#include "server/queue/mail_run.h"
#include "server/router/list_services.h"
#include "server/router/router.h"
#include "server/schedule/dialup_engine.h"
#include "server/schedule/scheduler.h"

namespace qn {
namespace {

// What the editors ask of the Router and of the console that shows it.
class ConsoleEditorHost : public EditorHost {
public:
    // Holds plain references and owns neither object, so the Router and the console must both
    // outlive the host.
    ConsoleEditorHost(Router& router, Console& console) : r_(router), c_(console) {}

    const std::string& AppDir() const override { return r_.AppDir(); }
    const Setup& GetSetup() const override { return r_.GetSetup(); }
    MailingLists Lists() const override { return r_.Lists().Mailing(); }
    NoticeServices ListNotices() const override { return r_.Lists().Notices(); }
    const AliasPacket* Aliases() const override { return r_.Aliases(); }
    const DeliveryServices& Delivery() const override { return r_.Delivery(); }
    const LocalDomainSource& LocalDomains() const override { return r_.LocalDomains(); }
    LiveIpCache* IpCache() override { return r_.IpCache(); }

    // Rebuilds just the named table. There is no default case, so a new LiveTable value needs its
    // own line here or its saves will not reach the live server.
    void Reload(LiveTable table) override {
        switch (table) {
        case LiveTable::Aliases: r_.RebuildAliases(); break;
        case LiveTable::Relay: r_.RebuildRelay(); break;
        case LiveTable::Suppressed: r_.RebuildSuppressList(); break;
        case LiveTable::PriorityMail: r_.RebuildPriorityMail(); break;
        case LiveTable::PriorityExceptions: r_.RebuildPriorityExceptions(); break;
        case LiveTable::Translation: r_.RebuildTranslation(); break;
        case LiveTable::SpamExceptions: r_.RebuildSpamExceptions(); break;
        case LiveTable::NoCache: ReloadIpCache(r_); break;
        }
    }
    void RetryIntervalSaved(int minutes) override { r_.SetRetryCountdown(minutes); }
    void ScheduleSaved(int queueRunMinutes) override {
        r_.SetQueueRunTimer(queueRunMinutes);
        if (Scheduler* s = r_.Schedule()) s->Reload();
    }
    std::string RebindListeners(const std::vector<std::string>& previous) override {
        return r_.RebindListeners(previous);
    }
    void RemoteConfigSettingsSaved() override { r_.ApplyRemoteConfigSettings(); }
    // The switch is read again before the early return, so it takes effect either way. With
    // counting off, the six queues listed get -1 in place of their last number.
    void DiskCheckSaved(bool counted) override {
        r_.ReadDiskCheckSwitch();
        if (counted) return;
        for (int kind : {kQueueRemote, kQueueLocal, kQueueRetry, kQueueLan, kQueueRaw, kQueueBad})
            r_.View().SetQueueCount(kind, -1);
    }
    void RoundfetchFrequencySaved() override {
        if (r_.Work()) r_.Work()->ResetRoundfetchCount();
    }
    bool DialupConnected() const override { return r_.Dialup() && r_.Dialup()->OwnConnection(); }
    void HangUp(std::string_view reason) override {
        if (DialupEngine* d = r_.Dialup()) d->HangUp(reason, true);
    }
    // The old timer goes first, since the new interval comes from Setup and is multiplied by 60: a
    // setting of 5 gives 300.
    void MaximizeConnectionSaved() override {
        if (TimeManager* tm = GetTimeManager()) {
            tm->RemoveTimer(r_.Handle(), WM_RASMAXIMIZETIMER);
            tm->AddTimer(r_.Handle(), WM_RASMAXIMIZETIMER, r_.GetSetup().GetMaximizeConnectionInt() * 60);
        }
    }
    void WriteLog(std::string_view line) override { r_.WriteLog(line); }

    void ShowServerStatus(int node, bool active) override { r_.View().SetServerStatus(node, active); }
    StatusPane* Status() override { return &c_.Status(); }
    // The small font fixes only the face; the height comes from the ini file in both cases, and
    // atoi turns empty or non-numeric text into 0.
    void LogFontSaved(bool small) override {
        if (!c_.Log()) return;
        const std::string& ini = r_.GetSetup().MainIniPath();
        c_.Log()->ApplyFont(small ? std::string("Small Fonts") : ReadSetting(ini, setting::kLogFontFace),
                            std::atoi(ReadSetting(ini, setting::kLogFontHeight).c_str()));
    }
    // The qn:: prefix is needed because this method's name hides the free function, which opens
    // the window and keeps it in the console's tools.
    void OpenEditWindow(const std::string& path) override {
        if (c_.Tools()) qn::OpenEditWindow(c_, *c_.Tools(), path);
    }

private:
    Router& r_;
    Console& c_;
};

}  // namespace

std::unique_ptr<EditorHost> MakeEditorHost(Router& router, Console& console) {
    return std::make_unique<ConsoleEditorHost>(router, console);
}

}  // namespace qn
