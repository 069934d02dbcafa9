/*
 * Reads the list of editable files into memory once and answers every later question from those
 * lines. Open keeps the non-empty lines that are not comments. NextProgram and NextFile then share
 * one position, next_, and each stops at a line of the other kind without using it up, so a caller
 * reads a program, drains its files, then asks for the next program. Find walks the same lines on
 * its own and leaves that position alone.
 */
#include "webadmin/file_list.h"

#include "foundation/helpers.h"
#include "platform/files.h"

namespace qn::admin {
namespace {

// The three fields of a line after its keyword: up to the first ',', from
// the second character after it to the next ',', the rest; each trimmed.
struct Fields {
    std::string a, b, c;
};

Fields Split(std::string_view rest) {
    Fields f;
    const std::size_t c1 = rest.find(',');
    f.a = std::string(rest.substr(0, c1));
    // "Mail, /srv/mail, Main" has c1 = 4, so the second field starts at 6, past the comma and the
    // character after it. "Mail," alone (4 + 2 > 5) leaves b and c empty.
    if (c1 != std::string_view::npos && c1 + 2 <= rest.size()) {
        std::string_view after = rest.substr(c1 + 2);
        const std::size_t c2 = after.find(',');
        f.b = std::string(after.substr(0, c2));
        if (c2 != std::string_view::npos) f.c = std::string(after.substr(c2 + 1));
    }
    TrimSpace(f.a);
    TrimSpace(f.b);
    TrimSpace(f.c);
    return f;
}

std::string Cut(std::string s, std::size_t max) {
    if (s.size() > max) s.resize(max);
    return s;
}

FileListFile MakeFile(const std::string& line, const std::string& programDir) {
    Fields f = Split(std::string_view(line).substr(5));
    // The folder goes in before the cut, so the 259 characters bound the finished path.
    ReplaceAllNoCase(f.a, "$DIR$", programDir, 4096);
    return {Cut(f.a, 259), Cut(f.b, 63), Cut(f.c, 63)};
}

}  // namespace

bool FileList::Open(const std::string& path) {
    // A failed Open thus leaves an empty list, not the lines of an earlier one.
    lines_.clear();
    next_ = 0;
    std::optional<std::string> text = plat::ReadFile(path);
    open_ = text.has_value();
    if (!text) return false;
    for (std::string_view piece : SplitLines(*text)) {
        std::string line(piece.substr(0, kFileListLineMax));
        if (line.empty() || line[0] == '#') continue;
        lines_.push_back(std::move(line));
    }
    return true;
}

FileList::Kind FileList::KindOf(const std::string& line) {
    if (line.find(',') == std::string::npos) return Kind::Other;
    if (line.size() >= 8 && EqualsNoCase(std::string_view(line).substr(0, 8), "Program=")) return Kind::Program;
    if (line.size() >= 5 && EqualsNoCase(std::string_view(line).substr(0, 5), "File=")) return Kind::File;
    return Kind::Other;
}

std::optional<FileListProgram> FileList::NextProgram() {
    for (; next_ < lines_.size(); ++next_) {
        const Kind k = KindOf(lines_[next_]);
        // Files still unread under the current program end the walk here.
        if (k == Kind::File) return std::nullopt;
        if (k != Kind::Program) continue;
        Fields f = Split(std::string_view(lines_[next_++]).substr(8));
        return FileListProgram{Cut(f.a, 63), Cut(f.b, 259), Cut(f.c, 63)};
    }
    return std::nullopt;
}

std::optional<FileListFile> FileList::NextFile(const std::string& programDir) {
    for (; next_ < lines_.size(); ++next_) {
        const Kind k = KindOf(lines_[next_]);
        if (k == Kind::Program) return std::nullopt;
        if (k == Kind::File) return MakeFile(lines_[next_++], programDir);
    }
    return std::nullopt;
}

std::optional<FileListFile> FileList::Find(const std::string& path) const {
    std::string dir;
    for (const std::string& line : lines_) {
        const Kind k = KindOf(line);
        // Each Program= line sets the folder for the File= lines below it; before the first one
        // "$DIR$" becomes empty.
        if (k == Kind::Program) dir = Cut(Split(std::string_view(line).substr(8)).b, 259);
        if (k != Kind::File) continue;
        FileListFile f = MakeFile(line, dir);
        if (EqualsNoCase(f.path, path)) return f;
    }
    return std::nullopt;
}

}  // namespace qn::admin
