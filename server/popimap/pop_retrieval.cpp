/*
 * Turns a stored message into the byte stream that a POP3 client expects, piece by piece. Open
 * works out how many bytes are to be sent, from the file or, for an encrypted message, from its
 * decrypted text in memory. Next then reads through ReadSource and passes the bytes to Emit, which
 * doubles dots at line starts, until the count in remaining_ reaches zero and the terminator is
 * added. The state between calls lives in the object, so piece boundaries may fall anywhere, even
 * inside a line end.
 */
#include "server/popimap/pop_retrieval.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "foundation/codecs.h"

namespace qn {
namespace {

// A stored end mark may close the file: "CR LF ." (the dot goes) or
// "LF . CR" (both go). Held back until the end of the file is known.
constexpr std::size_t kEndMarkHold = 3;

bool StartsWithMark(std::string_view head) {
    if (head.size() < kEncryptedMarkCompare) return false;
    for (std::size_t i = 0; i < kEncryptedMarkCompare; ++i)
        if (std::tolower(static_cast<unsigned char>(head[i])) !=
            std::tolower(static_cast<unsigned char>(kEncryptedMessageMark[i])))
            return false;
    return true;
}

}  // namespace

// Counts the bytes of the header, the blank line and the given number of body lines. For "A: b", a
// blank line, "one" and "two", each ended by CR LF, one line gives 6 + 2 + 5 = 13. Without a blank
// line the whole text counts. The stream may be left at its end, so the caller must reset it.
std::size_t TopLength(std::istream& in, long lines) {
    std::size_t length = 0;
    bool inBody = false;
    long sent = 0;
    std::string line;
    while (!(inBody && sent >= lines) && std::getline(in, line)) {
        // getline drops the LF, so it is added back, except for a last line that had none.
        length += line.size() + (in.eof() ? 0 : 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (inBody) ++sent;
        else if (line.empty()) inBody = true;
    }
    return length;
}

// A negative topLines asks for the whole message, 0 for the header and blank line only. Null means
// that the file could not be opened.
std::unique_ptr<PopRetrieval> PopRetrieval::Open(const std::string& path, long topLines) {
    std::unique_ptr<PopRetrieval> r(new PopRetrieval());
    r->file_.open(path, std::ios::binary);
    if (!r->file_) return nullptr;
    std::string head(kRetrFirstRead, '\0');
    r->file_.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(r->file_.gcount()));
    std::size_t total = 0;
    if (StartsWithMark(head)) {
        std::ostringstream rest;
        rest << r->file_.rdbuf();
        std::string whole = head + rest.str();
        std::size_t eol = whole.find('\n');
        std::string body = eol == std::string::npos ? std::string() : whole.substr(eol + 1);
        // The stored first line is replaced by the standard mark, since the test above ignores
        // case. Failed decryption gives an empty message, not a null result.
        r->memory_ = DecryptMessage(std::string(kEncryptedMessageMark) + "\n" + body).value_or(std::string());
        r->file_.close();
        total = r->memory_->size();
        if (topLines >= 0) {
            std::istringstream in(*r->memory_);
            total = TopLength(in, topLines);
        }
    } else {
        // A file shorter than the first read has set the fail state, which would make the seek
        // fail.
        r->file_.clear();
        r->file_.seekg(0, std::ios::end);
        total = static_cast<std::size_t>(std::max<std::streamoff>(0, r->file_.tellg()));
        r->file_.seekg(0);
        if (topLines >= 0) {
            total = TopLength(r->file_, topLines);
            r->file_.clear();
            r->file_.seekg(0);
        }
    }
    r->remaining_ = total;
    return r;
}

std::string PopRetrieval::ReadSource(std::size_t n) {
    n = std::min(n, remaining_);
    std::string chunk;
    if (memory_) {
        chunk = memory_->substr(memoryPos_, n);
        memoryPos_ += chunk.size();
    } else if (n > 0) {
        chunk.resize(n);
        file_.read(chunk.data(), static_cast<std::streamsize>(n));
        chunk.resize(static_cast<std::size_t>(file_.gcount()));
    }
    // A file that shrank under us ends here.
    remaining_ = chunk.size() < n ? 0 : remaining_ - chunk.size();
    return chunk;
}

void PopRetrieval::Emit(std::string_view bytes, std::string& out) {
    for (char c : bytes) {
        // The client removes one leading dot of every line.
        if (atLineStart_ && c == '.') out += '.';
        out += c;
        atLineStart_ = c == '\n';
        last_[0] = last_[1];
        last_[1] = c;
    }
}

// Appends to out and returns true for the last piece too; false comes only on the call after it. A
// true result may add nothing when all that was read is still held back.
bool PopRetrieval::Next(std::string& out) {
    if (finished_) return false;
    held_ += ReadSource(first_ ? kRetrFirstRead : kRetrChunk);
    first_ = false;
    if (remaining_ > 0) {
        if (held_.size() > kEndMarkHold) {
            Emit(std::string_view(held_).substr(0, held_.size() - kEndMarkHold), out);
            held_.erase(0, held_.size() - kEndMarkHold);
        }
        return true;
    }
    auto endsWith = [this](std::string_view s) {
        return held_.size() >= s.size() && held_.compare(held_.size() - s.size(), s.size(), s) == 0;
    };
    // "hi CR LF ." loses its dot here; otherwise it would go out as a doubled dot on a line of its
    // own.
    if (endsWith("\r\n.")) held_.pop_back();
    else if (endsWith("\n.\r")) held_.resize(held_.size() - 2);
    Emit(held_, out);
    held_.clear();
    bool endsInCrLf = last_[0] == '\r' && last_[1] == '\n';
    // Nothing was ever sent: the terminator needs no line end before it.
    bool empty = atLineStart_ && last_[1] == 0;
    // A message that ends in CR LF is followed by the terminator alone.
    out += endsInCrLf || empty ? ".\r\n" : "\r\n.\r\n";
    finished_ = true;
    return true;
}

}  // namespace qn
