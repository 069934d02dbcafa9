/*
 * Rewrites mail header lines by a table of text replacements held in memory. The constructor loads
 * the table and the exception list; after that the passes are const and leave both unchanged.
 * TranslateFile hands a whole file to TranslateText, which cuts it into lines, and
 * TranslateHeaderLine asks the exceptions before TranslateLine applies the entries. Entries stay
 * in their raw form and are split anew for each line they are applied to.
 */
#include "server/store/header_translation.h"

#include <fstream>

#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "platform/files.h"

namespace qn {

// Only the first '=' divides, so "Old = a=b" gives "Old" and "a=b". Without an '=' the replacement
// is empty, which makes the entry delete its text. Only blanks are trimmed, not tabs.
void SplitTranslation(std::string_view entry, std::string& original, std::string& replacement) {
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) {
        original = std::string(entry);
        replacement.clear();
    } else {
        original = std::string(entry.substr(0, eq));
        replacement = std::string(entry.substr(eq + 1));
    }
    while (!original.empty() && original.back() == ' ') original.pop_back();
    std::size_t b = 0;
    while (b < replacement.size() && replacement[b] == ' ') ++b;
    replacement.erase(0, b);
}

TranslationPacket::TranslationPacket(const std::string& tableFile, const std::string& exceptFile) {
    std::ifstream in(tableFile, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        // The binary stream keeps the CR of a CRLF line end; left in place, it would make blank
        // lines look like entries and end up inside replacements.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > kTranslationLineRead) line.resize(kTranslationLineRead);
        if (line.empty() || line[0] == '#') continue;
        entries.push_back(line);
    }
    // "/etc/x.txt" splits into "/etc/" and "x.txt"; a name without a slash gets an empty
    // directory.
    auto slash = exceptFile.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : exceptFile.substr(0, slash + 1);
    exceptions = UnlessPacket(std::string_view(exceptFile).substr(slash == std::string::npos ? 0 : slash + 1), dir);
}

TranslationPacket TranslationPacket::Load(const Setup& setup) {
    return TranslationPacket(plat::ResolveNoCase(setup.AppDir() + setup.GetFilesTransHeader()),
                             plat::ResolveNoCase(setup.AppDir() + setup.GetFilesTransExcept()));
}

void TranslationPacket::TranslateLine(std::string& line, std::size_t capacity) const {
    // Each entry sees the result of those before it: with "a = b" followed by "b = c", an "a" ends
    // as "c".
    for (const auto& entry : entries) {
        std::string original, replacement;
        SplitTranslation(entry, original, replacement);
        if (original.empty()) continue;
        if (FindTextNoCase(line, original) == std::string::npos) continue;
        ReplaceAllNoCase(line, original, replacement, capacity);
    }
}

void TranslationPacket::TranslateHeaderLine(std::string& line, std::size_t capacity) const {
    if (exceptions.MatchHeaderLine(line) >= 0) return;
    TranslateLine(line, capacity);
}

std::string TranslationPacket::TranslateText(std::string_view text) const {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string line(text.substr(pos, end - pos));
        bool cr = !line.empty() && line.back() == '\r';
        if (cr) line.pop_back();
        // The length is measured without the line end. A line of 4999 characters is translated,
        // one of 5000 is copied unchanged.
        if (line.size() <= kTranslateFileLineMax) TranslateHeaderLine(line, kTranslateFileCapacity);
        out += line;
        if (cr) out += '\r';
        if (nl != std::string_view::npos) out += '\n';
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
    }
    return out;
}

bool TranslationPacket::TranslateFile(const std::string& path) const {
    // An empty table counts as success without reading the file; false is left for a failed read
    // or replace.
    if (entries.empty()) return true;
    auto content = plat::ReadFile(path);
    if (!content) return false;
    return plat::AtomicReplace(path, TranslateText(*content));
}

}  // namespace qn
