/*
 * Turns a message held in memory into a tree of byte ranges. ParseMimeEntity lets ReadHeader find
 * the fields and the start of the body, takes the type, boundary and encoding from those fields
 * and, for a multipart, looks for its delimiter lines and calls itself on the range after each
 * one. Every offset counts from the start of the same whole view at every depth, so a nested
 * part's range can be used on the message directly.
 */
#include "server/filter/sifter_mime.h"

#include "foundation/helpers.h"
#include "foundation/message_file.h"

namespace qn {

namespace {

struct Line {
    std::size_t start, contentEnd, end;   // contentEnd: before CR LF / LF
};

// A last line without LF runs to limit, and a CR there stays in the content. For pos < limit the
// end is always beyond pos, which is what lets the callers' loops finish. "ab\r\n" at 0 gives
// contentEnd 2 and end 4.
Line LineAt(std::string_view bytes, std::size_t pos, std::size_t limit) {
    std::size_t nl = bytes.find('\n', pos);
    if (nl == std::string_view::npos || nl >= limit) return {pos, limit, limit};
    std::size_t contentEnd = nl;
    if (contentEnd > pos && bytes[contentEnd - 1] == '\r') --contentEnd;
    return {pos, contentEnd, nl + 1};
}

std::string LowerToken(std::string_view value) {
    std::string v(value.substr(0, value.find(';')));
    TrimSpace(v);
    ToLowerAscii(v);
    return v;
}

void ReadHeader(std::string_view bytes, MimeEntity& e) {
    std::size_t pos = e.start;
    // Preset for a header that runs to the end of the range without a blank line: the body is then
    // empty.
    e.headerEnd = e.bodyStart = e.end;
    while (pos < e.end) {
        const Line l = LineAt(bytes, pos, e.end);
        std::string_view content = bytes.substr(l.start, l.contentEnd - l.start);
        if (content.empty()) {
            e.headerEnd = l.start;
            e.bodyStart = l.end;
            return;
        }
        const bool continuation = content[0] == ' ' || content[0] == '\t';
        if (continuation && !e.fields.empty()) {
            std::string more(content);
            TrimSpace(more);
            e.fields.back().value += " " + more;
            // The field's range grows with each continuation, so removing start to end takes the
            // folded lines too.
            e.fields.back().end = l.end;
        } else {
            const std::size_t colon = content.find(':');
            if (continuation || colon == std::string_view::npos) {
                // Not a header line: the header (if any) ends here, without a blank line.
                e.headerEnd = e.bodyStart = l.start;
                return;
            }
            MimeField f;
            f.name = std::string(content.substr(0, colon));
            f.value = std::string(content.substr(colon + 1));
            TrimSpace(f.value);
            f.start = l.start;
            f.end = l.end;
            e.fields.push_back(std::move(f));
        }
        pos = l.end;
    }
}

// True when the line [l] is a delimiter of boundary; closing set for "--boundary--".
bool IsDelimiter(std::string_view bytes, const Line& l, std::string_view boundary, bool& closing) {
    std::string_view content = bytes.substr(l.start, l.contentEnd - l.start);
    if (content.size() < boundary.size() + 2 || content.substr(0, 2) != "--" ||
        content.substr(2, boundary.size()) != boundary)
        return false;
    std::string_view rest = content.substr(boundary.size() + 2);
    // closing may be set although the answer is false, so it counts only after true. With boundary
    // "ab" the line "--abc" leaves "c" here and is refused as ordinary text.
    closing = rest.substr(0, 2) == "--";
    if (closing) rest.remove_prefix(2);
    for (char c : rest)
        if (c != ' ' && c != '\t') return false;
    return true;
}

}  // namespace

const MimeField* MimeEntity::Field(std::string_view name) const {
    for (const MimeField& f : fields)
        if (EqualsNoCase(f.name, name)) return &f;
    return nullptr;
}

std::string_view LineEndOf(std::string_view bytes) {
    const std::size_t nl = bytes.find('\n');
    if (nl != std::string_view::npos && (nl == 0 || bytes[nl - 1] != '\r')) return "\n";
    return "\r\n";
}

std::size_t PartEnd(const MimeEntity& m, std::size_t i) {
    return i + 1 < m.delimiters.size() ? m.delimiters[i + 1].breakStart : m.end;
}

MimeEntity ParseMimeEntity(std::string_view bytes, std::size_t start, std::size_t end, int depth) {
    MimeEntity e;
    e.start = start;
    e.end = end;
    ReadHeader(bytes, e);
    if (const MimeField* ct = e.Field("Content-Type")) {
        e.type = LowerToken(ct->value);
        if (e.type.rfind("multipart/", 0) == 0) e.boundary = GetBoundaryParam(ct->value);
    }
    if (const MimeField* cd = e.Field("Content-Disposition")) e.attachment = LowerToken(cd->value) == "attachment";
    if (const MimeField* te = e.Field("Content-Transfer-Encoding")) e.encoding = LowerToken(te->value);
    // A multipart type without a boundary fails IsMultipart, so it stays a leaf just like one
    // nested too deep.
    if (!e.IsMultipart() || depth >= kMimeDepthMax) return e;

    for (std::size_t pos = e.bodyStart; pos < end;) {
        const Line l = LineAt(bytes, pos, end);
        bool closing = false;
        if (IsDelimiter(bytes, l, e.boundary, closing)) {
            MimeDelimiter d;
            d.lineStart = l.start;
            d.lineEnd = l.end;
            d.closing = closing;
            d.breakStart = l.start;
            // The line end before a delimiter belongs to the delimiter, not to the part. In a body
            // "Hi\r\n--b" the dashes are at 4 and breakStart is 2.
            if (l.start > e.bodyStart && bytes[l.start - 1] == '\n') {
                d.breakStart = l.start - 1;
                if (d.breakStart > e.bodyStart && bytes[d.breakStart - 1] == '\r') --d.breakStart;
            }
            // Two delimiters in a row share one line end. For "--b\r\n--b\r\n" the second would
            // get breakStart 3, before its part's start at 5; the floor makes that an empty part
            // instead.
            const std::size_t floor = e.delimiters.empty() ? e.bodyStart : e.delimiters.back().lineEnd;
            if (d.breakStart < floor) d.breakStart = floor;
            e.delimiters.push_back(d);
            if (closing) break;
        }
        pos = l.end;
    }
    // parts[i] begins after delimiters[i], the pairing PartEnd relies on; a closing delimiter
    // opens no part.
    for (std::size_t i = 0; i < e.delimiters.size(); ++i) {
        if (e.delimiters[i].closing) break;
        e.parts.push_back(ParseMimeEntity(bytes, e.delimiters[i].lineEnd, PartEnd(e, i), depth + 1));
    }
    return e;
}

}  // namespace qn
