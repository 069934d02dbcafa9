// FETCH, SEARCH and STORE of the IMAP session (declared in imap_session.h).
#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/codecs.h"
#include "foundation/helpers.h"
#include "platform/files.h"
#include "server/imap/imap_session.h"

namespace qn {

namespace {

// Answers SEARCH, FETCH and STORE for the selected mailbox. SEARCH is split into tokens, parsed
// into a tree of ImapSearchKey and matched against some messages per turn. FETCH checks its items,
// plans each of them once and queues message positions; NextFetchResponse then works through the
// queue in batches and sends the tagged answer when it is empty. The fetch members carry the state
// between these calls, and a newly set \Seen is saved only at the end. STORE does its whole work
// in one call under the mailbox lock.
constexpr int kSearchDepthMax = 100;   // NOT / OR / list nesting accepted
// Counts tokens, so parentheses and arguments use it up as well as keys.
constexpr std::size_t kSearchKeysMax = 1000;
// a / b rounded down: the day of a moment before 1970 is the one before.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }
// A FETCH answer leaves in writes of about this size.
constexpr std::size_t kFetchBatchBytes = 65536;

std::string Upper(std::string_view s) {
    std::string out(s);
    // toupper is defined only for unsigned char values and EOF, so a byte above 127 must be cast
    // first.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// substr stops at the end of s, so a text shorter than the prefix compares unequal and nothing is
// read past it.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The short parts of a FETCH answer (numbers, flags, item names), put
// together on the stack and added to the answer in one piece: a folder's
// FLAGS or UID answer is thousands of such parts.
class ShortParts {
public:
    // The answer must outlive this object. There is no flush on destruction: parts not flushed are
    // dropped, which WriteFetchItems uses when it takes a message back.
    explicit ShortParts(std::string& out) : out_(out) {}
    // A copy would hold the same pending bytes and could add them to the answer a second time.
    ShortParts(const ShortParts&) = delete;
    ShortParts& operator=(const ShortParts&) = delete;
    void Put(std::string_view text) {
        if (used_ + text.size() > sizeof buf_) {
            Flush();
            // A part larger than the whole buffer goes straight to the answer, after the flush
            // above so that the order is kept.
            if (text.size() > sizeof buf_) {
                out_ += text;
                return;
            }
        }
        std::memcpy(buf_ + used_, text.data(), text.size());
        used_ += text.size();
    }
    void Number(std::uint64_t value) {
        // Room for the longest value is made first, so to_chars cannot run out of space and its
        // error code need not be looked at.
        if (used_ + kDigitsMax > sizeof buf_) Flush();
        used_ = static_cast<std::size_t>(std::to_chars(buf_ + used_, buf_ + sizeof buf_, value).ptr - buf_);
    }
    void Flags(std::uint8_t flags) {
        // Every combination of the flag bits, spelt once.
        static const auto spelt = [] {
            // One entry for each value of a byte, so no flags value can index past the end. The
            // array is filled on the first call and only read after that.
            std::array<std::string, 256> all;
            for (std::size_t i = 0; i < all.size(); ++i) all[i] = FormatImapFlags(static_cast<std::uint8_t>(i));
            return all;
        }();
        Put(spelt[flags]);
    }
    // The answer with every part put so far, for a long part written to it directly.
    std::string& Flush() {
        out_.append(buf_, used_);
        used_ = 0;
        return out_;
    }

private:
    // The largest 64-bit value, 18446744073709551615, has 20 digits.
    static constexpr std::size_t kDigitsMax = 20;
    std::string& out_;
    char buf_[256];
    std::size_t used_ = 0;
};

bool AllDigits(std::string_view s) {
    // The empty text is refused, and so are signs and blanks, which the strtoull calls behind this
    // check would otherwise accept.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The section text of BODY[section]: part numbers (none zero), then
// HEADER, HEADER.FIELDS[.NOT] (list), TEXT, or after a number MIME.
bool ValidSection(std::string_view section) {
    bool numbered = false;
    // Each round takes one part number and the dot after it. "1.2" returns true at its end, "1."
    // is refused for the dangling dot, and "1.2.MIME" leaves MIME for the keywords below with
    // numbered set.
    while (!section.empty() && std::isdigit(static_cast<unsigned char>(section[0]))) {
        std::size_t end = 0;
        while (end < section.size() && std::isdigit(static_cast<unsigned char>(section[end]))) ++end;
        std::string_view number = section.substr(0, end);
        // Nine digits fit an unsigned long of 32 bits, so the conversion cannot overflow.
        if (number.size() > 9 || std::strtoul(std::string(number).c_str(), nullptr, 10) == 0) return false;
        numbered = true;
        section.remove_prefix(end);
        if (section.empty()) return true;
        if (section[0] != '.') return false;
        section.remove_prefix(1);
        if (section.empty()) return false;
    }
    std::string u = Upper(section);
    // The empty section is BODY[], the whole message.
    if (u.empty() || u == "HEADER" || u == "TEXT") return true;
    if (u == "MIME") return numbered;
    // The blank belongs to the keyword, so HEADER.FIELDS.NOT cannot pass for HEADER.FIELDS with a
    // strange list.
    for (std::string_view keyword : {"HEADER.FIELDS.NOT ", "HEADER.FIELDS "}) {
        if (!StartsWith(u, keyword)) continue;
        // Cut from the text as typed; upper-casing does not change the length, so the keyword's
        // size fits both. The list needs something between its parentheses, so "()" is refused.
        std::string_view list = section.substr(keyword.size());
        return list.size() > 2 && list.front() == '(' && list.back() == ')';
    }
    return false;
}

// "<origin.count>" after a section: digits only, count not zero.
bool ValidPartial(std::string_view partial) {
    if (partial.empty()) return true;
    if (partial.size() < 3 || partial.front() != '<' || partial.back() != '>') return false;
    std::string_view inner = partial.substr(1, partial.size() - 2);
    std::size_t dot = inner.find('.');
    // An origin without a count, such as <100>, is accepted; PlanFetchItem then leaves the count
    // at the whole rest.
    if (dot == std::string_view::npos) return AllDigits(inner) && inner.size() <= 10;
    std::string_view a = inner.substr(0, dot), b = inner.substr(dot + 1);
    // <0.0> is refused because a count of zero asks for nothing. Ten digits may exceed 32 bits, so
    // PlanFetchItem limits the values.
    return AllDigits(a) && AllDigits(b) && a.size() <= 10 && b.size() <= 10 &&
           std::strtoull(std::string(b).c_str(), nullptr, 10) > 0;
}

bool ValidFetchItem(const std::string& item) {
    static const char* const kPlain[] = {"RFC822.SIZE", "UID", "FLAGS", "INTERNALDATE", "BODY", "BODYSTRUCTURE",
                                         "ENVELOPE", "RFC822", "RFC822.HEADER", "RFC822.TEXT"};
    std::string u = Upper(item);
    for (const char* p : kPlain)
        if (u == p) return true;
    if (!StartsWith(u, "BODY[") && !StartsWith(u, "BODY.PEEK[")) return false;
    std::size_t open = item.find('[');
    // The first closing bracket ends the section and whatever follows must be a valid partial, so
    // "BODY[]x" fails.
    std::size_t close = item.find(']', open);
    if (close == std::string::npos) return false;
    return ValidSection(std::string_view(item).substr(open + 1, close - open - 1)) &&
           ValidPartial(std::string_view(item).substr(close + 1));
}

// ---- SEARCH ----

enum SearchKeyId {
    // The values up to kText are indexes into kSearchKeys, so both lists must keep the same order:
    // kBcc is 24 and entry 24 is "BCC".
    kAll, kAnswered, kDeleted, kDraft, kFlagged, kNew, kOld, kRecent, kSeen, kUnanswered, kUndeleted, kUndraft,
    kUnflagged, kUnseen, kNot, kOr, kLarger, kSmaller, kUid, kBefore, kOn, kSince, kKeyword, kUnkeyword, kBcc, kCc,
    kFrom, kSubject, kTo, kHeader, kSentBefore, kSentOn, kSentSince, kBody, kText,
    // Forms without a keyword, numbered beyond the table so that FindSearchKey cannot return them.
    kSequenceSet = 100, kList = 101,
};
// MatchSearch also uses the entries from BCC to TO as the names of the header fields to read.
constexpr std::string_view kSearchKeys[] = {
    "ALL", "ANSWERED", "DELETED", "DRAFT", "FLAGGED", "NEW", "OLD", "RECENT", "SEEN", "UNANSWERED", "UNDELETED",
    "UNDRAFT", "UNFLAGGED", "UNSEEN", "NOT", "OR", "LARGER", "SMALLER", "UID", "BEFORE", "ON", "SINCE", "KEYWORD",
    "UNKEYWORD", "BCC", "CC", "FROM", "SUBJECT", "TO", "HEADER", "SENTBEFORE", "SENTON", "SENTSINCE", "BODY", "TEXT",
};

// The result doubles as a SearchKeyId; -1 is a case of its own in ParseSearchKey and refuses the
// command.
int FindSearchKey(std::string_view token) {
    for (std::size_t i = 0; i < std::size(kSearchKeys); ++i)
        if (EqualsNoCase(token, kSearchKeys[i])) return static_cast<int>(i);
    return -1;
}

struct SearchToken {
    std::string text;
    // A quoted token is only good as an argument: "ALL" in quotes is a string and not the key.
    bool quoted = false;
    char paren = 0;   // '(' or ')' for a parenthesis
};

// Atoms, quoted strings and parentheses of the SEARCH arguments.
bool TokenizeSearch(std::string_view text, std::vector<SearchToken>& out) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        char c = text[pos];
        if (c == ' ') {
            ++pos;
        } else if (c == '(' || c == ')') {
            // Only a bare parenthesis sets paren, so "(" in quotes remains plain text.
            out.push_back({std::string(1, c), false, c});
            ++pos;
        } else if (c == '"') {
            SearchToken t;
            t.quoted = true;
            for (++pos; pos < text.size() && text[pos] != '"'; ++pos) {
                // A backslash makes the next character literal, so \" puts a quote into the string
                // without ending it.
                if (text[pos] == '\\' && pos + 1 < text.size()) ++pos;
                t.text += text[pos];
            }
            if (pos >= text.size()) return false;   // no closing quote
            ++pos;
            out.push_back(std::move(t));
        } else {
            // An atom also ends at a parenthesis or quote, so NOT(SEEN) gives four tokens without
            // any blanks.
            std::size_t end = text.find_first_of(" ()\"", pos);
            if (end == std::string_view::npos) end = text.size();
            out.push_back({std::string(text.substr(pos, end - pos)), false, 0});
            pos = end;
        }
        if (out.size() > kSearchKeysMax) return false;
    }
    return true;
}

// A header value with its encoded words decoded (RFC 2047): UTF-8 and ASCII
// words as they are, ISO-8859-1 ones as UTF-8, other charsets' bytes
// unchanged; blanks between two encoded words go (RFC 2047 6.2).
std::string DecodeEncodedWords(std::string_view value) {
    std::string out;
    std::size_t pos = 0;
    bool afterWord = false;
    for (std::size_t start; (start = value.find("=?", pos)) != std::string_view::npos;) {
        const std::size_t q1 = value.find('?', start + 2);
        // The encoding is a single letter between question marks, so the next one must stand
        // exactly two places after q1.
        const bool formed = q1 != std::string_view::npos && q1 + 2 < value.size() && value[q1 + 2] == '?';
        // The search starts behind the mark that follows the encoding. In "=?utf-8?Q?=41?=" that
        // mark and the = of =41 would otherwise look like the end of the word.
        const std::size_t last = formed ? value.find("?=", q1 + 3) : std::string_view::npos;
        const char encoding = formed ? static_cast<char>(std::toupper(static_cast<unsigned char>(value[q1 + 1]))) : 0;
        if (last == std::string_view::npos || (encoding != 'B' && encoding != 'Q')) {
            // Not an encoded word: the two characters are copied as they are and passed over, so
            // the loop moves on.
            out += value.substr(pos, start + 2 - pos);
            pos = start + 2;
            afterWord = false;
            continue;
        }
        const std::string_view between = value.substr(pos, start - pos);
        // Only blanks that directly follow a decoded word are dropped: "=?utf-8?Q?a?=
        // =?utf-8?Q?b?=" becomes "ab", while "x =?utf-8?Q?b?=" keeps its blank.
        if (!afterWord || between.find_first_not_of(" \t") != std::string_view::npos) out += between;
        std::string_view charset = value.substr(start + 2, q1 - start - 2);
        charset = charset.substr(0, charset.find('*'));   // RFC 2231 language
        const std::string_view text = value.substr(q1 + 3, last - q1 - 3);
        std::string bytes;
        if (encoding == 'B') {
            Decoder().DecodeKeepingZeros(text, bytes);
        } else {
            for (std::size_t i = 0; i < text.size(); ++i) {
                // In the Q encoding an underscore is a blank and =41 is 4 * 16 + 1 = 65, the
                // letter A. An = without two hex digits stays as it is.
                if (text[i] == '_') bytes += ' ';
                else if (text[i] == '=' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
                         HexDigit(text[i + 2]) >= 0) {
                    bytes += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
                    i += 2;
                } else bytes += text[i];
            }
        }
        if (EqualsNoCase(charset, "ISO-8859-1") || EqualsNoCase(charset, "LATIN1") || EqualsNoCase(charset, "WINDOWS-1252"))
            out += Latin1ToUtf8(bytes);
        else out += bytes;
        pos = last + 2;
        afterWord = true;
    }
    // Text without an encoded word comes through here unchanged.
    out += value.substr(pos);
    return out;
}

// Case-insensitive search of an ASCII needle (already upper-cased) in text.
bool ContainsUpper(std::string_view text, std::string_view upperNeedle) {
    // An empty string is found in any text, so HEADER with an empty value asks only whether the
    // field exists.
    if (upperNeedle.empty()) return true;
    // Also keeps the subtraction for end from wrapping round.
    if (text.size() < upperNeedle.size()) return false;
    const unsigned char first = static_cast<unsigned char>(upperNeedle[0]);
    const unsigned char lower = static_cast<unsigned char>(std::tolower(first));
    const char* p = text.data();
    // One past the last place where the needle can start: 10 bytes of text and a needle of 3 give
    // 8 places.
    const char* end = text.data() + text.size() - upperNeedle.size() + 1;
    while (p < end) {
        const void* a = std::memchr(p, first, static_cast<std::size_t>(end - p));
        // A first character without a lower-case form needs one scan only.
        const void* b = lower != first ? std::memchr(p, lower, static_cast<std::size_t>(end - p)) : nullptr;
        // The earlier of the two hits is tried first, since going on from the later one could pass
        // over a match.
        const char* hit = static_cast<const char*>(!a ? b : !b ? a : std::min(a, b));
        if (!hit) return false;
        std::size_t i = 1;
        while (i < upperNeedle.size() &&
               std::toupper(static_cast<unsigned char>(hit[i])) == static_cast<unsigned char>(upperNeedle[i]))
            ++i;
        if (i == upperNeedle.size()) return true;
        // Goes on one byte after the failed hit, not after the compared part, so overlapping
        // candidates are tried.
        p = hit + 1;
    }
    return false;
}

// UTF-8 text as BODY and TEXT compare it: ASCII letters and those of
// ISO-8859-1 (two bytes each) in upper case, every byte keeping its place.
std::string FoldForSearch(std::string_view text) {
    std::string out(text);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        if (c >= 'a' && c <= 'z') {
            out[i] = static_cast<char>(c - 'a' + 'A');
        } else if (c == 0xC3 && i + 1 < out.size()) {
            // The letter é is C3 A9, and A9 less 20 hex is 89, which makes it É.
            const auto next = static_cast<unsigned char>(out[i + 1]);
            // U+00E0..U+00FE but U+00F7 (a sign, no letter) to U+00C0..U+00DE.
            if (next >= 0xA0 && next <= 0xBE && next != 0xB7) out[i + 1] = static_cast<char>(next - 0x20);
            // Passes over the second byte, which belongs to the letter just handled.
            ++i;
        }
    }
    return out;
}

// The header fields of a part, from the message's content.
EmailHeader HeaderOf(std::string_view content, const message& part) {
    EmailHeader h;
    // substr throws when the start lies beyond the end. The part's offsets and the content come
    // from separate reads of the file, so the start is limited to what was read.
    std::string_view block = content.substr(std::min<std::size_t>(part.start, content.size()), part.headerBytes);
    while (!block.empty()) {
        const std::size_t lf = block.find('\n');
        std::string_view line = block.substr(0, lf);
        // A last line without a line feed leaves an empty block, which ends the loop.
        block = lf == std::string_view::npos ? std::string_view() : block.substr(lf + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The blank line closes the header even if the block were to go on.
        if (line.empty()) break;
        h.AddLine(line);
    }
    return h;
}

// The text of a part as SEARCH BODY finds it, appended to out: each text
// part's body with its transfer encoding and charset decoded to UTF-8, and
// an embedded message's header fields (encoded words decoded) before its
// body. Other parts (images, programs) hold no text to find.
void AppendSearchText(std::string_view content, const message& part, std::string& out) {
    if (part.kind == message::kMultipart) {
        // A multipart has no text of its own here; its children add theirs in order.
        for (const message& child : part.children) AppendSearchText(content, child, out);
        return;
    }
    if (part.kind == message::kEmbeddedMessage) {
        // Without a parsed inner message there are no offsets to read from.
        if (part.children.empty()) return;
        const message& inner = part.children.front();
        const std::string_view header =
            content.substr(std::min<std::size_t>(inner.start, content.size()), inner.headerBytes);
        out += DecodeEncodedWords(header);
        AppendSearchText(content, inner, out);
        return;
    }
    const EmailHeader h = HeaderOf(content, part);
    const MimeValue type = ParseMimeValue(h.Get("Content-Type"));
    // A part without a Content-Type counts as text, which is the MIME default.
    if (!type.value.empty() && !EqualsNoCase(std::string_view(type.value).substr(0, 5), "text/")) return;
    // A view into type.params, so type has to live until the decoding below is done.
    std::string_view charset;
    for (const auto& [name, value] : type.params)
        if (EqualsNoCase(name, "charset")) charset = value;
    const std::string encoding = ParseMimeValue(h.Get("Content-Transfer-Encoding")).value;
    const std::string_view body = content.substr(std::min<std::size_t>(part.bodyStart, content.size()), part.bodyBytes);
    out += DecodeBodyText(body, encoding, charset);
    // Keeps the end of one part and the start of the next from joining into a word that neither
    // contains.
    out += '\n';
}

}  // namespace

// A node of the parsed search, owning its children. Which of the other fields hold a value depends
// on key, and ParseSearchKey returns true only after it has set those that MatchSearch will read,
// such as the two children of OR.
struct ImapSearchKey {
    int key = kAll;
    std::string text, text2;              // upper-cased strings; HEADER's field name
    ImapSequenceRanges ranges;            // UID and a bare set, read once for the command
    std::int64_t number = 0;              // LARGER / SMALLER; a day for dates
    std::vector<ImapSearchKey> children;  // NOT: one; OR: two; a list: any number
};

namespace {

// Whether matching the key reads message files (header fields, sizes not
// yet known, whole texts) rather than the records alone.
bool KeyReadsFiles(const ImapSearchKey& k) {
    // Search chooses its step size by this. A single such key anywhere in the tree is enough, so
    // OR SEEN FROM x counts as reading files although SEEN does not.
    switch (k.key) {
    case kLarger: case kSmaller: case kBcc: case kCc: case kFrom: case kSubject: case kTo: case kHeader:
    case kSentBefore: case kSentOn: case kSentSince: case kBody: case kText:
        return true;
    default:
        break;
    }
    for (const auto& child : k.children)
        if (KeyReadsFiles(child)) return true;
    return false;
}

// The largest UID and sequence number of the folder, for the sets of a search.
struct SearchHighest {
    // They stand for * in the sets: uid after the UID key, number in a bare set.
    std::uint32_t uid = 0, number = 0;
};

// One search key from tokens[pos]; false on a syntax error.
bool ParseSearchKey(const std::vector<SearchToken>& tokens, std::size_t& pos, int depth, const SearchHighest& highest,
                    ImapSearchKey& out) {
    // The depth limit bounds the recursion here, and with it that of MatchSearch and KeyReadsFiles
    // over the finished tree.
    if (pos >= tokens.size() || depth > kSearchDepthMax) return false;
    const SearchToken& t = tokens[pos++];
    if (t.paren == ')') return false;
    if (t.paren == '(') {
        out.key = kList;
        while (pos < tokens.size() && tokens[pos].paren != ')') {
            ImapSearchKey child;
            if (!ParseSearchKey(tokens, pos, depth + 1, highest, child)) return false;
            out.children.push_back(std::move(child));
        }
        // Refuses a list that is not closed as well as "()", which would otherwise match every
        // message.
        if (pos >= tokens.size() || out.children.empty()) return false;
        ++pos;
        return true;
    }
    // Tested before the keywords, since a bare set has no name in the table. Quoted digits are a
    // string and are not taken as a set.
    if (!t.quoted && IsValidSequenceSet(t.text)) {
        out.key = kSequenceSet;
        out.ranges = SequenceRanges(t.text, highest.number);
        return true;
    }
    out.key = t.quoted ? -1 : FindSearchKey(t.text);
    auto arg = [&](std::string& into) {
        // A parenthesis cannot be an argument; a quoted string or an atom can.
        if (pos >= tokens.size() || tokens[pos].paren) return false;
        into = tokens[pos++].text;
        return true;
    };
    switch (out.key) {
    case kNot:
    case kOr: {
        // Each operand is a complete key with its own arguments, so OR SEEN NOT DRAFT has the
        // operands SEEN and NOT DRAFT.
        int count = out.key == kNot ? 1 : 2;
        for (int i = 0; i < count; ++i) {
            ImapSearchKey child;
            if (!ParseSearchKey(tokens, pos, depth + 1, highest, child)) return false;
            out.children.push_back(std::move(child));
        }
        return true;
    }
    case kLarger:
    case kSmaller: {
        std::string n;
        // Ten digits fit easily in the signed 64-bit number.
        if (!arg(n) || !AllDigits(n) || n.size() > 10) return false;
        out.number = static_cast<std::int64_t>(std::strtoull(n.c_str(), nullptr, 10));
        return true;
    }
    case kUid: {
        std::string set;
        if (!arg(set) || !IsValidSequenceSet(set)) return false;
        // Resolved against the highest UID, not the message count as for a bare set: the two can
        // be far apart.
        out.ranges = SequenceRanges(set, highest.uid);
        return true;
    }
    case kBefore: case kOn: case kSince: case kSentBefore: case kSentOn: case kSentSince: {
        std::string d;
        if (!arg(d)) return false;
        const auto day = ParseImapDay(d);
        if (!day) return false;
        // A whole day number, compared with the days MatchSearch works out for the message.
        out.number = *day;
        return true;
    }
    case kKeyword:
    case kUnkeyword:
        // The name is read for the syntax; the match does not look at it.
        return arg(out.text);
    case kHeader:
        // HEADER takes two arguments. For HEADER Subject hello the field name goes to text2, and
        // the next case stores HELLO in text.
        if (!arg(out.text2)) return false;
        [[fallthrough]];
    case kBcc: case kCc: case kFrom: case kSubject: case kTo:
        if (!arg(out.text)) return false;
        // ContainsUpper needs its needle in upper case already.
        out.text = Upper(out.text);
        return true;
    case kBody: case kText:
        if (!arg(out.text)) return false;
        // Folded like the message text, so that MatchSearch can compare the two with a plain find.
        out.text = FoldForSearch(out.text);
        return true;
    case -1:
        return false;
    default:
        return true;   // a flag key
    }
}

}  // namespace

// What SEARCH reads of one message, each at most once.
struct ImapSearchData {
    std::optional<std::string> content;
    // Tells a read that failed from one not yet tried, so a missing file is not opened again for
    // each key.
    bool contentRead = false;
    std::optional<std::string> bodyText;   // decoded and folded (AppendSearchText)
};

// Tests one message against one node and calls itself for the children. The data object belongs to
// a single message and must be fresh for the next, or the text of the last one would be searched
// again.
bool ImapSession::MatchSearch(std::size_t position, const ImapSearchKey& k, ImapSearchData& data) {
    ImapMessage& m = selected_->Messages()[position];
    const std::uint8_t flags = m.Record().flags;
    // Reads the file on first use and returns nullptr when that failed. The pointer is good as
    // long as data is.
    auto content = [&]() -> const std::string* {
        if (!data.contentRead) {
            data.contentRead = true;
            data.content = m.Content();
        }
        return data.content ? &*data.content : nullptr;
    };
    auto compareDay = [&](std::int64_t day) {
        switch (k.key) {
        case kBefore: case kSentBefore: return day < k.number;
        case kOn: case kSentOn: return day == k.number;
        // SINCE and SENTSINCE include the day itself, whereas BEFORE does not.
        default: return day >= k.number;
        }
    };
    switch (k.key) {
    case kAll: return true;
    case kAnswered: return flags & kImapAnswered;
    case kDeleted: return flags & kImapDeleted;
    case kDraft: return flags & kImapDraft;
    case kFlagged: return flags & kImapFlagged;
    case kRecent: return flags & kImapRecent;
    case kSeen: return flags & kImapSeen;
    case kUnanswered: return !(flags & kImapAnswered);
    case kUndeleted: return !(flags & kImapDeleted);
    case kUndraft: return !(flags & kImapDraft);
    case kUnflagged: return !(flags & kImapFlagged);
    case kUnseen: return !(flags & kImapSeen);
    case kNew: return (flags & kImapRecent) && !(flags & kImapSeen);
    case kOld: return !(flags & kImapRecent);
    case kKeyword: return false;   // no keywords are kept
    case kUnkeyword: return true;
    case kNot: return !MatchSearch(position, k.children[0], data);
    // The second operand is tried only when the first fails, which can spare reading a file.
    case kOr: return MatchSearch(position, k.children[0], data) || MatchSearch(position, k.children[1], data);
    case kList:
        // The keys of a list all have to match; the first that fails ends the test.
        for (const auto& child : k.children)
            if (!MatchSearch(position, child, data)) return false;
        return true;
    case kLarger: return static_cast<std::int64_t>(m.GetSize()) > k.number;
    case kSmaller: return static_cast<std::int64_t>(m.GetSize()) < k.number;
    case kUid: return InSequenceRanges(k.ranges, m.Record().uid);
    case kSequenceSet:
        // A bare set names positions, even under UID.
        return InSequenceRanges(k.ranges, static_cast<std::uint32_t>(position + 1));
    case kBefore: case kOn: case kSince:
        // The day is that of the server's local time. With an offset of 7200 seconds, 82800
        // becomes 90000, which lies in day 1 and not day 0.
        return compareDay(FloorDiv(m.Record().date + LocalUtcOffsetSeconds(), kDaySeconds));
    case kSentBefore: case kSentOn: case kSentSince: {
        auto date = m.HeaderField("Date");
        const auto day = date ? Rfc822Day(*date) : std::nullopt;
        // A message without a readable Date matches none of the three keys, so NOT SENTBEFORE
        // finds it.
        return day && compareDay(*day);
    }
    case kBcc: case kCc: case kFrom: case kSubject: case kTo: case kHeader: {
        // HEADER brings its own field name; for the others the key's name is the field's.
        std::string_view name = k.key == kHeader ? std::string_view(k.text2) : kSearchKeys[k.key];
        const bool addresses = k.key == kBcc || k.key == kCc || k.key == kFrom || k.key == kTo;
        bool found = false;
        // Every field of the name counts (RFC 3501 6.4.4), as written, decoded and as addresses.
        m.HeaderFields(name, [&](std::string_view value) {
            // The decoded form is tried only where the value holds "=?", and the address form only
            // for fields that carry addresses.
            found = ContainsUpper(value, k.text) ||
                    (value.find("=?") != std::string_view::npos && ContainsUpper(DecodeEncodedWords(value), k.text)) ||
                    (addresses && ContainsUpper(ImapAddressText(value), k.text));
            // The answer asks for the next field, so the walk can end at the first hit.
            return !found;
        });
        return found;
    }
    case kBody:
    case kText: {
        const std::string* all = content();
        // An unreadable message matches neither BODY nor TEXT.
        if (!all) return false;
        if (!data.bodyText) {
            // The text as the sender meant it, not its transfer encoding.
            std::string text;
            message tree;
            // If the message cannot be parsed the text stays empty, and it is kept that way for
            // the other keys.
            if (tree.Parse(m.Path(), 0, 0xFFFFFFFFu)) AppendSearchText(*all, tree, text);
            data.bodyText = FoldForSearch(text);
        }
        // Both sides went through FoldForSearch, so comparing bytes is enough.
        if (data.bodyText->find(k.text) != std::string::npos) return true;
        // Only TEXT goes on to the header, which it searches as written and decoded.
        if (k.key == kBody) return false;
        auto header = m.HeaderBlock();
        return header && (FoldForSearch(*header).find(k.text) != std::string::npos ||
                          FoldForSearch(DecodeEncodedWords(*header)).find(k.text) != std::string::npos);
    }
    default:
        return false;
    }
}

void ImapSession::Search(const ImapCommand& c) {
    std::vector<SearchToken> tokens;
    if (!TokenizeSearch(c.arg2, tokens)) return Tagged(c, "BAD " + c.name + " parse error");
    std::size_t pos = 0;
    // CHARSET needs a name behind it, hence two tokens; a quoted "CHARSET" is not taken as the
    // keyword.
    if (tokens.size() >= 2 && !tokens[0].quoted && EqualsNoCase(tokens[0].text, "CHARSET")) {
        const std::string& charset = tokens[1].text;
        const bool latin1 = EqualsNoCase(charset, "ISO-8859-1");
        if (!EqualsNoCase(charset, "US-ASCII") && !EqualsNoCase(charset, "UTF-8") && !latin1)
            return Tagged(c, "NO [BADCHARSET (US-ASCII UTF-8 ISO-8859-1)] " + c.name + " charset not supported");
        // Compared as UTF-8, which is what the messages' text is decoded to.
        if (latin1)
            for (auto& t : tokens) t.text = Latin1ToUtf8(t.text);
        pos = 2;
    }
    ImapSearchKey program;
    // The keys side by side in the command must all match, so they become one list that
    // MatchSearch takes like any other.
    program.key = kList;
    // Taken once, so * means the same message for the whole run even if mail arrives between the
    // turns.
    const SearchHighest highest{Highest(true), Highest(false)};
    while (pos < tokens.size()) {
        ImapSearchKey k;
        if (!ParseSearchKey(tokens, pos, 0, highest, k)) return Tagged(c, "BAD " + c.name + " parse error");
        program.children.push_back(std::move(k));
    }
    // Reached by a command without keys, for example one that names only a charset.
    if (program.children.empty()) return Tagged(c, "BAD " + c.name + " parse error");
    // A few messages per turn: a SEARCH BODY reads every file.
    struct SearchRun {
        // The steps run after Search has returned, so they need their own copy of the command; the
        // shared object also carries the partial answer and the next position from turn to turn.
        ImapCommand command;
        ImapSearchKey program;
        std::string result = "* SEARCH";
        std::size_t next = 0;
        std::size_t step = 0;
    };
    auto run = std::make_shared<SearchRun>();
    run->command = c;
    // Must come before the move below, which leaves program without its keys.
    run->step = KeyReadsFiles(program) ? kImapSearchStep : kImapSearchRecordsStep;
    run->program = std::move(program);
    BeginSteps([this, run](std::string&) {
        const ImapCommand& c = run->command;
        auto& list = selected_->Messages();
        // Vanished messages count towards the step too, so a turn ends after a fixed number of
        // positions.
        for (std::size_t n = 0; n < run->step && run->next < list.size(); ++n) {
            const std::size_t i = run->next++;
            // Skipped but not removed, so the numbers of the messages behind it stay right.
            if (list[i].Vanished()) continue;
            ImapSearchData data;
            if (MatchSearch(i, run->program, data))
                run->result += " " + std::to_string(c.uid ? list[i].Record().uid : static_cast<std::uint32_t>(i + 1));
        }
        // True asks for another turn; the answer is sent in one piece when the last position is
        // done.
        if (run->next < list.size()) return true;
        selected_->SaveIndex();
        // Sent even without a hit, as a bare "* SEARCH".
        Reply(run->result + "\r\n");
        Completed(c);
        return false;
    });
}

// ---- FETCH ----

bool ImapSession::ParseFetchItems(const std::string& text) {
    // Drops an item already there, whatever its case. UID FETCH puts UID in beforehand, so a
    // client that names it again still gets it once.
    auto add = [&](const std::string& item) {
        // Two blanks in a row give an empty item, which is ignored.
        if (item.empty()) return;
        std::string u = Upper(item);
        for (const auto& have : fetchItems_)
            if (Upper(have) == u) return;
        fetchItems_.push_back(item);
    };
    if (!text.empty() && text.front() == '(') {
        std::size_t close = text.rfind(')');
        if (close == std::string::npos || close != text.size() - 1) {
            Reply(fetchCommand_.tag + " BAD " + fetchCommand_.name + " parse error\r\n");
            return false;
        }
        std::string inner = text.substr(1, close - 1);
        std::string item;
        int depth = 0;
        bool quoted = false;
        for (char ch : inner) {
            if (ch == '"') quoted = !quoted;
            if (!quoted && ch == '[') ++depth;
            if (!quoted && ch == ']' && depth > 0) --depth;
            // A blank separates items only outside brackets and quotes, so "BODY[HEADER.FIELDS
            // (FROM TO)]" stays whole.
            if (ch == ' ' && depth == 0 && !quoted) {
                add(item);
                item.clear();
            } else {
                item += ch;
            }
        }
        // The last item has no blank behind it and is still waiting here.
        add(item);
    } else {
        std::string u = Upper(text);
        // These short names are known only on their own; within parentheses they reach
        // ValidFetchItem and are refused.
        if (u == "ALL" || u == "FAST" || u == "FULL") {
            add("FLAGS");
            add("INTERNALDATE");
            add("RFC822.SIZE");
            if (u != "FAST") add("ENVELOPE");
            if (u == "FULL") add("BODY");
        } else {
            add(text);
        }
    }
    for (const auto& item : fetchItems_) {
        if (!ValidFetchItem(item)) {
            Reply(fetchCommand_.tag + " BAD FETCH invalid argument: " + item + "\r\n");
            return false;
        }
    }
    return !fetchItems_.empty();
}

ImapSession::FetchItem ImapSession::PlanFetchItem(const std::string& item) {
    const std::string u = Upper(item);
    FetchItem f;
    f.count = kImapWholeCount;
    f.label = u + " ";
    if (u == "RFC822.SIZE") f.kind = FetchKind::kSize;
    else if (u == "UID") f.kind = FetchKind::kUid;
    else if (u == "FLAGS") f.kind = FetchKind::kFlags;
    else if (u == "INTERNALDATE") f.kind = FetchKind::kInternalDate;
    else if (u == "BODY") f.kind = FetchKind::kBody;
    else if (u == "BODYSTRUCTURE") f.kind = FetchKind::kStructure;
    else if (u == "ENVELOPE") f.kind = FetchKind::kEnvelope;
    // None of the names above fitted, so the kind is still the one a FetchItem starts with, a
    // section.
    if (f.kind != FetchKind::kSection) return f;
    if (u == "RFC822" || u == "RFC822.TEXT" || u == "RFC822.HEADER") {
        // The RFC822 items are other names for sections, but the answer keeps the name that was
        // asked for, as label is already set.
        f.section = u == "RFC822" ? "" : u == "RFC822.TEXT" ? "TEXT" : "HEADER";
        f.setsSeen = u != "RFC822.HEADER";
        return f;
    }
    // BODY[section]<origin.count> or BODY.PEEK[...], checked by ValidFetchItem
    f.setsSeen = !StartsWith(u, "BODY.PEEK[");
    const std::size_t open = item.find('[');
    const std::size_t close = item.find(']', open);
    f.section = item.substr(open + 1, close - open - 1);
    // The answer says BODY even for BODY.PEEK, and the section keeps the client's spelling.
    f.label = "BODY" + item.substr(open, close - open + 1);
    if (close + 1 < item.size() && item[close + 1] == '<') {
        unsigned long long o = 0, n = kImapWholeCount;
        // With an origin alone one value is read and n keeps the whole count.
        if (std::sscanf(item.c_str() + close + 1, "<%llu.%llu>", &o, &n) >= 1) {
            f.origin = static_cast<std::uint32_t>(std::min<unsigned long long>(o, kImapWholeCount));
            f.count = static_cast<std::uint32_t>(std::min<unsigned long long>(n, kImapWholeCount));
            // Only the origin is echoed: BODY.PEEK[TEXT]<0.1024> gets the label BODY[TEXT]<0> and
            // a count of 1024.
            f.label += "<" + std::to_string(f.origin) + ">";
        }
    }
    f.label += " ";
    return f;
}

void ImapSession::Fetch(const ImapCommand& c) {
    // Kept as a copy, because the tagged answer is sent by a later call of NextFetchResponse.
    fetchCommand_ = c;
    fetchItems_.clear();
    fetchWork_.clear();
    fetchSetSeen_ = fetchGone_ = false;
    // A UID FETCH answers with the UID whether or not it was asked for.
    if (c.uid) fetchItems_.push_back("UID");
    if (!IsValidSequenceSet(c.arg1)) return Tagged(c, "BAD " + c.name + " parse error");
    if (!ParseFetchItems(c.arg2)) {
        if (fetchItems_.empty() || (c.uid && fetchItems_.size() == 1)) Tagged(c, "BAD " + c.name + " parse error");
        return;
    }
    fetchPlan_.clear();
    fetchFlagsAsked_ = fetchMarksSeen_ = fetchReadsFile_ = false;
    for (const auto& item : fetchItems_) {
        // Planned once here, so that the text of an item is not taken apart again for each
        // message.
        const FetchItem& f = fetchPlan_.emplace_back(PlanFetchItem(item));
        fetchFlagsAsked_ = fetchFlagsAsked_ || f.kind == FetchKind::kFlags;
        fetchMarksSeen_ = fetchMarksSeen_ || f.setsSeen;
        // Flags, UID, date and size can be answered for a message expunged elsewhere;
        // NextFetchResponse refuses such a message only if this is set.
        fetchReadsFile_ = fetchReadsFile_ || (f.kind != FetchKind::kFlags && f.kind != FetchKind::kUid &&
                                              f.kind != FetchKind::kInternalDate && f.kind != FetchKind::kSize);
    }
    const auto& list = selected_->Messages();
    const ImapSequenceRanges ranges = SequenceRanges(c.arg1, Highest(c.uid));
    for (std::size_t i = 0; i < list.size(); ++i) {
        std::uint32_t number = c.uid ? list[i].Record().uid : static_cast<std::uint32_t>(i + 1);
        // The queue holds positions, so the answers come in mailbox order and a number named twice
        // is answered once.
        if (InSequenceRanges(ranges, number)) fetchWork_.push_back(i);
    }
    // From here on NextFetchResponse does the work; before this it returns false at once.
    parser_.BeginResponse();
    if (io_.fetchReady) io_.fetchReady();
}

bool ImapSession::NextFetchResponse(std::string& out) {
    // False means that there is nothing more to write for now.
    if (!parser_.Responding()) return false;
    if (step_) {
        // The run writes to out and returns true while it wants another turn. When the session is
        // ending it is not called again.
        if (!owner_.Ending() && step_(out)) return true;
        step_ = nullptr;   // a COPY's run removes its copies when it did not finish
        parser_.Reset();
        return false;
    }
    if (fetchWork_.empty() || owner_.Ending()) {
        fetchWork_.clear();
        if (!owner_.Ending()) {
            if (selected_) selected_->SaveIndex();
            if (fetchSetSeen_ && selected_ && selected_->Lock()) {
                // \Seen goes over the flags as stored now: another session's changes stay.
                std::vector<std::string> lines;
                // The changes are read before the flags are written, so the file is not
                // overwritten from an old view. The false stands where Store passes
                // MayReportExpunges: a FETCH does not renumber messages.
                if (selected_->Sync(lines, false)) selected_->SaveFlags();
                selected_->Unlock();
                // Sent after the unlock, so the lock is not held while replies go out.
                for (const auto& l : lines) Reply(l);
            }
            if (fetchGone_) Tagged(fetchCommand_, "NO Some of the requested messages no longer exist");
            else Completed(fetchCommand_);
        }
        fetchSetSeen_ = fetchGone_ = false;
        parser_.Reset();
        return false;
    }
    // Several messages per call: the answer leaves in large writes.
    std::size_t before = out.size();
    // Measures what this call has added, since out may hold text already. The limit is checked
    // between messages, so a large one is still written whole.
    while (!fetchWork_.empty() && out.size() - before < kFetchBatchBytes) {
        std::size_t position = fetchWork_.front();
        // Taken off before it is answered, so a message that cannot be written is not tried again.
        fetchWork_.pop_front();
        // A message expunged elsewhere that this session still numbers is
        // answered from its record where no item needs the file (RFC 2180 4.1.1).
        if (!selected_ || position >= selected_->Messages().size() ||
            (selected_->Messages()[position].Vanished() && fetchReadsFile_)) {
            out += "* NO Message " + std::to_string(position + 1) + " has been expunged\r\n";
            fetchGone_ = true;
        } else
            WriteFetchItems(position, out);
    }
    // True even if the queue has just run empty; the next call then ends the command.
    return true;
}

void ImapSession::WriteFetchItems(std::size_t position, std::string& out) {
    ImapMessage& m = selected_->Messages()[position];
    // Where this message's answer starts, in case it has to be taken back.
    const std::size_t mark = out.size();
    bool unread = false;   // an item that reads the file found nothing
    ShortParts parts(out);
    parts.Put("* ");
    parts.Number(position + 1);
    parts.Put(" FETCH (");
    // Marked before the items are written: a FLAGS item shows the new flag.
    const bool newlySeen = fetchMarksSeen_ && !readOnly_ && !(m.Record().flags & kImapSeen);
    if (newlySeen) {
        m.Record().flags |= kImapSeen;
        selected_->MarkDirty();
        // Tells NextFetchResponse to store the flags once at the end and not for each message.
        fetchSetSeen_ = true;
    }
    bool first = true;
    // A reference, so the flags written below include \Seen if it was just set.
    const ImapRecord& r = m.Record();
    for (const FetchItem& item : fetchPlan_) {
        if (!first) parts.Put(" ");
        first = false;
        parts.Put(item.label);
        switch (item.kind) {
        case FetchKind::kSize:
            parts.Number(m.GetSize());
            break;
        case FetchKind::kUid:
            parts.Number(r.uid);
            break;
        case FetchKind::kFlags:
            parts.Put("(");
            parts.Flags(r.flags);
            parts.Put(")");
            break;
        case FetchKind::kInternalDate:
            parts.Put("\"");
            parts.Put(FormatInternalDate(r.date));
            parts.Put("\"");
            break;
        case FetchKind::kBody:
        case FetchKind::kStructure:
        case FetchKind::kEnvelope:
        case FetchKind::kSection: {
            // The message writes to the answer directly, so the parts still in the buffer have to
            // go ahead of it.
            std::string& whole = parts.Flush();
            const std::size_t at = whole.size();
            if (item.kind == FetchKind::kBody || item.kind == FetchKind::kStructure)
                m.WriteBodyStructure(whole, item.kind == FetchKind::kStructure);
            else if (item.kind == FetchKind::kEnvelope) m.WriteEnvelope(whole);
            else m.WriteBodySection(item.section, item.origin, item.count, whole, &owner_);
            // Compared with all the item added, so a text that merely contains NIL does not count.
            // NIL can also be a proper answer, which is why the file itself is looked at below.
            unread = unread || std::string_view(whole).substr(at) == "NIL";
            break;
        }
        }
    }
    if (unread && !plat::IsPlainFile(m.Path())) {
        // Expunged by another session since this one last looked: no answer
        // from nothing (RFC 2180 4.1.2); the command ends in NO.
        out.resize(mark);
        // Parts still in the buffer are not flushed on this way out, so nothing of the message
        // remains in the answer.
        fetchGone_ = true;
        return;
    }
    // A client that did not ask for FLAGS still has to learn that its FETCH changed them.
    if (newlySeen && !fetchFlagsAsked_) {
        parts.Put(" FLAGS (");
        parts.Flags(r.flags);
        parts.Put(")");
    }
    parts.Put(")\r\n");
    // Without this the end of the answer would be lost with the buffer.
    parts.Flush();
}

// ---- STORE ----

void ImapSession::Store(const ImapCommand& c) {
    if (readOnly_) return Tagged(c, "NO Mailbox is read-only");
    if (!IsValidSequenceSet(c.arg1)) return Tagged(c, "BAD " + c.name + " parse error");
    // The item name ends at the first blank; the flags follow it.
    std::string u = Upper(c.arg2.substr(0, c.arg2.find(' ')));
    enum { kReplace, kAdd, kRemove } op;
    if (u == "FLAGS" || u == "FLAGS.SILENT") op = kReplace;
    else if (u == "+FLAGS" || u == "+FLAGS.SILENT") op = kAdd;
    else if (u == "-FLAGS" || u == "-FLAGS.SILENT") op = kRemove;
    else return Tagged(c, "BAD " + c.name + " parse error");
    bool silent = u.find(".SILENT") != std::string::npos;
    std::size_t blank = c.arg2.find(' ');
    // \Recent belongs to the server: a client can neither set nor clear it.
    std::uint8_t named = blank == std::string::npos ? 0 : ParseImapFlags(c.arg2.substr(blank + 1));
    named = static_cast<std::uint8_t>(named & ~kImapRecent);
    // The change applies to the flags as stored now, read again under the
    // lock, never to this session's older view of them.
    if (!selected_->Lock()) return Tagged(c, "NO Could not save flags");
    std::vector<std::string> lines;
    // Brings in messages and flags stored by other sessions before anything is changed. If it
    // fails the lock must still be given back, as on the other ways out below.
    if (!selected_->Sync(lines, MayReportExpunges(c))) {
        selected_->Unlock();
        return Tagged(c, "NO Could not save flags");
    }
    for (const auto& l : lines) Reply(l);
    auto& list = selected_->Messages();
    // Worked out after Sync, which may have changed the highest number and so the meaning of *.
    const ImapSequenceRanges ranges = SequenceRanges(c.arg1, Highest(c.uid));
    std::vector<std::size_t> stored;
    bool gone = false;   // a message named was expunged by another session
    for (std::size_t i = 0; i < list.size(); ++i) {
        std::uint32_t number = c.uid ? list[i].Record().uid : static_cast<std::uint32_t>(i + 1);
        if (!InSequenceRanges(ranges, number)) continue;
        if (list[i].Vanished()) {
            gone = true;
            continue;
        }
        ImapRecord& r = list[i].Record();
        std::uint8_t before = r.flags;
        // Replacing keeps \Recent as it is: \Recent and \Deleted replaced by \Seen give \Recent
        // and \Seen.
        if (op == kReplace) r.flags = static_cast<std::uint8_t>(named | (r.flags & kImapRecent));
        else if (op == kAdd) r.flags = static_cast<std::uint8_t>(r.flags | named);
        else r.flags = static_cast<std::uint8_t>(r.flags & ~named);
        // Setting a flag that is already there leaves the mailbox unmarked, and a STORE without
        // any change then writes nothing.
        if (r.flags != before) selected_->MarkDirty();
        // Messages whose flags stayed the same are answered too.
        stored.push_back(i);
    }
    const bool saved = !selected_->Dirty() || selected_->SaveFlags();
    // Given back before the outcome is looked at, so a failed save does not leave the mailbox
    // locked.
    selected_->Unlock();
    if (!saved) return Tagged(c, "NO Could not save flags");
    std::string answer;
    for (std::size_t i : stored) {
        // The silent form leaves out only these answers; changes that Sync found have been sent
        // already.
        if (silent) break;
        const ImapRecord& r = list[i].Record();
        answer += "* " + std::to_string(i + 1) + " FETCH (";
        // The number in front is the position even for UID STORE, so the UID is added for the
        // client.
        if (c.uid) answer += "UID " + std::to_string(r.uid) + " ";
        answer += "FLAGS (" + FormatImapFlags(r.flags) + "))\r\n";
    }
    if (!answer.empty()) Send(answer);
    // No FETCH for a change that did not happen (RFC 2180 4.2); the rest is stored.
    if (gone) return Tagged(c, "OK " + c.name + " completed; some of the requested messages no longer exist");
    Completed(c);
}

}  // namespace qn
