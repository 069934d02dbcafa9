// Owns "FileList.dat", the list of configuration files the administrator may
// edit in the browser, grouped under "Program=" lines (name, folder,
// description) with "File=" lines (path, where "$DIR$" is the program's
// folder, description, flags such as READONLY). Read line by line with one
// line of look-ahead, so that a program's list stops at the next program.
// Used by the FileList and EditFile views; never writes the file.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qn::admin {

inline constexpr std::string_view kFileListFile = "FileList.dat";
constexpr std::size_t kFileListLineMax = 255;

struct FileListProgram {
    std::string name, dir, description;
};
struct FileListFile {
    std::string path, description, flags;
};

class FileList {
public:
    // False when the file cannot be read.
    bool Open(const std::string& path);
    void Rewind() { next_ = 0; }
    bool IsOpen() const { return open_; }

    // The next "Program=" line before the next "File=" line; the File= line stays unread.
    std::optional<FileListProgram> NextProgram();
    // The next "File=" line before the next "Program=" line (that line stays unread),
    // with "$DIR$" replaced by programDir.
    std::optional<FileListFile> NextFile(const std::string& programDir);
    // The "File=" entry of path (compared without regard to case after "$DIR$"
    // is replaced), read from the start.
    std::optional<FileListFile> Find(const std::string& path) const;

private:
    enum class Kind { Program, File, Other };
    static Kind KindOf(const std::string& line);
    std::vector<std::string> lines_;
    std::size_t next_ = 0;
    bool open_ = false;
};

}  // namespace qn::admin
