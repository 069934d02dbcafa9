// Owns QNMoveDir: every account whose mail directory differs from what the
// mail-directory template now gives it is moved there (mail_dir_move.h) and
// the user list is changed through the user database library. Used by the
// QNMoveDir program, run by hand after [Templates] RootMailPath changed.
// Never changes an account whose files could not be copied; one run at a
// time per installation.
#pragma once

#include <ostream>
#include <string>

#include "utilities/mail_dir_move.h"

namespace qn::util {

// The program over the installation in appDir (ending with '/'): loads the
// user library from there, moves what needs moving, writes one line per
// account moved or failed to out. Answers 0 when the accounts were walked,
// 1 when the library or the run lock could not be had.
int QNMoveDirMain(const std::string& appDir, std::ostream& out, const MoveTiming& timing = {});

}  // namespace qn::util
