// The queued message model: which header wins for each envelope value, the
// hop limit, cuts, strict sender checks, receipts, the route-file readers and
// forwarded copies written into the right queues with the right control lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/dates.h"
#include "foundation/local_domains.h"
#include "foundation/rfc822.h"
#include "foundation/route_file.h"
#include "foundation/setup.h"

namespace fs = std::filesystem;

namespace {

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

int CountOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class Rfc822Test : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "qn-rfc822-XXXXXX").string();
        appDir_ = std::string(::mkdtemp(tmpl.data())) + "/";
        setup_ = std::make_unique<qn::Setup>(appDir_, "Quillon v3.0.1", qn::SetupHooks{}, qn::Setup::Start::AccessOnly);
        setup_->SetDomainName("quillon.test");
        qn::Rfc822Services services;
        services.setup = setup_.get();
        services.log = [this](std::string_view text, bool toFile) { log_.push_back({std::string(text), toFile}); };
        services.spoolToList = [this](const std::string& list, const std::string& sender, const std::string& subject,
                                      const std::string&, const std::string& body) {
            spooled_.push_back(list + "|" + sender + "|" + subject + "|" + body);
            return true;
        };
        qn::SetRfc822Services(services);
        qn::LocalDomainSource& src = local_;
        src.primaryDomain = [] { return std::string("quillon.test"); };
        src.resolveAlias = [](const std::string& a) { return a == "sales@quillon.test" ? std::string("ann@quillon.test") : a; };
        src.isMailingList = [](const std::string& a) { return a == "team@quillon.test"; };
        src.isGatewayDomain = [](const std::string& d) { return d == "gw.test"; };
    }
    void TearDown() override {
        qn::SetRfc822Services({});
        setup_.reset();
        fs::remove_all(appDir_);
    }
    std::string Write(const std::string& text, const std::string& name = "qn50000000007.msg") {
        const std::string path = appDir_ + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::vector<std::string> QueueFiles(const std::string& dir, const std::string& ext = ".msg") const {
        std::vector<std::string> out;
        if (!fs::exists(dir)) return out;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().extension() == ext) out.push_back(e.path().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    bool Logged(const std::string& text, bool toFile) const {
        for (const auto& [t, f] : log_)
            if (t == text && f == toFile) return true;
        return false;
    }

    std::string appDir_;
    std::unique_ptr<qn::Setup> setup_;
    qn::LocalDomainSource local_;
    std::vector<std::pair<std::string, bool>> log_;
    std::vector<std::string> spooled_;
};

}  // namespace

TEST_F(Rfc822Test, OrderOfPreference) {
    struct Case {
        const char* header;
        const char* sender;
        const char* recipient;
        const char* actualTo;
        const char* returnPath;
    };
    const Case cases[] = {
        {"X-QNSend-Notifications-To: <notify@example.org>\r\nX-From <old@example.org>\r\nFrom: ann@example.com\r\n"
         "X-To <xto@example.org>\r\nX-Quillon-Deliver-To: deliver@example.org\r\nTo: to@example.org\r\n"
         "X-Actual-To: actual@example.org\r\nX-Return-Path: <env@example.org>\r\nReturn-Path: <rp@example.org>\r\n",
         "notify@example.org", "xto@example.org", "actual@example.org", "env@example.org"},
        {"X-From <old@example.org>\r\nFrom: ann@example.com\r\nX-Quillon-Deliver-To: deliver@example.org\r\n"
         "To: to@example.org\r\nReturn-Path: <rp@example.org>\r\n",
         "old@example.org", "deliver@example.org", "deliver@example.org", "rp@example.org"},
        {"From: \"Doe, John\" (work) <john@example.com>\r\nTo: a@example.org, b@example.org\r\n",
         "john@example.com", "a@example.org", "a@example.org", "john@example.com"},
        {"From: [TRASH]\r\nApparently-To: app@example.org\r\n", "", "app@example.org", "app@example.org", "[TRASH]"},
        {"From: x@example.com; y@example.com\r\nX-Apparently-To: xapp@example.org\r\n", "x@example.com",
         "xapp@example.org", "xapp@example.org", "x@example.com; y@example.com"},
        {"From: ann@example.com\r\nTo: bob\r\n", "ann@example.com", "bob@quillon.test", "bob@quillon.test",
         "ann@example.com"},
        {"From: ann@example.com\r\nTo: bob@@@quillon.test;carl@quillon.test\r\n", "ann@example.com",
         "bob@quillon.test", "bob@quillon.test", "ann@example.com"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        qn::Rfc822 msg(Write(std::string(c.header) + "\r\nbody\r\n"));
        ASSERT_TRUE(msg.ParseHeaders(false, "", 255));
        EXPECT_EQ(msg.GetSender(), c.sender);
        EXPECT_EQ(msg.GetRecipient(), c.recipient);
        EXPECT_EQ(msg.GetActualTo(), c.actualTo);
        EXPECT_EQ(msg.GetReturnPath(), c.returnPath);
    }
}

TEST_F(Rfc822Test, QueueFileFieldsAndParts) {
    qn::Rfc822 msg(Write("Received: from a\r\nFrom: Ann <ann@example.com>\r\nTo: Bob <bob@mail.example.org>\r\n"
                         "Reply-To: (x) <reply@example.com>\r\nSubject: first\r\nSubj: second\r\n"
                         "Message-Id: <abc@example.com>\r\nContent-Type: text/plain;\r\n charset=us-ascii\r\n"
                         "X-QNMailing-List: <team@quillon.test>\r\nPrecedence: bulk\r\nX-QNRedirect: 1\r\n"
                         "X-QNArchive-Copy: 1\r\n\r\nX-QNRedirect: 0\r\n"));
    EXPECT_EQ(msg.GetRouteSlipPath(), appDir_ + "qn50000000007.RTE");
    ASSERT_TRUE(msg.ParseHeaders(false, "", 255));
    EXPECT_EQ(msg.GetFrom(), "ann@example.com");
    EXPECT_EQ(msg.GetReplyTo(), "reply@example.com");
    EXPECT_EQ(msg.GetSubject(), "second");
    EXPECT_EQ(msg.GetMessageId(), "<abc@example.com>");
    EXPECT_EQ(msg.GetContentType(), "text/plain; charset=us-ascii");
    EXPECT_EQ(msg.GetMailingList(), "team@quillon.test");
    EXPECT_EQ(msg.GetPrecedence(), "bulk");
    EXPECT_TRUE(msg.IsRedirected());
    EXPECT_TRUE(msg.IsArchiveCopy());
    EXPECT_EQ(msg.GetSenderMailbox(), "ann");
    EXPECT_EQ(msg.GetSenderDomain(), "example.com");
    EXPECT_EQ(msg.GetRecipientMailbox(), "bob");
    EXPECT_EQ(msg.GetRecipientDomain(), "mail.example.org");
    msg.SetRecipient("bob@host.example.org trailing");
    EXPECT_EQ(msg.GetRecipientHost(), "host.example.org");
    msg.SetRecipient("nodomain");
    EXPECT_EQ(msg.GetRecipientDomain(), "nodomain");
    EXPECT_EQ(*msg.GetHeader("Subject:", false), "first");
    EXPECT_EQ(*msg.GetHeader("X-Unknown:", false), "");
    EXPECT_FALSE(qn::Rfc822(appDir_ + "gone.msg").GetHeader("Subject:", false).has_value());
}

// Fields looked up in the header block ParseHeaders read answer what the file
// answers, and a new path is read from its file.
TEST_F(Rfc822Test, ParsedHeaderAnswersAsTheFile) {
    const std::string text = "From: Ann <ann@example.com>\r\nX-QNMailing-List: Team\r\n <team@quillon.test>\r\n"
                             "Subject: first\r\n\r\nX-Later: body\r\n";
    const std::string path = Write(text);
    qn::Rfc822 msg(path);
    ASSERT_TRUE(msg.ParseHeaders(false, "x@example.com", 255));
    struct Case {
        const char* name;
        bool extract;
    };
    for (const Case& c : {Case{"X-QNMailing-List:", false}, Case{"X-QNMailing-List:", true}, Case{"From:", true},
                          Case{"subject:", false}, Case{"X-Later:", false}, Case{"X-Unknown:", false}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(msg.GetParsedHeader(c.name, c.extract), msg.GetHeader(c.name, c.extract));
    }
    EXPECT_EQ(*msg.GetParsedHeader("X-QNMailing-List:", false), "Team <team@quillon.test>");
    // A short file was read whole: its text is kept for the same path only.
    ASSERT_NE(msg.GetParsedText(), nullptr);
    EXPECT_EQ(*msg.GetParsedText(), text);
    msg.SetFilePath(Write("Subject: second\r\n\r\n", "qn50000000008.msg"));
    EXPECT_EQ(msg.GetParsedText(), nullptr);
    EXPECT_EQ(*msg.GetParsedHeader("Subject:", false), "second");
    msg.SetFilePath(appDir_ + "gone.msg");
    EXPECT_FALSE(msg.GetParsedHeader("Subject:", false).has_value());
}

TEST_F(Rfc822Test, HopLimit) {
    setup_->SetMaxMessageHops("20");
    auto withHops = [&](int n) {
        std::string text;
        for (int i = 0; i < n; ++i) text += "Received: from hop" + std::to_string(i) + "\r\n";
        return Write(text + "To: bob@quillon.test\r\n\r\nReceived: in the body\r\n");
    };
    log_.clear();
    EXPECT_TRUE(qn::Rfc822(withHops(20)).ParseHeaders(true, "", 255));
    EXPECT_FALSE(Logged("[RFC822] Too many RECEIVED headers!", true));
    EXPECT_FALSE(qn::Rfc822(withHops(21)).ParseHeaders(true, "", 255));
    EXPECT_TRUE(Logged("[RFC822] Too many RECEIVED headers!", true));
    EXPECT_TRUE(Logged("[RFC822] This message has been processed 21 times.  The current maximum", true));
    EXPECT_TRUE(Logged("[RFC822] hop count is set to 20.  Sending this message again would exceed", true));
    EXPECT_TRUE(Logged("[RFC822] the maximum value you have configured.", true));

    std::ifstream in(withHops(3), std::ios::binary);
    EXPECT_EQ(qn::CountReceived(in), 3);
    EXPECT_EQ(in.tellg(), 0);
}

TEST_F(Rfc822Test, ParsingLogAndCensoredSubject) {
    setup_->SetYesNo("Logs", "IncludeParsing", false);
    const std::string path = Write("From: ann@example.com\r\nTo: Quillon@quillon.test\r\nSubject: password123\r\n\r\n");
    ASSERT_TRUE(qn::Rfc822(path).ParseHeaders(true, "", 255));
    EXPECT_TRUE(Logged("[RFC822] Parsing Message <" + path + ">", false));
    EXPECT_TRUE(Logged("[RFC822] From: ann@example.com", false));
    EXPECT_TRUE(Logged("[RFC822] To: Quillon@quillon.test", false));
    EXPECT_TRUE(Logged("[RFC822] Subject: <censored>", false));
    for (const auto& [text, toFile] : log_) EXPECT_EQ(text.find("password123"), std::string::npos);

    log_.clear();
    ASSERT_TRUE(qn::Rfc822(Write("Subject: hi\r\n\r\n")).ParseHeaders(true, "fallback@quillon.test", 255));
    EXPECT_TRUE(Logged("[RFC822] From: (sender not specified)", false));
    EXPECT_TRUE(Logged("[RFC822] Message file doesn't contain a \"To:\" field.", false));
    EXPECT_TRUE(Logged("[RFC822] Subject: hi", false));
}

TEST_F(Rfc822Test, FailuresAndCuts) {
    EXPECT_FALSE(qn::Rfc822(Write("From: a@example.com\r\n\r\n")).ParseHeaders(false, "", 255));
    qn::Rfc822 fallback(Write("From: a@example.com\r\n\r\n"));
    ASSERT_TRUE(fallback.ParseHeaders(false, "collected", 255));
    EXPECT_EQ(fallback.GetRecipient(), "collected@quillon.test");
    EXPECT_FALSE(qn::Rfc822(appDir_ + "missing.msg").ParseHeaders(false, "", 255));

    qn::Rfc822 cut(Write("To: b@example.com\r\nSubject: " + std::string(25, 's') + "\r\nMessage-Id: " +
                         std::string(20, 'm') + "\r\n\r\n"));
    ASSERT_TRUE(cut.ParseHeaders(false, "", 20));
    EXPECT_EQ(cut.GetSubject(), std::string(19, 's'));
    EXPECT_EQ(cut.GetMessageId(), std::string(20, 'm'));
}

TEST_F(Rfc822Test, StrictFromField) {
    setup_->SetYesNo("Advanced", "StrictFromField", true);
    struct Case {
        const char* from;
        bool ok;
    };
    const Case cases[] = {{"ann@example.com", true}, {"ann", false}, {"ann@", false}, {"@example.com", false},
                          {"[trash]", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        EXPECT_EQ(qn::Rfc822(Write(std::string("From: ") + c.from + "\r\nTo: b@example.com\r\n\r\n"))
                      .ParseHeaders(false, "", 255),
                  c.ok);
    }
}

TEST_F(Rfc822Test, ReceiptAddress) {
    struct Case {
        const char* header;
        bool wanted;
        const char* address;
    };
    const Case cases[] = {
        {"Return-Receipt-To: <rr@example.org>\r\n", true, "rr@example.org"},
        {"Precedence: BULK\r\nReturn-Receipt-To: <rr@example.org>\r\n", false, ""},
        {"X-Flag: other\r\nX-Flag: Confirm_Delivery\r\n", true, "ann@example.com"},
        {"X-Mailer: x\r\n", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        qn::Rfc822 msg(Write(std::string("From: ann@example.com\r\nTo: b@example.org\r\n") + c.header + "\r\n"));
        ASSERT_TRUE(msg.ParseHeaders(false, "", 255));
        std::string out;
        EXPECT_EQ(msg.GetReceiptAddress(out), c.wanted);
        EXPECT_EQ(out, c.address);
    }
}

TEST_F(Rfc822Test, SendReceiptGoesThroughTheTemplate) {
    std::vector<std::string> calls;
    qn::Rfc822Services services = qn::GetRfc822Services();
    services.applyReceiptTemplate = [&](qn::Rfc822& m, const std::string& tmpl) {
        calls.push_back(m.GetSender() + "|" + tmpl);
    };
    qn::SetRfc822Services(services);
    qn::Rfc822 msg(Write("From: ann@example.com\r\nTo: b@example.org\r\n\r\n"));
    ASSERT_TRUE(msg.ParseHeaders(false, "", 255));
    msg.SendReceipt("");
    msg.SendReceipt("other@example.org");
    msg.SetSender("quillon@quillon.test");
    msg.SendReceipt("x@example.org");
    msg.SetSender("");
    msg.SendReceipt("");
    EXPECT_EQ(calls, (std::vector<std::string>{"ann@example.com|" + appDir_ + "receipt.dat",
                                               "other@example.org|" + appDir_ + "receipt.dat",
                                               "BadMessageQueue@quillon.test|" + appDir_ + "receipt.dat"}));
}

TEST_F(Rfc822Test, RouteAndLock) {
    const std::string path = Write("To: b@example.org\r\n\r\n", "qn50000000009.msg");
    qn::Rfc822 msg(path);
    EXPECT_FALSE(msg.HasRouteSlip());
    EXPECT_EQ(msg.GetRoutePort(2525), 2525);
    EXPECT_FALSE(msg.IsLocked());
    std::ofstream(appDir_ + "qn50000000009.rte") << "[RemoteHost]\r\nDeliverTo=relay.example.net\r\n"
                                                    "IgnoreRcptErrors=YES\r\n[Port]\r\nPort=587\r\n";
    std::ofstream(appDir_ + "qn50000000009.lck") << "Locked";
    EXPECT_TRUE(msg.HasRouteSlip());
    EXPECT_EQ(msg.GetRouteHost(), "relay.example.net");
    EXPECT_EQ(msg.GetRoutePort(25), 587);
    EXPECT_TRUE(msg.GetIgnoreRcptErrors());
    EXPECT_TRUE(msg.IsLocked());
}

class ForwardTest : public Rfc822Test {
protected:
    void SetUp() override {
        Rfc822Test::SetUp();
        source_ = Write("Received: from a\r\nFrom: Ann <ann@example.com>\r\nTo: bob@quillon.test\r\n"
                        "X-Quillon-Deliver-To: bob@quillon.test\r\nSubject: plans\r\n\r\n"
                        "X-Quillon-Deliver-To: stays@body.test\r\nsee you\r\n");
        msg_ = std::make_unique<qn::Rfc822>(source_);
        ASSERT_TRUE(msg_->ParseHeaders(false, "", 255));
    }
    std::string source_;
    std::unique_ptr<qn::Rfc822> msg_;
};

TEST_F(ForwardTest, CopiesGoToTheRightQueuesWithOneDeliverToLine) {
    EXPECT_EQ(msg_->ForwardTo(local_, "carl@quillon.test, dana@example.org, bob@quillon.test, eve@gw.test", "bob@quillon.test",
                              "ann@example.com", "", "", "", false),
              3);
    const std::vector<std::string> local = QueueFiles(setup_->GetLocalQ());
    const std::vector<std::string> remote = QueueFiles(setup_->GetRemoteQ());
    ASSERT_EQ(local.size(), 2u);  // carl and the gateway domain
    ASSERT_EQ(remote.size(), 1u);
    EXPECT_TRUE(QueueFiles(setup_->GetLocalQ(), ".rte").empty());
    EXPECT_TRUE(QueueFiles(setup_->GetLocalQ(), ".lck").empty());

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
    EXPECT_EQ(msg_->ForwardTo(local_, "x@one.example, y@two.example", "bob@quillon.test", "", "", "watch@example.org", "", true), 2);
    const std::vector<std::string> remote = QueueFiles(setup_->GetRemoteQ());
    ASSERT_EQ(remote.size(), 2u);
    for (const std::string& path : remote) {
        const std::string name = fs::path(path).filename().string();
        EXPECT_EQ(name.front(), 'p') << name;
        const std::string copy = Slurp(path);
        EXPECT_NE(copy.find("X-QNRedirect: 1\r\nX-Quillon-Deliver-To: "), std::string::npos);
        EXPECT_NE(copy.find("X-QNSend-Notifications-To: watch@example.org\r\n\r\n"), std::string::npos);
        const std::string route = qn::RouteFilePath(path);
        const std::vector<std::string> rcpts = qn::ReadRouteRecipients(route, qn::kRemoteRcptsSection);
        ASSERT_EQ(rcpts.size(), 1u);
        EXPECT_EQ(qn::ReadRouteHost(route), rcpts[0].substr(rcpts[0].find('@') + 1));
        EXPECT_EQ(qn::ReadRoutePort(route, 0), 25);
    }
}

TEST_F(ForwardTest, ServerPortAndLocalRouteRecipient) {
    EXPECT_EQ(msg_->ForwardTo(local_, "bob@quillon.test", "bob@quillon.test", "", "relay.example.net", "", "2525", false), 1);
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
    EXPECT_EQ(msg_->ForwardTo(local_, "sales, Quillon@quillon.test, team@quillon.test", "bob@quillon.test", "", "", "", "25",
                              false),
              2);
    const std::vector<std::string> local = QueueFiles(setup_->GetLocalQ());
    ASSERT_EQ(local.size(), 1u);
    EXPECT_NE(Slurp(local[0]).find("X-Quillon-Deliver-To: ann@quillon.test\r\n"), std::string::npos);
    EXPECT_TRUE(QueueFiles(setup_->GetLocalQ(), ".rte").empty());
    EXPECT_EQ(spooled_, (std::vector<std::string>{"team@quillon.test|Postmaster|plans|" + source_}));
}

TEST_F(ForwardTest, UnwritableCopyIsLoggedAndNothingIsLeftBehind) {
    setup_->SetRemoteQ(appDir_ + "blocked/REMOTEQ/");
    std::ofstream(appDir_ + "blocked") << "a file where a directory should be";
    EXPECT_EQ(msg_->ForwardTo(local_, "dana@example.org", "bob@quillon.test", "", "", "", "", false), 0);
    bool logged = false;
    for (const auto& [text, toFile] : log_)
        logged = logged || (text.find("dana@example.org") != std::string::npos && toFile);
    EXPECT_TRUE(logged);

    fs::remove(source_);
    EXPECT_EQ(msg_->ForwardTo(local_, "carl@quillon.test", "bob@quillon.test", "", "", "", "", false), 0);
    EXPECT_TRUE(QueueFiles(setup_->GetLocalQ()).empty());
}
