// Owns the semaphore-file poll: one pass over an ordered table of file names
// in the application directory (matched without regard to case), each with a
// guard, a deletion rule, a log text and an action; and RequestQueueRun,
// through which the server asks itself for a mail run. Used by the Router's
// five-second tick, which builds the table of its own actions. Never reads a
// semaphore file's content: only its existence counts.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qn {

inline constexpr std::string_view kProcNowSem = "PROCNOW.SEM";
inline constexpr std::string_view kProcNowText = "Proc Now!";
inline constexpr std::string_view kExitNowSem = "EXITNOW.SEM";
inline constexpr std::string_view kQueueRunSem = "QUEUERUN.SEM";

struct SemaphoreRow {
    enum class Delete {
        Before,           // removed before the action
        Never,            // left for its writer to remove
        OnSuccess,        // removed only when the action answers true
    };
    std::string_view name;
    int logId = 0;                      // 0: nothing is logged
    std::string_view logText;           // the text while the string table lacks it
    Delete deletion = Delete::Before;
    std::function<bool()> guard;        // empty: always
    std::function<bool()> action;       // answers success (matters for OnSuccess)
    bool stopsPoll = false;             // later rows are not looked at
};

class SemaphorePoller {
public:
    using LogFn = std::function<void(const std::string&)>;
    SemaphorePoller(std::string appDir, std::vector<SemaphoreRow> rows, LogFn log)
        : appDir_(std::move(appDir)), rows_(std::move(rows)), log_(std::move(log)) {}

    // One pass in table order. A file that cannot be deleted is acted on
    // anyway (and found again next time). Answers false when a stopping row
    // ended the pass.
    bool Poll();

private:
    std::string appDir_;
    std::vector<SemaphoreRow> rows_;
    LogFn log_;
};

// Creates appDir + "PROCNOW.SEM" with "Proc Now!" unless it exists (an
// existing file is not rewritten). True when the file exists afterwards.
bool RequestQueueRun(const std::string& appDir);

}  // namespace qn
