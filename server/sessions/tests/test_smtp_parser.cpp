/*
 * Checks the way from received bytes to the parts of an SMTP command. SmtpLineCutter takes whole
 * lines out of a growing buffer, ParseCommandLine splits a line into verb and argument, and
 * further functions read the address, the ESMTP parameters and the size out of that argument.
 * Others then complete, classify or rewrite the address. The cutter keeps state between calls,
 * because an overlong line may be spread over several reads; the tables check the other functions
 * one input at a time.
 */
#include "server/sessions/smtp_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qn {
namespace {

// The verb is matched on four letters in any case, and blanks before the argument are dropped. So
// XYZZY is the verb XYZZ with the argument Y, and RCP is too short to be known. SEND is handled as
// MAIL and QSND as ETRN.
TEST(SmtpParser, VerbAndArgument) {
    struct Case {
        const char* line;
        SmtpVerb verb;
        const char* argument;
    } cases[] = {
        {"HELO client.test", SmtpVerb::kHelo, "client.test"},
        {"ehlo   x", SmtpVerb::kEhlo, "x"},
        {"MAIL FROM:<a@b>", SmtpVerb::kMail, "FROM:<a@b>"},
        {"SEND FROM:<a@b>", SmtpVerb::kMail, "FROM:<a@b>"},
        {"QSND x", SmtpVerb::kEtrn, "x"},
        {"QUIT", SmtpVerb::kQuit, ""},
        {"RCP", SmtpVerb::kUnknown, ""},
        {"", SmtpVerb::kUnknown, ""},
        {"250-continued", SmtpVerb::kContinuation, ""},
        {"XYZZY", SmtpVerb::kXyzzy, "Y"},
    };
    for (const auto& c : cases) {
        SmtpCommand cmd = ParseCommandLine(c.line);
        EXPECT_EQ(cmd.verb, c.verb) << c.line;
        // For a continuation line just the verb is promised; its argument is left unchecked.
        if (c.verb != SmtpVerb::kContinuation) {
            EXPECT_EQ(cmd.argument, c.argument) << c.line;
        }
    }
}

// Brackets, a comment in round ones and anything behind the path are no part of the address.
// "FROM:<>" gives an empty address, the null sender that bounce messages use, so empty is a valid
// result here. In the nested comment the first closing bracket must not end it, and a blank inside
// quotes does not cut the local part.
TEST(SmtpParser, PathArguments) {
    struct Case {
        const char* argument;
        bool rcpt;
        const char* address;
    } cases[] = {
        {"FROM:<a@b.test>", false, "a@b.test"},
        {"FROM:<>", false, ""},
        {"FROM:<a@b.test> SIZE=100", false, "a@b.test"},
        {"FROM:<@relay.test,@r2.test:user@b.test>", false, "user@b.test"},  // source route dropped
        {"TO:<user>", true, "user"},
        {"TO:Joe joe@b.test", true, "joe@b.test"},                          // display name dropped
        {"TO:<\"Joe B\"@b.test>", true, "\"Joe B\"@b.test"},                // quoted local part kept
        {"FROM:<\"a b\"@remote.test>", false, "\"a b\"@remote.test"},         // also for the sender
        {"TO:<user@b.test> (comment)", true, "user@b.test"},
        {"TO:user@b.test (a (nested) comment)", true, "user@b.test"},
        {"TO:<<<x@y>>>", true, "x@y"},
    };
    for (const auto& c : cases) EXPECT_EQ(ParsePathArgument(c.argument, c.rcpt), c.address) << c.argument;
}

TEST(SmtpParser, EsmtpParameters) {
    struct Case {
        const char* argument;
        std::vector<std::pair<std::string, std::string>> params;
    } cases[] = {
        {"FROM:<a@b>", {}},
        {"FROM:a@b SIZE=10", {}},   // no path in brackets: no parameters
        {"FROM:<a@b> SIZE=10", {{"SIZE", "10"}}},
        {"FROM:<a@b>  BODY=8BITMIME\tSMTPUTF8 ", {{"BODY", "8BITMIME"}, {"SMTPUTF8", ""}}},
        {"FROM:<a@b> AUTH=<>", {{"AUTH", "<>"}}},
    };
    // Parameters are read from behind the closing bracket of the path, parted by any run of blanks
    // and tabs. A keyword without = has an empty value, and the brackets in AUTH=<> belong to the
    // value and are not taken for a path.
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> got;
        for (const EsmtpParameter& p : ParseEsmtpParameters(c.argument)) got.emplace_back(p.keyword, p.value);
        EXPECT_EQ(got, c.params) << c.argument;
    }
    EXPECT_TRUE(IsPostmasterAddress("postmaster"));
    // The name is compared whole and in any case, with or without a domain, so postmasters does
    // not pass.
    EXPECT_TRUE(IsPostmasterAddress("PostMaster@d.test"));
    EXPECT_FALSE(IsPostmasterAddress("postmasters@d.test"));
}

TEST(SmtpParser, RoutedCompletedAndDomain) {
    // An address counts as routed when it opens with @ or holds a second one; a single @ behind a
    // local part is the plain form.
    EXPECT_TRUE(IsRoutedAddress("@a.test"));
    EXPECT_TRUE(IsRoutedAddress("a@b@c"));
    EXPECT_FALSE(IsRoutedAddress("a@b"));
    EXPECT_FALSE(IsRoutedAddress(""));
    EXPECT_EQ(CompleteAddress("joe", "example.test"), "joe@example.test");
    EXPECT_EQ(CompleteAddress("joe@x", "example.test"), "joe@x");
    // No room for the domain: left as it is, never longer than the bound.
    std::string longName(kSmtpAddressMax - 5, 'a');
    EXPECT_EQ(CompleteAddress(longName, "example.test"), longName);
    EXPECT_EQ(DomainOf("a@b.test"), "b.test");
    EXPECT_EQ(DomainOf("nobody"), "");
}

TEST(SmtpParser, SizeParameter) {
    EXPECT_FALSE(FindSizeParameter("FROM:<a@b>").has_value());
    EXPECT_FALSE(FindSizeParameter("FROM:<a@b> size=10").has_value());  // case-sensitive
    auto s = FindSizeParameter("FROM:<a@b> SIZE=12345 BODY=8BITMIME");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->value, 12345);
    EXPECT_EQ(s->text, "12345");
    // More digits than a 64-bit integer can hold. A size that wrapped round could come out small
    // or negative and slip under a size limit.
    auto huge = FindSizeParameter("FROM:<a@b> SIZE=99999999999999999999999999");
    ASSERT_TRUE(huge);
    EXPECT_GT(huge->value, 1'000'000'000'000LL);  // saturates, never wraps negative
}

TEST(SmtpParser, GatewayRewrite) {
    auto isGateway = [](std::string_view d) { return d == "gw.test"; };
    EXPECT_EQ(RewriteGatewayAddress("joe{gw.test}@example.test", "example.test", isGateway), "joe@gw.test");
    EXPECT_EQ(RewriteGatewayAddress("joe{gw.test}@EXAMPLE.test", "example.test", isGateway), "joe@gw.test");
    EXPECT_EQ(RewriteGatewayAddress("joe{other.test}@example.test", "example.test", isGateway),
              "joe{other.test}@example.test");
    EXPECT_EQ(RewriteGatewayAddress("joe{gw.test}@elsewhere.test", "example.test", isGateway),
              "joe{gw.test}@elsewhere.test");
    // Both braces are there but in the wrong order, so there is no domain between them and nothing
    // is rewritten.
    EXPECT_EQ(RewriteGatewayAddress("joe}gw.test{@example.test", "example.test", isGateway),
              "joe}gw.test{@example.test");
}

TEST(SmtpParser, EtrnNode) {
    // The brackets and the leading @ are both optional, and the three spellings name the same
    // node.
    EXPECT_EQ(ParseEtrnNode("<@gw.test>"), "gw.test");
    EXPECT_EQ(ParseEtrnNode("gw.test"), "gw.test");
    EXPECT_EQ(ParseEtrnNode("@gw.test"), "gw.test");
}

TEST(SmtpLineCutter, LinesOverlongAndPartial) {
    SmtpLineCutter cutter;
    std::string buf = "HELO a\r\nNOOP\nQU";
    // Next removes the line and its line end from the buffer, so calling it again gives the
    // following line. The unfinished "QU" stays in the buffer until more bytes arrive.
    auto r = cutter.Next(buf);
    ASSERT_EQ(r.kind, SmtpLineCutter::Kind::kLine);
    EXPECT_EQ(r.line, "HELO a");
    EXPECT_FALSE(r.bareLf);
    r = cutter.Next(buf);
    ASSERT_EQ(r.kind, SmtpLineCutter::Kind::kLine);
    EXPECT_EQ(r.line, "NOOP");
    // bareLf tells that the line ended in LF without a CR; the line itself is given without its
    // line end in both cases.
    EXPECT_TRUE(r.bareLf);
    EXPECT_EQ(cutter.Next(buf).kind, SmtpLineCutter::Kind::kNone);
    EXPECT_EQ(buf, "QU");

    // A line at the bound passes; one more character is refused once, and
    // the rest of it is skipped across reads up to its line feed.
    std::string atBound(kSmtpLineMax, 'x');
    // The bound counts the characters of the line without its CR LF, so kSmtpLineMax of them plus
    // the line end still pass.
    buf = atBound + "\r\n";
    EXPECT_EQ(cutter.Next(buf).kind, SmtpLineCutter::Kind::kLine);
    // The line end is already in the buffer, so this line is finished with at once and the next
    // overlong one is reported anew.
    buf = std::string(kSmtpLineMax + 1, 'y') + "\r\n";
    EXPECT_EQ(cutter.Next(buf).kind, SmtpLineCutter::Kind::kOverlong);

    buf = std::string(kSmtpLineMax + 100, 'z');  // no line end yet
    EXPECT_EQ(cutter.Next(buf).kind, SmtpLineCutter::Kind::kOverlong);
    // The buffer is emptied although the line goes on, so a client that never sends a line feed
    // cannot make it grow.
    EXPECT_TRUE(buf.empty());
    buf = std::string(5000, 'z');
    // These 5000 bytes belong to the line already refused. They are swallowed with kNone, since a
    // second kOverlong would answer one line twice.
    EXPECT_EQ(cutter.Next(buf).kind, SmtpLineCutter::Kind::kNone);
    EXPECT_TRUE(buf.empty());
    buf = "zzz\r\nNOOP\r\n";
    // "zzz" is the tail of the refused line. Its line feed ends the skipping, and the same call
    // goes on to return NOOP.
    r = cutter.Next(buf);
    ASSERT_EQ(r.kind, SmtpLineCutter::Kind::kLine);
    EXPECT_EQ(r.line, "NOOP");
}

}  // namespace
}  // namespace qn
