// Owns the one reader of named fields in a message header block: finds a
// field by name (folded lines unfolded), optionally reduces it to the bare
// address, and finds where the body starts. Used by the queued-message model,
// the RAW converter, the system mailbox, templates, priority mail and the
// SMTP code. Reads only the header block; never writes a file.
#pragma once

#include <cstddef>
#include <istream>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

namespace qn {

// Longest physical header line the reader looks at; the rest of a longer line is dropped.
constexpr std::size_t kHeaderLineLimit = 5000;
// Longest line FindBodyOffset looks at before it decides whether a line is empty.
constexpr std::size_t kBodyScanLineLimit = 1000;

// Looks for the first header line that begins with name (case-insensitive over the
// name's length; the name carries its own ':' or ' ', e.g. "From:" or "X-To ").
// Folded lines are joined with one blank while the joined text stays under maxLen - 10.
// rewind: start from the top of the stream (state cleared); otherwise from where it is.
// keepName: answer the whole line; otherwise the text after the name (and after a
// ":" that directly follows a name given without one), leading blanks dropped.
// extractAddress: drop comments and quoted names, keep the text inside <...>, trimmed.
// The answer is cut to maxLen - 1 characters. True when it is not empty.
// The search stops at the first empty (or all-blank) line or the end of the stream.
bool ReadHeaderField(std::istream& in, std::string_view name, std::string& result,
                     bool extractAddress, std::size_t maxLen, bool rewind = true,
                     bool keepName = false);
// The same search over text in hand, from its top: the answer a stream over
// that text gives, without the stream's cost per line.
bool ReadHeaderField(std::string_view text, std::string_view name, std::string& result,
                     bool extractAddress, std::size_t maxLen, bool keepName = false);

// A header block in hand split into its logical lines once, for many fields
// looked up in it: each look walks the lines, not the bytes, and compares a
// name only with lines that begin with its first letter. Read answers as the
// stream reader over the same text; a folded line is joined only for the line
// that is read. Keeps views into text, which must outlive it.
class HeaderIndex {
public:
    explicit HeaderIndex(std::string_view text);
    bool Read(std::string_view name, std::string& result, bool extractAddress, std::size_t maxLen,
              bool keepName = false) const;

private:
    struct Line {
        std::string_view first;   // the physical line, its line end dropped, cut to kHeaderLineLimit
        std::size_t foldFrom = 0;  // its continuation lines: folds_[foldFrom, foldTo)
        std::size_t foldTo = 0;
    };
    std::vector<Line> lines_;   // up to and with the first empty (or all-blank) line
    std::vector<std::string_view> folds_;
};

// Removes comments and quoted display names and keeps the text between the
// first '<' and the last '>', trimmed: the address part of a header value.
std::string ExtractAddress(std::string_view value);

// The top of the file at path through its first empty line (all of the file
// when it has none): a header block to be read many times from memory.
// nullopt when that is longer than limit or the file cannot be read. whole
// (when given) receives the whole file when the reads that found the block
// had read all of it (a short message), else stays empty.
std::optional<std::string> ReadHeaderBlock(const std::string& path, std::size_t limit,
                                           std::optional<std::string>* whole = nullptr);
// The size of ReadHeaderBlock's reads: a file no longer is read whole at once.
inline constexpr std::size_t kHeaderReadChunk = 16384;
// The same block of a file's whole text in hand (no longer than kHeaderReadChunk).
std::string HeaderBlockOf(std::string_view text);

// A read-only stream over text held in memory (not copied; the text must
// outlive it), seekable like a file stream: a file read once can be handed
// to every reader above as if each opened the file.
class TextStream : public std::istream {
public:
    explicit TextStream(std::string_view text);
    TextStream(const TextStream&) = delete;
    TextStream& operator=(const TextStream&) = delete;

private:
    class Buffer : public std::streambuf {
    public:
        explicit Buffer(std::string_view text);

    protected:
        pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
        pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;
    };
    Buffer buffer_;
};

// Stream position just after the header block (after its empty line, or the
// end of the stream when there is none). The stream is rewound first.
std::streamoff FindBodyOffset(std::istream& in);

}  // namespace qn
