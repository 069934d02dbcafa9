// Owns the table that maps a file extension to the Content-type sent with a
// static file, read at start-up from "MimeTypes.cfg" (lines of a type and its
// extensions). Used by the HTTP connection. Filled before the workers start
// and only read afterwards, so lookups need no lock.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace qn::web {

inline constexpr std::string_view kMimeTypesFile = "MimeTypes.cfg";
inline constexpr std::string_view kDefaultMimeType = "application/octet-stream";
constexpr std::size_t kMimeExtensionMax = 59;
constexpr std::size_t kMimeLineMax = 255;

class MimeTypeTable {
public:
    // Adds the lines of the file; false when it cannot be opened.
    bool Load(const std::string& path);
    // Lines of text (a type, then its extensions, separated by blanks or tabs).
    void LoadText(std::string_view text);
    // Later entries for the same extension do not replace the first.
    void Add(std::string_view extension, std::string_view type);
    // The type of an extension (any case), or kDefaultMimeType.
    std::string_view GetType(std::string_view extension) const;
    bool Empty() const { return types_.empty(); }

private:
    std::unordered_map<std::string, std::string> types_;   // lower-case extension -> type
};

}  // namespace qn::web
