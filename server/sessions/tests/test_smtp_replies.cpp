/*
 * Checks how an SMTP line is built from a numeric id, a reply code and a list of arguments. The
 * tests write a small INI file, ask FormatSmtpReply for a line and compare the result, CRLF
 * included. They cover the two sources of text, the stored one and the [Custom-SMTP] section that
 * may replace it, then the filling of placeholders and the cutting of long lines. Each call is
 * handed the INI path or a Setup again, so a test can change the file between two calls.
 */
#include "server/sessions/smtp_replies.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/setup.h"

namespace {

namespace fs = std::filesystem;
using qn::FormatSmtpReply;

// A QUILLON.INI in a scratch directory of its own.
class CustomSmtp : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the directory's name over the six X's, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/qn-replies-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ini_ = dir_ + "/QUILLON.INI";
    }
    void TearDown() override { fs::remove_all(dir_); }
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the next call reads it. Opening it also empties the file: a second call replaces the
    // former INI.
    void WriteIni(const std::string& body) { std::ofstream(ini_, std::ios::binary) << body; }

    std::string dir_, ini_;
};

struct StoredCase {
    int id;
    // With 0 the line has no code in front: id 7031 gives just DATA and its CRLF.
    int code;
    // The list only refers to its values. They live as long as the cases array, because that array
    // is brace-initialised in place.
    std::initializer_list<qn::ReplyArg> args;
    const char* line;
};

TEST_F(CustomSmtp, WithoutSectionEveryLineIsTheStoredOne) {
    WriteIni("[Domain]\r\nDomainName=example.com\r\n");
    const StoredCase cases[] = {
        {7000, 220, {"mail.example.com", 3LL, "Quillon 1.0"}, "220 mail.example.com ESMTP service ready [3] using Quillon 1.0\r\n"},
        {7003, 250, {"example.com", "client.test"}, "250-example.com Hello client.test, ESMTP hello!\r\n"},
        {7004, 250, {""}, "250 <>, Sender ok\r\n"},
        {7050, 253, {12LL, "gw.test"}, "253 <12> pending messages for node <gw.test> started\r\n"},
        {7054, 250, {}, "250 SIZE\r\n"},
        {7059, 0, {"a@b.test", 4096LL}, "MAIL From:<a@b.test> SIZE=4096\r\n"},
        {7038, 0, {1234LL}, "SMTP session successful, 1234 bytes transferred.\r\n"},
        {552, 552, {}, "552 Message size exceeds fixed maximum message size\r\n"},
        {7031, 0, {}, "DATA\r\n"},
    };
    for (const StoredCase& c : cases) EXPECT_EQ(FormatSmtpReply(ini_, c.id, c.code, c.args), c.line) << c.id;
}

TEST_F(CustomSmtp, CustomTextReplacesAllButTheCapabilityLines) {
    // The quotes keep the leading blank that parts the code from the text, so 7011 comes out as
    // 221, a blank and Bye. The entries for 7054 and 7035 are there to be ignored.
    WriteIni("[Custom-SMTP]\r\n"
             "7011=\" Bye\"\r\n"
             "7054=\" SIZE 1000\"\r\n"
             "7035=\"-NOPE\"\r\n"
             "7028=HI %s\r\n"
             "7039=Broken after %ld bytes\r\n");
    EXPECT_EQ(FormatSmtpReply(ini_, 7011, 221), "221 Bye\r\n");
    EXPECT_EQ(FormatSmtpReply(ini_, 7054, 250), "250 SIZE\r\n");
    EXPECT_EQ(FormatSmtpReply(ini_, 7035, 250), "250-VRFY\r\n");
    EXPECT_EQ(FormatSmtpReply(ini_, 7028, 0, {"relay.test"}), "HI relay.test\r\n");
    EXPECT_EQ(FormatSmtpReply(ini_, 7039, 0, {77LL}), "Broken after 77 bytes\r\n");
    // Not customised: stored text.
    EXPECT_EQ(FormatSmtpReply(ini_, 7016, 250), "250 RSET?  Well, OK.\r\n");
}

TEST_F(CustomSmtp, ChangeAppliesToTheNextLine) {
    WriteIni("[Custom-SMTP]\r\n7011=\" Bye\"\r\n");
    EXPECT_EQ(FormatSmtpReply(ini_, 7011, 221), "221 Bye\r\n");
    // Rewriting the file between two calls with the same path shows that the first text is not
    // kept.
    WriteIni("[Custom-SMTP]\r\n7011=\" Farewell, friend\"\r\n");
    EXPECT_EQ(FormatSmtpReply(ini_, 7011, 221), "221 Farewell, friend\r\n");
}

struct PlaceholderCase {
    const char* name;
    int id;
    const char* custom;
    std::initializer_list<qn::ReplyArg> args;
    const char* line;
};

// Only the placeholders of the stored text, in their order and kind, are
// filled; every other '%' reaches the client as written.
TEST_F(CustomSmtp, CustomPlaceholdersAreLimitedToTheStoredOnes) {
    // Id 7050 stores a number first and a string second. In its custom text the first conversion
    // is %s, out of turn, so it stays as written; the %d after it takes the 5, and gw.test is left
    // unused.
    const PlaceholderCase cases[] = {
        {"extra and foreign conversions stay literal", 7004, "\" <%s> %s %n %x %d 100%\"", {"a@b.test"},
         "250 <a@b.test> %s %n %x %d 100%\r\n"},
        {"percent-percent is not collapsed", 7004, "\" 50%% <%s>\"", {"a@b.test"}, "250 50%% <a@b.test>\r\n"},
        {"fewer placeholders leave arguments unused", 7008, "\" ok <%s>\"", {"x@y.test", "z@y.test"},
         "250 ok <x@y.test>\r\n"},
        {"wrong order: the out-of-turn conversion is literal", 7050, "\" node <%s> has <%d>\"", {5LL, "gw.test"},
         "250 node <%s> has <5>\r\n"},
        {"width and flags are not placeholders", 7014, "\" <%-300s> <%s>\"", {"r@x.test"},
         "250 <%-300s> <r@x.test>\r\n"},
        {"long form of a short conversion is literal", 7037, "\" busy (%ld) (%d)\"", {9LL}, "250 busy (%ld) (9)\r\n"},
        {"trailing lone percent", 7016, "\" RSET %\"", {}, "250 RSET %\r\n"},
    };
    for (const PlaceholderCase& c : cases) {
        WriteIni(std::string("[Custom-SMTP]\r\n") + std::to_string(c.id) + "=" + c.custom + "\r\n");
        EXPECT_EQ(FormatSmtpReply(ini_, c.id, 250, c.args), c.line) << c.name;
    }
}

// No INI is written here, so this also shows that an absent file gives the stored text.
TEST_F(CustomSmtp, MissingArgumentsLeaveTheirPlaceholdersEmpty) {
    EXPECT_EQ(FormatSmtpReply(ini_, 7018, 250, {"Joe"}), "250 Yeah, I know that one.  He (or she) is Joe <>.\r\n");
    EXPECT_EQ(FormatSmtpReply(ini_, 7002, 250, {"example.com", ""}), "250 example.com Hello , pleased to meet you\r\n");
}

TEST_F(CustomSmtp, LinesStayBoundedAndSingle) {
    const std::string longAddr(400, 'a');
    std::string line = FormatSmtpReply(ini_, 7008, 250, {longAddr, longAddr});
    EXPECT_LE(line.size(), qn::kReplyLineMax);
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
    // Each argument is cut to its bound before the line is.
    EXPECT_EQ(line.find(std::string(qn::kReplyArgMax + 1, 'a')), std::string::npos);

    // A custom text at its read limit with a long argument still fits.
    WriteIni("[Custom-SMTP]\r\n7008=\"" + std::string(200, 'x') + "%s %s\"\r\n");
    line = FormatSmtpReply(ini_, 7008, 250, {longAddr, longAddr});
    // Three digits of code, the text cut at its limit, and CRLF: the line end is added after the
    // cut and cannot be lost.
    EXPECT_EQ(line.size(), 3 + qn::kReplyTextMax + 2);

    // Cut in the text after both arguments: exactly the first characters of the whole.
    WriteIni("[Custom-SMTP]\r\n7008=\"%s%s" + std::string(251, 'x') + "\"\r\n");
    // Both arguments are longer than their bound, so each is cut first. What then remains of the
    // text limit goes to the x's, which is the subtraction in the expected line; it needs a text
    // limit of at least twice the argument limit.
    line = FormatSmtpReply(ini_, 7008, 250, {std::string(300, 'a'), std::string(300, 'b')});
    EXPECT_EQ(line, "250" + std::string(qn::kReplyArgMax, 'a') + std::string(qn::kReplyArgMax, 'b') +
                        std::string(qn::kReplyTextMax - 2 * qn::kReplyArgMax, 'x') + "\r\n");

    // An argument cannot start a second reply line.
    EXPECT_EQ(FormatSmtpReply(ini_, 7019, 550, {"x\r\n250 ok"}), "550 <x  250 ok>?  Never heard of 'em.\r\n");
}

TEST_F(CustomSmtp, StoreOverloadReadsItsMainIni) {
    WriteIni("[Custom-SMTP]\r\n7032=BYE\r\n");
    // Setup gets the directory only and finds the INI in it by itself.
    const qn::Setup setup(dir_, "Quillon test", qn::SetupHooks{}, qn::Setup::Start::AccessOnly);
    EXPECT_EQ(FormatSmtpReply(setup, 7032, 0), "BYE\r\n");
}

TEST_F(CustomSmtp, UnknownIdGivesTheCodeAlone) {
    EXPECT_EQ(FormatSmtpReply(ini_, 7040, 250), "250\r\n");
    // An id with no stored text gives an empty optional; the formatter turns that case into a bare
    // code and CRLF.
    EXPECT_FALSE(qn::StoredReplyText(7001).has_value());
    EXPECT_FALSE(qn::IsCustomizableReply(7036));
    EXPECT_TRUE(qn::IsCustomizableReply(7037));
}

}  // namespace
