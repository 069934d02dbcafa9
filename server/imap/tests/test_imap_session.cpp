// The IMAP dialogue and its store against a real mail directory: logon
// through the user database, folder names kept inside the mail directory,
// IMAP.MRK reconciliation, two sessions on one folder, FETCH sections and
// SEARCH / STORE results.
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "foundation/codecs.h"
#include "platform/files.h"
#include "server/imap/imap_session.h"
#include "server/policy/logon_guard.h"
#include "server/mailstore/tests/test_pop_fixture.h"

namespace qn {
namespace {

using test::PopEnvironment;
using test::ReadBytes;
using test::WriteBytes;

// Registered before the tests run, so that its set-up loads the user database.
PopEnvironment* const kEnvironment = PopEnvironment::Get();

const std::string kPlain =
    "From: \"Doe, Jane\" <jane@example.org>\r\nTo: alice@example.com, bare\r\nSubject: hi\r\n"
    "Date: Mon, 3 Jun 2024 10:00:00 +0000\r\n\r\nline one\r\nline two\r\n";
const std::string kMulti =
    "From: bob@example.org\r\nSubject: parts\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
    "--B\r\nContent-Type: text/plain\r\n\r\nfirst\r\n--B\r\nContent-Type: text/html\r\n\r\n<p>x</p>\r\n--B--\r\n";

// One client: commands in, everything the server sent out.
class Client {
public:
    explicit Client(PopEnvironment* env, std::function<std::string(const std::string&)> accountRefusal = nullptr) {
        ImapSessionIo io;
        io.send = [this](std::string_view t) { out_ += t; };
        io.accountRefusal = std::move(accountRefusal);
        session_ = std::make_unique<ImapSession>(env->store, std::move(io), "example.com", "127.0.0.1", "127.0.0.1");
        session_->Start(1);
        out_.clear();
    }
    std::string Send(const std::string& text) {
        out_.clear();
        input_ += text;
        session_->HandleInput(input_);
        while (session_->Fetching()) {
            // Another turn of the loop: what other sessions do between two pieces.
            if (onPump) std::exchange(onPump, nullptr)();
            std::string piece;
            session_->NextFetchResponse(piece);
            out_ += piece;
            session_->HandleInput(input_);
        }
        return out_;
    }
    ImapSession& Session() { return *session_; }
    std::function<void()> onPump;   // runs between two pieces of a long answer, once

private:
    std::unique_ptr<ImapSession> session_;
    std::string out_, input_;
};

class ImapSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        env = kEnvironment;
        ResetLogonGuard();
        dir = env->MailDir("alice");
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    std::string Put(int n, const std::string& body) {
        char name[32];
        std::snprintf(name, sizeof name, "qn50%09d.msg", n);
        WriteBytes(dir + name, body);
        return dir + name;
    }
    PopEnvironment* env = nullptr;
    std::string dir;
};

TEST_F(ImapSessionTest, LoginRefusalsAreNo) {
    Client c(env);
    EXPECT_EQ(c.Send("a LOGIN alice wrong\r\n"), "a NO LOGIN failed\r\n");
    EXPECT_EQ(c.Send("b LOGIN bob hunter2\r\n"), "b NO LOGIN failed\r\n");   // access not allowed
    EXPECT_EQ(c.Send("d LOGIN alice$example.com secret\r\n"), "d OK LOGIN completed\r\n");
    // The third failure on one connection ends it.
    Client d(env);
    d.Send("a LOGIN alice wrong\r\n");
    d.Send("b LOGIN alice wrong\r\n");
    EXPECT_EQ(d.Send("c LOGIN nobody x\r\n"), "c NO LOGIN failed\r\n* BYE too many failed logons\r\n");
    EXPECT_TRUE(d.Session().LoggedOut());
}

// An account with its share of sessions open: the right password gets a NO
// that says why, without the delay or the count of a failed guess. One
// account has one key however its name is typed.
TEST_F(ImapSessionTest, LoginOverTheAccountsShareIsRefusedWithItsReason) {
    std::vector<std::string> keys;
    for (const char* name : {"alice", "alice@example.com", "ALICE$example.com"}) {
        Client c(env);
        ASSERT_EQ(c.Send(std::string("a LOGIN ") + name + " secret\r\n"), "a OK LOGIN completed\r\n") << name;
        keys.push_back(c.Session().AccountKey());
    }
    EXPECT_FALSE(keys[0].empty());
    EXPECT_EQ(keys[1], keys[0]);
    EXPECT_EQ(keys[2], keys[0]);

    std::string asked;
    Client full(env, [&](const std::string& key) {
        asked = key;
        return std::string("this account already has 10 sessions open");
    });
    for (const char* tag : {"a", "b", "c"})
        EXPECT_EQ(full.Send(std::string(tag) + " LOGIN alice secret\r\n"),
                  std::string(tag) + " NO [LIMIT] LOGIN refused: this account already has 10 sessions open\r\n");
    EXPECT_EQ(asked, keys[0]);
    EXPECT_FALSE(full.Session().LoggedOut());
    EXPECT_EQ(full.Session().State(), ImapSessionState::kNotAuthenticated);
    // A wrong password is still a failed guess, whatever the share.
    EXPECT_EQ(full.Send("d LOGIN alice wrong\r\n"), "d NO LOGIN failed\r\n");
}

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
    EXPECT_EQ(r, "* 1 FETCH (UID 1 FLAGS (\\Recent))\r\n* 2 FETCH (UID 2 FLAGS (\\Recent))\r\nc OK FETCH completed\r\n");
    // The state file: header and two 36-byte records.
    EXPECT_EQ(ReadBytes(dir + "IMAP.MRK").size(), 3 * kImapRecordSize);
    EXPECT_FALSE(std::filesystem::exists(dir + "IMAP.LCK"));
}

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
    EXPECT_EQ(box.Messages()[0].Record().uid, 2u);
    EXPECT_EQ(box.Messages()[1].Record().uid, 3u);
    EXPECT_EQ(box.Messages()[1].Record().name, "qn50000000001.msg");
    // A second rescan within five seconds does nothing.
    Put(5, kPlain);
    EXPECT_TRUE(box.Rescan());
    EXPECT_EQ(box.Messages().size(), 2u);
}

TEST_F(ImapSessionTest, FolderNamesStayInsideTheMailDirectory) {
    const std::string m = "/mail/u/";
    struct Case {
        const char* name;
        const char* path;
    };
    const Case cases[] = {
        {"INBOX", "/mail/u/"}, {"inbox", "/mail/u/"}, {"Work", "/mail/u/Work.IMAP/"},
        {"Work/2024", "/mail/u/Work.IMAP/2024.IMAP/"}, {"inbox/Old", "/mail/u/INBOX.IMAP/Old.IMAP/"},
        {"..", nullptr}, {"a/../b", nullptr}, {"/etc", nullptr}, {"a\\b", nullptr}, {"c:x", nullptr},
        {"a//b", nullptr}, {"", nullptr}, {"tab\there", nullptr}, {"./x", nullptr},
    };
    for (const auto& c : cases) {
        auto p = ImapSession::FolderPath(m, c.name);
        if (c.path) EXPECT_EQ(p.value_or("none"), c.path) << c.name;
        else EXPECT_FALSE(p.has_value()) << c.name;
    }
    Client c(env);
    c.Send("a LOGIN alice secret\r\n");
    EXPECT_EQ(c.Send("b CREATE ../../x\r\n"), "b NO Could not create mailbox\r\n");
    EXPECT_EQ(c.Send("c SELECT ../alice\r\n"), "c NO Mailbox does not exist\r\n");
    EXPECT_EQ(c.Send("d RENAME INBOX ../x\r\n"), "d NO Could not create mailbox\r\n");
    EXPECT_EQ(c.Send("e CREATE A/B/C\r\n"), "e OK CREATE completed\r\n");
    EXPECT_TRUE(std::filesystem::exists(dir + "A.IMAP/B.IMAP/C.IMAP/IMAP.MRK"));
    EXPECT_TRUE(std::filesystem::exists(dir + "A.IMAP/IMAP.MRK"));
    EXPECT_EQ(c.Send("f RENAME A A/B/Z\r\n"), "f NO Could not rename mailbox\r\n");
    // RFC 3501 6.3.4: its name stays, \Noselect, for the folders below it.
    EXPECT_EQ(c.Send("g DELETE A\r\n"), "g OK DELETE completed\r\n");
    std::string r = c.Send("h LIST \"\" *\r\n");
    EXPECT_NE(r.find("\"A/B/C\""), std::string::npos) << r;
    EXPECT_EQ(c.Send("i LIST \"\" \"\"\r\n"), "* LIST (\\Noselect) \"/\" \"\"\r\ni OK LIST completed\r\n");
}

TEST_F(ImapSessionTest, TwoSessionsSeeFlagsAndExpunges) {
    Put(1, kPlain);
    Put(2, kPlain);
    Put(3, kPlain);
    Client a(env), b(env);
    a.Send("1 LOGIN alice secret\r\n");
    b.Send("1 LOGIN alice secret\r\n");
    a.Send("2 SELECT INBOX\r\n");
    b.Send("2 SELECT INBOX\r\n");
    a.Send("3 STORE 2 +FLAGS.SILENT (\\Deleted \\Flagged)\r\n");
    std::string r = b.Send("3 NOOP\r\n");
    EXPECT_NE(r.find("* 2 FETCH (FLAGS (\\Flagged \\Deleted))"), std::string::npos) << r;   // a took \Recent
    EXPECT_EQ(a.Send("4 EXPUNGE\r\n"), "* 2 EXPUNGE\r\n4 OK EXPUNGE completed\r\n");
    r = b.Send("5 NOOP\r\n");
    EXPECT_NE(r.find("* 2 EXPUNGE\r\n* 2 EXISTS\r\n"), std::string::npos) << r;
}

// A SELECT of an unchanged folder answers from what the process keeps of
// it, without reading IMAP.MRK. Whatever another session, process or tool
// changed meanwhile shows in the next SELECT, and a lock file another
// program holds is still waited for.
TEST_F(ImapSessionTest, KeptFolderStateShowsEveryChange) {
    const std::string state = dir + std::string(kImapStateFileName);
    auto select = [&] {
        Client c(env);
        c.Send("a LOGIN alice secret\r\n");
        return c.Send("b SELECT INBOX\r\n");   // the session's end takes \Recent
    };
    // IMAP.MRK with another header, as another process writes it.
    auto withHeader = [&](std::int32_t uidValidity, std::int32_t nextUid) {
        ImapFolderHeader h;
        h.uidValidity = uidValidity;
        h.nextUid = nextUid;
        std::string bytes = ReadBytes(state);
        auto b = h.Encode();
        bytes.replace(0, b.size(), b.data(), b.size());
        return bytes;
    };
    struct Case {
        const char* change;
        std::function<void()> make;
        std::string expected;   // in the next SELECT's answer
        std::string after;      // in the answer of the SELECT after that, when given
    };
    const Case cases[] = {
        {"message added", [&] { Put(3, kPlain); }, "* 3 EXISTS\r\n* 1 RECENT\r\n* OK [UNSEEN 1]",
         "* 3 EXISTS\r\n* 0 RECENT\r\n"},
        {"message removed", [&] { std::filesystem::remove(dir + "qn50000000001.msg"); },
         "* 1 EXISTS\r\n* 0 RECENT\r\n* OK [UNSEEN 1]", ""},
        {"flags stored by another session",
         [&] {
             Client other(env);
             other.Send("a LOGIN alice secret\r\n");
             other.Send("b SELECT INBOX\r\n");
             other.Send("c STORE 1 +FLAGS (\\Seen)\r\n");
         },
         "* 2 EXISTS\r\n* 0 RECENT\r\n* OK [UNSEEN 2]", ""},
        {"flag byte written in place by another process",
         [&] {
             const int fd = ::open(state.c_str(), O_WRONLY | O_CLOEXEC);
             const char seen = static_cast<char>(kImapSeen);
             EXPECT_EQ(::pwrite(fd, &seen, 1, kImapRecordSize + 23), 1);
             ::close(fd);
         },
         "* 2 EXISTS\r\n* 0 RECENT\r\n* OK [UNSEEN 2]", ""},
        {"state file rewritten in place", [&] { WriteBytes(state, withHeader(4242, 9)); },
         "* OK [UIDVALIDITY 4242] UIDs valid\r\n* OK [UIDNEXT 9]", ""},
        {"state file replaced by a tool",
         [&] {
             const std::string temp = std::filesystem::path(dir).parent_path().parent_path().string() + "/IMAP.MRK.new";
             WriteBytes(temp, withHeader(4243, 77));
             std::filesystem::rename(temp, state);
         },
         "* OK [UIDVALIDITY 4243] UIDs valid\r\n* OK [UIDNEXT 77]", ""},
        {"lock file held by another program", [&] { WriteBytes(dir + std::string(kImapLockName), ""); },
         "b NO Could not open mailbox", ""},
    };
    for (const auto& k : cases) {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        Put(1, kPlain);
        Put(2, kPlain);
        select();
        // Read once the file is older than a change could hide in: kept from then on.
        std::this_thread::sleep_for(std::chrono::nanoseconds(plat::kRacyWindowNs) + std::chrono::milliseconds(20));
        select();
        const std::uint64_t reads = ImapStateReads();
        std::string r = select();
        EXPECT_EQ(ImapStateReads(), reads) << k.change << ": a warm SELECT reads no state file";
        EXPECT_NE(r.find("* 2 EXISTS\r\n* 0 RECENT\r\n* OK [UNSEEN 1]"), std::string::npos) << k.change << "\n" << r;
        k.make();
        const std::uint64_t changed = ImapStateReads();
        r = select();
        EXPECT_NE(r.find(k.expected), std::string::npos) << k.change << "\n" << r;
        // A file too new to be kept is read once, under the lock, not first without it as well.
        EXPECT_LE(ImapStateReads() - changed, 1u) << k.change;
        if (!k.after.empty()) {
            r = select();
            EXPECT_NE(r.find(k.after), std::string::npos) << k.change << ", the SELECT after\n" << r;
        }
    }
}

TEST_F(ImapSessionTest, SyncWithoutReportsKeepsVanishedMessagesInPlace) {
    Put(1, kPlain);
    Put(2, kPlain);
    ImapStoreOwner owner;
    ImapMailbox selected(owner, dir), other(owner, dir);
    ASSERT_TRUE(selected.Load());
    ASSERT_TRUE(other.Load());
    ASSERT_TRUE(other.RemoveRecords({1}));
    std::vector<std::string> lines;
    selected.ClearScanTime();
    ASSERT_TRUE(selected.Sync(lines, false));
    EXPECT_TRUE(lines.empty());
    ASSERT_EQ(selected.Messages().size(), 2u);
    EXPECT_TRUE(selected.Messages()[0].Vanished());
    EXPECT_EQ(selected.Messages()[0].Record().flags, kImapSeen | kImapDeleted);
    selected.ClearScanTime();
    ASSERT_TRUE(selected.Sync(lines, true));
    EXPECT_EQ(lines, (std::vector<std::string>{"* 1 EXPUNGE\r\n", "* 1 EXISTS\r\n", "* 1 RECENT\r\n"}));
}

TEST_F(ImapSessionTest, FetchSectionsAndEnvelope) {
    struct stat st {};
    ASSERT_EQ(::stat(Put(1, kPlain).c_str(), &st), 0);
    Put(2, kMulti);
    Client c(env);
    c.Send("a LOGIN alice secret\r\n");
    c.Send("b SELECT INBOX\r\n");
    struct Case {
        std::string items;
        std::string expected;
    };
    // A section name longer than the answer's short parts are put together in.
    std::string manyFields = "SUBJECT";
    for (int i = 0; i < 40; ++i) manyFields += " X-FIELD-" + std::to_string(i);
    const Case cases[] = {
        {"1 (UID FLAGS INTERNALDATE RFC822.SIZE)", "* 1 FETCH (UID 1 FLAGS (\\Recent) INTERNALDATE \"" +
                                                       FormatInternalDate(st.st_mtime) + "\" RFC822.SIZE " +
                                                       std::to_string(kPlain.size()) + ")\r\n"},
        {"1 (BODY.PEEK[HEADER.FIELDS (" + manyFields + ")])",
         "* 1 FETCH (BODY[HEADER.FIELDS (" + manyFields + ")] {15}\r\nSubject: hi\r\n\r\n)\r\n"},
        {"1 (BODY.PEEK[1])", "BODY[1] {20}\r\nline one\r\nline two\r\n"},
        {"1 (BODY.PEEK[2])", "BODY[2] NIL"},
        {"1 (BODY.PEEK[]<0.6>)", "BODY[]<0> {6}\r\nFrom: "},
        {"1 (BODY.PEEK[HEADER.FIELDS (Subject)])", "{15}\r\nSubject: hi\r\n\r\n"},
        {"2 (BODY.PEEK[2])", "BODY[2] {8}\r\n<p>x</p>)"},   // RFC 2046 5.1.1: the CR LF before a boundary is the delimiter's
        {"2 (BODY.PEEK[2.MIME])", "{27}\r\nContent-Type: text/html\r\n\r\n"},
        {"1 ENVELOPE", "(\"Mon, 3 Jun 2024 10:00:00 +0000\" \"hi\" ((\"Doe, Jane\" NIL \"jane\" \"example.org\")) "},
        {"1 ENVELOPE", "((NIL NIL \"alice\" \"example.com\")(NIL NIL \"bare\" \"\")) NIL NIL NIL NIL)"},
        // RFC 3501 7.4.2: BODYSTRUCTURE with the extension data, BODY without; a
        // section's last line, whose line break is the delimiter's, ends no line.
        {"2 BODYSTRUCTURE",
         "((\"text\" \"plain\" NIL NIL NIL \"7BIT\" 5 0 NIL NIL NIL NIL)(\"text\" \"html\" NIL NIL NIL \"7BIT\" 8 0 "
         "NIL NIL NIL NIL) \"mixed\" (\"boundary\" \"B\") NIL NIL NIL))"},
        {"2 BODY",
         "BODY ((\"text\" \"plain\" NIL NIL NIL \"7BIT\" 5 0)(\"text\" \"html\" NIL NIL NIL \"7BIT\" 8 0) \"mixed\"))"},
        {"1 RFC822.SIZE", "RFC822.SIZE " + std::to_string(kPlain.size())},
        {"1 (BODY.PEEK[])", "BODY[] {" + std::to_string(kPlain.size()) + "}\r\n" + kPlain + ")\r\n"},
        {"2 RFC822", "RFC822 {" + std::to_string(kMulti.size()) + "}\r\n" + kMulti + " FLAGS (\\Seen \\Recent))\r\n"},
    };
    for (const auto& k : cases) {
        std::string r = c.Send("f FETCH " + k.items + "\r\n");
        EXPECT_NE(r.find(k.expected), std::string::npos) << k.items << "\n" << r;
        EXPECT_NE(r.find("f OK FETCH completed"), std::string::npos) << r;
    }
    EXPECT_EQ(c.Send("g FETCH 1 (FLAGS BOGUS)\r\n"), "g BAD FETCH invalid argument: BOGUS\r\n");
    std::string r = c.Send("h FETCH 1 BODY[TEXT]\r\n");
    EXPECT_NE(r.find("\r\n FLAGS (\\Seen \\Recent))\r\n"), std::string::npos) << r;
}

// Which items set \Seen, in any spelling, and how the new flag is answered:
// in the FLAGS item where one was asked for (wherever it stands), else
// after the items.
TEST_F(ImapSessionTest, FetchItemsThatSetSeen) {
    Put(1, kPlain);
    const std::string header = kPlain.substr(0, kPlain.find("\r\n\r\n") + 4);
    const std::string text = kPlain.substr(header.size());
    auto literal = [](const std::string& s) { return "{" + std::to_string(s.size()) + "}\r\n" + s; };
    Client c(env);
    c.Send("a LOGIN alice secret\r\n");
    c.Send("b SELECT INBOX\r\n");
    struct Case {
        std::string items;
        std::string answer;   // of message 1, unseen before
    };
    const Case cases[] = {
        {"rfc822.header", "RFC822.HEADER " + literal(header)},
        {"(body.peek[text] uid)", "BODY[text] " + literal(text) + " UID 1"},   // the section as the client spelt it
        {"(Body.Peek[]<0.4>)", "BODY[]<0> {4}\r\nFrom"},
        {"rfc822.text", "RFC822.TEXT " + literal(text) + " FLAGS (\\Seen \\Recent)"},
        {"(uid body[TEXT]<5.3>)", "UID 1 BODY[TEXT]<5> {3}\r\none FLAGS (\\Seen \\Recent)"},
        {"(flags body[HEADER])", "FLAGS (\\Seen \\Recent) BODY[HEADER] " + literal(header)},
        {"(BODY[HEADER] Flags)", "BODY[HEADER] " + literal(header) + " FLAGS (\\Seen \\Recent)"},
        {"(UID rfc822)", "UID 1 RFC822 " + literal(kPlain) + " FLAGS (\\Seen \\Recent)"},
    };
    for (const auto& k : cases) {
        c.Send("r STORE 1 FLAGS.SILENT ()\r\n");
        EXPECT_EQ(c.Send("f FETCH 1 " + k.items + "\r\n"), "* 1 FETCH (" + k.answer + ")\r\nf OK FETCH completed\r\n")
            << k.items;
    }
}

// A header block too large for the folder index is read from the file up
// to its empty line, for every command that wants the header.
TEST_F(ImapSessionTest, HeadersTooLargeForTheIndex) {
    auto pad = [](const char* eol) {
        std::string p;
        for (int i = 0; p.size() <= kImapIndexHeaderMax; ++i) p += "X-Pad-" + std::to_string(i) + ": padding" + eol;
        return p;
    };
    struct Case {
        const char* name;
        std::string header;   // the block as answered, empty line included
        std::string body;
    };
    const Case cases[] = {
        {"CR LF", "Subject: big one\r\nFrom: ann@example.org\r\n" + pad("\r\n") + "\r\n", "body\r\n\r\nmore\r\n"},
        {"LF and a long line", "Subject: big one\nX-Long: " + std::string(6000, 'x') + "\nFrom: ann@example.org\n" +
                                   pad("\n") + "\n", "body\n"},
        {"no empty line", "Subject: big one\r\nFrom: ann@example.org\r\n" + pad("\r\n"), ""},
    };
    for (const auto& k : cases) {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        Put(1, kPlain);
        Put(2, k.header + k.body);
        Client c(env);
        c.Send("a LOGIN alice secret\r\n");
        c.Send("b SELECT INBOX\r\n");
        const std::string literal = "{" + std::to_string(k.header.size()) + "}\r\n" + k.header;
        EXPECT_EQ(c.Send("c FETCH 2 BODY.PEEK[HEADER]\r\n"),
                  "* 2 FETCH (BODY[HEADER] " + literal + ")\r\nc OK FETCH completed\r\n") << k.name;
        // The field keeps its own line end; the block ends with CR LF.
        const std::string eol = k.header.substr(0, k.header.find('\n') + 1).substr(16);
        const std::string fields = "From: ann@example.org" + eol + "\r\n";
        EXPECT_EQ(c.Send("d FETCH 2 BODY.PEEK[HEADER.FIELDS (From)]\r\n"),
                  "* 2 FETCH (BODY[HEADER.FIELDS (From)] {" + std::to_string(fields.size()) + "}\r\n" + fields +
                      ")\r\nd OK FETCH completed\r\n")
            << k.name;
        std::string r = c.Send("e FETCH 2 ENVELOPE\r\n");
        EXPECT_NE(r.find("(NIL \"big one\" ((NIL NIL \"ann\" \"example.org\"))"), std::string::npos) << k.name << "\n" << r;
        EXPECT_EQ(c.Send("f SEARCH SUBJECT big\r\n"), "* SEARCH 2\r\nf OK SEARCH completed\r\n") << k.name;
        EXPECT_EQ(c.Send("g SEARCH HEADER X-Pad-900 padding FROM ann\r\n"), "* SEARCH 2\r\ng OK SEARCH completed\r\n")
            << k.name;
    }
}

// RFC822.SIZE is learned once per file and kept in the record's spare bit:
// only where it equals the size on disk, never as a flag, never lost by a
// flag change of another session.
TEST_F(ImapSessionTest, ClearSizesAreKeptInTheRecords) {
    Put(1, kPlain);
    std::string secret = Put(2, EncryptMessage(kPlain));
    Client c(env);
    c.Send("a LOGIN alice secret\r\n");
    c.Send("b SELECT INBOX\r\n");
    std::string size = std::to_string(kPlain.size());
    std::string r = c.Send("c FETCH 1:* (FLAGS RFC822.SIZE)\r\n");
    EXPECT_EQ(r, "* 1 FETCH (FLAGS (\\Recent) RFC822.SIZE " + size + ")\r\n* 2 FETCH (FLAGS (\\Recent) RFC822.SIZE " +
                     size + ")\r\nc OK FETCH completed\r\n");
    auto flagByte = [&](int n) { return static_cast<std::uint8_t>(ReadBytes(dir + "IMAP.MRK")[n * kImapRecordSize + 23]); };
    // This session took \Recent at its SELECT: the stored bit is gone.
    EXPECT_EQ(flagByte(1), kImapClearSizeBit);
    EXPECT_EQ(flagByte(2), 0);   // enciphered: its clear size is not the size on disk
    r = c.Send("d FETCH 1:2 BODY.PEEK[]\r\n");
    EXPECT_EQ(r, "* 1 FETCH (BODY[] {" + size + "}\r\n" + kPlain + ")\r\n* 2 FETCH (BODY[] {" + size + "}\r\n" + kPlain +
                     ")\r\nd OK FETCH completed\r\n");
    // Another session changes a flag: the learned bit stays, the flags read as before.
    Client other(env);
    other.Send("a LOGIN alice secret\r\n");
    other.Send("b SELECT INBOX\r\n");
    other.Send("c STORE 1 +FLAGS (\\Flagged)\r\n");
    EXPECT_EQ(flagByte(1) & kImapClearSizeBit, kImapClearSizeBit);
    // Without the index, the sizes still come right: from the record and from the file.
    std::filesystem::remove(dir + std::string(kImapIndexFileName));
    Client third(env);
    third.Send("a LOGIN alice secret\r\n");
    third.Send("b SELECT INBOX\r\n");
    r = third.Send("c FETCH 1:* (FLAGS RFC822.SIZE)\r\n");
    EXPECT_NE(r.find("* 1 FETCH (FLAGS (\\Flagged) RFC822.SIZE " + size + ")"), std::string::npos) << r;
    EXPECT_NE(r.find("* 2 FETCH (FLAGS () RFC822.SIZE " + size + ")"), std::string::npos) << r;
}

// The process keeps a folder's index between sessions; a folder made anew
// (deleted and created again, here within the same second and possibly on
// the same inode) with a file of the same name and size gets its own.
TEST_F(ImapSessionTest, KeptFolderIndexNeverOutlivesItsFolder) {
    const std::string first = "From: a@example.org\r\nSubject: one\r\n\r\nbody\r\n";
    const std::string second = "From: a@example.org\r\nSubject: two\r\n\r\nbody\r\n";
    const std::string fetch = "c FETCH 1 (BODY.PEEK[HEADER.FIELDS (SUBJECT)])\r\n";
    auto subjectSeen = [&](const std::string& expected) {
        Client c(env);
        c.Send("a LOGIN alice secret\r\n");
        c.Send("b SELECT INBOX\r\n");
        std::string r = c.Send(fetch);
        c.Send("d LOGOUT\r\n");
        return r.find("Subject: " + expected + "\r\n") != std::string::npos ? std::string() : r;
    };
    Put(1, first);
    EXPECT_EQ(subjectSeen("one"), "");
    EXPECT_TRUE(std::filesystem::exists(dir + std::string(kImapIndexFileName)));
    EXPECT_EQ(subjectSeen("one"), "") << "from the kept index";

    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    Put(1, second);
    EXPECT_EQ(subjectSeen("two"), "");

    // Deleted and created through the protocol: the same for a folder below.
    const std::string sub = dir + "Work.IMAP/";
    Client c(env);
    c.Send("a LOGIN alice secret\r\n");
    ASSERT_NE(c.Send("b CREATE Work\r\n").find("b OK"), std::string::npos);
    WriteBytes(sub + "qn50000000001.msg", first);
    c.Send("c SELECT Work\r\n");
    EXPECT_NE(c.Send(fetch).find("Subject: one"), std::string::npos);
    c.Send("d SELECT INBOX\r\n");
    ASSERT_NE(c.Send("e DELETE Work\r\n").find("e OK"), std::string::npos);
    ASSERT_NE(c.Send("f CREATE Work\r\n").find("f OK"), std::string::npos);
    WriteBytes(sub + "qn50000000001.msg", second);
    c.Send("g SELECT Work\r\n");
    EXPECT_NE(c.Send(fetch).find("Subject: two"), std::string::npos);
}

TEST_F(ImapSessionTest, SearchAndStore) {
    Put(1, kPlain);
    Put(2, kMulti);
    Put(3, kPlain);
    Client c(env);
    c.Send("a LOGIN alice secret\r\n");
    c.Send("b SELECT INBOX\r\n");
    c.Send("c STORE 1 +FLAGS (\\Seen)\r\n");
    c.Send("d STORE 2 FLAGS.SILENT (\\Flagged \\Deleted)\r\n");
    struct Case {
        const char* criteria;
        const char* result;
    };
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
        {"NEW", "* SEARCH 2 3"},   // FLAGS replaced message 2's flags, but \\Recent stays
    };
    for (const auto& k : cases) {
        std::string r = c.Send(std::string("s SEARCH ") + k.criteria + "\r\n");
        EXPECT_EQ(r, std::string(k.result) + "\r\ns OK SEARCH completed\r\n") << k.criteria;
    }
    EXPECT_EQ(c.Send("u UID SEARCH UID 3\r\n"), "* SEARCH 3\r\nu OK SEARCH completed\r\n");
    // \Recent is the server's: STORE neither clears nor sets it.
    EXPECT_EQ(c.Send("v UID STORE 3 -FLAGS (\\Recent)\r\n"),
              "* 3 FETCH (UID 3 FLAGS (\\Recent))\r\nv OK STORE completed\r\n");
    EXPECT_EQ(c.Send("w STORE 1 FLAGS (\\Seen \\Recent)\r\n"),
              "* 1 FETCH (FLAGS (\\Seen \\Recent))\r\nw OK STORE completed\r\n");
    // The flags reached IMAP.MRK: a fresh object reads them (\Recent went to this session).
    ImapStoreOwner owner;
    ImapMailbox box(owner, dir);
    ASSERT_TRUE(box.Load());
    EXPECT_EQ(box.Messages()[1].Record().flags, kImapFlagged | kImapDeleted);
    EXPECT_EQ(box.Messages()[0].Record().flags, kImapSeen);
}

// Sets out of order, overlapping, or with '*', in every command that takes
// one, in a folder where UIDs and sequence numbers differ (UID 2 is gone).
TEST_F(ImapSessionTest, SequenceSetsInEveryCommand) {
    for (int n = 1; n <= 4; ++n) Put(n, kPlain);
    Client c(env);
    c.Send("a LOGIN alice secret\r\n");
    c.Send("b CREATE Keep\r\n");
    c.Send("c SELECT INBOX\r\n");
    c.Send("d STORE 2 +FLAGS.SILENT (\\Deleted)\r\n");
    ASSERT_EQ(c.Send("e EXPUNGE\r\n"), "* 2 EXPUNGE\r\ne OK EXPUNGE completed\r\n");
    struct Step {
        const char* command;
        const char* answer;
    };
    const Step steps[] = {
        {"UID FETCH 4,1:2 (FLAGS)",
         "* 1 FETCH (UID 1 FLAGS (\\Recent))\r\n* 3 FETCH (UID 4 FLAGS (\\Recent))\r\ns OK FETCH completed\r\n"},
        {"FETCH 3:2,2 (UID)", "* 2 FETCH (UID 3)\r\n* 3 FETCH (UID 4)\r\ns OK FETCH completed\r\n"},
        {"UID SEARCH UID 2:*", "* SEARCH 3 4\r\ns OK SEARCH completed\r\n"},
        {"SEARCH 3,1", "* SEARCH 1 3\r\ns OK SEARCH completed\r\n"},
        {"UID SEARCH 2:*", "* SEARCH 3 4\r\ns OK SEARCH completed\r\n"},   // a bare set is positions
        {"SEARCH NOT UID 1,4", "* SEARCH 2\r\ns OK SEARCH completed\r\n"},
        {"STORE *,1 +FLAGS.SILENT (\\Flagged)", "s OK STORE completed\r\n"},
        {"SEARCH FLAGGED", "* SEARCH 1 3\r\ns OK SEARCH completed\r\n"},
        {"UID STORE *:3 FLAGS (\\Deleted)",
         "* 2 FETCH (UID 3 FLAGS (\\Deleted \\Recent))\r\n* 3 FETCH (UID 4 FLAGS (\\Deleted \\Recent))\r\n"
         "s OK STORE completed\r\n"},
        {"UID COPY 4,1:3 Keep", "s OK [COPYUID %V 1,3,4 1,2,3] COPY completed\r\n"},
        {"UID EXPUNGE 4:4,9", "* 3 EXPUNGE\r\ns OK EXPUNGE completed\r\n"},   // UID 3 stays, though deleted
        {"FETCH 1:* (UID)", "* 1 FETCH (UID 1)\r\n* 2 FETCH (UID 3)\r\ns OK FETCH completed\r\n"},
    };
    std::string validity;
    for (const auto& step : steps) {
        std::string expected = step.answer;
        if (auto at = expected.find("%V"); at != std::string::npos) {
            std::string r = c.Send("v STATUS Keep (UIDVALIDITY)\r\n");
            std::size_t from = r.find("UIDVALIDITY ") + 12;
            expected.replace(at, 2, r.substr(from, r.find(')', from) - from));
        }
        EXPECT_EQ(c.Send(std::string("s ") + step.command + "\r\n"), expected) << step.command;
    }
}

// Flag changes reach IMAP.MRK as single bytes in place: only the records
// this object changed (another session's changes to other records stay),
// found again where other writers moved them, and no other byte touched.
TEST_F(ImapSessionTest, FlagBytesWrittenInPlace) {
    struct Case {
        const char* name;
        int messages;
        std::vector<std::uint32_t> mine;      // UIDs this object flags
        std::vector<std::uint32_t> seen;      // UIDs another object marks seen meanwhile
        std::vector<std::uint32_t> removed;   // UIDs another object removes meanwhile
    };
    auto span = [](std::uint32_t from, std::uint32_t to) {
        std::vector<std::uint32_t> v;
        for (std::uint32_t u = from; u <= to; ++u) v.push_back(u);
        return v;
    };
    const Case cases[] = {
        {"a few", 5, {2, 4}, {}, {}},
        {"others' flags stay", 5, {1}, {2, 3}, {}},
        {"records moved", 6, {4, 6}, {5}, {1, 2}},
        {"a record of mine removed", 5, {2, 3}, {}, {3}},
        {"one record, each its own flag", 4, {3}, {3}, {}},
        {"many", 150, span(1, 100), {120}, {}},
        {"many, moved", 150, span(50, 149), {149, 10}, {3}},
    };
    const std::string state = dir + std::string(kImapStateFileName);
    ImapStoreOwner owner;
    auto has = [](const std::vector<std::uint32_t>& v, std::uint32_t u) { return std::find(v.begin(), v.end(), u) != v.end(); };
    for (const auto& k : cases) {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        for (int n = 1; n <= k.messages; ++n) Put(n, kPlain);
        ImapMailbox mine(owner, dir);
        ASSERT_TRUE(mine.Load()) << k.name;
        {
            ImapMailbox other(owner, dir);
            ASSERT_TRUE(other.Load()) << k.name;
            for (auto& m : other.Messages())
                if (has(k.seen, m.Record().uid)) m.Record().flags |= kImapSeen;
            other.MarkDirty();
            ASSERT_TRUE(other.SaveFlags()) << k.name;
            if (!k.removed.empty()) {
                ASSERT_TRUE(other.RemoveRecords(k.removed)) << k.name;
            }
        }
        for (auto& m : mine.Messages())
            if (has(k.mine, m.Record().uid)) m.Record().flags |= kImapFlagged;
        mine.MarkDirty();
        const std::string before = ReadBytes(state);
        ASSERT_TRUE(mine.SaveFlags()) << k.name;
        const std::string after = ReadBytes(state);
        ASSERT_EQ(after.size(), before.size()) << k.name;
        for (std::size_t i = 0; i < after.size(); ++i)
            if (after[i] != before[i]) {
                EXPECT_EQ(i % kImapRecordSize, 23u) << k.name << ": byte " << i;
            }
        ImapMailbox check(owner, dir);
        ASSERT_TRUE(check.Load()) << k.name;
        EXPECT_EQ(check.MessageCount(), static_cast<std::size_t>(k.messages) - k.removed.size()) << k.name;
        for (const auto& m : check.Messages()) {
            const std::uint32_t u = m.Record().uid;
            EXPECT_EQ((m.Record().flags & kImapFlagged) != 0, has(k.mine, u)) << k.name << ": UID " << u;
            EXPECT_EQ((m.Record().flags & kImapSeen) != 0, has(k.seen, u)) << k.name << ": UID " << u;
        }
    }
}

TEST_F(ImapSessionTest, AppendCopySubscribeAndStatus) {
    Put(1, kPlain);
    Client c(env);
    c.Send("a LOGIN alice secret\r\n");
    EXPECT_EQ(c.Send("b CREATE Keep\r\n"), "b OK CREATE completed\r\n");
    EXPECT_EQ(c.Send("c APPEND Nope {3}\r\n"), "c NO [TRYCREATE] Mailbox does not exist\r\n");
    std::string r = c.Send("d APPEND Keep (\\Flagged) \"01-Feb-2024 10:00:00 +0000\" {5}\r\n");
    EXPECT_EQ(r, std::string(kImapAppendContinueText));
    r = c.Send("hello\r\n");
    EXPECT_EQ(r.rfind("d OK [APPENDUID ", 0), 0u) << r;
    EXPECT_NE(r.find(" 1] APPEND completed\r\n"), std::string::npos) << r;
    c.Send("e SELECT INBOX\r\n");
    r = c.Send("f COPY 1 Keep\r\n");
    EXPECT_NE(r.find(" 1 2] COPY completed\r\n"), std::string::npos) << r;   // COPYUID: UID 1 became UID 2
    EXPECT_EQ(c.Send("g COPY 1 Gone\r\n"), "g NO [TRYCREATE] Mailbox does not exist\r\n");
    EXPECT_EQ(c.Send("h STATUS Keep (UIDNEXT MESSAGES)\r\n"),
              "* STATUS \"Keep\" (UIDNEXT 3 MESSAGES 2)\r\nh OK STATUS completed\r\n");
    r = c.Send("i EXAMINE Keep\r\n");
    EXPECT_NE(r.find("[READ-ONLY]"), std::string::npos);
    r = c.Send("j FETCH 1 (FLAGS INTERNALDATE BODY[])\r\n");
    EXPECT_NE(r.find("\\Flagged \\Recent"), std::string::npos) << r;
    EXPECT_NE(r.find("{5}\r\nhello"), std::string::npos) << r;
    EXPECT_EQ(r.find("\\Seen"), std::string::npos) << "read-only: no seen flag\n" << r;
    EXPECT_EQ(c.Send("k SUBSCRIBE Keep\r\n"), "k OK SUBSCRIBE completed\r\n");
    EXPECT_EQ(c.Send("l SUBSCRIBE Gone\r\n"), "l NO Mailbox does not exist\r\n");
    c.Send("m CLOSE\r\n");
    EXPECT_EQ(c.Send("n DELETE Keep\r\n"), "n OK DELETE completed\r\n");
    EXPECT_EQ(c.Send("o LSUB \"\" *\r\n"), "* LSUB (\\Noselect) \"/\" \"Keep\"\r\no OK LSUB completed\r\n");
    EXPECT_EQ(c.Send("p UNSUBSCRIBE Keep\r\n"), "p OK UNSUBSCRIBE completed\r\n");
    EXPECT_EQ(c.Send("q UNSUBSCRIBE Keep\r\n"), "q NO Mailbox not subscribed\r\n");
}

// The UIDVALIDITY an APPEND into name reports.
std::string AppendedValidity(Client& c, const std::string& name) {
    c.Send("v APPEND " + name + " {2}\r\n");
    const std::string r = c.Send("hi\r\n");
    const std::size_t at = r.find("[APPENDUID ");
    EXPECT_NE(at, std::string::npos) << r;
    return at == std::string::npos ? r : r.substr(at + 11, r.find(' ', at + 11) - at - 11);
}

// RFC 3501 2.3.1.1: a folder made anew under an old name never gives a
// (UIDVALIDITY, UID) pair out twice, however quickly it follows.
TEST_F(ImapSessionTest, RecreatedFoldersNeverReuseUidValidity) {
    Client c(env);
    c.Send("a LOGIN alice secret\r\n");
    std::vector<std::string> seen;
    c.Send("b CREATE Box\r\n");
    seen.push_back(AppendedValidity(c, "Box"));
    EXPECT_EQ(c.Send("c DELETE Box\r\n"), "c OK DELETE completed\r\n");
    c.Send("d CREATE Box\r\n");
    seen.push_back(AppendedValidity(c, "Box"));
    EXPECT_EQ(c.Send("e RENAME Box Moved\r\n"), "e OK RENAME completed\r\n");
    c.Send("f CREATE Box\r\n");
    seen.push_back(AppendedValidity(c, "Box"));
    EXPECT_EQ(AppendedValidity(c, "Moved"), seen[1]);   // a renamed folder keeps its own
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
}

TEST_F(ImapSessionTest, FolderCommandsFollowTheProtocol) {
    Put(1, kPlain);
    Put(2, kMulti);
    Client c(env);
    c.Send("a LOGIN alice secret\r\n");
    struct Step {
        std::string command;
        std::string answer;   // the whole answer, or a part of it when it starts with '~'
    };
    const Step steps[] = {
        {"CREATE Top/Child", "OK CREATE completed"},
        {"APPEND Top {2}\r\nhi", "~OK [APPENDUID "},
        // RFC 3501 6.3.4: a folder with children loses its messages and keeps its name, \Noselect.
        {"DELETE Top", "OK DELETE completed"},
        {"LIST \"\" *", "* LIST () \"/\" \"INBOX\"\r\n* LIST (\\Noselect) \"/\" \"Top\"\r\n"
                        "* LIST () \"/\" \"Top/Child\"\r\nOK LIST completed"},
        {"STATUS Top (MESSAGES)", "NO Mailbox does not exist"},
        {"SELECT Top", "NO Mailbox does not exist"},
        {"APPEND Top {2}\r\nhi", "~NO [TRYCREATE] Mailbox does not exist"},
        // RFC 3501 6.3.4: deleting a \Noselect name with children is an error, and removes nothing.
        {"DELETE Top", "NO Mailbox has inferior hierarchical names"},
        {"STATUS Top/Child (MESSAGES)", "* STATUS \"Top/Child\" (MESSAGES 0)\r\nOK STATUS completed"},
        {"CREATE Top", "OK CREATE completed"},
        {"STATUS Top (MESSAGES)", "* STATUS \"Top\" (MESSAGES 0)\r\nOK STATUS completed"},
        // RFC 3501 6.3.9: "%" stopping above a subscribed name shows that level, \Noselect.
        {"SUBSCRIBE Top/Child", "OK SUBSCRIBE completed"},
        {"LSUB \"\" %", "* LSUB (\\Noselect) \"/\" \"Top\"\r\nOK LSUB completed"},
        {"LSUB \"\" *", "* LSUB () \"/\" \"Top/Child\"\r\nOK LSUB completed"},
        {"LSUB \"\" Top/%", "* LSUB () \"/\" \"Top/Child\"\r\nOK LSUB completed"},
        // RFC 3501 9: a response code is followed by text.
        {"SELECT Top", "~* OK [PERMANENTFLAGS (\\Seen \\Answered \\Flagged \\Deleted \\Draft)] Limited\r\n"},
        {"CLOSE", "OK CLOSE completed"},
        // RFC 3501 6.3.5: INBOX's messages move and INBOX stays, empty.
        {"RENAME INBOX Old", "OK RENAME completed"},
        {"STATUS INBOX (MESSAGES)", "* STATUS \"INBOX\" (MESSAGES 0)\r\nOK STATUS completed"},
        {"STATUS Old (MESSAGES)", "* STATUS \"Old\" (MESSAGES 2)\r\nOK STATUS completed"},
        {"SELECT Old", "~OK [READ-WRITE]"},
        {"FETCH 1 BODY.PEEK[]", "~{" + std::to_string(kPlain.size()) + "}\r\n" + kPlain},
        {"RENAME INBOX Old", "NO Mailbox already exists"},
    };
    for (const auto& step : steps) {
        std::string r = c.Send("t " + step.command + "\r\n");
        if (r.rfind("+ ", 0) == 0) r.erase(0, r.find("\r\n") + 2);   // a literal's go-ahead
        if (step.answer.front() == '~') {
            EXPECT_NE(r.find(step.answer.substr(1)), std::string::npos) << step.command << "\n" << r;
            continue;
        }
        std::string want = step.answer;
        const std::size_t tagged = want.rfind("\r\n");
        want.insert(tagged == std::string::npos ? 0 : tagged + 2, "t ");
        EXPECT_EQ(r, want + "\r\n") << step.command;
    }
}

// RFC 3501 2.3.2: a message is recent in one session only, the first to see it.
TEST_F(ImapSessionTest, RecentInOneSessionOnly) {
    Put(1, kPlain);
    Client a(env), b(env);
    a.Send("1 LOGIN alice secret\r\n");
    b.Send("1 LOGIN alice secret\r\n");
    EXPECT_NE(a.Send("2 SELECT INBOX\r\n").find("* 1 RECENT\r\n"), std::string::npos);
    EXPECT_NE(b.Send("2 SELECT INBOX\r\n").find("* 0 RECENT\r\n"), std::string::npos);
    EXPECT_EQ(b.Send("3 FETCH 1 FLAGS\r\n"), "* 1 FETCH (FLAGS ())\r\n3 OK FETCH completed\r\n");
    EXPECT_EQ(a.Send("3 FETCH 1 FLAGS\r\n"), "* 1 FETCH (FLAGS (\\Recent))\r\n3 OK FETCH completed\r\n");
    EXPECT_EQ(b.Send("4 SEARCH RECENT\r\n"), "* SEARCH\r\n4 OK SEARCH completed\r\n");
    Client c(env);
    c.Send("1 LOGIN alice secret\r\n");
    EXPECT_EQ(c.Send("2 STATUS INBOX (RECENT)\r\n"), "* STATUS \"INBOX\" (RECENT 0)\r\n2 OK STATUS completed\r\n");
    // A new message is taken by whichever session sees it first.
    c.Send("3 APPEND INBOX {2}\r\n");
    c.Send("hi\r\n");
    EXPECT_NE(b.Send("5 NOOP\r\n").find("* 2 EXISTS\r\n* 1 RECENT\r\n"), std::string::npos);
    const std::string r = a.Send("4 NOOP\r\n");
    EXPECT_NE(r.find("* 2 EXISTS\r\n* 1 RECENT\r\n"), std::string::npos) << r;   // message 1 only
    EXPECT_EQ(a.Send("5 SEARCH RECENT\r\n"), "* SEARCH 1\r\n5 OK SEARCH completed\r\n");
    EXPECT_EQ(b.Send("6 SEARCH RECENT\r\n"), "* SEARCH 2\r\n6 OK SEARCH completed\r\n");
    // EXAMINE takes nothing (RFC 3501 6.3.2).
    c.Send("4 APPEND INBOX {2}\r\n");
    c.Send("hi\r\n");
    EXPECT_NE(c.Send("5 EXAMINE INBOX\r\n").find("* 1 RECENT\r\n"), std::string::npos);
    EXPECT_NE(c.Send("6 EXAMINE INBOX\r\n").find("* 1 RECENT\r\n"), std::string::npos);
}

// Messages a look found gone are reported by the next call that may report
// them, even before the folder is due for another look.
TEST_F(ImapSessionTest, VanishedMessagesAreReportedAtTheNextChance) {
    for (int n = 1; n <= 4; ++n) Put(n, kPlain);
    ImapStoreOwner owner;
    ImapMailbox selected(owner, dir), other(owner, dir);
    ASSERT_TRUE(selected.Load());
    ASSERT_TRUE(other.Load());
    ASSERT_TRUE(other.RemoveRecords({2, 4}));
    std::vector<std::string> lines;
    selected.ClearScanTime();
    ASSERT_TRUE(selected.Sync(lines, false));
    ASSERT_TRUE(lines.empty());
    ASSERT_TRUE(selected.Sync(lines, false));   // again: still nothing, still in place
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(selected.Messages().size(), 4u);
    ASSERT_TRUE(selected.Sync(lines, true));
    EXPECT_EQ(lines,
              (std::vector<std::string>{"* 4 EXPUNGE\r\n", "* 2 EXPUNGE\r\n", "* 2 EXISTS\r\n", "* 2 RECENT\r\n"}));
    ASSERT_EQ(selected.Messages().size(), 2u);
    EXPECT_EQ(selected.Messages()[1].Record().uid, 3u);
}

// RFC 2180 4.1.2: a message another session expunged is answered with no
// made-up NIL items; the FETCH ends in NO.
TEST_F(ImapSessionTest, FetchOfAMessageExpungedElsewhere) {
    Put(1, kPlain);
    Put(2, kMulti);
    Client a(env), b(env);
    a.Send("1 LOGIN alice secret\r\n");
    b.Send("1 LOGIN alice secret\r\n");
    a.Send("2 SELECT INBOX\r\n");
    b.Send("2 SELECT INBOX\r\n");
    a.Send("3 STORE 1 +FLAGS.SILENT (\\Deleted)\r\n");
    a.Send("4 EXPUNGE\r\n");
    for (const char* items : {"ENVELOPE", "BODYSTRUCTURE", "BODY.PEEK[]", "(UID BODY.PEEK[1])"}) {
        const std::string r = b.Send(std::string("3 FETCH 1:2 ") + items + "\r\n");
        EXPECT_EQ(r.find("* 1 FETCH"), std::string::npos) << items << "\n" << r;
        EXPECT_NE(r.find("* 2 FETCH"), std::string::npos) << items << "\n" << r;
        EXPECT_NE(r.find("3 NO Some of the requested messages no longer exist\r\n"), std::string::npos) << r;
    }
    // Items of the record alone are answered as last known (RFC 2180 4.1.1).
    EXPECT_NE(b.Send("4 FETCH 1 FLAGS\r\n").find("4 OK FETCH completed"), std::string::npos);
}

// Two sessions change the same messages one right after the other: a STORE
// changes the flags it names over the flags stored at that moment, the
// other session sees them at its next command, EXPUNGE takes what either
// marked, and a STORE or COPY naming a message expunged meanwhile acts on
// the others only.
TEST_F(ImapSessionTest, TwoSessionsChangeTheSameMessages) {
    for (int n = 1; n <= 6; ++n) Put(n, kPlain);
    Client a(env), b(env);
    for (Client* c : {&a, &b}) {
        c->Send("1 LOGIN alice secret\r\n");
        c->Send("2 SELECT INBOX\r\n");
    }
    a.Send("3 CREATE Other\r\n");
    a.Send("4 STORE 1 +FLAGS.SILENT (\\Seen)\r\n");
    EXPECT_EQ(b.Send("3 STORE 1 +FLAGS (\\Flagged)\r\n"),
              "* 1 FETCH (FLAGS (\\Seen))\r\n* 1 FETCH (FLAGS (\\Seen \\Flagged))\r\n3 OK STORE completed\r\n");
    b.Send("4 STORE 1 -FLAGS (\\Draft)\r\n");
    EXPECT_NE(a.Send("5 FETCH 1 FLAGS\r\n").find("* 1 FETCH (FLAGS (\\Seen \\Flagged \\Recent))\r\n"),
              std::string::npos);
    // A flag another session stores meanwhile stays when this one's FETCH sets \Seen.
    b.Send("5 STORE 2 +FLAGS.SILENT (\\Answered)\r\n");
    a.Send("6 FETCH 2 BODY[TEXT]\r\n");
    EXPECT_NE(b.Send("6 FETCH 2 FLAGS\r\n").find("* 2 FETCH (FLAGS (\\Seen \\Answered))"), std::string::npos);

    // A marks, B expunges: A's marks count; B's own STORE keeps them.
    a.Send("7 STORE 3:4 +FLAGS.SILENT (\\Deleted)\r\n");
    b.Send("7 STORE 3:5 +FLAGS.SILENT (\\Seen)\r\n");
    EXPECT_EQ(b.Send("8 EXPUNGE\r\n"), "* 4 EXPUNGE\r\n* 3 EXPUNGE\r\n8 OK EXPUNGE completed\r\n");

    // A still numbers 3 and 4 as they were: no FETCH for what cannot be stored.
    EXPECT_EQ(a.Send("8 STORE 3 +FLAGS (\\Flagged)\r\n"),
              "* 5 FETCH (FLAGS (\\Seen \\Recent))\r\n"
              "8 OK STORE completed; some of the requested messages no longer exist\r\n");
    EXPECT_EQ(a.Send("9 STORE 4:5 +FLAGS (\\Flagged)\r\n"),
              "* 5 FETCH (FLAGS (\\Seen \\Flagged \\Recent))\r\n"
              "9 OK STORE completed; some of the requested messages no longer exist\r\n");
    const std::string copy = a.Send("10 COPY 3:5 Other\r\n");
    EXPECT_NE(copy.find("10 OK [COPYUID "), std::string::npos) << copy;
    EXPECT_NE(copy.find("] COPY completed; 2 messages no longer exist and were not copied\r\n"), std::string::npos)
        << copy;
    EXPECT_EQ(a.Send("11 COPY 3:4 Other\r\n"),
              "11 OK COPY completed; 2 messages no longer exist and were not copied\r\n");
    // A file gone from under the records (another program): copied around, not refused.
    std::filesystem::remove(dir + "qn50000000006.msg");
    const std::string around = a.Send("12 COPY 5:6 Other\r\n");
    EXPECT_NE(around.find("] COPY completed; 1 message no longer exists and was not copied\r\n"), std::string::npos)
        << around;
    EXPECT_NE(a.Send("13 STATUS Other (MESSAGES)\r\n").find("(MESSAGES 2)"), std::string::npos);
}

TEST_F(ImapSessionTest, LockHeldElsewhereRefusesAppend) {
    Client c(env);
    c.Send("a LOGIN alice secret\r\n");
    WriteBytes(dir + "IMAP.LCK", "");
    c.Send("b APPEND INBOX {2}\r\n");
    EXPECT_EQ(c.Send("hi\r\n"), "b NO Could not lock and/or open mailbox\r\n");
    EXPECT_TRUE(std::filesystem::exists(dir + "IMAP.LCK"));   // someone else's lock stays
}

// The engine is single-threaded: another session's commands run inside this
// one's turns of the loop, and none may find the folder locked by it.
TEST_F(ImapSessionTest, CommandsInsideAnotherSessionsTurnAreNotRefused) {
    for (int n = 1; n <= 40; ++n) Put(n, kPlain);   // enough records for the scan to turn the loop
    Client a(env), b(env);
    a.Send("1 LOGIN alice secret\r\n");
    b.Send("1 LOGIN alice secret\r\n");
    std::string inside;
    bool ran = false;
    std::function<void()> other = [&] {
        ran = true;
        for (const char* command : {"s SELECT INBOX\r\n", "t STATUS INBOX (MESSAGES)\r\n", "a APPEND INBOX {2}\r\nhi\r\n",
                                    "n NOOP\r\n", "e EXPUNGE\r\n"})
            inside += b.Send(command);
    };
    a.Send("2 SELECT INBOX\r\n");
    Put(41, kPlain);   // the next SELECT scans the folder again, walking its records
    a.onPump = other;
    std::string r = a.Send("3 SELECT INBOX\r\n");
    EXPECT_NE(r.find("3 OK [READ-WRITE]"), std::string::npos) << r;
    if (a.onPump) a.Send("4 SEARCH BODY nothing\r\n");   // turns the loop between messages
    ASSERT_TRUE(ran);
    for (const char* tag : {"s OK", "t OK", "a OK", "n OK", "e OK"})
        EXPECT_NE(inside.find(std::string("\r\n") + tag), std::string::npos) << tag << "\n" << inside;
    EXPECT_EQ(ImapLocksHeld(), 0);
    EXPECT_FALSE(std::filesystem::exists(dir + "IMAP.LCK"));
}

// A COPY of many messages runs in steps with other sessions' commands in
// between: they see none of its copies until all are numbered, never find
// the folder locked, and a session that ends half-way leaves nothing behind.
TEST_F(ImapSessionTest, CopyInStepsShowsItsCopiesOnlyWhenDone) {
    constexpr int kCount = 7;
    for (int n = 1; n <= kCount; ++n) Put(n, kPlain);
    const std::string saved = *ImapSession::FolderPath(dir, "Saved");
    auto files = [&saved] {
        int messages = 0, locks = 0;
        for (const auto& e : std::filesystem::directory_iterator(saved)) {
            const std::string ext = e.path().extension().string();
            messages += ext == ".MSG" || ext == ".msg";
            locks += ext == ".LCK" || ext == ".lck";
        }
        return std::make_pair(messages, locks);
    };
    Client a(env), b(env);
    a.Send("1 LOGIN alice secret\r\n");
    b.Send("1 LOGIN alice secret\r\n");
    ASSERT_NE(a.Send("2 CREATE Saved\r\n").find("2 OK"), std::string::npos);
    a.Send("3 SELECT INBOX\r\n");
    std::string between;
    std::pair<int, int> midway;
    // Runs after the first step (the first call only arms the second).
    a.onPump = [&] {
        a.onPump = [&] {
            midway = files();
            between = b.Send("s SELECT Saved\r\n");
            between += b.Send("t APPEND Saved {2}\r\nhi\r\n");
        };
    };
    std::string r = a.Send("4 COPY 1:* Saved\r\n");
    EXPECT_NE(r.find("4 OK [COPYUID "), std::string::npos) << r;
    EXPECT_NE(r.find(" 2,3,4,5,6,7,8] COPY completed"), std::string::npos) << r;   // after the APPEND's UID 1
    EXPECT_GT(midway.first, 0);
    EXPECT_EQ(midway.first, midway.second);   // every copy made so far still hidden
    EXPECT_NE(between.find("* 0 EXISTS"), std::string::npos) << between;
    EXPECT_NE(between.find("t OK"), std::string::npos) << between;
    EXPECT_EQ(files(), std::make_pair(kCount + 1, 0));
    EXPECT_NE(b.Send("u SELECT Saved\r\n").find("* 8 EXISTS"), std::string::npos);

    // Ended after its first step: the copies made so far go.
    ASSERT_NE(a.Send("5 CREATE Other\r\n").find("5 OK"), std::string::npos);
    const std::string other = *ImapSession::FolderPath(dir, "Other");
    {
        Client c(env);
        c.Send("1 LOGIN alice secret\r\n");
        c.Send("2 SELECT INBOX\r\n");
        std::string in = "3 COPY 1:* Other\r\n", piece;
        c.Session().HandleInput(in);
        ASSERT_TRUE(c.Session().Fetching());
        EXPECT_TRUE(c.Session().NextFetchResponse(piece));
        EXPECT_TRUE(c.Session().Fetching());
    }
    for (const auto& e : std::filesystem::directory_iterator(other)) {
        const std::string ext = e.path().extension().string();
        EXPECT_TRUE(ext != ".MSG" && ext != ".LCK") << e.path();
    }
    EXPECT_EQ(ImapLocksHeld(), 0);
}

// ---- conformance tables ----

const std::string kNoWeekday =
    "From: ann@example.net\r\nTo: alice@example.com\r\nSubject: Invoice 42\r\n"
    "Date: 4 Jun 2024 23:30:00 -0200\r\n\r\n" + std::string(200, 'z') + "\r\nthe zeppelin lands\r\n";
const std::string kNested =
    "From: nest@example.org\r\nSubject: nested\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"OUT\"\r\n\r\n"
    "--OUT\r\nContent-Type: text/plain\r\n\r\nouter text\r\n"
    "--OUT\r\nContent-Type: text/html\r\n\r\n<b>x</b>\r\n"
    "--OUT\r\nContent-Type: message/rfc822\r\nContent-Description: fwd\r\n\r\n"
    "From: inner@example.org\r\nSubject: inner one\r\n\r\ninner body\r\n"
    "--OUT\r\nContent-Type: message/rfc822\r\n\r\n"
    "From: deep@example.org\r\nContent-Type: multipart/alternative; boundary=\"IN\"\r\n\r\n"
    "--IN\r\nContent-Type: text/plain\r\n\r\ndeep plain\r\n--IN\r\nContent-Type: text/html\r\n\r\n<i>deep</i>\r\n--IN--\r\n"
    "--OUT--\r\n";

const std::string kEncoded =
    "From: <user (c)@ (c) domain.org>\r\nCc: group2: (foo) ;\r\nX-Tag: first\r\nX-Tag: second\r\n"
    "Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?= =?ISO-8859-1?B?ZOlq4A==?=\r\n\r\nbody\r\n";

TEST_F(ImapSessionTest, SearchKeysFollowTheProtocol) {
    Put(1, kPlain);
    Put(2, kMulti);
    Put(3, kNoWeekday);
    Put(4, kEncoded);
    Client c(env);
    c.Send("a LOGIN alice secret\r\n");
    c.Send("b SELECT INBOX\r\n");
    c.Send("c STORE 1 +FLAGS (\\Seen)\r\n");
    c.Send("d STORE 3 +FLAGS (\\Flagged)\r\n");
    struct Case {
        std::string criteria;
        std::string answer;   // the untagged line, or the tagged reply's text
    };
    const std::string small = std::to_string(kPlain.size() + 1);
    const Case cases[] = {
        {"BODY zeppelin", "* SEARCH 3"},
        {"BODY ZEPPELIN", "* SEARCH 3"},
        {"BODY Subject", "* SEARCH"},                 // the header is not the body
        {"TEXT \"line TWO\"", "* SEARCH 1"},
        {"TEXT bob@example", "* SEARCH 2"},           // TEXT covers the header
        {"SMALLER " + small, "* SEARCH 1"},
        {"LARGER " + small, "* SEARCH 2 3 4"},
        {"CHARSET UTF-8 SUBJECT hi", "* SEARCH 1"},
        {"CHARSET us-ascii ALL", "* SEARCH 1 2 3 4"},
        {"NOT (OR FROM bob SUBJECT invoice)", "* SEARCH 1 4"},
        {"(FROM jane SEEN)", "* SEARCH 1"},
        {"OR (SEEN) (FLAGGED)", "* SEARCH 1 3"},
        {"SENTON 4-Jun-2024", "* SEARCH 3"},          // the header's own day, no weekday
        {"SENTSINCE 4-Jun-2024", "* SEARCH 3"},
        {"SENTBEFORE 4-Jun-2024", "* SEARCH 1"},      // message 2 has no Date
        {"HEADER Subject \"\"", "* SEARCH 1 2 3 4"},
        {"HEADER X-None \"\"", "* SEARCH"},
        {"UID 2:*", "* SEARCH 2 3 4"},
        {"2:3 UNSEEN", "* SEARCH 2 3"},
        {"UNSEEN UNFLAGGED", "* SEARCH 2 4"},
        {"KEYWORD $Junk", "* SEARCH"},
        {"BOGUS", "BAD SEARCH parse error"},
        {"SUBJECT", "BAD SEARCH parse error"},
        {"NOT", "BAD SEARCH parse error"},
        {"(SEEN", "BAD SEARCH parse error"},
        {"LARGER x", "BAD SEARCH parse error"},
        {"SINCE 31-Foo-2024", "BAD SEARCH parse error"},
        {"CHARSET KOI8-R SUBJECT x", "NO [BADCHARSET (US-ASCII UTF-8 ISO-8859-1)] SEARCH charset not supported"},
        // RFC 3501 6.4.4: every field of the name counts, not only the first.
        {"HEADER X-Tag second", "* SEARCH 4"},
        {"HEADER X-Tag first", "* SEARCH 4"},
        // RFC 3501 6.4.4 with RFC 2047: encoded words are compared decoded.
        {"CHARSET UTF-8 SUBJECT {7}\r\nGr\xC3\xBC\xC3\x9F" "e", "* SEARCH 4"},
        {"CHARSET UTF-8 SUBJECT {6}\r\nd\xC3\xA9j\xC3\xA0", "* SEARCH 4"},
        {"SUBJECT \"Gruesse aus\"", "* SEARCH"},
        // RFC 5322 3.4: comments inside an address are no part of it.
        {"FROM user@domain.org", "* SEARCH 4"},
        {"CC group2", "* SEARCH 4"},
    };
    for (const auto& k : cases) {
        std::string r = c.Send("s SEARCH " + k.criteria + "\r\n");
        if (r.rfind("+ ", 0) == 0) r.erase(0, r.find("\r\n") + 2);   // a literal's go-ahead
        std::string want = k.answer.front() == '*' ? k.answer + "\r\ns OK SEARCH completed\r\n" : "s " + k.answer + "\r\n";
        EXPECT_EQ(r, want) << k.criteria;
    }
}

// BODY and TEXT compare the text a reader sees: each text part's transfer
// encoding and charset decoded, never the encoded form; other parts hold no text.
TEST_F(ImapSessionTest, SearchBodyDecodesTextParts) {
    const std::string head = "From: a@example.org\r\nSubject: city\r\nMIME-Version: 1.0\r\n";
    auto part = [](const std::string& type, const std::string& encoding, const std::string& body) {
        return "Content-Type: " + type + "\r\nContent-Transfer-Encoding: " + encoding + "\r\n\r\n" + body;
    };
    const std::string messages[] = {
        head + part("text/plain; charset=utf-8", "quoted-printable", "Gr=C3=BC=C3=9Fe aus K=C3=B6=\r\nln\r\n"),
        head + part("text/plain; charset=\"UTF-8\"", "base64", "R3LDvMOfZSBhdXMgS8O2bG4K\r\n"),
        head + part("text/plain; charset=utf-8", "8bit", "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln\r\n"),
        head + part("text/plain; charset=iso-8859-1", "8bit", "Gr\xFC\xDF" "e aus K\xF6ln\r\n"),
        head + part("text/plain; charset=iso-8859-1", "quoted-printable", "Gr=FC=DFe aus K=F6ln\r\n"),
        // The text part of a multipart in base64; the attachment's bytes are no text.
        head + "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n" +
            part("text/plain; charset=utf-8", "base64", "S8O2bG4=\r\n") + "\r\n--b\r\n" +
            part("application/octet-stream", "base64", "Tm9yZHN0cmFzc2U=\r\n") + "\r\n--b--\r\n",
        // Only the attachment holds the word.
        head + "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n" +
            part("text/plain; charset=utf-8", "7bit", "nothing here\r\n") + "\r\n--b\r\n" +
            part("application/octet-stream", "base64", "S8O2bG4=\r\n") + "\r\n--b--\r\n",
        // An embedded message: its header and its quoted-printable text.
        head + "Content-Type: message/rfc822\r\n\r\nSubject: =?UTF-8?Q?Nordstra=C3=9Fe?=\r\n" +
            part("text/plain; charset=utf-8", "quoted-printable", "K=C3=B6ln\r\n"),
    };
    for (std::size_t i = 0; i < std::size(messages); ++i) Put(static_cast<int>(i + 1), messages[i]);
    Client c(env);
    c.Send("a LOGIN alice secret\r\n");
    c.Send("b SELECT INBOX\r\n");
    struct Case {
        std::string criteria;
        std::string answer;
    };
    const Case cases[] = {
        {"CHARSET UTF-8 BODY {5}\r\nK\xC3\xB6ln", "* SEARCH 1 2 3 4 5 6 8"},
        {"CHARSET UTF-8 BODY {5}\r\nK\xC3\x96LN", "* SEARCH 1 2 3 4 5 6 8"},   // ö and Ö alike
        {"CHARSET ISO-8859-1 BODY {4}\r\nK\xF6ln", "* SEARCH 1 2 3 4 5 6 8"},
        {"BODY {5}\r\nK\xC3\xB6ln", "* SEARCH 1 2 3 4 5 6 8"},
        {"CHARSET UTF-8 BODY {7}\r\nGr\xC3\xBC\xC3\x9F" "e", "* SEARCH 1 2 3 4 5"},
        {"BODY K=C3=B6ln", "* SEARCH"},         // the encoded form is no text
        {"BODY S8O2bG4", "* SEARCH"},
        {"BODY Nordstrasse", "* SEARCH"},       // only in an attachment
        {"CHARSET UTF-8 BODY {11}\r\nNordstra\xC3\x9F" "e", "* SEARCH 8"},   // the embedded message's header
        {"CHARSET UTF-8 TEXT {5}\r\nK\xC3\xB6ln", "* SEARCH 1 2 3 4 5 6 8"},
        {"TEXT city", "* SEARCH 1 2 3 4 5 6 7 8"},   // TEXT covers the header
        {"BODY city", "* SEARCH"},
    };
    for (const auto& k : cases) {
        std::string r = c.Send("s SEARCH " + k.criteria + "\r\n");
        if (r.rfind("+ ", 0) == 0) r.erase(0, r.find("\r\n") + 2);   // a literal's go-ahead
        EXPECT_EQ(r, k.answer + "\r\ns OK SEARCH completed\r\n") << k.criteria;
    }
}

TEST_F(ImapSessionTest, BodySectionsOfNestedMessages) {
    Put(1, kNested);
    Put(2, kPlain);
    Put(3, "From: a@example.org\r\nSubject: fwd\r\nContent-Type: message/rfc822\r\n\r\n"
           "From: inner@example.org\r\nSubject: in\r\n\r\ninner text\r\n");
    Client c(env);
    c.Send("a LOGIN alice secret\r\n");
    c.Send("b SELECT INBOX\r\n");
    struct Case {
        const char* items;
        std::string expected;   // found in the answer; a "BAD" reply when it starts so
    };
    const Case cases[] = {
        {"1 BODY.PEEK[1]", "BODY[1] {10}\r\nouter text)"},   // RFC 2046 5.1.1
        {"1 BODY.PEEK[3]", "BODY[3] {57}\r\nFrom: inner@example.org"},
        {"1 BODY.PEEK[3.1]", "BODY[3.1] {10}\r\ninner body)"},
        {"1 BODY.PEEK[3.HEADER]", "BODY[3.HEADER] {47}\r\nFrom: inner@example.org\r\nSubject: inner one\r\n\r\n"},
        {"1 BODY.PEEK[3.TEXT]", "BODY[3.TEXT] {10}\r\ninner body)"},
        {"1 BODY.PEEK[3.MIME]", "BODY[3.MIME] {58}\r\nContent-Type: message/rfc822\r\nContent-Description: fwd\r\n\r\n"},
        {"1 BODY.PEEK[3.HEADER.FIELDS (Subject)]", "{22}\r\nSubject: inner one\r\n\r\n"},
        {"1 BODY.PEEK[4.1]", "BODY[4.1] {10}\r\ndeep plain)"},
        {"1 BODY.PEEK[4.2.MIME]", "{27}\r\nContent-Type: text/html\r\n\r\n"},
        {"1 BODY.PEEK[9]", "BODY[9] NIL"},
        {"2 BODY.PEEK[HEADER.FIELDS.NOT (From To)]<0.11>", "BODY[HEADER.FIELDS.NOT (From To)]<0> {11}\r\nSubject: hi"},
        {"2 BODY.PEEK[HEADER.FIELDS (Date)]<10.5>", "BODY[HEADER.FIELDS (Date)]<10> {5}\r\n 3 Ju"},
        {"2 BODY.PEEK[TEXT]<5.100>", "BODY[TEXT]<5> {15}\r\none\r\nline two\r\n"},
        {"2 BODY.PEEK[]<900.10>", "BODY[]<900> {0}\r\n"},
        {"2 BODY.PEEK[1]", "BODY[1] {20}\r\nline one\r\nline two\r\n"},
        // RFC 3501 6.4.5: part 1 of a message/rfc822 message is the whole encapsulated message.
        {"3 BODY.PEEK[1]", "BODY[1] {52}\r\nFrom: inner@example.org\r\nSubject: in\r\n\r\ninner text\r\n)"},
        {"3 BODY.PEEK[1.1]", "BODY[1.1] {12}\r\ninner text\r\n)"},
        {"3 BODY.PEEK[1.HEADER]", "BODY[1.HEADER] {40}\r\nFrom: inner@example.org\r\n"},
        {"3 BODY.PEEK[2]", "BODY[2] NIL"},
        {"1 BODY[0]", "BAD"},
        {"1 BODY[1.0]", "BAD"},
        {"1 BODY[]<-1.5>", "BAD"},
        {"1 BODY[]<1.0>", "BAD"},
        {"1 BODY[MIME]", "BAD"},
        {"1 BODY[HEADER.FIELDS]", "BAD"},
        {"1 BODY[TEXT.1]", "BAD"},
    };
    for (const auto& k : cases) {
        std::string r = c.Send(std::string("f FETCH ") + k.items + "\r\n");
        if (k.expected == "BAD") {
            EXPECT_EQ(r.rfind("f BAD", 0), 0u) << k.items << "\n" << r;
            continue;
        }
        EXPECT_NE(r.find(k.expected), std::string::npos) << k.items << "\n" << r;
        EXPECT_NE(r.find("f OK FETCH completed"), std::string::npos) << r;
    }
}

TEST_F(ImapSessionTest, EnvelopeAddressGroups) {
    struct Case {
        const char* to;
        const char* list;
    };
    const Case cases[] = {
        {"undisclosed-recipients:;", "((NIL NIL \"undisclosed-recipients\" NIL)(NIL NIL NIL NIL))"},
        {"Team: a@x.test, \"B, b\" <b@y.test>;, c@z.test",
         "((NIL NIL \"Team\" NIL)(NIL NIL \"a\" \"x.test\")(\"B, b\" NIL \"b\" \"y.test\")(NIL NIL NIL NIL)"
         "(NIL NIL \"c\" \"z.test\"))"},
        {"<@relay.test:d@w.test>", "((NIL \"@relay.test\" \"d\" \"w.test\"))"},   // RFC 3501 7.4.2: the route is kept
        {"", "NIL"},
        // RFC 5322 3.4, 3.2.2: a comment is no group member, nor part of an address.
        {"group2: (foo) ;", "((NIL NIL \"group2\" NIL)(NIL NIL NIL NIL))"},
        {"<user (c)@ (c) domain.org>", "((NIL NIL \"user\" \"domain.org\"))"},
        {"Pat <pat (home) @ example.org (tld)>", "((\"Pat\" NIL \"pat\" \"example.org\"))"},
        {"jo@example.org (Jo Doe)", "((\"Jo Doe\" NIL \"jo\" \"example.org\"))"},
        // RFC 3501 9: 8-bit text is sent as a literal, never quoted.
        {"J\xC3\xBCrgen <j@x.test>", "(({7}\r\nJ\xC3\xBCrgen NIL \"j\" \"x.test\"))"},
    };
    for (const auto& k : cases) {
        std::string out;
        WriteImapAddressList(k.to, out);
        EXPECT_EQ(out, std::string(k.list) + " ") << k.to;
    }
    Put(1, "From: a@x.test\r\nTo: undisclosed-recipients:;\r\nSubject: s\r\n\r\nbody\r\n");
    Client c(env);
    c.Send("a LOGIN alice secret\r\n");
    c.Send("b SELECT INBOX\r\n");
    std::string r = c.Send("c FETCH 1 ENVELOPE\r\n");
    EXPECT_NE(r.find(" ((NIL NIL \"undisclosed-recipients\" NIL)(NIL NIL NIL NIL)) NIL NIL NIL NIL))"), std::string::npos)
        << r;
}

TEST_F(ImapSessionTest, LiteralsInEveryArgument) {
    Put(1, kPlain);
    Put(2, kMulti);
    Client c(env);
    struct Step {
        std::string send;
        std::string expected;   // found in the answer
    };
    const Step steps[] = {
        {"a LOGIN {5}\r\n", "+ Ready"},
        {"alice {6}\r\n", "+ Ready"},
        {"secret\r\n", "a OK LOGIN completed"},
        {"b CREATE {6}\r\n", "+ Ready"},
        {"Keep 1\r\n", "b OK CREATE completed"},
        {"c SELECT {5}\r\n", "+ Ready"},
        {"INBOX\r\n", "c OK [READ-WRITE]"},
        {"d SEARCH SUBJECT {2}\r\n", "+ Ready"},
        {"hi\r\n", "* SEARCH 1\r\nd OK SEARCH completed"},
        {"e SEARCH HEADER {7}\r\n", "+ Ready"},
        {"Subject {5}\r\n", "+ Ready"},
        {"parts\r\n", "* SEARCH 2\r\ne OK"},
        {"e2 SEARCH SUBJECT {7}\r\n", "+ Ready"},
        {"\"parts\"\r\n", "* SEARCH\r\ne2 OK"},   // quotes inside a literal are data
        {"f SEARCH CHARSET {5}\r\n", "+ Ready"},
        {"UTF-8 OR FROM {3}\r\n", "+ Ready"},
        {"bob TO {5}\r\n", "+ Ready"},
        {"alice\r\n", "* SEARCH 1 2\r\nf OK"},
        {"g FETCH 1 (BODY.PEEK[HEADER.FIELDS ({7}\r\n", "+ Ready"},
        {"Subject)])\r\n", "{15}\r\nSubject: hi\r\n\r\n"},
        {"h COPY 1 {6}\r\n", "+ Ready"},
        {"Keep 1\r\n", "COPY completed"},
        {"i STATUS {6}\r\n", "+ Ready"},
        {"Keep 1 (MESSAGES)\r\n", "* STATUS \"Keep 1\" (MESSAGES 1)"},
        {"j LIST {0}\r\n", "+ Ready"},
        {" {4}\r\n", "+ Ready"},
        {"Keep\r\n", "j OK LIST completed"},
        {"k RENAME {6}\r\n", "+ Ready"},
        {"Keep 1 {6}\r\n", "+ Ready"},
        {"Keep 2\r\n", "k OK RENAME completed"},
        {"l APPEND {6}\r\n", "+ Ready"},
        {"Keep 2 (\\Seen) {3}\r\n", "+ Ready for append literal"},
        {"abc\r\n", "APPEND completed"},
        {"m UID SEARCH BODY {4}\r\n", "+ Ready"},
        {"line\r\n", "* SEARCH 1\r\nm OK"},
        {"n SEARCH SUBJECT {2000}\r\n", "n BAD SEARCH invalid literal length: 2000"},
    };
    for (const auto& s : steps) {
        std::string r = c.Send(s.send);
        EXPECT_NE(r.find(s.expected), std::string::npos) << s.send << "\n" << r;
    }
}

TEST_F(ImapSessionTest, PipelinedCommandsAllRun) {
    for (int i = 1; i <= 5; ++i) Put(i, kPlain);
    Client c(env);
    c.Send("a LOGIN alice secret\r\n");
    c.Send("b SELECT INBOX\r\n");
    std::string batch;
    for (int i = 0; i < 20; ++i)
        batch += "p" + std::to_string(i) + " UID FETCH " + std::to_string(i % 5 + 1) + " (FLAGS RFC822.SIZE)\r\n";
    batch += "q NOOP\r\nr UID SEARCH ALL\r\n";
    std::string r = c.Send(batch);
    for (int i = 0; i < 20; ++i)
        EXPECT_NE(r.find("p" + std::to_string(i) + " OK FETCH completed\r\n"), std::string::npos) << i << "\n" << r;
    EXPECT_LT(r.find("p19 OK"), r.find("q OK NOOP"));
    EXPECT_NE(r.find("* SEARCH 1 2 3 4 5\r\nr OK SEARCH completed\r\n"), std::string::npos) << r;
}

TEST_F(ImapSessionTest, CloseExpungesUnlessReadOnly) {
    Put(1, kPlain);
    Put(2, kPlain);
    Client c(env);
    c.Send("a LOGIN alice secret\r\n");
    c.Send("b EXAMINE INBOX\r\n");
    c.Send("c CLOSE\r\n");
    c.Send("d SELECT INBOX\r\n");
    EXPECT_EQ(c.Send("e STORE 1 +FLAGS.SILENT (\\Deleted)\r\n"), "e OK STORE completed\r\n");
    c.Send("f EXAMINE INBOX\r\n");
    EXPECT_EQ(c.Send("g CLOSE\r\n"), "g OK CLOSE completed\r\n");
    EXPECT_TRUE(std::filesystem::exists(dir + "qn50000000001.msg"));   // read-only: nothing goes
    std::string r = c.Send("h SELECT INBOX\r\n");
    EXPECT_NE(r.find("* OK [UIDNEXT 3]"), std::string::npos) << r;
    EXPECT_EQ(c.Send("i CLOSE\r\n"), "i OK CLOSE completed\r\n");   // no EXPUNGE lines
    EXPECT_FALSE(std::filesystem::exists(dir + "qn50000000001.msg"));
    EXPECT_TRUE(std::filesystem::exists(dir + "qn50000000002.msg"));
    r = c.Send("j SELECT INBOX\r\n");
    EXPECT_NE(r.find("* 1 EXISTS"), std::string::npos) << r;
    // UID EXPUNGE removes only the deleted messages it names.
    Put(3, kPlain);
    Put(4, kPlain);
    c.Send("k NOOP\r\n");
    c.Send("l STORE 1:* +FLAGS.SILENT (\\Deleted)\r\n");
    EXPECT_EQ(c.Send("m UID EXPUNGE 4\r\n"), "* 3 EXPUNGE\r\nm OK EXPUNGE completed\r\n");
    EXPECT_EQ(c.Send("n UID EXPUNGE x\r\n"), "n BAD EXPUNGE parse error\r\n");
}

TEST_F(ImapSessionTest, LinksInTheMailDirectoryAreNotFollowed) {
    Put(1, kPlain);
    std::string secret = std::filesystem::path(dir).parent_path().parent_path().string() + "/secret.txt";
    WriteBytes(secret, "Subject: secret\r\n\r\ntop secret\r\n");
    std::filesystem::create_symlink(secret, dir + "qn50000000002.msg");
    std::string other = env->MailDir("bob");
    std::filesystem::create_directories(other);
    std::filesystem::create_directory_symlink(other, dir + "Other.IMAP");
    Client c(env);
    c.Send("a LOGIN alice secret\r\n");
    std::string r = c.Send("b SELECT INBOX\r\n");
    EXPECT_NE(r.find("* 1 EXISTS"), std::string::npos) << r;
    EXPECT_EQ(c.Send("c SEARCH TEXT secret\r\n"), "* SEARCH\r\nc OK SEARCH completed\r\n");
    EXPECT_EQ(c.Send("d SELECT Other\r\n"), "d NO Mailbox does not exist\r\n");
    EXPECT_EQ(c.Send("e LIST \"\" *\r\n"), "* LIST () \"/\" \"INBOX\"\r\ne OK LIST completed\r\n");
    // A state file planted as a link is replaced, never written through.
    c.Send("f CLOSE\r\n");
    std::filesystem::remove(dir + "IMAP.MRK");
    std::filesystem::create_symlink(secret, dir + "IMAP.MRK");
    c.Send("g SELECT INBOX\r\n");
    EXPECT_EQ(ReadBytes(secret), "Subject: secret\r\n\r\ntop secret\r\n");
    EXPECT_FALSE(std::filesystem::is_symlink(dir + "IMAP.MRK"));
    EXPECT_EQ(std::filesystem::status(dir + "IMAP.MRK").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(ImapSessionTest, FolderNamesOfDotsAreRefused) {
    Client c(env);
    c.Send("a LOGIN alice secret\r\n");
    for (const char* name : {"...", ".", "..", ".hidden", "A/..."}) {
        EXPECT_EQ(c.Send(std::string("b CREATE \"") + name + "\"\r\n"), "b NO Could not create mailbox\r\n") << name;
    }
}

TEST_F(ImapSessionTest, PasswordsNeverReachTheTranscript) {
    std::vector<std::string> logged;
    ImapSessionIo io;
    io.send = [](std::string_view) {};
    io.log = [&](std::string_view t) { logged.emplace_back(t); };
    ImapSession s(env->store, std::move(io), "example.com", "127.0.0.1", "127.0.0.1");
    s.Start(1);
    std::string input = "e  LOGIN alice pw1\r\nx UID LOGIN alice pw2\r\ny login \"alice\"   pw3\r\n"
                        "z AUTHENTICATE PLAIN\r\ncHc0\r\nw AUTHENTICATE PLAIN cHc1\r\n";
    s.HandleInput(input);
    for (const auto& l : logged)
        for (const char* pw : {"pw1", "pw2", "pw3", "cHc0", "cHc1"}) EXPECT_EQ(l.find(pw), std::string::npos) << l;
}

TEST(ImapFlags, FormatAndParse) {
    EXPECT_EQ(FormatImapFlags(0), "");
    EXPECT_EQ(FormatImapFlags(0x3F), "\\Seen \\Answered \\Flagged \\Deleted \\Draft \\Recent");
    EXPECT_EQ(ParseImapFlags("(\\Flagged \\seen)"), 0x28);
    EXPECT_EQ(ParseImapFlags("(\\Bogus)"), 0);
}

// SEARCH dates and APPEND dates before 1970 and after 2037 are dates like
// any other, compared as days.
TEST_F(ImapSessionTest, SearchAndAppendDatesOfAnyYear) {
    Put(1, "Subject: old\r\nDate: Fri, 1 Jan 1960 10:00:00 +0000\r\n\r\nbody\r\n");
    Put(2, "Subject: far\r\nDate: Sun, 1 Jan 2040 10:00:00 +0000\r\n\r\nbody\r\n");
    Put(3, kPlain);
    Client c(env);
    c.Send("a LOGIN alice secret\r\n");
    c.Send("b SELECT INBOX\r\n");
    // Internal dates of 1960, 2038 and, past what a record holds, 2050, at
    // noon in the zone SEARCH takes the day in.
    const std::int64_t offset = LocalUtcOffsetSeconds();
    char zone[8];
    std::snprintf(zone, sizeof zone, "%c%02d%02d", offset < 0 ? '-' : '+', static_cast<int>(std::abs(offset) / 3600),
                  static_cast<int>(std::abs(offset) / 60 % 60));
    const struct {
        std::string date;
        std::int64_t kept;
    } appended[] = {
        {"01-Jan-1960 12:00:00 " + std::string(zone), -315576000 - offset},
        {"10-Jan-2038 12:00:00 " + std::string(zone), 2146737600 - offset},
        {"01-Jan-2050 12:00:00 +0000", std::numeric_limits<std::int32_t>::max()},
    };
    for (const auto& k : appended) {
        EXPECT_EQ(c.Send("c APPEND INBOX \"" + k.date + "\" {2}\r\n"), std::string(kImapAppendContinueText));
        EXPECT_NE(c.Send("hi\r\n").find("c OK [APPENDUID"), std::string::npos) << k.date;
    }
    c.Send("d NOOP\r\n");
    for (int n = 0; n < 3; ++n) {
        const std::string seq = std::to_string(4 + n);
        EXPECT_NE(c.Send("e FETCH " + seq + " INTERNALDATE\r\n")
                      .find("INTERNALDATE \"" + FormatInternalDate(appended[n].kept) + "\""),
                  std::string::npos)
            << appended[n].date;
    }
    const struct {
        const char* criteria;
        const char* answer;   // the untagged line, or the tagged reply's text
    } cases[] = {
        {"SENTBEFORE 1-Jan-1970", "* SEARCH 1"},
        {"SENTON 1-Jan-1960", "* SEARCH 1"},
        {"SENTSINCE 1-Jan-2038", "* SEARCH 2"},
        {"SENTSINCE 2-Jan-2040", "* SEARCH"},
        {"SENTBEFORE 1-Jan-1960", "* SEARCH"},
        {"SENTSINCE 31-Dec-9999", "* SEARCH"},
        {"SENTBEFORE 31-Dec-9999", "* SEARCH 1 2 3"},
        {"BEFORE 1-Jan-1970", "* SEARCH 4"},
        {"ON 1-Jan-1960", "* SEARCH 4"},
        {"BEFORE 1-Jan-1960", "* SEARCH"},
        {"SINCE 1-Jan-2038", "* SEARCH 5 6"},
        {"SINCE \"18-Jan-2038\"", "* SEARCH 6"},   // a quoted date; the 19th UTC in any zone
        {"SINCE 31-Dec-9999", "* SEARCH"},
        {"SINCE 1-Jan-1960", "* SEARCH 1 2 3 4 5 6"},
        {"SINCE 1-Jan-60", "BAD SEARCH parse error"},
        {"SINCE 32-Jan-2024", "BAD SEARCH parse error"},
        {"BEFORE 29-Feb-2023", "BAD SEARCH parse error"},
        {"SENTON 1-Jan-10000", "BAD SEARCH parse error"},
        {"ON \"1-Jan-1960 00:00:00 +0000\"", "BAD SEARCH parse error"},
    };
    for (const auto& k : cases) {
        const std::string answer(k.answer);
        const std::string expected = answer[0] == '*' ? answer + "\r\ns OK SEARCH completed\r\n" : "s " + answer + "\r\n";
        EXPECT_EQ(c.Send(std::string("s SEARCH ") + k.criteria + "\r\n"), expected) << k.criteria;
    }
}

// Any four-digit year is a year (RFC 3501 9); days that do not exist and
// other forms are not dates.
TEST(ImapDates, InternalAndRfc822) {
    const std::optional<std::int64_t> invalid;
    const struct {
        const char* text;
        std::optional<std::int64_t> seconds;
    } internalDates[] = {
        {"01-Jan-1970 00:00:01 +0000", 1},
        {"02-Jan-1970", 86400},
        {"1-Jan-1970 01:00:00 +0100", 0},
        {"31-Dec-1969 23:59:59 +0000", -1},
        {" 3-Jun-2024 12:00:00 -0130", 1717421400},   // the blank of a day of one digit
        {"3-jun-2024 13:30:00 +0000", 1717421400},
        {"1-Jan-1960", -315619200},
        {"1-Jan-2038", 2145916800},
        {"3-Jun-2040", 2222294400},
        {"31-Dec-9999 23:59:59 +0000", 253402300799},
        {"29-Feb-2024", 1709164800},
        {"29-Feb-2023", invalid},
        {"31-Apr-2024", invalid},
        {"0-Jan-2024", invalid},
        {"3-Foo-2024", invalid},
        {"3-Jun-24", invalid},
        {"3-Jun-20245", invalid},
        {"3-Jun-2024x", invalid},
        {"3-Jun-2024 12:00:00", invalid},
        {"3-Jun-2024 24:00:00 +0000", invalid},
        {"3-Jun-2024 12:00:00 +0160", invalid},
        {"", invalid},
    };
    for (const auto& k : internalDates) EXPECT_EQ(ParseInternalDate(k.text), k.seconds) << k.text;
    const struct {
        const char* text;
        std::optional<std::int64_t> day;
    } searchDays[] = {
        {"1-Jan-1970", 0}, {"1-Jan-1960", -3653}, {"1-Jan-2038", 24837}, {"31-Dec-9999", 2932896},
        {"01-Jan-0001", -719162}, {"1-Jan-10000", invalid}, {"1-Jan-2038 00:00:00 +0000", invalid},
        {"32-Jan-2024", invalid},
    };
    for (const auto& k : searchDays) EXPECT_EQ(ParseImapDay(k.text), k.day) << k.text;
    const struct {
        const char* text;
        std::optional<std::int64_t> day;
    } headerDays[] = {
        {"Mon, 3 Jun 2024 10:00:00 +0000", 19877},
        {"3  Jun\t2024 23:59:59 -1200", 19877},   // the day as written, whatever the zone
        {"Mon, 3 Jun 96 10:00 +0000", 9650},       // RFC 2822 4.3: 50 to 99 are 19xx
        {"1 Jan 49", 28855},                        // 00 to 49 are 20xx
        {"1 Jan 110", 14610},                       // three digits count from 1900
        {"1 Jan 1960", -3653},
        {"3 Jun 2024, no weekday", 19877},
        {"Mon 3 Jun 2024", invalid},
        {"Mon, 31 Jun 2024", invalid},
    };
    for (const auto& k : headerDays) EXPECT_EQ(Rfc822Day(k.text), k.day) << k.text;
    EXPECT_EQ(ParseRfc822Date("Mon, 3 Jun 2024 10:00:00 +0000"), ParseInternalDate("03-Jun-2024 10:00:00 +0000"));
    EXPECT_EQ(ParseRfc822Date("3 Jun 2024 10:00:00 +0000"), ParseInternalDate("03-Jun-2024 10:00:00 +0000"));
    EXPECT_EQ(ParseRfc822Date("1 Jan 1960 00:00:00 +0000"), -315619200);
    EXPECT_EQ(ParseRfc822Date("Mon 3 Jun 2024"), invalid);
}

}  // namespace
}  // namespace qn
