/*
 * Cuts one line per call from the caller's buffer, checking every limit before consuming it; the
 * counts and any failure carry over between calls.
 */
#include "server/sessions/smtp_reply_reader.h"

namespace qn {

SmtpReplyReader::Status SmtpReplyReader::Next(std::string& pending, std::string& line, bool& last) {
    if (failed_ != Status::kLine) return failed_;
    const std::size_t nl = pending.find('\n');
    // A line's text may carry its CR; past that no LF can make it fit.
    const std::size_t length = nl == std::string::npos ? pending.size() : nl;
    std::string_view text(pending.data(), length);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    // Comes before the missing-LF return, so a peer that never ends its line fails here.
    if (text.size() > kSmtpReplyTextMax) return failed_ = Status::kOverlongLine;
    if (nl == std::string::npos) return Status::kNeedMore;
    if (++lines_ > kSmtpReplyLinesMax) return failed_ = Status::kTooManyLines;
    bytes_ += nl + 1;
    if (bytes_ > kSmtpReplyBytesMax) return failed_ = Status::kTooLong;
    line.assign(text.substr(0, text.find('\r')));
    pending.erase(0, nl + 1);
    // "250-SIZE" continues the reply; "250 OK" and a bare "250" end it.
    last = !(line.size() > 3 && line[3] == '-');
    if (last) {
        // Saved for Lines(), because a zero lines_ means no reply is open.
        lastLines_ = lines_;
        lines_ = bytes_ = 0;
    }
    return Status::kLine;
}

void SmtpReplyReader::Reset() {
    lines_ = bytes_ = lastLines_ = 0;
    failed_ = Status::kLine;
}

}  // namespace qn
