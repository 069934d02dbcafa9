// The notice writers: who gets nothing, what the texts say, and the re-spooler.
#include <algorithm>
#include <filesystem>

#include "foundation/setup.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "server/lists/group_list.h"
#include "server/lists/list_pruning.h"
#include "server/lists/notices.h"
#include "server/lists/tests/list_fixture.h"

namespace qn::list_test {
namespace {

class Notices : public NoticeTest {
protected:
    void SetUp() override {
        NoticeTest::SetUp();
        Write("team@d.com.grp", "; SendStatusMessages = N\r\n; SubscribeNote = Y\r\n; SendNotesTo = owner@d.com\r\n\r\n");
        lists_->LoadLists();
        n_.isAliasOf = [](const std::string& a, const std::string& account) {
            return a == "robot@d.com" && account == "Quillon";
        };
    }
    // Reads and removes the spooled texts in one pass. A file that can't be read still yields an
    // empty string, so the count stays right. The texts come in directory listing order, not
    // sending order, so a test expecting several has to sort them or just count them.
    std::vector<std::string> TakeRaws() {
        std::vector<std::string> texts;
        for (const auto& n : plat::ListNoCase(setup_->GetRaw(), "*.raw")) {
            texts.push_back(plat::ReadFile(setup_->GetRaw() + n).value_or(""));
            std::filesystem::remove(setup_->GetRaw() + n);
        }
        return texts;
    }
    // The header passed in must end with its own CRLF: the CRLF added here then forms the blank
    // line that separates header from body. Using a name again replaces the earlier file.
    std::string Message(const std::string& name, const std::string& header) {
        const std::string path = app_ + name;
        plat::AtomicReplace(path, header + "\r\nBody line.\r\n");
        return path;
    }

};

TEST_F(Notices, RecipientGuard) {
    struct Case { const char* to; bool notToLists; bool written; } cases[] = {
        {"user@x.org", true, true},          {"Mailer-Daemon@x.org", false, false}, {"QUILLON@d.com", false, false},
        {"robot@d.com", false, false},       {"", false, false},                    {"team@d.com", true, false},
        {"!team@d.com", true, false},        {"team@d.com", false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.notToLists ? SendSubscribeNote(n_, c.to, "m@x.org", "team@d.com")
                               : SendListTooBigNotice(n_, c.to, "team@d.com", "/bad", 2000, 1000),
                  c.written)
            << c.to;
        // The verdict is the return value alone, so whatever the accepted rows spooled is thrown
        // away here.
        TakeRaws();
    }
}

TEST_F(Notices, StatusMessagesOffStillSendsTheSubscriptionNote) {
    NotifyListSubscribe(n_, Message("m.msg", "From: new@x.org\r\n"), "new@x.org", "team@d.com");
    auto raws = TakeRaws();
    ASSERT_EQ(raws.size(), 1u);
    // The text goes to the SendNotesTo address of the list, not to the new subscriber, and names
    // the list in capitals.
    EXPECT_NE(raws[0].find("To <owner@d.com>"), std::string::npos);
    EXPECT_NE(raws[0].find("Subject <Subscription notification>"), std::string::npos);
    EXPECT_NE(raws[0].find("<new@x.org> has joined the [TEAM@D.COM] mailing list."), std::string::npos);
    EXPECT_FALSE(SendSubscribeInfo(n_, "new@x.org", "team@d.com", true));
    EXPECT_FALSE(SendUserListReply(n_, "new@x.org"));   // [Special] SendUserList is No
    EXPECT_TRUE(TakeRaws().empty());
}

TEST_F(Notices, DeliveryFailuresShowTheTailOfTheTranscript) {
    std::vector<std::string> three = {"[1] one", "[2] two", "[3] three"};
    std::vector<std::string> thirty;
    // Each entry carries its number twice, in the bracketed prefix and in the text, because the
    // notice drops the prefix. The text that remains shows which entries were kept.
    for (int i = 1; i <= 30; ++i) thirty.push_back("[" + std::to_string(i) + "] line " + std::to_string(i));
    // A permanent failure shows the last ten entries and a transient one the last five: of thirty,
    // the first shown is 30 - 10 + 1 = 21 or 30 - 5 + 1 = 26, and the entry before it must be
    // absent. Three entries fit either limit, so the first one is shown and nothing is cut. The
    // expected texts start with a blank because just the "[n]" is removed.
    struct Case { bool permanent; const std::vector<std::string>* transcript; const char* first; const char* absent; } cases[] = {
        {true, &three, " one\r\n", nullptr}, {false, &three, " one\r\n", nullptr},
        {true, &thirty, " line 21\r\n", " line 20\r\n"}, {false, &thirty, " line 26\r\n", " line 25\r\n"},
    };
    for (const auto& c : cases) {
        const std::string msg = Message("f.msg", "From: a@x.org\r\nSubject: Hi\r\n");
        const bool ok = c.permanent ? ReturnPermanentFailure(n_, *c.transcript, "a@x.org", "Permanent Delivery Failure", msg)
                                    : SendTransientFailureNotice(n_, *c.transcript, "a@x.org", "Transient Delivery Failure", msg);
        ASSERT_TRUE(ok);
        auto raws = TakeRaws();
        ASSERT_EQ(raws.size(), 1u);
        EXPECT_NE(raws[0].find("--- Partial Session Transcript ---\r\n"), std::string::npos);
        EXPECT_NE(raws[0].find(c.first), std::string::npos) << raws[0];
        // The short transcripts have a null here, and handing a null pointer to find would be
        // undefined behaviour.
        if (c.absent) {
            EXPECT_EQ(raws[0].find(c.absent), std::string::npos);
        }
        EXPECT_NE(raws[0].find(c.permanent ? "PERMANENT" : "transient"), std::string::npos);
    }
    // The X-QNMailing-List header marks this as list mail, and for that no permanent failure
    // notice goes back to the sender.
    const std::string listMail = Message("l.msg", "From: a@x.org\r\nX-QNMailing-List: team@d.com\r\n");
    EXPECT_FALSE(ReturnPermanentFailure(n_, three, "a@x.org", "Permanent Delivery Failure", listMail));
    EXPECT_TRUE(std::filesystem::exists(listMail));   // the caller decides what becomes of it
}

TEST_F(Notices, RasErrorWithoutACode) {
    ASSERT_TRUE(SendRasErrorNotice(n_, 2621, "ISP", ""));
    auto raws = TakeRaws();
    ASSERT_EQ(raws.size(), 1u);
    // The call names no recipient, so this checks the address the writer picks for itself.
    EXPECT_NE(raws[0].find("To <Postmaster@d.com>"), std::string::npos);
    EXPECT_NE(raws[0].find("Subject <RAS dialup error - undefined error>"), std::string::npos);
    EXPECT_NE(raws[0].find("The RAS error code was not specified."), std::string::npos);
}

TEST_F(Notices, RespoolOnePerRecipientWithItsOwnDeliveryHeader) {
    // Three competing addresses: the server's own delivery header, a To: line, and an "X-To " line
    // without a colon. The last two are forgeries that must not steer delivery.
    const std::string msg = Message("held.msg", "X-Quillon-Deliver-To: first@hold.org\r\nTo: forged@evil.org\r\n"
                                                "X-To forged2@evil.org\r\nSubject: Held\r\n");
    ASSERT_TRUE(RespoolMessage(n_, "bob, carol@remote.org", msg, "", "", "", "25"));
    auto local = plat::ListNoCase(setup_->GetLocalQ(), "*.msg");
    auto remote = plat::ListNoCase(setup_->GetRemoteQ(), "*.msg");
    ASSERT_EQ(local.size(), 1u);
    ASSERT_EQ(remote.size(), 1u);
    const std::string l = plat::ReadFile(setup_->GetLocalQ() + local[0]).value_or("");
    EXPECT_NE(l.find("X-Quillon-Deliver-To: bob@d.com\r\n"), std::string::npos);
    EXPECT_NE(l.find("Subject: Held \r\n"), std::string::npos);   // a blank and the (empty) suffix
    EXPECT_TRUE(plat::ListNoCase(setup_->GetRemoteQ(), "*.rte").empty());   // port 25 alone: no route slip
    EXPECT_TRUE(plat::ListNoCase(setup_->GetLocalQ(), "*.lck").empty());

    // The redirect recipient takes the address the server wrote, never To: or "X-To ".
    ASSERT_TRUE(RespoolMessage(n_, "Quillon-Redirect", msg, "(released)", "", "", "2525"));
    const auto slips = plat::ListNoCase(setup_->GetRemoteQ(), "*.rte");
    ASSERT_EQ(slips.size(), 1u);
    EXPECT_EQ(plat::IniGetString(setup_->GetRemoteQ() + slips[0], "RemoteHost", "DeliverTo", ""), "hold.org");
    EXPECT_EQ(plat::IniGetString(setup_->GetRemoteQ() + slips[0], "RemoteRcpts", "Rcpt0", ""), "first@hold.org");
    // With no delivery header the redirect fails and logs the reason; it does not fall back on the
    // To: line.
    const std::string noSystemHeader = Message("open.msg", "To: forged@evil.org\r\nSubject: Held\r\n");
    EXPECT_FALSE(RespoolMessage(n_, "Quillon-Redirect", noSystemHeader, "", "", "", "25"));
    EXPECT_TRUE(Logged("names no delivery address"));
}

TEST_F(Notices, BouncingMembersLeaveAListThatPrunes) {
    Write("prune@d.com.grp", "; AutoPrune = Y\r\n; UnsubscribeNote = Y\r\n; SendNotesTo = owner@d.com\r\n\r\n"
                             "gone@far.org\r\nstays@far.org\r\n");
    Write("keep@d.com.grp", "; UnsubscribeNote = Y\r\n; SendNotesTo = owner@d.com\r\n\r\ngone@far.org\r\n");
    lists_->LoadLists();
    std::vector<std::string> said;
    // Copies each line into a string, since a string_view need not stay valid after the callback
    // returns.
    auto log = [&](std::string_view line) { said.emplace_back(line); };
    const std::vector<std::string> transcript = {"[1:1] RCPT TO:<gone@far.org>", "[1:1] 550 no such user"};

    EXPECT_FALSE(PruneBouncingMember(n_, "keep@d.com", "gone@far.org", transcript, log));
    // IsListMember needs this variable as an argument; the tests don't look at its value.
    bool ro = false;
    EXPECT_TRUE(files_->IsListMember("keep@d.com", "gone@far.org", ro));
    EXPECT_TRUE(TakeRaws().empty());

    // The list name is given in capitals to check that the lookup ignores case. The log line still
    // has the lower-case name, while the owner's notice prints it in capitals.
    EXPECT_TRUE(PruneBouncingMember(n_, "PRUNE@d.com", "gone@far.org", transcript, log));
    EXPECT_FALSE(files_->IsListMember("prune@d.com", "gone@far.org", ro));
    EXPECT_TRUE(files_->IsListMember("prune@d.com", "stays@far.org", ro));
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0], "gone@far.org removed from list prune@d.com");
    auto raws = TakeRaws();
    ASSERT_EQ(raws.size(), 1u);
    EXPECT_NE(raws[0].find("To <owner@d.com>"), std::string::npos);
    EXPECT_NE(raws[0].find("Subject <Automatic unsubscription notification>"), std::string::npos);
    EXPECT_NE(raws[0].find("<gone@far.org> has been automatically removed from the [PRUNE@D.COM] mailing list.\r\n"
                           "--- Session Transcript ---\r\n RCPT TO:<gone@far.org>\r\n 550 no such user\r\n"
                           "--- End Transcript ---"),
              std::string::npos)
        << raws[0];
    // Already gone (another copy bounced too): the list still prunes, nothing more is said.
    said.clear();
    EXPECT_TRUE(PruneBouncingMember(n_, "prune@d.com", "gone@far.org", transcript, log));
    EXPECT_TRUE(said.empty());
    EXPECT_TRUE(TakeRaws().empty());
}

TEST_F(Notices, NoAddressNoticeQuotesTheFirstFourNonBlankLines) {
    const std::string msg = app_ + "parsed.msg";
    // Quoting skips the empty lines and the one holding just a blank and a tab, but keeps the
    // indent of "  one". The four quoted lines are therefore one, two, three and four, and "five"
    // must not appear. The old "Subj:" header is read as the subject.
    plat::AtomicReplace(msg, "From: Ann <ann@x.org>\r\nSubj: Old style\r\n\r\n\r\n  one\r\n\r\ntwo\r\n \t\r\nthree\r\n"
                             "four\r\nfive\r\n");
    ASSERT_TRUE(SendNoAddressNotice(n_, "Postmaster@d.com", msg));
    auto raws = TakeRaws();
    ASSERT_EQ(raws.size(), 1u);
    EXPECT_NE(raws[0].find("From: Ann <ann@x.org>\r\nSubject: Old style\r\n\r\n[First few non-blank message lines]\r\n"
                           "\r\n  one\r\ntwo\r\nthree\r\nfour\r\n[End]\r\n"),
              std::string::npos)
        << raws[0];
    EXPECT_EQ(raws[0].find("five"), std::string::npos);
    EXPECT_EQ(raws[0].find("ReplyTo <"), std::string::npos);
    EXPECT_NE(raws[0].find(", MIME> -x"), std::string::npos);   // the original rides along and goes afterwards
}

// The unsubscription note goes with the unsubscription answer, so a list
// without status messages sends neither; its subscription note is sent anyway.
TEST_F(Notices, UnsubscriptionNoteFollowsTheStatusMessages) {
    Write("club@d.com.grp", "; UnsubscribeNote = Y\r\n; SendNotesTo = owner@d.com\r\n\r\n");
    Write("quiet@d.com.grp", "; SendStatusMessages = N\r\n; UnsubscribeNote = Y\r\n; SendNotesTo = owner@d.com\r\n\r\n");
    lists_->LoadLists();
    // Status messages are off here, so even a successful removal yields neither the answer nor the
    // owner's note, although UnsubscribeNote is Y.
    EXPECT_FALSE(SendUnsubscribeInfo(n_, "m@x.org", "m@x.org", "quiet@d.com", true));
    EXPECT_TRUE(TakeRaws().empty());
    ASSERT_TRUE(SendUnsubscribeInfo(n_, "m@x.org", "m@x.org", "club@d.com", true));
    auto raws = TakeRaws();
    ASSERT_EQ(raws.size(), 2u);
    // Puts the member's answer at index 0 and the owner's note at index 1, whatever order the
    // directory listing gave. Two texts of the same kind compare as equal, as std::sort requires.
    std::sort(raws.begin(), raws.end(), [](const std::string& a, const std::string& b) {
        return a.find("To <m@x.org>") != std::string::npos && b.find("To <m@x.org>") == std::string::npos;
    });
    EXPECT_NE(raws[0].find("Subject <Unsubscription information>"), std::string::npos);
    EXPECT_NE(raws[0].find("You have been successfully removed from the requested list."), std::string::npos);
    EXPECT_NE(raws[1].find("To <owner@d.com>"), std::string::npos);
    EXPECT_NE(raws[1].find("Subject <Unsubscription notification>"), std::string::npos);
    EXPECT_NE(raws[1].find("<m@x.org> has signed off the [CLUB@D.COM] mailing list."), std::string::npos);
    // A failed removal answers, but tells the owner nothing.
    ASSERT_TRUE(SendUnsubscribeInfo(n_, "m@x.org", "m@x.org", "club@d.com", false));
    raws = TakeRaws();
    ASSERT_EQ(raws.size(), 1u);
    EXPECT_NE(raws[0].find("Your name couldn't be removed"), std::string::npos);
}

TEST_F(Notices, WelcomeOnlyWithItsTemplateAndForwardedCopiesDroppedOnRequest) {
    // Writes the expanded text to the work file and returns its path, or an empty string if
    // reading or writing fails. The added "Hello." shows that the notice is built from the
    // expanded file and not from the template itself.
    n_.expandAccountTemplate = [](const std::string& templ, const std::string& work, int) {
        auto text = plat::ReadFile(templ);
        return text && plat::AtomicReplace(work, "Hello.\r\n" + *text) ? work : std::string();
    };
    std::filesystem::remove(app_ + setup_->GetFilesWelcomeFile());
    EXPECT_FALSE(SendWelcomeMessage(n_, 3, "bob@other.org", "other.org"));
    Write(setup_->GetFilesWelcomeFile(), "Welcome aboard.\r\n");
    ASSERT_TRUE(SendWelcomeMessage(n_, 3, "bob@other.org", "other.org"));
    auto raws = TakeRaws();
    ASSERT_EQ(raws.size(), 1u);
    EXPECT_NE(raws[0].find("From <Quillon@other.org>\r\nTo <bob@other.org>\r\n"), std::string::npos) << raws[0];
    EXPECT_NE(raws[0].find("Subject <Welcome to the email system for domain other.org>"), std::string::npos);
    EXPECT_NE(raws[0].find("\r\n\r\nHello.\r\nWelcome aboard.\r\n"), std::string::npos);
    EXPECT_EQ(raws[0].find("ReplyTo <"), std::string::npos);

    // With this option on, the permanent failure notice for mail carrying X-QNRedirect is dropped,
    // while the transient one is still sent.
    ASSERT_TRUE(setup_->SetYesNo("Special", "DeleteBadForwardedMail", true));
    const std::vector<std::string> transcript = {"[1] 550 no"};
    const std::string header = "From: a@x.org\r\nX-QNRedirect: 1\r\n";
    EXPECT_FALSE(ReturnPermanentFailure(n_, transcript, "a@x.org", "Permanent Delivery Failure",
                                        Message("fw1.msg", header)));
    EXPECT_TRUE(SendTransientFailureNotice(n_, transcript, "a@x.org", "Transient Delivery Failure",
                                           Message("fw2.msg", header)));
    ASSERT_TRUE(setup_->SetYesNo("Special", "DeleteBadForwardedMail", false));
    EXPECT_TRUE(ReturnPermanentFailure(n_, transcript, "a@x.org", "Permanent Delivery Failure",
                                       Message("fw3.msg", header)));
    // fw1 was dropped, and fw2 and fw3 each spooled one notice. The welcome text was already
    // collected above, so it doesn't count here.
    EXPECT_EQ(TakeRaws().size(), 2u);
}

}  // namespace
}  // namespace qn::list_test
