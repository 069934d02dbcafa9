// The IMAP dialogue and its store against a real mail directory: logon
// through the user database, folder names kept inside the mail directory,
// IMAP.MRK reconciliation, two sessions on one folder, FETCH sections and
// SEARCH / STORE results.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "server/popimap/imap_session.h"
#include "server/popimap/tests/test_pop_fixture.h"

namespace qn {
namespace {

using test::PopEnvironment;
using test::ReadBytes;
using test::WriteBytes;

// Registered before the tests run, so that its set-up loads the user database.
PopEnvironment* const kEnvironment = PopEnvironment::Get();

// The body is 10 + 10 = 20 bytes, and the second recipient has no domain on purpose; the FETCH
// cases depend on both.
const std::string kPlain =
    "From: \"Doe, Jane\" <jane@example.org>\r\nTo: alice@example.com, bare\r\nSubject: hi\r\n"
    "Date: Mon, 3 Jun 2024 10:00:00 +0000\r\n\r\nline one\r\nline two\r\n";
// Has no Date header, so the date searches must pass it over. The line end before each boundary
// counts as part of the text: 7 bytes for the first part, 10 for the second.
const std::string kMulti =
    "From: bob@example.org\r\nSubject: parts\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
    "--B\r\nContent-Type: text/plain\r\n\r\nfirst\r\n--B\r\nContent-Type: text/html\r\n\r\n<p>x</p>\r\n--B--\r\n";

// One client: commands in, everything the server sent out.
class Client {
public:
    explicit Client(PopEnvironment* env) {
        ImapSessionIo io;
        // The callback holds the address of this object, so a Client must stay where it was built.
        io.send = [this](std::string_view t) { out_ += t; };
        session_ = std::make_unique<ImapSession>(env->store, std::move(io), "example.com", "127.0.0.1", "127.0.0.1");
        session_->Start(1);
        // Drops what Start has sent, so that the first Send returns only its own answer.
        out_.clear();
    }
    // Returns all that the server sent for this text. input_ is never cleared here: HandleInput
    // takes off what it has used, and an unfinished command waits there for the next Send.
    std::string Send(const std::string& text) {
        out_.clear();
        input_ += text;
        session_->HandleInput(input_);
        // FETCH answers come out in pieces on request. Input is offered again after each piece, so
        // that commands queued behind the FETCH get their turn.
        while (session_->Fetching()) {
            std::string piece;
            session_->NextFetchResponse(piece);
            out_ += piece;
            session_->HandleInput(input_);
        }
        return out_;
    }
    ImapSession& Session() { return *session_; }

private:
    std::unique_ptr<ImapSession> session_;
    std::string out_, input_;
};

class ImapSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        env = kEnvironment;
        dir = env->MailDir("alice");
        // Removes the state file of the test before as well, so UIDs start at 1 in each test.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    std::string Put(int n, const std::string& body) {
        char name[32];
        // Put(1) makes qn50000000001.msg. The padding with zeros makes name order equal to number
        // order, so files put before the first scan get their UIDs in that order.
        std::snprintf(name, sizeof name, "qn50%09d.msg", n);
        WriteBytes(dir + name, body);
        return dir + name;
    }
    PopEnvironment* env = nullptr;
    std::string dir;
};

// A wrong password, a user without access and an unknown user get the same answer, so a client
// cannot tell them apart. The three refusals leave the session usable, and the last login gives
// the domain after a dollar sign.
TEST_F(ImapSessionTest, LoginRefusalsAreNo) {
    Client c(env);
    EXPECT_EQ(c.Send("a LOGIN alice wrong\r\n"), "a NO LOGIN failed\r\n");
    EXPECT_EQ(c.Send("b LOGIN bob hunter2\r\n"), "b NO LOGIN failed\r\n");   // access not allowed
    EXPECT_EQ(c.Send("c LOGIN nobody x\r\n"), "c NO LOGIN failed\r\n");
    EXPECT_EQ(c.Send("d LOGIN alice$example.com secret\r\n"), "d OK LOGIN completed\r\n");
}

// Of the six files only the first two count: message 3 has a lock companion, the .MRK file is
// excluded by its extension, and the last name has 25 characters, more than a record holds.
TEST_F(ImapSessionTest, SelectNumbersFilesAndSkipsOthers) {
    Put(1, kPlain);
    Put(2, kMulti);
    Put(3, kPlain);
    WriteBytes(dir + "qn50000000003.lck", "Locked");   // still being written
    WriteBytes(dir + "HIWATER.MRK", "[Highest]\r\nCount=3\r\n");
    WriteBytes(dir + "averyveryverylongname.msg", "x");
    Client c(env);
    c.Send("a LOGIN alice secret\r\n");
    std::string r = c.Send("b SELECT INBOX\r\n");
    EXPECT_NE(r.find("* 2 EXISTS\r\n* 2 RECENT\r\n* OK [UNSEEN 1] first unseen\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find("b OK [READ-WRITE] SELECT completed"), std::string::npos);
    r = c.Send("c FETCH 1:* (UID FLAGS)\r\n");
    EXPECT_EQ(r, "* 1 FETCH (UID 1 FLAGS (\\RECENT))\r\n* 2 FETCH (UID 2 FLAGS (\\RECENT))\r\nc OK FETCH completed\r\n");
    // The state file: header and two 36-byte records.
    EXPECT_EQ(ReadBytes(dir + "IMAP.MRK").size(), 3 * kImapRecordSize);
    EXPECT_FALSE(std::filesystem::exists(dir + "IMAP.LCK"));
}

// The name stays and only the size differs, by the 6 bytes added. A change that kept the size
// would keep the UID.
TEST_F(ImapSessionTest, ChangedFileGetsNewUid) {
    Put(1, kPlain);
    Put(2, kPlain);
    ImapStoreOwner owner;
    {
        ImapMailbox box(owner, dir);
        ASSERT_TRUE(box.Load());
    }
    Put(1, kPlain + "more\r\n");   // same name, other size
    ImapMailbox box(owner, dir);
    ASSERT_TRUE(box.Load());
    ASSERT_EQ(box.Messages().size(), 2u);
    // The untouched message keeps UID 2 and moves to the front; the changed one is now behind it
    // although its name sorts first.
    EXPECT_EQ(box.Messages()[0].Record().uid, 2u);
    EXPECT_EQ(box.Messages()[1].Record().uid, 3u);
    EXPECT_EQ(box.Messages()[1].Record().name, "qn50000000001.msg");
    // A second rescan within five seconds does nothing.
    Put(5, kPlain);
    // Load's own scan has set the time stamp, so Rescan reports success without having seen the
    // new file.
    EXPECT_TRUE(box.Rescan());
    EXPECT_EQ(box.Messages().size(), 2u);
}

// First the pure mapping from names to paths, then the same rules through the dialogue.
TEST_F(ImapSessionTest, FolderNamesStayInsideTheMailDirectory) {
    const std::string m = "/mail/u/";
    struct Case {
        const char* name;
        const char* path;
    };
    // INBOX in any spelling is the mail directory itself, but as a parent it becomes a folder
    // written in capitals. A null path marks a name that must be refused.
    const Case cases[] = {
        {"INBOX", "/mail/u/"}, {"inbox", "/mail/u/"}, {"Work", "/mail/u/Work.IMAP/"},
        {"Work/2024", "/mail/u/Work.IMAP/2024.IMAP/"}, {"inbox/Old", "/mail/u/INBOX.IMAP/Old.IMAP/"},
        {"..", nullptr}, {"a/../b", nullptr}, {"/etc", nullptr}, {"a\\b", nullptr}, {"c:x", nullptr},
        {"a//b", nullptr}, {"", nullptr}, {"tab\there", nullptr}, {"./x", nullptr},
    };
    for (const auto& c : cases) {
        auto p = ImapSession::FolderPath(m, c.name);
        // "none" equals no expected path, so a name refused by mistake shows up as a failed
        // comparison with its name printed.
        if (c.path) EXPECT_EQ(p.value_or("none"), c.path) << c.name;
        else EXPECT_FALSE(p.has_value()) << c.name;
    }
    Client c(env);
    c.Send("a LOGIN alice secret\r\n");
    EXPECT_EQ(c.Send("b CREATE ../../x\r\n"), "b NO Could not create mailbox\r\n");
    EXPECT_EQ(c.Send("c SELECT ../alice\r\n"), "c NO Mailbox does not exist\r\n");
    EXPECT_EQ(c.Send("d RENAME INBOX x\r\n"), "d NO Cannot rename Inbox\r\n");
    // One CREATE makes the missing parents too, each a proper folder with its own state file.
    EXPECT_EQ(c.Send("e CREATE A/B/C\r\n"), "e OK CREATE completed\r\n");
    EXPECT_TRUE(std::filesystem::exists(dir + "A.IMAP/B.IMAP/C.IMAP/IMAP.MRK"));
    EXPECT_TRUE(std::filesystem::exists(dir + "A.IMAP/IMAP.MRK"));
    // The target lies inside the folder being moved.
    EXPECT_EQ(c.Send("f RENAME A A/B/Z\r\n"), "f NO Could not rename mailbox\r\n");
    EXPECT_EQ(c.Send("g DELETE A\r\n"), "g NO Could not delete mailbox\r\n");   // it has sub-folders
    std::string r = c.Send("h LIST \"\" *\r\n");
    EXPECT_NE(r.find("\"A/B/C\""), std::string::npos) << r;
    // An empty pattern asks only for the hierarchy separator.
    EXPECT_EQ(c.Send("i LIST \"\" \"\"\r\n"), "* LIST (\\Noselect) \"/\" \"\"\r\ni OK LIST completed\r\n");
}

// The two sessions share nothing but the files on disk: what one stores, the other learns at its
// next NOOP.
TEST_F(ImapSessionTest, TwoSessionsSeeFlagsAndExpunges) {
    Put(1, kPlain);
    Put(2, kPlain);
    Put(3, kPlain);
    Client a(env), b(env);
    a.Send("1 LOGIN alice secret\r\n");
    b.Send("1 LOGIN alice secret\r\n");
    a.Send("2 SELECT INBOX\r\n");
    b.Send("2 SELECT INBOX\r\n");
    // The silent form suppresses the answer to the storing session only; the other one still gets
    // its FETCH line.
    a.Send("3 STORE 2 +FLAGS.SILENT (\\Deleted \\Flagged)\r\n");
    std::string r = b.Send("3 NOOP\r\n");
    EXPECT_NE(r.find("* 2 FETCH (FLAGS (\\FLAGGED \\DELETED \\RECENT))"), std::string::npos) << r;
    EXPECT_EQ(a.Send("4 EXPUNGE\r\n"), "* 2 EXPUNGE\r\n4 OK EXPUNGE completed\r\n");
    r = b.Send("5 NOOP\r\n");
    // The second line is a count, not a message number: the old message 3 is now number 2, and two
    // are left.
    EXPECT_NE(r.find("* 2 EXPUNGE\r\n* 2 EXISTS\r\n"), std::string::npos) << r;
}

// Covers the moments when a client must not be told of removals, because its message numbers would
// shift.
TEST_F(ImapSessionTest, SyncWithoutReportsKeepsVanishedMessagesInPlace) {
    Put(1, kPlain);
    Put(2, kPlain);
    ImapStoreOwner owner;
    ImapMailbox selected(owner, dir), other(owner, dir);
    ASSERT_TRUE(selected.Load());
    ASSERT_TRUE(other.Load());
    // Takes the record out of the state file only; the message file stays. Sync does not read the
    // directory, so it does not bring the message back.
    ASSERT_TRUE(other.RemoveRecords({1}));
    std::vector<std::string> lines;
    // Load has just set the time stamp; without this call Sync would return at once and do
    // nothing.
    selected.ClearScanTime();
    ASSERT_TRUE(selected.Sync(lines, false));
    EXPECT_TRUE(lines.empty());
    ASSERT_EQ(selected.Messages().size(), 2u);
    EXPECT_TRUE(selected.Messages()[0].Vanished());
    // The recent flag has gone, and seen and deleted are set, so the counts pass over the entry.
    EXPECT_EQ(selected.Messages()[0].Record().flags, kImapSeen | kImapDeleted);
    selected.ClearScanTime();
    ASSERT_TRUE(selected.Sync(lines, true));
    // The message kept back by the first Sync is reported now, followed by the new totals for the
    // one that is left.
    EXPECT_EQ(lines, (std::vector<std::string>{"* 1 EXPUNGE\r\n", "* 1 EXISTS\r\n", "* 1 RECENT\r\n"}));
}

TEST_F(ImapSessionTest, FetchSectionsAndEnvelope) {
    Put(1, kPlain);
    Put(2, kMulti);
    Client c(env);
    c.Send("a LOGIN alice secret\r\n");
    c.Send("b SELECT INBOX\r\n");
    struct Case {
        std::string items;
        std::string expected;
    };
    // The numbers in braces are byte counts: "Subject: hi" with its line end and the blank line is
    // 11 + 2 + 2 = 15. The two ENVELOPE cases check the start and the end of the same answer; the
    // address without a domain gets an empty host. Part 2 of a message with one part is NIL.
    const Case cases[] = {
        {"1 (BODY.PEEK[1])", "BODY[1] {20}\r\nline one\r\nline two\r\n"},
        {"1 (BODY.PEEK[2])", "BODY[2] NIL"},
        {"1 (BODY.PEEK[]<0.6>)", "BODY[]<0> {6}\r\nFrom: "},
        {"1 (BODY.PEEK[HEADER.FIELDS (Subject)])", "{15}\r\nSubject: hi\r\n\r\n"},
        {"2 (BODY.PEEK[2])", "BODY[2] {10}\r\n<p>x</p>\r\n"},
        {"2 (BODY.PEEK[2.MIME])", "{27}\r\nContent-Type: text/html\r\n\r\n"},
        {"1 ENVELOPE", "(\"Mon, 3 Jun 2024 10:00:00 +0000\" \"hi\" ((\"Doe, Jane\" NIL \"jane\" \"example.org\")) "},
        {"1 ENVELOPE", "((NIL NIL \"alice\" \"example.com\") (NIL NIL \"bare\" \"\")) NIL NIL NIL NIL)"},
        {"2 BODYSTRUCTURE",
         "((\"text\" \"plain\" NIL NIL NIL \"7BIT\" 7 1)(\"text\" \"html\" NIL NIL NIL \"7BIT\" 10 1) \"mixed\")"},
        {"1 RFC822.SIZE", "RFC822.SIZE " + std::to_string(kPlain.size())},
    };
    for (const auto& k : cases) {
        std::string r = c.Send("f FETCH " + k.items + "\r\n");
        EXPECT_NE(r.find(k.expected), std::string::npos) << k.items << "\n" << r;
        EXPECT_NE(r.find("f OK FETCH completed"), std::string::npos) << r;
    }
    // One unknown item refuses the whole command, so not even the valid FLAGS is answered.
    EXPECT_EQ(c.Send("g FETCH 1 (FLAGS BOGUS)\r\n"), "g BAD FETCH invalid argument: BOGUS\r\n");
    // The cases above used BODY.PEEK, which leaves the seen flag alone. Plain BODY sets it, and
    // the change is reported.
    std::string r = c.Send("h FETCH 1 BODY[TEXT]\r\n");
    EXPECT_NE(r.find("* 1 FETCH (FLAGS (\\SEEN \\RECENT))"), std::string::npos) << r;
}

TEST_F(ImapSessionTest, SearchAndStore) {
    Put(1, kPlain);
    Put(2, kMulti);
    Put(3, kPlain);
    Client c(env);
    c.Send("a LOGIN alice secret\r\n");
    c.Send("b SELECT INBOX\r\n");
    c.Send("c STORE 1 +FLAGS (\\Seen)\r\n");
    // FLAGS without a sign replaces the whole set. From here on message 1 is seen and recent, 2
    // flagged and deleted, 3 only recent.
    c.Send("d STORE 2 FLAGS.SILENT (\\Flagged \\Deleted)\r\n");
    struct Case {
        const char* criteria;
        const char* result;
    };
    // Criteria side by side must all hold, while OR takes just the next two: OR SEEN FLAGGED gives
    // 1 and 2, and UNDELETED then drops 2. Text is matched without regard to case. No match still
    // gives a bare SEARCH line.
    const Case cases[] = {
        {"ALL", "* SEARCH 1 2 3"},
        {"OR SEEN FLAGGED UNDELETED", "* SEARCH 1"},
        {"NOT SEEN", "* SEARCH 2 3"},
        {"FROM bob", "* SEARCH 2"},
        {"SUBJECT \"HI\" 2:3", "* SEARCH 3"},
        {"HEADER Content-Type multipart", "* SEARCH 2"},
        {"SENTON 3-Jun-2024", "* SEARCH 1 3"},
        {"SENTBEFORE 1-Jan-2000", "* SEARCH"},
        {"KEYWORD x", "* SEARCH"},
        {"UNKEYWORD x 1", "* SEARCH 1"},
        {"LARGER 100 SMALLER 1000", "* SEARCH 1 2 3"},
        {"NEW", "* SEARCH 3"},   // FLAGS replaced message 2's flags, recent included
    };
    for (const auto& k : cases) {
        std::string r = c.Send(std::string("s SEARCH ") + k.criteria + "\r\n");
        EXPECT_EQ(r, std::string(k.result) + "\r\ns OK SEARCH completed\r\n") << k.criteria;
    }
    EXPECT_EQ(c.Send("u UID SEARCH UID 3\r\n"), "* SEARCH 3\r\nu OK SEARCH completed\r\n");
    // The UID form adds the UID to the answer, and removing the last flag leaves empty brackets.
    EXPECT_EQ(c.Send("v UID STORE 3 -FLAGS (\\Recent)\r\n"), "* 3 FETCH (UID 3 FLAGS ())\r\nv OK STORE completed\r\n");
    // The flags reached IMAP.MRK: a fresh object reads them.
    ImapStoreOwner owner;
    ImapMailbox box(owner, dir);
    ASSERT_TRUE(box.Load());
    EXPECT_EQ(box.Messages()[1].Record().flags, kImapFlagged | kImapDeleted);
    EXPECT_EQ(box.Messages()[0].Record().flags, kImapSeen | kImapRecent);
}

// One dialogue in which each step builds on the folder Keep as the steps before have left it.
TEST_F(ImapSessionTest, AppendCopySubscribeAndStatus) {
    Put(1, kPlain);
    Client c(env);
    c.Send("a LOGIN alice secret\r\n");
    EXPECT_EQ(c.Send("b CREATE Keep\r\n"), "b OK CREATE completed\r\n");
    // The refusal comes before the text is asked for, so the client never sends those 3 bytes.
    EXPECT_EQ(c.Send("c APPEND Nope {3}\r\n"), "c NO Mailbox does not exist\r\n");
    std::string r = c.Send("d APPEND Keep (\\Flagged) \"01-Feb-2024 10:00:00 +0000\" {5}\r\n");
    EXPECT_EQ(r, std::string(kImapAppendContinueText));
    // The 5 bytes announced, then the line end that closes the command.
    EXPECT_EQ(c.Send("hello\r\n"), "d OK APPEND completed\r\n");
    c.Send("e SELECT INBOX\r\n");
    EXPECT_EQ(c.Send("f COPY 1 Keep\r\n"), "f OK COPY completed\r\n");
    EXPECT_EQ(c.Send("g COPY 1 Gone\r\n"), "g NO [TRYCREATE] Mailbox does not exist\r\n");
    // The appended message has UID 1 and the copy UID 2, so the next one is 3.
    EXPECT_EQ(c.Send("h STATUS Keep (UIDNEXT MESSAGES)\r\n"),
              "* STATUS \"Keep\" (UIDNEXT 3 MESSAGES 2)\r\nh OK STATUS completed\r\n");
    r = c.Send("i EXAMINE Keep\r\n");
    EXPECT_NE(r.find("[READ-ONLY]"), std::string::npos);
    r = c.Send("j FETCH 1 (FLAGS INTERNALDATE BODY[])\r\n");
    EXPECT_NE(r.find("\\FLAGGED \\RECENT"), std::string::npos) << r;
    EXPECT_NE(r.find("{5}\r\nhello"), std::string::npos) << r;
    EXPECT_EQ(r.find("\\SEEN"), std::string::npos) << "read-only: no seen flag\n" << r;
    EXPECT_EQ(c.Send("k SUBSCRIBE Keep\r\n"), "k OK SUBSCRIBE completed\r\n");
    EXPECT_EQ(c.Send("l SUBSCRIBE Gone\r\n"), "l NO Mailbox does not exist\r\n");
    c.Send("m CLOSE\r\n");
    EXPECT_EQ(c.Send("n DELETE Keep\r\n"), "n OK DELETE completed\r\n");
    // A subscription outlives its folder: Keep is still listed, but marked as not selectable,
    // until UNSUBSCRIBE removes it.
    EXPECT_EQ(c.Send("o LSUB \"\" *\r\n"), "* LSUB (\\Noselect) \"/\" \"Keep\"\r\no OK LSUB completed\r\n");
    EXPECT_EQ(c.Send("p UNSUBSCRIBE Keep\r\n"), "p OK UNSUBSCRIBE completed\r\n");
    EXPECT_EQ(c.Send("q UNSUBSCRIBE Keep\r\n"), "q NO Mailbox not subscribed\r\n");
}

// The lock file is written by hand and nobody will remove it, so Lock has to give up. It fails
// with its count back at zero, so the mailbox object does not delete the file when it goes either.
TEST_F(ImapSessionTest, LockHeldElsewhereRefusesAppend) {
    Client c(env);
    c.Send("a LOGIN alice secret\r\n");
    WriteBytes(dir + "IMAP.LCK", "");
    c.Send("b APPEND INBOX {2}\r\n");
    EXPECT_EQ(c.Send("hi\r\n"), "b NO Could not lock and/or open mailbox\r\n");
    EXPECT_TRUE(std::filesystem::exists(dir + "IMAP.LCK"));   // someone else's lock stays
}

TEST(ImapFlags, FormatAndParse) {
    EXPECT_EQ(FormatImapFlags(0), "");
    // All six bits at once show the fixed order of the words.
    EXPECT_EQ(FormatImapFlags(0x3F), "\\SEEN \\ANSWERED \\FLAGGED \\DELETED \\DRAFT \\RECENT");
    // Mixed case and the brackets of a flag list are accepted.
    EXPECT_EQ(ParseImapFlags("(\\Flagged \\seen)"), 0x28);
    EXPECT_EQ(ParseImapFlags("(\\Bogus)"), 0);
}

// A result of 0 stands for an invalid date, which is why the first case is one second past the
// epoch.
TEST(ImapDates, InternalAndRfc822) {
    EXPECT_EQ(ParseInternalDate("01-Jan-1970 00:00:01 +0000"), 1);
    EXPECT_EQ(ParseInternalDate("02-Jan-1970"), 86400);
    EXPECT_EQ(ParseInternalDate("1-Jan-1970 01:00:00 +0100"), 0);   // the first moment, not valid
    // A negative offset is added to reach UTC: 12:00 at -0130 is 13:30.
    EXPECT_EQ(ParseInternalDate("3-Jun-2024 12:00:00 -0130"), ParseInternalDate("3-Jun-2024 13:30:00 +0000"));
    EXPECT_EQ(ParseInternalDate("3-Foo-2024"), 0);
    // Lies beyond what the signed 32-bit date of a record can hold, which ends in January 2038.
    EXPECT_EQ(ParseInternalDate("3-Jun-2040"), 0);
    EXPECT_EQ(ParseRfc822Date("Mon, 3 Jun 2024 10:00:00 +0000"), ParseInternalDate("03-Jun-2024 10:00:00 +0000"));
    // The mail header form is refused without its day name.
    EXPECT_EQ(ParseRfc822Date("3 Jun 2024 10:00:00 +0000"), 0);
}

}  // namespace
}  // namespace qn
