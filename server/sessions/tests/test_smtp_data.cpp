#include "server/sessions/smtp_data.h"

#include <gtest/gtest.h>

#include <string>

namespace qn {
namespace {

struct Read {
    std::string text;
    std::size_t used = 0;
    bool ended = false;
};

// Feeds input whole, or split into pieces of `piece` bytes.
Read Feed(std::string_view input, bool bareLf = false, bool fix = true, std::size_t piece = 0) {
    SmtpDataReader reader(bareLf, fix);
    Read r;
    if (piece == 0) piece = input.size() + 1;
    for (std::size_t at = 0; at < input.size() && !reader.Ended(); at += piece) {
        std::string_view part = input.substr(at, piece);
        std::size_t used = reader.Feed(part, r.text);
        r.used = at + used;
    }
    r.ended = reader.Ended();
    return r;
}

TEST(SmtpData, EndMarkDotsAndTrailingLines) {
    struct Case {
        const char* name;
        std::string input;
        bool bareLf;
        bool fix;
        bool ended;
        std::string text;
    } cases[] = {
        {"plain", "Subject: x\r\n\r\nbody\r\n.\r\n", false, true, true, "Subject: x\r\n\r\nbody"},
        {"empty message", ".\r\n", false, true, true, ""},
        {"no end yet", "body\r\n", false, true, false, "body"},
        {"stuffed dot", "a\r\n..\r\n...x\r\n.\r\n", false, true, true, "a\r\n.\r\n..x"},
        {"dot line with text", ".x\r\n.\r\n", false, true, true, "x"},
        {"bare LF dot LF is text in a CR LF message", "a\r\nb\n.\nMAIL FROM:<x@y>\r\nc\r\n.\r\n", false, true, true,
         "a\r\nb\n.\nMAIL FROM:<x@y>\r\nc"},
        {"bare LF client, setting on", "a\nb\n.\nQUIT\n", true, true, true, "a\nb"},
        {"bare LF ends nothing once CR LF was seen", "a\r\nb\n.\nc\r\n.\r\n", true, true, true, "a\r\nb\n.\nc"},
        {"CR LF dot LF is not an end", "a\r\n.\nb\r\n.\r\n", false, true, true, "a\r\n\nb"},
        {"lone CR kept", "a\rb\r\n.\r\n", false, true, true, "a\rb"},
        {"trailing empty lines trimmed", "body\r\n\r\n\r\n\r\n.\r\n", false, true, true, "body\r\n"},
        {"trailing empty lines kept without the fix", "body\r\n\r\n\r\n.\r\n", false, false, true, "body\r\n\r\n"},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
            Read r = Feed(c.input, c.bareLf, c.fix, piece);
            EXPECT_EQ(r.ended, c.ended) << c.name << " piece " << piece;
            EXPECT_EQ(r.text, c.text) << c.name << " piece " << piece;
        }
    }
}

TEST(SmtpData, BytesAfterTheMarkAreLeftForTheCommands) {
    std::string input = "hello\r\n.\r\nQUIT\r\n";
    Read r = Feed(input);
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(input.substr(r.used), "QUIT\r\n");
}

TEST(SmtpData, StoredBytesCountsWhatWasWritten) {
    SmtpDataReader reader(false, true);
    std::string out;
    reader.Feed("12345\r\n..6\r\n", out);
    EXPECT_EQ(reader.StoredBytes(), out.size());
    reader.Feed(".\r\n", out);
    EXPECT_EQ(out, "12345\r\n.6");
    EXPECT_EQ(reader.StoredBytes(), out.size());
}

TEST(SmtpData, LongRunOfEmptyLinesStaysBounded) {
    // Line ends held back are written out beyond the bound; the message
    // text stays whole apart from the trailing ones.
    std::string run;
    for (std::size_t i = 0; i < kSmtpDataHeldMax * 2; ++i) run += "\r\n";
    std::string input = "x" + run + "y\r\n.\r\n";
    SmtpDataReader reader(false, true);
    std::string out;
    reader.Feed(input.substr(0, input.size() - 6), out);
    EXPECT_LE(input.size() - 6 - out.size(), kSmtpDataHeldMax + 4);
    reader.Feed(input.substr(input.size() - 6), out);
    EXPECT_EQ(out, "x" + run + "y");
}

}  // namespace
}  // namespace qn
