// The shared header-field reader: name matching, unfolding, address
// extraction, cuts, continued searches and the end of the header block.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "foundation/header_field.h"

namespace {

const char* const kHeader =
    "Received: from a\r\n"
    "FROM: \"Doe, John\" (work) <john@example.com>\r\n"
    "Sender: \"john\"@example.com\r\n"
    "Subject: Lunch\r\n"
    "\ton Friday\r\n"
    "X-To <bob@example.org>\r\n"
    "X-Flag: first\r\n"
    "X-Flag: Confirm_Delivery\r\n"
    "Cc: (nobody) ann@example.org (again)\r\n"
    "\r\n"
    "To: body@example.org\r\n";

}  // namespace

TEST(ReadHeaderField, Cases) {
    struct Case {
        const char* name;
        bool extract;
        std::size_t maxLen;
        bool keepName;
        bool found;
        const char* value;
    };
    const Case cases[] = {
        {"From:", true, 256, false, true, "john@example.com"},
        {"from:", false, 256, false, true, "\"Doe, John\" (work) <john@example.com>"},
        {"Sender:", true, 256, false, true, "\"john\"@example.com"},  // a quote before '@' is kept
        {"Subject:", false, 256, false, true, "Lunch on Friday"},
        {"Subject:", false, 6, false, true, "Lunch"},
        {"Subject:", false, 20, false, true, "Lunch"},  // the fold would pass maxLen - 10
        {"Subject:", false, 256, true, true, "Subject: Lunch on Friday"},
        {"X-To ", true, 256, false, true, "bob@example.org"},
        {"X-To ", false, 256, false, true, "<bob@example.org>"},
        {"Cc:", true, 256, false, true, "ann@example.org"},
        {"To:", true, 256, false, false, ""},  // only in the body
        {"X-Missing:", false, 256, false, false, ""},
    };
    std::istringstream in(kHeader);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string v = "stale";
        EXPECT_EQ(qn::ReadHeaderField(in, c.name, v, c.extract, c.maxLen, true, c.keepName), c.found);
        EXPECT_EQ(v, c.value);
        v = "stale";
        EXPECT_EQ(qn::ReadHeaderField(std::string_view(kHeader), c.name, v, c.extract, c.maxLen, c.keepName), c.found);
        EXPECT_EQ(v, c.value) << "text in hand";
    }
}

TEST(ReadHeaderField, ContinuesWithoutRewind) {
    std::istringstream in(kHeader);
    std::string v;
    ASSERT_TRUE(qn::ReadHeaderField(in, "X-Flag:", v, false, 256));
    EXPECT_EQ(v, "first");
    ASSERT_TRUE(qn::ReadHeaderField(in, "X-Flag:", v, false, 256, false));
    EXPECT_EQ(v, "Confirm_Delivery");
    EXPECT_FALSE(qn::ReadHeaderField(in, "X-Flag:", v, false, 256, false));
}

TEST(ReadHeaderField, KeywordWithoutColonKeepsColonsInItsValue) {
    std::istringstream in("Subject <Re: lunch>\nfrom <ann>\n\nbody\n");
    std::string v;
    ASSERT_TRUE(qn::ReadHeaderField(in, "Subject ", v, false, 256));
    EXPECT_EQ(v, "<Re: lunch>");
    ASSERT_TRUE(qn::ReadHeaderField(in, "from ", v, true, 256));
    EXPECT_EQ(v, "ann");
}

TEST(ReadHeaderField, BlankLineEndsTheHeader) {
    std::istringstream in("A: 1\r\n \t \r\nB: 2\r\n");
    std::string v;
    EXPECT_TRUE(qn::ReadHeaderField(in, "A:", v, false, 256));
    EXPECT_EQ(v, "1");
    EXPECT_FALSE(qn::ReadHeaderField(in, "B:", v, false, 256));
}

TEST(FindBodyOffset, AfterTheEmptyLineOrAtTheEnd) {
    std::istringstream withBody("A: 1\r\nB: 2\r\n\r\nbody\r\n");
    EXPECT_EQ(qn::FindBodyOffset(withBody), 14);
    std::istringstream headerOnly("A: 1\nB: 2\n");
    EXPECT_EQ(qn::FindBodyOffset(headerOnly), 10);
}

// The readers take a text read once exactly as they take the file it came
// from: the same fields, continued searches and body offset; the reader of
// text in hand finds what a search from the top finds.
TEST(TextStream, ReadsAndSeeksAsTheFileDoes) {
    const std::string texts[] = {
        kHeader,
        "A: 1\r\nB: 2",                          // no line end at all
        "A: 1\r\n\tfolded\r\n \t \r\nB: 2\r\n",  // an all-blank line after a fold
        "\r\nbody only\r\n",
        "",
        "A: 1\n \tfolded\n\tagain\nB: 2\n",        // folds with bare line ends
        "A: 1\r\n\t",                             // a fold that is only blanks, at the end
        "A: " + std::string(6000, 'x') + "\r\n\tfolded\r\nB: 2\r\n",   // a line past the limit, folded
        "Subj\r\n\tect: x\r\nReceived: from a\r\n\tby b\r\nSubject: y\r\n",   // shorter than a name, folded
        "X-To\r\n\t<ann@example.org>\r\nx-to <bob@example.org>\r\n",   // a keyword met only through its fold
    };
    const char* const names[] = {"From:", "Subject:", "X-Flag:", "A:", "B:", "To:", "X-To ", ""};
    const std::string path = ::testing::TempDir() + "qn_text_stream_" + std::to_string(::getpid()) + ".msg";
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 30));
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        std::ifstream file(path, std::ios::binary);
        qn::TextStream memory(text);
        const qn::HeaderIndex index(text);
        EXPECT_EQ(qn::FindBodyOffset(memory), qn::FindBodyOffset(file));
        for (const char* name : names) {
            std::string fromFile, fromMemory;
            const bool inFile = qn::ReadHeaderField(file, name, fromFile, false, 256);
            EXPECT_EQ(qn::ReadHeaderField(memory, name, fromMemory, false, 256), inFile) << name;
            EXPECT_EQ(fromMemory, fromFile) << name;
            for (const std::size_t maxLen : {std::size_t{256}, std::size_t{8000}}) {
                std::string fromText = "stale", again;
                qn::ReadHeaderField(file, name, again, false, maxLen, true, true);
                EXPECT_EQ(qn::ReadHeaderField(std::string_view(text), name, fromText, false, maxLen, true),
                          !again.empty()) << name;
                EXPECT_EQ(fromText, again) << name << " " << maxLen;
                // Split once for many fields, the block answers the same.
                std::string fromIndex = "stale", value, indexValue = "stale";
                EXPECT_EQ(index.Read(name, fromIndex, false, maxLen, true), !again.empty()) << name;
                EXPECT_EQ(fromIndex, again) << name << " " << maxLen << " (split once)";
                const bool found = qn::ReadHeaderField(file, name, value, true, maxLen);
                EXPECT_EQ(index.Read(name, indexValue, true, maxLen), found) << name;
                EXPECT_EQ(indexValue, value) << name << " " << maxLen << " (split once, address)";
            }
            // A second search goes on from where the first stopped.
            EXPECT_EQ(qn::ReadHeaderField(memory, name, fromMemory, false, 256, false),
                      qn::ReadHeaderField(file, name, fromFile, false, 256, false)) << name;
        }
    }
    std::remove(path.c_str());
}

TEST(ReadHeaderBlock, ThroughTheFirstEmptyLine) {
    const std::string longLine = "X-Long: " + std::string(20000, 'x') + "\r\n";   // past one read
    const std::string longBody = "A: 1\r\n\r\n" + longLine;                      // the block in the first read
    // whole: the file itself when the reads that found the block took all of it.
    struct Case {
        std::string file;
        std::size_t limit;
        std::optional<std::string> block;
        bool whole;
    } cases[] = {
        {"A: 1\r\nB: 2\r\n\r\nbody\r\n\r\nmore\r\n", 1000, "A: 1\r\nB: 2\r\n\r\n", true},
        {"A: 1\n\nbody", 1000, "A: 1\n\n", true},
        {"\r\nbody", 1000, "\r\n", true},
        // An all-blank line is not an empty one: the block goes on to the empty line.
        {"A: 1\r\n \t\r\nB: 2\r\n\r\nbody", 1000, "A: 1\r\n \t\r\nB: 2\r\n\r\n", true},
        {"A: 1\r\nB: 2", 1000, "A: 1\r\nB: 2", true},
        {longLine + "\r\nbody", 100000, longLine + "\r\n", true},
        {longBody, 1000, "A: 1\r\n\r\n", false},
        {longLine + longLine + "\r\n", 1000, std::nullopt, false},
    };
    const std::string path = ::testing::TempDir() + "qn_header_block_" + std::to_string(::getpid()) + ".msg";
    for (const Case& c : cases) {
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << c.file;
        }
        std::optional<std::string> whole = "stale";
        EXPECT_EQ(qn::ReadHeaderBlock(path, c.limit, &whole), c.block) << c.file.substr(0, 40);
        EXPECT_EQ(whole, c.whole ? std::optional<std::string>(c.file) : std::nullopt) << c.file.substr(0, 40);
        // A short file's text in hand gives the block its reader would.
        if (c.file.size() <= qn::kHeaderReadChunk) {
            EXPECT_EQ(qn::HeaderBlockOf(c.file), c.block) << c.file.substr(0, 40);
        }
    }
    std::remove(path.c_str());
    EXPECT_EQ(qn::ReadHeaderBlock(path, 1000), std::nullopt);
}
