// USERLIST.DAT format, loading, lookups, account changes, checks and the
// accessors, all through the dlopen'd library.
#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <filesystem>

#include "foundation/codecs.h"
#include "userdb/tests/userdb_fixture.h"

namespace {

std::string Pad(const std::string& s, std::size_t width) { return (s + std::string(width, ' ')).substr(0, width); }

// A USERLIST.DAT line as the file holds it.
std::string Line(const std::string& domain, const std::string& mailbox, const std::string& name,
                 const std::string& dir, const std::string& storedPassword, const std::string& flags = "NNYYYNNNNN",
                 const std::string& count = "9999", const std::string& disk = "999999") {
    // The fields start at 0, 45, 75, 105 and 195, the flags at 215, the count at 225 and the disk
    // quota at 229; with CRLF the record is 237 bytes. Flags, count and disk are not padded, so a
    // caller must pass exactly 10, 4 and 6 characters or every later offset shifts.
    return Pad(domain, 45) + Pad(mailbox, 30) + Pad(name, 30) + Pad(dir, 90) + Pad(storedPassword, 20) + flags +
           count + disk + "\r\n";
}

class UserListTest : public UserDbTest {};

TEST_F(UserListTest, MissingListGetsTheSystemAccountAsItsOnlyLine) {
    // The lookup finds nobody, but it makes the library load the list, and that load writes the
    // missing file.
    EXPECT_EQ(QN(QN_GetByEmail)("nobody"), -1);
    std::string file = ReadFile("USERLIST.DAT");
    ASSERT_EQ(file.size(), 237u);
    int idx = QN(QN_GetByEmail)("Quillon");
    EXPECT_EQ(idx, 0);
    // Its password is made here, unknown to anyone: not the templates' one.
    char pw[QN_PASSWORD_SIZE];
    const std::string made = QN(QN_GetPassword)(idx, pw);
    EXPECT_EQ(made.size(), 12u);
    // Letters and digits are the whole alphabet of a made password, so no character in it can
    // upset the fixed-width record.
    EXPECT_EQ(made.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
              std::string::npos);
    // Scrambling the password just read back must give the stored field, which ties the file to
    // the value the library returns.
    EXPECT_EQ(file, Line("example.com", "Quillon", "Quillon Server", dir_ + "USERS/example.com/Quillon/",
                         qn::ScrambleValue(made)));
    EXPECT_FALSE(QN(QN_ValidateUser)(idx, "QServer"));
    EXPECT_TRUE(QN(QN_ValidateUser)(idx, made.c_str()));
    EXPECT_EQ(std::filesystem::status(Path("USERLIST.DAT")).permissions() & std::filesystem::perms::others_read,
              std::filesystem::perms::none);
}

// The system account made at the first load keeps the web rights an
// administrator wrote for it beforehand, the default ones included.
TEST_F(UserListTest, SystemAccountKeepsAWebAccessSectionWrittenBeforeIt) {
    // The second value equals the [_Default_] line below. That is the delicate case, because a
    // section equal to the defaults is otherwise removed when rights are set, as WebAccessBits
    // shows.
    for (const std::string access : {"YYYNNNNNNNNNNNNN", "YYNNNYNNNNNNNNYN"}) {
        // Without the list file the reload has to make the system account again, which is the step
        // that could overwrite the section.
        std::filesystem::remove(Path("USERLIST.DAT"));
        const std::string section = "; rights set before the first start\r\n[Quillon@example.com]\r\nAccess=" +
                                    access + "\r\n";
        WriteFile("webacces.dat", "[_Default_]\r\nAccess=YYNNNYNNNNNNNNYN\r\n" + section);
        QN(QN_ReloadUsers)();
        const int idx = QN(QN_GetByEmail)("quillon@example.com");
        ASSERT_GE(idx, 0) << access;
        // The search includes the remark above the section, so the text must survive byte for byte
        // and not just the rights.
        EXPECT_NE(ReadFile("webacces.dat").find(section), std::string::npos) << access;
    }
}

TEST_F(UserListTest, SystemAccountPasswordIsASetting) {
    WriteFile("QUILLON.INI", IniText() + "[Special]\r\nSystemAccountPassword=OtherPw\r\n");
    // This lookup is the first use of the list, so the setting is already in place when the
    // account is made.
    int idx = QN(QN_GetByEmail)("quillon@example.com");
    EXPECT_TRUE(QN(QN_ValidateUser)(idx, "OtherPw"));
    EXPECT_FALSE(QN(QN_ValidateUser)(idx, "QServer"));
}

// Two installations never share a made password.
TEST_F(UserListTest, EachNewSystemAccountGetsItsOwnPassword) {
    std::string seen;
    for (int round = 0; round < 2; ++round) {
        // Removing the list makes the next load create a new account; otherwise the second round
        // would read the first round's password again.
        std::filesystem::remove(Path("USERLIST.DAT"));
        Load();
        char pw[QN_PASSWORD_SIZE];
        const std::string made = QN(QN_GetPassword)(QN(QN_GetByEmail)("quillon@example.com"), pw);
        EXPECT_NE(made, seen);
        seen = made;
        Unload();
    }
}

// A system account made before it got a password of its own still holds
// the templates' one: that opens it only when the setting names it. Any
// other account may have that password.
TEST_F(UserListTest, TheTemplatesSystemPasswordOpensOnlyWhenTheSettingNamesIt) {
    const std::string legacy = qn::ScrambleValue("QServer");
    // Both accounts store the same scrambled password, so a different outcome can come just from
    // which account it is.
    WriteFile("USERLIST.DAT", Line("example.com", "Quillon", "Quillon Server", "/m/q/", legacy) +
                                  Line("example.com", "qserv", "Q Serv", "/m/qs/", legacy));
    struct Case {
        const char* setting;
        bool opens;
    } cases[] = {{"", false}, {"[Special]\r\nSystemAccountPassword=Other1\r\n", false},
                 {"[Special]\r\nSystemAccountPassword=QServer\r\n", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        // Written before Load, so the library starts with this setting in each round.
        WriteFile("QUILLON.INI", IniText() + c.setting);
        Load();
        EXPECT_EQ(QN(QN_ValidateUser)(QN(QN_GetByEmail)("quillon@example.com"), "QServer"), c.opens);
        // The ordinary account opens under every setting, which shows that the refusal is tied to
        // the system account and not to the password text.
        EXPECT_TRUE(QN(QN_ValidateUser)(QN(QN_GetByEmail)("qserv@example.com"), "QServer"));
        Unload();
    }
}

TEST_F(UserListTest, AddedAccountIsOneLineByteForByte) {
    QN_UserRecord rec = Record("jsmith", "John Smith", "pw123");
    // The ten flags are set in the order of their columns with a mix of values, giving YNYNYYNYNY,
    // so two swapped columns would show up in most cases.
    rec.AutoDecode = 1;
    rec.IsForwarding = 0;
    rec.AllowAccess = 1;
    rec.AllowChangeViaEmail = 0;
    rec.KeepForwardedMail = 1;
    rec.HideFromEveryone = 1;
    rec.EncryptMail = 0;
    rec.ApplyQuotas = 1;
    rec.EnableRoundfetch = 0;
    rec.LocalOnly = 1;
    rec.MaxMessageCount = 500;
    // The file holds disk space in thousands and drops the remainder: 2500999 becomes 002500.
    rec.MaxDiskSpace = 2500999;
    ASSERT_EQ(QN(QN_AddUser)(&rec, 0), 0);
    std::string file = ReadFile("USERLIST.DAT");
    ASSERT_EQ(file.size(), 2 * 237u);
    // The system account takes the first 237 bytes, so the added line starts at offset 237 and has
    // index 1.
    EXPECT_EQ(file.substr(237), Line("example.com", "jsmith", "John Smith", dir_ + "USERS/example.com/jsmith/",
                                     qn::ScrambleValue("pw123"), "YNYNYYNYNY", "0500", "002500"));
    char pw[QN_PASSWORD_SIZE];
    EXPECT_STREQ(QN(QN_GetPassword)(1, pw), "pw123");
}

// An empty list file is a valid list with no accounts and stays empty, unlike a missing file,
// which gets the system account. Three identical lines count as three, so loading does not merge
// duplicates.
TEST_F(UserListTest, FileSizesAndDamagedLines) {
    std::string good = Line("example.com", "ann", "Ann Lee", "/m/ann/", qn::ScrambleValue("a"));
    std::string blankMailbox = Line("example.com", " ", "Bob Ray", "/m/bob/", qn::ScrambleValue("b"));
    struct Case {
        const char* what;
        std::string content;
        int count;
    } cases[] = {
        {"empty file: no accounts and no system account", "", 0},
        {"partial tail is ignored", good + good + good + std::string(10, 'x'), 3},
        {"damaged line is loaded", good + blankMailbox, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile("QUILLON.INI", IniText() + "[Domain]\r\nDomainName=other.org\r\n");
        WriteFile("USERLIST.DAT", c.content);
        Load();
        QN(QN_ReloadUsers)();
        // The system account of other.org is added when the list is not empty.
        EXPECT_EQ(QN(QN_UserCount)(), c.count == 0 ? 0 : c.count + 1);
        // Bob's line is counted, but its mailbox field is blank, so no address leads to it.
        EXPECT_EQ(QN(QN_GetByEmail)("bob@example.com"), -1);
        if (c.count == 0) {
            EXPECT_EQ(ReadFile("USERLIST.DAT").size(), 0u);
        }
        Unload();
    }
}

// A rewrite never drops a record cut short (it goes to USERLIST.CUT) and
// leaves the credentials file 0600, whatever mode it had.
TEST_F(UserListTest, RewriteKeepsACutRecordAsideAndTheFilePrivate) {
    std::string good = Line("example.com", "ann", "Ann Lee", "/m/ann/", qn::ScrambleValue("a"));
    // The first 100 bytes of a 237-byte record, as a write that stopped midway would leave them.
    const std::string cut = good.substr(0, 100);
    WriteFile("USERLIST.DAT", good + cut);
    std::filesystem::permissions(Path("USERLIST.DAT"), std::filesystem::perms(0644));
    QN(QN_ReloadUsers)();
    // Adding an account rewrites the whole list, which is the moment the cut record could be lost.
    ASSERT_EQ(Add("jsmith", "John Smith"), 0);
    const std::string table = ReadFile("USERLIST.DAT");
    // A whole number of records shows that the cut bytes did not stay in the middle of the table,
    // where they would shift every line after them.
    EXPECT_EQ(table.size() % 237, 0u);
    EXPECT_EQ(table.substr(0, good.size()), good);
    EXPECT_NE(ReadFile("USERLIST.CUT").find(cut), std::string::npos);
    EXPECT_EQ(std::filesystem::status(Path("USERLIST.DAT")).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(std::filesystem::status(Path("USERLIST.CUT")).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Set aside once: the next rewrite adds nothing more.
    const auto aside = ReadFile("USERLIST.CUT").size();
    // A second rewrite starts from a list that is already whole, so the size of the side file must
    // not change.
    ASSERT_EQ(Add("kjones", "Kay Jones"), 0);
    EXPECT_EQ(ReadFile("USERLIST.CUT").size(), aside);
}

TEST_F(UserListTest, RepairProgramRunsOnAPartialRecord) {
    std::string good = Line("example.com", "ann", "Ann Lee", "/m/ann/", qn::ScrambleValue("a"));
    // The seven extra bytes make the size 481, which is not a multiple of 237 and so leaves a
    // partial record.
    WriteFile("USERLIST.DAT", good + good + "partial");
    // A stand-in repair program: notes its argument and cuts the partial tail.
    WriteFile("rollfix", "#!/bin/sh\necho \"$1\" > \"$1/rollfix.ran\"\ntruncate -s 474 \"$1/USERLIST.DAT\"\n");
    std::filesystem::permissions(Path("rollfix"), std::filesystem::perms::owner_all);
    QN(QN_ReloadUsers)();
    // The program gets the directory with its closing slash as its first argument; the line break
    // comes from echo.
    EXPECT_EQ(ReadFile("rollfix.ran"), dir_ + "\n");
    // 474 is two records of 237 bytes. The comparison stops there because the system account is
    // added after them.
    EXPECT_EQ(ReadFile("USERLIST.DAT").substr(0, 474), good + good);
    EXPECT_EQ(QN(QN_UserCount)(), 3);   // two lines and the system account
}

TEST_F(UserListTest, Lookups) {
    ASSERT_EQ(Add("jsmith", "John Smith"), 0);
    // The same mailbox and real name are accepted again because the domain differs; within one
    // domain they would be refused with 1325.
    ASSERT_EQ(Add("jsmith", "John Smith", "pw", "other.org"), 0);
    ASSERT_EQ(Add("mary", "Mary Jones"), 0);
    std::string maryDir = dir_ + "USERS/example.com/mary/";
    // The lookups run while the array is being filled. The indexes follow the order of adding: 0
    // is the system account, 1 and 2 are the two jsmith accounts, and 3 is mary. The long address
    // has 65 + 12 = 77 characters, and the 31-character name is one more than its column holds.
    struct Case {
        const char* what;
        int got;
        int want;
    } cases[] = {
        {"address", QN(QN_GetByEmail)("jsmith@example.com"), 1},
        {"address in other case", QN(QN_GetByEmail)("JSmith@Example.COM"), 1},
        {"name without @ gets the primary domain", QN(QN_GetByEmail)("mary"), 3},
        {"second domain", QN(QN_GetByEmail)("jsmith@other.org"), 2},
        {"unknown", QN(QN_GetByEmail)("none@example.com"), -1},
        {"77 characters", QN(QN_GetByEmail)((std::string(65, 'a') + "@example.com").c_str()), -1},
        {"full name in a domain", QN(QN_GetByFullName)("John Smith", "other.org"), 2},
        {"full name too long", QN(QN_GetByFullName)(std::string(31, 'a').c_str(), "example.com"), -1},
        {"mailbox", QN(QN_GetByMailbox)("MARY", "example.com"), 3},
        {"mail directory", QN(QN_GetByMailDir)(maryDir.c_str(), "example.com"), 3},
        {"mail directory without its slash",
         QN(QN_GetByMailDir)(maryDir.substr(0, maryDir.size() - 1).c_str(), "example.com"), -1},
        {"next of the last", QN(QN_GetNextUser)(3), -1},
        {"next of -5", QN(QN_GetNextUser)(-5), -1},
        {"first", QN(QN_GetFirstUser)(), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST_F(UserListTest, AddChecksReturnTheirErrorTexts) {
    ASSERT_EQ(Add("taken", "Taken One"), 0);
    // Each row breaks one rule and keeps its other values acceptable, so the id shows which check
    // refused it. The password thirteenchars is one character over the limit of 12. Mailboxes with
    // slashes, a backslash or two dots are refused because the mailbox becomes part of a directory
    // path.
    struct Case {
        const char* mailbox;
        const char* name;
        const char* password;
        int id;
        const char* text;
    } cases[] = {
        {"with@at", "A B", "pw", 1324, "Mailbox values can not contain a domain name."},
        {"taken", "Other Name", "pw", 1325, "Mailbox and/or real name is already in use."},
        {"ok", "Quillon", "pw", 1326, "Real name is missing or invalid."},
        {"ok", "", "pw", 1326, "Real name is missing or invalid."},
        {"two words", "A B", "pw", 1327, "Mailbox value is missing or invalid."},
        {"listserv", "A B", "pw", 1327, "Mailbox value is missing or invalid."},
        {"../evil", "A B", "pw", 1327, "Mailbox value is missing or invalid."},
        {"a/b", "A B", "pw", 1327, "Mailbox value is missing or invalid."},
        {"a\\b", "A B", "pw", 1327, "Mailbox value is missing or invalid."},
        {"a..b", "A B", "pw", 1327, "Mailbox value is missing or invalid."},
        {".", "A B", "pw", 1327, "Mailbox value is missing or invalid."},
        {"ok", "A B", "thirteenchars", 1329, "Password is missing, invalid, or too long."},
        {"ok", "A B", "", 1329, "Password is missing, invalid, or too long."},
        {"postmaster", "A B", "pw", 1331, "Postmaster must be an alias - not a real account."},
        {"ok", "Postmaster", "pw", 1331, "Postmaster must be an alias - not a real account."},
        {"t\tab", "A B", "pw", 1327, "Mailbox value is missing or invalid."},
        {"ok", "A\rB", "pw", 1326, "Real name is missing or invalid."},
        {"ok", "A B", "p\nw", 1329, "Password is missing, invalid, or too long."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Add(c.mailbox, c.name, c.password), c.id) << c.mailbox << "/" << c.name;
        EXPECT_STREQ(QN(QN_GetErrorText)(c.id), c.text);
    }
    QN_UserRecord noDir = Record("nodir", "No Dir", "pw");
    // Record fills in a directory, so it has to be emptied by hand to reach this check.
    noDir.MailDir[0] = '\0';
    EXPECT_EQ(QN(QN_AddUser)(&noDir, 0), 1328);
    QN_UserRecord tabDir = Record("tabdir", "Tab Dir", "pw");
    std::snprintf(tabDir.MailDir, sizeof tabDir.MailDir, "%s", (dir_ + "USERS/\t/tabdir/").c_str());
    EXPECT_EQ(QN(QN_AddUser)(&tabDir, 0), 1328);
    EXPECT_STREQ(QN(QN_GetErrorText)(1328), "Mail directory is missing or invalid.");
    // Dynamic passwords may be longer than 12; flag 0x80 skips every check.
    EXPECT_EQ(Add("dyn", "Dyn User", "\\\\NT_ANY_DOMAIN"), 0);
    EXPECT_EQ(Add("first.last", "First Last", "pw"), 0);   // one dot is a name, not a path
    // This record breaks several rules at once, with a reserved mailbox and name and an empty
    // password, yet it goes in because the flag turns the checks off.
    QN_UserRecord unchecked = Record("postmaster", "Postmaster", "");
    EXPECT_EQ(QN(QN_AddUser)(&unchecked, QN_ADD_NO_CHECKS), 0);
    // The system account, taken, dyn, first.last and postmaster make five, so none of the refused
    // records was added.
    EXPECT_EQ(QN(QN_UserCount)(), 5);
    // Texts the calling programs show under the same ids, though no check returns them.
    const std::pair<int, const char*> shownOnly[] = {
        {1330, "Forwarding address data is missing or invalid"}, {1332, "POP logon value is already in use."},
        {1333, "Count quota is missing or invalid"},             {1334, "Disk quota is missing or invalid"},
        {1336, "The mail directory could not be created."},      {1337, "The file directory could not be created."},
        {1335, ""},                                              {1350, ""},
    };
    // 1335 and 1350 give an empty text, so a caller can print the result for these ids too.
    for (const auto& [id, text] : shownOnly) EXPECT_STREQ(QN(QN_GetErrorText)(id), text) << id;
}

TEST_F(UserListTest, FailedWriteReportsFailureAndKeepsTheGeneration) {
    ASSERT_EQ(Add("ann", "Ann Lee"), 0);
    // The reload returns the list's generation number, kept here so that the end of the test can
    // show it did not move.
    int gen = QN(QN_ReloadUsers)();
    // A directory where the list should be: the atomic replace cannot rename over it.
    std::filesystem::remove(Path("USERLIST.DAT"));
    std::filesystem::create_directory(Path("USERLIST.DAT"));
    EXPECT_EQ(Add("bob", "Bob Ray"), QN_ERR_WRITE_FAILED);
    EXPECT_FALSE(QN(QN_SetFullName)(1, "Ann Other"));
    // The same number after two failed changes shows that a failed write is not announced as a new
    // version of the list.
    EXPECT_EQ(QN(QN_ReloadUsers)(), gen);
}

// A file size limit makes every rewrite fail while the list stays readable: each
// change reports failure, and the file, the generation and the table keep their state.
TEST_F(UserListTest, WriteRefusedBySizeLimitChangesNothing) {
    ASSERT_EQ(Add("ann", "Ann Lee"), 0);
    const int gen = QN(QN_ReloadUsers)();
    const std::string before = ReadFile("USERLIST.DAT");
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Only the soft limit is lowered, since a process without privileges could not raise a lowered
    // hard limit again.
    struct rlimit small = old;
    small.rlim_cur = 100;   // below one record line
    // The default action of SIGXFSZ ends the process. With the signal ignored, a write past the
    // limit fails with an error that the library can report.
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The three calls run here, while the limit is in force, and just their results are kept. The
    // checks wait until it is lifted, because the test's own output could go to a file and hit the
    // same limit.
    struct Case {
        const char* what;
        bool ok;
    } cases[] = {
        {"add", Add("bob", "Bob Ray") == 0},
        {"set full name", QN(QN_SetFullName)(QN(QN_GetByEmail)("ann"), "Ann Other")},
        {"delete", QN(QN_DeleteUser)("ann", QN_DEL_LINE)},
    };
    // The limit is lifted before the old handler comes back, so no write can raise the signal in
    // between.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    for (const Case& c : cases) EXPECT_FALSE(c.ok) << c.what;
    EXPECT_EQ(QN(QN_GetErrorText)(QN_ERR_WRITE_FAILED), std::string("QN_UserRecord was invalid"));
    EXPECT_EQ(ReadFile("USERLIST.DAT"), before);
    EXPECT_EQ(QN(QN_ReloadUsers)(), gen);
    // The table in memory is checked as well as the file: bob was not added, and ann is still
    // there under her old name.
    EXPECT_EQ(QN(QN_GetByEmail)("bob"), -1);
    EXPECT_EQ(FullNameOf(QN(QN_GetByEmail)("ann")), "Ann Lee");
}

TEST_F(UserListTest, SharedSectionIsPrivateAndHoldsNoPassword) {
    // An unusual password, so finding it in the section could not be chance.
    ASSERT_EQ(Add("jsmith", "John Smith", "Zq7PlainPw"), 0);
    int i = QN(QN_GetByEmail)("jsmith");
    QN_UserRecord rec;
    QN(QN_GetUserInfo)(i, &rec);
    EXPECT_STREQ(rec.Password, "Zq7PlainPw");
    // The changed name makes the save a real edit, so that an add, an edit and a delete are all
    // carried out before the section is read.
    snprintf(rec.FullName, sizeof(rec.FullName), "John Q Smith");
    ASSERT_TRUE(QN(QN_SetUserInfo)(i, &rec));
    ASSERT_TRUE(QN(QN_DeleteUser)("jsmith", QN_DEL_LINE));
    // Every notice record went through the section file that other processes map.
    const std::string section = ReadFile(".run/userdb.shm");
    // The address must be found first; in an empty or wrong file the missing password would prove
    // nothing.
    ASSERT_NE(section.find("jsmith@example.com"), std::string::npos);
    EXPECT_EQ(section.find("Zq7PlainPw"), std::string::npos);
    EXPECT_EQ(std::filesystem::status(Path(".run/userdb.shm")).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(UserListTest, FieldSetters) {
    ASSERT_EQ(Add("jsmith", "John Smith"), 0);
    int i = QN(QN_GetByEmail)("jsmith");
    char buf[QN_SIGNATURE_SIZE];
    // Reads the account's line from disk again at each call, so the checks see what was written
    // and not the table in memory.
    auto line = [&] { return ReadFile("USERLIST.DAT").substr(237 * static_cast<std::size_t>(i), 237); };

    // The column has four digits, so 12345 is stored as 9999 instead of being cut to a smaller
    // number. The setter still reports success.
    EXPECT_TRUE(QN(QN_SetMaxMessageCount)(i, 12345));
    EXPECT_EQ(line().substr(225, 4), "9999");
    EXPECT_TRUE(QN(QN_SetMaxMessageCount)(i, 7));
    EXPECT_EQ(line().substr(225, 4), "0007");
    EXPECT_EQ(QN(QN_GetMaxMessageCount)(i), 7);
    // Space is stored in thousands, rounded down: 2500 becomes 000002 and reads back as 2000.
    EXPECT_TRUE(QN(QN_SetMaxDiskSpace)(i, 2500));
    EXPECT_EQ(line().substr(229, 6), "000002");
    EXPECT_EQ(QN(QN_GetMaxDiskSpace)(i), 2000);
    // In thousands this is 2000000, which needs seven digits, so the largest six-digit value is
    // stored.
    EXPECT_TRUE(QN(QN_SetMaxDiskSpace)(i, 2000000000));
    EXPECT_EQ(line().substr(229, 6), "999999");
    // The string form refuses seven digits outright, where the numeric setter above limits the
    // value.
    EXPECT_FALSE(QN(QN_SetMaxDiskSpaceStr)(i, "1234567"));

    EXPECT_FALSE(QN(QN_SetFullName)(i, std::string(31, 'x').c_str()));
    EXPECT_EQ(FullNameOf(i), "John Smith");
    // A control character would change what the fixed-width record says.
    const std::string before = line();
    for (const char* bad : {"John\rSmith", "John\nSmith", "John\tSmith", "John\x7f"}) {
        EXPECT_FALSE(QN(QN_SetFullName)(i, bad));
        EXPECT_FALSE(QN(QN_SetMailDir)(i, (std::string("/srv/") + bad + "/").c_str()));
        EXPECT_FALSE(QN(QN_SetDomain)(i, bad));
    }
    EXPECT_EQ(line(), before);
    QN_UserRecord rec{};
    QN(QN_GetUserInfo)(i, &rec);
    std::snprintf(rec.MailDir, sizeof rec.MailDir, "%s", "/srv/\t/");
    // A valid new name is set next to the bad directory, so the unchanged line proves that the
    // name was not saved by itself.
    std::snprintf(rec.FullName, sizeof rec.FullName, "%s", "Whole Or Nothing");
    EXPECT_FALSE(QN(QN_SetUserInfo)(i, &rec));   // the whole record, not the rest of it
    EXPECT_EQ(line(), before);
    EXPECT_TRUE(QN(QN_SetFullName)(i, "John Q Smith"));
    EXPECT_EQ(line().substr(75, 30), Pad("John Q Smith", 30));

    EXPECT_TRUE(QN(QN_SetMailFormat)(i, "HTML"));
    EXPECT_STREQ(QN(QN_GetMailFormat)(i, buf), "HTML");
    // The name is accepted in any case and reads back in capitals. RFC822 is the default, so
    // choosing it removes the account's entry from formats.dat.
    EXPECT_TRUE(QN(QN_SetMailFormat)(i, "rfc822"));
    EXPECT_STREQ(QN(QN_GetMailFormat)(i, buf), "RFC822");
    EXPECT_EQ(ReadFile("formats.dat").find("jsmith@example.com"), std::string::npos);

    char a[QN_FWD_ADDRESS_SIZE], s[QN_FWD_SERVER_SIZE], f[QN_FWD_SENDAS_SIZE], p[QN_FWD_PORT_SIZE];
    // Port 25 is not written to the file, yet the getter returns 25, so it serves as the default
    // for a missing port.
    EXPECT_TRUE(QN(QN_SetForwardingInfo)(i, "x@else.org", "relay.else.org", "", "25"));
    EXPECT_EQ(ReadFile("forward.dat").find("Port"), std::string::npos);
    QN(QN_GetForwardingInfo)(i, a, s, f, p);
    EXPECT_STREQ(a, "x@else.org");
    EXPECT_STREQ(s, "relay.else.org");
    EXPECT_STREQ(p, "25");
    // An address of 257 characters is refused, and the address stored before is empty afterwards,
    // so a caller cannot count on the old one after a failure.
    EXPECT_FALSE(QN(QN_SetForwardingInfo)(i, std::string(257, 'a').c_str(), "", "", ""));
    QN(QN_GetForwardingInfo)(i, a, s, f, p);
    EXPECT_STREQ(a, "");

    EXPECT_TRUE(QN(QN_SetPassword)(i, "newpw"));
    EXPECT_TRUE(QN(QN_ValidateUser)(i, "newpw"));
    // Passwords are compared with their case unless a setting says otherwise; see
    // PasswordCaseSetting.
    EXPECT_FALSE(QN(QN_ValidateUser)(i, "NEWPW"));
}

TEST_F(UserListTest, WebAccessBits) {
    ASSERT_EQ(Add("jsmith", "John Smith"), 0);
    // With the file gone, the getter has to write the defaults itself, and the checks below look
    // at both the bits and the stored text.
    std::filesystem::remove(Path("webacces.dat"));
    int i = QN(QN_GetByEmail)("jsmith");
    EXPECT_EQ(QN(QN_GetHelmsiteBits)(i), 0x2053u);
    EXPECT_NE(ReadFile("webacces.dat").find("Access=YYNNNYNYNNNNNNYN"), std::string::npos);
    // One bit more than the defaults, which is what makes a section of the account's own
    // necessary.
    EXPECT_TRUE(QN(QN_SetHelmsiteBits)(i, 0x2053 | 0x4));
    EXPECT_NE(ReadFile("webacces.dat").find("[jsmith@example.com]"), std::string::npos);
    EXPECT_TRUE(QN(QN_GetHelmsiteBit)(i, 0x4));
    // Clearing that bit brings the account back to the defaults, so its section is removed instead
    // of being kept as a copy.
    EXPECT_TRUE(QN(QN_SetHelmsiteBit)(i, 0x4, false));
    EXPECT_EQ(ReadFile("webacces.dat").find("[jsmith@example.com]"), std::string::npos);
    // Both bits of 0x3 are set in 0x2053, yet the answer is false: this getter takes a mask with a
    // single bit.
    EXPECT_FALSE(QN(QN_GetHelmsiteBit)(i, 0x3));
}

TEST_F(UserListTest, SystemAccountNeverEncrypts) {
    int sys = QN(QN_GetByEmail)("Quillon");
    // The setter reports success although the flag does not change, so its result does not show
    // whether encryption is on.
    EXPECT_TRUE(QN(QN_SetEncryptMail)(sys, true));
    // Encryption is the seventh flag: 215 + 6 = 221, counted in the first line, which is the
    // system account's.
    EXPECT_EQ(ReadFile("USERLIST.DAT")[221], 'N');
    EXPECT_FALSE(QN(QN_GetEncryptMail)(sys));
}

TEST_F(UserListTest, MailDirectoryCounts) {
    ASSERT_EQ(Add("jsmith", "John Smith"), 0);
    int i = QN(QN_GetByEmail)("jsmith");
    std::string d = "USERS/example.com/jsmith/";
    // Neither the empty file nor HIWATER.MRK counts toward the quota, so one.msg is the one file
    // counted at first.
    WriteFile(d + "empty.msg", "");
    WriteFile(d + "HIWATER.MRK", "[x]\r\n");
    WriteFile(d + "one.msg", std::string(1200, 'm'));
    WriteFile(d + "sub/two.msg", std::string(300, 'm'));
    EXPECT_EQ(QN(QN_GetFileCount)(i), 1);
    EXPECT_EQ(QN(QN_GetDirSize)(i), 1200);
    // StrictQuotas brings in subfolders: the second message makes two files and 1200 + 300 = 1500
    // bytes.
    WriteFile("QUILLON.INI", IniText() + "[Special]\r\nStrictQuotas=Yes\r\n");
    EXPECT_EQ(QN(QN_GetFileCount)(i), 2);
    EXPECT_EQ(QN(QN_GetDirSize)(i), 1500);
}

TEST_F(UserListTest, DeleteRemovesWhatTheFlagsSelect) {
    ASSERT_EQ(Add("jsmith", "John Smith"), 0);
    ASSERT_EQ(Add("mary", "Mary Jones"), 0);
    int i = QN(QN_GetByEmail)("jsmith");
    // The forwarding entry, the message file and the aliases give the deletes below something to
    // keep or remove.
    ASSERT_TRUE(QN(QN_SetForwardingInfo)(i, "x@else.org", "", "", ""));
    WriteFile("USERS/example.com/jsmith/a.msg", "hello");
    WriteFile("alias.dat", "js@example.com = jsmith@example.com\r\nother = mary@example.com\r\n");

    // QN_DEL_LINE removes just the list line. Three lines become two, while the forwarding section
    // and the mail stay on disk.
    EXPECT_TRUE(QN(QN_DeleteUser)("jsmith@example.com", QN_DEL_LINE));
    EXPECT_EQ(QN(QN_GetByEmail)("jsmith"), -1);
    EXPECT_EQ(ReadFile("USERLIST.DAT").size(), 2 * 237u);
    EXPECT_NE(ReadFile("forward.dat").find("[jsmith@example.com]"), std::string::npos);
    EXPECT_TRUE(Exists("USERS/example.com/jsmith/a.msg"));
    // The account is already gone, so even the widest flags fail and do not clean up what the
    // first delete left.
    EXPECT_FALSE(QN(QN_DeleteUser)("jsmith@example.com", QN_DEL_ALL));

    WriteFile("USERS/example.com/mary/b.msg", "hello");
    WriteFile("alias.dat", "m = mary@example.com\r\nkeep = x@y.z\r\n");
    EXPECT_TRUE(QN(QN_DeleteUser)("mary", QN_DEL_ALL));
    EXPECT_FALSE(Exists("USERS/example.com/mary"));
    // Mary's alias goes with her, while the alias of an unrelated address is kept.
    EXPECT_EQ(ReadFile("alias.dat"), "keep = x@y.z\r\n");
}

TEST_F(UserListTest, DeleteLeavesDirectoriesOutsideTheMailRoot) {
    // A mail directory that points (through a link) outside the root mail path stays,
    // and so does the application directory, whether QN_DeleteUser or DelUser.sem asks.
    std::filesystem::create_directories(Path("elsewhere"));
    WriteFile("elsewhere/keep.txt", "data");
    std::filesystem::create_directories(Path("USERS/example.com"));
    // The links sit where the accounts' usual folders would be. The path looks as if it were
    // inside the mail root, and it has to be resolved to see that it is not.
    std::filesystem::create_directory_symlink(Path("elsewhere"), Path("USERS/example.com/link"));
    std::filesystem::create_directory_symlink(Path("elsewhere"), Path("USERS/example.com/semlink"));
    struct Case {
        const char* mailbox;
        std::string mailDir;   // empty: the account's usual directory (a link here)
        bool viaSemaphore;
    } cases[] = {
        {"link", "", false},
        {"app", dir_, false},
        {"semlink", "", true},
        {"semapp", dir_, true},
    };
    for (const Case& c : cases) {
        QN_UserRecord rec = Record(c.mailbox, (std::string("User ") + c.mailbox).c_str(), "pw");
        if (!c.mailDir.empty()) snprintf(rec.MailDir, sizeof(rec.MailDir), "%s", c.mailDir.c_str());
        // The application directory holds every other mail folder: only an older list has such records.
        ASSERT_EQ(QN(QN_AddUser)(&rec, QN_ADD_NO_CHECKS), 0) << c.mailbox;
    }
    // Half of the accounts are deleted by a direct call and half by the semaphore file, so both
    // ways must apply the same limit on directories.
    std::string semLines;
    for (const Case& c : cases) {
        if (c.viaSemaphore)
            semLines += std::string(c.mailbox) + "@example.com\r\n";
        else
            EXPECT_TRUE(QN(QN_DeleteUser)(c.mailbox, QN_DEL_ALL)) << c.mailbox;
    }
    WriteFile("DelUser.sem", semLines);
    QN(QN_ReloadUsers)();
    EXPECT_FALSE(Exists("DelUser.sem"));
    // The accounts themselves are still deleted; it is just their directories that are left alone.
    for (const Case& c : cases) EXPECT_EQ(QN(QN_GetByEmail)(c.mailbox), -1) << c.mailbox;
    EXPECT_TRUE(Exists("elsewhere/keep.txt"));
    EXPECT_TRUE(Exists("QUILLON.INI"));
}

TEST_F(UserListTest, ChangeOfDomainCarriesSideFilesAndMovesTheDirectory) {
    // Without a setting the directory need not follow the account, so RelocateMailDir is switched
    // on before the change.
    WriteFile("QUILLON.INI", IniText() + "[Special]\r\nRelocateMailDir=Yes\r\n");
    ASSERT_EQ(Add("jsmith", "John Smith"), 0);
    int i = QN(QN_GetByEmail)("jsmith");
    ASSERT_TRUE(QN(QN_SetForwardingInfo)(i, "x@else.org", "", "", ""));
    WriteFile("USERS/example.com/jsmith/a.msg", "hello");
    WriteFile("roundfetch.dat", "jsmith@example.com,pop.host,user\r\n");
    WriteFile("alias.dat", "js = jsmith@example.com\r\n");
    QN_UserRecord rec;
    QN(QN_GetUserInfo)(i, &rec);
    snprintf(rec.Domain, sizeof(rec.Domain), "new.org");
    ASSERT_TRUE(QN(QN_SetUserInfo)(i, &rec));
    // Looked up again by the new address, since the earlier index is not known to hold after the
    // save.
    int moved = QN(QN_GetByEmail)("jsmith@new.org");
    ASSERT_GE(moved, 0);
    char dir[QN_MAILDIR_SIZE];
    EXPECT_EQ(std::string(QN(QN_GetMailDir)(moved, dir)), dir_ + "USERS/new.org/jsmith/");
    EXPECT_TRUE(Exists("USERS/new.org/jsmith/a.msg"));
    char a[QN_FWD_ADDRESS_SIZE], s[QN_FWD_SERVER_SIZE], f[QN_FWD_SENDAS_SIZE], p[QN_FWD_PORT_SIZE];
    QN(QN_GetForwardingInfo)(moved, a, s, f, p);
    EXPECT_STREQ(a, "x@else.org");
    // The line is written again and not patched in place, which is why a space appears after the
    // first comma.
    EXPECT_EQ(ReadFile("roundfetch.dat"), "jsmith@new.org, pop.host,user\r\n");
    EXPECT_EQ(ReadFile("alias.dat"), "js = jsmith@new.org\r\n");
    // The shared record tells other processes about the change of address: Email holds the old one
    // and Reserved the new one.
    QN_UserRecord* shared = QN(QN_GetSharedUserInfo)();
    EXPECT_STREQ(shared->Email, "jsmith@example.com");
    EXPECT_STREQ(shared->Reserved, "jsmith@new.org");
}

TEST_F(UserListTest, MailDirectoriesNeverOverlap) {
    ASSERT_EQ(Add("ann", "Ann Lee"), 0);
    ASSERT_EQ(Add("bob", "Bob Ray"), 0);
    const int bob = QN(QN_GetByEmail)("bob");
    const std::string annDir = dir_ + "USERS/example.com/ann/", bobDir = dir_ + "USERS/example.com/bob/";
    // A folder clashes when it equals, contains or lies inside another account's folder. Letter
    // case, a missing end slash and .. make no difference. Bob's own folder and its subfolders are
    // free, and annex is free because whole path parts are compared, not the leading text ann.
    struct Case {
        std::string dir;
        bool taken;   // another account's folder overlaps it
    } cases[] = {
        {annDir, true},
        {dir_ + "USERS/example.com/ANN", true},
        {annDir + "inbox/", true},
        {dir_ + "USERS/example.com/", true},
        {bobDir + "../ann/", true},
        {bobDir, false},
        {bobDir + "sub/", false},
        {dir_ + "USERS/example.com/annex/", false},
    };
    char dir[QN_MAILDIR_SIZE];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir);
        // Returns the index of the account whose folder overlaps, or a negative number. The second
        // argument is the account to leave out, so bob never clashes with himself.
        const int user = QN(QN_MailDirInUse)(c.dir.c_str(), bob);
        EXPECT_EQ(user >= 0, c.taken);
        EXPECT_NE(user, bob);
        EXPECT_EQ(QN(QN_SetMailDir)(bob, c.dir.c_str()), !c.taken);
        if (c.taken) {
            EXPECT_EQ(std::string(QN(QN_GetMailDir)(bob, dir)), bobDir);
        }
        // Puts bob's folder back, so a case that was accepted does not affect the next one.
        QN(QN_SetMailDir)(bob, bobDir.c_str());
    }
    EXPECT_EQ(QN(QN_MailDirInUse)(annDir.c_str(), bob), QN(QN_GetByEmail)("ann"));
    // A whole-record save keeps the directory; a new account may not take one either.
    QN_UserRecord rec;
    QN(QN_GetUserInfo)(bob, &rec);
    snprintf(rec.MailDir, sizeof(rec.MailDir), "%s", annDir.c_str());
    // The save succeeds and just the clashing directory is ignored, unlike a control character,
    // which refuses the whole record.
    ASSERT_TRUE(QN(QN_SetUserInfo)(bob, &rec));
    EXPECT_EQ(std::string(QN(QN_GetMailDir)(bob, dir)), bobDir);
    QN_UserRecord carol = Record("carol", "Carol Day", "pw");
    snprintf(carol.MailDir, sizeof(carol.MailDir), "%s", annDir.c_str());
    EXPECT_EQ(QN(QN_AddUser)(&carol, 0), QN_ERR_BAD_MAIL_DIR);
}

TEST_F(UserListTest, SemaphoreFilesAreConsumed) {
    ASSERT_EQ(Add("mary", "Mary Jones"), 0);
    ASSERT_EQ(Add("gone", "Gone User"), 0);
    std::string add = Line("example.com", "newbie", "New Bie", dir_ + "USERS/example.com/newbie/",
                           qn::ScrambleValue("pw"), "NNYYYNNNNN", "0500", "010000");
    std::string edit = Line("example.com", "mary", "Mary Smith", dir_ + "USERS/example.com/mary/",
                            qn::ScrambleValue("pw2"));
    // This edit would give gone the address that newbie takes through the add file. It has to be
    // refused, so no account named Clash may exist afterwards.
    std::string clash = Line("example.com", "newbie", "Clash", dir_ + "x/", qn::ScrambleValue("pw"));
    // The ten characters after the first record are too short for a record. They are skipped, and
    // the file is still consumed.
    WriteFile("AddUser.sem", add + std::string(10, 'x') + "\r\n");
    // Each edit is the current address, a comma and then a full record line. The second entry has
    // a space after the comma, which must not shift the columns.
    WriteFile("EditUser.sem", "mary@example.com," + edit + "gone@example.com, " + clash);
    WriteFile("DelUser.sem", "gone@example.com\r\nunknown@example.com\r\n");
    QN(QN_ReloadUsers)();
    EXPECT_FALSE(Exists("AddUser.sem"));
    EXPECT_FALSE(Exists("EditUser.sem"));
    EXPECT_FALSE(Exists("DelUser.sem"));
    int n = QN(QN_GetByEmail)("newbie");
    ASSERT_GE(n, 0);
    EXPECT_EQ(QN(QN_GetMaxMessageCount)(n), 500);
    // 010000 in the record means thousands, so it reads back as 10000000.
    EXPECT_EQ(QN(QN_GetMaxDiskSpace)(n), 10000000);
    EXPECT_TRUE(QN(QN_ValidateUser)(n, "pw"));
    EXPECT_EQ(FullNameOf(QN(QN_GetByEmail)("mary")), "Mary Smith");
    EXPECT_TRUE(QN(QN_ValidateUser)(QN(QN_GetByEmail)("mary"), "pw2"));
    EXPECT_EQ(QN(QN_GetByEmail)("gone"), -1);
    EXPECT_EQ(QN(QN_GetByFullName)("Clash", "example.com"), -1);
}

TEST_F(UserListTest, LockFileDefersItsSemaphoreFile) {
    std::string add = Line("example.com", "newbie", "New Bie", dir_ + "n/", qn::ScrambleValue("pw"));
    WriteFile("AddUser.sem", add);
    // The lock belongs to AddUser alone: its semaphore file stays for a later reload, while
    // DelUser.sem is handled in this one.
    WriteFile("AddUser.lck", "");
    WriteFile("DelUser.sem", "nobody@example.com\r\n");
    QN(QN_ReloadUsers)();
    EXPECT_TRUE(Exists("AddUser.sem"));
    EXPECT_FALSE(Exists("DelUser.sem"));
    EXPECT_EQ(QN(QN_GetByEmail)("newbie"), -1);
}

TEST_F(UserListTest, WorkCopyMode) {
    std::filesystem::create_directories(Path("QNCFGWRK"));
    WriteFile("QNCFGWRK/QUILLON.INI", "[Domain]\r\nDomainName=work.org\r\n");
    // Set before the list is used, so the paths, settings and list below all come from the
    // QNCFGWRK folder.
    QN(QN_SetIsQNConfig)(1);
    char buf[QN_DBPATH_SIZE];
    EXPECT_EQ(std::string(QN(QN_GetAppDir)(buf, QN_DBPATH_SIZE - 1)), dir_ + "QNCFGWRK/");
    // The size does not include the ending zero: 4 gives four characters, so the buffer needs one
    // byte more than the number passed.
    EXPECT_EQ(std::string(QN(QN_GetAppDir)(buf, 4)), "/tmp");
    QN(QN_GetDBPath)(buf, 40);
    EXPECT_EQ(std::string(buf), dir_ + "QNCFGWRK/USERLIST.DAT");
    QN(QN_ReloadUsers)();
    EXPECT_GE(QN(QN_GetByEmail)("quillon@work.org"), 0);
    EXPECT_TRUE(Exists("QNCFGWRK/USERLIST.DAT"));
    // The live list must not appear, as working on the copy has to leave the real directory
    // untouched.
    EXPECT_FALSE(Exists("USERLIST.DAT"));
    int sys = QN(QN_GetByEmail)("quillon@work.org");
    char limit[QN_COUNT_STR_SIZE];
    EXPECT_STREQ(QN(QN_GetMaxUIDLCountStr)(sys, limit), "0");
    EXPECT_FALSE(QN(QN_GetDBPath)(buf, 43));
}

TEST_F(UserListTest, DomainsAndTranslation) {
    WriteFile("domains.dat", "[All Domains]\r\nIP=1.1.1.1\r\n[a-very-long-secondary-name.org]\r\nIP=10.0.0.2\r\n"
                             "[b.org]\r\nIP=10.0.0.3\r\n");
    WriteFile("alias.dat", "# comment\r\nsales@b.org = mary@example.com\r\n");
    ASSERT_EQ(Add("mary", "Mary Jones"), 0);
    ASSERT_EQ(Add("tom", "Tom Hill", "pw", "b.org"), 0);
    char buf[100];
    // The address of a connection selects its domain. One that domains.dat does not list gives the
    // primary domain, and so does that of [All Domains], because that section is not a domain. The
    // count of three is therefore the primary domain and two others.
    EXPECT_STREQ(QN(QN_GetDomainNameUsingIP)("10.0.0.3", buf, 45), "b.org");
    EXPECT_STREQ(QN(QN_GetDomainNameUsingIP)("10.0.0.1", buf, 45), "example.com");
    EXPECT_STREQ(QN(QN_GetDomainNameUsingIP)("1.1.1.1", buf, 45), "example.com");
    EXPECT_EQ(QN(QN_GetDomainCount)(), 3);
    // Names are packed with a zero after each and another at the end. The 30-character name does
    // not fit in 20 bytes and is skipped, but b.org after it still fits: 12 + 6 + 1 = 19.
    char list[20];
    QN(QN_GetDomainNames)(list, sizeof(list));
    EXPECT_EQ(std::string(list, 20).substr(0, 20), std::string("example.com\0b.org\0\0", 20));

    char name[100] = "tom";
    EXPECT_EQ(QN(QN_TranslateUser)(name, "10.0.0.3"), QN(QN_GetByEmail)("tom@b.org"));
    EXPECT_STREQ(name, "tom@b.org");
    char alias[100] = "sales";
    EXPECT_EQ(QN(QN_TranslateUser)(alias, "10.0.0.3"), QN(QN_GetByEmail)("mary"));
    EXPECT_STREQ(alias, "mary@example.com");
    char logon[100] = "sales";
    // A logon goes through the same translation, so the alias opens the account with mary's
    // password.
    EXPECT_TRUE(QN(QN_LogonUser)(logon, "secret", "10.0.0.3"));
}

TEST_F(UserListTest, PasswordCaseSetting) {
    ASSERT_EQ(Add("mary", "Mary Jones", "Secret"), 0);
    int i = QN(QN_GetByEmail)("mary");
    EXPECT_FALSE(QN(QN_ValidateUser)(i, "secret"));
    // No reload follows, so the new setting must take effect at the next password check.
    WriteFile("QUILLON.INI", IniText() + "[Special]\r\nCaseSensitivePasswords=No\r\n");
    EXPECT_TRUE(QN(QN_ValidateUser)(i, "secret"));
    EXPECT_TRUE(Exists("USERS/example.com/mary"));
}

TEST_F(UserListTest, LogonMakesAMissingMailFolderAgain) {
    ASSERT_EQ(Add("mary", "Mary Jones"), 0);
    int i = QN(QN_GetByEmail)("mary");
    EXPECT_TRUE(QN(QN_ValidateUser)(i, "secret"));
    EXPECT_TRUE(Exists("USERS/example.com/mary"));
    std::filesystem::remove_all(Path("USERS"));
    // A wrong password must not create anything on disk, so the folder is made just after the
    // password has been accepted.
    EXPECT_FALSE(QN(QN_ValidateUser)(i, "wrong"));
    EXPECT_FALSE(Exists("USERS"));
    EXPECT_TRUE(QN(QN_ValidateUser)(i, "secret"));
    // The whole USERS tree was removed, so the parent folders have to be made again too.
    EXPECT_TRUE(std::filesystem::is_directory(Path("USERS/example.com/mary")));
}

TEST_F(UserListTest, LegacyPlainPasswordIsScrambledOnFirstRead) {
    // The old form keeps the password readable: 18 columns of text, a space and a Y fill the
    // 20-character field.
    std::string legacy = Pad("plainpw", 18) + " Y";
    WriteFile("USERLIST.DAT", Line("example.com", "old", "Old User", "/m/old/", legacy));
    int i = QN(QN_GetByEmail)("old");
    ASSERT_GE(i, 0);
    EXPECT_TRUE(QN(QN_ValidateUser)(i, "plainpw"));
    // The password field starts at 45 + 30 + 30 + 90 = 195. After the check it holds the scrambled
    // form, so the readable text is gone from the file.
    EXPECT_EQ(ReadFile("USERLIST.DAT").substr(195, 20), Pad(qn::ScrambleValue("plainpw"), 20));
}

}  // namespace
