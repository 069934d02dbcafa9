// The program side of the window framework: the string table hook and the
// loader of libqnui.so.
#include "platform/ui/ui.h"

#include <cstdlib>
#include <filesystem>

#include "platform/dynlib.h"

#if defined(__SANITIZE_ADDRESS__)
// The toolkit's libraries come in by dlopen, so their thread-local blocks are
// dynamic. The sanitizer guesses the bounds of such a block it did not
// allocate from a header it expects before it; when the block happens to sit
// just past a page start that guess is wild, and the leak check at exit reads
// unmapped memory and dies. Those blocks hold only the toolkit's own state.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
#endif

namespace plat::ui {
namespace {

Toolkit* g_toolkit = nullptr;

}  // namespace

bool DisplayAvailable() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* v = std::getenv(name);
        if (v && *v) return true;
    }
    return false;
}

bool LoadToolkit(const std::string& modulePath, std::string& error) {
    if (g_toolkit) return true;
    if (!DisplayAvailable()) {
        error = "no display";
        return false;
    }
    std::vector<std::string> candidates;
    if (!modulePath.empty()) {
        candidates.push_back(modulePath);
    } else {
        std::error_code ec;
        std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (!ec) candidates.push_back((self.parent_path() / kModuleName).string());
        candidates.push_back(kModuleName);
    }
    // The module holds the GUI libraries: it stays mapped for the process's life.
    static DynLib* module = new DynLib;
    using Create = Toolkit* (*)(const char**);
    static Create create = nullptr;
    for (const std::string& path : candidates) {
        if (create) break;
        if (path.find('/') != std::string::npos && !std::filesystem::exists(path)) continue;
        if (!module->Open(path)) {
            error = module->ErrorText();
            continue;
        }
        create = module->Function<Create>("QnUiCreateToolkit");
        if (!create) {
            error = "the window module has no entry point";
            return false;
        }
    }
    if (create) {
        const char* why = nullptr;
        g_toolkit = create(&why);
        if (!g_toolkit) error = why ? why : "the window system cannot start";
        return g_toolkit != nullptr;
    }
    if (error.empty()) error = std::string(kModuleName) + " not found";
    return false;
}

bool ToolkitLoaded() { return g_toolkit != nullptr; }
Toolkit& Tk() { return *g_toolkit; }

void UnloadToolkit() {
    delete g_toolkit;
    g_toolkit = nullptr;
}


}  // namespace plat::ui
