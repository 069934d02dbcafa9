// The wire form of RETR and TOP: exact bytes, dot-stuffing, the terminator,
// the stored end mark, long files across reads, and enciphered files read
// without anything deciphered reaching the disk.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/codecs.h"
#include "server/pop3/pop_retrieval.h"

namespace qn {
namespace {

// Each test gets a directory of its own, so a count of its entries sees only what that test put
// there.
class RetrievalTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal. The slash added below lets file names be appended directly.
        char tmpl[] = "/tmp/qn-pop-retr-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = std::string(tmpl) + "/";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string Put(const std::string& name, const std::string& bytes) {
        // The stream is a temporary that is closed at the end of this statement, so the bytes are
        // on disk before a caller opens the path.
        std::ofstream(dir_ + name, std::ios::binary) << bytes;
        return dir_ + name;
    }
    static std::string Wire(const std::string& path, long top = -1) {
        auto r = PopRetrieval::Open(path, top);
        EXPECT_NE(r, nullptr);
        std::string out;
        // EXPECT_NE records the failure but lets the function run on, so a null retrieval must be
        // left here before the loop uses it.
        if (!r) return out;
        while (r->Next(out)) {}
        return out;
    }
    std::string dir_;
};

TEST_F(RetrievalTest, RetrSendsTheFileExactlyWithStuffingAndOneTerminator) {
    struct Case {
        const char* name;
        std::string file;
        std::string wire;
    };
    // The last two rows differ in what precedes the stored mark. After CR LF only the terminator
    // follows, but the body ending in a bare LF gets a CR LF first, hence "body\n\r\n.\r\n".
    const Case cases[] = {
        {"ends in CR LF: no extra blank line", "Subject: a\r\n\r\nbody\r\n", "Subject: a\r\n\r\nbody\r\n.\r\n"},
        {"no final line break", "Subject: a\r\n\r\nbody", "Subject: a\r\n\r\nbody\r\n.\r\n"},
        {"a line that is only a dot", "S: a\r\n\r\n.\r\nafter\r\n", "S: a\r\n\r\n..\r\nafter\r\n.\r\n"},
        {"a line beginning with a dot", "S: a\r\n\r\n.hidden\r\n", "S: a\r\n\r\n..hidden\r\n.\r\n"},
        {"a dot at the very start", ".x\r\n", "..x\r\n.\r\n"},
        {"a dot inside a line is left", "S: a\r\n\r\nx.y\r\n", "S: a\r\n\r\nx.y\r\n.\r\n"},
        {"a stored end mark is not sent twice", "S: a\r\n\r\nbody\r\n.", "S: a\r\n\r\nbody\r\n.\r\n"},
        {"a stored LF dot CR mark", "S: a\n\nbody\n.\r", "S: a\n\nbody\n\r\n.\r\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(Wire(Put("m.msg", c.file)), c.wire) << c.name;
}

TEST_F(RetrievalTest, StuffingHoldsAcrossReadBoundaries) {
    // Lines that begin with a dot land on both sides of the 8192- and
    // 4096-byte read edges.
    std::string file = "Subject: big\r\n\r\n";
    std::string expect = file;
    // Line lengths run from 2 to 99 bytes, so line starts drift across the read edges. At i = 0
    // and 291 the line is only a dot; in mid-file it must be stuffed, not taken for the end mark.
    for (int i = 0; file.size() < 40000; ++i) {
        std::string line = (i % 3 == 0 ? "." : "") + std::string(static_cast<std::size_t>(i % 97), 'x') + "\r\n";
        file += line;
        // The line already carries its own dot, so this one is the stuffing: i = 3 stores ".xxx"
        // and expects "..xxx".
        expect += (i % 3 == 0 ? "." : "") + line;
    }
    expect += ".\r\n";
    EXPECT_EQ(Wire(Put("big.msg", file)), expect);
}

TEST_F(RetrievalTest, TopSendsHeaderBlankLineAndTheAskedBodyLines) {
    std::string msg = "From: a@x\r\nSubject: s\r\n\r\none\r\n.two\r\nthree\r\n";
    struct Case {
        long lines;
        std::string wire;
    };
    // Zero lines still send the blank line after the header. ".two" counts as one line despite its
    // added dot, and 99 stops at the third line without padding.
    const Case cases[] = {
        {0, "From: a@x\r\nSubject: s\r\n\r\n.\r\n"},
        {2, "From: a@x\r\nSubject: s\r\n\r\none\r\n..two\r\n.\r\n"},
        {99, "From: a@x\r\nSubject: s\r\n\r\none\r\n..two\r\nthree\r\n.\r\n"},
    };
    std::string path = Put("t.msg", msg);
    for (const Case& c : cases) EXPECT_EQ(Wire(path, c.lines), c.wire) << c.lines;
    // A message that is all header gives the whole of it.
    EXPECT_EQ(Wire(Put("h.msg", "Subject: only\r\n"), 5), "Subject: only\r\n.\r\n");
}

TEST_F(RetrievalTest, EncipheredFilesAreDecipheredInMemoryOnly) {
    std::string clear = "Subject: secret\r\n\r\n.dot line\r\nbody\r\n";
    std::string path = Put("QN50000000001.MSG", EncryptMessage(clear));
    // Taken after the message was stored, so a file left behind by either read below would raise
    // the count.
    auto before = std::distance(std::filesystem::directory_iterator(dir_), {});
    EXPECT_EQ(Wire(path), "Subject: secret\r\n\r\n..dot line\r\nbody\r\n.\r\n");
    EXPECT_EQ(Wire(path, 0), "Subject: secret\r\n\r\n.\r\n");
    // No work file was left (or made) beside the message.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), before);
}

TEST_F(RetrievalTest, MissingFileCannotBeOpened) { EXPECT_EQ(PopRetrieval::Open(dir_ + "gone.msg"), nullptr); }

}  // namespace
}  // namespace qn
