// The POP3 dialogue driven with command lines against a real user database
// and real mail directories: logon rules, the commands of both states, the
// mailbox lock, marks and the update, and what reaches the logs.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/ini.h"
#include "server/pop3/pop_session.h"
#include "server/mailstore/tests/test_pop_fixture.h"

namespace qn {
namespace {

using test::PopEnvironment;
using test::ReadBytes;
using test::WriteBytes;

PopEnvironment* const kEnv = PopEnvironment::Get();

// One client connection to the dialogue.
struct Client {
    // The callbacks capture this, so a Client has to stay where it was built. With no delay
    // callback a refused logon is answered within HandleLine, and the greeting is cleared so that
    // a test sees only replies to its own lines.
    explicit Client(std::string ip = "127.0.0.1") {
        PopSessionIo io;
        io.send = [this](std::string_view t) { out += t; };
        // The retrieval is only parked here; Say streams it after HandleLine returns, so the reply
        // line stands before the message in out.
        io.sendMessage = [this](std::unique_ptr<PopRetrieval> r) { pending = std::move(r); };
        io.log = [this](std::string_view t) { transcript += std::string(t) + "\n"; };
        io.writeLog = [this](std::string_view t) { serverLog += std::string(t) + "\n"; };
        io.end = [this] { ended = true; };
        session = std::make_unique<PopSession>(kEnv->store, std::move(io), "example.com", ip, "127.0.0.1");
        session->Start(1, 1);
        out.clear();
    }
    // Sends one line; answers everything the server sent for it.
    std::string Say(const std::string& line) {
        out.clear();
        session->HandleLine(line + "\r\n");
        // Plays the window's part: the message is streamed to its end and released, and only then
        // is the session told, the order PopWnd keeps as well.
        if (pending) {
            while (pending->Next(out)) {}
            pending.reset();
            session->RetrievalDone();
        }
        return out;
    }
    bool LogOn(const std::string& user, const std::string& pass) {
        Say("USER " + user);
        // rfind with position 0 tests only the start of the reply. The reply to USER is not looked
        // at, because a wrong name shows up at PASS.
        return Say("PASS " + pass).rfind("+OK", 0) == 0;
    }
    // Finish does the end-of-session work, including the release of the mailbox lock, without
    // which the next logon to the same box would be refused. It is called here while the strings
    // the callbacks write to still exist; session is declared first and so destroyed after them.
    ~Client() { session->Finish(0); }

    std::unique_ptr<PopSession> session;
    std::unique_ptr<PopRetrieval> pending;
    std::string out, transcript, serverLog;
    bool ended = false;
};

class PopSessionTest : public ::testing::Test {
protected:
    // Emptying both boxes also removes locks and retrieval marks of an earlier test. Alice then
    // holds 23 + 25 = 48 octets in two messages, the figures the replies below expect, and bob
    // holds none.
    void SetUp() override {
        for (const char* box : {"alice", "bob"}) {
            std::filesystem::remove_all(kEnv->MailDir(box));
            std::filesystem::create_directories(kEnv->MailDir(box));
        }
        Put("alice", "qn50000000001.msg", kFirst);
        Put("alice", "qn50000000002.msg", kSecond);
    }
    // The settings file is shared by all tests through kEnv, so a key left in it would change the
    // sessions of later tests.
    void TearDown() override {
        for (const char* key : {"AlwaysAllowPOPFromIP", "ActivePopDelete", "ForcePopCheck"})
            plat::IniDeleteKey(kEnv->store->MainIniPath(), "Special", key);
        plat::IniDeleteKey(kEnv->store->MainIniPath(), "Sessions", "MaxInboundPop");
    }
    static std::string Put(const std::string& box, const std::string& name, const std::string& bytes) {
        std::string path = kEnv->MailDir(box) + name;
        WriteBytes(path, bytes);
        return path;
    }
    // Settings that matter at the greeting or the logon must be written before the Client is made
    // or logs on.
    static void Set(const char* section, const char* key, const char* value) {
        plat::IniWriteString(kEnv->store->MainIniPath(), section, key, value);
    }
    const std::string kFirst = "Subject: one\r\n\r\nfirst\r\n";
    const std::string kSecond = "Subject: two\r\n\r\n.second\r\n";
};

TEST_F(PopSessionTest, GreetingAndBusyRefusal) {
    std::string sent;
    bool ended = false;
    PopSessionIo io;
    io.send = [&](std::string_view t) { sent += t; };
    io.end = [&] { ended = true; };
    PopSession open(kEnv->store, io, "example.com", "127.0.0.1", "127.0.0.1");
    open.Start(1, 3);
    // The bracketed figure is the second argument of Start, the sessions of every kind, and not
    // the POP3 and IMAP4 count that the limit is checked against.
    EXPECT_EQ(sent, "+OK example.com POP service ready [3] using Quillon test\r\n");
    EXPECT_FALSE(ended);

    // Served while the count (this session included) stays within the setting.
    Set("Sessions", "MaxInboundPop", "1");
    sent.clear();
    PopSession one(kEnv->store, io, "example.com", "127.0.0.1", "127.0.0.1");
    one.Start(1, 1);
    EXPECT_FALSE(ended) << sent;
    sent.clear();
    PopSession busy(kEnv->store, io, "example.com", "127.0.0.1", "127.0.0.1");
    // With a limit of 1, a count of 1 was still served above; 2 is the first to be refused.
    busy.Start(2, 2);
    EXPECT_EQ(sent, "-ERR sorry, POP server too busy right now.  Try again later.\r\n");
    EXPECT_TRUE(ended);
    // A busy refusal counts as a successful session, unlike the refusal for a locked mailbox,
    // which does not.
    EXPECT_TRUE(busy.Successful());
}

TEST_F(PopSessionTest, LogonRules) {
    struct Case {
        const char* why;
        const char* user;
        const char* pass;
        const char* exemptIp;
        std::string reply;
    };
    const std::string ok = "+OK alice's mailbox has 2 total messages (48 octets).\r\n";
    // A wrong password and an unknown account share this reply, so the client cannot tell from it
    // whether the account exists.
    const std::string denied = "-ERR access denied\r\n";
    // The welcome repeats the name as the client typed it, while all three spellings open the same
    // mailbox. The exempt address lifts only the access rule: bob gets in with the right password
    // and is denied with a guess.
    const Case cases[] = {
        {"right password", "alice", "secret", "", ok},
        {"delimiter stands for @", "alice$example.com", "secret", "", "+OK alice$example.com's mailbox has 2 total messages (48 octets).\r\n"},
        {"full address", "alice@example.com", "secret", "", "+OK alice@example.com's mailbox has 2 total messages (48 octets).\r\n"},
        {"wrong password", "alice", "Secret", "", denied},
        {"unknown account", "nobody", "secret", "", denied},
        {"account without access", "bob", "hunter2", "", "-ERR Access denied.  Contact postmaster@example.com for more information.\r\n"},
        {"exempt address for an account without access", "bob", "hunter2", "127.0.0.1",
         "+OK bob's mailbox has 0 total messages (0 octets).\r\n"},
        {"exempt address never skips the password", "bob", "guess", "127.0.0.1", denied},
    };
    for (const Case& c : cases) {
        Set("Special", "AlwaysAllowPOPFromIP", c.exemptIp);
        // The client lives for one row only. Its end frees the lock, which the next row needs
        // because several rows open alice's mailbox.
        Client client;
        // USER is accepted for every name, even an unknown one; the decision falls at PASS.
        EXPECT_EQ(client.Say(std::string("USER ") + c.user), std::string("+OK ") + c.user + "... Recipient ok\r\n")
            << c.why;
        EXPECT_EQ(client.Say(std::string("PASS ") + c.pass), c.reply) << c.why;
        bool refused = c.reply.rfind("-ERR", 0) == 0;
        EXPECT_EQ(client.ended, refused) << c.why;
        // The password never reaches a log; a refusal names the address.
        EXPECT_EQ(client.transcript.find(std::string(" ") + c.pass + "\n"), std::string::npos) << c.why;
        EXPECT_EQ(client.serverLog.find(c.pass), std::string::npos) << c.why;
        // Shows that the command was logged at all, so the absence of the password above is not
        // merely due to an empty transcript.
        EXPECT_NE(client.transcript.find("PASS ******"), std::string::npos) << c.why;
        if (refused) {
            EXPECT_NE(client.serverLog.find("POP logon refused for <"), std::string::npos) << c.why;
        }
    }
    // A logon makes the account's FILES folder where it is missing.
    std::filesystem::remove_all(kEnv->MailDir("alice") + "FILES");
    // The successful logons of the loop had already made the folder, which is why it was removed
    // first.
    Client again;
    ASSERT_TRUE(again.LogOn("alice", "secret"));
    EXPECT_TRUE(std::filesystem::is_directory(kEnv->MailDir("alice") + "FILES"));
}

TEST_F(PopSessionTest, PasswordMayHoldBlanks) {
    kEnv->AddAccount("carol", "Carol Cole", "two words", true);
    Client client;
    // Everything after the command word is the password; taking just "two" would refuse this
    // logon.
    EXPECT_TRUE(client.LogOn("carol", "two words"));
}

TEST_F(PopSessionTest, CommandsOfTheWrongStateAndUnknownCommands) {
    Client client;
    struct Case {
        const char* line;
        const char* reply;
    };
    // All rows go to one client, and the logon after them must still succeed, so none of these
    // lines may end the session. "CAP-continued" gets no reply at all, not even an error.
    const Case before[] = {
        {"STAT", "-ERR that command is valid only in the TRANSACTION state!\r\n"},
        {"RETR 1", "-ERR that command is valid only in the TRANSACTION state!\r\n"},
        {"XYZZ", "+OK Nothing Happens\r\n"},
        {"HELP", "-ERR unknown POP command!\r\n"},
        {"CAP-continued", ""},
    };
    for (const Case& c : before) EXPECT_EQ(client.Say(c.line), c.reply) << c.line;
    ASSERT_TRUE(client.LogOn("alice", "secret"));
    EXPECT_EQ(client.Say("USER alice"), "-ERR that command is valid only in the AUTHORIZATION state!\r\n");
    // Lower case on purpose: command words are matched without regard to case.
    EXPECT_EQ(client.Say("noop"), "+OK\r\n");
}

TEST_F(PopSessionTest, ArgumentsThatNameNoMessage) {
    Client client;
    ASSERT_TRUE(client.LogOn("alice", "secret"));
    struct Case {
        const char* line;
        const char* reply;
    };
    // A count that is not a number is an error and not read as 0. UIDL without an argument lists
    // everything, so an argument of 0, -0 or x must be refused and not fall through to that
    // listing.
    const Case cases[] = {
        {"TOP 1", "-ERR TOP needs a message number and a line count\r\n"},
        {"TOP 1 x", "-ERR TOP needs a message number and a line count\r\n"},
        {"TOP", "-ERR TOP needs a message number and a line count\r\n"},
        {"UIDL -0", "-ERR no such message\r\n"},
        {"UIDL x", "-ERR no such message\r\n"},
        {"UIDL 0", "-ERR no such message\r\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(client.Say(c.line), c.reply) << c.line;
}

// PopLoggedLine is a free function without session state, so the mailbox fixture is not needed.
TEST(PopTranscript, PasswordsAreMaskedWhateverTheSpacing) {
    struct Case {
        const char* line;
        const char* logged;
    };
    // A second word after the USER name is masked too, as it may be a password. The mask has a
    // fixed length, so "pw" and "two words" look alike, and AUTH keeps only its mechanism.
    const Case cases[] = {
        {"PASS pw", "PASS ******"},          {" PASS pw", "PASS ******"},
        {"pass  two words", "PASS ******"}, {"USER alice pw", "USER alice ******"},
        {"USER alice", "USER alice"},       {"user  alice   pw x", "user  alice ******"},
        {"AUTH PLAIN cHc=", "AUTH PLAIN ******"}, {"STAT", "STAT"},
    };
    for (const Case& c : cases) EXPECT_EQ(PopLoggedLine(c.line), c.logged) << c.line;
}

TEST_F(PopSessionTest, ListingMarksAndUpdate) {
    Client client;
    ASSERT_TRUE(client.LogOn("alice", "secret"));
    struct Case {
        const char* line;
        const char* reply;
    };
    // The rows run in order on one session, each building on the marks left before it. After DELE
    // 1 the totals drop to 1 and 25, but message 2 keeps its number. A marked message gets the
    // plain refusal, while LIST with a number out of range names the valid one. RSET withdraws the
    // mark, so only message 2 is marked at the end.
    const Case steps[] = {
        {"STAT", "+OK 2 48\r\n"},
        {"LIST", "+OK 2 48\r\n1 23\r\n2 25\r\n.\r\n"},
        {"LIST 2", "+OK 2 25\r\n"},
        {"LIST 3", "-ERR no such message, only messages 1 thru 2 are present in your inbox\r\n"},
        {"LIST -1", "-ERR no such message, only messages 1 thru 2 are present in your inbox\r\n"},
        {"DELE 0", "-ERR no such message\r\n"},
        {"DELE -2", "-ERR no such message\r\n"},
        {"UIDL -1", "-ERR no such message\r\n"},
        {"DELE 1", "+OK message 1 deleted\r\n"},
        {"DELE 1", "-ERR message 1 already marked for deletion\r\n"},
        {"STAT", "+OK 1 25\r\n"},
        {"LIST", "+OK 1 25\r\n2 25\r\n.\r\n"},
        {"LIST 1", "-ERR no such message\r\n"},
        {"RETR 1", "-ERR no such message\r\n"},
        {"TOP 1 0", "-ERR no such message\r\n"},
        {"UIDL 1", "-ERR no such message\r\n"},
        {"RSET", "+OK\r\n"},
        {"STAT", "+OK 2 48\r\n"},
        {"DELE 2", "+OK message 2 deleted\r\n"},
    };
    for (const Case& c : steps) EXPECT_EQ(client.Say(c.line), c.reply) << c.line;
    std::string uidl = client.Say("UIDL");
    // The identifier is built from the file name in upper case, with a colon for the dot, and the
    // size of 23. The test leaves open what follows.
    EXPECT_EQ(uidl.rfind("+OK\r\n1 QN50000000001:MSG:23:", 0), 0u) << uidl;
    EXPECT_EQ(uidl.find("\r\n2 "), std::string::npos);
    // Message 2 is deleted by QUIT and message 1, unmarked by RSET, is the one left.
    EXPECT_EQ(client.Say("QUIT"), "+OK alice example.com POP Server signing off (1 messages left)\r\n");
    EXPECT_TRUE(client.ended);
    EXPECT_TRUE(std::filesystem::exists(kEnv->MailDir("alice") + "qn50000000001.msg"));
    EXPECT_FALSE(std::filesystem::exists(kEnv->MailDir("alice") + "qn50000000002.msg"));
}

TEST_F(PopSessionTest, RetrTopAndTheLastRetrieved) {
    Client client;
    ASSERT_TRUE(client.LogOn("alice", "secret"));
    EXPECT_EQ(client.Say("LAST"), "+OK 0\r\n");
    // The reply gives the stored size of 25 octets; the stuffed dot and the terminator on the wire
    // are not counted.
    EXPECT_EQ(client.Say("RETR 2"), "+OK 25 octets\r\nSubject: two\r\n\r\n..second\r\n.\r\n");
    EXPECT_EQ(client.Say("TOP 1 0"), "+OK\r\nSubject: one\r\n\r\n.\r\n");
    EXPECT_EQ(client.Say("LAST"), "+OK 2\r\n");   // TOP is not a retrieval
    std::string hiwater = kEnv->MailDir("alice") + "HIWATER.MRK";
    // The mark holds the path and not the number, as numbers may differ at the next logon. It is
    // read without a wait, so the first mark of a session has to be written at once.
    EXPECT_EQ(plat::IniGetString(hiwater, "Highest", "Retrieved", "?"), kEnv->MailDir("alice") + "qn50000000002.msg");
    // The date depends on the clock, so only its length is compared.
    EXPECT_EQ(plat::IniGetString(hiwater, "LastAccess", "Date", "").size(), 18u);
    // Deleting the last retrieved message forgets it.
    client.Say("DELE 2");
    EXPECT_EQ(client.Say("LAST"), "+OK 0\r\n");
    // Less than a second may have passed since RETR wrote the mark; forgetting it must reach the
    // file without waiting for the once-a-second limit.
    EXPECT_EQ(plat::IniGetString(hiwater, "Highest", "Retrieved", "?"), "");
    // A file that went away after logon still counts but cannot be sent.
    std::filesystem::remove(kEnv->MailDir("alice") + "qn50000000001.msg");
    EXPECT_EQ(client.Say("RETR 1"), "-ERR no such message\r\n");
    // The table was built at logon, so message 1 still counts with its 23 octets; message 2 is
    // left out because it is marked.
    EXPECT_EQ(client.Say("STAT"), "+OK 1 23\r\n");
}

TEST_F(PopSessionTest, TheNextLogonKnowsTheLastRetrieved) {
    {
        Client client;
        ASSERT_TRUE(client.LogOn("alice", "secret"));
        client.Say("RETR 1");
        client.Say("QUIT");
    }
    // The first client went out of scope above and gave up the lock. The new session finds the
    // stored path in its own table and turns it back into number 1.
    Client again;
    ASSERT_TRUE(again.LogOn("alice", "secret"));
    EXPECT_EQ(again.Say("LAST"), "+OK 1\r\n");
}

TEST_F(PopSessionTest, MessagesStillBeingWrittenAndEmptyFilesAreLeftOut) {
    Put("alice", "qn50000000003.msg", "Subject: three\r\n\r\nx\r\n");
    // A .lck file with the same stem marks message 3 as still being written and keeps it out of
    // the table.
    Put("alice", "qn50000000003.lck", "");
    Put("alice", "qn50000000004.msg", "");
    Put("alice", ".hidden", "Subject: h\r\n\r\n");
    std::filesystem::create_directories(kEnv->MailDir("alice") + "sub");
    {
        Client client;
        ASSERT_TRUE(client.LogOn("alice", "secret"));
        EXPECT_EQ(client.Say("STAT"), "+OK 2 48\r\n");
        client.Say("QUIT");
    }
    std::filesystem::remove(kEnv->MailDir("alice") + "qn50000000003.lck");
    Client later;
    ASSERT_TRUE(later.LogOn("alice", "secret"));
    // Once the .lck file is gone the message appears as number 3 with 14 + 2 + 2 + 1 + 2 = 21
    // octets, so a listing from the earlier logon must not be reused unchanged.
    EXPECT_EQ(later.Say("LIST 3"), "+OK 3 21\r\n");
}

TEST_F(PopSessionTest, SecondSessionIsRefusedWhileTheMailboxIsLocked) {
    // Held by pointer so that the first session can be ended in the middle of the test.
    auto first = std::make_unique<Client>();
    ASSERT_TRUE(first->LogOn("alice", "secret"));
    std::string lock = kEnv->MailDir("alice") + "poplock.lck";
    EXPECT_EQ(ReadBytes(lock), "Locked");
    {
        Client second;
        second.Say("USER alice");
        EXPECT_EQ(second.Say("PASS secret"), "-ERR maildrop already locked\r\n");
        EXPECT_TRUE(second.ended);
        EXPECT_FALSE(second.session->Successful());
    }
    EXPECT_TRUE(std::filesystem::exists(lock));   // the refused session leaves the holder's lock alone
    // Destroying the holder runs Finish, which removes the lock even though no QUIT was sent.
    first.reset();
    EXPECT_FALSE(std::filesystem::exists(lock));
    Client third;
    EXPECT_TRUE(third.LogOn("alice", "secret"));
}

TEST_F(PopSessionTest, ALockSpeltOtherwiseRefusesTheLogonAlsoAfterAKeptListing) {
    {
        Client client;   // leaves the folder's listing kept
        ASSERT_TRUE(client.LogOn("alice", "secret"));
        client.Say("QUIT");
    }
    const std::string other = Put("alice", "POPLOCK.LCK", "Locked");
    // The second round shows that a refused session neither removes the foreign lock nor leaves
    // anything behind that would let the next logon through.
    for (int i = 0; i < 2; ++i) {
        Client refused;
        refused.Say("USER alice");
        EXPECT_EQ(refused.Say("PASS secret"), "-ERR maildrop already locked\r\n") << i;
    }
    EXPECT_EQ(ReadBytes(other), "Locked");
    std::filesystem::remove(other);
    {
        Client client;
        ASSERT_TRUE(client.LogOn("alice", "secret"));
        // The session's own lock has the lower-case name, whatever spelling it found before.
        EXPECT_TRUE(std::filesystem::exists(kEnv->MailDir("alice") + "poplock.lck"));
    }
    EXPECT_FALSE(std::filesystem::exists(kEnv->MailDir("alice") + "poplock.lck"));
}

TEST_F(PopSessionTest, DroppedConnectionKeepsMarkedMessagesUnlessActiveDelete) {
    for (bool activeDelete : {false, true}) {
        // Called by hand because the framework runs it once per test, while each pass needs a
        // fresh mailbox.
        SetUp();
        Set("Special", "ActivePopDelete", activeDelete ? "Yes" : "No");
        {
            Client client;
            ASSERT_TRUE(client.LogOn("alice", "secret"));
            client.Say("DELE 1");
        }   // no QUIT
        // Without QUIT the mark is dropped and the file stays; with ActivePopDelete, Finish
        // carries out the delete when the client is destroyed.
        EXPECT_EQ(std::filesystem::exists(kEnv->MailDir("alice") + "qn50000000001.msg"), !activeDelete);
    }
}

TEST_F(PopSessionTest, ForcePopCheckWritesTheClientsLogonTime) {
    Set("Special", "ForcePopCheck", "Yes");
    Client client("127.0.0.9");
    ASSERT_TRUE(client.LogOn("alice", "secret"));
    // The client's address is the section name. A missing entry reads as 0, far outside the five
    // seconds allowed below.
    long when = plat::IniGetInt(kEnv->dir + "RECENT.DAT", "127.0.0.9", "Time", 0);
    EXPECT_NEAR(static_cast<double>(when), static_cast<double>(std::time(nullptr)), 5.0);
}

TEST_F(PopSessionTest, CustomRepliesReplaceTextsButNotTheListingForms) {
    Set("Custom-POP", "7221", "+OK fine");
    Set("Custom-POP", "7211", "%d bytes %ld");
    Client client;
    ASSERT_TRUE(client.LogOn("alice", "secret"));
    // The replacement was stored without a line end; the server adds the CR LF.
    EXPECT_EQ(client.Say("NOOP"), "+OK fine\r\n");
    // The replacement for 7211 has a different layout, yet LIST must keep the form that mail
    // programs parse.
    EXPECT_EQ(client.Say("LIST"), "+OK 2 48\r\n1 23\r\n2 25\r\n.\r\n");
    // TearDown does not clear this section, and a later test expects the standard reply to NOOP.
    plat::IniDeleteSection(kEnv->store->MainIniPath(), "Custom-POP");
}

}  // namespace
}  // namespace qn
