#include "foundation/header_field.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "foundation/helpers.h"

namespace qn {
namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }

// One physical line without its line end, cut to limit. False at the end of the stream.
bool ReadPhysicalLine(std::istream& in, std::string& line, std::size_t limit) {
    line.clear();
    if (!std::getline(in, line)) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > limit) line.resize(limit);
    return true;
}

bool IsEmptyAfterLeadingBlanks(std::string_view line) {
    return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t'; });
}

// Joins a continuation line to line with one blank, its leading blanks
// dropped, while the joined text stays under maxLen - 10.
void AppendFold(std::string& line, std::string_view next, std::size_t maxLen) {
    std::size_t skip = 0;
    while (skip < next.size() && IsBlankOrTab(next[skip])) ++skip;
    const std::string_view rest = next.substr(skip);
    if (line.size() + 1 + rest.size() + 10 < maxLen) {
        line += ' ';
        line += rest;
    }
}

// Reads one logical line: a physical line and the continuation lines that follow it.
bool ReadUnfoldedLine(std::istream& in, std::string& line, std::size_t maxLen) {
    if (!ReadPhysicalLine(in, line, kHeaderLineLimit)) return false;
    if (IsEmptyAfterLeadingBlanks(line)) return true;  // the end of the header: never unfold past it
    std::string next;
    while (in.good()) {
        int c = in.peek();
        if (c != ' ' && c != '\t') break;
        const std::streampos before = in.tellg();
        ReadPhysicalLine(in, next, kHeaderLineLimit);
        if (IsEmptyAfterLeadingBlanks(next)) {  // an all-blank line ends the header: leave it
            in.clear();
            in.seekg(before);
            break;
        }
        AppendFold(line, next, maxLen);
    }
    return true;
}

bool HasQuoteBeforeAt(std::string_view s) { return s.find("\"@") != std::string_view::npos; }

// The physical line of text at pos (pos moves past it), its line end dropped
// and cut to kHeaderLineLimit; ended: it had its line end (a stream stays good
// after it). False at the end of the text.
bool NextPhysicalLine(std::string_view text, std::size_t& pos, std::string_view& line, bool& ended) {
    if (pos >= text.size()) return false;
    const std::size_t nl = text.find('\n', pos);
    ended = nl != std::string_view::npos;
    const std::size_t end = ended ? nl : text.size();
    line = text.substr(pos, end - pos);
    pos = ended ? nl + 1 : end;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kHeaderLineLimit) line = line.substr(0, kHeaderLineLimit);
    return true;
}

// The continuation line at pos, if the last line had its line end and the next
// begins with a blank; an all-blank line ends the header and is left for the
// next read (pos stays). ended as NextPhysicalLine's.
bool NextContinuation(std::string_view text, std::size_t& pos, std::string_view& next, bool& ended) {
    if (!ended || pos >= text.size() || !IsBlankOrTab(text[pos])) return false;
    const std::size_t before = pos;
    bool nextEnded = false;
    NextPhysicalLine(text, pos, next, nextEnded);
    if (IsEmptyAfterLeadingBlanks(next)) {
        pos = before;
        return false;
    }
    ended = nextEnded;
    return true;
}

// result (the caller's string, its room reused) takes the field's value from its line.
bool FieldValue(std::string_view line, std::string_view name, std::string& result, bool extractAddress,
                std::size_t maxLen, bool keepName) {
    std::string_view v = line;
    if (!keepName) {
        // The name is dropped rather than everything through the first ':', so that a
        // keyword without a colon ("X-To ", "Subject ") keeps a value that holds one.
        v = line.substr(name.size());
        while (!v.empty() && IsBlankOrTab(v.front())) v.remove_prefix(1);
        if ((name.empty() || name.back() != ':') && !v.empty() && v.front() == ':') {
            v.remove_prefix(1);
            while (!v.empty() && IsBlankOrTab(v.front())) v.remove_prefix(1);
        }
    }
    if (extractAddress) result = ExtractAddress(v);
    else result.assign(v);
    if (result.size() > maxLen - 1) result.resize(maxLen - 1);
    return !result.empty();
}

// The text inside the first '<' and the last '>' after it, trimmed.
void AddressPart(std::string_view view, std::string& out) {
    std::size_t lt = view.find('<');
    if (lt != std::string_view::npos) {
        view.remove_prefix(lt + 1);
        std::size_t gt = view.rfind('>');
        if (gt != std::string_view::npos) view = view.substr(0, gt);
    }
    out.assign(view);
    TrimSpace(out);
}

}  // namespace

std::string ExtractAddress(std::string_view value) {
    std::string out;
    // Without a comment or a quote there is nothing to take out first.
    if (value.find_first_of("(\"") == std::string_view::npos) {
        AddressPart(value, out);
        return out;
    }
    std::string v(value);
    while (RemoveDelimited(v, '(', ')')) {
    }
    while (std::count(v.begin(), v.end(), '"') > 1 && !HasQuoteBeforeAt(v)) {
        if (!RemoveDelimited(v, '"', '"')) break;
    }
    AddressPart(v, out);
    return out;
}

bool ReadHeaderField(std::istream& in, std::string_view name, std::string& result,
                     bool extractAddress, std::size_t maxLen, bool rewind, bool keepName) {
    result.clear();
    if (rewind) {
        in.clear();
        in.seekg(0);
    }
    if (maxLen == 0) return false;
    // The first logical line that begins with name, up to the header's end.
    std::string line;
    while (ReadUnfoldedLine(in, line, maxLen)) {
        if (IsEmptyAfterLeadingBlanks(line)) return false;
        if (StartsWithNoCase(line, name)) return FieldValue(line, name, result, extractAddress, maxLen, keepName);
    }
    return false;
}

HeaderIndex::HeaderIndex(std::string_view text) {
    // A usual header's lines fit without the list growing on the way.
    lines_.reserve(24);
    // The lines as ReadUnfoldedLine reads them from a stream, continuation lines kept apart.
    std::size_t pos = 0;
    std::string_view first, next;
    bool ended = false;
    while (NextPhysicalLine(text, pos, first, ended)) {
        Line line{first, folds_.size(), folds_.size()};
        if (IsEmptyAfterLeadingBlanks(first)) {
            lines_.push_back(line);   // the header ends: nothing after it is searched
            break;
        }
        while (NextContinuation(text, pos, next, ended)) folds_.push_back(next);
        line.foldTo = folds_.size();
        lines_.push_back(line);
    }
}

bool HeaderIndex::Read(std::string_view name, std::string& result, bool extractAddress, std::size_t maxLen,
                       bool keepName) const {
    result.clear();
    if (maxLen == 0) return false;
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    std::string joined;
    for (const Line& l : lines_) {
        if (IsEmptyAfterLeadingBlanks(l.first)) return false;
        // A line as long as the name shows whether it is that field: unfolding only appends to it.
        const bool longEnough = l.first.size() >= name.size();
        if (longEnough && !name.empty() && lower(l.first.front()) != lower(name.front())) continue;
        if (longEnough && !StartsWithNoCase(l.first, name)) continue;
        std::string_view line = l.first;
        if (l.foldTo > l.foldFrom) {
            joined.assign(l.first);
            for (std::size_t i = l.foldFrom; i < l.foldTo; ++i) AppendFold(joined, folds_[i], maxLen);
            line = joined;
        }
        if (!longEnough && !StartsWithNoCase(line, name)) continue;
        return FieldValue(line, name, result, extractAddress, maxLen, keepName);
    }
    return false;
}

bool ReadHeaderField(std::string_view text, std::string_view name, std::string& result, bool extractAddress,
                     std::size_t maxLen, bool keepName) {
    return HeaderIndex(text).Read(name, result, extractAddress, maxLen, keepName);
}

namespace {
// Where the header block of text ends (just past its first empty line), or
// npos. lineStart: where the scan begins, a line's start; left at the start
// of the last, unfinished line, so that more text can be scanned on.
std::size_t HeaderBlockEnd(std::string_view text, std::size_t& lineStart) {
    for (std::size_t nl; (nl = text.find('\n', lineStart)) != std::string_view::npos; lineStart = nl + 1) {
        const std::size_t length = nl - lineStart;
        if (length == 0 || (length == 1 && text[lineStart] == '\r')) return nl + 1;
    }
    return std::string_view::npos;
}
}  // namespace

std::optional<std::string> ReadHeaderBlock(const std::string& path, std::size_t limit,
                                           std::optional<std::string>* whole) {
    if (whole) whole->reset();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> text(std::in_place);
    std::size_t lineStart = 0;
    std::size_t blockEnd = std::string::npos;
    char buf[kHeaderReadChunk];
    // Read by read: the header's end is often in the first one, and the file is not read on to its end.
    for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) text.reset();
        if (got <= 0) break;
        text->append(buf, static_cast<std::size_t>(got));
        blockEnd = HeaderBlockEnd(*text, lineStart);
        if (blockEnd != std::string::npos) break;
        if (text->size() > limit) {
            text.reset();
            break;
        }
    }
    // All of the file is in hand when the bytes read are as many as it holds.
    struct stat st {};
    if (whole && text && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::size_t>(st.st_size) == text->size())
        *whole = *text;
    ::close(fd);
    if (text && blockEnd != std::string::npos) text->resize(blockEnd);
    return text;
}

std::string HeaderBlockOf(std::string_view text) {
    std::size_t lineStart = 0;
    return std::string(text.substr(0, HeaderBlockEnd(text, lineStart)));
}

TextStream::Buffer::Buffer(std::string_view text) {
    // The get area is never written through: the stream has no put side.
    char* begin = const_cast<char*>(text.data());
    setg(begin, begin, begin + text.size());
}

std::streambuf::pos_type TextStream::Buffer::seekoff(off_type off, std::ios_base::seekdir dir,
                                                     std::ios_base::openmode which) {
    const off_type size = egptr() - eback();
    if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
    const off_type base = dir == std::ios_base::beg ? 0 : dir == std::ios_base::cur ? gptr() - eback() : size;
    const off_type to = base + off;
    if (to < 0 || to > size) return pos_type(off_type(-1));
    setg(eback(), eback() + to, egptr());
    return pos_type(to);
}

std::streambuf::pos_type TextStream::Buffer::seekpos(pos_type pos, std::ios_base::openmode which) {
    return seekoff(off_type(pos), std::ios_base::beg, which);
}

TextStream::TextStream(std::string_view text) : std::istream(nullptr), buffer_(text) { rdbuf(&buffer_); }

std::streamoff FindBodyOffset(std::istream& in) {
    in.clear();
    in.seekg(0);
    std::string line;
    while (ReadPhysicalLine(in, line, kBodyScanLineLimit)) {
        if (IsEmptyAfterLeadingBlanks(line)) break;
    }
    if (!in.good()) {
        in.clear();
        in.seekg(0, std::ios::end);
    }
    return in.tellg();
}

}  // namespace qn
