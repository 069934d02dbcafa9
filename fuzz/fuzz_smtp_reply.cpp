// Fuzz target for the SMTP client's reply reader: the input is a server's
// byte stream (first byte: read size). It goes to the reader read by read;
// no line taken may be longer than a reply line may be, no reply may have
// more lines than its bound, nothing is taken once the reader failed, and
// what is left pending stays within one line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

// The reader and the transcript text are pure and need nothing else of their library.
#include "server/sessions/smtp_reply_reader.cpp"
#include "server/sessions/session_kind.cpp"
#include "server/sessions/transcript.cpp"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t piece = 1 + data[0];
    std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    qn::SmtpReplyReader reader;
    std::string pending;
    std::size_t replyLines = 0;
    for (std::size_t at = 0; at < input.size() && !reader.Failed(); at += piece) {
        pending.append(input.substr(at, piece));
        for (;;) {
            std::string line;
            bool last = false;
            const qn::SmtpReplyReader::Status s = reader.Next(pending, line, last);
            if (s != qn::SmtpReplyReader::Status::kLine) {
                if (s == qn::SmtpReplyReader::Status::kNeedMore) Check(pending.size() <= qn::kSmtpReplyTextMax + 1);
                break;
            }
            Check(line.size() <= qn::kSmtpReplyTextMax && line.find_first_of("\r\n") == std::string::npos);
            Check(++replyLines <= qn::kSmtpReplyLinesMax);
            Check(last == !(line.size() > 3 && line[3] == '-'));
            std::string shown = qn::LoggablePeerText(line);
            Check(shown.size() <= qn::kServerReplyLineMax && shown.find_first_of("\r\n") == std::string::npos);
            if (last) replyLines = 0;
        }
    }
    if (reader.Failed()) {
        std::string line;
        bool last = false;
        std::string more = "250 ok\r\n";
        Check(reader.Next(more, line, last) != qn::SmtpReplyReader::Status::kLine && more.size() == 8);
    }
    return 0;
}
