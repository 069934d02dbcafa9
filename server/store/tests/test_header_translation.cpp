// Header translation of lines and files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/files.h"
#include "server/store/header_translation.h"

namespace {

// Builds translation tables in memory and runs them over a single line, a whole header text and a
// file on disk, then loads a table and its exceptions from their own files. Each test compares the
// exact resulting bytes, so line endings and spacing count as much as the replaced words.
qn::TranslationPacket Packet(std::vector<std::string> entries, std::vector<std::string> exceptions = {}) {
    qn::TranslationPacket p;
    p.entries = std::move(entries);
    for (auto& e : exceptions) p.exceptions.Add(e);
    return p;
}

TEST(HeaderTranslationTest, EntriesApplyInOrderWithoutCase) {
    struct Case { std::vector<std::string> entries; const char* in; const char* out; } cases[] = {
        {{"@a.local = @b.com", "@B.COM = @c.com"}, "From: x@A.LOCAL", "From: x@c.com"},
        {{"@b.com = @c.com", "@a.local = @b.com"}, "From: x@a.local", "From: x@b.com"},
        {{"lan   =   Pub Lic"}, "To: y@LAN, z@lan", "To: y@Pub Lic, z@Pub Lic"},
        {{" = x"}, "To: a", "To: a"},
    };
    // One pass over the entries: in the second case the @b.com entry has already gone by when
    // @a.local becomes @b.com, so the result stays @b.com. An entry with nothing left of its =
    // changes nothing.
    for (const auto& c : cases) {
        std::string line = c.in;
        Packet(c.entries).TranslateLine(line, 1000);
        EXPECT_EQ(line, c.out);
    }
    std::string tight = "abab";
    // Replacing the first a gives 6 characters; replacing the second would give 8, and 9 with the
    // terminator, so it stays.
    Packet({"a = xyz"}).TranslateLine(tight, 8);   // 7 characters and the terminator fit
    EXPECT_EQ(tight, "xyzbab");
}

TEST(HeaderTranslationTest, ExceptionsKeepLinesButNotTheirContinuations) {
    auto p = Packet({"inside = outside"}, {"Received"});
    // Exceptions are matched per physical line: the folded line starts with a tab, not the field
    // name, and is translated.
    EXPECT_EQ(p.TranslateText("received: from inside\r\n\tby inside\r\nTo: inside\r\n\r\n"),
              "received: from inside\r\n\tby outside\r\nTo: outside\r\n\r\n");
}

TEST(HeaderTranslationTest, FileIsReplacedAndEmptyTableLeavesItAlone) {
    auto dir = std::filesystem::temp_directory_path() / ("qn_trans_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "q.msg").string();
    std::ofstream(path, std::ios::binary) << "To: inside\r\nX: inside\n";
    auto before = std::filesystem::last_write_time(path);
    EXPECT_TRUE(Packet({}).TranslateFile(path));
    // An unchanged time shows that the file was not rewritten.
    EXPECT_EQ(std::filesystem::last_write_time(path), before);
    EXPECT_TRUE(Packet({"inside = out"}).TranslateFile(path));
    EXPECT_EQ(*plat::ReadFile(path), "To: out\r\nX: out\n");

    std::ofstream(dir / "translat.dat", std::ios::binary) << "# comment\r\n\r\nold = new\r\n";
    std::ofstream(dir / "trexcept.dat", std::ios::binary) << "Received:\r\n";
    qn::TranslationPacket loaded((dir / "translat.dat").string(), (dir / "trexcept.dat").string());
    EXPECT_EQ(loaded.entries, std::vector<std::string>{"old = new"});
    EXPECT_EQ(loaded.exceptions.MatchHeaderLine("Received: x"), 0);
    std::filesystem::remove_all(dir);
}

}  // namespace
