/*
 * Edits and compares the short strings taken from records, header lines and names. The editing
 * functions change the string in place, so callers chain them: ReadHeader drops through the last
 * '<', cuts at the last '>' and then trims. Cutting and dropping leave a string alone when the
 * character is missing, so a bare address passes through unchanged. Nothing here keeps state
 * between calls.
 */
#include "admintools/qnstats_core/qnstats_text.h"

#include <algorithm>
#include <cctype>

namespace qn::stats {

void TrimSpace(std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
    s = s.substr(b, e - b);
}

void CutAtChar(std::string& s, char c) {
    if (auto at = s.find(c); at != std::string::npos) s.resize(at);
}

void CutAtLastChar(std::string& s, char c) {
    if (auto at = s.rfind(c); at != std::string::npos) s.resize(at);
}

void DropThroughChar(std::string& s, char c) {
    if (auto at = s.find(c); at != std::string::npos) s.erase(0, at + 1);
}

void DropThroughLast(std::string& s, char c) {
    if (auto at = s.rfind(c); at != std::string::npos) s.erase(0, at + 1);
}

// The text is appended even when c does not occur: with '.' and ".lck" both "a.msg" and "a" become
// "a.lck".
void ReplaceFromLast(std::string& s, char c, std::string_view with) {
    if (auto at = s.rfind(c); at != std::string::npos) s.resize(at);
    s += with;
}

void StripLineEnd(std::string& s) {
    if (s.size() >= 2 && s[s.size() - 2] == '\r') s.resize(s.size() - 2);
    else if (!s.empty() && s.back() == '\n') s.pop_back();
}

std::optional<std::size_t> FindNoCase(std::string_view text, std::string_view what) {
    if (what.empty()) return 0;
    // Without this check the unsigned subtraction below would wrap and the loop would read past
    // the text.
    if (what.size() > text.size()) return std::nullopt;
    const char first = FoldAscii(what[0]);
    for (std::size_t i = 0, last = text.size() - what.size(); i <= last; ++i) {
        if (FoldAscii(text[i]) != first) continue;
        std::size_t k = 1;
        while (k < what.size() && FoldAscii(text[i + k]) == FoldAscii(what[k])) ++k;
        if (k == what.size()) return i;
    }
    return std::nullopt;
}

void AppendIfMissing(std::string& s, char c) {
    if (s.empty() || s.back() != c) s += c;
}

std::string CopyFixedField(std::string_view line, std::size_t at, std::size_t n) {
    // substr throws when its start lies past the end, so a short record yields an empty field
    // instead.
    std::string f(at < line.size() ? line.substr(at, n) : std::string_view());
    while (!f.empty() && (f.back() == ' ' || f.back() == '\r' || f.back() == '\n')) f.pop_back();
    return f;
}

int SortCompare(std::string_view a, std::string_view b, bool descending) {
    int r = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()) && r == 0; ++i)
        r = static_cast<unsigned char>(FoldAscii(a[i])) - static_cast<unsigned char>(FoldAscii(b[i]));
    // When the common part is equal the shorter key sorts first: "ab" against "abc" gives -1, or 1
    // when descending.
    if (r == 0) r = a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
    r = r < 0 ? -1 : (r > 0 ? 1 : 0);
    return descending ? -r : r;
}

bool IsYesText(std::string_view v) { return !v.empty() && (v[0] == 'Y' || v[0] == 'y'); }

}  // namespace qn::stats
