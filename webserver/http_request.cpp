/*
 * Turns the raw bytes of a request head into a RequestHead that carries a status. FindHeadEnd
 * tells whether the head is complete and where the body starts; ParseRequestHead then reads the
 * request line, passes each header line to TakeHeader and decodes the path last. Parsing stops at
 * the first malformed part, and fields filled up to then stay set. Where a refusal assigns no
 * status, the result keeps the one its struct starts with.
 */
#include "webserver/http_request.h"

#include <cctype>

#include "foundation/helpers.h"
#include "webserver/http_dates.h"

namespace qn::web {
namespace {

// Characters allowed in a method token.
bool IsTokenChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != npos;
}

// The cast matters where char is signed: bytes from 0x80 up would otherwise be negative and count
// as controls.
bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The next line of the head (its CR removed); false at the end.
bool NextLine(std::string_view& rest, std::string_view& line) {
    if (rest.empty()) return false;
    const std::size_t nl = rest.find('\n');
    line = rest.substr(0, nl);
    // A last line without LF is still delivered whole, and the next call returns false. An empty
    // line returns true with an empty view, so callers can tell it from the end.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
}

std::string TrimmedValue(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    // The cut comes after trimming, so outer blanks do not use up the limit. A longer value is
    // shortened, not refused.
    return std::string(v.substr(0, kMaxHeaderValue));
}

// A Content-Length value: decimal digits only.
std::optional<long long> ParseLength(std::string_view v) {
    // Eighteen digits stay below the long long maximum, so the sum cannot overflow. Signs, blanks
    // and lists such as "5, 5" fail the digit test.
    if (v.empty() || v.size() > 18) return std::nullopt;
    long long n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

// Stores one header line: 200, 400 for a malformed line or a second,
// different Content-Length, 411 for a chunked body.
int TakeHeader(RequestHead& r, std::string_view line, bool& haveLength) {
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == npos) return kStatusBadRequest;
    const std::string_view name = line.substr(0, colon);
    // A blank before the colon, as in "Host : x", fails here, since a space is not a token
    // character.
    for (char c : name)
        if (!IsTokenChar(c)) return kStatusBadRequest;
    // Checked on the whole value before trimming; this also catches a CR left inside the line, as
    // NextLine removes just the one at its end.
    for (char c : line.substr(colon + 1))
        if (IsControl(c) && c != '\t') return kStatusBadRequest;
    std::string value = TrimmedValue(line.substr(colon + 1));
    if (EqualsNoCase(name, "Content-Length")) {
        std::optional<long long> n = ParseLength(value);
        // Two lengths that differ leave the body's end unknown.
        if (!n || (haveLength && *n != r.contentLength)) return kStatusBadRequest;
        r.contentLength = *n;
        haveLength = true;
    } else if (EqualsNoCase(name, "Content-Type")) {
        // When repeated, Content-Type, User-Agent and Authorization keep the last value, while
        // Cookie lines are joined. An empty Host leaves the earlier value in place.
        r.contentType = std::move(value);
    } else if (EqualsNoCase(name, "If-Modified-Since")) {
        r.ifModifiedSince = ParseHttpDate(value);
    } else if (EqualsNoCase(name, "User-Agent")) {
        r.userAgent = std::move(value);
    } else if (EqualsNoCase(name, "Cookie")) {
        // Cookies split over several lines are one list.
        if (r.cookie && !r.cookie->empty() && !value.empty())
            r.cookie = (*r.cookie + "; " + value).substr(0, kMaxHeaderValue);
        else if (!r.cookie || !value.empty())
            r.cookie = std::move(value);
    } else if (EqualsNoCase(name, "Authorization")) {
        r.authorization = std::move(value);
    } else if (EqualsNoCase(name, "Host")) {
        if (!value.empty()) r.host = std::move(value);
    } else if (EqualsNoCase(name, "Transfer-Encoding")) {
        // Only a counted body can be spooled for a CGI.
        return kStatusLengthRequired;
    }
    // Header names not handled above also end here: their syntax is checked but nothing is stored.
    return kStatusOk;
}

// The major number of "HTTP/<major>.<minor>"; -1 when the text is not that.
int VersionMajor(std::string_view version) {
    if (version.substr(0, 5) != "HTTP/") return -1;
    version.remove_prefix(5);
    const std::size_t dot = version.find('.');
    // Both numbers must have one to three digits, which also bounds the major value. "HTTP/1.10"
    // gives 1; "HTTP/1." and "HTTP/.1" give -1.
    if (dot == npos || dot == 0 || dot > 3 || dot + 1 >= version.size() || version.size() - dot - 1 > 3) return -1;
    int major = 0;
    for (std::size_t i = 0; i < version.size(); ++i) {
        if (i == dot) continue;
        if (version[i] < '0' || version[i] > '9') return -1;
        if (i < dot) major = major * 10 + (version[i] - '0');
    }
    return major;
}

}  // namespace

bool RequestHead::IsPost() const { return EqualsNoCase(method, "POST"); }
bool RequestHead::IsHead() const { return EqualsNoCase(method, "HEAD"); }

std::optional<HeadEnd> FindHeadEnd(std::string_view buf) {
    // In "GET / HTTP/1.0\r\n\r\nX" the first LF is at 15, so the result is {16, 18}: the head with
    // its last line end but without the empty line, then the first body byte. If the buffer stops
    // between that CR and LF, there is no result until more bytes arrive.
    for (std::size_t nl = buf.find('\n'); nl != npos; nl = buf.find('\n', nl + 1)) {
        // A line end followed by an empty line (LF, or CR LF).
        if (nl + 1 < buf.size() && buf[nl + 1] == '\n') return HeadEnd{nl + 1, nl + 2};
        if (nl + 2 < buf.size() && buf[nl + 1] == '\r' && buf[nl + 2] == '\n') return HeadEnd{nl + 1, nl + 3};
    }
    return std::nullopt;
}

DecodedPath DecodeRequestPath(std::string_view raw) {
    DecodedPath out;
    if (raw.empty() || raw.front() != '/') return out;
    std::string path;
    path.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '%') {
            if (i + 2 >= raw.size()) return out;
            const int hi = HexValue(raw[i + 1]);
            const int lo = HexValue(raw[i + 2]);
            if (hi < 0 || lo < 0) return out;
            // Each escape is decoded once: "%2541" becomes the text "%41" and is not read again.
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
            // An encoded separator would name another file than it shows.
            if (c == '/' || c == '\\' || c == '\0') return out;
        }
        // Runs on the decoded character, so "%0A" is refused like a raw line feed.
        if (IsControl(c)) return out;
        // Doubled slashes name the same file as one (as the file system reads them).
        if (c == '/' && !path.empty() && path.back() == '/') continue;
        path += c;
    }
    if (path.size() > kMaxPathLength) {
        out.status = kStatusUriTooLong;
        return out;
    }
    if (path.find('\\') != npos) {
        out.status = kStatusForbidden;
        return out;
    }
    // Segments between the slashes: none "." or "..".
    std::size_t start = 1;
    // Works on the decoded path, so "/%2e%2e/x" is seen as "/../x" and gets 403. Whole segments
    // are compared: "/a..b" and "/..." pass. The last segment is tested before the loop ends.
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view seg = std::string_view(path).substr(start, slash == npos ? npos : slash - start);
        if (seg == "." || seg == "..") {
            out.status = kStatusForbidden;
            return out;
        }
        if (slash == npos) break;
        start = slash + 1;
    }
    out.status = kStatusOk;
    out.path = std::move(path);
    return out;
}

RequestHead ParseRequestHead(std::string_view head) {
    RequestHead r;
    std::string_view rest = head;
    std::string_view line;
    if (!NextLine(rest, line) || line.empty()) return r;
    // Stored before any check, so a refused request still has its line, cut to a bounded length.
    r.requestLine = std::string(line.substr(0, kMaxTargetLength + 64));

    // Method SP target SP version.
    const std::size_t sp1 = line.find(' ');
    if (sp1 == npos || sp1 == 0) return r;
    const std::string_view method = line.substr(0, sp1);
    for (char c : method)
        if (!IsTokenChar(c)) return r;
    // Just the stored copy is cut; the comparisons below use the full token.
    r.method = std::string(method.substr(0, kMaxMethodLength + 1));
    const std::size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == npos) return r;   // no version
    // For "GET /a?b=1 HTTP/1.0" the spaces are at 3 and 10, giving the six characters "/a?b=1". A
    // further space would land in the version and fail there.
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    const int major = VersionMajor(version);
    if (major < 0) return r;
    // The version is judged before the method, and the method before the target's length, so a
    // request with several faults gets the status of the first.
    if (major != 1) {
        r.status = kStatusVersionNotSupported;
        return r;
    }
    if (!EqualsNoCase(method, "GET") && !EqualsNoCase(method, "POST") && !EqualsNoCase(method, "HEAD")) {
        r.status = kStatusNotImplemented;
        return r;
    }
    if (target.size() > kMaxTargetLength) {
        r.status = kStatusUriTooLong;
        return r;
    }
    for (char c : target)
        if (IsControl(c) || c == ' ') return r;
    // Split before decoding, so "%3F" becomes a question mark in the path and does not start a
    // query.
    const std::size_t q = target.find('?');
    r.rawPath = std::string(target.substr(0, q));
    if (q != npos) r.query = std::string(target.substr(q + 1));

    std::size_t lines = 0;
    int verdict = kStatusOk;
    bool haveLength = false;
    while (NextLine(rest, line)) {
        if (line.empty()) break;
        if (++lines > kMaxHeaderLines) {
            r.status = kStatusHeaderTooLarge;
            return r;
        }
        // Folded continuation lines are refused rather than guessed at.
        if (line.front() == ' ' || line.front() == '\t') return r;
        const int status = TakeHeader(r, line, haveLength);
        if (status == kStatusBadRequest) return r;
        // A chunked body does not end the parsing: a later malformed line, too many lines or a bad
        // path still takes precedence over 411.
        if (status != kStatusOk) verdict = status;
    }
    DecodedPath decoded = DecodeRequestPath(r.rawPath);
    if (decoded.status != kStatusOk) {
        r.status = decoded.status;
        return r;
    }
    // The decoded path is stored only after it passed, and also when the verdict is 411, so status
    // has to be read first.
    r.path = std::move(decoded.path);
    r.status = verdict;
    return r;
}

}  // namespace qn::web
