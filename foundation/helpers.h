// Owns the small helper set every program of the system shares: searching,
// cutting, trimming and replacing inside strings, wildcard matching, string-
// table formatting, and simple tests and operations on files and directories.
// Used by every layer above platform/. Keeps no state, never throws, and
// reports failure only through its results (false, npos, -1, 0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/string_table.h"

namespace qn {

constexpr std::size_t npos = std::string_view::npos;

// ---- search and compare -------------------------------------------------

// First position at which sub matches text case-insensitively (ASCII letters
// only); an empty sub matches at 0; npos when there is no match.
std::size_t FindTextNoCase(std::string_view text, std::string_view sub);
// Last position at which sub matches, compared exactly / case-insensitively.
std::size_t FindLast(std::string_view text, std::string_view sub);
std::size_t FindLastNoCase(std::string_view text, std::string_view sub);
bool ContainsNoCase(std::string_view text, std::string_view sub);
// Index of the first element equal to text case-insensitively, or -1.
int FindStringNoCase(const std::vector<std::string>& list, std::string_view text);
// Whole text against whole pattern: '*' any run, '?' any one character,
// '\' takes the next pattern character literally; other characters compare
// case-insensitively.
bool MatchWildcard(std::string_view pattern, std::string_view text);
bool EqualsNoCase(std::string_view a, std::string_view b);
// Orders texts without regard to ASCII case; other bytes by their value.
bool LessNoCase(std::string_view a, std::string_view b);
// True when text begins with prefix, compared case-insensitively.
bool HasPrefixNoCase(std::string_view text, std::string_view prefix);

// ---- cutting (in place) -------------------------------------------------

// Truncates s at the first / last c (c removed). False, s unchanged, when c is absent.
bool CutAtChar(std::string& s, char c);
bool CutAtLastChar(std::string& s, char c);
// Removes everything through the first c. False, s unchanged, when c is absent.
bool DropThroughChar(std::string& s, char c);
// Token forms: case-insensitive; with quoteAware, occurrences inside a
// double-quoted section are skipped (an unmatched quote opens nothing).
void CutAtToken(std::string& s, std::string_view token, bool quoteAware);
void CutAtLastToken(std::string& s, std::string_view token, bool quoteAware);
// Removes everything before the first occurrence plus that occurrence's first character.
void DropThroughToken(std::string& s, std::string_view token, bool quoteAware);

// ---- trimming, counting, replacing (in place) ---------------------------

// Removes trailing, then leading characters with codes 1 to 32.
void TrimSpace(std::string& s);
// side 1: leading run of c; any other side: trailing run of c.
void TrimChar(std::string& s, char c, int side);
// As TrimChar with the first character of set (nothing when set is empty).
void TrimCharOf(std::string& s, std::string_view set, int side);
std::size_t CountChar(std::string_view s, char c);
std::size_t CountCharInLength(std::string_view s, char c);
void ReplaceChar(std::string& s, char from, char to);
// Replaces occurrences of find, left to right, while the result (with a
// terminator) fits maxLen bytes; repl is never scanned again.
void ReplaceAllNoCase(std::string& s, std::string_view find, std::string_view repl, std::size_t maxLen);
// Replaces the first occurrence, cutting the result to maxLen characters.
// 0 (s unchanged) when find is absent or equals repl case-insensitively, else 1.
int ReplaceFirstNoCase(std::string& s, std::string_view find, std::string_view repl, std::size_t maxLen);
// Removes the first open..close section (nested sections of the same pair
// included; a missing close removes only the open). True when something went.
bool RemoveDelimited(std::string& s, char open, char close);
// Inserts ins before pos; nothing when pos is beyond the end.
void InsertAt(std::string& s, std::string_view ins, std::size_t pos);
// Upper-cases the first character and every character after a blank, lower-cases the rest.
void ProperCase(std::string& s);

// The lines of text without their line ends (LF or CR LF); a last line
// without a line end counts, an empty text has none.
std::vector<std::string> SplitLines(std::string_view text);

void ToUpperAscii(std::string& s);
void ToLowerAscii(std::string& s);
// Copies: s with ASCII letters lowered; s without the spaces, tabs, CRs and LFs around it.
std::string LowerAscii(std::string_view s);
std::string TrimBlanks(std::string_view s);
// s with every control byte (below 0x20, and DEL) that keep does not name,
// and every C1 control (a byte 0x80-0x9F outside a UTF-8 sequence, or one
// encoded as U+0080-U+009F), shown as '?': the one cleaning of outside text
// for a log line or a header field, so that no peer can colour, garble or forge them.
std::string WithoutControlBytes(std::string_view s, std::string_view keep = "\t");
// The same, appended to out.
void AppendWithoutControlBytes(std::string& out, std::string_view s, std::string_view keep = "\t");
// Appends v in decimal, zeros in front up to width digits (as "%0<width>lu"; width up to 20).
void AppendDecimal(std::string& out, unsigned long v, int width = 1);
// Appends v in decimal with its sign (as "%lld").
void AppendSignedDecimal(std::string& out, long long v);
// buffer gets the room of taken (a buffer swapped out for use) back, emptied,
// unless something was put into buffer meanwhile.
void GiveBackRoom(std::string& taken, std::string& buffer);
// Buffers passed on from one session to the next on the same thread: a block
// above the allocator's small sizes costs it a search and a merging of free
// blocks at each take and give, a kept one nothing. TakeRoom answers an empty
// buffer with at least room reserved; KeepRoom keeps an emptied buffer for the
// next TakeRoom of the thread (at most kKeptRooms of them, none below
// kKeptRoomMin or above kKeptRoomMax bytes).
constexpr std::size_t kKeptRooms = 32;
constexpr std::size_t kKeptRoomMin = 1024;
constexpr std::size_t kKeptRoomMax = 16 * 1024;
std::string TakeRoom(std::size_t room);
void KeepRoom(std::string&& buffer);
// Leading blanks, optional sign, decimal digits; stops at the first non-digit;
// no digits give 0. Saturates at the 32-bit limits instead of overflowing.
std::int32_t DecimalToInt(std::string_view s);

// ---- files and directories ---------------------------------------------

// A bare file name: not empty, not "." or "..", no '/', '\\' or ':', no
// control character. Names that come from outside (a package, a settings
// file) must pass it before they are joined to a directory.
bool IsPlainFileName(std::string_view name);
// True when path is not empty and names anything (file or directory).
bool FileExists(const std::string& path);
bool DirExists(const std::string& path);
// dir with a '/' at its end (added when missing; an empty text stays empty).
std::string WithTrailingSlash(std::string dir);
// Creates every directory named before each '/'; the last component only when
// path ends with '/'. Result: DirExists(path).
bool MakeDirPath(const std::string& path);
// Deletes the directory with everything below it. Symbolic links are removed
// as links, never followed. True when the directory itself was removed.
bool RemoveDirTree(const std::string& path);
// Size in bytes (saturated to 32 bits); 0 when missing, hidden (dot-file) and
// skipHidden, or a directory and skipDirs.
std::uint32_t GetFileSizeByName(const std::string& path, bool skipHidden, bool skipDirs);
// Adds to count and bytes the non-empty files of dir that do not end in .MRK
// or .LCK (any case); subdirectories only when recurse; dot-files only when includeHidden.
void GetDirStats(const std::string& dir, std::uint32_t& count, std::uint64_t& bytes, bool recurse,
                 bool includeHidden);
// The process's current directory, without a trailing '/' except for the root.
std::string GetCurrentDirPath();

}  // namespace qn
