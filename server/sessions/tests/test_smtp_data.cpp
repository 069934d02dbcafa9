/*
 * Checks how the body of an SMTP message is read after DATA: stuffed dots are taken out, the line
 * with a single dot ends the text, and other bytes come through unchanged. The helper Feed drives
 * an SmtpDataReader over the input and gathers the text, the bytes used and the bytes stored. The
 * table runs each input whole and again in small pieces, so the reader has to carry its place in a
 * line from one call to the next. Bytes behind the end mark stay with the caller.
 */
#include "server/sessions/smtp_data.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace qn {
namespace {

struct Read {
    std::string text;
    // Offset in the input just behind the last byte the reader took, not the length of the text,
    // which is shorter where dots were removed.
    std::size_t used = 0;
    bool ended = false;
    std::uint64_t stored = 0;
};

// Feeds input whole, or split into pieces of `piece` bytes.
Read Feed(std::string_view input, bool bareLf = false, std::size_t piece = 0) {
    SmtpDataReader reader(bareLf);
    Read r;
    // One more than the size lets a single step cover the whole input, and the step can never be
    // 0.
    if (piece == 0) piece = input.size() + 1;
    for (std::size_t at = 0; at < input.size() && !reader.Ended(); at += piece) {
        std::string_view part = input.substr(at, piece);
        // The reader stops inside a piece when it meets the end mark, so the count may be less
        // than the piece. For "hello\r\n.\r\nQUIT\r\n" in pieces of 7, the second piece starts at
        // 7 and uses 3 bytes, which makes 10.
        std::size_t used = reader.Feed(part, r.text);
        r.used = at + used;
    }
    r.ended = reader.Ended();
    r.stored = reader.StoredBytes();
    return r;
}

// A dot opening a line is dropped whenever the line is not the end mark, even before a bare LF or
// CR: "a\r\n.\nb" gives "a\r\n\nb". The mark needs the full CR LF on both sides unless the bare-LF
// reading applies, so "\n.\n" within a CR LF message is kept as text, dot included.
TEST(SmtpData, EndMarkDotsAndEveryOtherByte) {
    struct Case {
        const char* name;
        std::string input;
        // Lets lines ended by LF alone carry the end mark, but just until the first CR LF is seen.
        // "a\nb\n.\nQUIT\n" ends at its dot, while "a\r\nb\n.\nc" runs on.
        bool bareLf;
        bool ended;
        std::string text;
    } cases[] = {
        {"plain", "Subject: x\r\n\r\nbody\r\n.\r\n", false, true, "Subject: x\r\n\r\nbody\r\n"},
        {"empty message", ".\r\n", false, true, ""},
        {"no end yet", "body\r\n", false, false, "body\r\n"},
        {"stuffed dot", "a\r\n..\r\n...x\r\n.\r\n", false, true, "a\r\n.\r\n..x\r\n"},
        {"dot line with text", ".x\r\n.\r\n", false, true, "x\r\n"},
        {"bare LF dot LF is text in a CR LF message", "a\r\nb\n.\nMAIL FROM:<x@y>\r\nc\r\n.\r\n", false, true,
         "a\r\nb\n.\nMAIL FROM:<x@y>\r\nc\r\n"},
        {"bare LF client, setting on", "a\nb\n.\nQUIT\n", true, true, "a\nb\n"},
        {"bare LF ends nothing once CR LF was seen", "a\r\nb\n.\nc\r\n.\r\n", true, true, "a\r\nb\n.\nc\r\n"},
        {"CR LF dot LF is not an end", "a\r\n.\nb\r\n.\r\n", false, true, "a\r\n\nb\r\n"},
        {"lone CR kept", "a\rb\r\n.\r\n", false, true, "a\rb\r\n"},
        {"CRs before a line end", "a\r\r\nb\r\r\r\n.\r\n", false, true, "a\r\r\nb\r\r\r\n"},
        {"CR opening a line", "\r.\r\n\rx\r\n.\r\n", false, true, "\r.\r\n\rx\r\n"},
        {"dot then CR is no end", ".\r.\r\n.\r\n", false, true, "\r.\r\n"},
        {"bare LF mid-line in a CR LF message", "a\r\nb\nc\r\n.\r\n", false, true, "a\r\nb\nc\r\n"},
        {"long line", std::string(5000, 'z') + "\r\n.\r\n", false, true, std::string(5000, 'z') + "\r\n"},
        {"trailing empty lines kept", "last line\r\n\r\n\r\n.\r\n", false, true, "last line\r\n\r\n\r\n"},
        {"only empty lines", "\r\n\r\n.\r\n", false, true, "\r\n\r\n"},
        // Runs of lines that begin with text, then a line that does not.
        {"text lines then a stuffed one", "a\r\nb\r\nc\r\n..d\r\ne\r\n.\r\n", false, true,
         "a\r\nb\r\nc\r\n.d\r\ne\r\n"},
        {"text lines then an empty one", "a\r\nb\r\n\r\nc\r\n.\r\n", false, true, "a\r\nb\r\n\r\nc\r\n"},
        {"bare LF lines, setting on", "a\nb\nc\n..d\n.\n", true, true, "a\nb\nc\n.d\n"},
        {"CR LF among bare LF lines ends the bare-LF reading", "a\nb\r\nc\n.\nd\r\n.\r\n", true, true,
         "a\nb\r\nc\n.\nd\r\n"},
        {"bare LF mark after text lines, no CR LF yet", "a\nb\nc\n.\nQUIT\n", true, true, "a\nb\nc\n"},
        {"bare LF text run in a CR LF message", "a\r\nb\nc\nd\n.\ne\r\n.\r\n", false, true,
         "a\r\nb\nc\nd\n.\ne\r\n"},
    };
    for (const auto& c : cases) {
        const Read whole = Feed(c.input, c.bareLf);
        // Pieces of 1 put each CR, LF and dot into a call of its own, and 2, 3 and 7 move the cuts
        // to other places. A size of 0 means whole.
        for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}}) {
            Read r = Feed(c.input, c.bareLf, piece);
            EXPECT_EQ(r.ended, c.ended) << c.name << " piece " << piece;
            EXPECT_EQ(r.text, c.text) << c.name << " piece " << piece;
            // However the text arrives, the same bytes are used and counted.
            EXPECT_EQ(r.used, whole.used) << c.name << " piece " << piece;
            EXPECT_EQ(r.stored, whole.stored) << c.name << " piece " << piece;
        }
    }
}

TEST(SmtpData, BytesAfterTheMarkAreLeftForTheCommands) {
    std::string input = "hello\r\n.\r\nQUIT\r\n";
    Read r = Feed(input);
    ASSERT_TRUE(r.ended);
    // The mark ends at byte 10, and what follows has to be handed to the command reader untouched,
    // or a command sent along with the message would be lost.
    EXPECT_EQ(input.substr(r.used), "QUIT\r\n");
}

TEST(SmtpData, StoredBytesLeavesOutTheLastLineEnd) {
    SmtpDataReader reader(false);
    std::string out;
    reader.Feed("12345\r\n..6\r\n", out);
    // Before the mark it is not known which line is the last, so its line end still counts: 7
    // bytes for the first line and 4 for ".6" make 11.
    EXPECT_EQ(reader.StoredBytes(), out.size());
    reader.Feed(".\r\n", out);
    EXPECT_EQ(out, "12345\r\n.6\r\n");
    // Now the closing CR LF is known to be the last one and the count falls from 11 to 9. The text
    // itself keeps these two bytes.
    EXPECT_EQ(reader.StoredBytes(), out.size() - 2);
}

}  // namespace
}  // namespace qn
