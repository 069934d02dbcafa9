/*
 * Launches the configured programs and resumes the held mail work through a callback, so nothing
 * blocks the message loop. Settings are read afresh for each run; Start launches the process,
 * stores the callback and sets a timer, and WindowProc polls until the process has ended or the
 * deadline has passed. Finish then clears the run's state before it calls the callback. A false
 * from Start means the callback will not come and the caller must go on itself. For local mail,
 * ReadyForPass holds the pass back and the callback makes it again, with localProgramDone set so
 * that the program isn't started twice.
 */
#include "server/prepost/prepost.h"

#include <chrono>

#include "foundation/setup.h"
#include "server/delivery/delivery_services.h"
#include "server/delivery/local_delivery.h"
#include "server/filter/sifter_run.h"
#include "server/queue/mail_run.h"
#include "foundation/string_table.h"
#include "server/sessions/session_kind.h"

namespace qn {
namespace {

constexpr unsigned kPollTimerId = 1;

struct KindTexts {
    int startId;
    std::string_view start;
    int endId;
    std::string_view end;
    int killId;
    std::string_view kill;
    int failId;
    std::string_view fail;
};

// Local and Remote share the [PREPOST] texts. The tables are static, so the returned reference
// stays valid after the call.
const KindTexts& TextsOf(PrepostKind kind) {
    static const KindTexts prepost{9316, "[PREPOST] Prepost process in progress",
                                   9317, "[PREPOST] Resuming normal server operations",
                                   9368, "[PREPOST] Quillon forcing process to terminate",
                                   9369, "[PREPOST] Prepost process <%s> can't be accessed/executed"};
    static const KindTexts ras{9334, "[RASPOST] Post connection process in progress",
                               9335, "[RASPOST] Resuming normal server operations",
                               9382, "[RASPOST] Quillon forcing process to terminate",
                               9383, "[RASPOST] Post connection process <%s> can't be accessed/executed"};
    return kind == PrepostKind::RasPostDial ? ras : prepost;
}

// The steady clock is used because a deadline must not move when the system time is set.
long long NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

PrepostSettings ReadPrepostSettings(const Setup& s, PrepostKind kind) {
    PrepostSettings p;
    // The local and remote runners share one set of [Prepost] keys under their prefix.
    auto prepost = [&](const SettingKey& skip, const SettingKey& hide, const SettingKey& terminate,
                       std::string commandLine, int wait) {
        p.commandLine = std::move(commandLine);
        p.skipWhenQueueEmpty = s.GetYesNo(skip);
        p.hideWindow = s.GetYesNo(hide);
        p.waitSeconds = wait;
        p.forceTerminate = s.GetYesNo(terminate);
    };
    switch (kind) {
    case PrepostKind::Local:
        prepost(setting::kPrepostLocalDontExecute, setting::kPrepostLocalHideWindow,
                setting::kPrepostLocalForceTerminate, s.GetLocalProcess(), s.GetLocalWaitInt());
        break;
    case PrepostKind::Remote:
        prepost(setting::kPrepostRemoteDontExecute, setting::kPrepostRemoteHideWindow,
                setting::kPrepostRemoteForceTerminate, s.GetRemoteProcess(), s.GetRemoteWaitInt());
        break;
    // The dial-up program has no skip or hide setting, so both keep their false defaults.
    case PrepostKind::RasPostDial:
        p.commandLine = s.GetRasProcess();
        p.waitSeconds = s.GetRasWaitInt();
        p.forceTerminate = s.GetYesNo(setting::kRASForceTerminate);
        break;
    }
    // The cut is by bytes and may fall inside an argument: a line of 300 bytes loses its last 45.
    if (p.commandLine.size() > kProgramLineMax) p.commandLine.resize(kProgramLineMax);
    return p;
}

std::vector<std::string> SplitProgramLine(std::string_view line) {
    std::vector<std::string> argv;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        // Trailing blanks leave start and i both at the end of the line; without this test they
        // would add an empty argument.
        if (i > start) argv.emplace_back(line.substr(start, i - start));
    }
    return argv;
}

// The window is created here because Start needs its handle for the timer.
PrepostRunner::PrepostRunner(PrepostKind kind, LogFn log) : kind_(kind), log_(std::move(log)) { Create(0); }

// A runner destroyed while its program runs doesn't go through Finish, so the stored callback is
// dropped without being called.
PrepostRunner::~PrepostRunner() {
    if (Handle() != 0) plat::DestroyWindow(Handle());
}

bool PrepostRunner::Start(const PrepostSettings& settings, int queueCount, std::function<void()> then) {
    // A second Start during a run would overwrite the process, deadline and callback of the first,
    // so it is refused without a log line.
    if (running_ || settings.commandLine.empty()) return false;
    if (kind_ != PrepostKind::RasPostDial && settings.skipWhenQueueEmpty && queueCount <= 0) return false;
    const KindTexts& t = TextsOf(kind_);
    // The program's own window state has no meaning here: it starts without
    // a terminal of the server's, its output goes nowhere.
    plat::ProcessOptions options;
    options.in = plat::StdStream::Null;
    options.out = plat::StdStream::Null;
    options.err = plat::StdStream::Null;
    process_ = std::make_unique<plat::Process>();
    if (!process_->Start(SplitCommandLine(settings.commandLine), options)) {
        process_.reset();
        if (log_) {
            log_(FormatTableText(t.failId, t.fail, settings.commandLine));
            if (kind_ == PrepostKind::RasPostDial) log_("----------");
        }
        return false;
    }
    if (log_) log_(std::string(TableText(t.startId, t.start)));
    running_ = true;
    forceTerminate_ = settings.forceTerminate;
    // A wait of 0 or less becomes the 3600 second limit; 30 stays 30 and puts the deadline 30000
    // ms from now.
    const int wait = settings.waitSeconds > 0 ? settings.waitSeconds : kPrepostLongestWaitSeconds;
    // Widening before the multiplication keeps long waits from overflowing int: 3000000 seconds
    // are 3000000000 ms, above the 32-bit limit.
    deadlineMs_ = NowMs() + static_cast<long long>(wait) * 1000;
    // The callback is stored only once the program has started; on the false returns above it is
    // discarded unused.
    then_ = std::move(then);
    plat::SetTimer(Handle(), kPollTimerId, kPrepostPollMs);
    return true;
}

void PrepostRunner::Finish() {
    // Polling stops first, as the code below releases the process that the timer handler looks at.
    plat::KillTimer(Handle(), kPollTimerId);
    const KindTexts& t = TextsOf(kind_);
    if (forceTerminate_) {
        if (log_) log_(std::string(TableText(t.killId, t.kill)));
        process_->Kill();
    }
    // A program still running without force terminate is left to itself;
    // the next start reaps it once it ends.
    process_.reset();
    // Cleared before the callback runs, so that the callback may start this runner again.
    running_ = false;
    if (log_) {
        log_(std::string(TableText(t.endId, t.end)));
        log_("----------");
    }
    // The callback is moved to a local before the call: if it starts this runner again, Start
    // assigns then_, which would otherwise replace the function while it is still executing. An
    // empty callback is skipped.
    if (auto then = std::move(then_)) then();
}

plat::LRESULT PrepostRunner::WindowProc(unsigned msg, plat::WPARAM wParam, plat::LPARAM lParam) {
    if (msg == plat::WM_TIMER && wParam == kPollTimerId) {
        // Wait(0) only asks whether the process has ended. The running_ test comes first because
        // process_ is null after Finish, and a timer message may still be delivered then. The
        // deadline is noticed at the first poll after it, so a wait can overrun by about one poll
        // interval.
        if (running_ && (process_->Wait(0) || NowMs() >= deadlineMs_)) Finish();
        return 0;
    }
    return plat::Window::WindowProc(msg, wParam, lParam);
}

void BuildPrepostRunners(PrepostOwner& r, const PrepostRunner::LogFn& log) {
    auto runners = std::make_unique<PrepostRunners>();
    runners->local = std::make_unique<PrepostRunner>(PrepostKind::Local, log);
    runners->remote = std::make_unique<PrepostRunner>(PrepostKind::Remote, log);
    runners->ras = std::make_unique<PrepostRunner>(PrepostKind::RasPostDial, log);
    r.SetPrepost(std::move(runners));
}

namespace {

class PrepostDelivery final : public DeliveryModule, public LocalPreProcess {
public:
    explicit PrepostDelivery(PrepostOwner& router) : r_(router) {}
    // The services keep a plain pointer to this module, so it must live as long as they may use
    // preProcess.
    void Plug(DeliveryServices& d) override { d.preProcess = this; }
    bool ReadyForPass() override;

private:
    PrepostOwner& r_;
};

// True lets the calling pass deliver now; false holds it back because the callback given to Start
// will make the pass later.
bool PrepostDelivery::ReadyForPass() {
    PrepostOwner& r = r_;
    PrepostRunners* live = r.Prepost();
    if (!live || live->localProgramDone || !live->local) return true;   // the pass made after the program
    // Without this test Start would refuse the second run, its false would be turned into true
    // below, and the pass would deliver while the program is still working.
    if (live->local->Running()) return false;                           // that pass will deliver
    const PrepostSettings settings = ReadPrepostSettings(r.GetSetup(), PrepostKind::Local);
    // Counting lists the queue again: only for a program that is set.
    const int waiting = settings.commandLine.empty() ? 0 : CountQueue(r.Delivery(), kQueueLocal);
    // The answer of Start is inverted: a program that was started holds the pass, while an empty
    // line, a skipped run or a failed start lets it go on at once. The callback may keep live
    // because that object owns the runner that calls it.
    return !live->local->Start(settings, waiting, [&r, live] {
        // While this is set, ReadyForPass answers true at once for the pass made here; clearing it
        // afterwards lets the next ordinary pass run the program again.
        live->localProgramDone = true;
        DeliverLocalQueue(r.Delivery(), r.GetSetup().GetLocalQ(), false);
        live->localProgramDone = false;
    });
}

}  // namespace

std::unique_ptr<DeliveryModule> MakePrepostDelivery(PrepostOwner& r) { return std::make_unique<PrepostDelivery>(r); }

void ReleasePrepostRunners(PrepostOwner& r) { r.SetPrepost(nullptr); }

// False also covers runners that haven't been built or were released. In that case then is never
// called, so the caller has to continue the cycle itself.
bool RunRemotePreProcess(PrepostOwner& router, std::function<void()> then) {
    PrepostRunner* runner = router.Prepost() ? router.Prepost()->remote.get() : nullptr;
    if (!runner) return false;
    return runner->Start(ReadPrepostSettings(router.GetSetup(), PrepostKind::Remote),
                         CountQueue(router.Delivery(), kQueueRemote), std::move(then));
}

bool RemotePreProcessRunning(const PrepostOwner& router) {
    const PrepostRunners* live = router.Prepost();
    return live && live->remote && live->remote->Running();
}

bool RunRasPostDialProcess(PrepostOwner& router, std::function<void()> then) {
    PrepostRunner* runner = router.Prepost() ? router.Prepost()->ras.get() : nullptr;
    if (!runner) return false;
    // The queue count of 0 has no effect, because Start ignores the queue for this kind.
    return runner->Start(ReadPrepostSettings(router.GetSetup(), PrepostKind::RasPostDial), 0, std::move(then));
}

}  // namespace qn
