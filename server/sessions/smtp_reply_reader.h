// Owns `SmtpReplyReader`, the SMTP client's reader of server replies: it cuts
// the pending input into reply lines and holds each reply to its bounds (the
// length of a line, the lines and bytes of one multi-line reply). Used by SmtpClient and the
// fuzz target. Never touches a socket or the log; never buffers more than
// one line of a reply.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qn {

// A reply line with its CR LF (RFC 5321 4.5.3.1.5).
constexpr std::size_t kSmtpReplyLineMax = 512;
constexpr std::size_t kSmtpReplyTextMax = kSmtpReplyLineMax - 2;
// One reply, however many lines: an EHLO reply has a few dozen at most.
constexpr std::size_t kSmtpReplyLinesMax = 100;
constexpr std::size_t kSmtpReplyBytesMax = 16384;
// Lines of one reply written to the transcript; the last line is always written.
constexpr std::size_t kSmtpReplyLinesLogged = 16;

class SmtpReplyReader {
public:
    enum class Status {
        kNeedMore,       // no whole line yet
        kLine,           // line holds the next line of the reply
        kOverlongLine,   // a line runs past kSmtpReplyLineMax
        kTooManyLines,   // the reply runs past kSmtpReplyLinesMax lines
        kTooLong,        // the reply runs past kSmtpReplyBytesMax bytes
    };

    // Takes the next line (through its LF) off the front of pending: line
    // gets its text cut at the first CR, last tells whether it ends the
    // reply. Any status but kNeedMore and kLine means the peer broke the
    // bounds; the reader then stays failed and takes nothing more.
    Status Next(std::string& pending, std::string& line, bool& last);

    // Part of a reply was read and its last line has not come.
    bool InReply() const { return lines_ > 0; }
    // Lines of the current reply taken so far (1 for its first line); after
    // the last line, the count of the reply that ended.
    std::size_t Lines() const { return lines_ == 0 ? lastLines_ : lines_; }
    bool Failed() const { return failed_ != Status::kLine; }
    void Reset();

private:
    std::size_t lines_ = 0, bytes_ = 0, lastLines_ = 0;
    Status failed_ = Status::kLine;
};

}  // namespace qn
