/*
 * Checks date texts, message ids, queue file copying, DNS name decoding, the choice of a DNS
 * server and file ages. Date tests fix both the instant and the time zone, so their results don't
 * depend on the machine. The copy tests work in a directory of their own and look at the answer,
 * the destination's content, the source and any lock file left over. Encrypted copies are read
 * back with the codecs' DecryptMessage.
 */
#include "foundation/dates.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "foundation/codecs.h"

namespace fs = std::filesystem;

namespace {

// Sets the process time zone for one scope and restores it at the end, also when a test leaves
// early.
class ZoneGuard {
public:
    explicit ZoneGuard(const char* tz) {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        // The value is copied because the pointer from getenv may no longer be valid once setenv
        // has changed the variable.
        if (had_) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ZoneGuard() {
        // A TZ that was unset must be removed again, since an empty value isn't the same as none.
        // tzset makes the C library take up the change.
        if (had_) ::setenv("TZ", old_.c_str(), 1); else ::unsetenv("TZ");
        ::tzset();
    }
private:
    bool had_ = false;
    std::string old_;
};

TEST(Dates, TextsInSeveralZones) {
    // The first two instants in New York show winter and summer offsets; 1710054000 is 07:00 UTC,
    // the moment its clocks jump from 02:00 to 03:00. HALF0:30 lies west of UTC, as POSIX counts
    // positive offsets westwards, and checks that the minus sign survives when the hour is zero:
    // -0030.
    struct Case { const char* tz; std::time_t when; const char* rfc822; const char* stamp; const char* shortStamp; } cases[] = {
        {"America/New_York", 1709561107, "Mon, 04 Mar 2024 09:05:07 -0500", "Mon 2024-03-04 09:05:07: ", "(03/04/2024 09:05) "},
        {"America/New_York", 1720151998, "Thu, 04 Jul 2024 23:59:58 -0400", "Thu 2024-07-04 23:59:58: ", "(07/04/2024 23:59) "},
        {"America/New_York", 1710054000, "Sun, 10 Mar 2024 03:00:00 -0400", "Sun 2024-03-10 03:00:00: ", "(03/10/2024 03:00) "},
        {"Asia/Kolkata", 1709523307, "Mon, 04 Mar 2024 09:05:07 +0530", "Mon 2024-03-04 09:05:07: ", "(03/04/2024 09:05) "},
        {"UTC0", 1709523307, "Mon, 04 Mar 2024 03:35:07 +0000", "Mon 2024-03-04 03:35:07: ", "(03/04/2024 03:35) "},
        {"HALF0:30", 1709523307, "Mon, 04 Mar 2024 03:05:07 -0030", "Mon 2024-03-04 03:05:07: ", "(03/04/2024 03:05) "},
        // Past 2038 with a 64-bit clock.
        {"UTC0", 4102444800, "Fri, 01 Jan 2100 00:00:00 +0000", "Fri 2100-01-01 00:00:00: ", "(01/01/2100 00:00) "},
    };
    for (const Case& c : cases) {
        // Declared inside the loop, so each case puts the old zone back before the next one sets
        // its own.
        ZoneGuard zone(c.tz);
        EXPECT_EQ(qn::MakeRfc822Date(c.when), c.rfc822) << c.tz;
        EXPECT_EQ(qn::LogStampText(c.when), c.stamp) << c.tz;
        EXPECT_EQ(qn::MakeShortStamp(c.when), c.shortStamp) << c.tz;
    }
}

TEST(Dates, MessageIdFromFileNameAndTime) {
    ZoneGuard zone("America/New_York");
    // 09:05:07.12 in New York. The id holds date, hour and minute as 202403040905, then minute,
    // second and hundredths as 050712, because 120,000,000 ns are 12 hundredths.
    std::timespec when{1709561107, 120'000'000};
    struct Case { const char* path; const char* id; } cases[] = {
        {"/var/quillon/localq/qn50000000123.msg", "<QUILLON-F202403040905.AA050712qn50000000123@example.org>"},
        {"qn50000000123.msg.old", "<QUILLON-F202403040905.AA050712qn50000000123@example.org>"},
        {"/dir.with.dots/noext", "<QUILLON-F202403040905.AA050712noext@example.org>"},
    };
    // The file name is cut at its first dot, so ".msg.old" disappears whole. Dots in directory
    // names don't count.
    for (const Case& c : cases) EXPECT_EQ(qn::MakeMessageId(c.path, when, "example.org"), c.id) << c.path;
}

// ---- CopyQueueFile ----

class CopyFile : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep tests apart that run at the same time; removing the
        // directory first clears what an aborted run left under the same name.
        dir_ = fs::path(::testing::TempDir()) /
               ("qn_copy_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        d_ = dir_.string() + "/";
    }
    void TearDown() override { fs::remove_all(dir_); }
    void Write(const std::string& name, const std::string& content) {
        std::ofstream(d_ + name, std::ios::binary) << content;
    }
    std::string Read(const std::string& name) {
        std::ifstream in(d_ + name, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool Exists(const std::string& name) { return fs::exists(d_ + name); }
    std::vector<std::string> Entries() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
        // A directory iterator gives entries in no fixed order, so they are sorted to compare with
        // a list.
        std::sort(out.begin(), out.end());
        return out;
    }
    fs::path dir_;
    std::string d_;
};

TEST_F(CopyFile, PlainCopyReplacesAndAnswersSize) {
    Write("a.msg", "hello\r\n");
    Write("b.msg", "older and longer content");
    // The answer is the number of bytes, with CR and LF counted: 5 + 2.
    EXPECT_EQ(qn::CopyQueueFile(d_ + "a.msg", d_ + "b.msg", 0), 7);
    EXPECT_EQ(Read("b.msg"), "hello\r\n");
    EXPECT_TRUE(Exists("a.msg"));
    EXPECT_EQ(Entries(), (std::vector<std::string>{"a.msg", "b.msg"}));  // no temp left behind
}

TEST_F(CopyFile, FlagCombinations) {
    // 5 + 5 + 7 bytes make 17 in three lines. Appending to the 6 bytes of "head" gives 23, so the
    // answer is the size of the whole destination and not of the added part; with kCopyCount it is
    // 3, the lines.
    const std::string three = "one\r\ntwo\r\nthree\r\n";
    struct Case {
        unsigned flags; const char* before; std::int64_t result; const char* after; bool sourceKept;
    } cases[] = {
        {qn::kCopyAppend, "head\r\n", 23, "head\r\none\r\ntwo\r\nthree\r\n", true},
        {qn::kCopyAppend, nullptr, 17, "one\r\ntwo\r\nthree\r\n", true},
        {qn::kCopyMove, "old", 17, "one\r\ntwo\r\nthree\r\n", false},
        {qn::kCopyMove | qn::kCopyAppend, "head\r\n", 23, "head\r\none\r\ntwo\r\nthree\r\n", false},
        {qn::kCopyCount, nullptr, 3, "one\r\ntwo\r\nthree\r\n", true},
        {qn::kCopyCount | qn::kCopyMove, nullptr, 3, "one\r\ntwo\r\nthree\r\n", false},
        {qn::kCopyLock | qn::kCopyMove, nullptr, 17, "one\r\ntwo\r\nthree\r\n", false},
    };
    for (const Case& c : cases) {
        // Each case starts from an empty directory, since a destination or a kept source of the
        // case before would falsify the checks.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        Write("src.msg", three);
        if (c.before) Write("dst.msg", c.before);
        EXPECT_EQ(qn::CopyQueueFile(d_ + "src.msg", d_ + "dst.msg", c.flags), c.result) << c.flags;
        EXPECT_EQ(Read("dst.msg"), c.after) << c.flags;
        EXPECT_EQ(Exists("src.msg"), c.sourceKept) << c.flags;
        EXPECT_FALSE(Exists("dst.LCK")) << c.flags;
    }
}

TEST_F(CopyFile, LockFileExistsOnlyDuringTheCopy) {
    EXPECT_EQ(qn::LockFileFor("/q/qn50000000001.msg"), "/q/qn50000000001.LCK");
    // The dot in the directory name must not be taken for an extension; a name without one simply
    // gets .LCK added.
    EXPECT_EQ(qn::LockFileFor("/q.d/noext"), "/q.d/noext.LCK");
    Write("src.msg", "x");
    Write("dst.LCK", "stale");   // left by a crash: taken over and removed
    EXPECT_EQ(qn::CopyQueueFile(d_ + "src.msg", d_ + "dst.msg", qn::kCopyLock), 1);
    EXPECT_FALSE(Exists("dst.LCK"));
}

TEST_F(CopyFile, MissingSourceLeavesDestinationAlone) {
    Write("dst.msg", "keep");
    // Each way of copying must notice the missing source before it touches the destination, and
    // may not leave a lock file behind.
    const unsigned flagSets[] = {0, qn::kCopyAppend, qn::kCopyMove, qn::kCopyEncrypt, qn::kCopyLock | qn::kCopyMove};
    for (unsigned flags : flagSets) {
        EXPECT_EQ(qn::CopyQueueFile(d_ + "none.msg", d_ + "dst.msg", flags), 0) << flags;
        EXPECT_EQ(Read("dst.msg"), "keep") << flags;
        EXPECT_FALSE(Exists("dst.LCK")) << flags;
    }
}

TEST_F(CopyFile, UnwritableDestinationKeepsTheSource) {
    Write("src.msg", "data");
    // Appending and replacing are both tried, because a move may delete the source only after the
    // destination has been written. Otherwise the mail would be lost.
    EXPECT_EQ(qn::CopyQueueFile(d_ + "src.msg", d_ + "nodir/dst.msg", qn::kCopyMove | qn::kCopyAppend), 0);
    EXPECT_EQ(qn::CopyQueueFile(d_ + "src.msg", d_ + "nodir/dst.msg", qn::kCopyMove), 0);
    EXPECT_EQ(Read("src.msg"), "data");
}

TEST_F(CopyFile, EncryptEveryPlainSourceWhateverItsSize) {
    // An empty file, one byte below 4096, exactly 4096, and a file several times that size.
    for (std::size_t size : {std::size_t{0}, std::size_t{4095}, std::size_t{4096}, std::size_t{20000}}) {
        std::string body;
        // The period of 251 doesn't divide 4096, so blocks of that size differ from each other,
        // and a repeated or swapped one would show up.
        for (std::size_t i = 0; i < size; ++i) body.push_back(static_cast<char>(i % 251));
        Write("src.msg", body);
        std::int64_t n = qn::CopyQueueFile(d_ + "src.msg", d_ + "dst.msg", qn::kCopyEncrypt);
        std::string stored = Read("dst.msg");
        // With encryption the answer is the size of the stored file, which is larger than the
        // source.
        EXPECT_EQ(n, static_cast<std::int64_t>(stored.size())) << size;
        EXPECT_EQ(stored.rfind("Encrypted By Quillon\n", 0), 0u) << size;
        EXPECT_EQ(qn::DecryptMessage(stored), body) << size;
    }
}

TEST_F(CopyFile, AlreadyEncryptedSourceIsCopiedUnchanged) {
    std::string stored = qn::EncryptMessage("secret mail\r\n");
    Write("src.msg", stored);
    // Encrypting again would leave a message that still reads as encrypted after one
    // DecryptMessage. The move flag applies all the same.
    qn::CopyQueueFile(d_ + "src.msg", d_ + "dst.msg", qn::kCopyEncrypt | qn::kCopyMove);
    EXPECT_EQ(Read("dst.msg"), stored);
    EXPECT_FALSE(Exists("src.msg"));
}

TEST_F(CopyFile, EncryptWithCountCountsSourceLines) {
    Write("src.msg", "a\r\nb\r\nc\r\n");
    // The stored file has just the mark line and 12 letters for the 9 bytes, so the answer 3 has
    // to come from the plain source.
    EXPECT_EQ(qn::CopyQueueFile(d_ + "src.msg", d_ + "dst.msg", qn::kCopyEncrypt | qn::kCopyCount), 3);
    EXPECT_EQ(qn::DecryptMessage(Read("dst.msg")), "a\r\nb\r\nc\r\n");
}

TEST_F(CopyFile, NewFilesArePrivateAndExistingModesKept) {
    Write("src.msg", "x");
    qn::CopyQueueFile(d_ + "src.msg", d_ + "new.msg", 0);
    // Owner read and write, nothing for group or others, since queue files hold mail.
    EXPECT_EQ(fs::status(d_ + "new.msg").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    Write("shared.msg", "y");
    fs::permissions(d_ + "shared.msg", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Appending keeps the existing file's mode, here with read access for the group.
    qn::CopyQueueFile(d_ + "src.msg", d_ + "shared.msg", qn::kCopyAppend);
    EXPECT_EQ(fs::status(d_ + "shared.msg").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

}  // namespace

namespace {

// Takes ints so that character literals and values above 127 can stand in one list without
// narrowing errors.
std::vector<std::uint8_t> Bytes(std::initializer_list<int> list) {
    std::vector<std::uint8_t> v;
    for (int b : list) v.push_back(static_cast<std::uint8_t>(b));
    return v;
}

TEST(DnsName, DecodingAndMalformedNames) {
    // 0: header stand-in (2 bytes), 2: "mail.example.org", 20: "www" + pointer to 7 ("example.org").
    auto msg = Bytes({0xAB, 0xCD, 4, 'm', 'a', 'i', 'l', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'o', 'r', 'g', 0,
                      3, 'w', 'w', 'w', 0xC0, 7, 0, 0xC0, 27, 2, 'a', '.', 0, 0x40});
    // The result is the number of bytes the name takes at its own position, not at a pointer's
    // target: at 20, "www" takes 4 and the pointer 2, so 6, although the name continues at 7. A
    // caller can thus step over the name. The pointer at 27 leads to 27 again and must be refused
    // instead of followed forever. The dot inside a label is escaped to tell it from a separator.
    struct Case { std::size_t pos; int result; const char* name; } cases[] = {
        {2, 18, "mail.example.org"},
        {20, 6, "www.example.org"},
        {26, 1, ""},               // root
        {27, -1, ""},              // pointer to itself
        {29, 4, "a\\."},           // a dot inside a label
        {33, -1, ""},              // reserved label type
        {40, -1, ""},              // outside the message
    };
    for (const Case& c : cases) {
        // Old content must not survive; for the root name, for instance, the output has to become
        // empty.
        std::string out = "junk";
        EXPECT_EQ(qn::ReadDnsName(msg, c.pos, out), c.result) << c.pos;
        if (c.result >= 0) {
            EXPECT_EQ(out, c.name) << c.pos;
        }
    }
    // A pointer to offset 0x50, or 80, in a message of two bytes.
    auto outside = Bytes({0xC0, 0x50});
    std::string out;
    EXPECT_EQ(qn::ReadDnsName(outside, 0, out), -1);
    // The length byte promises 5 characters and two follow.
    auto truncated = Bytes({5, 'a', 'b'});
    EXPECT_EQ(qn::ReadDnsName(truncated, 0, out), -1);
    // The name needs 16 characters and the limit given is 10, so it fails instead of being cut
    // short.
    EXPECT_EQ(qn::ReadDnsName(msg, 2, out, 10), -1);   // longer than the output
}

TEST(DnsServers, FromResolverConfiguration) {
    std::string path = ::testing::TempDir() + "/qn_resolv_" + std::to_string(::getpid());
    std::ofstream(path) << "# comment\nsearch example.org\nnameserver 10.0.0.1\nnameserver 10.0.0.2\n";
    // Servers count from 0, and comments and other keywords take no number.
    EXPECT_EQ(qn::GetDnsServer(0, path), "10.0.0.1");
    EXPECT_EQ(qn::GetDnsServer(1, path), "10.0.0.2");
    std::ofstream(path, std::ios::trunc) << "nameserver 10.0.0.9\n";
    // An index past the end falls back to a configured server. The changed answer also shows that
    // the file is read again on each call.
    EXPECT_EQ(qn::GetDnsServer(1, path), "10.0.0.9");
    std::ofstream(path, std::ios::trunc) << "options ndots:1\n";
    // Without a nameserver line there is no value, and no default address is made up.
    EXPECT_EQ(qn::GetDnsServer(0, path), std::nullopt);
    std::remove(path.c_str());
}

TEST(FileAge, FreshAndMissingFiles) {
    std::string path = ::testing::TempDir() + "/qn_age_" + std::to_string(::getpid());
    std::ofstream(path) << "x";
    // ASSERT stops the test here if there is no value, so the next line may dereference it.
    ASSERT_TRUE(qn::GetFileAgeSeconds(path).has_value());
    EXPECT_LT(*qn::GetFileAgeSeconds(path), 60);
    EXPECT_EQ(qn::GetFileAgeMinutes(path), 0);
    EXPECT_EQ(qn::GetFileAgeDays(path), 0);
    std::remove(path.c_str());
    EXPECT_FALSE(qn::GetFileAgeSeconds(path).has_value());
    // The minutes can't tell a missing file from a fresh one, both being 0; a caller who needs the
    // difference has to ask for the seconds.
    EXPECT_EQ(qn::GetFileAgeMinutes(path), 0);
}

}  // namespace
