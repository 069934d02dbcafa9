#include "platform/cached_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/window.h"

namespace plat {

namespace {

// A file changed this recently may change again within the same file-time
// tick without its identity moving: such a read is checked by reading again.
constexpr long long kRacyWindowNs = 50'000'000;

long long Ns(const timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec; }

long long NowNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return Ns(ts);
}

}  // namespace

std::shared_ptr<const std::string> CachedFile::Text() {
    const unsigned long long turn = CurrentLoopTurn();
    std::lock_guard lock(mutex_);
    if (loaded_ && turn != 0 && checkedTurn_ == turn) return text_;
    checkedTurn_ = turn;
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
        loaded_ = true;
        trusted_ = false;
        text_.reset();
        return text_;
    }
    const Identity now{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
                       static_cast<long long>(st.st_size), Ns(st.st_mtim), Ns(st.st_ctim)};
    if (!loaded_ || !trusted_ || !(now == id_)) Read();
    return text_;
}

// Reads through one descriptor, so the identity kept belongs to exactly the bytes read.
void CachedFile::Read() {
    const long long started = NowNs();
    loaded_ = true;
    trusted_ = false;
    text_.reset();
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return;
    }
    auto text = std::make_shared<std::string>();
    text->resize(static_cast<std::size_t>(st.st_size) < kCachedFileReadMax ? static_cast<std::size_t>(st.st_size) + 1
                                                                           : kCachedFileReadMax);
    std::size_t have = 0;
    bool failed = false;
    while (have < text->size()) {
        const ssize_t n = ::read(fd, text->data() + have, text->size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (failed) return;
    text->resize(have);
    id_ = Identity{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
                   static_cast<long long>(st.st_size), Ns(st.st_mtim), Ns(st.st_ctim)};
    trusted_ = id_.mtimeNs < started - kRacyWindowNs && id_.ctimeNs < started - kRacyWindowNs;
    text_ = std::move(text);
}

}  // namespace plat
