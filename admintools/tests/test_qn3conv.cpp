// The converter on small older installations written here from the old
// layouts: each converted file, the preview and real passes, the record file,
// merging a second installation, and runs that stopped half way.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cctype>
#include <map>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

#include "admintools/qn3conv.h"
#include "foundation/helpers.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "server/lists/list_file.h"
#include "server/filter/sifter_rules.h"

namespace {

namespace fs = std::filesystem;

// An old user record: 300 fixed columns.
std::string OldRecord(const std::string& mailbox, const std::string& fullName, const std::string& mailDir,
                      const std::string& filesDir, const std::string& popName, const std::string& password) {
    // The fields fill the record without a gap: 30 + 30 + 90 + 90 + 20 + 20 + 20 = 300. put clips
    // a value to its column width, so an overlong folder cannot run into the next field or change
    // the length.
    std::string r(300, ' ');
    auto put = [&r](std::size_t at, std::size_t width, const std::string& v) { r.replace(at, std::min(width, v.size()), v.substr(0, width)); };
    put(0, 30, mailbox);
    put(30, 30, fullName);
    put(60, 90, mailDir);
    put(150, 90, filesDir);
    put(240, 20, popName);
    std::string pw = password;
    // The password is padded to 18 so that " Y" falls on the last two of its 20 columns. The same
    // 20 characters are expected at column 195 of the converted record.
    pw.resize(18, ' ');
    put(260, 20, pw + " Y");   // a clear password of the older version
    put(280, 20, "YNYNNNNYNN0099999999");
    return r;
}

// Each test works under its own root_, with the installation in App. The converter puts its
// back-ups in ../OldFiles, which is beside App and still inside root_, so removing root_ clears
// both.
class Qn3ConvTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("qn_conv_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Leftovers of an aborted run with the same process id would otherwise look like an
        // installation already converted.
        fs::remove_all(root_);
        main_ = (root_ / "App").string() + "/";
        // The INI layer keeps files in memory, so a test must not start with what an earlier one
        // left there.
        plat::IniClearCache();
    }
    void TearDown() override { fs::remove_all(root_); }

    // Creates the folders on the way and drops the cached copy of the file, so that the next INI
    // read sees the new text.
    void Write(const std::string& path, const std::string& text) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
        plat::IniForget(path);
    }
    // A missing file reads as "<missing>" and not as empty text, so comparing it with an expected
    // empty file still fails.
    std::string Read(const std::string& path) const { return plat::ReadFile(path).value_or("<missing>"); }

    // An older installation for domain in dir.
    void OldInstallation(const std::string& dir, const std::string& domain, const std::string& ip) {
        // Version 2.5 makes the installation due for conversion. Prevent turns each screened
        // address into a Prevent entry, and the outbound domain becomes a line of translat.dat.
        Write(dir + "QUILLON.INI", "[Version]\r\nVersion=2.5\r\n[Domain]\r\nDomainName=" + domain + "\r\nDomainIp=" + ip +
                                       "\r\n[Directories]\r\nRaw=RAWFILES/\r\nDigestQ=DIGESTS/\r\n"
                                       "[Templates]\r\nRootMailPath=" + dir + "USERS/\r\n"
                                       "[IPScreen]\r\nAllowOrPrevent=Prevent\r\n"
                                       "[Special]\r\nConvertOutboundDomain=Yes\r\nOutboundDomain=out.test\r\n"
                                       "[Custom]\r\nGreeting=Welcome $POPNAME$\r\n");
        // Alpha's POP name differs from the mailbox, so the account becomes beta. Carol's files
        // lie outside her mail folder. Of the odd lines at the end, the short one is rejected, the
        // one of 235 characters already has the new length and is kept, and the empty one
        // vanishes.
        Write(dir + "USERLIST.DAT",
              OldRecord("alpha", "Alpha Adams", dir + "USERS/alpha/", dir + "USERS/alpha/FILES/", "beta", "pw1") + "\r\n" +
                  OldRecord("carol", "Carol Chen", dir + "USERS/carol/", "/old/files/carol/", "carol", "pw2") + "\r\n" +
                  OldRecord("Quillon", "Quillon Server", dir + "USERS/Quillon/", dir + "USERS/Quillon/FILES/", "Quillon",
                            "pw3") + "\r\n" +
                  "short junk line\r\n" + std::string(235, 'x') + "\r\n\r\n");
        // "alpha = carol" collides with the real mailbox alpha and must end up commented out,
        // while "old = alpha" has to follow alpha to its new name beta.
        Write(dir + "alias.dat", "# old comment\r\n\r\nsales = carol\r\npostmaster = carol\r\nquillon = carol\r\n"
                                 "old = alpha\r\nalpha = carol\r\nremote = someone@far.test\r\n");
        // The two mappings differ only in the case of the domain, so the converted alias file may
        // hold just one of them.
        Write(dir + "domains.dat", "# mappings\r\nother.test = " + domain + ", extra\r\nOTHER.test = " + domain + "\r\n");
        // Only alpha's entry survives the conversion; carol's RFC822 line is dropped.
        Write(dir + "formats.dat", "[Formats]\r\nalpha=TAGGED\r\ncarol=RFC822\r\n");
        Write(dir + "forward.dat", "[alpha]\r\nAddress=x@far.test\r\n[carol]\r\nAddress=y@far.test\r\n");
        Write(dir + "roundfetch.dat", "# roundfetch\r\nalpha extra,pop.far.test,user,pass\r\n");
        // The -Exclude section has to be renamed along with the mailbox, and the empty RemoveFrom
        // must stay empty instead of becoming "@old.test".
        Write(dir + "autoresp.dat", "[alpha]\r\nFile=away.rsp\r\nJoinGroup=sales\r\nRemoveFrom=\r\n[alpha-Exclude]\r\n0=x\r\n");
        // Only the entries under [Helmsite] are mailboxes to complete; the other sections pass
        // unchanged, and the line without an equals sign is dropped.
        Write(dir + "webacces.dat", "[_Default_]\r\nAccess=YYYY\r\n[Helmsite]\r\nalpha=YNYN\r\ncarol=NNNN\r\nnoequals\r\n[Other]\r\nk=v\r\n");
        // Covers an address with a trailing remark, the bracketed [trash] that must not get a
        // domain, a member with a name behind the address, and a member who already has a domain.
        Write(dir + "sales.grp", "; Private = No\r\n; ReplyAddress = sales ; replies\r\n; Moderator = carol\r\n"
                                 "; Notifications-To = [trash]\r\n\r\ncarol\r\nbeta Bob the second\r\nfar@far.test\r\n");
        Write(dir + "ipscreen.dat", "# screen\r\n10.0.0.1\r\nnot.an.address\r\n10.0.0.2\r\n");
        Write(dir + "killfile.sup", "; RefuseToAccept = yes\r\n; InformSender = no\r\nspam@far.test\r\n# c\r\njunk\r\n");
        Write(dir + "DIGESTS/sales.dgt", "digest text\r\n");
        Write(dir + "DIGESTS/digests.dat", "[sales]\r\nNext=1\r\n");
        // The help text follows its own rules: MAILBOX becomes MAILFORMAT, the POP NAME topic
        // goes, and $POPNAME$ stays as it is, although other text files have it replaced.
        Write(dir + "help.dat", "HELP\r\nMAILBOX      TAGGED\r\nPOP NAME\r\nexplains pop names\r\n\r\nEND $POPNAME$\r\n");
        Write(dir + "welcome.dat", "Hello $POPNAME$, files in $FILEDIR$ at $DOMAINNAME$ $POPACCESS$\r\n");
        Write(dir + "away.rsp", "I am away, $POPNAME$.\r\n");
        // One rule that is on, one that is off, and one without a sentence, to cover each way the
        // rule reader may see a converted rule.
        Write(dir + "sifter.ini", "[ContentFilter]\r\nEnable=Yes\r\n"
                                  "Rule001=1|No viagra|IF (Subject:) HEADER <CONTAINS> \"viagra\" THEN DELETE.\r\n"
                                  "Rule002=0|Big|IF BODY IS GREATER THAN \"500\" THEN MOVE TO BAD MESSAGE DIRECTORY.\r\n"
                                  "Rule003=1|Empty\r\n");
    }

    // Maps each relative path to its content, so two states can be compared with ==. The record
    // file, the preview file and the outgoing notes are left out, as these may differ between runs
    // that convert alike. Back-ups are not included either, because they lie outside App.
    std::map<std::string, std::string> Snapshot(const fs::path& dir) const {
        std::map<std::string, std::string> files;
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (e.is_regular_file() && e.path().filename() != "QN3Conv.log" && e.path().filename() != "QN3Conv.prv" &&
                e.path().string().find("RAWFILES") == std::string::npos)
                files[fs::relative(e.path(), dir).string()] = Read(e.path().string());
        return files;
    }

    // Does one whole program run with a fresh converter. Returns -3 when the directories are
    // refused and otherwise the result of the preview pass; the real pass follows only on 0.
    int Convert(const std::vector<std::string>& dirs, std::string* preview = nullptr) {
        qn::Qn3Conv conv;
        if (!conv.ParseCommandLine(dirs)) return -3;
        const int r = conv.RunPreviewPass();
        // Copied before the real pass, so the text is that of the preview alone.
        if (preview) *preview = conv.PreviewText();
        if (r == 0) conv.RunRealPass();
        return r;
    }

    fs::path root_;
    std::string main_;
};

// Only the old installation's own USERS folder gets the domain's directory.
TEST_F(Qn3ConvTest, RootMailPathGetsTheDomainOnlyInTheInstallationsUsersFolder) {
    // The folder is matched whatever its case, and the domain goes in front of $MAILBOX$. A users
    // folder outside the installation stays as it is, and so does a path that already has
    // $DOMAIN$.
    struct Case {
        std::string before, after;
    } cases[] = {
        {main_ + "USERS/", main_ + "USERS/$DOMAIN$/"},
        {main_ + "users/$MAILBOX$/", main_ + "users/$DOMAIN$/$MAILBOX$/"},
        {"/srv/users/mailstore/", "/srv/users/mailstore/"},
        {main_ + "USERS/$DOMAIN$/$MAILBOX$/", main_ + "USERS/$DOMAIN$/$MAILBOX$/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        // Removes the back-ups and the record file as well, so each case starts from an
        // unconverted installation.
        fs::remove_all(root_);
        OldInstallation(main_, "old.test", "10.1.1.1");
        plat::IniWriteString(main_ + "QUILLON.INI", "Templates", "RootMailPath", c.before);
        ASSERT_EQ(Convert({main_}), 0);
        // The value is to come from the file on disk, not from a copy cached before the
        // conversion.
        plat::IniForget(main_ + "QUILLON.INI");
        EXPECT_EQ(plat::IniGetString(main_ + "QUILLON.INI", "Templates", "RootMailPath", ""), c.after);
    }
}

TEST_F(Qn3ConvTest, CommandLine) {
    // Blanks separate the directories unless they are quoted, and an unclosed quote runs to the
    // end of the line. A missing final slash is added, and trailing blanks give no empty entry.
    struct Case {
        const char* line;
        std::vector<std::string> dirs;
    } cases[] = {
        {"/a/app /b/app2  ", {"/a/app/", "/b/app2/"}},
        {"\"/a/my app\" /b/", {"/a/my app/", "/b/"}},
        {"\"/a/unclosed", {"/a/unclosed/"}},
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(qn::Qn3Conv::SplitCommandLine(c.line), c.dirs) << c.line;
    fs::create_directories(main_);
    std::string shown;
    qn::ConvertOutput out;
    // Assigning to a std::string copies the caption, so it stays valid after the callback has
    // returned.
    out.message = [&](std::string_view caption, std::string_view) { shown = caption; };
    qn::Qn3Conv conv(out);
    // At most a main and a second directory are accepted; a third one brings up the usage message.
    EXPECT_FALSE(conv.ParseCommandLine({main_, main_, main_}));
    EXPECT_EQ(shown, "QN3Conv Usage");
    EXPECT_FALSE(conv.ParseCommandLine({main_ + "missing/"}));
    // Passed without its final slash on purpose: MainDir must give it back with one.
    EXPECT_TRUE(conv.ParseCommandLine({main_.substr(0, main_.size() - 1)}));
    EXPECT_EQ(conv.MainDir(), main_);
}

TEST_F(Qn3ConvTest, VersionsThatNeedNoConversion) {
    // A missing version value is treated like a current one: the run ends with -2 and no real pass
    // follows.
    for (const char* v : {"3.0.0.0a", "3.0.0b", "3.0.1", "3.1", ""}) {
        Write(main_ + "QUILLON.INI", std::string("[Version]\r\nVersion=") + v + "\r\n[Domain]\r\nDomainName=d.test\r\n");
        EXPECT_EQ(Convert({main_}), -2) << v;
    }
    // The counterpart: the same call on a version 2.5 installation is accepted.
    OldInstallation(main_, "old.test", "10.1.1.1");
    std::string preview;
    EXPECT_EQ(Convert({main_}, &preview), 0);
}

TEST_F(Qn3ConvTest, ConvertsEachFileOfAnOldInstallation) {
    OldInstallation(main_, "old.test", "10.1.1.1");
    // Kept to compare the back-up of the user list with the original, byte for byte.
    const auto before = Snapshot(root_ / "App");
    std::string preview;
    ASSERT_EQ(Convert({main_}, &preview), 0);
    // The preview lists the work; it changed nothing of the installation by itself (checked on a second copy below).
    EXPECT_NE(preview.find("Backup and process UserList.dat (../OldFiles/UserList.dat)\r\n"), std::string::npos);
    EXPECT_NE(preview.find("Backup and process sifter.ini (../OldFiles/sifter.ini)\r\n"), std::string::npos);
    // Each file once: the data-file scan skips what an earlier converter lists, whatever the name's case.
    std::set<std::string> listed;
    for (std::string line : qn::SplitLines(preview)) {
        // Cuts off the back-up path in brackets and folds the case, so that "UserList.dat" and
        // "USERLIST.DAT" would count as the same entry. insert reports false for a line seen
        // before.
        line = line.substr(0, line.find(" ("));
        for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_TRUE(listed.insert(line).second) << line;
    }

    // User list: beta replaces alpha's mailbox, the system account stays, junk is rejected.
    const std::string users = Read(main_ + "USERLIST.DAT");
    const auto lines = qn::SplitLines(users);
    // Of the six lines in the old file, the short one and the empty one are gone.
    ASSERT_EQ(lines.size(), 4u);
    for (const std::string& l : lines) EXPECT_EQ(l.size(), 235u);
    EXPECT_EQ(lines[0].substr(0, 8), "old.test");
    // All 30 columns are compared, so a remainder of "alpha" behind the shorter "beta" would be
    // noticed.
    EXPECT_EQ(lines[0].substr(45, 30), "beta" + std::string(26, ' '));
    EXPECT_EQ(lines[0].substr(75, 11), "Alpha Adams");
    // Password and flags must move unchanged from columns 260 and 280 of the old record to 195 and
    // 215 of the new one.
    EXPECT_EQ(lines[0].substr(195, 20), "pw1" + std::string(15, ' ') + " Y");
    EXPECT_EQ(lines[0].substr(215, 20), "YNYNNNNYNN0099999999");
    EXPECT_EQ(lines[2].substr(45, 7), "Quillon");
    EXPECT_EQ(lines[3], std::string(235, 'x'));
    EXPECT_EQ(Read(root_.string() + "/OldFiles/Userlist.bad"), "short junk line\r\n");
    EXPECT_EQ(Read(root_.string() + "/OldFiles/Userlist.dat"), before.at("USERLIST.DAT"));
    const std::string pop = Read(main_ + "TrakPop.txt");
    EXPECT_NE(pop.find("Alpha Adams                alpha                    beta\r\n"), std::string::npos);
    EXPECT_NE(pop.find("The following lines were commented out in the alias file:\r\n\r\nalpha@old.test = carol@old.test\r\n"), std::string::npos);
    EXPECT_NE(Read(main_ + "TrakDir.txt").find("/old/files/carol/"), std::string::npos);

    // Aliases: completed, mapped to the changed mailbox, plus the domain mappings.
    const std::string aliases = Read(main_ + "alias.dat");
    EXPECT_EQ(aliases.substr(0, 27), "# Alias Translation Table\r\n");
    // The old name alpha gets an alias to beta, so mail for it still arrives, while the colliding
    // alias to carol is kept only as a comment.
    for (const char* line : {"sales@old.test = carol@old.test\r\n", "old@old.test = beta@old.test\r\n",
                             "#alpha@old.test = carol@old.test\r\n", "remote@old.test = someone@far.test\r\n",
                             "alpha@old.test = beta@old.test\r\n", "*@other.test = *@old.test\r\n"})
        EXPECT_NE(aliases.find(line), std::string::npos) << line;
    EXPECT_EQ(aliases.find("*@OTHER.test"), std::string::npos);   // the same mapping once
    // The suppression file is folded into domains.dat: its two settings become keys of the
    // domain's section, and the address becomes Suppress0.
    EXPECT_FALSE(fs::exists(main_ + "killfile.sup"));
    EXPECT_EQ(Read(main_ + "domains.dat"),
              "[old.test]\r\nRefuseDuringSMTP=Yes\r\nInformSuppressedAddresses=No\r\nSuppress0=spam@far.test\r\n");

    // Side files keyed by full addresses.
    EXPECT_EQ(Read(main_ + "formats.dat"), "[Formats]\r\nalpha@old.test=TAGGED\r\n");
    EXPECT_EQ(Read(main_ + "forward.dat"), "[beta@old.test]\r\nAddress=x@far.test\r\n[carol@old.test]\r\nAddress=y@far.test\r\n");
    EXPECT_EQ(Read(main_ + "roundfetch.dat"), "# roundfetch\r\nbeta@old.test,pop.far.test,user,pass\r\n");
    EXPECT_EQ(Read(main_ + "autoresp.dat"),
              "[beta@old.test]\r\nFile=away.rsp\r\nJoinGroup=sales@old.test\r\nRemoveFrom=\r\n[beta@old.test-Exclude]\r\n0=x\r\n");
    EXPECT_EQ(Read(main_ + "webacces.dat"),
              "[_Default_]\r\nAccess=YYYY\r\n[Helmsite]\r\nbeta@old.test=YNYN\r\ncarol@old.test=NNNN\r\n[Other]\r\nk=v\r\n");

    // Lists, screen, translation, digests, help, macros.
    EXPECT_FALSE(fs::exists(main_ + "sales.grp"));
    EXPECT_EQ(Read(main_ + "sales@old.test.grp"),
              "; Private = No\r\n; ReplyAddress = sales@old.test ; replies\r\n; Moderator = carol@old.test\r\n"
              "; Notifications-To = [trash]\r\n\r\ncarol@old.test\r\nbeta@old.test\r\nfar@far.test\r\n");
    // The server's list reader takes the converted list.
    qn::ListEnvironment env;
    // Only the directory and the primary domain are set, which is enough for the reader to find
    // and read the list.
    env.appDir = main_;
    env.primaryDomain = [] { return std::string("old.test"); };
    qn::ListFiles lists(env);
    bool readOnly = false;
    EXPECT_TRUE(lists.IsListMember("sales@old.test", "beta@old.test", readOnly));
    EXPECT_TRUE(lists.IsListMember("sales@old.test", "carol@old.test", readOnly));
    std::string reply;
    EXPECT_TRUE(lists.GetListReplyAddress("sales@old.test", reply));
    // Compares the 14 characters of the address and the blank after it; what follows from the
    // remark is not checked.
    EXPECT_EQ(reply.substr(0, 15), "sales@old.test ");
    EXPECT_EQ(Read(main_ + "ipscreen.dat"),
              "[10.1.1.1]\r\nIPScreenDefault=Allow\r\nIPScreen0=10.0.0.1,Prevent\r\nIPScreen1=10.0.0.2,Prevent\r\n");
    // The leading line end makes sure that the mapping stands on a line of its own.
    EXPECT_NE(Read(main_ + "translat.dat").find("\r\n@old.test = @out.test\r\n"), std::string::npos);
    EXPECT_EQ(Read(main_ + "DIGESTS/sales@old.test.dgt"), "digest text\r\n");
    EXPECT_FALSE(fs::exists(main_ + "DIGESTS/sales.dgt"));
    EXPECT_EQ(Read(main_ + "DIGESTS/digests.dat"), "[sales@old.test]\r\nNext=1\r\n");
    EXPECT_EQ(Read(main_ + "help.dat"), "HELP\r\nMAILFORMAT   TAGGED\r\nEND $POPNAME$\r\n");
    // $FILEDIR$ has no single successor and becomes $MAILDIR$ followed by the fixed folder FILES/.
    EXPECT_EQ(Read(main_ + "welcome.dat"), "Hello $MAILBOX$, files in $MAILDIR$FILES/ at $DOMAIN$ $ALLOWACCESS$\r\n");
    EXPECT_NE(Read(main_ + "QUILLON.INI").find("Greeting=Welcome $MAILBOX$"), std::string::npos);
    EXPECT_EQ(plat::IniGetString(main_ + "QUILLON.INI", "Templates", "RootMailPath", ""), main_ + "USERS/$DOMAIN$/");

    // Rules: the filter's own reader takes the converted file.
    const auto rules = qn::ReadRules(main_ + "sifter.ini");
    ASSERT_EQ(rules.size(), 2u);   // Rule002 is off; Rule003 had no sentence: on, without conditions or actions
    EXPECT_EQ(rules[0].name, "No viagra");
    EXPECT_TRUE(rules[1].conditions.empty() && rules[1].actions.empty());
    // A rule that is off is left out by ReadRules, so its flag is read straight from the file to
    // show that the rule itself was kept.
    EXPECT_EQ(plat::IniGetString(main_ + "sifter.ini", "Rule002", "Enable", ""), "No");
    EXPECT_EQ(plat::IniGetString(main_ + "sifter.ini", "Rule003", "Enable", ""), "Yes");

    // The postmaster's report is a RAW note with both change logs.
    const auto raw = plat::ListNoCase(main_ + "RAWFILES", "*.RAW");
    // Exactly one note may be written for the whole conversion.
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_NE(Read(main_ + "RAWFILES/" + raw[0]).find("to <postmaster@old.test>\r\n"), std::string::npos);

    // A second run finds nothing left: the preview is empty.
    std::string again;
    const auto after = Snapshot(root_ / "App");
    // The result is 0 and not -2: the run still starts, but it lists no work and must not alter a
    // single file.
    EXPECT_EQ(Convert({main_}, &again), 0);
    EXPECT_EQ(again, "");
    EXPECT_EQ(Snapshot(root_ / "App"), after);
}

TEST_F(Qn3ConvTest, PreviewChangesNothing) {
    OldInstallation(main_, "old.test", "10.1.1.1");
    const auto before = Snapshot(root_ / "App");
    qn::Qn3Conv conv;
    // Calls the two steps by hand instead of Convert, because Convert would go on to the real
    // pass.
    ASSERT_TRUE(conv.ParseCommandLine({main_}));
    ASSERT_EQ(conv.RunPreviewPass(), 0);
    EXPECT_EQ(Snapshot(root_ / "App"), before);
    EXPECT_FALSE(fs::exists(main_ + "QN3Conv.log"));
    // The marker is written only by this explicit call, after the snapshot comparison, so it does
    // not disturb it.
    conv.WriteCancelMarker();
    EXPECT_EQ(Read(main_ + "QN3Conv.can"), "cancel\r\n");
}

// The web mail service of the old installation goes; the current web
// server's service of the same name stays.
TEST_F(Qn3ConvTest, OnlyTheOldWebMailServiceIsRemoved) {
    // The unit files live in a folder of the test, and the environment variable points the
    // converter there and away from the system's units.
    const std::string units = root_.string() + "/units/";
    fs::create_directories(units);
    ::setenv("QUILLON_UNIT_DIR", units.c_str(), 1);
    // The path of the program decides, not the service's name, which is the same in each case. The
    // last case has a quoted path with a blank and an argument behind it.
    struct Case {
        std::string program;
        bool removed;
    } cases[] = {
        {"/usr/lib/quillon/twstandard", false},
        {root_.string() + "/TW/twstandard", true},
        {"\"" + root_.string() + "/TW/tw standard\" --x", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        // Only these two folders are cleared; the units folder also lies under root_ and has to
        // stay for the next case.
        fs::remove_all(root_ / "App");
        fs::remove_all(root_ / "OldFiles");
        OldInstallation(main_, "old.test", "10.1.1.1");
        Write(units + "TWStandard.service", "[Service]\nType=notify\nExecStart=" + c.program + "\n");
        std::string text;
        qn::ConvertOutput out;
        out.text = [&](std::string_view t) { text += t; };
        // Starting at -1 lets the first reported step be 0 and still count as a move forward.
        int step = -1, steps = -1, calls = 0;
        out.progress = [&](int s, int n) {
            EXPECT_GT(s, step);   // the bar only moves forward
            step = s;
            steps = n;
            ++calls;
        };
        qn::Qn3Conv conv(out);
        ASSERT_TRUE(conv.ParseCommandLine({main_}));
        ASSERT_EQ(conv.RunPreviewPass(), 0);
        conv.RunRealPass();
        EXPECT_EQ(fs::exists(units + "TWStandard.service"), !c.removed);
        EXPECT_NE(text.find(c.removed ? "TW Standard Services removed." : "TW Standard service left in place"),
                  std::string::npos);
        EXPECT_NE(text.find("Processing complete!"), std::string::npos);
        // The last report must fill the bar completely.
        EXPECT_EQ(step, steps);
        EXPECT_GT(calls, 15);
    }
    ::unsetenv("QUILLON_UNIT_DIR");
}

TEST_F(Qn3ConvTest, MergesASecondInstallation) {
    OldInstallation(main_, "old.test", "10.1.1.1");
    // The main installation is converted alone first, so the run with both directories has only
    // the second one left to do.
    ASSERT_EQ(Convert({main_}), 0);
    const std::string second = (root_ / "App2").string() + "/";
    OldInstallation(second, "two.test", "10.2.2.2");
    Write(second + "extra.rsp", "Extra $POPNAME$\r\n");
    // Taken after the first conversion: the merge must leave the main installation's help and
    // rules exactly as they are.
    const std::string help = Read(main_ + "help.dat"), rules = Read(main_ + "sifter.ini");
    ASSERT_EQ(Convert({main_, second}), 0);
    const auto lines = qn::SplitLines(Read(main_ + "USERLIST.DAT"));
    // Four lines from the main installation and three from the second: beta, carol and the line of
    // 235 characters. The merged records start at index 4.
    ASSERT_EQ(lines.size(), 7u);   // the second system account is dropped
    EXPECT_EQ(lines[4].substr(0, 8), "two.test");
    EXPECT_EQ(lines[4].substr(45, 5), "beta ");
    const std::string aliases = Read(main_ + "alias.dat");
    // The dropped system account lives on as an alias to the main one, so its address still leads
    // somewhere.
    EXPECT_NE(aliases.find("quillon@two.test = quillon@old.test\r\n"), std::string::npos);
    EXPECT_EQ(aliases.find("postmaster@two.test"), std::string::npos);
    EXPECT_NE(Read(main_ + "sales@two.test.grp").find("carol@two.test"), std::string::npos);
    // The second address gets its own section, appended behind a blank line, and the first section
    // is not rewritten.
    EXPECT_NE(Read(main_ + "ipscreen.dat").find("\r\n\r\n[10.2.2.2]\r\nIPScreenDefault=Allow\r\n"), std::string::npos);
    // This file exists only in the second installation, so it is brought over, with its macros
    // converted on the way.
    EXPECT_EQ(Read(main_ + "extra.rsp"), "Extra $MAILBOX$\r\n");
    EXPECT_EQ(Read(main_ + "away.rsp"), "I am away, $MAILBOX$.\r\n");   // the main one's own stays
    EXPECT_EQ(Read(main_ + "help.dat"), help);
    EXPECT_EQ(Read(main_ + "sifter.ini"), rules);
    EXPECT_TRUE(fs::exists(second + "sales.grp"));   // the merged installation's files stay in place
}

// A run that stops after a file's back-up, or after its write but before its
// record, is finished by the next run with the same result as an unbroken one.
TEST_F(Qn3ConvTest, AnInterruptedRunIsResumed) {
    OldInstallation(main_, "old.test", "10.1.1.1");
    ASSERT_EQ(Convert({main_}), 0);
    // The result of an unbroken run, against which each resumed run is measured.
    const auto expected = Snapshot(root_ / "App");

    for (const std::string stopAt : {"alias.dat", "USERLIST.DAT", "forward.dat", "sales@old.test.grp", "ipscreen.dat"}) {
        SCOPED_TRACE(stopAt);
        fs::remove_all(root_ / "App");
        fs::remove_all(root_ / "OldFiles");
        OldInstallation(main_, "old.test", "10.1.1.1");
        // A child process is needed because the run has to end abruptly in the middle without
        // ending the test program.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Stops like a killed program as soon as it announces the file.
            qn::ConvertOutput out;
            // The converter announces a file through this callback, so leaving here stops the work
            // at that very point. _exit skips destructors and exit handlers, so nothing gets
            // tidied up, much as with a killed program. The user list is announced in other words
            // than its file name, hence the second condition.
            out.text = [&](std::string_view t) {
                if (t.find(stopAt) != std::string_view::npos ||
                    (t.find("Processing userlist") != std::string_view::npos && stopAt == "USERLIST.DAT"))
                    ::_exit(9);
            };
            qn::Qn3Conv conv(out);
            conv.ParseCommandLine({main_});
            if (conv.RunPreviewPass() == 0) conv.RunRealPass();
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // An _exit counts as a normal exit whatever its code; a child ended by a signal would fail
        // here.
        ASSERT_TRUE(WIFEXITED(status));
        // The child changed the files behind this process's back, so cached INI files from before
        // the fork would be stale.
        plat::IniClearCache();
        ASSERT_EQ(Convert({main_}), 0);
        auto got = Snapshot(root_ / "App");
        // Copied anew for each stop point, because the loop below erases entries from it.
        auto want = expected;
        for (auto* m : {&got, &want}) {
            // The service files are left out on both sides. erase returns the next iterator, so
            // the loop never uses one that has been removed.
            for (auto it = m->begin(); it != m->end();) it = it->first.find("TWStandard") == 0 ? m->erase(it) : std::next(it);
        }
        EXPECT_EQ(got, want);
    }
}

TEST_F(Qn3ConvTest, WrittenButUnrecordedFilesAreNotConvertedTwice) {
    OldInstallation(main_, "old.test", "10.1.1.1");
    ASSERT_EQ(Convert({main_}), 0);
    const auto done = Snapshot(root_ / "App");
    // As if the run had stopped right after these writes: back-up made, file written, record still pending.
    const std::string log = main_ + "QN3Conv.log";
    for (const char* name : {"Sifter.ini", "forward.dat", "formats.dat"})
        plat::IniWriteString(log, "old.test", name, "pending, 1/1/2027");
    std::string preview;
    ASSERT_EQ(Convert({main_}, &preview), 0);
    // The pending file must be listed as work again, which shows that the unchanged result does
    // not come from skipping it.
    EXPECT_NE(preview.find("forward.dat"), std::string::npos);
    EXPECT_EQ(Snapshot(root_ / "App"), done);   // converted again from the back-ups, not twice
}

}  // namespace
