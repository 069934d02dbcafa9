// Storing an acknowledged message: queue files per recipient, control
// headers, priority, routed lists, oversize lists, list decorations, the
// envelope seal, the start-up recovery and the staged store of a caller that
// commits the files itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/dates.h"
#include "foundation/route_file.h"
#include "foundation/setup.h"
#include "foundation/queue_names.h"
#include "platform/files.h"
#include "platform/tests/in_loop_turn.h"
#include "server/lists/group_list.h"
#include "server/store/header_translation.h"
#include "server/queue/mail_run.h"
#include "server/store/priority_mail.h"
#include "server/store/removal_flusher.h"
#include "server/store/received_seal.h"
#include "server/store/store_handover.h"
#include "server/store/store_received.h"
#include "server/store/store_recovery.h"

namespace fs = std::filesystem;

namespace {

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        app_ = (fs::temp_directory_path() / ("qn_store_" + std::to_string(::getpid()))).string() + "/";
        fs::remove_all(app_);
        for (auto d : {"LOCALQ/LNDOMAIN", "REMOTEQ", "BADMSGS", "SMTPIN"}) fs::create_directories(app_ + d);
        std::ofstream(app_ + "QUILLON.INI") << "[Domain]\r\nDomainName=d.com\r\n";
        setup_ = std::make_unique<qn::Setup>(app_, "Quillon v3.0.1", qn::SetupHooks{}, qn::Setup::Start::AccessOnly);
        local_.primaryDomain = [] { return std::string("d.com"); };
        env_.appDir = app_;
        env_.primaryDomain = [] { return std::string("d.com"); };
        files_ = std::make_unique<qn::ListFiles>(env_);
        lists_ = std::make_unique<qn::TGroupList>(*files_);
        priority_.lines = {"X-MSMail-Priority = High"};
        s_.setup = setup_.get();
        s_.local = &local_;
        s_.handover = &handover_;
        s_.lists = lists_.get();
        s_.listFiles = files_.get();
        s_.priority = &priority_;
        s_.priorityExceptions = &exceptions_;
        s_.translation = &translation_;
        s_.log = &around_;
        s_.session = &around_;
        s_.runs = &around_;
    }
    void TearDown() override {
        fs::remove_all(app_);
    }
    // text is the message as the client sent it, which is what the work file holds.
    std::string Work(const std::string& text) {
        std::string path = app_ + "SMTPIN/qn50000000" + std::to_string(++works_) + ".tmp";
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    qn::ReceivedMessage Message(const std::string& text, std::vector<std::string> rcpts,
                                std::string sender = "s@far.org") {
        qn::ReceivedMessage m;
        m.workFile = Work(text);
        m.sender = sender;
        m.recipients = std::move(rcpts);
        m.lastRecipient = m.recipients.back();
        m.remoteHost = "client.far.org";
        m.remoteIp = "127.0.0.1";
        m.localDomain = "d.com";
        return m;
    }
    std::vector<std::string> Files(const std::string& dir, const char* pattern = "*.msg") {
        std::vector<std::string> out;
        for (auto& n : plat::ListNoCase(app_ + dir, pattern)) out.push_back(app_ + dir + "/" + n);
        return out;
    }
    static std::string Read(const std::string& p) { return plat::ReadFile(p).value_or(""); }
    // How many queue files of dir name each recipient.
    std::map<std::string, int> PerRecipient(const std::string& dir) {
        std::map<std::string, int> per;
        for (const auto& f : Files(dir)) {
            const std::string text = Read(f);
            auto at = text.find("X-Quillon-Deliver-To: ") + 22;
            ++per[text.substr(at, text.find("\r\n", at) - at)];
        }
        return per;
    }
    static int Count(const std::string& text, const std::string& sub) {
        int n = 0;
        for (auto at = text.find(sub); at != std::string::npos; at = text.find(sub, at + 1)) ++n;
        return n;
    }
    qn::StoreOutcome Store(qn::ReceivedMessage m) {
        qn::StoreOutcome got;
        qn::StoreReceivedMessage(s_, std::move(m), [&](const qn::StoreOutcome& o) { got = o; });
        return got;
    }
    void WriteList(const std::string& name, const std::string& text) { std::ofstream(app_ + name + ".grp") << text; }
    // The message acknowledged as the seal leaves it, as after a restart (no
    // claim): in one sealed file (its text held in memory), or as its work
    // file with an envelope beside it (a long message, or an older version's
    // form). m then names that file; "" when the seal failed.
    std::string Acknowledge(qn::ReceivedMessage& m, bool oneFile) {
        qn::DurableWriter inlineWriter(0);
        std::shared_ptr<const std::string> text;
        if (oneFile) {
            text = std::make_shared<const std::string>(Read(m.workFile));
            fs::remove(m.workFile);
        }
        std::string file;
        qn::SealReceivedMessage(inlineWriter, handover_, m, [&](bool ok, const std::string& f) { file = ok ? f : ""; },
                                text);
        if (file.empty()) return file;
        handover_.Release(file);
        m.workFile = file;
        return file;
    }

    std::string app_;
    int works_ = 0, queueRuns_ = 0;
    std::unique_ptr<qn::Setup> setup_;
    qn::ListEnvironment env_;
    std::unique_ptr<qn::ListFiles> files_;
    std::unique_ptr<qn::TGroupList> lists_;
    qn::PriorityMailPacket priority_;
    qn::ExceptionPacket exceptions_;
    qn::TranslationPacket translation_;
    qn::StoreHandover handover_;
    qn::LocalDomainSource local_;
    qn::QueueServices s_;
    std::vector<std::string> log_, transcript_;
    // Local-queue runs as a case wants them (unset: nothing happens).
    std::function<void()> localRun_;
    std::function<void(const std::vector<std::string>&)> storedFiles_;

    // The engine and session around the store: lines and queue runs land in the fixture.
    struct Around : qn::ReceptionLog, qn::SessionLines, qn::QueueRuns {
        explicit Around(StoreTest& t) : t(t) {}
        void Log(std::string_view line) override { t.log_.emplace_back(line); }
        void Transcript(std::string_view line) override { t.transcript_.emplace_back(line); }
        void RequestQueueRun() override { ++t.queueRuns_; }
        void RequestLocalQueueRun() override {
            if (t.localRun_) t.localRun_();
        }
        void DeliverStoredFiles(const std::vector<std::string>& paths) override {
            if (t.storedFiles_) t.storedFiles_(paths);
            else RequestLocalQueueRun();
        }
        StoreTest& t;
    } around_{*this};
};

const char kMessage[] =
    "X-Quillon-Deliver-To: evil@far.org\r\nX-To evil@far.org\r\nX-Actual-To: evil@far.org\r\n"
    "X-Return-Path: evil@far.org\r\n\tevil-continued\r\nX-QNRedirect: 1\r\nFrom: s@far.org\r\nTo: a@d.com\r\n"
    "Subject: hello\r\n\r\nbody line\r\nX-Quillon-Deliver-To: stays in the body\r\n";

TEST_F(StoreTest, OneFilePerRecipientWithOwnControlHeaders) {
    auto m = Message(kMessage, {"a@d.com", "b@D.com", "r@far.org"});
    const std::string work = m.workFile;
    auto o = Store(m);
    EXPECT_TRUE(o.handled);
    EXPECT_EQ(o.queued, 3);
    auto local = Files("LOCALQ"), remote = Files("REMOTEQ");
    ASSERT_EQ(local.size(), 2u);
    ASSERT_EQ(remote.size(), 1u);
    std::set<std::string> deliverTo;
    for (const auto& f : {local[0], local[1], remote[0]}) {
        SCOPED_TRACE(f);
        EXPECT_EQ(fs::path(f).filename().string().substr(0, 4), "qn50");
        const std::string text = Read(f);
        const std::string head = text.substr(0, text.find("\r\n\r\n") + 2);
        EXPECT_EQ(head.find("Received: from client.far.org ([127.0.0.1]) by d.com ("), 0u);
        EXPECT_NE(head.find("\r\n\twith SMTP ("), std::string::npos);
        EXPECT_EQ(head.find("evil"), std::string::npos);
        EXPECT_EQ(head.find("X-To "), std::string::npos);
        EXPECT_EQ(Count(head, "X-Quillon-Deliver-To: "), 1);
        EXPECT_EQ(Count(head, "X-Return-Path: s@far.org\r\n"), 1);
        EXPECT_EQ(head.find("X-QNRedirect"), std::string::npos);
        EXPECT_EQ(text.substr(text.find("\r\n\r\n")),
                  "\r\n\r\nbody line\r\nX-Quillon-Deliver-To: stays in the body\r\n");
        auto at = head.find("X-Quillon-Deliver-To: ") + 22;
        const std::string own = head.substr(at, head.find("\r\n", at) - at);
        deliverTo.insert(own);
        // A copy names its own recipient only: no blind copy is disclosed.
        EXPECT_EQ(Count(head, "X-QNRcpt-To: "), 1);
        EXPECT_EQ(Count(head, "X-QNRcpt-To: " + own + "\r\n"), 1);
    }
    EXPECT_EQ(deliverTo, (std::set<std::string>{"a@d.com", "b@D.com", "r@far.org"}));
    EXPECT_FALSE(fs::exists(work));
    EXPECT_FALSE(fs::exists(qn::EnvelopePathFor(work)));
}

// The queue file keeps every byte of the body the client sent, blank lines
// at its end included (lines end in CR LF); the Received line tells EHLO
// clients apart. A line far longer than a read piece is copied whole.
TEST_F(StoreTest, BodyKeptByteForByteAndProtocolNamed) {
    struct Case {
        std::string body;   // what follows the header's empty line, as sent
        bool esmtp;
        std::optional<std::string> stored = std::nullopt;   // when it differs from body
    } cases[] = {
        {"last line\r\n", false},
        {"last line\r\n\r\n\r\n", true},
        {"\r\n", false},
        {"\r\n\r\n", true},
        {"", false},
        {"a\r\n\r\nb\r\n\r\n", true},
        {".lone dot was stuffed\r\n\r\n", false},
        {"a\r\n" + std::string(6000, 'x') + "\r\nb\r\n", false},
        {std::string(200000, 'y') + "\r\n", false},
        {std::string(65535, 'z') + "\r\nCR LF across two read pieces\r\n", true},
        {"a\r\r\nb\nc", false, "a\r\nb\r\nc\r\n"},
        {"x\ry\r\r\r\n\r", false, "x\ry\r\r\n\r\n"},
    };
    // The text is read from the work file, from memory (the seal's text: the
    // file is not read), or from the work file after bytes in front of it.
    enum class Source { File, Memory, AfterPrefix };
    for (const auto& c : cases) {
        for (Source source : {Source::File, Source::Memory, Source::AfterPrefix}) {
            SCOPED_TRACE(c.body + " / source " + std::to_string(static_cast<int>(source)));
            for (auto& f : Files("LOCALQ")) fs::remove(f);
            // A header line longer than one read piece before the body.
            const std::string sent = "Subject: x\r\nX-Long: " + std::string(5200, 'h') + "\r\n\r\n" + c.body;
            auto m = Message(sent, {"a@d.com"});
            m.esmtp = c.esmtp;
            if (source == Source::Memory) {
                m.text = std::make_shared<const std::string>(sent);
                std::ofstream(m.workFile, std::ios::binary) << "Subject: not this one\r\n\r\nnor this\r\n";
            } else if (source == Source::AfterPrefix) {
                const std::string prefix = "Sender=x\r\nRcpt=y\r\n\r\n";
                std::ofstream(m.workFile, std::ios::binary) << prefix << sent;
                m.textOffset = prefix.size();
            }
            Store(m);
            auto local = Files("LOCALQ");
            ASSERT_EQ(local.size(), 1u);
            const std::string text = Read(local[0]);
            EXPECT_TRUE(text.substr(text.find("\r\n\r\n") + 4) == c.stored.value_or(c.body));
            EXPECT_NE(text.find(c.esmtp ? "\twith ESMTP (" : "\twith SMTP ("), std::string::npos);
            EXPECT_NE(text.find("\r\nSubject: x\r\n"), std::string::npos);
        }
    }
}

TEST_F(StoreTest, PriorityMailAndProcNow) {
    // The header is read from the work file, from a sealed file after its
    // envelope, or from the text in memory.
    enum class Source { File, Sealed, Memory };
    for (Source source : {Source::File, Source::Sealed, Source::Memory}) {
        SCOPED_TRACE(static_cast<int>(source));
        for (auto& f : Files("LOCALQ")) fs::remove(f);
        queueRuns_ = 0;
        const std::string text = "X-MSMail-Priority: high\r\nSubject: x\r\n\r\nbody\r\n";
        auto m = Message(text, {"a@d.com", "ProcNow@d.com"});
        if (source == Source::Sealed) {
            ASSERT_FALSE(Acknowledge(m, true).empty());
        }
        if (source == Source::Memory) {
            m.text = std::make_shared<const std::string>(text);
            std::ofstream(m.workFile, std::ios::binary) << "Subject: x\r\n\r\nbody\r\n";
        }
        Store(m);
        auto local = Files("LOCALQ");
        ASSERT_EQ(local.size(), 1u);
        EXPECT_EQ(fs::path(local[0]).filename().string().substr(0, 4), "qn10");
        EXPECT_EQ(queueRuns_, 2);   // ProcNow, and the immediate run for priority mail
    }
}

TEST_F(StoreTest, RoutedListWritesRouteSlipsInGroups) {
    std::string members;
    for (int i = 0; i < 250; ++i) members += "m" + std::to_string(1000 + i) + (i == 0 ? "@d.com\n" : "@far.org\n");
    WriteList("team@d.com", "; RoutingLimit = 100\n; PrecedenceLevel = 30\n; RemoteHost = relay.far.org\n\n" + members);
    lists_->LoadLists();
    auto o = Store(Message("Subject: news\r\nTo: team@d.com\r\n\r\nbody\r\n", {"team@d.com"}));
    EXPECT_EQ(o.queued, 3);
    auto remote = Files("REMOTEQ");
    ASSERT_EQ(remote.size(), 3u);
    std::vector<std::size_t> sizes;
    for (const auto& f : remote) {
        EXPECT_EQ(fs::path(f).filename().string().substr(0, 4), "qn30");
        EXPECT_NE(Read(f).find("X-Quillon-Deliver-To: team@d.com\r\n"), std::string::npos);
        const std::string rte = qn::RouteFilePath(f);
        EXPECT_EQ(qn::ReadRouteHost(rte), "relay.far.org");
        auto l = qn::ReadRouteRecipients(rte, qn::kLocalRcptsSection);
        auto r = qn::ReadRouteRecipients(rte, qn::kRemoteRcptsSection);
        sizes.push_back(l.size() + r.size());
        if (!l.empty()) {
            EXPECT_EQ(l, std::vector<std::string>{"m1000@d.com"});
        }
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
}

TEST_F(StoreTest, OversizeListSkipsOnlyThatList) {
    WriteList("big@d.com", "; MaxMessageSize = 1\n; CrackMessage = Y\n\nx@far.org\ny@far.org\n");
    lists_->LoadLists();
    auto o = Store(Message("Subject: x\r\n\r\n" + std::string(2000, 'z') + "\r\n", {"big@d.com", "c@d.com"}));
    EXPECT_TRUE(o.handled);
    EXPECT_EQ(Files("BADMSGS").size(), 1u);
    EXPECT_EQ(Files("LOCALQ").size(), 1u);
    EXPECT_TRUE(Files("REMOTEQ").empty());
    ASSERT_FALSE(transcript_.empty());
    EXPECT_NE(transcript_[0].find("to large for big@d.com (1000 max bytes)"), std::string::npos);
}

TEST_F(StoreTest, ListDecorationsAndLoop) {
    WriteList("team@d.com", "; CrackMessage = Y\n; ListNameInSubject = Y\n; ThreadNumbersInSubject = Y\n"
                            "; ReplyAddress = team@d.com\n\nx@far.org\n");
    lists_->LoadLists();
    Store(Message("From: s@far.org\r\nTo: team@d.com\r\nSender: s@far.org\r\nReply-To: s@far.org\r\n"
                  "Subject: Re: [team] hello {07}\r\n\r\nbody\r\n",
                  {"team@d.com"}));
    auto remote = Files("REMOTEQ");
    ASSERT_EQ(remote.size(), 1u);
    const std::string text = Read(remote[0]);
    for (const char* want : {"Subject: [team] hello {08}\r\n", "To: \"team List Member\"  <team@d.com>\r\n",
                             "Sender: BadMsgQ@d.com\r\n", "Precedence: bulk\r\n", "X-QNMailing-List: team@d.com\r\n",
                             "Reply-To: team@d.com\r\n", "X-Quillon-Deliver-To: x@far.org\r\n"})
        EXPECT_NE(text.find(want), std::string::npos) << want;
    EXPECT_EQ(text.find("Sender: s@far.org"), std::string::npos);

    // The same list message coming back is a loop: bad-message queue, no member copy.
    fs::remove(remote[0]);
    Store(Message("X-QNMailing-List: team@d.com\r\nSubject: again\r\n\r\nbody\r\n", {"team@d.com", "c@d.com"}));
    EXPECT_TRUE(Files("REMOTEQ").empty());
    EXPECT_EQ(Files("BADMSGS").size(), 1u);
    EXPECT_EQ(Files("LOCALQ").size(), 1u);
}

// A folded Subject is joined and put back with CR LF line ends, whatever ended its lines.
TEST_F(StoreTest, FoldedSubjectKeepsCrLfLineEnds) {
    Store(Message("Subject: first\r\n second\n\tthird\r\nX-A: b\r\n\r\nbody\r\n", {"l@d.com"}));
    const std::string in = Read(Files("LOCALQ").at(0));
    EXPECT_NE(in.find("Subject: first\r\n second\r\n\tthird\r\nX-A: b\r\n"), std::string::npos) << in;
}

TEST_F(StoreTest, HeaderTranslatedOnlyFromLocalToRemote) {
    translation_.entries = {"inside.d.com = d.com"};
    Store(Message("From: me@d.com\r\nX-Host: inside.d.com\r\n\r\nbody inside.d.com\r\n", {"r@far.org", "l@d.com"},
                  "me@d.com"));
    const std::string out = Read(Files("REMOTEQ").at(0)), in = Read(Files("LOCALQ").at(0));
    EXPECT_NE(out.find("X-Host: d.com\r\n"), std::string::npos);
    EXPECT_NE(out.find("body inside.d.com"), std::string::npos);
    EXPECT_NE(in.find("X-Host: inside.d.com\r\n"), std::string::npos);
}

TEST_F(StoreTest, FailedRecipientKeepsWorkFileForTheRest) {
    for (bool oneFile : {false, true}) {
        SCOPED_TRACE(oneFile ? "sealed file" : "work file and envelope");
        for (const char* dir : {"LOCALQ", "REMOTEQ"})
            for (auto& f : Files(dir)) fs::remove(f);
        // A remote queue that cannot take files (a plain file where the directory should be).
        fs::remove_all(app_ + "REMOTEQ");
        std::ofstream(app_ + "REMOTEQ") << "in the way";
        auto m = Message(kMessage, {"a@d.com", "r@far.org"});
        const std::string work = Acknowledge(m, oneFile);
        ASSERT_FALSE(work.empty());
        auto o = Store(m);
        EXPECT_EQ(o.queued, 1);
        EXPECT_EQ(o.failed, 1);
        EXPECT_EQ(Files("LOCALQ").size(), 1u);
        ASSERT_TRUE(fs::exists(work));
        // The envelope beside the message names the recipients left.
        auto kept = qn::ParseEnvelope(Read(qn::EnvelopePathFor(work)), work);
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->recipients, std::vector<std::string>{"r@far.org"});
        EXPECT_TRUE(kept->expanded);

        // Once the queue is back, the next start-up stores the rest and cleans up.
        fs::remove(app_ + "REMOTEQ");
        fs::create_directories(app_ + "REMOTEQ");
        EXPECT_EQ(qn::RecoverReceivedMessages(s_, app_ + "SMTPIN"), 1);
        ASSERT_EQ(Files("REMOTEQ").size(), 1u);
        EXPECT_EQ(Files("LOCALQ").size(), 1u);
        EXPECT_NE(Read(Files("REMOTEQ")[0]).find("\r\n\r\nbody line\r\n"), std::string::npos);
        EXPECT_FALSE(fs::exists(work));
        EXPECT_FALSE(fs::exists(qn::EnvelopePathFor(work)));
    }
}

// A caller that commits the copies itself (mail collection) gets every file
// as a written temp with its final name, a route slip before its queue file;
// nothing reaches a queue name, no record is made and the work file stays.
TEST_F(StoreTest, StagingCallerGetsEveryFileAndKeepsTheWorkFile) {
    WriteList("team@d.com", "; RoutingLimit = 1\n; RemoteHost = relay.far.org\n\nm1@far.org\nm2@far.org\n");
    lists_->LoadLists();
    setup_->SetYesNo("Special", "KeepArchiveCopy", true);
    std::vector<std::pair<std::string, std::string>> staged;
    struct Staged : qn::QueueStaging {
        explicit Staged(std::vector<std::pair<std::string, std::string>>& files) : files(files) {}
        void Stage(const std::string& temp, const std::string& final) override { files.emplace_back(temp, final); }
        std::vector<std::pair<std::string, std::string>>& files;
    } stage(staged);
    qn::QueueServices staging = s_;
    staging.staging = &stage;
    auto m = Message("Subject: news\r\nTo: team@d.com\r\n\r\nbody\r\n", {"team@d.com", "a@d.com"});
    const std::string work = m.workFile;
    qn::StoreOutcome o;
    qn::StoreReceivedMessage(staging, m, [&](const qn::StoreOutcome& got) { o = got; });
    EXPECT_EQ(o.queued, 4);   // two routed groups, a@d.com, the archive copy
    EXPECT_EQ(o.failed, 0);
    ASSERT_EQ(staged.size(), 6u);
    int slips = 0, archives = 0;
    for (std::size_t i = 0; i < staged.size(); ++i) {
        const auto& [temp, final] = staged[i];
        EXPECT_FALSE(Read(temp).empty()) << temp;
        EXPECT_FALSE(fs::exists(final)) << final;
        if (fs::path(final).extension() == std::string(qn::kRouteExtension)) {
            ++slips;
            ASSERT_LT(i + 1, staged.size());
            EXPECT_EQ(qn::RouteFilePath(staged[i + 1].second), final) << "the slip goes just before its queue file";
            EXPECT_EQ(qn::ReadRouteHost(temp), "relay.far.org");
        }
        if (fs::path(final).filename().string()[0] == 'P') {
            ++archives;
            EXPECT_NE(Read(temp).find("X-QNArchive-Copy: 1\r\n"), std::string::npos);
        }
    }
    EXPECT_EQ(slips, 2);
    EXPECT_EQ(archives, 1);
    EXPECT_TRUE(fs::exists(work));
    for (const char* dir : {"LOCALQ", "REMOTEQ"}) {
        EXPECT_TRUE(Files(dir).empty()) << dir;
        EXPECT_TRUE(Files(dir, ".qn-store.*").empty()) << dir;
    }

    // The archive copies alone: only for a staging caller.
    staged.clear();
    EXPECT_FALSE(qn::StoreArchiveCopies(s_, m));
    EXPECT_TRUE(Files("LOCALQ", "P*.msg").empty());
    EXPECT_TRUE(qn::StoreArchiveCopies(staging, m));
    ASSERT_EQ(staged.size(), 1u);
    EXPECT_EQ(fs::path(staged[0].second).filename().string()[0], 'P');
    EXPECT_TRUE(fs::exists(work));
}

TEST_F(StoreTest, SealedMessagesSurviveAndIncompleteOnesAreLeft) {
    qn::DurableWriter writer(4);
    auto acked = Message(kMessage, {"a@d.com"});
    acked.messageId = "<id@d.com>";
    bool sealed = false;
    qn::SealReceivedMessage(writer, handover_, acked, [&](bool ok, const std::string&) { sealed = ok; });
    ASSERT_TRUE(writer.Drain(10000));
    ASSERT_TRUE(sealed);
    const std::string incomplete = Work("Subject: half\r\n");
    auto env = qn::ParseEnvelope(Read(qn::EnvelopePathFor(acked.workFile)), acked.workFile);
    ASSERT_TRUE(env);
    EXPECT_EQ(env->recipients, acked.recipients);
    EXPECT_EQ(env->messageId, "<id@d.com>");

    // "Restart": the recovery stores the sealed message through the pool.
    s_.writer = &writer;
    EXPECT_EQ(qn::RecoverReceivedMessages(s_, app_ + "SMTPIN"), 1);
    ASSERT_TRUE(writer.Drain(10000));
    EXPECT_EQ(Files("LOCALQ").size(), 1u);
    EXPECT_FALSE(fs::exists(acked.workFile));
    EXPECT_TRUE(fs::exists(incomplete));   // the engine's purge removes it, not the recovery

    // A work file that cannot be synced (gone): no 250, and no envelope or temp left behind.
    auto lost = Message(kMessage, {"a@d.com"});
    fs::remove(lost.workFile);
    std::optional<bool> lostSealed;
    qn::SealReceivedMessage(writer, handover_, lost, [&](bool ok, const std::string&) { lostSealed = ok; });
    ASSERT_TRUE(writer.Drain(10000));
    ASSERT_TRUE(lostSealed);
    EXPECT_FALSE(*lostSealed);
    EXPECT_FALSE(fs::exists(qn::EnvelopePathFor(lost.workFile)));
    EXPECT_TRUE(Files("SMTPIN", ".*").empty());
}

// A message whose text the session held in memory: the seal writes its
// envelope and text into one new file (one fsync), never over another
// message's files; the file stays the session's until it hands it on.
TEST_F(StoreTest, SealWritesTheHeldTextAndItsEnvelopeIntoOneNewFile) {
    qn::DurableWriter writer(4);
    auto held = Message("", {"a@d.com", "b@d.com"});
    held.messageId = "<id@d.com>";
    fs::remove(held.workFile);
    const auto text = std::make_shared<const std::string>(kMessage);
    std::optional<bool> sealed;
    std::string file;
    handover_.Claim(held.workFile);
    qn::SealReceivedMessage(writer, handover_, held, [&](bool ok, const std::string& f) {
        sealed = ok;
        file = f;
    }, text);
    ASSERT_TRUE(writer.Drain(10000));
    ASSERT_EQ(sealed, true);
    EXPECT_EQ(file, qn::SealedPathFor(held.workFile));
    auto back = qn::ReadSealedMessage(file);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->recipients, held.recipients);
    EXPECT_EQ(back->messageId, "<id@d.com>");
    EXPECT_EQ(Read(file).substr(back->textOffset), kMessage);
    EXPECT_EQ(Files("SMTPIN", "*").size(), 1u);   // no work file, envelope or temp beside it
    // Claimed until the session hands it on: a retry meanwhile leaves it alone.
    EXPECT_EQ(qn::RetryReceivedMessages(s_, app_ + "SMTPIN"), 0);
    handover_.Release(file);
    EXPECT_EQ(qn::RetryReceivedMessages(s_, app_ + "SMTPIN"), 1);
    EXPECT_EQ(Files("LOCALQ").size(), 2u);
    EXPECT_TRUE(Files("SMTPIN", "*").empty());

    // Names in use by another message: its work file, or a sealed file.
    for (const char* taken : {".tmp", ".rcv"}) {
        SCOPED_TRACE(taken);
        auto other = Message("", {"a@d.com"});
        fs::remove(other.workFile);
        const std::string path = qn::ReplaceExtension(other.workFile, taken);
        std::ofstream(path) << "someone else's";
        sealed.reset();
        qn::SealReceivedMessage(writer, handover_, other, [&](bool ok, const std::string&) { sealed = ok; }, text);
        ASSERT_TRUE(writer.Drain(10000));
        EXPECT_EQ(sealed, false);
        EXPECT_EQ(Read(path), "someone else's");
        EXPECT_EQ(Files("SMTPIN", "*").size(), 1u);
        fs::remove(path);
    }

    // A file of that name that is no whole sealed message is never taken for one.
    std::ofstream(app_ + "SMTPIN/qn500000009.rcv") << "Sender=x\r\nRcpt=a@d.com\r\n\r\ntext\r\n";
    EXPECT_FALSE(qn::ReadSealedMessage(app_ + "SMTPIN/qn500000009.rcv"));
    EXPECT_EQ(qn::RecoverReceivedMessages(s_, app_ + "SMTPIN"), 0);
    EXPECT_EQ(Files("LOCALQ").size(), 2u);
}

// A spare sealed file, made and named ahead, is filled in place (no new name,
// so no directory sync before the 250) and records its text's length and
// check; a spare that went meanwhile is made as any sealed file, and one
// that holds something is never written over.
TEST_F(StoreTest, SealFillsASpareNamedAheadInPlace) {
    qn::DurableWriter writer(4);
    const auto text = std::make_shared<const std::string>(kMessage);
    auto sealFrom = [&](const std::string& spare) {
        handover_.AddSpares({spare});
        EXPECT_EQ(handover_.TakeSpare(), spare);
        EXPECT_TRUE(handover_.IsSpare(spare));
        auto m = Message("", {"a@d.com"});
        fs::remove(m.workFile);
        m.workFile = qn::ReplaceExtension(spare, ".tmp");
        std::optional<bool> sealed;
        std::string file;
        qn::SealReceivedMessage(writer, handover_, m, [&](bool ok, const std::string& f) {
            sealed = ok;
            file = f;
        }, text);
        EXPECT_TRUE(writer.Drain(10000));
        EXPECT_FALSE(handover_.IsSpare(spare));
        handover_.Release(file);
        return sealed == true ? file : std::string();
    };

    const std::string spare = app_ + "SMTPIN/qn500000070.rcv";
    std::ofstream(spare).close();
    struct stat before {};
    ASSERT_EQ(::stat(spare.c_str(), &before), 0);
    ASSERT_EQ(sealFrom(spare), spare);
    struct stat after {};
    ASSERT_EQ(::stat(spare.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);   // the same file, filled
    auto back = qn::ReadSealedMessage(spare);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->textLength, static_cast<std::int64_t>(text->size()));
    EXPECT_EQ(Read(spare).substr(back->textOffset), kMessage);
    EXPECT_TRUE(qn::SealedTextWhole(*back));
    EXPECT_FALSE(qn::SealedFileUnfinished(spare));

    // Gone before its seal: made and named as any sealed file.
    const std::string gone = app_ + "SMTPIN/qn500000071.rcv";
    ASSERT_EQ(sealFrom(gone), gone);
    EXPECT_TRUE(qn::ReadSealedMessage(gone));

    // Holding something else by then: left as it is, and no 250.
    const std::string other = app_ + "SMTPIN/qn500000072.rcv";
    std::ofstream(other) << "someone else's";
    EXPECT_EQ(sealFrom(other), "");
    EXPECT_EQ(Read(other), "someone else's");

    // A taken spare its session gives up goes; a name that is no spare stays.
    const std::string dropped = app_ + "SMTPIN/qn500000073.rcv";
    std::ofstream(dropped).close();
    handover_.AddSpares({dropped});
    ASSERT_EQ(handover_.TakeSpare(), dropped);
    handover_.DropSpare(dropped);
    handover_.DropSpare(other);
    EXPECT_FALSE(fs::exists(dropped));
    EXPECT_TRUE(fs::exists(other));
}

// After a crash, a sealed file named ahead may be empty or cut short while
// it was filled (never answered): the start-up recovery removes it and
// stores the whole ones; the periodic retry removes nothing and leaves the
// ready spares alone.
TEST_F(StoreTest, StartUpRemovesSparesNeverFilledOrCutShort) {
    qn::DurableWriter writer(0);
    const auto text = std::make_shared<const std::string>(kMessage);
    auto sealed = [&](const std::string& name) {
        const std::string path = app_ + "SMTPIN/" + name;
        std::ofstream(path).close();
        handover_.AddSpares({path});
        EXPECT_EQ(handover_.TakeSpare(), path);
        auto m = Message("", {"a@d.com"});
        fs::remove(m.workFile);
        m.workFile = qn::ReplaceExtension(path, ".tmp");
        qn::SealReceivedMessage(writer, handover_, m, [](bool, const std::string&) {}, text);
        handover_.Release(path);
        return path;
    };
    auto rewrite = [&](const std::string& path, const std::function<void(std::string&)>& change) {
        std::string body = Read(path);
        change(body);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << body;
    };
    const std::string cut = sealed("qn500000081.rcv");
    rewrite(cut, [](std::string& b) { b.resize(b.size() - 5); });
    const std::string unwritten = sealed("qn500000083.rcv");
    rewrite(unwritten, [](std::string& b) { std::fill(b.begin(), b.end(), '\0'); });
    const std::string empty = app_ + "SMTPIN/qn500000084.rcv";
    std::ofstream(empty).close();
    const std::string notOurs = app_ + "SMTPIN/qn500000085.rcv";
    std::ofstream(notOurs) << "Sender=x\r\nRcpt=a@d.com\r\n\r\ntext\r\n";

    s_.writer = &writer;
    EXPECT_EQ(qn::RetryReceivedMessages(s_, app_ + "SMTPIN"), 0);
    for (const std::string& path : {cut, unwritten, empty, notOurs}) EXPECT_TRUE(fs::exists(path)) << path;

    const std::string whole = sealed("qn500000080.rcv");
    // Blocks never written read as zeros: the length holds, the check does not.
    const std::string zeroed = sealed("qn500000082.rcv");
    rewrite(zeroed, [](std::string& b) { std::fill(b.end() - 10, b.end(), '\0'); });
    // The older form records no length: named only once whole, it is stored as it is.
    const std::string older = app_ + "SMTPIN/qn500000086.rcv";
    std::ofstream(older, std::ios::binary) << qn::kSealedMark << "\r\nSender=s@far.org\r\nRcpt=a@d.com\r\n\r\n"
                                           << kMessage;
    const std::string ready = app_ + "SMTPIN/qn500000087.rcv";
    std::ofstream(ready).close();
    handover_.AddSpares({ready});
    // Store records naming a file removed here hold no message to store: an
    // earlier message's under the same name, or a store's that was emptying
    // its sealed file at its end. They go, and their queue files are free.
    std::vector<std::pair<std::string, std::string>> held;   // record, queue file
    for (const std::string& path : {empty, cut}) {
        const std::string queueFile = app_ + "LOCALQ/qn5000009" + std::to_string(held.size()) + ".msg";
        std::ofstream(queueFile) << "X-Quillon-Deliver-To: old@d.com\r\n\r\nold\r\n";
        const std::string record =
            app_ + "LOCALQ/" + std::string(qn::kStoreRecordPrefix) + fs::path(path).filename().string() + ".0";
        ASSERT_EQ(::link(queueFile.c_str(), record.c_str()), 0);
        held.emplace_back(record, queueFile);
    }
    EXPECT_EQ(qn::RecoverReceivedMessages(s_, app_ + "SMTPIN"), 2);
    // whole and older, and the two freed
    EXPECT_EQ(PerRecipient("LOCALQ"), (std::map<std::string, int>{{"a@d.com", 2}, {"old@d.com", 2}}));
    for (const auto& [record, queueFile] : held) {
        EXPECT_FALSE(fs::exists(record)) << record;
        EXPECT_EQ(fs::hard_link_count(queueFile), 1u) << queueFile;
    }
    for (const std::string& path : {cut, zeroed, unwritten, empty}) EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_TRUE(fs::exists(notOurs));
    EXPECT_TRUE(fs::exists(ready));   // still this run's spare
}

// The local-queue run is asked for as soon as a message's local files are
// linked, while the store still syncs them and removes the work file;
// delivery may then write the mailbox copies, but a queue file goes only once
// the store has let go of it (else a retry after a crash would make it
// again). The store waits for delivery to answer for its local files (a copy
// made, the file left) or for a short bound, and asks once more at its end
// for the files no pass took.
TEST_F(StoreTest, LocalQueueRunAskedOnceTheLocalFileIsOnDisk) {
    struct Case {
        std::vector<std::string> rcpts;
        const char* procAfterSmtp;
        bool passTakes;           // the run delivers the files (early while the store still holds them)
        bool passLeaves;          // a pass begins at the ask but leaves the files for later (and says so)
        int runs;
        std::size_t localFiles;   // on disk when the run is asked for
        bool named = false;       // the first ask names the files (a pass over those only)
    } cases[] = {
        {{"a@d.com", "b@d.com", "r@far.org"}, "Yes", true, false, 1, 2},    // once, after all its local files
        {{"a@d.com", "b@d.com", "r@far.org"}, "Yes", false, true, 2, 2},   // again at the end: the pass left them
        {{"a@d.com", "b@d.com", "r@far.org"}, "Yes", false, false, 1, 2},  // still to come: the store's wait ends
        {{"r@far.org"}, "Yes", false, false, 0, 0},                        // nothing for the local queue
        {{"a@d.com"}, "No", false, false, 0, 0},                           // switched off
        {{"a@d.com", "b@d.com", "r@far.org"}, "Yes", true, false, 1, 2, true},
        {{"a@d.com", "b@d.com", "r@far.org"}, "Yes", false, true, 2, 2, true},   // the full run at the end
        {{"a@d.com"}, "No", false, false, 0, 0, true},
    };
    qn::DurableWriter writer(4);
    s_.writer = &writer;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.procAfterSmtp + std::string(" ") + c.rcpts.front() + (c.passTakes ? " taken" : "") +
                     (c.named ? " named" : ""));
        setup_->SetYesNo("Advanced", "ProcLQAfterSmtp", std::string_view(c.procAfterSmtp) == "Yes");
        for (auto& f : Files("LOCALQ")) fs::remove(f);
        int runs = 0, removed = 0, removedEarly = 0, named = 0;
        std::size_t seen = 0;
        auto m = Message("Subject: x\r\n\r\nbody\r\n", c.rcpts);
        storedFiles_ = nullptr;
        if (c.named) {
            storedFiles_ = [&](const std::vector<std::string>& paths) {
                ++named;
                std::vector<std::string> sorted = paths;
                std::sort(sorted.begin(), sorted.end());
                EXPECT_EQ(sorted, Files("LOCALQ"));   // exactly the local files it made
                localRun_();
            };
        }
        localRun_ = [&] {
            ++runs;
            const auto files = Files("LOCALQ");
            seen = std::max(seen, files.size());
            if (c.passLeaves) {
                handover_.PassBegins();
                for (const auto& f : files) handover_.Left(f);
            }
            if (!c.passTakes) return;
            handover_.PassBegins();
            for (const auto& f : files) {
                if (!qn::IsQueueFileStoring(f)) {
                    // The store was quicker than the loop: taken as any other file.
                    fs::remove(f);
                    ++removed;
                    continue;
                }
                if (handover_.State(f) != qn::StoreHandover::Held::Ready) continue;
                handover_.Taken(f);
                handover_.Settle(f, [&, f, work = m.workFile] {
                    // Only once the store has let go: its records and the work file are gone.
                    if (qn::IsQueueFileStoring(f) || fs::exists(work)) ++removedEarly;
                    fs::remove(f);
                    ++removed;
                });
                EXPECT_NE(handover_.State(f), qn::StoreHandover::Held::Ready);   // a removal waits: no second pass takes it
            }
        };
        ASSERT_TRUE(qn::StoreReceivedMessage(s_, m));
        ASSERT_TRUE(writer.Drain(10000));
        EXPECT_EQ(runs, c.runs);
        EXPECT_EQ(named, c.named && c.runs > 0 ? 1 : 0);
        EXPECT_EQ(seen, c.localFiles);
        EXPECT_EQ(removed, c.passTakes ? 2 : 0);
        EXPECT_EQ(removedEarly, 0);
        EXPECT_TRUE(Files("LOCALQ", ".qn-store.*").empty());
        for (const auto& f : Files("LOCALQ")) EXPECT_NE(handover_.State(f), qn::StoreHandover::Held::Ready);
        // Once the store is done a removal runs at once.
        bool now = false;
        handover_.Settle(app_ + "LOCALQ/none.msg", [&] { now = true; });
        EXPECT_TRUE(now);
    }
}

// Inside a loop turn the local queue file is named on the loop, from its
// kept listing of the queue (the store's worker only links it): a number
// another spelling or a companion of any case already uses is skipped.
TEST_F(StoreTest, LocalQueueNameFromTheLoopSkipsTakenNumbers) {
    std::ofstream(app_ + "LOCALQ/HIWATER.MRK") << "[Highest]\r\nCount=41\r\n";
    qn::ForgetQueueNameCounters();
    std::ofstream(app_ + "LOCALQ/QN50000000042.Lck") << "a companion";
    std::ofstream(app_ + "LOCALQ/Qn50000000043.Msg") << "another spelling";
    auto m = Message("Subject: x\r\n\r\nbody\r\n", {"a@d.com"});
    qn::DurableWriter writer(2);
    s_.writer = &writer;
    plat_test::InLoopTurn([&] { EXPECT_TRUE(qn::StoreReceivedMessage(s_, m)); });
    ASSERT_TRUE(writer.Drain(10000));
    EXPECT_EQ(Read(app_ + "LOCALQ/Qn50000000043.Msg"), "another spelling");
    EXPECT_NE(Read(app_ + "LOCALQ/qn50000000044.msg").find("Subject: x\r\n"), std::string::npos);
}

TEST_F(StoreTest, NothingLeftAfterExpansion) {
    WriteList("closed@d.com", "; Private = Y\n\nm@d.com\n");
    lists_->LoadLists();
    auto m = Message("Subject: x\r\n\r\nbody\r\n", {"closed@d.com"});
    EXPECT_FALSE(qn::StoreReceivedMessage(s_, m));
    EXPECT_FALSE(fs::exists(m.workFile));
    EXPECT_TRUE(Files("LOCALQ").empty());
}

}  // namespace

namespace {

// A crash in the middle of a store: the retry makes only the queue files that
// were not yet made, and a queue file stays out of the runs while the store
// still holds it.
TEST_F(StoreTest, RetryAfterACrashMakesOnlyTheMissingQueueFiles) {
    for (bool oneFile : {false, true}) {
        SCOPED_TRACE(oneFile ? "sealed file" : "work file and envelope");
        for (auto& f : Files("LOCALQ")) fs::remove(f);
        auto m = Message(kMessage, {"a@d.com", "b@d.com", "c@d.com"});
        m.expanded = true;
        ASSERT_FALSE(Acknowledge(m, oneFile).empty());
        const std::string base = fs::path(m.workFile).filename().string();
        // Before the crash: a@ was made (record linked), b@ was written but never linked.
        const std::string made = app_ + "LOCALQ/qn50000000700.msg";
        const std::string linked = app_ + "LOCALQ/" + std::string(qn::kStoreRecordPrefix) + base + ".0";
        std::ofstream(linked) << "X-Quillon-Deliver-To: a@d.com\r\n\r\nbody\r\n";
        ASSERT_EQ(::link(linked.c_str(), made.c_str()), 0);
        std::ofstream(app_ + "LOCALQ/" + std::string(qn::kStoreRecordPrefix) + base + ".1") << "half";
        EXPECT_TRUE(qn::IsQueueFileStoring(made));
        qn::QueueList listed;
        qn::ListQueueFiles(app_ + "LOCALQ", listed);
        EXPECT_TRUE(listed.empty());

        EXPECT_EQ(qn::RetryReceivedMessages(s_, app_ + "SMTPIN"), 1);
        EXPECT_EQ(PerRecipient("LOCALQ"),
                  (std::map<std::string, int>{{"a@d.com", 1}, {"b@d.com", 1}, {"c@d.com", 1}}));
        EXPECT_FALSE(qn::IsQueueFileStoring(made));
        EXPECT_TRUE(plat::ListNoCase(app_ + "LOCALQ", ".qn-store.*").empty());
        EXPECT_FALSE(fs::exists(m.workFile));
        EXPECT_FALSE(fs::exists(qn::EnvelopePathFor(m.workFile)));
        for (const auto& f : Files("LOCALQ")) EXPECT_EQ(Read(f).find("Sender="), std::string::npos) << f;   // text only
    }
}

// A crash after a local file's mailbox copy was linked but before the
// file's name reached the disk: the copy's origin note, handed on by the
// start-up repair, makes the recovery pass that entry by. A note that does
// not name the waiting message as it is now (another entry, or an envelope
// rewritten since) changes nothing.
TEST_F(StoreTest, EntryServedBeforeACrashIsNotStoredAgain) {
    struct Case {
        const char* name;
        bool oneFile;
        const char* entry;   // the entry the copy was made for
        bool rewritten;      // the envelope was written anew after the copy
        std::map<std::string, int> stored;
    } cases[] = {
        {"sealed file", true, "a@d.com", false, {{"b@d.com", 1}}},
        {"work file and envelope", false, "a@d.com", false, {{"b@d.com", 1}}},
        {"another entry", true, "x@d.com", false, {{"a@d.com", 1}, {"b@d.com", 1}}},
        {"sealed file, envelope written since", true, "a@d.com", true, {{"a@d.com", 1}, {"b@d.com", 1}}},
        {"envelope written since", false, "a@d.com", true, {{"a@d.com", 1}, {"b@d.com", 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto& f : Files("LOCALQ")) fs::remove(f);
        auto m = Message(kMessage, {"a@d.com", "b@d.com"});
        m.expanded = true;
        ASSERT_FALSE(Acknowledge(m, c.oneFile).empty());
        const std::string note = qn::CopyOriginNote(m.workFile, "0", c.entry);
        const std::string base = fs::path(m.workFile).filename().string();
        // The store's record of that entry survived, its queue file did not.
        const std::string record = app_ + "LOCALQ/" + std::string(qn::kStoreRecordPrefix) + base + ".0";
        std::ofstream(record) << "X-Quillon-Deliver-To: a@d.com\r\n\r\nbody\r\n";
        if (c.rewritten) {
            const std::string envelope = qn::EnvelopePathFor(m.workFile);
            std::string text = c.oneFile ? "" : Read(envelope);
            if (c.oneFile) {   // an envelope beside the sealed file takes the place of its own
                text = Read(m.workFile);
                const auto from = text.find("\r\n") + 2;
                text = text.substr(from, text.find("\r\n\r\n") + 2 - from);
            }
            std::ofstream(envelope + ".new", std::ios::binary) << text;   // replaced as the store does
            fs::rename(envelope + ".new", envelope);
        }
        EXPECT_EQ(handover_.NoteCopyMadeBeforeCrash(note, app_ + "SMTPIN"), !c.rewritten);
        EXPECT_FALSE(handover_.NoteCopyMadeBeforeCrash(note, app_ + "REMOTEQ"));   // no such message there

        EXPECT_EQ(qn::RecoverReceivedMessages(s_, app_ + "SMTPIN"), 1);
        EXPECT_EQ(PerRecipient("LOCALQ"), c.stored);
        EXPECT_FALSE(fs::exists(m.workFile));
        EXPECT_FALSE(fs::exists(qn::EnvelopePathFor(m.workFile)));
        EXPECT_TRUE(plat::ListNoCase(app_ + "LOCALQ", ".qn-store.*").empty());
    }
}

// A crash before the queue files' content reached the disk: their names are
// there (records linked), their content may be gone. The start-up recovery
// writes it again from the message; still one file per recipient.
TEST_F(StoreTest, RecoveryWritesAgainQueueFilesWhoseContentWasLost) {
    for (bool oneFile : {false, true}) {
        SCOPED_TRACE(oneFile ? "sealed file" : "work file and envelope");
        for (auto& f : Files("LOCALQ")) fs::remove(f);
        auto m = Message(kMessage, {"a@d.com", "b@d.com"});
        m.expanded = true;
        ASSERT_FALSE(Acknowledge(m, oneFile).empty());
        const std::string base = fs::path(m.workFile).filename().string();
        const std::string made = app_ + "LOCALQ/qn50000000700.msg";
        const std::string record = app_ + "LOCALQ/" + std::string(qn::kStoreRecordPrefix) + base + ".0";
        std::ofstream(record).flush();
        ASSERT_EQ(::link(record.c_str(), made.c_str()), 0);

        EXPECT_EQ(qn::RecoverReceivedMessages(s_, app_ + "SMTPIN"), 1);
        const std::string text = Read(made);
        EXPECT_NE(text.find("X-Quillon-Deliver-To: a@d.com\r\n"), std::string::npos);
        EXPECT_NE(text.find("\r\n\r\nbody line\r\n"), std::string::npos);
        EXPECT_EQ(Files("LOCALQ").size(), 2u);
        EXPECT_FALSE(qn::IsQueueFileStoring(made));
        EXPECT_FALSE(fs::exists(m.workFile));
        EXPECT_TRUE(plat::ListNoCase(app_ + "LOCALQ", ".qn-store.*").empty());
    }
}

// A message the queues could not take stays acknowledged in the inbound
// directory and is stored by a later run; one a session still holds is not.
TEST_F(StoreTest, RetryStoresWhatFailedAndLeavesClaimedWorkFiles) {
    fs::remove_all(app_ + "LOCALQ");
    std::ofstream(app_ + "LOCALQ") << "in the way";
    auto m = Message(kMessage, {"a@d.com"});
    ASSERT_TRUE(plat::AtomicReplace(qn::EnvelopePathFor(m.workFile), qn::EnvelopeText(m)));
    auto o = Store(m);
    EXPECT_EQ(o.failed, 1);
    EXPECT_TRUE(fs::exists(m.workFile));
    fs::remove(app_ + "LOCALQ");
    fs::create_directories(app_ + "LOCALQ");

    auto held = Message(kMessage, {"b@d.com"});
    ASSERT_TRUE(plat::AtomicReplace(qn::EnvelopePathFor(held.workFile), qn::EnvelopeText(held)));
    handover_.Claim(held.workFile);
    EXPECT_EQ(qn::RetryReceivedMessages(s_, app_ + "SMTPIN"), 1);
    EXPECT_EQ(Files("LOCALQ").size(), 1u);
    EXPECT_FALSE(fs::exists(m.workFile));
    EXPECT_TRUE(fs::exists(held.workFile));
    handover_.Release(held.workFile);
    EXPECT_EQ(qn::RetryReceivedMessages(s_, app_ + "SMTPIN"), 1);
    EXPECT_EQ(Files("LOCALQ").size(), 2u);
}

// Records of stores that had finished go at start-up; others stay for the recovery.
TEST_F(StoreTest, StartUpPurgesRecordsOfFinishedStores) {
    auto m = Message(kMessage, {"a@d.com"});
    ASSERT_TRUE(plat::AtomicReplace(qn::EnvelopePathFor(m.workFile), qn::EnvelopeText(m)));
    const std::string base = fs::path(m.workFile).filename().string();
    std::ofstream(app_ + "LOCALQ/.qn-store." + base + ".0") << "pending";
    std::ofstream(app_ + "LOCALQ/.qn-store.qn50000000999.tmp.0") << "finished";
    auto one = Message(kMessage, {"a@d.com"});
    const std::string sealedBase = fs::path(Acknowledge(one, true)).filename().string();
    std::ofstream(app_ + "LOCALQ/.qn-store." + sealedBase + ".0") << "pending";
    std::ofstream(app_ + "LOCALQ/.qn-store.qn50000000998.rcv.0") << "finished";
    EXPECT_EQ(qn::PurgeStoreRecords(app_ + "LOCALQ", app_ + "SMTPIN"), 2);
    EXPECT_TRUE(fs::exists(app_ + "LOCALQ/.qn-store." + base + ".0"));
    EXPECT_TRUE(fs::exists(app_ + "LOCALQ/.qn-store." + sealedBase + ".0"));
}

// With the removal syncs batched a store ends when its records go, after the
// sync that makes the work file's removal durable: until then its queue files
// stay held and a delivered file's removal waits. A crash before that sync
// leaves records whose work file and envelope are gone: the start-up drops
// them and makes no queue file again.
TEST_F(StoreTest, RecordsWaitForTheSharedSyncOfTheWorkFilesRemoval) {
    struct Case {
        const char* name;
        bool crash;
    } cases[] = {{"the shared sync runs", false}, {"a crash comes before it", true}};
    qn::DurableWriter writer(4);
    qn::RemovalFlusherSlot slot;
    s_.writer = &writer;
    s_.removals = &slot;
    s_.runs = nullptr;   // no local-queue runs: the store waits for no delivery
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto& f : Files("LOCALQ")) fs::remove(f);
        for (auto& f : Files("REMOTEQ")) fs::remove(f);
        qn::RemovalFlusher flusher(qn::kRemovalBatch, std::chrono::hours(1));
        slot.Set(&flusher);
        auto m = Message(kMessage, {"a@d.com", "r@far.org"});
        ASSERT_TRUE(plat::AtomicReplace(qn::EnvelopePathFor(m.workFile), qn::EnvelopeText(m)));
        bool ended = false, removed = false;
        ASSERT_TRUE(qn::StoreReceivedMessage(s_, m, [&](const qn::StoreOutcome& o) {
            ended = true;
            EXPECT_EQ(o.queued, 2);
        }));
        ASSERT_TRUE(writer.Drain(10000));
        EXPECT_FALSE(fs::exists(m.workFile));
        EXPECT_FALSE(fs::exists(qn::EnvelopePathFor(m.workFile)));
        EXPECT_FALSE(ended);
        const auto local = Files("LOCALQ"), remote = Files("REMOTEQ");
        ASSERT_EQ(local.size(), 1u);
        ASSERT_EQ(remote.size(), 1u);
        EXPECT_TRUE(qn::IsQueueFileStoring(local[0]));
        EXPECT_TRUE(qn::IsQueueFileStoring(remote[0]));
        handover_.Settle(local[0], [&, path = local[0]] {
            EXPECT_FALSE(qn::IsQueueFileStoring(path));
            removed = true;
        });
        EXPECT_FALSE(removed);
        if (c.crash) {
            EXPECT_EQ(qn::PurgeStoreRecords(app_ + "LOCALQ", app_ + "SMTPIN"), 1);
            EXPECT_EQ(qn::PurgeStoreRecords(app_ + "REMOTEQ", app_ + "SMTPIN"), 1);
            EXPECT_EQ(qn::RetryReceivedMessages(s_, app_ + "SMTPIN"), 0);
            EXPECT_FALSE(qn::IsQueueFileStoring(local[0]));
            EXPECT_FALSE(qn::IsQueueFileStoring(remote[0]));
        }
        flusher.FlushSoon();
        auto& loop = plat::MessageLoop::Current();
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             !ended && std::chrono::steady_clock::now() < until;)
            loop.RunOnce(20);
        EXPECT_TRUE(ended);
        EXPECT_TRUE(removed);
        EXPECT_EQ(Files("LOCALQ"), local);
        EXPECT_EQ(Files("REMOTEQ"), remote);
        EXPECT_TRUE(Files("LOCALQ", ".qn-store.*").empty());
        EXPECT_TRUE(Files("REMOTEQ", ".qn-store.*").empty());
    }
    slot.Set(nullptr);
    s_.removals = nullptr;
}

// A stored message's sealed file is emptied and named again as a ready spare
// once that name is on disk (no new file for the next seal); outside the
// spare folder it goes. Its text, should a crash keep the emptying from the
// disk, records its old name: the start-up removes it instead of storing the
// message a second time.
TEST_F(StoreTest, AStoredSealedFileBecomesASpareAndItsOldTextIsNoMessage) {
    qn::DurableWriter writer(4);
    qn::RemovalFlusherSlot slot;
    qn::RemovalFlusher flusher;
    slot.Set(&flusher);
    s_.writer = &writer;
    s_.removals = &slot;
    s_.runs = nullptr;   // no local-queue runs: the store waits for no delivery
    const auto text = std::make_shared<const std::string>(kMessage);
    auto sealAndStore = [&] {
        auto m = Message("", {"a@d.com"});
        fs::remove(m.workFile);
        std::string file;
        handover_.Claim(m.workFile);
        qn::SealReceivedMessage(writer, handover_, m, [&](bool ok, const std::string& f) { file = ok ? f : ""; }, text);
        EXPECT_TRUE(writer.Drain(10000));
        handover_.Release(file);
        auto sealed = qn::ReadSealedMessage(file);
        EXPECT_TRUE(sealed);
        if (!sealed) return file;
        sealed->text = text;
        bool ended = false;
        EXPECT_TRUE(qn::StoreReceivedMessage(s_, *sealed, [&](const qn::StoreOutcome&) { ended = true; }));
        auto& loop = plat::MessageLoop::Current();
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             !ended && std::chrono::steady_clock::now() < until;)
            loop.RunOnce(20);
        EXPECT_TRUE(ended);
        return file;
    };
    struct Case {
        const char* name;
        std::string spareFolder;
        std::size_t spares;
    } cases[] = {{"in the spare folder", app_ + "SMTPIN", 1}, {"elsewhere", app_ + "LOCALQ", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        handover_.UseSpareFolder(c.spareFolder);
        const std::string file = sealAndStore();
        EXPECT_FALSE(fs::exists(file));
        EXPECT_EQ(PerRecipient("LOCALQ"), (std::map<std::string, int>{{"a@d.com", 1}}));
        for (auto& f : Files("LOCALQ")) fs::remove(f);
        EXPECT_EQ(handover_.SparesReady(), c.spares);
        const auto left = Files("SMTPIN", "*.rcv");
        ASSERT_EQ(left.size(), c.spares) << ::testing::PrintToString(left);
        if (c.spares) {
            EXPECT_EQ(fs::file_size(left[0]), 0u);
            const auto spare = handover_.TakeSpare();
            ASSERT_TRUE(spare);
            EXPECT_EQ(*spare, left[0]);
            handover_.DropSpare(*spare);
        }
    }

    // The emptying lost, the renaming kept: the old text under the new name.
    handover_.UseSpareFolder(app_ + "SMTPIN");
    auto m = Message("", {"a@d.com"});
    fs::remove(m.workFile);
    std::string file;
    qn::SealReceivedMessage(writer, handover_, m, [&](bool ok, const std::string& f) { file = ok ? f : ""; }, text);
    ASSERT_TRUE(writer.Drain(10000));
    handover_.Release(file);
    const std::string renamed = app_ + "SMTPIN/qn500000099.rcv";
    fs::rename(file, renamed);
    EXPECT_FALSE(qn::ReadSealedMessage(renamed));
    EXPECT_TRUE(qn::SealedFileUnfinished(renamed));
    EXPECT_EQ(qn::RetryReceivedMessages(s_, app_ + "SMTPIN"), 0);
    EXPECT_TRUE(fs::exists(renamed));   // not at run time: only the start-up removes
    EXPECT_EQ(qn::RecoverReceivedMessages(s_, app_ + "SMTPIN"), 0);
    EXPECT_FALSE(fs::exists(renamed));
    EXPECT_TRUE(Files("LOCALQ").empty());
    slot.Set(nullptr);
    s_.removals = nullptr;
}

}  // namespace
