/*
 * Derives the paths of the downloaded configuration, opens a Setup store on it and decides whether
 * it may be edited. WorkCopyPaths keeps just the program directory and works out the other paths
 * on each call. WorkCopyProblem reads the main ini through those paths and needs no Setup, so a
 * caller can run it before OpenWorkCopyStore. The two RasProfiles readers instead take a store
 * that is already open.
 */
#include "remoteconfig/workcopy/work_copy.h"

#include <filesystem>
#include <system_error>

#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "platform/files.h"
#include "platform/ini.h"

namespace qn {

WorkCopyPaths::WorkCopyPaths(std::string programDir) : programDir_(std::move(programDir)) {
    // The emptiness test has to come first, since back() on an empty string is undefined.
    // "/opt/qn" becomes "/opt/qn/", and an empty argument becomes "/".
    if (programDir_.empty() || programDir_.back() != '/') programDir_ += '/';
}

std::string WorkCopyPaths::WorkDir() const { return programDir_ + std::string(kWorkDirName); }
std::string WorkCopyPaths::WorkDirSlash() const { return WorkDir() + '/'; }
std::string WorkCopyPaths::MainIni() const { return File(kMainIniName); }
std::string WorkCopyPaths::SweepboxIni() const { return File(kSweepboxIniName); }

std::string WorkCopyPaths::File(std::string_view name) const {
    return plat::ResolveNoCase(WorkDirSlash() + std::string(name));
}

std::vector<std::string> WorkCopyPaths::Matching(std::string_view mask) const {
    return plat::ListNoCase(WorkDir(), mask);
}

std::string WorkCopyPaths::WebConfigIni() const {
    return plat::ResolveNoCase(programDir_ + std::string(kWebConfigIniRelPath));
}

std::unique_ptr<Setup> OpenWorkCopyStore(const WorkCopyPaths& paths) {
    return std::make_unique<Setup>(paths.WorkDirSlash(), std::string(), SetupHooks{}, Setup::Start::WorkCopy);
}

std::optional<std::string> WorkCopyProblem(const WorkCopyPaths& paths) {
    const std::string ini = paths.MainIni();
    for (const SetupKeyInfo& k : Setup::KeyTable()) {
        // Keys of other kinds, and file keys meant to hold a full path, are exempt from the
        // plain-name rule.
        if (k.kind != SetupKeyInfo::Kind::File || Setup::IsFullPathFileKey(k.key)) continue;
        std::string value = plat::IniGetString(ini, "Files", k.key, k.def, kSetupFileReadSize);
        if (!value.empty() && value.back() == '/') value.pop_back();
        if (value.empty() || IsPlainFileName(value)) continue;
        return "The configuration names \"" + value + "\" as its [Files] " + std::string(k.key) +
               " file. Only a file name inside the work folder " + paths.WorkDir() +
               " is accepted, so the editor was not opened and nothing was written.";
    }
    std::error_code ec;
    // The link test is needed beside the second one because is_regular_file follows links and
    // would accept a link to a regular file. A subdirectory is refused too.
    for (const auto& e : std::filesystem::directory_iterator(paths.WorkDir(), ec)) {
        if (e.is_symlink(ec) || !e.is_regular_file(ec))
            return "The work folder holds \"" + e.path().filename().string() +
                   "\", which is a link or no regular file. The work copy is edited only in files of the work "
                   "folder itself, so the editor was not opened and nothing was written.";
    }
    return std::nullopt;
}

std::vector<std::string> WorkListNames(const WorkCopyPaths& paths) {
    std::vector<std::string> names;
    for (std::string name : paths.Matching("*.grp")) {
        name.resize(name.size() - 4);
        if (!name.empty()) names.push_back(std::move(name));
    }
    return names;
}

std::vector<std::string> WorkRasProfiles(const Setup& setup) {
    std::vector<std::string> profiles;
    // With Profile0 and Profile2 set but no Profile1, the result holds Profile0 alone.
    for (int n = 0;; ++n) {
        std::string name =
            plat::IniGetString(setup.MainIniPath(), "RasProfiles", "Profile" + std::to_string(n), "", 256);
        if (name.empty()) break;  // numbered without gaps
        profiles.push_back(std::move(name));
    }
    return profiles;
}

bool WorkRasInstalled(const Setup& setup) {
    return setup.GetYesNo(setting::kRasProfilesRasInstalled);
}

}  // namespace qn
