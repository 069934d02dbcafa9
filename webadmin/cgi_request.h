// Owns the web configuration program's view of its request and of HTML
// output: the form fields from the query and a url-encoded body (in the
// order received, a repeated name keeping its last value), the CGI
// variables, URL decoding and encoding, and the escaping of text written
// into a page. Used by every module of webadmin/. Pure over the streams and
// environment it is given; never writes a file.
#pragma once

#include <cstddef>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qn::admin {

constexpr std::size_t kFieldNameMax = 59;
// Largest request body read (the web server refuses larger ones before).
constexpr std::size_t kFormBodyMax = 10 * 1000 * 1000;

// The form fields in the order they came; a name that comes again replaces
// the earlier value in place. Names compare without regard to case.
class NameValueList {
public:
    void Set(std::string_view name, std::string value);
    const std::string* Find(std::string_view name) const;
    std::string GetValue(std::string_view name) const;
    bool Has(std::string_view name) const { return Find(name) != nullptr; }
    // Absent or empty.
    bool IsEmpty(std::string_view name) const;
    // Absent, or only blanks, CR, LF and tabs.
    bool IsBlank(std::string_view name) const;
    void Remove(std::string_view name);
    const std::vector<std::pair<std::string, std::string>>& Entries() const { return entries_; }

private:
    std::vector<std::pair<std::string, std::string>> entries_;
};

class CgiRequest {
public:
    // env: "NAME=value" texts; nullopt: the process's own environment.
    CgiRequest(std::istream& in, std::optional<std::vector<std::string>> env = std::nullopt);
    // The query's fields, then (for a url-encoded POST) the body's.
    void Parse();
    void ParseForm(std::string_view text);
    std::string GetEnv(std::string_view name) const;
    bool IsPost() const;
    // The value of the cookie name in HTTP_COOKIE (the first one); empty when absent.
    std::string Cookie(std::string_view name) const;

    NameValueList& Fields() { return fields_; }
    const NameValueList& Fields() const { return fields_; }

private:
    std::istream& in_;
    std::optional<std::vector<std::string>> env_;
    NameValueList fields_;
};

// '+' is a blank, "%XX" a byte (a byte 0xA0 made so is a blank); a '%'
// without two hexadecimal digits stays as it is.
std::string UrlDecode(std::string_view text);
// Letters, digits and "$-_.!*'(),~" as they are, a blank as '+', every other
// byte as "%XX" (upper-case digits).
std::string UrlEncode(std::string_view text);

// Text for a page: quote, ampersand, less-than and greater-than as entities.
// Not raw (display text): a tab as "&nbsp; &nbsp;", CR dropped, LF as
// "<BR>\r\n", a blank at a line's start or after a blank as "&nbsp;".
std::string Html(std::string_view text, bool raw = true);
void WriteHtml(std::string_view text, std::ostream& out, bool raw);

// The pages are UTF-8; the server's files may hold Latin-1 text (a file that
// is not valid UTF-8 is read as Latin-1).
bool IsUtf8(std::string_view text);
// Each byte as the character of that code.
std::string Latin1ToUtf8(std::string_view text);
// nullopt when text is not UTF-8 or holds a character above U+00FF.
std::optional<std::string> Utf8ToLatin1(std::string_view text);

}  // namespace qn::admin
