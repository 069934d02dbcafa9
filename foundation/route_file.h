// Owns the route file (route slip) beside a queued message: the INI file
// "<message>.RTE" that overrides the delivery host and port, whether refused
// recipients are ignored, and the recipients of a routed list message.
// Written by the stages that queue messages, read by the outbound session
// and Rfc822. Never touches the message file itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qn {

inline constexpr std::string_view kRouteExtension = ".RTE";
inline constexpr std::string_view kRouteHostSection = "RemoteHost";
inline constexpr std::string_view kRouteHostKey = "DeliverTo";
inline constexpr std::string_view kRouteIgnoreKey = "IgnoreRcptErrors";
inline constexpr std::string_view kRoutePortSection = "Port";
inline constexpr std::string_view kRoutePortKey = "Port";
inline constexpr std::string_view kRemoteRcptsSection = "RemoteRcpts";
inline constexpr std::string_view kLocalRcptsSection = "LocalRcpts";
inline constexpr std::string_view kRecipientsSection = "Recipients";  // only ever deleted from
inline constexpr std::string_view kRouteListEnd = "ENDOFLIST";       // a value that also ends a list
constexpr std::size_t kRouteHostReadSize = 256;                       // host kept to 255 characters

// path with its extension (from the last '.' of the file name) replaced by ext;
// ext is appended when the file name has no '.'.
std::string ReplaceExtension(std::string_view path, std::string_view ext);
// The route file of a message file.
inline std::string RouteFilePath(std::string_view messagePath) {
    return ReplaceExtension(messagePath, kRouteExtension);
}

// What a writer puts in a route file; empty / absent fields are not written.
struct RouteSlip {
    std::string host;                       // [RemoteHost] DeliverTo
    std::optional<bool> ignoreRcptErrors;   // [RemoteHost] IgnoreRcptErrors "Yes"/"No"
    std::string port;                       // [Port] Port
    std::vector<std::string> remoteRcpts;   // [RemoteRcpts] Rcpt0..
    std::vector<std::string> localRcpts;    // [LocalRcpts] Rcpt0..
};

// Writes (merges into) the route file in one atomic rewrite. False when it cannot be written.
bool WriteRouteFile(const std::string& routePath, const RouteSlip& slip);

// Readers; each takes the route path with its extension in either case.
bool RouteFileExists(const std::string& routePath);
// [RemoteHost] DeliverTo (at most 255 characters); empty when absent.
std::string ReadRouteHost(const std::string& routePath);
// [Port] Port as a number; def when the key or the file is missing.
long ReadRoutePort(const std::string& routePath, long def);
// [RemoteHost] IgnoreRcptErrors equals "Yes" (any case).
bool ReadIgnoreRcptErrors(const std::string& routePath);
// Rcpt0, Rcpt1, ... of section until the first missing key or a value "ENDOFLIST".
std::vector<std::string> ReadRouteRecipients(const std::string& routePath, std::string_view section);
// Deletes the [LocalRcpts] section once the caller's local copies are safe on
// disk (read it first with ReadRouteRecipients). True when nothing is left to delete.
bool DropLocalRecipients(const std::string& routePath);
// Deletes the key "Rcpt<n>" of [Recipients]; false when the file does not exist.
bool RemoveRouteRecipient(const std::string& routePath, int n);

}  // namespace qn
