// Owns the reading of an HTTP/1.0 request head: finding its end in the
// received bytes, parsing the request line and the few headers the web
// servers use, and decoding the request path once into a safe form (no
// "..", no encoded slashes, doubled slashes as one, no NUL or control
// bytes). Pure functions over bytes: used by the HTTP connection and the fuzz
// target; never touches a file or a socket.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace qn::web {

// The receive buffer of a request head: the head with its blank line must fit
// in one byte less.
constexpr std::size_t kHeadBufferSize = 4096;
constexpr std::size_t kMaxHeadBytes = kHeadBufferSize - 1;
// Longest request target (path and query) taken; a longer one answers 414.
constexpr std::size_t kMaxTargetLength = 2048;
// Longest decoded path: it names a file below a root, 259 characters at most.
constexpr std::size_t kMaxPathLength = 259;
// Most header lines after the request line; more answer 431.
constexpr std::size_t kMaxHeaderLines = 100;
// Header values kept (longer ones are cut).
constexpr std::size_t kMaxHeaderValue = 2048;
// Longest method name kept ("POST").
constexpr std::size_t kMaxMethodLength = 4;

// Statuses the parser decides.
constexpr int kStatusOk = 200;
constexpr int kStatusBadRequest = 400;
constexpr int kStatusForbidden = 403;
constexpr int kStatusLengthRequired = 411;
constexpr int kStatusUriTooLong = 414;
constexpr int kStatusHeaderTooLarge = 431;
constexpr int kStatusNotImplemented = 501;
constexpr int kStatusVersionNotSupported = 505;

struct RequestHead {
    int status = kStatusBadRequest;   // kStatusOk when the request is usable
    std::string requestLine;          // the first line as sent (for the logs)
    std::string method;               // as sent: "GET", "post", ...
    std::string path;                 // decoded, begins with '/'
    std::string rawPath;              // as sent, without the query
    std::optional<std::string> query; // after the first '?', as sent
    long long contentLength = 0;
    std::optional<std::string> contentType;
    std::time_t ifModifiedSince = 0;  // 0: none (or unreadable)
    std::optional<std::string> userAgent, cookie, authorization, host;

    bool IsPost() const;
    bool IsHead() const;
};

// Where the head ends in buf: the offset of the first byte after the blank
// line (CR LF CR LF, or LF LF from a lenient client), and the length of the
// head without the blank line. nullopt while the blank line has not come.
struct HeadEnd {
    std::size_t headLength;
    std::size_t bodyStart;
};
std::optional<HeadEnd> FindHeadEnd(std::string_view buf);

// Parses the head (the request line and header lines, without the blank
// line). The status tells the verdict: 200, or 400 (malformed, or two
// different Content-Length values), 403 (a path that climbs out or holds a
// backslash), 411 (a body sent in chunks), 414, 431, 501 (a method other than
// GET, POST and HEAD), 505 (an HTTP major version other than 1). requestLine and method
// are filled whenever a first line exists, for the logs.
RequestHead ParseRequestHead(std::string_view head);

// The decoded form of a request path as sent (without the query): the
// status (200, 400, 403 or 414) and the path. Percent-escapes are decoded
// once; an encoded '/' or '\', a NUL or control byte, a bad escape or a path
// not beginning with '/' give 400; a "." or ".." segment or a backslash give
// 403. Slashes sent doubled count once.
struct DecodedPath {
    int status = kStatusBadRequest;
    std::string path;
};
DecodedPath DecodeRequestPath(std::string_view raw);

}  // namespace qn::web
