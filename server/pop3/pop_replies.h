// Owns the POP3 server's reply and log texts: the numbered texts, the
// administrator's replacements in [Custom-POP] of the main INI file, and
// FormatReply, which builds one reply line. Used by the POP3 dialogue. Never
// sends anything; a replacement text can only change the wording, never make
// the formatting read an argument it was not given.
#pragma once

#include <string>
#include <string_view>

#include "foundation/string_table.h"

namespace qn {

class Setup;

enum PopText : int {
    kPopGreeting = 7200,
    kPopUserOk = 7201,
    kPopAuthorizationOnly = 7203,
    kPopTransactionOnly = 7204,
    kPopSignOffAuthorization = 7206,
    kPopAccessDenied = 7207,
    kPopMailboxHas = 7208,
    kPopCountSize = 7209,
    kPopListLine = 7211,
    kPopOctets = 7212,
    kPopDeleted = 7213,
    kPopUnknownCommand = 7214,
    kPopSendingTop = 7216,
    kPopUidlLine = 7217,
    kPopNoSuchMessage = 7219,
    kPopOnlyMessages = 7220,
    kPopOk = 7221,
    kPopSignOffEmpty = 7222,
    kPopSignOffLeft = 7223,
    kPopAlreadyDeleted = 7224,
    kPopLocked = 7233,
    kPopTooBusy = 7234,
    kPopAccessDeniedContact = 7235,
    kPopSessionComplete = 7237,
    kPopSessionAbnormal = 7238,
    kPopLast = 7240,
    kPopSendingFile = 7241,
    kPopTimedOut = 7242,
};

inline constexpr std::string_view kPopCustomSection = "Custom-POP";
inline constexpr std::string_view kPopNothingHappens = "+OK Nothing Happens\r\n";
inline constexpr std::string_view kPopMultiLineEnd = ".\r\n";
inline constexpr std::string_view kPopPassLogged = "PASS ******";
inline constexpr std::string_view kPopSummaryFormat = "%s checked mail from %s using POP, %d msgs collected, %d remaining";

// The built-in text of a number ("" for an unknown one).
std::string_view PopDefaultText(int id);
// The text a number stands for now: the [Custom-POP] replacement when the
// key exists (never for 7211, 7217 and 7244, whose form clients parse), else
// the built-in text. setup may be null (built-in texts only).
std::string PopTextFor(const Setup* setup, int id);

// A reply text (as PopTextFor answers it) formatted with the arguments, CR LF appended.
template <typename... Args>
std::string FormatPopTextReply(const std::string& text, const Args&... args) {
    static_assert(sizeof...(Args) <= 4, "a POP reply takes at most four arguments");
    std::string out;
    if constexpr (sizeof...(Args) == 0) {
        out = FormatText(text, nullptr, 0);
    } else {
        const FormatArg list[] = {detail::ToFormatArg(args)...};
        out = FormatText(text, list, sizeof...(Args));
    }
    return out + "\r\n";
}

// The text of id formatted with the arguments, CR LF appended.
template <typename... Args>
std::string FormatPopReply(const Setup* setup, int id, const Args&... args) {
    return FormatPopTextReply(PopTextFor(setup, id), args...);
}

// The same without CR LF (log lines).
template <typename... Args>
std::string FormatPopText(const Setup* setup, int id, const Args&... args) {
    std::string line = FormatPopReply(setup, id, args...);
    line.resize(line.size() - 2);
    return line;
}

}  // namespace qn
