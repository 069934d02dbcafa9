// Owns the configured CGIs of a web server: the entries "CgiBase%d",
// "CgiFile%d" and "CgiAuth%d" of the settings, each a library CGI (a shared
// library exporting Main and optionally StartUp and ShutDown, loaded once at
// start) or a program CGI (an executable run once per request); matching a
// request path to an entry; starting and shutting down the libraries; and
// the library threads that outlived their request. Filled on the main thread
// before the workers start and only read while the server runs.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/dynlib.h"

namespace qn::web {

class WebSettings;
class WebServerLog;

constexpr int kMaxCgiEntries = 50;
constexpr std::size_t kCgiBaseReadSize = 128;
constexpr std::size_t kCgiFileReadSize = 256;
// Shared libraries are recognised by this ending.
inline constexpr std::string_view kLibraryCgiSuffix = ".so";

// The library interface. Main owns both descriptors (it must close them; the
// response ends when outFd is closed); inFd is -1 without a request body;
// environment is "NAME=value" texts each ended by NUL, then an empty one.
extern "C" {
using CgiMainFn = void (*)(int inFd, int outFd, const char* environment);
using CgiStartUpFn = bool (*)();
using CgiShutDownFn = void (*)();
}

struct CgiEntry {
    std::string base;                        // URL path prefix
    std::string file;                        // library or program path
    std::optional<std::string> credentials;  // stored (scrambled) form
    std::unique_ptr<plat::DynLib> library;   // none for a program CGI
    CgiMainFn main = nullptr;
    CgiStartUpFn startUp = nullptr;
    CgiShutDownFn shutDown = nullptr;

    bool IsLibrary() const { return main != nullptr; }
};

struct CgiMatch {
    const CgiEntry* entry = nullptr;
    std::string pathInfo;   // the path after the base (possibly empty)
};

class CgiTable {
public:
    CgiTable() = default;
    ~CgiTable();
    CgiTable(const CgiTable&) = delete;
    CgiTable& operator=(const CgiTable&) = delete;

    // Reads the entries of the settings (scrambling CgiAuth values written in
    // clear with a leading '-') and loads the libraries; logs each problem.
    void Load(const WebSettings& settings, WebServerLog& log);
    // Calls StartUp of every library in order. False when a library is
    // required and none exists, or one StartUp refuses (the earlier ones are
    // shut down again).
    bool StartLibraries(bool libraryRequired, WebServerLog& log);
    // Waits (bounded) for library threads still running, then calls ShutDown
    // of every library. A library whose thread never ended stays loaded.
    void ShutDownLibraries(WebServerLog& log);

    // The first entry whose base equals the start of path without regard to
    // case and is followed by the end or '/'.
    std::optional<CgiMatch> Find(std::string_view path) const;

    int CountLibraries() const;
    bool Empty() const { return entries_.empty(); }

    // A library thread that was still running when its request ended.
    void AdoptLingering(std::thread thread, std::shared_ptr<std::atomic<bool>> done);

private:
    std::vector<std::unique_ptr<CgiEntry>> entries_;
    std::mutex lingerMutex_;
    struct Lingering {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Lingering> lingering_;
    bool anyStuck_ = false;
};

}  // namespace qn::web
