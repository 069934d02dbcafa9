// The mailed-command interpreter: its parser and splitter over tables of
// command lines, and whole command messages answered into the RAW queue.
#include <cstdlib>
#include <filesystem>

#include "foundation/codecs.h"
#include "foundation/setup.h"
#include "foundation/userdb_api.h"
#include "platform/files.h"
#include "server/lists/group_list.h"
#include "server/lists/mail_commands.h"
#include "server/lists/tests/list_fixture.h"

namespace qn::list_test {
namespace {

// Drives the mailed-command interpreter, from single command lines up to whole messages. The first
// two tests call the parser and the argument splitter over tables; the others store a command
// message in a file, hand it to ProcessMailCommands and look at the RAW files it wrote and at the
// lists, kill files and accounts it changed. Run empties the queue before it processes a message,
// so the texts it returns belong to that message alone. A derived fixture loads the user library
// and adds two accounts for the commands that need a logon.
TEST(MailCommandParser, CommandLines) {
    // Several words change their meaning with what follows. "Mail Formats" is a command of its own
    // only when nothing comes after it, otherwise it is Mail with arguments; "Get Addresses" is a
    // plain Get; "List" alone means all lists. A missing argument makes Subscribe no command at
    // all, while Roundfetch is still recognised.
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
    // Password changes an account and so belongs to the commands that need a logon; Subscribe
    // works on a list.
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
    // A name of 300 characters gives an empty list name and not a shortened one, which could be
    // the name of another list.
    EXPECT_EQ(SplitListCommand("Subscribe " + longList, "me@x.org", "d.com").list, "");
}

// The templates are answered with plain copies, so an answer's text can be compared with what the
// test wrote. ProcessMailCommands works on s_, to which the notice services are copied at the end
// of SetUp.
class MailCommands : public NoticeTest {
protected:
    void SetUp() override {
        NoticeTest::SetUp();
        // The template engine stands in as a copy of the template.
        n_.applyMessageTemplate = [this](const std::string&, const std::string& templ, const std::string&, bool) {
            return CopyOf(templ);
        };
        n_.expandAccountTemplate = [this](const std::string& templ, const std::string&, int) { return CopyOf(templ); };
        n_.statusLines = [] { return std::vector<std::string>{"Active sessions : 0"}; };
        // This is a copy, so it comes after the callbacks are set; a test that wants another
        // callback has to change s_.notices, since n_ no longer counts.
        s_.notices = n_;
    }
    // Returns the path of a new work file, or an empty string when the template is missing or the
    // copy cannot be written. The number in the name rises with each call, so two answers from one
    // template get two files.
    std::string CopyOf(const std::string& file) {
        const std::string work = app_ + "work" + std::to_string(++works_) + ".wrk";
        auto text = plat::ReadFile(file);
        if (!text || !plat::AtomicReplace(work, *text)) return {};
        return work;
    }
    // Reloads the directory after writing, so that the list can be found by name when the next
    // command asks for it.
    void Lists(const std::string& name, const std::string& text) {
        Write(name + ".grp", text);
        lists_->LoadLists();
    }
    // Runs one command message; the RAW files it wrote, oldest first.
    std::vector<std::string> Run(const std::string& from, const std::string& subject, const std::string& body,
                                 bool* read = nullptr) {
        const std::string path = app_ + "cmd" + std::to_string(++works_) + ".msg";
        // The empty line ending the headers is added here; the body must bring its own line ends.
        plat::AtomicReplace(path, "X-Quillon-Deliver-To: Quillon@d.com\r\nFrom: " + from + "\r\nTo: Quillon@d.com\r\n"
                                  "Subject: " + subject + "\r\n\r\n" + body);
        // Files of an earlier run are deleted first, otherwise they would be counted as answers to
        // this message.
        for (const auto& f : Raws()) std::filesystem::remove(f);
        // The result tells whether the message was accepted as a command message, which is a
        // separate matter from whether it got an answer.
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
        // "Subject <" is 9 characters long, so the text begins at at + 9. The end is a ">"
        // directly before a line end, so a ">" within the subject does not cut it short.
        auto at = raw.find("Subject <");
        return at == std::string::npos ? "" : raw.substr(at + 9, raw.find(">\r\n", at) - at - 9);
    }
    // The headings of the answers gathered into one message.
    static std::vector<std::string> Sections(const std::string& raw) {
        std::vector<std::string> out;
        // For "----- Commands not run -----" the heading starts 6 characters in and ends at the
        // space before the closing dashes. The search then goes on from the line end, 6 characters
        // further, so the closing dashes are not taken for the next heading.
        for (auto at = raw.find("----- "); at != std::string::npos; at = raw.find("----- ", at + 1)) {
            const auto end = raw.find(" -----\r\n", at + 6);
            // A heading without its closing dashes ends the scan.
            if (end == std::string::npos) break;
            out.push_back(raw.substr(at + 6, end - at - 6));
            at = end + 6;
        }
        return out;
    }

    CommandServices s_;
    // Shared by CopyOf and Run to number the files they create.
    int works_ = 0;
};

TEST_F(MailCommands, HelpAfterEmptyLinesAndTheEmptyLineThatEndsTheCommands) {
    // Empty lines before the first command are skipped, and so are the spaces around Help. The
    // empty line after it ends the commands, so Mail Formats is not run and the only answer keeps
    // its own subject.
    auto raws = Run("me@x.org", "hi", "\r\n\r\n  Help  \r\n\r\nMail Formats\r\n");
    ASSERT_EQ(raws.size(), 1u);
    EXPECT_EQ(SubjectOf(raws[0]), "Requested help information");
    EXPECT_NE(raws[0].find("To <me@x.org>"), std::string::npos);
    EXPECT_NE(raws[0].find("HELP command recognized\r\n\r\n\r\n"), std::string::npos);

    // Text that is no command still gets one answer, and that answer carries an attachment.
    raws = Run("me@x.org", "hi", "Please subscribe me.\r\n");
    ASSERT_EQ(raws.size(), 1u);
    EXPECT_EQ(SubjectOf(raws[0]), "No valid command found");
    EXPECT_NE(raws[0].find("X-Flag=attach <"), std::string::npos);

    // The flag starts as true, so the false below must come from the call. Mail from a
    // MAILER-DAEMON or from the server's own address, in whatever case, is neither run nor
    // answered; otherwise two automatic senders could go on answering each other.
    bool read = true;
    EXPECT_TRUE(Run("MAILER-DAEMON@x.org", "hi", "Help\r\n", &read).empty());
    EXPECT_FALSE(read);
    EXPECT_TRUE(Run("quillon@d.com", "hi", "Help\r\n", &read).empty());
    EXPECT_FALSE(read);
}

// One message makes one answer to its sender, however many commands it
// holds, and runs only so many of them; a confirmation request keeps its
// own message, since replying to it is what confirms.
TEST_F(MailCommands, OneMessageRunsBoundedCommandsAndAnswersOnce) {
    std::string body;
    for (int i = 0; i < 3000; ++i) body += "Help\r\n";
    auto raws = Run("me@x.org", "many", body);
    ASSERT_EQ(raws.size(), 1u);
    EXPECT_EQ(SubjectOf(raws[0]), "Answers to your commands");
    EXPECT_NE(raws[0].find("To <me@x.org>"), std::string::npos);
    // The many Help commands that did run share one section, so repeating a command does not make
    // the answer longer.
    EXPECT_EQ(Sections(raws[0]), (std::vector<std::string>{"Requested help information", "Commands not run"}));
    // The number reported is the rest: 3000 lines less the kMailCommandsPerMessage that were run.
    EXPECT_NE(raws[0].find(std::to_string(3000 - kMailCommandsPerMessage) + " further commands were not run: at most " +
                           std::to_string(kMailCommandsPerMessage) + " commands are run from one message."),
              std::string::npos);
    EXPECT_TRUE(Logged("were not run"));

    Lists("team@d.com", "; Subscribe = Y\r\n; AuthSubscribe = Y\r\n\r\n");
    raws = Run("me@x.org", "two", "Subscribe team\r\nMail Formats\r\nHelp\r\n");
    // Three commands make two files: the confirmation request by itself, and the answers to the
    // other two gathered in one message.
    ASSERT_EQ(raws.size(), 2u);
    std::vector<std::string> subjects{SubjectOf(raws[0]), SubjectOf(raws[1])};
    // The order of the two files is left open, so the token in the subject decides which is which.
    // If the first has none, the next check demands it of the second.
    const bool confirmFirst = subjects[0].rfind("AUTH-SUB ", 0) == 0;
    EXPECT_EQ(subjects[confirmFirst ? 0 : 1].rfind("AUTH-SUB ", 0), 0u);
    const std::string& answers = raws[confirmFirst ? 1 : 0];
    EXPECT_EQ(SubjectOf(answers), "Answers to your commands");
    // The sections stand in the order of the commands.
    EXPECT_EQ(Sections(answers), (std::vector<std::string>{"Mail formats supported", "Requested help information"}));
}

TEST_F(MailCommands, SubscriptionWithConfirmation) {
    Lists("team@d.com", "; Subscribe = Y\r\n; AuthSubscribe = Y\r\n; Unsubscribe = Y\r\n\r\nold@x.org\r\n");
    auto raws = Run("me@x.org", "join", "Subscribe team\r\n");
    ASSERT_EQ(raws.size(), 1u);
    // The subject of the request is the token itself, so an ordinary reply brings it back.
    const std::string token = SubjectOf(raws[0]);
    ASSERT_EQ(token.rfind("AUTH-SUB ", 0), 0u);
    EXPECT_NE(raws[0].find("To <me@x.org>"), std::string::npos);
    // The reply has to reach the server's command address, or the token would never be seen.
    EXPECT_NE(raws[0].find("ReplyTo <Quillon@d.com>"), std::string::npos);
    bool ro = false;
    // Until the token returns, the list stays as it was.
    EXPECT_FALSE(files_->IsListMember("team@d.com", "me@x.org", ro));

    // The body holds no command; the token in the subject alone completes the subscription.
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

// Somebody else's address: confirmed by that address, whatever the list says;
// "Results To" sends the answers to its address, and is logged.
TEST_F(MailCommands, ThirdPartiesConfirmThemselves) {
    // The list asks for no confirmation, so the requests below arise only because the address is
    // not the sender's.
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
    // Still a member: asking to remove somebody else changes nothing until that address agrees.
    EXPECT_TRUE(files_->IsListMember("open@d.com", "victim@y.org", ro));

    raws = Run("me@x.org", "join", "Results To <other@z.org>\r\nSubscribe open\r\n");   // the sender himself
    ASSERT_EQ(raws.size(), 1u);
    EXPECT_NE(raws[0].find("To <other@z.org>"), std::string::npos);
    EXPECT_EQ(raws[0].find("To <me@x.org>"), std::string::npos);
    // For the sender's own address no confirmation is needed on this list, even when the answer is
    // sent elsewhere.
    EXPECT_TRUE(files_->IsListMember("open@d.com", "me@x.org", ro));
    EXPECT_TRUE(Logged("other than the sender <me@x.org> is used: <other@z.org>"));
}

// One message mails at most kMailCommandThirdParties addresses other than
// its sender's, whatever it asks; the rest is refused to the sender.
TEST_F(MailCommands, OneMessageMailsOnlyAFewOthers) {
    Lists("open@d.com", "; Subscribe = Y\r\n; Unsubscribe = Y\r\n\r\n");
    struct Case {
        const char* name;
        std::string body;
        // Where the body asks for more confirmations than allowed, this is the full allowance plus
        // one message to the sender with the refusal.
        std::size_t mails;          // RAW files written
        const char* refusedTo;      // where the refusal goes
    } cases[] = {
        {"confirmations to many third parties", [] {
             std::string b;
             for (int i = 0; i < 100; ++i) b += "Subscribe open u" + std::to_string(i) + "@y.org\r\n";
             return b;
         }(), kMailCommandThirdParties + 1, "me@x.org"},
        {"a list of result addresses", "Results To a@z.org,b@z.org,c@z.org,d@z.org\r\nHelp\r\n", 1, "me@x.org"},
        {"one result address and confirmations",
         "Results To <other@z.org>\r\nHelp\r\nSubscribe open u1@y.org\r\nSubscribe open u2@y.org\r\n"
         "Subscribe open u3@y.org\r\nSubscribe open u4@y.org\r\n",
         kMailCommandThirdParties + 1, "me@x.org"},
    };
    for (const Case& c : cases) {
        auto raws = Run("me@x.org", "many", c.body);
        EXPECT_EQ(raws.size(), c.mails) << c.name;
        // A set, because the limit counts different addresses and not messages.
        std::set<std::string> to;
        std::size_t refusals = 0;
        for (const std::string& raw : raws) {
            const auto at = raw.find("To <");
            to.insert(raw.substr(at + 4, raw.find('>', at) - at - 4));
            // Adds 1 for each file that holds the refusal; the total must be exactly 1, however
            // many commands were refused.
            refusals += raw.find("refused: one message may cause mail to at most") != std::string::npos;
            EXPECT_EQ(raw.find("d@z.org"), std::string::npos) << c.name;
        }
        // Mail to the sender does not count against the limit.
        to.erase("me@x.org");
        EXPECT_LE(to.size(), kMailCommandThirdParties) << c.name;
        EXPECT_EQ(refusals, 1u) << c.name;
        bool refusedToSender = false;
        for (const std::string& raw : raws)
            refusedToSender = refusedToSender || (raw.find("refused: one message") != std::string::npos &&
                                                  raw.find(std::string("To <") + c.refusedTo + ">") != std::string::npos);
        EXPECT_TRUE(refusedToSender) << c.name;
    }
}

// A welcome packet needs neither password nor membership: the addresses it
// goes to count like every other answer's.
TEST_F(MailCommands, WelcomePacketsCountAsMailToOthers) {
    Lists("open@d.com", "; WelcomeFile = welcome.txt\r\n\r\n");
    Write("welcome.txt", "Welcome, $SUBJECT$\r\n");
    std::vector<std::string> sentTo;
    // The packets do not show up among the RAW files here, so the recipients are recorded where
    // the template is applied. The callback holds references to local variables, which is all
    // right because Run is called within this test.
    s_.notices.applyMessageTemplate = [&](const std::string&, const std::string& templ, const std::string& to, bool) {
        sentTo.push_back(to);
        return CopyOf(templ);
    };
    std::string body = "Welcome-Packet open me@x.org\r\n";
    for (int i = 0; i < 20; ++i) body += "Welcome-Packet open w" + std::to_string(i) + "@far.test\r\n";
    auto raws = Run("me@x.org", "Buy now", body);
    std::set<std::string> others(sentTo.begin(), sentTo.end());
    others.erase("me@x.org");
    EXPECT_EQ(others.size(), kMailCommandThirdParties);
    // Three others and the sender himself, whose own packet uses none of the allowance.
    EXPECT_EQ(sentTo.size(), kMailCommandThirdParties + 1);
    ASSERT_EQ(raws.size(), 1u);
    EXPECT_NE(raws[0].find("To <me@x.org>"), std::string::npos);
    // Of the 20 packets for others 3 are made, which leaves 17 refused.
    EXPECT_NE(raws[0].find("17 commands were refused: one message may cause mail to at most"), std::string::npos);
    EXPECT_TRUE(Logged("A welcome packet of"));
}

TEST_F(MailCommands, DigestSwitchAnswersTheMember) {
    Lists("team@d.com", "; EnableDigest = Y\r\n\r\nme@x.org\r\n");
    auto raws = Run("me@x.org", "mode", "Digest team\r\n");
    ASSERT_EQ(raws.size(), 1u);
    EXPECT_EQ(SubjectOf(raws[0]), "Digest mode");
    EXPECT_NE(raws[0].find("team@d.com\r\n\r\nMail from this mailing list will now be provided to you in digest form"),
              std::string::npos);
    // Nothing is to be confirmed, so unlike a confirmation request this answer names no address
    // for replies.
    EXPECT_EQ(raws[0].find("ReplyTo <"), std::string::npos);
    // The switch is stored as the "!" in front of the member's line.
    EXPECT_NE(ReadPath(app_ + "team@d.com.grp").find("\r\n!me@x.org\r\n"), std::string::npos);
}

TEST_F(MailCommands, StatusNeedsTheExactAdministratorPassword) {
    setup_->SetAdminName("SiteAdmin");
    setup_->SetAdminPassword("Secret-42");
    // The name compares without regard to case and a space after the comma is skipped, but the
    // password must match exactly. The second row differs from a good logon only in the case of
    // one letter.
    struct Case { const char* subject; bool answered; } cases[] = {
        {"siteadmin, Secret-42", true}, {"SiteAdmin,secret-42", false}, {"nobody,Secret-42", false},
        {"SiteAdmin", false},            {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subject);
        // Emptied for each row, so that the checks of the log concern this message alone.
        log_.clear();
        auto raws = Run("me@x.org", c.subject, "Status\r\n");
        // A failed logon gets no reply at all; the sender learns nothing, and only the log tells.
        EXPECT_EQ(raws.size(), c.answered ? 1u : 0u);
        if (c.answered && !raws.empty()) {
            EXPECT_EQ(SubjectOf(raws[0]), "Status report");
            EXPECT_NE(raws[0].find("Status report for d.com as of "), std::string::npos);
            EXPECT_NE(raws[0].find("Free Space on DefRootMailPath: "), std::string::npos);
        }
        for (const auto& line : log_) {   // the logon and password never reach the log
            // Without its first letter the text matches both "Secret" and "secret".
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
    // The link itself lies inside docs but points outside the directory, so a check of the written
    // path alone would let it through.
    std::filesystem::create_symlink("/etc/hostname", dir_ / "docs" / "link");
    Write("PUBLIC.CAT", "Public\r\nreadme, docs/readme.txt\r\npasswd, /etc/passwd\r\nlink, docs/link\r\n"
                        "up, docs/../QUILLON.INI\r\n");
    // A magic name may be shortened, as REA for readme. In the form with commas the first part
    // names the catalog, and neither it nor the file may lead out of the directory. The listing
    // shows 10 bytes: eight characters of "Read me." and the line end.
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
        // Rows that deliver a file end here; a listing must not carry an attachment, which the
        // next line checks.
        if (std::string(c.subject) != "Catalog listing") continue;
        EXPECT_EQ(raws[0].find("X-Flag=ATTACH"), std::string::npos);
    }
}

// The list password in parentheses is the owner's key: it suppresses, and it
// subscribes past confirmation and a closed list; a wrong one counts as none.
TEST_F(MailCommands, ListOwnerCommandsNeedTheListPassword) {
    Write("kill.dat", "spam@x.org\r\n");
    Lists("team@d.com", "; ListPassword = " + ScrambleValue("Owner7") +
                            "\r\n; AuthSubscribe = Y\r\n; Subscribe = Y\r\n; KillFile = kill.dat\r\n\r\nme@x.org\r\n");
    Lists("closed@d.com", "; ListPassword = " + ScrambleValue("Owner7") + "\r\n; Subscribe = N\r\n\r\n");
    // The rows run in order on the same lists. "(owner7)" opens a list whose password is Owner7,
    // so case does not count. The owner's "Subscribe closed" names no address and adds the sender;
    // the same line without the password is then refused.
    struct Case {
        const char* line;
        const char* subject;   // of the one answer, "" for none
        const char* text;      // in that answer
    } cases[] = {
        {"Suppress team bad@y.org (owner7)", "team@d.com list suppression update",
         "bad@y.org was successfully added to the suppression file for the team@d.com list."},
        {"Suppress team worse@y.org (wrong)", "", ""},
        {"Suppress team worse@y.org", "", ""},
        {"Unsuppress team spam@x.org (Owner7)", "team@d.com list suppression update",
         "spam@x.org was successfully removed from the suppression file for the team@d.com list."},
        {"Unsuppress team never@x.org (Owner7)", "team@d.com list suppression update",
         "never@x.org was NOT removed from the suppression file"},
        {"Subscribe team new@x.org (Owner7)", "Subscription information", "You have been successfully added"},
        {"Subscribe closed (Owner7)", "Subscription information", "You have been successfully added"},
        {"Subscribe closed", "Subscription information", "Your name couldn't be added"},
        {"Subscribe team other@x.org (wrong)", "AUTH-SUB ", "An attempt was made to subscribe the email address other@x.org"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto raws = Run("me@x.org", "owner", std::string(c.line) + "\r\n");
        // An empty subject stands for silence: suppressing without the right password gets no
        // answer, not even an error.
        if (!*c.subject) {
            EXPECT_TRUE(raws.empty());
            continue;
        }
        ASSERT_EQ(raws.size(), 1u);
        // Only the beginning is compared, because the rest of an AUTH-SUB subject differs from
        // request to request.
        EXPECT_EQ(SubjectOf(raws[0]).rfind(c.subject, 0), 0u) << SubjectOf(raws[0]);
        EXPECT_NE(raws[0].find(c.text), std::string::npos) << raws[0];
    }
    const std::string kill = Read("kill.dat");
    EXPECT_NE(kill.find("bad@y.org"), std::string::npos);
    EXPECT_EQ(kill.find("worse@y.org"), std::string::npos);
    EXPECT_EQ(kill.find("spam@x.org"), std::string::npos);
    bool ro = false;
    EXPECT_TRUE(files_->IsListMember("team@d.com", "new@x.org", ro));
    EXPECT_TRUE(files_->IsListMember("closed@d.com", "me@x.org", ro));
    EXPECT_FALSE(files_->IsListMember("team@d.com", "other@x.org", ro));
}

// Listings show the members of a list only where it allows it or the password opens it.
TEST_F(MailCommands, ListingsAndNoMailMode) {
    Lists("open@d.com", "; AllowExpn = Y\r\n\r\nme@x.org\r\nann@y.org Ann\r\n");
    Lists("hidden@d.com", "; ListPassword = " + ScrambleValue("pw") + "\r\n\r\nsecret@y.org\r\n");
    // A list that may not be shown still gets a listing as answer, without the list's members.
    // "(PW)" opens it although the password was stored as "pw".
    struct Case { const char* line; std::vector<const char*> shown, hidden; } cases[] = {
        {"List", {"open@d.com\r\n\r\n  me@x.org\r\n  ann@y.org Ann\r\n"}, {"hidden@d.com", "secret@y.org"}},
        {"List hidden", {}, {"secret@y.org", "open@d.com"}},
        {"List hidden (PW)", {"hidden@d.com\r\n\r\n  secret@y.org\r\n"}, {"  me@x.org"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto raws = Run("me@x.org", "list", std::string(c.line) + "\r\n");
        ASSERT_EQ(raws.size(), 1u);
        EXPECT_EQ(SubjectOf(raws[0]), "Mailing list listing");
        for (const char* t : c.shown) EXPECT_NE(raws[0].find(t), std::string::npos) << t << "\n" << raws[0];
        for (const char* t : c.hidden) EXPECT_EQ(raws[0].find(t), std::string::npos) << t;
    }

    auto raws = Run("me@x.org", "mode", "Nomail open\r\n");
    ASSERT_EQ(raws.size(), 1u);
    EXPECT_EQ(SubjectOf(raws[0]), "No-mail mode on");
    EXPECT_NE(raws[0].find("me@x.org has been temporarily suspended from receiving list messages."), std::string::npos);
    // No-mail mode is stored as "$" before the member, the same mark the post-only switch writes.
    EXPECT_NE(Read("open@d.com.grp").find("\r\n$me@x.org\r\n"), std::string::npos) << Read("open@d.com.grp");
    EXPECT_TRUE(Run("me@x.org", "mode", "Nomail hidden\r\n").empty());   // not a member
    raws = Run("me@x.org", "mode", "Mail open\r\n");
    ASSERT_EQ(raws.size(), 1u);
    EXPECT_EQ(SubjectOf(raws[0]), "No-mail mode off");
    EXPECT_NE(raws[0].find("me@x.org will now resume reception of list messages."), std::string::npos);
    // Only the line without a mark matches here, so the "$" must really be gone.
    EXPECT_NE(Read("open@d.com.grp").find("\r\nme@x.org\r\n"), std::string::npos);
    EXPECT_TRUE(Run("me@x.org", "mode", "Mail open\r\n").empty());   // nothing to clear, nothing said
}

// Account commands with the real user library: the subject's logon decides
// whether the message runs at all, and each command changes the account.
class AccountCommands : public MailCommands {
protected:
    // The base class comes first, because the library is pointed at the directory it has set up.
    // Both environment variables are set before the library is loaded.
    void SetUp() override {
        MailCommands::SetUp();
        const std::string lib = std::string(QN_BINARY_DIR) + "/userdb/libqnuser.so";
        // A skip leaves out the test body but not TearDown, which then runs without a loaded
        // library.
        if (!std::filesystem::exists(lib)) GTEST_SKIP() << "libqnuser.so not built";
        ::setenv("QUILLON_HOME", app_.c_str(), 1);
        ::setenv("QUILLON_REGISTRY", (app_ + "registry.ini").c_str(), 1);
        int error = 0;
        ASSERT_TRUE(LoadUserLibrary(error, lib, true)) << error;
        bob_ = Add("bob", true);
        // Carl has a valid password but may not change his account by mail, which tells a wrong
        // password apart from a missing permission.
        carl_ = Add("carl", false);
        ASSERT_GE(bob_, 0);
        // The responder is only recorded, so a test can check which account and which file it was
        // given.
        s_.setAutoResponder = [this](int account, const std::string& path) {
            responders_.emplace_back(account, path);
            return true;
        };
    }
    void TearDown() override {
        // Undone in the reverse order of SetUp: the library goes before the fixture it worked in.
        UnloadUserLibrary();
        MailCommands::TearDown();
    }
    // Creates an account in d.com with the password Pass-9 and returns its index, looked up by
    // address. A failed add is reported but does not stop here; the caller's check of the index
    // does that for Bob.
    int Add(const std::string& mailbox, bool byMail) {
        const UserDbApi& db = UserDb();
        QN_UserRecord rec;
        // Fills the record with the library's initial values, so fields not set below do not hold
        // whatever was in memory.
        db.QN_InitUserInfo(&rec);
        std::snprintf(rec.Mailbox, sizeof rec.Mailbox, "%s", mailbox.c_str());
        std::snprintf(rec.FullName, sizeof rec.FullName, "%s", mailbox.c_str());
        std::snprintf(rec.Password, sizeof rec.Password, "%s", "Pass-9");
        std::snprintf(rec.Domain, sizeof rec.Domain, "%s", "d.com");
        std::snprintf(rec.MailDir, sizeof rec.MailDir, "%s", (app_ + "USERS/" + mailbox + "/").c_str());
        rec.AllowChangeViaEmail = byMail ? 1 : 0;
        EXPECT_EQ(db.QN_AddUser(&rec, QN_ADD_NO_CHECKS), 0);
        return db.QN_GetByEmail((mailbox + "@d.com").c_str());
    }
    // The getters receive no buffer size, so the buffer has to be larger than any field read
    // through it. It starts as zeros, which gives an empty string if the getter writes nothing.
    static std::string Text(char* (*get)(int, char*), int account) {
        char buffer[1024] = {};
        get(account, buffer);
        return buffer;
    }
    int bob_ = -1, carl_ = -1;
    std::vector<std::pair<int, std::string>> responders_;
};

TEST_F(AccountCommands, TheSubjectLogonDecidesWhetherTheMessageRuns) {
    const UserDbApi& db = UserDb();
    struct Case { const char* subject; bool read; bool changed; } cases[] = {
        {"bob@d.com, pass-9", false, false},     // the password compares exactly
        {"carl@d.com, Pass-9", false, false},    // carl may not be changed by mail
        {"nobody@d.com, Pass-9", true, false},   // no account: list commands only
        {"bob@d.com, Pass-9", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subject);
        // Switched off before each row, so a true afterwards can only come from this message.
        db.QN_SetEnableRoundfetch(bob_, false);
        db.QN_SetEnableRoundfetch(carl_, false);
        // Starts from the opposite of what is expected, so the call has to set it.
        bool read = !c.read;
        auto raws = Run("bob@d.com", c.subject, "Roundfetch on\r\nUsers\r\n", &read);
        EXPECT_EQ(read, c.read);
        EXPECT_EQ(db.QN_GetEnableRoundfetch(bob_), c.changed);
        EXPECT_FALSE(db.QN_GetEnableRoundfetch(carl_));
        // The row without an account is read, but Roundfetch needs a logon and Users is off, so
        // nothing is sent there either.
        EXPECT_EQ(raws.size(), c.changed ? 1u : 0u);   // Users is off: only the Roundfetch answer
        for (const auto& line : log_) EXPECT_EQ(line.find("ass-9"), std::string::npos) << line;
    }
}

TEST_F(AccountCommands, EachCommandChangesTheAccountAndSaysSo) {
    const UserDbApi& db = UserDb();
    // MailFormat is accepted only for a format whose file exists, as the "missing" row shows.
    Write("TAGGED.mbf", "format\r\n");
    Write("acctinfo.dat", "Your account.\r\n");
    // Switched on first, so that "AutoDecode off" has something to change.
    db.QN_SetAutoDecode(bob_, true);
    // The rows build on each other. "Roundfetch maybe" is repeated in the answer but leaves the
    // setting on, as the row before made it; UnForward ends the forwarding set just above. The
    // angle brackets around a password or address are not stored.
    struct Case {
        const char* line;
        const char* answer;   // the altered-settings line, "" for no answer
        std::function<bool()> effect;
    } cases[] = {
        {"Roundfetch on", "Roundfetch:  on", [&] { return db.QN_GetEnableRoundfetch(bob_); }},
        {"Roundfetch maybe", "Roundfetch:  maybe", [&] { return db.QN_GetEnableRoundfetch(bob_); }},
        {"Roundfetch OFF", "Roundfetch:  OFF", [&] { return !db.QN_GetEnableRoundfetch(bob_); }},
        {"AutoDecode off", "AutoDecode:  off", [&] { return !db.QN_GetAutoDecode(bob_); }},
        {"Password <New-77>", "Password: <not displayed>",
         [&] { return Text(db.QN_GetPassword, bob_) == "New-77"; }},
        {"Forward To <bob@home.org>", "Forwarding To: bob@home.org",
         [&] {
             char a[QN_FWD_ADDRESS_SIZE] = {}, sv[QN_FWD_SERVER_SIZE] = {}, as[QN_FWD_SENDAS_SIZE] = {},
                  p[QN_FWD_PORT_SIZE] = {};
             // All four buffers have to be passed, though only the address is compared.
             db.QN_GetForwardingInfo(bob_, a, sv, as, p);
             return std::string(a) == "bob@home.org" && db.QN_GetIsForwarding(bob_);
         }},
        {"UnForward", "Forwarding: no longer forwarding mail", [&] { return !db.QN_GetIsForwarding(bob_); }},
        {"MailFormat tagged", "Mailbox Format: TAGGED", [&] { return Text(db.QN_GetMailFormat, bob_) == "TAGGED"; }},
        {"MailFormat ../../etc/x", "", [&] { return Text(db.QN_GetMailFormat, bob_) == "TAGGED"; }},
        {"MailFormat missing", "", [&] { return Text(db.QN_GetMailFormat, bob_) == "TAGGED"; }},
        {"Account Info", "", [] { return true; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Read anew for each row, because the Password row changes it and a fixed logon would fail
        // from then on.
        const std::string password = Text(db.QN_GetPassword, bob_);
        auto raws = Run("bob@d.com", "bob@d.com," + password, std::string(c.line) + "\r\n");
        EXPECT_TRUE(c.effect());
        // Account Info has no altered setting to show, so its empty answer must be handled before
        // the branch that takes an empty answer for silence.
        if (std::string(c.line) == "Account Info") {
            ASSERT_EQ(raws.size(), 1u);
            EXPECT_EQ(SubjectOf(raws[0]), "Requested account information");
            EXPECT_NE(raws[0].find("ACCOUNT INFO command recognized\r\n\r\n\r\nYour account."), std::string::npos);
            continue;
        }
        if (!*c.answer) {
            EXPECT_TRUE(raws.empty());
            continue;
        }
        ASSERT_EQ(raws.size(), 1u);
        EXPECT_EQ(SubjectOf(raws[0]), "Account modification");
        EXPECT_NE(raws[0].find("The following account settings have been altered:\r\n\r\n" + std::string(c.answer) +
                               "\r\n"),
                  std::string::npos)
            << raws[0];
        // The new password must not appear in any answer, not even in the one that reports the
        // change.
        EXPECT_EQ(raws[0].find("New-77"), std::string::npos);
    }
}

// A text block takes the lines up to "End" (or the rest of the message);
// commands inside it are text, the command after "End" runs. Without a
// logon the block's lines are plain command lines.
TEST_F(AccountCommands, TextBlocks) {
    const UserDbApi& db = UserDb();
    // The line "end of signature" closes the first block, so a line that begins with the word in
    // small letters is enough; the line itself does not become part of the text.
    auto raws = Run("bob@d.com", "bob@d.com,Pass-9",
                    "Begin Signature\r\n-- \r\nBob, Help desk\r\nend of signature\r\nHelp\r\n"
                    "Begin AutoResponder\r\nAway until Monday.\r\nHelp\r\n");
    const std::string sig = Text(db.QN_GetSignatureFile, bob_);
    ASSERT_FALSE(sig.empty());
    // The signature file is created inside the application directory.
    EXPECT_EQ(sig.rfind(app_, 0), 0u);
    // The space after the two dashes is kept: the lines of a block are stored as they came, not
    // trimmed like commands.
    EXPECT_EQ(ReadPath(sig), "-- \r\nBob, Help desk\r\n");
    ASSERT_EQ(responders_.size(), 1u);
    EXPECT_EQ(responders_[0].first, bob_);
    EXPECT_EQ(ReadPath(responders_[0].second), "Away until Monday.\r\nHelp\r\n");   // no End: the rest
    // The answers leave as one message. The Help after the first End ran;
    // the one inside the second block did not.
    ASSERT_EQ(raws.size(), 1u);
    EXPECT_EQ(SubjectOf(raws[0]), "Answers to your commands");
    EXPECT_EQ(Sections(raws[0]), (std::vector<std::string>{"Account modification", "Requested help information",
                                                           "Account modification"}));
    EXPECT_NE(raws[0].find("Signature File: " + sig), std::string::npos);

    // This subject is no logon, so no block is opened and Help is run instead of being taken as
    // text.
    raws = Run("me@x.org", "hi", "Begin Signature\r\nHelp\r\nEnd\r\n");
    ASSERT_EQ(raws.size(), 1u);
    EXPECT_EQ(SubjectOf(raws[0]), "Requested help information");
}

// A mailed auto-responder that names a file of the server (an attachment or
// an include) is refused and the owner told why; no response file is left.
TEST_F(AccountCommands, AutoResponderNamingAFileIsRefused) {
    // The three lines cover the setting in both cases of letters, with and without spaces around
    // the sign, and an include within the text.
    for (const char* line : {"%SetAttachment% = /etc/hostname", "%setattachment%=USERLIST.DAT",
                             "$INCLUDE <USERLIST.DAT>$"}) {
        SCOPED_TRACE(line);
        responders_.clear();
        // Compared with the listing after the run, to show that the refused text leaves no
        // additional response file.
        const auto before = plat::ListNoCase(app_, "*.RSP");
        auto raws = Run("bob@d.com", "bob@d.com,Pass-9",
                        std::string("Begin AutoResponder\r\n") + line + "\r\nThank you\r\nEnd\r\n");
        EXPECT_TRUE(responders_.empty());
        EXPECT_EQ(plat::ListNoCase(app_, "*.RSP"), before);
        ASSERT_EQ(raws.size(), 1u);
        EXPECT_EQ(SubjectOf(raws[0]), "Account modification refused");
        EXPECT_NE(raws[0].find("only the administrator may name a file"), std::string::npos) << raws[0];
    }
}

// "Users" (when the site allows it) and "List" name the accounts; an account
// hidden from the Everyone lists is left out of the user listing.
TEST_F(AccountCommands, ListingsNameTheAccounts) {
    UserDb().QN_SetHideFromEveryone(carl_, true);
    // Without this setting the Users command gets no answer.
    ASSERT_TRUE(setup_->SetYesNo("Special", "SendUserList", true));
    auto raws = Run("me@x.org", "who", "Users\r\n");
    ASSERT_EQ(raws.size(), 1u);
    EXPECT_EQ(SubjectOf(raws[0]), "User listing");
    EXPECT_NE(raws[0].find("USERS command recognized\r\n\r\n\r\n"), std::string::npos);
    EXPECT_NE(raws[0].find("bob, <bob@d.com>\r\n"), std::string::npos) << raws[0];
    EXPECT_EQ(raws[0].find("carl@d.com"), std::string::npos);

    Lists("open@d.com", "; AllowExpn = Y\r\n\r\nbob@d.com\r\nann@y.org\r\n");
    raws = Run("me@x.org", "list", "List\r\n");
    ASSERT_EQ(raws.size(), 1u);
    EXPECT_NE(raws[0].find("  bob@d.com, bob\r\n  ann@y.org\r\n"), std::string::npos) << raws[0];
}

}  // namespace
}  // namespace qn::list_test
