// Owns the mapping of a decoded request path onto a file below a root (the
// HTML folder, the CGI folder): the real path with every link resolved must
// stay inside the root, and the server's own files (its settings, sessions
// and file lists, logs, request-body folder and the mail server's
// application folder) are never served or run, wherever they lie. Used by the
// HTTP connection on any worker. Reads the file system only; changes nothing.
// The real path of a root is kept for kRootKeptMs (a root that is itself a
// link may be pointed elsewhere: that is seen within that time).
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qn::web {

// Names of the server's own files that are refused wherever they appear.
inline constexpr std::string_view kSessionsFileName = "Sessions.ini";
inline constexpr std::string_view kFileListName = "FileList.dat";
constexpr int kRootKeptMs = 1000;

class ServedPaths {
public:
    // Files and folders (folders end with '/') never served or run.
    void Protect(const std::string& path);

    // An open file of a result: closed with it.
    class OpenFile {
    public:
        OpenFile() = default;
        explicit OpenFile(int fd) : fd_(fd) {}
        OpenFile(OpenFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
        OpenFile& operator=(OpenFile&& o) noexcept {
            if (this != &o) {
                Reset();
                fd_ = std::exchange(o.fd_, -1);
            }
            return *this;
        }
        ~OpenFile() { Reset(); }
        int Fd() const { return fd_; }

    private:
        void Reset();
        int fd_ = -1;
    };
    struct Result {
        int status = 404;           // 200, 403 or 404
        std::string realPath;       // with status 200
        OpenFile file;              // with status 200 when found the short way: the file, read-only
        struct stat st{};           // with an open file: what it is
    };
    // The regular file that decodedPath names below root. A path ending in
    // '/' gets defaultFile appended. 404 when nothing (or a directory) is
    // there, 403 when the real path leaves root or is one of the server's own.
    Result ResolveFile(const std::string& root, std::string_view decodedPath, std::string_view defaultFile) const;
    // The same for a program below the CGI folder: a regular executable file.
    Result ResolveProgram(const std::string& root, std::string_view decodedPath) const;
    // True when realPath is one of the server's own files or lies in a protected folder.
    bool IsProtected(const std::string& realPath) const;

private:
    std::optional<std::string> RealRoot(const std::string& root) const;
    // The short way for a path without links: the kernel keeps the open
    // below the root. nullopt when it cannot tell (a link, an odd name).
    std::optional<Result> ResolveBeneath(const std::string& root, const std::string& relative) const;
    mutable std::mutex rootMutex_;
    mutable std::string rootKey_, rootReal_;
    mutable std::chrono::steady_clock::time_point rootUntil_{};
    std::vector<std::string> files_;
    std::vector<std::string> folders_;
};

}  // namespace qn::web
