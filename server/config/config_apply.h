// Owns applying an uploaded `ConfigPackage`: each embedded file the level may
// send replaces its file of the application directory (a back-up copy first,
// the new text written to a temporary file and renamed over the old one only
// when it arrived whole), the supervisor's main INI merged key by key without
// the remote-configuration sections, the group and catalog deletions, the
// reload after "+APPLY" with the rights import, the account announcements and
// the server switches. Used by the remote-configuration session once an
// upload's size was checked. Reaches the engine only through its ConfigPort;
// never replaces a file through a link or outside the application directory.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qn {

class ConfigPort;

class Setup;

inline constexpr std::string_view kRightsFileName = "RIGHTS.DAT";
inline constexpr std::string_view kImportUsersSemaphore = "IMPUSERS.SEM";
// A line of the rights file is read with this many characters at most.
constexpr std::size_t kRightsLineMax = 255;

struct ApplyResult {
    // What could not be carried out, in upload order ("+FILE name
    // (incomplete)" ...): the client is told of each. What the logon may not
    // send is skipped and only logged, as a client that sends back its whole
    // download expects.
    std::vector<std::string> failed;
};

// Applies the package text for a session of level; log takes the transcript
// lines (7614, 7615, 7617-7622, 7626-7628, the skipped and the failed parts).
// engine: null when no engine runs (nothing reloaded or announced).
ApplyResult ApplyUpload(const Setup& setup, int level, std::string_view package,
                        const std::function<void(std::string_view)>& log, ConfigPort* engine);

// The rights import: each line of RIGHTS.DAT in appDir (comma-separated: an
// unused field, an INI file relative to appDir, then right codes each
// followed by a comma) gives that INI a new [Helmsite] section with "Yes" for
// each code's key. The file is read only when it is a plain file (not a
// link) and deleted only after every INI was written. False when something
// could not be written (the rights file then stays for the next import).
bool ImportRights(const std::string& appDir, const std::function<void(std::string_view)>& log);

}  // namespace qn
