// The queued message model: which header wins for each envelope value, the
// hop limit, cuts, strict sender checks, where receipts go and the route-file
// readers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/dates.h"
#include "foundation/header_field.h"
#include "foundation/rfc822.h"
#include "foundation/route_file.h"
#include "foundation/setup.h"

namespace fs = std::filesystem;

namespace {

// Gives each test an application directory of its own, a Setup working on it, and a log that
// records lines in memory. Messages parsed through ctx_ use both.
class Rfc822Test : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so it needs a writable string rather than a literal.
        std::string tmpl = (fs::temp_directory_path() / "qn-rfc822-XXXXXX").string();
        appDir_ = std::string(::mkdtemp(tmpl.data())) + "/";
        setup_ = std::make_unique<qn::Setup>(appDir_, "Quillon v3.0.1", qn::SetupHooks{}, qn::Setup::Start::AccessOnly);
        setup_->SetDomainName("quillon.test");
        ctx_.setup = setup_.get();
        ctx_.log = &noted_;
    }
    void TearDown() override {
        // The Setup goes first, while the directory it was opened on still exists.
        setup_.reset();
        fs::remove_all(appDir_);
    }
    // With the default name a second call overwrites the first message, so a test that needs two
    // files at once must pass a name. Binary mode keeps the line ends exactly as given.
    std::string Write(const std::string& text, const std::string& name = "qn50000000007.msg") {
        const std::string path = appDir_ + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // Matches the whole line and also its flag, so a line sent to the wrong place does not count.
    bool Logged(const std::string& text, bool toFile) const {
        for (const auto& [t, f] : log_)
            if (t == text && f == toFile) return true;
        return false;
    }

    std::string appDir_;
    std::unique_ptr<qn::Setup> setup_;
    struct Noted : qn::Rfc822Log {
        explicit Noted(std::vector<std::pair<std::string, bool>>& to) : log(to) {}
        // Copies the text, because a string_view need not stay valid after the call.
        void Write(std::string_view text, bool toFile) override { log.push_back({std::string(text), toFile}); }
        std::vector<std::pair<std::string, bool>>& log;
    };
    // Declared before noted_, which refers to it: members are destroyed in reverse order, so the
    // list outlives the log.
    std::vector<std::pair<std::string, bool>> log_;
    Noted noted_{log_};
    qn::Rfc822Context ctx_;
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
    // The first case has every header and shows the winners; later ones drop them to reach the
    // fallbacks. Actual-To falls back to the recipient, and the return path to the From address.
    // "X-From <...>" and "X-To <...>" count without a colon. In the case of two From addresses the
    // sender is the first, while the return path keeps the whole text.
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
        qn::Rfc822 msg(Write(std::string(c.header) + "\r\nbody\r\n"), ctx_);
        // The empty second argument gives no fallback recipient, so a case in which none of the
        // recipient headers was recognised would fail here.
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
                         "X-QNArchive-Copy: 1\r\n\r\nX-QNRedirect: 0\r\n"), ctx_);
    // Answered before any parsing, and without such a file on disk: the path comes from the
    // message's own name with its extension replaced.
    EXPECT_EQ(msg.GetRouteSlipPath(), appDir_ + "qn50000000007.RTE");
    ASSERT_TRUE(msg.ParseHeaders(false, "", 255));
    EXPECT_EQ(msg.GetFrom(), "ann@example.com");
    EXPECT_EQ(msg.GetReplyTo(), "reply@example.com");
    // "Subj:" is read as a subject too, and the later line wins. The direct lookup further down
    // returns the first "Subject:" line instead.
    EXPECT_EQ(msg.GetSubject(), "second");
    EXPECT_EQ(msg.GetMessageId(), "<abc@example.com>");
    // The folded line is joined to the one before it with a single space.
    EXPECT_EQ(msg.GetContentType(), "text/plain; charset=us-ascii");
    EXPECT_EQ(msg.GetMailingList(), "team@quillon.test");
    EXPECT_EQ(msg.GetPrecedence(), "bulk");
    // The body holds "X-QNRedirect: 0" after the blank line; reading past the headers would turn
    // this off.
    EXPECT_TRUE(msg.IsRedirected());
    EXPECT_TRUE(msg.IsArchiveCopy());
    EXPECT_EQ(msg.GetSenderMailbox(), "ann");
    EXPECT_EQ(msg.GetSenderDomain(), "example.com");
    EXPECT_EQ(msg.GetRecipientMailbox(), "bob");
    EXPECT_EQ(msg.GetRecipientDomain(), "mail.example.org");
    // Only the part between the @ and the next space is the host.
    msg.SetRecipient("bob@host.example.org trailing");
    EXPECT_EQ(msg.GetRecipientHost(), "host.example.org");
    msg.SetRecipient("nodomain");
    // Without an @ the whole recipient is returned as its domain, not an empty string.
    EXPECT_EQ(msg.GetRecipientDomain(), "nodomain");
    EXPECT_EQ(*msg.GetHeader("Subject:", false), "first");
    // A field missing from a readable file gives an empty string, while a file that cannot be
    // opened gives no value at all. Callers can tell the two apart.
    EXPECT_EQ(*msg.GetHeader("X-Unknown:", false), "");
    EXPECT_FALSE(qn::Rfc822(appDir_ + "gone.msg", ctx_).GetHeader("Subject:", false).has_value());
}

// Fields looked up in the header block ParseHeaders read answer what the file
// answers, and a new path is read from its file.
TEST_F(Rfc822Test, ParsedHeaderAnswersAsTheFile) {
    const std::string text = "From: Ann <ann@example.com>\r\nX-QNMailing-List: Team\r\n <team@quillon.test>\r\n"
                             "Subject: first\r\n\r\nX-Later: body\r\n";
    const std::string path = Write(text);
    qn::Rfc822 msg(path, ctx_);
    // The message has no recipient header, so the parse succeeds only through this fallback.
    ASSERT_TRUE(msg.ParseHeaders(false, "x@example.com", 255));
    struct Case {
        const char* name;
        bool extract;
    };
    // Covers a folded field, address extraction, a name in another case, a field found only in the
    // body, and an unknown one.
    for (const Case& c : {Case{"X-QNMailing-List:", false}, Case{"X-QNMailing-List:", true}, Case{"From:", true},
                          Case{"subject:", false}, Case{"X-Later:", false}, Case{"X-Unknown:", false}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(msg.GetParsedHeader(c.name, c.extract), msg.GetHeader(c.name, c.extract));
    }
    // The comparison above would also pass if both lookups were wrong in the same way, so the
    // unfolded value is checked once by itself.
    EXPECT_EQ(*msg.GetParsedHeader("X-QNMailing-List:", false), "Team <team@quillon.test>");
    // A short file was read whole: its text is kept for the same path only.
    ASSERT_NE(msg.GetParsedText(), nullptr);
    EXPECT_EQ(*msg.GetParsedText(), text);
    // Changing the path must drop both the kept text and the parsed header block, or the old
    // subject "first" would be returned for the new file.
    msg.SetFilePath(Write("Subject: second\r\n\r\n", "qn50000000008.msg"));
    EXPECT_EQ(msg.GetParsedText(), nullptr);
    EXPECT_EQ(*msg.GetParsedHeader("Subject:", false), "second");
    msg.SetFilePath(appDir_ + "gone.msg");
    EXPECT_FALSE(msg.GetParsedHeader("Subject:", false).has_value());
}

TEST_F(Rfc822Test, HopLimit) {
    setup_->SetMaxMessageHops("20");
    // The body line starts with "Received:" as well. If it were counted, the message with 20 hops
    // would reach 21 and be refused.
    auto withHops = [&](int n) {
        std::string text;
        for (int i = 0; i < n; ++i) text += "Received: from hop" + std::to_string(i) + "\r\n";
        return Write(text + "To: bob@quillon.test\r\n\r\nReceived: in the body\r\n");
    };
    log_.clear();
    // The limit itself is still allowed: 20 hops pass and 21 fail.
    EXPECT_TRUE(qn::Rfc822(withHops(20), ctx_).ParseHeaders(true, "", 255));
    EXPECT_FALSE(Logged("[RFC822] Too many RECEIVED headers!", true));
    EXPECT_FALSE(qn::Rfc822(withHops(21), ctx_).ParseHeaders(true, "", 255));
    EXPECT_TRUE(Logged("[RFC822] Too many RECEIVED headers!", true));
    EXPECT_TRUE(Logged("[RFC822] This message has been processed 21 times.  The current maximum", true));
    EXPECT_TRUE(Logged("[RFC822] hop count is set to 20.  Sending this message again would exceed", true));
    EXPECT_TRUE(Logged("[RFC822] the maximum value you have configured.", true));

    std::ifstream in(withHops(3), std::ios::binary);
    EXPECT_EQ(qn::CountReceived(in), 3);
    // The stream is back at its start after counting, so the caller can read the message from the
    // top.
    EXPECT_EQ(in.tellg(), 0);

    // The text in hand is counted as the stream is.
    struct Case { std::string_view text; int want; };
    // Names match in any case and both line ends work. A line starting with a space continues the
    // field before it, and a blank line ends the count even when it comes first. The colon must
    // directly follow the name, so "Received :" does not count.
    const Case cases[] = {
        {"Received: a\r\nreceived: b\r\n RECEIVED: folded\r\nTo: x\r\n\r\nReceived: body\r\n", 2},
        {"Received: a\nReceived: b\n\nReceived: c\n", 2},
        {"X: 1\r\nReceived: last, no line end", 1},
        {"\r\nReceived: after the end\r\n", 0},
        {"", 0},
        {"Received:", 1},
        {"Received\r\nReceived :\r\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        qn::TextStream stream(c.text);
        EXPECT_EQ(qn::CountReceived(stream), c.want);
        EXPECT_EQ(qn::CountReceived(c.text), c.want);
    }
}

TEST_F(Rfc822Test, ParsingLogAndCensoredSubject) {
    // With this off, parsing lines are still passed to the log, but flagged as not meant for the
    // file, hence the false in the checks below.
    setup_->SetYesNo("Logs", "IncludeParsing", false);
    const std::string path = Write("From: ann@example.com\r\nTo: Quillon@quillon.test\r\nSubject: password123\r\n\r\n");
    ASSERT_TRUE(qn::Rfc822(path, ctx_).ParseHeaders(true, "", 255));
    EXPECT_TRUE(Logged("[RFC822] Parsing Message <" + path + ">", false));
    EXPECT_TRUE(Logged("[RFC822] From: ann@example.com", false));
    EXPECT_TRUE(Logged("[RFC822] To: Quillon@quillon.test", false));
    EXPECT_TRUE(Logged("[RFC822] Subject: <censored>", false));
    // Searches every line, since the subject must not appear through some other one either.
    for (const auto& [text, toFile] : log_) EXPECT_EQ(text.find("password123"), std::string::npos);

    log_.clear();
    // The fallback lets the parse succeed, but the log still says that the message itself has no
    // "To:" field.
    ASSERT_TRUE(qn::Rfc822(Write("Subject: hi\r\n\r\n"), ctx_).ParseHeaders(true, "fallback@quillon.test", 255));
    EXPECT_TRUE(Logged("[RFC822] From: (sender not specified)", false));
    EXPECT_TRUE(Logged("[RFC822] Message file doesn't contain a \"To:\" field.", false));
    EXPECT_TRUE(Logged("[RFC822] Subject: hi", false));
}

TEST_F(Rfc822Test, FailuresAndCuts) {
    // No recipient in the headers and no fallback: the parse fails.
    EXPECT_FALSE(qn::Rfc822(Write("From: a@example.com\r\n\r\n"), ctx_).ParseHeaders(false, "", 255));
    qn::Rfc822 fallback(Write("From: a@example.com\r\n\r\n"), ctx_);
    ASSERT_TRUE(fallback.ParseHeaders(false, "collected", 255));
    // A fallback without a domain is completed like one read from a header.
    EXPECT_EQ(fallback.GetRecipient(), "collected@quillon.test");
    EXPECT_FALSE(qn::Rfc822(appDir_ + "missing.msg", ctx_).ParseHeaders(false, "", 255));

    qn::Rfc822 cut(Write("To: b@example.com\r\nSubject: " + std::string(25, 's') + "\r\nMessage-Id: " +
                         std::string(20, 'm') + "\r\n\r\n"), ctx_);
    // A limit of 20 leaves 19 characters of the 25 in the subject, while the 20 of the message id
    // come through whole.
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
    // Both sides of the @ must be present. The bracketed "[trash]" is accepted although it has no
    // @ at all.
    const Case cases[] = {{"ann@example.com", true}, {"ann", false}, {"ann@", false}, {"@example.com", false},
                          {"[trash]", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        EXPECT_EQ(qn::Rfc822(Write(std::string("From: ") + c.from + "\r\nTo: b@example.com\r\n\r\n"), ctx_)
                      .ParseHeaders(false, "", 255),
                  c.ok);
    }
}

// A parse off the loop reads the settings read beforehand and keeps its log
// lines: its answer, its fields and its lines, once written, are those of a
// parse that reads the settings and writes the log itself.
TEST_F(Rfc822Test, SettingsReadBeforehandAndLinesKeptParseAsTheLoopDoes) {
    // set changes the settings for one case, after the common values have been put in place.
    struct Case {
        const char* name;
        std::function<void(qn::Setup&)> set;
        std::string text;
    };
    const Case cases[] = {
        {"plain", [](qn::Setup&) {}, "From: ann@example.com\r\nTo: bob@quillon.test\r\nSubject: hi\r\n\r\n"},
        {"hops over the limit", [](qn::Setup& s) { s.SetMaxMessageHops("2"); },
         "Received: a\r\nReceived: b\r\nReceived: c\r\nTo: bob@quillon.test\r\n\r\n"},
        {"recipient in the primary domain", [](qn::Setup& s) { s.SetDomainName("primary.test"); },
         "From: ann@example.com\r\nTo: bob\r\n\r\n"},
        {"strict sender", [](qn::Setup& s) { s.SetYesNo("Advanced", "StrictFromField", true); },
         "From: ann\r\nTo: bob@quillon.test\r\n\r\n"},
        {"parsing kept out of the file", [](qn::Setup& s) { s.SetYesNo("Logs", "IncludeParsing", false); },
         "From: ann@example.com\r\nTo: bob@quillon.test\r\nMessage-Id: <1@x>\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case works on the same directory, so the four values below are set again to undo
        // what the previous case changed. Otherwise a hop limit of 2 or the strict sender check
        // could carry over.
        setup_ = std::make_unique<qn::Setup>(appDir_, "Quillon v3.0.1", qn::SetupHooks{}, qn::Setup::Start::AccessOnly);
        setup_->SetDomainName("quillon.test");
        setup_->SetMaxMessageHops("20");
        setup_->SetYesNo("Advanced", "StrictFromField", false);
        setup_->SetYesNo("Logs", "IncludeParsing", true);
        c.set(*setup_);
        // The assignment above destroyed the previous Setup, so the context must be pointed at the
        // new one before it is used.
        ctx_.setup = setup_.get();
        const std::string path = Write(c.text);

        log_.clear();
        qn::Rfc822 direct(path, ctx_);
        const bool directOk = direct.ParseHeaders(true, "", 255);
        // A copy, because the log is cleared before the second parse's lines are written to it.
        const auto directLog = log_;

        // Must come after c.set, or the second parse would work from values the first one did not
        // have.
        const qn::Rfc822Settings settings = qn::ReadRfc822Settings(*setup_);
        qn::Rfc822LogLines kept;
        // The Setup pointer is null, so this parse can get its settings only from the values read
        // beforehand.
        qn::Rfc822 apart(path, qn::Rfc822Context{nullptr, &kept, &settings});
        const bool apartOk = apart.ParseHeaders(true, "", 255);
        log_.clear();
        // Passes the kept lines to the same recorder, so the comparison covers their order, text
        // and file flag.
        kept.WriteTo(&noted_);

        // Compared with each other and not with true: three hops against a limit of 2, and the
        // sender "ann" under the strict check, are meant to fail both ways.
        EXPECT_EQ(apartOk, directOk);
        EXPECT_EQ(apart.GetRecipient(), direct.GetRecipient());
        EXPECT_EQ(apart.GetSender(), direct.GetSender());
        EXPECT_EQ(apart.GetMessageId(), direct.GetMessageId());
        EXPECT_EQ(log_, directLog);
        // Two empty logs would also be equal, so this makes sure that there was something to
        // compare.
        EXPECT_FALSE(directLog.empty());
    }
}

TEST_F(Rfc822Test, ReceiptAddress) {
    struct Case {
        const char* header;
        bool wanted;
        const char* address;
    };
    // An explicit Return-Receipt-To address is used as given, but bulk precedence, in any case,
    // suppresses the receipt. Confirm_Delivery names no address, so the receipt goes to the
    // sender; it is found even in a second X-Flag line.
    const Case cases[] = {
        {"Return-Receipt-To: <rr@example.org>\r\n", true, "rr@example.org"},
        {"Precedence: BULK\r\nReturn-Receipt-To: <rr@example.org>\r\n", false, ""},
        {"X-Flag: other\r\nX-Flag: Confirm_Delivery\r\n", true, "ann@example.com"},
        {"X-Mailer: x\r\n", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        qn::Rfc822 msg(Write(std::string("From: ann@example.com\r\nTo: b@example.org\r\n") + c.header + "\r\n"), ctx_);
        ASSERT_TRUE(msg.ParseHeaders(false, "", 255));
        std::string out;
        EXPECT_EQ(msg.GetReceiptAddress(out), c.wanted);
        EXPECT_EQ(out, c.address);
    }
}

TEST_F(Rfc822Test, RouteAndLock) {
    const std::string path = Write("To: b@example.org\r\n\r\n", "qn50000000009.msg");
    qn::Rfc822 msg(path, ctx_);
    EXPECT_FALSE(msg.HasRouteSlip());
    // Without a route slip the caller's default comes back unchanged.
    EXPECT_EQ(msg.GetRoutePort(2525), 2525);
    EXPECT_FALSE(msg.IsLocked());
    // Written after msg was constructed, so the checks below pass only if the disk is consulted at
    // each call. The lower-case extension must be found although the slip path is spelled with
    // .RTE.
    std::ofstream(appDir_ + "qn50000000009.rte") << "[RemoteHost]\r\nDeliverTo=relay.example.net\r\n"
                                                    "IgnoreRcptErrors=YES\r\n[Port]\r\nPort=587\r\n";
    std::ofstream(appDir_ + "qn50000000009.lck") << "Locked";
    EXPECT_TRUE(msg.HasRouteSlip());
    EXPECT_EQ(msg.GetRouteHost(), "relay.example.net");
    // The port in the slip, 587, wins over the default of 25.
    EXPECT_EQ(msg.GetRoutePort(25), 587);
    EXPECT_TRUE(msg.GetIgnoreRcptErrors());
    EXPECT_TRUE(msg.IsLocked());
}
