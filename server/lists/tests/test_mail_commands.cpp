// The mailed-command interpreter: its parser and splitter over tables of
// command lines, and whole command messages answered into the RAW queue.
#include <filesystem>

#include "foundation/setup.h"
#include "platform/files.h"
#include "server/lists/group_list.h"
#include "server/lists/mail_commands.h"
#include "server/lists/tests/list_fixture.h"

namespace qn::list_test {
namespace {

TEST(MailCommandParser, CommandLines) {
    struct Case { const char* line; MailCommand command; } cases[] = {
        {"Results To <me@x.org>", MailCommand::kResultsTo}, {"suppress team bad@x (pw)", MailCommand::kSuppress},
        {"UNSUPPRESS team bad@x", MailCommand::kUnsuppress}, {"Digest team", MailCommand::kDigest},
        {"normal team", MailCommand::kNormal},                {"Nomail team", MailCommand::kNomail},
        {"mail formats", MailCommand::kMailFormats},         {"Mail Formats please", MailCommand::kMail},
        {"Mail team", MailCommand::kMail},                   {"Subscribe team", MailCommand::kSubscribe},
        {"unsubscribe team", MailCommand::kUnsubscribe},     {"SIGNOFF team", MailCommand::kUnsubscribe},
        {"List", MailCommand::kListAll},                     {"list team (pw)", MailCommand::kList},
        {"Lists", MailCommand::kNone},                       {"Welcome-Packet team a@b", MailCommand::kWelcomePacket},
        {"HELP", MailCommand::kHelp},                        {"Help me", MailCommand::kNone},
        {"Users", MailCommand::kUsers},                      {"status", MailCommand::kStatus},
        {"Get Address", MailCommand::kGetAddress},           {"Get Addresses", MailCommand::kGet},
        {"Roundfetch on", MailCommand::kRoundfetch},         {"Roundfetch", MailCommand::kRoundfetch},
        {"Password new", MailCommand::kPassword},            {"Forward To a@b", MailCommand::kForwardTo},
        {"UnForward", MailCommand::kUnForward},              {"MailFormat tagged", MailCommand::kMailFormat},
        {"AutoDecode off", MailCommand::kAutoDecode},        {"Begin Signature", MailCommand::kBeginSignature},
        {"begin autoresponder", MailCommand::kBeginAutoResponder}, {"Dir Public", MailCommand::kDir},
        {"Index Public", MailCommand::kDir},                 {"Get readme", MailCommand::kGet},
        {"Account Info", MailCommand::kAccountInfo},         {"Subscribe", MailCommand::kNone},
        {"Hello there", MailCommand::kNone},                 {"", MailCommand::kNone},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseMailCommand(c.line), c.command) << "\"" << c.line << "\"";
    EXPECT_TRUE(IsAccountCommand(MailCommand::kPassword));
    EXPECT_FALSE(IsAccountCommand(MailCommand::kSubscribe));
}

TEST(MailCommandParser, ListCommandArguments) {
    struct Case { const char* line; const char* list; const char* address; const char* password; } cases[] = {
        {"Subscribe team", "team@d.com", "me@x.org", ""},
        {"Subscribe team@e.org", "team@e.org", "me@x.org", ""},
        {"Subscribe team other@y.org", "team@d.com", "other@y.org", ""},
        {"Subscribe team bob", "team@d.com", "bob@d.com", ""},
        {"Subscribe team (Secret)", "team@d.com", "me@x.org", "Secret"},
        {"Subscribe team other@y.org (pw)", "team@d.com", "other@y.org", "pw"},
        {"Subscribe   team   other@y.org", "team@d.com", "other@y.org", ""},
        {"Subscribe", "", "me@x.org", ""},
    };
    for (const auto& c : cases) {
        const ListArguments a = SplitListCommand(c.line, "me@x.org", "d.com");
        EXPECT_EQ(a.list, c.list) << c.line;
        EXPECT_EQ(a.address, c.address) << c.line;
        EXPECT_EQ(a.password, c.password) << c.line;
    }
    const std::string longList(300, 'l');
    EXPECT_EQ(SplitListCommand("Subscribe " + longList, "me@x.org", "d.com").list, "");
}

class MailCommands : public ListTest {
protected:
    void SetUp() override {
        ListTest::SetUp();
        app_ = env_.appDir;
        Write("QUILLON.INI", "[Domain]\r\nDomainName=d.com\r\nDomainIP=127.0.0.1\r\n");
        setup_ = std::make_unique<qn::Setup>(app_, "Quillon v3.0.1", SetupHooks{}, qn::Setup::Start::Full);
        env_.authFile = [this] { return app_ + setup_->GetFilesAuth(); };
        files_ = std::make_unique<ListFiles>(env_);
        lists_ = std::make_unique<TGroupList>(*files_);
        s_.notices.setup = setup_.get();
        s_.notices.files = files_.get();
        s_.notices.lists = lists_.get();
        s_.notices.log = env_.log;
        // The template engine stands in as a copy of the template.
        s_.notices.applyMessageTemplate = [this](const std::string&, const std::string& templ, const std::string&,
                                                 bool) { return CopyOf(templ); };
        s_.notices.expandAccountTemplate = [this](const std::string& templ, const std::string&, int) {
            return CopyOf(templ);
        };
        s_.notices.statusLines = [] { return std::vector<std::string>{"Active sessions : 0"}; };
    }
    std::string CopyOf(const std::string& file) {
        const std::string work = app_ + "work" + std::to_string(++works_) + ".wrk";
        auto text = plat::ReadFile(file);
        if (!text || !plat::AtomicReplace(work, *text)) return {};
        return work;
    }
    void Lists(const std::string& name, const std::string& text) {
        Write(name + ".grp", text);
        lists_->LoadLists();
    }
    // Runs one command message; the RAW files it wrote, oldest first.
    std::vector<std::string> Run(const std::string& from, const std::string& subject, const std::string& body,
                                 bool* read = nullptr) {
        const std::string path = app_ + "cmd" + std::to_string(++works_) + ".msg";
        plat::AtomicReplace(path, "X-Quillon-Deliver-To: Quillon@d.com\r\nFrom: " + from + "\r\nTo: Quillon@d.com\r\n"
                                  "Subject: " + subject + "\r\n\r\n" + body);
        for (const auto& f : Raws()) std::filesystem::remove(f);
        const bool r = ProcessMailCommands(s_, path);
        if (read) *read = r;
        std::vector<std::string> texts;
        for (const auto& f : Raws()) texts.push_back(ReadPath(f));
        return texts;
    }
    std::vector<std::string> Raws() const {
        std::vector<std::string> out;
        for (const auto& n : plat::ListNoCase(setup_->GetRaw(), "*.raw")) out.push_back(setup_->GetRaw() + n);
        return out;
    }
    static std::string ReadPath(const std::string& p) { return plat::ReadFile(p).value_or(""); }
    static std::string SubjectOf(const std::string& raw) {
        auto at = raw.find("Subject <");
        return at == std::string::npos ? "" : raw.substr(at + 9, raw.find(">\r\n", at) - at - 9);
    }

    std::string app_;
    std::unique_ptr<qn::Setup> setup_;
    std::unique_ptr<ListFiles> files_;
    std::unique_ptr<TGroupList> lists_;
    CommandServices s_;
    int works_ = 0;
};

TEST_F(MailCommands, HelpAfterEmptyLinesAndTheEmptyLineThatEndsTheCommands) {
    auto raws = Run("me@x.org", "hi", "\r\n\r\n  Help  \r\n\r\nMail Formats\r\n");
    ASSERT_EQ(raws.size(), 1u);
    EXPECT_EQ(SubjectOf(raws[0]), "Requested help information");
    EXPECT_NE(raws[0].find("To <me@x.org>"), std::string::npos);
    EXPECT_NE(raws[0].find("HELP command recognized\r\n\r\n\r\n"), std::string::npos);

    raws = Run("me@x.org", "hi", "Please subscribe me.\r\n");
    ASSERT_EQ(raws.size(), 1u);
    EXPECT_EQ(SubjectOf(raws[0]), "No valid command found");
    EXPECT_NE(raws[0].find("X-Flag=attach <"), std::string::npos);

    bool read = true;
    EXPECT_TRUE(Run("MAILER-DAEMON@x.org", "hi", "Help\r\n", &read).empty());
    EXPECT_FALSE(read);
    EXPECT_TRUE(Run("quillon@d.com", "hi", "Help\r\n", &read).empty());
    EXPECT_FALSE(read);
}

TEST_F(MailCommands, SubscriptionWithConfirmation) {
    Lists("team@d.com", "; Subscribe = Y\r\n; AuthSubscribe = Y\r\n; Unsubscribe = Y\r\n\r\nold@x.org\r\n");
    auto raws = Run("me@x.org", "join", "Subscribe team\r\n");
    ASSERT_EQ(raws.size(), 1u);
    const std::string token = SubjectOf(raws[0]);
    ASSERT_EQ(token.rfind("AUTH-SUB ", 0), 0u);
    EXPECT_NE(raws[0].find("To <me@x.org>"), std::string::npos);
    EXPECT_NE(raws[0].find("ReplyTo <Quillon@d.com>"), std::string::npos);
    bool ro = false;
    EXPECT_FALSE(files_->IsListMember("team@d.com", "me@x.org", ro));

    raws = Run("me@x.org", "Re: " + token, "ok\r\n");
    EXPECT_TRUE(files_->IsListMember("team@d.com", "me@x.org", ro));
    ASSERT_EQ(raws.size(), 1u);
    EXPECT_EQ(SubjectOf(raws[0]), "Subscription information");
    EXPECT_NE(raws[0].find("You have been successfully added"), std::string::npos);
    EXPECT_TRUE(Run("me@x.org", "Re: " + token, "ok\r\n").empty());   // used up

    raws = Run("old@x.org", "bye", "Unsubscribe team\r\n");
    ASSERT_EQ(raws.size(), 1u);
    EXPECT_EQ(SubjectOf(raws[0]), "Unsubscription information");
    EXPECT_FALSE(files_->IsListMember("team@d.com", "old@x.org", ro));
}

// Somebody else's address: confirmed by that address, whatever the list says,
// and "Results To" cannot send the answers elsewhere.
TEST_F(MailCommands, ThirdPartiesConfirmThemselves) {
    Lists("open@d.com", "; Subscribe = Y\r\n; Unsubscribe = Y\r\n\r\nvictim@y.org\r\n");
    auto raws = Run("me@x.org", "join", "Results To <other@z.org>\r\nSubscribe open friend@y.org\r\n");
    ASSERT_EQ(raws.size(), 1u);
    EXPECT_EQ(SubjectOf(raws[0]).rfind("AUTH-SUB ", 0), 0u);
    EXPECT_NE(raws[0].find("To <friend@y.org>"), std::string::npos);
    bool ro = false;
    EXPECT_FALSE(files_->IsListMember("open@d.com", "friend@y.org", ro));
    EXPECT_TRUE(Logged("\"Results To\""));

    raws = Run("me@x.org", "bye", "Unsubscribe open victim@y.org\r\n");
    ASSERT_EQ(raws.size(), 1u);
    EXPECT_EQ(SubjectOf(raws[0]).rfind("AUTH-UNSUB ", 0), 0u);
    EXPECT_NE(raws[0].find("To <victim@y.org>"), std::string::npos);
    EXPECT_TRUE(files_->IsListMember("open@d.com", "victim@y.org", ro));

    raws = Run("me@x.org", "join", "Results To <other@z.org>\r\nSubscribe open\r\n");   // the sender himself
    ASSERT_EQ(raws.size(), 1u);
    EXPECT_NE(raws[0].find("To <me@x.org>"), std::string::npos);
    EXPECT_TRUE(files_->IsListMember("open@d.com", "me@x.org", ro));
}

TEST_F(MailCommands, DigestSwitchAnswersTheMember) {
    Lists("team@d.com", "; EnableDigest = Y\r\n\r\nme@x.org\r\n");
    auto raws = Run("me@x.org", "mode", "Digest team\r\n");
    ASSERT_EQ(raws.size(), 1u);
    EXPECT_EQ(SubjectOf(raws[0]), "Digest mode");
    EXPECT_NE(raws[0].find("team@d.com\r\n\r\nMail from this mailing list will now be provided to you in digest form"),
              std::string::npos);
    EXPECT_EQ(raws[0].find("ReplyTo <"), std::string::npos);
    EXPECT_NE(ReadPath(app_ + "team@d.com.grp").find("\r\n!me@x.org\r\n"), std::string::npos);
}

TEST_F(MailCommands, StatusNeedsTheExactAdministratorPassword) {
    setup_->SetAdminName("SiteAdmin");
    setup_->SetAdminPassword("Secret-42");
    struct Case { const char* subject; bool answered; } cases[] = {
        {"siteadmin, Secret-42", true}, {"SiteAdmin,secret-42", false}, {"nobody,Secret-42", false},
        {"SiteAdmin", false},            {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subject);
        log_.clear();
        auto raws = Run("me@x.org", c.subject, "Status\r\n");
        EXPECT_EQ(raws.size(), c.answered ? 1u : 0u);
        if (c.answered && !raws.empty()) {
            EXPECT_EQ(SubjectOf(raws[0]), "Status report");
            EXPECT_NE(raws[0].find("Status report for d.com as of "), std::string::npos);
            EXPECT_NE(raws[0].find("Free Space on DefRootMailPath: "), std::string::npos);
        }
        for (const auto& line : log_) {   // the logon and password never reach the log
            EXPECT_EQ(line.find("ecret"), std::string::npos) << line;
            EXPECT_EQ(line.find("SiteAdmin"), std::string::npos) << line;
            EXPECT_EQ(line.find("nobody,"), std::string::npos) << line;
        }
        if (!c.answered) {
            EXPECT_TRUE(Logged("got no answer"));
        }
    }
}

TEST_F(MailCommands, CatalogFilesComeOnlyFromInsideTheApplicationDirectory) {
    std::filesystem::create_directories(dir_ / "docs");
    Write("docs/readme.txt", "Read me.\r\n");
    std::filesystem::create_symlink("/etc/hostname", dir_ / "docs" / "link");
    Write("PUBLIC.CAT", "Public\r\nreadme, docs/readme.txt\r\npasswd, /etc/passwd\r\nlink, docs/link\r\n"
                        "up, docs/../QUILLON.INI\r\n");
    struct Case { const char* line; const char* subject; const char* text; } cases[] = {
        {"Get readme", "Requested file: readme.txt", "X-Flag=ATTACH <"},
        {"Get REA", "Requested file: readme.txt", "GET <readme.txt> command recognized"},
        {"Get passwd", "Catalog listing", "The PASSWD magic name isn't part of this catalog."},
        {"Get link", "Catalog listing", "The LINK magic name"},
        {"Get up", "Catalog listing", "The UP magic name"},
        {"Get ../QUILLON.INI", "Catalog listing", "The ../QUILLON.INI magic name"},
        {"Get ../QUILLON,Public,x", "Catalog listing", "Catalog ../QUILLON does not exist."},
        {"Get Public,wrong,readme", "Catalog listing", "You do not have access to the PUBLIC catalog."},
        {"Dir Public", "Catalog listing", "readme, readme.txt  10 bytes\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto raws = Run("me@x.org", "files", std::string(c.line) + "\r\n");
        ASSERT_EQ(raws.size(), 1u);
        EXPECT_EQ(SubjectOf(raws[0]), c.subject);
        EXPECT_NE(raws[0].find(c.text), std::string::npos) << raws[0];
        EXPECT_EQ(raws[0].find("passwd, "), std::string::npos);   // files outside are not even listed
        if (std::string(c.subject) != "Catalog listing") continue;
        EXPECT_EQ(raws[0].find("X-Flag=ATTACH"), std::string::npos);
    }
}

}  // namespace
}  // namespace qn::list_test
