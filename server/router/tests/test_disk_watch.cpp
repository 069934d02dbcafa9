// The disk-space watch: warns and shuts down once per shortage.
#include "server/lists/notices.h"
#include "server/router/disk_watch.h"
#include "server/delivery/tests/data/delivery/delivery_fixture.h"

namespace qn::delivery_test {
namespace {

// Drives CheckDiskSpace with made-up byte counts, so no real disk has to fill. The services are
// plain flags and a counter, and state_ carries what was already announced from one call to the
// next within a test.
class DiskWatch : public DeliveryTest {
protected:
    void SetUp() override {
        DeliveryTest::SetUp();
        // A skip raised in the base set-up returns only from that function, so this one has to
        // stop by itself before it uses setup_.
        if (IsSkipped()) return;
        notices_.setup = setup_.get();
        notices_.log = [this](std::string_view l) { log_.emplace_back(l); };
        sw_.smtpOn = [this] { return smtp_; };
        sw_.roundfetchOn = [this] { return roundfetch_; };
        // The switches flip a service instead of setting it off. A shutdown repeated by mistake
        // would therefore turn smtp_ back to true or false, and the tests can see it.
        sw_.toggleSmtp = [this] { smtp_ = !smtp_; };
        sw_.toggleRoundfetch = [this] { roundfetch_ = !roundfetch_; };
        sw_.toggleSweepbox = [this] { ++sweepboxToggles_; };
        setup_->SetLowDiskThreshold("1000");        // 1,000,000 bytes
        setup_->SetAutoShutdownThreshold("100");    // 100,000 bytes
    }
    // Counts files, not occurrences, and matches the whole subject between its angle brackets.
    std::size_t Notices(const std::string& subject) const {
        std::size_t n = 0;
        for (const auto& f : Files(setup_->GetRaw(), "*.raw"))
            if (Read(f).find("Subject <" + subject + ">") != std::string::npos) ++n;
        return n;
    }

    NoticeServices notices_;
    DiskWatchSwitches sw_;
    DiskWatchState state_;
    bool smtp_ = true, roundfetch_ = true;
    int sweepboxToggles_ = 0;
};

TEST_F(DiskWatch, WarnsOncePerShortage) {
    EXPECT_FALSE(CheckDiskSpace(*setup_, notices_, state_, sw_, 5e6));
    EXPECT_TRUE(CheckDiskSpace(*setup_, notices_, state_, sw_, 900000));
    EXPECT_TRUE(LogHas("[ROUTER] Free disk space: 900000 bytes, falls below warning threhold: 1000000 bytes."));
    EXPECT_TRUE(LogHas("[ROUTER] Sending warning message to: Postmaster"));
    EXPECT_FALSE(CheckDiskSpace(*setup_, notices_, state_, sw_, 800000));   // still short: said already
    EXPECT_EQ(Notices("Disk Space Below Safe Threshold!"), 1u);
    // 2,000,000 lies above the 1,000,000 threshold and ends the shortage, so the 700,000 that
    // follows warns anew and brings the notices to two.
    CheckDiskSpace(*setup_, notices_, state_, sw_, 2e6);                      // space freed
    EXPECT_TRUE(CheckDiskSpace(*setup_, notices_, state_, sw_, 700000));      // and lost again
    EXPECT_EQ(Notices("Disk Space Below Safe Threshold!"), 2u);
    const auto raws = Files(setup_->GetRaw(), "*.raw");
    ASSERT_FALSE(raws.empty());
    const std::string text = Read(raws[0]);
    EXPECT_NE(text.find("To <Postmaster>"), std::string::npos);
    EXPECT_NE(text.find("Free space: "), std::string::npos);
    EXPECT_NE(text.find("Threshold : 1000000\r\n"), std::string::npos);
    // The shutdown is off by default: nothing is switched.
    CheckDiskSpace(*setup_, notices_, state_, sw_, 10);
    // 10 bytes is below both thresholds, yet without LowDiskAutoShutdown the service stays on.
    EXPECT_TRUE(smtp_);
}

TEST_F(DiskWatch, AutomaticShutdownSwitchesTheServicesOffOnce) {
    setup_->SetYesNo("Disk", "LowDiskAutoShutdown", true);
    setup_->SetYesNoInFile("Sweepbox", "UseSweepbox", true, "SWEEPBOX.INI");
    // 50,000 is under both 1,000,000 and 100,000, so this single call sends both notices and flips
    // each service once.
    EXPECT_TRUE(CheckDiskSpace(*setup_, notices_, state_, sw_, 50000));
    EXPECT_FALSE(smtp_);
    EXPECT_FALSE(roundfetch_);
    EXPECT_EQ(sweepboxToggles_, 1);
    EXPECT_TRUE(LogHas("[ROUTER] Switching off SMTP server"));
    EXPECT_TRUE(LogHas("[ROUTER] Services must be manually restarted once some disk space has been freed."));
    EXPECT_EQ(Notices("Disk space below auto service shutdown threshold!"), 1u);
    EXPECT_EQ(Notices("Disk Space Below Safe Threshold!"), 1u);
    smtp_ = true;   // the administrator switches it on again while space is still short
    CheckDiskSpace(*setup_, notices_, state_, sw_, 40000);
    // A second shutdown would have flipped the flag to false. Still true means the same shortage
    // does not switch the service off again.
    EXPECT_TRUE(smtp_);
    EXPECT_EQ(log_.back(), "----------");
}

}  // namespace
}  // namespace qn::delivery_test
