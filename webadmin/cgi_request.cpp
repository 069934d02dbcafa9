/*
 * Turns a CGI request into form fields and turns text into what a URL or a page can carry. Parse
 * feeds the query and then the body through ParseForm, which splits the text, decodes each name
 * and value and stores them with Set. GetEnv is the one source of request variables, either a
 * supplied list or the process environment, so the rest works the same with both. The coding and
 * character set functions keep no state and work byte by byte.
 */
#include "webadmin/cgi_request.h"

#include <cctype>
#include <cstdlib>

#include "foundation/helpers.h"

namespace qn::admin {
namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

// ---- fields ----

void NameValueList::Set(std::string_view name, std::string value) {
    // Names are cut to 59 characters here and in Find, so two long names that agree in their first
    // 59 are one field.
    std::string key(name.substr(0, kFieldNameMax));
    for (auto& [n, v] : entries_) {
        if (EqualsNoCase(n, key)) {
            v = std::move(value);
            return;
        }
    }
    entries_.emplace_back(std::move(key), std::move(value));
}

// The pointer leads into entries_, so it must not be kept across a later Set or Remove, which may
// move the entries.
const std::string* NameValueList::Find(std::string_view name) const {
    for (const auto& [n, v] : entries_)
        if (EqualsNoCase(n, name.substr(0, kFieldNameMax))) return &v;
    return nullptr;
}

std::string NameValueList::GetValue(std::string_view name) const {
    const std::string* v = Find(name);
    return v ? *v : std::string();
}

bool NameValueList::IsEmpty(std::string_view name) const {
    const std::string* v = Find(name);
    return !v || v->empty();
}

bool NameValueList::IsBlank(std::string_view name) const {
    const std::string* v = Find(name);
    // The search also gives npos for an empty value, so empty counts as blank.
    return !v || v->find_first_not_of(" \r\n\t") == std::string::npos;
}

void NameValueList::Remove(std::string_view name) {
    std::erase_if(entries_, [name](const auto& e) { return EqualsNoCase(e.first, name); });
}

// ---- request ----

CgiRequest::CgiRequest(std::istream& in, std::optional<std::vector<std::string>> env)
    : in_(in), env_(std::move(env)) {}

std::string CgiRequest::GetEnv(std::string_view name) const {
    if (!env_) {
        // getenv needs a terminated string, which a string_view does not promise, hence the copy.
        const char* v = std::getenv(std::string(name).c_str());
        return v ? v : "";
    }
    // The first match wins and the value starts after the first '=', so "A=b=c" gives "b=c" for A.
    // Entries without '=' are passed over.
    for (const std::string& e : *env_) {
        const std::size_t eq = e.find('=');
        if (eq != std::string::npos && EqualsNoCase(std::string_view(e).substr(0, eq), name)) return e.substr(eq + 1);
    }
    return {};
}

bool CgiRequest::IsPost() const { return EqualsNoCase(GetEnv("REQUEST_METHOD"), "POST"); }

// Cookie names compare with regard to case, unlike fields and variables. The views point into the
// local header, so the result has to be a copy.
std::string CgiRequest::Cookie(std::string_view name) const {
    const std::string header = GetEnv("HTTP_COOKIE");
    std::string_view all = header;
    while (!all.empty()) {
        const std::size_t semi = all.find(';');
        std::string_view pair = all.substr(0, semi);
        // The rest is shortened before the pair is examined, so every pass makes progress and the
        // last pair, which has no ';', ends the loop.
        all.remove_prefix(semi == std::string_view::npos ? all.size() : semi + 1);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        const std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
    }
    return {};
}

// The query goes first, so a field that comes again in the body ends with the body's value.
void CgiRequest::Parse() {
    ParseForm(GetEnv("QUERY_STRING"));
    // A missing or non-numeric length becomes 0, which means no body is read.
    const long long length = std::atoll(GetEnv("CONTENT_LENGTH").c_str());
    const std::string type = GetEnv("CONTENT_TYPE");
    // Comparing just the first 33 characters, the length of the type's name, lets a suffix such as
    // "; charset=UTF-8" pass.
    if (length <= 0 || static_cast<unsigned long long>(length) > kFormBodyMax ||
        type.size() < 33 || !EqualsNoCase(std::string_view(type).substr(0, 33), "application/x-www-form-urlencoded"))
        return;
    std::string body(static_cast<std::size_t>(length), '\0');
    in_.read(body.data(), length);
    // The stream may end before the declared length; the unread zero bytes are cut off so that
    // they don't end up in the last value.
    body.resize(static_cast<std::size_t>(in_.gcount()));
    ParseForm(body);
}

// The text is split before it is decoded, so "%26" or "%3D" inside a value stays data and does not
// act as a separator.
void CgiRequest::ParseForm(std::string_view text) {
    while (!text.empty()) {
        const std::size_t amp = text.find('&');
        std::string_view piece = text.substr(0, amp);
        text.remove_prefix(amp == std::string_view::npos ? text.size() : amp + 1);
        if (piece.empty()) continue;
        const std::size_t eq = piece.find('=');
        // Without '=' the whole piece is the name and the value is empty.
        std::string name(piece.substr(0, eq));
        std::string value(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
        // The coordinates of an image button.
        const std::size_t dot = name.rfind('.');
        // With "go.x=12&go.y=7" both names lose their suffix: go is set to "12" and then to "7",
        // leaving one field that tells the button was pressed.
        if (dot != std::string::npos && (EqualsNoCase(name.substr(dot), ".x") || EqualsNoCase(name.substr(dot), ".y")))
            name.resize(dot);
        fields_.Set(UrlDecode(name), UrlDecode(value));
    }
}

// ---- coding ----

std::string UrlDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
            // For "%4A" this is 4 * 16 + 10 = 74, the letter J.
            const char b = static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
            out += static_cast<unsigned char>(b) == 0xA0 ? ' ' : b;
            // With the loop's own step this passes all three characters, so decoded bytes are not
            // decoded again: "%2541" gives "%41".
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::string UrlEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The byte is taken as unsigned because isalnum is undefined for negative values and the shift
    // below must give 0 to 15.
    for (unsigned char c : text) {
        if (std::isalnum(c) || std::string_view("$-_.!*'(),~").find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            // Byte 0xE9 has the halves 14 and 9 and becomes "%E9".
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Blanks in a run alternate between the two forms when not raw: "a  b" gives "a &nbsp;b". The
// browser then can't merge them but may still break the line.
std::string Html(std::string_view text, bool raw) {
    std::string out;
    out.reserve(text.size() + 16);
    bool nbspNext = true;   // a blank here would vanish in the page: write it as an entity
    for (char c : text) {
        switch (c) {
        case '"': out += "&quot;"; break;
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\t': out += raw ? "\t" : "&nbsp; &nbsp;"; break;
        case '\r':
            if (raw) out += c;
            break;
        case '\n':
            out += raw ? "\n" : "<BR>\r\n";
            nbspNext = true;
            // Leaves the switch past the reset at the loop's end, which would otherwise clear the
            // flag just set for the new line.
            continue;
        case ' ':
            if (!raw && nbspNext) {
                out += "&nbsp;";
                nbspNext = false;
            } else {
                out += ' ';
                nbspNext = true;
            }
            continue;
        default: out += c; break;
        }
        nbspNext = false;
    }
    return out;
}

void WriteHtml(std::string_view text, std::ostream& out, bool raw) { out << Html(text, raw); }

// ---- character sets ----

bool IsUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // n is the number of continuation bytes the lead byte calls for, with 4 for a byte that
        // can't lead. 0xC3 gives 1; 0x80 matches no pattern and gives 4.
        std::size_t n = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 4;
        // The leads 0xC0 and 0xC1 could only code ASCII in two bytes, which UTF-8 forbids. The
        // last test catches a sequence cut off by the end of the text.
        if (n == 4 || (n == 1 && c < 0xC2) || i + n >= text.size()) return false;
        for (std::size_t k = 1; k <= n; ++k)
            if ((static_cast<unsigned char>(text[i + k]) >> 6) != 0x2) return false;
        i += n + 1;
    }
    return true;
}

std::string Latin1ToUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            // The top two bits go into the first byte and the low six into the second: 0xE9
            // becomes 0xC3 0xA9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::optional<std::string> Utf8ToLatin1(std::string_view text) {
    // This check is what lets the loop below take the byte after 0xC2 or 0xC3 without testing for
    // the end.
    if (!IsUtf8(text)) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out += text[i];
        } else if (c == 0xC2 || c == 0xC3) {
            // Reverses the coding above: 0xC3 0xA9 gives 0xC0 | 0x29 = 0xE9. The leads 0xC2 and
            // 0xC3 cover U+0080 to U+00FF.
            out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3F));
        } else {
            return std::nullopt;
        }
    }
    return out;
}

}  // namespace qn::admin
