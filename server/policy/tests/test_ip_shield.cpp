/*
 * Exercises the IP shield, which ties a sender's domain to the client addresses that may use it.
 * The IpShieldCheck tests call the check and the parsers directly on a fixture file, a missing
 * path or literal text. The IpShieldSave tests fill a packet, save it, and load it again: the
 * entries go to the shield file, the switches to the main INI file. The check is given just the
 * path, and a saved change shows in its next answer.
 */
#include "server/policy/ip_shield.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "foundation/setup.h"
#include "platform/ini.h"

namespace {

namespace fs = std::filesystem;

// The build has to define QN_SOURCE_DIR as a string; the path to the fixture data is formed from
// it.
const std::string kFixture = std::string(QN_SOURCE_DIR) + "/server/policy/tests/data/ipshield.dat";

TEST(IpShieldCheck, ShieldedDomainsNeedAMatchingAddress) {
    struct Case { const char* sender; const char* remote; bool allowed; const char* why; };
    const Case cases[] = {
        {"joe@shielded.test", "10.1.1.77", true, "first pattern, '*' last part"},
        {"joe@SHIELDED.test", "172.16.9.5", true, "second pattern, domain compared without case"},
        {"joe@shielded.test", "10.1.2.1", false, "no pattern matches"},
        {"joe@other.test", "10.1.2.1", true, "domain without entries is not shielded"},
        {"shielded.test", "10.1.1.5", true, "sender without '@' is compared whole"},
        {"shielded.test", "10.9.9.9", false, "sender without '@' is compared whole"},
        {"a@partial.test", "10.1.2.3", false, "a part such as 1* is no wildcard"},
        {"a@partial.test", "10.1*.2.3", true, "...it only matches itself"},
        {"a@nocomma.test", "10.1.1.1", false, "an entry without ',' shields against every address"},
        {"", "127.0.0.1", true, "the null sender matches an entry with an empty domain"},
        {"", "127.0.0.2", false, "the null sender matches an entry with an empty domain"},
        {"a@example.com", "192.168.0.1", true, "comment lines are no entries"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qn::CheckIpShield(kFixture, c.sender, c.remote), c.allowed) << c.why << ": " << c.sender;
}

TEST(IpShieldCheck, MissingFileShieldsNothing) {
    EXPECT_TRUE(qn::CheckIpShield("/nonexistent/ipshield.dat", "joe@shielded.test", "1.2.3.4"));
}

TEST(IpShieldCheck, LineSplitUsesLastCommaForDomainAndFirstForPattern) {
    qn::IpShieldEntry e = qn::ParseIpShieldLine(" a.test , 1.2.3.4 , x ");
    EXPECT_EQ(e.domain, "a.test , 1.2.3.4");
    EXPECT_EQ(e.pattern, "1.2.3.4 , x");
    // An over-long line is cut, not split into a second entry.
    std::string longLine = "d.test, " + std::string(400, '9') + "\n";
    // If the rest of the 408 characters were read as a further line, the count would be 2.
    EXPECT_EQ(qn::ParseIpShieldFile(longLine).size(), 1u);
}

class IpShieldSave : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qn-ipshield-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = std::string(tmpl) + "/";
        // Setup has to exist before the two paths below, which are both taken from it.
        setup_ = std::make_unique<qn::Setup>(dir_, "Quillon test", qn::SetupHooks{}, qn::Setup::Start::AccessOnly);
        path_ = qn::IpShieldPath(*setup_);
        ini_ = setup_->MainIniPath();
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string Slurp() {
        // Binary mode keeps CR and LF as they are stored, which the line-end test depends on.
        std::ifstream in(path_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string dir_, path_, ini_;
    std::unique_ptr<qn::Setup> setup_;
};

TEST_F(IpShieldSave, RoundTripWithHeaderAndSettings) {
    qn::IpShieldPacket p;
    EXPECT_TRUE(qn::AddIpShieldEntry(p, "a.test", "10.0.0.*"));
    // Only the same pair of domain and pattern is a duplicate; further down, b.test takes the
    // pattern that a.test already has.
    EXPECT_FALSE(qn::AddIpShieldEntry(p, "a.test", "10.0.0.*"));
    EXPECT_TRUE(qn::AddIpShieldEntry(p, "b.test", "10.0.1.*"));
    p.validateSender = true;
    p.forcePopCheck = true;
    p.popCheckInterval = "15";
    ASSERT_TRUE(qn::SaveIpShield(path_, *setup_, p));

    const std::string text = Slurp();
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(text.rfind("# IP Shielding File\r\n", 0), 0u);
    EXPECT_NE(text.find("\r\na.test, 10.0.0.*\r\nb.test, 10.0.1.*\r\n"), std::string::npos);
    EXPECT_EQ(text.find("\n\n"), std::string::npos);  // every line end is CR LF

    qn::IpShieldPacket back = qn::LoadIpShieldPacket(path_, *setup_);
    EXPECT_EQ(back.entries, p.entries);
    EXPECT_TRUE(back.validateSender);
    EXPECT_TRUE(back.forcePopCheck);
    EXPECT_EQ(back.popCheckInterval, "15");
    EXPECT_FALSE(qn::CheckIpShield(path_, "x@b.test", "10.0.0.3"));
    // A changed list is what the next sender is judged by.
    ASSERT_TRUE(qn::AddIpShieldEntry(p, "b.test", "10.0.0.*"));
    ASSERT_TRUE(qn::SaveIpShield(path_, *setup_, p));
    EXPECT_TRUE(qn::CheckIpShield(path_, "x@b.test", "10.0.0.3"));
}

TEST_F(IpShieldSave, IntervalBelowOneSwitchesThePopCheckOff) {
    struct Case { const char* interval; const char* storedInterval; };
    const Case cases[] = {{"0", "0"}, {"-5", "0"}, {"", ""}};
    for (const Case& c : cases) {
        // The packet asks for the check each time; it is the save that turns the switch to No. A
        // negative interval is stored as 0, while an empty one stays empty.
        qn::IpShieldPacket p;
        p.validateSender = true;
        p.forcePopCheck = true;
        p.popCheckInterval = c.interval;
        ASSERT_TRUE(qn::SaveIpShield(path_, *setup_, p));
        EXPECT_EQ(plat::IniGetString(ini_, "Special", "ForcePopCheck", ""), "No") << c.interval;
        // The fallback "?" tells a missing key from one stored with an empty value.
        EXPECT_EQ(plat::IniGetString(ini_, "Special", "PopCheckInterval", "?"), c.storedInterval) << c.interval;
    }
}

}  // namespace
