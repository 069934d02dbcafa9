// QNStats' windows offscreen: on an application directory the real server
// filled (run by tests/e2e/qnstats_e2e.py, which names it in QN_STATS_APP),
// and on small fixtures for the text view, the queue page's delete, the batch
// mode and the screenshots.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "admintools/qnstats_core/config_report.h"
#include "admintools/qnstats_core/log_parser.h"
#include "admintools/qnstats_win/qnstats_window.h"
#include "foundation/codecs.h"
#include "foundation/queue_names.h"
#include "platform/process.h"
#include "platform/ui/tests/toolkit_fixture.h"

namespace {

namespace ui = plat::ui;
using namespace ui::script;
using namespace qn::stats;

// The page must already be created and the id must name a list view on it, since neither pointer
// is checked before use.
ui::ListView& ListOf(ui::Dialog* page, int id) { return *page->ListViewOf(id); }

// Compares the whole cell text and returns the first match from the top, or -1 when no row has it.
// Callers use the -1 to check that a file is not listed.
int RowWith(ui::ListView& v, int column, const std::string& text) {
    for (int r = 0; r < v.RowCount(); ++r)
        if (v.Cell(r, column) == text) return r;
    return -1;
}

// Null while nothing is modal, and also when the active modal window is not a ui::Dialog. The
// waits below therefore test the pointer before they read the caption, because they begin polling
// before the dialog is up.
ui::Dialog* ModalDialog() { return dynamic_cast<ui::Dialog*>(ui::Tk().ActiveModal()); }

// A few lines of JSON the e2e script hands over: "key": number or "text",
// and "accounts": {"name": count, ...}.
std::map<std::string, std::string> Flat(const std::string& json) {
    // Nested objects are flattened into the one map: {"remote": 3, "accounts": {"bob": 2}} gives
    // remote=3 and bob=2, and "accounts" itself gets no entry. Account names therefore must not
    // collide with the outer keys, as the later value would replace the earlier one.
    std::map<std::string, std::string> out;
    std::size_t at = 0;
    while ((at = json.find('"', at)) != std::string::npos) {
        // At the top of each turn the scan stands on the opening quote of a key, so every branch
        // below must leave it past the value it has handled.
        std::size_t end = json.find('"', at + 1);
        std::string key = json.substr(at + 1, end - at - 1);
        std::size_t colon = json.find_first_not_of(" ", end + 1);
        // A quoted text with no colon after it is not a key; the scan goes on behind its closing
        // quote.
        if (colon == std::string::npos || json[colon] != ':') {
            at = end + 1;
            continue;
        }
        std::size_t v = json.find_first_not_of(" ", colon + 1);
        if (json[v] == '"') {
            // The value ends at the next quote. Escapes are not understood, so a text value must
            // not contain \".
            std::size_t ve = json.find('"', v + 1);
            out[key] = json.substr(v + 1, ve - v - 1);
            at = ve + 1;
        } else if (json[v] == '{') {
            // Only the brace is stepped over, so the next turn finds the first key inside the
            // object.
            at = v + 1;
        } else {
            // A bare value runs up to the comma or closing brace and is stored as text, for
            // example "2" from "bob": 2}. Callers convert it with std::stoi or compare it with a
            // cell as it is.
            std::size_t ve = json.find_first_of(",}", v);
            out[key] = json.substr(v, ve - v);
            at = ve;
        }
    }
    return out;
}

// One USERLIST.DAT record (235 characters and a line end).
std::string UserRecord(const std::string& domain, const std::string& mailbox, const std::string& name,
                       const std::string& dir) {
    // Fields are written over a line of blanks, so the unused columns stay padded and the length
    // stays 235. Nothing is clipped: the folder at 105 has 90 columns before the password at 195
    // would overwrite its end.
    std::string r(235, ' ');
    auto put = [&](std::size_t at, const std::string& v) { r.replace(at, v.size(), v); };
    put(0, domain);
    put(45, mailbox);
    put(75, name);
    put(105, dir);
    put(195, "pw");
    put(216, "N");
    put(225, "0");
    put(229, "0");
    return r + "\r\n";
}

// Base for the tests on small fixtures. File names are appended straight to dir_, while Write and
// Read take names relative to it.
class QNStatsGui : public ToolkitTest {
protected:
    // The window settings go into the same test directory, which lets a test read QNSTATS.INI back
    // after the sheet has closed.
    StatsPaths Paths() { return PathsFor(dir_, dir_ + "QNSTATS.INI"); }
    // Sets up a remote queue with two free messages, one of them with a route file, and one locked
    // message. The queue page is expected to show three rows for it: two .msg files and one .rte.
    void Fixture() {
        Write("QUILLON.INI", "[Directories]\r\nRemoteQ=" + dir_ + "REMOTEQ/\r\nLocalQ=" + dir_ +
                                 "LOCALQ/\r\nBadMessages=" + dir_ + "BADMSGS/\r\nLogFiles=" + dir_ +
                                 "LOGS/\r\n[Domain]\r\nDomainName=d.test\r\n[Templates]\r\nPopPassword=Hidden1\r\n");
        // No fixture file is written into these two folders, yet the INI file names them, so they
        // are created here.
        std::filesystem::create_directories(dir_ + "LOCALQ");
        std::filesystem::create_directories(dir_ + "BADMSGS");
        Write("REMOTEQ/qn50000000001.msg", "From: Ann <ann@d.test>\r\nTo: \"Far, Away\" <far@x.test>, two@y.test\r\n"
                                           "Subject: First\r\n\r\nbody\r\n");
        Write("REMOTEQ/qn50000000001.rte", "[RemoteRcpts]\r\nRcpt0=far@x.test\r\n");
        Write("REMOTEQ/qn50000000002.msg", "From: ann@d.test\r\nTo: b@y.test\r\nSubject: Second\r\n\r\nbody\r\n");
        Write("REMOTEQ/qn50000000003.msg", "From: ann@d.test\r\nTo: c@y.test\r\nSubject: Held\r\n\r\nbody\r\n");
        // The lock file shares the third message's base name; that is what must keep the message
        // out of the list.
        Write("REMOTEQ/qn50000000003.lck", "Locked");
        Write("USERLIST.DAT", "");
        // All the lines carry the same [5:1] tag and form one inbound session. Its first and last
        // times, 00:19:20 and 00:19:21, come back as the start and end dates in the batch summary.
        Write("LOGS/QUILLON.LOG",
              "Wed 2026-12-16 00:19:20: [5:1] Accepting SMTP connection from [127.0.0.1]\r\n"
              "Wed 2026-12-16 00:19:20: [5:1] ehlo client.test\r\n"
              "Wed 2026-12-16 00:19:20: [5:1] mail FROM:<sender@remote.test> size=98\r\n"
              "Wed 2026-12-16 00:19:20: [5:1] rcpt TO:<alice@d.test>\r\n"
              "Wed 2026-12-16 00:19:20: [5:1] QUIT\r\n"
              "Wed 2026-12-16 00:19:21: [5:1] SMTP session successful, 107 bytes transferred.\r\n"
              "Wed 2026-12-16 00:19:21: ----------\r\n");
    }
};

TEST_F(QNStatsGui, TextViewShowsALongTextWholeWithItsEndInView) {
    std::string text;
    while (text.size() < 60000) text += "line " + std::to_string(text.size()) + "\r\n";
    text += "THE END";
    std::string shown;
    // ShowTextView stays in its modal dialog until a step ends it, so the steps have to act on the
    // dialog while the call is still running.
    Drive([&] { ShowTextView(nullptr, "Log Viewer - x", text); },
          {Wait([] { return ModalDialog() && ModalDialog()->Caption() == "Log Viewer - x"; }),
           Do([&] {
               // The text is taken before EndModal, as the dialog can no longer be asked
               // afterwards. The two resizes have no check of their own; the view only has to get
               // through them.
               shown = ModalDialog()->Text(kIdTextView);
               ModalDialog()->Resize(300, 200);
               ModalDialog()->Resize(900, 700);
               ModalDialog()->EndModal(ui::IDOK);
           })});
    // The box gives its line ends back as LF.
    std::erase(text, '\r');
    // Both sides lose their CR, so the comparison is about the content and the LF line breaks
    // only.
    std::erase(shown, '\r');
    EXPECT_EQ(shown, text);
}

// The picker sorts the folders after the queues; a double click chooses the
// line it lands on and closes as OK does.
TEST_F(QNStatsGui, DoubleClickInTheQueuePickerChoosesThatLine) {
    // A start value the picker cannot return here, so a result that was never assigned is not
    // mistaken for a choice.
    std::string chosen = "unset";
    // The folders are handed over unsorted. The lines become 0 Remote Queue, 1 Local Queue, 2 amy,
    // 3 zed.
    Drive([&] { chosen = PickQueue(nullptr, "Move Message(s)", {"Remote Queue", "Local Queue"}, {"zed", "amy"}); },
          {Wait([] { return ModalDialog() && ModalDialog()->Caption() == "Move Message(s)"; }),
           Do([] {
               ui::ListBox* box = ModalDialog()->ListBoxOf(kIdPickList);
               box->Select(0, true);
               // Index 4 is one past the last line. Activating it must be refused and must leave
               // the dialog open for the next call.
               EXPECT_FALSE(box->Activate(4));
               EXPECT_TRUE(box->Activate(2));
           })});
    EXPECT_EQ(chosen, "amy");
}

TEST_F(QNStatsGui, QueuePageListsUnlockedMessagesAndDeletesWithTheRouteFile) {
    Fixture();
    StatsApp app(Paths(), {});
    app.Create();
    std::vector<std::string> names, tos;
    std::string caption;
    // Run returns only once the sheet is closed, which is why the last step clicks Cancel. The
    // cell texts are copied out during the run and checked after it.
    Drive([&] { app.Run(); },
          {Do([&] {
               ui::ListView& v = ListOf(app.Queues().Window(), kIdQueueList);
               for (int r = 0; r < v.RowCount(); ++r) names.push_back(v.Cell(r, 0));
               for (int r = 0; r < v.RowCount(); ++r) tos.push_back(v.Cell(r, 2));
               caption = app.Queues().Window()->Text(kIdQueueGroup);
               // The message and its route file, both selected.
               for (int r = 0; r < v.RowCount(); ++r) v.Select(r, v.Cell(r, 0).rfind("qn50000000001", 0) == 0);
               // Both files starting with qn50000000001 are selected at this point and the other
               // row is cleared. The confirmation counts files, so it asks about 2 messages
               // although only one is a real message.
               app.Queues().OnDelete();
           }),
           Wait([] { return BoxShows("Are you sure you want to delete 2 messages?"); }),
           Do([] { ui::Tk().AnswerMessageBox(ui::IDYES); }),
           Do([&] { app.Sheet()->Click(ui::IDCANCEL); })});
    // qn50000000003.msg is missing because of its lock file, while the route file has a row of its
    // own.
    EXPECT_EQ(names, (std::vector<std::string>{"qn50000000001.msg", "qn50000000001.rte", "qn50000000002.msg"}));
    ASSERT_FALSE(tos.empty());
    EXPECT_EQ(tos[0], "far@x.test; two@y.test");
    // The caption counts the rows, route file included, which makes it 3 and not 2.
    EXPECT_NE(caption.find("(3 messages, "), std::string::npos) << caption;
    EXPECT_FALSE(std::filesystem::exists(dir_ + "REMOTEQ/qn50000000001.msg"));
    EXPECT_FALSE(std::filesystem::exists(dir_ + "REMOTEQ/qn50000000001.rte"));
    // The locked message was neither listed nor selected, so the delete must leave it on disk.
    EXPECT_TRUE(std::filesystem::exists(dir_ + "REMOTEQ/qn50000000003.msg"));
    // The sheet's place is kept for the next start.
    EXPECT_NE(Read("QNSTATS.INI").find("Maximized=No"), std::string::npos);
}

// No step asks for a refresh; the page has to notice the new file by itself.
TEST_F(QNStatsGui, TheQueuePageListsAgainWhenTheQueueChanges) {
    Fixture();
    StatsApp app(Paths(), {});
    app.Create();
    // The first wait makes sure the opening list of 3 rows is complete before the new message is
    // written. Without it the file could already be in that first list, and the test would prove
    // nothing about later changes.
    Drive([&] { app.Run(); },
          {Wait([&] { return ListOf(app.Queues().Window(), kIdQueueList).RowCount() == 3; }),
           Do([&] { Write("REMOTEQ/qn50000000009.msg", "From: a@b\r\nSubject: New\r\n\r\nx\r\n"); }),
           Wait([&] { return RowWith(ListOf(app.Queues().Window(), kIdQueueList), 0, "qn50000000009.msg") >= 0; }),
           Do([&] { app.Sheet()->Click(ui::IDCANCEL); })});
}

// Runs the built program as a separate process, since the exit code and the output file are what
// batch mode gives its caller.
TEST_F(QNStatsGui, BatchModeAppendsRowsAndSummaryAndEnds) {
    Fixture();
    Write("out.txt", "before\r\n");
    plat::Process p;
    ASSERT_TRUE(p.Start({std::string(QN_BINARY_DIR) + "/admintools/qnstats", "/LN", dir_ + "LOGS/QUILLON.LOG",
                         dir_ + "out.txt", "/A", "--app-dir", dir_}));
    // Bounded to 120 seconds. An assertion, because the exit code and the output mean nothing
    // while the process still runs.
    ASSERT_TRUE(p.Wait(120000));
    EXPECT_EQ(p.ExitCode(), 0);
    const std::string out = Read("out.txt");
    // rfind with position 0 matches only at the very start, so this shows both that the old text
    // survived and that the first row follows it directly.
    EXPECT_EQ(out.rfind("before\r\nSMTP Inbound    client.test [127.0.0.1]", 0), 0u) << out;
    // The dates are those of the first and last log lines, and the one session of the fixture
    // gives the count of 1.
    EXPECT_NE(out.find("\r\nStart Date : 2026-12-16 00:19:20\r\nEnd Date : 2026-12-16 00:19:21\r\n\r\n"
                       "SMTP Inbound : 1\r\n"),
              std::string::npos)
        << out;
}

// An output that cannot be written (a full disk, a missing folder) ends the
// batch mode with an error, not a silent success.
TEST_F(QNStatsGui, BatchModeThatCannotWriteItsOutputFails) {
    Fixture();
    // The two outputs fail at different points: /dev/full can be opened but refuses the data on
    // write, while the file in a missing folder cannot be opened at all.
    for (const std::string& out : {std::string("/dev/full"), dir_ + "missing/out.txt"}) {
        // Both modes are tried on both outputs, four runs in all, and each must end with code 1.
        for (const char* mode : {"/L", "/LN"}) {
            plat::Process p;
            ASSERT_TRUE(p.Start({std::string(QN_BINARY_DIR) + "/admintools/qnstats", mode, dir_ + "LOGS/QUILLON.LOG",
                                 out, "--app-dir", dir_}));
            ASSERT_TRUE(p.Wait(120000));
            EXPECT_EQ(p.ExitCode(), 1) << mode << " " << out;
        }
    }
}

// Walks through the pages, saves a picture of each and gathers the text measurements on the way.
// These are checked only after the sheet has closed.
TEST_F(QNStatsGui, Screenshots) {
    QN_PICTURES_ONLY();
    Fixture();
    // Alice gets two messages and Bob one. The remote queue shows three rows, so a count of 2
    // later tells that the list has really switched to Alice's folder; her HIWATER.MRK must not
    // count as a message.
    Write("USERLIST.DAT", UserRecord("d.test", "alice", "Alice Able", dir_ + "USERS/alice/") +
                              UserRecord("d.test", "bob", "Bob Baker", dir_ + "USERS/bob/"));
    Write("USERS/alice/qn50000000001.msg", "From: a@b\r\nSubject: One\r\n\r\nx\r\n");
    Write("USERS/alice/qn50000000002.msg", "From: a@b\r\nSubject: Two\r\n\r\nx\r\n");
    Write("USERS/alice/HIWATER.MRK", "[LastAccess]\r\nDate=(03/14 09:05)\r\n");
    Write("USERS/bob/qn50000000001.msg", "From: a@b\r\nSubject: One\r\n\r\nx\r\n");
    const Album album("qnstats");
    // An empty name yields the folder prefix to which the picture names are appended.
    const std::string shots = album.Path("");
    StatsApp app(Paths(), {});
    app.Create();
    std::vector<ui::TextFit> fits;
    // A page that lists or reads polls the toolkit while it works: each
    // picture waits until its page is done.
    auto ready = [&](int page) {
        // The page number is captured by value because the step runs long after this helper has
        // returned. The app is captured by reference, as it lives for the whole test.
        return Wait([&, page] {
            // A page that does not exist yet counts as not ready, so the wait goes on instead of
            // using a null pointer.
            ui::Dialog* d = app.Sheet()->Page(page);
            if (!d) return false;
            // Each page has its own sign of being done: the user total in the caption, rows in the
            // log list, or an enabled Save button. The queue page only has to exist.
            switch (page) {
            case 1: return d->Text(kIdUserGroup).find("users)") != std::string::npos;
            case 2: return ListOf(d, kIdLogList).RowCount() > 0;
            case 3: return d->Enabled(kIdReportSave);
            default: return true;
            }
        });
    };
    // The page number and picture name are captured by value for the same reason as in ready.
    // Besides the picture, the step records how much room each text on the page was given.
    auto grab = [&](int page, const std::string& name) {
        return Do([&, page, name] {
            EXPECT_TRUE(app.Sheet()->Grab(shots + name));
            if (auto* d = app.Sheet()->Page(page))
                for (const ui::TextFit& f : d->TextFits()) fits.push_back(f);
        });
    };
    auto show = [&](int page) { return Do([&, page] { app.Sheet()->SelectPage(page); }); };
    // The order matters: the log page gets rows only after ParseLog, so its wait comes behind that
    // step, and ViewTranscript(0) needs those rows later on.
    Drive([&] { app.Run(); },
          {ready(0), grab(0, "1-queue-page.png"),
           Do([&] { app.Queues().Window()->Click(kIdRadioFolders); }),
           Wait([&] { return ListOf(app.Queues().Window(), kIdQueueList).RowCount() == 2; }),
           grab(0, "1b-queue-page-user-folder.png"),
           show(1), ready(1), grab(1, "2-user-page.png"),
           show(2), Do([&] { app.Logs().ParseLog(dir_ + "LOGS/QUILLON.LOG"); }), ready(2), grab(2, "3-log-page.png"),
           show(3), ready(3), grab(3, "4-report-page.png"),
           show(2), Do([&] { app.Logs().ViewTranscript(0); }),
           Wait([] { return ModalDialog() && ModalDialog()->Caption().rfind("Log Viewer - ", 0) == 0; }),
           Do([&] {
               EXPECT_TRUE(ModalDialog()->Grab(shots + "5-text-view.png"));
               ModalDialog()->EndModal(ui::IDOK);
           }),
           Do([&] { app.Sheet()->Click(ui::IDCANCEL); })});
    // A text that needs more room than it was given would be cut off in the window; the message
    // names it.
    for (const ui::TextFit& f : fits) EXPECT_GE(f.given, f.needed) << "cut: " << f.text;
}

// ---------------------------------------------------------------- the server's own directory

class QNStatsServer : public ToolkitTest {};

// Runs only when the script has set both environment variables, and is skipped otherwise. The
// steps share one server directory and build on each other: messages deleted or moved by an early
// step are gone for the later ones.
TEST_F(QNStatsServer, EveryPageShowsWhatTheServerWrote) {
    const char* appDir = std::getenv("QN_STATS_APP");
    const char* expectJson = std::getenv("QN_STATS_EXPECT");
    if (!appDir || !expectJson) GTEST_SKIP() << "run by tests/e2e/qnstats_e2e.py";
    // The counters and the per-account counts sit side by side in this map. A key the script left
    // out reads as empty text, and std::stoi then throws instead of comparing with 0.
    auto expect = Flat(expectJson);
    std::string app_dir = appDir;
    // Paths below are made by plain appending, so the directory must end in a slash.
    if (app_dir.back() != '/') app_dir += '/';
    // The window settings go to the test's own directory and not into the server's.
    const StatsPaths paths = PathsFor(app_dir, dir_ + "QNSTATS.INI");
    StatsApp app(paths, {});
    app.Create();
    const std::string domain = "d.test";
    auto queueRows = [&] { return ListOf(app.Queues().Window(), kIdQueueList).RowCount(); };
    // Reads the subject column afresh at each call, because the list changes from step to step.
    auto subjects = [&] {
        std::vector<std::string> s;
        ui::ListView& v = ListOf(app.Queues().Window(), kIdQueueList);
        for (int r = 0; r < v.RowCount(); ++r) s.push_back(v.Cell(r, 4));
        return s;
    };
    // These outlive the windows: the steps fill them while the app runs, and the checks follow
    // after Run has returned.
    std::string viewer;
    std::map<std::string, std::string> counts;
    int smtpOk = 0, rfc822 = 0;
    std::string report;
    Drive([&] { app.Run(); },
          {// The remote queue first (no queue number given).
           Do([&] {
               EXPECT_EQ(queueRows(), std::stoi(expect["remote"]));
               for (const std::string& s : subjects()) EXPECT_EQ(s.rfind("Remote ", 0), 0u) << s;
               app.Queues().Window()->Click(kIdRadioFirst + 5);   // Bad Queue
           }),
           Do([&] {
               EXPECT_EQ(queueRows(), std::stoi(expect["bad"]));
               EXPECT_EQ(subjects(), std::vector<std::string>{"Lost and found"});
               // The enciphered mailbox shows its real headers.
               app.Queues().ShowUserFolder("bob@" + domain);
           }),
           Do([&] {
               EXPECT_EQ(subjects(), (std::vector<std::string>{"For bob number 1", "For bob number 2"}));
               // The sender column shows the bare address. This header could not be read from the
               // stored file without deciphering it first.
               EXPECT_EQ(ListOf(app.Queues().Window(), kIdQueueList).Cell(0, 1), "sender@remote.test");
               app.Queues().OpenMessage(0);
           }),
           Wait([] { return ModalDialog() && ModalDialog()->Caption().rfind("Encrypted Message Viewer - ", 0) == 0; }),
           Do([&] {
               viewer = ModalDialog()->Text(kIdTextView);
               ModalDialog()->EndModal(ui::IDOK);
           }),
           // Delete one remote message.
           Do([&] {
               app.Queues().Window()->Click(kIdRadioFirst);
               ui::ListView& v = ListOf(app.Queues().Window(), kIdQueueList);
               // The script names the file to delete, so the row is looked up by name and not by
               // position.
               v.Select(RowWith(v, 0, expect["delete"]), true);
               app.Queues().OnDelete();
           }),
           Wait([] { return BoxShows("Are you sure you want to delete 1 message?"); }),
           Do([] { ui::Tk().AnswerMessageBox(ui::IDYES); }),
           Do([&] {
               // Compared with the number checked in the first step: exactly one message may have
               // gone.
               EXPECT_EQ(queueRows(), std::stoi(expect["remote"]) - 1);
               // Re-queue the bad message into the local queue.
               app.Queues().Window()->Click(kIdRadioFirst + 5);
               ui::ListView& v = ListOf(app.Queues().Window(), kIdQueueList);
               v.Select(RowWith(v, 0, expect["requeue"]), true);
               // The true flag moves instead of copying. The bad queue held one message, so its
               // list must now be empty.
               app.Queues().CopyMessages("Local Queue", true);
               EXPECT_EQ(queueRows(), 0);
               // The inbound folder: its spares are no messages.
               app.Queues().Window()->Click(kIdRadioFirst + 6);
           }),
           Do([&] {
               const std::string inbound = app.Queues().CurrentPath();
               EXPECT_EQ(inbound, app_dir + "SMTPIN/");
               ui::ListView& v = ListOf(app.Queues().Window(), kIdQueueList);
               // Checked row by row, so any spare in the list fails with its own name. The caption
               // below must agree with the same row count.
               for (int r = 0; r < v.RowCount(); ++r)
                   EXPECT_FALSE(qn::IsSpareReceivedFile(inbound + v.Cell(r, 0))) << v.Cell(r, 0);
               const std::string caption = app.Queues().Window()->Text(kIdQueueGroup);
               EXPECT_NE(caption.find("(" + std::to_string(v.RowCount()) + " messages, "), std::string::npos)
                   << caption;
               const std::string spare = expect["spare"];
               // Guards the next check: with an empty name RowWith would return -1 for want of a
               // match, and the test would pass without having looked for a real file.
               ASSERT_FALSE(spare.empty());
               EXPECT_EQ(RowWith(v, 0, spare), -1);
               // A spare must be refused as a copy and as a move, both into a queue and, below,
               // into a user's folder.
               for (bool move : {false, true})
                   EXPECT_EQ(CopyMessage(inbound, spare, app_dir + "LOCALQ/", "QN", "MSG", move),
                             CopyResult::NotAMessage);
               EXPECT_EQ(CopyMessage(inbound, spare, app_dir + "USERS/d.test/alice/", "QN", "MSG", true),
                         CopyResult::NotAMessage);
               bool routeGone = false;
               EXPECT_EQ(DeleteMessage(inbound, spare, routeGone), DeleteResult::NotAMessage);
               // The refused calls must not leave a lock file behind next to the spare.
               EXPECT_FALSE(std::filesystem::exists(inbound + CompanionLock(spare)));
           }),
           // Users: what each account received.
           Do([&] { app.Sheet()->SelectPage(1); }),
           Wait([&] {
               return app.Users().Window() &&
                      app.Users().Window()->Text(kIdUserGroup).find("users)") != std::string::npos;
           }),
           Do([&] {
               ui::ListView& v = ListOf(app.Users().Window(), kIdUserList);
               // Keyed by mailbox name, with the count kept as the text of the cell; it is later
               // compared as text with the script's value.
               for (int r = 0; r < v.RowCount(); ++r) counts[v.Cell(r, 1)] = v.Cell(r, 4);
               // A double click shows the account's mail on the queue page.
               app.Users().OpenRow(RowWith(v, 1, "carol"));
               // Opening a row must also bring the sheet back to page 0, not just change the
               // folder behind it.
               EXPECT_EQ(app.Sheet()->CurrentPage(), 0);
               EXPECT_EQ(app.Queues().CurrentPath(), app_dir + "USERS/d.test/carol/");
               EXPECT_EQ(subjects(), std::vector<std::string>{"For carol number 1"});
           }),
           // The server's log.
           Do([&] { app.Sheet()->SelectPage(2); }),
           Do([&] {
               app.Logs().ParseLog(app_dir + "LOGS/QUILLON.LOG");
               // Inbound sessions count only when they succeeded, while the RFC822 rows count
               // whatever their result.
               for (const LogRow& r : app.Logs().Rows()) {
                   if (r.kind == kKindSmtpInbound && r.success) ++smtpOk;
                   if (r.kind == kKindRfc822) ++rfc822;
               }
           }),
           Do([&] { app.Sheet()->SelectPage(3); }),
           Wait([&] { return app.Report().Window() && app.Report().Window()->Enabled(kIdReportSave); }),
           Do([&] { report = app.Report().Text(); }),
           Do([&] { app.Sheet()->Click(ui::IDCANCEL); })});
    EXPECT_NE(viewer.find("Subject: For bob number 1"), std::string::npos) << viewer;
    // The marker of the enciphered form must be absent, which shows that the viewer displays the
    // deciphered text.
    EXPECT_EQ(viewer.find("Encrypted By Quillon"), std::string::npos);
    for (const char* who : {"alice", "bob", "carol"}) EXPECT_EQ(counts[who], expect[who]) << who;
    EXPECT_EQ(smtpOk, std::stoi(expect["smtp_sessions"]));
    // A lower bound, unlike the exact session count above: further RFC822 rows in the log are
    // accepted.
    EXPECT_GE(rfc822, std::stoi(expect["local"]));
    EXPECT_NE(report.find("   Domain Name :  d.test\r\n"), std::string::npos);
    // The report names the setting but must put the placeholder in place of its value.
    EXPECT_NE(report.find("   POP Password :  <not displayed>\r\n"), std::string::npos);
}

}  // namespace
