// Owns what the POP3 server knows of one mail directory: the message table
// built at logon (file, UIDL, size, deleted mark), the UIDL form, the
// POPLOCK.LCK lock and the HIWATER.MRK keys the server keeps. Used by the
// POP3 dialogue and by its tests. Never reads message contents and never
// deletes a message unless asked to by the dialogue's update.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/mailbox_locks.h"

namespace plat {
class DirWatch;
}

namespace qn {

inline constexpr std::string_view kPopLockContent = "Locked";
inline constexpr std::string_view kHiwaterName = "HIWATER.MRK";
inline constexpr std::string_view kFilesDirName = "FILES";
inline constexpr std::string_view kRecentName = "RECENT.DAT";
constexpr std::size_t kUidlSendMax = 80;          // a UIDL is cut to this when sent
constexpr std::size_t kRetrievedReadSize = 260;   // [Highest] Retrieved
constexpr std::size_t kPopListCheckEvery = 256;   // files listed between two looks for the session's end
constexpr std::size_t kPopListingsKept = 64;      // mail directories whose listing is kept

// One message file of a listing.
struct PopMessage {
    std::string path;   // full path as found on disk
    std::string uidl;
    long long size = 0;
};

// The message files of a mail directory. Never changed once made: the kept
// listing and every session logged on to the folder share one, and each
// table keeps its own deleted marks beside it.
class MaildropListing {
public:
    explicit MaildropListing(std::vector<PopMessage> messages);
    const std::vector<PopMessage>& Messages() const { return messages_; }
    long long TotalSize() const { return totalSize_; }
    // The number (from 1) of the first message whose path equals path
    // without regard to case, or 0. No pass over the listing: a logon looks
    // up the last retrieved message in folders of any size.
    int Find(std::string_view path) const;

private:
    std::vector<PopMessage> messages_;
    std::vector<std::pair<std::uint64_t, int>> byPath_;   // (hash of the case-folded path, number), sorted
    long long totalSize_ = 0;
};
using SharedListing = std::shared_ptr<const MaildropListing>;

// The 16-bit DOS time and date of a local time.
std::uint16_t DosTime(std::time_t when);
std::uint16_t DosDate(std::time_t when);
// Both words of one moment with one local-time conversion.
void DosStamp(std::time_t when, std::uint16_t& dosTime, std::uint16_t& dosDate);

// A message's UIDL: "%s.%ld.%u%u" of the upper-cased name, size, DOS time
// and date; a leading 'R' becomes 'Q'; blanks and dots become ':'.
std::string MakeUidl(std::string_view upperName, long long size, std::uint16_t dosTime, std::uint16_t dosDate);

// The change watch of mail folders (POP3 listings and IMAP folders): hidden
// entries (temp files), markers (*.MRK) and the folder locks do not count.
plat::DirWatch& MailFolderWatch();

// The message files of a mail directory, sorted by name. Skipped: names that
// start with '.', names holding ".LCK" or ".MRK", files whose "<stem>.LCK"
// companion exists, empty files and everything that is not a regular file.
// A listing is kept and given again while the folder watch saw no change.
// goOn is asked first and between files; when it answers false the listing
// stops early (nullptr).
SharedListing ListMaildrop(const std::string& mailDir, const std::function<bool()>& goOn = {});

// The table of a logged-on session, numbered from 1.
class MessageTable {
public:
    MessageTable() = default;
    // The counts need no pass over the listing until a message is marked:
    // a logon touches none of a large folder's entries.
    explicit MessageTable(SharedListing listing)
        : listing_(std::move(listing)), deleted_(listing_ ? listing_->Messages().size() : 0, false),
          countsValid_(true), undeletedCount_(Count()), undeletedSize_(TotalSize()) {}

    int Count() const { return static_cast<int>(deleted_.size()); }   // N, fixed at logon
    bool Valid(long n) const { return n >= 1 && n <= Count(); }
    // n must be Valid.
    long long GetMessageSize(int n) const { return At(n).size; }
    bool IsDeleted(int n) const { return deleted_[Index(n)]; }
    void SetDeleted(int n, bool flag) {
        deleted_[Index(n)] = flag;
        countsValid_ = false;
    }
    const std::string& Path(int n) const { return At(n).path; }
    // The UIDL, cut to kUidlSendMax.
    std::string GetMessageUidl(int n) const;
    // The number and total size of the entries not marked.
    int CountMessages() const;
    long long GetMaildropSize() const;
    long long TotalSize() const;   // every entry, as at logon
    void ClearMarks();
    // The number of the message whose path equals path (without regard to case), or 0.
    int FindPath(std::string_view path) const;
    // Deletes the files of marked entries (missing files are skipped).
    void DeleteMarked() const;

private:
    static std::size_t Index(int n) { return static_cast<std::size_t>(n - 1); }
    const PopMessage& At(int n) const { return listing_->Messages()[Index(n)]; }
    void CountUndeleted() const;
    SharedListing listing_;        // null only in an empty table
    std::vector<bool> deleted_;    // one mark per listed message
    mutable bool countsValid_ = false;
    mutable int undeletedCount_ = 0;
    mutable long long undeletedSize_ = 0;
};

// "(MM/DD/YYYY HH:MM)" of a local time.
std::string LastAccessText(std::time_t when);

// The files of the mail directory the server touches.
struct MaildropFiles {
    explicit MaildropFiles(std::string mailDir);
    std::string dir;       // ends with '/'
    std::string hiwater;   // existing HIWATER.MRK (any case) or the new name
    std::string lock;      // existing poplock.lck (any case) or the new name
};

// Takes the mailbox lock (O_EXCL): false when another session holds it.
bool TakePopLock(const MaildropFiles& files);
void ReleasePopLock(const MaildropFiles& files);

}  // namespace qn
