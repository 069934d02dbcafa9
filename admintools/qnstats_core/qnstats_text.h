// Owns the small text helpers every page of QNStats shares (trimming,
// cutting at a character, fixed record fields, the list views' sort
// comparison). Used by the queue, log, user and report code. Never touches
// a file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qn::stats {

void TrimSpace(std::string& s);                       // codes up to 32 at both ends
void CutAtChar(std::string& s, char c);               // ends s at the first c
void CutAtLastChar(std::string& s, char c);           // ends s at the last c
void DropThroughChar(std::string& s, char c);         // removes up to and including the first c
void DropThroughLast(std::string& s, char c);         // the same through the last c
void ReplaceFromLast(std::string& s, char c, std::string_view with);
void StripLineEnd(std::string& s);
std::optional<std::size_t> FindNoCase(std::string_view text, std::string_view what);
void AppendIfMissing(std::string& s, char c);
// n characters of a record line from column at (fewer at its end), trailing blanks removed.
std::string CopyFixedField(std::string_view line, std::size_t at, std::size_t n);
// Case-insensitive comparison of two sort keys, negated when descending.
int SortCompare(std::string_view a, std::string_view b, bool descending);
// ASCII lower case, without the locale (the log parser calls it per byte).
inline char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
// A Yes/No option: its first character is 'Y' or 'y'.
bool IsYesText(std::string_view v);

}  // namespace qn::stats
