// Owns the rewrite of the engine's line tables (alias.dat, ipscreen.dat,
// relay.dat ...) by their editors: the entries an editor hands back go into
// the file's entry lines while the comment and empty lines stay where they
// stood, so a note the administrator wrote by hand survives an edit. Used
// by every table editor of this folder. Never parses an entry itself: the
// caller says which lines are entries.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qn {

using IsTableEntry = std::function<bool(std::string_view line)>;

// The file's lines without their line ends ("\r\n" or "\n").
std::vector<std::string> TableLines(std::string_view content);
// The entry lines, in file order.
std::vector<std::string> TableEntries(std::string_view content, const IsTableEntry& isEntry);

// The new content, CR LF: the old file's non-entry lines where they were;
// the old entries still in `entries` in the slots of the old entries, in
// the order of `entries` (a sort permutes them); an entry that was not in
// the file follows the entry before it in `entries` (the first ones go
// before the first entry, or at the end when no old entry is left).
std::string RewriteTable(std::string_view oldContent, const std::vector<std::string>& entries,
                         const IsTableEntry& isEntry);

// The file OK writes: the old content with its comment lines kept
// (RewriteTable), or, for a file without any line, the engine's header of
// string-table texts firstHeader..endHeader-1 followed by the entries.
std::string TableFileAfterEdit(std::string_view oldContent, const std::vector<std::string>& entries,
                               int firstHeader, int endHeader, const IsTableEntry& isEntry);
// Entry lines of the engine's line tables: not empty, not a '#' comment.
bool IsHashTableEntry(std::string_view line);

// Reads a table file ("" when missing or unreadable).
std::string ReadTableFile(const std::string& path);
// Writes content over path by the atomic replace; false when it could not.
bool WriteTableFile(const std::string& path, std::string_view content);

}  // namespace qn
