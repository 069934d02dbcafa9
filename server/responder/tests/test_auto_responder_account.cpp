// Auto-responders with the user library and local delivery: the mailed
// command's installation of a response file for an account (inside the
// application directory tree only), and a delivery that answers the sender
// with the account's script (marked as an automatic answer) while bulk,
// automatic and list messages get none.
#include "server/delivery/tests/data/delivery/delivery_fixture.h"

#include "platform/ini.h"
#include "server/responder/auto_responder.h"
#include "server/delivery/local_delivery.h"

namespace qn::delivery_test {
namespace {

// Puts real AutoResponders behind the port that local delivery calls, on top of the delivery
// fixture's accounts, queues and mailboxes. SetUp links them in a ring: the port refers to the
// responders and to the services table, and the table points back at the port. A delivery pass
// therefore asks the port, which passes the question on, and an answer ends up as a file in the
// RAW directory, where the test reads it.
class AutoResponderAccount : public DeliveryTest {
protected:
    void SetUp() override {
        DeliveryTest::SetUp();
        // A skip in the base SetUp only ends that function, so this one has to stop by itself
        // before it uses setup_.
        if (IsSkipped()) return;
        responders_ = std::make_unique<AutoResponders>(*setup_, nullptr);
        port_ = std::make_unique<Port>(*responders_, s_);
        s_.responders = port_.get();
    }
    // The answer and its test only, as local delivery asks for them.
    struct Port final : AutoResponderPort {
        Port(const AutoResponders& r, const DeliveryServices& s) : responders(r), services(s) {}
        bool ShouldAutoRespond(const std::string& a, const std::string& s, const std::string& p) const override {
            return responders.ShouldAutoRespond(a, s, p);
        }
        void SendAutoResponse(const std::string& a, Rfc822& m) const override {
            responders.SendAutoResponse(services, a, m);
        }
        const AutoResponders& responders;
        const DeliveryServices& services;
    };
    std::unique_ptr<AutoResponders> responders_;
    std::unique_ptr<Port> port_;
};

TEST_F(AutoResponderAccount, AMailedCommandInstallsOnlyAFileInsideTheApplicationDirectory) {
    const int bob = AddAccount("bob", "Bob");
    // A negative index would also give 0 below and make the refusals pass for the wrong reason.
    ASSERT_GE(bob, 0);
    Write("RESPONSES/away.rsp", "Away.\r\n");
    Write("/tmp/qn-outside-" + std::to_string(::getpid()) + ".rsp", "secret\r\n");
    const std::string file = responders_->FilePath();
    EXPECT_EQ(responders_->SetAccountAutoResponder(bob, "/tmp/qn-outside-" + std::to_string(::getpid()) + ".rsp"), 0);
    EXPECT_EQ(responders_->SetAccountAutoResponder(bob, "RESPONSES/../../etc/passwd"), 0);
    // The default comes back, so the two refusals wrote no MailBackFile at all.
    EXPECT_EQ(plat::IniGetString(file, "bob@example.com", "MailBackFile", "<none>"), "<none>");
    EXPECT_EQ(responders_->SetAccountAutoResponder(bob, "RESPONSES/away.rsp"), 1);
    // The relative path was resolved before it was stored, so the entry holds the full canonical
    // path.
    EXPECT_EQ(plat::IniGetString(file, "bob@example.com", "MailBackFile", ""),
              std::filesystem::canonical(app_ + "RESPONSES/away.rsp").string());
    std::remove(("/tmp/qn-outside-" + std::to_string(::getpid()) + ".rsp").c_str());
}

TEST_F(AutoResponderAccount, DeliveryAnswersTheSenderButNotABulkMessage) {
    AddAccount("bob", "Bob");
    // The first line sets the answer's subject from the incoming one, so "lunch" becomes "Away:
    // lunch"; the second is the text.
    Write("away.rsp", "%SetSubject%=Away: $SUBJECT$\r\nBob is away.\r\n");
    ASSERT_TRUE(plat::IniWriteString(responders_->FilePath(), "bob@example.com", "MailBackFile", app_ + "away.rsp"));
    QueueMessage(setup_->GetLocalQ(), "qn50000000001.msg", "bob@example.com", "ann@far.test", "lunch");
    QueueMessage(setup_->GetLocalQ(), "qn50000000002.msg", "bob@example.com", "news@far.test", "news",
                 "Precedence: bulk\r\n");
    // Automatic and list mail get no answer either.
    QueueMessage(setup_->GetLocalQ(), "qn50000000003.msg", "bob@example.com", "robot@far.test", "alert",
                 "Auto-Submitted: auto-generated\r\n");
    QueueMessage(setup_->GetLocalQ(), "qn50000000004.msg", "bob@example.com", "carl@far.test", "thread",
                 "List-Id: <talk.far.test>\r\n");
    ASSERT_TRUE(DeliverLocalQueue(s_, setup_->GetLocalQ(), false));
    // All four messages reach the mailbox: being barred from an answer does not stop delivery.
    EXPECT_EQ(Files(MailDir("bob"), "*.msg").size(), 4u);
    const auto raws = Files(setup_->GetRaw(), "*.raw");
    // Has to hold before raws[0] is read; the single file is the answer to ann.
    ASSERT_EQ(raws.size(), 1u);
    const std::string raw = Read(raws[0]);
    EXPECT_NE(raw.find("ann@far.test"), std::string::npos) << raw;
    EXPECT_NE(raw.find("Away: lunch"), std::string::npos) << raw;
    EXPECT_NE(raw.find("Bob is away."), std::string::npos) << raw;
    // This mark is what AutomaticAnswerBarred refuses, so an answer does not draw another
    // automatic answer from such a responder.
    EXPECT_NE(raw.find("Header <Auto-Submitted: auto-replied>"), std::string::npos) << raw;
}

}  // namespace
}  // namespace qn::delivery_test
