// Owns shared memory sections: a file of fixed size (mode 0600) mapped
// read-write and shared into every process that opens it, so that state such
// as the user database's change generation and notification windows is seen
// by all of them at once. Used by the user database library. Never shrinks or
// deletes the file, and never interprets the bytes; callers that need atomic
// updates use std::atomic_ref on naturally aligned fields (the mapping is
// page-aligned) or hold the section's lock.
#pragma once

#include <cstddef>
#include <string>

namespace plat {

// Bound on the wait for the file lock while Open grows a section that another
// process holds locked.
constexpr int kSectionOpenWaitMs = 1000;

class SharedSection {
public:
    SharedSection() = default;
    ~SharedSection();   // unmaps and closes (releasing the lock when held)
    SharedSection(const SharedSection&) = delete;
    SharedSection& operator=(const SharedSection&) = delete;
    SharedSection(SharedSection&& other) noexcept;
    SharedSection& operator=(SharedSection&& other) noexcept;

    // Opens the section file at path, creating it with mode 0600 when missing
    // (the folder must exist: see MakeRuntimeFolder in mutex.h), makes it at
    // least size bytes long (waiting at most kSectionOpenWaitMs for a holder of
    // the section's lock when it must grow) and maps its first size bytes. Bytes that did not
    // exist before read as zero, so a new section starts all zero. Created()
    // tells whether this call made the file. False (and nothing mapped) when
    // size is 0, the path is a link, or opening, growing or mapping fails.
    bool Open(const std::string& path, std::size_t size);

    // Unmaps and closes; the file and its contents stay.
    void Close();

    bool IsOpen() const { return data_ != nullptr; }
    void* Data() const { return data_; }
    std::size_t Size() const { return size_; }
    bool Created() const { return created_; }

    // Locks the section against every other holder of the same file (flock on
    // it), waiting at most timeoutMs (0: try once). True when held now.
    // For read-modify-write sequences that an atomic field cannot cover, such
    // as "clear the slots when I am the first process".
    bool Lock(int timeoutMs);
    void Unlock();

private:
    int fd_ = -1;
    void* data_ = nullptr;
    std::size_t size_ = 0;
    bool created_ = false;
    bool locked_ = false;
};

}  // namespace plat
