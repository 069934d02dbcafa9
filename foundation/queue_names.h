// Owns the naming of new queue, work and mailbox files and the directory
// counter `[Highest] Count` in HIWATER.MRK. Called by every writer of queue
// and mailbox files. Never creates or deletes the named file; never touches
// the other sections of HIWATER.MRK.
#pragma once

#include <string>
#include <string_view>

namespace qn {

inline constexpr std::string_view kHiwaterFileName = "HIWATER.MRK";
constexpr unsigned long kQueueNumberMax = 999999999;   // nine digits, then 0 again
constexpr int kQueuePriorityMax = 99;
constexpr std::size_t kQueueExtensionMax = 4;          // characters kept, the dot included
constexpr std::size_t kHiwaterCountReadSize = 28;
constexpr int kHiwaterLockWaitMs = 10000;

// A fresh name dir + prefix + priority ("%02d") + number ("%09lu") + extension,
// the file name in lower case (the directory as given, with one '/' added when
// missing). The number is the directory's counter + 1, skipping every number
// whose name exists in any of its four forms (the file, its "p" filter twin,
// its ".rte" route file and its ".lck" lock file, compared without regard to
// case). The number used is written back to the counter before returning.
// Safe across processes: the counter is read and written under a lock file
// (".hiwater.lock" in dir), and within one process a number is never handed
// out twice even when the counter cannot be written. Answers "" only when no
// free number exists or dir cannot be read.
std::string MakeQueueFileName(const std::string& dir, int priority, std::string_view prefix,
                              std::string_view extension);

}  // namespace qn
