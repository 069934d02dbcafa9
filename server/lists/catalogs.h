// Owns the run-time reading of the file catalogs "<name>.cat" of the
// application directory (line 1 the password, then "magic name, path"
// entries): the loader and the lookup of a mailed "Get" request. A request
// names a catalog and a magic name only; the file sent is one that the
// catalog lists and that lies inside the application directory tree (no
// "..", no outside absolute path, no link leading out). Used by the mailed
// commands and their catalog listing. Never writes a catalog.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qn {

constexpr std::size_t kCatalogNameMax = 8;
constexpr std::size_t kCatalogPasswordMax = 29;
constexpr std::size_t kCatalogLineMax = 255;
inline constexpr std::string_view kCatalogExtension = ".cat";
inline constexpr std::string_view kPublicCatalog = "Public";

struct CatalogEntry {
    std::string magicName, path;   // path as the catalog gives it
};

struct CatalogPacket {
    std::string name, password;
    std::vector<std::string> entries;   // the entry lines in file order
    bool exists = false;
};

// True when a mailed catalog name may name a catalog file at all.
bool IsCatalogName(std::string_view name);
// Loads "<appDir><name>.cat" (".cat" added unless the name holds it); a name
// that names no catalog or a missing file give exists = false.
CatalogPacket LoadCatalog(const std::string& appDir, std::string_view name);
// The parts of an entry line: before the first ',', and after it without leading blanks.
CatalogEntry SplitCatalogEntry(std::string_view line);
// The full path an entry names when that file may be sent: relative paths
// are taken from the application directory; the real path must be a regular
// file inside the application directory tree. nullopt otherwise.
std::optional<std::string> CatalogFilePath(const std::string& appDir, std::string_view entryPath);
// FindCatalogFile: the catalog exists, the password equals its password
// without regard to case, and an entry's magic name begins with the request
// (no case); the file that entry names, when it may be sent.
std::optional<std::string> FindCatalogFile(const std::string& appDir, std::string_view catalog,
                                           std::string_view password, std::string_view magicName);

}  // namespace qn
