// Owns the cache of small files read whole, again and again, that rarely
// change (the settings files behind ini.h, a mailbox format's descriptor,
// the resolver configuration, the IP shield): a file's text is read again
// only when the file may have changed. Inside a message-loop turn (window.h,
// CurrentLoopTurn), in a directory whose listing the loop keeps (files.h,
// TrustListingPerTurn), the listing's stamp of the file vouches for the text
// without a system call; elsewhere in a turn the file's identity (device,
// inode, size, modification and change times) is checked once per turn. So
// another program's change is seen from the next turn on, and a change this
// process makes through files.h at once where the listing is kept. Off the
// loop the identity is checked at every call. A text read within
// kRacyWindowNs of the file's last change is read again at the next check.
// Thread-safe. Never writes a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/files.h"

namespace plat {

constexpr std::size_t kCachedFileReadMax = 1 << 20;   // bytes of a file kept at most, by default
constexpr std::size_t kWholeFile = 0;                 // read size: all of the file
// How long an unchanged listing stamp vouches for a file at most: a change
// through another name of the file (a link made after the check, a renamed
// parent directory) moves no stamp.
constexpr long long kListedTrustMs = 1000;

class CachedFile {
public:
    // readMax: bytes of the file kept at most (kWholeFile: all of them).
    explicit CachedFile(std::string path, std::size_t readMax = kCachedFileReadMax);
    CachedFile(const CachedFile&) = delete;
    CachedFile& operator=(const CachedFile&) = delete;

    // The file's text (at most readMax bytes of it); nullptr when it cannot
    // be read, and in a kept listing also when the file is there only under
    // another spelling. The same pointer comes back while the file is
    // unchanged, so a caller may keep what it made of the text beside it.
    // listedMissing (when given) is set when a kept listing holds the name
    // under no spelling at all.
    std::shared_ptr<const std::string> Text(bool* listedMissing = nullptr);
    // Drops what was read: the next Text() looks at the disk.
    void Forget();
    const std::string& Path() const { return path_; }

    // What tells one version of a file from another.
    struct Identity {
        unsigned long long dev = 0, ino = 0;
        long long size = -1, mtimeNs = 0, ctimeNs = 0;
        bool operator==(const Identity&) const = default;
    };

private:
    unsigned long Read();
    void Drop();
    void NoteStamp(const std::optional<ListedName>& listed, unsigned long links, std::optional<std::uint64_t> news);
    // The text is loaded and its stamp vouches for it, within the stamp's trust time (mutex_ held).
    bool StampVouches() const;

    const std::string path_;
    const std::string dir_;    // path_ split for the listing
    const std::string name_;
    const std::size_t readMax_;
    std::mutex mutex_;
    bool loaded_ = false;
    bool trusted_ = false;   // read long enough after its last change for the identity to tell
    Identity id_;
    unsigned long long checkedTurn_ = 0;
    std::uint64_t stamp_ = 0;   // the listing's stamp at the last look at the disk (0: none)
    bool stampVouches_ = false; // a plain file with no other name: an unchanged stamp means an unchanged file
    long long stampedAt_ = 0;   // monotonic ns
    std::optional<std::uint64_t> newsAtStamp_;   // the listings' news count (files.h) before the stamp was taken
    std::shared_ptr<const std::string> text_;
};

// The text of a small file read for every connection or message (a
// template, the resolver configuration), from a CachedFile the process
// keeps per path and read size (a few dozen at most); nullptr when it
// cannot be read. Thread-safe.
std::shared_ptr<const std::string> KeptFileText(const std::string& path, std::size_t readMax = kWholeFile);

}  // namespace plat
