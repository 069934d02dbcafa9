// Owns the remote configuration client's paths and its configuration store on
// the work copy: the program directory, the work directory "QNCFGWRK" inside
// it, the data files and masks there, and a `Setup` started in its work-copy
// mode (defaults written back, no directory created, no address detected,
// [Transfer] and [RasProfiles] left as downloaded). Used by the sessions, the
// pane and the work-copy editors. Never talks to a server.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/setup.h"

namespace qn {

inline constexpr std::string_view kWorkDirName = "QNCFGWRK";

class WorkCopyPaths {
public:
    WorkCopyPaths() = default;
    // programDir gets a trailing '/' when it has none.
    explicit WorkCopyPaths(std::string programDir);

    const std::string& ProgramDir() const { return programDir_; }  // ends with '/'
    std::string WorkDir() const;      // ProgramDir() + "QNCFGWRK", no trailing '/'
    std::string WorkDirSlash() const; // the same with '/'
    std::string MainIni() const;      // <work dir>/QUILLON.INI
    std::string SweepboxIni() const;  // <work dir>/SWEEPBOX.INI
    // A data file of the work copy: <work dir>/<name>, an existing entry
    // found without regard to case.
    std::string File(std::string_view name) const;
    // Names of the work directory's entries matching a mask such as "*.grp"
    // (any case), sorted.
    std::vector<std::string> Matching(std::string_view mask) const;
    // The web configuration server's settings beside the program directory
    // (no upload carries it).
    std::string WebConfigIni() const;

private:
    std::string programDir_;
};

// The store on the work copy; its constructor makes the program directory
// the current directory. One per pane, rebuilt after each download.
std::unique_ptr<Setup> OpenWorkCopyStore(const WorkCopyPaths& paths);

// Why the work copy must not be edited, or nullopt when it may: a [Files]
// value of the work QUILLON.INI that is not a plain file name (the editors
// would read and write outside the work directory, at a path the server
// chose), or an entry of the work directory that is a link or no regular
// file (reading it would reach a file elsewhere). The text names the key,
// the value or the entry; the caller shows and logs it and opens nothing.
std::optional<std::string> WorkCopyProblem(const WorkCopyPaths& paths);

// Mailing-list names of the work directory ("<address>.grp" without the
// extension), as the editors offer them.
std::vector<std::string> WorkListNames(const WorkCopyPaths& paths);

// [RasProfiles] of the work QUILLON.INI, which the server fills before a download.
std::vector<std::string> WorkRasProfiles(const Setup& setup);
bool WorkRasInstalled(const Setup& setup);

}  // namespace qn
