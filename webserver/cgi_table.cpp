/*
 * Keeps the table of CGI entries, libraries and programs alike, that web paths are matched
 * against. Load fills it from numbered settings, StartLibraries runs the optional start functions,
 * and Find picks the entry for a request path. Threads that outlast their request are handed over
 * through AdoptLingering. ShutDownLibraries waits for them before it calls the shut-down
 * functions, and what it learns in anyStuck_ decides whether the destructor may unload the
 * libraries.
 */
#include "webserver/cgi_table.h"

#include <chrono>
#include <filesystem>

#include "foundation/helpers.h"
#include "platform/files.h"
#include "webserver/web_auth.h"
#include "webserver/web_log.h"
#include "webserver/web_settings.h"
#include "webserver/web_variant.h"

namespace qn::web {
namespace {

// Bound on waiting for library threads at shut-down.
constexpr int kLingerWaitMs = 10000;

bool EndsWithNoCase(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && EqualsNoCase(s.substr(s.size() - tail.size()), tail);
}

// Any one execute bit is enough; whether this process itself may run the file is not tested.
bool IsExecutableFile(const std::string& path) {
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    return !ec && std::filesystem::is_regular_file(st) &&
           (st.permissions() & (std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec |
                                std::filesystem::perms::others_exec)) != std::filesystem::perms::none;
}

}  // namespace

CgiTable::~CgiTable() {
    // A std::thread destroyed while joinable ends the whole program, so threads that are still
    // running are let go.
    for (Lingering& l : lingering_)
        if (l.thread.joinable()) l.thread.detach();
    if (anyStuck_) {
        // A library still runs Main somewhere: unloading it would pull the code away.
        for (auto& e : entries_)
            if (e->library) (void)e->library.release();
    }
}

void CgiTable::Load(const WebSettings& settings, WebServerLog& log) {
    log.Log(kRoutine, "Loading CGIs...");
    const WebVariant& variant = settings.Variant();
    // A gap in the numbers does no harm, and the order of the numbers becomes the order in which
    // Find tries the entries.
    for (int n = 1; n <= kMaxCgiEntries; ++n) {
        const std::string num = std::to_string(n);
        std::string base = settings.ReadString("WebServer", "CgiBase" + num, "", kCgiBaseReadSize);
        std::string file = settings.ReadString("WebServer", "CgiFile" + num, "", kCgiFileReadSize);
        if (base.empty() || file.empty()) continue;
        std::string auth = settings.ReadString("WebServer", "CgiAuth" + num, "", kCgiAuthReadSize);
        // A leading "-" marks a value typed in plain form: "-abc" is replaced by the scrambled
        // "abc" and written back to the settings.
        if (!auth.empty() && auth[0] == '-') {
            auth = ScrambleAuthValue(auth.substr(1));
            settings.WriteString("WebServer", "CgiAuth" + num, auth);
        }
        if (!plat::FileExistsAt(file)) {
            log.Log(kWarning, "Could not find " + file);
            continue;
        }
        auto entry = std::make_unique<CgiEntry>();
        entry->base = base;
        entry->file = file;
        if (!auth.empty()) entry->credentials = auth;
        if (EndsWithNoCase(file, kLibraryCgiSuffix)) {
            auto lib = std::make_unique<plat::DynLib>();
            CgiMainFn main = nullptr;
            if (lib->Open(file)) main = lib->Function<CgiMainFn>("Main");
            // Main is required, while StartUp and ShutDown may be null and are tested before each
            // call. The logged code is 1 when the library opened but has no Main.
            if (!main) {
                log.Log(kWarning, "Could not load " + file + ", error code " +
                                      std::to_string(lib->IsOpen() ? 1 : lib->ErrorCode()));
                continue;
            }
            entry->main = main;
            entry->startUp = lib->Function<CgiStartUpFn>("StartUp");
            entry->shutDown = lib->Function<CgiShutDownFn>("ShutDown");
            // The entry must own the library, because the three function pointers are valid just
            // as long as it stays loaded.
            entry->library = std::move(lib);
            log.Log(kRoutine, file + " loaded successfully");
            entries_.push_back(std::move(entry));
        } else if (IsExecutableFile(file)) {
            if (!variant.anyProgramCgi && !EqualsNoCase(base, kTwProgramCgiBase)) continue;
            entries_.push_back(std::move(entry));
        } else {
            log.Log(kWarning, "Don't know what to do with " + file);
        }
    }
}

int CgiTable::CountLibraries() const {
    int n = 0;
    for (const auto& e : entries_) n += e->IsLibrary() ? 1 : 0;
    return n;
}

bool CgiTable::StartLibraries(bool libraryRequired, WebServerLog& log) {
    if (CountLibraries() == 0) {
        if (!libraryRequired) return true;
        log.Log(kError, "No CGIs were defined!");
        return false;
    }
    log.Log(kRoutine, "Telling CGI DLLs to start up...");
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        CgiEntry& e = *entries_[i];
        // A library without StartUp counts as started.
        if (!e.startUp || e.startUp()) continue;
        log.Log(kError, e.file + " could not start up");
        // Those before the failed one are shut down again: if entry 2 fails, entries 0 and 1 get
        // the call and entry 2 does not. Clearing the table also drops the program entries.
        for (std::size_t j = 0; j < i; ++j)
            if (entries_[j]->shutDown) entries_[j]->shutDown();
        entries_.clear();
        return false;
    }
    return true;
}

void CgiTable::ShutDownLibraries(WebServerLog& log) {
    {
        std::lock_guard lock(lingerMutex_);
        // One deadline serves all threads together, so shut-down waits about 10 seconds at most,
        // not 10 for each.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerWaitMs);
        for (Lingering& l : lingering_) {
            while (!*l.done && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (*l.done) {
                l.thread.join();
            } else {
                anyStuck_ = true;
            }
        }
        // Joined threads leave the list; stuck ones stay for the destructor to detach.
        std::erase_if(lingering_, [](const Lingering& l) { return !l.thread.joinable(); });
    }
    if (CountLibraries() == 0) return;
    log.Log(kRoutine, "Telling CGI DLLs to shut down...");
    // One stuck thread stops the ShutDown call for every library, not just for its own.
    if (anyStuck_) {
        log.Log(kError, "A CGI library is still running a request; it is left loaded");
        return;
    }
    for (auto& e : entries_)
        if (e->shutDown) e->shutDown();
}

std::optional<CgiMatch> CgiTable::Find(std::string_view path) const {
    for (const auto& e : entries_) {
        const std::string_view base = e->base;
        if (path.size() < base.size() || !EqualsNoCase(path.substr(0, base.size()), base)) continue;
        // The base must end at a path boundary: "/cgi" matches "/cgi" and "/cgi/x", with "/x" as
        // the rest, but not "/cgi2". The first match wins, so a longer base has to come before a
        // shorter one that it begins with.
        if (path.size() > base.size() && path[base.size()] != '/') continue;
        return CgiMatch{e.get(), std::string(path.substr(base.size()))};
    }
    return std::nullopt;
}

// The thread must set done as it ends, because later calls join it with the lock held once the
// flag is true.
void CgiTable::AdoptLingering(std::thread thread, std::shared_ptr<std::atomic<bool>> done) {
    std::lock_guard lock(lingerMutex_);
    // Threads that have ended since are joined now.
    for (Lingering& l : lingering_)
        if (*l.done && l.thread.joinable()) l.thread.join();
    std::erase_if(lingering_, [](const Lingering& l) { return !l.thread.joinable(); });
    lingering_.push_back({std::move(thread), std::move(done)});
}

}  // namespace qn::web
