// Checks the client-address patterns that the relay and remote-configuration
// editors store. The engine compares such a pattern with a dotted address
// part by part as text, "*" taking any value, so a part that is not "*" or a
// plain octet (no sign, no leading zero, at most 255) can never match.
#pragma once

#include <string>
#include <string_view>

namespace qn {

// Empty when the pattern has four parts that can each match; else why not.
std::string OctetPatternProblem(std::string_view pattern);

}  // namespace qn
