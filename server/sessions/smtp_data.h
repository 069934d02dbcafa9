// Owns the reading of one message's text after DATA: finding the end mark
// and undoing the dot-stuffing of lines. Every other byte the client sent is
// kept, trailing empty lines and the last line's end included. Used by
// SmtpServer and the fuzz target. Pure: bytes in, message text out; never
// touches files or sockets.
//
// Only CR LF "." CR LF ends a message. A bare LF "." LF ends it only for a
// client whose DATA line ended in a bare LF, with the bare-LF setting on, and
// only while no CR LF has appeared in the message: a bare LF inside a CR LF
// message is an ordinary character, never a line end, so a hidden second
// message can't ride inside the first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qn {

class SmtpDataReader {
public:
    // bareLfEnds: the client's lines end in a bare LF ([Special]
    // SunOsCompatible and a DATA line ending in LF alone).
    explicit SmtpDataReader(bool bareLfEnds);

    // Reads input up to and including the end mark and appends the message
    // text to out. Answers how many bytes of input were used: everything
    // before the end, or through the end mark (what follows it belongs to the
    // next command).
    std::size_t Feed(std::string_view input, std::string& out);

    bool Ended() const { return ended_; }
    // The message's size as the limits count it: the text appended to out so
    // far, without the line end of its last line once the message has ended.
    std::uint64_t StoredBytes() const { return ended_ ? stored_ - lastLineEnd_ : stored_; }

private:
    void Content(char c, std::string& out);
    void LineEnd(bool crlf, std::string& out);

    bool lfMode_;
    bool lineStart_ = true;   // at the start of a line (the DATA line's end precedes the first)
    bool dotPending_ = false; // a '.' began this line
    bool crPending_ = false;  // a CR waits for its LF
    bool ended_ = false;
    std::uint64_t stored_ = 0;
    std::uint64_t lastLineEnd_ = 0;   // length of the line end written last (0: none yet)
};

}  // namespace qn
