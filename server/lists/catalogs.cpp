/*
 * Reads a catalog file into memory, finds an entry by the start of its magic name and turns the
 * entry's path into a real file path. FindCatalogFile runs the whole chain: LoadCatalog, the
 * password comparison, SplitCatalogEntry for each line, then CatalogFilePath. Nothing is cached,
 * so a changed catalog takes effect at the next request. Failures show as exists = false or
 * nullopt, without a reason.
 */
#include "server/lists/catalogs.h"

#include <filesystem>
#include <fstream>

#include "foundation/helpers.h"
#include "platform/files.h"

namespace qn {

namespace {

// Compares whole path components, not characters: "/app2/x" is not inside "/app", though the text
// begins alike. Both paths must already be canonical.
bool Inside(const std::filesystem::path& path, const std::filesystem::path& dir) {
    auto p = path.begin();
    for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
        if (d->empty()) continue;   // the trailing separator of the directory
        if (p == path.end() || *p != *d) return false;
    }
    return true;
}

}  // namespace

bool IsCatalogName(std::string_view name) {
    return !name.empty() && name.find_first_of("/\\:") == std::string_view::npos && name != "." && name != "..";
}

CatalogPacket LoadCatalog(const std::string& appDir, std::string_view name) {
    CatalogPacket c;
    if (!IsCatalogName(name)) return c;
    std::string file(name);
    if (file.find(".cat") == std::string::npos) file += kCatalogExtension;
    c.name = file;
    CutAtChar(c.name, '.');
    // Only the reported name is shortened. "Longnamefile" gives c.name "Longname", while the file
    // looked up stays "Longnamefile.cat".
    if (c.name.size() > kCatalogNameMax) c.name.resize(kCatalogNameMax);
    auto path = plat::FindNoCase(appDir, file);
    if (!path) return c;
    std::ifstream in(*path, std::ios::binary);
    if (!in) return c;
    c.exists = true;
    std::string line;
    bool first = true;
    // A last line without a line end is not read.
    while (std::getline(in, line) && !in.eof()) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > kCatalogLineMax) line.resize(kCatalogLineMax);
        if (first) {
            c.password = line.substr(0, kCatalogPasswordMax);
            first = false;
            continue;
        }
        c.entries.push_back(line);
    }
    return c;
}

CatalogEntry SplitCatalogEntry(std::string_view line) {
    CatalogEntry e;
    auto comma = line.find(',');
    e.magicName = std::string(line.substr(0, comma));
    if (comma != std::string_view::npos) {
        e.path = std::string(line.substr(comma + 1));
        TrimChar(e.path, ' ', 1);
    }
    return e;
}

std::optional<std::string> CatalogFilePath(const std::string& appDir, std::string_view entryPath) {
    if (entryPath.empty()) return std::nullopt;
    std::string raw(entryPath);
    ReplaceChar(raw, '\\', '/');
    std::filesystem::path path = raw[0] == '/' ? std::filesystem::path(raw) : std::filesystem::path(appDir) / raw;
    for (const auto& part : path)
        if (part == "..") return std::nullopt;
    std::error_code ec;
    // Resolving links on both sides before the comparison makes Inside judge the place where the
    // file really lies; a path that does not exist fails here.
    const auto real = std::filesystem::canonical(path, ec);
    if (ec) return std::nullopt;
    const auto dir = std::filesystem::canonical(appDir, ec);
    if (ec || !Inside(real, dir) || !std::filesystem::is_regular_file(real, ec)) return std::nullopt;
    return real.string();
}

std::optional<std::string> FindCatalogFile(const std::string& appDir, std::string_view catalog,
                                           std::string_view password, std::string_view magicName) {
    const CatalogPacket c = LoadCatalog(appDir, catalog);
    if (!c.exists || !EqualsNoCase(c.password, password)) return std::nullopt;
    for (const auto& line : c.entries) {
        const CatalogEntry e = SplitCatalogEntry(line);
        // The request may be a shortened name: "rep" finds "Report". The first match decides, so
        // when its file may not be sent, later entries are not tried.
        if (e.magicName.size() >= magicName.size() && EqualsNoCase(e.magicName.substr(0, magicName.size()), magicName))
            return CatalogFilePath(appDir, e.path);
    }
    return std::nullopt;
}

}  // namespace qn
