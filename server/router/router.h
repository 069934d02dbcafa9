// Owns the `Router`, the server's engine window: its set-up (time manager,
// user database binding, configuration store, log, run-time tables, stale
// lock purge, postmaster check, the posted start of the listeners), its
// private messages and soft timers (five-second tick with the semaphore poll
// and the timed mail run, minute tick, queue counts), the listeners with the
// accept path that turns a connection into a session, the close check and the
// tear-down. Used by the program's entry (engine.h) and by every part of the
// server it is handed to. Never draws: what the console shows goes through
// EngineView; never blocks the loop beyond the bounded waits the shutdown
// asks for.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/local_domains.h"
#include "foundation/log.h"
#include "platform/window.h"
#include "server/router/engine_view.h"
#include "server/router/engine_work.h"
#include "server/router/listeners.h"
#include "server/router/router_messages.h"
#include "server/prepost/prepost.h"
#include "server/queue/mail_run.h"
#include "server/schedule/dialup_engine.h"
#include "server/schedule/scheduler.h"
#include "server/router/router_hooks.h"
#include "server/router/semaphores.h"
#include "server/store/removal_flusher.h"
#include "server/store/store_services.h"

namespace qn {

class Setup;
class TimeManager;
class UnlessPacket;
class AliasPacket;
struct LiveIpCache;
class SuppressList;
struct RelayPacket;
class TcpWnd;
class DurableWriter;
class RemovalFlusher;
class StoreHandover;
struct MailboxWriterState;
struct QueueServices;
class RouterInbound;
class SessionHost;
class RouterLists;
class Sifter;
struct PriorityMailPacket;
struct ExceptionPacket;
struct TranslationPacket;

constexpr int kFiveSecondPeriod = 5;
constexpr int kMinutePeriod = 60;
constexpr int kTicksPerMinute = 12;
constexpr int kSplashSeconds = 5;
constexpr unsigned kExitDelayMs = 1000;        // EXITNOW.SEM: the wait before the stop
constexpr unsigned kExitTimerId = 1;
constexpr unsigned kApplyNowTimerId = 2;
constexpr unsigned kAcceptResumeTimerId = 3;
constexpr unsigned kOtherFilesTimerId = 4;
// A store's pass looks for other files waiting in the local queue at most
// once in this time (the look costs in proportion to the queue, which is long
// while mailbox copies are under way); a look put off is made when it ends.
constexpr unsigned kOtherFilesLookMs = 50;
// A listener that ran out of descriptors rests this long before it accepts
// again. The timer exists from the start (idle interval): making a timer needs
// a descriptor, and there is none left when the pause begins.
constexpr unsigned kAcceptPauseMs = 1000;
constexpr unsigned kAcceptTimerIdleMs = 3600 * 1000;
constexpr unsigned kApplyNowWaitMs = 3000;     // APPLYNOW.SEM: between closing and reopening
constexpr int kDrainAtShutdownMs = 10000;      // the stop waits this long for pending durable writes


// Process-wide statistics and queue counts the console shows.
struct EngineStats {
    long RawConverted = 0;
    long SmtpReceived = 0;
    long SmtpSent = 0;
    long PopReceived = 0;
    long PopSessions = 0;
    long ImapSessions = 0;
    long RemoteWaiting = 0;
    long LocalWaiting = 0;
    long WaitingTotal = 0;
};

class Router : public plat::Window, public QueueRuns, public PrepostOwner, public ScheduleOwner, public DialupOwner {
public:
    // work: the engine's timed work and semaphore actions (null: none).
    Router(std::string appDir, std::string idString, EngineView* view, EngineWork* work = nullptr);
    ~Router() override;

    // The set-up sequence; creates the window under parent. Fatal conditions
    // end the process (non-zero status); false when the window cannot be made.
    bool Open(plat::HWND parent);
    // The close check: saves the running states; answers whether to stop.
    bool CanClose();

    // The server log: text cut and stamped, to the console and the file.
    void WriteLog(std::string_view text, bool toFile = true, bool stamped = true) override;

    // ---- timers and status ----
    void SetQueueRunTimer(int minutes) { mailRunCountdown_ = minutes * kTicksPerMinute; }
    int MailRunCountdown() const { return mailRunCountdown_; }
    // Minute ticks until the next retry-queue run.
    void SetRetryCountdown(int minutes) { retryCountdown_ = minutes; }
    int RetryCountdown() const { return retryCountdown_; }
    void ProcessNow();
    void UpdateStatus(bool refreshServers);
    void UpdateQueueCounts();
    void SetStatusText(std::string_view text);
    void UpdateRouterCaption();
    void EvFiveSecondTimer();
    void EvMinuteTimer();
    void EvProcessLocalQueue();
    // The queue runs the store asks for (QueueRuns). A run of every queue
    // through PROCNOW.SEM.
    void RequestQueueRun() override;
    // Asks for a local-queue run (WM_PROCESSLOCALQ) unless one is already on
    // its way: the stores that finish in one turn of the loop share one pass.
    void RequestLocalQueueRun() override;
    // The local-queue files a store has just made: a run at once that passes
    // over those files only; when that pass could not run, a full one is asked for.
    void DeliverStoredFiles(const std::vector<std::string>& paths) override;
    void EvProcessRemoteQueue(bool dial, bool preAndDequeue);
    void PollSemaphores();

    // ---- queue commands ----
    void CmProcessBadQueue();
    void CmProcessLanQueue();
    void CmProcessRetryQueue();

    // ---- listeners and sessions ----
    bool StartServers();
    bool StartWinsock();
    bool StartSmtpListeners(bool quiet);
    bool StartPopListeners(bool quiet);
    bool StartImapListeners(bool quiet);
    bool StartConfigListener(bool quiet);
    void StopSmtpListeners();
    void StopPopListeners();
    void StopImapListeners();
    void StopConfigListener();
    // Reopens the running listeners on the ports now stored. A server whose
    // new port cannot be opened gets its previous port (SmtpIn, PopIn,
    // ImapIn, QNconfig in previous) back in the settings and keeps listening
    // there; answers one line per such server ("" when all moved). A running
    // web configuration server is restarted when its port (previous[4]) changed.
    std::string RebindListeners(const std::vector<std::string>& previous);
    // Creates the session window of kind with the next session number; null
    // when it could not be made.
    TcpWnd* CreateSession(int kind);
    // What the sessions see of the engine: the session factories hand it to
    // each session they make (null before the set-up).
    SessionHost* Host() const;
    int LastSessionNumber() const { return sessionCounter_; }

    // The administrator's server switches (also used by the low-disk shutdown).
    void CmToggleSmtp();
    void CmToggleRoundfetch();
    void CmToggleSweepbox();
    void CmTogglePop();
    void CmToggleImap();
    void CmToggleConfig();   // also kept as [QNconfig] EnableQNconfig
    // After the remote-configuration settings changed: the listener is closed
    // and opened again when [QNconfig] EnableQNconfig says so; the web
    // configuration server follows [QNconfig] EnableHelmsite.
    void ApplyRemoteConfigSettings();
    // The web servers: stopped when their window exists, else started.
    void CmToggleHelmsite();
    void CmToggleTidewell();
    bool RoundfetchRunning() const { return roundfetchRunning_; }
    // The hourly permission for the collection's large-message notice.
    bool& LargeMessageWarning() { return largeMessageWarning_; }


    bool SmtpRunning() const { return smtpRunning_; }
    bool PopRunning() const { return popRunning_; }
    bool ImapRunning() const { return imapRunning_; }
    bool ConfigRunning() const { return configRunning_; }
    bool ServersStarted() const { return serversStarted_; }

    const std::string& AppDir() const override { return appDir_; }
    const Setup& GetSetup() const override { return *setup_; }
    // The settings store once the set-up made it (null before and after).
    const Setup* SetupIfMade() const { return setup_.get(); }
    EngineView& View() { return *view_; }
    // The engine's table (null: a Router without an engine).
    EngineWork* Work() const { return work_; }
    EngineStats& Stats() { return stats_; }
    ServerLog& Log() { return log_; }

    // Run-time tables the Router owns (the modules' own are theirs).
    const AliasPacket* Aliases() const { return aliases_.get(); }
    const RelayPacket* Relay() const { return relay_.get(); }
    const SuppressList* Suppressed() const { return suppress_.get(); }
    const UnlessPacket* MxCache() const { return mxCache_.get(); }
    const UnlessPacket* SpamExceptions() const { return spamExceptions_.get(); }
    // The live IP cache (null until the remote cycle's set-up step loaded it).
    LiveIpCache* IpCache() const { return ipCache_.get(); }
    void SetIpCache(std::unique_ptr<LiveIpCache> cache);
    // Which addresses and domains are served here (filled at set-up, with the
    // lists' part from EngineWork::FillLocalDomains; empty before and after).
    const LocalDomainSource& LocalDomains() const { return local_; }
    // The services the mail run works with (filled at set-up, completed by EngineWork::FillDelivery).
    const DeliveryServices& Delivery() const override { return *delivery_; }
    // The services of the queue writers (the SMTP store).
    const QueueServices& Queue() const { return *queueServices_; }
    // Where the SMTP sessions hand their messages and whose tables and checks
    // they use (null outside the set-up's life).
    RouterInbound* Inbound() { return inbound_.get(); }
    // Keeps the lists' notices the store sends (made by the engine's set-up
    // step, let go at tear-down); answers the kept one.
    StoreNotices* KeepStoreNotices(std::unique_ptr<StoreNotices> notices);
    // The content filter built from the rules (null before the set-up built it).
    Sifter* ContentFilter() const { return filter_.get(); }
    void SetContentFilter(std::unique_ptr<Sifter> filter);
    // The send/receive schedule and the dial-up engine, made by the engine's
    // set-up steps and let go by its tear-down (null outside).
    Scheduler* Schedule() const override { return schedule_.get(); }
    void SetSchedule(std::unique_ptr<Scheduler> schedule) override;
    DialupEngine* Dialup() const override { return dialup_.get(); }
    void SetDialup(std::unique_ptr<DialupEngine> dialup) override;
    // The pre- and post-process program runners (null outside the set-up's life).
    PrepostRunners* Prepost() const override { return prepost_.get(); }
    void SetPrepost(std::unique_ptr<PrepostRunners> runners) override;
    // What a callback that may outlive the Router holds: empty once the
    // Router is torn down.
    std::weak_ptr<Router> Alive() const { return alive_; }
    // The mailing lists, their notices and the Everyone lists.
    RouterLists& Lists() { return *lists_; }
    const RouterLists& Lists() const { return *lists_; }
    void RebuildAliases();
    void RebuildRelay();
    void RebuildSuppressList();
    void RebuildMxCache();
    void RebuildPriorityMail();
    void RebuildPriorityExceptions();
    void RebuildTranslation();
    void RebuildSpamExceptions();
    // [Special] EnableDiskCheck read again (whether the queues are counted).
    void ReadDiskCheckSwitch();
    std::time_t StartTime() const { return startTime_; }
    const PriorityMailPacket* PriorityMail() const { return priority_.get(); }
    const TranslationPacket* Translation() const { return translation_.get(); }
    // The engine's action for a semaphore (remote configuration runs them
    // without the file): answers success.
    bool RunSemaphoreWork(std::string_view semaphore);

    plat::LRESULT WindowProc(unsigned msg, plat::WPARAM wParam, plat::LPARAM lParam) override;

private:
    void SetupWindow();
    void BindUserDatabase();
    void OpenLog();
    void BuildTables();
    void PurgeStaleFiles();
    bool RepairMailDirs();   // true: a delivered copy waits for the store's retry
    void CheckAccountList();
    void RetryAcknowledgedMessages();
    void CheckPostmasterAliases();
    std::vector<SemaphoreRow> SemaphoreTable();
    void MailRun();
    MailRunResult RunDelivery(MailRunKind kind, const std::vector<std::string>* stored = nullptr,
                              bool lookForOthers = true);
    // Whether this store's pass looks for other waiting files; when not, the look is owed.
    bool LookForOtherFilesNow();
    void LookForOtherFiles();
    void FillDeliveryServices();
    class DeliveryPorts;
    void FillEngineServices();
    void ReleaseEngineServices();
    bool IsIncompleteInboundFile(const std::string& path) const;
    void EvSocketNotify(plat::WPARAM socket, unsigned event);
    bool AcceptOn(ListenerSet& set, std::size_t slot, int kind, std::string_view label);
    bool StartMailListeners(ListenerSet& set, std::string_view label, int port, bool quiet);
    void ResumeListeners();
    void BeginShutdown();
    LogFileSettings LogSettings() const;

    std::string appDir_;
    std::string idString_;
    std::unique_ptr<EngineView> ownView_;
    EngineView* view_;
    EngineWork* work_;
    ServerLog log_;
    std::unique_ptr<TimeManager> timeManager_;
    std::unique_ptr<Setup> setup_;
    std::unique_ptr<AliasPacket> aliases_;
    std::unique_ptr<LiveIpCache> ipCache_;
    std::unique_ptr<RelayPacket> relay_;
    std::unique_ptr<SuppressList> suppress_;
    std::unique_ptr<UnlessPacket> mxCache_;
    std::unique_ptr<UnlessPacket> spamExceptions_;
    // The Router's own part of the mail run's services and the engine's
    // modules behind the rest; they outlive the table that points at them.
    std::unique_ptr<DeliveryPorts> deliveryPorts_;
    std::vector<std::unique_ptr<DeliveryModule>> deliveryModules_;
    std::unique_ptr<DeliveryServices> delivery_;
    // Rebuilt in place on their semaphore files, so pointers handed out stay valid.
    std::unique_ptr<PriorityMailPacket> priority_;
    std::unique_ptr<ExceptionPacket> priorityExceptions_;
    std::unique_ptr<TranslationPacket> translation_;
    // What the store shares with the session, delivery and the repair; it
    // outlives the writer and the flusher, whose work may still reach it.
    std::unique_ptr<StoreHandover> handover_;
    // Lends the flusher to the writer's work; outlives the writer's threads.
    RemovalFlusherSlot removalSlot_;
    std::unique_ptr<DurableWriter> durable_;
    std::unique_ptr<RemovalFlusher> removals_;
    std::unique_ptr<QueueServices> queueServices_;
    LocalDomainSource local_;
    std::unique_ptr<MailboxWriterState> mailboxes_;
    std::unique_ptr<RouterInbound> inbound_;
    std::unique_ptr<StoreNotices> storeNotices_;
    std::unique_ptr<RouterLists> lists_;
    std::unique_ptr<Sifter> filter_;
    std::unique_ptr<Scheduler> schedule_;
    std::unique_ptr<DialupEngine> dialup_;
    class SessionSide;
    std::unique_ptr<SessionSide> sessionSide_;
    std::unique_ptr<PrepostRunners> prepost_;
    std::shared_ptr<Router> alive_{this, [](Router*) {}};   // owns nothing
    ListenerSet smtpListeners_, popListeners_, imapListeners_, configListener_;
    EngineStats stats_;
    int mailRunCountdown_ = 0;
    int retryCountdown_ = 0;
    int hourlyCountdown_ = 60;
    bool largeMessageWarning_ = true;
    int splashSeconds_ = 0;
    int digestHour_ = 0;
    bool hourNotZero_ = false;
    bool retryRunMarker_ = false;
    bool localRunPosted_ = false;   // a WM_PROCESSLOCALQ of RequestLocalQueueRun waits in the loop
    unsigned long long storedRunTurn_ = 0;   // the loop turn of the last stored-files run that looked at RAW
    long long otherFilesLookedAtNs_ = 0;      // when a store's pass last looked for other waiting files
    bool otherFilesLookOwed_ = false;         // a pass did not look; kOtherFilesTimerId makes up for it
    bool queueCountFlag_ = true;
    bool serversStarted_ = false;
    bool winsockStarted_ = false;
    bool acceptPaused_ = false;   // a listener rests after running out of descriptors
    bool smtpRunning_ = false, popRunning_ = false, imapRunning_ = false, configRunning_ = false;
    bool roundfetchRunning_ = false;
    bool userDbRegistered_ = false;
    bool accountListReported_ = false;
    std::string accountListStamp_;   // USERLIST.DAT as last seen unusable
    std::uint32_t userDbWindow_ = 0;   // the cross-process handle the user library posts to
    bool stopping_ = false;
    int sessionCounter_ = 0;
    std::time_t startTime_ = 0;
};

}  // namespace qn
