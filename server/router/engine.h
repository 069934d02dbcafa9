// Owns the server program's entry: the service install and remove commands,
// and the hooks that put the Router under the application object's start-up
// (build after the single-instance guard, close check on a stop request,
// tear-down with the log trailer after the loop). Used by apps/quillon.
// Never parses the rest of the command line itself: the application object does.
#pragma once

#include <string>
#include <vector>

namespace qn {

class EngineView;

inline constexpr const char* kInstallServiceOption = "--install-service";
inline constexpr const char* kRemoveServiceOption = "--remove-service";

// Runs the server (or the service command given on the command line) and
// answers the process's exit status. view: what the console shows (may be null).
int RunServer(int argc, const char* const* argv, EngineView* view);

}  // namespace qn
