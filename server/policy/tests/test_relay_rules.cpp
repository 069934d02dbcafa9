/*
 * Exercises the relay rules: reading the exception lists, matching addresses and domains against
 * them, the verdicts of CheckRelay, and the editor's way from adding entries to saving them. A
 * RelayPacket carries both the lists of the relay file and the switches of the main INI file.
 * CheckRelay gets the packet, the switches, the query and a test for local addresses as arguments,
 * so its cases need no account data. One scratch-directory fixture serves three suites under
 * different names.
 */
#include "server/policy/relay_rules.h"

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
using qn::RelayVerdict;

// Holds the checked-in lists, which the tests only read; whatever is saved goes to the scratch
// directory.
const std::string kData = std::string(QN_SOURCE_DIR) + "/server/policy/tests/data/";

// A scratch application directory with its (empty) QUILLON.INI.
class ScratchAppDir : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qn-relay-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        // The trailing slash lets a file name be appended directly, as the save test does when it
        // compares dir_ + "relay.dat" with RelayFilePath.
        dir_ = std::string(tmpl) + "/";
        setup_ = std::make_unique<qn::Setup>(dir_, "Quillon test", qn::SetupHooks{}, qn::Setup::Start::AccessOnly);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Mixes two sources: the lists come from the fixture file, the switches from the scratch
    // directory's Setup.
    qn::RelayPacket FixturePacket() { return qn::LoadRelayPacket(kData + "relay.dat", *setup_); }

    std::string dir_;
    std::unique_ptr<qn::Setup> setup_;
};
using RelayFile = ScratchAppDir;
using RelayCheck = ScratchAppDir;
using RelaySave = ScratchAppDir;

TEST_F(RelayFile, ListsInFileOrderAndUnterminatedLastLineDropped) {
    const qn::RelayPacket p = FixturePacket();
    // The text is kept as typed; case is ignored when domains are compared, not when they are
    // loaded.
    EXPECT_EQ(p.trustedDomains, (std::vector<std::string>{"trusted.test", "Partner.TEST"}));
    ASSERT_EQ(p.trustedIps.size(), 5u);
    // The '%' that marks an address line in the file is not part of the loaded pattern.
    EXPECT_EQ(p.trustedIps[0], "10.1.*.*");
    // Settings file missing: the switches' defaults.
    EXPECT_TRUE(p.refuseToRelay);
    EXPECT_TRUE(p.verifyLocalAccounts);
    EXPECT_FALSE(p.relayAliasedMail);
    // No relay file at all: empty lists.
    EXPECT_TRUE(qn::LoadRelayPacket(kData + "missing.dat", *setup_).trustedIps.empty());
}

TEST_F(RelayFile, TrustedAddressMatching) {
    const qn::RelayPacket p = FixturePacket();
    struct Case { const char* ip; bool trusted; const char* why; };
    const Case cases[] = {
        {"10.1.200.3", true, "%10.1.*.*"},
        {"10.2.0.1", false, "second part differs"},
        {"172.16.9.9", true, "%172.16.* repeats its last part: 172.16.*.*"},
        {"192.168.7.7", true, "%192.168.7 repeats its last part: 192.168.7.7"},
        {"192.168.7.8", false, "%192.168.7 repeats its last part: 192.168.7.7"},
        {"8.8.8.8", true, "exact entry"},
        {"8.8.8.80", false, "parts compare whole, not as prefixes"},
        {"1.2.3.444444444444444444444444444444", false, "a part over 29 characters never matches"},
        {"", false, "empty address"},
    };
    for (const Case& c : cases) EXPECT_EQ(p.IsRelayTrustedIp(c.ip), c.trusted) << c.why;
    EXPECT_FALSE(qn::RelayPacket{}.IsRelayTrustedIp("10.1.1.1"));
}

TEST_F(RelayFile, TrustedDomainOfRecipientOrSender) {
    const qn::RelayPacket p = FixturePacket();
    EXPECT_TRUE(p.IsRelayTrustedDomain("a@TRUSTED.test", "x@foreign.test"));
    // The sender's domain alone is enough here, and the method is not told whether the sender was
    // verified. It is CheckRelay that keeps a merely claimed sender from counting.
    EXPECT_TRUE(p.IsRelayTrustedDomain("a@foreign.test", "x@partner.test"));
    EXPECT_TRUE(p.IsRelayTrustedDomain("trusted.test", ""));  // no '@': the whole text
    EXPECT_FALSE(p.IsRelayTrustedDomain("a@sub.trusted.test", "x@foreign.test"));
    // Both domains are empty here, and an empty domain is not trusted.
    EXPECT_FALSE(p.IsRelayTrustedDomain("a@", ""));
    EXPECT_FALSE(p.IsRelayTrustedDomain("a@last-without-line-end.test", ""));
}

// Local domain local.test with one account; everything else is foreign.
bool FakeIsLocal(std::string_view address, bool mustExist) {
    const std::size_t at = address.find('@');
    if (at == std::string_view::npos || address.substr(at + 1) != "local.test") return false;
    return !mustExist || address.substr(0, at) == "joe";
}

// One query with its expected verdict. The verdict names the rule that decided, so a case also
// fails when mail is let through for the wrong reason.
struct RelayCase {
    const char* why;
    qn::RelaySwitches switches;
    const char* recipient;
    const char* sender;
    const char* ip;
    bool aliased;
    bool verified;
    RelayVerdict verdict;
};

TEST_F(RelayCheck, RuleOrderAndVerifiedSenders) {
    const qn::RelayPacket p = FixturePacket();
    // The values stand in the order refuseToRelay, verifyLocalAccounts, relayAliasedMail; they are
    // positional, so reordering the struct would silently change the cases.
    const qn::RelaySwitches strict{true, true, false};
    const qn::RelaySwitches open{false, true, false};
    const qn::RelaySwitches aliasOk{true, true, true};
    const qn::RelaySwitches lax{true, false, false};
    const char* outside = "9.9.9.9";
    const RelayCase cases[] = {
        {"switch off: everything is relayed", open, "a@foreign.test", "", outside, false, false, RelayVerdict::kNotRefused},
        {"aliased recipient with RelayAliasedMail", aliasOk, "a@foreign.test", "", outside, true, false,
         RelayVerdict::kNotRefused},
        {"RelayAliasedMail but not aliased", aliasOk, "a@foreign.test", "", outside, false, false, RelayVerdict::kRefused},
        {"aliased without RelayAliasedMail", strict, "a@foreign.test", "", outside, true, false, RelayVerdict::kRefused},
        {"recipient at a trusted domain", strict, "a@trusted.test", "x@foreign.test", outside, false, false,
         RelayVerdict::kTrustedDomain},
        {"claimed sender at a trusted domain opens nothing", strict, "a@foreign.test", "x@trusted.test", outside, false,
         false, RelayVerdict::kRefused},
        {"verified sender at a trusted domain", strict, "a@foreign.test", "x@trusted.test", outside, false, true,
         RelayVerdict::kTrustedDomain},
        {"trusted client address", strict, "a@foreign.test", "", "10.1.200.3", false, false, RelayVerdict::kTrustedIp},
        {"untrusted client address", strict, "a@foreign.test", "", "10.2.0.1", false, false, RelayVerdict::kRefused},
        {"existing local recipient", strict, "joe@local.test", "x@foreign.test", outside, false, false,
         RelayVerdict::kLocalRecipient},
        {"local recipient without account, VerifyLocalAccounts Yes", strict, "ghost@local.test", "", outside, false,
         false, RelayVerdict::kRefused},
        {"local recipient without account, VerifyLocalAccounts No", lax, "ghost@local.test", "", outside, false, false,
         RelayVerdict::kLocalRecipient},
        {"forged local sender opens nothing", strict, "a@foreign.test", "joe@local.test", outside, false, false,
         RelayVerdict::kRefused},
        {"verified local sender", strict, "a@foreign.test", "joe@local.test", outside, false, true,
         RelayVerdict::kLocalSender},
        {"verified sender must exist even with VerifyLocalAccounts No", lax, "a@foreign.test", "ghost@local.test",
         outside, false, true, RelayVerdict::kRefused},
    };
    for (const RelayCase& c : cases) {
        // Recipient, sender and address are all plain text here, so a swapped order would still
        // compile and test the wrong thing.
        qn::RelayQuery q{c.recipient, c.sender, c.ip, c.aliased, c.verified};
        EXPECT_EQ(qn::CheckRelay(p, c.switches, q, FakeIsLocal), c.verdict) << c.why;
    }
}

TEST_F(RelaySave, EditorAddsAndSaveRoundTrips) {
    qn::RelayPacket p;
    struct Add { const char* text; bool isIp; bool added; };
    // The rows run in order on one packet, so a repeated text is refused because an earlier row
    // added it. The editor wants exactly four parts: it refuses 192.168.1, although the loader
    // accepts such short patterns from a file.
    const Add adds[] = {
        {"partner.test", false, true}, {"partner.test", false, false}, {"", false, false},
        {"192.168.1.*", true, true},   {"192.168.1", true, false},     {"192.168.1.*", true, false},
        {"1.2.3.4.5", true, false},    {"", true, false},
    };
    for (const Add& a : adds)
        EXPECT_EQ(a.isIp ? qn::AddTrustedIp(p, a.text) : qn::AddTrustedDomain(p, a.text), a.added) << a.text;
    p.refuseToRelay = false;
    p.relayAliasedMail = true;
    const std::string file = qn::RelayFilePath(*setup_);
    EXPECT_EQ(file, dir_ + "relay.dat");
    ASSERT_TRUE(qn::SaveRelaySettings(file, *setup_, p));

    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    EXPECT_EQ(text.rfind("# Relay Exception Database\r\n", 0), 0u);
    // Domains are written first and bare, addresses after them with a leading '%', which keeps the
    // two kinds apart when the file is read back.
    EXPECT_NE(text.find("\r\npartner.test\r\n%192.168.1.*\r\n"), std::string::npos);

    // This overload is given no path and has to find the file just saved through Setup.
    const qn::RelayPacket back = qn::LoadRelayPacket(*setup_);
    EXPECT_EQ(back.trustedDomains, p.trustedDomains);
    EXPECT_EQ(back.trustedIps, p.trustedIps);
    EXPECT_FALSE(back.refuseToRelay);
    // The test leaves this switch alone, so its default must survive the save.
    EXPECT_TRUE(back.verifyLocalAccounts);
    EXPECT_TRUE(back.relayAliasedMail);
    EXPECT_EQ(plat::IniGetString(setup_->MainIniPath(), "Domain", "RefuseToRelayMail", ""), "No");
    // Reads the switches without the lists; both ways of reading must agree after a save.
    const qn::RelaySwitches s = qn::ReadRelaySwitches(*setup_);
    EXPECT_FALSE(s.refuseToRelay);
    EXPECT_TRUE(s.relayAliasedMail);
}

}  // namespace
