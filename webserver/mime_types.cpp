/*
 * Turns lines of a type and its extensions into a lookup table. Load reads the whole file and
 * hands it to LoadText, which splits each line and passes every word after the first to Add. Add
 * and GetType cut and lower-case an extension the same way, so both arrive at one key.
 */
#include "webserver/mime_types.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "foundation/helpers.h"
#include "platform/files.h"

namespace qn::web {
namespace {

std::vector<std::string_view> Tokens(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

}  // namespace

bool MimeTypeTable::Load(const std::string& path) {
    std::optional<std::string> text = plat::ReadFile(path);
    if (!text) return false;
    LoadText(*text);
    return true;
}

void MimeTypeTable::LoadText(std::string_view text) {
    for (std::string_view line : SplitLines(text)) {
        const std::vector<std::string_view> tokens = Tokens(line.substr(0, kMimeLineMax));
        // A blank line has no tokens and a lone type has one, so neither reaches tokens[0] here.
        for (std::size_t i = 1; i < tokens.size(); ++i) Add(tokens[i], tokens[0]);
    }
}

void MimeTypeTable::Add(std::string_view extension, std::string_view type) {
    std::string key(extension.substr(0, kMimeExtensionMax));
    ToLowerAscii(key);
    types_.emplace(std::move(key), std::string(type));
}

std::string_view MimeTypeTable::GetType(std::string_view extension) const {
    std::string key(extension.substr(0, kMimeExtensionMax));
    ToLowerAscii(key);
    auto it = types_.find(key);
    // The view points into the table's own string, so the table must outlive it.
    return it == types_.end() ? kDefaultMimeType : std::string_view(it->second);
}

}  // namespace qn::web
