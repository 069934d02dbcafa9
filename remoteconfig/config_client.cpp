/*
 * Drives one configuration session as a state machine fed by window messages: socket
 * notifications, two timers and the result of a name lookup arrive through WindowProc.
 * StartSession settles the logon data and Connect starts the connection; from then on OnReplyLine
 * takes a reply line, sends the next command and moves state_ on. transfer_ decides where received
 * bytes go: command mode gathers them in buffer_ and splits them into lines, a download in data
 * mode passes them to ReceiveDownload, and an upload in data mode lets replies wait until the
 * package is out. Failures and the normal ending meet in CloseSession, whose finished_ flag makes
 * later socket, timer and lookup events do nothing.
 */
#include "remoteconfig/config_client.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "foundation/app.h"
#include "foundation/userdb_api.h"
#include "platform/files.h"
#include "remoteconfig/host_ini.h"
#include "remoteconfig/my_setup.h"
#include "remoteconfig/upload_package.h"
#include "remoteconfig/work_directory.h"

namespace qn::rc {
namespace {

// Posted by the lookup thread, so that the result is handled on the loop's thread.
constexpr unsigned kMsgHostResolved = 1327;
constexpr unsigned kMsgPackageReceived = 5005;
// The idle timer is set again whenever the session makes progress; the session timer is set once
// in Connect and runs through to the end.
constexpr unsigned kIdleTimer = 1;
constexpr unsigned kSessionTimer = 2;
// A message box of a failed session, shown once the socket handler has returned.
constexpr unsigned kMsgShowFailure = 1328;
constexpr std::size_t kReadSize = 4096;
// SendFile reads this much as the first piece of a package; SendPendingData reads the rest in
// pieces of kNextPiece.
constexpr std::size_t kFirstPiece = 8192;
constexpr std::size_t kNextPiece = 4096;

// Whole minutes are used from two minutes up, seconds otherwise: 900000 ms gives "15 minutes",
// 60000 ms "60 seconds" and 150000 ms "150 seconds". Fractions of a second are cut off.
std::string Seconds(unsigned ms) {
    const unsigned s = ms / 1000;
    if (s >= 120 && s % 60 == 0) return std::to_string(s / 60) + " minutes";
    return std::to_string(s) + (s == 1 ? " second" : " seconds");
}

// True for four-part IPv4 text alone; everything else, an IPv6 address included, counts as a name
// and goes to the lookup thread.
bool IsDottedAddress(const std::string& host) {
    in_addr a{};
    return ::inet_pton(AF_INET, host.c_str(), &a) == 1;
}

// A command line carries no line break of its own.
std::string OneLine(std::string text) {
    for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';
    return text;
}

}  // namespace

// The result of a name lookup run off the loop; the thread keeps it alive
// when the session goes first.
struct ConfigClientWnd::Lookup {
    // Guards done and address, which the lookup thread writes and EvHostResolved reads on the
    // loop's thread.
    std::mutex lock;
    bool done = false;
    std::optional<std::string> address;
};

ConfigClientWnd::ConfigClientWnd(SessionPane& pane, SessionMode mode, SessionOptions options)
    : pane_(pane), mode_(mode), options_(std::move(options)) {
    // Tests the member, since the parameter has been moved from by now. The values read here
    // prefill the logon dialog.
    if (options_.setup) {
        logon_.host = options_.setup->GetRemoteHost();
        logon_.name = options_.setup->GetLogonName();
        logon_.password = options_.setup->GetLogonPassword();
        logon_.port = options_.setup->GetPort();
    }
    logon_.save = true;
}

ConfigClientWnd::~ConfigClientWnd() {
    // The socket goes first because its notifications are addressed to the window destroyed below.
    // SessionEnded is not called on this path.
    socket_.Close();
    DropFiles();
    if (Handle()) plat::DestroyWindow(Handle());
}

bool ConfigClientWnd::StartSession() {
    // A session object runs once; a second call returns false and leaves the running session
    // alone.
    if (started_) return false;
    started_ = true;
    if (!Handle() && !Create()) return false;
    if (!EnsureWorkDirectory(options_.workDir)) {
        pane_.ShowMessage("Program Error", "Could not create working directory: " + options_.workDir);
        return false;
    }
    // A download keeps the previous work copy until the new one has arrived whole.
    if (mode_ == smDownload) {
        if (!StartWinsock() || !AskLogon()) return false;
    } else {
        if (!StartWinsock()) return false;
        // The upload modes take the server from the file that FinishDownload wrote into the work
        // directory, so the work copy goes back to where it came from. The dialog is asked only
        // when that file gives nothing.
        if (std::optional<LogonInfoSettings> host = ReadHostIni(options_.workDir)) {
            logon_ = *host;
            if (logon_.host.empty()) return false;
        } else if (!AskLogon()) {
            return false;
        }
    }
    pane_.ShowProgress("Attempting TCP connection to [" + logon_.host + "]");
    Connect();
    // Connect can fail at once, for instance on a bad port. Fail has then already closed the
    // session and told the pane, and finished_ carries that result to the caller.
    return !finished_;
}

bool ConfigClientWnd::PrepareWorkDirectory(const std::string& keep) {
    // The library is unloaded before the directory is emptied, as it works on the files there, and
    // is loaded again below on the new state.
    if (options_.userLibrary) UnloadUserLibrary();
    if (std::optional<std::string> stuck = EmptyWorkDirectory(options_.workDir, keep)) {
        pane_.ShowMessage("Program Error", "Can't remove:\r\n\r\n" + *stuck +
                                               "\r\n\r\nConnection cannot be completed until all previous temp files "
                                               "are removed.  This file may be flagged read only or may be open in "
                                               "another process.");
        return false;
    }
    if (options_.userLibrary) {
        // The library finds its work copy under the application directory it
        // is told: ours, whatever the caller's environment said.
        std::string home = options_.workDir;
        while (!home.empty() && home.back() == '/') home.pop_back();
        // Strips the trailing slashes and then the last directory name, keeping the slash before
        // it: "/srv/qn/work/" becomes "/srv/qn/work" and then "/srv/qn/". The variable must be set
        // before LoadUserLibrary runs.
        home = home.substr(0, home.find_last_of('/') + 1);
        ::setenv(kAppDirEnv, home.c_str(), 1);
        int error = 0;
        if (!LoadUserLibrary(error, std::nullopt, false)) {
            pane_.ShowMessage("Program Information",
                              "QNUSER.DLL could not be loaded, err: " + std::to_string(error) +
                                  "\r\n\r\nRemote configurations cannot be performed without this file. Please "
                                  "report this error to Quillon technical support.");
            return false;
        }
        UserDb().QN_SetIsQNConfig(1);
    }
    return true;
}

// Needs no set-up here: it writes the log line and reports success.
bool ConfigClientWnd::StartWinsock() {
    LogLine("Network layer initialized.");
    return true;
}

bool ConfigClientWnd::AskLogon() {
    // The dialog edits logon_ in place. On Cancel nothing is saved or forgotten, and StartSession
    // gives up before any connection is tried.
    if (!pane_.AskLogon(logon_)) return false;
    if (options_.setup) {
        // Saving happens before the connection, so the values are kept whether or not the server
        // later accepts them.
        if (logon_.save) {
            options_.setup->SetRemoteHost(logon_.host);
            options_.setup->SetLogonName(logon_.name);
            options_.setup->SetLogonPassword(logon_.password);
            options_.setup->SetPort(logon_.port);
        } else {
            options_.setup->ForgetLogon();
        }
    }
    return true;
}

void ConfigClientWnd::Connect() {
    state_ = csAwaitGreeting;
    transfer_ = tmCommand;
    buffer_.clear();
    const std::string& port = logon_.port;
    unsigned long value = 0;
    // The order of the tests matters: at most five characters, all of them digits, means
    // std::stoul can neither throw nor overflow. The range test then refuses "0" and "65536",
    // while "00080" passes as port 80.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        (value = std::stoul(port)) == 0 || value > 65535)
        return Fail("The port [" + port + "] is not a port number.");
    port_ = static_cast<std::uint16_t>(value);
    LogLine("Attempting TCP connection to [" + logon_.host + "]");
    // Armed before the lookup, so that a slow name lookup and a connection attempt without an
    // answer count as idle time too.
    ArmIdleTimer();
    // However the server paces its bytes, the whole session ends in time.
    if (Handle()) plat::SetTimer(Handle(), kSessionTimer, options_.sessionTimeoutMs);
    if (IsDottedAddress(logon_.host)) return ConnectSocket();
    if (logon_.host.empty()) return Fail("No server name or address was given.");
    LogLine("A-record resolution of [" + logon_.host + "] in progress...");
    lookup_ = std::make_shared<Lookup>();
    // The thread gets copies of the host and window handle and a share of the Lookup, but not the
    // session itself, since it is detached and may outlast the session.
    std::thread([lookup = lookup_, host = logon_.host, window = Handle()] {
        std::optional<std::string> address = plat::LookupHostAddress(host);
        {
            std::lock_guard<std::mutex> hold(lookup->lock);
            lookup->address = std::move(address);
            lookup->done = true;
        }
        // Posted after the lock is released and done is set, so the handler finds a complete
        // result.
        plat::PostMessage(window, kMsgHostResolved);
    }).detach();
}

void ConfigClientWnd::EvHostResolved() {
    // lookup_ is empty once a result has been used, so a repeated message does nothing; a result
    // that comes after the session timed out is dropped as well.
    if (!lookup_ || finished_) return;
    std::optional<std::string> address;
    {
        std::lock_guard<std::mutex> hold(lookup_->lock);
        if (!lookup_->done) return;
        address = lookup_->address;
    }
    lookup_.reset();
    if (!address) return Fail("Host [" + logon_.host + "] couldn't be resolved.");
    LogLine("Host [" + logon_.host + "] resolved to [" + *address + "]");
    // From here on the messages, and the host file written after a download, carry the address
    // instead of the name. What AskLogon saved keeps the name as typed.
    logon_.host = *address;
    ConnectSocket();
}

void ConfigClientWnd::ConnectSocket() {
    pane_.ShowProgress("Connecting to remote host");
    // Success here means only that the attempt has begun; its outcome comes later as FD_CONNECT,
    // with or without an error code.
    if (!socket_.Create(plat::SocketType::Stream, Handle()) || !socket_.Connect(logon_.host, port_)) {
        ReportSocketError(socket_.LastError());
        return Fail("Could not connect to [" + logon_.host + "] port " + std::to_string(port_) + ".");
    }
}

plat::LRESULT ConfigClientWnd::WindowProc(unsigned msg, plat::WPARAM wParam, plat::LPARAM lParam) {
    // Inside these handlers nothing may run the message loop (see Fail).
    struct InHandler {
        // A count rather than a flag, so that a nested call of WindowProc does not clear it for
        // the outer one. The destructor writes through this reference on every return, so the
        // session must still exist when the handler ends.
        int& depth;
        explicit InHandler(int& d) : depth(d) { ++depth; }
        ~InHandler() { --depth; }
    } inHandler(handlerDepth_);
    switch (msg) {
    case plat::WM_SOCKETNOTIFY:
        // Notifications still queued for a socket that has been closed or replaced are ignored.
        if (socket_.IsOpen() && wParam == socket_.Handle())
            EvSocketNotify(plat::SelectEvent(lParam), plat::SelectError(lParam));
        return 0;
    case kMsgHostResolved: EvHostResolved(); return 0;
    case kMsgPackageReceived: pane_.PackageReceived(); return 0;
    case kMsgShowFailure:
        if (!failures_.empty()) {
            const std::string text = failures_.front();
            // The text leaves the queue before the box opens: the box runs a message loop, and the
            // next kMsgShowFailure handled there must find the next text, not this one again.
            failures_.erase(failures_.begin());
            pane_.ShowMessage("Program Information", text);
        }
        return 0;
    case plat::WM_TIMER:
        // The finished_ test ignores a timer message that arrives after the session has ended.
        if (wParam == kIdleTimer && !finished_)
            Fail("The server did not answer for " + Seconds(options_.idleTimeoutMs) + "; the session was ended.");
        if (wParam == kSessionTimer && !finished_)
            Fail("The session with the server was not done within " + Seconds(options_.sessionTimeoutMs) +
                 "; it was ended.");
        return 0;
    default: return plat::Window::WindowProc(msg, wParam, lParam);
    }
}

void ConfigClientWnd::EvSocketNotify(unsigned event, unsigned error) {
    if (finished_) return;
    if (error != 0) {
        ReportSocketError(static_cast<int>(error));
        return Fail(event == plat::FD_CONNECT ? "Could not connect to [" + logon_.host + "] port " +
                                                    std::to_string(port_) + "."
                                              : "The connection to the server failed.");
    }
    switch (event) {
    case plat::FD_CONNECT:
        LogLine("Socket connection established...");
        pane_.ShowProgress(mode_ == smDownload ? "Gathering configuration information" : "Updating remote site");
        ArmIdleTimer();
        return;
    case plat::FD_READ: return ReadSocket();
    case plat::FD_WRITE: return SendPendingData();
    case plat::FD_CLOSE:
        LogLine("Connection closed by remote system.");
        // Once the job is done or QUIT has been sent, a close by the server is a normal ending,
        // even without a reply to QUIT; succeeded_ says how it is reported.
        if (succeeded_ || state_ == csClosing) return CloseSession(succeeded_);
        return Fail(transfer_ == tmData && mode_ == smDownload
                        ? "The server closed the connection before the whole configuration arrived; the work "
                          "copy was left as it was."
                        : "The server closed the connection before the session was done.");
    default: return;
    }
}

void ConfigClientWnd::ReadSocket() {
    char chunk[kReadSize];
    const int n = socket_.Receive(chunk, sizeof chunk);
    if (n < 0) {
        // Nothing to read yet is no error; the next FD_READ comes back here.
        if (socket_.LastError() == plat::kSocketWouldBlock) return;
        ReportSocketError(socket_.LastError());
        return Fail("The connection to the server failed.");
    }
    // Zero bytes mean that the peer has ended the stream, so this takes the same path as a close
    // notification.
    if (n == 0) return EvSocketNotify(plat::FD_CLOSE, 0);
    const std::string_view got(chunk, static_cast<std::size_t>(n));
    if (transfer_ == tmData && mode_ == smDownload) {
        // Whole lines keep the session alive, single bytes do not.
        if (got.find('\n') != std::string_view::npos) ArmIdleTimer();
        return ReceiveDownload(got);
    }
    buffer_.append(got);
    ProcessReply();
}

void ConfigClientWnd::SendLine(const std::string& line, bool secret) {
    // Line breaks become spaces so that a name or password cannot split into a second command:
    // "USER a\r\nb" goes out as the single line "USER a  b".
    const std::string text = OneLine(line);
    // A secret line is logged up to its first space, so "PASS abc" appears as "PASS ******".
    LogLine(secret ? text.substr(0, text.find(' ')) + " ******" : text);
    commandOut_ += text + "\r\n";
    // Flush can fail and end the session, so finished_ may be set when SendLine returns.
    Flush();
}

void ConfigClientWnd::Flush() {
    // The socket may take part of the text. Only what it took is erased, and the rest stays in
    // commandOut_ for the next FD_WRITE, where SendPendingData calls Flush first.
    while (!commandOut_.empty() && socket_.IsOpen()) {
        const int n = socket_.Send(commandOut_.data(), commandOut_.size());
        if (n < 0) {
            if (socket_.LastError() == plat::kSocketWouldBlock) return;
            ReportSocketError(socket_.LastError());
            return Fail("The connection to the server failed.");
        }
        commandOut_.erase(0, static_cast<std::size_t>(n));
    }
}

// Runs inside a socket handler: the bounds come first, and nothing here (nor
// in the pane calls it makes) may run the message loop.
void ConfigClientWnd::ProcessReply() {
    if (transfer_ == tmData) {
        // Sending the package: replies wait for its end (bounded all the same).
        if (buffer_.size() > options_.maxReplyLine) Fail("The server's reply is too long; the session was ended.");
        return;
    }
    // A first line that is too long, finished or not, is refused before the pane is told that the
    // host is talking.
    const std::size_t firstLf = buffer_.find('\n');
    if ((firstLf == std::string::npos && buffer_.size() > options_.maxReplyLine) ||
        (firstLf != std::string::npos && firstLf > options_.maxReplyLine))
        return Fail("The server's reply line is too long; the session was ended.");
    if (!talking_ && firstLf != std::string::npos) {
        talking_ = true;
        pane_.ShowProgress("Talking to host");
    }
    // Both conditions are tested again after each line, because OnReplyLine may end the session or
    // switch to data mode. Bytes behind that line then stay in buffer_ and are not read as
    // replies.
    while (!finished_ && transfer_ == tmCommand) {
        const std::size_t lf = buffer_.find('\n');
        if (lf == std::string::npos) {
            if (buffer_.size() > options_.maxReplyLine) Fail("The server's reply line is too long; the session was ended.");
            return;
        }
        if (lf > options_.maxReplyLine) return Fail("The server's reply line is too long; the session was ended.");
        std::string line = buffer_.substr(0, lf);
        // The line is copied and taken out of buffer_ before it is acted on, since the actions may
        // clear the buffer.
        buffer_.erase(0, lf + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A whole reply line: the server is answering.
        ArmIdleTimer();
        OnReplyLine(line);
    }
    // The package of a download may have come with the reply before it.
    if (!finished_ && transfer_ == tmData && mode_ == smDownload && !buffer_.empty()) {
        std::string rest;
        // Swapped out first because ReceiveDownload clears buffer_ at the end of the package,
        // while the view it was given must stay valid.
        rest.swap(buffer_);
        ReceiveDownload(rest);
    }
}

void ConfigClientWnd::OnReplyLine(const std::string& line) {
    LogLine(line);
    // Takes at most four characters and drops trailing spaces: "+OK ready" gives "+OK ", then
    // "+OK". The test below compares three characters, so an empty or shorter line counts as a
    // refusal.
    std::string code = line.substr(0, 4);
    while (!code.empty() && code.back() == ' ') code.pop_back();
    if (code.compare(0, 3, "+OK") != 0) {
        // Noted before state_ is overwritten, to tell a refused logon from other refusals.
        const bool logon = state_ == csAwaitPassDownload || state_ == csAwaitPassUpload;
        state_ = csClosing;
        SendLine("QUIT");
        if (logon) return Fail("The server refused the logon: " + line);
        // With the job already done, a refused QUIT does not turn the session into a failure.
        if (state_ == csClosing && succeeded_) return CloseSession(true);
        return Fail("The server refused the session: " + line +
                    (mode_ == smDownload ? "" : "\r\nNothing was changed on the server; the changes are kept."));
    }
    // Both ways share greeting, VERS, USER and PASS. A download then sends GETF and switches to
    // data mode; an upload goes through SIZE, SETF, the package and its final reply. Both end with
    // QUIT and csClosing.
    switch (state_) {
    case csAwaitGreeting:
        SendLine(std::string("VERS ") + kClientVersion);
        state_ = csAwaitVers;
        return;
    case csAwaitVers:
        SendLine("USER " + logon_.name);
        state_ = csAwaitUser;
        return;
    case csAwaitUser:
        SendLine("PASS " + logon_.password, true);
        state_ = mode_ == smDownload ? csAwaitPassDownload : csAwaitPassUpload;
        return;
    case csAwaitPassDownload: {
        std::optional<plat::TempFile> temp = plat::MakeTempFile(options_.workDir, "QN");
        // The descriptor served to create the file; the stream opens it again by path. The path is
        // stored before that, so DropFiles removes the file even if opening fails.
        if (!temp) return Fail("Can't open a download file in " + options_.workDir + ", aborting connection.");
        ::close(temp->fd);
        downloadFile_ = temp->path;
        download_.open(downloadFile_, std::ios::binary | std::ios::trunc);
        if (!download_) return Fail("Can't open " + downloadFile_ + ", aborting connection.");
        downloadEnd_ = std::make_unique<DownloadEnd>();
        downloadBytes_ = 0;
        SendLine("GETF Collect");
        // From here on received bytes belong to the download and no longer pass through the reply
        // parser.
        transfer_ = tmData;
        state_ = csAwaitLast;
        pane_.ShowProgress("Receiving configuration data");
        return;
    }
    case csAwaitPassUpload:
        // On success BuildPackageFile has already sent SIZE, whose reply is awaited next; on
        // failure it has ended the session.
        if (!BuildPackageFile()) return;
        state_ = csAwaitSize;
        return;
    case csAwaitSize:
        SendLine("SETF Update");
        state_ = csAwaitSetf;
        return;
    case csAwaitSetf:
        LogLine("Updating host");
        state_ = csAwaitLast;
        SendFile(packageFile_);
        return;
    case csAwaitLast:
        // This +OK answers the whole package, so the upload counts as done before QUIT is sent.
        if (mode_ != smDownload) UploadAccepted();
        SendLine("QUIT");
        state_ = csClosing;
        return;
    case csClosing: return CloseSession(succeeded_);
    }
}

bool ConfigClientWnd::BuildPackageFile() {
    std::optional<plat::TempFile> temp = plat::MakeTempFile(options_.workDir, "QN");
    if (!temp) {
        Fail("Can't open a package file in " + options_.workDir + ", aborting connection.");
        return false;
    }
    packageFile_ = temp->path;
    LogLine("Compacting <" + packageFile_ + ">");
    const std::vector<std::string>& pending = pane_.PendingCommands();
    // Remembers how many commands go into this package, so that UploadAccepted removes exactly
    // those and not ones queued in the meantime. Other modes carry none.
    pendingSent_ = IsFullUpload(mode_) ? pending.size() : 0;
    // Streamed into the file: only the largest work file is ever held.
    UploadPackage built = WriteUpload(mode_, pane_.GetAccessLevel(), options_.workDir, pending, temp->fd);
    // The result of close counts too, because a write error may show up only there.
    const bool closed = ::close(temp->fd) == 0;
    for (const std::string& name : built.skipped) {
        // Said on screen too: the server keeps its copy of that file.
        const std::string text = "The work file " + name +
                                 " is a link or no regular file: it was not sent, and the server keeps its copy.";
        LogLine(text);
        // When the upload is refused, the refusal below gets the message box and the skipped files
        // are only logged.
        if (built.refused.empty()) Show(text);
    }
    if (!built.refused.empty()) {
        state_ = csClosing;
        SendLine("QUIT");
        Fail(built.refused);
        return false;
    }
    if (!built.written || !closed) {
        Fail("Can't open " + packageFile_ + ", aborting connection.");
        return false;
    }
    unsent_.clear();
    // Worked out from what was really sent. A list that is not empty does not stop the upload, but
    // it keeps UploadAccepted from clearing the changed flag.
    if (IsFullUpload(mode_)) unsent_ = UnsentChanges(options_.workDir, built.sent, pane_.GetAccessLevel());
    if (!unsent_.empty()) {
        std::string names;
        for (const std::string& name : unsent_) names += (names.empty() ? "" : ", ") + name;
        const std::string text = "The changes to " + names + " cannot be sent: the server takes no such file from " +
                                 (pane_.GetAccessLevel() == alAdministrator ? "an administrator" : "a supervisor") +
                                 ". They stay in the work copy; the rest of the configuration is sent.";
        LogLine(text);
        Show(text);
    }
    SendLine("SIZE " + std::to_string(built.bytes));
    return true;
}

void ConfigClientWnd::ReceiveDownload(std::string_view chunk) {
    const std::string data = downloadEnd_->Feed(chunk);
    downloadBytes_ += data.size();
    // Checked before writing, so the file never grows past the limit. The total counts what Feed
    // returns, not the raw bytes received.
    if (downloadBytes_ > options_.maxDownloadBytes)
        return Fail("The configuration is larger than " + std::to_string(options_.maxDownloadBytes) +
                    " bytes; it was refused and the work copy was left as it was.");
    download_.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!download_) return Fail("Can't write " + downloadFile_ + "; the work copy was left as it was.");
    // Without the end of the package there is nothing more to do; the next chunk continues here.
    if (!downloadEnd_->Ended()) return;
    pane_.ClearDirty();
    LogLine("Transmission Complete <" + downloadFile_ + ">");
    // Closing writes out the stream's buffer, which must happen before FinishDownload reads the
    // file by its path.
    download_.close();
    buffer_.clear();
    SendLine("QUIT");
    // Back in command mode, so that the reply to QUIT is parsed as a line and closes the session.
    state_ = csClosing;
    transfer_ = tmCommand;
    FinishDownload();
}

void ConfigClientWnd::FinishDownload() {
    // The download lies in the directory being emptied, so its path is passed as the file to keep.
    // This is the point where the old work copy goes.
    if (!PrepareWorkDirectory(downloadFile_)) return CloseSession(false);
    UnpackResult r = UnpackPackage(downloadFile_, options_.workDir, options_.maxDownloadBytes);
    // A package that names no access level leaves the pane's level as it was.
    if (r.access != alNone) pane_.SetAccessLevel(r.access);
    for (const std::string& text : r.display) LogLine(text);
    for (const std::string& name : r.skipped) LogLine("Not unpacked: <" + name + ">");
    for (const std::string& name : r.reformed) {
        const std::string text = "The file " + name + " came with line ends of more than one kind; it was received "
                                 "with CR LF line ends throughout, and an Update sends it back so.";
        LogLine(text);
        if (r.ok) Show(text);
    }
    // Lets a later upload find this server without asking for the logon again.
    WriteHostIni(options_.workDir, logon_);
    std::remove(downloadFile_.c_str());
    downloadFile_.clear();
    if (!r.ok) return Fail(r.error);
    // Comes after unpacking, so the library reads the new user files, and before the pane is told
    // to re-read its lists.
    if (options_.userLibrary && IsUserLibraryLoaded()) UserDb().QN_ReloadUsers();
    succeeded_ = true;
    // Posted, so the pane reloads after this handler has returned. The session itself stays open
    // until QUIT is answered or the connection closes.
    plat::PostMessage(Handle(), kMsgPackageReceived);
}

bool ConfigClientWnd::SendFile(const std::string& path) {
    pane_.ShowProgress("Updating remote host");
    transfer_ = tmData;
    package_.open(path, std::ios::binary);
    if (!package_) {
        Fail("Can't open " + path + ", aborting connection.");
        return false;
    }
    stuffer_ = std::make_unique<DotStuffer>();
    markerSent_ = false;
    char piece[kFirstPiece];
    package_.read(piece, sizeof piece);
    sendBuf_ = stuffer_->Feed(std::string_view(piece, static_cast<std::size_t>(package_.gcount())));
    sendCursor_ = 0;
    // Sending starts with a notification posted to ourselves: the socket may have been writable
    // for a long time, and then no FD_WRITE of its own would come.
    plat::PostMessage(Handle(), plat::WM_SOCKETNOTIFY, socket_.Handle(), plat::MakeSelectLParam(plat::FD_WRITE, 0));
    return true;
}

void ConfigClientWnd::SendPendingData() {
    // Command bytes still waiting must leave before the package. Flush may also end the session,
    // which is why finished_ is tested next.
    Flush();
    if (finished_ || transfer_ != tmData || mode_ == smDownload || !stuffer_) return;
    for (;;) {
        while (sendCursor_ < sendBuf_.size()) {
            const int n = socket_.Send(sendBuf_.data() + sendCursor_, sendBuf_.size() - sendCursor_);
            if (n < 0) {
                // sendCursor_ keeps its place, so the next FD_WRITE goes on with the first byte
                // not yet taken.
                if (socket_.LastError() == plat::kSocketWouldBlock) return;
                LogLine("Error writing to socket!");
                return Fail("The configuration could not be sent; nothing was changed on the server.");
            }
            sendCursor_ += static_cast<std::size_t>(n);
            if (sendCursor_ < sendBuf_.size()) return;   // FD_WRITE follows
        }
        // The buffer just emptied held the end marker, so nothing is left to send.
        if (markerSent_) return UploadSent();
        char piece[kNextPiece];
        package_.read(piece, sizeof piece);
        const std::size_t got = static_cast<std::size_t>(package_.gcount());
        sendBuf_ = stuffer_->Feed(std::string_view(piece, got));
        // An empty read marks the end of the file. A file of 10000 bytes goes out as 8192 from
        // SendFile, then 1808 here, then a last round with whatever Finish returns and the line
        // holding a single dot.
        if (got == 0) {
            sendBuf_ += stuffer_->Finish();
            sendBuf_ += "\r\n.\r\n";
            markerSent_ = true;
        }
        sendCursor_ = 0;
        // A slow upload that keeps moving is not cut off as idle; the session timer still limits
        // it.
        ArmIdleTimer();
    }
}

void ConfigClientWnd::UploadSent() {
    // The socket has taken everything, which says nothing yet about the server's verdict; that is
    // the +OK awaited in csAwaitLast.
    LogLine("Transfer Complete.");
    sendBuf_.clear();
    sendCursor_ = 0;
    stuffer_.reset();
    package_.close();
    if (!packageFile_.empty()) std::remove(packageFile_.c_str());
    packageFile_.clear();
    transfer_ = tmCommand;
    ArmIdleTimer();
    // Replies that arrived during sending were held in buffer_ and may be followed by no further
    // read event. transfer_ must already be tmCommand, or ProcessReply would leave them there.
    if (!buffer_.empty()) ProcessReply();
}

void ConfigClientWnd::UploadAccepted() {
    // Only now, with the server's +OK: a failed or cut upload keeps them.
    std::vector<std::string>& pending = pane_.PendingCommands();
    // New commands are expected at the end of the list: with 3 sent and 5 now present, the first 3
    // go and 2 stay. The minimum keeps the range valid if the list has become shorter.
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(std::min(pendingSent_, pending.size())));
    pendingSent_ = 0;
    // Changes the upload could not carry keep the work copy marked changed.
    if (IsFullUpload(mode_) && unsent_.empty()) pane_.ClearDirty();
    succeeded_ = true;
}

void ConfigClientWnd::CloseSession(bool ok) {
    if (finished_) return;
    // Set before anything else, so that a Fail from the Flush below returns at once and
    // ArmIdleTimer no longer starts a timer.
    finished_ = true;
    if (Handle()) {
        plat::KillTimer(Handle(), kIdleTimer);
        plat::KillTimer(Handle(), kSessionTimer);
    }
    pane_.ShowProgress("Closing transmission channel");
    pane_.CloseProgress();
    LogLine("Closing transmission channel...");
    if (socket_.IsOpen()) {
        // One last try to get a waiting QUIT out; what the socket does not take now is lost.
        Flush();
        socket_.Close();
    }
    DropFiles();
    // Told last, when timers, socket and temporary files are already gone.
    pane_.SessionEnded(ok);
}

void ConfigClientWnd::Fail(const std::string& text) {
    // Only the first failure is reported; errors that follow from closing stay silent.
    if (finished_) return;
    LogLine(text);
    // Closed before the message appears, so that a box running its own loop gets no more socket or
    // timer work for this session.
    CloseSession(false);
    Show(text);
}

void ConfigClientWnd::Show(const std::string& text) {
    // A message box runs a loop of its own: never inside a socket handler.
    if (handlerDepth_ == 0 || !Handle()) return pane_.ShowMessage("Program Information", text);
    // Queued before posting. One message is posted for one text, and WindowProc shows one text for
    // each.
    failures_.push_back(text);
    plat::PostMessage(Handle(), kMsgShowFailure);
}

void ConfigClientWnd::DropFiles() {
    // Streams are closed before their files are removed. Clearing the names makes a second call
    // harmless, as when the destructor runs after CloseSession.
    if (download_.is_open()) download_.close();
    if (!downloadFile_.empty()) std::remove(downloadFile_.c_str());
    downloadFile_.clear();
    if (package_.is_open()) package_.close();
    if (!packageFile_.empty()) std::remove(packageFile_.c_str());
    packageFile_.clear();
}

// Cuts at the first CR LF, so a message of several lines leaves its first line in the log; text
// without one is logged whole.
void ConfigClientWnd::LogLine(const std::string& text) { pane_.LogLine(text.substr(0, text.find("\r\n"))); }

void ConfigClientWnd::ReportSocketError(int error) { LogLine(plat::SocketErrorText(error)); }

void ConfigClientWnd::ArmIdleTimer() {
    // Setting the same timer id again restarts the countdown. The finished_ test keeps a late
    // caller from reviving it after CloseSession.
    if (Handle() && !finished_) plat::SetTimer(Handle(), kIdleTimer, options_.idleTimeoutMs);
}

}  // namespace qn::rc
