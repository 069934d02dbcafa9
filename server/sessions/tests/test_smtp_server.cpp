/*
 * Drives whole SMTP server dialogues in memory: a test hands the client's bytes to the session and
 * compares the replies it sends back. The fixture gives the session a real Setup on a scratch
 * directory, but a store, services and output callbacks of its own. An accepted message goes from
 * the session to the store's Seal, whose answer decides between 250 and an error, and then to
 * Store, which records it and removes its file. Answers to Seal and to blacklist lookups can be
 * kept back, so a test can see what the session does while it waits. Settings are written to the
 * INI, often in the middle of a session, to show when they take effect.
 */
#include "server/sessions/smtp_server.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/dates.h"
#include "foundation/setup.h"
#include "foundation/userdb_api.h"
#include "platform/ini.h"
#include "server/policy/suppression.h"

namespace qn {
namespace {

namespace fs = std::filesystem;

// The store the dialogue is handed, with each verb set by the test.
struct TestStore : InboundStore {
    // The message is passed on by reference and ends with this call unless the hook copies it;
    // done may be called during the call or long after it.
    void Seal(InboundMessage m, std::function<void(bool, const std::string&)> done) override {
        seal(m, std::move(done));
    }
    bool Store(InboundMessage m) override { return store(m); }
    void DropWorkFile(const std::string& workFile) override { dropped.push_back(workFile); }
    std::function<void(const InboundMessage&, std::function<void(bool, const std::string&)>)> seal;
    std::vector<std::string> dropped;   // names whose made-ahead files the session gave up
    std::function<bool(const InboundMessage&)> store;
};

// The engine's tables and checks, with each verb set by the test; an unset
// one answers as the default (none).
struct TestServices : SmtpServices {
    std::string ResolveAlias(std::string_view a, std::size_t capacity) const override {
        // An address with no alias comes back unchanged, and an unset hook treats all addresses
        // so.
        return resolve ? resolve(a, capacity) : std::string(a);
    }
    std::optional<std::vector<std::string>> ExpandList(std::string_view list) const override {
        return expand ? expand(list) : std::nullopt;
    }
    EtrnAnswer Etrn(std::string_view node, std::string_view ip) override { return etrn ? etrn(node, ip) : EtrnAnswer{}; }
    bool CheckBlacklist(std::string_view ip, TextSink log, TextSink summary,
                        std::function<void(BlacklistAnswer)> done) override {
        // False says that no lookup was started and done will not be called, so the session must
        // go on by itself. After true it has to wait for done.
        if (!blacklist) return false;
        blacklist(ip, std::move(log), std::move(summary), std::move(done));
        return true;
    }
    void SessionSucceeded(const std::string& date) override { succeeded.push_back(date); }
    const LocalDomainSource& LocalDomains() const override { return local; }
    // Null stands for having no suppression list at all.
    const SuppressList* Suppressed() const override { return suppressed ? &*suppressed : nullptr; }
    LocalDomainSource local;
    std::optional<SuppressList> suppressed;
    std::function<std::string(std::string_view, std::size_t)> resolve;
    std::function<std::optional<std::vector<std::string>>(std::string_view)> expand;
    std::function<EtrnAnswer(std::string_view, std::string_view)> etrn;
    std::function<void(std::string_view, TextSink, TextSink, std::function<void(BlacklistAnswer)>)> blacklist;
    std::vector<std::string> succeeded;
};

// One dialogue on a fresh application directory: the primary domain
// example.test with the accounts joe and ann, and an alias sales -> joe.
class SmtpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qn_smtp_server_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        // The closing slash matters: file and directory names are simply appended to dir_ from
        // here on.
        dir_ = std::string(tmpl) + "/";
        setup_ = std::make_unique<qn::Setup>(dir_, "Quillon test", SetupHooks{}, qn::Setup::Start::AccessOnly);
        inbound_ = dir_ + "SMTPIN/";
        fs::create_directories(inbound_);
        Set("Directories", "SmtpInbound", inbound_);
        Set("Domain", "DomainName", "example.test");

        LocalDomainSource& src = services_.local;
        src.primaryDomain = [] { return std::string("example.test"); };
        src.isAccount = [](const std::string& a) {
            static const std::set<std::string> accounts{"joe@example.test", "ann@example.test"};
            std::string lower;
            for (char c : a) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return accounts.count(lower) > 0;
        };

        services_.resolve = [](std::string_view a, std::size_t) {
            return a == "sales@example.test" ? std::string("joe@example.test") : std::string(a);
        };
        // The text is read here because the file is gone afterwards. Removing it also lets
        // WorkFiles() show 0 once all messages have been passed on properly.
        store_.store = [this](const InboundMessage& m) {
            std::ifstream in(m.workFile, std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            stored_.push_back({m, text.str()});
            std::remove(m.workFile.c_str());  // the store owns it now
            return true;
        };
        // Stands for the write to disk. With syncDisk_ the answer comes inside the call; otherwise
        // it is put in diskWaits_ and the test gives it later, as success or failure. The inner
        // function keeps its own copy of the message, since the one passed in is gone by then.
        store_.seal = [this](const InboundMessage& m, std::function<void(bool, const std::string&)> done) {
            // As the real seal: held text goes into a file of the seal's own
            // naming before the answer; the session then holds that name.
            auto seal = [m, done = std::move(done)](bool ok) {
                // A message still in memory gets a new file, the work name plus .held. One that
                // has outgrown memory already has its work file and keeps that name.
                const std::string file = m.heldText ? m.workFile + ".held" : m.workFile;
                if (ok && m.heldText) std::ofstream(file, std::ios::binary) << *m.heldText;
                done(ok, file);
            };
            if (syncDisk_) seal(true);
            else diskWaits_.push_back(std::move(seal));
        };
    }
    void TearDown() override {
        // The session must go before the fixture's members do. Its callbacks write to sent_ and
        // transcript_, which are declared after server_ and would therefore be destroyed before
        // it.
        server_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Writes to the INI on disk, so it can be called before Open or in the middle of a session.
    void Set(const char* section, const char* key, const std::string& value) {
        plat::IniWriteString(setup_->MainIniPath(), section, key, value);
    }

    // Starts a new session in place of the former one. The greeting is left in sent_. Transcript,
    // stored messages and the count of ends are not cleared, so they add up when a test opens
    // several sessions.
    void Open(const std::string& ip = "192.0.2.7") {
        SmtpServerIo io;
        io.send = [this](std::string_view line) {
            sent_ += line;
            return true;
        };
        io.log = [this](std::string_view text) { transcript_.emplace_back(text); };
        io.endSession = [this] { ++ends_; };
        server_ = std::make_unique<SmtpServer>(*setup_, std::move(io), "example.test", ip, 1, &store_, &services_);
        server_->Start(1, 1);
    }
    // Sends bytes and answers what the server replied to them.
    std::string Say(std::string_view bytes) {
        // Cleared first, so the result holds only what these bytes brought about. Replies set free
        // later by a disk or blacklist answer are added to sent_, which is why tests clear it
        // again before they give such an answer.
        sent_.clear();
        server_->Input(bytes);
        return sent_;
    }
    bool InTranscript(std::string_view text) const {
        for (const auto& l : transcript_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    // Counts files under the names the session and the seal use; 0 means that no message has left
    // anything behind.
    std::size_t WorkFiles() const {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(inbound_))
            if (e.path().extension() == ".tmp" || e.path().extension() == ".TMP" || e.path().extension() == ".held")
                ++n;
        return n;
    }

    struct Stored {
        InboundMessage message;
        std::string text;
    };
    std::string dir_, inbound_;
    std::unique_ptr<qn::Setup> setup_;
    TestStore store_;
    TestServices services_;
    std::unique_ptr<SmtpServer> server_;
    std::string sent_;
    std::vector<std::string> transcript_;
    std::vector<Stored> stored_;
    // Answers are not taken out after use, so the index is the number of the seal: [0] is the
    // first message's, [1] the second's.
    std::vector<std::function<void(bool)>> diskWaits_;
    bool syncDisk_ = true;
    int ends_ = 0;
};

TEST_F(SmtpServerTest, GreetingAndEhloLines) {
    Open();
    EXPECT_EQ(sent_, "220 example.test ESMTP service ready [1] using Quillon test\r\n");
    EXPECT_EQ(Say("EHLO client.test\r\n"),
              "250-example.test Hello client.test, ESMTP hello!\r\n250-EXPN\r\n250-ETRN\r\n250 SIZE\r\n");
    // No new session is opened: the next EHLO of the same one already shows the changed setting.
    Set("Special", "AllowVRFY", "Yes");
    EXPECT_EQ(Say("EHLO client.test\r\n"),
              "250-example.test Hello client.test, ESMTP hello!\r\n250-VRFY\r\n250-EXPN\r\n250-ETRN\r\n250 SIZE\r\n");
    Set("Special", "ESmtpAllowed", "No");
    EXPECT_EQ(Say("EHLO client.test\r\n"), "502 This server configured to NOT honor EHLO at present.\r\n");
}

TEST_F(SmtpServerTest, TooManySessionsAndPolicyFile) {
    // The first argument of Start is checked against this limit and the second is the number in
    // the greeting. Start(6, 9) is refused with (6), while Start(5, 9) is still let in and greets
    // with [9].
    Set("Sessions", "MaxInboundSmtp", "5");
    SmtpServerIo io;
    io.send = [this](std::string_view l) { sent_ += l; return true; };
    io.endSession = [this] { ++ends_; };
    // The callbacks are copied here rather than moved, because the second session below uses them
    // too.
    SmtpServer busy(*setup_, io, "example.test", "192.0.2.7", 1, &store_,
                                           &services_);
    busy.Start(6, 9);
    EXPECT_EQ(sent_, "421 Sorry, SMTP server too busy right now (6).  Try again later.\r\n");
    EXPECT_EQ(ends_, 1);

    sent_.clear();
    // Lines of the policy file follow the greeting, so the greeting itself changes to 220 with a
    // hyphen. The last piece has no line end and is left out; sending it would break the reply.
    std::ofstream(dir_ + "POLICY.DAT") << "220-No spam here\r\n220 Really\r\nunterminated";
    SmtpServer withPolicy(*setup_, io, "example.test", "192.0.2.7", 2);
    withPolicy.Start(5, 9);
    EXPECT_EQ(sent_, "220-example.test ESMTP service ready [9] using Quillon test\r\n220-No spam here\r\n220 Really\r\n");
}

TEST_F(SmtpServerTest, WholeTransactionPipelined) {
    Open();
    // All commands arrive in one call, the message text among them, so the session has to switch
    // from commands to text and back inside a single buffer.
    std::string replies = Say(
        "HELO client.test\r\nMAIL FROM:<x@remote.test>\r\nRCPT TO:<joe>\r\nRCPT TO:<JOE@example.test>\r\n"
        "RCPT TO:<sales@example.test>\r\nDATA\r\nSubject: t\r\n\r\n..dot\r\nline\r\n.\r\nQUIT\r\n");
    EXPECT_EQ(replies,
              "250 example.test Hello client.test, pleased to meet you\r\n"
              "250 <x@remote.test>, Sender ok\r\n"
              "250 <joe@example.test>, Recipient ok\r\n"
              "250 <JOE@example.test>, Recipient ok\r\n"
              "250 <sales@example.test>, Recipient ok\r\n"
              "354 Enter mail, end with <CRLF>.<CRLF>\r\n"
              "250 Ok, message saved\r\n"
              "221 See ya in cyberspace\r\n");
    // The alias target goes to the transcript only; the client sees the address as it wrote it.
    EXPECT_TRUE(InTranscript("<sales@example.test>, Recipient ok (alias for joe@example.test)"));
    EXPECT_TRUE(InTranscript("SMTP session successful"));
    ASSERT_EQ(stored_.size(), 1u);
    // The first dot of a line that starts with one is removed, so ..dot is stored as .dot. The
    // closing lone dot is not part of the text, but the CRLF before it is.
    EXPECT_EQ(stored_[0].text, "Subject: t\r\n\r\n.dot\r\nline\r\n");
    EXPECT_EQ(stored_[0].message.sender, "x@remote.test");
    // The same recipient, named three ways, gets the message once.
    EXPECT_EQ(stored_[0].message.recipients, std::vector<std::string>{"joe@example.test"});
    EXPECT_EQ(WorkFiles(), 0u);
    EXPECT_EQ(ends_, 1);
}

TEST_F(SmtpServerTest, SmuggledMessageStaysInside) {
    Open();
    Say("HELO c\r\nMAIL FROM:<x@remote.test>\r\nRCPT TO:<joe@example.test>\r\nDATA\r\n");
    // The lone dot here stands between bare LFs, which does not end the data. If it did, the lines
    // after it would run as commands and bring in a second message with a forged sender.
    std::string replies =
        Say("one\r\ntwo\n.\nMAIL FROM:<evil@remote.test>\r\nRCPT TO:<ann@example.test>\r\nDATA\r\nhidden\r\n.\r\n");
    EXPECT_EQ(replies, "250 Ok, message saved\r\n");
    Say("QUIT\r\n");
    ASSERT_EQ(stored_.size(), 1u);
    // The would-be commands are stored as plain text of the one message, bare LFs included.
    EXPECT_EQ(stored_[0].text,
              "one\r\ntwo\n.\nMAIL FROM:<evil@remote.test>\r\nRCPT TO:<ann@example.test>\r\nDATA\r\nhidden\r\n");
}

TEST_F(SmtpServerTest, The250WaitsForTheDisk) {
    syncDisk_ = false;
    Open();
    std::string replies = Say("HELO c\r\nMAIL FROM:<x@remote.test>\r\nRCPT TO:<joe@example.test>\r\nDATA\r\nhi\r\n.\r\nNOOP\r\n");
    // Nothing after the 354 until the work file is safe; the NOOP waits too.
    EXPECT_EQ(replies.substr(replies.size() - 40), "354 Enter mail, end with <CRLF>.<CRLF>\r\n");
    ASSERT_EQ(diskWaits_.size(), 1u);
    // More input, even an empty one, must not set the held replies free.
    EXPECT_EQ(Say(""), "");
    sent_.clear();
    EXPECT_TRUE(stored_.empty());
    // One disk answer releases both replies in their order: first the 250 of the message, then
    // that of the waiting NOOP.
    diskWaits_[0](true);
    EXPECT_EQ(sent_, "250 Ok, message saved\r\n250 Why is there an NOOP instruction?\r\n");
    // Handed on right after its 250, not at the client's next MAIL.
    EXPECT_EQ(stored_.size(), 1u);

    // A failed sync is never answered 250 and leaves nothing behind.
    Say("MAIL FROM:<x@remote.test>\r\nRCPT TO:<joe@example.test>\r\nDATA\r\nagain\r\n.\r\n");
    ASSERT_EQ(diskWaits_.size(), 2u);
    sent_.clear();
    diskWaits_[1](false);
    EXPECT_EQ(sent_, "451 Sorry, try later.  Can't create temporary mail file. :(\r\n");
    EXPECT_EQ(stored_.size(), 1u);
    EXPECT_EQ(WorkFiles(), 0u);
}

TEST_F(SmtpServerTest, SessionEndingBeforeTheDiskAnswersQueuesNothing) {
    syncDisk_ = false;
    Open();
    Say("HELO c\r\nMAIL FROM:<x@remote.test>\r\nRCPT TO:<joe@example.test>\r\nDATA\r\nhi\r\n.\r\n");
    // The connection ends while the seal is still out. The late success below must not hand the
    // message on, since the client never saw a 250 and will send it again. The file that the seal
    // has just made must go as well.
    server_->Finish();
    diskWaits_[0](true);
    EXPECT_TRUE(stored_.empty());
    EXPECT_EQ(WorkFiles(), 0u);
    EXPECT_TRUE(InTranscript("SMTP session abnormally terminated"));
}

TEST_F(SmtpServerTest, LongMessageGoesToItsWorkFileAsItArrives) {
    syncDisk_ = false;
    Open();
    Say("HELO c\r\nMAIL FROM:<x@remote.test>\r\nRCPT TO:<joe@example.test>\r\nDATA\r\n");
    // Grows in lines of 1000 bytes until it is just over what a session keeps in memory.
    std::string text = "Subject: long\r\n\r\n";
    while (text.size() <= qn::kSmtpHeldTextMax) text += std::string(998, 'a') + "\r\n";
    const std::size_t half = qn::kSmtpHeldTextMax / 2;
    // Cut by size and not at line ends, so a line may be split between the two calls.
    Say(text.substr(0, half));
    EXPECT_EQ(WorkFiles(), 0u);   // held in memory
    Say(text.substr(half));
    EXPECT_EQ(WorkFiles(), 1u);   // outgrew memory: written as it comes
    // The text already ends in CRLF, so a dot and a line end are enough to close it.
    Say(".\r\n");
    ASSERT_EQ(diskWaits_.size(), 1u);
    sent_.clear();
    diskWaits_[0](true);
    EXPECT_EQ(sent_, "250 Ok, message saved\r\n");
    ASSERT_EQ(stored_.size(), 1u);
    // The part first held in memory has to be written before the rest; a wrong order or a lost
    // piece would show here.
    EXPECT_EQ(stored_[0].text, text);
    EXPECT_EQ(WorkFiles(), 0u);
}

// The store may make a message's sealed file ahead of the seal: a session
// that will not seal its held text under the name it took at DATA says so,
// once, and one that sealed it never does.
TEST_F(SmtpServerTest, NameGivenUpOnlyWhenTheHeldTextIsNotSealedUnderIt) {
    std::string longText = "Subject: long\r\n\r\n";
    while (longText.size() <= qn::kSmtpHeldTextMax) longText += std::string(998, 'a') + "\r\n";
    struct Case {
        const char* name;
        std::string afterData;   // sent after the 354
        bool finish;             // the session ends then
        std::size_t dropped;
    } cases[] = {
        {"sealed and stored", "Subject: s\r\n\r\nbody\r\n.\r\n", false, 0},
        {"client gone during the text", "Subject: s\r\n\r\nbo", true, 1},
        {"text outgrew memory", longText + ".\r\n", false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store_.dropped.clear();
        Open();
        Say("HELO c\r\nMAIL FROM:<x@remote.test>\r\nRCPT TO:<joe@example.test>\r\nDATA\r\n");
        std::string work;
        // The transcript also holds the lines of earlier cases, so the loop runs to the end and
        // the last match wins. The name in it must be the one given up.
        for (const auto& line : transcript_)
            if (line.rfind("Storing <", 0) == 0) work = line;
        Say(c.afterData);
        if (c.finish) server_->Finish();
        ASSERT_EQ(store_.dropped.size(), c.dropped);
        if (c.dropped) {
            EXPECT_EQ(work, "Storing <" + store_.dropped[0] + ">");
        }
        // Ends the session inside its own case. Left to the next Open, it would be destroyed after
        // the list of dropped names was cleared, and anything it reported then would count for the
        // wrong case.
        server_.reset();
    }
}

TEST_F(SmtpServerTest, RecipientRefusals) {
    Open();
    Say("HELO c\r\nMAIL FROM:<x@remote.test>\r\n");
    // The order of checks shows in the replies: an unknown name in the local domain is unknown, a
    // foreign domain is relaying, and a second @ is refused as routing data.
    struct Case {
        const char* rcpt;
        const char* reply;
    } cases[] = {
        {"RCPT TO:<nobody@example.test>\r\n", "550 <nobody@example.test>, Recipient unknown\r\n"},
        {"RCPT TO:<someone@elsewhere.test>\r\n", "550 5.7.1 <someone@elsewhere.test>, Relaying denied\r\n"},
        {"RCPT TO:<a@b@c>\r\n", "553 This server does not accept routed mail.  MAIL and RCPT must contain a single "
                                "address with no routing data.\r\n"},
        {"RCPT TO:<>\r\n", "501 Invalid syntax\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(Say(c.rcpt), c.reply) << c.rcpt;
    EXPECT_TRUE(InTranscript("Can't accept or relay message."));
    // None of the recipients was accepted, so there is nobody to take a message for.
    EXPECT_EQ(Say("DATA\r\n"), "503 Unexpected command or sequence of commands.\r\n");
}

TEST_F(SmtpServerTest, LocalSenderDoesNotOpenTheRelayAlone) {
    Open();
    // Any client can name joe as its sender, so a local sender by itself proves nothing and the
    // foreign recipient is refused.
    Say("HELO c\r\nMAIL FROM:<joe@example.test>\r\n");
    EXPECT_EQ(Say("RCPT TO:<someone@elsewhere.test>\r\n"), "550 5.7.1 <someone@elsewhere.test>, Relaying denied\r\n");
    // The same client after a POP logon from its address may relay as joe.
    plat::IniWriteString(dir_ + "RECENT.DAT", "192.0.2.7", "Time", std::to_string(std::time(nullptr)));
    Say("MAIL FROM:<joe@example.test>\r\n");
    EXPECT_EQ(Say("RCPT TO:<someone@elsewhere.test>\r\n"), "250 <someone@elsewhere.test>, Recipient ok\r\n");
}

// A sender on the domain's suppression list is refused at MAIL only where
// the domain says so; any other sender is taken either way.
TEST_F(SmtpServerTest, SuppressedSenderRefusedAtMailWhereTheDomainSaysSo) {
    // One pattern stands under the domain and one under All Domains. Both lead to a refusal below
    // while the domain's switch is Yes.
    std::ofstream(dir_ + "domains.dat", std::ios::binary)
        << "[example.test]\r\nSuppress0=*@spam.test\r\nRefuseDuringSMTP=Yes\r\n"
           "[All Domains]\r\nSuppress0=bulk@*\r\n";
    // Loaded once, before the loop rewrites the switch. The last case gets its 250 with this same
    // list, so the switch is read from the file after the load.
    services_.suppressed = SuppressList::Load(dir_ + "domains.dat", {"example.test"});
    struct Case {
        const char* refuse;   // the domain's switch
        const char* sender;
        const char* reply;    // its first three bytes
    };
    const Case cases[] = {
        {"Yes", "eve@spam.test", "553"},
        {"Yes", "bulk@anywhere.test", "553"},
        {"Yes", "ann@else.test", "250"},
        {"No", "eve@spam.test", "250"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.refuse) + " " + c.sender);
        plat::IniWriteString(dir_ + "domains.dat", "example.test", "RefuseDuringSMTP", c.refuse);
        Open();
        Say("HELO c\r\n");
        EXPECT_EQ(Say("MAIL FROM:<" + std::string(c.sender) + ">\r\n").substr(0, 3), c.reply);
    }
}

TEST_F(SmtpServerTest, SizeLimits) {
    Set("Special", "MaxSmtpMessageSize", "1");  // 1000 bytes
    Open();
    Say("HELO c\r\n");
    // The size the client declares is enough to refuse: 1001 is over 1000. No transaction is
    // opened, which the 503 to the next RCPT shows.
    EXPECT_EQ(Say("MAIL FROM:<x@remote.test> SIZE=1001\r\n"), "552 Message size exceeds fixed maximum message size\r\n");
    EXPECT_EQ(Say("RCPT TO:<joe@example.test>\r\n"), "503 Unexpected command or sequence of commands.\r\n");
    Say("MAIL FROM:<x@remote.test> SIZE=1000\r\nRCPT TO:<joe@example.test>\r\nDATA\r\n");
    // 1000 letters and their CRLF are taken although that makes 1002 bytes, so the line's own end
    // does not use up the limit.
    EXPECT_EQ(Say(std::string(1000, 'a') + "\r\n.\r\n"), "250 Ok, message saved\r\n");
    // No SIZE is given this time, so only the bytes that really arrive can trigger the refusal.
    Say("MAIL FROM:<x@remote.test>\r\nRCPT TO:<joe@example.test>\r\nDATA\r\n");
    EXPECT_EQ(Say(std::string(1001, 'a') + "\r\n.\r\n"), "552 Message size exceeds fixed maximum message size\r\n");
    EXPECT_EQ(stored_.size(), 1u);
    EXPECT_EQ(WorkFiles(), 0u);
}

TEST_F(SmtpServerTest, SimpleCommandsAndErrors) {
    Open();
    // These run in order in one session that never says HELO, which is why MAIL gets 503. A line
    // that looks like a reply, such as 250-ignored, gets no answer at all.
    struct Case {
        const char* line;
        const char* reply;
    } cases[] = {
        {"NOOP\r\n", "250 Why is there an NOOP instruction?\r\n"},
        {"HELP\r\n", "214 Help system currently inactive.\r\n"},
        {"TURN\r\n", "502 Hey!  I don't let remote systems TURN on me.\r\n"},
        {"XYZZY\r\n", "250 Nothing Happens\r\n"},
        {"VRFY joe\r\n", "252 Cannot VRFY user, but will accept message and attempt delivery\r\n"},
        {"MAIL FROM:<x@y>\r\n", "503 Unexpected command or sequence of commands.\r\n"},
        {"RSET\r\n", "250 RSET?  Well, OK.\r\n"},
        {"250-ignored\r\n", ""},
        {"ETRN gw.test\r\n", "458 Node <gw.test> does not store mail here\r\n"},
        {"EXPN list\r\n", "550 <list@example.test>?  There's no mailing list here by that name.\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(Say(c.line), c.reply) << c.line;
    // Only the overlong line is dropped, up to its line end; the NOOP behind it is read and
    // answered as usual.
    EXPECT_EQ(Say(std::string(kSmtpLineMax + 1, 'x') + "\r\nNOOP\r\n"),
              "500 Line too long\r\n250 Why is there an NOOP instruction?\r\n");
    EXPECT_EQ(Say("FOO\r\nBAR\r\nBAZ\r\n"), "500 What? I don't understand that.\r\n"
                                            "500 What? I don't understand that.\r\n"
                                            "500 What? I don't understand that.\r\n");
    // The session is over after the three unknown commands, so neither this one nor the valid NOOP
    // behind it is answered.
    EXPECT_EQ(Say("QUUX\r\nNOOP\r\n"), "");
    EXPECT_TRUE(InTranscript("Too many errors encountered."));
    EXPECT_EQ(ends_, 1);
}

// Commands that carry no mail keep a session only so long; a message
// starts the count afresh.
TEST_F(SmtpServerTest, OnlyMailKeepsASessionGoing) {
    Open();
    Say("HELO c\r\n");
    // Counts from 1, so one NOOP fewer than the limit is sent and the session is still open for
    // the MAIL that follows.
    for (int i = 1; i < kSmtpIdleCommandLimit; ++i) ASSERT_EQ(Say("NOOP\r\n").substr(0, 4), "250 ") << i;
    const long before = server_->Progress();
    EXPECT_EQ(Say("MAIL FROM:<x@remote.test>\r\nRCPT TO:<joe@example.test>\r\nDATA\r\nhi\r\n.\r\n").substr(0, 4),
              "250 ");
    // Progress moves with a message but not with bare commands, as the comparison after the second
    // loop shows. An observer can tell a working session from an idle one by it.
    EXPECT_GT(server_->Progress(), before);
    const long after = server_->Progress();
    // The message has reset the count, so a full limit of NOOP and RSET passes, and the VRFY after
    // them is one too many. RSET counts like the rest and cannot be used to start afresh.
    for (int i = 0; i < kSmtpIdleCommandLimit; ++i) ASSERT_EQ(Say(i % 2 ? "RSET\r\n" : "NOOP\r\n").substr(0, 4), "250 ");
    EXPECT_EQ(server_->Progress(), after);
    EXPECT_EQ(Say("VRFY joe\r\n"), "421 example.test Too many commands without mail, closing connection.\r\n");
    EXPECT_EQ(ends_, 1);
}

// A session inside a mail transaction never gives way to another client:
// from the accepted MAIL to the answer at its end of data.
TEST_F(SmtpServerTest, MailTransactionSpan) {
    syncDisk_ = false;
    Open();
    // Each step gives the input and whether the session must be inside a transaction once it has
    // been handled.
    struct Step { const char* input; bool inside; } steps[] = {
        {"HELO c\r\n", false},
        {"MAIL FROM:<x@remote.test>\r\n", true},
        {"RCPT TO:<joe@example.test>\r\n", true},
        {"DATA\r\n", true},
        {"first half\r\n", true},
        {"second half\r\n.\r\n", false},   // over once the disk has answered
        {"RSET\r\nMAIL FROM:<x@remote.test>\r\n", true},
        {"RSET\r\n", false},
        {"MAIL FROM:<x@remote.test>\r\nRCPT TO:<joe@example.test>\r\nDATA\r\nhi\r\n.\r\n", true},
        {"NOOP\r\n", true},   // held: the disk has not answered
    };
    for (const Step& step : steps) {
        Say(step.input);
        // Answers the first message's disk wait only. The second, when the size is 2, stays open
        // so that the last steps see a session that is still waiting.
        if (server_->CurrentMode() == SmtpServer::Mode::kAwaitingDisk && diskWaits_.size() == 1) {
            EXPECT_TRUE(server_->InMailTransaction()) << "awaiting the disk";
            diskWaits_[0](true);
        }
        EXPECT_EQ(server_->InMailTransaction(), step.inside) << step.input;
    }
    ASSERT_EQ(diskWaits_.size(), 2u);
    diskWaits_[1](false);   // a refused end of data ends the transaction too
    EXPECT_FALSE(server_->InMailTransaction());
}

TEST_F(SmtpServerTest, CustomReplyText) {
    // The stored text of 7011 has no placeholder, so the %s and the lone % must come out as
    // written.
    Set("Custom-SMTP", "7011", "\" Bye %s 100%\"");  // quoted to keep the leading blank
    // A line that announces a capability ignores custom text, so the EHLO reply below still ends
    // in SIZE.
    Set("Custom-SMTP", "7054", " CHANGED");
    Open();
    EXPECT_EQ(Say("EHLO c\r\n").substr(0, 3), "250");
    EXPECT_NE(sent_.find("250 SIZE\r\n"), std::string::npos);
    // The administrator's '%' signs are text, never a format.
    EXPECT_EQ(Say("QUIT\r\n"), "221 Bye %s 100%\r\n");
}

TEST_F(SmtpServerTest, ExpnAndEtrnThroughTheirStores) {
    services_.expand = [](std::string_view list) -> std::optional<std::vector<std::string>> {
        if (list != "staff@example.test") return std::nullopt;
        return std::vector<std::string>{"# members", "", "; note", "amy extra words", "bob@other.test"};
    };
    services_.etrn = [](std::string_view node, std::string_view ip) {
        EtrnAnswer a;
        // For any other node the result keeps its default, which the session reports as 458.
        if (node == "gw.test") a.result = ip == "192.0.2.7" ? EtrnAnswer::Result::kStarted : EtrnAnswer::Result::kNoAccess;
        a.count = 3;
        return a;
    };
    Open();
    EXPECT_EQ(Say("EXPN <staff>\r\n"), "250-N/A <amy@example.test>\r\n250 N/A <bob@other.test>\r\n");
    EXPECT_EQ(Say("EXPN\r\n"), "550 What? I don't understand that.\r\n");
    // The leading @ is taken off before the lookup: the hook knows only gw.test and still finds
    // it.
    EXPECT_EQ(Say("ETRN @gw.test\r\n"), "253 <3> pending messages for node <gw.test> started\r\n");
    EXPECT_EQ(Say("ETRN other.test\r\n"), "458 Node <other.test> does not store mail here\r\n");
    // Only a domain name reaches the gateway lookups; anything else is a syntax error.
    const std::string tooLong(kEtrnNodeMax + 1, 'a');
    for (const std::string& arg : {std::string(""), std::string("<>"), std::string("gw.test]"),
                                   std::string("*.gw.test"), std::string("gw test"), std::string("a%sb"), tooLong}) {
        EXPECT_EQ(Say("ETRN " + arg + "\r\n"), "501 Invalid syntax\r\n") << arg;
    }
    EXPECT_EQ(Say("ETRN " + std::string(kEtrnNodeMax, 'a') + "\r\n").substr(0, 4), "458 ");
}

// Only a session the client ended with QUIT counts as the last successful one.
TEST_F(SmtpServerTest, OnlyAQuitSessionIsNotedAsSuccessful) {
    // The other two sessions stop without QUIT, one right after HELO and one inside a transaction;
    // neither is noted.
    struct Case {
        const char* input;
        std::size_t noted;
    } cases[] = {{"HELO c\r\nQUIT\r\n", 1}, {"HELO c\r\n", 0}, {"HELO c\r\nMAIL FROM:<>\r\n", 0}};
    for (const Case& c : cases) {
        services_.succeeded.clear();
        Open();
        Say(c.input);
        server_->Finish();
        // A second call must change nothing, or the QUIT session would be noted twice.
        server_->Finish();   // runs once
        EXPECT_EQ(services_.succeeded.size(), c.noted) << c.input;
    }
}

TEST_F(SmtpServerTest, BlacklistLookupHoldsTheDialogue) {
    // Keeps each lookup's answer function, so the test decides when the lookup ends.
    std::vector<std::function<void(BlacklistAnswer)>> lookups;
    services_.blacklist = [&](std::string_view, SmtpServices::TextSink log, SmtpServices::TextSink,
                              std::function<void(BlacklistAnswer)> done) {
        if (log) log("Spam blocker checking 192.0.2.7 using 7.2.0.192.bl.test...");
        lookups.push_back(std::move(done));
    };
    Open();
    // Commands sent behind the HELO wait for its answer.
    EXPECT_EQ(Say("HELO c\r\nNOOP\r\n"), "");
    ASSERT_EQ(lookups.size(), 1u);
    sent_.clear();
    // An answer left at its defaults lets the client pass. The HELO is answered first and then the
    // NOOP that waited behind it.
    lookups[0](BlacklistAnswer{});
    EXPECT_EQ(sent_, "250 example.test Hello c, pleased to meet you\r\n250 Why is there an NOOP instruction?\r\n");
    EXPECT_TRUE(InTranscript("Spam blocker checking 192.0.2.7 using 7.2.0.192.bl.test..."));

    // A second greeting in the same session starts a lookup of its own.
    Say("EHLO c\r\n");
    ASSERT_EQ(lookups.size(), 2u);
    sent_.clear();
    // Listed: the text of the answer is sent as it is in place of the greeting's reply, and the
    // session ends.
    lookups[1](BlacklistAnswer{true, "550 listed\r\n", ""});
    EXPECT_EQ(sent_, "550 listed\r\n");
    EXPECT_EQ(ends_, 1);
}

TEST_F(SmtpServerTest, EachMessageGoesOnAtItsOwn250) {
    Open();
    // The client keeps its session open: the message must not wait for it.
    Say("HELO c\r\nMAIL FROM:<>\r\nRCPT TO:<ann@example.test>\r\nDATA\r\nx\r\n.\r\n");
    // Already stored although the client has sent neither QUIT nor another MAIL.
    ASSERT_EQ(stored_.size(), 1u);
    EXPECT_EQ(stored_[0].message.sender, "");
    EXPECT_EQ(Say("RSET\r\n"), "250 RSET?  Well, OK.\r\n");
    // RSET drops the transaction but must not pass on the earlier message again.
    EXPECT_EQ(stored_.size(), 1u);
    EXPECT_EQ(Say("DATA\r\n"), "503 Unexpected command or sequence of commands.\r\n");
    // A second DATA of the same transaction is a second message.
    Say("MAIL FROM:<x@remote.test>\r\nRCPT TO:<ann@example.test>\r\nDATA\r\none\r\n.\r\nDATA\r\ntwo\r\n.\r\n");
    // Sender and recipients outlast the end of data, so the second DATA needs no new MAIL or RCPT.
    // With the message from before that makes three.
    ASSERT_EQ(stored_.size(), 3u);
    EXPECT_EQ(stored_[1].text, "one\r\n");
    EXPECT_EQ(stored_[2].text, "two\r\n");
    EXPECT_EQ(WorkFiles(), 0u);
}

TEST_F(SmtpServerTest, RepliesTheStandardAsksFor) {
    Open();
    Say("EHLO c\r\n");
    // The cases share one session and build on each other: the MAIL with size=10 is the first one
    // accepted and opens the transaction for the RCPT lines after it. It also shows that parameter
    // names ignore case. An unknown parameter is refused even next to a valid SIZE. The postmaster
    // of the local domain is taken though the fixture has no such account, while one of a foreign
    // domain counts as relaying.
    struct Case {
        std::string line;
        std::string reply;
    } cases[] = {
        {"EHLO\r\n", "501 EHLO needs the client's domain\r\n"},
        {"EHLO   \r\n", "501 EHLO needs the client's domain\r\n"},
        {"VRFY joe\r\n", "252 Cannot VRFY user, but will accept message and attempt delivery\r\n"},
        {"MAIL FROM:<x@remote.test> BODY=8BITMIME\r\n",
         "555 MAIL FROM/RCPT TO parameters not recognized or not implemented\r\n"},
        {"MAIL FROM:<x@remote.test> SMTPUTF8\r\n",
         "555 MAIL FROM/RCPT TO parameters not recognized or not implemented\r\n"},
        {"MAIL FROM:<x@remote.test> SIZE=10 AUTH=<>\r\n",
         "555 MAIL FROM/RCPT TO parameters not recognized or not implemented\r\n"},
        {"MAIL FROM:<x@remote.test> size=10\r\n", "250 <x@remote.test>, Sender ok\r\n"},
        {"RCPT TO:<joe@example.test> NOTIFY=NEVER\r\n",
         "555 MAIL FROM/RCPT TO parameters not recognized or not implemented\r\n"},
        {"RCPT TO:<postmaster>\r\n", "250 <postmaster@example.test>, Recipient ok\r\n"},
        {"RCPT TO:<PostMaster@example.test>\r\n", "250 <PostMaster@example.test>, Recipient ok\r\n"},
        {"RCPT TO:<postmaster@elsewhere.test>\r\n", "550 5.7.1 <postmaster@elsewhere.test>, Relaying denied\r\n"},
        {"RCPT TO:<nobody@example.test>\r\n", "550 <nobody@example.test>, Recipient unknown\r\n"},
        {std::string(kSmtpLineMax + 1, 'x') + "\r\n", "500 Line too long\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(Say(c.line), c.reply) << c.line;
    // The replies keep the administrator's texts.
    Set("Custom-SMTP", "7063", "\" <%s> may not be relayed here\"");
    // The custom text replaces all that follows the code, the 5.7.1 of the stored line included.
    EXPECT_EQ(Say("RCPT TO:<a@elsewhere.test>\r\n"), "550 <a@elsewhere.test> may not be relayed here\r\n");
}

TEST_F(SmtpServerTest, QuotedLocalPartAndTrailingEmptyLinesKept) {
    Open();
    // The blank inside the quotes belongs to the address and must not be taken for the start of
    // the parameters.
    EXPECT_EQ(Say("HELO c\r\nMAIL FROM:<\"a b\"@remote.test>\r\n"),
              "250 example.test Hello c, pleased to meet you\r\n250 <\"a b\"@remote.test>, Sender ok\r\n");
    Say("RCPT TO:<joe@example.test>\r\nDATA\r\n");
    EXPECT_EQ(Say("Subject: t\r\n\r\nlast line\r\n\r\n\r\n.\r\n"), "250 Ok, message saved\r\n");
    ASSERT_EQ(stored_.size(), 1u);
    EXPECT_EQ(stored_[0].message.sender, "\"a b\"@remote.test");
    // Only the line with the lone dot is removed; the two empty lines before it belong to the
    // message.
    EXPECT_EQ(stored_[0].text, "Subject: t\r\n\r\nlast line\r\n\r\n\r\n");
}

TEST_F(SmtpServerTest, LowDiskRefusesAtMail) {
    Set("Disk", "LowDiskThreshold", "999999999999");  // more than any disk holds
    Open();
    Say("HELO c\r\n");
    EXPECT_EQ(Say("MAIL FROM:<x@remote.test>\r\n"), "452 Insufficient system storage.  Try again later.\r\n");
    // The refused MAIL has opened no transaction, so a recipient has nothing to belong to.
    EXPECT_EQ(Say("RCPT TO:<joe@example.test>\r\n"), "503 Unexpected command or sequence of commands.\r\n");
    // Free space is checked against the setting at each MAIL, so the same session can go on once
    // there is room.
    Set("Disk", "LowDiskThreshold", "0");
    EXPECT_EQ(Say("MAIL FROM:<x@remote.test>\r\n"), "250 <x@remote.test>, Sender ok\r\n");
}

// An account list that cannot be read defers local recipients (known or not,
// the postmaster too) instead of refusing them for good; others are unchanged.
TEST_F(SmtpServerTest, UnusableAccountListDefersLocalRecipients) {
    Open();
    Say("HELO c\r\nMAIL FROM:<x@remote.test>\r\n");
    // This switch is not part of the fixture, so it outlasts the test unless it is set back. The
    // checks up to there are EXPECT and not ASSERT, so that a failed one cannot leave the function
    // early.
    SetAccountListUsable(false);
    struct Case {
        const char* rcpt;
        const char* reply;
    } cases[] = {
        {"joe@example.test", "451 4.3.0 <joe@example.test>, Local accounts unavailable.  Try again later.\r\n"},
        {"nobody@example.test", "451 4.3.0 <nobody@example.test>, Local accounts unavailable.  Try again later.\r\n"},
        {"postmaster@example.test",
         "451 4.3.0 <postmaster@example.test>, Local accounts unavailable.  Try again later.\r\n"},
        {"someone@elsewhere.test", "550 5.7.1 <someone@elsewhere.test>, Relaying denied\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(Say("RCPT TO:<" + std::string(c.rcpt) + ">\r\n"), c.reply) << c.rcpt;
    SetAccountListUsable(true);
    // The temporary refusals have not harmed the transaction: the same client can name joe again
    // without a new MAIL.
    EXPECT_EQ(Say("RCPT TO:<joe@example.test>\r\n"), "250 <joe@example.test>, Recipient ok\r\n");
}

// An account whose record in the account list was cut short is not unknown:
// its mail is deferred while the record is kept aside, never refused for good.
TEST_F(SmtpServerTest, RecipientWithACutRecordIsDeferred) {
    // Builds one record of fixed width: the domain with blanks up to 45 characters, the mailbox up
    // to 75, filler up to 235, then CRLF.
    auto record = [](const std::string& mailbox) {
        std::string r = "example.test" + std::string(33, ' ') + mailbox + std::string(30 - mailbox.size(), ' ');
        return r + std::string(235 - r.size(), 'N') + "\r\n";
    };
    // Cut to 100 characters, carol's record still has its domain and mailbox, which end at 75, but
    // not the rest. So the name can be recognised although the record cannot be used.
    std::ofstream(dir_ + "USERLIST.DAT", std::ios::binary) << record("joe") << record("carol").substr(0, 100);
    Open();
    Say("HELO c\r\nMAIL FROM:<x@remote.test>\r\n");
    // The fixture's own account check does not know carol, so without the cut record she would be
    // answered as unknown, like nobody below.
    EXPECT_EQ(Say("RCPT TO:<carol@example.test>\r\n"),
              "451 4.3.0 <carol@example.test>, Local accounts unavailable.  Try again later.\r\n");
    EXPECT_EQ(Say("RCPT TO:<nobody@example.test>\r\n"), "550 <nobody@example.test>, Recipient unknown\r\n");
    EXPECT_EQ(Say("RCPT TO:<joe@example.test>\r\n"), "250 <joe@example.test>, Recipient ok\r\n");
}

TEST_F(SmtpServerTest, PipelinedRepliesLeaveInOneWrite) {
    std::vector<std::string> writes;
    SmtpServerIo io;
    // Keeps every write apart instead of joining them as the fixture does, since the number of
    // writes is what counts here.
    io.send = [&](std::string_view line) {
        writes.emplace_back(line);
        return true;
    };
    server_ = std::make_unique<SmtpServer>(*setup_, std::move(io), "example.test", "192.0.2.7", 1, &store_,
                                           &services_);
    server_->Start(1, 1);
    // Drops the greeting, which was sent by Start and not by any input.
    writes.clear();
    server_->Input("EHLO c\r\n");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0], "250-example.test Hello c, ESMTP hello!\r\n250-EXPN\r\n250-ETRN\r\n250 SIZE\r\n");
    writes.clear();
    server_->Input("MAIL FROM:<x@remote.test>\r\nRCPT TO:<joe@example.test>\r\nDATA\r\n");
    // Three commands in one input give one write with all three replies, so they are collected
    // until the input has been worked through.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].substr(0, 3), "250");
    EXPECT_NE(writes[0].find("354 "), std::string::npos);
}

}  // namespace
}  // namespace qn
