/*
 * Decides once a minute whether waiting remote mail should go out, from a settings file and the
 * local clock. Scheduler loads the file into a SchedulerPacket; each MinuteTick puts the current
 * time through the packet's interval test and then its entry, count and age tests, and a hit calls
 * the owner's actions. Two things carry over between ticks: the mark of the last minute served,
 * which holds for one weekday, and the interval countdown. The free functions and ScheduleDelivery
 * ask the ScheduleOwner for the scheduler on each call, so a replaced one is picked up at once.
 */
#include "server/schedule/scheduler.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "server/delivery/delivery_services.h"

namespace qn {
namespace {

constexpr std::string_view kSettings = "Settings";
constexpr std::string_view kSchedule = "Schedule";
constexpr int kDefaultMinutes = 10;

std::string SchedulePath(const std::string& appDir) { return appDir + std::string(kScheduleFileName); }

// The leading decimal number of a text ("10" -> 10, "" -> 0).
int Number(std::string_view text) { return std::atoi(std::string(text).c_str()); }

bool StartsNoCase(std::string_view text, std::string_view prefix) {
    // The size test comes first, so a text shorter than the prefix is a plain mismatch.
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

unsigned ReadFlag(const std::string& path, std::string_view key, unsigned def) {
    return static_cast<unsigned>(plat::IniGetInt(path, kSettings, key, static_cast<long>(def)));
}

std::string TwoDigits(int n) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d", n);
    return buf;
}

// Empty until a clock is set. Being a function-local static, it is built on first use and is ready
// even for a caller that runs during static initialisation.
std::function<std::time_t()>& ClockSlot() {
    static std::function<std::time_t()> clock;
    return clock;
}

}  // namespace

// "Monday at 08:30" leaves "08:30" after the last space, giving 8 * 60 + 30 = 510. The result -1
// can never come due in IsScheduledTime, because lastRunMark is itself at least -1 there.
int ParseScheduleTime(std::string_view entry) {
    const std::size_t space = entry.rfind(' ');
    std::string_view t = space == std::string_view::npos ? entry : entry.substr(space + 1);
    const std::size_t colon = t.find(':');
    if (colon == std::string_view::npos || colon == 0) return -1;
    return Number(t.substr(0, colon)) * 60 + Number(t.substr(colon + 1));
}

// ---- SchedulerPacket --------------------------------------------------------------

SchedulerPacket SchedulerPacket::Load(const std::string& appDir, const std::string& mainIni, const std::tm& now) {
    SchedulerPacket p;
    const std::string path = SchedulePath(appDir);
    p.routerWnd = ReadFlag(path, "RouterWnd", 1) != 0;
    p.simpleSchedule = ReadFlag(path, "SimpleSchedule", 0) != 0;
    p.moreThan = ReadFlag(path, "MoreThan", 0) != 0;
    p.olderThan = ReadFlag(path, "OlderThan", 0) != 0;
    p.minutesBetweenSessions = plat::IniGetString(path, kSettings, "MinutesBetweenSessions", "10", kScheduleNumberReadSize);
    p.messageCount = plat::IniGetString(path, kSettings, "MessageCount", "0", kScheduleNumberReadSize);
    p.minutesOld = plat::IniGetString(path, kSettings, "MinutesOld", "15", kScheduleNumberReadSize);
    for (std::size_t n = 0; n < kScheduleMaxEntries; ++n) {
        std::string e = plat::IniGetString(path, kSchedule, "Time" + std::to_string(n), "", kScheduleEntryReadSize);
        // The first missing or empty entry ends the list, so the numbering must have no gaps: with
        // Time0 and Time2 present, only Time0 is read.
        if (e.empty()) break;
        p.entries.push_back(std::move(e));
    }
    const std::string local = ReadSetting(mainIni, setting::kAdvancedProcLQAfterSmtp, kSetupYesNoReadSize);
    p.localAfterSmtp = !local.empty() && (local[0] == 'Y' || local[0] == 'y');
    // Entries earlier today count as done.
    p.lastRunMark = now.tm_hour * 60 + now.tm_min;
    // The mark means nothing without its weekday; MinuteTick compares this with the current day to
    // know when to reset it.
    p.day = now.tm_wday;
    return p;
}

// Keeps thresholds from firing endlessly: with MoreThan on and a count of 0, IsCountTriggered
// would be true at every tick, even with an empty queue. Texts that are not numbers read as 0 and
// are corrected the same way.
void SchedulerPacket::NormalizeForSave() {
    if (Number(minutesBetweenSessions) < 1) minutesBetweenSessions = std::to_string(kDefaultMinutes);
    if (olderThan && Number(minutesOld) < 1) olderThan = false;
    if (moreThan && Number(messageCount) < 1) moreThan = false;
}

// Appends without clearing. IsIntervalRunDue needs an entry for the current weekday, so these
// seven let the interval rhythm run every day.
void SchedulerPacket::AddDefaultEntries() {
    for (const char* day : kWeekdayNames) entries.push_back(std::string(day) + " at 01:00");
}

bool SchedulerPacket::Save(const std::string& appDir, const std::string& mainIni) const {
    // A failure here is only remembered; the schedule file is still written, and the result is
    // true only when both writes succeed.
    bool ok = plat::IniWriteString(mainIni, setting::kAdvancedProcLQAfterSmtp.section,
                                   setting::kAdvancedProcLQAfterSmtp.key, localAfterSmtp ? "Yes" : "No");
    plat::IniBatch batch(SchedulePath(appDir));
    batch.SetNewFileMode(0644);
    auto flag = [&](std::string_view key, bool on) { batch.Set(kSettings, key, on ? "1" : "0"); };
    flag("RouterWnd", routerWnd);
    flag("SimpleSchedule", simpleSchedule);
    batch.Set(kSettings, "MinutesBetweenSessions", minutesBetweenSessions);
    flag("MoreThan", moreThan);
    batch.Set(kSettings, "MessageCount", messageCount);
    flag("OlderThan", olderThan);
    batch.Set(kSettings, "MinutesOld", minutesOld);
    // Without this, going from seven entries to three would leave the old Time3 to Time6 in the
    // file, and Load would read them back.
    batch.DeleteSection(kSchedule);
    plat::IniPairs times;
    for (std::size_t n = 0; n < entries.size() && n < kScheduleMaxEntries; ++n)
        times.emplace_back("Time" + std::to_string(n), entries[n]);
    if (!times.empty()) batch.WriteSection(kSchedule, times);
    // Commit stands first so that a false ok cannot short-circuit it away.
    return batch.Commit() && ok;
}

int SchedulerPacket::MinutesBetweenSessionsNumber() const { return Number(minutesBetweenSessions); }

bool SchedulerPacket::IsRemoteRunDue(const std::tm& now, int remoteCount, const std::string& remoteDir,
                                     std::time_t utcNow, const LogFn& log) {
    if (IsRemoteOnMailRun()) return false;
    // The first test that hits ends the chain, so one tick logs one reason. IsScheduledTime is the
    // only one that changes state: it moves the mark, and a count or age run leaves the mark
    // alone.
    return IsScheduledTime(now, log) || IsCountTriggered(remoteCount, log) || IsAgeTriggered(remoteDir, utcNow, log);
}

bool SchedulerPacket::IsScheduledTime(const std::tm& now, const LogFn& log) {
    const int minute = now.tm_hour * 60 + now.tm_min;
    for (const std::string& e : entries) {
        if (!StartsNoCase(e, kWeekdayNames[now.tm_wday])) continue;
        const int t = ParseScheduleTime(e);
        // Due means after the mark and not later than now. With the mark at 540 (09:00) and now
        // 570 (09:30), an entry at 08:30 (510) is done, 09:30 (570) is due and 09:31 (571) must
        // wait.
        if (t > minute || t <= lastRunMark) continue;
        if (log) {
            log("[SCHEDULER] Scheduled/actual mail run: " + e + "/" + TwoDigits(now.tm_hour) + ":" +
                TwoDigits(now.tm_min));
            log("----------");
        }
        // After the clock was set back (the end of summer time) the hour
        // repeats: the mark never moves back, so nothing of it runs twice.
        if (minute > lastRunMark) lastRunMark = minute;
        // One hit serves all overdue entries, since the mark takes the current minute and not the
        // entry's: 10:00 and 10:01, first seen at 10:05, make one run with the mark at 605.
        return true;
    }
    return false;
}

// Only the weekday of an entry counts here, its time is ignored. The interval itself is measured
// by the countdown in MinuteTick.
bool SchedulerPacket::IsIntervalRunDue(const std::tm& now, const LogFn& log) const {
    if (!simpleSchedule) return false;
    for (const std::string& e : entries) {
        if (!StartsNoCase(e, kWeekdayNames[now.tm_wday])) continue;
        if (log) {
            log("[SCHEDULER] Triggering mail run because it's been " + minutesBetweenSessions +
                " minutes since the last one.");
            log("----------");
        }
        return true;
    }
    return false;
}

// Reaching the threshold is enough: with 5 set, five waiting messages trigger. Nothing is
// remembered, so it hits again at each tick while the count stays there.
bool SchedulerPacket::IsCountTriggered(int remoteCount, const LogFn& log) const {
    if (!moreThan || remoteCount < Number(messageCount)) return false;
    if (log) {
        log("[SCHEDULER] Triggering mail run because " + messageCount + " messages are waiting to go out.");
        log("----------");
    }
    return true;
}

bool SchedulerPacket::IsAgeTriggered(const std::string& remoteDir, std::time_t utcNow, const LogFn& log) const {
    if (!olderThan) return false;
    const long limit = Number(minutesOld);
    for (const std::string& name : plat::ListNoCase(remoteDir, "*.MSG")) {
        const std::string path = plat::JoinPath(remoteDir, name);
        // A message with a lock file of the same base name is passed over, however old it is.
        if (plat::FindNoCase(remoteDir, name.substr(0, name.rfind('.')) + ".LCK")) continue;
        struct stat st {};
        // The file may have gone since the directory was listed; it is then skipped.
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // Whole minutes, rounded down: at 14 minutes 59 seconds the age is 14, still below a limit
        // of 15. Both times are UTC based, so a summer time change does not alter the age.
        if ((utcNow - st.st_mtime) / 60 < limit) continue;
        if (log) {
            log("[SCHEDULER] Triggering mail run because a message has been waiting longer than " + minutesOld +
                " minutes.");
            log("----------");
        }
        return true;
    }
    return false;
}

// ---- Scheduler ----------------------------------------------------------------------

Scheduler::Scheduler(std::string appDir, std::string mainIni, Actions actions)
    : appDir_(std::move(appDir)), mainIni_(std::move(mainIni)), actions_(std::move(actions)) {
    Reload();
}

// Both forms come from a single clock reading, so the entry times and message ages of one tick
// refer to the same instant.
std::tm Scheduler::LocalNow(std::time_t* utc) const {
    const std::time_t now = SchedulerNow();
    if (utc) *utc = now;
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

void Scheduler::Reload() {
    // The fresh packet marks the current minute as served, so an entry for this very minute that
    // has not fired yet is passed over. Unsaved changes made through Packet() are lost. The
    // countdown must be restarted afterwards, as it takes its length from the new packet.
    packet_ = SchedulerPacket::Load(appDir_, mainIni_, LocalNow(nullptr));
    RestartInterval();
}

void Scheduler::MinuteTick() {
    std::time_t utc = 0;
    const std::tm now = LocalNow(&utc);
    if (now.tm_wday != packet_.day) {
        packet_.day = now.tm_wday;
        // Below minute 0, so that an entry at 00:00 can still fire.
        packet_.lastRunMark = -1;
    }
    // With an interval of 15 the fifteenth tick after a restart brings the countdown to 0. It
    // starts over even when no interval run is due.
    if (--intervalCountdown_ < 1) {
        RestartInterval();
        if (packet_.IsIntervalRunDue(now, actions_.log)) {
            if (actions_.runRemoteCycle) actions_.runRemoteCycle();
            // The mark has not moved, so an entry due in this same minute is not lost: it fires at
            // the next tick on the same day.
            return;
        }
    }
    const int remoteCount = actions_.countRemote ? actions_.countRemote() : 0;
    const std::string dir = actions_.remoteDir ? actions_.remoteDir() : std::string();
    if (packet_.IsRemoteRunDue(now, remoteCount, dir, utc, actions_.log)) {
        if (actions_.runRemoteCycle) actions_.runRemoteCycle();
        if (actions_.deliverLocalQueue) actions_.deliverLocalQueue();
    }
}

void SetSchedulerClock(std::function<std::time_t()> clock) { ClockSlot() = std::move(clock); }

std::time_t SchedulerNow() { return ClockSlot() ? ClockSlot()() : std::time(nullptr); }

void ReloadSchedule(ScheduleOwner& r) {
    if (Scheduler* s = r.Schedule()) s->Reload();
}

void ScheduleMinuteTick(ScheduleOwner& r) {
    if (Scheduler* s = r.Schedule()) s->MinuteTick();
}

void BuildScheduler(ScheduleOwner& r, std::string appDir, std::string mainIni, Scheduler::Actions actions) {
    r.SetSchedule(std::make_unique<Scheduler>(std::move(appDir), std::move(mainIni), std::move(actions)));
}

namespace {

class ScheduleDelivery final : public DeliveryModule, public RemoteSchedule {
public:
    // Keeps only a reference, so the owner must outlive this module.
    explicit ScheduleDelivery(const ScheduleOwner& router) : router_(router) {}
    void Plug(DeliveryServices& d) override { d.schedule = this; }
    // Until the schedule is read the remote queue goes with the run, as its default says.
    bool RemoteOnMailRun() const override {
        return !router_.Schedule() || router_.Schedule()->Packet().IsRemoteOnMailRun();
    }

private:
    const ScheduleOwner& router_;
};

}  // namespace

std::unique_ptr<DeliveryModule> MakeScheduleDelivery(ScheduleOwner& r) { return std::make_unique<ScheduleDelivery>(r); }

void ReleaseScheduler(ScheduleOwner& r) { r.SetSchedule(nullptr); }

}  // namespace qn
