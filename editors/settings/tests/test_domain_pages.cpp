// The primary domain sheet's pages and the retry editor on real windows
// (offscreen) over a scratch QUILLON.INI: each page loads its keys, takes a
// change through its controls and writes it on OK; values the engine could
// not use are corrected or refused as each page does; the Ports page asks
// before it rebinds and refuses ports nothing can listen on. Under Xvfb
// (QN_SCREENSHOTS) every page and the retry editor are pictured.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "editors/settings/domain_pages.h"
#include "editors/settings/retry_editor.h"
#include "foundation/setup.h"
#include "platform/ini.h"
#include "platform/ui/tests/toolkit_fixture.h"
#include "server/console/first_run.h"

namespace {

namespace fs = std::filesystem;
namespace ui = plat::ui;
using namespace plat::ui::script;

// The values are the pages' indexes in the sheet that RunPages builds, so their order has to match
// the order in which MakeDomainPages hands the pages out. RunDomainSheet puts the domain's own
// page in front of them, which is why the tests that go through it add 1: kDequeue is page 1 in
// the one sheet and page 2 in the other.
enum Page { kPrepost, kDequeue, kDirs, kArchive, kPorts, kDns, kTimers, kThreads, kUnknown };

// The tests lean on what is absent here as much as on what is set. Without a [Retry] section the
// retry editor shows its defaults, and without [Directories] the paths come out under the
// application directory. The listener ports given here are the "previous" ports a later bind must
// report.
constexpr const char* kIni =
    "[Domain]\r\nDomainName=d.test\r\nDnsServer=10.0.0.53\r\nUseInternalDnsServer=No\r\nUuEnableAdvanced=Yes\r\n"
    "UuHost=relay.test\r\nMaxMessageHops=20\r\n"
    "[Prepost]\r\nLocalProcess=/bin/true --local\r\nLocalWait=15\r\nLocalForceTerminate=Yes\r\n"
    "[Dequeue]\r\nEnableDequeue=Yes\r\nHost=isp.test\r\nPort=26\r\nDequeueString=ETRN d.test\r\n"
    "[Special]\r\nKeepArchiveCopy=Yes\r\nArchiveRecipient=arch@d.test\r\n"
    "[Ports]\r\nSmtpIn=2525\r\nSmtpOut=25\r\nPopIn=1110\r\nPopOut=110\r\nImapIn=1143\r\nDns=53\r\nQNconfig=3002\r\n"
    "[Timeouts]\r\nConnect=45\r\nLatency=7\r\n"
    "[Sessions]\r\nMaxOutboundSmtp=7\r\nMaxInboundPop=100\r\n";

class DomainPages : public ToolkitTest {
protected:
    void SetUp() override {
        ToolkitTest::SetUp();
        // A skip in the base SetUp only returns from that function, so it has to be asked for here
        // before anything else is prepared.
        if (IsSkipped()) return;
        app_ = dir_ + "app/";
        fs::create_directories(app_);
        // Lies beside app/, not inside it. The first test looks here for a helmsite.ini that must
        // not have been written; with the directory in place a stray write has somewhere to land.
        fs::create_directories(dir_ + "helmsite");
        Write("app/QUILLON.INI", kIni);
        setup_ = std::make_unique<qn::Setup>(app_, "Quillon v3.0.1", qn::SetupHooks{}, qn::Setup::Start::AccessOnly);
        // Both services read the fixture's members when they are called, not when they are set up,
        // so a step can change the session count or the bind answer in the middle of a run.
        services_.activeSessions = [this] { return sessions_; };
        // Binds nothing: it records the port list it was handed and returns bindAnswer_. An empty
        // answer stands for success, any other text is the message the Ports page shows.
        services_.bindPorts = [this](const std::vector<std::string>& previous) {
            binds_.push_back(previous);
            return bindAnswer_;
        };
    }
    std::string Ini(const char* section, const char* key) const {
        return plat::IniGetString(app_ + "QUILLON.INI", section, key, "<none>");
    }
    // Runs the nine pages in a sheet while the steps drive it; answers its result.
    int RunPages(const std::function<std::vector<Step>(ui::PropertySheet&)>& script) {
        // The sheet works on raw pointers, so the pages must outlive it. Holding them in the
        // fixture ensures that and also lets a step reach a page object, as the ports test does. A
        // second RunPages replaces them only after the earlier sheet is gone.
        pages_ = qn::MakeDomainPages(*setup_, services_);
        std::vector<ui::PropertyPage*> raw;
        for (auto& p : pages_) raw.push_back(p.get());
        auto sheet = ui::Tk().CreatePropertySheet("Primary Domain Configuration", raw, nullptr, true);
        // Neither of the results the tests expect (1 for OK, 0 for Cancel), so a sheet that never
        // returned from its modal run cannot pass for one that did.
        int result = -1;
        // The script is called before the sheet runs and only builds the list of steps. Their
        // bodies run later, inside RunModal, and may use the sheet through the reference because
        // it lives until this function returns.
        EXPECT_TRUE(Drive([&] { result = sheet->RunModal(); }, script(*sheet)));
        return result;
    }
    // A step that waits for a message box containing part and then presses button. Both are
    // captured by value, since the step runs long after this call has returned.
    static Step Answer(const std::string& part, int button) {
        return {[part] { return BoxShows(part); }, [button] { ui::Tk().AnswerMessageBox(button); }};
    }
    // Sets the text and then sends the change notice, as a user's typing would. The retry editor
    // test uses SetText alone, because there the values are looked at when OK is clicked.
    static void Type(ui::Dialog& page, int id, const std::string& text) {
        page.SetText(id, text);
        page.NotifyChanged(id);
    }

    // Ends in a slash, so file and directory names are appended to it directly.
    std::string app_;
    std::unique_ptr<qn::Setup> setup_;
    std::vector<std::unique_ptr<ui::PropertyPage>> pages_;
    qn::DomainPageServices services_;
    int sessions_ = 0;
    // What the next bind returns; a step sets it before the click that is meant to fail.
    std::string bindAnswer_;
    // One element per bind, each holding the ports that were in force before it, not the new ones.
    std::vector<std::vector<std::string>> binds_;
};

TEST_F(DomainPages, EveryPageLoadsItsKeysAndOkWritesTheChanges) {
    // Typed without a closing slash; the page is expected to store it with one, which the
    // comparison further down adds.
    const std::string logs = app_ + "LOGS2";
    int result = RunPages([&](ui::PropertySheet& s) -> std::vector<Step> {
        // The steps copy this helper instead of referring to it, because they run after the script
        // lambda has returned and its locals are gone. The same holds for the helpers in the other
        // scripts.
        auto page = [&s](int i) -> ui::Dialog& { return *s.Page(i); };
        return {
            Do([&, page] {
                ui::Dialog& p = page(kPrepost);
                EXPECT_EQ(p.Text(qn::kPreLocalProgram), "/bin/true --local");
                EXPECT_EQ(p.Text(qn::kPreLocalWait), "15");
                EXPECT_TRUE(p.Checked(qn::kPreLocalTerminate));
                Type(p, qn::kPreRemoteProgram, "/bin/echo remote");
                s.SelectPage(kDequeue);
                ui::Dialog& d = page(kDequeue);
                EXPECT_TRUE(d.Checked(qn::kDqSignal));
                EXPECT_EQ(d.Text(qn::kDqHost), "isp.test");
                EXPECT_EQ(d.Text(qn::kDqPort), "26");
                Type(d, qn::kDqHost, "isp2.test");
                s.SelectPage(kDirs);
                ui::Dialog& r = page(kDirs);
                EXPECT_EQ(r.Text(qn::kDirFirst + qn::kDirRaw), app_ + "RAWFILES/");
                Type(r, qn::kDirFirst + qn::kDirLogs, logs);
                s.SelectPage(kArchive);   // the new log directory is asked about
            }),
            Answer("The log file storage directory doesn't exist.", ui::IDYES),
            Do([&, page] {
                // Checked in a step of its own because the question about the missing directory
                // stands between SelectPage and the new page. The assertion ends this step early,
                // so the wrong page is not edited.
                ASSERT_EQ(s.CurrentPage(), kArchive);
                ui::Dialog& a = page(kArchive);
                EXPECT_TRUE(a.Checked(qn::kArcArchive));
                EXPECT_EQ(a.Text(qn::kArcRecipients), "arch@d.test");
                Type(a, qn::kArcRecipients, "a@d.test, b@d.test");
                s.SelectPage(kPorts);
                ui::Dialog& o = page(kPorts);
                EXPECT_EQ(o.Text(qn::kPortSmtpIn), "2525");
                // A port the console has no value for is shown as this text, and the same text
                // turns up in the list handed to bindPorts.
                EXPECT_EQ(o.Text(qn::kPortWeb), "N/A");
                Type(o, qn::kPortSmtpOut, "2626");   // not a listener: no bind question
                s.SelectPage(kDns);
                ui::Dialog& n = page(kDns);
                EXPECT_EQ(n.Text(qn::kDnsPrimary), "10.0.0.53");
                EXPECT_FALSE(n.Checked(qn::kDnsUseSystem));
                Type(n, qn::kDnsBackup, "10.0.0.54");
                s.SelectPage(kTimers);
                ui::Dialog& t = page(kTimers);
                EXPECT_EQ(t.Text(qn::kTmConnect), "45");
                EXPECT_EQ(t.Value(qn::kTmLatency), 7);
                EXPECT_EQ(t.Text(qn::kTmLatencyGroup), "Latency - 7 Milliseconds");
                Type(t, qn::kTmHops, "30");
                // The caption is refreshed by the change notice, so both calls are needed: 7
                // becomes 9 in the control first and in the group's title after the notice.
                t.SetValue(qn::kTmLatency, 9);
                t.NotifyChanged(qn::kTmLatency);
                EXPECT_EQ(t.Text(qn::kTmLatencyGroup), "Latency - 9 Milliseconds");
                s.SelectPage(kThreads);
                ui::Dialog& h = page(kThreads);
                EXPECT_EQ(h.Text(qn::kThOutSmtp), "7");
                Type(h, qn::kThInPop, "50");
                s.SelectPage(kUnknown);
                ui::Dialog& u = page(kUnknown);
                EXPECT_TRUE(u.Checked(qn::kUuForward));
                EXPECT_EQ(u.Text(qn::kUuHost), "relay.test");
                Type(u, qn::kUuAddress, "postmaster@d.test");
                s.Click(ui::IDOK);
            }),
        };
    });
    EXPECT_EQ(result, 1);
    // SmtpOut was the only port changed and nothing listens on it, so OK must not have led to a
    // bind.
    EXPECT_TRUE(binds_.empty());
    struct Key {
        const char *section, *key, *value;
    };
    // Needs a name of its own: Key holds plain pointers, and c_str() of a temporary would dangle
    // while the loop runs.
    const std::string logValue = logs + "/";
    // Mixes keys that were changed with keys that were only loaded, such as LocalWait 15, SmtpIn
    // 2525 and Connect 45, so a save that disturbs its neighbours fails as well.
    for (const Key& k : {Key{"Prepost", "RemoteProcess", "/bin/echo remote"}, Key{"Prepost", "LocalWait", "15"},
                         Key{"Prepost", "LocalForceTerminate", "Yes"}, Key{"Dequeue", "Host", "isp2.test"},
                         Key{"Dequeue", "EnableDequeue", "Yes"}, Key{"Directories", "LogFiles", logValue.c_str()},
                         Key{"Special", "ArchiveRecipient", "a@d.test, b@d.test"}, Key{"Ports", "SmtpOut", "2626"},
                         Key{"Ports", "SmtpIn", "2525"}, Key{"Domain", "BackupDnsServer", "10.0.0.54"},
                         Key{"Domain", "UseInternalDnsServer", "No"}, Key{"Domain", "MaxMessageHops", "30"},
                         Key{"Timeouts", "Latency", "9"}, Key{"Timeouts", "Connect", "45"},
                         Key{"Sessions", "MaxInboundPop", "50"}, Key{"Domain", "UuAddress", "postmaster@d.test"},
                         Key{"Domain", "UuEnableAdvanced", "Yes"}}) {
        EXPECT_EQ(Ini(k.section, k.key), k.value) << k.section << " " << k.key;
    }
    // The Yes to the question about the missing log directory has to create it, not just accept
    // the path.
    EXPECT_TRUE(fs::is_directory(logs));
    // The web configuration server's port was not changed: nothing is written beside the application directory.
    EXPECT_EQ(plat::IniGetString(dir_ + "helmsite/helmsite.ini", "WebServer", "Port", "<none>"), "<none>");
}

TEST_F(DomainPages, CancelWritesNothingAndAnUnopenedPageKeepsItsValues) {
    // Both zeros are put in behind the pages' back. They are values an editor would correct, so
    // they show whether a page that was not opened rewrites its keys.
    Write("app/QUILLON.INI", std::string(kIni) + "[Retry]\r\nRetryInterval=0\r\n");
    plat::IniWriteString(app_ + "QUILLON.INI", "Timeouts", "Protocol", "0");
    // Taken after both writes and compared as a whole, so that a change to any key, or to the
    // layout of the file, is noticed after Cancel.
    const std::string before = Read("app/QUILLON.INI");
    EXPECT_EQ(RunPages([](ui::PropertySheet& s) -> std::vector<Step> {
                  return {Do([&s] {
                              Type(*s.Page(kPrepost), qn::kPreLocalProgram, "/bin/false");
                              s.Click(ui::IDCANCEL);
                          })};
              }),
              0);
    EXPECT_EQ(Read("app/QUILLON.INI"), before);
    // OK on the first page: the Timers page was never shown, its 0 stays.
    EXPECT_EQ(RunPages([](ui::PropertySheet& s) -> std::vector<Step> { return {Do([&s] { s.Click(ui::IDOK); })}; }), 1);
    // Correction belongs to a page that has been shown. In the next test the opened Timers page
    // turns a bad Protocol into 30; here OK must leave the stored 0 alone.
    EXPECT_EQ(Ini("Timeouts", "Protocol"), "0");
}

TEST_F(DomainPages, TimersAndThreadsCorrectWhatTheyCannotUse) {
    // One field with a value its page cannot use, or can just about use. The shown text is
    // compared twice: in the control after the page was left, and in the INI after OK.
    struct Case {
        Page page;
        int id;
        const char *typed, *shown, *section, *key;
    };
    // Timer fields fall back to a default for zero, negative or non-numeric text: "abc" for Dns
    // gives 10. Counts are pulled to the nearest limit instead: 250 hops become 100, 200 outbound
    // POP sessions 100, and 5 inbound ones 10. The rows with 500 and with 0 per thread are there
    // to show that these values pass unchanged.
    const Case cases[] = {
        {kTimers, qn::kTmConnect, "0", "30", "Timeouts", "Connect"},
        {kTimers, qn::kTmProtocol, "-5", "30", "Timeouts", "Protocol"},
        {kTimers, qn::kTmDns, "abc", "10", "Timeouts", "Dns"},
        {kTimers, qn::kTmImap, "0", "20", "Timeouts", "IMAP"},
        {kTimers, qn::kTmHops, "250", "100", "Domain", "MaxMessageHops"},
        {kThreads, qn::kThOutSmtp, "0", "1", "Sessions", "MaxOutboundSmtp"},
        {kThreads, qn::kThInSmtp, "500", "500", "Sessions", "MaxInboundSmtp"},
        {kThreads, qn::kThOutPop, "200", "100", "Sessions", "MaxOutboundPop"},
        {kThreads, qn::kThInPop, "5", "10", "Sessions", "MaxInboundPop"},
        {kThreads, qn::kThPerThread, "0", "0", "Sessions", "MaxSentPerThread"},
    };
    EXPECT_EQ(RunPages([&](ui::PropertySheet& s) -> std::vector<Step> {
                  return {Do([&] {
                      // Both pages are opened before anything is typed, since an unopened page is
                      // not corrected.
                      s.SelectPage(kTimers);
                      s.SelectPage(kThreads);
                      for (const Case& c : cases) Type(*s.Page(c.page), c.id, c.typed);
                      s.SelectPage(kTimers);   // leaving Threads corrects it
                      s.SelectPage(kThreads);  // and leaving Timers corrects that
                      // Looked at before OK, so the correction is proved to come from leaving the
                      // page and to be visible to the user, not merely applied while saving.
                      for (const Case& c : cases) EXPECT_EQ(s.Page(c.page)->Text(c.id), c.shown) << c.key;
                      s.Click(ui::IDOK);
                  })};
              }),
              1);
    for (const Case& c : cases) EXPECT_EQ(Ini(c.section, c.key), c.shown) << c.key;
}

TEST_F(DomainPages, PrepostAndDequeueCorrectOnlyWhatIsSaved) {
    EXPECT_EQ(RunPages([&](ui::PropertySheet& s) -> std::vector<Step> {
                  return {Do([&] {
                      ui::Dialog& p = *s.Page(kPrepost);
                      // An empty wait is saved as 0, and a forced end makes no sense without a
                      // wait: LocalForceTerminate, which the INI has as Yes, must come out as No.
                      // The remote side gets 15 with the box checked and so keeps its Yes.
                      Type(p, qn::kPreLocalWait, "");
                      Type(p, qn::kPreRemoteWait, "15");
                      p.SetChecked(qn::kPreRemoteTerminate, true);
                      s.SelectPage(kDequeue);
                      EXPECT_EQ(p.Text(qn::kPreLocalWait), "");   // the field keeps what was typed
                      ui::Dialog& d = *s.Page(kDequeue);
                      Type(d, qn::kDqHost, "");
                      s.Click(ui::IDOK);
                      // The page still exists after OK because the fixture owns it. Its box stays
                      // checked although the key is saved as No: an empty host switches dequeuing
                      // off in the file, not on the screen.
                      EXPECT_TRUE(d.Checked(qn::kDqSignal));
                  })};
              }),
              1);
    EXPECT_EQ(Ini("Prepost", "LocalWait"), "0");
    EXPECT_EQ(Ini("Prepost", "LocalForceTerminate"), "No");
    EXPECT_EQ(Ini("Prepost", "RemoteWait"), "15");
    EXPECT_EQ(Ini("Prepost", "RemoteForceTerminate"), "Yes");
    EXPECT_EQ(Ini("Dequeue", "EnableDequeue"), "No");
    EXPECT_EQ(Ini("Dequeue", "Host"), "");
}

TEST_F(DomainPages, DirectoriesFillDefaultsAndRefuseWhatTheServerCannotUse) {
    const std::string bad = app_ + "BAD2";
    const std::string blocked = app_ + "QUILLON.INI/sub";   // under a file: cannot be made
    EXPECT_EQ(RunPages([&](ui::PropertySheet& s) -> std::vector<Step> {
                  // Fetches the Directories page anew for each use; leave tries to move on to
                  // Archive, which is what sets off the page's checks.
                  auto dirs = [&s]() -> ui::Dialog& { return *s.Page(kDirs); };
                  auto leave = [&s] { s.SelectPage(kArchive); };
                  return {
                      Do([&, dirs, leave] {
                          s.SelectPage(kDirs);
                          // The last component has a dot, so the page takes it for a file name and
                          // refuses before it asks whether the directory exists.
                          Type(dirs(), qn::kDirFirst + qn::kDirLogs, app_ + "server.log");
                          leave();
                      }),
                      Answer("Please do not specify a filename when providing the log file path.", ui::IDOK),
                      Do([&, dirs, leave] {
                          EXPECT_EQ(s.CurrentPage(), kDirs);
                          Type(dirs(), qn::kDirFirst + qn::kDirLogs, "");   // back to its default
                          // A relative path is refused. The emptied log field beside it causes no
                          // complaint, because it falls back to its default, which the INI check
                          // at the end confirms as LOGS/.
                          Type(dirs(), qn::kDirFirst + qn::kDirRaw, "RAWFILES/");
                          leave();
                      }),
                      Answer("This must be a full path", ui::IDOK),
                      Do([&, dirs, leave] {
                          EXPECT_EQ(s.CurrentPage(), kDirs);
                          Type(dirs(), qn::kDirFirst + qn::kDirRaw, app_ + "RAWFILES");
                          Type(dirs(), qn::kDirFirst + qn::kDirBad, bad);
                          // Two missing directories in one go: one can be created but is declined,
                          // the other cannot be created at all. The questions come one after the
                          // other, so the Answer steps must keep this order.
                          Type(dirs(), qn::kDirFirst + qn::kDirArchives, blocked);
                          leave();
                      }),
                      // A missing directory answered No is kept as typed.
                      Answer("The bad message storage directory doesn't exist.", ui::IDNO),
                      Answer("The digest archive directory doesn't exist.", ui::IDYES),
                      Answer("Directory couldn't be created!", ui::IDYES),
                      Do([&, dirs, leave] {
                          // Yes to the failed creation returns to the page. Leaving again repeats
                          // all the questions, as the earlier No was not remembered; this time No
                          // to the failure lets the page go.
                          EXPECT_EQ(s.CurrentPage(), kDirs);
                          leave();
                      }),
                      Answer("The bad message storage directory doesn't exist.", ui::IDNO),
                      Answer("The digest archive directory doesn't exist.", ui::IDYES),
                      Answer("Directory couldn't be created!", ui::IDNO),   // go on
                      Do([&, dirs, leave] {
                          EXPECT_EQ(s.CurrentPage(), kArchive);
                          // No answer step follows, so OK from the Archive page must not bring the
                          // directory questions up again.
                          s.Click(ui::IDOK);
                      }),
                  };
              }),
              1);
    EXPECT_EQ(Ini("Directories", "Raw"), app_ + "RAWFILES/");
    // Declining the creation affects the disk only: the path is still saved, with its closing
    // slash added.
    EXPECT_EQ(Ini("Directories", "BadMessages"), bad + "/");
    EXPECT_EQ(Ini("Directories", "LogFiles"), app_ + "LOGS/");
    EXPECT_FALSE(fs::exists(bad));
}

// Only the log path's last component can name a file: a dot in a folder
// above it is no reason to refuse the page.
TEST_F(DomainPages, DirectoriesTakeALogFolderBelowAFolderWithADot) {
    // Created beforehand so that no question about a missing directory gets in the way. It already
    // ends in a slash, and the stored value must equal it exactly, without a second one.
    const std::string logs = app_ + "mail.d/LOGS/";
    fs::create_directories(logs);
    EXPECT_EQ(RunPages([&](ui::PropertySheet& s) -> std::vector<Step> {
                  return {Do([&] {
                              s.SelectPage(kDirs);
                              Type(*s.Page(kDirs), qn::kDirFirst + qn::kDirLogs, logs);
                              s.SelectPage(kArchive);
                              EXPECT_EQ(s.CurrentPage(), kArchive);
                              s.Click(ui::IDOK);
                          })};
              }),
              1);
    EXPECT_EQ(Ini("Directories", "LogFiles"), logs);
}

TEST_F(DomainPages, DirectoriesRefuseADirectoryTheServerCannotWrite) {
    // Nobody, root included, makes files in /proc.
    const std::string locked = "/proc/";
    EXPECT_EQ(RunPages([&](ui::PropertySheet& s) -> std::vector<Step> {
                  return {Do([&] {
                              s.SelectPage(kDirs);
                              // The directory exists, so the missing-directory question does not
                              // arise and the write check alone decides.
                              Type(*s.Page(kDirs), qn::kDirFirst + qn::kDirLocalQ, locked);
                              s.SelectPage(kArchive);
                          }),
                          Answer("The server cannot write into this directory.", ui::IDOK),
                          Do([&] {
                              EXPECT_EQ(s.CurrentPage(), kDirs);
                              // The next answer looks for the field's label where the one before
                              // looked for the reason, so together they check that the message
                              // names both.
                              s.Click(ui::IDOK);   // refused again: the sheet stays
                          }),
                          Answer("RFC-822 Compliant Local Message Queue (Local Mail Only):", ui::IDOK),
                          Do([&] { s.Click(ui::IDCANCEL); })};
              }),
              0);
    EXPECT_NE(Ini("Directories", "LocalQ"), locked);
}

TEST_F(DomainPages, PortsRefuseUnusablePortsAndAskBeforeBinding) {
    EXPECT_EQ(RunPages([&](ui::PropertySheet& s) -> std::vector<Step> {
                  // Leaving for the DNS page runs the port checks first and the bind question
                  // last; a refused value never gets as far as the question.
                  auto ports = [&s]() -> ui::Dialog& { return *s.Page(kPorts); };
                  auto leave = [&s] { s.SelectPage(kDns); };
                  return {
                      Do([&, ports, leave] {
                          s.SelectPage(kPorts);
                          leave();   // nothing typed: no question
                          EXPECT_EQ(s.CurrentPage(), kDns);
                          s.SelectPage(kPorts);
                          // Beyond 65535, the highest TCP port.
                          Type(ports(), qn::kPortPopIn, "70000");
                          leave();
                      }),
                      Answer("Listen For Inbound POP Events On This TCP Port: \"70000\" is not a port number",
                             ui::IDOK),
                      Do([&, ports, leave] {
                          // A valid number, but the INI already has SmtpIn on 2525, so two
                          // listeners would collide.
                          Type(ports(), qn::kPortPopIn, "2525");
                          leave();
                      }),
                      Answer("port 2525 is already used by \"Listen For Inbound SMTP Events", ui::IDOK),
                      Do([&, ports, leave] {
                          // Back to the stored port, so the bad DNS port is the only thing left to
                          // complain about.
                          Type(ports(), qn::kPortPopIn, "1110");
                          Type(ports(), qn::kPortDns, "x53");
                          leave();
                      }),
                      Answer("Query DNS Servers Using This UDP Port: \"x53\"", ui::IDOK),
                      Do([&, ports, leave] {
                          Type(ports(), qn::kPortDns, "");   // its default comes back
                          // POP in is a listener, unlike the outbound port of the first test, so
                          // this change does raise the bind question.
                          Type(ports(), qn::kPortPopIn, "2110");
                          leave();
                      }),
                      Answer("Would you like to bind to these new port values now?", ui::IDNO),
                      Do([&, ports, leave] {
                          EXPECT_EQ(ports().Text(qn::kPortDns), "53");
                          // No lets the page go without binding. The new port stays pending, so
                          // the next attempt to leave asks once more.
                          EXPECT_TRUE(binds_.empty());
                          s.SelectPage(kPorts);
                          leave();   // asked again
                      }),
                      Answer("Would you like to bind to these new port values now?", ui::IDYES),
                      Do([&, ports, leave] {
                          ASSERT_EQ(binds_.size(), 1u);
                          // The ports before the change, in the order SMTP, POP, IMAP, QNconfig
                          // and web: POP is 1110 here although 2110 was typed.
                          EXPECT_EQ(binds_[0], (std::vector<std::string>{"2525", "1110", "1143", "3002", "N/A"}));
                          EXPECT_EQ(Ini("Ports", "PopIn"), "2110");   // stored by the bind itself
                          // A session is open: asked first; No binds nothing.
                          sessions_ = 1;
                          s.SelectPage(kPorts);
                          ports().Click(qn::kPortBindNow);
                      }),
                      Answer("There are active sessions in progress!", ui::IDNO),
                      Do([&, ports, leave] {
                          EXPECT_EQ(binds_.size(), 1u);
                          sessions_ = 0;
                          // A port the server could not open: the page shows what stayed.
                          bindAnswer_ =
                              "The SMTP server could not listen on port 2600; it keeps listening on port 2525.";
                          Type(ports(), qn::kPortSmtpIn, "2600");
                          ports().Click(qn::kPortBindNow);
                      }),
                      Answer("it keeps listening on port 2525", ui::IDOK),
                      Do([&, ports, leave] {
                          // The failed attempt counts too: the service was called and answered
                          // with its message.
                          EXPECT_EQ(binds_.size(), 2u);
                          ports().Click(qn::kPortDefaults);
                          EXPECT_EQ(ports().Text(qn::kPortSmtpIn), "25");
                          EXPECT_EQ(ports().Text(qn::kPortWeb), "3001");
                          // Defaults only fills the fields. The ports now differ from the bound
                          // ones, yet Cancel must close the sheet without a bind question, for
                          // which there is no answer step.
                          EXPECT_TRUE(dynamic_cast<qn::PortSettings*>(pages_[kPorts].get())->PortsChanged());
                          s.Click(ui::IDCANCEL);
                      }),
                  };
              }),
              0);   // Cancel: the binds stored their ports themselves
    // Cancel does not take back a bind that was already carried out: 2110 was stored when the
    // question was answered with Yes.
    EXPECT_EQ(Ini("Ports", "PopIn"), "2110");
}

TEST_F(DomainPages, DnsArchivalAndUnknownMailRefuseWhatCannotWork) {
    EXPECT_EQ(RunPages([&](ui::PropertySheet& s) -> std::vector<Step> {
                  auto pg = [&s](int i) -> ui::Dialog& { return *s.Page(i); };
                  return {
                      Do([&, pg] {
                          s.SelectPage(kDns);
                          // The INI has UseInternalDnsServer=No, so the page depends on this field
                          // and cannot accept it empty.
                          Type(pg(kDns), qn::kDnsPrimary, "");
                          s.SelectPage(kTimers);
                      }),
                      Answer("You must specify the IP address of your DNS server.", ui::IDOK),
                      Do([&, pg] {
                          Type(pg(kDns), qn::kDnsPrimary, "dns.isp.test");
                          s.SelectPage(kTimers);
                      }),
                      Answer("DNS server values must be IP addresses", ui::IDOK),
                      Do([&, pg] {
                          Type(pg(kDns), qn::kDnsPrimary, "127.0.0.1");
                          // The primary is valid now, so the refusal must come from the backup:
                          // its last part, 256, is one above what an IPv4 octet can hold.
                          Type(pg(kDns), qn::kDnsBackup, "1.2.3.256");
                          s.SelectPage(kTimers);
                      }),
                      Answer("DNS server values must be IP addresses", ui::IDOK),
                      Do([&, pg] {
                          ui::Dialog& d = pg(kDns);
                          // Unlike the primary server, the backup may be left empty.
                          Type(d, qn::kDnsBackup, "");
                          d.Click(qn::kDnsUseMx);   // off: the three MX options grey
                          EXPECT_FALSE(d.Enabled(qn::kDnsNextMx));
                          EXPECT_FALSE(d.Enabled(qn::kDnsUseMxA));
                          s.SelectPage(kArchive);
                          Type(pg(kArchive), qn::kArcRecipients, "");
                          s.SelectPage(kUnknown);
                      }),
                      Answer("You must specify an email address to send the archival copy to.", ui::IDOK),
                      Do([&, pg] {
                          pg(kArchive).Click(qn::kArcArchive);   // off: an empty field is fine
                          EXPECT_FALSE(pg(kArchive).Enabled(qn::kArcRecipients));
                          s.SelectPage(kUnknown);
                          // Differs from the INI's d.test only in case; host names compare without
                          // regard to case, so this would send the mail round in a loop.
                          Type(pg(kUnknown), qn::kUuHost, "D.Test");
                          s.SelectPage(kPorts);
                      }),
                      Answer("You can't forward unknown user mail back to this server.", ui::IDOK),
                      Do([&, pg] {
                          // An empty host is not refused like the loop above. The page clears the
                          // forwarding box itself, and UuEnableAdvanced is saved as No.
                          Type(pg(kUnknown), qn::kUuHost, "");
                          s.SelectPage(kPorts);   // forwarding without a host is switched off
                          EXPECT_FALSE(pg(kUnknown).Checked(qn::kUuForward));
                          s.Click(ui::IDOK);
                      }),
                  };
              }),
              1);
    EXPECT_EQ(Ini("Domain", "DnsServer"), "127.0.0.1");
    EXPECT_EQ(Ini("Domain", "UseMXRecords"), "No");
    EXPECT_EQ(Ini("Domain", "UseMXARecords"), "Yes");   // greyed, still saved
    EXPECT_EQ(Ini("Special", "KeepArchiveCopy"), "No");
    EXPECT_EQ(Ini("Domain", "UuEnableAdvanced"), "No");
}

TEST_F(DomainPages, RetryEditorCorrectsNumbersAndRestartsTheCountdownOnlyOnAChange) {
    std::vector<int> restarts;
    // Builds a new editor per run over the same Setup, so each run starts from what the one before
    // saved. The last constructor argument records the restarts in minutes, and restarts collects
    // them across all the runs.
    auto run = [&](std::function<std::vector<Step>(ui::Dialog&)> script) {
        qn::RetryEditor editor(*setup_, nullptr, [&](int minutes) { restarts.push_back(minutes); });
        bool finished = false;
        int result = RunModal(editor, script(editor.Dialog()), finished);
        EXPECT_TRUE(finished);
        return result;
    };
    // Unchanged interval: saved, the countdown stays.
    EXPECT_EQ(run([](ui::Dialog& d) -> std::vector<Step> {
                  return {Do([&d] {
                      EXPECT_EQ(d.Text(qn::kRetryInterval), "240");
                      EXPECT_FALSE(d.Enabled(qn::kRetryUnlessAutomatic));
                      d.Click(qn::kRetryInformPostmaster);
                      EXPECT_TRUE(d.Enabled(qn::kRetryUnlessAutomatic));
                      // Zero days cannot be used; the saved value is the default, 5. The interval
                      // is left at 240 in this run, so no restart may be reported.
                      d.SetText(qn::kRetryDays, "0");
                      d.Click(ui::IDOK);
                  })};
              }),
              1);
    EXPECT_TRUE(restarts.empty());
    EXPECT_EQ(Ini("Retry", "DaysToRetry"), "5");
    EXPECT_EQ(Ini("Retry", "InformPostmaster"), "Yes");
    // An empty interval shows its default before closing; 30 restarts the countdown.
    EXPECT_EQ(run([](ui::Dialog& d) -> std::vector<Step> {
                  return {Do([&d] {
                      d.SetText(qn::kRetryInterval, "");
                      d.SetText(qn::kRetryMinutesToQueue, "abc");
                      d.Click(ui::IDOK);
                      // Read after OK while the editor object is still alive. The emptied interval
                      // returns to 240, which is what was stored, so this counts as no change.
                      EXPECT_EQ(d.Text(qn::kRetryInterval), "240");
                  })};
              }),
              1);
    EXPECT_TRUE(restarts.empty());
    EXPECT_EQ(Ini("Retry", "MinutesToQueue"), "60");
    EXPECT_EQ(run([](ui::Dialog& d) -> std::vector<Step> {
                  return {Do([&d] {
                      d.SetText(qn::kRetryInterval, "30");
                      d.Click(qn::kRetryInformPostmaster);   // off: greyed, still saved
                      d.Click(ui::IDOK);
                  })};
              }),
              1);
    // Holds a single element although OK was clicked three times: only the step from 240 to 30
    // changed the interval.
    EXPECT_EQ(restarts, std::vector<int>{30});
    EXPECT_EQ(Ini("Retry", "RetryInterval"), "30");
    EXPECT_EQ(Ini("Retry", "InformPostmaster"), "No");
    EXPECT_EQ(Ini("Retry", "UnlessFromQuillon"), "Yes");
    // Cancel asks: No keeps the dialog and its values, Yes writes nothing.
    EXPECT_EQ(run([](ui::Dialog& d) -> std::vector<Step> {
                  return {Do([&d] {
                              d.SetText(qn::kRetryInterval, "99");
                              d.Click(ui::IDCANCEL);
                          }),
                          Answer("Cancel editing the retry settings?", ui::IDNO),
                          Do([&d] {
                              EXPECT_EQ(d.Text(qn::kRetryInterval), "99");
                              // No kept the dialog open with 99 in the field. Cancelling again
                              // must ask again, and the Yes then leaves the stored 30 as it is.
                              d.Click(ui::IDCANCEL);
                          }),
                          Answer("Cancel editing the retry settings?", ui::IDYES)};
              }),
              0);
    EXPECT_EQ(Ini("Retry", "RetryInterval"), "30");
    // Expert mode: no question.
    setup_->SetExpertMode(true);
    EXPECT_EQ(run([](ui::Dialog& d) -> std::vector<Step> { return {Do([&d] { d.Click(ui::IDCANCEL); })}; }), 0);
}

// The ten pages of the domain sheet are one change: on a full disk OK
// writes none of them, says so and keeps the sheet open; with room again
// OK writes them all.
TEST_F(DomainPages, TheDomainSheetOnAFullDiskWritesNoneOfItsPages) {
    // The registration is global and the lambda captures this fixture, so it has to be cleared
    // before the test ends or a later test would call into a destroyed object.
    qn::RegisterDomainSheetPages([this](qn::EditorHost*, const qn::Setup& s) { return qn::MakeDomainPages(s, services_); });
    const std::string ini = app_ + "QUILLON.INI";
    const std::string before = plat::ReadFile(ini).value_or("");
    bool full = true;
    // Makes the atomic replace fail for the INI alone, for as long as full is true. It refers to a
    // local variable, so the fault is removed below before that variable goes away.
    plat::SetReplaceFault([&full, ini](const std::string& p) { return full && p == ini; });
    // RunDomainSheet creates its sheet itself, so the steps find it as the active modal window.
    // The result is null before the sheet is up or when some other kind of window is on top.
    auto sheet = [] { return dynamic_cast<ui::PropertySheet*>(ui::Tk().ActiveModal()); };
    // The domain's own page comes first: the others follow it.
    std::vector<Step> steps = {
        Wait([sheet] { return sheet() != nullptr; }),
        Do([sheet] {
            sheet()->SelectPage(1 + kDequeue);
            // Two different pages are changed, so a save that writes one and fails on the other
            // would show up in the comparison.
            Type(*sheet()->Page(1 + kDequeue), qn::kDqHost, "isp2.test");
            sheet()->SelectPage(1 + kDns);
            Type(*sheet()->Page(1 + kDns), qn::kDnsBackup, "10.0.0.54");
            sheet()->Click(ui::IDOK);
        }),
        Answer("The settings could not be saved", ui::IDOK),
        Do([&, sheet] {
            ASSERT_NE(sheet(), nullptr);   // still open
            EXPECT_EQ(plat::ReadFile(ini).value_or(""), before);
            full = false;
            // Nothing is typed again: the failed OK must have left both changes pending in their
            // pages.
            sheet()->Click(ui::IDOK);
        }),
    };
    int result = -1;
    EXPECT_TRUE(Drive(
        [&] { result = qn::RunDomainSheet(nullptr, *setup_, "Primary Domain Configuration", nullptr, {}); },
        std::move(steps)));
    plat::SetReplaceFault(nullptr);
    qn::RegisterDomainSheetPages({});
    EXPECT_EQ(result, 1);
    EXPECT_EQ(Ini("Dequeue", "Host"), "isp2.test");
    EXPECT_EQ(Ini("Domain", "BackupDnsServer"), "10.0.0.54");
}

TEST_F(DomainPages, Screenshots) {
    QN_PICTURES_ONLY();
    const Album album("domain-sheet");
    qn::RegisterDomainSheetPages([this](qn::EditorHost*, const qn::Setup& s) { return qn::MakeDomainPages(s, services_); });
    auto sheet = [] { return dynamic_cast<ui::PropertySheet*>(ui::Tk().ActiveModal()); };
    std::vector<Step> steps = {Wait([sheet] { return sheet() != nullptr; })};
    // One name per page in sheet order: the domain's own page first, then the nine from kPrepost
    // to kUnknown.
    AddSteps(steps, SheetPageShots(album, sheet,
                                   {"1-domain-isp.png", "2-pre-processing.png", "3-dequeue.png", "4-directories.png",
                                    "5-archival.png", "6-ports.png", "7-dns.png", "8-timers.png", "9-threads.png",
                                    "10-unknown-local-mail.png"}));
    // Closes the sheet, without which the modal run inside Drive would not return.
    steps.push_back(Do([sheet] { sheet()->Click(ui::IDCANCEL); }));
    EXPECT_TRUE(Drive([&] { qn::RunDomainSheet(nullptr, *setup_, "Primary Domain Configuration", nullptr, {}); },
                      std::move(steps)));
    qn::RegisterDomainSheetPages({});
    ShootNew<qn::RetryEditor>(album, "retry-editor.png", *setup_, nullptr, std::function<void(int)>{});
}

}  // namespace
