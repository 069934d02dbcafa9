// Forwarded copies written into the right queues with the right control
// lines, list addresses spooled to their list, and receipts through the
// receipt port.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/local_domains.h"
#include "foundation/rfc822.h"
#include "foundation/route_file.h"
#include "foundation/setup.h"
#include "platform/files.h"
#include "server/delivery/delivery_services.h"
#include "server/delivery/forwarded_copies.h"

namespace fs = std::filesystem;

namespace {

// A file that cannot be read gives an empty string, so a check for a line in it fails in the
// ordinary way.
std::string Slurp(const std::string& path) { return plat::ReadFile(path).value_or(""); }

// The search moves on by one character after each hit, so overlapping matches are counted as well.
int CountOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// One object plays all three ports and only notes what it was asked to do. SpoolToList reports
// success, which makes a list address count as a forwarded copy in the totals.
struct NotingPorts : qn::DeliveryUi, qn::ListDelivery, qn::ReceiptPort {
    void Log(std::string_view line) override { log.emplace_back(line); }
    bool SpoolToList(const std::string& list, const std::string& sender, const std::string& subject,
                     const std::string&, const std::string& body) const override {
        spooled.push_back(list + "|" + sender + "|" + subject + "|" + body);
        return true;
    }
    void SendReceipt(qn::Rfc822& m, const std::string& templatePath) const override {
        receipts.push_back(m.GetSender() + "|" + templatePath);
    }
    std::vector<std::string> log;
    // Mutable because the list and receipt ports are called through const methods that still have
    // to record here.
    mutable std::vector<std::string> spooled, receipts;
};

class ForwardTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "qn-forward-XXXXXX").string();
        appDir_ = std::string(::mkdtemp(tmpl.data())) + "/";
        setup_ = std::make_unique<qn::Setup>(appDir_, "Quillon v3.0.1", qn::SetupHooks{}, qn::Setup::Start::AccessOnly);
        setup_->SetDomainName("quillon.test");
        // These fixed answers stand in for the real lookups: sales@ is an alias of ann@, team@ is
        // a mailing list, and gw.test is a gateway domain. Any other address resolves to itself.
        local_.primaryDomain = [] { return std::string("quillon.test"); };
        local_.resolveAlias = [](const std::string& a) {
            return a == "sales@quillon.test" ? std::string("ann@quillon.test") : a;
        };
        local_.isMailingList = [](const std::string& a) { return a == "team@quillon.test"; };
        local_.isGatewayDomain = [](const std::string& d) { return d == "gw.test"; };
        // The services hold plain pointers into this fixture. A test can therefore take a port
        // away by setting its pointer to null, and the objects must live as long as the services
        // are used.
        s_.setup = setup_.get();
        s_.local = &local_;
        s_.ui = &ports_;
        s_.lists = &ports_;
        s_.receipts = &ports_;
        // The same control line appears in the header and in the body. Only the one in the header
        // may be replaced in a copy; the one in the body is message text and has to survive.
        source_ = Write("Received: from a\r\nFrom: Ann <ann@example.com>\r\nTo: bob@quillon.test\r\n"
                        "X-Quillon-Deliver-To: bob@quillon.test\r\nSubject: plans\r\n\r\n"
                        "X-Quillon-Deliver-To: stays@body.test\r\nsee you\r\n");
        msg_ = std::make_unique<qn::Rfc822>(source_);
        ASSERT_TRUE(msg_->ParseHeaders(false, "", 255));
    }
    void TearDown() override {
        // Setup is destroyed while its directory still exists; only then is the tree removed.
        setup_.reset();
        fs::remove_all(appDir_);
    }
    std::string Write(const std::string& text, const std::string& name = "qn50000000007.msg") {
        const std::string path = appDir_ + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // A queue directory that does not exist counts as empty. Directory iteration has no defined
    // order, so the names are sorted to let tests refer to the first or second copy.
    std::vector<std::string> QueueFiles(const std::string& dir, const std::string& ext = ".msg") const {
        std::vector<std::string> out;
        if (!fs::exists(dir)) return out;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().extension() == ext) out.push_back(e.path().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    int Forward(const std::string& addresses, const std::string& sender, const std::string& server,
                const std::string& notify, const std::string& port, bool markForwarded) {
        return qn::ForwardCopies(s_, *msg_, addresses, "bob@quillon.test", sender, server, notify, port,
                                 markForwarded);
    }

    std::string appDir_;
    std::unique_ptr<qn::Setup> setup_;
    qn::LocalDomainSource local_;
    NotingPorts ports_;
    qn::DeliveryServices s_;
    std::string source_;
    std::unique_ptr<qn::Rfc822> msg_;
};

}  // namespace

TEST_F(ForwardTest, CopiesGoToTheRightQueuesWithOneDeliverToLine) {
    EXPECT_EQ(Forward("carl@quillon.test, dana@example.org, bob@quillon.test, eve@gw.test", "ann@example.com", "",
                      "", "", false),
              3);
    const std::vector<std::string> local = QueueFiles(setup_->GetLocalQ());
    const std::vector<std::string> remote = QueueFiles(setup_->GetRemoteQ());
    ASSERT_EQ(local.size(), 2u);  // carl and the gateway domain
    ASSERT_EQ(remote.size(), 1u);
    EXPECT_TRUE(QueueFiles(setup_->GetLocalQ(), ".rte").empty());
    EXPECT_TRUE(QueueFiles(setup_->GetLocalQ(), ".lck").empty());

    // The old control line is gone from the header and the new one stands last in it. The To line
    // still names bob, since a forward changes the delivery address and not the visible header.
    const std::string copy = Slurp(local[0]);
    EXPECT_EQ(copy,
              "Received: from a\r\nFrom: Ann <ann@example.com>\r\nTo: bob@quillon.test\r\nSubject: plans\r\n"
              "X-Quillon-Deliver-To: carl@quillon.test\r\n\r\n"
              "X-Quillon-Deliver-To: stays@body.test\r\nsee you\r\n");
    EXPECT_EQ(CountOf(Slurp(remote[0]), "X-Quillon-Deliver-To: dana@example.org\r\n"), 1);
    EXPECT_NE(Slurp(local[1]).find("X-Quillon-Deliver-To: eve@gw.test\r\n"), std::string::npos);
    EXPECT_EQ(fs::path(local[0]).filename().string().rfind("qn50", 0), 0u);
}

TEST_F(ForwardTest, RoutedCopiesEachKeepTheirOwnHost) {
    // A notify address asks for routing; each copy is routed to its own domain.
    EXPECT_EQ(Forward("x@one.example, y@two.example", "", "", "watch@example.org", "", true), 2);
    const std::vector<std::string> remote = QueueFiles(setup_->GetRemoteQ());
    ASSERT_EQ(remote.size(), 2u);
    for (const std::string& path : remote) {
        const std::string name = fs::path(path).filename().string();
        EXPECT_EQ(name.front(), 'p') << name;
        const std::string copy = Slurp(path);
        // The redirect mark comes directly before the delivery line, and the notify line closes
        // the header, which the blank line after it confirms.
        EXPECT_NE(copy.find("X-QNRedirect: 1\r\nX-Quillon-Deliver-To: "), std::string::npos);
        EXPECT_NE(copy.find("X-QNSend-Notifications-To: watch@example.org\r\n\r\n"), std::string::npos);
        const std::string route = qn::RouteFilePath(path);
        const std::vector<std::string> rcpts = qn::ReadRouteRecipients(route, qn::kRemoteRcptsSection);
        ASSERT_EQ(rcpts.size(), 1u);
        EXPECT_EQ(qn::ReadRouteHost(route), rcpts[0].substr(rcpts[0].find('@') + 1));
        // The second argument differs from the expected port here and in the next test, so merely
        // getting it back would not pass.
        EXPECT_EQ(qn::ReadRoutePort(route, 0), 25);
    }
}

TEST_F(ForwardTest, ServerPortAndLocalRouteRecipient) {
    // With a server named, a forward to bob's own address is no longer skipped. The copy goes to
    // the remote queue, and its recipient is listed in the local section of the route file because
    // the domain is local.
    EXPECT_EQ(Forward("bob@quillon.test", "", "relay.example.net", "", "2525", false), 1);
    const std::vector<std::string> remote = QueueFiles(setup_->GetRemoteQ());
    ASSERT_EQ(remote.size(), 1u);
    const std::string route = qn::RouteFilePath(remote[0]);
    EXPECT_EQ(qn::ReadRouteHost(route), "relay.example.net");
    EXPECT_EQ(qn::ReadRoutePort(route, 25), 2525);
    EXPECT_EQ(qn::ReadRouteRecipients(route, qn::kLocalRcptsSection), (std::vector<std::string>{"bob@quillon.test"}));
    EXPECT_TRUE(qn::ReadRouteRecipients(route, qn::kRemoteRcptsSection).empty());
}

TEST_F(ForwardTest, SkipsListsAliasesAndDefaults) {
    // Port 25 alone asks for no route file; the alias resolves to a local account.
    EXPECT_EQ(Forward("sales, Quillon@quillon.test, team@quillon.test", "", "", "", "25", false), 2);
    const std::vector<std::string> local = QueueFiles(setup_->GetLocalQ());
    ASSERT_EQ(local.size(), 1u);
    EXPECT_NE(Slurp(local[0]).find("X-Quillon-Deliver-To: ann@quillon.test\r\n"), std::string::npos);
    EXPECT_TRUE(QueueFiles(setup_->GetLocalQ(), ".rte").empty());
    // An empty sender is replaced by Postmaster for the list, and the list is given the path of
    // the source file itself rather than a queue copy.
    EXPECT_EQ(ports_.spooled, (std::vector<std::string>{"team@quillon.test|Postmaster|plans|" + source_}));
}

TEST_F(ForwardTest, ListAddressWithoutListsIsLoggedAsFailed) {
    // Without a list port the address must not fall back to an ordinary queue copy: nothing is
    // counted and the failure is logged with the address.
    s_.lists = nullptr;
    EXPECT_EQ(Forward("team@quillon.test", "", "", "", "", false), 0);
    ASSERT_EQ(ports_.log.size(), 1u);
    EXPECT_NE(ports_.log[0].find("team@quillon.test"), std::string::npos);
    EXPECT_NE(ports_.log[0].find("list spool failed"), std::string::npos);
}

TEST_F(ForwardTest, UnwritableCopyIsLoggedAndNothingIsLeftBehind) {
    // The queue directory lies below a name that is created as a regular file, so it cannot be
    // made and the copy has nowhere to go.
    setup_->SetRemoteQ(appDir_ + "blocked/REMOTEQ/");
    std::ofstream(appDir_ + "blocked") << "a file where a directory should be";
    EXPECT_EQ(Forward("dana@example.org", "", "", "", "", false), 0);
    bool logged = false;
    for (const std::string& text : ports_.log) logged = logged || text.find("dana@example.org") != std::string::npos;
    EXPECT_TRUE(logged);

    // The message was parsed in SetUp, but a copy still needs the source file. Once that is gone
    // the forward counts as failed and no partial file may remain in the queue.
    fs::remove(source_);
    EXPECT_EQ(Forward("carl@quillon.test", "", "", "", "", false), 0);
    EXPECT_TRUE(QueueFiles(setup_->GetLocalQ()).empty());
}

TEST_F(ForwardTest, ReceiptGoesThroughThePort) {
    // This uses the default file name and so overwrites the fixture's source message, which this
    // test does not need.
    qn::Rfc822 msg(Write("From: ann@example.com\r\nTo: b@example.org\r\n\r\n"));
    ASSERT_TRUE(msg.ParseHeaders(false, "", 255));
    qn::SendReceipt(s_, msg, "");
    qn::SendReceipt(s_, msg, "other@example.org");
    msg.SetSender("quillon@quillon.test");
    qn::SendReceipt(s_, msg, "x@example.org");
    msg.SetSender("");
    qn::SendReceipt(s_, msg, "");
    EXPECT_EQ(ports_.receipts, (std::vector<std::string>{"ann@example.com|" + appDir_ + "receipt.dat",
                                                         "other@example.org|" + appDir_ + "receipt.dat",
                                                         "BadMessageQueue@quillon.test|" + appDir_ + "receipt.dat"}));
    // Without a port the sender is still taken, and nothing is written.
    s_.receipts = nullptr;
    qn::SendReceipt(s_, msg, "late@example.org");
    EXPECT_EQ(msg.GetSender(), "late@example.org");
    EXPECT_EQ(ports_.receipts.size(), 3u);
}
