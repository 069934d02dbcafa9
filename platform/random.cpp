#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

namespace plat {

bool RandomBytes(void* buf, std::size_t len) {
    auto* p = static_cast<unsigned char*>(buf);
    while (len > 0) {
        const ssize_t n = ::getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string RandomText(std::size_t count, std::string_view alphabet) {
    if (alphabet.empty() || alphabet.size() > 256) return {};
    // Bytes at or above the largest multiple of the alphabet's size are
    // drawn again, so every character is equally likely.
    const unsigned limit = 256 - 256 % static_cast<unsigned>(alphabet.size());
    std::string out;
    while (out.size() < count) {
        std::uint8_t bytes[64];
        if (!RandomBytes(bytes, sizeof bytes)) return {};
        for (std::uint8_t b : bytes) {
            if (b >= limit) continue;
            out += alphabet[b % alphabet.size()];
            if (out.size() == count) break;
        }
    }
    return out;
}

}  // namespace plat
