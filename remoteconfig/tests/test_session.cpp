// The configuration session against a scripted server on loopback: the reply
// machine (replies cut or joined however the server writes them), the
// download into the work directory, the upload with its pending commands,
// and bad servers (refused logon, garbage, a connection dropped mid-download,
// silence, an endless line, an oversized download), each ending the session
// with a message and the previous work copy as it was.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "platform/window.h"
#include "remoteconfig/config_client.h"
#include "remoteconfig/host_ini.h"
#include "remoteconfig/my_setup.h"
#include "remoteconfig/work_directory.h"

namespace qn::rc {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty text here, so a missing file and an empty one look
// the same to the caller. Binary mode keeps CR bytes, which the comparisons depend on.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
// Replaces earlier content. The temporary stream is closed at the end of the statement, so the
// bytes are in the file before the next statement runs.
void Spit(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// One connection at a time; answers each command line with what the script
// gives for its verb ("" = no answer). After "SETF" it takes the upload up to
// its end marker and answers with uploadReply.
class FakeServer : public plat::Window {
public:
    // The window must exist before the listener is created, since its handle is where accept
    // events go. Port 0 lets the system pick a free port, which Port() reads back, so parallel
    // test runs do not collide.
    FakeServer() {
        Create();
        listener_.Create(plat::SocketType::Stream, Handle());
        listener_.Bind("127.0.0.1", 0);
        listener_.Listen(4);
    }
    std::uint16_t Port() const { return listener_.LocalPort(); }

    // Scripted answers carry their own line ends, so a test can join two replies in one write or
    // leave a line unfinished.
    std::string greeting = "+OK d.test QNCONFIG interface ready\r\n";
    std::map<std::string, std::string> replies = {
        {"VERS", "+OK QNConfig v3.0.1 acceptable\r\n"}, {"USER", "+OK <admin> got it\r\n"},
        {"PASS", "+OK <admin> authorized\r\n"},           {"SIZE", "+OK expecting\r\n"},
        {"SETF", "+OK Send file\r\n"},                    {"QUIT", "+OK bye\r\n"},
    };
    std::string download;           // sent for GETF, followed by the end marker
    bool dropMidDownload = false;   // send half the package and close
    bool stallMidDownload = false;  // send half the package, then nothing
    // With 7, the 171 bytes of kPackage and its marker go out in 25 writes, and the last cut falls
    // inside the marker: "\r\n" ends one write and ".\r\n" is the next.
    std::size_t downloadPiece = 7;  // bytes per write of the download
    std::string uploadReply = "+OK file received and processed fine\r\n";
    std::string closeAfter;         // a verb whose reply the server follows with its close

    std::vector<std::string> lines;   // command lines received
    std::string upload;               // the upload's bytes before the marker
    bool closed = false;

    // Does nothing once the connection is closed, so Take may go on through buffered commands
    // after a Close.
    void Send(const std::string& bytes) {
        if (conn_.IsOpen()) conn_.Send(bytes.data(), bytes.size());
    }

    // Listener and connection notify the same window and are told apart by the socket handle in
    // wParam. The server advances while the test pumps the message loop, so a test that stops
    // pumping also stops the server.
    plat::LRESULT WindowProc(unsigned msg, plat::WPARAM wParam, plat::LPARAM lParam) override {
        if (msg != plat::WM_SOCKETNOTIFY) return plat::Window::WindowProc(msg, wParam, lParam);
        const unsigned event = plat::SelectEvent(lParam);
        if (wParam == listener_.Handle() && event == plat::FD_ACCEPT) {
            // Set before the accept, so that events of the new connection are reported to this
            // window. The greeting follows at once because the server speaks first in this
            // protocol.
            conn_.SetNotifyWindow(Handle());
            if (listener_.Accept(conn_)) Send(greeting);
        } else if (wParam == conn_.Handle() && event == plat::FD_READ) {
            char buf[4096];
            const int n = conn_.Receive(buf, sizeof buf);
            if (n > 0) Take(std::string(buf, static_cast<std::size_t>(n)));
            // Zero bytes means the client has closed its side; a negative result changes nothing
            // here.
            if (n == 0) Close();
        } else if (wParam == conn_.Handle() && event == plat::FD_CLOSE) {
            Close();
        }
        return 0;
    }

private:
    void Close() {
        conn_.Close();
        closed = true;
    }
    // Bytes gather in in_ and the loop consumes whatever is complete, a command line or an upload,
    // and returns when the rest is unfinished. A command split over several reads, or several
    // commands in one read, therefore come out the same.
    void Take(const std::string& bytes) {
        in_ += bytes;
        for (;;) {
            if (receiving_) {
                // Searched in the gathered bytes, so a marker split between reads is still found.
                // A file's own "." line cannot end the upload early, because it travels as "..".
                const std::size_t mark = in_.find("\r\n.\r\n");
                if (mark == std::string::npos) return;
                upload = in_.substr(0, mark);
                in_.erase(0, mark + 5);
                receiving_ = false;
                Send(uploadReply);
                continue;
            }
            const std::size_t lf = in_.find("\r\n");
            if (lf == std::string::npos) return;
            const std::string line = in_.substr(0, lf);
            in_.erase(0, lf + 2);
            lines.push_back(line);
            const std::string verb = line.substr(0, 4);
            // Handled before the reply table, so an entry for GETF in replies would have no
            // effect.
            if (verb == "GETF") {
                std::string all = download + "\r\n.\r\n";
                // For kPackage this keeps 85 of 171 bytes: the three header lines take 78, and the
                // cut falls after "+FILE a", inside the first file's header.
                if (dropMidDownload || stallMidDownload) all.resize(all.size() / 2);
                for (std::size_t at = 0; at < all.size(); at += downloadPiece) Send(all.substr(at, downloadPiece));
                if (dropMidDownload) Close();
                continue;
            }
            auto it = replies.find(verb);
            if (it != replies.end()) Send(it->second);
            // The switch to upload mode needs a positive answer; after a refused SETF the next
            // bytes are still read as command lines.
            if (verb == "SETF" && it != replies.end() && it->second.rfind("+OK", 0) == 0) receiving_ = true;
            // QUIT closes the connection even when a test has removed its reply.
            if (verb == "QUIT" || verb == closeAfter) Close();
        }
    }

    plat::Socket listener_, conn_;
    std::string in_;
    bool receiving_ = false;
};

// Stands in for the user interface: it records what the session reports and answers its questions
// from preset fields. Assigning a new TestPane{} resets counters, logs and answers together.
class TestPane : public SessionPane {
public:
    std::vector<std::string> log, messages, progress;
    int access = alNone;
    // Starts true so that a test can tell whether the session cleared it.
    bool dirty = true;
    std::vector<std::string> pending;
    LogonInfoSettings logon;   // what the logon dialog "types"
    bool cancelLogon = false;
    int logonAsked = 0, packages = 0, ended = 0;
    bool endedOk = false;

    void LogLine(const std::string& text) override { log.push_back(text); }
    int GetAccessLevel() const override { return access; }
    void SetAccessLevel(int level) override { access = level; }
    void ClearDirty() override { dirty = false; }
    std::vector<std::string>& PendingCommands() override { return pending; }
    bool AskLogon(LogonInfoSettings& record) override {
        // Counted before the cancel check, so a cancelled dialog counts as asked. On cancel the
        // session's record is left untouched.
        ++logonAsked;
        if (cancelLogon) return false;
        record = logon;
        return true;
    }
    void ShowProgress(const std::string& text) override { progress.push_back(text); }
    void CloseProgress() override { progress.push_back("(closed)"); }
    void ShowMessage(const std::string&, const std::string& text) override { messages.push_back(text); }
    void PackageReceived() override { ++packages; }
    void SessionEnded(bool ok) override {
        ++ended;
        endedOk = ok;
    }
    bool Logged(const std::string& text) const {
        for (const std::string& l : log)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    std::string AllLog() const {
        std::string all;
        for (const std::string& l : log) all += l + "\n";
        return all;
    }
};

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name into this array, so it must be writable and not a pointer
        // to a literal.
        char tmpl[] = "/tmp/qn_rc_session_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        // The trailing slash matters: paths in these tests are made by plain concatenation.
        root_ = std::string(tmpl) + "/";
        work_ = WorkDirectory(root_);
        ASSERT_TRUE(EnsureWorkDirectory(work_));
        my_ = std::make_unique<MySetup>(root_ + kMySetupFile);
        pane_.logon.host = "127.0.0.1";
        pane_.logon.name = "admin";
        pane_.logon.password = "Adm1n-Pass";
        pane_.logon.port = std::to_string(server_.Port());
        pane_.logon.save = false;
    }
    void TearDown() override {
        // The session holds the pane and a pointer to the setup, and works in this directory, so
        // it goes before the files do.
        session_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    SessionOptions Options() {
        SessionOptions o;
        o.programDir = root_;
        o.workDir = work_;
        // Lent as a raw pointer; my_ must outlive any session made from these options.
        o.setup = my_.get();
        o.userLibrary = false;
        return o;
    }
    // Runs a session to its end (bounded generously: a busy machine).
    void Run(SessionMode mode, SessionOptions options) {
        session_ = std::make_unique<ConfigClientWnd>(pane_, mode, std::move(options));
        // A session that failed at the start and is already finished has nothing to wait for.
        if (!session_->StartSession() && session_->Finished()) return;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!session_->Finished() && std::chrono::steady_clock::now() < until)
            plat::MessageLoop::Current().RunOnce(50);
        // Let posted notices (the package received) arrive.
        for (int i = 0; i < 5; ++i) plat::MessageLoop::Current().RunOnce(10);
        // A failed ASSERT here leaves Run but not the calling test, whose own checks still
        // execute.
        ASSERT_TRUE(session_->Finished()) << pane_.AllLog();
    }
    void Run(SessionMode mode) { Run(mode, Options()); }
    // Lists whatever is in the directory, so a leftover temporary file makes a comparison fail.
    // Sorting is needed because directory order is unspecified; it goes by byte value, so HOST.INI
    // comes before alias.dat.
    std::vector<std::string> WorkFiles() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(work_)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string root_, work_;
    std::unique_ptr<MySetup> my_;
    FakeServer server_;
    TestPane pane_;
    // Declared last and so destroyed first, while the pane and setup it refers to still exist.
    std::unique_ptr<ConfigClientWnd> session_;
};

const std::string kPackage =
    "+ACCESS SUPERVISOR\r\n"
    "+DOMAIN d.test\r\n"
    "+DISPLAY Status Report for Domain d.test\r\n"
    "+FILE alias.dat 10\r\na=b\r\nc=d\r\n+CUT HERE\r\n"
    "+FILE friends.grp 11\r\na\r\n..\r\nb\r\n.x\r\n+CUT HERE\r\n";

TEST_F(SessionTest, DownloadFillsTheWorkDirectory) {
    // Must be gone afterwards: a completed download replaces the old work copy instead of adding
    // to it.
    Spit(work_ + "old.dat", "from an earlier download");
    // The greeting and the answer to VERS in one write: both are acted on, in order.
    server_.greeting += server_.replies["VERS"];
    // The answer already travels with the greeting; left in the table, it would be sent a second
    // time when VERS arrives.
    server_.replies.erase("VERS");
    server_.download = kPackage;
    Run(smDownload);
    EXPECT_EQ(server_.lines,
              (std::vector<std::string>{"VERS 3.0.1", "USER admin", "PASS Adm1n-Pass", "GETF Collect", "QUIT"}));
    EXPECT_TRUE(session_->Succeeded()) << pane_.AllLog();
    EXPECT_EQ(pane_.packages, 1);
    EXPECT_EQ(pane_.access, alSupervisor);
    EXPECT_FALSE(pane_.dirty);
    EXPECT_TRUE(pane_.messages.empty());
    EXPECT_TRUE(pane_.Logged("PASS ******"));
    EXPECT_FALSE(pane_.Logged("Adm1n-Pass"));
    EXPECT_TRUE(pane_.Logged("Status Report for Domain d.test"));
    EXPECT_EQ(WorkFiles(), (std::vector<std::string>{"HOST.INI", "alias.dat", "friends.grp"}));
    EXPECT_EQ(Slurp(work_ + "alias.dat"), "a=b\r\nc=d\r\n");
    EXPECT_EQ(Slurp(work_ + "friends.grp"), "a\r\n.\r\nb\r\n.x");
    std::optional<LogonInfoSettings> host = ReadHostIni(work_);
    ASSERT_TRUE(host);
    EXPECT_EQ(host->name, "admin");
    EXPECT_EQ(host->password, "Adm1n-Pass");
    EXPECT_EQ(host->port, pane_.logon.port);
    // ReadHostIni gave the password back above, yet the file does not hold it in clear text.
    EXPECT_EQ(Slurp(work_ + "HOST.INI").find("Adm1n-Pass"), std::string::npos);
    // "Save These Settings" off: nothing of the logon kept.
    EXPECT_EQ(my_->GetRemoteHost(), "");
    EXPECT_EQ(my_->GetLogonPassword(), "");
}

TEST_F(SessionTest, SavedLogonIsScrambled) {
    pane_.logon.save = true;
    server_.download = kPackage;
    Run(smDownload);
    EXPECT_EQ(my_->GetRemoteHost(), "127.0.0.1");
    EXPECT_EQ(my_->GetLogonName(), "admin");
    EXPECT_EQ(my_->GetLogonPassword(), "Adm1n-Pass");
    EXPECT_EQ(my_->GetPort(), pane_.logon.port);
    EXPECT_EQ(Slurp(my_->Path()).find("Adm1n-Pass"), std::string::npos);
    // The next session's logon record starts from the saved values.
    pane_.logon = {};
    // With the typed record emptied and the dialog set to cancel, the password checked below
    // cannot come from the pane.
    pane_.cancelLogon = true;
    ConfigClientWnd next(pane_, smDownload, Options());
    EXPECT_EQ(next.Logon().password, "Adm1n-Pass");
    EXPECT_FALSE(next.StartSession());
}

TEST_F(SessionTest, UploadCarriesThePendingCommandsAndClearsThemOnItsOk) {
    // Gives the session its server and logon, so an upload needs no dialog.
    WriteHostIni(work_, pane_.logon);
    Spit(work_ + "QUILLON.INI", "[Domain]\r\nDomainName=d.test\r\n");
    Spit(work_ + "friends.grp", "a\r\n.\r\nb\r\n");
    pane_.access = alAdministrator;
    pane_.pending = {"+ADD USER new@d.test 1", "+DELETE USER old@d.test 1"};
    Run(smUpload);
    EXPECT_EQ(pane_.logonAsked, 0);   // HOST.INI knows the server
    ASSERT_GE(server_.lines.size(), 5u);
    // Both sizes are those of the files on disk: friends.grp is 9 bytes although its lines take 10
    // with the doubled dot. The deletion of a user goes before +APPLY and the addition after it,
    // whatever their order in the pending list.
    const std::string expected =
        "+FILE QUILLON.INI 29\r\n[Domain]\r\nDomainName=d.test\r\n+CUT HERE\r\n"
        "+DELETE GRPS\r\n+FILE friends.grp 9\r\na\r\n..\r\nb\r\n+CUT HERE\r\n+DELETE CATS\r\n"
        "+DELETE USER old@d.test 1\r\n+APPLY\r\n+ADD USER new@d.test 1\r\n";
    // SIZE announces the package without the end marker, here 191 bytes.
    EXPECT_EQ(server_.lines[3], "SIZE " + std::to_string(expected.size()));
    EXPECT_EQ(server_.lines[4], "SETF Update");
    EXPECT_EQ(server_.upload, expected);
    EXPECT_EQ(server_.lines.back(), "QUIT");
    EXPECT_TRUE(session_->Succeeded()) << pane_.AllLog();
    EXPECT_TRUE(pane_.pending.empty());
    EXPECT_FALSE(pane_.dirty);
    // The package file is gone; the work copy stays.
    EXPECT_EQ(WorkFiles(), (std::vector<std::string>{"HOST.INI", "QUILLON.INI", "friends.grp"}));
}

TEST_F(SessionTest, RefusedUploadKeepsPendingCommandsAndChanges) {
    WriteHostIni(work_, pane_.logon);
    pane_.access = alAdministrator;
    pane_.pending = {"+ADD USER new@d.test 1"};
    // The "-ERR" after the whole package has been sent is what makes this a failure; commands and
    // changes stay so that they can be sent again.
    server_.uploadReply = "-ERR expected 10 bytes, received 9 bytes\r\n";
    Run(smUpload);
    EXPECT_FALSE(session_->Succeeded());
    EXPECT_EQ(pane_.pending.size(), 1u);
    EXPECT_TRUE(pane_.dirty);
    ASSERT_EQ(pane_.messages.size(), 1u);
    EXPECT_NE(pane_.messages[0].find("-ERR expected 10 bytes"), std::string::npos);
    EXPECT_EQ(server_.lines.back(), "QUIT");
}

// A work file the server could not restore as it is: nothing is sent, the
// message names the file and the line, the changes and commands are kept.
TEST_F(SessionTest, UploadOfAFileThatWouldArriveChangedIsRefused) {
    WriteHostIni(work_, pane_.logon);
    Spit(work_ + "friends.grp", "a\r\n.\r\n..\r\n");
    pane_.access = alAdministrator;
    pane_.pending = {"+ADD USER new@d.test 1"};
    Run(smUpload);
    EXPECT_FALSE(session_->Succeeded());
    ASSERT_EQ(pane_.messages.size(), 1u);
    EXPECT_NE(pane_.messages[0].find("friends.grp"), std::string::npos) << pane_.messages[0];
    EXPECT_NE(pane_.messages[0].find("line 2"), std::string::npos) << pane_.messages[0];
    // The session can finish before the server has read its last command, so the loop pumps for up
    // to about a second until the server sees the end. SIZE and SETF are absent from the lines
    // because the refusal comes first.
    for (int i = 0; i < 20 && !server_.closed; ++i) plat::MessageLoop::Current().RunOnce(50);
    EXPECT_EQ(server_.lines, (std::vector<std::string>{"VERS 3.0.1", "USER admin", "PASS Adm1n-Pass", "QUIT"}));
    EXPECT_EQ(pane_.pending.size(), 1u);
    EXPECT_TRUE(pane_.dirty);
    EXPECT_EQ(Slurp(work_ + "friends.grp"), "a\r\n.\r\n..\r\n");
    EXPECT_EQ(WorkFiles(), (std::vector<std::string>{"HOST.INI", "friends.grp"}));
}

TEST_F(SessionTest, QueueAndSwitchModesSendTheirPackage) {
    WriteHostIni(work_, pane_.logon);
    pane_.access = alAdministrator;
    pane_.pending = {"+ADD USER new@d.test 1"};
    Run(smProcessRetry);
    // "Process Now" and its line end make the 13 bytes; the empty line after the cut line belongs
    // to the package.
    EXPECT_EQ(server_.upload, "+FILE PROCRETR.SEM 13\r\nProcess Now\r\n+CUT HERE\r\n\r\n");
    EXPECT_TRUE(session_->Succeeded());
    // Neither the pending commands nor the changed flag belong to a queue command.
    EXPECT_EQ(pane_.pending.size(), 1u);
    EXPECT_TRUE(pane_.dirty);
    EXPECT_FALSE(fs::exists(work_ + "PROCRETR.SEM"));
}

TEST_F(SessionTest, BadServersEndTheSessionAndKeepTheWorkCopy) {
    // A case may change the server's script, the session's limits or both, before the session
    // starts.
    struct Case {
        const char* what;
        std::function<void(FakeServer&, SessionOptions&)> setup;
        std::string message;   // part of the message shown
        std::string lastLine;  // the last command the server saw ("" = none)
    };
    const Case cases[] = {
        {"wrong password",
         [](FakeServer& s, SessionOptions&) { s.replies["PASS"] = "-ERR access denied\r\n"; },
         "refused the logon: -ERR access denied", "QUIT"},
        {"wrong password, then the close",
         [](FakeServer& s, SessionOptions&) {
             // The refusal must be what the user is told, not the lost connection that follows it.
             // As the server closes right after its reply, PASS is the last command it sees.
             s.replies["PASS"] = "-ERR access denied\r\n";
             s.closeAfter = "PASS";
         },
         "refused the logon: -ERR access denied", "PASS Adm1n-Pass"},
        {"garbage",
         [](FakeServer& s, SessionOptions&) { s.greeting = "HTTP/1.0 400 Bad Request\r\n\r\n"; },
         "refused the session: HTTP/1.0 400", "QUIT"},
        {"dropped mid-download",
         [](FakeServer& s, SessionOptions&) {
             s.download = kPackage;
             s.dropMidDownload = true;
         },
         "closed the connection before the whole configuration arrived", "GETF Collect"},
        {"silent", [](FakeServer& s, SessionOptions& o) { s.greeting.clear(), o.idleTimeoutMs = 300; },
         "did not answer", ""},
        {"silent after GETF",
         [](FakeServer& s, SessionOptions& o) {
             // The server goes quiet after half of the package; the short timeout keeps the wait
             // brief. The session ends without sending a QUIT.
             s.replies.erase("QUIT");
             s.download = kPackage;
             s.stallMidDownload = true;
             o.idleTimeoutMs = 300;
         },
         "did not answer", "GETF Collect"},
        {"endless line", [](FakeServer& s, SessionOptions&) { s.greeting = std::string(20000, 'x'); },
         "reply line is too long", ""},
        {"oversized download",
         [](FakeServer& s, SessionOptions& o) {
             // The package with its marker is 5030 bytes, sent in six writes, so the limit of 2000
             // is passed well before the end arrives.
             s.download = "+ACCESS ADMINISTRATOR\r\n" + std::string(5000, 'y') + "\r\n";
             s.downloadPiece = 1000;
             o.maxDownloadBytes = 2000;
         },
         "larger than 2000 bytes", "GETF Collect"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own server on its own port, so no script or received line carries
        // over from the case before.
        FakeServer server;
        pane_ = TestPane{};
        // Filled by position: save, host, name, password, port. A change in the order of the
        // struct's fields has to be followed here.
        pane_.logon = {false, "127.0.0.1", "admin", "Adm1n-Pass", std::to_string(server.Port())};
        Spit(work_ + "alias.dat", "old=copy\r\n");
        SessionOptions options = Options();
        c.setup(server, options);
        Run(smDownload, options);
        EXPECT_FALSE(session_->Succeeded());
        EXPECT_EQ(pane_.packages, 0);
        // The end must be reported once, even where an error and a closed connection come
        // together.
        EXPECT_EQ(pane_.ended, 1);
        ASSERT_EQ(pane_.messages.size(), 1u) << pane_.AllLog();
        EXPECT_NE(pane_.messages[0].find(c.message), std::string::npos) << pane_.messages[0];
        EXPECT_FALSE(pane_.Logged("Adm1n-Pass"));
        // The previous work copy as it was, no temporary file left.
        EXPECT_EQ(WorkFiles(), (std::vector<std::string>{"alias.dat"}));
        EXPECT_EQ(Slurp(work_ + "alias.dat"), "old=copy\r\n");
        EXPECT_TRUE(pane_.dirty);
        for (int i = 0; i < 20 && !server.closed; ++i) plat::MessageLoop::Current().RunOnce(50);
        // back() on an empty vector is undefined, hence the check for servers that received no
        // command.
        EXPECT_EQ(server.lines.empty() ? "" : server.lines.back(), c.lastLine);
        // The session goes before this round's server is destroyed and before the next round
        // replaces the pane it refers to.
        session_.reset();
    }
}

TEST_F(SessionTest, NoServerThere) {
    // A port nobody listens on: the listener is closed again at once.
    std::uint16_t port = 0;
    {
        // Binding to port 0 yields a free port number; the probe does not listen and is closed
        // when the block ends, so a connection to that port should be refused.
        plat::Socket probe;
        probe.Create(plat::SocketType::Stream, 0);
        probe.Bind("127.0.0.1", 0);
        port = probe.LocalPort();
    }
    pane_.logon.port = std::to_string(port);
    Run(smDownload);
    ASSERT_EQ(pane_.messages.size(), 1u);
    EXPECT_NE(pane_.messages[0].find("Could not connect"), std::string::npos) << pane_.messages[0];

    // Neither a port nor a logon: nothing starts.
    pane_ = TestPane{};
    pane_.logon.host = "127.0.0.1";
    // Port numbers have 16 bits and end at 65535.
    pane_.logon.port = "99999";
    Run(smDownload);
    EXPECT_NE(pane_.messages.at(0).find("is not a port number"), std::string::npos);
    pane_ = TestPane{};
    pane_.cancelLogon = true;
    // The work directory has no HOST.INI at this point, so even an upload has to ask for the
    // logon, and the cancelled dialog stops it.
    session_ = std::make_unique<ConfigClientWnd>(pane_, smUpload, Options());
    EXPECT_FALSE(session_->StartSession());
    EXPECT_EQ(pane_.logonAsked, 1);
}

TEST_F(SessionTest, HostNameIsLookedUp) {
    server_.download = kPackage;
    pane_.logon.host = "localhost";
    Run(smDownload);
    EXPECT_TRUE(pane_.Logged("A-record resolution of [localhost] in progress...")) << pane_.AllLog();
    EXPECT_TRUE(pane_.Logged("resolved to [127.0.0.1]")) << pane_.AllLog();
    EXPECT_TRUE(session_->Succeeded()) << pane_.AllLog();
    // HOST.INI keeps the address the name resolved to, not the name that was typed. The test
    // relies on localhost resolving to 127.0.0.1.
    EXPECT_EQ(ReadHostIni(work_)->host, "127.0.0.1");
}

}  // namespace
}  // namespace qn::rc
