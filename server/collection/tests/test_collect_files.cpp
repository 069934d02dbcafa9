// The collection's data files as written by hand: the Roundfetch file, the
// routing rules, the stores of collected ids and the commit journal with its
// completion after a crash.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "foundation/codecs.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "server/collection/collection_store.h"
#include "server/collection/roundfetch_list.h"
#include "server/collection/sweepbox_settings.h"

namespace qn {
namespace {

// Gives each test its own empty directory, so no test sees another's files. dir_ ends with '/',
// which lets the tests build paths by plain concatenation.
class ScratchDir : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/qn-collect-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = std::string(tmpl) + "/";
    }
    void TearDown() override {
        // The error_code form does not throw on a failed removal, so cleaning up cannot break a
        // test that has otherwise finished.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // name is relative to dir_, and missing parent directories are made, so "USERS/bob/x" needs no
    // preparation.
    void Write(const std::string& name, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(dir_ + name).parent_path());
        // Binary mode keeps the "\r\n" line ends as given. The temporary stream closes at the end
        // of the statement, so the text is on disk before the code under test opens the file.
        std::ofstream(dir_ + name, std::ios::binary) << text;
    }
    // Takes a full path, unlike Write. A file that cannot be opened reads as an empty string.
    std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string dir_;
};

using RoundfetchFile = ScratchDir;

TEST_F(RoundfetchFile, ReadsEntriesPrunesAndParses) {
    const std::string pw = ScrambleValue("pop-secret");
    Write("roundfetch.dat", "# Roundfetch Settings\r\n#\r\n\r\n"
                            "alice@d.test, pop.far.test, alice99, " + pw + ", Yes, yes\r\n"
                            "bob, pop.far.test, bobby, " + pw + ", No, Yes\r\n"
                            "carol, other.test, caro, " + pw + ", y, No\r\n"
                            "dave@else.test, x.test, d, " + pw + ", Yes, Yes\r\n" +
                            std::string(600, 'z') + "\r\n");
    RoundfetchPacket packet(dir_ + "roundfetch.dat");
    // The two '#' lines and the blank line are not entries. The line of 600 letters is still
    // counted here, but cut to the line limit; only the pruning below removes it.
    ASSERT_EQ(packet.Entries().size(), 5u);
    EXPECT_EQ(packet.Entries()[4].size(), kRoundfetchLineMax);

    // bob is listed as collecting, so his removal can come only from the "No" in his entry; dave's
    // entry is switched on, so his can come only from this set.
    std::set<std::string> collecting = {"alice@d.test", "bob@d.test", "carol@d.test"};
    std::vector<std::string> list = packet.Entries();
    PruneRoundfetchList(list, "d.test", [&](const std::string& a) { return collecting.count(a) > 0; });
    // bob's entry is switched off, dave's account does not collect, the long line is no entry.
    ASSERT_EQ(list.size(), 2u);

    const RoundfetchEntry a = ParseRoundfetchEntry(list[0], "d.test");
    EXPECT_EQ(a.address, "alice@d.test");
    EXPECT_EQ(a.host, "pop.far.test");
    EXPECT_EQ(a.logon, "alice99");
    EXPECT_EQ(a.password, "pop-secret");
    EXPECT_TRUE(a.enabled);
    EXPECT_TRUE(a.removeMail);   // "yes" in small letters removes too
    // "carol" has no domain and gets the one passed in. Her entry also shows that "y" is enough to
    // switch an entry on.
    const RoundfetchEntry c = ParseRoundfetchEntry(list[1], "d.test");
    EXPECT_EQ(c.address, "carol@d.test");
    EXPECT_FALSE(c.removeMail);
}

TEST_F(RoundfetchFile, AnEntryWithoutHostParsesToAnEmptyHost) {
    // The text after the blank in "alice extra" is dropped, and the empty field between the two
    // commas stays a field of its own, so "bx" does not move up into the host's place.
    const RoundfetchEntry e = ParseRoundfetchEntry("alice extra,, bx, , Yes, Yes", "d.test");
    EXPECT_EQ(e.address, "alice@d.test");
    EXPECT_TRUE(e.host.empty());
}

// What the account editor writes is what the collection reads back.
TEST_F(RoundfetchFile, AnAccountsEntriesAreReplacedAfterTheOthers) {
    const std::string pw = ScrambleValue("pw");
    const std::vector<std::string> entries = {"zed@d.test, h0, u0, " + pw + ", Yes, Yes",
                                              "ALICE@d.test, old.test, o, " + pw + ", Yes, No",
                                              "alice@d.test.other, h1, u1, " + pw + ", Yes, Yes",
                                              "al@d.test, h2, u2, " + pw + ", Yes, Yes"};
    const std::string line = RoundfetchLine("alicia@d.test", "pop.test", "al", pw, "Yes", "No");
    EXPECT_EQ(line, "alicia@d.test, pop.test, al, " + pw + ", Yes, No");
    // Both the old and the new address are named for removal, as when an account is renamed. The
    // four entries lose one and gain the new line at the end, which gives four again.
    Write("roundfetch.dat", RoundfetchFileText(entries, {"alice@d.test", "alicia@d.test"}, {line}));
    const std::string text = Read(dir_ + "roundfetch.dat");
    EXPECT_EQ(text.rfind("# Roundfetch Settings\r\n#\r\n", 0), 0u);
    RoundfetchPacket packet(dir_ + "roundfetch.dat");
    ASSERT_EQ(packet.Entries().size(), 4u);
    EXPECT_EQ(packet.Entries()[0], entries[0]);
    EXPECT_EQ(packet.Entries()[1], entries[2]);   // another address that only begins alike stays
    EXPECT_EQ(packet.Entries()[2], entries[3]);
    EXPECT_EQ(packet.Entries()[3], line);
    const RoundfetchEntry e = ParseRoundfetchEntry(packet.Entries()[3], "d.test");
    // RoundfetchLine wrote the scrambled text as it was given; the parser turns it back into the
    // plain password.
    EXPECT_EQ(e.password, "pw");
    EXPECT_FALSE(e.removeMail);
}

TEST(SweepboxRoutes, FirstDecidingRuleWins) {
    const std::vector<std::string> rules = {
        "[0] (RT=2) if address <contains> \"SALES\" then don't deliver message to that address.",
        "[1] (RT=1) if address <is equal to> \"sales@d.test\" then send message to {ann@d.test, bob@d.test}.",
        "[2] (RT=3) if address <is equal to> \"x@d.test\" then send message to {nobody@d.test}.",
        "[3] (RT=1) if address <is equal to> \"x@d.test\" then send message to {  joe@d.test  }.",
        "[4] (RT=2) if address <is not equal to> \"KEEP@D.TEST\" then don't deliver message to that address.",
        "[5] (RT=1) if address <contains> \"a>b\" then send message to {never@d.test}.",
    };
    struct Case {
        const char* address;
        int result;
        int rule;
        const char* target;
    } cases[] = {
        {"Sales@D.Test", kRouteRemove, 0, ""},
        {"x@d.test", kRouteRedirect, 3, "joe@d.test"},   // the action-3 rule is passed over
        {"keep@d.test", kRouteNone, -1, "unchanged"},     // case is ignored
        {"other@d.test", kRouteRemove, 4, ""},
        {"a>b@d.test", kRouteRemove, 4, ""},             // a '>' in the value: rule 5 never matches
    };
    for (const Case& c : cases) {
        // Neither start value is one the function writes, so the test can tell a target left alone
        // from one emptied, and sees that the rule index is set to -1 even when no rule decides.
        std::string target = "unchanged";
        int rule = 99;
        EXPECT_EQ(MatchSweepboxRoute(rules, c.address, target, kRouteTargetCapacity, rule), c.result) << c.address;
        EXPECT_EQ(rule, c.rule) << c.address;
        EXPECT_EQ(target, c.target) << c.address;
    }
}

TEST(SweepboxRoutes, RedirectTargetsAndLongLines) {
    std::string target;
    int rule = -1;
    const std::vector<std::string> two = {
        "[0] (RT=1) if address <is equal to> \"team@d.test\" then send message to {ann@d.test, bob@d.test}."};
    EXPECT_EQ(MatchSweepboxRoute(two, "team@d.test", target, kRouteTargetCapacity, rule), kRouteRedirect);
    EXPECT_EQ(target, "ann@d.test, bob@d.test");
    // Only 255 characters of a line count: a cut-off list runs to the end of what was read.
    std::string longLine = "[0] (RT=1) if address <contains> \"\" then send message to {";
    while (longLine.size() < 300) longLine += "someone@d.test, ";
    // The closing brace lies past character 255 and is never read. The text up to '{' takes 58
    // characters, so 197 remain for the list: twelve full repeats of 16 characters and "someo".
    longLine += "}.";
    // The quoted value is empty, so "contains" holds for any address.
    EXPECT_EQ(MatchSweepboxRoute({longLine}, "any@d.test", target, kRouteTargetCapacity, rule), kRouteRedirect);
    EXPECT_EQ(target.rfind("someone@d.test, ", 0), 0u) << target;
    EXPECT_LT(target.size(), kRouteRuleReadSize);
}

using CollectionStore = ScratchDir;

TEST_F(CollectionStore, BothStoreFormsKeepTheIds) {
    // An empty section name selects a plain file of ids; a section name puts them into that
    // section of an INI file.
    const UidlStoreRef file{dir_ + "uidl.dat", ""};
    const UidlStoreRef section{dir_ + "HIWATER.MRK", "pop.test.bob-Roundfetch-UIDL"};
    // A foreign section is there first, to show below that saving ids leaves the rest of the file
    // as it was.
    Write("HIWATER.MRK", "[Highest]\r\nCount=41\r\n");
    for (const UidlStoreRef& ref : {file, section}) {
        EXPECT_TRUE(SaveUidlStore(ref, {"a1", "b2"}));
        EXPECT_TRUE(RecordUidl(ref, "c3"));
        // "a1" is already stored, so recording it again must not add a second copy.
        EXPECT_TRUE(RecordUidl(ref, "a1"));
        EXPECT_EQ(LoadUidlStore(ref).Strings(), (std::vector<std::string>{"a1", "b2", "c3"}));
    }
    EXPECT_EQ(plat::IniGetString(dir_ + "HIWATER.MRK", "Highest", "Count", ""), "41");
    EXPECT_NE(Read(dir_ + "uidl.dat").find("\r\na1\r\nb2\r\nc3\r\n"), std::string::npos);
}

TEST_F(CollectionStore, CommitMovesEveryCopyAndLeavesItsJournal) {
    // Each copy waits beside its final place, under the final name with a leading dot and a
    // temporary ending.
    Write("LOCALQ/.qn50000000001.msg.tmpAAAAAA", "one");
    Write("USERS/bob/.qn50000000002.msg.tmpBBBBBB", "two");
    CollectionJournal j{{dir_ + "uidl.dat", ""}, "id-1",
                        {{dir_ + "LOCALQ/.qn50000000001.msg.tmpAAAAAA", dir_ + "LOCALQ/qn50000000001.msg"},
                         {dir_ + "USERS/bob/.qn50000000002.msg.tmpBBBBBB", dir_ + "USERS/bob/qn50000000002.msg"}}};
    const std::string journal = dir_ + "SMTPIN/qn50000000007.col";
    // No Write has made this directory, and the journal is to be placed in it.
    std::filesystem::create_directories(dir_ + "SMTPIN");
    EXPECT_EQ(CommitCollected(journal, j), CommitResult::kDone);
    EXPECT_EQ(Read(dir_ + "LOCALQ/qn50000000001.msg"), "one");
    EXPECT_EQ(Read(dir_ + "USERS/bob/qn50000000002.msg"), "two");
    // The journal is still there after a complete commit, and reads back with the id and both
    // moves.
    auto back = ParseJournal(Read(journal));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->uidl, "id-1");
    EXPECT_EQ(back->files.size(), 2u);
    EXPECT_EQ(JournalPathFor(dir_ + "SMTPIN/qn50000000007.tmp"), journal);
}

TEST_F(CollectionStore, ACommitWithAMissingCopyLeavesNothing) {
    Write("LOCALQ/.a.tmpX", "one");
    CollectionJournal j{{dir_ + "uidl.dat", ""}, "id", {{dir_ + "LOCALQ/.a.tmpX", dir_ + "LOCALQ/a.msg"},
                                                       {dir_ + "LOCALQ/.gone.tmpY", dir_ + "LOCALQ/b.msg"}}};
    // The second copy does not exist, so the whole commit fails: no journal stays, and the first
    // copy is removed instead of being delivered alone.
    EXPECT_EQ(CommitCollected(dir_ + "j.col", j), CommitResult::kFailed);
    EXPECT_FALSE(plat::FileExistsAt(dir_ + "j.col"));
    EXPECT_FALSE(plat::FileExistsAt(dir_ + "LOCALQ/.a.tmpX"));
    EXPECT_FALSE(plat::FileExistsAt(dir_ + "LOCALQ/a.msg"));
}

// A stop between the journal and the moves: the start-up moves what is left
// (a name taken meanwhile gets a fresh one), stores the id and drops the journal.
TEST_F(CollectionStore, StartUpCompletesAnInterruptedCommit) {
    std::filesystem::create_directories(dir_ + "SMTPIN");
    // The three files stand for three states: the first has its final name and no temporary copy,
    // the second has only the temporary copy, and the third's final name is held by another
    // message while its own copy still waits.
    Write("LOCALQ/qn50000000001.msg", "already moved");
    Write("LOCALQ/.qn50000000002.msg.tmpB", "not yet moved");
    Write("LOCALQ/qn50000000003.msg", "someone else's");
    Write("LOCALQ/.qn50000000003.msg.tmpC", "ours");
    CollectionJournal j{{dir_ + "HIWATER.MRK", "h.u-Roundfetch-UIDL"}, "uid-7",
                        {{dir_ + "LOCALQ/.qn50000000001.msg.tmpA", dir_ + "LOCALQ/qn50000000001.msg"},
                         {dir_ + "LOCALQ/.qn50000000002.msg.tmpB", dir_ + "LOCALQ/qn50000000002.msg"},
                         {dir_ + "LOCALQ/.qn50000000003.msg.tmpC", dir_ + "LOCALQ/qn50000000003.msg"}}};
    Write("SMTPIN/qn50000000009.col", JournalText(j));
    std::vector<std::string> log;
    // The result counts the journals completed, here one, not the files moved.
    EXPECT_EQ(RecoverCollected(dir_ + "SMTPIN", [&](std::string_view l) { log.emplace_back(l); }), 1);
    EXPECT_FALSE(plat::FileExistsAt(dir_ + "SMTPIN/qn50000000009.col"));
    EXPECT_EQ(Read(dir_ + "LOCALQ/qn50000000002.msg"), "not yet moved");
    EXPECT_EQ(Read(dir_ + "LOCALQ/qn50000000003.msg"), "someone else's");
    // The fresh name given to the third message is not known here, so it is looked for by content.
    // It must exist exactly once, and no temporary name may remain.
    int ours = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_ + "LOCALQ")) {
        const std::string name = e.path().filename().string();
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
        if (Read(e.path().string()) == "ours") ++ours;
    }
    EXPECT_EQ(ours, 1);
    EXPECT_TRUE(LoadUidlStore(j.store).Contains("uid-7"));
}

}  // namespace
}  // namespace qn
