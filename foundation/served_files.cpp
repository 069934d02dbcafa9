/*
 * Decides whether a path named in a mail text may be read, by comparing real paths. Both sides go
 * through Absolute and realpath: ServedFolders resolves the configured folders, RegularFilePath
 * the requested file, and ServedFileIn accepts the file when a folder is a prefix of it. An empty
 * string stands for refusal all the way through.
 */
#include "foundation/served_files.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "foundation/helpers.h"
#include "foundation/setup.h"

namespace qn {
namespace {

std::string RealPath(const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

std::string Absolute(const std::string& appDir, std::string path) {
    TrimSpace(path);
    if (path.empty()) return {};
    // The folder and the path are joined with nothing between them, so appDir must end in '/'.
    return path[0] == '/' ? path : appDir + path;
}

}  // namespace

bool ReadsServerFile(std::string_view text) {
    for (std::string_view macro : kFileReadingMacros)
        if (FindTextNoCase(text, macro) != npos) return true;
    return false;
}

std::vector<std::string> ServedFolders(const Setup& setup) {
    std::vector<std::string> folders;
    const std::string list = setup.GetAttachmentFolders();
    // With "a;b" the pieces start at 0 and 2, then start becomes 4 and ends the loop. An empty
    // piece resolves to "" and is skipped.
    for (std::size_t start = 0; start <= list.size();) {
        std::size_t end = list.find(';', start);
        if (end == std::string::npos) end = list.size();
        std::string real = RealPath(Absolute(setup.AppDir(), list.substr(start, end - start)));
        struct stat st {};
        if (!real.empty() && ::stat(real.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            // The final '/' makes the prefix test in ServedFileIn stop at a folder boundary:
            // "/srv/pub/" does not match "/srv/public/x".
            if (real.back() != '/') real += '/';
            folders.push_back(std::move(real));
        }
        start = end + 1;
    }
    return folders;
}

std::string RegularFilePath(const std::string& appDir, const std::string& path) {
    const std::string real = RealPath(Absolute(appDir, path));
    struct stat st {};
    if (real.empty() || ::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    return real;
}

std::string ServedFileIn(const std::vector<std::string>& folders, const std::string& appDir, const std::string& path) {
    const std::string real = RegularFilePath(appDir, path);
    if (real.empty()) return {};
    for (const std::string& folder : folders)
        if (real.size() > folder.size() && real.compare(0, folder.size(), folder) == 0) return real;
    return {};
}

std::string ServedFile(const Setup& setup, const std::string& path) {
    return ServedFileIn(ServedFolders(setup), setup.AppDir(), path);
}

}  // namespace qn
