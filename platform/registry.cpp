/*
 * Stores named values in an INI file, with a section for each key path. Reads and writes find the
 * file anew through RegistryPath, so a changed environment takes effect at the next call, and pass
 * the key path through SectionOf, so that different separators lead to the same section. Tool-bar
 * layouts take the same two routes, as comma-separated numbers under a subkey.
 */
#include "platform/registry.h"

#include "platform/ini.h"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <system_error>
#include <unistd.h>

namespace plat {

namespace {

constexpr unsigned kRegistryFileMode = 0644;  // AppPath must be readable by every program of the system
constexpr const char* kToolBarsSubkey = "\\ToolBars";

// One spelling per key path: '\' separators, no doubled or trailing ones.
std::string SectionOf(std::string_view keyPath) {
    // "/Software//Brightfold/" becomes "Software\Brightfold": a separator at the start or right
    // after another is skipped.
    std::string out;
    for (char c : keyPath) {
        if (c == '/') c = '\\';
        if (c == '\\' && (out.empty() || out.back() == '\\')) continue;
        out += c;
    }
    while (!out.empty() && out.back() == '\\') out.pop_back();
    return out;
}

bool WriteValue(std::string_view keyPath, std::string_view name, std::optional<std::string_view> value) {
    const std::string path = RegistryPath();
    std::error_code ec;
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    IniBatch batch(path);
    batch.SetNewFileMode(kRegistryFileMode);
    batch.Set(SectionOf(keyPath), name, value);
    return batch.Commit();
}

}  // namespace

std::string DefaultRegistryPath(bool root, const char* xdgConfigHome, const char* home) {
    if (root) return kSystemRegistryPath;
    std::string base;
    // A relative XDG_CONFIG_HOME is passed over, as the file would then depend on the current
    // directory.
    if (xdgConfigHome != nullptr && *xdgConfigHome == '/') {
        base = xdgConfigHome;
    } else if (home != nullptr && *home != '\0') {
        base = std::string(home) + "/.config";
    } else {
        return kSystemRegistryPath;
    }
    return base + "/quillon/registry.ini";
}

std::string RegistryPath() {
    if (const char* over = std::getenv(kRegistryEnv); over != nullptr && *over != '\0') return over;
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        // The password entry fills in for a missing HOME. pw_dir points into storage that a later
        // lookup may overwrite, so it is used up before this function returns.
        if (const passwd* pw = ::getpwuid(::geteuid())) home = pw->pw_dir;
    }
    return DefaultRegistryPath(::geteuid() == 0, std::getenv("XDG_CONFIG_HOME"), home);
}

std::optional<std::string> RegistryGet(std::string_view keyPath, std::string_view name) {
    return IniFind(RegistryPath(), SectionOf(keyPath), name);
}

bool RegistrySet(std::string_view keyPath, std::string_view name, std::string_view value) {
    return WriteValue(keyPath, name, value);
}

bool RegistryDelete(std::string_view keyPath, std::string_view name) {
    return WriteValue(keyPath, name, std::nullopt);
}

std::optional<std::vector<int>> RegistryGetToolBar(std::string_view keyPath, std::string_view barName) {
    auto text = RegistryGet(SectionOf(keyPath) + kToolBarsSubkey, barName);
    if (!text || text->empty()) return std::nullopt;
    std::vector<int> layout;
    const char* p = text->data();
    const char* end = p + text->size();
    // "12,0,7" gives 12, 0 and 7. A space, a doubled or trailing comma, or a number too large for
    // int rejects the whole text, so no partial layout comes back.
    while (p < end) {
        int command = 0;
        auto [next, ec] = std::from_chars(p, end, command);
        if (ec != std::errc() || command < 0) return std::nullopt;
        layout.push_back(command);
        p = next;
        if (p < end && *p++ != ',') return std::nullopt;
        if (p == end && p[-1] == ',') return std::nullopt;
    }
    return layout;
}

// An empty layout is stored as empty text, which RegistryGetToolBar reports as nullopt. A negative
// number returns false before anything is written.
bool RegistrySetToolBar(std::string_view keyPath, std::string_view barName, const std::vector<int>& layout) {
    std::string text;
    for (int command : layout) {
        if (command < 0) return false;
        if (!text.empty()) text += ',';
        text += std::to_string(command);
    }
    return WriteValue(SectionOf(keyPath) + kToolBarsSubkey, barName, text);
}

}  // namespace plat
