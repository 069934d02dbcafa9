// Owns the server program's entry: the service install and remove commands,
// and the hooks that put the Router under the application object's start-up
// (build after the single-instance guard, with the engine's table of timed
// work, close check on a stop request, tear-down with the log trailer after
// the loop). Used by the program's entry (after AssembleEngine). Never parses
// the rest of the command line itself: the application object does.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qn {

class EngineView;
class Router;

// What a console plugs around the engine (every member may be unset).
struct ServerShell {
    std::function<void()> open;             // before the Router exists
    std::function<void(Router&)> attach;    // after the Router's set-up
    std::function<int()> runLoop;           // runs the message loop instead of the platform's
    std::function<void()> onActivate;       // a second start knocked
    std::function<void()> close;            // after the Router is gone
};

inline constexpr const char* kInstallServiceOption = "--install-service";
inline constexpr const char* kRemoveServiceOption = "--remove-service";

// Removes the service unit name from folder: false without an event when it
// is not installed; false after logEvent("Delete Service Failed") when it is
// and cannot be removed.
bool RemoveServiceUnit(const std::string& folder, const std::string& name,
                       const std::function<void(std::string_view)>& logEvent);

// Runs the server (or the service command given on the command line) and
// answers the process's exit status. view: what the console shows (may be null).
int RunServer(int argc, const char* const* argv, EngineView* view, const ServerShell* shell = nullptr);

}  // namespace qn
