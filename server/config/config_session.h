// Owns the remote-configuration dialogue as one state machine: the greeting,
// VERS, USER and PASS with the logon check, SIZE, GETF (the download built
// into a temporary file and sent), SETF (the upload received into a work
// file, its end found, its size checked, then applied), QUIT, and the end of
// the session with its files. Used by ConfigWnd (the session window, which
// gives it the socket, the file sending and the transcript) and by the
// tests, which drive it with bytes. Never touches a socket; reaches the
// engine only through the ConfigPort it is given (config_services.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "server/config/config_protocol.h"

namespace qn {

class ConfigPort;

class Setup;

// The work file of an upload is named like a queue file of the SMTP inbound
// directory with this priority and prefix.
constexpr int kConfigWorkPriority = 50;
// Command lines of one session written to the transcript with their
// replies; a client that sends more gets one line saying so.
constexpr int kConfigCommandsLogged = 100;
inline constexpr std::string_view kConfigFilePrefix = "QN";

// What the dialogue does to its session.
struct ConfigSessionIo {
    std::function<bool(std::string_view bytes)> send;          // false: the connection failed (session ended)
    std::function<void(std::string_view text)> log;            // the transcript
    // Begins sending the file (its lines dot-stuffed, the end mark after
    // it); SendComplete follows once it has gone. False: it can't be sent.
    std::function<bool(const std::string& path)> sendFile;
    std::function<void()> endSession;                          // flush the transcript and close
    std::function<void(std::size_t bytes)> uploadProgress;     // upload bytes arrived
    // Runs then after ms milliseconds (a refused logon's answer); empty: at once.
    std::function<void(int ms, std::function<void()> then)> delay;
};

class ConfigSession {
public:
    enum class Mode { kCommand, kReceiving, kSending, kEnded };

    // domain: the session's domain (the greeting, a supervisor's download);
    // remoteIp: the client's address (log lines); engine: null when no
    // engine runs (tests, tools).
    ConfigSession(const Setup& setup, ConfigSessionIo io, std::string domain, std::string remoteIp,
                  ConfigPort* engine = nullptr);
    ~ConfigSession();
    ConfigSession(const ConfigSession&) = delete;
    ConfigSession& operator=(const ConfigSession&) = delete;

    void Start();
    // Bytes from the client: command lines, or upload data after SETF.
    void Input(std::string_view bytes);
    // The download has been sent: command mode again.
    void SendComplete();
    // The session is ending: an unfinished upload and the download file go.
    void Finish();

    Mode CurrentMode() const { return mode_; }
    int AccessLevel() const { return level_; }
    const std::string& WorkPath() const { return workPath_; }
    const std::string& DownloadPath() const { return downloadPath_; }

private:
    void Process();
    void Command(const ConfigCommand& command);
    // Logs the text (logged instead when given) and sends it with CR LF;
    // false when the session has ended.
    bool Reply(const std::string& text, const std::string& logged = {});
    // The command line as the transcript shows it.
    std::string LoggedLine(const ConfigCommand& command) const;
    // A logon name as the log shows it: whole when it is the administrator's
    // or the supervisor's, else its first few characters (it may be a password).
    std::string ShownName(const std::string& name) const;
    void EndNow();

    void Vers(const ConfigCommand& command);
    void User(const ConfigCommand& command);
    void Pass(const ConfigCommand& command);
    void Size(const ConfigCommand& command);
    void Getf();
    void Setf();

    void Receive(std::string_view bytes);
    void EndOfUpload();
    void CloseWorkFile();
    void DropWorkFile();
    void DropDownloadFile();

    const Setup& setup_;
    ConfigPort* engine_;
    ConfigSessionIo io_;
    std::string domain_;
    std::string remoteIp_;

    Mode mode_ = Mode::kCommand;
    std::string pending_;
    bool versionOk_ = false;
    bool authorized_ = false;
    int level_ = 0;
    std::string userName_;
    long long expected_ = -1;

    std::unique_ptr<UploadReader> reader_;
    int workFd_ = -1;
    bool workFailed_ = false;
    std::string workPath_;
    std::string downloadPath_;
    bool processing_ = false;
    int commandsLogged_ = 0;
};

}  // namespace qn
