// Fuzz target for the IMAP command reader: the input is a client's byte
// stream (first byte: the session state and the size of each read). It goes
// through the parser read by read, as the session feeds it, with every
// announced APPEND literal accepted; then sequence sets, strings and LIST
// patterns are read from the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

// The reader is pure and needs nothing else of its library.
#include "server/imap/imap_parser.cpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const unsigned options = data[0];
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    auto state = static_cast<qn::ImapSessionState>(1 + options % 3);
    const std::size_t readSize = 1 + (options >> 2) * 97;

    qn::ImapParser parser(4096);
    parser.SetSessionState(state);
    parser.SetLineLog([](std::string_view) {});
    std::string input, chunk;
    std::uint64_t appended = 0;
    for (std::size_t at = 0; at < bytes.size(); at += readSize) {
        input.append(bytes.substr(at, readSize));
        for (int guard = 0; guard < 100000; ++guard) {
            qn::ImapParseEvent ev = parser.Step(input, chunk);
            if (ev == qn::ImapParseEvent::kNeedMore) break;
            if (ev == qn::ImapParseEvent::kAppendStart) {
                appended = 0;
                parser.AcceptAppend();
            }
            if (ev == qn::ImapParseEvent::kAppendData) {
                appended += chunk.size();
                if (appended > parser.Command().appendSize) std::abort();
            }
            if (ev == qn::ImapParseEvent::kCommand) {
                const qn::ImapCommand& c = parser.Command();
                if (c.tag.empty() || c.tag.size() > qn::kImapTagMax) std::abort();
                if (!qn::ImapCommandAllowed(c.id, state)) std::abort();
                parser.Reset();
            }
        }
        if (input.size() > qn::kImapLineMax + readSize) std::abort();   // the pending line stays bounded
    }

    std::string text(bytes.substr(0, 512));
    qn::IsInSequenceSet(text, 7, 9);
    qn::IsValidSequenceSet(text);
    std::size_t pos = 0;
    while (pos < text.size() && !qn::ReadImapString(text, pos).empty()) {}
    std::size_t half = text.size() / 2;
    qn::MatchListPattern(text.substr(0, half), text.substr(half));
    return 0;
}
