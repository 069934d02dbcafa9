// The domain sheet's pages and the retry editor opened from the console's
// own commands over the running engine (real console, real Router, real
// ports on loopback): a port changed on the Ports page moves the listener at
// once (a taken port leaves the old one serving), the DNS server typed on
// the DNS page is the one the next outbound lookup asks, a retry interval
// changed in the retry editor decides when a refused message is tried
// again (minute ticks driven by the test), the hop limit typed on the
// Timers page decides the next delivery, and the first-run sheet on an
// empty directory shows every page and the server then serves the domain
// typed in it.
#include "server/console/tests/console_gui_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "editors/settings/domain_editors.h"
#include "editors/settings/domain_pages.h"
#include "editors/settings/retry_editor.h"
#include "foundation/setup.h"
#include "foundation/time_manager.h"
#include "platform/process.h"
#include "server/console/first_run.h"
#include "server/console/menus.h"

namespace qn_gui {
namespace {

// The values are page indexes in tab order, as SelectPage and Page take them, so the order must
// match the order in which the pages are registered. The first-run test also walks indexes 1 to 9
// and pairs each with a probe control, so a new page means a change there too.
enum SheetPage { kDomainIsp, kPrepost, kDequeue, kDirs, kArchive, kPorts, kDns, kTimers, kThreads, kUnknown };
constexpr const char* kPrimaryTitle = "Primary Domain Configuration";

// A UDP socket on a loopback address that keeps the names asked of it.
class QueryLog {
public:
    // Passing port 0 lets the system choose a free port. The number is then read back from the
    // socket, so that a second log can be bound to the same port on another loopback address.
    QueryLog(const char* address, std::uint16_t port) {
        // Non-blocking, because Names() is polled from a script step and has to return as soon as
        // no datagram is waiting.
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &a.sin_addr);
        // The result is kept instead of checked here, since a constructor cannot use the ASSERT
        // macros. Each test asks Bound() and decides between failing and skipping.
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~QueryLog() { ::close(fd_); }
    bool Bound() const { return bound_; }
    std::uint16_t Port() const { return port_; }
    // Every datagram so far, as the labels of its question ("far.test").
    const std::vector<std::string>& Names() {
        // Drains the socket into names_, which keeps growing across calls, so polling again loses
        // nothing seen before. The log sends no reply; it only shows who was asked.
        char buf[600];
        // A DNS header is 12 bytes, so only a longer datagram can hold a question. With nothing
        // waiting recv gives -1, which ends the loop as well.
        for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 12;) {
            std::string name;
            // Each label is a length byte followed by that many characters, and a zero byte ends
            // the name. For far.test the bytes from offset 12 are 3, "far", 4, "test", 0: i goes
            // 12, 16, 21 and stops there with "far.test".
            for (ssize_t i = 12; i < n && buf[i] != 0;) {
                int len = static_cast<unsigned char>(buf[i++]);
                if (!name.empty()) name += '.';
                // The length comes from the datagram, so it is cut to the bytes actually received;
                // a label that claims more than that cannot read past them.
                name.append(buf + i, static_cast<std::size_t>(std::min<ssize_t>(len, n - i)));
                i += len;
            }
            names_.push_back(name);
        }
        return names_;
    }
private:
    int fd_ = -1;
    bool bound_ = false;
    std::uint16_t port_ = 0;
    std::vector<std::string> names_;
};

// A receiving SMTP host (python, no extra modules) that refuses the first
// `refusals` sessions at RCPT with 451 and keeps the later messages as files.
std::vector<std::string> Sink(const std::string& dir, int port, int refusals) {
    // The script reports through files in dir, which must end with a slash because names are
    // appended directly. sink.ready appears once the port listens, sink.sessionN as soon as
    // connection N is accepted, and sink.msgN once its message is complete. N counts refused
    // sessions too, so with one refusal the first stored message is sink.msg2. accept times out
    // after a second, which is how sink.stop gets noticed; without it the script ends by itself
    // after about 120 seconds.
    std::string code =
        "import socket, os, sys, time\n"
        "srv = socket.socket(); srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
        "srv.bind(('127.0.0.1', " + std::to_string(port) + ")); srv.listen(5); srv.settimeout(1)\n"
        "open('" + dir + "sink.ready', 'w').close()\n"
        "sessions = 0; end = time.time() + 120\n"
        "while time.time() < end and not os.path.exists('" + dir + "sink.stop'):\n"
        "    try: c, _ = srv.accept()\n"
        "    except socket.timeout: continue\n"
        "    sessions += 1; refuse = sessions <= " + std::to_string(refusals) + "\n"
        "    open('" + dir + "sink.session%d' % sessions, 'w').close()\n"
        "    f = c.makefile('rb'); c.settimeout(30)\n"
        "    c.sendall(b'220 sink.test ready\\r\\n'); data = None\n"
        "    try:\n"
        "        for line in f:\n"
        "            cmd = line[:4].upper()\n"
        "            if data is not None:\n"
        "                if line in (b'.\\r\\n', b'.\\n'):\n"
        "                    open('" + dir + "sink.msg%d' % sessions, 'wb').write(data); data = None\n"
        "                    c.sendall(b'250 stored\\r\\n')\n"
        "                else: data += line\n"
        "            elif cmd == b'RCPT' and refuse: c.sendall(b'451 try again later\\r\\n')\n"
        "            elif cmd == b'DATA': data = b''; c.sendall(b'354 go\\r\\n')\n"
        "            elif cmd == b'QUIT': c.sendall(b'221 bye\\r\\n'); break\n"
        "            else: c.sendall(b'250 ok\\r\\n')\n"
        "    except Exception: pass\n"
        "    c.close()\n";
    return {"/usr/bin/python3", "-c", code};
}

// Connects to each port and writes "<port>=<greeting or refused>" lines into out.
std::vector<std::string> Dialer(const std::string& out, const std::vector<int>& ports) {
    // Builds the Python list body, for example "2525,2526", in the order given; the result lines
    // keep that order, and the tests compare the whole text.
    std::string list;
    for (int p : ports) list += (list.empty() ? "" : ",") + std::to_string(p);
    // Only the first three characters of the greeting are kept, so a serving port gives "2525=220"
    // and a closed one "2525=refused". The text goes to a .tmp file that is then renamed, so a
    // test waiting for out to exist does not read a half-written file. Any error other than a
    // refused connection ends the script without creating out.
    std::string code =
        "import socket\n"
        "lines = []\n"
        "for p in [" + list + "]:\n"
        "    try:\n"
        "        s = socket.create_connection(('127.0.0.1', p), timeout=30)\n"
        "        lines.append('%d=%s' % (p, s.makefile('rb').readline().decode()[:3]))\n"
        "        s.sendall(b'QUIT\\r\\n'); s.close()\n"
        "    except ConnectionRefusedError: lines.append('%d=refused' % p)\n"
        "open('" + out + ".tmp', 'w').write('\\n'.join(lines) + '\\n')\n"
        "import os; os.rename('" + out + ".tmp', '" + out + "')\n";
    return {"/usr/bin/python3", "-c", code};
}

// Puts a message file straight into a queue directory, past the SMTP server. dir must end with a
// slash, as the file name is appended to it.
void QueueRemoteMessage(const std::string& dir, int number, const std::string& rcpt) {
    fs::create_directories(dir);
    char name[32];
    // The number is padded to nine digits: 7 gives qn50000000007.msg. Two messages in one
    // directory need different numbers, or the second overwrites the first.
    std::snprintf(name, sizeof name, "qn50%09d.msg", number);
    // The stream is a temporary, so the file is flushed and closed when this statement ends and a
    // queue run started right afterwards sees all of it. Binary mode keeps the CRLF line ends as
    // written.
    std::ofstream(dir + name, std::ios::binary)
        << "X-Return-Path: joe@d.test\r\nX-Quillon-Deliver-To: " << rcpt << "\r\nFrom: joe@d.test\r\nTo: " << rcpt
        << "\r\nSubject: retry test\r\nMessage-Id: <" << number << "@d.test>\r\n\r\nHello.\r\n";
}

class DomainSheetEngine : public ConsoleGui {
protected:
    void SetUp() override {
        ConsoleGui::SetUp();
        // A skip in the base SetUp returns only from that function, so it has to be checked here
        // before going on.
        if (IsSkipped()) return;
        qn::RegisterDomainEditors();
    }
    void TearDown() override {
        // The page registration outlives a single test, so it is replaced by an empty list before
        // the base fixture is taken down.
        qn::RegisterDomainSheetPages({});
        ConsoleGui::TearDown();
    }
    // Steps that open the primary domain sheet from its command and show one page.
    std::vector<Step> OpenSheetAt(int page) {
        // The steps run later, from Run, so page is captured by value. The command and the page
        // selection are separate steps with a wait between them, because the sheet can only be
        // found by its title once it is up.
        return {Do([this] { console_->OnCommand(qn::CM_PRIMARYDOMAIN); }),
                Wait([] { return ModalSheet(kPrimaryTitle) != nullptr; }),
                Do([page] { ModalSheet(kPrimaryTitle)->SelectPage(page); })};
    }
    // Looks the sheet up again on each call, so no pointer is kept after the sheet closes. It may
    // only be used while the primary sheet is open, since the lookup result is dereferenced
    // unchecked.
    static ui::Dialog& PageOf(int page) { return *ModalSheet(kPrimaryTitle)->Page(page); }
    // Setting the text and reporting the change are two calls; the second gives the page's handler
    // for that control its turn, as typing would.
    static void Type(ui::Dialog& d, int id, const std::string& text) {
        d.SetText(id, text);
        d.NotifyChanged(id);
    }
    // The step waits until a message box containing part is showing and then presses button.
    // Consecutive answers therefore also check the order in which the boxes appear.
    static Step Answer(const std::string& part, int button) {
        return {[part] { return BoxShows(part); }, [button] { ui::Tk().AnswerMessageBox(button); }};
    }
    // Flattens the groups in order, so that a test can mix its own braced steps with the ones from
    // OpenSheetAt.
    static std::vector<Step> Join(std::vector<std::vector<Step>> parts) {
        std::vector<Step> all;
        for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    }
    struct Key {
        std::string section, key, value;
    };
    // The tests call this between WriteIni and Start, so the engine finds these values when it
    // starts.
    void SetIni(const std::vector<Key>& keys) {
        for (const Key& k : keys) plat::IniWriteString(appDir_ + "QUILLON.INI", k.section, k.key, k.value);
    }
    std::string Ini(const char* section, const char* key) {
        return plat::IniGetString(appDir_ + "QUILLON.INI", section, key, "<none>");
    }
};

TEST_F(DomainSheetEngine, PortsPageMovesTheSmtpListenerAtOnce) {
    WriteIni();
    Start();
    const int newPort = plat_test::FreeLoopbackPort();
    const std::string out = appDir_ + "dial.out";
    plat::Process dialer;
    ASSERT_TRUE(Run(Join({
        {Wait([&] { return router_->SmtpRunning(); })},
        OpenSheetAt(kPorts),
        {Do([&] {
             ui::Dialog& p = PageOf(kPorts);
             EXPECT_EQ(p.Text(qn::kPortSmtpIn), std::to_string(smtpPort_));
             Type(p, qn::kPortSmtpIn, std::to_string(newPort));
             // OK does not close the sheet yet: the changed port first raises the question
             // answered in the next step, and only then does the wait for the closed sheet
             // succeed.
             ModalSheet(kPrimaryTitle)->Click(ui::IDOK);
         }),
         Answer("Would you like to bind to these new port values now?", ui::IDYES),
         Wait([] { return ModalSheet(kPrimaryTitle) == nullptr; }),
         Do([&] {
             EXPECT_TRUE(router_->SmtpRunning());
             plat::ProcessOptions o;
             o.out = plat::StdStream::Null;
             // Dialing is done by another process, so waiting for a greeting does not hold up the
             // script. Asking the old port as well proves that the listener moved and was not
             // merely added. An ASSERT here returns from this lambda only.
             ASSERT_TRUE(dialer.Start(Dialer(out, {newPort, smtpPort_}), o));
         }),
         Wait([&] { return fs::exists(out); })},
    })));
    EXPECT_EQ(plat::ReadFile(out).value_or(""),
              std::to_string(newPort) + "=220\n" + std::to_string(smtpPort_) + "=refused\n");
    EXPECT_EQ(Ini("Ports", "SmtpIn"), std::to_string(newPort));
}

TEST_F(DomainSheetEngine, APortThatCannotBeOpenedLeavesTheOldListenerServing) {
    WriteIni();
    Start();
    plat::Socket taken;   // another program holds this port
    // Port 0 lets the system pick the port, and taken lives until the end of the test, so the port
    // stays occupied during the attempt to bind it.
    ASSERT_TRUE(taken.Create(plat::SocketType::Stream, 0) && taken.Bind("", 0) && taken.Listen(1));
    const std::string busy = std::to_string(taken.LocalPort());
    const std::string out = appDir_ + "dial.out";
    plat::Process dialer;
    ASSERT_TRUE(Run(Join({
        {Wait([&] { return router_->SmtpRunning(); })},
        OpenSheetAt(kPorts),
        {Do([&] {
             Type(PageOf(kPorts), qn::kPortSmtpIn, busy);
             // The bind button tries the port while the sheet stays open, which lets a later step
             // look at what the page shows after the failure.
             PageOf(kPorts).Click(qn::kPortBindNow);
         }),
         Answer("The SMTP server could not listen on port " + busy + "; it keeps listening on port " +
                    std::to_string(smtpPort_) + ".",
                ui::IDOK),
         Do([&] {
             // The failed port is gone from the page and the serving one is back, so OK finds no
             // port change and the script expects no bind question before the sheet closes.
             EXPECT_EQ(PageOf(kPorts).Text(qn::kPortSmtpIn), std::to_string(smtpPort_));
             ModalSheet(kPrimaryTitle)->Click(ui::IDOK);
         }),
         Wait([] { return ModalSheet(kPrimaryTitle) == nullptr; }),
         Do([&] {
             plat::ProcessOptions o;
             o.out = plat::StdStream::Null;
             ASSERT_TRUE(dialer.Start(Dialer(out, {smtpPort_}), o));
         }),
         Wait([&] { return fs::exists(out); })},
    })));
    EXPECT_EQ(plat::ReadFile(out).value_or(""), std::to_string(smtpPort_) + "=220\n");
    EXPECT_TRUE(router_->SmtpRunning());
    EXPECT_EQ(Ini("Ports", "SmtpIn"), std::to_string(smtpPort_));
    EXPECT_NE(LogFile().find("could not listen on port " + busy), std::string::npos);
}

TEST_F(DomainSheetEngine, TheDnsServerTypedOnTheDnsPageIsTheOneTheNextLookupAsks) {
    QueryLog fresh("127.0.0.1", 0);
    // Both logs share one port number because the Ports setting holds a single DNS port; only the
    // address differs, which is exactly what the page changes. The order matters, as fresh has to
    // pick the port first.
    QueryLog old("127.0.0.2", fresh.Port());
    ASSERT_TRUE(fresh.Bound());
    if (!old.Bound()) GTEST_SKIP() << "127.0.0.2 cannot be bound here";
    WriteIni();
    SetIni({{"Domain", "DnsServer", "127.0.0.2"}, {"Domain", "UseInternalDnsServer", "No"},
            {"Ports", "Dns", std::to_string(fresh.Port())}});
    Start();
    ASSERT_EQ(Ini("Domain", "DnsServer"), "127.0.0.2");
    ASSERT_TRUE(Run(Join({
        {Wait([&] { return router_->SmtpRunning(); })},
        OpenSheetAt(kDns),
        {Do([&] {
             ui::Dialog& p = PageOf(kDns);
             EXPECT_EQ(p.Text(qn::kDnsPrimary), "127.0.0.2");
             Type(p, qn::kDnsPrimary, "127.0.0.1");
             ModalSheet(kPrimaryTitle)->Click(ui::IDOK);
         }),
         Wait([] { return ModalSheet(kPrimaryTitle) == nullptr; }),
         Do([&] {
             QueueRemoteMessage(router_->GetSetup().GetRemoteQ(), 1, "user@far.test");
             // Starts the remote queue run directly instead of waiting for a timer. The
             // recipient's domain, far.test, is the name expected in the query.
             router_->EvProcessRemoteQueue(true, false);
         }),
         Wait([&] { return !fresh.Names().empty(); })},
    })));
    EXPECT_EQ(fresh.Names().front(), "far.test");
    EXPECT_TRUE(old.Names().empty());
}

TEST_F(DomainSheetEngine, ARetryIntervalChangedInTheRetryEditorDecidesWhenAFailedMessageIsTriedAgain) {
    const int sinkPort = plat_test::FreeLoopbackPort();
    WriteIni();
    // The gateway address and the outgoing port point delivery at the sink. The interval starts at
    // 240 so that a retry after three ticks can only come from the value typed later.
    SetIni({{"Domain", "SpoolAllMail", "Yes"}, {"Domain", "RequeueUndeliverables", "Yes"},
            {"Domain", "GatewayName", "127.0.0.1"}, {"Retry", "RetryInterval", "240"},
            {"Retry", "NotifyOnFailure", "No"}, {"Retry", "NotifyWhenQueued", "No"},
            {"Ports", "SmtpOut", std::to_string(sinkPort)}});
    plat::Process sink;
    plat::ProcessOptions o;
    o.out = plat::StdStream::Null;
    ASSERT_TRUE(sink.Start(Sink(appDir_, sinkPort, 1), o));
    Start();
    // The test is the clock: the minute ticks come from the script only.
    qn::GetTimeManager()->RemoveTimer(router_->Handle(), qn::WM_MINUTETIMER);
    const std::string retryDir = router_->GetSetup().GetRetryQ();
    // Counts sink.session1, sink.session2 and so on up to the first gap, giving 0 when there is
    // none. This counts connections, including the refused one.
    auto sessions = [&] {
        int n = 0;
        while (fs::exists(appDir_ + "sink.session" + std::to_string(n + 1))) ++n;
        return n;
    };
    auto tick = [&](int times) {
        for (int i = 0; i < times; ++i) router_->EvMinuteTimer();
    };
    std::vector<int> seen;
    // The result is stored rather than asserted, so that the sink is stopped even when the script
    // fails.
    const bool ran = Run(Join({
        {Wait([&] { return router_->SmtpRunning() && fs::exists(appDir_ + "sink.ready"); }),
         Do([&] { QueueRemoteMessage(retryDir, 7, "far@far.test"); })},
        OpenSheetAt(kDomainIsp),
        {Do([&] {
             ui::Dialog& p = PageOf(kDomainIsp);
             p.Click(1308);   // direct delivery enables the retry button
             p.Click(1309);
         }),
         Wait([] { return FindDialog("Retry Configuration") != nullptr; }),
         Do([&] {
             ui::Dialog* d = FindDialog("Retry Configuration");
             d->SetText(qn::kRetryInterval, "3");
             d->Click(ui::IDOK);
         }),
         Wait([] { return FindDialog("Retry Configuration") == nullptr; }),
         // The retry settings are written at once; the sheet's Cancel keeps them.
         Do([&] {
             // The countdown has dropped from the old 240 to 3 already, so the running wait is
             // restarted with the new interval and not finished first.
             EXPECT_EQ(router_->RetryCountdown(), 3);
             ModalSheet(kPrimaryTitle)->Click(ui::IDCANCEL);
         }),
         Wait([] { return ModalSheet(kPrimaryTitle) == nullptr; }),
         Do([&] {
             // With the countdown at 3, two ticks leave it at 1 and no session is expected yet, so
             // 0 is recorded.
             tick(2);
             seen.push_back(sessions());
             tick(1);   // the third tick runs the retry queue: refused
         }),
         Wait([&] { return sessions() == 1 && fs::exists(appDir_ + "sink.session1"); }),
         Wait([&] {
             // The session must be over and the message back in the retry directory before the
             // clock moves on; otherwise the next queue run could come too early to find it.
             return qn::Counters().OutboundSmtpSessionCount == 0 && !plat::ListNoCase(retryDir, "*.msg").empty();
         }),
         Do([&] {
             tick(2);
             seen.push_back(sessions());
             tick(1);   // three minutes after the refused try: accepted
         }),
         Wait([&] { return fs::exists(appDir_ + "sink.msg2"); })},
    }));
    // The sink ends before the checks, also when the script stopped early.
    std::ofstream(appDir_ + "sink.stop") << "stop";
    // Ten seconds is ample, as an idle sink looks for the stop file about once a second.
    sink.Wait(10000);
    ASSERT_TRUE(ran);
    // One entry after the first two ticks and one after the next two: no session before the first
    // third tick, and still just the refused one before the second.
    EXPECT_EQ(seen, (std::vector<int>{0, 1}));
    EXPECT_EQ(Ini("Retry", "RetryInterval"), "3");
    EXPECT_NE(plat::ReadFile(appDir_ + "sink.msg2").value_or("").find("Subject: retry test"), std::string::npos);
}

TEST_F(DomainSheetEngine, AHopLimitTypedOnTheTimersPageDecidesTheNextDelivery) {
    WriteIni();
    Start();
    // This directory is where the refused message is expected to turn up; the script waits for a
    // file there.
    const std::string bad = router_->GetSetup().GetBadMessages();
    ASSERT_TRUE(Run(Join({
        {Wait([&] { return router_->SmtpRunning(); })},
        OpenSheetAt(kTimers),
        {Do([&] {
             ui::Dialog& p = PageOf(kTimers);
             EXPECT_EQ(p.Text(qn::kTmHops), "20");
             Type(p, qn::kTmHops, "2");
             ModalSheet(kPrimaryTitle)->Click(ui::IDOK);
         }),
         Wait([] { return ModalSheet(kPrimaryTitle) == nullptr; }),
         Do([&] {
             // Three hops: within the stored 20, beyond the 2 typed.
             const std::string dir = router_->GetSetup().GetRemoteQ();
             // The hop count comes from the Received lines, so they are written by hand here
             // instead of using QueueRemoteMessage, which adds none.
             std::ofstream(dir + "qn50000000009.msg", std::ios::binary)
                 << "Received: from a.test\r\nReceived: from b.test\r\nReceived: from c.test\r\n"
                    "X-Return-Path: joe@d.test\r\nX-Quillon-Deliver-To: far@far.test\r\nFrom: joe@d.test\r\n"
                    "To: far@far.test\r\nSubject: looping\r\n\r\nHello.\r\n";
             router_->EvProcessRemoteQueue(true, false);
         }),
         Wait([&] { return !plat::ListNoCase(bad, "*.msg").empty(); })},
    })));
    EXPECT_EQ(Ini("Domain", "MaxMessageHops"), "2");
    EXPECT_NE(LogFile().find("exceeds max hop count setting"), std::string::npos);
}

TEST_F(DomainSheetEngine, FirstRunShowsEveryPageAndTheServerServesTheDomainTypedThere) {
    Start(false);
    // Filled in by the wait condition below and used by the later steps. It is valid only until OK
    // closes the sheet.
    ui::PropertySheet* sheet = nullptr;
    const std::string out = appDir_ + "smtp.out";
    plat::Process client;
    ASSERT_TRUE(Run({
        Answer("Your domain settings and server setup information was missing", ui::IDOK),
        Wait([&] { return (sheet = ModalSheet("Domain Configuration")) != nullptr; }),
        Do([&] {
            ui::Dialog* page = sheet->Page(0);
            page->SetText(1301, "first.test");
            page->Click(1308);
            // Leaving the first page is what raises the question about the changed domain name, so
            // the page switch has to come before that answer.
            sheet->SelectPage(kPrepost);
        }),
        Answer("You have changed the primary domain name", ui::IDYES),
        Do([&] {
            // Every page is a real one: it has its own controls.
            const int probe[] = {0,           qn::kPreLocalProgram, qn::kDqSignal, qn::kDirFirst,    qn::kArcArchive,
                                 qn::kPortSmtpIn, qn::kDnsPrimary,  qn::kTmConnect, qn::kThOutSmtp, qn::kUuRouteBack};
            // Page 0 was used above, so its probe entry is only a placeholder. The current page is
            // checked after each selection because a page may refuse to be left, and the probe
            // would then say nothing about navigation.
            for (int i = 1; i < 10; ++i) {
                sheet->SelectPage(i);
                ASSERT_EQ(sheet->CurrentPage(), i) << "left page " << i - 1;
                EXPECT_TRUE(sheet->Page(i)->HasControl(probe[i])) << i;
            }
            EXPECT_EQ(sheet->Page(kPorts)->Text(qn::kPortSmtpIn), std::to_string(smtpPort_));
            sheet->Click(ui::IDOK);
        }),
        Answer("account template strings", ui::IDOK),
        Answer("not available yet", ui::IDOK),
        Answer("Next, please review", ui::IDOK),
        Answer("not available yet", ui::IDOK),
        Answer("Your setup is complete", ui::IDOK),
        Wait([&] { return router_->SmtpRunning(); }),
        Do([&] {
            // rcpt returns the reply code first, so a and b are the numeric answers for a local
            // and a foreign recipient, written as one line once the session has ended.
            std::string code =
                "import smtplib\n"
                "s = smtplib.SMTP('127.0.0.1', " + std::to_string(smtpPort_) + ", timeout=30)\n"
                "s.ehlo('client.test')\n"
                "s.mail('bob@remote.test')\n"
                "a = s.rcpt('postmaster@first.test')[0]\n"
                "b = s.rcpt('someone@elsewhere.test')[0]\n"
                "s.quit()\n"
                "open('" + out + ".tmp', 'w').write('%d %d\\n' % (a, b))\n"
                "import os; os.rename('" + out + ".tmp', '" + out + "')\n";
            plat::ProcessOptions o;
            o.out = plat::StdStream::Null;
            ASSERT_TRUE(client.Start({"/usr/bin/python3", "-c", code}, o));
        }),
        Wait([&] { return fs::exists(out); }),
    }));
    std::string answer = plat::ReadFile(out).value_or("");
    // For a line such as "250 550", characters 0 to 3 must be "250 " and character 4 a "5", so any
    // permanent refusal of the foreign address passes.
    EXPECT_EQ(answer.substr(0, 4), "250 ") << answer;   // the typed domain is local
    EXPECT_EQ(answer.substr(4, 1), "5") << answer;      // another one is not relayed
    EXPECT_EQ(Ini("Domain", "DomainName"), "first.test");
}

}  // namespace
}  // namespace qn_gui
