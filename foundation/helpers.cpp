/*
 * Edits and searches strings, mostly in place, and tests, measures, creates and deletes files and
 * directories. The case-blind searches and the token cutters rest on MatchAtNoCase, which folds
 * ASCII letters only, so other bytes, UTF-8 included, must match exactly. Text bound for logs or
 * headers passes through AppendWithoutControlBytes, which copies plain runs in bulk and asks
 * Utf8Sequence about bytes above DEL. What lasts between calls is a per-thread list of spare
 * buffers: KeepRoom fills it and TakeRoom draws from it. The directory functions use error codes
 * and fold failures into their results.
 */
#include "foundation/helpers.h"

#include "platform/files.h"

#include <sys/stat.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace qn {

namespace fs = std::filesystem;

namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// True when sub stands at pos. The length test keeps the loop inside text; an empty sub matches at
// any pos up to and including the end.
bool MatchAtNoCase(std::string_view text, std::size_t pos, std::string_view sub) {
    if (pos + sub.size() > text.size()) return false;
    for (std::size_t i = 0; i < sub.size(); ++i) {
        if (LowerAscii(text[pos + i]) != LowerAscii(sub[i])) return false;
    }
    return true;
}

// Positions where token starts outside double-quoted sections. A quote opens a
// section only when another quote follows later; the quote's own position is
// judged with the state already flipped.
std::vector<std::size_t> TokenPositions(std::string_view s, std::string_view token, bool quoteAware) {
    std::vector<std::size_t> found;
    if (token.empty() || token.size() > s.size()) return found;
    bool inside = false;
    // Steps one character at a time, so overlapping hits are all listed: "aa" in "aaa" gives 0 and
    // 1. With quoteAware, ';' in a;"b;c";d gives 1 and 7, as the one at 4 is quoted.
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (quoteAware && s[i] == '"') {
            if (inside) {
                inside = false;
            } else if (s.find('"', i + 1) != std::string_view::npos) {
                inside = true;
            }
        }
        if (!inside && MatchAtNoCase(s, i, token)) found.push_back(i);
    }
    return found;
}

bool IsHiddenName(const std::string& name) { return !name.empty() && name[0] == '.'; }

bool EndsWithNoCase(std::string_view s, std::string_view tail) {
    // The size test must come first: with a tail longer than s the unsigned subtraction would
    // wrap.
    return s.size() >= tail.size() && MatchAtNoCase(s, s.size() - tail.size(), tail);
}

}  // namespace

// ---- search and compare -------------------------------------------------

std::size_t FindTextNoCase(std::string_view text, std::string_view sub) {
    if (sub.size() > text.size()) return npos;
    for (std::size_t i = 0; i + sub.size() <= text.size(); ++i) {
        if (MatchAtNoCase(text, i, sub)) return i;
    }
    return npos;
}

// An empty sub matches at the end here and in FindLastNoCase, so both answer text.size(), not 0.
std::size_t FindLast(std::string_view text, std::string_view sub) {
    if (sub.size() > text.size()) return npos;
    return text.rfind(sub);
}

std::size_t FindLastNoCase(std::string_view text, std::string_view sub) {
    if (sub.size() > text.size()) return npos;
    // Counts down with an unsigned index: the decrement in the condition makes the first position
    // tested size minus sub size, and the loop ends after testing 0.
    for (std::size_t i = text.size() - sub.size() + 1; i-- > 0;) {
        if (MatchAtNoCase(text, i, sub)) return i;
    }
    return npos;
}

bool ContainsNoCase(std::string_view text, std::string_view sub) { return FindTextNoCase(text, sub) != npos; }

bool EqualsNoCase(std::string_view a, std::string_view b) { return a.size() == b.size() && MatchAtNoCase(a, 0, b); }

bool LessNoCase(std::string_view a, std::string_view b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        // Letters compare in lower case, so '_' (0x5F) sorts before 'B', taken as 0x62. The
        // unsigned casts put bytes from 0x80 up after ASCII even where char is signed.
        return static_cast<unsigned char>(LowerAscii(x)) < static_cast<unsigned char>(LowerAscii(y));
    });
}

int FindStringNoCase(const std::vector<std::string>& list, std::string_view text) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (EqualsNoCase(list[i], text)) return static_cast<int>(i);
    }
    return -1;
}

bool HasPrefixNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// Greedy matching that backs up to the latest run of stars only, without recursion. For "a*bc" on
// "abbc" the star first covers nothing, 'b' matches, 'c' fails on the second 'b'; the star then
// covers one character and "bc" fits the rest.
bool MatchWildcard(std::string_view pattern, std::string_view text) {
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t starP = npos;  // pattern position after the last run of stars
    std::size_t starT = 0;     // text position that run currently covers up to
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            while (p < pattern.size() && pattern[p] == '*') ++p;
            starP = p;
            starT = t;
            continue;
        }
        bool ok = false;
        std::size_t step = 1;
        if (p < pattern.size()) {
            char pc = pattern[p];
            // The star test above sees the backslash, not the character behind it, so "\*" arrives
            // here and matches a literal star. Both pattern characters are consumed for one text
            // character.
            if (pc == '\\' && p + 1 < pattern.size()) {
                pc = pattern[p + 1];
                step = 2;
            }
            ok = (pc == '?') || LowerAscii(pc) == LowerAscii(text[t]);
            // A backslash at the very end of the pattern has nothing to escape and matches no
            // character, not even a backslash.
            if (pattern[p] == '\\' && p + 1 >= pattern.size()) ok = false;
        }
        if (ok) {
            p += step;
            ++t;
        } else if (starP != npos) {
            // Mismatch after a star: let the star cover one more character and retry the pattern
            // behind it. starT grows each time, so the loop ends.
            p = starP;
            t = ++starT;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Text is used up; only stars may be left in the pattern, since they match an empty run.
    return p == pattern.size();
}

// ---- cutting --------------------------------------------------------------

bool CutAtChar(std::string& s, char c) {
    const std::size_t pos = s.find(c);
    if (pos == std::string::npos) return false;
    s.resize(pos);
    return true;
}

bool CutAtLastChar(std::string& s, char c) {
    const std::size_t pos = s.rfind(c);
    if (pos == std::string::npos) return false;
    s.resize(pos);
    return true;
}

bool DropThroughChar(std::string& s, char c) {
    const std::size_t pos = s.find(c);
    if (pos == std::string::npos) return false;
    s.erase(0, pos + 1);
    return true;
}

void CutAtToken(std::string& s, std::string_view token, bool quoteAware) {
    const auto found = TokenPositions(s, token, quoteAware);
    if (!found.empty()) s.resize(found.front());
}

void CutAtLastToken(std::string& s, std::string_view token, bool quoteAware) {
    const auto found = TokenPositions(s, token, quoteAware);
    if (!found.empty()) s.resize(found.back());
}

void DropThroughToken(std::string& s, std::string_view token, bool quoteAware) {
    // Leaves before the position list is built when the token is nowhere in s, quoted or not.
    if (token.empty() || !ContainsNoCase(s, token)) return;
    const auto found = TokenPositions(s, token, quoteAware);
    // Only one character of the token goes: "a--b" with token "--" becomes "-b".
    if (!found.empty()) s.erase(0, found.front() + 1);
}

// ---- trimming, counting, replacing ----------------------------------------

void TrimSpace(std::string& s) {
    auto blank = [](char c) {
        const auto u = static_cast<unsigned char>(c);
        // A NUL byte is not blank here, so trimming stops at one.
        return u >= 1 && u <= 32;
    };
    while (!s.empty() && blank(s.back())) s.pop_back();
    std::size_t lead = 0;
    while (lead < s.size() && blank(s[lead])) ++lead;
    // The leading run is counted first and erased once, so the rest of the text moves a single
    // time.
    s.erase(0, lead);
}

void TrimChar(std::string& s, char c, int side) {
    if (side == 1) {
        std::size_t lead = 0;
        while (lead < s.size() && s[lead] == c) ++lead;
        s.erase(0, lead);
    } else {
        while (!s.empty() && s.back() == c) s.pop_back();
    }
}

void TrimCharOf(std::string& s, std::string_view set, int side) {
    if (!set.empty()) TrimChar(s, set.front(), side);
}

std::size_t CountChar(std::string_view s, char c) {
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), c));
}

std::size_t CountCharInLength(std::string_view s, char c) { return CountChar(s, c); }

void ReplaceChar(std::string& s, char from, char to) { std::replace(s.begin(), s.end(), from, to); }

void ReplaceAllNoCase(std::string& s, std::string_view find, std::string_view repl, std::size_t maxLen) {
    if (find.empty() || find.size() > s.size()) return;
    std::size_t i = 0;
    while (i + find.size() <= s.size()) {
        // The result plus its terminator must fit maxLen bytes.
        const bool fits = s.size() - find.size() + repl.size() + 1 <= maxLen;
        // The fit is judged anew at each position with the current length. "aXbX" with "x" to "12"
        // and maxLen 6: the first needs 4-1+2+1 = 6 and is done, the second would need 7 and
        // stays.
        if (fits && MatchAtNoCase(s, i, find)) {
            s.replace(i, find.size(), repl);
            // Moves past the inserted text; otherwise replacing "a" by "aa" would keep matching
            // its own result until maxLen stopped it.
            i += repl.size();
        } else {
            ++i;
        }
    }
}

int ReplaceFirstNoCase(std::string& s, std::string_view find, std::string_view repl, std::size_t maxLen) {
    if (find.empty() || EqualsNoCase(find, repl)) return 0;
    const std::size_t pos = FindTextNoCase(s, find);
    if (pos == npos) return 0;
    s.replace(pos, find.size(), repl);
    // maxLen counts characters without a terminator here, unlike in ReplaceAllNoCase. The cut may
    // take the end of the text or part of repl, and the result is still 1.
    if (s.size() > maxLen) s.resize(maxLen);
    return 1;
}

bool RemoveDelimited(std::string& s, char open, char close) {
    const std::size_t o = s.find(open);
    if (o == std::string::npos) return false;
    const std::size_t c = s.find(close, o + 1);
    if (c == std::string::npos) return false;
    const std::size_t nested = s.find(open, o + 1);
    if (nested != std::string::npos && nested < c) {
        // Another open before the first close means that this close belongs to an inner section.
        // The inner one is removed from the tail first: "a(b(c)d)e" becomes "a(bd)e", and the
        // search below then finds the outer close and leaves "ae".
        std::string tail = s.substr(o + 1);
        RemoveDelimited(tail, open, close);
        s.resize(o + 1);
        s += tail;
    }
    const std::size_t end = s.find(close, o + 1);
    // The only close belonged to the inner section: "a(b(c)" has become "a(b" by now, so just the
    // open goes and "ab" remains.
    if (end == std::string::npos) {
        s.erase(o, 1);
    } else {
        s.erase(o, end - o + 1);
    }
    return true;
}

void InsertAt(std::string& s, std::string_view ins, std::size_t pos) {
    if (pos <= s.size()) s.insert(pos, ins);
}

void ProperCase(std::string& s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Only a blank starts a new word: "o'neil-smith JR" becomes "O'neil-smith Jr". Looking
        // back at s[i - 1] after it was changed is harmless, as a blank has no case.
        s[i] = (i == 0 || s[i - 1] == ' ') ? UpperAscii(s[i]) : LowerAscii(s[i]);
    }
}

void ToUpperAscii(std::string& s) {
    for (char& c : s) c = UpperAscii(c);
}

void ToLowerAscii(std::string& s) {
    for (char& c : s) c = LowerAscii(c);
}

std::string LowerAscii(std::string_view s) {
    std::string out(s);
    ToLowerAscii(out);
    return out;
}

std::string TrimBlanks(std::string_view s) {
    const std::size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    // A non-blank was found from the front, so the search from the back cannot fail.
    return std::string(s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1));
}

namespace {

// The length of the well-formed UTF-8 sequence at s[i] (2 to 4 bytes) and its
// code point; 0 when there is none.
std::size_t Utf8Sequence(std::string_view s, std::size_t i, std::uint32_t& cp) {
    const auto lead = static_cast<unsigned char>(s[i]);
    // 0x80-0xBF are continuation bytes and 0xC0-0xC1 could only begin overlong forms, so they give
    // 0. Leads from 0xF5 fall into the three-byte case here and are refused on the next line.
    std::size_t n = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
    if (lead >= 0xF5 || n == 0 || i + n > s.size()) return 0;
    // The mask keeps the payload bits of the lead: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. E2 82
    // AC starts as 2, becomes 0x82, then 0x20AC. cp is also written on the way to a failure, so it
    // counts only when the result is not 0.
    cp = lead & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Smallest code point that needs n bytes, indexed by n; anything lower is an overlong form.
    // Surrogates and values above U+10FFFF are refused too.
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

}  // namespace

std::string WithoutControlBytes(std::string_view s, std::string_view keep) {
    std::string out;
    AppendWithoutControlBytes(out, s, keep);
    return out;
}

void AppendDecimal(std::string& out, unsigned long v, int width) {
    constexpr int kRoom = 24;   // the widest padding, as the digits' room always was
    char buf[kRoom];
    const auto digits = static_cast<int>(std::to_chars(buf, buf + kRoom, v).ptr - buf);
    // Width is a minimum: 7 with width 3 gives "007", while a number longer than width is written
    // in full because pad is then not positive.
    if (const int pad = std::min(width, kRoom) - digits; pad > 0) out.append(static_cast<std::size_t>(pad), '0');
    out.append(buf, static_cast<std::size_t>(digits));
}

void AppendSignedDecimal(std::string& out, long long v) {
    if (v < 0) out += '-';
    // The magnitude in unsigned arithmetic: the most negative value has no positive twin.
    AppendDecimal(out, v < 0 ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v));
}

void GiveBackRoom(std::string& taken, std::string& buffer) {
    taken.clear();
    // taken is already cleared but still has its capacity, so the swap hands over an empty buffer
    // with room. When buffer holds text, that text stays and taken keeps the room.
    if (buffer.empty()) buffer.swap(taken);
}

namespace {
// One list per thread, so no lock is needed; a buffer kept on one thread is not offered on
// another.
thread_local std::vector<std::string> t_keptRooms;
}  // namespace

std::string TakeRoom(std::size_t room) {
    std::vector<std::string>& kept = t_keptRooms;
    // Takes the first buffer large enough, newest first, not the closest in size, so the caller
    // may get far more room than it asked for.
    for (std::size_t i = kept.size(); i-- > 0;) {
        if (kept[i].capacity() < room) continue;
        std::string out = std::move(kept[i]);
        // The last element fills the gap, so nothing else shifts; the test avoids moving an
        // element onto itself.
        if (i + 1 != kept.size()) kept[i] = std::move(kept.back());
        kept.pop_back();
        return out;
    }
    std::string out;
    out.reserve(room);
    return out;
}

void KeepRoom(std::string&& buffer) {
    std::vector<std::string>& kept = t_keptRooms;
    // Judged by capacity, not by length. A refused buffer is not touched and remains with the
    // caller, text included.
    if (buffer.capacity() < kKeptRoomMin || buffer.capacity() > kKeptRoomMax || kept.size() >= kKeptRooms) return;
    buffer.clear();
    kept.push_back(std::move(buffer));
}

void AppendWithoutControlBytes(std::string& out, std::string_view s, std::string_view keep) {
    // The result never outgrows the input, since a replaced character yields a single '?', so one
    // reservation is enough. It may move out's storage, so s must not be a view into out.
    out.reserve(out.size() + s.size());
    for (std::size_t i = 0; i < s.size();) {
        // Plain printable text, most of every log line and of each line of a block, goes over whole.
        std::size_t plain = i;
#if defined(__SSE2__)
        // Sixteen at a time: compared as signed bytes, the printable ones are above 0x1F and below DEL.
        const __m128i belowBlank = _mm_set1_epi8(0x1F), del = _mm_set1_epi8(0x7F);
        while (plain + 16 <= s.size()) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + plain));
            // Bytes from 0x80 up are negative as signed values and fail the first compare. The
            // mask has one bit per byte; unless all 16 are set, the narrower loops below locate
            // the byte that stopped it.
            if (_mm_movemask_epi8(_mm_and_si128(_mm_cmpgt_epi8(x, belowBlank), _mm_cmplt_epi8(x, del))) != 0xFFFF) break;
            plain += 16;
        }
#endif
        // Eight bytes at a time while none is below a blank or at or above DEL.
        constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
        constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
        while (plain + 8 <= s.size()) {
            std::uint64_t x;
            std::memcpy(&x, s.data() + plain, sizeof x);
            // The first half catches bytes from 0x80 up, and 0x7F, which turns into 0x80 when 1 is
            // added. The second catches bytes below 0x20: 0x09 - 0x20 borrows and sets the high
            // bit. Carries and borrows into a neighbour arise only when some byte has already
            // failed, so they cannot stop a plain block.
            if (((x | (x + kOnes)) & kHighs) != 0 || ((x - kOnes * 0x20) & ~x & kHighs) != 0) break;
            plain += 8;
        }
        // Finishes the last few bytes and finds the exact end of the plain run.
        while (plain < s.size()) {
            const auto u = static_cast<unsigned char>(s[plain]);
            if (u < 0x20 || u >= 0x7F) break;
            ++plain;
        }
        out.append(s.substr(i, plain - i));
        i = plain;
        if (i >= s.size()) break;
        const char c = s[i];
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x80) {
            // keep is consulted for ASCII controls only; it cannot let a C1 control through.
            out += (u < 0x20 || u == 0x7F) && keep.find(c) == std::string_view::npos ? '?' : c;
            ++i;
            continue;
        }
        // C1 controls (0x80-0x9F) act on terminals as a lone byte and as
        // UTF-8 (U+0080-U+009F); other text above DEL, in UTF-8 or a single-byte
        // charset, stays as it is.
        std::uint32_t cp = 0;
        // A whole sequence is judged by its code point, so its later bytes are not mistaken for C1
        // controls: C3 80 is U+00C0 and is copied, C2 85 is U+0085 and becomes one '?'.
        if (const std::size_t n = Utf8Sequence(s, i, cp)) {
            if (cp <= 0x9F) out += '?';
            else out.append(s.substr(i, n));
            i += n;
            continue;
        }
        // No valid sequence starts here, so one byte is settled and the scan resumes at the next:
        // a lone 0x85 becomes '?', a lone 0xE9 stays.
        out += u <= 0x9F ? '?' : c;
        ++i;
    }
}

std::int32_t DecimalToInt(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    long long value = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        value = value * 10 + (s[i] - '0');
        // Held at 2147483648 after each digit, so long input cannot overflow. The one above
        // INT32_MAX lets "-2147483648" come out exactly; without the sign the clamp at the end
        // gives 2147483647.
        if (value > static_cast<long long>(INT32_MAX) + 1) value = static_cast<long long>(INT32_MAX) + 1;
    }
    if (negative) value = -value;
    return static_cast<std::int32_t>(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
}

// ---- files and directories --------------------------------------------------

bool IsPlainFileName(std::string_view name) {
    // Names with a leading dot, such as ".profile", pass, and so do blanks and bytes above 0x7F.
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7f) return false;
    }
    return true;
}

bool FileExists(const std::string& path) {
    if (path.empty()) return false;
    struct stat st {};
    // stat follows links: a dangling link counts as missing, and in DirExists a link to a
    // directory counts as a directory.
    return ::stat(path.c_str(), &st) == 0;
}

bool DirExists(const std::string& path) {
    if (path.empty()) return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string WithTrailingSlash(std::string dir) {
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir;
}

bool MakeDirPath(const std::string& path) {
    // The usual case: nothing to make, and no mkdir of every part to find that out.
    if (DirExists(path)) return true;
    // Starting at 1 skips the root slash. "/a/b/c" tries "/a" and "/a/b" but not "c"; "/a/b/"
    // tries both.
    for (std::size_t i = path.find('/', 1); i != std::string::npos; i = path.find('/', i + 1)) {
        const std::string prefix = path.substr(0, i);
        // A prefix ending in '/' comes from a doubled slash and is skipped. A failed mkdir is
        // passed over, as the directory often exists already; the check at the end decides the
        // result.
        if (!prefix.empty() && prefix.back() != '/' && ::mkdir(prefix.c_str(), 0700) == 0) plat::NoteEntryChanged(prefix);
    }
    return DirExists(path);
}

bool RemoveDirTree(const std::string& path) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a path that is a link to a directory is refused.
    if (path.empty() || !fs::is_directory(fs::symlink_status(path, ec))) return false;
    fs::directory_iterator it(path, ec);
    if (ec) return false;
    // The names are gathered before anything is deleted, because whether a running iteration
    // notices removals is unspecified.
    std::vector<fs::path> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        entries.push_back(it->path());
    }
    for (const auto& entry : entries) {
        if (fs::is_directory(fs::symlink_status(entry, ec))) {
            RemoveDirTree(entry.string());
        } else {
            fs::remove(entry, ec);  // a link is removed as a link
        }
    }
    // Failures further down are not tracked: whatever remains keeps the directory non-empty, so
    // this remove fails and the answer is false.
    return fs::remove(path, ec) && !ec;
}

std::uint32_t GetFileSizeByName(const std::string& path, bool skipHidden, bool skipDirs) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return 0;
    if (skipHidden && IsHiddenName(fs::path(path).filename().string())) return 0;
    if (S_ISDIR(st.st_mode)) {
        (void)skipDirs;  // a directory has no size of its own either way
        return 0;
    }
    // A 5 GiB file reports 4294967295. A result of 0 may mean an empty file as well as a missing
    // or skipped one.
    return static_cast<std::uint32_t>(std::min<long long>(st.st_size, UINT32_MAX));
}

void GetDirStats(const std::string& dir, std::uint32_t& count, std::uint64_t& bytes, bool recurse,
                 bool includeHidden) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A directory that cannot be opened adds nothing and is not reported. The totals are added to,
    // never reset, so the caller sets them to their starting values.
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        // Comes before the directory test, so a hidden directory is left out with everything below
        // it.
        if (!includeHidden && IsHiddenName(name)) continue;
        std::error_code sec;
        // The entry itself is examined, not a link's target: links are neither entered nor
        // counted, so a link back to a parent cannot cause endless recursion.
        const auto status = it->symlink_status(sec);
        if (sec) continue;
        if (fs::is_directory(status)) {
            if (recurse) GetDirStats(it->path().string() + "/", count, bytes, recurse, includeHidden);
            continue;
        }
        if (!fs::is_regular_file(status)) continue;
        const auto size = it->file_size(sec);
        if (sec || size == 0 || EndsWithNoCase(name, ".MRK") || EndsWithNoCase(name, ".LCK")) continue;
        ++count;
        bytes += size;
    }
}

std::string GetCurrentDirPath() {
    std::error_code ec;
    // On failure the path is empty, and so is the result.
    std::string cwd = fs::current_path(ec).string();
    while (cwd.size() > 1 && cwd.back() == '/') cwd.pop_back();
    return cwd;
}

std::vector<std::string> SplitLines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        // Only one CR is dropped, on a last line without LF too. "a\r\n\nb" gives "a", "" and "b";
        // "a\n" gives just "a".
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
    }
    return lines;
}

}  // namespace qn
