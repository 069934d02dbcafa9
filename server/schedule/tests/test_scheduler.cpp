// The send/receive schedule through a clock the test sets: the default that
// ties the remote queue to the mail run, weekday entries firing once at the
// first tick at or after their time, the simple rhythm, the count and age
// triggers, a change to or from summer time, and the file round trip.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "platform/ini.h"
#include "server/schedule/scheduler.h"

namespace fs = std::filesystem;

namespace {

// Local time of the zone in force, as the clock the scheduler reads.
std::time_t Local(int year, int month, int day, int hour, int minute) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

class SchedulerTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        oldTz_ = tz ? tz : "";
        hadTz_ = tz != nullptr;
        // A zone with summer time (tzdata is part of the set-up).
        ::setenv("TZ", "Europe/Berlin", 1);
        ::tzset();
        dir_ = fs::temp_directory_path() / ("qn_sched_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "REMOTEQ");
        appDir_ = dir_.string() + "/";
        plat::IniClearCache();
        qn::SetSchedulerClock([this] { return now_; });
    }
    void TearDown() override {
        qn::SetSchedulerClock({});
        if (hadTz_) ::setenv("TZ", oldTz_.c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
        fs::remove_all(dir_);
    }
    void Schedule(const std::string& settings, const std::vector<std::string>& entries) {
        std::ofstream f(appDir_ + "schedule.dat");   // any spelling of the name is read
        f << "[Settings]\r\n" << settings << "[Schedule]\r\n";
        for (std::size_t i = 0; i < entries.size(); ++i) f << "Time" << i << "=" << entries[i] << "\r\n";
    }
    std::unique_ptr<qn::Scheduler> Make() {
        qn::Scheduler::Actions a;
        a.runRemoteCycle = [this] { ++remoteRuns_; };
        a.deliverLocalQueue = [this] { ++localRuns_; };
        a.countRemote = [this] { return remoteCount_; };
        a.remoteDir = [this] { return appDir_ + "REMOTEQ/"; };
        a.log = [this](std::string_view l) { log_.emplace_back(l); };
        return std::make_unique<qn::Scheduler>(appDir_, appDir_ + "QUILLON.INI", std::move(a));
    }
    // Minute ticks from now_ until (exclusive) end, the clock moving 60 s each.
    void TickUntil(qn::Scheduler& s, std::time_t end) {
        for (; now_ < end; now_ += 60) s.MinuteTick();
    }

    std::time_t now_ = 0;
    int remoteRuns_ = 0, localRuns_ = 0, remoteCount_ = 0;
    std::vector<std::string> log_;
    fs::path dir_;
    std::string appDir_, oldTz_;
    bool hadTz_ = false;
};

TEST_F(SchedulerTest, WithoutAFileTheRemoteQueueGoesWithEveryMailRun) {
    now_ = Local(2024, 5, 6, 8, 0);
    auto s = Make();
    EXPECT_TRUE(s->Packet().IsRemoteOnMailRun());
    EXPECT_EQ(s->Packet().MinutesBetweenSessionsNumber(), 10);
    // Entries and triggers are not used while the remote queue goes with the run.
    Schedule("RouterWnd=1\r\nMoreThan=1\r\nMessageCount=1\r\n", {"Monday at 08:05"});
    s->Reload();
    remoteCount_ = 50;
    TickUntil(*s, Local(2024, 5, 6, 9, 0));
    EXPECT_EQ(remoteRuns_, 0);
}

TEST_F(SchedulerTest, AnEntryFiresOnceAtTheFirstTickAtOrAfterItsTime) {
    Schedule("RouterWnd=0\r\n", {"Monday at 08:30", "Monday at 08:31", "tuesday at 07:00", "Monday at 09:30"});
    now_ = Local(2024, 5, 6, 8, 0);   // a Monday
    auto s = Make();
    TickUntil(*s, Local(2024, 5, 6, 8, 30));
    EXPECT_EQ(remoteRuns_, 0);
    s->MinuteTick();                   // 08:30
    EXPECT_EQ(remoteRuns_, 1);
    EXPECT_EQ(localRuns_, 1);
    EXPECT_EQ(log_.front(), "[SCHEDULER] Scheduled/actual mail run: Monday at 08:30/08:30");
    TickUntil(*s, Local(2024, 5, 7, 8, 0));
    // 08:31 and 09:30 on Monday, then Tuesday's entry, though written in another case.
    EXPECT_EQ(remoteRuns_, 4);

    // Started at 09:00 on a Monday: the entries that passed count as done.
    remoteRuns_ = 0;
    now_ = Local(2024, 5, 13, 9, 0);
    auto late = Make();
    TickUntil(*late, Local(2024, 5, 13, 9, 30));
    EXPECT_EQ(remoteRuns_, 0);
    late->MinuteTick();                // 09:30 still fires
    EXPECT_EQ(remoteRuns_, 1);
}

TEST_F(SchedulerTest, EntriesWhoseTimesHavePassedTogetherMakeOneRun) {
    Schedule("RouterWnd=0\r\n", {"Monday at 10:00", "Monday at 10:01"});
    now_ = Local(2024, 5, 6, 9, 59);
    auto s = Make();
    now_ = Local(2024, 5, 6, 10, 5);   // no tick ran between
    s->MinuteTick();
    s->MinuteTick();
    EXPECT_EQ(remoteRuns_, 1);
}

TEST_F(SchedulerTest, MidnightResetsTheMarkSoAnEntryAtMidnightFires) {
    Schedule("RouterWnd=0\r\n", {"Tuesday at 00:00"});
    now_ = Local(2024, 5, 6, 23, 58);
    auto s = Make();
    TickUntil(*s, Local(2024, 5, 7, 0, 2));
    EXPECT_EQ(remoteRuns_, 1);
}

TEST_F(SchedulerTest, SummerTimeChangesNeitherSkipNorRepeatARun) {
    if (!fs::exists("/usr/share/zoneinfo/Europe/Berlin")) GTEST_SKIP() << "tzdata is missing";
    // Europe/Berlin: on 31 March 2024 02:00 becomes 03:00; on 27 October 2024 03:00 becomes 02:00.
    Schedule("RouterWnd=0\r\n", {"Sunday at 02:30", "Sunday at 02:45", "Sunday at 03:15"});
    now_ = Local(2024, 3, 31, 1, 0);
    auto spring = Make();
    TickUntil(*spring, Local(2024, 3, 31, 4, 0));
    // 02:30 and 02:45 never show on the clock: one run at 03:00, then 03:15.
    EXPECT_EQ(remoteRuns_, 2);

    remoteRuns_ = 0;
    now_ = Local(2024, 10, 27, 1, 0);
    auto autumn = Make();
    TickUntil(*autumn, now_ + 4 * 3600);   // 01:00 .. 04:00 summer time, with 02:00-03:00 twice
    EXPECT_EQ(remoteRuns_, 3);
}

TEST_F(SchedulerTest, SimpleSchedulingRunsEveryIntervalOnDaysWithAnEntry) {
    Schedule("RouterWnd=0\r\nSimpleSchedule=1\r\nMinutesBetweenSessions=15\r\n",
             {"Monday at 23:59", "Friday at 23:59"});
    now_ = Local(2024, 5, 10, 12, 0);   // a Friday
    auto s = Make();
    TickUntil(*s, Local(2024, 5, 10, 13, 0));
    EXPECT_EQ(remoteRuns_, 4);
    EXPECT_EQ(localRuns_, 0);           // an interval run is the remote cycle alone
    EXPECT_EQ(log_.front(),
              "[SCHEDULER] Triggering mail run because it's been 15 minutes since the last one.");
    // A remote cycle in between restarts the interval.
    remoteRuns_ = 0;
    TickUntil(*s, Local(2024, 5, 10, 13, 10));
    s->RestartInterval();
    TickUntil(*s, Local(2024, 5, 10, 13, 24));
    EXPECT_EQ(remoteRuns_, 0);
    // No entry on Saturday or Sunday: nothing runs at the weekend.
    now_ = Local(2024, 5, 11, 0, 1);
    remoteRuns_ = 0;
    TickUntil(*s, Local(2024, 5, 12, 23, 0));
    EXPECT_EQ(remoteRuns_, 0);
}

TEST_F(SchedulerTest, CountAndAgeTriggers) {
    Schedule("RouterWnd=0\r\nMoreThan=1\r\nMessageCount=5\r\n", {});
    now_ = Local(2024, 5, 6, 8, 0);
    auto s = Make();
    remoteCount_ = 4;
    s->MinuteTick();
    EXPECT_EQ(remoteRuns_, 0);
    remoteCount_ = 5;
    s->MinuteTick();
    s->MinuteTick();
    EXPECT_EQ(remoteRuns_, 2);          // every minute while five or more wait
    EXPECT_EQ(log_.front(), "[SCHEDULER] Triggering mail run because 5 messages are waiting to go out.");

    Schedule("RouterWnd=0\r\nOlderThan=1\r\nMinutesOld=15\r\n", {});
    remoteRuns_ = 0;
    remoteCount_ = 0;
    const std::string q = appDir_ + "REMOTEQ/";
    std::ofstream(q + "QN50000000001.MSG") << "x";
    std::ofstream(q + "qn50000000001.lck") << "Locked";
    auto age = [&](const std::string& file, std::time_t when) {
        utimbuf times{when, when};
        ASSERT_EQ(::utime((q + file).c_str(), &times), 0);
    };
    now_ = Local(2024, 5, 7, 0, 10);
    age("QN50000000001.MSG", Local(2024, 5, 6, 23, 50));   // 20 minutes old, but locked
    s->Reload();
    s->MinuteTick();
    EXPECT_EQ(remoteRuns_, 0);
    std::ofstream(q + "qn50000000002.msg") << "x";
    age("qn50000000002.msg", Local(2024, 5, 6, 23, 56));   // 14 minutes
    s->MinuteTick();
    EXPECT_EQ(remoteRuns_, 0);
    now_ += 60;
    s->MinuteTick();
    EXPECT_EQ(remoteRuns_, 1);
}

TEST_F(SchedulerTest, SaveWritesWhatLoadReads) {
    qn::SchedulerPacket p;
    p.routerWnd = false;
    p.simpleSchedule = true;
    p.minutesBetweenSessions = "0";
    p.moreThan = true;
    p.messageCount = "0";
    p.olderThan = true;
    p.minutesOld = "30";
    p.localAfterSmtp = false;
    p.NormalizeForSave();
    EXPECT_EQ(p.minutesBetweenSessions, "10");
    EXPECT_FALSE(p.moreThan);
    EXPECT_TRUE(p.olderThan);
    p.AddDefaultEntries();
    ASSERT_EQ(p.entries.size(), 7u);
    EXPECT_EQ(p.entries[1], "Monday at 01:00");
    ASSERT_TRUE(p.Save(appDir_, appDir_ + "QUILLON.INI"));
    std::tm now{};
    now.tm_hour = 12;
    now.tm_wday = 3;
    qn::SchedulerPacket back = qn::SchedulerPacket::Load(appDir_, appDir_ + "QUILLON.INI", now);
    EXPECT_FALSE(back.routerWnd);
    EXPECT_TRUE(back.simpleSchedule);
    EXPECT_TRUE(back.olderThan);
    EXPECT_EQ(back.minutesOld, "30");
    EXPECT_FALSE(back.localAfterSmtp);
    EXPECT_EQ(back.entries, p.entries);
    EXPECT_EQ(back.lastRunMark, 12 * 60);
    EXPECT_EQ(qn::ParseScheduleTime("Friday at 23:59"), 23 * 60 + 59);
    EXPECT_EQ(qn::ParseScheduleTime("nonsense"), -1);
}

}  // namespace
