// What a supervisor's files reach: passwords withheld and given back, the
// web administrator's record kept, and mail directories however spelled.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "server/config/config_reach.h"

namespace {

namespace fs = std::filesystem;

std::string Field(std::string value, std::size_t width) {
    value.resize(width, ' ');
    return value;
}

// Builds one fixed-width account line: 45 + 30 + 30 + 90 + 20 + 10 + 4 + 6 = 235 characters, and
// CR LF makes 237, which is where the tests cut the stored list. Field() cuts what is too long, so
// a test directory has to fit its 90 columns.
std::string Record(const std::string& mailbox, const std::string& dir, const std::string& password = "c2NyYW1ibGVk") {
    return Field("d.test", 45) + Field(mailbox, 30) + Field("Full Name", 30) + Field(dir, 90) + Field(password, 20) +
           Field("YNNYNNNNNN", 10) + "0000" + "000000" + "\r\n";
}

// Gives each test a scratch mail root holding alice and bob, with alice passed to Check() as the
// protected web administrator. Her record comes first in stored_, so characters 0 to 236 are hers
// and bob's start at 237.
class ConfigReachTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qn_reach_XXXXXX";
        base_ = std::string(::mkdtemp(tmpl)) + "/";
        root_ = base_ + "USERS/";
        alice_ = root_ + "d.test/alice/";
        bob_ = root_ + "d.test/bob/";
        fs::create_directories(alice_);
        fs::create_directories(bob_);
        fs::create_directories(base_ + "outside");
        // One link leads out of the mail root and the other to alice's directory, so a check that
        // compared path text alone could accept both.
        fs::create_directory_symlink(base_ + "outside", root_ + "shared");
        fs::create_directory_symlink(alice_, root_ + "alicelink");
        stored_ = Record("alice", alice_, "YWxpY2U=") + Record("bob", bob_, "Ym9i");
    }
    void TearDown() override { fs::remove_all(base_); }

    qn::UserListCheck Check(const std::string& uploaded) {
        return qn::CheckSupervisorUserList(uploaded, stored_, {"alice@d.test"}, root_);
    }

    std::string base_, root_, alice_, bob_, stored_;
};

TEST_F(ConfigReachTest, DownloadWithholdsEveryPasswordAndTheUploadGivesThemBack) {
    const std::string sent = qn::WithholdUserListPasswords(stored_);
    // The marker has to leave the password field at its width, or the fields and records after it
    // would shift.
    ASSERT_EQ(sent.size(), stored_.size());
    EXPECT_EQ(sent.find("YWxpY2U="), std::string::npos);
    EXPECT_EQ(sent.find("Ym9i"), std::string::npos);
    qn::UserListCheck back = Check(sent);
    EXPECT_EQ(back.refusal, "");
    EXPECT_EQ(back.text, stored_);
    // Nothing of alice's was altered, so she is not reported as kept.
    EXPECT_TRUE(back.kept.empty());

    // A password the supervisor types is taken; a marker with nothing stored is not.
    const std::string bobNew = Record("bob", bob_, "bmV3");
    EXPECT_EQ(Check(sent.substr(0, 237) + bobNew).text, stored_.substr(0, 237) + bobNew);
    EXPECT_NE(Check(sent + qn::WithholdUserListPasswords(Record("eve", root_ + "d.test/eve/"))).refusal, "");
}

TEST_F(ConfigReachTest, TheWebAdministratorsRecordStaysWhateverTheUploadSays) {
    const std::string bob = stored_.substr(237);
    const std::string cases[] = {
        bob,                                                      // left out
        Record("alice", alice_, "bWluZQ==") + bob,                // her password
        Record("alice", root_ + "d.test/alice2/", "YWxpY2U=") + bob,   // her directory
        Record("alicia", alice_, "YWxpY2U=") + bob,               // renamed: alicia would share her directory
    };
    for (const std::string& uploaded : cases) {
        qn::UserListCheck c = Check(uploaded);
        // An upload may be refused or have her record restored, and either protects it. When it is
        // restored, her whole stored line must be in the text and her address in kept.
        if (!c.refusal.empty()) continue;   // refused whole: nothing written
        EXPECT_NE(c.text.find(stored_.substr(0, 237)), std::string::npos) << uploaded;
        EXPECT_EQ(c.kept, std::vector<std::string>{"alice@d.test"}) << uploaded;
    }
    // The loop would also accept a restored record here, so this pins the last case to a refusal.
    EXPECT_NE(Check(cases[3]).refusal, "") << "a renamed record in her directory";
}

TEST_F(ConfigReachTest, MailDirectoriesHoweverSpelled) {
    struct Case {
        const char* what;
        std::string dir;
        bool taken;
    };
    const Case cases[] = {
        {"alice's", alice_, false},
        {"no trailing slash", alice_.substr(0, alice_.size() - 1), false},
        {"doubled slash", root_ + "/d.test//alice/", false},
        {"dot parts", root_ + "./d.test/./alice", false},
        {"another case", root_ + "D.TEST/Alice/", false},
        {"inside hers", alice_ + "sub/", false},
        {"around hers", root_ + "d.test/", false},
        {"the root", root_, false},
        {"a parent part", alice_ + "../carol/", false},
        {"relative", "USERS/d.test/carol/", false},
        {"outside the root", base_ + "elsewhere/", false},
        {"a link out of the root", root_ + "shared/carol/", false},
        {"a link to hers", root_ + "alicelink/", false},
        {"below a link to hers", root_ + "alicelink/x/", false},
        {"bob's", bob_, false},
        {"its own", root_ + "d.test/carol/", true},
        {"its own, not made yet, two levels", root_ + "other.test/carol/", true},
    };
    for (const Case& c : cases) {
        // The stored records go along unchanged, so carol's directory is the only thing a refusal
        // can rest on. Overlap counts both ways: d.test/alice/sub/ lies inside alice's directory
        // and d.test/ lies around it, and both are refused. The two accepted directories do not
        // exist on disk, so a missing directory is no ground for refusal.
        qn::UserListCheck r = Check(stored_ + Record("carol", c.dir));
        EXPECT_EQ(r.refusal.empty(), c.taken) << c.what << ": " << r.refusal;
    }
}

TEST_F(ConfigReachTest, RoundfetchPasswordsWithheldAndKept) {
    const std::string stored =
        "# Roundfetch Settings\r\n"
        "bob@d.test, pop.far.test, bobremote, Ym9icmVtb3Rl, Yes, No\r\n"
        "alice, pop.far.test, aliceremote, YWxpY2VyZW1vdGU=, Yes, No\r\n";
    const std::string sent = qn::WithholdRoundfetchPasswords(stored);
    EXPECT_EQ(sent.find("Ym9icmVtb3Rl"), std::string::npos);
    EXPECT_EQ(sent.find("YWxpY2VyZW1vdGU="), std::string::npos);
    EXPECT_EQ(sent.rfind("# Roundfetch Settings\r\n", 0), 0u);
    qn::RoundfetchCheck back = qn::CheckSupervisorRoundfetch(sent, stored, {"alice@d.test"}, "d.test");
    EXPECT_EQ(back.refusal, "");
    EXPECT_EQ(back.text, stored);
    // Her entries stay as stored; the upload's own for her go.
    back = qn::CheckSupervisorRoundfetch("ALICE@d.test, evil.test, x, y, Yes, Yes\r\n", stored, {"alice@d.test"},
                                         "d.test");
    // ALICE matches the protected address without regard to case, so the uploaded line is dropped
    // and her stored one takes its place. Bob's entry and the comment line were not in the upload,
    // so the result lacks them.
    EXPECT_EQ(back.text, "alice, pop.far.test, aliceremote, YWxpY2VyZW1vdGU=, Yes, No\r\n");
    // A marker for a remote mailbox with no stored password is refused.
    EXPECT_NE(qn::CheckSupervisorRoundfetch("bob@d.test, other.test, bobremote, \\\\withheld, Yes, No\r\n", stored,
                                            {}, "d.test")
                  .refusal,
              "");
}

}  // namespace
