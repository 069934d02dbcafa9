// Owns the cache of small files read whole that rarely change (a mailbox
// format's descriptor, the resolver configuration): a file's text is read
// again only when its identity (device, inode, size, modification and change
// times) differs from the one it was read at. On a message-loop thread the
// identity is checked once per loop turn (window.h, CurrentLoopTurn), so
// another program's change is seen from the next turn on; elsewhere at every
// call. Thread-safe. Never writes a file.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

namespace plat {

constexpr std::size_t kCachedFileReadMax = 1 << 20;   // bytes of a file kept at most

class CachedFile {
public:
    explicit CachedFile(std::string path) : path_(std::move(path)) {}
    CachedFile(const CachedFile&) = delete;
    CachedFile& operator=(const CachedFile&) = delete;

    // The file's text (its first kCachedFileReadMax bytes); nullptr when it
    // cannot be read. The same pointer comes back while the file is
    // unchanged, so a caller may keep what it made of the text beside it.
    std::shared_ptr<const std::string> Text();
    const std::string& Path() const { return path_; }

private:
    struct Identity {
        unsigned long long dev = 0, ino = 0;
        long long size = -1, mtimeNs = 0, ctimeNs = 0;
        bool operator==(const Identity&) const = default;
    };
    void Read();

    const std::string path_;
    std::mutex mutex_;
    bool loaded_ = false;
    bool trusted_ = false;   // read long enough after its last change for the identity to tell
    Identity id_;
    unsigned long long checkedTurn_ = 0;
    std::shared_ptr<const std::string> text_;
};

}  // namespace plat
