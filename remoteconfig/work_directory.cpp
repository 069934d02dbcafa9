/*
 * Locates the running program's directory through /proc/self/exe, builds the work directory's path
 * below it, and creates or empties that directory. The two path functions only build strings
 * ending in '/'; the disk changes only in EnsureWorkDirectory and EmptyWorkDirectory.
 */
#include "remoteconfig/work_directory.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/files.h"

namespace qn::rc {

std::string ProgramDirectory() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // When the link cannot be read the result is "./", so the work directory then depends on the
    // current directory.
    std::string dir = ec ? std::string(".") : exe.parent_path().string();
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir;
}

std::string WorkDirectory(const std::string& programDir) {
    std::string dir = programDir;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir + kWorkDirName + "/";
}

bool EnsureWorkDirectory(const std::string& workDir) {
    if (!plat::DirExistsAt(workDir)) ::mkdir(workDir.c_str(), 0700);
    // A trailing '/' makes path lookup follow a symbolic link, so the check gets the bare name.
    const std::string dir = workDir.back() == '/' ? workDir.substr(0, workDir.size() - 1) : workDir;
    if (!plat::IsPlainDir(dir)) return false;
    // Its file names show list addresses: for this user alone, also when an older version made it.
    ::chmod(dir.c_str(), 0700);
    return true;
}

std::optional<std::string> EmptyWorkDirectory(const std::string& workDir, const std::string& keep) {
    const std::string keepName = keep.empty() ? std::string() : plat::BaseOf(keep);
    std::error_code ec;
    std::filesystem::directory_iterator it(workDir, ec), end;
    if (ec) return workDir;
    for (; it != end; it.increment(ec)) {
        if (ec) return workDir;
        const std::string name = it->path().filename().string();
        if (!keepName.empty() && name == keepName) continue;
        // Files only: a directory someone put there is not the work copy's.
        if (it->is_directory(ec) && !it->is_symlink(ec)) continue;
        // A symbolic link to a directory gets here too: remove deletes the link, not its target.
        if (std::remove(it->path().c_str()) != 0) return it->path().string();
    }
    return std::nullopt;
}

}  // namespace qn::rc
