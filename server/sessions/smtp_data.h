// Owns the reading of one message's text after DATA: finding the end mark,
// undoing the dot-stuffing of lines, dropping the line end before the mark
// and the trailing empty lines (FixMSIEBug). Used by SmtpServer and the fuzz
// target. Pure: bytes in, message text out; never touches files or sockets.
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

// Trailing line ends are held back until something else follows; beyond this
// many bytes the front of such a run is written out.
constexpr std::size_t kSmtpDataHeldMax = 4096;

class SmtpDataReader {
public:
    // bareLfEnds: the client's lines end in a bare LF ([Special]
    // SunOsCompatible and a DATA line ending in LF alone).
    // fixTrailingBlankLines: [Special] FixMSIEBug.
    SmtpDataReader(bool bareLfEnds, bool fixTrailingBlankLines);

    // Reads input up to and including the end mark and appends the message
    // text to out. Answers how many bytes of input were used: everything
    // before the end, or through the end mark (what follows it belongs to the
    // next command).
    std::size_t Feed(std::string_view input, std::string& out);

    bool Ended() const { return ended_; }
    // Bytes of message text appended to out so far (the stored size).
    std::uint64_t StoredBytes() const { return stored_; }

private:
    void Content(char c, std::string& out);
    void LineEnd(bool crlf, std::string& out);
    void Flush(std::string& out);
    void Finish(std::string& out);

    bool lfMode_;
    bool fixBlankLines_;
    bool lineStart_ = true;   // at the start of a line (the DATA line's end precedes the first)
    bool dotPending_ = false; // a '.' began this line
    bool crPending_ = false;  // a CR waits for its LF
    bool ended_ = false;
    std::string held_;        // trailing line ends not yet written
    std::uint64_t stored_ = 0;
};

}  // namespace qn
