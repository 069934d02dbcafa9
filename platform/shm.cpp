/*
 * Opens or creates a file, grows it if it is too short, and maps it shared, keeping descriptor,
 * mapping and lock flag together in one object. Open fills the members only once every step has
 * succeeded, so a failure leaves the object closed. Lock and Unlock act on the same descriptor,
 * which therefore stays open as long as the mapping.
 */
#include "platform/shm.h"

#include "platform/mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace plat {

namespace {

// False means either too short or fstat failed; ok tells the two apart, so that a failed look
// never leads to a resize.
bool LargeEnough(int fd, std::size_t size, bool& ok)
{
    struct stat st{};
    ok = ::fstat(fd, &st) == 0;
    return ok && static_cast<std::size_t>(st.st_size) >= size;
}

// Grows the file to size. Only a growth takes the file lock (a holder of the
// section's lock must not keep openers out), and the size is checked again
// under it, so that two openers asking for different sizes never shrink the
// file below the larger one.
bool GrowTo(int fd, std::size_t size)
{
    bool ok = false;
    if (LargeEnough(fd, size, ok) || !ok)
        return ok;
    if (!LockFileWithin(fd, kSectionOpenWaitMs))
        return false;
    // With openers asking for 4096 and 8192 bytes, the one for 4096 may get the lock last; it then
    // finds 8192 and leaves the length alone.
    if (!LargeEnough(fd, size, ok) && ok)
        ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    ::flock(fd, LOCK_UN);
    return ok;
}

}  // namespace

SharedSection::~SharedSection() { Close(); }

SharedSection::SharedSection(SharedSection&& other) noexcept { *this = std::move(other); }

SharedSection& SharedSection::operator=(SharedSection&& other) noexcept
{
    // The flock belongs to the open descriptor, so a held lock moves along with fd_; other is left
    // closed and its destructor releases nothing.
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        created_ = std::exchange(other.created_, false);
        locked_ = std::exchange(other.locked_, false);
    }
    return *this;
}

bool SharedSection::Open(const std::string& path, std::size_t size)
{
    Close();
    if (size == 0)
        return false;
    constexpr int kFlags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
    bool created = true;
    int fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
    // O_EXCL lets just one of several racing openers create the file, so created is true for that
    // one alone. A link also ends up here, and O_NOFOLLOW then refuses it.
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = ::open(path.c_str(), kFlags);
    }
    if (fd < 0)
        return false;
    struct stat st{};
    // Growing comes before mapping: touching a mapped page wholly past the file's end raises
    // SIGBUS.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !GrowTo(fd, size)) {
        ::close(fd);
        return false;
    }
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    data_ = data;
    size_ = size;
    created_ = created;
    return true;
}

void SharedSection::Close()
{
    // Must run while fd_ is still valid, as Unlock needs it.
    Unlock();
    if (data_ != nullptr)
        ::munmap(data_, size_);
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    data_ = nullptr;
    size_ = 0;
    created_ = false;
}

bool SharedSection::Lock(int timeoutMs)
{
    if (fd_ < 0)
        return false;
    // Locks are not counted: after two Lock calls a single Unlock releases the section.
    if (locked_)
        return true;
    locked_ = LockFileWithin(fd_, timeoutMs);
    return locked_;
}

void SharedSection::Unlock()
{
    if (locked_ && fd_ >= 0)
        ::flock(fd_, LOCK_UN);
    locked_ = false;
}

}  // namespace plat
