/*
 * Builds a mutex shared between processes from an exclusive flock on a file named after the mutex.
 * NamedMutex::Create opens the file under the name from MutexFileName, Lock polls for it through
 * LockFileWithin, and Close gives up both lock and descriptor. Create does not make its folder, so
 * that must exist beforehand; MakeRuntimeFolder can prepare one.
 */
#include "platform/mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace plat {

std::string RuntimeFolder(const std::string& appDir)
{
    std::string dir = appDir;
    if (!dir.empty() && dir.back() != '/')
        dir += '/';
    return dir + ".run/";
}

bool MakeRuntimeFolder(const std::string& appDir)
{
    std::string dir = RuntimeFolder(appDir);
    dir.pop_back();   // with its trailing '/', lstat would follow a link
    // An existing entry is accepted here; the lstat below then insists on a real directory owned
    // by this user.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
        return false;
    return true;
}

// Escapes other bytes as %XX, so "a/b" becomes "a%2Fb.lock". '%' itself turns into "%25", which
// keeps different names from sharing a file.
std::string MutexFileName(std::string_view name)
{
    if (name.empty() || name.size() > kMaxMutexNameLength)
        return {};
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    // A name made only of dots would be "." or ".."; the suffix keeps it a plain file.
    return out + ".lock";
}

// Tries at least once, even with a zero or negative timeout, because the deadline is checked after
// the attempt.
bool LockFileWithin(int fd, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kMutexPollMs));
    }
}

NamedMutex::~NamedMutex() { Close(); }

bool NamedMutex::Create(const std::string& folder, std::string_view name)
{
    Close();
    const std::string file = MutexFileName(name);
    if (file.empty())
        return false;
    std::string path = folder;
    if (!path.empty() && path.back() != '/')
        path += '/';
    path += file;
    // O_CLOEXEC matters because an inherited descriptor shares the flock and could keep it held in
    // an executed program.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    fd_ = fd;
    path_ = std::move(path);
    return true;
}

bool NamedMutex::Lock(int timeoutMs)
{
    if (fd_ < 0)
        return false;
    // Not counted: locking again while held returns true at once, and a single Unlock releases it.
    if (!held_)
        held_ = LockFileWithin(fd_, timeoutMs);
    return held_;
}

void NamedMutex::Unlock()
{
    if (held_ && fd_ >= 0)
        ::flock(fd_, LOCK_UN);
    held_ = false;
}

void NamedMutex::Close()
{
    // Must come before close, as Unlock needs the descriptor.
    Unlock();
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    path_.clear();
}

}  // namespace plat
