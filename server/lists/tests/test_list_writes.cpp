// The writers of the list files: members, mode switches, kill files, and
// the authorisation file of pending confirmations; all on real files.
#include <signal.h>
#include <sys/resource.h>

#include "foundation/codecs.h"
#include "server/lists/group_list.h"
#include "server/lists/tests/list_fixture.h"

namespace qn::list_test {
namespace {

constexpr const char* kHeader = "# list\r\n; Notifications-To = owner@d.com\r\n\r\n";

TEST_F(ListTest, AddRefusesWhatMayNotBeAMemberAndWritesTheDefaultMode) {
    Write("kill.txt", "*@spam.net\n");
    Write("a@d.com.grp", std::string(kHeader) + "*@friends.org\r\nbob@d.com");   // no line end at the end
    Write("dig@d.com.grp", "; DefaultMode = Digest\r\n\r\n");
    Write("ro@d.com.grp", "; DefaultMode = read only\r\n\r\n");
    // Both settings ask for a mark, and ForceDigestUse wins: the new member gets "!" and not "$".
    Write("force@d.com.grp", "; DefaultMode = post only\r\n; ForceDigestUse = Y\r\n\r\n");
    Write("k@d.com.grp", "; KillFile = kill.txt\r\n\r\n");
    ListFiles f(env_);
    // Refused are the server's address, a MAILER-DAEMON, addresses with a space or a line break,
    // the list itself, an address already covered by its own line or a wildcard, a missing list
    // and a sender in the kill file. A line break let through would write a second member line.
    struct Case { const char* list; const char* address; bool added; } cases[] = {
        {"a@d.com", "Quillon@d.com", false},   {"a@d.com", "MAILER-DAEMON@x.org", false},
        {"a@d.com", "two words@d.com", false}, {"a@d.com", "line\r\nbreak@d.com", false},
        {"a@d.com", "a@d.com", false},         {"a@d.com", "bob@d.com", false},
        {"a@d.com", "x@friends.org", false},   {"none@d.com", "new@d.com", false},
        {"k@d.com", "bad@spam.net", false},    {"a@d.com", "new@d.com", true},
        {"dig@d.com", "d1@d.com", true},       {"ro@d.com", "r1@d.com", true},
        {"force@d.com", "f1@d.com", true},
    };
    // The rows work on the same files one after the other, so the comparisons below also show that
    // the refused rows left no trace.
    for (const auto& c : cases) EXPECT_EQ(f.AddListMember(c.list, c.address), c.added) << c.list << " " << c.address;
    EXPECT_EQ(Read("a@d.com.grp"), std::string(kHeader) + "*@friends.org\r\nbob@d.com\r\nnew@d.com\r\n");
    EXPECT_EQ(Read("dig@d.com.grp"), "; DefaultMode = Digest\r\n\r\n!d1@d.com\r\n");
    EXPECT_EQ(Read("ro@d.com.grp"), "; DefaultMode = read only\r\n\r\n^r1@d.com\r\n");
    EXPECT_EQ(Read("force@d.com.grp"), "; DefaultMode = post only\r\n; ForceDigestUse = Y\r\n\r\n!f1@d.com\r\n");
}

TEST_F(ListTest, RemoveReportsWhatReallyHappened) {
    Write("a@d.com.grp", std::string(kHeader) +
                             "!bob@d.com\r\nBOB@D.COM Bob Brown\r\n*@friends.org\r\n# bob@d.com\r\nann@d.com\r\n");
    ListFiles f(env_);
    std::string name;
    // Through the wildcard line only: the line stays, and that is said.
    EXPECT_FALSE(f.RemoveListMember("A@D.COM", "x@friends.org", &name));
    // The list's name is handed back in the file's spelling, even though nothing was removed.
    EXPECT_EQ(name, "a@d.com");
    EXPECT_FALSE(f.RemoveListMember("a@d.com", "owner@d.com"));   // the notification address has no line
    EXPECT_FALSE(f.RemoveListMember("a@d.com", "nobody@d.com"));
    // Every line of the address goes, also one with a name after it.
    EXPECT_TRUE(f.RemoveListMember("a@d.com", "bob@d.com"));
    // Both of Bob's lines are gone, whatever their mark, case or trailing name. The "#" line with
    // his address is a comment and stays.
    EXPECT_EQ(Read("a@d.com.grp"), std::string(kHeader) + "*@friends.org\r\n# bob@d.com\r\nann@d.com\r\n");
    bool ro = false;
    EXPECT_FALSE(f.IsListMember("a@d.com", "bob@d.com", ro));

    Write("b@d.com.grp", "\r\nann@d.com\r\n");
    EXPECT_EQ(f.RemoveMemberFromAllLists("ann@d.com"), 2);
    EXPECT_EQ(f.CountListMembers("b@d.com"), 0);
}

TEST_F(ListTest, ModeSwitches) {
    // One member for each mode, two of them fewer in number with a name after the address, which a
    // switch has to carry along.
    const std::string members = "plain@d.com\r\n!dig@d.com Dig Er\r\n$post@d.com\r\n^ro@d.com\r\n";
    struct Case {
        const char* name;
        bool digest;   // digest switch, else post-only switch
        const char* address;
        bool set;
        bool result;
        // With nullptr no line is looked for; only the result and the member count are checked.
        const char* line;   // the address's line afterwards
    } cases[] = {
        {"set digest", true, "plain@d.com", true, true, "!plain@d.com"},
        {"digest of a digest member", true, "dig@d.com", true, true, "!dig@d.com Dig Er"},
        {"post-only member becomes digest", true, "post@d.com", true, true, "!post@d.com"},
        {"clear digest", true, "DIG@d.com", false, true, "dig@d.com Dig Er"},
        {"clear digest of a normal member", true, "plain@d.com", false, false, "plain@d.com"},
        {"read-only member left alone", true, "ro@d.com", true, false, "^ro@d.com"},
        {"set post-only", false, "dig@d.com", true, true, "$dig@d.com Dig Er"},
        {"clear post-only", false, "post@d.com", false, true, "post@d.com"},
        {"not a member", false, "nobody@d.com", true, false, nullptr},
        {"the list itself", true, "m@d.com", true, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each row, so no row depends on the switch made before it.
        Write("m@d.com.grp", std::string(kHeader) + members);
        ListFiles f(env_);
        EXPECT_EQ(c.digest ? f.SetListMemberDigest("m@d.com", c.address, c.set)
                           : f.SetListMemberPostOnly("m@d.com", c.address, c.set),
                  c.result);
        if (c.line) {
            EXPECT_NE(Read("m@d.com.grp").find(std::string("\r\n") + c.line + "\r\n"), std::string::npos);
        }
        // A switch changes a mark and neither adds nor drops a line, so the count stays 4 in every
        // row.
        EXPECT_EQ(f.CountListMembers("m@d.com"), 4);
    }
}

TEST_F(ListTest, CountAndSubscriptionLimit) {
    // Two members against MaxMembers = 2: the limit is reached, so one more is refused although
    // Subscribe is on.
    Write("full@d.com.grp", "; MaxMembers = 2\r\n; Subscribe = Y\r\n\r\na@d.com\r\nb@d.com\r\n");
    // "Subscribers" is accepted in place of "Subscribe". The empty line after the member is not
    // counted, which leaves 1 of 3.
    Write("open@d.com.grp", "; MaxMembers = 3\r\n; Subscribers = Y\r\n\r\na@d.com\r\n\r\n");
    // Where both spellings are present, the N of Subscribe decides.
    Write("closed@d.com.grp", "; Subscribe = N\r\n; Subscribers = Y\r\n\r\n");
    // There is no empty line, so the address still belongs to the header and the list has 0
    // members.
    Write("noempty@d.com.grp", "; Subscribe = Y\r\na@d.com\r\n");
    ListFiles f(env_);
    EXPECT_FALSE(f.CanSubscribeToList("full@d.com"));
    EXPECT_TRUE(f.CanSubscribeToList("open@d.com"));
    EXPECT_FALSE(f.CanSubscribeToList("closed@d.com"));
    EXPECT_FALSE(f.CanSubscribeToList("missing@d.com"));
    EXPECT_EQ(f.CountListMembers("full@d.com"), 2);
    EXPECT_EQ(f.CountListMembers("open@d.com"), 1);
    EXPECT_EQ(f.CountListMembers("noempty@d.com"), 0);
}

TEST_F(ListTest, KillFileEdits) {
    Write("kill.txt", "# blocked\r\nold@spam.net\r\n");
    Write("k@d.com.grp", "; KillFile = kill.txt\r\n\r\n");
    Write("nokill@d.com.grp", "; KillFile = missing.txt\r\n\r\n");
    ListFiles f(env_);
    EXPECT_TRUE(f.AddToListKillFile("k@d.com", "new@spam.net"));
    EXPECT_FALSE(f.AddToListKillFile("k@d.com", "new@spam.net"));       // already blocked
    // The server's own address may not be blocked.
    EXPECT_FALSE(f.AddToListKillFile("k@d.com", "Quillon@d.com"));
    EXPECT_FALSE(f.AddToListKillFile("nokill@d.com", "x@spam.net"));   // the file must exist
    EXPECT_TRUE(f.IsListSenderBlocked("k@d.com", "new@spam.net"));
    EXPECT_TRUE(f.RemoveFromListKillFile("k@d.com", "old@spam.net"));
    EXPECT_FALSE(f.RemoveFromListKillFile("k@d.com", "old@spam.net"));  // not there any more
    const std::string text = Read("kill.txt");
    // The edits write the file again under a heading of their own, so it no longer begins with "#
    // blocked".
    EXPECT_EQ(text.rfind("# Exception Table\r\n", 0), 0u);
    EXPECT_NE(text.find("\r\nnew@spam.net\r\n"), std::string::npos);
    EXPECT_EQ(text.find("old@spam.net"), std::string::npos);
}

TEST_F(ListTest, PendingConfirmationsAreTakenByTheirWholeTokenAndAge) {
    Write("a@d.com.grp", "\r\n");
    ListFiles f(env_);
    // The returned text is the whole token, and its first word tells subscribing from
    // unsubscribing.
    const std::string sub = f.AddListAuthEntry(true, "a@d.com", "new@x.org");
    const std::string unsub = f.AddListAuthEntry(false, "a@d.com", "old@x.org");
    ASSERT_EQ(sub.rfind("AUTH-SUB ", 0), 0u);
    ASSERT_EQ(unsub.rfind("AUTH-UNSUB ", 0), 0u);
    EXPECT_NE(sub, f.AddListAuthEntry(true, "a@d.com", "new@x.org"));   // every request has its own token
    const std::string file = Read("authlst.dat");
    EXPECT_EQ(file.rfind("# List Authentication Database\r\n", 0), 0u);
    // The stored line is the same token followed by a counter that starts at 3 and that ageing
    // lowers.
    EXPECT_NE(file.find(sub + " [3]\r\n"), std::string::npos);

    // A bare prefix, a cut token or the clear text scrambled without the
    // random part confirm nothing.
    EXPECT_FALSE(f.TakeListAuthEntry("Re: AUTH-SUB ").has_value());
    // Cutting three characters off the end must be enough to make the token unknown.
    EXPECT_FALSE(f.TakeListAuthEntry("Re: " + sub.substr(0, sub.size() - 3)).has_value());
    EXPECT_FALSE(f.TakeListAuthEntry("AUTH-SUB " + ScrambleValue("a@d.com,new@x.org")).has_value());
    // The token is found inside a longer subject, with "Re: " in front and a stray bracket behind.
    auto taken = f.TakeListAuthEntry("Re: " + sub + "]");
    ASSERT_TRUE(taken.has_value());
    EXPECT_TRUE(taken->subscribe);
    EXPECT_EQ(taken->list, "a@d.com");
    EXPECT_EQ(taken->address, "new@x.org");
    EXPECT_FALSE(f.TakeListAuthEntry(sub).has_value());   // once only

    // One ageing takes [2] to [1] and drops the entry that stood at [1]; a line without a counter
    // is dropped as well. The second ageing removes what is left.
    Write("authlst.dat", "AUTH-SUB one [2]\r\nAUTH-SUB two [1]\r\nno brackets\r\n");
    EXPECT_TRUE(f.AgeListAuthEntries());
    EXPECT_NE(Read("authlst.dat").find("\r\nAUTH-SUB one [1]\r\n"), std::string::npos);
    EXPECT_EQ(Read("authlst.dat").find("two"), std::string::npos);
    EXPECT_EQ(Read("authlst.dat").find("no brackets"), std::string::npos);
    EXPECT_TRUE(f.AgeListAuthEntries());
    EXPECT_EQ(Read("authlst.dat").find("AUTH-SUB"), std::string::npos);
}

// A write that fails (here: the file-size limit) leaves the old file whole and answers false.
TEST_F(ListTest, FailedRewriteKeepsTheOldFile) {
    std::string members;
    // Forty lines of at least 15 bytes make more than 600 bytes, far over the 64 allowed below, so
    // a full rewrite cannot succeed.
    for (int i = 0; i < 40; ++i) members += "member" + std::to_string(i) + "@d.com\r\n";
    const std::string original = std::string(kHeader) + members;
    Write("big@d.com.grp", original);
    ListFiles f(env_);
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit is lowered, since a process may raise that again up to its hard limit.
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the test
    // program.
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The answers are kept and checked only after the limit is restored, because it holds for the
    // whole process, including any file the test output goes to.
    const bool added = f.AddListMember("big@d.com", "late@d.com");
    const bool switched = f.SetListMemberDigest("big@d.com", "member3@d.com", true);
    const bool removed = f.RemoveListMember("big@d.com", "member1@d.com");
    ::setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_FALSE(added);
    EXPECT_FALSE(switched);
    EXPECT_FALSE(removed);
    EXPECT_EQ(Read("big@d.com.grp"), original);
    // The same call succeeds once the limit is gone, so the failed attempts left nothing behind
    // that blocks a later write.
    EXPECT_TRUE(f.AddListMember("big@d.com", "late@d.com"));
}

TEST_F(ListTest, DirectoryCreatesRenamesAndDeletesLists) {
    Write("Team@d.com.grp", "\r\nbob@d.com\r\n");
    ListFiles f(env_);
    TGroupList lists(f);
    lists.LoadLists();
    EXPECT_TRUE(lists.CreateList("new@d.com", "; Private = Y\r\n\r\n"));
    EXPECT_FALSE(lists.CreateList("new@d.com", ""));           // exists
    // A name that leads out of the directory is refused.
    EXPECT_FALSE(lists.CreateList("../evil@d.com", ""));
    EXPECT_GE(lists.FindList("NEW@d.com"), 0);
    EXPECT_TRUE(lists.RenameList("team@d.com", "crew@d.com"));
    EXPECT_LT(lists.FindList("team@d.com"), 0);
    EXPECT_EQ(Read("crew@d.com.grp"), "\r\nbob@d.com\r\n");
    // The file was written as "Team" and renamed through "team"; the old spelling must be gone
    // too.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "Team@d.com.grp"));
    EXPECT_FALSE(lists.RenameList("crew@d.com", "new@d.com"));   // would overwrite another list
    EXPECT_TRUE(lists.DeleteList("CREW@D.COM"));
    EXPECT_LT(lists.FindList("crew@d.com"), 0);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "crew@d.com.grp"));
    EXPECT_EQ(lists.Count(), 1);
}

}  // namespace
}  // namespace qn::list_test
