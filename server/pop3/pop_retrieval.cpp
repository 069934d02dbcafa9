#include "server/pop3/pop_retrieval.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace qn {
namespace {

// A stored end mark may close the file: "CR LF ." (the dot goes) or
// "LF . CR" (both go). Held back until the end of the file is known.
constexpr std::size_t kEndMarkHold = 3;

}  // namespace

std::size_t TopLength(std::istream& in, long lines) {
    std::size_t length = 0;
    bool inBody = false;
    long sent = 0;
    std::string line;
    while (!(inBody && sent >= lines) && std::getline(in, line)) {
        length += line.size() + (in.eof() ? 0 : 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (inBody) ++sent;
        else if (line.empty()) inBody = true;
    }
    return length;
}

std::unique_ptr<PopRetrieval> PopRetrieval::Open(const std::string& path, long topLines) {
    std::optional<StoredMessage> file = StoredMessage::Open(path);
    if (!file) return nullptr;
    std::unique_ptr<PopRetrieval> r(new PopRetrieval());
    if (file->Enciphered() || topLines >= 0) {
        // Deciphered, or cut by TOP: the text is prepared in memory.
        r->memory_ = file->Content().value_or(std::string());
        r->remaining_ = r->memory_->size();
        if (topLines >= 0) {
            std::istringstream in(*r->memory_);
            r->remaining_ = TopLength(in, topLines);
        }
    } else {
        r->remaining_ = static_cast<std::size_t>(file->FileSize());
        r->file_ = std::move(file);
    }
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
        chunk.resize(file_->ReadAt(filePos_, chunk.data(), n));
        filePos_ += chunk.size();
    }
    // A file that shrank under us ends here.
    remaining_ = chunk.size() < n ? 0 : remaining_ - chunk.size();
    return chunk;
}

void PopRetrieval::Emit(std::string_view bytes, std::string& out) {
    if (bytes.empty()) return;
    // Whole runs are copied; only a dot at a line start gets its extra dot
    // (the client removes one leading dot of every line).
    std::size_t pos = 0;
    if (atLineStart_ && bytes[0] == '.') out += '.';
    while (pos < bytes.size()) {
        const void* lf = std::memchr(bytes.data() + pos, '\n', bytes.size() - pos);
        std::size_t end = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - bytes.data()) + 1 : bytes.size();
        out.append(bytes.data() + pos, end - pos);
        pos = end;
        if (lf && pos < bytes.size() && bytes[pos] == '.') out += '.';
    }
    atLineStart_ = bytes.back() == '\n';
    if (bytes.size() >= 2) {
        last_[0] = bytes[bytes.size() - 2];
    } else {
        last_[0] = last_[1];
    }
    last_[1] = bytes.back();
}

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
    if (endsWith("\r\n.")) held_.pop_back();
    else if (endsWith("\n.\r")) held_.resize(held_.size() - 2);
    Emit(held_, out);
    held_.clear();
    bool endsInCrLf = last_[0] == '\r' && last_[1] == '\n';
    bool empty = atLineStart_ && last_[1] == 0;
    // A message that ends in CR LF is followed by the terminator alone.
    out += endsInCrLf || empty ? ".\r\n" : "\r\n.\r\n";
    finished_ = true;
    return true;
}

}  // namespace qn
