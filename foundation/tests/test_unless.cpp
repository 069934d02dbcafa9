/*
 * Exercises a list of text entries that can be matched as mail addresses, header names, wildcard
 * patterns or plain substrings. Entries come from a file or are added in code, and each kind of
 * match has its own rules for wildcards and letter case. Address matching answers yes or no, while
 * the other lookups return the index of the matching entry, or -1. Loading tests read a fixed data
 * directory or a temporary one, and the saving test writes a file and loads it back.
 */
#include "foundation/unless.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const std::string kData = std::string(QN_SOURCE_DIR) + "/foundation/tests/data/runtime/";

// Goes through Add, so repeated strings are dropped here, unlike entries loaded from a file.
qn::UnlessPacket Packet(std::initializer_list<const char*> entries) {
    qn::UnlessPacket p;
    for (const char* e : entries) p.Add(e);
    return p;
}

TEST(Unless, LoadKeepsEntriesAndDuplicatesSkipsCommentsAndBlanks) {
    qn::UnlessPacket p("exceptions.dat", kData);
    // The repeated last entry survives loading, and the order of the file is kept. A missing file
    // gives an empty list, not an error.
    EXPECT_EQ(p.Entries(), (std::vector<std::string>{"*@partner.example", "bob@*", "*@*.example",
                                                     "exact@home.example", "exact@home.example"}));
    EXPECT_TRUE(qn::UnlessPacket("no-such-file.dat", kData).Entries().empty());
}

TEST(Unless, AddRemoveEditing) {
    qn::UnlessPacket p = Packet({"a", "b", "a"});
    EXPECT_EQ(p.Entries(), (std::vector<std::string>{"a", "b"}));
    p.Add("A");
    p.Remove("a");
    p.RemoveAt(-1);
    p.RemoveAt(9);
    // Add and Remove compare case-sensitively: "A" is a new entry beside "a" and stays when "a" is
    // removed. The indexes -1 and 9 are out of range and change nothing.
    EXPECT_EQ(p.Entries(), (std::vector<std::string>{"b", "A"}));
}

TEST(Unless, MatchAddress) {
    qn::UnlessPacket p("exceptions.dat", kData);
    // A side of an entry that is just "*" accepts anything; otherwise the whole side must be
    // equal, ignoring case. So "bob@*" rejects bobby, and "*@partner.example" does not cover its
    // subdomains.
    struct Case { const char* address; bool match; } cases[] = {
        {"anyone@partner.example", true},
        {"ANYONE@PARTNER.EXAMPLE", true},
        {"anyone@other.partner.example", false},
        {"bob@anywhere.org", true},
        {"BOB@anywhere.org", true},
        {"bobby@anywhere.org", false},
        {"x@sub.example", false},           // '*' inside a side is literal
        {"x@*.example", true},
        {"Exact@Home.Example", true},
        {"exact@home.example.net", false},
        {"partner.example", false},          // no '@'
    };
    for (const Case& c : cases) EXPECT_EQ(p.MatchAddress(c.address), c.match) << c.address;
    EXPECT_TRUE(Packet({"*@*"}).MatchAddress("who@where"));
    EXPECT_FALSE(Packet({"*@*"}).MatchAddress("nowhere"));
    // The mailbox is taken before the last '@', the domain after the first.
    EXPECT_TRUE(Packet({"*@c"}).MatchAddress("a@b@c"));
    EXPECT_TRUE(Packet({"a@*"}).MatchAddress("a@b@c"));
    EXPECT_FALSE(Packet({"*@b@c"}).MatchAddress("a@b@c"));
}

TEST(Unless, MatchHeaderLine) {
    qn::UnlessPacket p = Packet({"X-MAILER:", "SUBJECT"});
    // The text before the colon must equal the entry, ignoring case, whether or not the entry has
    // a colon of its own. A line without a colon, such as "Subject", does not match.
    struct Case { const char* line; int index; } cases[] = {
        {"Subject: hello", 1}, {"subject:x", 1}, {"SUBJECT:", 1}, {"Subjects: no", -1},
        {"Subject", -1}, {"x-mailer: tool", 0}, {"X-Mailer-Extra: no", -1}, {"", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(p.MatchHeaderLine(c.line), c.index) << c.line;
}

TEST(Unless, MatchPatternOfAddresses) {
    qn::UnlessPacket p = Packet({"127.0.0.1", "192.168.*", "10.0.?.5"});
    struct Case { const char* ip; int index; } cases[] = {
        {"127.0.0.1", 0}, {"192.168.1.9", 1}, {"10.192.168.1", -1}, {"10.0.7.5", 2},
        {"10.0.17.5", -1}, {"127.0.0.10", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(p.MatchPattern(c.ip), c.index) << c.ip;
}

TEST(Unless, FindEntryContainingIsCaseSensitive) {
    qn::UnlessPacket p = Packet({"list@x.org confirm 1234", "other ABCD"});
    EXPECT_EQ(p.FindEntryContaining("1234"), 0);
    EXPECT_EQ(p.FindEntryContaining("ABCD"), 1);
    EXPECT_EQ(p.FindEntryContaining("abcd"), -1);
}

TEST(Unless, SaveWritesHeaderTextsThenEntries) {
    fs::path dir = fs::path(::testing::TempDir()) / ("qn_unless_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::string path = (dir / "trexcept.dat").string();
    std::ofstream(path) << "# typed by hand\r\nOLD:\r\n";
    qn::UnlessPacket p = Packet({"X-MAILER:", "SUBJECT:"});
    ASSERT_TRUE(qn::SaveUnlessList(path, p, qn::kExceptionHeaderFirst, qn::kExceptionHeaderEnd));
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    // Searching backwards from position 0 can only match at the start, so this checks how the file
    // begins.
    EXPECT_EQ(text.rfind("# Exception Table\r\n#\r\n# Note: Lines beginning with # are comments\r\n", 0), 0u);
    EXPECT_EQ(text.find("typed by hand"), std::string::npos);
    const std::string tail = "#\r\n\r\nX-MAILER:\r\nSUBJECT:\r\n";
    // Without this guard the subtraction below would wrap around for a short text, and substr
    // would throw instead of reporting a failed check.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    // Loading the file again shows that the header texts are skipped and do not turn into entries.
    EXPECT_EQ(qn::UnlessPacket("trexcept.dat", dir.string() + "/").Entries(), p.Entries());
    fs::remove_all(dir);
}

TEST(Unless, HeaderEntryNormalising) {
    // The name is put in upper case, and a colon is added only where it is missing.
    EXPECT_EQ(qn::NormalizeHeaderEntry("x-mailer"), "X-MAILER:");
    EXPECT_EQ(qn::NormalizeHeaderEntry("Subject:"), "SUBJECT:");
}

}  // namespace

namespace {

TEST(Unless, FileNameIsLookedUpWithoutRegardToCase) {
    fs::path dir = fs::path(::testing::TempDir()) / ("qn_unless_case_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The name on disk is in upper case while the lookup uses lower case, so on a case-sensitive
    // file system a plain open would not find it.
    std::ofstream(dir / "SPAMXCPT.DAT") << "127.0.0.1\r\n";
    EXPECT_EQ(qn::UnlessPacket("spamxcpt.dat", dir.string() + "/").Entries(), std::vector<std::string>{"127.0.0.1"});
    fs::remove_all(dir);
}

}  // namespace
