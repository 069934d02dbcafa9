// The Router's timers, status, mail runs, semaphore table and queue commands.
#include <cstdio>
#include <ctime>

#include "foundation/app.h"
#include "foundation/dates.h"
#include "foundation/queue_names.h"
#include "foundation/setup.h"
#include "foundation/userdb_api.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/process.h"
#include "platform/window.h"
#include "server/router/router.h"
#include "server/delivery/local_delivery.h"
#include "server/store/durable_writer.h"
#include "server/store/removal_flusher.h"
#include "server/store/store_recovery.h"
#include "server/webcontrol/web_servers.h"
#include "server/sessions/session_kind.h"

namespace qn {
namespace {

// Formats two longs into a fixed buffer: text past 95 characters is cut off, and fmt must take
// exactly two %ld values, since nothing checks it against the arguments.
std::string Printf(const char* fmt, long a, long b) {
    char buf[96];
    std::snprintf(buf, sizeof buf, fmt, a, b);
    return buf;
}

}  // namespace

// Cuts the text at its last CR and then at the last LF of what is left, because a status line has
// no room for line ends. "Ready\r\n" becomes "Ready"; "one\ntwo" becomes "one", so text after a
// line feed is lost.
void Router::SetStatusText(std::string_view text) {
    std::string shown(text);
    if (auto cr = shown.rfind('\r'); cr != std::string::npos) shown.resize(cr);
    if (auto lf = shown.rfind('\n'); lf != std::string::npos) shown.resize(lf);
    view_->SetStatusText(shown);
}

void Router::UpdateRouterCaption() {
    if (!setup_) return;
    std::string domain = setup_->GetDomainName();
    std::string ip = setup_->GetDomainIp(true);
    // The arguments only view domain and ip, so both strings must live until the second FormatText
    // call is done.
    const FormatArg args[] = {std::string_view(domain), std::string_view(ip)};
    view_->SetRouterCaption(FormatText(TableText(9345, "Message Router - %s [%s]"), args, 2));
    SetStatusText(FormatText("%s [%s]", args, 2));
}

// The five-second tick passes false and so leaves the listener, Sweepbox and Roundfetch marks as
// they were last set. The two web servers are looked up on every call, since no flag is kept for
// them here.
void Router::UpdateStatus(bool refreshServers) {
    if (!setup_) return;
    if (refreshServers) {
        view_->SetServerStatus(11, smtpRunning_);
        view_->SetServerStatus(12, popRunning_);
        view_->SetServerStatus(17, imapRunning_);
        view_->SetServerStatus(13, setup_->GetYesNo(setting::kSweepboxUseSweepbox));
        view_->SetServerStatus(14, roundfetchRunning_);
        view_->SetServerStatus(15, configRunning_);
    }
    const WebServers web(*setup_, {});
    view_->SetServerStatus(18, web.FindTidewellServer() != 0);
    view_->SetServerStatus(16, web.FindHelmsiteServer() != 0);
    const SessionCounters& c = Counters();
    long up = static_cast<long>(std::time(nullptr) - startTime_);
    // The countdown counts ticks, not seconds. With a period of 5, 25 ticks left make 125 seconds,
    // shown as "2 min, 05 sec"; a countdown below zero is shown as 0.
    long left = static_cast<long>(mailRunCountdown_) * kFiveSecondPeriod;
    if (left < 0) left = 0;
    EngineView::StatusBar bar;
    // 7500 seconds give 7500 / 3600 = 2 hours, and the remaining 300 seconds give 5 minutes: "2
    // hrs, 05 min".
    bar.uptime = Printf("Uptime: %ld hrs, %02ld min", up / 3600, (up % 3600) / 60);
    bar.timeLeft = Printf("Time left: %ld min, %02ld sec", left / 60, left % 60);
    bar.smtpCount = Printf("SMTP in/out: %ld/%ld", c.InboundSmtpSessionCount, c.OutboundSmtpSessionCount);
    if (retryRunMarker_) bar.smtpCount += " (r)";
    bar.popCount = Printf("POP in/out: %ld/%ld", c.PopServerSessionCount, c.RoundfetchSessionCount);
    bar.active = "Active: " + std::to_string(c.LiveSessionCount);
    view_->SetStatusBar(bar);
    view_->SetSessionCount(3, stats_.RawConverted, 0);
    view_->SetSessionCount(2, stats_.PopSessions, 0);
    view_->SetSessionCount(4, stats_.ImapSessions, 0);
    view_->SetSessionCount(1, stats_.SmtpReceived + stats_.PopReceived, stats_.SmtpSent);
    if (IsUserLibraryLoaded()) view_->SetAccountCount(UserDb().QN_UserCount() - 1);
}

void Router::UpdateQueueCounts() {
    if (!setup_) return;
    auto count = [&](int kind) { return static_cast<long>(CountQueue(*delivery_, kind)); };
    long remote = count(kQueueRemote);
    long local = count(kQueueLocal);
    long retry = count(kQueueRetry);
    long lan = count(kQueueLan);
    long raw = count(kQueueRaw);
    long bad = count(kQueueBad);
    stats_.RemoteWaiting = remote;
    stats_.LocalWaiting = local;
    // Retry, raw and bad files are shown below but do not count as waiting: 5 remote, 2 local and
    // 1 LAN file make 8, however many stand in the retry queue.
    stats_.WaitingTotal = remote + local + lan;
    view_->SetQueueCount(kQueueRemote, remote);
    view_->SetQueueCount(kQueueRetry, retry);
    view_->SetQueueCount(kQueueLocal, local);
    view_->SetQueueCount(kQueueLan, lan);
    view_->SetQueueCount(kQueueRaw, raw);
    view_->SetQueueCount(kQueueBad, bad);
}

// The timed run. It goes on even when the servers could not be started, and the next run tries the
// start again; the queue commands further down give up in that case.
void Router::MailRun() {
    SetQueueRunTimer(setup_->GetTimerInterval());
    if (!serversStarted_) serversStarted_ = StartServers();
    // The stamp's flush goes to a worker: the loop never waits on the disk. Failure: run anyway.
    const std::string sem = appDir_ + std::string(kQueueRunSem);
    std::string stamp = MakeRfc822Date() + "\r\n";
    // Without a writer (before FillEngineServices or after ReleaseEngineServices) the stamp is
    // written right here, on the calling thread. Neither way is the result looked at.
    if (DurableWriter* writer = durable_.get()) writer->WriteFile(sem, std::move(stamp), [](bool) {}, 0644);
    else plat::AtomicReplace(sem, stamp);
    if (work_) work_->MailRunStarted(*this);
    RetryAcknowledgedMessages();
    RunDelivery(MailRunKind::Timed);
}

// Passes started here add their converted raw messages to the running total and show it, so a
// caller that went to RunMailRun directly would leave that count behind. A non-null stored names
// the files a store has just made.
MailRunResult Router::RunDelivery(MailRunKind kind, const std::vector<std::string>* stored, bool lookForOthers) {
    MailRunResult result = RunMailRun(*delivery_, kind, stored, lookForOthers);
    stats_.RawConverted += result.rawConverted;
    view_->SetSessionCount(3, stats_.RawConverted, 0);
    return result;
}

// The heartbeat: housekeeping and semaphores come first, then the status, and last the mail run if
// its countdown has run out. ProcessNow calls it directly too, so it must not rely on five seconds
// having passed.
void Router::EvFiveSecondTimer() {
    if (log_.File()) log_.File()->Flush();
    FlushQueueNameHints();
    if (splashSeconds_ > 0) splashSeconds_ -= kFiveSecondPeriod;
    if (work_) work_->FiveSecondTick(*this);
    // Ends the "(r)" mark of a retry run at the first tick that finds no outbound SMTP session.
    if (Counters().OutboundSmtpSessionCount == 0) retryRunMarker_ = false;
    PollSemaphores();
    for (const plat::EndedProcess& e : plat::EndedDetachedProcesses())
        WriteLog("[INIT] " + e.program + " stopped (exit code " + std::to_string(e.exitCode) + ")");
    // An unusable account list is looked at often, so that mail flows again soon after it is mended.
    if (!AccountListUsable()) CheckAccountList();
    // Checked after the poll because EXITNOW.SEM begins the shutdown there, and no mail run may
    // start once the Router is stopping.
    if (stopping_) return;
    UpdateStatus(false);
    // Tests the value before the decrement: with 1 left this tick only brings it to 0, and the
    // next tick runs the mail.
    int taken = mailRunCountdown_--;
    if (taken > 0) return;
    MailRun();
}

void Router::ProcessNow() {
    // A zero countdown makes the tick called next do the mail run at once, unless that tick finds
    // the Router stopping.
    mailRunCountdown_ = 0;
    EvFiveSecondTimer();
    // A schedule that does not tie the remote cycle to the mail run gets it here.
    if (delivery_ && delivery_->schedule && !delivery_->schedule->RemoteOnMailRun()) EvProcessRemoteQueue(true, true);
}

void Router::EvMinuteTimer() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    int hour = local.tm_hour;
    if (log_.File()) log_.File()->CheckSize();
    if (hour != 0) {
        // Remembers that another hour was seen, so the log name is checked once per night. A tick
        // at 23:59 sets the flag, the first tick after midnight checks and clears it, and the rest
        // of that hour passes by. A missed 00:00 tick is made up at 00:01.
        hourNotZero_ = true;
    } else if (hourNotZero_) {
        if (setup_->GetYesNo(setting::kLogsLogByDay) || setup_->GetYesNo(setting::kLogsDailyLogs))
            if (log_.File()) log_.File()->CheckNameChange();
        hourNotZero_ = false;
    }
    RetryAcknowledgedMessages();
    removalSlot_.FlushSoon();
    CheckAccountList();
    // Counts minutes down before testing: an interval of 60 set here runs the retry queue on the
    // 60th tick from now. An interval of 1, 0 or less runs it every minute.
    if (--retryCountdown_ <= 0) {
        retryCountdown_ = setup_->GetRetryIntervalInt();
        CmProcessRetryQueue();
    }
    if (--hourlyCountdown_ <= 0) {
        hourlyCountdown_ = 60;
        // Raised again once every 60 ticks.
        largeMessageWarning_ = true;
    }
    if (work_) work_->MinuteTick(*this, hour, local.tm_min);
}

// Acknowledged messages still in the inbound directory (a full disk kept them
// there) are stored again without waiting for a restart.
void Router::RetryAcknowledgedMessages() {
    // The services are gone after ReleaseEngineServices, so no new store begins from here then.
    // Calls from both the minute tick and the mail run do no harm: messages claimed by a session
    // or a store under way are passed over.
    if (queueServices_ && setup_) RetryReceivedMessages(*queueServices_, setup_->GetSmtpInbound());
}

void Router::EvProcessLocalQueue() {
    // Cleared first: a store that finishes during this run asks for the next one.
    localRunPosted_ = false;
    RunDelivery(MailRunKind::LocalOnly);
}

// Joins many requests into one posted message until EvProcessLocalQueue clears the flag. The flag
// takes the result of the post, so a failed post leaves it false and the next request tries again.
void Router::RequestLocalQueueRun() {
    if (localRunPosted_) return;
    localRunPosted_ = plat::PostMessage(Handle(), WM_PROCESSLOCALQ, 0, 0);
}

// Delivers the files a store has just linked, without waiting for a pass over the whole local
// queue. Whatever cannot be settled here is left to a posted local run.
void Router::DeliverStoredFiles(const std::vector<std::string>& paths) {
    const bool lookForOthers = LookForOtherFilesNow();
    // The RAW queue and the system mailbox are looked at once per loop turn,
    // however many stores end in it: the later ones pass over their files only.
    const unsigned long long turn = plat::CurrentLoopTurn();
    // If three stores end in one loop turn, the first takes the full path below and the other two
    // only deliver their own files. A turn of 0 never matches, so nothing is joined then.
    if (turn != 0 && turn == storedRunTurn_) {
        if (!DeliverLocalFiles(*delivery_, paths, lookForOthers)) RequestLocalQueueRun();
        return;
    }
    storedRunTurn_ = turn;
    const MailRunResult result = RunDelivery(MailRunKind::LocalOnly, &paths, lookForOthers);
    // The pass may not have run at all, or may have found that another is needed; both end in a
    // posted run.
    if (!result.localPassRan || result.localPassWanted) RequestLocalQueueRun();
}

// Limits the look for files other than the store's own to one per window. The first call, or one
// after the window has passed, answers true; a call within it answers false and leaves one look
// owed, which the timer makes good through LookForOtherFiles.
bool Router::LookForOtherFilesNow() {
    const long long now = plat::MonotonicNs();
    const long long since = now - otherFilesLookedAtNs_;
    constexpr long long kWindowNs = static_cast<long long>(kOtherFilesLookMs) * 1'000'000;
    if (otherFilesLookedAtNs_ == 0 || since >= kWindowNs) {
        otherFilesLookedAtNs_ = now;
        if (otherFilesLookOwed_) {
            // This look pays for the owed one, so its timer is dropped.
            otherFilesLookOwed_ = false;
            plat::KillTimer(Handle(), kOtherFilesTimerId);
        }
        return true;
    }
    // The timer is already running for the look that is owed; arming it again is not needed.
    if (otherFilesLookOwed_) return false;
    // Division rounds down, so one millisecond is added to keep the timer from firing inside the
    // window. With a window of 1000 ms and a look 300 ms ago, it is set to 701 ms.
    const auto leftMs = static_cast<unsigned>((kWindowNs - since) / 1'000'000 + 1);
    // Without a timer (no descriptor left) this pass looks itself.
    if (!plat::SetTimer(Handle(), kOtherFilesTimerId, leftMs)) return true;
    otherFilesLookOwed_ = true;
    return false;
}

// Pays the owed look when the timer fires. The timer is stopped first so that it fires once only,
// and a timer message that comes after the look was already made finds nothing owed.
void Router::LookForOtherFiles() {
    plat::KillTimer(Handle(), kOtherFilesTimerId);
    if (!otherFilesLookOwed_ || stopping_) return;   // a stop leaves it to the next start's run
    otherFilesLookOwed_ = false;
    // Starts a new window, as a look made by LookForOtherFilesNow does.
    otherFilesLookedAtNs_ = plat::MonotonicNs();
    // No file of its own: a full pass when another file waits, else nothing.
    if (!DeliverLocalFiles(*delivery_, {}, true)) RequestLocalQueueRun();
}

void Router::EvProcessRemoteQueue(bool dial, bool preAndDequeue) {
    if (work_) work_->ProcessRemoteQueue(*this, setup_->GetRemoteQ(), dial, preAndDequeue, preAndDequeue);
}

// Unlike MailRun, gives up when the servers cannot be started.
void Router::CmProcessBadQueue() {
    if (!serversStarted_) serversStarted_ = StartServers();
    if (!serversStarted_) return;
    RunDelivery(MailRunKind::BadQueue);
}

void Router::CmProcessLanQueue() {
    if (!serversStarted_) serversStarted_ = StartServers();
    if (!serversStarted_) return;
    if (work_) work_->ProcessLanQueue(*this, setup_->GetLanDomainQ());
}

void Router::CmProcessRetryQueue() {
    if (!serversStarted_) serversStarted_ = StartServers();
    if (!serversStarted_) return;
    std::string dir = setup_->GetRetryQ();
    // Leaves before the log lines, so that the retry runs of the minute tick write nothing while
    // the queue is empty.
    if (CountQueueFiles(dir, ".msg") <= 0) return;
    WriteLog(TableText(8481, "Processing Retry Queue"));
    WriteLog("----------");
    if (work_) work_->ProcessRemoteQueue(*this, dir, true, true, true);
    retryRunMarker_ = true;
}

// Without work_ the answer is true, as if the work were done. A row that deletes its file on
// success has to check work_ for itself.
bool Router::RunSemaphoreWork(std::string_view semaphore) { return work_ ? work_->Semaphore(*this, semaphore) : true; }

// The rows are polled in the order they are pushed, which matters around EXITNOW.SEM. They hold
// views of their names and texts, so these must be literals or otherwise outlive the table.
std::vector<SemaphoreRow> Router::SemaphoreTable() {
    using D = SemaphoreRow::Delete;
    // The action only posts a message and answers true, whether or not the post succeeded. The
    // queue work thus runs after the poll and not in the middle of it.
    auto post = [this](unsigned msg, plat::WPARAM w = 0, plat::LPARAM l = 0) {
        return [this, msg, w, l] { plat::PostMessage(Handle(), msg, w, l); return true; };
    };
    // Keeps a view of the name, not a copy: pass literals only.
    auto hook = [this](std::string_view name) {
        return [this, name] { return RunSemaphoreWork(name); };
    };
    // Shared by USERLIST.SEM and the three user rows at the end. The list is checked after the
    // reload, so the check sees the new accounts.
    auto reloadUsers = [this] {
        if (IsUserLibraryLoaded()) UserDb().QN_ReloadUsers();
        CheckAccountList();
        RunSemaphoreWork("USERLIST");
        return true;
    };
    std::vector<SemaphoreRow> t;
    // Waits until no session is live. The guard is asked before the file is deleted, so the
    // request stays on disk and is met again at the next poll.
    t.push_back({"APPLYNOW.SEM", 9440, "APPLYNOW.SEM semaphore found - rebuilding configuration", D::Before,
                 [] { return Counters().LiveSessionCount == 0; },
                 [this] {
                     StopSmtpListeners();
                     StopPopListeners();
                     StopImapListeners();
                     StopConfigListener();
                     // The ports are bound again after the wait, on a timer: the loop goes on meanwhile.
                     plat::SetTimer(Handle(), kApplyNowTimerId, kApplyNowWaitMs);
                     return true;
                 }});
    // Held back while USERLIST.LCK exists; the semaphore stays for a later poll.
    t.push_back({"USERLIST.SEM", 9441, "USERLIST.SEM semaphore found - rebuilding account database", D::Before,
                 [this] { return !plat::FindNoCase(appDir_, "USERLIST.LCK"); }, reloadUsers});
    // Has no guard, log text or action: the removal of the file is all that happens.
    t.push_back({"WATCHDOG.SEM", 0, "", D::Before, {}, {}});
    t.push_back({"GRPLIST.SEM", 9456, "GRPLIST.SEM semaphore found - rebuilding mailing list database", D::Before, {},
                 hook("GRPLIST.SEM")});
    t.push_back({"CATLIST.SEM", 9457, "CATLIST.SEM semaphore found - rebuilding catalog database", D::Before, {},
                 hook("CATLIST.SEM")});
    SemaphoreRow exitRow{"EXITNOW.SEM", 9442, "EXITNOW.SEM semaphore found - shutting down", D::Before, {},
                         [this] { BeginShutdown(); return true; }};
    // Rows below this one are not looked at in the same pass, so their files stay on disk. Rows
    // above it have already had their turn.
    exitRow.stopsPoll = true;
    t.push_back(exitRow);
    t.push_back({"PROCNOW.SEM", 9443, "PROCNOW.SEM semaphore found - forcing queue run", D::Before, {},
                 post(WM_PROCESSNOW)});
    t.push_back({"PROCRETR.SEM", 9459, "PROCRETR.SEM semaphore found - processing retry queue now", D::Before, {},
                 post(WM_COMMAND, CM_PROCESSRETRYQUEUE)});
    t.push_back({"PROCBAD.SEM", 9460, "PROCBAD.SEM semaphore found - processing bad message queue now", D::Before, {},
                 post(WM_COMMAND, CM_PROCESSBADQUEUE)});
    t.push_back({"PROCLOC.SEM", 9452, "PROCLOC.SEM semaphore found - forcing local queue run", D::Before, {},
                 post(WM_PROCESSLOCALQ)});
    t.push_back({"PROCREM.SEM", 9453, "PROCREM.SEM semaphore found - forcing remote queue run", D::Before, {},
                 post(WM_PROCESSREMOTEQ, 1, 1)});
    t.push_back({"PROCDIG.SEM", 9458, "PROCDIG.SEM semaphore found - processing digest mail now", D::Before, {},
                 post(WM_SENDDIGESTS)});
    t.push_back({"HANGUPR.SEM", 9444, "HANGUPR.SEM semaphore found - immediate session shutdown", D::Before, {},
                 hook("HANGUPR.SEM")});
    // Deleted only when the hook answers true, so a refused hang-up is tried again at the next
    // poll. Testing work_ keeps RunSemaphoreWork's true for a missing work_ from removing the
    // file.
    t.push_back({"HANGUPG.SEM", 9445, "HANGUPG.SEM semaphore found - graceful session shutdown...", D::OnSuccess, {},
                 [this] { return work_ && RunSemaphoreWork("HANGUPG.SEM"); }});
    t.push_back({"SCHEDULE.SEM", 9446, "SCHEDULE.SEM semaphore found - reloading scheduler settings", D::Before, {},
                 hook("SCHEDULE.SEM")});
    t.push_back({"PRIORITY.SEM", 9447, "PRIORITY.SEM semaphore found - reloading priority mail settings", D::Before,
                 {}, [this] { RebuildPriorityMail(); return true; }});
    t.push_back({"MXCACHE.SEM", 9461, "MXCACHE.SEM semaphore found - reloading MX host cache", D::Before, {},
                 [this] { RebuildMxCache(); return true; }});
    t.push_back({"EXCPTION.SEM", 9448, "EXCPTION.SEM semaphore found - reloading exception table", D::Before, {},
                 [this] { RebuildPriorityExceptions(); return true; }});
    t.push_back({"SUPPRESS.SEM", 9465, "SUPPRESS.SEM semaphore found - reloading address suppression database",
                 D::Before, {}, [this] { RebuildSuppressList(); return true; }});
    t.push_back({"ALIAS.SEM", 9449, "ALIAS.SEM semaphore found - reloading alias table", D::Before, {},
                 [this] { RebuildAliases(); return true; }});
    t.push_back({"TRANSLAT.SEM", 9450, "TRANSLAT.SEM semaphore found - reloading header translation table", D::Before,
                 {}, [this] { RebuildTranslation(); return true; }});
    t.push_back({"SIFTER.SEM", 9464, "SIFTER.SEM semaphore found - reloading content filter rules", D::Before, {},
                 hook("SIFTER.SEM")});
    t.push_back({"REBOOTQN.SEM", 0, "", D::Before, {}, hook("REBOOTQN.SEM")});
    // These three files are never removed here, so the accounts are reloaded at every poll until
    // their writer takes the file away. The log id of 0 keeps those repeats out of the log.
    t.push_back({"ADDUSER.SEM", 0, "", D::Never, {}, reloadUsers});
    t.push_back({"EDITUSER.SEM", 0, "", D::Never, {}, reloadUsers});
    t.push_back({"DELUSER.SEM", 0, "", D::Never, {}, reloadUsers});
    return t;
}

// Builds the table and the poller anew for each pass, so nothing is remembered between polls
// except the files themselves.
void Router::PollSemaphores() {
    if (stopping_) return;
    SemaphorePoller poller(appDir_, SemaphoreTable(), [this](const std::string& line) { WriteLog(line); });
    poller.Poll();
}

}  // namespace qn
