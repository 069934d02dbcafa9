#include "server/pop3/pop_retrieval.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "foundation/codecs.h"
#include "platform/files.h"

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

PopRetrieval::~PopRetrieval() {
    if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<PopRetrieval> PopRetrieval::Open(const std::string& path, long topLines) {
    std::unique_ptr<PopRetrieval> r(new PopRetrieval());
    // Mail folders are written by others too: a link is never followed.
    r->fd_ = plat::OpenNoFollow(path, O_RDONLY);
    if (r->fd_ < 0) return nullptr;
    struct stat st {};
    ::fstat(r->fd_, &st);
    std::string head(kRetrFirstRead, '\0');
    ssize_t got = ::pread(r->fd_, head.data(), head.size(), 0);
    head.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    std::size_t total = static_cast<std::size_t>(std::max<off_t>(0, st.st_size));
    if (StartsWithMark(head) || topLines >= 0) {
        // Deciphered, or cut by TOP: the text is prepared in memory.
        std::string whole;
        whole.reserve(total);
        char buf[65536];
        off_t at = 0;
        for (;;) {
            ssize_t n = ::pread(r->fd_, buf, sizeof buf, at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            whole.append(buf, static_cast<std::size_t>(n));
            at += n;
        }
        ::close(r->fd_);
        r->fd_ = -1;
        if (StartsWithMark(whole)) {
            std::size_t eol = whole.find('\n');
            std::string body = eol == std::string::npos ? std::string() : whole.substr(eol + 1);
            whole = DecryptMessage(std::string(kEncryptedMessageMark) + "\n" + body).value_or(std::string());
        }
        r->memory_ = std::move(whole);
        total = r->memory_->size();
        if (topLines >= 0) {
            std::istringstream in(*r->memory_);
            total = TopLength(in, topLines);
        }
    }
    r->remaining_ = total;
    if (r->fd_ >= 0) {
        // The first block is already here: the reads go on behind it.
        head.resize(std::min(head.size(), total));
        ::lseek(r->fd_, static_cast<off_t>(head.size()), SEEK_SET);
        r->pending_ = std::move(head);
    }
    return r;
}

std::string PopRetrieval::ReadSource(std::size_t n) {
    n = std::min(n, remaining_);
    std::string chunk;
    if (memory_) {
        chunk = memory_->substr(memoryPos_, n);
        memoryPos_ += chunk.size();
    } else if (!pending_.empty()) {
        chunk = std::move(pending_);   // the block read at open
        pending_.clear();
        if (chunk.size() > n) {
            pending_ = chunk.substr(n);
            chunk.resize(n);
        }
    } else if (n > 0) {
        chunk.resize(n);
        std::size_t got = 0;
        while (got < n) {
            ssize_t r = ::read(fd_, chunk.data() + got, n - got);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        chunk.resize(got);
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
