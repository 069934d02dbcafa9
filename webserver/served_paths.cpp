#include "webserver/served_paths.h"

#include <filesystem>

#include "foundation/helpers.h"
#include "platform/files.h"

namespace qn::web {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> RealPath(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return p.string();
}

bool IsInside(const std::string& real, const std::string& realRoot) {
    if (realRoot == "/") return true;
    return real.size() > realRoot.size() && real.compare(0, realRoot.size(), realRoot) == 0 &&
           real[realRoot.size()] == '/';
}

}  // namespace

void ServedPaths::Protect(const std::string& path) {
    const bool folder = !path.empty() && path.back() == '/';
    std::optional<std::string> real = RealPath(path);
    std::string p = real ? *real : path;
    if (folder) {
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        folders_.push_back(p);
    } else {
        files_.push_back(p);
    }
}

bool ServedPaths::IsProtected(const std::string& realPath) const {
    const std::string base = plat::BaseOf(realPath);
    if (EqualsNoCase(base, kSessionsFileName) || EqualsNoCase(base, kFileListName)) return true;
    for (const std::string& f : files_)
        if (realPath == f) return true;
    for (const std::string& d : folders_)
        if (realPath == d || IsInside(realPath, d)) return true;
    return false;
}

std::optional<std::string> ServedPaths::RealRoot(const std::string& root) const {
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(rootMutex_);
        if (root == rootKey_ && now < rootUntil_) return rootReal_;
    }
    std::optional<std::string> real = RealPath(root);
    if (real) {
        std::lock_guard lock(rootMutex_);
        rootKey_ = root;
        rootReal_ = *real;
        rootUntil_ = now + std::chrono::milliseconds(kRootKeptMs);
    }
    return real;
}

ServedPaths::Result ServedPaths::ResolveFile(const std::string& root, std::string_view decodedPath,
                                             std::string_view defaultFile) const {
    Result r;
    std::optional<std::string> realRoot = RealRoot(root);
    if (!realRoot) return r;
    std::string candidate = *realRoot + std::string(decodedPath);
    if (!candidate.empty() && candidate.back() == '/') candidate += defaultFile;
    std::optional<std::string> real = RealPath(candidate);
    if (!real || *real == *realRoot) return r;
    if (!IsInside(*real, *realRoot) || IsProtected(*real)) {
        r.status = 403;
        return r;
    }
    std::error_code ec;
    if (!fs::is_regular_file(*real, ec)) return r;
    r.status = 200;
    r.realPath = *real;
    return r;
}

ServedPaths::Result ServedPaths::ResolveProgram(const std::string& root, std::string_view decodedPath) const {
    Result r = ResolveFile(root, decodedPath, {});
    if (r.status != 200) return r;
    std::error_code ec;
    const fs::perms p = fs::status(r.realPath, ec).permissions();
    if (ec || (p & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) == fs::perms::none) {
        r.status = 403;
        r.realPath.clear();
    }
    return r;
}

}  // namespace qn::web
