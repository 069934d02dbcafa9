// Owns the file-backed registry: named values under key paths such as
// "Software\Brightfold\Quillon", kept in one INI file (one section per key
// path). Holds the application path `AppPath` that companion programs look up
// and the tool-bar layouts of the GUI programs. The file is
// $QUILLON_REGISTRY when set, else /etc/quillon/registry.ini for root, else
// $XDG_CONFIG_HOME/quillon/registry.ini (~/.config when unset).
// Used by the application start-up and the GUI shells. Never holds secrets.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// Environment variable that names the registry file (tests, private installs).
inline constexpr const char* kRegistryEnv = "QUILLON_REGISTRY";
inline constexpr const char* kSystemRegistryPath = "/etc/quillon/registry.ini";
// Value name of the application directory.
inline constexpr const char* kAppPathValue = "AppPath";

// The registry file in use now (environment read on each call).
std::string RegistryPath();
// The default for a user: the system file for root, else under xdgConfigHome or home/.config
// (either may be null or empty).
std::string DefaultRegistryPath(bool root, const char* xdgConfigHome, const char* home);

// Key paths and value names are compared without regard to case; '/' and '\' both separate
// key levels. Get: nullopt when the value is missing. Set creates the file (mode 0644) and its
// directory; false when it cannot be written or the name or value holds a line break.
std::optional<std::string> RegistryGet(std::string_view keyPath, std::string_view name);
bool RegistrySet(std::string_view keyPath, std::string_view name, std::string_view value);
bool RegistryDelete(std::string_view keyPath, std::string_view name);

// A tool-bar layout: command numbers in order, 0 standing for a separator. Stored under the
// key path's "ToolBars" subkey as one comma-separated value per bar name. Get: nullopt when
// nothing (or an empty layout) was saved, or the saved text is not a list of numbers: the caller
// then uses its default layout.
std::optional<std::vector<int>> RegistryGetToolBar(std::string_view keyPath, std::string_view barName);
bool RegistrySetToolBar(std::string_view keyPath, std::string_view barName, const std::vector<int>& layout);

}  // namespace plat
