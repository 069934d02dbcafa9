/*
 * Runs the settings store against real files in a scratch installation: a test writes INI text,
 * calls a getter, setter, list or start-up routine, and checks both the answer and what is left on
 * disk. The fixture supplies the directory, a captured log and a replaceable local address; stores
 * opened one after another in a test share that directory, so a later one meets what an earlier
 * one wrote. Stores open in access-only mode unless a test asks for the full start, which writes
 * defaults and upgrades old files. The last tests read inside a loop turn, where answers are kept,
 * and check that changes still show.
 */
#include "foundation/setup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <cctype>
#include <map>
#include <sstream>

#include "foundation/codecs.h"
#include "foundation/helpers.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/tests/in_loop_turn.h"

namespace fs = std::filesystem;
using namespace qn;
using Store = qn::Setup;  // gtest fixtures have a member named Setup

namespace {

// The fresh-start test expects the number in this string, 3.0.1, as the stored Version key, so the
// two must be changed together.
const std::string kIdString = "Quillon v3.0.1";

// Binary mode keeps CR LF intact, so results can be compared byte for byte. A missing file reads
// as an empty string.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A scratch installation: <tmp>/app/ is the application directory, with
// <tmp>/helmsite/ beside it for the web configuration server's file.
class SetupTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Remembered because a full start moves the process into the application directory, and
        // one test changes directory itself.
        saved_ = fs::current_path();
        char tmpl[] = "/tmp/qn_setup_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        // Both paths end in a slash because the tests build file names by plain concatenation, as
        // in app_ + "QUILLON.INI".
        root_ = std::string(tmpl) + "/";
        app_ = root_ + "app/";
        fs::create_directories(app_);
        fs::create_directories(root_ + "helmsite");
    }
    void TearDown() override {
        // The order matters: if the tree went first, the process could be left standing in a
        // removed directory, and the next test's SetUp could not read its current path.
        fs::current_path(saved_);
        fs::remove_all(root_);
    }
    // Replaces the whole file under the application directory, making parent folders as needed.
    // The temporary stream closes at the end of its statement, so the content is on disk when the
    // call returns.
    void WriteFile(const std::string& rel, const std::string& content) {
        fs::create_directories(fs::path(app_ + rel).parent_path());
        std::ofstream(app_ + rel, std::ios::binary) << content;
    }
    std::string Main() const { return app_ + "QUILLON.INI"; }
    std::string Sweep() const { return app_ + "SWEEPBOX.INI"; }
    // Builds a new store over the same directory at each call. The hooks hold this fixture, so a
    // store must not outlive the test. The address hook reads localIp_ when it is called, so a
    // test can change the address after opening.
    std::unique_ptr<Store> Open(Store::Start start = Store::Start::AccessOnly) {
        SetupHooks hooks;
        hooks.log = [this](const std::string& line) { log_.push_back(line); };
        hooks.localIp = [this]() { return localIp_; };
        return std::make_unique<Store>(app_, kIdString, hooks, start);
    }
    // Looks the key up past the store, so a test sees what is stored and not a getter's default;
    // no value means that the key is missing.
    std::optional<std::string> Find(const std::string& path, const char* section, const char* key) {
        return plat::IniFind(path, section, key);
    }
    // rfind with position 0 can match only at the start of the line; each comparison adds 0 or 1
    // to the count.
    std::size_t CountLog(std::string_view prefix) const {
        std::size_t n = 0;
        for (const auto& line : log_) n += line.rfind(prefix, 0) == 0;
        return n;
    }

    fs::path saved_;
    std::string root_;
    std::string app_;
    // Collects lines from all stores opened in the test; a test that counts lines for one phase
    // has to clear it first.
    std::vector<std::string> log_;
    // Empty stands for a machine on which no address was detected.
    std::optional<std::string> localIp_;
};

// ---- INI semantics the store relies on ------------------------------------------

// The start-up check: what a settings file that cannot serve does to the start.
TEST_F(SetupTest, MainIniCheckStopsOnUnusableFilesAndSetsJunkAside) {
    // The junk row gives its length because the text holds two NUL bytes, at which a plain C
    // string would end: 1 + 3 + 2 + 4 + 2 + 10 = 22 bytes.
    struct Case {
        const char* what;
        std::function<void()> make;
        // fatal means the check returns a message that must stop the start; setAside means the
        // file is moved to a name ending in ".bad". No row expects both.
        bool fatal;
        bool setAside;
        std::size_t logLines;
    } cases[] = {
        {"none yet", [] {}, false, false, 0},
        {"a directory", [this] { fs::create_directories(Main()); }, true, false, 0},
        {"empty", [this] { WriteFile("QUILLON.INI", ""); }, false, false, 1},
        {"junk without a section", [this] { WriteFile("QUILLON.INI", std::string("\x7f" "ELF\0\0junk\r\nkey=value\n", 22)); },
         false, true, 1},
        {"a valid section after junk", [this] { WriteFile("QUILLON.INI", "junk\r\n  [Domain]\r\nDomainName=d.test\r\n"); },
         false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the directory each time, or the directory named QUILLON.INI from one row and the
        // ".bad" file from another would spoil the rows after them.
        fs::remove_all(app_);
        fs::create_directories(app_);
        c.make();
        // Two rows have no regular file to read at this point, so the content is taken only when
        // there is one.
        const std::string before = fs::is_regular_file(Main()) ? *plat::ReadFile(Main()) : std::string();
        const MainIniCheck check = CheckMainIni(Main());
        EXPECT_EQ(!check.fatal.empty(), c.fatal) << check.fatal;
        if (c.fatal) {
            // The message has to name the path, so that whoever starts the program knows which
            // file to look at.
            EXPECT_NE(check.fatal.find(Main()), std::string::npos);
        }
        // An unusable path is reported through fatal alone, with no log line; an empty file and a
        // junk file give one line each.
        EXPECT_EQ(check.log.size(), c.logLines);
        std::vector<std::string> aside;
        for (const auto& e : fs::directory_iterator(app_))
            if (e.path().extension() == ".bad") aside.push_back(e.path().string());
        // An ASSERT, because aside[0] is used below and must exist.
        ASSERT_EQ(aside.size(), c.setAside ? 1u : 0u);
        if (c.setAside) {
            EXPECT_FALSE(fs::exists(Main()));   // the defaults start a clean file
            // Setting a file aside must lose nothing: the moved file holds the same bytes as
            // before the check.
            EXPECT_EQ(*plat::ReadFile(aside[0]), before);
        }
    }
}

// Tells apart a missing key, which gives the default, from a key present without a value, which
// gives an empty answer.
TEST_F(SetupTest, MissingKeyGivesDefaultPresentEmptyGivesEmpty) {
    WriteFile("QUILLON.INI",
              "[special]\r\ncharset=\r\nbulkmailheader=X-Bulk: yes\r\n"
              "[QNConfig]\r\nBackupDir=\r\n[Logs]\r\nDetailedLog=\r\n");
    auto setup = Open();
    EXPECT_EQ(setup->GetCharSet(), "");                      // present but empty
    EXPECT_EQ(setup->GetBulkMailHeader(), "X-Bulk: yes");    // names compare without case
    EXPECT_EQ(setup->GetSendWarningTo(), "Postmaster");      // missing
    EXPECT_EQ(setup->GetBackupDir(), "");                    // optional directory stays empty
    // DetailedLog is present but empty, so it reads as No although the caller's default is "Yes".
    // SingleLog is missing, so there the default decides both ways.
    EXPECT_FALSE(setup->GetYesNo("Logs", "DetailedLog", "Yes"));
    EXPECT_TRUE(setup->GetYesNo("Logs", "SingleLog", "Yes"));
    EXPECT_FALSE(setup->GetYesNo("Logs", "SingleLog", "no"));
}

// In these rows a value beginning with y in either case is true, so "yEs please" counts, while "1"
// and "true" do not.
TEST_F(SetupTest, YesNoReading) {
    struct Case {
        const char* stored;
        bool expected;
    } cases[] = {{"Yes", true}, {"yes", true}, {"Y", true}, {"yEs please", true}, {"No", false},
                 {"1", false},  {"true", false}, {" ", false}};
    // One store serves all the rows while the file is replaced beneath it, so an answer remembered
    // from the row before would fail the test.
    auto setup = Open();
    for (const auto& c : cases) {
        WriteFile("QUILLON.INI", std::string("[Special]\r\nValidateSender=") + c.stored + "\r\n");
        // The default passed is "Yes", so a false answer must come from the stored text. Even a
        // value of one blank counts as stored and not as missing.
        EXPECT_EQ(setup->GetYesNo("Special", "ValidateSender", "Yes"), c.expected) << c.stored;
    }
    // The InFile calls take a file name relative to the application directory, and a true flag is
    // stored as the word "Yes".
    EXPECT_TRUE(setup->SetYesNoInFile("Sweepbox", "UseSweepbox", true, "SWEEPBOX.INI"));
    EXPECT_EQ(Find(Sweep(), "Sweepbox", "UseSweepbox"), "Yes");
    EXPECT_TRUE(setup->GetYesNoInFile("Sweepbox", "UseSweepbox", "No", "SWEEPBOX.INI"));
}

// A flag read through its row: the row's default when missing, its own file
// for both read and write. The three flags whose readers once disagreed all
// read "Yes" when missing, and a fresh start writes "Yes" for them.
TEST_F(SetupTest, FlagsReadAndWriteThroughTheirRow) {
    struct Case {
        const SettingKey& flag;
        bool missing;   // what a missing key reads as
        const char* file;
    } cases[] = {{setting::kLanDomainRelayMail, true, "QUILLON.INI"},
                 {setting::kLogsDetailedLog, true, "QUILLON.INI"},
                 {setting::kSpecialSunOsCompatible, true, "QUILLON.INI"},
                 {setting::kSpecialValidateSender, false, "QUILLON.INI"},
                 {setting::kSweepboxUseSweepbox, false, "SWEEPBOX.INI"}};
    {
        // The inner block ends this store before the files are removed for the fresh start below.
        auto setup = Open();
        for (const auto& c : cases) {
            const std::string key = std::string(c.flag.section) + "/" + std::string(c.flag.key);
            EXPECT_EQ(setup->GetYesNo(c.flag), c.missing) << key;
            // Stores the opposite of the default, so that the later read cannot pass by falling
            // back to the default.
            EXPECT_TRUE(setup->SetYesNo(c.flag, !c.missing)) << key;
            EXPECT_EQ(Find(app_ + c.file, std::string(c.flag.section).c_str(), std::string(c.flag.key).c_str()),
                      c.missing ? "No" : "Yes")
                << key;
            EXPECT_EQ(setup->GetYesNo(c.flag), !c.missing) << key;
        }
    }
    fs::remove(Main());
    fs::remove(Sweep());
    // Drops what the INI layer remembers of the two removed files, so that the start below works
    // from the disk.
    plat::IniClearCache();
    // The store is a temporary and is gone at the end of this statement; the checks after it look
    // at what it left in the file.
    Open(Store::Start::Full)->NormalizeYesNoKeys();
    EXPECT_EQ(Find(Main(), "LanDomain", "RelayMail"), "Yes");
    EXPECT_EQ(Find(Main(), "Logs", "DetailedLog"), "Yes");
    EXPECT_EQ(Find(Main(), "Special", "SunOsCompatible"), "Yes");
}

// A store must not answer from memory when the file was changed by someone else between two reads.
TEST_F(SetupTest, AnotherProgramsWriteIsSeenByTheNextRead) {
    auto setup = Open();
    EXPECT_TRUE(setup->SetCharSet("US-ASCII"));
    EXPECT_EQ(setup->GetCharSet(), "US-ASCII");
    // Same size, rewritten in place: the next getter call must see it.
    WriteFile("QUILLON.INI", "[Special]\r\nCharSet=UTF-8-XX\r\n");
    EXPECT_EQ(setup->GetCharSet(), "UTF-8-XX");
    // The three values are all eight characters long, so a check on the file size alone would miss
    // these changes.
    WriteFile("QUILLON.INI", "[Special]\r\nCharSet=UTF-8-YY\r\n");
    EXPECT_EQ(setup->GetCharSet(), "UTF-8-YY");
}

TEST_F(SetupTest, ReadSizesCutAndNumbersClamp) {
    WriteFile("QUILLON.INI",
              "[Timeouts]\r\nConnect=1234\r\nDns=abc\r\n"
              "[RAS]\r\nMinutesActive=123\r\nRedialAttempts=-2\r\n"
              "[Domain]\r\nTimerInterval=61\r\nMsgCountInterval=0\r\n"
              "[Special]\r\nMaxRouterLines=50\r\nMaxDNSLookupAttempts=0\r\nPopCheckInterval=-5\r\n"
              "MaxSmtpMessageSize=3000000\r\nEmergencyCutoff=12\r\n"
              "[Disk]\r\nLowDiskThreshold=1.5\r\n[Logs]\r\nServerLog=2000\r\n");
    auto setup = Open();
    // The text is cut to three characters, so 1234 becomes "123", and the number is taken from the
    // cut text.
    EXPECT_EQ(setup->GetTimeoutsConnect(), "123");
    EXPECT_EQ(setup->GetTimeoutsConnectInt(), 123);
    EXPECT_EQ(setup->GetTimeoutsDnsInt(), 0);  // no number
    // This key is cut to two characters: 123 becomes "12".
    EXPECT_EQ(setup->GetMinutesActive(), "12");
    // The number getter raises -2 to 1, while the text getter still shows what is stored.
    EXPECT_EQ(setup->GetRedialAttemptsInt(), 1);
    EXPECT_EQ(setup->GetRedialAttempts(), "-2");  // the clamp is never written back by a getter
    // A value out of range is not moved to the nearest bound here: 61 reads as 1. A message count
    // of 0 reads as 10.
    EXPECT_EQ(setup->GetTimerInterval(), 1);
    EXPECT_EQ(setup->GetMsgCountInterval(), 10);
    // The stored 50 is raised to the lower bound of 100, while the missing session limit takes its
    // default of 250.
    EXPECT_EQ(setup->GetMaxRouterLines(), 100);
    EXPECT_EQ(setup->GetMaxSessionLines(), 250);
    // A stored 0 gives "3" through the text getter and 0 through the number getter, so the two
    // cannot be swapped for each other.
    EXPECT_EQ(setup->GetMaxDNSLookupAttempts(), "3");
    EXPECT_EQ(setup->GetMaxDNSLookupAttemptsInt(), 0);
    // A negative interval reads as 0.
    EXPECT_EQ(setup->GetPopCheckIntervalInt(), 0);
    // Without a stored port the text getter answers "N/A", which the number getter turns into 0.
    EXPECT_EQ(setup->GetWebServerPort(), "N/A");
    EXPECT_EQ(setup->GetWebServerPortInt(), 0);
    // Sizes are stored in thousands of bytes: 2000 * 1000 = 2,000,000.
    EXPECT_EQ(setup->GetServerLogBytes(), 2000000);
    // 3,000,000 * 1000 is 3,000,000,000, above the 32-bit limit of 2,147,483,647, so the limit
    // itself is returned.
    EXPECT_EQ(setup->GetMaxSmtpMessageSizeBytes(), INT32_MAX);  // saturated, not wrapped
    EXPECT_EQ(setup->GetEmergencyCutoffBytes(), 12000);
    // Disk thresholds are worked out in floating point, so the fraction counts: 1.5 * 1000 = 1500.
    // The second key is missing and gives its default.
    EXPECT_DOUBLE_EQ(setup->GetLowDiskThresholdBytes(), 1500.0);
    EXPECT_DOUBLE_EQ(setup->GetAutoShutdownThresholdBytes(), 1000000.0);

    EXPECT_EQ(setup->SetMaxSessionLines(20), 250);  // returns the previous reading
    // The 20 just set is below the lower bound, so it reads back as 100.
    EXPECT_EQ(setup->GetMaxSessionLines(), 100);
    // No interval was stored, so the previous reading that the setter returns is the default, 240.
    EXPECT_EQ(setup->SetRetryInterval("30"), 240);
    EXPECT_EQ(setup->GetRetryIntervalInt(), 30);
}

TEST_F(SetupTest, EnumeratedKeys) {
    WriteFile("QUILLON.INI", "[Special]\r\nExpertMode=No\r\n[Service]\r\nRunAsService=Yes\r\n"
                             "[Advanced]\r\nLogonType=network\r\n");
    auto setup = Open();
    // RunAsService=Yes overrides the stored ExpertMode=No.
    EXPECT_TRUE(setup->GetExpertMode());  // a service never asks
    // The word in the file is matched without regard to case and turned into a number; the setter
    // takes the number, returns the one before it and stores the word.
    EXPECT_EQ(setup->GetLogonType(), 3);
    EXPECT_EQ(setup->SetLogonType(2), 3);
    EXPECT_EQ(Find(Main(), "Advanced", "LogonType"), "Interactive");

    EXPECT_EQ(setup->GetStartSessions(), 3);
    // Setting 7 stores the word "Normal"; the result, 3, is the reading from before the call.
    EXPECT_EQ(setup->SetStartSessions(7), 3);
    EXPECT_EQ(Find(Main(), "Domain", "StartSessions"), "Normal");
    EXPECT_EQ(setup->GetStartQuillon(), Store::kStartDefault);
    EXPECT_EQ(setup->SetStartQuillon(1), Store::kStartDefault);
    EXPECT_EQ(Find(Main(), "Domain", "StartQuillon"), "SystemTray");

    // A layout of 7 is stored as 1 and the call still reports success, while 3 is stored
    // unchanged. Success therefore does not mean that the number was kept as given.
    EXPECT_TRUE(setup->SetPaneLayout(7));
    EXPECT_EQ(Find(Main(), "WindowPositions", "PaneLayout"), "1");
    EXPECT_TRUE(setup->SetPaneLayout(3));
    EXPECT_EQ(Find(Main(), "WindowPositions", "PaneLayout"), "3");

    std::string dep;
    // The result tells whether an entry with that number exists; dep is relied on only after a
    // true result.
    EXPECT_FALSE(setup->GetDependancy(0, dep));
    setup->SetDependancy(0, "network.target");
    EXPECT_TRUE(setup->GetDependancy(0, dep));
    EXPECT_EQ(dep, "network.target");
    // The whole section goes, so RunAsService, written at the top of this test, disappears along
    // with the dependency.
    EXPECT_TRUE(setup->RemoveServiceSection());
    EXPECT_FALSE(setup->GetDependancy(0, dep));
    EXPECT_FALSE(Find(Main(), "Service", "RunAsService"));
}

// Off the loop, and inside one loop turn where the answers are kept.
TEST_F(SetupTest, PrimaryDomainAndAddress) {
    for (const bool onLoop : {false, true}) {
        SCOPED_TRACE(onLoop ? "on the loop" : "off the loop");
        // The round before leaves a stored domain and address behind, and the hook's address set;
        // both must go, or the first checks of the second round would fail.
        fs::remove(Main());
        localIp_.reset();
        auto setup = Open();
        // Everything is captured by reference, so the same steps can run directly or inside a loop
        // turn against one store.
        const auto body = [&] {
            EXPECT_EQ(setup->GetDomainIp(false), "127.0.0.1");
            EXPECT_FALSE(Find(Main(), "Domain", "DomainIp"));
            localIp_ = "192.0.2.5";
            // With true and no stored address, the getter asks the hook and also stores the
            // answer, which the plain read below then finds.
            EXPECT_EQ(setup->GetDomainIp(true), "192.0.2.5");
            EXPECT_EQ(Find(Main(), "Domain", "DomainIp"), "192.0.2.5");
            EXPECT_EQ(setup->GetDomainIp(false), "192.0.2.5");
            ASSERT_TRUE(setup->SetDomainIp(""));   // present but empty: no default, detected anew
            EXPECT_EQ(setup->GetDomainIp(false), "");
            localIp_ = "192.0.2.6";
            // The empty value counts as not set, so the address is detected again and the new one,
            // ending in 6, is returned.
            EXPECT_EQ(setup->GetDomainIp(true), "192.0.2.6");

            // Until an identification string is stored, the one given to the constructor is
            // returned.
            EXPECT_EQ(setup->GetIdString(), kIdString);
            ASSERT_TRUE(setup->SetIdString("Quillon v9"));
            EXPECT_EQ(setup->GetIdString(), "Quillon v9");

            EXPECT_EQ(setup->GetDomainName(), kPlaceholderDomain);  // empty key gets the placeholder
            // This getter writes: reading the domain name is enough to put the placeholder into
            // the file.
            EXPECT_EQ(Find(Main(), "Domain", "DomainName"), std::string(kPlaceholderDomain));
            // Names are put into lower case before they are stored, so the file and the getters
            // agree.
            setup->SetDomainName("Mail.Example.ORG");
            EXPECT_EQ(Find(Main(), "Domain", "DomainName"), "mail.example.org");
            EXPECT_EQ(setup->GetDomainName(), "mail.example.org");
            // While no greeting name of its own is set, the domain name is used in its place.
            EXPECT_EQ(setup->GetHeloDomainName(), "mail.example.org");
            setup->SetHeloDomainName("relay.example.org");
            EXPECT_EQ(setup->GetHeloDomainName(), "relay.example.org");
        };
        if (onLoop) plat_test::InLoopTurn(body);
        else body();
    }
}

// ---- directories -------------------------------------------------------------------

TEST_F(SetupTest, LegacyDirectoryKeysAreConverted) {
    const std::string legacyRoot = root_ + "Mail";  // the user's spelling is kept
    // Three old forms: a root without a trailing slash, a root with one, and an old key standing
    // beside its new one.
    WriteFile("QUILLON.INI", "[Directories]\r\nRootRawPath=" + legacyRoot + "\r\n" +
                                 "RootRetryQPath=" + legacyRoot + "/\r\n" +
                                 "LocalQ=" + root_ + "lq\r\nRootLocalQPath=" + root_ + "old\r\n");
    auto setup = Open();

    // The old key named a root folder, so the getter appends RAWFILES, stores the result under the
    // new key, deletes the old key and makes the folder. The stored text has no final slash; the
    // getter adds it.
    EXPECT_EQ(setup->GetRaw(), legacyRoot + "/RAWFILES/");
    EXPECT_EQ(Find(Main(), "Directories", "Raw"), legacyRoot + "/RAWFILES");
    EXPECT_FALSE(Find(Main(), "Directories", "RootRawPath"));
    EXPECT_TRUE(DirExists(legacyRoot + "/RAWFILES/"));

    // This root was stored with a final slash, which must not come out doubled in the joined path.
    EXPECT_EQ(setup->GetRetryQ(), legacyRoot + "/REMOTEQ/RETRY/");
    EXPECT_TRUE(DirExists(legacyRoot + "/REMOTEQ/RETRY"));

    // Both present: the key wins and the legacy key goes.
    EXPECT_EQ(setup->GetLocalQ(), root_ + "lq/");
    EXPECT_FALSE(Find(Main(), "Directories", "RootLocalQPath"));
    // The losing old key must not leave a folder behind either.
    EXPECT_FALSE(DirExists(root_ + "old"));

    // Missing: the default under the application directory.
    EXPECT_EQ(setup->GetBadMessages(), app_ + "BADMSGS/");
    EXPECT_TRUE(DirExists(app_ + "BADMSGS"));
}

TEST_F(SetupTest, DirectoryValueForms) {
    auto setup = Open();
    // Stored with or without the final slash, a directory reads back with exactly one, so callers
    // can append a file name directly.
    setup->SetRemoteQ(root_ + "rq");
    EXPECT_EQ(setup->GetRemoteQ(), root_ + "rq/");
    setup->SetRemoteQ(root_ + "rq/");
    EXPECT_EQ(setup->GetRemoteQ(), root_ + "rq/");

    EXPECT_EQ(setup->GetRootMailPath(), app_ + "USERS/$DOMAIN$/$MAILBOX$/");
    EXPECT_FALSE(FileExists(app_ + "USERS"));  // a template is never created
    // Once it is set, this optional directory is treated like the others: it gains the final slash
    // and is made on reading.
    setup->SetBackupDir(root_ + "backup");
    EXPECT_EQ(setup->GetBackupDir(), root_ + "backup/");
    EXPECT_TRUE(DirExists(root_ + "backup"));

    // A file name loses its final slash, the reverse of what happens to a directory.
    setup->SetFilesAlias("aliases.dat/");
    EXPECT_EQ(setup->GetFilesAlias(), "aliases.dat");
    // An empty file name is kept as empty and does not fall back to the default, unlike an empty
    // queue directory.
    setup->SetFilesAlias("");
    EXPECT_EQ(setup->GetFilesAlias(), "");
    EXPECT_EQ(setup->GetFilesHostsFile(), "/etc/hosts");
}

// A [Files] value names a file of the application directory: one with a
// directory part (an upload or a hand edit) is refused for the default and
// logged once; the two full-path keys keep their paths.
TEST_F(SetupTest, FileKeysStayInTheApplicationDirectory) {
    auto setup = Open();
    using Getter = std::string (Store::*)() const;
    // A row whose expected name differs from its stored value is a refusal. The refused forms are
    // a climb through "..", an absolute path, a subfolder, a bare ".." and a backslash path;
    // fwd.dat is a plain name and is accepted.
    struct Case {
        const char* key;
        const char* value;
        Getter get;
        const char* expected;
    } cases[] = {
        {"Alias", "../../escape_alias.dat", &Store::GetFilesAlias, "alias.dat"},
        {"PriorityMail", "../victim/priority.dat", &Store::GetFilesPriorityMail, "priority.dat"},
        {"Relay", "/tmp/relay.dat", &Store::GetFilesRelay, "relay.dat"},
        {"Domains", "sub/domains.dat", &Store::GetFilesDomains, "domains.dat"},
        {"IpShield", "..", &Store::GetFilesIpShield, "ipshield.dat"},
        {"NoCache", "c:\\nocache.dat", &Store::GetFilesNoCache, "nocache.dat"},
        {"ForwardDB", "fwd.dat", &Store::GetFilesForwardDB, "fwd.dat"},
        {"HostsFile", "/srv/hosts", &Store::GetFilesHostsFile, "/srv/hosts"},
        {"Background", "/srv/pictures/back.bmp", &Store::GetFilesBackground, "/srv/pictures/back.bmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // Cleared for each row, so that the count below belongs to this key alone.
        log_.clear();
        // Written beneath the store, as a hand edit would be, so that no setter can alter the
        // value on its way in.
        ASSERT_TRUE(plat::IniWriteString(Main(), "Files", c.key, c.value));
        EXPECT_EQ(((*setup).*c.get)(), c.expected);
        // The second read is deliberate: it must give the same answer without logging the refusal
        // again.
        EXPECT_EQ(((*setup).*c.get)(), c.expected);
        const bool refused = std::string(c.value) != c.expected;
        ASSERT_EQ(log_.size(), refused ? 1u : 0u);
        if (refused) {
            // The log line quotes the refused value, so that it can be found in the settings file.
            EXPECT_NE(log_[0].find(c.value), std::string::npos) << log_[0];
        }
    }
}

// An empty directory value must not become "/" (the file-system root) as a
// queue, log or mailbox directory: it reads as the key's default.
TEST_F(SetupTest, EmptyDirectoryValueFallsBackToTheDefault) {
    using Getter = std::string (Store::*)() const;
    // created tells whether reading also makes the folder. The mailbox path is a template with
    // $DOMAIN$ and $MAILBOX$ in it, so no folder of that name may appear.
    struct Case { const char* section; const char* key; Getter get; std::string expected; bool created; } cases[] = {
        {"Directories", "DigestQ", &Store::GetDigestQ, app_ + "DIGESTS/", true},
        {"Directories", "RetryQ", &Store::GetRetryQ, app_ + "REMOTEQ/RETRY/", true},
        {"Directories", "LogFiles", &Store::GetLogFiles, app_ + "LOGS/", true},
        {"Directories", "SmtpInbound", &Store::GetSmtpInbound, app_ + "SMTPIN/", true},
        {"Templates", "RootMailPath", &Store::GetRootMailPath, app_ + "USERS/$DOMAIN$/$MAILBOX$/", false},
    };
    WriteFile("QUILLON.INI", "[Directories]\r\nDigestQ=\r\nRetryQ=\r\nLogFiles=\r\nSmtpInbound=\r\n"
                             "[Templates]\r\nRootMailPath=\r\n");
    {
        // This store is opened without the full start, so the defaults must come from the getters
        // while the file still holds empty values.
        auto setup = Open();
        for (const Case& c : cases) {
            EXPECT_EQ((setup.get()->*c.get)(), c.expected) << c.key;
            EXPECT_EQ(DirExists(c.expected), c.created) << c.key;
        }
    }
    // A start writes the default in place of the empty value.
    Open(Store::Start::Full);
    // Looks at the stored text itself, which must now be the same full path, final slash included,
    // that the getters gave.
    for (const Case& c : cases) EXPECT_EQ(Find(Main(), c.section, c.key), c.expected) << c.key;
}

// ---- credentials ----------------------------------------------------------------------------

TEST_F(SetupTest, CredentialsAreStoredScrambled) {
    auto setup = Open();
    EXPECT_TRUE(setup->SetRASLogonPassword("s3cret pass"));
    // Compares with a fresh scrambling of the same text, so the scrambling must give the same
    // result each time for the same input.
    EXPECT_EQ(Find(Main(), "RAS", "LogonPassword"), ScrambleValue("s3cret pass"));
    EXPECT_EQ(setup->GetRASLogonPassword(), "s3cret pass");
    // A password that was never stored reads as an empty string.
    EXPECT_EQ(setup->GetAdminPassword(), "");
    EXPECT_TRUE(setup->SetSweepboxPassword("pop-pw"));
    EXPECT_EQ(plat::IniFind(Sweep(), "Sweepbox", "Password"), ScrambleValue("pop-pw"));
    EXPECT_EQ(setup->GetSweepboxPassword(), "pop-pw");
}

TEST_F(SetupTest, PlainCredentialOfAnOlderVersionIsConvertedOnce) {
    // The Encrypt flag beside a value says that it is still plain text and is to be converted. The
    // POP user name has no such flag and is stored scrambled already.
    WriteFile("QUILLON.INI", "[QNConfig]\r\nAdminName=admin\r\nEncryptAdminName=yes\r\n"
                             "SupervisorName=super\r\nEncryptSupervisorName=No\r\n"
                             "[POPBeforeSend]\r\nUserName=" + ScrambleValue("isp-user") + "\r\n");
    WriteFile("SWEEPBOX.INI", "[Sweepbox]\r\nPassword=plainpw\r\nEncryptPassword=Yes\r\n");
    auto setup = Open();
    // The first read returns the plain text, stores the scrambled form and removes the flag. If
    // the flag stayed, the next read would scramble the value a second time.
    EXPECT_EQ(setup->GetAdminName(), "admin");
    EXPECT_EQ(Find(Main(), "QNconfig", "AdminName"), ScrambleValue("admin"));
    EXPECT_FALSE(Find(Main(), "QNconfig", "EncryptAdminName"));
    EXPECT_EQ(setup->GetAdminName(), "admin");  // not converted twice

    EXPECT_EQ(setup->GetSweepboxPassword(), "plainpw");
    EXPECT_EQ(plat::IniFind(Sweep(), "Sweepbox", "Password"), ScrambleValue("plainpw"));
    EXPECT_FALSE(plat::IniFind(Sweep(), "Sweepbox", "EncryptPassword"));

    // A flag other than "Yes" leaves the stored text as it is.
    EXPECT_EQ(Find(Main(), "QNconfig", "SupervisorName"), "super");
    // The stored text is checked before and after this read, to show that a flag of "No" starts no
    // conversion.
    setup->GetSupervisorName();
    EXPECT_EQ(Find(Main(), "QNconfig", "SupervisorName"), "super");
    EXPECT_EQ(setup->GetPOPBeforeSendUserName(), "isp-user");
}

// ---- numbered-key lists ------------------------------------------------------------------

TEST_F(SetupTest, NumberedListsStopAtTheFirstGap) {
    // Ip1 is missing, so Ip2 is never reached. An empty entry ends a list as well: Domain1 has no
    // value, so "other" is left out.
    WriteFile("QUILLON.INI", "[ConfigIP]\r\nIp0=192.168.*.*\r\nIp2=10.0.0.1\r\n"
                             "[LanDomain]\r\nDomain0=lan.example\r\nDomain1=\r\nDomain2=other\r\n");
    WriteFile("SWEEPBOX.INI", "[ParseHeaders]\r\nHdr0=to\r\nHdr1=X-Envelope-To:\r\n");
    auto setup = Open();
    EXPECT_EQ(setup->LoadConfigIP(), std::vector<std::string>{"192.168.*.*"});
    EXPECT_EQ(setup->LoadLanDomains(), std::vector<std::string>{"lan.example"});
    EXPECT_TRUE(setup->HasLanDomains());
    // Header names come back in upper case with one colon at the end: "to" becomes "TO:", and a
    // name that already has its colon gets no second one.
    EXPECT_EQ(setup->LoadParseHeaders(), (std::vector<std::string>{"TO:", "X-ENVELOPE-TO:"}));
    EXPECT_TRUE(setup->LoadMailRouting().empty());
}

TEST_F(SetupTest, SavedListsReplaceTheSectionAndStopTheSeeding) {
    auto setup = Open();
    // A null pointer asks for the default list, whereas a pointer to an empty list saves that
    // emptiness as the user's choice.
    setup->SaveConfigIP(nullptr);  // seeds while no list was saved
    EXPECT_EQ(setup->LoadConfigIP(), std::vector<std::string>{"*.*.*.*"});
    // Seeding leaves no Section marker, so a seeded list can still be told from a saved one.
    EXPECT_FALSE(Find(Main(), "ConfigIP", "Section"));

    const std::vector<std::string> none;
    setup->SaveConfigIP(&none);
    // After an empty list is saved only the marker remains, and it is what keeps the next null
    // call from seeding again.
    EXPECT_EQ(plat::IniKeyNames(Main(), "ConfigIP"), std::vector<std::string>{"Section"});
    setup->SaveConfigIP(nullptr);
    EXPECT_TRUE(setup->LoadConfigIP().empty());

    EXPECT_EQ(setup->SaveMailRouting({"rule a", "rule b"}), 2);
    // Saving one rule over two must clear the section first, or "rule b" would come back as the
    // second entry. The result is the number of rules saved.
    EXPECT_EQ(setup->SaveMailRouting({"rule c"}), 1);
    EXPECT_EQ(setup->LoadMailRouting(), std::vector<std::string>{"rule c"});
    // Routing rules are kept in the sweepbox file, not in the main one.
    EXPECT_EQ(plat::IniFind(Sweep(), "MailRouting", "Section"), "Present");

    EXPECT_FALSE(setup->HasLanDomains());
    setup->SaveLanDomains({"a.lan", "b.lan"});
    EXPECT_TRUE(setup->HasLanDomains());
    EXPECT_EQ(setup->LoadLanDomains(), (std::vector<std::string>{"a.lan", "b.lan"}));
}

TEST_F(SetupTest, SpamBlockerAndDomainLists) {
    // Covers a comment line, a blank line, blanks around an entry, and a last line that ends in LF
    // alone.
    WriteFile("spamblck.dat", "# comment\r\n\r\n  bl.example.org, listed $IP$  \r\nlast.example\n");
    WriteFile("domains.dat", "[Second.Example]\r\nIP=192.0.2.2\r\n[All Domains]\r\nIP=1.1.1.1\r\n"
                             "[primary.example]\r\nIP=9.9.9.9\r\n[third.example]\r\nIP=192.0.2.2\r\n"
                             "[fourth.example]\r\n");
    WriteFile("QUILLON.INI", "[Domain]\r\nDomainName=primary.example\r\nDomainIp=192.0.2.1\r\n");
    auto setup = Open();
    EXPECT_EQ(setup->LoadSpamBlocker(), (std::vector<std::string>{"bl.example.org, listed $IP$", "last.example"}));
    EXPECT_TRUE(setup->SaveSpamBlocker({"one.example, x", "two.example, y"}));
    // Saving rewrites the whole file with CR LF line ends, so the comment line read earlier is not
    // carried over.
    EXPECT_EQ(ReadAll(app_ + "spamblck.dat"), "one.example, x\r\ntwo.example, y\r\n");

    // The primary domain comes first and appears once although it has a section too. Names are in
    // lower case, and the "All Domains" section is not taken for a domain.
    EXPECT_EQ(setup->LoadDomainNames(),
              (std::vector<std::string>{"primary.example", "second.example", "third.example", "fourth.example"}));
    EXPECT_EQ(setup->LoadDomainIps(), (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "127.0.0.1"}));
}

// ---- one change ---------------------------------------------------------------------------------

// An editor's several writes: the getters see them at once, the files only
// at the commit; a file that cannot be written (a full disk) leaves every
// file as it was, the one written before it included.
TEST_F(SetupTest, AChangeIsWrittenWholeOrNotAtAll) {
    const std::string main =
        "[Domain]\r\nDomainName=a.example\r\n[LanDomain]\r\nSection=Present\r\nDomain0=old.lan\r\n";
    const std::string sweep = "[Sweepbox]\r\nUseSweepbox=No\r\n";
    // Collects a flag, a text, a scrambled password, a list and a key of the second file into one
    // change, and leaves it open for the caller to commit or drop.
    auto change = [](const Store& s) {
        s.BeginChange();
        s.SetYesNo("POPBeforeSend", "POPBeforeSend", true);
        s.SetPOPBeforeSendHostName("pop.example");
        s.SetPOPBeforeSendPassword("secret");
        s.SetYesNoInFile("Sweepbox", "UseSweepbox", true, "SWEEPBOX.INI");
        s.SaveLanDomains({"a.lan"});
    };
    struct Case {
        const char* failing;   // the file whose write fails ("": none)
        bool commit;           // false: the editor drops the change (Cancel)
    };
    // Four rounds: a failed write of either file, a cancelled change, and a commit that succeeds.
    // The first three must end with both files as they were.
    for (Case c : {Case{"SWEEPBOX.INI", true}, Case{"QUILLON.INI", true}, Case{"", false}, Case{"", true}}) {
        WriteFile("QUILLON.INI", main);
        WriteFile("SWEEPBOX.INI", sweep);
        // The files have just been rewritten for this round, so nothing remembered from the round
        // before may be used.
        plat::IniClearCache();
        auto setup = Open();
        change(*setup);
        EXPECT_TRUE(setup->GetYesNo("POPBeforeSend", "POPBeforeSend", "No"));
        EXPECT_EQ(setup->GetPOPBeforeSendHostName(), "pop.example");
        EXPECT_EQ(setup->GetPOPBeforeSendPassword(), "secret");
        EXPECT_TRUE(setup->GetYesNoInFile("Sweepbox", "UseSweepbox", "No", "SWEEPBOX.INI"));
        EXPECT_EQ(setup->LoadLanDomains(), std::vector<std::string>{"a.lan"});
        // ReadAll goes to the disk, while the getters above already answer from the collected
        // change.
        EXPECT_EQ(ReadAll(Main()), main);   // nothing on disk yet
        const std::string failing = c.failing[0] ? app_ + c.failing : std::string();
        // The hook makes the replacement of one chosen file fail. It holds its own copy of the
        // path, and with an empty path it lets each write through.
        plat::SetReplaceFault([failing](const std::string& p) { return !failing.empty() && p == failing; });
        // The comma expression drops the change and then yields false, so a cancelled round counts
        // as not written.
        const bool written = c.commit ? setup->CommitChange() : (setup->DropChange(), false);
        // Taken off before the results are checked; the hook would otherwise stay in force for
        // later rounds and tests.
        plat::SetReplaceFault(nullptr);
        EXPECT_EQ(written, c.commit && failing.empty()) << c.failing;
        // A failed commit also ends the change, so the caller does not have to drop it afterwards.
        EXPECT_FALSE(setup->InChange());
        if (written) {
            EXPECT_EQ(Find(Main(), "POPBeforeSend", "HostName"), "pop.example");
            EXPECT_EQ(Find(Sweep(), "Sweepbox", "UseSweepbox"), "Yes");
            EXPECT_EQ(setup->LoadLanDomains(), std::vector<std::string>{"a.lan"});
            EXPECT_FALSE(Find(Main(), "LanDomain", "Domain1"));
        } else {
            // Both files are compared byte for byte, which shows that a file written before the
            // failing one was put back as well.
            EXPECT_EQ(ReadAll(Main()), main) << c.failing;
            EXPECT_EQ(ReadAll(Sweep()), sweep) << c.failing;
            // The getters must forget the collected values too and answer from the old files
            // again.
            EXPECT_FALSE(setup->GetYesNo("POPBeforeSend", "POPBeforeSend", "No"));
            EXPECT_EQ(setup->LoadLanDomains(), std::vector<std::string>{"old.lan"});
        }
    }
}

// ---- start-up ----------------------------------------------------------------------------------

TEST_F(SetupTest, FreshStartWritesEveryKeyDirectoryAndSupportFile) {
    {
        auto setup = Open(Store::Start::Full);
        // The identification string and the rewriting of the flags are separate steps after
        // opening, and the checks below need both.
        setup->SetIdString();
        setup->NormalizeYesNoKeys();
        // Every key has its default, but no domain is named yet: the set-up is still due.
        EXPECT_FALSE(setup->IsConfigComplete());
        setup->SetDomainName("fresh.example");
        EXPECT_TRUE(setup->IsConfigComplete());
    }
    // app_ ends in a slash, so parent_path only strips that slash: the full start has made the
    // application directory the current one.
    EXPECT_EQ(fs::current_path(), fs::path(app_).parent_path());

    // Walks the key table itself, so a new row marked as written at start is checked here without
    // any change to the test.
    for (const auto& k : Store::KeyTable()) {
        if (!k.writtenAtStart) continue;
        const std::string path = k.file == IniFile::Main       ? Main()
                                 : k.file == IniFile::Sweepbox ? Sweep()
                                                               : root_ + "helmsite/helmsite.ini";
        EXPECT_TRUE(plat::IniFind(path, k.section, k.key)) << "[" << k.section << "] " << k.key;
    }
    EXPECT_EQ(Find(Main(), "Version", "Version"), "3.0.1");
    EXPECT_EQ(Find(Main(), "Version", "IdString"), kIdString);
    EXPECT_EQ(Find(Main(), "Ports", "SmtpIn"), "25");
    EXPECT_EQ(Find(Main(), "Directories", "RetryQ"), app_ + "REMOTEQ/RETRY/");
    EXPECT_EQ(Find(Main(), "Logs", "Adjusted"), "Yes");
    EXPECT_EQ(Find(Main(), "ConfigIP", "Ip0"), "*.*.*.*");
    EXPECT_EQ(plat::IniFind(Sweep(), "ParseHeaders", "Hdr5"), "X-Apparently-To:");
    EXPECT_EQ(plat::IniFind(root_ + "helmsite/helmsite.ini", "WebServer", "Port"), "N/A");

    for (const char* dir : {"RAWFILES", "LOGS", "DIGESTS", "ARCHIVES", "REMOTEQ", "REMOTEQ/RETRY", "LOCALQ",
                            "LOCALQ/LNDOMAIN", "BADMSGS", "SMTPIN"}) {
        EXPECT_TRUE(DirExists(app_ + dir)) << dir;
    }
    EXPECT_EQ(CountLog("[INIT] Creating "), 35u);  // 34 support files and the public catalog
    EXPECT_EQ(ReadAll(app_ + "PUBLIC.CAT"), "Public\r\n");
    EXPECT_EQ(ReadAll(app_ + "webacces.dat"), "[_Default_]\r\nAccess=" + std::string(kDefaultWebAccess) + "\r\n");
    EXPECT_EQ(plat::IniFind(app_ + "mimetype.dat", "MimeTypes", "QN"), "message/rfc822, Don't Encode");
    EXPECT_EQ(plat::IniFind(app_ + "mimetype.dat", "MimeTypes", "TXT"), "text/plain, Don't Encode");
    EXPECT_NE(ReadAll(app_ + "alias.dat").find("listserv@unconfigured.invalid = quillon@unconfigured.invalid\r\n"),
              std::string::npos);
    // The file must not be readable by other users of the machine.
    EXPECT_EQ(fs::status(app_ + "roundfetch.dat").permissions() & fs::perms::others_read, fs::perms::none);
    EXPECT_NE(std::find(log_.begin(), log_.end(),
                        "[INIT] Creating Default \"Local Only\" Message Refusal Notification: " + app_ + "loconly.rsp"),
              log_.end());
    // The block above has ended and the store with it, so this must be the last line collected.
    EXPECT_EQ(log_.back(), "[INIT] Destroying Link to Configuration File");

    // A second start creates nothing and changes no byte.
    WriteFile("help.dat", "Our own help.\r\n");
    // Taken after the first start, so the comparison below shows only what the second start does.
    const std::string mainBefore = ReadAll(Main());
    const std::string sweepBefore = ReadAll(Sweep());
    // Without this the lines of the first start would be counted against the second.
    log_.clear();
    {
        auto setup = Open(Store::Start::Full);
        setup->SetIdString();
        setup->NormalizeYesNoKeys();
    }
    EXPECT_EQ(CountLog("[INIT] Creating "), 0u);
    EXPECT_EQ(ReadAll(Main()), mainBefore);
    EXPECT_EQ(ReadAll(Sweep()), sweepBefore);
    EXPECT_EQ(ReadAll(app_ + "help.dat"), "Our own help.\r\n");
}

// Runs a full start over stored sample files of an older version, then checks key by key what was
// kept, renamed, moved or removed.
TEST_F(SetupTest, StartUpgradesAnOlderFile) {
    const std::string data = std::string(QN_SOURCE_DIR) + "/foundation/tests/data/setup/v28/";
    fs::copy_file(data + "QUILLON.INI", Main());
    fs::copy_file(data + "gateways.dat", app_ + "gateways.dat");
    fs::create_directories(root_ + "TW");
    fs::copy_file(data + "Tidewell.ini", root_ + "TW/Tidewell.ini");
    // The target folder exists but is empty; the start has to bring the Tidewell file over from TW
    // and point TidewellIniPath at it.
    fs::create_directories(root_ + "TWStandard");
    fs::current_path(app_);  // relative directory keys resolve against the current directory
    {
        auto setup = Open(Store::Start::Full);
        setup->NormalizeYesNoKeys();
    }
    struct Expect {
        const char* section;
        const char* key;
        // No value means that the key must be gone from the file, which is a different result from
        // a key left empty.
        std::optional<std::string> value;
    } expects[] = {
        {"Version", "Version", "3.0.1"},
        {"Version", "ServicePack", std::nullopt},
        {"Version", "Release", std::nullopt},
        {"Version", "Build", std::nullopt},
        {"Directories", "Raw", "raw/"},
        {"Directories", "LogFiles", "Mail/LOGS/"},
        {"Directories", "RawFiles", std::nullopt},
        {"Directories", "RootLogPath", std::nullopt},
        {"Directories", "RootFilePath", std::nullopt},
        {"Logs", "ServerLog", "2000"},
        {"Logs", "Adjusted", "Yes"},
        {"Domain", "DomainName", "example.com"},
        {"Domain", "TimerInterval", "1"},
        {"Special", "MaxRouterLines", "100"},
        {"Special", "MaxSessionLines", "100"},
        {"Special", "FixMSIEBug", "Yes"},
        {"Special", "FixMicrosoftBug", std::nullopt},
        {"Special", "SubDomainsAreLocal", std::nullopt},
        {"Special", "StartMaximized", std::nullopt},
        {"Special", "UseSmallFont", "No"},
        {"Special", "ValidateSender", "Yes"},
        {"Special", "ForcePopCheck", "No"},
        {"Timeouts", "Connect", "123"},
        {"Timeouts", "AcctMgr", std::nullopt},
        {"Disk", "LowDiskThreshold", "123456789"},
        {"RAS", "WaitForConnect", "5"},
        {"RAS", "RedialAttempts", "1"},
        {"RAS", "MinutesActive", "0"},
        {"Advanced", "LogonType", "Interactive"},
        {"Templates", "AllowAccess", "No"},
        {"Templates", "PopAccess", std::nullopt},
        {"Templates", "HideFromEveryone", "Yes"},
        {"Templates", "HideAccount", std::nullopt},
        {"Templates", "UseStaticDatabase", std::nullopt},
        {"Files", "Alias", "alias.dat"},
        {"Files", "Auth", "authlst.dat"},
        {"Files", "GlobalKill", std::nullopt},
        {"POP", "HostName", std::nullopt},
        {"Sweepbox", "HostName", std::nullopt},
        {"ParseHeaders", "Hdr0", std::nullopt},
        {"Transfer", "File0", std::nullopt},
        {"ScreenPos", "Left", std::nullopt},
        {"TWServer", "TidewellIniPath", "../TWStandard/Tidewell.ini"},
        {"TWServer", "UseTWPro", std::nullopt},
    };
    for (const auto& e : expects) {
        // Find reads the file, so these are the values the start itself has written, not ones that
        // a getter adjusts on reading.
        EXPECT_EQ(Find(Main(), e.section, e.key), e.value) << "[" << e.section << "] " << e.key;
    }
    // The collection settings moved to their own file.
    EXPECT_EQ(plat::IniFind(Sweep(), "Sweepbox", "HostName"), "pop.example.net");
    EXPECT_EQ(plat::IniFind(Sweep(), "Sweepbox", "UseSweepbox"), "Yes");
    EXPECT_FALSE(plat::IniFind(Sweep(), "Sweepbox", "UsePopHost"));
    // The old RemoveMail had the opposite sense, so its answer is turned round when it becomes
    // LeaveMail.
    EXPECT_EQ(plat::IniFind(Sweep(), "Sweepbox", "LeaveMail"), "No");
    EXPECT_FALSE(plat::IniFind(Sweep(), "Sweepbox", "RemoveMail"));
    EXPECT_EQ(plat::IniFind(Sweep(), "Sweepbox", "MaxMessageSize"), "5000");
    EXPECT_EQ(plat::IniFind(Sweep(), "Sweepbox", "MaxDedupeDepth"), "100");
    EXPECT_EQ(plat::IniFind(Sweep(), "ParseHeaders", "Hdr0"), "to");
    EXPECT_FALSE(plat::IniFind(Sweep(), "ParseHeaders", "Hdr2"));  // a saved list is not seeded over
    // The relative keys "raw/" and "Mail/LOGS/" resolve against the current directory, which is
    // the application directory here.
    EXPECT_TRUE(DirExists(app_ + "raw"));
    EXPECT_TRUE(DirExists(app_ + "Mail/LOGS"));
    // Credentials are converted by their first read, not by the start.
    EXPECT_EQ(Find(Main(), "RAS", "LogonName"), "dialer");
    // Gateways: one section per domain.
    EXPECT_EQ(plat::IniSectionNames(app_ + "gateways.dat"),
              (std::vector<std::string>{"gw-one.example", "gw-two.example"}));
    EXPECT_EQ(plat::IniFind(app_ + "gateways.dat", "gw-two.example", "Present"), "Yes");
    EXPECT_EQ(plat::IniFind(root_ + "TWStandard/Tidewell.ini", "WebServer", "Port"), "8080");

    // Nothing changes at the next start.
    const std::string mainBefore = ReadAll(Main());
    const std::string sweepBefore = ReadAll(Sweep());
    const std::string gatewaysBefore = ReadAll(app_ + "gateways.dat");
    {
        auto setup = Open(Store::Start::Full);
        setup->NormalizeYesNoKeys();
    }
    EXPECT_EQ(ReadAll(Main()), mainBefore);
    EXPECT_EQ(ReadAll(Sweep()), sweepBefore);
    EXPECT_EQ(ReadAll(app_ + "gateways.dat"), gatewaysBefore);
}

// Old sizes were in bytes and are divided by 1000, so 2000000 becomes 2000 and 500 becomes 0 in
// whole numbers. A stored 1000 is kept, while 0 or no key gives 1000.
TEST_F(SetupTest, LogSizeRescaleHappensOnce) {
    struct Case {
        const char* stored;  // nullptr: no key
        const char* expected;
    } cases[] = {{"2000000", "2000"}, {"1000", "1000"}, {"500", "0"}, {"3000000", "3000"},
                 {"0", "1000"},       {nullptr, "1000"}};
    for (const auto& c : cases) {
        fs::remove(Main());
        if (c.stored) WriteFile("QUILLON.INI", std::string("[Logs]\r\nServerLog=") + c.stored + "\r\n");
        auto setup = Open();
        setup->UpgradeIni();
        EXPECT_EQ(Find(Main(), "Logs", "ServerLog"), c.expected) << (c.stored ? c.stored : "(none)");
        // A second division would turn 2000 into 2, so the upgrade must know that it has already
        // been done.
        setup->UpgradeIni();
        EXPECT_EQ(Find(Main(), "Logs", "ServerLog"), c.expected) << "second run";
    }
}

// The old flag says the opposite of the new one, so Yes becomes No. A value that is neither yes
// nor no is dropped without writing a new key.
TEST_F(SetupTest, RemoveMailBecomesLeaveMail) {
    struct Case {
        const char* removeMail;
        const char* leaveMail;
    } cases[] = {{"Yes", "No"}, {"no", "Yes"}, {"maybe", nullptr}};
    for (const auto& c : cases) {
        WriteFile("SWEEPBOX.INI", std::string("[Sweepbox]\r\nRemoveMail=") + c.removeMail + "\r\nUseLastCommand=1\r\n");
        Open()->UpgradeIni();
        EXPECT_EQ(plat::IniFind(Sweep(), "Sweepbox", "LeaveMail"),
                  c.leaveMail ? std::optional<std::string>(c.leaveMail) : std::nullopt);
        EXPECT_FALSE(plat::IniFind(Sweep(), "Sweepbox", "RemoveMail"));
        EXPECT_FALSE(plat::IniFind(Sweep(), "Sweepbox", "UseLastCommand"));
    }
}

// Each step first adds a requirement and then meets it: a DNS server once the internal one is off,
// and a gateway once all mail is spooled.
TEST_F(SetupTest, ConfigCompleteNeedsDnsAndAGatewayWhenSpooling) {
    auto setup = Open(Store::Start::Full);
    EXPECT_FALSE(setup->IsConfigComplete());   // the placeholder domain
    setup->SetDomainName("complete.example");
    EXPECT_TRUE(setup->IsConfigComplete());
    setup->SetYesNo("Domain", "UseInternalDnsServer", false);
    EXPECT_FALSE(setup->IsConfigComplete());
    setup->SetDnsServer("192.0.2.53");
    EXPECT_TRUE(setup->IsConfigComplete());
    setup->SetYesNo("Domain", "SpoolAllMail", true);
    EXPECT_FALSE(setup->IsConfigComplete());
    setup->SetGatewayName("smarthost.example");
    EXPECT_TRUE(setup->IsConfigComplete());
}

TEST(SetupKeys, TableHasTheFlagsTheStartRewrites) {
    std::size_t mainFlags = 0, sweepFlags = 0;
    std::map<std::string, int> seen;
    for (const auto& k : Store::KeyTable()) {
        // The file is part of the name because two files may hold the same section and key, and
        // such a pair is not a duplicate.
        std::string name = std::string(k.file == IniFile::Main ? "Q" : k.file == IniFile::Sweepbox ? "S" : "W") +
                           "[" + std::string(k.section) + "]" + std::string(k.key);
        // INI names compare without regard to case, so two rows that differ only in case must
        // count as the same key. The cast is needed because tolower must not be given a negative
        // char.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(++seen[name], 1) << "listed twice: " << name;
        if (k.kind != SetupKeyInfo::Kind::Flag || !k.writtenAtStart) continue;
        ++(k.file == IniFile::Main ? mainFlags : sweepFlags);
    }
    // These totals are fixed by hand: adding or removing a flag row that is written at start means
    // changing the number here as well.
    EXPECT_EQ(mainFlags, 103u);
    EXPECT_EQ(sweepFlags, 20u);
}

// ---- values kept on the loop ------------------------------------------------------

// On the loop the getters keep their answers between turns; every way the
// main file can change must still show: another program's change from the
// next turn on, this process's own at once, a thread without a loop at once,
// a change through a second name within the listing's trust period.
TEST_F(SetupTest, KeptValuesSeeEveryChangeOfTheMainFile) {
    auto s = Open();
    // The latency goes into two sections, so one change of the file shows both through the number
    // getter and through the direct lookup.
    const auto file = [](const std::string& domain, const char* flag, const char* latency) {
        return "[Domain]\nDomainName=" + domain + "\n[Logs]\nDetailedLog=" + flag + "\n[Timeouts]\nLatency=" +
               latency + "\n[Custom-SMTP]\n7013=saved " + latency + "\n";
    };
    // Joins five readings into one string, such as "a1.example|Y|3|3|saved 3", so each step
    // compares them all at once. A dash stands for a missing row, and the lower-case section name
    // tests the matching too.
    const auto read = [&]() -> std::string {
        return s->GetDomainName() + "|" + (s->GetYesNo(setting::kLogsDetailedLog) ? "Y" : "N") + "|" +
               std::to_string(s->GetTimeoutsLatencyInt()) + "|" + s->GetTimeoutsLatency() + "|" +
               s->FindMain("custom-smtp", "7013").value_or("-");
    };
    // This second name lies outside the application directory, so a write through it does not
    // touch the directory that holds the main file.
    const std::string other = root_ + "helmsite/second.ini";
    using plat_test::WriteInPlace;
    // The steps build on each other and must stay in order. The first flag marks the two changes
    // made through the store, the second the write through the other link. "No_" is padded to the
    // length of "Yes" so that the size stays the same.
    const std::vector<plat_test::ChangeStep<std::string>> steps = {
        {"written", false, false, [&] { WriteInPlace(Main(), file("a1.example", "Yes", "3")); }, "a1.example|Y|3|3|saved 3"},
        {"rewritten in place, same size", false, false, [&] { WriteInPlace(Main(), file("a2.example", "No_", "4")); },
         "a2.example|N|4|4|saved 4"},
        {"set through the store", true, false, [&] { ASSERT_TRUE(s->SetDomainName("A3.example")); }, "a3.example|N|4|4|saved 4"},
        {"flag set through the store", true, false, [&] { ASSERT_TRUE(s->SetYesNo(setting::kLogsDetailedLog, true)); },
         "a3.example|Y|4|4|saved 4"},
        {"renamed in", false, false,
         [&] {
             // The new content is a different file moved over the old name, so watching only the
             // old file itself would miss it.
             WriteInPlace(app_ + "new.tmp", file("a4.example", "No", "5"));
             ASSERT_EQ(::rename((app_ + "new.tmp").c_str(), Main().c_str()), 0);
         },
         "a4.example|N|5|5|saved 5"},
        {"linked elsewhere", false, false, [&] { ASSERT_EQ(::link(Main().c_str(), other.c_str()), 0); },
         "a4.example|N|5|5|saved 5"},
        {"written through the other name", false, true, [&] { WriteInPlace(other, file("a5.example", "Yes", "6")); },
         "a5.example|Y|6|6|saved 6"},
        {"removed", false, false,
         [&] {
             // Both names have to go, or the content would live on under the other one. The reads
             // then give the placeholder domain and the defaults.
             ASSERT_EQ(::unlink(other.c_str()), 0);
             ASSERT_EQ(::unlink(Main().c_str()), 0);
         },
         "unconfigured.invalid|Y|2|2|-"},
        {"written in another case", false, false,
         [&] {
             ASSERT_EQ(::unlink(Main().c_str()), 0);   // the placeholder the read above wrote
             // The file is now named in lower case, and the store must still find it as its main
             // file.
             WriteInPlace(app_ + "quillon.ini", file("a6.example", "No", "7"));
         },
         "a6.example|N|7|7|saved 7"},
    };
    plat_test::ExpectEachChangeSeen<std::string>(steps, read);
}

// A number a site may leave out: missing and blank read as none, anything
// else as its leading number; on the loop as off it, and anew after a change.
TEST_F(SetupTest, OptionalNumbersReadAsLeftOutOrTheirNumber) {
    auto s = Open();
    struct Case { const char* line; std::optional<long> want; };
    // An empty or blank value counts as left out and so differs from 0. "abc" does hold something
    // and reads as 0, and "45s" reads as 45.
    const Case cases[] = {{"", std::nullopt},           {"SmtpCommand=", std::nullopt}, {"SmtpCommand= \t", std::nullopt},
                          {"SmtpCommand=0", 0L},        {"SmtpCommand=12", 12L},       {"SmtpCommand= 7 ", 7L},
                          {"SmtpCommand=-3", -3L},      {"SmtpCommand=abc", 0L},       {"SmtpCommand=45s", 45L}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        plat_test::WriteInPlace(Main(), std::string("[Timeouts]\n") + c.line + "\n");
        std::optional<long> inTurn;
        // The same question is asked inside a turn, where an answer may be kept, and again below
        // without one; the two must agree.
        plat_test::InLoopTurn([&] { inTurn = s->GetOptionalNumber(setting::kTimeoutsSmtpCommand); });
        EXPECT_EQ(inTurn, c.want);
        EXPECT_EQ(s->GetOptionalNumber(setting::kTimeoutsSmtpCommand), c.want);
    }
}

// An editor's change is seen by the getters while it is collected, and the
// values before it again when it is dropped.
TEST_F(SetupTest, KeptValuesFollowACollectedChange) {
    auto s = Open();
    ASSERT_TRUE(s->SetDomainName("before.example"));
    std::vector<std::string> seen;
    // All reads in this block share one turn, so the kept values have to follow the change itself
    // and cannot rely on a new turn to refresh them.
    plat_test::InLoopTurn([&] {
        seen.push_back(s->GetDomainName());
        s->BeginChange();
        ASSERT_TRUE(s->SetDomainName("during.example"));
        seen.push_back(s->GetDomainName());
        s->DropChange();
        seen.push_back(s->GetDomainName());
        s->BeginChange();
        ASSERT_TRUE(s->SetDomainName("after.example"));
        ASSERT_TRUE(s->CommitChange());
        seen.push_back(s->GetDomainName());
    });
    // A new turn must still give the committed name, now that the change is closed.
    plat_test::InLoopTurn([&] { seen.push_back(s->GetDomainName()); });
    EXPECT_EQ(seen, (std::vector<std::string>{"before.example", "during.example", "before.example", "after.example",
                                              "after.example"}));
}

// A kept folder that is removed is made again by the next read that must
// find it: one of the application directory from the next turn on (its
// listing learns of the removal), one elsewhere at once, as before.
TEST_F(SetupTest, KeptFoldersRemovedAreMadeAgain) {
    auto s = Open();
    // Neither this folder nor its parent exists yet; the first read has to make both.
    const std::string outside = root_ + "elsewhere/LOGS/";
    ASSERT_TRUE(s->SetLogFiles(outside));
    std::string inside, logs;
    plat_test::InLoopTurn([&] {
        inside = s->GetRaw();
        logs = s->GetLogFiles();
        ASSERT_TRUE(fs::is_directory(inside));
        ASSERT_TRUE(fs::is_directory(logs));
        // fs::remove deletes only an empty directory, which both are, since they have just been
        // made by the reads above.
        fs::remove(inside);
        fs::remove(logs);
        EXPECT_EQ(s->GetLogFiles(), outside);
        EXPECT_TRUE(fs::is_directory(outside)) << "a folder elsewhere is looked for at every read";
    });
    EXPECT_EQ(inside, app_ + "RAWFILES/");
    // The folder inside the application directory is asked for only in a new turn, because its
    // removal need not be noticed within the turn in which it happened.
    plat_test::InLoopTurn([&] { EXPECT_EQ(s->GetRaw(), inside); });
    EXPECT_TRUE(fs::is_directory(inside));
}

}  // namespace
