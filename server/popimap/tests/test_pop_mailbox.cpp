// The UIDL form and the order and choice of message files in the table.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "server/popimap/pop_mailbox.h"

namespace qn {
namespace {

// The stamp at the end is the time and the date written in plain decimal one after the other, with
// no separator or padding: 1 and 2 give "12", and 0 and 0 give "00". Blanks and the dot of the
// name both turn into colons.
TEST(PopMailbox, UidlForm) {
    struct Case {
        const char* name;
        long long size;
        std::uint16_t time, date;
        const char* uidl;
    };
    const Case cases[] = {
        {"QN50000000001.MSG", 1234, 41000, 22000, "QN50000000001:MSG:1234:4100022000"},
        {"RN50000000002.MSG", 7, 1, 2, "QN50000000002:MSG:7:12"},   // 'R' writers keep the "QN" form
        {"MY MAIL.TXT", 10, 0, 0, "MY:MAIL:TXT:10:00"},
    };
    for (const Case& c : cases) EXPECT_EQ(MakeUidl(c.name, c.size, c.time, c.date), c.uidl) << c.name;
}

TEST(PopMailbox, DosTimeAndDatePackTheLocalTime) {
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 15;
    tm.tm_hour = 13;
    tm.tm_min = 45;
    tm.tm_sec = 31;
    // With -1, mktime itself decides whether daylight saving applies, so the wall time stays
    // 13:45:31 in whatever zone the test runs.
    tm.tm_isdst = -1;
    std::time_t when = std::mktime(&tm);
    // Seconds are kept in steps of two, so 31 is stored as 15.
    EXPECT_EQ(DosTime(when), (13 << 11) | (45 << 5) | 15);
    // Years count from 1980, so 2024 gives 44, and months from 1, so tm_mon 2 becomes 3.
    EXPECT_EQ(DosDate(when), (44 << 9) | (3 << 5) | 15);
}

TEST(PopMailbox, ListingSortsByNameWhateverTheCaseAndSkipsNonMessages) {
    char tmpl[] = "/tmp/qn-pop-box-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = std::string(tmpl) + "/";
    auto put = [&](const char* name, const char* text) { std::ofstream(dir + name, std::ios::binary) << text; };
    put("qn50000000002.msg", "b\r\n");
    put("QN50000000001.MSG", "a\r\n");
    put("qn50000000003.msg", "c\r\n");
    put("QN50000000003.LCK", "");
    put("HIWATER.MRK", "[Highest]\r\n");
    put("poplock.lck", "Locked");
    std::filesystem::create_directories(dir + "FILES");
    auto list = ListMaildrop(dir);
    ASSERT_TRUE(list);
    // Three .msg files were written, but the third has a .LCK of the same name beside it and is
    // left out, although the two names differ in case.
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].path, dir + "QN50000000001.MSG");
    EXPECT_EQ((*list)[1].path, dir + "qn50000000002.msg");
    // The path keeps the case found on disk while the UIDL is in capitals. Only the front is
    // compared, since the rest depends on when the file was written; 3 is the length of "b\r\n".
    EXPECT_EQ((*list)[1].uidl.rfind("QN50000000002:MSG:3:", 0), 0u);
    // A listing the session aborts gives no table.
    EXPECT_FALSE(ListMaildrop(dir, [] { return false; }));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qn
