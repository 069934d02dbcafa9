#include "server/sessions/smtp_data.h"

#include <cstring>

namespace qn {

SmtpDataReader::SmtpDataReader(bool bareLfEnds) : lfMode_(bareLfEnds) {}

std::size_t SmtpDataReader::Feed(std::string_view input, std::string& out) {
    std::size_t i = 0;
    while (i < input.size() && !ended_) {
        if (lineStart_ && !crPending_) {
            // A line that begins with text (no dot, no line end) is read as the inside of a line.
            const char first = input[i];
            if (first != '.' && first != '\r' && first != '\n') {
                lineStart_ = false;
                dotPending_ = false;
            }
        }
        if (!crPending_ && !lineStart_) {
            // Inside a line: everything up to its next LF is text, taken whole,
            // but for a CR right before that LF (or at the end of the input,
            // where the next read shows whether an LF follows it). A CR
            // elsewhere is text: only CR LF ends a line.
            // Whole lines go over at once while the next begins with text:
            // their bytes stay as they are, whether each LF ends a line or not.
            std::size_t end = input.size();
            for (std::size_t from = i;;) {
                const void* lf = std::memchr(input.data() + from, '\n', input.size() - from);
                if (!lf) break;
                const auto at = static_cast<std::size_t>(static_cast<const char*>(lf) - input.data());
                const char next = at + 1 < input.size() ? input[at + 1] : '\n';
                // A line that began with '.' may be the end mark: its own end is read below.
                if (dotPending_ || next == '.' || next == '\r' || next == '\n') {
                    end = at;
                    break;
                }
                // A CR LF passed over ends the bare-LF reading, as at any line end.
                if (at > i && input[at - 1] == '\r') lfMode_ = false;
                from = at + 1;
            }
            if (end > i && input[end - 1] == '\r') --end;
            if (end > i) {
                out.append(input.data() + i, end - i);
                stored_ += end - i;
                lastLineEnd_ = 0;
                dotPending_ = false;   // a line that began with '.' goes on: that dot was the stuffing
                i = end;
                continue;
            }
        }
        char c = input[i++];
        if (crPending_) {
            crPending_ = false;
            if (c == '\n') {
                LineEnd(true, out);
                continue;
            }
            Content('\r', out);
        }
        if (c == '\r') crPending_ = true;
        else if (c == '\n') LineEnd(false, out);
        else Content(c, out);
    }
    return i;
}

void SmtpDataReader::Content(char c, std::string& out) {
    if (lineStart_) {
        lineStart_ = false;
        if (c == '.') {
            // Held until the line shows whether it is the end mark.
            dotPending_ = true;
            return;
        }
    }
    // A line that began with '.' and goes on: its first dot was the stuffing.
    dotPending_ = false;
    out += c;
    ++stored_;
    lastLineEnd_ = 0;
}

void SmtpDataReader::LineEnd(bool crlf, std::string& out) {
    if (crlf) lfMode_ = false;  // a CR LF message never ends on a bare LF
    if (!crlf && !lfMode_) {
        // Inside a CR LF message a bare LF is text, not a line end.
        Content('\n', out);
        return;
    }
    if (dotPending_) {
        // The end mark: the line end before it stays with the text.
        dotPending_ = false;
        ended_ = true;
        return;
    }
    out += crlf ? "\r\n" : "\n";
    lastLineEnd_ = crlf ? 2 : 1;
    stored_ += lastLineEnd_;
    lineStart_ = true;
}

}  // namespace qn
