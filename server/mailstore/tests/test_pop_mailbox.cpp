// The UIDL form and the order and choice of message files in the table.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "server/mailstore/pop_mailbox.h"
#include "platform/dir_watch.h"
#include "server/queue/quiet_folders.h"

namespace qn {
namespace {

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
    tm.tm_isdst = -1;
    std::time_t when = std::mktime(&tm);
    EXPECT_EQ(DosTime(when), (13 << 11) | (45 << 5) | 15);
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
    ASSERT_EQ(list->Messages().size(), 2u);
    EXPECT_EQ(list->Messages()[0].path, dir + "QN50000000001.MSG");
    EXPECT_EQ(list->Messages()[1].path, dir + "qn50000000002.msg");
    EXPECT_EQ(list->Messages()[1].uidl.rfind("QN50000000002:MSG:3:", 0), 0u);
    // A listing the session aborts gives no table.
    EXPECT_FALSE(ListMaildrop(dir, [] { return false; }));
    std::filesystem::remove_all(dir);
}

// The mark of the last retrieved message names a path; the table finds it
// whatever its case, and only that file of that folder.
TEST(PopMailbox, TheLastRetrievedIsFoundByItsPathWithoutRegardToCase) {
    char tmpl[] = "/tmp/qn-pop-find-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = std::string(tmpl) + "/";
    for (const char* name : {"qn1.msg", "QN2.MSG", "qn2.msg", "qn10.msg"}) std::ofstream(dir + name) << "x\r\n";
    MessageTable table(ListMaildrop(dir));
    ASSERT_EQ(table.Count(), 4);   // qn1, qn10, then both spellings of qn2
    struct Case {
        std::string path;
        int number;
    };
    const Case cases[] = {
        {dir + "qn1.msg", 1},
        {dir + "QN1.msg", 1},
        {dir + "qn10.msg", 2},
        {dir + "qn2.msg", 3},    // two spellings of one name: the first in the table
        {dir + "QN2.MSG", 3},
        {dir + "qn3.msg", 0},
        {dir + "qn1.ms", 0},
        {dir + "sub/qn1.msg", 0},
        {"/elsewhere/qn1.msg", 0},
        {"", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(table.FindPath(c.path), c.number) << c.path;
    EXPECT_EQ(MessageTable().FindPath(dir + "qn1.msg"), 0);
    std::filesystem::remove_all(dir);
}

// A kept listing is given again only while nothing a listing sees changed.
TEST(PopMailbox, AKeptListingFollowsEveryChangeOfTheFolder) {
    char tmpl[] = "/tmp/qn-pop-kept-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = std::string(tmpl) + "/";
    auto put = [&](const std::string& name, const std::string& text) {
        std::ofstream(dir + name, std::ios::binary | std::ios::trunc) << text;
    };
    auto listed = [&] {
        std::string out;
        auto list = ListMaildrop(dir);
        if (!list) return std::string("aborted");
        for (const PopMessage& m : list->Messages()) out += m.path.substr(dir.size()) + "=" + std::to_string(m.size) + " ";
        return out;
    };
    put("qn1.msg", "one\r\n");
    put("qn2.msg", "two\r\n");
    struct Case {
        const char* what;
        std::function<void()> change;
        const char* expected;
    };
    const Case cases[] = {
        {"first listing", [] {}, "qn1.msg=5 qn2.msg=5 "},
        {"the marker and lock are written", [&] { put("HIWATER.MRK", "[Highest]\r\n"); put("poplock.lck", "Locked"); },
         "qn1.msg=5 qn2.msg=5 "},
        {"a message arrives", [&] { put("qn3.msg", "three\r\n"); }, "qn1.msg=5 qn2.msg=5 qn3.msg=7 "},
        {"a message is deleted", [&] { std::filesystem::remove(dir + "qn1.msg"); }, "qn2.msg=5 qn3.msg=7 "},
        {"a message is being written", [&] { put("qn4.lck", ""); put("qn4.msg", "fo"); }, "qn2.msg=5 qn3.msg=7 "},
        {"its lock goes", [&] { std::filesystem::remove(dir + "qn4.lck"); }, "qn2.msg=5 qn3.msg=7 qn4.msg=2 "},
        {"a message is rewritten", [&] { put("qn2.msg", "second\r\n"); }, "qn2.msg=8 qn3.msg=7 qn4.msg=2 "},
        {"a message is renamed in", [&] { put(".part", "new\r\n"); std::filesystem::rename(dir + ".part", dir + "qn5.msg"); },
         "qn2.msg=8 qn3.msg=7 qn4.msg=2 qn5.msg=5 "},
    };
    for (const Case& c : cases) {
        c.change();
        EXPECT_EQ(listed(), c.expected) << c.what;
        EXPECT_EQ(listed(), c.expected) << c.what << " (listed again)";
    }
    // A UIDL follows the file's time even when nothing else changed.
    auto before = ListMaildrop(dir);
    struct timespec times[2] = {{0, UTIME_OMIT}, {86400 * 400, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "qn3.msg").c_str(), times, 0), 0);
    auto after = ListMaildrop(dir);
    ASSERT_TRUE(before && after);
    EXPECT_NE(before->Messages()[1].uidl, after->Messages()[1].uidl);
    // Marks of one session never reach the next listing.
    MessageTable table(ListMaildrop(dir));
    table.SetDeleted(1, true);
    MessageTable next(ListMaildrop(dir));
    EXPECT_FALSE(next.IsDeleted(1));
    EXPECT_EQ(next.CountMessages(), table.CountMessages() + 1);
    std::filesystem::remove_all(dir);
}

// The mail folders' rule (hidden names, markers, the sessions' locks) is
// theirs alone: a queue folder's quiet check sees such entries arrive, since
// its pass takes any name matching its pattern, a hidden one too.
TEST(PopMailbox, TheMailFolderRuleHidesNothingFromTheRoutersFolderCheck) {
    char tmpl[] = "/tmp/qn-pop-quiet-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = std::string(tmpl) + "/";
    const char* names[] = {".qn75000000001.raw", "QUEUE.MRK", "poplock.lck"};
    for (const char* name : names) {
        auto mailCount = MailFolderWatch().Count(dir);
        ASSERT_TRUE(mailCount) << name;
        QuietFolderCheck(dir).NoteNothingToDo();
        ASSERT_TRUE(QuietFolderCheck(dir).Unchanged()) << name;
        std::ofstream(dir + name) << "x\r\n";
        EXPECT_FALSE(QuietFolderCheck(dir).Unchanged()) << name;
        EXPECT_EQ(MailFolderWatch().Count(dir), mailCount) << name;   // the mail folder's own view
    }
    ForgetQuietFolders();
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qn
