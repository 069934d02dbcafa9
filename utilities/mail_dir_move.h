// Owns moving one account's mail directory to a new place while the server
// may still deliver into the old one: the old tree is copied (each file
// fsynced) into a staging folder that then takes the new name, the caller
// switches the account over, and only then are the messages that arrived
// meanwhile carried across and the old tree deleted. Used by QNMoveDir.
// Never deletes anything from the old directory before the switch
// succeeded, never writes a file over another, and leaves marks that let a
// later run finish a move that was interrupted.
#pragma once

#include <functional>
#include <string>

#include "foundation/mailbox_locks.h"

namespace qn::util {

// Hidden names the move uses beside and inside the new directory.
inline constexpr std::string_view kStagingPrefix = ".qnmovedir.";
inline constexpr std::string_view kMoveMarkName = ".qnmovedir";
// The old tree while its last messages are carried over: "<old>" + this.
inline constexpr std::string_view kRetiredSuffix = ".qnmovedir-old";
// What the POP lock that keeps readers out of the old directory meanwhile holds.
inline constexpr std::string_view kMoveLockContent = "QNMoveDir";

struct MoveTiming {
    int settleMs = 3000;     // after the switch, deliveries already under way may still land in the old place
    int quietMs = 1000;      // ... until nothing new has come for this long
    int maxSettleMs = 30000; // the whole wait is bounded
    int pollMs = 100;
};

struct MoveResult {
    bool moved = false;
    std::string why;   // when not moved: what stopped it
};

// Moves oldDir to newDir (both absolute, '/' at the end optional). switchOver
// records newDir for the account; it runs once the copy is whole, and the
// old tree is deleted only when it answered true (else the copy goes again).
MoveResult MoveMailDir(const std::string& oldDir, const std::string& newDir,
                       const std::function<bool()>& switchOver, const MoveTiming& timing = {});

// A directory that an interrupted move left switched but not finished: when
// mailDir holds the move's mark, carries what is left of the old tree named
// in it, deletes that tree and the mark. True when there was one to finish.
bool FinishInterruptedMove(const std::string& mailDir, const MoveTiming& timing = {});

// Removes the staging folders an interrupted run left beside newDir. Only
// for a caller that knows no other move runs (QNMoveDir holds its mutex).
void RemoveStaleStaging(const std::string& newDir);

}  // namespace qn::util
