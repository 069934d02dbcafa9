// Owns the fixed log and status texts of the mail run, RAW conversion and
// local delivery (their string-table numbers in the names), and Say(), which
// formats one of them. Used only by the delivery modules. Never logs itself.
#pragma once

#include <string>
#include <string_view>

#include "foundation/string_table.h"

namespace qn::texts {

// The address in angle brackets is literal text; this entry has no placeholder and takes no
// arguments.
inline constexpr std::string_view k7700 = "[RAW] Missing \"from <postmaster@example.com>\"";
inline constexpr std::string_view k7701 = "[RAW] Missing \"to <postmaster@example.com>\"";
inline constexpr std::string_view k7702 = "[RAW] Can't access specified attachment file.";
inline constexpr std::string_view k7703 = "[RAW] Missing message body";
inline constexpr std::string_view k7704 = "[RAW] File can't be opened/accessed";
inline constexpr std::string_view k7706 = "[RAW] Converting <%s>";
// Each %s is filled from the arguments of Say in the order they are passed, so rewording an entry
// must keep the number, kind and order of its placeholders.
inline constexpr std::string_view k7707 = "[RAW] From: %s";
inline constexpr std::string_view k7708 = "[RAW] To: %s";
inline constexpr std::string_view k7709 = "[RAW] Subject: %s";
inline constexpr std::string_view k7710 = "[RAW] Subject: <censored>";
inline constexpr std::string_view k7711 = "[RAW] Message-Id: %s";
inline constexpr std::string_view k7712 = "[RAW] Importing attachment file [%s]";
inline constexpr std::string_view k7713 = "[RAW] Encoding attachment file [%s]";
inline constexpr std::string_view k7714 = "[RAW] Conversion completed";
inline constexpr std::string_view k7715 = "[RAW] Error converting <%s>";
inline constexpr std::string_view k8481 = "Processing Retry Queue";
// Takes the same single argument as k9331, so a caller can choose between the two without changing
// the call.
inline constexpr std::string_view k9330 = "[ROUTER] %s will be informed of message rejection.";
inline constexpr std::string_view k9331 = "[ROUTER] %s will NOT be informed of message rejection.";
inline constexpr std::string_view k9333 = "[ROUTER] Message was not removed from the queue";
// The domain comes first and the sender second; k9340 has the list in the domain's place.
inline constexpr std::string_view k9339 =
    "[ROUTER] Message sent to domain %s by %s rejected due to suppression file match.";
inline constexpr std::string_view k9340 =
    "[ROUTER] Message sent to list %s by %s rejected due to list suppression file match.";
inline constexpr std::string_view k9341 = "[RFC822] Error parsing <%s>";
inline constexpr std::string_view k9342 = "[RFC822] Message moved to <%s>";
inline constexpr std::string_view k9370 = "[ROUTER] (%s): Message exceeds account's max message limit";
inline constexpr std::string_view k9371 = "[ROUTER] Message <%s> routed to postmaster";
inline constexpr std::string_view k9372 = "[ROUTER] (%s): Message exceeds account's max disk space limit";
// The responder comes first, then the group, in k9374 too; both are strings, so swapped arguments
// would still compile and only the log line would be wrong.
inline constexpr std::string_view k9373 = "[ROUTER] Responder (%s) added to group (%s)";
inline constexpr std::string_view k9374 = "[ROUTER] Responder (%s) removed from group (%s)";
inline constexpr std::string_view k9375 = "[ROUTER] Can't create <%s>";
// The message comes before the recipient.
inline constexpr std::string_view k9376 = "[ROUTER] Message <%s> for <%s> was not delivered!";
inline constexpr std::string_view k9377 = "[ROUTER] Input or destination file could not be accessed or copied!";
inline constexpr std::string_view k9378 = "[ROUTER] Unknown local user <%s>";
inline constexpr std::string_view k9379 = "[ROUTER] Message <%s> routed back to sender";
inline constexpr std::string_view k9380 = "[ROUTER] Message moved to <%s>";
inline constexpr std::string_view k9381 = "[ROUTER] Message <%s> will be routed to %s";
inline constexpr std::string_view k10113 = "Processing Daemon Control Mail Messages";
inline constexpr std::string_view k10114 = "Converting RAW Format Files to RFC822";
// Begins with a colon, so it reads as the continuation of text put before it; %d calls for an
// integer.
inline constexpr std::string_view k10119 = ": Message contains [%d] file attachments";
inline constexpr std::string_view kSifterMatched = "[SIFTER] %s matched content filter rule(s)";
// Returned to the sender (quota decision): the note placed before the original.
inline constexpr std::string_view kQuotaReturnSubject = "Warning: Account quota exceeded!";

// Turns each argument into a FormatArg and passes the array with its length to FormatText. With a
// responder "bob" and a group "news", k9373 becomes "[ROUTER] Responder (bob) added to group
// (news)". Say itself does not compare the number of arguments with the placeholders, so the
// caller has to match them.
template <typename... Args>
std::string Say(std::string_view fmt, const Args&... args) {
    // A call without arguments needs its own branch because C++ allows no array of length zero.
    if constexpr (sizeof...(Args) == 0) {
        return FormatText(fmt, nullptr, 0);
    } else {
        // The array lives until the function returns, which is long enough because the text is
        // built before that.
        const FormatArg list[] = {detail::ToFormatArg(args)...};
        return FormatText(fmt, list, sizeof...(Args));
    }
}

}  // namespace qn::texts
