// Owns the send/receive schedule: SCHEDULE.DAT read into a SchedulerPacket
// (whether the remote queue goes with every mail run, the weekday entries,
// the every-N-minutes rhythm, the message-count and message-age triggers),
// its save for the editors, and the Scheduler that the Router's minute tick
// asks whether a remote cycle is due. Used by the Router through the engine
// table's steps and Schedule(), and by the remote cycle, which restarts the interval
// countdown. Works on local wall-clock time from a clock that tests may set;
// never starts a cycle itself: it calls the Router's remote cycle and local
// delivery through the callbacks it is given.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qn {

class DeliveryModule;

inline constexpr std::string_view kScheduleFileName = "SCHEDULE.DAT";
constexpr std::size_t kScheduleEntryReadSize = 256;   // one Time<n> entry (255 characters)
constexpr std::size_t kScheduleNumberReadSize = 4;    // the three-digit number texts
constexpr std::size_t kScheduleMaxEntries = 5000;     // Time0 .. Time4999
inline constexpr const char* kWeekdayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                 "Thursday", "Friday", "Saturday"};

// HH * 60 + MM of an entry ("Monday at 08:30"), from the text after its last
// space; -1 when that text is no time.
int ParseScheduleTime(std::string_view entry);

class SchedulerPacket {
public:
    using LogFn = std::function<void(std::string_view)>;

    // Reads SCHEDULE.DAT of appDir (defaults when missing) and
    // [Advanced] ProcLQAfterSmtp of the main INI; entries earlier than now
    // count as done today.
    static SchedulerPacket Load(const std::string& appDir, const std::string& mainIni, const std::tm& now);
    // Writes ProcLQAfterSmtp, the [Settings] keys and the entries in their order.
    bool Save(const std::string& appDir, const std::string& mainIni) const;
    // The corrections of a save: a rhythm below 1 minute becomes 10, a
    // trigger with a threshold below 1 is switched off.
    void NormalizeForSave();
    // One entry per weekday at 01:00, for simple scheduling without entries.
    void AddDefaultEntries();

    bool IsRemoteOnMailRun() const { return routerWnd; }
    // The minute tick's test (false whenever the remote queue goes with the mail run).
    bool IsRemoteRunDue(const std::tm& now, int remoteCount, const std::string& remoteDir, std::time_t utcNow,
                        const LogFn& log);
    bool IsScheduledTime(const std::tm& now, const LogFn& log);
    bool IsIntervalRunDue(const std::tm& now, const LogFn& log) const;
    bool IsCountTriggered(int remoteCount, const LogFn& log) const;
    bool IsAgeTriggered(const std::string& remoteDir, std::time_t utcNow, const LogFn& log) const;
    int MinutesBetweenSessionsNumber() const;

    std::vector<std::string> entries;
    std::string minutesBetweenSessions = "10";
    std::string messageCount = "0";
    std::string minutesOld = "15";
    bool routerWnd = true;
    bool localAfterSmtp = true;
    bool simpleSchedule = false;
    bool moreThan = false;
    bool olderThan = false;
    int lastRunMark = -1;   // minute of the day of the last entry run; -1 after midnight
    int day = -1;           // the weekday the mark holds for
};

// The Router's live schedule and its minute work.
class Scheduler {
public:
    struct Actions {
        std::function<void()> runRemoteCycle;      // remote cycle on RemoteQ, all flags set
        std::function<void()> deliverLocalQueue;   // local delivery on LocalQ
        std::function<int()> countRemote;          // deliverable files of RemoteQ
        std::function<std::string()> remoteDir;
        SchedulerPacket::LogFn log;
    };
    Scheduler(std::string appDir, std::string mainIni, Actions actions);

    // Builds the packet anew from its file and restarts the interval countdown.
    void Reload();
    // The minute tick: day change, the simple rhythm, then the schedule.
    void MinuteTick();
    // The remote cycle ran: an interval run only follows a full interval without one.
    void RestartInterval() { intervalCountdown_ = packet_.MinutesBetweenSessionsNumber(); }
    const SchedulerPacket& Packet() const { return packet_; }
    SchedulerPacket& Packet() { return packet_; }

private:
    std::tm LocalNow(std::time_t* utc) const;

    std::string appDir_, mainIni_;
    Actions actions_;
    SchedulerPacket packet_;
    int intervalCountdown_ = 0;
};

// The clock the scheduler reads (std::time unless a test sets one; an empty
// function restores it).
void SetSchedulerClock(std::function<std::time_t()> clock);
std::time_t SchedulerNow();

// What the steps below need of the engine that keeps the live schedule (the
// Router).
class ScheduleOwner {
public:
    virtual ~ScheduleOwner() = default;
    virtual Scheduler* Schedule() const = 0;
    virtual void SetSchedule(std::unique_ptr<Scheduler> schedule) = 0;
};

// SCHEDULE.DAT read again, and the minute's look at the schedule (both
// nothing before the set-up made it).
void ReloadSchedule(ScheduleOwner& owner);
void ScheduleMinuteTick(ScheduleOwner& owner);
// The engine's steps: the owner's scheduler made with the tables (acting
// through actions), the mail run's question whether the remote queue goes
// with it, the tear-down.
void BuildScheduler(ScheduleOwner& owner, std::string appDir, std::string mainIni, Scheduler::Actions actions);
std::unique_ptr<DeliveryModule> MakeScheduleDelivery(ScheduleOwner& owner);
void ReleaseScheduler(ScheduleOwner& owner);

}  // namespace qn
