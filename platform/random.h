// Owns the system's cryptographic random source (getrandom): bytes for
// secrets that must not be guessed, such as session ids and form tokens.
// Used by the web configuration program. Never falls back to a weaker source.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace plat {

// Fills buf with len random bytes. False when the source fails (nothing
// usable was written then).
bool RandomBytes(void* buf, std::size_t len);

// count characters drawn evenly from alphabet (at most 256 characters);
// empty when the source fails.
std::string RandomText(std::size_t count, std::string_view alphabet);

}  // namespace plat
