// Message spooling into the RAW queue and the account template macros.
#include <unistd.h>

#include <filesystem>

#include "platform/logon.h"
#include "userdb/tests/userdb_fixture.h"

namespace {

// Checks three parts of the user database library through its calls: writing a message record out
// as a raw file, filling account templates, and checking a password through PAM. The spool tests
// build a record with Info, hand it to QN_SpoolMessage and read the result back with OnlyRawFile,
// so a test that expects a file creates RAWFILES first. The template tests pass text or a
// part-filled account record through the filter calls and compare what comes back. The logon test
// writes PAM service files and switches QUILLON.INI between them before each password check.
class SpoolTest : public UserDbTest {
protected:
    // The library initialises the record before three fields are filled, so the rest keep its
    // defaults. An empty argument leaves that field empty, which is how the refusal cases make a
    // record with one thing missing.
    QN_MessageInfo Info(const char* to, const char* from, const char* body) {
        QN_MessageInfo info;
        QN(QN_InitMessageInfo)(&info);
        snprintf(info.To, sizeof(info.To), "%s", to);
        snprintf(info.From, sizeof(info.From), "%s", from);
        snprintf(info.Body, sizeof(info.Body), "%s", body);
        return info;
    }
    // The one RAW file of the queue, or "" when there is none or more than one.
    std::string OnlyRawFile() {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(Path("RAWFILES"))) {
            std::string name = e.path().filename().string();
            // A leftover lock file fails the test, but the scan goes on because EXPECT does not
            // return.
            EXPECT_EQ(name.find(".LCK"), std::string::npos) << "lock file left: " << name;
            if (name.size() > 4 && name.substr(name.size() - 4) == ".raw") names.push_back(name);
        }
        // Any count but one gives an empty string, so the caller's comparison fails instead of
        // reading an arbitrary file.
        if (names.size() != 1) return {};
        EXPECT_EQ(names[0].substr(0, 2), "qn");
        return ReadFile("RAWFILES/" + names[0]);
    }
};

// Each record gets past the checks that come before the one it must fail: fresh stops at TO,
// noFrom has a TO, noBody has both addresses, and the last two name files that do not exist.
TEST_F(SpoolTest, RefusedRecords) {
    std::filesystem::create_directories(Path("RAWFILES"));
    QN_MessageInfo fresh;
    QN(QN_InitMessageInfo)(&fresh);
    int priority = fresh.Priority;
    EXPECT_EQ(priority, 50);
    QN_MessageInfo noFrom = Info("a@b.c", "", "x");
    QN_MessageInfo noBody = Info("a@b.c", "d@e.f", "");
    // Body stays empty here, so getting 1343 rather than 1342 shows that naming a body file counts
    // as having a body.
    QN_MessageInfo badBodyFile = Info("a@b.c", "d@e.f", "");
    snprintf(badBodyFile.BodyFile, sizeof(badBodyFile.BodyFile), "%s", Path("missing.txt").c_str());
    QN_MessageInfo badAttachment = Info("a@b.c", "d@e.f", "x");
    snprintf(badAttachment.AttachmentFile, sizeof(badAttachment.AttachmentFile), "%s", Path("gone.bin").c_str());
    struct Case {
        const QN_MessageInfo* info;
        int id;
        const char* text;
    } cases[] = {
        {&fresh, 1340, "QN_MessageInfo structure has no TO value."},
        {&noFrom, 1341, "QN_MessageInfo structure has no FROM value."},
        {&noBody, 1342, "QN_MessageInfo structure has no BODY defined."},
        {&badBodyFile, 1343, "QN_MessageInfo structure specified body file which doesn't exist."},
        {&badAttachment, 1344, "QN_MessageInfo structure specified attachment file which doesn't exist."},
    };
    // Verifying and spooling must agree on the id, so a caller that skips the verify call gets the
    // same refusal.
    for (const Case& c : cases) {
        EXPECT_EQ(QN(QN_VerifyMessageInfo)(c.info), c.id);
        EXPECT_EQ(QN(QN_SpoolMessage)(c.info), c.id);
        EXPECT_STREQ(QN(QN_GetErrorText)(c.id), c.text);
    }
    // is_empty throws when the directory is missing, which is why it is created at the top. An
    // empty directory shows that no refused record left a raw or lock file behind.
    EXPECT_TRUE(std::filesystem::is_empty(Path("RAWFILES")));
    EXPECT_STREQ(QN(QN_GetErrorText)(1345), "RAW file directory was not present in Quillon.ini file.");
    EXPECT_STREQ(QN(QN_GetErrorText)(1346), "Can't generate a new raw file name.");
    EXPECT_STREQ(QN(QN_GetErrorText)(1347), "The RAW lock (.LCK) file could not be created.");
    EXPECT_STREQ(QN(QN_GetErrorText)(1348), "Can't create the RAW message file.");
    EXPECT_STREQ(QN(QN_GetErrorText)(1349),
                 "QN_MessageInfo structure specifies a body file which could not be opened.");
}

// The replacement settings have a domain but no raw directory entry, and the record itself is
// complete, so the missing setting is what causes the refusal.
TEST_F(SpoolTest, NoRawDirectorySetting) {
    WriteFile("QUILLON.INI", "[Domain]\r\nDomainName=example.com\r\n");
    QN_MessageInfo info = Info("a@b.c", "d@e.f", "x");
    EXPECT_EQ(QN(QN_SpoolMessage)(&info), 1345);
}

TEST_F(SpoolTest, WritesTheRawFile) {
    std::filesystem::create_directories(Path("RAWFILES"));
    WriteFile("attach.bin", "data");
    WriteFile("body.txt", std::string(5000, 'b'));
    // With both Body and BodyFile set, the text of Body comes first and the file's content follows
    // directly, which is why the expected size is the head plus 5000.
    QN_MessageInfo info = Info("to@example.com", "from@example.com", "Hello\r\n");
    snprintf(info.Subject, sizeof(info.Subject), "Greetings");
    snprintf(info.AttachmentFile, sizeof(info.AttachmentFile), "%s", Path("attach.bin").c_str());
    snprintf(info.BodyFile, sizeof(info.BodyFile), "%s", Path("body.txt").c_str());
    info.DeleteAttachment = 1;
    ASSERT_EQ(QN(QN_SpoolMessage)(&info), 0);
    std::string raw = OnlyRawFile();
    std::string head = "To <to@example.com>\r\nFrom <from@example.com>\r\nSubject <Greetings>\r\n"
                       "x-flag=attach <" + Path("attach.bin") + ", MIME> -X\r\n\r\nHello\r\n";
    EXPECT_EQ(raw.substr(0, head.size()), head);
    EXPECT_TRUE(raw.size() == head.size() + 5000 && raw.substr(head.size()) == std::string(5000, 'b'));
}

TEST_F(SpoolTest, OutsideTextCannotAddLines) {
    std::filesystem::create_directories(Path("RAWFILES"));
    // Line breaks inside a field are dropped and the other characters stay, so this recipient ends
    // up as one odd To line instead of two recipients. The subject below is treated the same way.
    QN_MessageInfo info = Info("to@example.com>\r\nTo <extra@evil.org", "from@example.com", "body");
    snprintf(info.Subject, sizeof(info.Subject), "hi>\nx-flag=attach </etc/passwd, MIME>");
    ASSERT_EQ(QN(QN_SpoolMessage)(&info), 0);
    std::string raw = OnlyRawFile();
    // The header ends at the first empty line, so this compares all of it and would catch an added
    // line.
    EXPECT_EQ(raw.substr(0, raw.find("\r\n\r\n")),
              "To <to@example.com>To <extra@evil.org>\r\nFrom <from@example.com>\r\n"
              "Subject <hi>x-flag=attach </etc/passwd, MIME>>");
}

class TemplateTest : public UserDbTest {};

TEST_F(TemplateTest, FilterString) {
    QN_UserRecord rec = Record("jsmith", "John Smith", "pw");
    // Forty characters do not fit the size of 20 used in one case below, so that macro must stay
    // as written rather than be cut.
    snprintf(rec.MailDir, sizeof(rec.MailDir), "%s", std::string(40, 'd').c_str());
    // Lower-case $mailbox$ is left alone. Without a record the domain macro is still filled, while
    // $MAILBOX$ stays in the text.
    struct Case {
        const char* text;
        int size;
        bool withRecord;
        std::string want;
    } cases[] = {
        {"$mailbox$ only", 100, true, "$mailbox$ only"},
        {"$MAILBOX$ and $mailbox$", 100, true, "jsmith and jsmith"},
        {"$MAILDIR$", 20, true, "$MAILDIR$"},
        {"$PRIMARYDOMAIN$ $MAILBOX$", 100, false, "example.com $MAILBOX$"},
        {"$USERFIRSTNAME$/$USERLASTNAME$/$USERLASTINITIAL$", 100, true, "John/Smith/S"},
        {"$DOMAINIP$|$ENCRYPTMAIL$|$ALLOWACCESS$", 100, true, "|Off|On"},
        {"$FILEDIR$", 100, true, std::string(40, 'd') + "FILES/"},
    };
    for (const Case& c : cases) {
        char buf[100];
        snprintf(buf, sizeof(buf), "%s", c.text);
        EXPECT_EQ(QN(QN_FilterString)(buf, c.size, c.withRecord ? &rec : nullptr), c.want) << c.text;
    }
    // The macro gave nothing above; once domains.dat holds an address for the domain, the next
    // call uses it.
    WriteFile("domains.dat", "[example.com]\r\nIP=10.0.0.9\r\n");
    char buf[100] = "$DOMAINIP$";
    EXPECT_STREQ(QN(QN_FilterString)(buf, sizeof(buf), &rec), "10.0.0.9");
}

// The mailbox is the first initial plus the last name, so John Smith gives JSmith, while a single
// name such as Madonna gives just M. The password and the last directory part follow the mailbox.
TEST_F(TemplateTest, FilterUserInfoFillsEmptyFields) {
    struct Case {
        const char* fullName;
        const char* mailbox;
    } cases[] = {{"John Smith", "JSmith"}, {"Madonna", "M"}};
    for (const Case& c : cases) {
        QN_UserRecord rec;
        QN(QN_InitUserInfo)(&rec);
        snprintf(rec.FullName, sizeof(rec.FullName), "%s", c.fullName);
        QN(QN_FilterUserInfo)(&rec);
        EXPECT_STREQ(rec.Mailbox, c.mailbox);
        EXPECT_STREQ(rec.Password, c.mailbox);
        EXPECT_EQ(std::string(rec.MailDir), dir_ + "USERS/example.com/" + c.mailbox + "/");
    }
}

// The old RootMail key holds just a root, so USERS/$DOMAIN$/$MAILBOX$/ is appended and the result
// is saved as RootMailPath. For Ann Lee it expands to /srv/Mail/USERS/example.com/ALee/.
TEST_F(TemplateTest, LegacyRootMailBecomesRootMailPath) {
    WriteFile("QUILLON.INI", "[Domain]\r\nDomainName=example.com\r\n[Templates]\r\nRootMail=/srv/Mail\r\n");
    QN_UserRecord rec;
    QN(QN_InitUserInfo)(&rec);
    snprintf(rec.FullName, sizeof(rec.FullName), "Ann Lee");
    QN(QN_FilterUserInfo)(&rec);
    EXPECT_STREQ(rec.MailDir, "/srv/Mail/USERS/example.com/ALee/");
    std::string ini = ReadFile("QUILLON.INI");
    EXPECT_NE(ini.find("RootMailPath=/srv/Mail/USERS/$DOMAIN$/$MAILBOX$/"), std::string::npos);
    // RootMailPath= does not contain the text RootMail=, so this search can match just the old
    // key.
    EXPECT_EQ(ini.find("RootMail="), std::string::npos);
}

class LogonTest : public UserDbTest {
protected:
    // The service files are outside the test directory and are removed by their recorded paths.
    // GoogleTest also runs this after a failed assertion or a skip.
    void TearDown() override {
        for (const std::string& f : pamFiles_) std::filesystem::remove(f);
        UserDbTest::TearDown();
    }
    // A throwaway PAM service whose auth and account stacks are one module.
    bool MakePamService(const std::string& name, const char* module) {
        std::string path = std::string("/etc/pam.d/") + name;
        std::ofstream out(path);
        if (!out) return false;
        out << "auth required " << module << "\naccount required " << module << "\n";
        // Recorded before the stream is checked, so a half-written file is removed too.
        pamFiles_.push_back(path);
        return out.good();
    }
    std::vector<std::string> pamFiles_;
};

TEST_F(LogonTest, DynamicPasswordsThroughPam) {
    if (access("/etc/pam.d", W_OK) != 0) GTEST_SKIP() << "/etc/pam.d is not writable: no test PAM service";
    // The process id keeps the names of parallel test runs apart.
    std::string permit = "quillon-test-permit-" + std::to_string(getpid());
    std::string deny = "quillon-test-deny-" + std::to_string(getpid());
    ASSERT_TRUE(MakePamService(permit, "pam_permit.so"));
    ASSERT_TRUE(MakePamService(deny, "pam_deny.so"));
    // Without the modules (a minimal image) PAM cannot run the service at all.
    if (plat::CheckSystemLogon(permit, "root", "x") != plat::LogonResult::kOk)
        GTEST_SKIP() << "PAM cannot run a pam_permit.so service here";
    ASSERT_EQ(Add("root", "Root User", "\\\\DEFAULT"), 0);
    int idx = QN(QN_GetByEmail)("root");
    char pw[QN_PASSWORD_SIZE];
    EXPECT_STREQ(QN(QN_GetPassword)(idx, pw), "\\\\DEFAULT");
    // With dynamic passwords allowed the PAM module decides. With AllowDynamicPasswords=No the
    // stored text is compared as an ordinary password, so it opens the account even under the deny
    // service, and any other text fails even under permit.
    struct Case {
        std::string service;
        const char* extra;
        const char* password;
        bool ok;
    } cases[] = {
        {permit, "", "anything", true},
        {deny, "", "anything", false},
        {deny, "AllowDynamicPasswords=No\r\n", "\\\\DEFAULT", true},
        {permit, "AllowDynamicPasswords=No\r\n", "anything", false},
    };
    for (const Case& c : cases) {
        WriteFile("QUILLON.INI", IniText() + "[Special]\r\nPamService=" + c.service + "\r\n" + c.extra);
        EXPECT_EQ(QN(QN_ValidateUser)(idx, c.password), c.ok) << c.service << " " << c.extra;
    }
}

}  // namespace
