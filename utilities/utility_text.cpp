/*
 * Trims blanks and resolves file names, preferring an existing entry's own spelling.
 */
#include "utilities/utility_text.h"

#include "platform/files.h"

namespace qn::util {

std::string TrimBlanks(std::string_view text) {
    const std::size_t first = text.find_first_not_of(' ');
    // Empty or all-blank text ends here; past this point last is at least first.
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(' ');
    return std::string(text.substr(first, last - first + 1));
}

std::string EntryPath(const std::string& dir, std::string_view name) {
    auto found = plat::FindNoCase(dir, name);
    return found ? *found : plat::JoinPath(dir, name);
}

}  // namespace qn::util
