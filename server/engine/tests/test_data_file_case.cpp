// Every data file the server reads, spelled in another case than the one it
// would create: the configuration store's start keeps the settings it finds
// (no second file under the default spelling, no default written over a
// value) and each table loads its entries from the file as it is spelled.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>

#include "foundation/setup.h"
#include "foundation/unless.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "server/delivery/aliases.h"
#include "server/responder/auto_responder.h"
#include "server/delivery/gateway_lookup.h"
#include "server/store/header_translation.h"
#include "server/store/priority_mail.h"
#include "server/schedule/scheduler.h"
#include "server/policy/relay_rules.h"
#include "server/policy/suppression.h"

namespace fs = std::filesystem;

namespace {

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

class DataFileCase : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qn_case_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        app_ = dir_.string() + "/";
        plat::IniClearCache();
    }
    void TearDown() override { fs::remove_all(dir_); }
    void Put(const std::string& name, const std::string& text) { std::ofstream(app_ + name, std::ios::binary) << text; }

    fs::path dir_;
    std::string app_;
};

TEST_F(DataFileCase, EveryFileIsFoundUnderAnotherSpelling) {
    // The two INI files in mixed case, every [Files] data file in upper case
    // (their defaults are lower case), SCHEDULE.DAT in lower case.
    Put("Quillon.ini", "[Domain]\r\nDomainName=case.test\r\nDomainIp=127.0.0.1\r\n");
    Put("Sweepbox.ini", "[Sweepbox]\r\nUseSweepbox=Yes\r\nHostName=pop.case.test\r\n");
    Put(Upper("alias.dat"), "sales@case.test = bob@case.test\r\n");
    Put(Upper("relay.dat"), "trusted.test\r\n%10.1.*.*\r\n");
    Put(Upper("domains.dat"), "[case.test]\r\nIP=127.0.0.1\r\nSuppress0=*@spam.test\r\nRefuseDuringSMTP=No\r\n"
                              "InformSuppressedAddresses=Yes\r\n");
    Put(Upper("mxcache.dat"), "far.test = mx.far.test\r\n");
    Put(Upper("spamxcpt.dat"), "10.9.9.9\r\n");
    Put(Upper("nocache.dat"), "never.test\r\n");
    Put(Upper("priority.dat"), "Subject = urgent\r\n");
    Put(Upper("excption.dat"), "X-List = yes\r\n");
    Put(Upper("translat.dat"), "old.test = new.test\r\n");
    Put(Upper("trexcept.dat"), "Received:\r\n");
    Put(Upper("gateways.dat"), "[gw.test]\r\nPresent=Yes\r\n");
    Put(Upper("autoresp.dat"), "[bob@case.test-Exclude]\r\nSection=Present\r\nExclude0=*@far.test\r\n");
    Put("schedule.dat", "[Settings]\r\nRouterWnd=0\r\n[Schedule]\r\nTime0=Monday at 08:00\r\n");

    qn::Setup setup(app_, "Quillon v3.0.1", {}, qn::Setup::Start::Full);

    EXPECT_EQ(setup.GetDomainName(), "case.test");
    EXPECT_TRUE(setup.GetYesNoInFile("Sweepbox", "UseSweepbox", "No", qn::kSweepboxIniName));
    EXPECT_EQ(plat::IniGetString(app_ + "Sweepbox.ini", "Sweepbox", "UseSweepbox", ""), "Yes");
    // The start wrote its defaults into the files as they are spelled: no
    // name of the directory differs from another only in case.
    std::set<std::string> folded;
    for (const auto& e : fs::directory_iterator(dir_)) {
        const std::string name = Upper(e.path().filename().string());
        EXPECT_TRUE(folded.insert(name).second) << "two spellings of " << name;
    }

    EXPECT_TRUE(qn::AliasPacket::Load(setup).IsAlias("sales@case.test"));
    qn::RelayPacket relay = qn::LoadRelayPacket(setup);
    EXPECT_EQ(relay.trustedDomains, std::vector<std::string>{"trusted.test"});
    EXPECT_TRUE(relay.IsRelayTrustedIp("10.1.2.3"));
    qn::SuppressList suppressed;
    qn::LoadSuppressList(suppressed, setup);
    EXPECT_TRUE(suppressed.IsAddressSuppressed("case.test", "x@spam.test"));
    EXPECT_FALSE(qn::GetRefuseDuringSMTP(setup, "case.test"));
    EXPECT_TRUE(qn::GetInformSuppressedAddresses(setup, "case.test"));
    for (const char* file : {"mxcache.dat", "spamxcpt.dat", "nocache.dat"})
        EXPECT_EQ(qn::UnlessPacket(file, app_).Entries().size(), 1u) << file;
    EXPECT_EQ(qn::PriorityMailPacket::Load(setup).lines.size(), 1u);
    EXPECT_EQ(qn::ExceptionPacket::Load(setup).lines.size(), 1u);
    qn::TranslationPacket translation = qn::TranslationPacket::Load(setup);
    EXPECT_EQ(translation.entries.size(), 1u);
    EXPECT_EQ(translation.exceptions.Entries().size(), 1u);
    EXPECT_TRUE(qn::IsGatewayDomain(setup, "someone@gw.test"));
    std::tm now{};
    qn::SchedulerPacket schedule = qn::SchedulerPacket::Load(app_, setup.MainIniPath(), now);
    EXPECT_FALSE(schedule.IsRemoteOnMailRun());
    EXPECT_EQ(schedule.entries, std::vector<std::string>{"Monday at 08:00"});
    EXPECT_TRUE(qn::AutoResponders(setup, {}).IsExcluded("bob@case.test", "ann@far.test"));
}

}  // namespace
