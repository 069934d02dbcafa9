// The response forms of the store: quoted strings, address lists, ENVELOPE,
// BODYSTRUCTURE and BODY[section] (declared in imap_store.h).
#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "foundation/helpers.h"
#include "server/mailstore/imap_store.h"

namespace qn {

namespace {


std::string_view Trim(std::string_view s) {
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= 32) s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= 32) s.remove_suffix(1);
    return s;
}

std::string_view Unquote(std::string_view s) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
    return s;
}

bool StartsNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

// Removes [open, close] of the first open..close pair and answers the text between.
bool CutDelimited(std::string& item, char open, char close, std::string& inside) {
    std::size_t a = item.find(open);
    if (a == std::string::npos) return false;
    std::size_t b = item.find(close, a + 1);
    if (b == std::string::npos) return false;
    inside = item.substr(a + 1, b - a - 1);
    item.erase(a, b - a + 1);
    return true;
}

void WriteQuotedOrNil(std::string& out, std::optional<std::string_view> value, bool blank = true) {
    if (value) WriteImapQuoted(out, *value, blank);
    else out += blank ? "NIL " : "NIL";
}

void WriteAddressField(const EmailHeader& h, std::string_view name, std::string_view fallback, std::string& out) {
    std::string list = "NIL ";
    if (auto v = h.Find(name)) {
        list.clear();
        WriteImapAddressList(*v, list);
    }
    // A field that is absent or holds no address takes the fallback's (RFC 3501 7.4.2).
    if (list == "NIL " && !fallback.empty()) {
        if (auto v = h.Find(fallback)) {
            list.clear();
            WriteImapAddressList(*v, list);
        }
    }
    out += list;
}

}  // namespace

void WriteImapQuoted(std::string& out, std::string_view text, bool trailingBlank) {
    // A quoted string holds 7-bit text only (RFC 3501 9): 8-bit goes as a literal.
    if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        std::string bytes;
        for (char c : text)
            if (c != '\0') bytes += c == '\r' || c == '\n' ? ' ' : c;
        out += '{' + std::to_string(bytes.size()) + "}\r\n" + bytes;
        if (trailingBlank) out += ' ';
        return;
    }
    out += '"';
    for (char c : text) {
        if (c == '\r' || c == '\n') c = ' ';   // a quoted string cannot hold a line break
        if (c == '\0') continue;
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
    if (trailingBlank) out += ' ';
}

namespace {

// An addr-spec without its comments and the blanks around its parts
// ("user (c)@ (c) domain.org"); quoted local parts keep theirs.
std::string StripAddressComments(std::string_view text) {
    std::string out;
    int comment = 0;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (comment == 0 && c == '"' && (i == 0 || text[i - 1] != '\\')) quoted = !quoted;
        if (!quoted) {
            if (c == '(') {
                ++comment;
                continue;
            }
            if (comment > 0) {
                if (c == ')') --comment;
                continue;
            }
            if (c == ' ' || c == '\t') continue;
        }
        out += c;
    }
    return out;
}

struct ParsedAddress {
    std::string name, route, mailbox, host;   // route: the source route "@a,@b", without its ':'
};

// One address ("Name <a@b>", "a@b (Name)", "a@b"); nullopt when there is no
// address in it (a lone comment, as in "group: (none) ;").
std::optional<ParsedAddress> ParseOneAddress(const std::string& raw) {
    std::string item(Unquote(Trim(raw)));
    item = std::string(Trim(item));
    if (item.empty()) return std::nullopt;
    std::string address, name;
    const std::string whole = item;
    bool bracketed = CutDelimited(item, '<', '>', address);
    bool commented = CutDelimited(item, '(', ')', name);
    item = std::string(Trim(item));
    if (bracketed) {
        address = StripAddressComments(address);
    } else if (commented) {
        // "a@b (Name)", or comments inside the address itself.
        address = StripAddressComments(whole);
    } else {
        std::size_t at = item.find('@');
        if (at != std::string::npos) {
            std::size_t from = item.rfind(' ', at);
            from = from == std::string::npos ? 0 : from + 1;
            std::size_t to = item.find(' ', at);
            if (to == std::string::npos) to = item.size();
            address = item.substr(from, to - from);
            item.erase(from, to - from);
        } else {
            address = item;
            item.clear();
        }
        address = StripAddressComments(address);
    }
    if (!commented) name = item;
    address = std::string(Trim(address));
    if (address.empty()) return std::nullopt;
    name = std::string(Trim(name));
    if (name == address) name.clear();
    name = std::string(Unquote(name));
    ParsedAddress a;
    // A source route ("@relay:") is no part of the mailbox: the address structure keeps it apart.
    if (!address.empty() && address[0] == '@' && address.find(':') != std::string::npos) {
        a.route = address.substr(0, address.find(':'));
        address.erase(0, address.find(':') + 1);
    }
    std::size_t at = address.rfind('@');
    a.name = std::move(name);
    a.mailbox = at == std::string::npos ? address : address.substr(0, at);
    a.host = at == std::string::npos ? std::string() : address.substr(at + 1);
    return a;
}

// One address as an address structure.
void WriteOneAddress(const std::string& raw, std::string& list) {
    const auto a = ParseOneAddress(raw);
    if (!a) return;
    list += '(';
    if (a->name.empty()) list += "NIL ";
    else WriteImapQuoted(list, a->name, true);
    if (a->route.empty()) list += "NIL ";
    else WriteImapQuoted(list, a->route, true);
    WriteImapQuoted(list, a->mailbox, true);
    WriteImapQuoted(list, a->host, false);
    list += ')';
}

// Calls each with every address item of an address field and tells group
// starts (its name) and ends apart: kind 0 an address, 1 a group start, 2 a group end.
template <typename Each>
void SplitAddressList(std::string_view value, Each each) {
    // Addresses split at ',' outside quotes, comments and angle brackets.
    std::string cur;
    bool quoted = false, inGroup = false;
    int angle = 0, comment = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (c == '"' && (i == 0 || value[i - 1] != '\\') && comment == 0) quoted = !quoted;
        if (!quoted) {
            if (c == '(') ++comment;
            else if (c == ')' && comment > 0) --comment;
            else if (comment == 0 && c == '<') ++angle;
            else if (comment == 0 && c == '>' && angle > 0) --angle;
        }
        bool top = !quoted && comment == 0 && angle == 0;
        if (top && c == ',') {
            each(0, cur);
            cur.clear();
            continue;
        }
        if (top && c == ':' && !inGroup) {
            each(1, std::string(Trim(Unquote(Trim(cur)))));
            cur.clear();
            inGroup = true;
            continue;
        }
        if (top && c == ';') {
            each(0, cur);
            cur.clear();
            if (inGroup) each(2, std::string());
            inGroup = false;
            continue;
        }
        cur += c;
    }
    each(0, cur);
    if (inGroup) each(2, std::string());   // a group left open
}

}  // namespace

std::string ImapAddressText(std::string_view value) {
    std::string out;
    SplitAddressList(value, [&](int kind, const std::string& item) {
        if (kind != 0) return;
        const auto a = ParseOneAddress(item);
        if (!a) return;
        if (!out.empty()) out += ", ";
        if (!a->name.empty()) out += a->name + " ";
        out += a->mailbox + "@" + a->host;
    });
    return out;
}

void WriteImapAddressList(std::string_view value, std::string& out) {
    // A group "name: members;" becomes its start (NIL NIL "name" NIL), its
    // members and its end (NIL NIL NIL NIL).
    std::string list;
    SplitAddressList(value, [&](int kind, const std::string& item) {
        if (kind == 0) {
            WriteOneAddress(item, list);
        } else if (kind == 1) {
            list += "(NIL NIL ";
            WriteImapQuoted(list, item, true);
            list += "NIL)";
        } else {
            list += "(NIL NIL NIL NIL)";
        }
    });
    if (list.empty()) {
        out += "NIL ";
        return;
    }
    out += '(';
    out += list;
    out += ") ";
}

void WriteEnvelopeOf(const std::string& path, const message& part, std::string& out) {
    WriteEnvelopeFrom(EmailHeader(path, part), out);
}

void WriteEnvelopeFrom(const EmailHeader& h, std::string& out) {
    out += '(';
    WriteQuotedOrNil(out, h.Find("Date"));
    WriteQuotedOrNil(out, h.Find("Subject"));
    WriteAddressField(h, "From", "", out);
    WriteAddressField(h, "Sender", "From", out);
    WriteAddressField(h, "Reply-To", "From", out);
    WriteAddressField(h, "To", "", out);
    WriteAddressField(h, "CC", "", out);
    WriteAddressField(h, "BCC", "", out);
    WriteQuotedOrNil(out, h.Find("In-Reply-To"));
    WriteQuotedOrNil(out, h.Find("Message-ID"), false);
    out += ')';
}

namespace {

// "(name value ...) " of MIME parameters, or "NIL ".
void WriteParams(const std::vector<std::pair<std::string, std::string>>& params, std::string& out) {
    if (params.empty()) {
        out += "NIL ";
        return;
    }
    out += '(';
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (i > 0) out += ' ';
        WriteImapQuoted(out, params[i].first, true);
        WriteImapQuoted(out, params[i].second, false);
    }
    out += ") ";
}

// The extension data BODYSTRUCTURE adds after a part's basic fields (RFC 3501
// 7.4.2): disposition with its parameters, language, location, each NIL when absent.
void WriteDispositionLanguageLocation(const EmailHeader& h, std::string& out) {
    if (auto disposition = h.Find("Content-Disposition"); disposition && !Trim(*disposition).empty()) {
        const MimeValue d = ParseMimeValue(*disposition);
        out += '(';
        WriteImapQuoted(out, d.value, true);
        WriteParams(d.params, out);
        out.back() = ')';
        out += ' ';
    } else {
        out += "NIL ";
    }
    std::vector<std::string_view> languages;
    if (auto language = h.Find("Content-Language")) {
        std::string_view rest = *language;
        while (!rest.empty()) {
            const std::size_t comma = rest.find(',');
            const std::string_view tag = Trim(rest.substr(0, comma));
            if (!tag.empty()) languages.push_back(tag);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
    }
    // A list even of one, as common servers give it (RFC 3501 allows both).
    if (languages.empty()) {
        out += "NIL ";
    } else {
        out += '(';
        for (std::size_t i = 0; i < languages.size(); ++i) WriteImapQuoted(out, languages[i], i + 1 < languages.size());
        out += ") ";
    }
    auto location = h.Find("Content-Location");
    if (location) WriteImapQuoted(out, Trim(*location), false);
    else out += "NIL";
}

}  // namespace

void WriteBodyStructureOf(const std::string& path, const message& part, std::string& out, bool extensions) {
    EmailHeader h(path, part);
    MimeValue contentType = ParseMimeValue(h.Find("Content-Type").value_or(""));
    // No type named: a digest's section is a message, any other part text (RFC 2046 5.1.5, 5.1).
    if (contentType.value.empty()) {
        contentType.value = part.kind == message::kEmbeddedMessage ? "MESSAGE/RFC822" : "TEXT/PLAIN";
        contentType.params.clear();
    }
    const std::size_t slash = contentType.value.find('/');
    std::string type(Trim(std::string_view(contentType.value).substr(0, slash)));
    std::string subtype(slash == std::string::npos ? std::string_view()
                                                   : Trim(std::string_view(contentType.value).substr(slash + 1)));
    out += '(';
    if (part.kind == message::kMultipart) {
        for (const message& child : part.children) WriteBodyStructureOf(path, child, out, extensions);
        out += ' ';
        WriteImapQuoted(out, subtype, extensions);
        if (extensions) {
            WriteParams(contentType.params, out);
            WriteDispositionLanguageLocation(h, out);
        }
        out += ')';
        return;
    }
    // A structure the part tree does not hold (a multipart without a
    // boundary or a delimiter, nesting past the limit) is one piece of text,
    // as its sections give it: RFC 2045 5.2's default for a type that cannot
    // be used, where a multipart or message without parts is no valid answer.
    if (part.kind != message::kEmbeddedMessage &&
        (EqualsNoCase(type, "MULTIPART") || (EqualsNoCase(type, "MESSAGE") && EqualsNoCase(subtype, "RFC822")))) {
        type = "TEXT";
        subtype = "PLAIN";
        contentType.params.clear();   // its parameters belong to the type it named
    }
    if (type.empty()) out += "NIL ";
    else WriteImapQuoted(out, type, true);
    if (subtype.empty()) out += "NIL ";
    else WriteImapQuoted(out, subtype, true);
    WriteParams(contentType.params, out);
    WriteQuotedOrNil(out, h.Find("Content-ID"));
    WriteQuotedOrNil(out, h.Find("Content-Description"));
    if (auto enc = h.Find("Content-Transfer-Encoding")) WriteImapQuoted(out, *enc, true);
    else out += "\"7BIT\" ";
    out += std::to_string(part.bodyBytes);
    if (EqualsNoCase(type, "TEXT")) {
        out += ' ';
        out += std::to_string(part.bodyLines);
    } else if (part.kind == message::kEmbeddedMessage && !part.children.empty()) {
        const message& inner = part.children.front();
        out += ' ';
        WriteEnvelopeOf(path, inner, out);
        out += ' ';
        WriteBodyStructureOf(path, inner, out, extensions);
        out += ' ';
        out += std::to_string(inner.headerLines + inner.bodyLines);
    }
    if (extensions) {
        out += ' ';
        WriteQuotedOrNil(out, h.Find("Content-MD5"));
        WriteDispositionLanguageLocation(h, out);
    }
    out += ')';
}

namespace {

// Appends to out the header lines of block (a header block) whose field
// names are in names (fields) or not in names (!fields), continuation lines
// with their field, then the empty line.
void FilterHeader(std::string_view block, const std::vector<std::string>& names, bool fields, std::string& out) {
    bool selected = false;
    while (!block.empty()) {
        const void* lf = std::memchr(block.data(), '\n', block.size());
        std::size_t length = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - block.data()) + 1 : block.size();
        std::string_view line = block.substr(0, length);
        block.remove_prefix(length);
        std::string_view bare = line;
        while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
        if (bare.empty()) break;
        if (line[0] != ' ' && line[0] != '\t') {
            std::size_t colon = bare.find(':');
            std::string_view field = Trim(bare.substr(0, colon));
            bool named = colon != std::string_view::npos &&
                         std::any_of(names.begin(), names.end(), [&](const std::string& n) { return EqualsNoCase(n, field); });
            selected = fields ? named : !named;
        }
        if (selected) out += line;
    }
    out += "\r\n";
}

std::string FilterHeader(std::string_view block, const std::vector<std::string>& names, bool fields) {
    std::string out;
    FilterHeader(block, names, fields, out);
    return out;
}

// The field names of "HEADER.FIELDS (a b)": words between the parentheses, quotes removed.
std::vector<std::string> FieldNames(std::string_view spec) {
    std::vector<std::string> names;
    std::size_t open = spec.find('(');
    std::string word;
    for (char c : spec.substr(open == std::string_view::npos ? spec.size() : open + 1)) {
        if (c == '(' || c == ')' || c == ' ' || c == '"') {
            if (!word.empty()) names.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) names.push_back(word);
    return names;
}

// FieldNames of the section text asked last: a FETCH asks the same for every message.
const std::vector<std::string>& FieldNamesOf(std::string_view spec) {
    static std::string lastSpec;
    static std::vector<std::string> lastNames;
    if (spec != lastSpec) {
        lastNames = FieldNames(spec);
        lastSpec = spec;
    }
    return lastNames;
}

// "{n}\r\n" and text.
void AppendLiteral(std::string_view text, std::string& out) {
    out += '{';
    out += std::to_string(text.size());
    out += "}\r\n";
    out += text;
}

std::size_t BlockEnd(std::string_view data) {
    if (data.substr(0, 2) == "\r\n") return 2;
    if (data.substr(0, 1) == "\n") return 1;
    std::size_t crlf = data.find("\r\n\r\n");
    std::size_t lf = data.find("\n\n");
    if (crlf == std::string_view::npos && lf == std::string_view::npos) return data.size();
    if (lf == std::string_view::npos || (crlf != std::string_view::npos && crlf + 2 <= lf)) return crlf + 4;
    return lf + 2;
}

}  // namespace

void ImapMessage::WriteBodySection(std::string_view section, std::uint32_t origin, std::uint32_t count,
                                   std::string& out, const ImapStoreOwner* owner) {
    std::size_t n = 0;
    while (n < section.size() && (std::isdigit(static_cast<unsigned char>(section[n])) || section[n] == '.')) ++n;
    std::string_view number = section.substr(0, n);
    std::string_view spec = section.substr(n);
    if (!number.empty() && number.back() == '.') number.remove_suffix(1);
    enum class Kind { kBytes, kFields, kFieldsNot } kind = Kind::kBytes;
    if (StartsNoCase(spec, "HEADER.FIELDS.NOT")) kind = Kind::kFieldsNot;
    else if (StartsNoCase(spec, "HEADER.FIELDS")) kind = Kind::kFields;
    const bool header = kind != Kind::kBytes || EqualsNoCase(spec, "HEADER");
    std::optional<std::string> text;
    if (number.empty() && spec.empty() && origin == 0 && count == kImapWholeCount) {
        // The whole message, the most asked for: read straight into the answer.
        if (!AppendContentLiteral(out)) out += "NIL";
        return;
    }
    if (number.empty()) {
        // The top level: the whole file, its header (kept in the folder
        // index) or its text; no part tree is needed.
        const ImapIndexEntry* kept = header ? IndexEntry() : nullptr;
        if (kept && kept->headerKept && kind != Kind::kBytes) {
            // Filtered straight from the folder index into the answer.
            if (origin == 0 && count == kImapWholeCount) {
                static std::string filtered;
                filtered.clear();
                FilterHeader(kept->header, FieldNamesOf(spec), kind == Kind::kFields, filtered);
                AppendLiteral(filtered, out);
                return;
            }
            text = FilterHeader(kept->header, FieldNamesOf(spec), kind == Kind::kFields);
            kind = Kind::kBytes;
        } else if (header) {
            text = HeaderBlock();
        } else if (spec.empty() || EqualsNoCase(spec, "TEXT")) {
            text = Content();
            if (text && !spec.empty()) text->erase(0, BlockEnd(*text));
        }
    } else {
        const message* top = GetParts();
        const message* part = top ? top->FindPart(number) : nullptr;
        if (part) {
            const message* inner = part->kind == message::kEmbeddedMessage && !part->children.empty()
                                       ? &part->children.front() : part;
            std::uint64_t start = 0, end = 0;
            if (spec.empty()) {
                start = part->bodyStart;
                end = static_cast<std::uint64_t>(part->bodyStart) + part->bodyBytes;
            } else if (EqualsNoCase(spec, "TEXT")) {
                start = inner->bodyStart;
                end = static_cast<std::uint64_t>(inner->bodyStart) + inner->bodyBytes;
            } else if (EqualsNoCase(spec, "MIME")) {
                // The part's own MIME header, not that of a message it holds.
                start = part->start;
                end = static_cast<std::uint64_t>(part->start) + part->headerBytes;
            } else if (header) {
                start = inner->start;
                end = static_cast<std::uint64_t>(inner->start) + inner->headerBytes;
            }
            if (end > start || spec.empty()) {
                MessageFile file(Path(), static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end));
                if (!file.Failed()) {
                    text.emplace();
                    char buf[kImapCopyPiece];
                    std::size_t got;
                    while ((got = file.Read(buf, sizeof buf)) > 0) {
                        text->append(buf, got);
                        if (got == sizeof buf && owner && owner->Ending()) break;
                    }
                }
            }
        }
    }
    if (!text) {
        out += "NIL";
        return;
    }
    if (kind != Kind::kBytes) *text = FilterHeader(*text, FieldNamesOf(spec), kind == Kind::kFields);
    // A partial range applies to the section's text as answered.
    std::string_view body = *text;
    body = body.substr(std::min<std::size_t>(origin, body.size()));
    body = body.substr(0, std::min<std::size_t>(count, body.size()));
    AppendLiteral(body, out);
}

}  // namespace qn
