/*
 * Splits an address pattern at its dots and returns the reason for the first part that can't
 * match, or an empty string.
 */
#include "editors/settings/address_patterns.h"

#include <vector>

namespace qn {

std::string OctetPatternProblem(std::string_view pattern) {
    std::vector<std::string_view> parts;
    // Empty parts are kept: "1..2.3" gives four parts, and the empty one is refused below.
    for (std::size_t start = 0;;) {
        std::size_t dot = pattern.find('.', start);
        parts.push_back(pattern.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.size() != 4) return "it must have four parts separated by '.'";
    for (std::string_view part : parts) {
        if (part == "*") continue;
        // Runs before std::stoi, which would throw on text without digits; three digits at most
        // can't overflow either.
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos)
            return "each part must be a number from 0 to 255 or '*' (\"" + std::string(part) + "\" is neither)";
        if (part.size() > 1 && part.front() == '0')
            return "a part with a leading zero (\"" + std::string(part) + "\") never matches an address";
        if (std::stoi(std::string(part)) > 255)
            return "each part must be a number from 0 to 255 or '*' (\"" + std::string(part) + "\" is too big)";
    }
    return {};
}

}  // namespace qn
