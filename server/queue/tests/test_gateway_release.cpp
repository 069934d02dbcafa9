// The ETRN release: the gateway's stored mail re-spooled towards its owner,
// only for an admitted requester, and never a file another stage holds.
#include <filesystem>

#include "foundation/rfc822.h"
#include "foundation/route_file.h"
#include "server/queue/gateway_release.h"
#include "server/delivery/gateway_store.h"
#include "server/delivery/tests/data/delivery/delivery_fixture.h"

namespace qn::delivery_test {
namespace {

// Checks AnswerEtrn from the stored message to the released copy. The fixture stores mail through
// the real gateway delivery, so the release works on files made the usual way, and each test
// writes its own gateways.dat first, because both storing and answering depend on it. The results
// are read back from the HOLD folder, the remote queue and the route files.
class GatewayRelease : public DeliveryTest {
protected:
    void SetUp() override {
        DeliveryTest::SetUp();
        n_.setup = setup_.get();
        n_.log = [this](std::string_view line) { log_.emplace_back(line); };
    }
    // A message for the gateway, stored the way local delivery stores it.
    void StoreFor(const std::string& to, int number) {
        // The number becomes part of the file name and the subject, so messages stored in one test
        // stay apart.
        const std::string q = QueueMessage(setup_->GetLocalQ(), "qn5000000003" + std::to_string(number) + ".msg", to,
                                           "sender@remote.test", "Held " + std::to_string(number));
        Rfc822 m(q, s_.Messages());
        ASSERT_TRUE(m.ParseHeaders(true, "", kRfc822AddressKeep));
        ASSERT_TRUE(ForwardToGateway(s_, m));
    }
    std::vector<std::string> Stored() const { return Files(app_ + "HOLD/", "*.msg"); }
    std::vector<std::string> Released() const { return Files(setup_->GetRemoteQ(), "*.msg"); }
    NoticeServices n_;
};

TEST_F(GatewayRelease, AnswersInTheOrderOfTheChecks) {
    Write("gateways.dat",
          "[hold.org]\r\nPresent=Yes\r\nMessages=HOLD\r\nEnableEtrn=Yes\r\nUseSpecificHost=No\r\nIp0=192.0.2.*\r\n"
          "[off.org]\r\nPresent=Yes\r\nMessages=HOLD\r\n"
          "[nobody.org]\r\nPresent=Yes\r\nMessages=HOLD\r\nEnableEtrn=Yes\r\n");
    using R = EtrnAnswer::Result;
    // Each row passes the checks before the one it names: an unknown or switched-off node is
    // refused before the address is looked at, and only an admitted requester learns that nothing
    // is waiting.
    struct Case { const char* node; const char* ip; R result; } cases[] = {
        {"off.org", "192.0.2.7", R::kNoNode},         // ETRN not switched on
        {"unknown.org", "192.0.2.7", R::kNoNode},
        {"hold.org", "198.51.100.1", R::kNoAccess},   // not on the list
        {"nobody.org", "192.0.2.7", R::kNoAccess},    // an empty list admits nobody
        {"hold.org", "192.0.2.7", R::kNothingWaiting},
    };
    for (const auto& c : cases) EXPECT_EQ(AnswerEtrn(n_, c.node, c.ip).result, c.result) << c.node << " " << c.ip;
    // None of the refusals may have put anything into the remote queue.
    EXPECT_TRUE(Released().empty());
}

TEST_F(GatewayRelease, ReleasesEveryStoredMessageToTheRequester) {
    Write("gateways.dat", "[hold.org]\r\nPresent=Yes\r\nMessages=HOLD\r\nEnableEtrn=Yes\r\nUseSpecificHost=No\r\n"
                          "Ip0=192.0.2.7\r\nEtrnPort=2525\r\n");
    StoreFor("bob@hold.org", 1);
    StoreFor("amy@hold.org", 2);
    ASSERT_EQ(Stored().size(), 2u);
    // A file another stage holds stays where it is and is not released.
    const std::string held = Stored()[0];
    // The lock shares the message's name up to the extension, so the four characters of ".msg" are
    // cut off and ".LCK" is added.
    Write(held.substr(0, held.size() - 4) + ".LCK", "Locked");

    EtrnAnswer a = AnswerEtrn(n_, "hold.org", "192.0.2.7");
    EXPECT_EQ(a.result, EtrnAnswer::Result::kStarted);
    // Two messages are stored and one is locked, so the count covers only the released one.
    EXPECT_EQ(a.count, 1);
    EXPECT_EQ(Stored(), std::vector<std::string>{held});
    const auto copies = Released();
    ASSERT_EQ(copies.size(), 1u);
    const std::string text = Read(copies[0]);
    const bool toBob = text.find("X-Quillon-Deliver-To: bob@hold.org\r\n") != std::string::npos;
    const bool toAmy = text.find("X-Quillon-Deliver-To: amy@hold.org\r\n") != std::string::npos;
    // Which of the two was locked depends on the listing order, so the test only asks that the
    // copy is for exactly one of them.
    EXPECT_TRUE(toBob != toAmy) << text;
    // With UseSpecificHost=No the mail goes back to the address that asked, on the port from
    // EtrnPort rather than the default 25 passed here.
    EXPECT_EQ(ReadRouteHost(RouteFilePath(copies[0])), "192.0.2.7");
    EXPECT_EQ(ReadRoutePort(RouteFilePath(copies[0]), 25), 2525);
    EXPECT_TRUE(LogHas("1 message(s) released to 192.0.2.7"));
}

TEST_F(GatewayRelease, AFixedHostOrNoHost) {
    struct Case { const char* keys; bool released; const char* host; } cases[] = {
        {"UseSpecificHost=Yes\r\nEtrnHost=owner.example\r\n", true, "owner.example"},
        // Without a host the copies would go back to the gateway's own domain.
        {"UseSpecificHost=Yes\r\n", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        // Both folders are emptied, so the counts below belong to this case alone.
        std::filesystem::remove_all(app_ + "HOLD");
        std::filesystem::remove_all(setup_->GetRemoteQ());
        // The all-star pattern admits the requester, leaving the host setting as the only
        // difference between the cases.
        Write("gateways.dat", std::string("[hold.org]\r\nPresent=Yes\r\nMessages=HOLD\r\nEnableEtrn=Yes\r\nIp0=*.*.*.*\r\n") +
                                  c.keys);
        StoreFor("bob@hold.org", 1);
        EtrnAnswer a = AnswerEtrn(n_, "hold.org", "192.0.2.7");
        EXPECT_EQ(a.result, c.released ? EtrnAnswer::Result::kStarted : EtrnAnswer::Result::kFailed);
        EXPECT_EQ(Released().size(), c.released ? 1u : 0u);
        // A failed release has to leave the message in the store, not lose it.
        EXPECT_EQ(Stored().size(), c.released ? 0u : 1u);
        if (c.released) {
            EXPECT_EQ(ReadRouteHost(RouteFilePath(Released()[0])), c.host);
        }
    }
}

}  // namespace
}  // namespace qn::delivery_test
