// Owns the small text and name helpers the maintenance utilities share:
// trimming blanks (code 32 only; tabs and other controls stay) and naming a
// file of a folder by the entry that exists in any case. Used by Rollfix
// and Nestshift. Never writes a file.
#pragma once

#include <string>
#include <string_view>

namespace qn::util {

std::string TrimBlanks(std::string_view text);

// The existing entry of dir named name in any case, else dir and name joined.
std::string EntryPath(const std::string& dir, std::string_view name);

}  // namespace qn::util
