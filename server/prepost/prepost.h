// Owns the programs the administrator has the server run at three points:
// before local delivery ([Prepost] LocalProcess), before a remote cycle
// ([Prepost] RemoteProcess) and after a dial-up link came up
// ([RAS] RasProcess). A program is started with an argument vector (never a
// shell) and watched from the message loop: the delivery pass or cycle it
// belongs to goes on when the program has ended or its wait ran out, while
// every session and timer keeps running. Used by the local delivery pass,
// the remote cycle and the dial-up engine through the Router's Prepost()
// (its PrepostOwner).
// Never waits on the loop thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "platform/window.h"

namespace qn {

class Setup;

// A wait of 0 ("until it ends") is still bounded: after this the pass goes
// on and the program is left to itself (or ended, with force terminate).
constexpr int kPrepostLongestWaitSeconds = 3600;
constexpr unsigned kPrepostPollMs = 100;
constexpr std::size_t kProgramLineMax = 255;   // command lines are read this long

enum class PrepostKind { Local, Remote, RasPostDial };

struct PrepostSettings {
    std::string commandLine;
    bool skipWhenQueueEmpty = false;
    bool hideWindow = false;
    int waitSeconds = 0;       // 0: until it ends (bounded by kPrepostLongestWaitSeconds)
    bool forceTerminate = false;
};
PrepostSettings ReadPrepostSettings(const Setup& setup, PrepostKind kind);

// A program line split at blanks (the auto-responder's and the dial-up
// commands): the program is the text before the first blank, the rest is
// split at blanks into arguments that are passed on as they are (nothing is
// interpreted). Empty for a blank line. The programs of this file are split
// as the content filter splits its process lines: double quotes group.
std::vector<std::string> SplitProgramLine(std::string_view line);

// One program at a time of one kind, watched from the loop.
class PrepostRunner : private plat::Window {
public:
    using LogFn = std::function<void(std::string_view)>;
    PrepostRunner(PrepostKind kind, LogFn log);
    ~PrepostRunner() override;

    // Runs the program of settings unless it is empty or (local and remote)
    // skipWhenQueueEmpty with queueCount <= 0. Answers false when nothing was
    // started or it could not start (logged): the caller goes on at once.
    // True when it runs: then() runs on the loop once it has ended or its wait
    // ran out (after the forced end when asked for).
    bool Start(const PrepostSettings& settings, int queueCount, std::function<void()> then);
    bool Running() const { return running_; }

private:
    plat::LRESULT WindowProc(unsigned msg, plat::WPARAM wParam, plat::LPARAM lParam) override;
    void Finish();

    PrepostKind kind_;
    LogFn log_;
    std::unique_ptr<plat::Process> process_;
    bool running_ = false;
    bool forceTerminate_ = false;
    long long deadlineMs_ = 0;
    std::function<void()> then_;
};

class DeliveryModule;
struct DeliveryServices;

// The Router's three runners (Router::Prepost), made at its set-up.
struct PrepostRunners {
    std::unique_ptr<PrepostRunner> local, remote, ras;
    bool localProgramDone = false;   // the delivery pass made after the local program
};

// What the steps below need of the engine that keeps the runners (the
// Router): its settings, its delivery services and the runners, as they are
// at each use.
class PrepostOwner {
public:
    virtual ~PrepostOwner() = default;
    virtual const Setup& GetSetup() const = 0;
    virtual const DeliveryServices& Delivery() const = 0;
    virtual PrepostRunners* Prepost() const = 0;
    virtual void SetPrepost(std::unique_ptr<PrepostRunners> runners) = 0;
};

// The engine's steps: the runners made with the tables, the mail run's local
// pre-process program (the delivery pass waits for it), the tear-down.
void BuildPrepostRunners(PrepostOwner& owner, const PrepostRunner::LogFn& log);
std::unique_ptr<DeliveryModule> MakePrepostDelivery(PrepostOwner& owner);
void ReleasePrepostRunners(PrepostOwner& owner);
// The remote cycle's program: false when none runs (go on now); true when it
// was started and then() continues the cycle once it has ended.
bool RunRemotePreProcess(PrepostOwner& owner, std::function<void()> then);
// True while a remote pre-process program holds its cycle.
bool RemotePreProcessRunning(const PrepostOwner& owner);
// The dial-up engine's program after the link came up; false: go on now.
bool RunRasPostDialProcess(PrepostOwner& owner, std::function<void()> then);

}  // namespace qn
