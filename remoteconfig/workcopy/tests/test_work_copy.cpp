#include "remoteconfig/workcopy/work_copy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/ini.h"

namespace fs = std::filesystem;
using namespace qn;

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A scratch client: <tmp>/client/ is the program directory with its work
// directory QNCFGWRK/ inside; <tmp> holds nothing else unless a test says so.
class WorkCopyStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = fs::current_path();
        char tmpl[] = "/tmp/qn_workcopy_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = std::string(tmpl) + "/";
        paths_ = WorkCopyPaths(root_ + "client");
        fs::create_directories(paths_.WorkDir());
    }
    void TearDown() override {
        fs::current_path(saved_);
        fs::remove_all(root_);
    }
    void Work(const std::string& name, const std::string& content) {
        std::ofstream(paths_.WorkDirSlash() + name, std::ios::binary) << content;
    }
    std::optional<std::string> Find(const std::string& file, const char* section, const char* key) const {
        return plat::IniFind(paths_.WorkDirSlash() + file, section, key);
    }
    // Every path of the scratch tree, relative to its root.
    std::set<std::string> Tree() const {
        std::set<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(root_)) {
            out.insert(fs::relative(e.path(), root_).string() + (e.is_directory() ? "/" : ""));
        }
        return out;
    }

    fs::path saved_;
    std::string root_;
    WorkCopyPaths paths_;
};

TEST_F(WorkCopyStoreTest, Paths) {
    EXPECT_EQ(paths_.ProgramDir(), root_ + "client/");
    EXPECT_EQ(paths_.WorkDir(), root_ + "client/QNCFGWRK");
    EXPECT_EQ(paths_.MainIni(), root_ + "client/QNCFGWRK/QUILLON.INI");
    EXPECT_EQ(paths_.SweepboxIni(), root_ + "client/QNCFGWRK/SWEEPBOX.INI");
    Work("Alias.dat", "");
    EXPECT_EQ(paths_.File("ALIAS.DAT"), root_ + "client/QNCFGWRK/Alias.dat");
    EXPECT_EQ(fs::weakly_canonical(paths_.WebConfigIni()), fs::path(root_ + "helmsite/helmsite.ini"));
    Work("b@x.org.grp", "");
    Work("A@x.org.GRP", "");
    Work("Public.cat", "");
    EXPECT_EQ(WorkListNames(paths_), (std::vector<std::string>{"A@x.org", "b@x.org"}));
}

// The constructor writes back the keys the editors show, keeps what the
// server packed for the client, and creates nothing outside the two INI files.
TEST_F(WorkCopyStoreTest, ConstructorFillsDefaultsAndKeepsTheServersSections) {
    Work("QUILLON.INI",
         "[Domain]\r\nDomainName=Example.ORG\r\n[RAS]\r\nWaitForConnect=3\r\nMinutesActive=-2\r\n"
         "[Directories]\r\nLocalQ=/srv/quillon/LOCALQ\r\n"
         "[Transfer]\r\nSmtpServer=Yes\r\nPopServer=No\r\n"
         "[RasProfiles]\r\nProfile0=Office\r\nRasInstalled=Yes\r\n");
    const auto before = Tree();
    auto store = OpenWorkCopyStore(paths_);

    EXPECT_EQ(Find("QUILLON.INI", "Ports", "SmtpIn"), "25");
    EXPECT_EQ(Find("QUILLON.INI", "Ports", "QNconfig"), "3002");
    EXPECT_EQ(Find("QUILLON.INI", "RAS", "WaitForConnect"), "5");
    EXPECT_EQ(Find("QUILLON.INI", "RAS", "MinutesActive"), "0");
    EXPECT_EQ(Find("QUILLON.INI", "Domain", "DomainName"), "example.org");
    EXPECT_EQ(Find("QUILLON.INI", "Files", "Domains").has_value(), true);
    EXPECT_EQ(Find("QUILLON.INI", "ConfigIP", "Ip0"), "*.*.*.*");
    EXPECT_EQ(Find("SWEEPBOX.INI", "ParseHeaders", "Hdr0"), "X-POP3-Rcpt:");
    EXPECT_EQ(Find("SWEEPBOX.INI", "ParseHeaders", "Hdr5"), "X-Apparently-To:");
    EXPECT_TRUE(Find("SWEEPBOX.INI", "Sweepbox", "SkipCount").has_value());

    EXPECT_EQ(Find("QUILLON.INI", "Transfer", "SmtpServer"), "Yes");
    EXPECT_EQ(Find("QUILLON.INI", "Transfer", "PopServer"), "No");
    EXPECT_EQ(Find("QUILLON.INI", "RasProfiles", "Profile0"), "Office");
    EXPECT_EQ(Find("QUILLON.INI", "RasProfiles", "RasInstalled"), "Yes");
    // What only the server's start-up writes.
    EXPECT_FALSE(Find("QUILLON.INI", "Version", "Name").has_value());
    EXPECT_FALSE(Find("QUILLON.INI", "Directories", "Raw").has_value());
    EXPECT_FALSE(Find("QUILLON.INI", "Files", "HostsFile").has_value());
    EXPECT_FALSE(Find("QUILLON.INI", "Templates", "RootMailPath").has_value());

    // Only SWEEPBOX.INI is new: no support file, no catalog, no directory,
    // nothing beside the program directory (no web configuration server there).
    auto after = Tree();
    after.erase("client/QNCFGWRK/SWEEPBOX.INI");
    EXPECT_EQ(after, before);
    EXPECT_EQ(fs::current_path(), fs::path(root_ + "client"));

    // Directory getters read as on the server but create nothing.
    EXPECT_EQ(store->GetLocalQ(), "/srv/quillon/LOCALQ/");
    EXPECT_FALSE(fs::exists("/srv/quillon/LOCALQ"));
    EXPECT_EQ(store->GetRaw(), "RAWFILES/");  // relative: the server resolves it in its own directory
    plat::IniWriteString(paths_.MainIni(), "QNconfig", "BackupDir", root_ + "backup");
    plat::IniWriteString(paths_.SweepboxIni(), "Sweepbox", "SavePath", root_ + "saved");
    EXPECT_EQ(store->GetBackupDir(), root_ + "backup/");
    EXPECT_EQ(store->GetSweepboxSavePath(), root_ + "saved/");
    EXPECT_FALSE(fs::exists(root_ + "backup"));
    EXPECT_FALSE(fs::exists(root_ + "saved"));
}

// A [Files] name with a directory part is never replaced by the default when
// the store opens: the editors refuse it with a message naming the key.
TEST_F(WorkCopyStoreTest, BadFileNamesStayForTheEditorsToRefuse) {
    for (const char* key : {"MailFormatDB", "SignatureDB", "ForwardDB", "AutoResponse", "Gateways", "Domains",
                            "IPScreen", "Alias"}) {
        SCOPED_TRACE(key);
        Work("QUILLON.INI", std::string("[Files]\r\n") + key + "=../elsewhere.dat\r\n");
        auto store = OpenWorkCopyStore(paths_);
        EXPECT_EQ(Find("QUILLON.INI", "Files", key), "../elsewhere.dat");
        const std::optional<std::string> problem = WorkCopyProblem(paths_);
        ASSERT_TRUE(problem.has_value());
        EXPECT_NE(problem->find(std::string("[Files] ") + key), std::string::npos) << *problem;
    }
}

TEST_F(WorkCopyStoreTest, ExistingSweepboxHeadersAreKept) {
    Work("SWEEPBOX.INI", "[ParseHeaders]\r\nSection=Present\r\nHdr0=To:\r\n");
    auto store = OpenWorkCopyStore(paths_);
    EXPECT_EQ(Find("SWEEPBOX.INI", "ParseHeaders", "Hdr0"), "To:");
    EXPECT_FALSE(Find("SWEEPBOX.INI", "ParseHeaders", "Hdr1").has_value());
}

// The client's machine is not the server's: no address is looked up.
TEST_F(WorkCopyStoreTest, DomainAddressIsNeverDetected) {
    auto store = OpenWorkCopyStore(paths_);
    const std::string ini = ReadAll(paths_.MainIni());
    EXPECT_EQ(store->GetDomainIp(true), "127.0.0.1");
    EXPECT_EQ(ReadAll(paths_.MainIni()), ini);
    plat::IniWriteString(paths_.MainIni(), "Domain", "DomainIp", "");
    const std::string withEmpty = ReadAll(paths_.MainIni());
    EXPECT_EQ(store->GetDomainIp(true), "");
    EXPECT_EQ(ReadAll(paths_.MainIni()), withEmpty);
    plat::IniWriteString(paths_.MainIni(), "Domain", "DomainIp", "192.0.2.7");
    EXPECT_EQ(store->LoadDomainIps().front(), "192.0.2.7");
}

// A work copy writes only inside its work folder: the helmsite.ini beside the
// program directory is neither written at the start (with a port it never
// read) nor by a later change of the port.
TEST_F(WorkCopyStoreTest, WebConfigurationPortStaysInTheWorkFolder) {
    fs::create_directories(root_ + "helmsite");
    const std::string beside = root_ + "helmsite/helmsite.ini";
    std::ofstream(beside) << "[WebServer]\r\nPort=8123\r\n";
    const std::string before = ReadAll(beside);
    auto store = OpenWorkCopyStore(paths_);
    EXPECT_EQ(ReadAll(beside), before) << "the start wrote beside the program directory";
    EXPECT_TRUE(store->SetWebServerPort("8124"));
    EXPECT_EQ(ReadAll(beside), before);
    EXPECT_EQ(store->GetWebServerPort(), "8124");
    EXPECT_FALSE(Find("QUILLON.INI", "WebServer", "Port").has_value());
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
        const std::string path = e.path().string();
        if (e.is_regular_file() && path != beside) {
            EXPECT_EQ(path.rfind(paths_.WorkDir(), 0), 0u) << path << " written outside the work folder";
        }
    }
}

TEST_F(WorkCopyStoreTest, RasProfilesFromTheDownload) {
    struct Case {
        const char* section;
        std::vector<std::string> profiles;
        bool installed;
    } cases[] = {
        {"[RasProfiles]\r\nProfile0=Office\r\nProfile1=Home\r\nProfile2=\r\nProfile3=Late\r\nRasInstalled=yes\r\n",
         {"Office", "Home"}, true},
        {"", {}, false},
        {"[RasProfiles]\r\nRasInstalled=No\r\n", {}, false},
    };
    for (const auto& c : cases) {
        Work("QUILLON.INI", c.section);
        auto store = OpenWorkCopyStore(paths_);
        EXPECT_EQ(WorkRasProfiles(*store), c.profiles) << c.section;
        EXPECT_EQ(WorkRasInstalled(*store), c.installed) << c.section;
    }
}

}  // namespace
