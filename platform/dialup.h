// Owns the dial-up interface: dial a configured connection profile, follow
// its progress, hang it up, and list the active connections. The server's
// dial-up engine talks only to this interface. The default backend reports
// that no dial-up service is installed, so the engine takes its "dial-up not
// available" paths; the command backend runs an administrator's connect and
// hang-up commands (for example pppd's pon/poff) with bounded waits on worker
// threads; another backend may be installed at start-up.
// Never dials by itself and never keeps the password it is given.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plat {

// Text the default backend gives as its description.
inline constexpr const char* kNoDialupService = "no dial-up service installed";

struct DialRequest {
    std::string profile;   // the connection profile (phonebook entry) to dial
    std::string userName;
    std::string password;
};

enum class DialState { kConnecting, kConnected, kDisconnected, kFailed };

struct DialProgress {
    long connection = 0;   // the handle Dial answered
    DialState state = DialState::kConnecting;
    int error = 0;         // the backend's error number with kFailed, else 0
    std::string text;      // a line for the log, may be empty
};

struct DialConnection {
    long handle = 0;
    std::string profile;
};

class DialupBackend {
public:
    virtual ~DialupBackend() = default;
    // False when no dial-up service is there: every other call then does nothing.
    virtual bool Available() const = 0;
    virtual std::string Description() const = 0;
    // Starts dialing and answers a connection handle (> 0), or 0 with *error set when the call
    // fails at once. Progress arrives through onProgress, possibly on another thread: the caller
    // posts it to its own loop.
    virtual long Dial(const DialRequest& request, std::function<void(const DialProgress&)> onProgress,
                      int* error) = 0;
    // Hangs up one connection; false when it was not known.
    virtual bool HangUp(long connection) = 0;
    // The connections active on the machine (not only ours); empty when none or unavailable.
    virtual std::vector<DialConnection> Connections() const = 0;
};

// The backend when no dial-up service is installed.
class NoDialupBackend final : public DialupBackend {
public:
    bool Available() const override { return false; }
    std::string Description() const override { return kNoDialupService; }
    long Dial(const DialRequest&, std::function<void(const DialProgress&)>, int* error) override;
    bool HangUp(long) override { return false; }
    std::vector<DialConnection> Connections() const override { return {}; }
};

// Dial-up through two commands, each an argument vector started without a
// shell: the link is up when the connect command ends with status 0 within
// connectTimeoutMs (a command that runs longer is ended and the dial fails);
// a hang-up runs the hang-up command and ends it after hangUpTimeoutMs. A
// profile that is not empty is passed to both as their last argument
// ("pon provider", "poff provider"). Progress is reported from a worker thread.
struct DialCommands {
    std::vector<std::string> connect;
    std::vector<std::string> hangUp;
    int connectTimeoutMs = 60000;
    int hangUpTimeoutMs = 10000;
};
inline constexpr const char* kCommandDialupService = "dial-up through connect and hang-up commands";
// Error numbers of the command backend: the connect command's exit status
// (1..255), or these.
constexpr int kDialCommandNotStarted = 1000;
constexpr int kDialCommandTimedOut = 1001;

class CommandDialupBackend final : public DialupBackend {
public:
    explicit CommandDialupBackend(DialCommands commands);
    ~CommandDialupBackend() override;
    bool Available() const override { return true; }
    std::string Description() const override { return kCommandDialupService; }
    long Dial(const DialRequest& request, std::function<void(const DialProgress&)> onProgress,
              int* error) override;
    bool HangUp(long connection) override;
    std::vector<DialConnection> Connections() const override;

    struct State;
private:
    DialCommands commands_;
    std::shared_ptr<State> state_;
};

// The backend in use (NoDialupBackend until another is installed). Thread-safe.
std::shared_ptr<DialupBackend> Dialup();
// Installs a backend (nullptr restores the default).
void SetDialupBackend(std::shared_ptr<DialupBackend> backend);

// True when a dial-up connection is active: any connection with anyConnection, else one whose
// profile equals profile without regard to case.
bool IsDialupConnected(bool anyConnection, const std::string& profile);

}  // namespace plat
