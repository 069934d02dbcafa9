// Owns one configuration session of the remote configuration client with a
// running server over the QNCONFIG interface: connect, log on, download the
// configuration into the work directory or upload the work copy (or a queue
// semaphore or a service switch), QUIT, close. Used by the configuration
// pane; reaches the pane only through SessionPane so that it runs headless.
// Runs on the thread's message loop with the platform's sockets; every read
// of the peer is bounded in bytes, line length and idle time.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/socket.h"
#include "platform/window.h"

namespace qn::rc {

class MySetup;
class DotStuffer;
class DownloadEnd;

enum SessionMode : int {
    smDownload = 1,
    smUpload = 2,
    smProcessNow = 3,
    smProcessRetry = 4,
    smProcessBad = 5,
    smToggleSmtp = 6,
    smTogglePop = 7,
    smToggleSweepbox = 8,
    smToggleRoundfetch = 9,
    smToggleHelmsite = 10,
    smToggleTidewell = 11,
    smToggleImap = 12,
};

// What the next "+OK" reply answers.
enum ClientState : int {
    csAwaitGreeting,
    csAwaitVers,
    csAwaitUser,
    csAwaitPassDownload,
    csAwaitPassUpload,
    csAwaitSize,
    csAwaitSetf,
    csAwaitLast,
    csClosing,
};

enum TransferMode : int { tmCommand, tmData };

// The pane's access level (same numbers as the server's ConfigAccess).
enum AccessLevel : int { alNone = 0, alAdministrator = 1, alSupervisor = 2 };

// The logon record (the transfer data of the logon dialog).
struct LogonInfoSettings {
    bool save = true;
    std::string host;
    std::string name;
    std::string password;   // never logged
    std::string port = "3002";
};

// What the session needs of the pane. Everything is called on the loop's
// thread, from inside StartSession or a message of the session's window; the
// pane must not destroy the session from inside a callback (post it).
class SessionPane {
public:
    virtual ~SessionPane() = default;
    // Appends a line to the log list (the session has cut it at its first line end).
    virtual void LogLine(const std::string& text) = 0;
    virtual int GetAccessLevel() const = 0;
    virtual void SetAccessLevel(int level) = 0;
    // Clears the "work copy changed" flag.
    virtual void ClearDirty() = 0;
    // The pending account commands; the session reads them into an upload and
    // clears them only after the server's +OK for that upload.
    virtual std::vector<std::string>& PendingCommands() = 0;
    // Runs the logon dialog on logon; false on Cancel. Saving to QNCONFIG.INI
    // is the session's job (the dialog only clears it when "save" is off).
    virtual bool AskLogon(LogonInfoSettings& logon) = 0;
    // The progress window: shown (or its text changed), then closed.
    virtual void ShowProgress(const std::string& text) = 0;
    virtual void CloseProgress() = 0;
    // A message box (caption "Program Error" or "Program Information").
    virtual void ShowMessage(const std::string& caption, const std::string& text) = 0;
    // A download has been unpacked into the work directory (the user library
    // already reloaded): the pane re-reads the lists and its tree.
    virtual void PackageReceived() = 0;
    // The session ended (every way: success, refusal, error, time-out);
    // ok = its job was done and the server said +OK to it.
    virtual void SessionEnded(bool ok) { (void)ok; }
};

struct SessionOptions {
    std::string programDir;   // ends with '/'
    std::string workDir;      // ends with '/'
    MySetup* setup = nullptr;  // QNCONFIG.INI; nullptr: nothing saved
    // Unload, reload and switch the user library to work-copy mode around a
    // download (off in tests that run without it).
    bool userLibrary = true;
    // A server that sends no whole reply line (or no whole line of the
    // download) for this long ends the session.
    unsigned idleTimeoutMs = 60000;
    // The longest a whole session may take, however the server paces its bytes.
    unsigned sessionTimeoutMs = 15 * 60 * 1000;
    // The largest download accepted.
    std::uint64_t maxDownloadBytes = 256ull * 1024 * 1024;
    // The longest reply line in command mode.
    std::size_t maxReplyLine = 4096;
};

// The session object (one per pane command).
class ConfigClientWnd : public plat::Window {
public:
    ConfigClientWnd(SessionPane& pane, SessionMode mode, SessionOptions options);
    ~ConfigClientWnd() override;

    // Runs the mode's start sequence; true when a connection attempt began.
    bool StartSession();
    // Empties the work directory (keeping `keep` when given) and reloads the
    // user library in work-copy mode; false (after a message box) on failure.
    bool PrepareWorkDirectory(const std::string& keep = {});

    SessionMode Mode() const { return mode_; }
    ClientState State() const { return state_; }
    TransferMode Transfer() const { return transfer_; }
    // True once CloseSession ran.
    bool Finished() const { return finished_; }
    // True when the session's job was done (download unpacked, or the upload
    // answered +OK).
    bool Succeeded() const { return succeeded_; }
    const LogonInfoSettings& Logon() const { return logon_; }

    plat::LRESULT WindowProc(unsigned msg, plat::WPARAM wParam, plat::LPARAM lParam) override;

private:
    struct Lookup;
    bool StartWinsock();
    bool AskLogon();
    void Connect();
    void EvHostResolved();
    void ConnectSocket();
    void EvSocketNotify(unsigned event, unsigned error);
    void ReadSocket();
    void SendLine(const std::string& line, bool secret = false);
    void Flush();
    void ProcessReply();
    void OnReplyLine(const std::string& line);
    void ReceiveDownload(std::string_view chunk);
    void FinishDownload();
    bool BuildPackageFile();
    bool SendFile(const std::string& path);
    void SendPendingData();
    void UploadSent();
    void UploadAccepted();
    void CloseSession(bool ok);
    // Logs text, closes the session and shows text in a message box.
    void Fail(const std::string& text);
    // Shows text in a message box (posted when inside a handler).
    void Show(const std::string& text);
    void LogLine(const std::string& text);
    void ReportSocketError(int error);
    void ArmIdleTimer();
    void DropFiles();

    SessionPane& pane_;
    SessionMode mode_;
    SessionOptions options_;
    ClientState state_ = csAwaitGreeting;
    TransferMode transfer_ = tmCommand;
    LogonInfoSettings logon_;
    std::uint16_t port_ = 0;
    std::string buffer_;          // received text not yet acted on
    std::string commandOut_;      // command bytes the socket has not taken yet
    std::string sendBuf_;         // the piece of the package being sent
    std::size_t sendCursor_ = 0;
    std::string downloadFile_;
    std::ofstream download_;
    std::uint64_t downloadBytes_ = 0;
    std::unique_ptr<DownloadEnd> downloadEnd_;
    std::string packageFile_;
    std::ifstream package_;
    std::unique_ptr<DotStuffer> stuffer_;
    bool markerSent_ = false;
    std::size_t pendingSent_ = 0;      // pending commands carried by this upload
    std::vector<std::string> unsent_;  // changed work files this upload cannot carry
    bool finished_ = false;
    bool succeeded_ = false;
    bool started_ = false;
    bool talking_ = false;             // "Talking to host" shown
    int handlerDepth_ = 0;             // inside WindowProc
    std::vector<std::string> failures_;   // message boxes still to show
    plat::Socket socket_;
    std::shared_ptr<Lookup> lookup_;
};

}  // namespace qn::rc
