/*
 * Exercises the IP screen: the check of a client address against rule lists, the page's validation
 * and replacement steps, and the save. The fixture gives each test a new temporary directory, and
 * path_ names a rules file there that does not exist until a test writes it. The check takes a
 * local address, which picks the section, and a remote address, which is matched against the
 * patterns. The save test reads its result back through the loaders, the raw INI lookup and the
 * check itself.
 */
#include "server/policy/ip_screen.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/setup.h"
#include "platform/ini.h"

namespace {

namespace fs = std::filesystem;

class IpScreen : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to
        // a literal.
        char tmpl[] = "/tmp/qn-ipscreen-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/ipscreen.dat";
    }
    void TearDown() override { fs::remove_all(dir_); }
    // The temporary stream closes at the end of the statement, so the text is in the file before a
    // check opens it.
    void Write(const std::string& body) { std::ofstream(path_, std::ios::binary) << body; }

    std::string dir_, path_;
};

const char kRules[] =
    "[10.0.0.1]\r\n"
    "IPScreen0=10.0.0.*,Prevent\r\n"
    "IPScreenDefault=Prevent\r\n"
    "[All IPs]\r\n"
    "IPScreen0=10.0.0.5,Allow\r\n"
    "IPScreen1=192.168.*.* , Allow\r\n"
    "[10.0.0.2]\r\n"
    "IPScreen0=172.16.*.*,allow\r\n"
    "IPScreen2=8.8.8.8,Prevent\r\n"
    "[10.0.0.3]\r\n"
    "IPScreen0=1.2.3.?,Deny\r\n"
    "IPScreenDefault=prevent\r\n";

TEST_F(IpScreen, LocalRulesThenAllIpsThenDefault) {
    Write(kRules);
    struct Case { const char* local; const char* remote; bool allowed; const char* why; };
    const Case cases[] = {
        {"10.0.0.1", "10.0.0.5", false, "local rule comes before the All IPs rule"},
        {"10.0.0.1", "192.168.1.1", true, "All IPs rule, trimmed around the comma"},
        {"10.0.0.1", "172.16.0.1", false, "no rule: local default Prevent"},
        {"10.0.0.2", "172.16.3.3", true, "lower-case action allows"},
        {"10.0.0.2", "8.8.8.8", true, "key after a gap is hidden; default Allow"},
        {"10.0.0.3", "1.2.3.9", false, "an action not beginning with A refuses"},
        {"10.0.0.3", "1.2.3.10", false, "'?' is one character; lower-case default prevent"},
        {"10.9.9.9", "10.0.0.5", true, "address without a section still gets All IPs"},
        {"10.9.9.9", "1.1.1.1", true, "no section and no rule: allowed"},
    };
    for (const Case& c : cases) EXPECT_EQ(qn::CheckIpScreen(path_, c.local, c.remote), c.allowed) << c.why;
}

TEST_F(IpScreen, MissingFileAllowsEverything) {
    EXPECT_TRUE(qn::CheckIpScreen(path_, "10.0.0.1", "10.0.0.5"));
}

TEST_F(IpScreen, FileIsFoundWhateverTheCaseOfItsName) {
    std::ofstream(dir_ + "/IPSCREEN.DAT", std::ios::binary) << kRules;
    const qn::Setup setup(dir_, "Quillon test", qn::SetupHooks{}, qn::Setup::Start::AccessOnly);
    // A refusal proves that the file was found, since a missing file allows every address.
    EXPECT_FALSE(qn::CheckIpScreen(qn::IpScreenPath(setup), "10.0.0.1", "10.0.0.5"));
}

TEST_F(IpScreen, PageValidationAndReplacement) {
    EXPECT_EQ(qn::ValidateIpPattern(""), qn::kMsgIpEmpty);
    EXPECT_EQ(qn::ValidateIpPattern("192.168.1"), qn::kMsgIpNotDotted);
    EXPECT_EQ(qn::ValidateIpPattern("1.2.3.4.5"), qn::kMsgIpNotDotted);
    // Four dotted parts are enough to pass; the parts themselves need not be numbers.
    EXPECT_EQ(qn::ValidateIpPattern("abc.*.x.?"), 0);

    std::vector<qn::IpScreenRule> rules{{"10.0.0.*", true}, {"10.1.*.*", false}};
    // The old rule of the same pattern is removed and the new one goes last, so 10.0.0.* moves
    // from index 0 to index 1 and its action turns to Prevent.
    qn::AddIpScreenRule(rules, {"10.0.0.*", false});
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].pattern, "10.1.*.*");
    EXPECT_EQ(qn::IpScreenValue(rules[1]), "10.0.0.*,Prevent");

    EXPECT_EQ(qn::IpScreenLocalList({"10.0.0.1", "10.0.0.2", "10.0.0.1"}),
              (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "All IPs"}));
}

TEST_F(IpScreen, SaveRewritesRulesFromZeroAndOnlyTheSelectedDefault) {
    Write(kRules);
    const std::vector<std::string> all{"10.0.0.1", "10.0.0.2", "10.0.0.3", "All IPs"};
    std::vector<qn::IpScreenNode> nodes{
        {"10.0.0.1", {{"10.0.0.9", true}}},
        {"All IPs", {{"1.1.1.*", false}, {"2.2.2.2", true}}},
        {"10.0.0.2", {}},
    };
    ASSERT_TRUE(qn::SaveIpScreenEntries(path_, all, nodes, "10.0.0.2", false));

    auto local1 = qn::LoadIpScreenRules(path_, "10.0.0.1");
    ASSERT_EQ(local1.size(), 1u);
    EXPECT_EQ(local1[0].pattern, "10.0.0.9");
    EXPECT_EQ(qn::LoadIpScreenRules(path_, "All IPs").size(), 2u);
    EXPECT_FALSE(plat::IniFind(path_, "All IPs", "IPScreen2"));
    EXPECT_TRUE(qn::LoadIpScreenRules(path_, "10.0.0.2").empty());
    EXPECT_TRUE(qn::LoadIpScreenRules(path_, "10.0.0.3").empty());  // cleared, no node written
    EXPECT_FALSE(qn::ReadIpScreenDefault(path_, "10.0.0.2"));
    EXPECT_FALSE(qn::ReadIpScreenDefault(path_, "10.0.0.1"));  // untouched: still Prevent

    ASSERT_TRUE(qn::SaveIpScreenEntries(path_, all, nodes, "All IPs", true));
    EXPECT_FALSE(plat::IniFind(path_, "All IPs", "IPScreenDefault"));
    EXPECT_TRUE(qn::CheckIpScreen(path_, "10.0.0.1", "10.0.0.9"));
    EXPECT_FALSE(qn::CheckIpScreen(path_, "10.0.0.2", "1.1.1.7"));
}

}  // namespace
