// The mail run as a whole and the queue listing and counters.
#include <filesystem>
#include <functional>

#include "foundation/mailbox_locks.h"
#include "server/queue/mail_run.h"
#include "server/queue/quiet_folders.h"
#include "server/queue/raw_queue.h"
#include "server/delivery/tests/data/delivery/delivery_fixture.h"

namespace qn::delivery_test {
namespace {

namespace fs = std::filesystem;

// Runs the queue passes on real folders and judges them by the files left behind. The tests go
// from listing and counting, through whole runs that turn a RAW file into a mailbox file, to the
// limit, quiet-folder and lock rules that make a pass stop early or skip a folder. Ports such as
// the command handler, filter and remote sender are replaced by small local structs that answer or
// count, hooked into s_ before the pass that uses them.
class MailRun : public DeliveryTest {};

TEST_F(MailRun, ListingAndCounting) {
    struct Case {
        const char* name;
        std::vector<const char*> files;
        std::vector<const char*> listed;
        int count;
    };
    // A lock hides the message with the same base name and is not listed itself. Names come back
    // in lower case and in name order, so qn10 stands before qn50 and qn75.
    const Case cases[] = {
        {"locked message", {"qn50000000001.msg", "qn50000000001.lck"}, {}, 0},
        {"locked and free", {"qn50000000001.msg", "qn50000000001.lck", "qn10000000002.msg"}, {"qn10000000002.msg"}, 1},
        {"priority order", {"qn50000000007.msg", "qn10000000009.msg", "qn75000000001.msg"},
         {"qn10000000009.msg", "qn50000000007.msg", "qn75000000001.msg"}, 3},
        {"upper case listed lower", {"QN50000000001.MSG"}, {"qn50000000001.msg"}, 1},
        {"queue lock only", {"QLOCK.LCK"}, {}, 0},
        {"stale lock alone", {"qn50000000003.lck"}, {}, 0},
        {"name merely containing .msg", {"qn50000000001.msg.bak"}, {"qn50000000001.msg.bak"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = app_ + "case/";
        fs::remove_all(dir);
        fs::create_directories(dir);
        for (const char* f : c.files) Write(dir + f, "x");
        // Starts with an entry that is not in the folder, to show that listing replaces the old
        // content instead of adding to it.
        QueueList list{"stale entry"};
        ListQueueFiles(dir, list);
        std::vector<std::string> expected;
        for (const char* f : c.listed) expected.push_back(dir + f);
        EXPECT_EQ(std::vector<std::string>(list.begin(), list.end()), expected);
        // The extension is given in capitals while most of the files are lower case, so the count
        // has to ignore case as well.
        EXPECT_EQ(CountQueueFiles(dir, ".MSG"), c.count);
    }
    QueueList list{"x"};
    // A folder that does not exist counts as empty: the list is cleared and the count is 0.
    ListQueueFiles(app_ + "missing/", list);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(CountQueueFiles(app_ + "missing/", ".msg"), 0);
    Write(setup_->GetRaw() + "qn75000000001.raw", "x");
    Write(setup_->GetRaw() + "qn75000000002.msg", "x");
    // The RAW queue counts only .raw files, so the .msg beside it is left out.
    EXPECT_EQ(CountQueue(s_, kQueueRaw), 1);
    // An unknown queue number gives 0 and no error.
    EXPECT_EQ(CountQueue(s_, 42), 0);
}

TEST_F(MailRun, RawFileBecomesMailboxFileInOneRun) {
    AddAccount("ivy", "Ivy Rose");
    Write(setup_->GetRaw() + "qn75000000001.raw", "From <postmaster>\r\nTo <ivy>\r\nSubject <Welcome>\r\n\r\nHi Ivy\r\n");
    // One timed run has to do both steps, since the local pass must pick up the file the
    // conversion has just made.
    const MailRunResult r = RunMailRun(s_, MailRunKind::Timed);
    EXPECT_EQ(r.rawConverted, 1);
    EXPECT_TRUE(r.localPassRan);
    const auto files = Files(MailDir("ivy"), "qn*.msg");
    ASSERT_EQ(files.size(), 1u);
    const std::string text = Read(files[0]);
    EXPECT_NE(text.find("Subject: Welcome"), std::string::npos);
    EXPECT_NE(text.find("Hi Ivy"), std::string::npos);
    // Neither queue may keep a file, or the next run would deliver the message again.
    EXPECT_TRUE(Files(setup_->GetRaw()).empty());
    EXPECT_TRUE(Files(setup_->GetLocalQ(), "*.msg").empty());
}

// A run a store asks for delivers its files first; what the RAW queue then
// makes waits in the local queue for the full pass the run asks for.
TEST_F(MailRun, StoredFilesRunLeavesRawMailToAFullPass) {
    AddAccount("ivy", "Ivy Rose");
    // The same stored file is delivered with and without a RAW file waiting; only the second round
    // should ask for another pass.
    for (const bool rawWaits : {false, true}) {
        SCOPED_TRACE(rawWaits ? "a RAW file waits" : "nothing else");
        if (rawWaits)
            Write(setup_->GetRaw() + "qn75000000001.raw", "From <postmaster>\r\nTo <ivy>\r\nSubject <Welcome>\r\n\r\nHi\r\n");
        const std::string stored = setup_->GetLocalQ() + "qn50000000001.msg";
        Write(stored, "X-Quillon-Deliver-To: ivy@example.com\r\nX-Return-Path: a@remote.test\r\nSubject: Stored\r\n\r\nx\r\n");
        const std::vector<std::string> paths{stored};
        // The paths name the files to deliver, which is why mail converted during this run stays
        // in the local queue.
        const MailRunResult r = RunMailRun(s_, MailRunKind::LocalOnly, &paths);
        EXPECT_TRUE(r.localPassRan);
        EXPECT_EQ(r.rawConverted, rawWaits ? 1 : 0);
        EXPECT_EQ(r.localPassWanted, rawWaits);
        EXPECT_FALSE(fs::exists(stored));
        const auto copies = Files(MailDir("ivy"), "qn*.msg");
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_NE(Read(copies[0]).find("Subject: Stored\r\n"), std::string::npos);
        // With a RAW file waiting, its converted message is the one file left here, and only the
        // stored mail has reached the mailbox.
        EXPECT_EQ(Files(setup_->GetLocalQ(), "*.msg").size(), rawWaits ? 1u : 0u);
        // The full pass delivers the rest.
        EXPECT_TRUE(RunMailRun(s_, MailRunKind::LocalOnly).localPassRan);
        EXPECT_TRUE(Files(setup_->GetLocalQ(), "*.msg").empty());
        // The mailbox is emptied so that the next round again finds exactly one copy.
        for (const auto& f : Files(MailDir("ivy"), "qn*.msg")) fs::remove(f);
    }
}

TEST_F(MailRun, ConversionLimitSpreadsFilesOverRuns) {
    // Twelve files at five per pass take three passes, converting 5, 5 and 2.
    setup_->SetRawConversionLimit("5");
    for (int i = 1; i <= 12; ++i)
        Write(setup_->GetRaw() + "qn7500000000" + std::to_string(i % 10) + std::to_string(i) + ".raw",
              "From <a@example.com>\r\nTo <x@remote.test>\r\n\r\nx\r\n");
    MailProcessor mp(s_);
    EXPECT_EQ(mp.ConvertRawQueue(), 5);
    EXPECT_EQ(Files(setup_->GetRaw(), "*.raw").size(), 7u);
    EXPECT_EQ(mp.ConvertRawQueue(), 5);
    EXPECT_EQ(mp.ConvertRawQueue(), 2);
    EXPECT_EQ(Files(setup_->GetRemoteQ(), "*.msg").size(), 12u);
}

// A pass that found the RAW folder, or the system mailbox, without work skips
// listing it until an entry of it changes, and leaves it untouched (no lock
// file made only to be removed again); however a file gets there, the next
// pass takes it.
TEST_F(MailRun, FolderFoundEmptyIsListedAgainOnceAnEntryChanges) {
    // Lies under the same root as the watched folders, because a rename or hard link has to stay
    // within one file system.
    const std::string aside = app_ + "aside/";
    fs::create_directories(aside);
    const int idx = AddAccount("quillon", "Quillon Server");
    char dirBuf[QN_MAILDIR_SIZE] = {};
    UserDb().QN_GetMailDir(idx, dirBuf);
    const std::string box = dirBuf;
    fs::create_directories(box);
    // Reports success for each message, so the mailbox pass returns the number of messages it
    // took.
    struct CountedCommands final : MailCommandPort {
        bool ProcessMailCommands(const std::string&) override { return true; }
    } commands;
    s_.mailCommands = &commands;
    MailProcessor mp(s_);
    // Puts both folders behind one pass function, so the same steps can check the RAW queue and
    // the system mailbox.
    struct Folder {
        const char* name;
        std::string dir;
        std::string text;
        const char* extension;
        std::function<int()> pass;
    } folders[] = {
        {"RAW queue", setup_->GetRaw(), "From <a@example.com>\r\nTo <x@remote.test>\r\n\r\nx\r\n", ".raw",
         [&] { return mp.ConvertRawQueue(); }},
        {"system mailbox", box, "Subject: help\r\n\r\nhelp\r\n", ".msg", [&] { return mp.ProcessSystemMailbox(); }},
    };
    // A folder's modification time moves when an entry is added or removed, so even a short-lived
    // lock file would show up here.
    const auto changedAt = [](const std::string& dir) { return fs::last_write_time(dir); };
    int number = 0;
    for (const Folder& f : folders) {
        struct Case {
            const char* name;
            std::function<void(const std::string&)> drop;
        };
        // Three ways for a file to arrive. With the rename and the link the file was written
        // elsewhere beforehand, so only the change to the folder itself can give it away.
        const Case cases[] = {
            {"written by another program", [&](const std::string& n) { Write(f.dir + n, f.text); }},
            {"renamed in",
             [&](const std::string& n) {
                 Write(aside + n, f.text);
                 fs::rename(aside + n, f.dir + n);
             }},
            {"linked in",
             [&](const std::string& n) {
                 Write(aside + n, f.text);
                 fs::create_hard_link(aside + n, f.dir + n);
                 fs::remove(aside + n);
             }},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(f.name) + ", " + c.name);
            // This pass finds no work and so records the folder as quiet. From the second case on,
            // it first has to notice that the previous message was removed.
            EXPECT_EQ(f.pass(), 0);
            EXPECT_TRUE(QuietFolderCheck(f.dir).Unchanged());   // the next pass would not list it
            const auto before = changedAt(f.dir);
            EXPECT_EQ(f.pass(), 0);
            EXPECT_EQ(changedAt(f.dir), before) << "an idle pass changes nothing in the folder";
            // The number runs on across both folders, so no name is used twice.
            const std::string name = "qn7500000000" + std::to_string(++number) + f.extension;
            c.drop(name);
            // The new entry has to end the quiet state by itself, as ForgetQuietFolders has not
            // been called yet.
            EXPECT_EQ(f.pass(), 1);
            EXPECT_FALSE(fs::exists(f.dir + name));
        }
        // The regular run lists every folder again.
        EXPECT_EQ(f.pass(), 0);
        // After this even an untouched folder no longer counts as quiet, so the next pass lists it
        // again.
        ForgetQuietFolders();
        EXPECT_FALSE(QuietFolderCheck(f.dir).Unchanged());
    }
    // The three files dropped into the RAW folder made one remote copy each; the mailbox commands
    // made none.
    EXPECT_EQ(Files(setup_->GetRemoteQ(), "*.msg").size(), 3u);
}

TEST_F(MailRun, HeldLocksLeaveTheirQueuesAlone) {
    // Stands for another process at work in the RAW folder.
    Write(setup_->GetRaw() + "QLOCK.LCK", "Locked");
    Write(setup_->GetRaw() + "qn75000000001.raw", "From <a@example.com>\r\nTo <x@remote.test>\r\n\r\nx\r\n");
    MailProcessor mp(s_);
    EXPECT_EQ(mp.ConvertRawQueue(), 0);
    // A pass that did not get the lock must not remove it, since it belongs to someone else.
    EXPECT_TRUE(fs::exists(setup_->GetRaw() + "QLOCK.LCK"));
    EXPECT_TRUE(fs::exists(setup_->GetRaw() + "qn75000000001.raw"));

    // The system mailbox: commands wait while a POP session holds the mailbox.
    const int idx = AddAccount("quillon", "Quillon Server");
    char dirBuf[QN_MAILDIR_SIZE] = {};
    UserDb().QN_GetMailDir(idx, dirBuf);
    const std::string box = dirBuf;  // the library picks the system account's directory
    fs::create_directories(box);
    // Keeps the paths it was given, so the test can tell a command that waited from one that was
    // run.
    struct SeenCommands final : MailCommandPort {
        bool ProcessMailCommands(const std::string& path) override {
            seen.push_back(path);
            return true;
        }
        std::vector<std::string> seen;
    } commands;
    s_.mailCommands = &commands;
    const std::vector<std::string>& seen = commands.seen;
    Write(box + "qn50000000001.msg", "Subject: help\r\n\r\nhelp\r\n");
    Write(box + "POPLOCK.LCK", "Locked");
    EXPECT_EQ(mp.ProcessSystemMailbox(), 0);
    // No command may be run while the lock stands, and the message stays for a later pass.
    EXPECT_TRUE(seen.empty());
    // Taking the lock away ends the session, and the same processor then handles the waiting
    // message.
    fs::remove(box + "POPLOCK.LCK");
    EXPECT_EQ(mp.ProcessSystemMailbox(), 1);
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_FALSE(fs::exists(box + "qn50000000001.msg"));  // answered, then removed
    EXPECT_FALSE(fs::exists(box + std::string(kPopLockName)));   // its own lock, taken and dropped
}

TEST_F(MailRun, BadQueueRunSkipsFilterAndRemoteSide) {
    AddAccount("jo", "Jo King");
    // Counts its calls and answers that no filter is present, so it would not change the delivery
    // if it were asked.
    struct CountingFilter final : ContentFilterPort {
        int Run(std::string&, std::string&, int) override {
            ++calls;
            return kFilterAbsent;
        }
        int calls = 0;
    } filter;
    // Asks for the remote queue with each mail run, so a run that leaves it out does so because of
    // its kind and not the schedule.
    struct RemoteWithTheRun final : RemoteSchedule {
        bool RemoteOnMailRun() const override { return true; }
    } schedule;
    struct CountingSends final : QueueSends {
        void ProcessRemoteQueue() override { ++remote; }
        int remote = 0;
    } sends;
    s_.filter = &filter;
    s_.schedule = &schedule;
    s_.sends = &sends;
    const int& filterCalls = filter.calls;
    const int& remoteCalls = sends.remote;
    // Placed among the bad messages, where the BadQueue run looks for its mail, and addressed to a
    // local account so that it can be delivered.
    QueueMessage(setup_->GetBadMessages(), "qn50000000001.msg", "jo@example.com", "a@remote.test", "again");
    RunMailRun(s_, MailRunKind::BadQueue);
    EXPECT_EQ(Files(MailDir("jo"), "qn*.msg").size(), 1u);
    EXPECT_EQ(filterCalls, 0);
    // The remote side stays untouched although the schedule asks for it.
    EXPECT_EQ(remoteCalls, 0);
    // A timed run with the same ports does reach the remote side, which shows that the zero before
    // came from the kind of run.
    RunMailRun(s_, MailRunKind::Timed);
    EXPECT_EQ(remoteCalls, 1);
}

}  // namespace
}  // namespace qn::delivery_test
