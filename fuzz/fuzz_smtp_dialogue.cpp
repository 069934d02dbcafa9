// Fuzz target for the SMTP server's command parser and DATA reader: the input
// is a client's byte stream (first byte: reader options and read size). Lines
// go through the line cutter and every parser; after a DATA line the message
// text goes through the DATA reader in the chosen read size and again in one
// piece, and both must agree.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

// The two pieces are pure and need nothing else of their library.
#include "server/sessions/smtp_data.cpp"
#include "server/sessions/smtp_parser.cpp"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

// Reads message text from input in pieces; answers the bytes used.
std::size_t ReadData(std::string_view input, bool bareLf, std::size_t piece, std::string& out, bool& ended,
                     std::uint64_t& stored) {
    qn::SmtpDataReader reader(bareLf);
    std::size_t used = 0;
    while (used < input.size() && !reader.Ended()) {
        std::size_t n = reader.Feed(input.substr(used, piece), out);
        Check(n <= piece);
        used += n;
    }
    // Only the last line's end is left out of the counted size.
    Check(reader.StoredBytes() <= out.size() && out.size() - reader.StoredBytes() <= 2);
    ended = reader.Ended();
    stored = reader.StoredBytes();
    return used;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t flags = data[0];
    const bool sunOs = flags & 1;
    const std::size_t piece = 1 + ((flags >> 2) & 0x3f);
    std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

    qn::SmtpLineCutter cutter;
    std::string pending;
    std::size_t at = 0;
    while (at < input.size()) {
        pending.append(input.substr(at, piece));
        at += std::min(piece, input.size() - at);
        for (;;) {
            qn::SmtpLineCutter::Result r = cutter.Next(pending);
            // Whatever is kept while waiting for a line end stays within one line.
            if (r.kind == qn::SmtpLineCutter::Kind::kNone) {
                Check(pending.size() <= qn::kSmtpLineMax + 1);
                break;
            }
            if (r.kind == qn::SmtpLineCutter::Kind::kOverlong) continue;
            Check(r.line.size() <= qn::kSmtpLineMax);
            qn::SmtpCommand cmd = qn::ParseCommandLine(r.line);
            for (bool rcpt : {false, true}) {
                std::string a = qn::ParsePathArgument(cmd.argument, rcpt);
                Check(a.size() <= cmd.argument.size());
                std::string c = qn::CompleteAddress(a, "example.test");
                Check(c == a || c.size() <= qn::kSmtpAddressMax);
                (void)qn::IsRoutedAddress(a);
                (void)qn::RewriteGatewayAddress(c, "example.test", [](std::string_view d) { return d.size() % 2 == 0; });
            }
            (void)qn::FindSizeParameter(cmd.argument);
            for (const auto& p : qn::ParseEsmtpParameters(cmd.argument))
                Check(p.keyword.size() + p.value.size() < cmd.argument.size());
            Check(qn::ParseEtrnNode(cmd.argument).size() <= qn::kSmtpAddressMax);
            if (cmd.verb != qn::SmtpVerb::kData) continue;

            // The rest of the stream is message text, then more commands.
            std::string rest = pending + std::string(input.substr(at));
            bool bareLf = sunOs && r.bareLf;
            std::string inPieces, whole;
            bool endedPieces = false, endedWhole = false;
            std::uint64_t storedPieces = 0, storedWhole = 0;
            std::size_t usedPieces = ReadData(rest, bareLf, piece, inPieces, endedPieces, storedPieces);
            std::size_t usedWhole = ReadData(rest, bareLf, rest.size() + 1, whole, endedWhole, storedWhole);
            Check(endedPieces == endedWhole && usedPieces == usedWhole && inPieces == whole &&
                  storedPieces == storedWhole);
            if (!endedWhole) return 0;
            // Only a dot line ends the text; a bare LF one only for a bare-LF client.
            std::string_view taken(rest.data(), usedWhole);
            bool crlfMark = taken.size() >= 3 && taken.substr(taken.size() - 3) == ".\r\n";
            bool lfMark = taken.size() >= 2 && taken.substr(taken.size() - 2) == ".\n";
            Check(crlfMark || (bareLf && lfMark));
            pending = rest.substr(usedWhole);
            at = input.size();
        }
    }
    return 0;
}
