// The SMTP client's reply reader: lines and their ends, multi-line replies,
// and the bounds a hostile server runs into.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/sessions/smtp_reply_reader.h"
#include "server/sessions/transcript.h"

namespace {

using Status = qn::SmtpReplyReader::Status;

// What one run of the reader gave: last[i] belongs to lines[i], and end is the status that stopped
// the run, still kNeedMore if the input was empty.
struct Taken {
    std::vector<std::string> lines;
    std::vector<bool> last;
    Status end = Status::kNeedMore;
};

// Feeds input in pieces of the given size and takes every line it can.
Taken Read(const std::string& input, std::size_t piece = 1 << 20) {
    qn::SmtpReplyReader reader;
    Taken t;
    std::string pending;
    for (std::size_t at = 0; at < input.size(); at += piece) {
        // Nothing here removes a line already taken from pending; moving past it is left to Next.
        pending += input.substr(at, piece);
        for (;;) {
            std::string line;
            bool last = false;
            t.end = reader.Next(pending, line, last);
            if (t.end != Status::kLine) break;
            t.lines.push_back(line);
            t.last.push_back(last);
        }
        // A failure ends the feeding at once. kNeedMore only means that the next piece is due.
        if (t.end != Status::kNeedMore) break;
    }
    return t;
}

TEST(SmtpReplyReader, LinesOfRepliesInAnyPieces) {
    // The third line ends in a bare LF and must still count as a line. The closing 35 has no line
    // end, so it is never handed out and the run ends in kNeedMore.
    const std::string input = "220-first\r\n220 ready\r\n250-a.test\n250-SIZE 1000\r\n250 HELP\r\n35";
    // Pieces of one byte part each CR from its LF, which must not change the result.
    for (std::size_t piece : {1u, 3u, 7u, 4096u}) {
        Taken t = Read(input, piece);
        EXPECT_EQ(t.lines, (std::vector<std::string>{"220-first", "220 ready", "250-a.test", "250-SIZE 1000", "250 HELP"}))
            << piece;
        // A hyphen after the code means that more lines follow, a blank marks the last one:
        // 220-first gives false, 220 ready gives true.
        EXPECT_EQ(t.last, (std::vector<bool>{false, true, false, false, true})) << piece;
        EXPECT_EQ(t.end, Status::kNeedMore) << piece;
    }
}

TEST(SmtpReplyReader, TextIsCutAtItsFirstCarriageReturn) {
    Taken t = Read("250 ok\rhidden\r\n");
    ASSERT_EQ(t.lines.size(), 1u);
    EXPECT_EQ(t.lines[0], "250 ok");
}

TEST(SmtpReplyReader, BoundsOfALineAndOfAReply) {
    // Four less than the limit, since the code and its separator count too: "250 " and this text
    // fill the limit exactly.
    const std::string longest(qn::kSmtpReplyTextMax - 4, 'x');
    struct Case {
        const char* what;
        std::string input;
        std::size_t lines;
        Status end;
    };
    std::string manyLines, manyBytes, lastAllowed;
    for (std::size_t i = 0; i < qn::kSmtpReplyLinesMax + 5; ++i) manyLines += "220-x\r\n";
    // One line fewer than the limit, then the closing line. Sent twice in a row, it shows that the
    // count starts again with each reply.
    for (std::size_t i = 0; i < qn::kSmtpReplyLinesMax - 1; ++i) lastAllowed += "250-x\r\n";
    lastAllowed += "250 x\r\n";
    // Each of these lines takes the text plus 6 bytes: four for 220 and its hyphen, two for CRLF.
    // The number of lines handed out is therefore the byte limit divided by that, rounded down.
    for (int i = 0; i < 40; ++i) manyBytes += "220-" + longest + "\r\n";
    const Case cases[] = {
        {"longest line", "250 " + longest + "\r\n", 1, Status::kNeedMore},
        {"longest line with a bare LF", "250 " + longest + "\n", 1, Status::kNeedMore},
        {"one more character", "250 " + longest + "y\r\n", 0, Status::kOverlongLine},
        {"endless line, no LF yet", "220 " + std::string(600, 'z'), 0, Status::kOverlongLine},
        {"endless multi-line reply", manyLines, qn::kSmtpReplyLinesMax, Status::kTooManyLines},
        {"most lines a reply may have", lastAllowed + lastAllowed, 2 * qn::kSmtpReplyLinesMax, Status::kNeedMore},
        {"long lines run past the bytes", manyBytes, qn::kSmtpReplyBytesMax / (longest.size() + 6), Status::kTooLong},
    };
    for (const Case& c : cases) {
        for (std::size_t piece : {1u, 4096u}) {
            Taken t = Read(c.input, piece);
            EXPECT_EQ(t.lines.size(), c.lines) << c.what << " in pieces of " << piece;
            EXPECT_EQ(t.end, c.end) << c.what << " in pieces of " << piece;
        }
    }
}

TEST(SmtpReplyReader, StaysFailedUntilReset) {
    qn::SmtpReplyReader reader;
    std::string pending(700, 'a'), line;
    bool last = false;
    EXPECT_EQ(reader.Next(pending, line, last), Status::kOverlongLine);
    // A good line does not clear the failure. It also has to stay in pending, because the call
    // after Reset reads this same text.
    pending = "250 ok\r\n";
    EXPECT_EQ(reader.Next(pending, line, last), Status::kOverlongLine);
    EXPECT_TRUE(reader.Failed());
    reader.Reset();
    EXPECT_EQ(reader.Next(pending, line, last), Status::kLine);
    EXPECT_TRUE(last);
    EXPECT_EQ(line, "250 ok");
}

TEST(SmtpReplyReader, CountsTheLinesOfTheReplyInProgress) {
    qn::SmtpReplyReader reader;
    std::string pending = "250-a\r\n250-b\r\n250 c\r\n", line;
    bool last = false;
    EXPECT_FALSE(reader.InReply());
    for (std::size_t n = 1; n <= 3; ++n) {
        ASSERT_EQ(reader.Next(pending, line, last), Status::kLine);
        // After the closing line the count still stands at 3 while InReply is already false, so
        // the caller can ask how long the finished reply was.
        EXPECT_EQ(reader.Lines(), n);
        EXPECT_EQ(reader.InReply(), n < 3);
    }
}

TEST(LoggablePeerText, CutsAndHidesControlCharacters) {
    // ESC and DEL each become a question mark and a tab stays. The limit counts from the start of
    // the text: with 6, "220 abcdef" is cut to "220 ab".
    struct Case { std::string text; std::size_t max; const char* shown; };
    const Case cases[] = {
        {"220 plain\ttab", 509, "220 plain\ttab"},
        {std::string("220 \x1b[2Jclear\x7f", 14), 509, "220 ?[2Jclear?"},
        {"220 abcdef", 6, "220 ab"},
        {"", 509, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(qn::LoggablePeerText(c.text, c.max), c.shown) << c.text;
}

}  // namespace
