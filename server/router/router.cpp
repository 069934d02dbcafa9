#include "server/router/router.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <set>

#include "foundation/app.h"
#include "foundation/dates.h"
#include "foundation/queue_names.h"
#include "foundation/rfc822.h"
#include "foundation/setup.h"
#include "foundation/string_table.h"
#include "foundation/time_manager.h"
#include "foundation/unless.h"
#include "foundation/userdb_api.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/xwindow.h"
#include "server/filter/sifter_engine.h"
#include "server/delivery/aliases.h"
#include "server/schedule/dialup_engine.h"
#include "server/store/durable_writer.h"
#include "server/store/removal_flusher.h"
#include "server/store/header_translation.h"
#include "server/router/list_services.h"
#include "server/delivery/mailbox_writer.h"
#include "server/prepost/prepost.h"
#include "server/store/priority_mail.h"
#include "server/router/router_inbound.h"
#include "server/schedule/scheduler.h"
#include "server/store/store_handover.h"
#include "server/store/store_recovery.h"
#include "server/policy/relay_rules.h"
#include "server/sessions/ip_cache.h"
#include "server/sessions/session_kind.h"
#include "server/policy/suppression.h"
#include "server/sessions/tcp_wnd.h"

namespace qn {
namespace {

void RemoveMatching(const std::string& dir, std::string_view pattern,
                    const std::function<bool(const std::string&)>& mayGo = {}) {
    if (dir.empty()) return;
    for (const std::string& name : plat::ListNoCase(dir, pattern)) {
        std::string path = plat::JoinPath(dir, name);
        if (!mayGo || mayGo(path)) std::remove(path.c_str());   // failures are ignored
    }
}

}  // namespace


// The engine as the sessions see it: the Router's settings, window, log and
// the console's session list.
class Router::SessionSide final : public SessionHost {
public:
    explicit SessionSide(Router& router) : r_(router), window_(router.Handle()), list_(router.view_->Sessions()) {}

    const Setup* SessionSetup() const override { return r_.setup_.get(); }
    plat::HWND RouterWindow() const override { return window_; }
    void WriteLog(std::string_view text, bool toFile, bool stamped) override { r_.WriteLog(text, toFile, stamped); }
    SessionList* Sessions() const override { return list_; }
    const LocalDomainSource& LocalDomains() const override { return r_.local_; }
    LiveIpCache* IpCache() const override { return r_.IpCache(); }
    // A session's transcript block: the console redraws once, the file takes it in one write.
    void SetLogRedraw(bool redraw) override {
        r_.view_->SetLogRedraw(redraw);
        if (r_.log_.File()) r_.log_.File()->Hold(!redraw);
    }
    void Detach() {
        window_ = 0;
        list_ = nullptr;
    }

private:
    Router& r_;
    plat::HWND window_;
    SessionList* list_;
};

SessionHost* Router::Host() const { return sessionSide_.get(); }

Router::Router(std::string appDir, std::string idString, EngineView* view, EngineWork* work)
    : appDir_(std::move(appDir)), idString_(std::move(idString)), work_(work) {
    if (!view) ownView_ = std::make_unique<EngineView>();
    view_ = view ? view : ownView_.get();
    log_.SetWindowSink([this](const std::string& line) { view_->AddLogLine(line); });
    lists_ = std::make_unique<RouterLists>(*this, work_);
}

void Router::SetIpCache(std::unique_ptr<LiveIpCache> cache) { ipCache_ = std::move(cache); }

void Router::SetContentFilter(std::unique_ptr<Sifter> filter) { filter_ = std::move(filter); }

void Router::SetSchedule(std::unique_ptr<Scheduler> schedule) { schedule_ = std::move(schedule); }

void Router::SetDialup(std::unique_ptr<DialupEngine> dialup) { dialup_ = std::move(dialup); }

void Router::SetPrepost(std::unique_ptr<PrepostRunners> runners) { prepost_ = std::move(runners); }

void Router::WriteLog(std::string_view text, bool toFile, bool stamped) { log_.WriteLog(text, toFile, stamped); }

bool Router::Open(plat::HWND parent) {
    if (!Create(parent)) return false;
    SetupWindow();
    return true;
}

LogFileSettings Router::LogSettings() const {
    LogFileSettings s;
    if (!setup_) return s;
    s.dir = setup_->GetLogFiles();
    s.byDay = setup_->GetYesNo(setting::kLogsLogByDay);
    s.daily = setup_->GetYesNo(setting::kLogsDailyLogs);
    s.fileName = setup_->GetServerLogName();
    s.sizeText = setup_->GetServerLog();
    return s;
}

void Router::BindUserDatabase() {
    // The library finds its application directory through the environment:
    // it must be this server's, whatever started the program.
    ::setenv(kAppDirEnv, appDir_.c_str(), 1);
    const std::string library = UserLibraryPath();
    const FormatArg loading[] = {std::string_view(library),
                                 static_cast<long long>(LibraryVersionNumber(library, kUserLibraryVersionExport))};
    WriteLog(FormatText("N/A [PRE-INIT] Loading %s, v%d", loading, 2));
    int error = 0;
    if (!LoadUserLibrary(error, library, true)) {
        const FormatArg args[] = {static_cast<long long>(error)};
        FatalStartupError(FormatText("QNUSER.DLL could not be loaded, err:%d\r\n\r\nQuillon can not continue.", args, 1));
    }
    WriteLog("N/A [PRE-INIT] Quillon successfully linked with " + std::string(kUserLibraryFile));
    // The library posts its change notices across processes: it needs the
    // window's cross-process handle, not the local one.
    userDbWindow_ = plat::AcquireCrossHandle(appDir_, Handle());
    userDbRegistered_ = userDbWindow_ != 0 && UserDb().QN_RegisterWindow(userDbWindow_);
    CheckAccountList();
}

void Router::SetupWindow() {
    SetInvalidClockHandler([] {
        FatalStartupError("Invalid system time detected.\r\n\r\nExecution cannot continue.");
    });
    sessionSide_ = std::make_unique<SessionSide>(*this);

    timeManager_ = std::make_unique<TimeManager>();
    timeManager_->Start(Handle());   // a clock that cannot be set ends the process
    SetTimeManager(timeManager_.get());

    splashSeconds_ = kSplashSeconds;
    startTime_ = std::time(nullptr);
    std::tm local{};
    localtime_r(&startTime_, &local);
    digestHour_ = local.tm_hour;
    hourNotZero_ = local.tm_hour != 0;
    std::vector<std::string> repairLog;
    repairLog = view_->RepairFiles(appDir_);
    // A settings file that cannot serve stops the start here: no defaults are
    // written into it and no port is opened on guesses.
    const MainIniCheck iniCheck = CheckMainIni(plat::ResolveNoCase(appDir_ + std::string(kMainIniName)));
    for (const std::string& line : repairLog) WriteLog(line);
    for (const std::string& line : iniCheck.log) WriteLog(line);
    if (!iniCheck.fatal.empty()) FatalStartupError(iniCheck.fatal + "\r\n\r\nQuillon can not continue.");
    // The program's start may have written the file already (its service
    // key): what counts is whether it was there before.
    const bool startedWithout = Startup().MainIniMissing && Startup().AppDir == appDir_;
    bool iniExisted = !startedWithout && plat::FindNoCase(appDir_, kMainIniName).has_value();

    SetStatusText("Linking to QNUSER.DLL and importing account information");
    BindUserDatabase();

    SetStatusText(TableText(8451, "Loading setup parameters"));
    SetupHooks setupHooks;
    setupHooks.log = [this](const std::string& line) { WriteLog(line, true, true); };
    setup_ = std::make_unique<Setup>(appDir_, idString_, setupHooks, Setup::Start::Full);
    // Queue-name counters live in memory; HIWATER.MRK gets them on the tick.
    DeferQueueNameHints(true);
    setup_->SetIdString();
    setup_->NormalizeYesNoKeys();

    FillDeliveryServices();
    FillEngineServices();
    retryCountdown_ = setup_->GetRetryIntervalInt();
    ReadDiskCheckSwitch();
    if (queueCountFlag_) UpdateQueueCounts();
    timeManager_->AddTimer(Handle(), WM_QUEUECOUNTTIMER, setup_->GetMsgCountInterval());
    if (setup_->GetYesNo(setting::kRASMaximizeUse))
        timeManager_->AddTimer(Handle(), WM_RASMAXIMIZETIMER, setup_->GetMaximizeConnectionInt() * 60);
    SetQueueRunTimer(setup_->GetTimerInterval());

    SetStatusText(TableText(8452, "Initializing system logs"));
    OpenLog();

    SetStatusText(TableText(8453, "Loading scheduler settings"));
    hourlyCountdown_ = 60;
    largeMessageWarning_ = true;
    BuildTables();

    SetStatusText(TableText(8458, "Checking for orphaned LCK files"));
    WriteLog(TableText(9402, "[INIT] Unlocking all mailboxes and mail queues"));
    PurgeStaleFiles();

    serversStarted_ = false;
    smtpRunning_ = popRunning_ = imapRunning_ = configRunning_ = false;
    roundfetchRunning_ = setup_->GetYesNo(setting::kRoundfetchEnableRoundfetch);

    SetStatusText(TableText(8459, "Verifying 'POSTMASTER' Alias"));
    CheckPostmasterAliases();
    SetStatusText(TableText(8460, "Verifying setup and initializing network layer"));

    if (!iniExisted || !setup_->IsConfigComplete()) plat::PostMessage(Handle(), WM_FIRSTRUNSETUP);
    plat::PostMessage(Handle(), WM_STARTSERVERS);
    if (setup_->GetYesNo(setting::kSpecialProcessAtStartup) && !setup_->GetYesNo(setting::kServiceRunAsService))
        plat::PostMessage(Handle(), WM_PROCESSNOW);
    timeManager_->AddTimer(Handle(), WM_MINUTETIMER, kMinutePeriod);
    timeManager_->AddTimer(Handle(), WM_FIVESECONDTIMER, kFiveSecondPeriod);
}

void Router::OpenLog() {
    auto file = std::make_unique<LogFile>([this] { return LogSettings(); }, idString_);
    file->SetWarningSink([this](const std::string& line) { view_->AddLogLine(line); });
    // A loop turn's lines go out in one write (before any reply to a client).
    file->HoldForTurns(true);
    log_.AttachFile(std::move(file));
}

void Router::BuildTables() {
    SetStatusText(TableText(8454, "Priming IP cache"));
    mxCache_ = std::make_unique<UnlessPacket>(setup_->GetFilesMxCache(), appDir_);
    SetStatusText("Loading suppressed address list");
    RebuildSuppressList();
    RebuildRelay();
    SetStatusText(TableText(8455, "Loading priority mail settings"));
    RebuildPriorityMail();
    RebuildPriorityExceptions();
    RebuildSpamExceptions();
    RebuildAliases();
    RebuildTranslation();
    queueServices_->priority = priority_.get();
    queueServices_->priorityExceptions = priorityExceptions_.get();
    queueServices_->translation = translation_.get();
    if (work_) work_->BuildTables(*this);
    view_->BuildTables(*this);
    SetStatusText(TableText(8456, "Verifying account settings"));
    WriteLog(TableText(9401, "[INIT] Initializing mail processer"));
}

// The log, the alias table, the suppression list and the queue sends. The
// tables are looked up at call time: a semaphore may rebuild them.
class Router::DeliveryPorts final : public DeliveryUi,
                                    public AliasLookup,
                                    public SuppressionCheck,
                                    public QueueSends,
                                    public Rfc822Log {
public:
    explicit DeliveryPorts(Router& router) : r_(router) {}

    void Log(std::string_view line) override { r_.WriteLog(line); }
    void Write(std::string_view text, bool toFile) override { r_.WriteLog(text, toFile); }
    void Status(const std::string& text) override { r_.SetStatusText(text); }

    bool IsAlias(const std::string& address) const override { return r_.aliases_ && r_.aliases_->IsAlias(address); }
    std::string Resolve(const std::string& address) const override {
        return r_.aliases_ ? r_.aliases_->Resolve(address) : address;
    }
    bool IsAliasOf(const std::string& address, const std::string& name) const override {
        return r_.aliases_ && r_.aliases_->IsAliasOf(address, name);
    }

    bool IsAddressSuppressed(const std::string& domain, const std::string& sender) const override {
        return r_.suppress_ && r_.suppress_->IsAddressSuppressed(domain, sender);
    }
    bool InformSuppressed(const std::string& domain) const override {
        return GetInformSuppressedAddresses(*r_.setup_, domain);
    }

    void ProcessLanDomainQueue() override { r_.CmProcessLanQueue(); }
    void ProcessRemoteQueue() override { r_.EvProcessRemoteQueue(true, true); }

private:
    Router& r_;
};

void Router::FillDeliveryServices() {
    delivery_ = std::make_unique<DeliveryServices>();
    DeliveryServices& d = *delivery_;
    d.setup = setup_.get();
    d.local = &local_;
    if (!handover_) handover_ = std::make_unique<StoreHandover>();
    d.handover = handover_.get();
    deliveryPorts_ = std::make_unique<DeliveryPorts>(*this);
    d.ui = deliveryPorts_.get();
    d.aliases = deliveryPorts_.get();
    d.suppression = deliveryPorts_.get();
    d.sends = deliveryPorts_.get();
    d.messageLog = deliveryPorts_.get();
    if (!mailboxes_) mailboxes_ = std::make_unique<MailboxWriterState>();
    d.mailboxes = mailboxes_.get();
    if (work_) deliveryModules_ = work_->MakeDeliveryModules(*this);
    for (const std::unique_ptr<DeliveryModule>& module : deliveryModules_) module->Plug(d);
}

void Router::RebuildAliases() { aliases_ = std::make_unique<AliasPacket>(AliasPacket::Load(*setup_)); }
void Router::RebuildRelay() { relay_ = std::make_unique<RelayPacket>(LoadRelayPacket(*setup_)); }
void Router::RebuildSuppressList() {
    suppress_ = std::make_unique<SuppressList>();
    LoadSuppressList(*suppress_, *setup_);
}
void Router::RebuildPriorityMail() {
    if (!priority_) priority_ = std::make_unique<PriorityMailPacket>();
    *priority_ = PriorityMailPacket::Load(*setup_);
}
void Router::RebuildPriorityExceptions() {
    if (!priorityExceptions_) priorityExceptions_ = std::make_unique<ExceptionPacket>();
    *priorityExceptions_ = ExceptionPacket::Load(*setup_);
}
void Router::RebuildTranslation() {
    if (!translation_) translation_ = std::make_unique<TranslationPacket>();
    *translation_ = TranslationPacket::Load(*setup_);
}
void Router::RebuildSpamExceptions() {
    spamExceptions_ = std::make_unique<UnlessPacket>(setup_->GetFilesSpamExceptions(), appDir_);
}
void Router::ReadDiskCheckSwitch() { queueCountFlag_ = setup_->GetYesNo(setting::kSpecialEnableDiskCheck); }
void Router::RebuildMxCache() { mxCache_ = std::make_unique<UnlessPacket>(setup_->GetFilesMxCache(), appDir_); }

void Router::PurgeStaleFiles() {
    const Setup& s = *setup_;
    for (const std::string& dir : {s.GetRemoteQ(), s.GetRetryQ(), s.GetLocalQ(), s.GetLanDomainQ(),
                                   s.GetBadMessages(), s.GetSmtpInbound(), s.GetRaw()}) {
        RemoveMatching(dir, "*.LCK");
        // Partial copies whose source still exists, and the records of stores that had finished.
        if (!dir.empty()) {
            PurgeDurableTemps(dir);
            PurgeStoreRecords(dir, s.GetSmtpInbound());
            plat::PurgeRecycledFiles(dir);
        }
    }
    // A crash may have left the names' counters older than the files and the
    // delivery records that name them (the mail directories' repair notes those).
    for (const std::string& dir : {s.GetLocalQ(), s.GetBadMessages()})
        if (!dir.empty()) KeepQueueNumbersAbove(dir, plat::ListNoCase(dir, "*"));
    const bool deliveredButHeld = RepairMailDirs();
    RemoveMatching(appDir_, "*.WRK");
    // Work files of the SMTP inbound directory may hold messages that were
    // already acknowledged: only those the store step marked incomplete go.
    std::string inbound = s.GetSmtpInbound();
    // Acknowledged messages left by a crash go to the queues first. Copies
    // delivered while their store was cut short are settled once it is redone.
    struct Recovering {
        int left = 0;
        bool counted = false;
    };
    auto recovering = std::make_shared<Recovering>();
    StoreDone afterRecovery;
    if (deliveredButHeld) {
        afterRecovery = [this, recovering](const StoreOutcome&) {
            if (--recovering->left == 0 && recovering->counted) RepairMailDirs();
        };
    }
    const int recovered = RecoverReceivedMessages(*queueServices_, inbound, afterRecovery);
    if (deliveredButHeld) {
        recovering->left += recovered;
        recovering->counted = true;
        if (recovering->left == 0) RepairMailDirs();
    }
    auto incomplete = [this](const std::string& path) { return IsIncompleteInboundFile(path); };
    RemoveMatching(inbound, "*.WRK", incomplete);
    RemoveMatching(inbound, "*.TMP", incomplete);
    RemoveMatching(s.GetLogFiles(), "RT*.LOG");
    // A RAW notice names its attachment copy here: that copy is the notice's
    // message (maybe its only one), not a leftover.
    std::string rawTexts;
    if (!s.GetRaw().empty())
        for (const std::string& name : plat::ListNoCase(s.GetRaw(), "*.RAW"))
            if (auto text = plat::ReadFile(plat::JoinPath(s.GetRaw(), name))) rawTexts += *text;
    auto stale = [&](const std::string& path) {
        return incomplete(path) && rawTexts.find(path.substr(path.rfind('/') + 1)) == std::string::npos;
    };
    RemoveMatching(inbound, "*.QN", stale);
    RemoveMatching(inbound, "*.MSG", stale);
    RemoveMatching(appDir_, kExitNowSem);
}

// Deliveries a crash cut short are settled before any new one starts: a copy
// already in the mailbox takes its queue file away instead of being made twice.
bool Router::RepairMailDirs() {
    if (!IsUserLibraryLoaded()) return false;
    const UserDbApi& db = UserDb();
    const std::string localQ = setup_->GetLocalQ(), badQ = setup_->GetBadMessages();
    MailDirRepair total;
    std::set<std::string> seen;
    for (int i = 0, n = db.QN_UserCount(); i < n; ++i) {
        char dir[QN_MAILDIR_SIZE] = {};
        db.QN_GetMailDir(i, dir);
        // A linked folder is neither read nor written (delivery refuses it too).
        if (!dir[0] || !seen.insert(dir).second || !plat::DirExistsAt(dir) || plat::IsLinkAt(dir)) continue;
        const MailDirRepair r = RepairMailDir(dir, localQ, badQ, handover_.get(), setup_->GetSmtpInbound(), &removalSlot_);
        total.finished += r.finished;
        total.undone += r.undone;
        total.locksRemoved += r.locksRemoved;
        total.tempsRemoved += r.tempsRemoved;
        total.waiting += r.waiting;
    }
    if (total.finished + total.undone + total.locksRemoved + total.tempsRemoved == 0) return total.waiting > 0;
    WriteLog("[INIT] Mail directories repaired: " + std::to_string(total.finished) + " deliveries completed, " +
             std::to_string(total.undone) + " to be made again, " + std::to_string(total.locksRemoved) +
             " stale locks and " + std::to_string(total.tempsRemoved) + " partial files removed");
    return total.waiting > 0;
}

// A list that cannot be read, or holds no account, must not make local mail
// bounce: the state is logged loudly each time it changes, and meanwhile SMTP
// answers local recipients with 451 and the local queue waits.
void Router::CheckAccountList() {
    std::string problem = AccountListProblem(appDir_);
    if (!problem.empty() && IsUserLibraryLoaded()) {
        // The library reads the file only when told: a list put back in
        // place is read as soon as it is seen to have changed.
        const std::string stamp = AccountListFileStamp(appDir_);
        if (!accountListStamp_.empty() && !stamp.empty() && stamp != accountListStamp_) {
            UserDb().QN_ReloadUsers();
            problem = AccountListProblem(appDir_);
        }
        accountListStamp_ = stamp;
    } else {
        accountListStamp_.clear();
    }
    const bool usable = problem.empty();
    const bool was = AccountListUsable();
    SetAccountListUsable(usable);
    if (!usable && (was || !accountListReported_)) {
        const std::string line = "[ROUTER] **ERROR** " + problem +
                                 ": mail for local accounts is refused for now (451) and kept until it is repaired";
        WriteLog(line);
        WriteLog("----------");
        std::fprintf(stderr, "%s\n", line.c_str());
        accountListReported_ = true;
    } else if (usable && !was) {
        WriteLog("[ROUTER] The account list can be used again");
        WriteLog("----------");
    }
}

void Router::CheckPostmasterAliases() {
    for (const std::string& domain : setup_->LoadDomainNames()) {
        std::string address = "Postmaster@" + domain;
        if (!aliases_ || !aliases_->IsAlias(address))
            WriteLog(FormatTableText(9403, "[INIT] **WARNING** RFC-822 states that you must define a %s alias.",
                                     address));
    }
}

bool Router::CanClose() {
    if (!setup_) return true;
    const std::string& ini = setup_->MainIniPath();
    if (Startup().MainWindowHidden) plat::IniDeleteSection(ini, "WindowPositions");
    setup_->SetYesNo(setting::kStartupSMTP, smtpRunning_);
    setup_->SetYesNo(setting::kStartupPOP, popRunning_);
    setup_->SetYesNo(setting::kStartupIMAP, imapRunning_);
    // Headless there is nobody to ask: a stop request is the administrator's answer.
    return true;
}

void Router::BeginShutdown() {
    if (stopping_) return;
    stopping_ = true;
    plat::SetTimer(Handle(), kExitTimerId, kExitDelayMs);
}

Router::~Router() {
    const plat::HWND self = Handle();
    if (timeManager_) {
        for (unsigned m : {WM_FIVESECONDTIMER, WM_MINUTETIMER, WM_RASMAXIMIZETIMER, WM_QUEUECOUNTTIMER})
            timeManager_->RemoveTimer(Handle(), m);
    }
    if (work_ && setup_) work_->StopWebServers(*this);   // a Router never set up started none
    smtpListeners_.Stop();
    popListeners_.Stop();
    imapListeners_.Stop();
    configListener_.Stop();
    // The session windows are children of this one: they end (and count
    // themselves off) while the store and the log still exist.
    if (Handle() != 0) plat::DestroyWindow(Handle());
    if (work_) work_->Released(*this);
    ReleaseEngineServices();
    FlushQueueNameHints();
    DeferQueueNameHints(false);
    if (userDbRegistered_ && IsUserLibraryLoaded()) UserDb().QN_UnregisterWindow(userDbWindow_);
    if (userDbWindow_ != 0) plat::ReleaseCrossHandle(self);
    // The sessions are gone: nothing posts to this window or fills the list any more.
    if (sessionSide_) sessionSide_->Detach();
    aliases_.reset();
    relay_.reset();
    suppress_.reset();
    mxCache_.reset();
    spamExceptions_.reset();
    delivery_.reset();
    deliveryModules_.clear();
    deliveryPorts_.reset();
    lists_.reset();
    priority_.reset();
    priorityExceptions_.reset();
    translation_.reset();
    SetTimeManager(nullptr);
    timeManager_.reset();
    UnloadUserLibrary();
    setup_.reset();
    log_.CloseFile();   // writes the shutdown trailer
    SetInvalidClockHandler({});
    alive_.reset();
}

plat::LRESULT Router::WindowProc(unsigned msg, plat::WPARAM wParam, plat::LPARAM lParam) {
    switch (msg) {
    case WM_UPDATECAPTION:
        if (setup_) {
            WriteLog(FormatTableText(9428, "[INIT] Ready using: %s [%s]", setup_->GetDomainName(),
                                     setup_->GetDomainIp(true)));
            WriteLog("----------");
        }
        UpdateRouterCaption();
        return 0;
    case WM_STARTSERVERS:
        serversStarted_ = StartServers();
        UpdateStatus(true);
        return 0;
    case WM_FIRSTRUNSETUP:
        view_->StartFirstRun(*this);
        return 0;
    case WM_PROCESSNOW: ProcessNow(); return 0;
    case WM_PROCESSLOCALQ: EvProcessLocalQueue(); return 0;
    case WM_PROCESSREMOTEQ: EvProcessRemoteQueue(wParam != 0, lParam != 0); return 0;
    case WM_SENDDIGESTS:
        if (work_) work_->SendDigests(*this);
        return 0;
    case WM_STARTSMTPSENDS:
        if (work_) work_->StartSmtpSends(*this);
        return 0;
    case WM_RASMAXIMIZETIMER:
        // A run only while the server's own dial-up connection is up (none
        // is up without the engine's dial-up module).
        if (dialup_ && dialup_->IsMaximizeActive()) ProcessNow();
        return 0;
    case WM_FIVESECONDTIMER: EvFiveSecondTimer(); return 0;
    case WM_MINUTETIMER: EvMinuteTimer(); return 0;
    case WM_QUEUECOUNTTIMER:
        if (queueCountFlag_) UpdateQueueCounts();
        return 0;
    case plat::WM_SOCKETNOTIFY: EvSocketNotify(wParam, plat::SelectEvent(lParam)); return 0;
    case kUserDbNotify:
        CheckAccountList();
        view_->UserDbNotice(*this, wParam, static_cast<long>(lParam));
        if (work_) work_->UserDbNotice(*this, wParam, static_cast<long>(lParam));
        return 0;
    case WM_COMMAND:
        switch (wParam) {
        case CM_PROCESSNOW: ProcessNow(); break;
        case CM_PROCESSBADQUEUE: CmProcessBadQueue(); break;
        case CM_PROCESSRETRYQUEUE: CmProcessRetryQueue(); break;
        case CM_PROCESSLANQUEUE: CmProcessLanQueue(); break;
        case CM_SHUTDOWN:
            Startup().NoExitQuestion = true;
            if (CanClose()) plat::PostQuitMessage(0);
            break;
        default:
            view_->ConsoleMessage(*this, msg, wParam, lParam);
            break;
        }
        return 0;
    case plat::WM_TIMER:
        if (wParam == kApplyNowTimerId) {
            plat::KillTimer(Handle(), kApplyNowTimerId);
            smtpRunning_ = StartSmtpListeners(false);
            popRunning_ = StartPopListeners(false);
            imapRunning_ = StartImapListeners(false);
            plat::SendMessage(Handle(), WM_UPDATECAPTION);
        }
        if (wParam == kAcceptResumeTimerId && acceptPaused_) ResumeListeners();
        if (wParam == kOtherFilesTimerId) LookForOtherFiles();
        if (wParam == kExitTimerId) {
            plat::KillTimer(Handle(), kExitTimerId);
            if (work_) work_->StopWebServers(*this);
            plat::PostQuitMessage(0);
        }
        return 0;
    case plat::WM_CLOSE: return 0;   // the engine ends only through the loop's end
    default:
        if (view_->ConsoleMessage(*this, msg, wParam, static_cast<long>(lParam))) return 0;
        return plat::Window::WindowProc(msg, wParam, lParam);
    }
}

}  // namespace qn
