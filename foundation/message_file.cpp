/*
 * Reads stored mail files, plain or enciphered, and turns them into header fields and a tree of
 * MIME parts. StoredMessage owns the descriptor and gives raw or deciphered bytes; MessageFile
 * adds a buffer, a byte range and line reading, with offsets that count in the clear text.
 * message::ParseAt runs over such a range, feeds the header lines to EmailHeader, and calls itself
 * for nested parts, each through a MessageFile of its own on the same path. The offsets it records
 * are absolute, so a part can be reopened later by its range alone. FindPart then resolves dotted
 * section numbers on the finished tree without touching the file.
 */
#include "foundation/message_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/codecs.h"
#include "foundation/helpers.h"
#include "platform/files.h"

namespace qn {

// ---- StoredMessage --------------------------------------------------------

std::optional<StoredMessage> StoredMessage::Open(const std::string& path) {
    StoredMessage file;
    file.fd_ = plat::OpenNoFollow(path, O_RDONLY);
    if (file.fd_ < 0) return std::nullopt;
    struct stat st {};
    // The size is a snapshot taken at opening. AppendStored uses it only as a first guess and
    // reads on to the real end.
    if (::fstat(file.fd_, &st) == 0 && st.st_size > 0) file.fileSize_ = static_cast<std::uint64_t>(st.st_size);
    char mark[kEncryptedMarkSize];
    // All the mark's bytes must be there, start with the mark text and end in a line feed. A
    // shorter file fails the first test, so the unfilled rest of mark is not looked at.
    file.enciphered_ = file.ReadAt(0, mark, sizeof mark) == sizeof mark &&
                       std::string_view(mark, kEncryptedMessageMark.size()) == kEncryptedMessageMark &&
                       mark[kEncryptedMarkSize - 1] == '\n';
    return file;
}

// The source is left with -1, so its destructor closes nothing. Otherwise the same descriptor
// number would be closed twice, the second time perhaps under another file that had been given it.
StoredMessage::StoredMessage(StoredMessage&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), fileSize_(other.fileSize_), enciphered_(other.enciphered_) {}

StoredMessage& StoredMessage::operator=(StoredMessage&& other) noexcept {
    // Without this test a self-move would close the descriptor it is meant to keep.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        fileSize_ = other.fileSize_;
        enciphered_ = other.enciphered_;
    }
    return *this;
}

StoredMessage::~StoredMessage() {
    if (fd_ >= 0) ::close(fd_);
}

// Goes on after short reads until n bytes are in, the file ends or a read fails. A short count
// stands for both end and error; callers that must tell them apart need AppendStored or Content.
// pread takes its own offset, so reads do not disturb each other's position.
std::size_t StoredMessage::ReadAt(std::uint64_t offset, char* out, std::size_t n) const {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd_, out + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

bool StoredMessage::AppendStored(std::string& out) const {
    const std::size_t before = out.size();
    // Read straight into out: the size on disk and one byte more, which
    // tells whether the file grew; then on in blocks until its end.
    std::size_t want = static_cast<std::size_t>(fileSize_) + 1;
    std::uint64_t at = 0;
    for (;;) {
        const std::size_t base = out.size();
        out.resize(base + want);
        std::size_t got = 0;
        while (got < want) {
            const ssize_t r = ::pread(fd_, out.data() + base + got, want - got, static_cast<off_t>(at + got));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                // A failed read takes back everything this call added; what the caller had in out
                // before stays.
                out.resize(before);
                return false;
            }
            if (r == 0) break;
            got += static_cast<std::size_t>(r);
        }
        // Cuts off the room that was not filled, so no zero bytes from resize stay behind the
        // data.
        out.resize(base + got);
        // A file of 1000 bytes is asked for 1001: the first read gives 1000, the next 0, and one
        // pass is enough. Had it grown to 1500, the 1001 would come in full and the next block
        // would start at offset 1001.
        if (got < want) return true;
        at += got;
        want = kEncryptedReadBlock;
    }
}

// A plain file comes back whole, whatever atLeast says. An enciphered one is read until at least
// atLeast clear bytes are there or the file ends, so the result may be longer or shorter than
// asked. Only a read error gives nullopt.
std::optional<std::string> StoredMessage::Content(std::size_t atLeast) const {
    std::string clear;
    if (!enciphered_) {
        if (!AppendStored(clear)) return std::nullopt;
        return clear;
    }
    // The cipher runs from key position 0: deciphered from the start, in
    // blocks, as far as asked.
    const std::string key = ScrambleKey();
    // Both live outside the loop because the text is one stream: a cipher made anew for each block
    // would start again at key position 0.
    Decoder decoder;
    Cipher cipher;
    std::string chunk(kEncryptedReadBlock, '\0');
    std::uint64_t at = kEncryptedMarkSize;
    while (clear.size() < atLeast) {
        ssize_t got;
        do {
            got = ::pread(fd_, chunk.data(), chunk.size(), static_cast<off_t>(at));
        } while (got < 0 && errno == EINTR);
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        at += static_cast<std::uint64_t>(got);
        const std::size_t before = clear.size();
        decoder.DecodeKeepingZeros(std::string_view(chunk.data(), static_cast<std::size_t>(got)), clear);
        // Only the bytes this block added are deciphered; a second pass over the earlier ones
        // would spoil them.
        cipher.Decrypt(key, clear.data() + before, clear.size() - before);
    }
    return clear;
}

// ---- MessageFile ----------------------------------------------------------

MessageFile::MessageFile(const std::string& path, std::uint32_t start, std::uint32_t end) {
    Open(path, start, end);
}

MessageFile::~MessageFile() { Close(); }

void MessageFile::Close() {
    // Without file_, Fill refuses and Remaining gives 0, so reading after Close yields nothing.
    file_.reset();
    buffer_.clear();
    buffer_.shrink_to_fit();
    cursor_ = end_ = 0;
    remaining_ = 0;
}

void MessageFile::Open(const std::string& path, std::uint32_t start, std::uint32_t end) {
    file_ = StoredMessage::Open(path);
    if (!file_) return;
    failed_ = false;
    fileSize_ = file_->FileSize();
    if (!file_->Enciphered()) {
        buffer_.resize(kMessageFileBufferSize);
        // The range excludes end. An end at or before start makes it empty instead of wrapping to
        // a huge unsigned count.
        remaining_ = end > start ? end - start : 0;
        filePos_ = start;
        return;
    }
    // Deciphered into memory as far as the range needs; offsets then count
    // in the clear text.
    enciphered_ = true;
    std::optional<std::string> clear = file_->Content(end);
    if (!clear) {
        failed_ = true;
        file_.reset();
        return;
    }
    buffer_.assign(clear->begin(), clear->end());
    // Both ends are held inside the text: with 500 clear bytes, a range of 600 to 700 becomes 500
    // to 500, which is empty.
    cursor_ = std::min<std::size_t>(start, clear->size());
    end_ = std::max(cursor_, std::min<std::size_t>(end, clear->size()));
    remaining_ = 0;
}

// Overwrites the buffer from its front, so it may be called only when nothing buffered is left;
// Read and ReadLine test that first.
bool MessageFile::Fill() {
    if (!file_ || enciphered_ || remaining_ == 0) return false;
    std::size_t want = std::min<std::size_t>(kMessageFileBufferSize, remaining_);
    std::size_t got = file_->ReadAt(filePos_, buffer_.data(), want);
    filePos_ += got;
    // A short read means there is no more to get, so the rest of the range is given up and later
    // calls stop at once.
    remaining_ = got < want ? 0 : static_cast<std::uint32_t>(remaining_ - got);
    cursor_ = 0;
    end_ = got;
    return got > 0;
}

// The range may reach past the file's end, so the unread part is bounded by the size at opening: a
// range of 0 to 5000 on a 1200-byte file gives 1200 before the first read. An enciphered range is
// already in the buffer as a whole.
std::uint32_t MessageFile::Remaining() const {
    if (!file_) return 0;
    std::uint64_t inFile = fileSize_ > filePos_ ? fileSize_ - filePos_ : 0;
    std::uint64_t unread = enciphered_ ? 0 : std::min<std::uint64_t>(remaining_, inFile);
    return static_cast<std::uint32_t>(Buffered() + unread);
}

std::size_t MessageFile::Read(char* out, std::size_t n) {
    std::size_t copied = 0;
    while (copied < n) {
        if (Buffered() == 0 && !Fill()) break;
        std::size_t take = std::min(n - copied, Buffered());
        std::memcpy(out + copied, buffer_.data() + cursor_, take);
        cursor_ += take;
        copied += take;
    }
    total_ = copied;
    return copied;
}

// n counts one place more than the characters returned. With n = 6, "abcdefgh" and its line feed
// come as "abcde" and then "fgh" with the line feed, so a piece without one is either part of a
// long line or the end of the range.
bool MessageFile::ReadLine(std::string& out, std::size_t n) {
    out.clear();
    total_ = 0;
    if (n < 2) return false;
    std::size_t room = n - 1;
    while (room > 0) {
        if (Buffered() == 0 && !Fill()) break;
        std::size_t look = std::min(room, Buffered());
        const char* from = buffer_.data() + cursor_;
        const void* lf = std::memchr(from, '\n', look);
        std::size_t take = lf != nullptr ? static_cast<const char*>(lf) - from + 1 : look;
        out.append(from, take);
        cursor_ += take;
        room -= take;
        if (lf != nullptr) break;
    }
    total_ = out.size();
    return !out.empty();
}

// An empty line gives true with an empty out, which sets it apart from the end of the range.
// Total() still counts the line end removed here, and ParseAt builds its offsets on that.
bool MessageFile::GetLine(std::string& out, std::size_t n) {
    if (!ReadLine(out, n)) return false;
    if (!out.empty() && out.back() == '\n') {
        out.pop_back();
        if (!out.empty() && out.back() == '\r') out.pop_back();
    }
    return true;
}

// ---- EmailHeader ------------------------------------------------------------

EmailHeader::EmailHeader(const std::string& path, const message& part) {
    // The range runs to the end of the body, but the loop stops at the empty line that closes the
    // header.
    MessageFile file(path, part.start, part.bodyStart + part.bodyBytes);
    std::string line;
    while (file.GetLine(line, kPartLineLimit + 1)) {
        if (line.empty()) break;
        AddLine(line);
    }
}

// Unfolds as it collects: "Subject: a" followed by a line of a tab and "b" is kept as "Subject: a
// b". A continuation with no field before it is dropped.
void EmailHeader::AddLine(std::string_view line) {
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        if (lines_.empty()) return;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        lines_.back() += ' ';
        lines_.back() += line;
        return;
    }
    lines_.emplace_back(line);
}

// The first field of that name wins. The view points into lines_, so it must not be used after
// another AddLine or once the header is gone.
std::optional<std::string_view> EmailHeader::Find(std::string_view name) const {
    for (const std::string& line : lines_) {
        // The colon must follow the name directly, so "To" does not match "Topic: x". The size
        // test comes first and keeps the index inside the line.
        if (line.size() <= name.size() || line[name.size()] != ':') continue;
        if (!EqualsNoCase(std::string_view(line).substr(0, name.size()), name)) continue;
        std::string_view value = std::string_view(line).substr(name.size() + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        return value;
    }
    return std::nullopt;
}

// A missing field and an empty one look the same here; Find tells them apart.
std::string_view EmailHeader::Get(std::string_view name) const { return Find(name).value_or(std::string_view()); }

// ---- boundary parameter -------------------------------------------------------

MimeValue ParseMimeValue(std::string_view field) {
    // One pass, character by character: text/plain; charset="a;b" (x) gives the value text/plain
    // and the parameter charset with a;b. The quoted ';' does not split, and the comment and the
    // blanks around it are left out.
    MimeValue out;
    // One piece between two ';' outside quotes: its name and its value.
    std::string name, value;
    bool first = true, equals = false, quotedValue = false, quoted = false;
    int comment = 0;
    auto finish = [&]() {
        // The first piece is the value itself; later pieces count only with an '=' and a name that
        // is not blank. A quoted value keeps its inner blanks, a bare one is trimmed.
        if (first) out.value = TrimBlanks(name);
        else if (equals && !TrimBlanks(name).empty())
            out.params.emplace_back(TrimBlanks(name), quotedValue ? value : TrimBlanks(value));
        name.clear();
        value.clear();
        first = equals = quotedValue = false;
    };
    for (std::size_t i = 0; i < field.size(); ++i) {
        const char c = field[i];
        std::string& into = equals ? value : name;
        if (quoted) {
            if (c == '"') quoted = false;
            else if (c == '\\' && i + 1 < field.size()) into += field[++i];
            else into += c;
        } else if (comment > 0) {
            // Comments nest, so a depth is counted; a backslash skips the next character, which
            // keeps an escaped parenthesis from changing it.
            if (c == '(') ++comment;
            else if (c == ')') --comment;
            else if (c == '\\') ++i;
        } else if (c == '(') {
            ++comment;
        } else if (c == '"') {
            quoted = true;
            // The quoted string is the value; blanks before it are no part of it.
            if (equals && !quotedValue && TrimBlanks(value).empty()) value.clear();
            quotedValue = quotedValue || equals;
        } else if (c == ';') {
            finish();
        } else if (c == '=' && !first && !equals) {
            // Only the first '=' of a parameter splits it: a=b=c gives the name a and the value
            // b=c.
            equals = true;
        } else if (!(quotedValue && static_cast<unsigned char>(c) <= ' ')) {
            into += c;
        }
    }
    // The last piece has no ';' after it to end it.
    finish();
    return out;
}

std::string GetBoundaryParam(std::string_view contentType) {
    std::size_t at = FindTextNoCase(contentType, "boundary=");
    if (at == npos) return {};
    std::string_view rest = contentType.substr(at + 9);
    std::string out;
    if (!rest.empty() && rest.front() == '"') {
        // Runs to the closing quote, or to the end of the text when there is none; a backslash
        // takes the next character literally.
        for (std::size_t i = 1; i < rest.size() && rest[i] != '"'; ++i) {
            if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
            out += rest[i];
        }
        return out;
    }
    static constexpr std::string_view kStops = "\t\r\n ()<>@,;:\\\"/[]?=";
    std::size_t stop = rest.find_first_of(kStops);
    return std::string(rest.substr(0, stop));
}

// ---- message ------------------------------------------------------------------

bool message::Parse(const std::string& path, std::uint32_t from, std::uint32_t to) {
    // One budget is passed by reference through the whole recursion, so it bounds the parts of the
    // entire tree, not those of one level.
    std::uint32_t budget = kMaxParts;
    return ParseAt(path, from, to, 0, budget, false);
}

namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// The media type of a Content-Type value is type/subtype: "multipart/digest"
// but not "multipart/digests".
bool IsMediaType(std::string_view contentType, std::string_view type) {
    if (!StartsWithNoCase(contentType, type)) return false;
    if (contentType.size() == type.size()) return true;
    const char next = contentType[type.size()];
    return next == ';' || next == ' ' || next == '\t' || next == '(';
}

}  // namespace

// Reads the range once, header then body, counting bytes and lines and cutting the body at its
// delimiters. Each child reads its own range again, and the depth and budget limits keep that
// repeated reading bounded.
bool message::ParseAt(const std::string& path, std::uint32_t from, std::uint32_t to, int depth,
                      std::uint32_t& budget, bool inDigest) {
    MessageFile file(path, from, to);
    if (file.Failed()) return false;
    start = from;
    headerBytes = headerLines = bodyBytes = bodyLines = 0;
    children.clear();
    kind = kSimple;

    EmailHeader header;
    std::string line;
    while (file.GetLine(line, kPartLineLimit + 1)) {
        ++headerLines;
        // Counts the line end too. For "A: b", an empty line and "hi", with CR LF ends and from =
        // 0, the header is 6 + 2 = 8 bytes in 2 lines, and bodyStart is 8.
        headerBytes += static_cast<std::uint32_t>(file.Total());
        if (line.empty()) break;
        header.AddLine(line);
    }
    bodyStart = start + headerBytes;

    std::string boundary;
    std::string_view contentType = header.Get("Content-Type");
    bool digest = false;
    // Past the bounds a part is read as a simple one: a hostile message
    // cannot make one command build a huge tree.
    if (depth < kMaxPartDepth && budget > 0) {
        if (StartsWithNoCase(contentType, "multipart/")) {
            kind = kMultipart;
            digest = IsMediaType(contentType, "multipart/digest");
            boundary = "--" + GetBoundaryParam(contentType);
            // Only the two dashes means no boundary was given. Kept, they would make any line
            // starting with "--" a delimiter.
            if (boundary.size() == 2) boundary.clear();
        } else if (IsMediaType(contentType, "message/rfc822") || (inDigest && contentType.empty())) {
            // A digest's parts are messages unless they say otherwise (RFC 2046 5.1.5).
            kind = kEmbeddedMessage;
        }
    }

    std::uint32_t sectionStart = 0;  // 0: no section open (a section never starts at 0)
    bool atLineStart = true;
    std::uint32_t lineBreak = 0;     // CR LF or LF ending the line before
    while (file.ReadLine(line, kPartLineLimit + 1)) {
        // Taken before this line's bytes are added, so it is the offset at which the line begins.
        const std::uint32_t lineStart = bodyStart + bodyBytes;
        // Line ends are counted: a last line without one (before a
        // delimiter, whose line break is not the part's) and the pieces of
        // a line longer than a read are no lines of their own.
        if (line.back() == '\n') ++bodyLines;
        bodyBytes += static_cast<std::uint32_t>(file.Total());
        // A later piece of an overlong line is not at a line start, so boundary text in the middle
        // of a line does not split the body.
        const bool delimiter = atLineStart && !boundary.empty() &&
                               std::string_view(line).substr(0, boundary.size()) == boundary;
        // Saved before lineBreak takes this line's own ending: the child's end is worked out from
        // the break in front of the delimiter.
        const std::uint32_t before = lineBreak;
        atLineStart = line.back() == '\n';
        lineBreak = !atLineStart ? 0 : line.size() > 1 && line[line.size() - 2] == '\r' ? 2 : 1;
        if (!delimiter) continue;
        // Text before the first delimiter has no open section and becomes no child. For two
        // delimiters in a row, say a section start and a next delimiter both at 120 with a break
        // of 2, 118 would lie before the start, so the end stays at 120 and the child is empty.
        if (sectionStart > 0 && budget > 0) {
            --budget;
            // The line break before a boundary belongs to the delimiter (RFC 2046 5.1.1).
            const std::uint32_t end = lineStart - before >= sectionStart ? lineStart - before : sectionStart;
            message child;
            child.ParseAt(path, sectionStart, end, depth + 1, budget, digest);
            children.push_back(std::move(child));
        }
        const bool closing = std::string_view(line).substr(boundary.size(), 2) == "--";
        // A section begins right after its delimiter line. The closing delimiter sets 0, so text
        // after it is counted in the body but joins no part.
        sectionStart = closing ? 0 : lineStart + static_cast<std::uint32_t>(file.Total());
    }

    // The whole body is one message with a header of its own, so it becomes the single child. With
    // the budget used up the part stays an embedded message without children, which FindPart
    // allows for.
    if (kind == kEmbeddedMessage && budget > 0) {
        --budget;
        message child;
        child.ParseAt(path, bodyStart, bodyStart + bodyBytes, depth + 1, budget, false);
        children.push_back(std::move(child));
    }
    // No delimiter found (or no boundary given): the body is one piece of
    // text, and section numbers and BODYSTRUCTURE take it as such.
    if (kind == kMultipart && children.empty()) kind = kSimple;
    return true;
}

// Follows the leading numbers and leaves text after them, such as HEADER, to the caller. In a
// multipart whose part 2 is an embedded multipart message, "2.1" takes the second child, steps
// into the message inside it and gives that message's first part. An empty section gives this
// message, a number that names no part gives null.
const message* message::FindPart(std::string_view section) const {
    const message* part = this;      // the part named so far
    const message* numbers = this;   // the message whose parts the next number counts; null: none
    while (true) {
        std::size_t digits = 0;
        unsigned long a = 0;
        while (digits < section.size() && section[digits] >= '0' && section[digits] <= '9') {
            // The cap keeps a long run of digits from overflowing and wrapping round to a small,
            // valid number.
            a = std::min<unsigned long>(a * 10 + (section[digits] - '0'), 1000000UL);
            ++digits;
        }
        if (a == 0) return part;
        if (numbers == nullptr) return nullptr;
        if (numbers->kind == kMultipart) {
            // a is at least 1 here, so a - 1 cannot wrap below zero.
            if (numbers->children.size() < a) return nullptr;
            part = &numbers->children[a - 1];
        } else {
            // A message that is no multipart has its body as part 1: the
            // part is the message itself, whose body the section is.
            if (a != 1) return nullptr;
            part = numbers;
        }
        // Decides what the next number counts in: a multipart's own parts, or the message inside
        // an embedded one. A simple part has nothing below it, so "1.1" on a plain text message
        // gives null.
        if (part->kind == kMultipart) numbers = part;
        else if (part->kind == kEmbeddedMessage && !part->children.empty()) numbers = &part->children.front();
        else numbers = nullptr;
        std::size_t dot = section.find('.');
        if (dot == std::string_view::npos) return part;
        section.remove_prefix(dot + 1);
    }
}

}  // namespace qn
