#include "server/sessions/smtp_data.h"

namespace qn {

SmtpDataReader::SmtpDataReader(bool bareLfEnds, bool fixTrailingBlankLines)
    : lfMode_(bareLfEnds), fixBlankLines_(fixTrailingBlankLines) {}

std::size_t SmtpDataReader::Feed(std::string_view input, std::string& out) {
    std::size_t i = 0;
    while (i < input.size() && !ended_) {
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
    Flush(out);
    out += c;
    ++stored_;
}

void SmtpDataReader::LineEnd(bool crlf, std::string& out) {
    if (crlf) lfMode_ = false;  // a CR LF message never ends on a bare LF
    if (!crlf && !lfMode_) {
        // Inside a CR LF message a bare LF is text, not a line end.
        Content('\n', out);
        return;
    }
    if (dotPending_) {
        dotPending_ = false;
        Finish(out);
        return;
    }
    held_ += crlf ? "\r\n" : "\n";
    if (held_.size() > kSmtpDataHeldMax) {
        std::size_t keep = 4;
        out.append(held_, 0, held_.size() - keep);
        stored_ += held_.size() - keep;
        held_.erase(0, held_.size() - keep);
    }
    lineStart_ = true;
}

void SmtpDataReader::Flush(std::string& out) {
    if (held_.empty()) return;
    out += held_;
    stored_ += held_.size();
    held_.clear();
}

void SmtpDataReader::Finish(std::string& out) {
    ended_ = true;
    // The line end before the mark belongs to the mark.
    if (held_.size() >= 2 && held_.compare(held_.size() - 2, 2, "\r\n") == 0) held_.resize(held_.size() - 2);
    else if (!held_.empty()) held_.pop_back();
    if (fixBlankLines_) {
        while (stored_ + held_.size() > 4 && held_.size() >= 4 &&
               held_.compare(held_.size() - 4, 4, "\r\n\r\n") == 0)
            held_.resize(held_.size() - 2);
    }
    Flush(out);
}

}  // namespace qn
