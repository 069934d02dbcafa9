/*
 * Scrambles and unscrambles stored credentials and checks a request's Basic credentials against
 * the expected pair. Both directions build the same table from the key that ScrambleKey returns
 * and walk it as a chain: the previous scrambled byte picks the table entry for the next one. A
 * value therefore reads back correctly under the key it was scrambled with. CheckBasicAuth
 * compares clear text and does not use the table.
 */
#include "webserver/web_auth.h"

#include <array>
#include <cstdint>

#include "foundation/codecs.h"
#include "foundation/helpers.h"

namespace qn::web {
namespace {

// The 256 chain values, spread over the scramble key in force.
std::array<std::uint8_t, 256> ChainTable() {
    const std::string key = ScrambleKey();
    std::array<std::uint8_t, 256> t{};
    for (std::size_t i = 0; i < t.size(); ++i) {
        const auto a = static_cast<std::uint8_t>(key[i % key.size()]);
        const auto b = static_cast<std::uint8_t>(key[(i * 7 + 3) % key.size()]);
        t[i] = static_cast<std::uint8_t>(a * 31 + b * 17 + i * 101 + 0x5A);
    }
    return t;
}

// Left-over bits are filled up with zeros on the right. The single byte 0x41 gives index 16 from
// its top six bits, then its last two bits, 01, shifted left by four give 16 again: two
// characters.
std::string Base64NoPadding(const std::string& bytes) {
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += kBase64Alphabet[(acc >> bits) & 0x3F];
        }
    }
    if (bits > 0) out += kBase64Alphabet[(acc << (6 - bits)) & 0x3F];
    return out;
}

std::string Base64Bytes(std::string_view text) {
    std::string out;
    Decoder d;
    d.DecodeKeepingZeros(text, out);
    return out;
}

}  // namespace

std::string ScrambleAuthValue(std::string_view clear) {
    const auto table = ChainTable();
    std::string out;
    std::uint8_t c = static_cast<std::uint8_t>(clear.size() % 256);
    for (unsigned char b : clear) {
        c = static_cast<std::uint8_t>(b ^ table[c]);
        out += static_cast<char>(c);
    }
    return Base64NoPadding(out);
}

std::string UnscrambleAuthValue(std::string_view scrambled) {
    const auto table = ChainTable();
    const std::string bytes = Base64Bytes(scrambled);
    std::string out;
    // The decoded length equals the clear length, so this is the start index ScrambleAuthValue
    // used.
    std::uint8_t c = static_cast<std::uint8_t>(bytes.size() % 256);
    for (unsigned char d : bytes) {
        out += static_cast<char>(d ^ table[c]);
        c = d;
    }
    return out;
}

BasicAuthResult CheckBasicAuth(std::string_view expected, const std::optional<std::string>& authorization,
                               std::string_view clientAddress, bool localAuth) {
    BasicAuthResult r;
    if (clientAddress == "127.0.0.1" && !localAuth) {
        r.pass = true;
        return r;
    }
    std::string offered;
    if (authorization && authorization->size() >= 6 && EqualsNoCase(authorization->substr(0, 6), "Basic ")) {
        std::string_view b64 = std::string_view(*authorization).substr(6, kAuthHeaderMax);
        // Decoding stops at the first character outside the alphabet.
        std::size_t n = 0;
        while (n < b64.size() && Decoder::DecodeChar(b64[n]) >= 0) ++n;
        offered = Base64Bytes(b64.substr(0, n));
        r.user = offered.substr(0, offered.find(':'));
    }
    const std::size_t oc = offered.find(':');
    const std::size_t ec = expected.find(':');
    // Without a colon on either side the whole texts must match exactly, and an empty offer fails.
    if (oc == npos && ec == npos) {
        r.pass = !offered.empty() && offered == expected;
    } else if (oc == ec) {
        // Equal colon positions mean names of equal length: for bob:x against Bob:x the first 3
        // characters compare without case, then ":x" exactly. Differing positions leave pass
        // false.
        r.pass = EqualsNoCase(std::string_view(offered).substr(0, oc), expected.substr(0, ec)) &&
                 std::string_view(offered).substr(oc) == expected.substr(ec);
    }
    return r;
}

}  // namespace qn::web
