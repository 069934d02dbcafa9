// Owns the dial-up engine: the attempts of a remote cycle to bring up the
// configured connection (PREDIAL.SEM wait, dialing with a connection
// countdown, progress lines, ONLINE.SEM, the post-dial program, the
// session-survival countdown), the hang-ups (immediate, graceful, idle link,
// shutdown) with POSTDIAL.SEM, and whether a connection is active. Talks to
// the dial-up interface of platform/ (the backend chosen by [RAS] Backend:
// "Command" runs [RAS] ConnectCommand and HangupCommand; anything else means
// no dial-up service). Used by the remote cycle and the Router's ticks and
// semaphores through the engine's table and Router::Dialup(). Everything runs on the loop:
// every wait is a timer, none blocks the thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/window.h"

namespace qn {

struct DeliveryServices;
class DialupEngine;
class PrepostOwner;
class Setup;

// What the dial-up engine needs of the engine that keeps it (the Router): its
// settings, its delivery services (the failure notice), its directory (the
// semaphore files), its log, and the place it is kept.
class DialupOwner {
public:
    virtual ~DialupOwner() = default;
    virtual const Setup& GetSetup() const = 0;
    virtual const DeliveryServices& Delivery() const = 0;
    virtual const std::string& AppDir() const = 0;
    virtual void WriteLog(std::string_view text, bool toFile, bool stamped) = 0;
    virtual DialupEngine* Dialup() const = 0;
    virtual void SetDialup(std::unique_ptr<DialupEngine> dialup) = 0;
};

inline constexpr std::string_view kPreDialSem = "PREDIAL.SEM";
inline constexpr std::string_view kOnlineSem = "ONLINE.SEM";
inline constexpr std::string_view kPostDialSem = "POSTDIAL.SEM";
inline constexpr std::string_view kCommandBackendName = "Command";
constexpr int kConnectTickSeconds = 5;
constexpr int kMinWaitForConnect = 5;
constexpr int kRedialPauseMs = 3000;
constexpr int kConnectedSettleMs = 2000;
constexpr int kRasNoExtendedError = 2621;

class DialupEngine : private plat::Window {
public:
    // programs runs the post-dial program once a link is up.
    DialupEngine(DialupOwner& owner, PrepostOwner& programs);
    ~DialupEngine() override;

    bool Available() const;
    bool Busy() const { return busy_; }
    bool OwnConnection() const { return ownConnection_; }
    bool Cancelled() const { return cancelled_; }
    int LastError() const { return lastError_; }

    // The remote cycle's dialing: up to [RAS] RedialAttempts attempts with a
    // pause between them; done(true) once the link is up, done(false) when
    // every attempt failed (after the postmaster notice and POSTDIAL.SEM).
    void DialForCycle(std::function<void(bool connected)> done);
    void HangUp(std::string_view reason, bool verbose);
    bool IsConnected(bool anyConnection) const;
    bool IsMaximizeActive() const;

    // The Router's five-second tick: a link that vanished, an idle link.
    void FiveSecondTick();
    // HANGUPR.SEM and HANGUPG.SEM; the graceful one answers whether it hung up.
    void HangUpImmediate();
    bool HangUpGraceful();

private:
    plat::LRESULT WindowProc(unsigned msg, plat::WPARAM wParam, plat::LPARAM lParam) override;
    void StartAttempt();
    void Dial();
    void OnProgress(int state, int error, const std::string& text);
    void EndAttempt(bool connected);
    void HangUpAndClose(std::string_view reason);
    void AttemptFailed();
    void Status(std::string_view line, bool toFileAlways = false);
    void WriteSem(std::string_view name);
    void RemoveSem(std::string_view name);
    void SendErrorNotice();

    DialupOwner& router_;
    PrepostOwner& programs_;
    std::function<void(bool)> done_;
    int attempt_ = 0;
    int attempts_ = 1;
    bool attemptOpen_ = false;
    long connection_ = 0;
    bool busy_ = false;
    bool ownConnection_ = false;
    bool cancelled_ = false;
    int lastError_ = 0;
    int survival_ = 0;
    int preDialLeft_ = 0;
    int connectLeft_ = 0;
    struct Pending;
    std::shared_ptr<Pending> pending_;   // progress text waiting for its message
};

// The Router's engine's five-second watch and its hang-ups (HANGUPR.SEM,
// HANGUPG.SEM); without an engine nothing happens and the graceful one
// answers success.
void DialupFiveSecondTick(DialupOwner& owner);
void HangUpDialupNow(DialupOwner& owner);
bool HangUpDialupGracefully(DialupOwner& owner);
// The engine's steps: the Router's engine made at set-up; at tear-down its
// own connection hung up and the engine gone.
void BuildDialup(DialupOwner& owner, PrepostOwner& programs);
void ReleaseDialup(DialupOwner& owner);

}  // namespace qn
