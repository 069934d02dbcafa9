// Owns StringCollection, an insertion-ordered set of strings kept in a text
// list file of the application directory or in the numbered keys of one INI
// section (the POP collection's lists of fetched message ids), and the reading
// and writing of such list files, shared with the exception lists. Every
// rewrite replaces the file atomically. Never keeps comment lines on rewrite.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qn {

constexpr std::size_t kListLineMax = 255;     // characters of a list-file line kept
constexpr int kCollectionHeaderFirst = 9125;  // string-table header texts 9125..9128
constexpr int kCollectionHeaderEnd = 9129;

// The entries of a list file: lines cut to kListLineMax characters, CR/LF
// stripped, empty lines and lines beginning with ';' or '#' skipped, the rest
// kept exactly and in order (duplicates included). A missing file gives none.
std::vector<std::string> ReadListFile(const std::string& path);
// Mode of a list file once written.
constexpr unsigned kListFileMode = 0600;
// Writes the string-table texts firstHeaderId..endHeaderId-1 (their line ends
// as CR LF), then one CR LF line per entry, mode kListFileMode. False when it
// cannot be written.
bool WriteListFile(const std::string& path, int firstHeaderId, int endHeaderId,
                   const std::vector<std::string>& entries);

class StringCollection {
public:
    StringCollection() = default;
    // Text form: dir + fileName (dir defaults to the application directory).
    static StringCollection LoadLines(std::string_view fileName, const std::string& dir);
    static StringCollection LoadLines(std::string_view fileName);
    // INI form: keys "0", "1", ... of section until the first empty or missing one.
    static StringCollection LoadIniList(const std::string& iniPath, std::string_view section);

    bool Contains(std::string_view text) const;
    void Add(std::string_view text);            // nothing when already a member (exact)
    void Remove(std::string_view text);
    void RemoveAt(int index);                   // nothing for an index outside the list
    // Removes every member not in list (exact), walking from the last member.
    void RetainOnly(const std::vector<std::string>& list);

    // Rewrites the text file: header texts 9125..9128, then list.
    bool SaveLines(const std::vector<std::string>& list) const;
    // Replaces the section with list as keys "0", "1", ... in one rewrite.
    bool SaveIniList(const std::vector<std::string>& list, std::string_view section) const;

    const std::vector<std::string>& Strings() const { return strings_; }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    std::vector<std::string> strings_;
};

}  // namespace qn
