// List digests: collecting messages, the issue's RAW file, and a digest
// that cannot be written keeping its messages.
#include "platform/ini.h"
#include "server/lists/group_list.h"
#include "server/lists/list_file.h"
#include "server/router/list_digests.h"
#include "server/delivery/tests/data/delivery/delivery_fixture.h"

namespace qn::delivery_test {
namespace {

constexpr const char* kEntry = "{DIGEST_COPY:dl@example.com:DIGEST}";

// Runs the digest code on a real list file in the scratch directory. List() has to come before the
// first AddToDigest, because it writes the file and loads it into the directory that d_ points to.
class ListDigests : public DeliveryTest {
protected:
    void SetUp() override {
        DeliveryTest::SetUp();
        if (IsSkipped()) return;
        ListEnvironment env;
        env.appDir = app_;
        env.primaryDomain = [] { return std::string(kDomain); };
        files_ = std::make_unique<ListFiles>(env);
        lists_ = std::make_unique<TGroupList>(*files_);
        d_.delivery = &s_;
        d_.files = files_.get();
        d_.lists = lists_.get();
    }
    // Settings are lines of the list file that start with a semicolon, so a test adds its own by
    // passing such a line. LoadLists then makes the directory read the new file.
    void List(const std::string& settings) {
        Write("dl@example.com.grp", "; EnableDigest = Y\r\n; CrackMessage = Y\r\n" + settings + "\r\n!dig@example.com\r\n");
        lists_->LoadLists();
    }
    std::string Message(int n, const std::string& subject, const std::string& extra = "", std::string body = "") {
        // The default body carries the message number, so a test can tell which messages ended up
        // in an issue.
        if (body.empty()) body = "Body number " + std::to_string(n) + ".\r\n";
        return QueueMessage(setup_->GetSmtpInbound(), "msg" + std::to_string(n) + ".tmp", "dl@example.com",
                            "poster@remote.test", subject, extra, body);
    }
    std::string State() const { return setup_->GetDigestQ() + "DIGESTS.DAT"; }
    std::string Pending() const { return setup_->GetDigestQ() + "dl@example.com.DGT"; }

    std::unique_ptr<ListFiles> files_;
    // Built on *files_ and declared after it, so it is destroyed first.
    std::unique_ptr<TGroupList> lists_;
    DigestServices d_;
};

TEST_F(ListDigests, TheMessageLimitSendsASpecialIssue) {
    // With a limit of 2 the first message only waits in the pending file; the second one completes
    // the issue inside AddToDigest itself.
    List("; MaxMessageCount = 2\r\n");
    ASSERT_TRUE(AddToDigest(d_, kEntry, Message(1, "Re: [dl] First topic")));
    EXPECT_TRUE(std::filesystem::exists(Pending()));
    EXPECT_EQ(plat::IniGetInt(State(), "dl@example.com", "TotalMessages", 0), 1);
    // The reply prefix and the list tag are dropped before the subject is stored: "Re: [dl] First
    // topic" becomes "First topic".
    EXPECT_EQ(plat::IniGetString(State(), "dl@example.com", "Subject1", ""), "First topic");
    EXPECT_TRUE(Files(setup_->GetRaw(), "*.raw").empty());

    // An empty subject is listed as N/A in the issue's contents.
    ASSERT_TRUE(AddToDigest(d_, kEntry, Message(2, "")));
    EXPECT_FALSE(std::filesystem::exists(Pending()));
    const auto raws = Files(setup_->GetRaw(), "*.raw");
    ASSERT_EQ(raws.size(), 1u);
    const std::string raw = Read(raws[0]);
    // Searching backwards from position 0 is a starts-with test, so these three lines must open
    // the file in this order.
    EXPECT_EQ(raw.rfind("From <Quillon@example.com>\r\nTo <dl@example.com>\r\nReplyTo <BadMsgQ@example.com>\r\n", 0), 0u)
        << raw;
    const auto subject = raw.find("Subject <Digest (");
    ASSERT_NE(subject, std::string::npos);
    // Cut at the line end, so the colon check below sees only the subject and not the rest of the
    // file.
    const std::string line = raw.substr(subject, raw.find("\r\n", subject) - subject);
    EXPECT_EQ(line.find(':'), std::string::npos) << line;   // every ':' of the stamp written as '^'
    EXPECT_NE(line.find("^"), std::string::npos);
    EXPECT_NE(line.find(") Special Issue (#"), std::string::npos);
    EXPECT_NE(line.find("-1)>"), std::string::npos);
    EXPECT_NE(raw.find("\r\nX-Flag=Digest-Members-Only\r\n\r\n"), std::string::npos);
    EXPECT_NE(raw.find("  1) First topic\r\n     2) N/A\r\n"), std::string::npos) << raw;
    EXPECT_NE(raw.find("Body number 1."), std::string::npos);
    EXPECT_NE(raw.find("Body number 2."), std::string::npos);
    EXPECT_NE(raw.find("\r\nEnd dl@example.com Digest ("), std::string::npos);
    // Sending the issue moves the issue number from 0 to 1 and sets the message count back to 0
    // for the next one.
    EXPECT_EQ(plat::IniGetInt(State(), "dl@example.com", "IssueNumber", 0), 1);
    EXPECT_EQ(plat::IniGetInt(State(), "dl@example.com", "TotalMessages", 0), 0);
}

TEST_F(ListDigests, ListMailAndOversizeMessagesStayOut) {
    List("; MaxMessageSize = 1\r\n");
    // The message already carries this list's own header, so taking it in would let list mail loop
    // into the digest.
    EXPECT_FALSE(AddToDigest(d_, kEntry, Message(1, "Looped", "X-QNMailing-List: dl@example.com\r\n")));
    // A body of 1500 characters is over the limit of 1 set above.
    EXPECT_FALSE(AddToDigest(d_, kEntry, Message(2, "Big", "", std::string(1500, 'x') + "\r\n")));
    EXPECT_FALSE(std::filesystem::exists(Pending()));
    // Nothing pending: nothing to send, and the issue number stays.
    EXPECT_TRUE(WriteListDigest(d_, "dl@example.com", kDigestOnDemand));
    EXPECT_TRUE(Files(setup_->GetRaw(), "*.raw").empty());
}

TEST_F(ListDigests, ADigestThatCannotBeWrittenKeepsItsMessages) {
    List("");
    ASSERT_TRUE(AddToDigest(d_, kEntry, Message(1, "Kept")));
    const std::string pending = Read(Pending());
    // A regular file stands where the RAW path needs a directory, so the folder cannot be created
    // and the issue cannot be written, whatever rights the test runs with.
    Write("blocker", "x");
    ASSERT_TRUE(setup_->SetRaw(app_ + "blocker/RAW/"));
    EXPECT_FALSE(WriteListDigest(d_, "dl@example.com", kDigestOnDemand));
    // Compared with the copy taken before the failure: the pending text must be unchanged to the
    // byte, and the count must still be 1, or the message would be lost.
    EXPECT_EQ(Read(Pending()), pending);
    EXPECT_EQ(plat::IniGetInt(State(), "dl@example.com", "TotalMessages", 0), 1);
    ASSERT_TRUE(setup_->SetRaw(app_ + "RAWFILES/"));
    // With a usable folder the same message goes out without being added again. A regular issue
    // lacks the "Special Issue" wording that the message limit produced in the first test.
    EXPECT_TRUE(WriteListDigest(d_, "dl@example.com", kDigestRegular));
    const auto raws = Files(setup_->GetRaw(), "*.raw");
    ASSERT_EQ(raws.size(), 1u);
    EXPECT_EQ(Read(raws[0]).find("Special Issue"), std::string::npos);
    EXPECT_NE(Read(raws[0]).find("Body number 1."), std::string::npos);
}

}  // namespace
}  // namespace qn::delivery_test
