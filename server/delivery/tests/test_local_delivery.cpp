// Local delivery pass: where each queue file ends up, through the real user
// library, the default mailbox format and the copy routine.
#include <algorithm>
#include <filesystem>
#include <future>

#include "foundation/codecs.h"
#include "foundation/queue_names.h"
#include "foundation/userdb_api.h"
#include "server/delivery/local_delivery.h"
#include "server/delivery/tests/data/delivery/delivery_fixture.h"

namespace qn::delivery_test {
namespace {

class LocalDelivery : public DeliveryTest {
protected:
    std::string LocalQ() const { return setup_->GetLocalQ(); }
    std::string BadQ() const { return setup_->GetBadMessages(); }
    std::string RawQ() const { return setup_->GetRaw(); }
    // Runs the loop until q's mailbox copy has ended (at most 10 s): a copy
    // that waited for its queue file's name ends through a posted message.
    void RunUntilCopyEnds(const std::string& q) {
        auto& loop = plat::MessageLoop::Current();
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             MailboxWriteInFlight(s_, q) && std::chrono::steady_clock::now() < until;)
            loop.RunOnce(20);
    }
};

TEST_F(LocalDelivery, KnownAccountGetsRenderedFileUnderItsCounter) {
    AddAccount("alice", "Alice Smith");
    // The counter of the mail directory decides the number.
    Write("USERS/alice/HIWATER.MRK", "[Highest]\r\nCount=41\r\n");
    const std::string q = QueueMessage(LocalQ(), "qn50000000001.msg", "alice@example.com", "bob@remote.test",
                                       "Lunch");
    ASSERT_TRUE(DeliverLocalQueue(s_, LocalQ(), false));
    EXPECT_FALSE(std::filesystem::exists(q));
    const std::string file = MailDir("alice") + "qn50000000042.msg";
    ASSERT_TRUE(std::filesystem::exists(file)) << ::testing::PrintToString(Files(MailDir("alice")));
    const std::string text = Read(file);
    EXPECT_NE(text.find("Subject: Lunch\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\n\r\nHello there."), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(MailDir("alice") + "qn50000000042.lck"));
    EXPECT_FALSE(std::filesystem::exists(LocalQ() + "QLOCK.LCK"));
    EXPECT_TRUE(Files(setup_->GetSmtpInbound(), "*.WRK").empty());  // work file cleaned up
}

TEST_F(LocalDelivery, EncryptingAccountGetsFileTheReaderDecodes) {
    AddAccount("carol", "Carol Jones", true);
    QueueMessage(LocalQ(), "qn50000000001.msg", "carol@example.com", "bob@remote.test", "Secret plans");
    DeliverLocalQueue(s_, LocalQ(), false);
    const auto files = Files(MailDir("carol"), "*.msg");
    ASSERT_EQ(files.size(), 1u);
    const std::string stored = Read(files[0]);
    EXPECT_EQ(stored.rfind("Encrypted By Quillon", 0), 0u);
    EXPECT_EQ(stored.find("Secret plans"), std::string::npos);
    const auto clear = DecryptMessage(stored);
    ASSERT_TRUE(clear.has_value());
    EXPECT_NE(clear->find("Subject: Secret plans"), std::string::npos);
}

TEST_F(LocalDelivery, UnknownUserFollowsDomainSettings) {
    struct Case {
        const char* name;
        bool postmasterAlias;
        bool sendToBad;
        size_t badFiles;
        size_t notices;
    };
    const Case cases[] = {
        {"defaults, no postmaster alias", false, true, 1, 0},
        {"postmaster alias gets a notice", true, true, 1, 1},
        {"SendToBad off", false, false, 0, 0},
    };
    struct PostmasterAlias final : AliasLookup {
        bool IsAlias(const std::string& a) const override { return aliased && a == "postmaster@example.com"; }
        std::string Resolve(const std::string&) const override { return "admin@example.com"; }
        bool aliased = false;
    } aliases;
    s_.aliases = &aliases;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& d : {BadQ(), RawQ(), setup_->GetSmtpInbound()})
            for (const auto& f : Files(d)) std::filesystem::remove(f);
        setup_->SetYesNo("Domain", "SendToBad", c.sendToBad);
        aliases.aliased = c.postmasterAlias;
        const std::string q = QueueMessage(LocalQ(), "qn50000000007.msg", "nobody@example.com", "bob@remote.test", "Hi");
        DeliverLocalQueue(s_, LocalQ(), false);
        EXPECT_FALSE(std::filesystem::exists(q));
        EXPECT_EQ(Files(BadQ(), "*.msg").size(), c.badFiles);
        const auto raws = Files(RawQ(), "*.raw");
        ASSERT_EQ(raws.size(), c.notices);
        if (c.notices) {
            const std::string notice = Read(raws[0]);
            EXPECT_NE(notice.find("To <admin@example.com>"), std::string::npos);
            EXPECT_NE(notice.find("Subject <Warning: nobody@example.com - User unknown!>"), std::string::npos);
            EXPECT_NE(notice.find("X-Flag=attach <"), std::string::npos);
        }
        EXPECT_TRUE(LogHas("[ROUTER] Unknown local user <nobody@example.com>"));
    }
}

TEST_F(LocalDelivery, UnknownUserIsKeptWhenItsBadQueueCopyFails) {
    // A regular file where the bad-message directory should be: no copy can be made there.
    const std::string blocker = app_ + "blocker";
    { std::ofstream(blocker) << "x"; }
    ASSERT_TRUE(setup_->SetBadMessages(blocker + "/BAD/"));
    setup_->SetYesNo("Domain", "SendToBad", true);
    const std::string q = QueueMessage(LocalQ(), "qn50000000008.msg", "nobody@example.com", "bob@remote.test", "Hi");
    DeliverLocalQueue(s_, LocalQ(), false);
    EXPECT_TRUE(std::filesystem::exists(q));
}

TEST_F(LocalDelivery, CountQuotaHoldsExactlyTheLimitAndReturnsTheRest) {
    struct Case {
        int limit;
        int existing;
        bool delivered;
    };
    const Case cases[] = {{3, 2, true}, {3, 3, false}, {1, 0, true}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "limit " << c.limit << " existing " << c.existing);
        const std::string box = "quota" + std::to_string(n++);
        AddAccount(box, "Quota User" + std::to_string(n), false, c.limit, 1000);
        for (int i = 0; i < c.existing; ++i)
            Write("USERS/" + box + "/old" + std::to_string(i) + ".msg", "x\r\n");
        for (const auto& f : Files(RawQ())) std::filesystem::remove(f);
        const std::string q = QueueMessage(LocalQ(), "qn50000000009.msg", box + "@example.com", "bob@remote.test", "Q");
        DeliverLocalQueue(s_, LocalQ(), false);
        EXPECT_FALSE(std::filesystem::exists(q));
        EXPECT_EQ(Files(MailDir(box), "qn*.msg").size(), c.delivered ? 1u : 0u);
        const auto raws = Files(RawQ(), "*.raw");
        if (c.delivered) {
            EXPECT_TRUE(raws.empty());
        } else {
            // Back to the sender with the quota notice and the message attached.
            ASSERT_EQ(raws.size(), 1u);
            const std::string notice = Read(raws[0]);
            EXPECT_NE(notice.find("To <bob@remote.test>"), std::string::npos);
            EXPECT_NE(notice.find("Subject <Warning: Account quota exceeded!>"), std::string::npos);
            EXPECT_NE(notice.find("currently set at " + std::to_string(c.limit) + " messages"), std::string::npos);
            const auto attached = Files(setup_->GetSmtpInbound(), "*.qn");
            ASSERT_FALSE(attached.empty());
            EXPECT_NE(Read(attached.back()).find("Subject: Q"), std::string::npos);
        }
    }
}

TEST_F(LocalDelivery, OverQuotaMessageWithNoOneToTellIsKeptInBadQueue) {
    AddAccount("full", "Full Box", false, 1, 1000);
    Write("USERS/full/old.msg", "x\r\n");
    QueueMessage(LocalQ(), "qn50000000001.msg", "full@example.com", "Mailer-Daemon@remote.test", "Bounce");
    DeliverLocalQueue(s_, LocalQ(), false);
    EXPECT_EQ(Files(BadQ(), "*.msg").size(), 1u);
    EXPECT_TRUE(Files(LocalQ(), "*.msg").empty());
}

TEST_F(LocalDelivery, FilesThatStayOrMoveWithoutReachingAMailbox) {
    AddAccount("dave", "Dave Brown");
    // Being written: lock companion present.
    const std::string locked = QueueMessage(LocalQ(), "qn50000000001.msg", "dave@example.com", "a@remote.test", "L");
    Write(LocalQ() + "qn50000000001.LCK", "Locked");
    // Routed: the outbound side takes it.
    const std::string routed = QueueMessage(LocalQ(), "qn50000000002.msg", "dave@example.com", "a@remote.test", "R");
    Write(LocalQ() + "qn50000000002.rte", "[RemoteHost]\r\nDeliverTo=relay.test\r\n");
    // Remote recipient: not ours.
    const std::string remote = QueueMessage(LocalQ(), "qn50000000003.msg", "x@remote.test", "a@remote.test", "X");
    // No recipient at all: a parse failure goes to the bad queue.
    Write(LocalQ() + "qn50000000004.msg", "Subject: none\r\n\r\nbody\r\n");
    DeliverLocalQueue(s_, LocalQ(), false);
    EXPECT_TRUE(std::filesystem::exists(locked));
    EXPECT_TRUE(std::filesystem::exists(routed));
    EXPECT_TRUE(std::filesystem::exists(remote));
    EXPECT_FALSE(std::filesystem::exists(LocalQ() + "qn50000000004.msg"));
    EXPECT_EQ(Files(BadQ(), "*.msg").size(), 1u);
    EXPECT_TRUE(LogHas("[RFC822] Error parsing <"));
    EXPECT_TRUE(Files(MailDir("dave"), "qn*.msg").empty());
}

// While the account list cannot be used every recipient would look unknown:
// nothing is delivered, bounced or moved until it can be used again.
TEST_F(LocalDelivery, UnusableAccountListKeepsLocalMailQueued) {
    AddAccount("fay", "Fay Hill");
    setup_->SetYesNo("Domain", "SendToBad", true);
    const std::string known = QueueMessage(LocalQ(), "qn50000000001.msg", "fay@example.com", "a@remote.test", "K");
    const std::string unknown = QueueMessage(LocalQ(), "qn50000000002.msg", "nobody@example.com", "a@remote.test", "U");
    SetAccountListUsable(false);
    DeliverLocalQueue(s_, LocalQ(), false);
    SetAccountListUsable(true);
    EXPECT_TRUE(std::filesystem::exists(known));
    EXPECT_TRUE(std::filesystem::exists(unknown));
    EXPECT_TRUE(Files(BadQ(), "*.msg").empty());
    EXPECT_TRUE(Files(RawQ(), "*.raw").empty());
    EXPECT_TRUE(Files(MailDir("fay"), "qn*.msg").empty());
    DeliverLocalQueue(s_, LocalQ(), false);
    EXPECT_FALSE(std::filesystem::exists(known));
    EXPECT_EQ(Files(MailDir("fay"), "qn*.msg").size(), 1u);
}

TEST_F(LocalDelivery, HeldQueueLockMeansNoPass) {
    AddAccount("erin", "Erin Gray");
    const std::string q = QueueMessage(LocalQ(), "qn50000000001.msg", "erin@example.com", "a@remote.test", "S");
    // Another program may spell the lock in any case.
    for (const char* spelling : {"QLOCK.LCK", "qlock.lck"}) {
        SCOPED_TRACE(spelling);
        Write(LocalQ() + spelling, "Locked");
        EXPECT_FALSE(DeliverLocalQueue(s_, LocalQ(), false));
        EXPECT_FALSE(DeliverLocalQueue(s_, BadQ(), true));
        EXPECT_TRUE(std::filesystem::exists(q));
        EXPECT_TRUE(std::filesystem::exists(LocalQ() + spelling));
        EXPECT_TRUE(log_.empty());
        std::filesystem::remove(LocalQ() + spelling);
    }
}

// The lock file rests under a hidden name between passes: it is there only
// while a pass runs, and a lock someone else holds still stops a pass.
TEST_F(LocalDelivery, QueueLockRestsBetweenPasses) {
    AddAccount("gina", "Gina Hart");
    const std::string lock = LocalQ() + "QLOCK.LCK", idle = LocalQ() + std::string(kQueueLockIdleName);
    const std::string first = QueueMessage(LocalQ(), "qn50000000001.msg", "gina@example.com", "a@remote.test", "1");
    ASSERT_TRUE(DeliverLocalQueue(s_, LocalQ(), false));
    EXPECT_FALSE(std::filesystem::exists(first));
    EXPECT_FALSE(std::filesystem::exists(lock));
    EXPECT_EQ(Read(idle), "Locked");

    Write(lock, "Locked");   // another process's pass
    const std::string second = QueueMessage(LocalQ(), "qn50000000002.msg", "gina@example.com", "a@remote.test", "2");
    EXPECT_FALSE(DeliverLocalQueue(s_, LocalQ(), false));
    EXPECT_TRUE(std::filesystem::exists(second));
    EXPECT_TRUE(std::filesystem::exists(lock));
    EXPECT_TRUE(std::filesystem::exists(idle));

    std::filesystem::remove(lock);
    ASSERT_TRUE(DeliverLocalQueue(s_, LocalQ(), false));
    EXPECT_FALSE(std::filesystem::exists(second));
    EXPECT_EQ(Files(MailDir("gina"), "qn*.msg").size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(lock));
}

TEST_F(LocalDelivery, MissingMailboxFormatLeavesQueueFileForNextPass) {
    AddAccount("fred", "Fred White");
    std::filesystem::remove(app_ + setup_->GetFilesRfc822Template());
    std::filesystem::remove(plat::ResolveNoCase(app_ + "RFC822.MBF"));
    const std::string q = QueueMessage(LocalQ(), "qn50000000001.msg", "fred@example.com", "a@remote.test", "S");
    DeliverLocalQueue(s_, LocalQ(), false);
    EXPECT_TRUE(std::filesystem::exists(q));
    EXPECT_TRUE(LogHas("[ROUTER] Can't create <"));
    EXPECT_TRUE(LogHas("[ROUTER] Message was not removed from the queue"));
}

TEST_F(LocalDelivery, SuppressedSenderAndBlockedListSenderGoToBadQueue) {
    AddAccount("gina", "Gina Black");
    struct SpamSuppressed final : SuppressionCheck {
        bool IsAddressSuppressed(const std::string&, const std::string& sender) const override {
            return sender == "spam@remote.test";
        }
    } suppression;
    struct NewsBlocked final : ListDelivery {
        bool IsSenderBlocked(const std::string& list, const std::string&) const override {
            return list == "news@example.com";
        }
    } lists;
    s_.suppression = &suppression;
    s_.lists = &lists;
    QueueMessage(LocalQ(), "qn50000000001.msg", "gina@example.com", "spam@remote.test", "Buy");
    QueueMessage(LocalQ(), "qn50000000002.msg", "gina@example.com", "ok@remote.test", "List",
                 "X-QNMailing-List: news@example.com\r\n");
    QueueMessage(LocalQ(), "qn50000000003.msg", "gina@example.com", "ok@remote.test", "Archived",
                 "X-QNMailing-List: news@example.com\r\nX-QNArchive-Copy: 1\r\n");
    DeliverLocalQueue(s_, LocalQ(), false);
    EXPECT_EQ(Files(BadQ(), "*.msg").size(), 2u);
    EXPECT_EQ(Files(MailDir("gina"), "qn*.msg").size(), 1u);
    EXPECT_TRUE(LogHas("rejected due to suppression file match"));
    EXPECT_TRUE(LogHas("rejected due to list suppression file match"));
}

TEST_F(LocalDelivery, ContentFilterDeletionAndRename) {
    AddAccount("hank", "Hank Green");
    struct DropsTheFirst final : ContentFilterPort {
        int Run(std::string& path, std::string& report, int) override {
            if (path.find("qn50000000001") == std::string::npos) return kFilterAbsent;
            std::filesystem::remove(path);
            report = "rule one\n";
            return kFilterDeleted;
        }
    } filter;
    s_.filter = &filter;
    QueueMessage(LocalQ(), "qn50000000001.msg", "hank@example.com", "a@remote.test", "Drop");
    QueueMessage(LocalQ(), "qn50000000002.msg", "hank@example.com", "a@remote.test", "Keep");
    DeliverLocalQueue(s_, LocalQ(), false);
    EXPECT_EQ(Files(MailDir("hank"), "qn*.msg").size(), 1u);
    EXPECT_TRUE(LogHas("[SIFTER] rule one"));
}

}  // namespace
}  // namespace qn::delivery_test

#include "server/store/durable_writer.h"

namespace qn::delivery_test {
namespace {

// With the shared fsync workers the pass does not wait for the disk: the
// queue file stays (locked) until the mailbox file is safely in place, and a
// second pass meanwhile does not deliver it again.
TEST_F(LocalDelivery, WorkerWrittenMailboxFileFinishesOnCompletion) {
    AddAccount("kim", "Kim Park", true);
    DurableWriter writer(4);
    s_.writer = &writer;
    const std::string q = QueueMessage(LocalQ(), "qn50000000001.msg", "kim@example.com", "a@remote.test", "Async");
    DeliverLocalQueue(s_, LocalQ(), false);
    DeliverLocalQueue(s_, LocalQ(), false);
    ASSERT_TRUE(writer.Drain(10000));
    s_.writer = nullptr;
    EXPECT_FALSE(std::filesystem::exists(q));
    EXPECT_FALSE(std::filesystem::exists(LocalQ() + "qn50000000001.LCK"));
    const auto files = Files(MailDir("kim"), "qn*.msg");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(Files(MailDir("kim"), "*.lck").empty());
    EXPECT_EQ((std::filesystem::status(files[0]).permissions() & std::filesystem::perms::all),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const auto clear = DecryptMessage(Read(files[0]));
    ASSERT_TRUE(clear.has_value());
    EXPECT_NE(clear->find("Subject: Async"), std::string::npos);
}

// A pass that read a queue file whose copy another pass then delivered and
// settled (file and record both gone by the time the worker gets to it) adds
// no second copy.
TEST_F(LocalDelivery, CopyOfAFileSettledMeanwhileIsNotMadeAgain) {
    AddAccount("kim", "Kim Park", false);
    DurableWriter writer(1, 1);
    s_.writer = &writer;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    writer.RunTask([released] {
        released.wait();
        return true;
    }, nullptr);
    const std::string q = QueueMessage(LocalQ(), "qn50000000001.msg", "kim@example.com", "a@remote.test", "Once");
    DeliverLocalQueue(s_, LocalQ(), false);
    ASSERT_TRUE(std::filesystem::remove(q));   // settled by the other pass meanwhile
    release.set_value();
    ASSERT_TRUE(writer.Drain(10000));
    s_.writer = nullptr;
    EXPECT_TRUE(Files(MailDir("kim"), "qn*.msg").empty());
    EXPECT_TRUE(Files(MailDir("kim") + std::string(kDeliveryRecordFolder), ".qn-delivery.*").empty());
}

}  // namespace
}  // namespace qn::delivery_test

#include <signal.h>
#include <future>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>

#include "platform/tests/in_loop_turn.h"
#include "server/delivery/mailbox_writer.h"
#include "server/store/removal_flusher.h"
#include "server/store/store_handover.h"
#include "server/store/store_received.h"

namespace qn::delivery_test {
namespace {

// The delivered copy begins with the envelope sender as Return-Path; one
// that came with the message is not kept.
TEST_F(LocalDelivery, DeliveredCopyStartsWithTheEnvelopeReturnPath) {
    struct Case {
        const char* name;
        std::string from;    // X-Return-Path of the queue file
        std::string extra;   // header lines the client sent
        std::string want;    // first line of the mailbox file
    } cases[] = {
        {"plain sender", "bob@remote.test", "", "Return-Path: <bob@remote.test>\r\n"},
        {"null sender", "", "", "Return-Path: <>\r\n"},
        {"client's own Return-Path, folded", "bob@remote.test",
         "Return-Path: <forged@evil.test>\r\n\t(more forged)\r\nreturn-path: <again@evil.test>\r\n",
         "Return-Path: <bob@remote.test>\r\n"},
        {"null sender and a client's Return-Path", "", "Return-Path: <forged@evil.test>\r\n", "Return-Path: <>\r\n"},
    };
    AddAccount("rita", "Rita Path");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& f : Files(MailDir("rita"), "qn*.msg")) std::filesystem::remove(f);
        QueueMessage(LocalQ(), "qn5000000000" + std::to_string(++n) + ".msg", "rita@example.com", c.from, "Path",
                     c.extra);
        DeliverLocalQueue(s_, LocalQ(), false);
        const auto files = Files(MailDir("rita"), "qn*.msg");
        ASSERT_EQ(files.size(), 1u);
        const std::string text = Read(files[0]);
        EXPECT_EQ(text.substr(0, c.want.size()), c.want);
        const std::string head = text.substr(0, text.find("\r\n\r\n"));
        EXPECT_EQ(head.find("evil"), std::string::npos);
        EXPECT_EQ(head.find("\r\nReturn-Path:"), std::string::npos);
        EXPECT_EQ(head.find("\r\nreturn-path:"), std::string::npos);
        EXPECT_NE(head.find("X-Return-Path:"), std::string::npos);   // the system's own stages read it
    }
}

// A crash between the steps of a delivery: whatever was on disk, the start-up
// repair and the next pass leave exactly one copy in the mailbox.
TEST_F(LocalDelivery, CrashMidDeliveryLeavesExactlyOneCopy) {
    struct Case {
        const char* name;
        bool recordWritten;   // the record (the rendered copy) exists
        bool linked;          // it was linked to a mailbox name
        bool queueFileLeft;   // the queue file was not yet deleted
        bool repairFirst;     // the start-up repair ran before the pass
        bool storeHeld = false;   // the store still held the queue file (its record, a second link)
        bool contentLost = false;   // a power loss took the queue file's content (the store skips its sync
                                    // once the copy is safe): the repair must not read it
        bool besideTheCopy = false;   // the record lies in the mail directory itself, as older versions kept it
    } cases[] = {
        {"crash after the link, repaired at start-up", true, true, true, true},
        {"crash after the link, found by the pass", true, true, true, false},
        {"crash before the link", true, false, true, true},
        {"crash after the queue file went", true, true, false, true},
        {"crash after the link while the store held the queue file", true, true, true, true, true},
        {"power loss after the link, queue file emptied", true, true, true, true, false, true},
        {"power loss after the link while the store held it, emptied", true, true, true, true, true, true},
        {"crash after the link, record beside the copy", true, true, true, true, false, false, true},
        {"crash before the link, record beside the copy", true, false, true, true, false, false, true},
    };
    AddAccount("eve", "Eve Once");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& f : Files(MailDir("eve"))) std::filesystem::remove(f);
        const std::string name = "qn500000001" + std::to_string(++n) + ".msg";
        const std::string q = QueueMessage(LocalQ(), name, "eve@example.com", "bob@remote.test", c.name);
        const std::string record =
            c.besideTheCopy ? MailDir("eve") + std::string(kDeliveryRecordPrefix) + "L." + name +
                                  std::string(kDeliveryRecordExtension)
                            : DeliveryRecordPath(MailDir("eve"), kRecordLocalQueue, name);
        if (c.recordWritten) Write(record, "Return-Path: <bob@remote.test>\r\nSubject: " + std::string(c.name) + "\r\n\r\nx\r\n");
        if (c.linked) {
            ASSERT_EQ(::link(record.c_str(), (MailDir("eve") + "qn50000000900.msg").c_str()), 0);
        }
        if (!c.queueFileLeft) std::filesystem::remove(q);
        if (c.contentLost) std::filesystem::resize_file(q, 0);
        const std::string storeRecord = LocalQ() + std::string(kStoreRecordPrefix) + "qn50000000777.tmp.0";
        if (c.storeHeld) {
            ASSERT_EQ(::link(q.c_str(), storeRecord.c_str()), 0);
            // The queue file stays while the store holds it: the store's retry
            // would make it again. Neither the repair nor a pass removes it.
            EXPECT_EQ(RepairMailDir(MailDir("eve"), LocalQ(), BadQ()).waiting, 1);
            DeliverLocalQueue(s_, LocalQ(), false);
            EXPECT_TRUE(std::filesystem::exists(q));
            EXPECT_TRUE(std::filesystem::exists(record));
            std::filesystem::remove(storeRecord);   // the retry found it made and let go
        }
        if (c.repairFirst) RepairMailDir(MailDir("eve"), LocalQ(), BadQ());
        DeliverLocalQueue(s_, LocalQ(), false);
        EXPECT_EQ(Files(MailDir("eve"), "qn*.msg").size(), 1u);
        EXPECT_FALSE(std::filesystem::exists(q));
        EXPECT_FALSE(std::filesystem::exists(record));
        EXPECT_TRUE(Files(MailDir("eve"), ".qn-delivery.*").empty());
        EXPECT_TRUE(Files(MailDir("eve") + std::string(kDeliveryRecordFolder), ".qn-delivery.*").empty());
        EXPECT_TRUE(Files(BadQ(), "*.msg").empty());
    }
    // The repair also clears the stale lock companions and temp files of the writers.
    Write("USERS/eve/qn50000000901.LCK", "Locked");
    Write("USERS/eve/.qn50000000902.msg.tmpAbC123", "half");
    Write("USERS/eve/.qn-delivery/.qn-delivery.L.qn50000000903.msg.dlv.tmpXyZ789", "half");
    Write("USERS/eve/POPLOCK.LCK", "Locked");
    const MailDirRepair r = RepairMailDir(MailDir("eve"), LocalQ(), BadQ());
    EXPECT_EQ(r.locksRemoved, 1);
    EXPECT_EQ(r.tempsRemoved, 2);
    EXPECT_TRUE(std::filesystem::exists(MailDir("eve") + "POPLOCK.LCK"));   // the POP server's own
}

// After a crash HIWATER.MRK may hold an older count than the numbers in use.
// A delivery record outlives its queue file for a moment (its removal waits
// for a shared folder sync): a new queue file under that number again would
// be taken for delivered and removed, its message lost.
TEST_F(LocalDelivery, NumberOfARecordLeftByACrashNamesNoNewQueueFile) {
    AddAccount("ida", "Ida Again");
    ForgetQueueNameCounters();
    Write(LocalQ() + "HIWATER.MRK", "[Highest]\r\nCount=6\r\n");   // the hint a crash rolled back
    const std::string old = QueueMessage(LocalQ(), "qn50000000007.msg", "ida@example.com", "bob@remote.test", "old");
    const std::string record = DeliveryRecordPath(MailDir("ida"), kRecordLocalQueue, "qn50000000007.msg");
    Write(record, "Return-Path: <bob@remote.test>\r\nSubject: old\r\n\r\nx\r\n");
    ASSERT_EQ(::link(record.c_str(), (MailDir("ida") + "qn50000000001.msg").c_str()), 0);
    // Held by the store's retry: the start-up repair leaves it for later.
    const std::string storeRecord = LocalQ() + std::string(kStoreRecordPrefix) + "qn50000000780.tmp.0";
    ASSERT_EQ(::link(old.c_str(), storeRecord.c_str()), 0);
    EXPECT_EQ(RepairMailDir(MailDir("ida"), LocalQ(), BadQ()).waiting, 1);
    // The retry let go; the queue file went, its record waits for the folder sync.
    std::filesystem::remove(storeRecord);
    std::filesystem::remove(old);

    const std::string fresh = MakeQueueFileName(LocalQ(), 50, "QN", ".MSG");
    EXPECT_EQ(fresh, LocalQ() + "qn50000000008.msg");
    QueueMessage(LocalQ(), fresh.substr(fresh.rfind('/') + 1), "ida@example.com", "bob@remote.test", "new");
    DeliverLocalQueue(s_, LocalQ(), false);
    bool delivered = false;
    for (const auto& f : Files(MailDir("ida"), "qn*.msg")) delivered = delivered || Read(f).find("Subject: new") != std::string::npos;
    EXPECT_TRUE(delivered);
}

// A queue file the store holds may be taken before its name is synced: the
// copy is written at once but becomes visible (linked under its mailbox name)
// only once that sync succeeded. When it failed nothing is linked, the copy's
// record goes and the queue file stays for the store's retry.
TEST_F(LocalDelivery, HeldFileIsLinkedOnlyOnceItsNameIsOnDisk) {
    struct Case {
        const char* name;
        bool synced;
    } cases[] = {{"the queue directory sync succeeds", true}, {"it fails", false}};
    AddAccount("gus", "Gus Gate");
    DurableWriter writer(4);
    s_.writer = &writer;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "qn500000002" + std::to_string(++n) + ".msg";
        const std::string q = QueueMessage(LocalQ(), name, "gus@example.com", "bob@remote.test", c.name);
        const std::string storeRecord = LocalQ() + std::string(kStoreRecordPrefix) + "qn50000000778.tmp." +
                                        std::to_string(n);
        ASSERT_EQ(::link(q.c_str(), storeRecord.c_str()), 0);
        handover_.Hold(q);   // as the store's worker does right after the link
        DeliverLocalQueue(s_, LocalQ(), false);
        ASSERT_TRUE(writer.Drain(10000));
        const std::string record =
            DeliveryRecordPath(MailDir("gus"), kRecordLocalQueue, name);
        EXPECT_TRUE(std::filesystem::exists(record));   // written, waiting for the queue file's name
        EXPECT_EQ(std::filesystem::hard_link_count(record), 1u);
        EXPECT_TRUE(Files(MailDir("gus"), "qn*.msg").empty());
        EXPECT_TRUE(MailboxWriteInFlight(s_, q));
        DeliverLocalQueue(s_, LocalQ(), false);   // a second pass leaves it alone
        ASSERT_TRUE(writer.Drain(10000));

        handover_.NameSynced(q, c.synced);   // as the store's worker does when the sync ends
        RunUntilCopyEnds(q);
        EXPECT_FALSE(MailboxWriteInFlight(s_, q));
        EXPECT_EQ(Files(MailDir("gus"), "qn*.msg").size(), c.synced ? 1u : 0u);
        EXPECT_TRUE(std::filesystem::exists(q));   // held by the store either way
        EXPECT_EQ(LogHas("was not delivered"), !c.synced);
        if (c.synced) {
            EXPECT_EQ(std::filesystem::hard_link_count(record), 2u);   // delivered: the start-up settles it
            std::filesystem::remove(storeRecord);
            handover_.LetGo(q);
            EXPECT_FALSE(std::filesystem::exists(q));
            EXPECT_FALSE(std::filesystem::exists(record));
        } else {
            EXPECT_FALSE(std::filesystem::exists(record));
            EXPECT_NE(handover_.State(q), StoreHandover::Held::Ready);   // no pass takes it before the retry
            // Nor is a copy linked that was taken before the failure and reaches its link after it.
            bool linkedLate = true;
            EXPECT_FALSE(handover_.AfterNameSynced(q, [&](bool synced) { linkedLate = synced; }));
            EXPECT_FALSE(linkedLate);
            std::filesystem::remove(storeRecord);     // the retry made it safe and let go
            DeliverLocalQueue(s_, LocalQ(), false);
            ASSERT_TRUE(writer.Drain(10000));
            EXPECT_FALSE(std::filesystem::exists(q));
            EXPECT_EQ(Files(MailDir("gus"), "qn*.msg").size(), 1u);
        }
        for (const auto& f : Files(MailDir("gus"), "qn*.msg")) std::filesystem::remove(f);
    }
    s_.writer = nullptr;
}

// A file for one recipient gives its copy the note of its origin: the copy
// is linked without waiting for the file's name to reach the disk, and after
// a crash that lost the name (or left the file without its store's record)
// the repair keeps the copy's record while the message waits to be stored
// again, and settles it once that store is over. A copy that could not carry
// its note waits for the name as any other.
TEST_F(LocalDelivery, NotedCopyIsLinkedAtOnceAndKeptForTheStoreAfterACrash) {
    AddAccount("noa", "Noa Noted");
    const std::string work = app_ + "SMTPIN/qn50000000042.tmp";
    Write(work, "Subject: noted\r\n\r\nx\r\n");
    Write(app_ + "SMTPIN/qn50000000042.env", "Sender=bob@remote.test\r\nRcpt=noa@example.com\r\n");
    const std::string note = CopyOriginNote(work, "0", "noa@example.com");
    DurableWriter writer(2);
    s_.writer = &writer;
    const std::string q = QueueMessage(LocalQ(), "qn50000000031.msg", "noa@example.com", "bob@remote.test", "noted");
    const std::string storeRecord = LocalQ() + std::string(kStoreRecordPrefix) + "qn50000000042.tmp.0";
    ASSERT_EQ(::link(q.c_str(), storeRecord.c_str()), 0);
    handover_.Hold(q, note);
    DeliverLocalQueue(s_, LocalQ(), false);
    ASSERT_TRUE(writer.Drain(10000));
    RunUntilCopyEnds(q);
    const std::string record =
        DeliveryRecordPath(MailDir("noa"), kRecordLocalQueue, "qn50000000031.msg");
    ASSERT_EQ(Files(MailDir("noa"), "qn*.msg").size(), 1u);   // no NameSynced was needed
    EXPECT_EQ(std::filesystem::hard_link_count(record), 2u);
    EXPECT_EQ(plat::ReadFileNote(record, kOriginNote).value_or(""), note);
    EXPECT_TRUE(std::filesystem::exists(q));   // the store still holds it

    std::filesystem::remove(storeRecord);
    handover_.LetGo(q);   // the store ends: the copy was safe, the file goes
    EXPECT_FALSE(std::filesystem::exists(q));
    EXPECT_FALSE(std::filesystem::exists(record));

    // A crash after such a link: the store's record and the queue file's name
    // (or the record's only) never reached the disk.
    const auto leaveNotedCopy = [&] {
        plat::FileNote noted{kOriginNote, note};
        ASSERT_TRUE(plat::WriteNewFileSynced(record, {"Return-Path: <bob@remote.test>\r\n\r\nx\r\n"}, 0600, &noted));
        ASSERT_EQ(::link(record.c_str(), (MailDir("noa") + "qn50000000900.msg").c_str()), 0);
    };
    for (const bool queueFileLeft : {false, true}) {
        SCOPED_TRACE(queueFileLeft ? "the queue file's name reached the disk, its record's did not" : "neither did");
        leaveNotedCopy();
        if (queueFileLeft) Write(q, "X-Quillon-Deliver-To: noa@example.com\r\n\r\nx\r\n");
        EXPECT_EQ(RepairMailDir(MailDir("noa"), LocalQ(), BadQ(), &handover_, app_ + "SMTPIN").waiting, 1);
        EXPECT_TRUE(std::filesystem::exists(record));
        EXPECT_EQ(std::filesystem::exists(q), queueFileLeft);
        EXPECT_EQ(RepairMailDir(MailDir("noa"), LocalQ(), BadQ()).finished, 1);   // no work file named: settled
        EXPECT_FALSE(std::filesystem::exists(record));
        EXPECT_FALSE(std::filesystem::exists(q));
        std::filesystem::remove(MailDir("noa") + "qn50000000900.msg");
    }
    leaveNotedCopy();
    // Once the message is stored the record goes, the copy stays.
    std::filesystem::remove(app_ + "SMTPIN/qn50000000042.env");
    EXPECT_EQ(RepairMailDir(MailDir("noa"), LocalQ(), BadQ(), &handover_, app_ + "SMTPIN").finished, 1);
    EXPECT_FALSE(std::filesystem::exists(record));
    EXPECT_FALSE(std::filesystem::exists(q));
    EXPECT_TRUE(std::filesystem::exists(MailDir("noa") + "qn50000000900.msg"));

    // Without its note the copy waits for the name.
    const std::string r = QueueMessage(LocalQ(), "qn50000000032.msg", "noa@example.com", "bob@remote.test", "plain");
    handover_.Hold(r, note);
    bool linked = false;
    EXPECT_TRUE(handover_.AfterNameSynced(r, [&](bool) {}, true));
    EXPECT_FALSE(handover_.AfterNameSynced(r, [&](bool synced) { linked = synced; }, false));
    handover_.NameSynced(r, true);
    EXPECT_TRUE(linked);
    handover_.LetGo(r);
    s_.writer = nullptr;
}

// With the shared flusher a copy's name waits for a sync of the mail folder
// that later copies share: the copy is visible at once, its queue file stays
// until that sync. A crash in between leaves a copy the start-up repair knows
// by its record (the queue file goes, not delivered again); the deferred sync
// then settles nothing twice.
TEST_F(LocalDelivery, CopyWaitingForItsFolderSyncIsDeliveredOnceAcrossACrash) {
    AddAccount("ola", "Ola Once");
    for (const bool crash : {false, true}) {
        SCOPED_TRACE(crash ? "a crash before the folder's sync" : "the folder's sync comes");
        for (const auto& f : Files(MailDir("ola"))) std::filesystem::remove(f);
        DurableWriter writer(2);
        s_.writer = &writer;
        RemovalFlusher flusher(kRemovalBatch, std::chrono::hours(1));
        RemovalFlusherSlot slot;
        slot.Set(&flusher);
        s_.removals = &slot;
        const std::string name = crash ? "qn50000000052.msg" : "qn50000000051.msg";
        const std::string q = QueueMessage(LocalQ(), name, "ola@example.com", "bob@remote.test", "shared sync");
        const std::string record =
            DeliveryRecordPath(MailDir("ola"), kRecordLocalQueue, name);
        DeliverLocalQueue(s_, LocalQ(), false);
        ASSERT_TRUE(writer.Drain(10000));
        ASSERT_EQ(Files(MailDir("ola"), "qn*.msg").size(), 1u);   // visible before its folder's sync
        EXPECT_TRUE(std::filesystem::exists(q));
        EXPECT_EQ(std::filesystem::hard_link_count(record), 2u);
        EXPECT_TRUE(MailboxWriteInFlight(s_, q));
        DeliverLocalQueue(s_, LocalQ(), false);   // a second pass leaves it alone meanwhile
        EXPECT_EQ(Files(MailDir("ola"), "qn*.msg").size(), 1u);
        if (crash) {
            // What a kill leaves: the start-up repair settles the file by its record.
            EXPECT_EQ(RepairMailDir(MailDir("ola"), LocalQ(), BadQ()).finished, 1);
            EXPECT_FALSE(std::filesystem::exists(q));
        }
        flusher.FlushSoon();
        RunUntilCopyEnds(q);
        EXPECT_FALSE(MailboxWriteInFlight(s_, q));
        EXPECT_FALSE(std::filesystem::exists(q));
        flusher.FlushSoon();   // the record's own removal waits for the local queue's sync
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             std::filesystem::exists(record) && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_FALSE(std::filesystem::exists(record));
        DeliverLocalQueue(s_, LocalQ(), false);
        EXPECT_EQ(Files(MailDir("ola"), "qn*.msg").size(), 1u);
        s_.removals = nullptr;
        slot.Set(nullptr);
        s_.writer = nullptr;
    }
}

// The mailbox name the loop picks from its listing of the mail folder skips
// other spellings and companions of a number as the worker's look-ups do, and
// a name another program takes before the copy is linked moves on to a free one.
TEST_F(LocalDelivery, LoopChosenMailboxNameSkipsTakenNumbers) {
    AddAccount("lena", "Lena Loop");
    const std::string dir = MailDir("lena");
    Write("USERS/lena/HIWATER.MRK", "[Highest]\r\nCount=41\r\n");
    Write(dir + "QN50000000042.MSG", "another spelling");
    Write(dir + "qn50000000043.LCK", "a companion");
    const std::string q = QueueMessage(LocalQ(), "qn50000000001.msg", "lena@example.com", "bob@remote.test", "Hi");
    // Held by the store: the copy is linked only once the queue file's name is synced.
    const std::string storeRecord = LocalQ() + std::string(kStoreRecordPrefix) + "qn50000000779.tmp.0";
    ASSERT_EQ(::link(q.c_str(), storeRecord.c_str()), 0);
    handover_.Hold(q);
    DurableWriter writer(2);
    s_.writer = &writer;
    plat_test::InLoopTurn([&] { DeliverLocalQueue(s_, LocalQ(), false); });
    ASSERT_TRUE(writer.Drain(10000));
    EXPECT_TRUE(MailboxWriteInFlight(s_, q));
    Write(dir + "qn50000000044.msg", "taken by another program");
    handover_.NameSynced(q, true);
    RunUntilCopyEnds(q);
    s_.writer = nullptr;
    EXPECT_EQ(Read(dir + "QN50000000042.MSG"), "another spelling");
    EXPECT_EQ(Read(dir + "qn50000000044.msg"), "taken by another program");
    EXPECT_NE(Read(dir + "qn50000000045.msg").find("Subject: Hi\r\n"), std::string::npos);
    std::filesystem::remove(storeRecord);
    handover_.LetGo(q);
    EXPECT_FALSE(std::filesystem::exists(q));
}

// The store's worker parses the header of a file it hands to delivery: the
// pass takes that parse once instead of parsing on the loop, and its lines
// reach the log in their place. The worker's parse is told apart here by a
// parsing-log flag that differs from the settings'.
TEST_F(LocalDelivery, HeaderParsedByTheStoresWorkerIsTakenOnceAndLoggedInItsPlace) {
    AddAccount("hal", "Hal Held");
    const std::string q = QueueMessage(LocalQ(), "qn50000000001.msg", "hal@example.com", "bob@remote.test", "Held");
    struct Lines final : Rfc822Log {
        void Write(std::string_view text, bool toFile) override { lines.emplace_back(std::string(text), toFile); }
        std::vector<std::pair<std::string, bool>> lines;
    } log;
    s_.messageLog = &log;
    Rfc822Settings settings = ReadRfc822Settings(*setup_);
    settings.parsingToFile = !settings.parsingToFile;
    const auto text = std::make_shared<const std::string>(Read(q));
    handover_.Hold(q, {}, text, std::make_unique<HeldHeaders>(q, text, settings));
    DurableWriter writer(2);
    s_.writer = &writer;
    plat_test::InLoopTurn([&] { EXPECT_TRUE(DeliverLocalFiles(s_, {q}, false)); });
    ASSERT_TRUE(writer.Drain(10000));
    EXPECT_EQ(handover_.TakeHeldHeaders(q), nullptr);   // taken by the pass
    handover_.NameSynced(q, true);
    RunUntilCopyEnds(q);
    s_.writer = nullptr;
    s_.messageLog = nullptr;
    handover_.LetGo(q);
    ASSERT_EQ(Files(MailDir("hal"), "qn*.msg").size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(q));

    const std::pair<std::string, bool> parsing{"[RFC822] Parsing Message <" + q + ">", settings.parsingToFile};
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(log.lines.front(), parsing);
    EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(), parsing), 1);
    const std::pair<std::string, bool> to{"[RFC822] To: hal@example.com", settings.parsingToFile};
    EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(), to), 1);
}

// The pass a store asks for over the files it has just made ends as a full
// pass would: another file waiting in the queue is delivered too (a file
// another store holds is not), no file outside the queue is taken, and the
// queue's lock and a file's companions count in any spelling, looked up in
// the loop's kept listing of the queue inside a loop turn and in a listing of
// its own outside one.
TEST_F(LocalDelivery, StoredFilesPassEndsAsAFullPass) {
    struct Case {
        const char* name;
        const char* extra;   // another entry of the local queue ("" none)
        bool otherWaits;     // the other queue file is free (else another store holds it)
        bool ran;            // false: the pass did nothing (a full one is wanted)
        bool delivered;      // the given file reached the mailbox
        bool storing = false;   // the other file is still being stored (linked, not yet held)
    } cases[] = {
        {"plain", "", false, true, true},
        {"another file waits", "", true, true, true},
        {"queue lock", "QLOCK.LCK", false, false, false},
        {"queue lock in another spelling", "QLock.Lck", false, false, false},
        {"being written, companion in another spelling", "QN50000000031.Lck", false, true, false},
        {"routed, route slip in another spelling", "Qn50000000031.RTE", false, true, false},
        {"another file still being stored", "", false, true, true, true},
    };
    AddAccount("uma", "Uma Given");
    const std::string elsewhere = app_ + "ELSEWHERE/";
    for (const bool inTurn : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (inTurn ? ", in a loop turn" : ", off the loop"));
            const std::string given =
                QueueMessage(LocalQ(), "qn50000000031.msg", "uma@example.com", "bob@remote.test", "Given");
            const std::string other =
                QueueMessage(LocalQ(), "qn50000000032.msg", "uma@example.com", "bob@remote.test", "Other");
            const std::string outside =
                QueueMessage(elsewhere, "qn50000000033.msg", "uma@example.com", "bob@remote.test", "Outside");
            const std::string storeRecord = LocalQ() + std::string(kStoreRecordPrefix) + "qn50000000780.tmp.0";
            if (!c.otherWaits) {
                // Held by its store, whose name sync failed: no pass takes it before a retry.
                // Still being stored: linked, its store has not yet held it.
                ASSERT_EQ(::link(other.c_str(), storeRecord.c_str()), 0);
                if (!c.storing) {
                    handover_.Hold(other);
                    handover_.NameSynced(other, false);
                }
            }
            if (*c.extra) Write(LocalQ() + c.extra, "Locked");
            bool ran = !c.ran;
            auto pass = [&] { ran = DeliverLocalFiles(s_, {given, outside}); };
            if (inTurn) plat_test::InLoopTurn(pass);
            else pass();
            EXPECT_EQ(ran, c.ran);
            EXPECT_EQ(std::filesystem::exists(given), !c.delivered);
            EXPECT_EQ(std::filesystem::exists(other), !(c.otherWaits && c.ran));
            EXPECT_TRUE(std::filesystem::exists(outside));
            std::string copies;
            for (const auto& f : Files(MailDir("uma"), "qn*.msg")) {
                copies += Read(f);
                std::filesystem::remove(f);
            }
            EXPECT_EQ(copies.find("Subject: Given\r\n") != std::string::npos, c.delivered);
            EXPECT_EQ(copies.find("Subject: Other\r\n") != std::string::npos, c.otherWaits && c.ran);
            EXPECT_EQ(copies.find("Subject: Outside\r\n"), std::string::npos);
            if (*c.extra) EXPECT_TRUE(std::filesystem::exists(LocalQ() + c.extra));
            else EXPECT_FALSE(std::filesystem::exists(LocalQ() + "QLOCK.LCK"));
            // A full pass takes the queue lock; in a loop turn only a free file
            // no store holds or is still storing asks for one.
            const std::string idleLock = LocalQ() + std::string(kQueueLockIdleName);
            EXPECT_EQ(std::filesystem::exists(idleLock), c.ran && (!inTurn || c.otherWaits));
            handover_.LetGo(other);
            for (const std::string& f : {given, other, outside, storeRecord, idleLock}) std::filesystem::remove(f);
            if (*c.extra) std::filesystem::remove(LocalQ() + c.extra);
        }
    }
}

// The account's mailbox format is kept from one delivery to the next only
// while the settings and formats files stay as they were: a format set, or
// taken back, shows from the next delivery on.
TEST_F(LocalDelivery, MailboxFormatFollowsTheFormatsFile) {
    const int idx = AddAccount("max", "Max Format");
    Write("MARKED.MBF", "# marked mailbox format\nX-Marked: yes\n$HEADERS$\n\n$BODY$\n");
    const UserDbApi& db = UserDb();
    struct Step {
        const char* what;
        std::function<void()> change;
        bool marked;
    } steps[] = {
        {"default", [] {}, false},
        {"unchanged", [] {}, false},
        {"format set", [&] { ASSERT_TRUE(db.QN_SetMailFormat(idx, "MARKED")); }, true},
        {"unchanged again", [] {}, true},
        {"taken back", [&] { ASSERT_TRUE(db.QN_SetMailFormat(idx, "RFC822")); }, false},
    };
    int n = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        const std::string q = QueueMessage(LocalQ(), "qn5000000004" + std::to_string(++n) + ".msg",
                                           "max@example.com", "bob@remote.test", step.what);
        // Each delivery in a turn of its own, as the server makes them.
        plat_test::InLoopTurn([&] { DeliverLocalQueue(s_, LocalQ(), false); });
        EXPECT_FALSE(std::filesystem::exists(q));
        const auto copies = Files(MailDir("max"), "qn*.msg");
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(Read(copies[0]).find("X-Marked: yes") != std::string::npos, step.marked);
        std::filesystem::remove(copies[0]);
    }
}

// A copy that cannot be written whole (here: a file-size limit, as a full disk
// would) is not delivered: no cut or empty file, the queue file stays.
TEST_F(LocalDelivery, CopyThatCannotBeWrittenWholeLeavesTheQueueFile) {
    AddAccount("fay", "Fay Full");
    const std::string q = QueueMessage(LocalQ(), "qn50000000001.msg", "fay@example.com", "bob@remote.test", "Big",
                                       "", std::string(64 * 1024, 'b') + "\r\n");
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
    rlimit was {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
    rlimit small = was;
    small.rlim_cur = 16 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    DeliverLocalQueue(s_, LocalQ(), false);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &was), 0);
    ::sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_TRUE(std::filesystem::exists(q));
    EXPECT_TRUE(Files(MailDir("fay"), "qn*.msg").empty());
    EXPECT_TRUE(Files(MailDir("fay"), ".*").empty());
    EXPECT_TRUE(Files(MailDir("fay") + std::string(kDeliveryRecordFolder), ".*").empty());
    EXPECT_TRUE(LogHas("was not delivered"));
    // Room again: the next pass delivers it once.
    DeliverLocalQueue(s_, LocalQ(), false);
    EXPECT_FALSE(std::filesystem::exists(q));
    EXPECT_EQ(Files(MailDir("fay"), "qn*.msg").size(), 1u);
}

// The records' folder is written and cleared by the server: one that is a
// link could lead anywhere, so neither a copy nor the start-up repair goes
// through it. The message waits in the queue.
TEST_F(LocalDelivery, LinkedRecordsFolderIsNotFollowed) {
    AddAccount("lia", "Lia Linked");
    const std::string elsewhere = app_ + "ELSEWHERE/";
    std::filesystem::create_directories(elsewhere);
    std::filesystem::create_directories(MailDir("lia"));
    const std::string folder = MailDir("lia") + std::string(kDeliveryRecordFolder);
    std::filesystem::create_directory_symlink(elsewhere, folder.substr(0, folder.size() - 1));
    const std::string planted = elsewhere + std::string(kDeliveryRecordPrefix) + "L.qn50000000061.msg" +
                                std::string(kDeliveryRecordExtension);
    Write(planted, "not a record of ours");
    const std::string q = QueueMessage(LocalQ(), "qn50000000062.msg", "lia@example.com", "bob@remote.test", "Linked");
    DeliverLocalQueue(s_, LocalQ(), false);
    EXPECT_TRUE(std::filesystem::exists(q));
    EXPECT_TRUE(Files(MailDir("lia"), "qn*.msg").empty());
    EXPECT_TRUE(LogHas("The records folder " + folder + " is a link"));
    EXPECT_EQ(RepairMailDir(MailDir("lia"), LocalQ(), BadQ()).undone, 0);
    EXPECT_EQ(Files(elsewhere).size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(planted));
}

}  // namespace
}  // namespace qn::delivery_test
