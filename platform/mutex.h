// Owns named mutexes between processes: one lock file per name, held with
// flock, and the runtime folder (<application directory>.run/) in which the
// lock files, shared sections (shm.h) and cross-process windows (xwindow.h)
// of one installation live. Used by the single-instance guard of the server
// and by anything that must keep two processes apart. A wait always has a
// bound; a lock file is never deleted (deleting it would let a second holder
// lock a fresh inode), and a crashed holder's lock ends with its process.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace plat {

// Longest mutex name accepted; longer names could not become a file name.
constexpr std::size_t kMaxMutexNameLength = 200;
// Step of the polling wait of NamedMutex::Lock (flock itself has no time-out).
constexpr int kMutexPollMs = 5;

// The runtime folder of an installation: appDir + ".run/" (appDir with or
// without its trailing '/'). Always ends with '/'.
std::string RuntimeFolder(const std::string& appDir);

// Creates the runtime folder with mode 0700 when missing. True when it exists
// afterwards as a real directory (not a link) owned by this user and closed to
// others (mode 0700 is restored when it was wider); false otherwise, and then
// nothing may be placed in it.
bool MakeRuntimeFolder(const std::string& appDir);

// The lock file name for a mutex name: the name with every byte outside
// [A-Za-z0-9._-] written as %XX, plus ".lock", so two different names never
// share a file and no name can leave the folder. Empty for an empty or too
// long name.
std::string MutexFileName(std::string_view name);

// Takes an exclusive flock on the open file fd, polling every kMutexPollMs for
// at most timeoutMs (0: try once). True when taken. Shared by the mutex and
// the shared sections so that no flock in the system waits without a bound.
bool LockFileWithin(int fd, int timeoutMs);

// A named mutex. Holders are open lock files, so two NamedMutex objects of the
// same name exclude each other even inside one process; the lock is not
// recursive. Not thread-safe as an object: one thread uses one object.
class NamedMutex {
public:
    NamedMutex() = default;
    ~NamedMutex();   // releases and closes
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // Opens (creating with mode 0600 when missing) the lock file of name in
    // folder (typically RuntimeFolder(appDir), made with MakeRuntimeFolder).
    // Does not take the mutex. False when the name is empty or too long or the
    // file cannot be opened; the caller may then run without the guard.
    bool Create(const std::string& folder, std::string_view name);

    // Takes the mutex, waiting at most timeoutMs (0: try once; negative counts
    // as 0, there is no endless wait). True when this object holds it now,
    // also when it already did. False when another holder kept it for the
    // whole time-out or the mutex was not created.
    bool Lock(int timeoutMs);

    // Releases the mutex when held. The file stays open for a later Lock.
    void Unlock();

    // Releases and closes; the object can be created again.
    void Close();

    bool IsOpen() const { return fd_ >= 0; }
    bool IsHeld() const { return held_; }
    const std::string& Path() const { return path_; }

private:
    int fd_ = -1;
    bool held_ = false;
    std::string path_;
};

}  // namespace plat
