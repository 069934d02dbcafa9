// The request-head parser and the path decoder, with byte strings alone.
#include <gtest/gtest.h>

#include "webserver/http_request.h"

using namespace qn::web;

// headLength counts the end of the last line but not the blank line: "GET / HTTP/1.0" is 14
// characters, so with CR LF the head is 16 long and the body starts at 18, and with bare LF the
// numbers are 15 and 16. The last two buffers stop before the blank line is complete and must give
// nullopt.
TEST(HttpRequest, FindsTheEndOfTheHead) {
    struct Case { const char* buf; bool found; std::size_t head, body; } cases[] = {
        {"GET / HTTP/1.0\r\n\r\n", true, 16, 18},
        {"GET / HTTP/1.0\r\nHost: x\r\n\r\nBODY", true, 25, 27},
        {"GET / HTTP/1.0\n\n", true, 15, 16},
        {"GET / HTTP/1.0\r\nHost: x\r\n", false, 0, 0},
        {"GET / HTTP/1.0\r\n\r", false, 0, 0},
    };
    for (const Case& c : cases) {
        auto end = FindHeadEnd(c.buf);
        ASSERT_EQ(end.has_value(), c.found) << c.buf;
        if (end) {
            EXPECT_EQ(end->headLength, c.head) << c.buf;
            EXPECT_EQ(end->bodyStart, c.body) << c.buf;
        }
    }
}

// The length rows sit on the limits: the '/' counts, so 259 letters make a path of 260 and give
// 414, while 258 letters make 259 and pass. The target row is 2049 long against 2048. Only the
// major version decides: 1.10 passes and 10.0 gives 505. A well-formed unknown method gives 501,
// but one with a '(' in it gives 400.
TEST(HttpRequest, RequestLineVerdicts) {
    struct Case { std::string head; int status; } cases[] = {
        {"GET /index.html HTTP/1.0", 200},
        {"get /index.html HTTP/1.1", 200},
        {"HEAD / HTTP/1.0", 200},
        {"POST /cgi-bin/x HTTP/1.0", 200},
        {"PUT /x HTTP/1.0", 501},
        {"DELETE /x HTTP/1.0", 501},
        {"GET /index.html", 400},             // no version
        {"GET", 400},
        {"", 400},
        {"GET /x FTP/1.0", 400},
        {"GET /x HTTP/2.0", 505},
        {"GET /x HTTP/0.9", 505},
        {"GET /x HTTP/10.0", 505},
        {"GET /x HTTP/1.10", 200},
        {"GET /x HTTP/1", 400},
        {"GET /x HTTP/1.x", 400},
        {"GET /x HTTP/", 400},
        {"GET /x HTTP/1.0 extra", 400},
        {"G(T /x HTTP/1.0", 400},
        {"GET x.html HTTP/1.0", 400},         // not an absolute path
        {"GET http://host/x HTTP/1.0", 400},
        {"GET /" + std::string(kMaxTargetLength, 'a') + " HTTP/1.0", 414},
        {"GET /" + std::string(kMaxPathLength, 'a') + " HTTP/1.0", 414},
        {"GET /" + std::string(kMaxPathLength - 1, 'a') + " HTTP/1.0", 200},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseRequestHead(c.head).status, c.status) << c.head;
}

// Escaped dots count as dots, so "/%2E%2E/x" is 403, but an escaped slash is 400 even next to
// dots, as in "/..%2fetc/passwd". A backslash is 403 when plain and 400 when escaped. "/%41%62c"
// shows the decoding: 0x41 is 'A' and 0x62 is 'b'.
TEST(HttpRequest, TraversalAndEncodingTable) {
    struct Case { const char* raw; int status; const char* decoded; } cases[] = {
        {"/", 200, "/"},
        {"/a%20b.html", 200, "/a b.html"},
        {"/dir/", 200, "/dir/"},
        {"/%41%62c", 200, "/Abc"},
        {"/../etc/passwd", 403, ""},
        {"/a/../../x", 403, ""},
        {"/%2e%2e/etc/passwd", 403, ""},
        {"/%2E%2E/x", 403, ""},
        {"/./x", 403, ""},
        {"/x/..", 403, ""},
        {"/..%2fetc/passwd", 400, ""},
        {"/a%2Fb", 400, ""},
        {"/a%5cb", 400, ""},
        {"/%00", 400, ""},
        {"/x%00.html", 400, ""},
        {"/..\\etc\\passwd", 403, ""},
        {"/x\\y", 403, ""},
        {"//etc/passwd", 200, "/etc/passwd"},
        {"/a//b", 200, "/a/b"},
        {"//", 200, "/"},
        {"/a///b//", 200, "/a/b/"},
        {"//..//x", 403, ""},
        {"/%2f/x", 400, ""},
        {"/%", 400, ""},
        {"/%4", 400, ""},
        {"/%zz", 400, ""},
        {"/%0a", 400, ""},
        {"etc/passwd", 400, ""},
        {"", 400, ""},
    };
    for (const Case& c : cases) {
        DecodedPath d = DecodeRequestPath(c.raw);
        EXPECT_EQ(d.status, c.status) << c.raw;
        // Refused rows are checked by status alone.
        if (c.status == 200) {
            EXPECT_EQ(d.path, c.decoded) << c.raw;
        }
    }
}

// Header names match in any case, the query keeps its escapes, and the last header line may come
// without a line end.
TEST(HttpRequest, HeadersTakenAndBounded) {
    RequestHead r = ParseRequestHead(
        "POST /cgi-bin/x?a=1&b=%20 HTTP/1.0\r\n"
        "content-length: 12\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\n"
        "User-Agent: test agent\r\n"
        "Cookie: k=v\r\n"
        "Authorization: Basic dXNlcjpwdw==\r\n"
        "Host: example\r\n"
        "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
        "X-Other: ignored");
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(r.IsPost());
    EXPECT_EQ(r.path, "/cgi-bin/x");
    EXPECT_EQ(r.query, "a=1&b=%20");
    EXPECT_EQ(r.contentLength, 12);
    EXPECT_EQ(r.contentType, "application/x-www-form-urlencoded");
    EXPECT_EQ(r.userAgent, "test agent");
    EXPECT_EQ(r.cookie, "k=v");
    EXPECT_EQ(r.authorization, "Basic dXNlcjpwdw==");
    EXPECT_EQ(r.host, "example");
    // 9075 days of 86400 seconds since the start of 1970, plus 31777 seconds for 08:49:37.
    EXPECT_EQ(r.ifModifiedSince, 784111777);

    // Repeated lengths are compared as numbers, so 5 and 05 agree while 5 and 6 do not, and a
    // 20-digit length is refused rather than wrapped. The split literal keeps 'b' out of the \x01
    // escape, which would otherwise take it as a hex digit.
    struct Case { std::string headers; int status; } cases[] = {
        {"Content-Length: abc", 400},
        {"Content-Length: -5", 400},
        {"Content-Length: 99999999999999999999", 400},
        {"No colon here", 400},
        {": empty name", 400},
        {"Bad Name: x", 400},
        {" folded: line", 400},
        {"X: a\x01" "b", 400},
        {"Transfer-Encoding: chunked", 411},
        {"Content-Length: 5\r\nContent-Length: 6", 400},
        {"Content-Length: 5\r\nContent-Length: 5", 200},
        {"Content-Length: 5\r\nContent-Length: 05", 200},
        {"If-Modified-Since: garbage", 200},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseRequestHead("GET / HTTP/1.0\r\n" + c.headers).status, c.status) << c.headers;

    // Cookie lines make one list.
    EXPECT_EQ(ParseRequestHead("GET / HTTP/1.0\r\nCookie: a=1\r\nCookie: b=2").cookie, "a=1; b=2");

    std::string many = "GET / HTTP/1.0\r\n";
    for (std::size_t i = 0; i < kMaxHeaderLines; ++i) many += "X-A: b\r\n";
    // The line end after the 100th header line must not count as another line; one real line more
    // makes 101.
    EXPECT_EQ(ParseRequestHead(many).status, 200);
    EXPECT_EQ(ParseRequestHead(many + "X-A: b").status, 431);
}
