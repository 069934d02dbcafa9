// Owns UnlessPacket, an exception list loaded from a text file of the
// application directory, with the four tests the features apply to it
// (addresses with '*' sides, header-name prefixes, wildcard patterns,
// substrings), and SaveUnlessList, which rewrites such a file with its
// comment header. Used by header translation, the DNS blacklist check, the
// collection's recipient handling, list confirmations and kill files. Never
// keeps hand-written comment lines on rewrite.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qn {

// String-table header ranges of the lists (first id, end id).
constexpr int kExceptionHeaderFirst = 9120, kExceptionHeaderEnd = 9124;
constexpr int kAuthHeaderFirst = 9135, kAuthHeaderEnd = 9137;
constexpr int kSpamExceptionHeaderFirst = 9275, kSpamExceptionHeaderEnd = 9278;

class UnlessPacket {
public:
    UnlessPacket() = default;
    // Loads dir + fileName (dir defaults to the application directory); a
    // missing file gives an empty list.
    explicit UnlessPacket(std::string_view fileName);
    UnlessPacket(std::string_view fileName, const std::string& dir);

    void Add(std::string_view text);     // unless an equal entry exists (exact)
    void Remove(std::string_view text);  // the first equal entry
    void RemoveAt(int index);            // nothing for an index outside the list

    // True when an entry equals the address (case-insensitive), an entry side
    // "*" standing for the address's mailbox (before its last '@') or domain
    // (after its first '@'). A '*' inside a longer side is literal.
    bool MatchAddress(std::string_view address) const;
    // Index of the first entry containing text (case-sensitive), or -1.
    int FindEntryContaining(std::string_view text) const;
    // Index of the first entry that, with ':' appended when missing, begins
    // the header line (case-insensitive), or -1.
    int MatchHeaderLine(std::string_view headerLine) const;
    // Index of the first entry whose wildcard pattern matches the whole text, or -1.
    int MatchPattern(std::string_view text) const;

    const std::vector<std::string>& Entries() const { return entries_; }
    std::vector<std::string>& Entries() { return entries_; }
    std::string entryText;   // the editor's edit field

private:
    std::vector<std::string> entries_;
};

// Writes path: string-table texts firstHeaderId..endHeaderId-1, then each entry.
bool SaveUnlessList(const std::string& path, const UnlessPacket& packet, int firstHeaderId, int endHeaderId);

// The header-name form of an editor entry: upper case, ending with ':'.
std::string NormalizeHeaderEntry(std::string_view text);

}  // namespace qn
