// Fuzz target for the POP3 collection client's reply reader and dialogue: the
// input is a server's byte stream (first byte: role, leave-mail, whether
// messages are stored, read size). It goes to the client read by read; every
// message it retrieves is answered at once. The client must never send a
// line with a line break in it, never send after it ended, never keep more of
// a message than its bound, and never delete a message that was not stored
// (old mail and large messages are kept here).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

// The dialogue is pure and needs nothing else of its library.
#include "server/collection/pop_client.cpp"
#include "server/pop3/pop_replies.cpp"
#include "server/sessions/session_kind.cpp"
#include "server/sessions/smtp_data.cpp"
#include "server/sessions/transcript.cpp"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const unsigned options = data[0];
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    qn::PopClientSettings s;
    s.role = static_cast<qn::PopCollectRole>(options % 3);
    s.leaveMail = (options & 4) != 0;
    const bool stored = (options & 8) != 0;
    s.deleteOldMail = false;
    s.sizeLimit = (options & 16) ? 64 : 0;
    s.logon = "box";
    s.password = "pw";
    const std::size_t readSize = 1 + (options >> 5) * 37;

    qn::StringCollection store;
    std::unique_ptr<qn::PopClient> client;
    bool ended = false;
    std::uint64_t body = 0;
    qn::PopClientIo io;
    io.send = [&](std::string_view line) {
        Check(!ended);
        Check(line.find('\r') == std::string_view::npos && line.find('\n') == std::string_view::npos);
        if (!stored) Check(line.rfind("DELE", 0) != 0);
    };
    io.beginMessage = [&](int, long long) {
        body = 0;
        return true;
    };
    io.messageData = [&](std::string_view text) {
        body += text.size();
        return true;
    };
    io.messageDone = [&](int, const std::string& uidl) {
        if (stored && !uidl.empty()) store.Add(uidl);
        client->MessageHandled(stored);
    };
    io.end = [&](bool, bool) { ended = true; };
    client = std::make_unique<qn::PopClient>(nullptr, s, io, &store);
    for (std::size_t pos = 0; pos < bytes.size(); pos += readSize) {
        client->Feed(bytes.substr(pos, readSize));
        Check(body <= static_cast<std::uint64_t>(INT32_MAX) * qn::kPopRetrSizeFactor + qn::kPopRetrSizeMargin);
    }
    client->Abort();
    Check(client->Ended());
    return 0;
}
