/*
 * Checks the processor count, the disk space and the UTC offset against raw system calls or
 * offsets worked out by hand. The time zone cases rewrite TZ for the whole process, so their
 * fixture saves it before the test and puts it back afterwards.
 */
#include "platform/sysinfo.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <sys/statvfs.h>

namespace {

TEST(ProcessorsTest, AtLeastOneAndNoMoreThanTheMachineHas) {
    const unsigned n = plat::ProcessorsAvailable();
    EXPECT_GE(n, 1u);
    // The configured count includes processors that are offline, so it is an upper bound.
    EXPECT_LE(n, static_cast<unsigned>(::sysconf(_SC_NPROCESSORS_CONF)));
}

TEST(DiskSpaceTest, ReportsTheFileSystemOfThePath) {
    auto space = plat::GetDiskSpace("/tmp");
    ASSERT_TRUE(space);
    EXPECT_GT(space->totalBytes, 0u);
    // Free space may include blocks reserved for privileged users, which available space leaves
    // out.
    EXPECT_LE(space->availableBytes, space->freeBytes);
    EXPECT_LE(space->freeBytes, space->totalBytes);
    // Bytes, not blocks: compare with the raw block counts.
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs("/tmp", &vfs), 0);
    EXPECT_EQ(space->totalBytes, static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize);
    EXPECT_FALSE(plat::GetDiskSpace("/no/such/dir/anywhere"));
}

class TimeZoneTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        // The value is copied because a later setenv may invalidate the pointer; nullopt keeps an
        // unset TZ apart from an empty one.
        saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    }
    void TearDown() override {
        if (saved_) ::setenv("TZ", saved_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }
    std::optional<std::string> saved_;
};

TEST_F(TimeZoneTest, OffsetIsEastOfUtcWithDaylightTime) {
    const std::time_t winter = 1'704'110'400;  // 2024-01-01 12:00 UTC
    const std::time_t summer = 1'719'835'200;  // 2024-07-01 12:00 UTC
    const std::time_t past2038 = 4'102'444'800;  // 2100-01-01 00:00 UTC
    struct Case { const char* tz; std::time_t when; long want; };
    // POSIX TZ strings count hours west of UTC as positive, so the sign flips: IST-5:30 gives 5 *
    // 3600 + 1800 = 19800 seconds east.
    const Case cases[] = {
        {"UTC0", winter, 0},
        {"EST5EDT,M3.2.0,M11.1.0", winter, -5 * 3600},
        {"EST5EDT,M3.2.0,M11.1.0", summer, -4 * 3600},
        {"CET-1CEST,M3.5.0,M10.5.0/3", winter, 3600},
        {"CET-1CEST,M3.5.0,M10.5.0/3", summer, 7200},
        {"IST-5:30", winter, 5 * 3600 + 1800},
        {"<-0030>0:30", winter, -1800},
        {"EST5EDT,M3.2.0,M11.1.0", past2038, -5 * 3600},
    };
    for (const auto& c : cases) {
        ::setenv("TZ", c.tz, 1);
        ::tzset();
        EXPECT_EQ(plat::LocalUtcOffsetSeconds(c.when), c.want) << c.tz << " at " << c.when;
    }
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    EXPECT_EQ(plat::LocalUtcOffsetSeconds(), 0);
}

}  // namespace
