// Owns the byte-exact view of a whole message that the content filter's
// rewriting actions need: the header fields with their byte ranges
// (continuation lines included), the blank line that ends the header, and
// the MIME tree with the byte ranges of every delimiter line, preamble, part
// and epilogue, so that a rewrite can change one place and copy every other
// byte unchanged. Used by the filter actions (sifter_actions.cpp). Never
// reads or writes a file; a malformed structure is described as it is
// (a missing closing delimiter, a part without a header, a file without a
// final line end), never repaired.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qn {

constexpr int kMimeDepthMax = 32;   // deeper nesting is treated as a leaf

struct MimeField {
    std::string name;       // as written, without the colon
    std::string value;      // unfolded (continuations joined with one blank), trimmed
    std::size_t start = 0;  // first byte of the field's first line
    std::size_t end = 0;    // after the line end of its last continuation line
};

struct MimeDelimiter {
    std::size_t breakStart = 0;  // the line end before the delimiter line (== lineStart when none)
    std::size_t lineStart = 0;   // the "--"
    std::size_t lineEnd = 0;     // after the delimiter line's own line end
    bool closing = false;
};

struct MimeEntity {
    std::size_t start = 0;
    std::size_t headerEnd = 0;   // the blank line ending the header (== bodyStart when there is none)
    std::size_t bodyStart = 0;   // after that blank line
    std::size_t end = 0;
    std::vector<MimeField> fields;
    std::string type;            // "type/subtype" lower-cased; "" when there is no Content-Type
    std::string boundary;        // multipart only
    bool attachment = false;     // Content-Disposition: attachment
    std::string encoding;        // Content-Transfer-Encoding lower-cased
    std::vector<MimeDelimiter> delimiters;   // multipart: in order; the closing one last when present
    std::vector<MimeEntity> parts;

    bool IsMultipart() const { return !boundary.empty() && type.rfind("multipart/", 0) == 0; }
    const MimeField* Field(std::string_view name) const;
};

// Parses [start, end) of bytes as an entity (a message or a part).
MimeEntity ParseMimeEntity(std::string_view bytes, std::size_t start, std::size_t end, int depth = 0);
inline MimeEntity ParseMime(std::string_view bytes) { return ParseMimeEntity(bytes, 0, bytes.size()); }

// The line end the message uses: "\r\n" unless its first line ends in a bare LF.
std::string_view LineEndOf(std::string_view bytes);

// The end of part i of a multipart: where the line end before the next delimiter begins.
std::size_t PartEnd(const MimeEntity& multipart, std::size_t i);

}  // namespace qn
