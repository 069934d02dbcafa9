// Owns the program's string table: numbered texts for log lines, messages and
// the default contents of support files, and FormatResString, which formats
// one of them with up to five arguments. Used by every module that logs or
// writes a fixed text. Never reads a file; texts are compiled in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace qn {

// Longest text FormatResString formats; a longer entry is cut.
constexpr std::size_t kResStringLimit = 255;

// The whole text of entry id (support-file contents may be longer than the
// formatting limit), or an empty view when there is none.
std::string_view ResString(int id);
// The same as an owned string (empty when unknown).
std::string LoadResString(int id);

// One formatting argument. Conversions that do not match the argument's kind
// are formatted from what the argument holds, so a wrong table entry can never
// read memory it was not given.
using FormatArg = std::variant<long long, unsigned long long, double, std::string_view>;

// printf-style formatting of fmt with the arguments (flags, width, precision,
// the length modifiers h l ll z are accepted; %% is a percent sign).
std::string FormatText(std::string_view fmt, const FormatArg* args, std::size_t count);

namespace detail {
template <typename T>
FormatArg ToFormatArg(const T& v) {
    using U = std::decay_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
        return static_cast<long long>(v);
    } else if constexpr (std::is_floating_point_v<U>) {
        return static_cast<double>(v);
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
        return static_cast<long long>(v);
    } else if constexpr (std::is_integral_v<U>) {
        return static_cast<unsigned long long>(v);
    } else if constexpr (std::is_pointer_v<U>) {
        return v ? std::string_view(v) : std::string_view("(null)");
    } else {
        return std::string_view(v);
    }
}
}  // namespace detail

// Formats string-table entry id with up to five arguments.
template <typename... Args>
std::string FormatResString(int id, const Args&... args) {
    static_assert(sizeof...(Args) <= 5, "FormatResString takes at most five arguments");
    if constexpr (sizeof...(Args) == 0) {
        return FormatText(ResString(id).substr(0, kResStringLimit), nullptr, 0);
    } else {
        const FormatArg list[] = {detail::ToFormatArg(args)...};
        return FormatText(ResString(id).substr(0, kResStringLimit), list, sizeof...(Args));
    }
}

}  // namespace qn
