#include "server/mailstore/pop_mailbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>

#include "foundation/helpers.h"
#include "platform/dir_watch.h"
#include "platform/files.h"
#include "server/mailstore/imap_store.h"

namespace qn {
namespace {

std::string Upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// FNV-1a of the text with ASCII letters folded, as EqualsNoCase compares them.
std::uint64_t HashNoCase(std::string_view text) {
    std::uint64_t h = 14695981039346656037ull;
    for (char c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    return h;
}

std::tm Local(std::time_t when) {
    std::tm tm{};
    localtime_r(&when, &tm);
    return tm;
}

std::string WithSlash(std::string dir) {
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir;
}

}  // namespace

void DosStamp(std::time_t when, std::uint16_t& dosTime, std::uint16_t& dosDate) {
    std::tm tm = Local(when);
    int year = std::clamp(tm.tm_year + 1900 - 1980, 0, 127);
    dosTime = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    dosDate = static_cast<std::uint16_t>((year << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

std::uint16_t DosTime(std::time_t when) {
    std::uint16_t t = 0, d = 0;
    DosStamp(when, t, d);
    return t;
}

std::uint16_t DosDate(std::time_t when) {
    std::uint16_t t = 0, d = 0;
    DosStamp(when, t, d);
    return d;
}

std::string MakeUidl(std::string_view upperName, long long size, std::uint16_t dosTime, std::uint16_t dosDate) {
    std::string uidl = std::string(upperName) + "." + std::to_string(size) + "." + std::to_string(dosTime) +
                       std::to_string(dosDate);
    // Files some writers name with a leading 'R' keep the UIDL of the standard "QN" name.
    if (!uidl.empty() && uidl[0] == 'R') uidl[0] = 'Q';
    for (char& c : uidl)
        if (c == ' ' || c == '.') c = ':';
    return uidl;
}

plat::DirWatch& MailFolderWatch() {
    // Markers are never messages; of the locks, only a message's own
    // companion decides whether the message is listed. The sessions' own
    // locks, as this server spells them, come and go with every session; a
    // lock in another spelling (another program's) moves the count, so a
    // kept listing also knows of those.
    static plat::DirWatch watch([](std::string_view name) {
        bool marker = name.size() > 4 && EqualsNoCase(name.substr(name.size() - 4), ".MRK");
        return name.empty() || name[0] == '.' || marker || name == kImapLockName || name == kPopLockName;
    });
    return watch;
}

namespace {

// Listings by mail directory, each with the watch count it was made at.
struct KeptListing {
    std::uint64_t count = 0;
    std::uint64_t used = 0;
    SharedListing messages;
    std::string otherLock;   // the maildrop lock's name when spelt otherwise than ours ("": none)
};
std::unordered_map<std::string, KeptListing>& KeptListings() {
    static std::unordered_map<std::string, KeptListing> kept;
    return kept;
}

void KeepListing(const std::string& dir, std::uint64_t count, const SharedListing& messages,
                 const std::string& otherLock) {
    static std::uint64_t uses = 0;
    auto& kept = KeptListings();
    if (kept.size() >= kPopListingsKept && kept.find(dir) == kept.end()) {
        auto oldest = std::min_element(kept.begin(), kept.end(),
                                       [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
        kept.erase(oldest);
    }
    KeptListing& k = kept[dir];
    k.count = count;
    k.used = ++uses;
    k.messages = messages;
    k.otherLock = otherLock;
}

std::vector<PopMessage> ScanMaildrop(const std::string& dir, const std::function<bool()>& goOn, bool& aborted,
                                     std::string& otherLock);

// The maildrop lock's path in dir, in whatever case it exists (our spelling
// when it does not). A listing kept since the folder last changed answers it
// without reading the folder again: every session makes and removes the lock,
// which would otherwise cost a whole listing of the folder per logon.
std::string LockPath(const std::string& dir) {
    auto& kept = KeptListings();
    if (auto it = kept.find(dir); it != kept.end()) {
        const std::optional<std::uint64_t> count = MailFolderWatch().Count(dir);
        if (count && *count == it->second.count)
            return dir + (it->second.otherLock.empty() ? std::string(kPopLockName) : it->second.otherLock);
    }
    return plat::FindNoCase(dir, kPopLockName).value_or(dir + std::string(kPopLockName));
}

}  // namespace

MaildropListing::MaildropListing(std::vector<PopMessage> messages) : messages_(std::move(messages)) {
    byPath_.reserve(messages_.size());
    for (std::size_t i = 0; i < messages_.size(); ++i) {
        byPath_.emplace_back(HashNoCase(messages_[i].path), static_cast<int>(i + 1));
        totalSize_ += messages_[i].size;
    }
    std::sort(byPath_.begin(), byPath_.end());
}

int MaildropListing::Find(std::string_view path) const {
    const std::uint64_t h = HashNoCase(path);
    auto it = std::lower_bound(byPath_.begin(), byPath_.end(), std::make_pair(h, 0));
    // Equal hashes in the order of their numbers: the first equal path is the first message.
    for (; it != byPath_.end() && it->first == h; ++it)
        if (EqualsNoCase(messages_[static_cast<std::size_t>(it->second - 1)].path, path)) return it->second;
    return 0;
}

SharedListing ListMaildrop(const std::string& mailDir, const std::function<bool()>& goOn) {
    std::string dir = WithSlash(mailDir);
    if (goOn && !goOn()) return nullptr;
    // Taken before the listing: a file arriving meanwhile moves it.
    std::optional<std::uint64_t> count = MailFolderWatch().Count(dir);
    auto& kept = KeptListings();
    if (auto it = kept.find(dir); it != kept.end()) {
        // Shared, not copied: a logon costs no copy of a large folder's listing.
        if (count && it->second.count == *count) return it->second.messages;
        kept.erase(it);
    }
    bool aborted = false;
    std::string otherLock;
    std::vector<PopMessage> found = ScanMaildrop(dir, goOn, aborted, otherLock);
    if (aborted) return nullptr;
    auto out = std::make_shared<const MaildropListing>(std::move(found));
    if (count) KeepListing(dir, *count, out, otherLock);
    return out;
}

namespace {

std::vector<PopMessage> ScanMaildrop(const std::string& dir, const std::function<bool()>& goOn, bool& aborted,
                                     std::string& otherLock) {
    std::vector<std::string> names = plat::ListNoCase(dir, "*");
    std::unordered_set<std::string> upperNames;
    for (const std::string& n : names) {
        upperNames.insert(Upper(n));
        if (n != kPopLockName && EqualsNoCase(n, kPopLockName) && (otherLock.empty() || n < otherLock)) otherLock = n;
    }

    struct Candidate {
        std::string key;
        PopMessage message;
    };
    std::vector<Candidate> found;
    // Looked up relative to the open folder: one name per stat, not the whole path.
    int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return {};
    struct CloseDir {
        int fd;
        ~CloseDir() { ::close(fd); }
    } closeDir{dirFd};
    std::size_t looked = 0;
    for (const std::string& name : names) {
        if (goOn && ++looked % kPopListCheckEvery == 0 && !goOn()) {
            aborted = true;
            return {};
        }
        std::string up = Upper(name);
        if (up.empty() || up[0] == '.') continue;
        if (up.find(".LCK") != std::string::npos || up.find(".MRK") != std::string::npos) continue;
        std::string stem = up.substr(0, up.rfind('.'));
        if (upperNames.count(stem + ".LCK")) continue;   // still being written
        std::string path = dir + name;
        struct stat st{};
        // A link is no message: it could lead to any file of the machine.
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
            continue;
        PopMessage m;
        m.path = path;
        m.size = static_cast<long long>(st.st_size);
        std::uint16_t dosTime = 0, dosDate = 0;
        DosStamp(st.st_mtime, dosTime, dosDate);   // one local-time conversion per file
        m.uidl = MakeUidl(up, m.size, dosTime, dosDate);
        found.push_back({up + " " + std::to_string(m.size), std::move(m)});
    }
    std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) { return a.key < b.key; });
    std::vector<PopMessage> out;
    out.reserve(found.size());
    for (Candidate& c : found) out.push_back(std::move(c.message));
    return out;
}

}  // namespace

std::string MessageTable::GetMessageUidl(int n) const { return At(n).uidl.substr(0, kUidlSendMax); }

void MessageTable::CountUndeleted() const {
    // Worked out once per change of the marks: STAT and LIST ask often.
    if (countsValid_) return;
    undeletedCount_ = 0;
    undeletedSize_ = 0;
    for (int n = 1; n <= Count(); ++n) {
        if (IsDeleted(n)) continue;
        ++undeletedCount_;
        undeletedSize_ += At(n).size;
    }
    countsValid_ = true;
}

int MessageTable::CountMessages() const {
    CountUndeleted();
    return undeletedCount_;
}

long long MessageTable::GetMaildropSize() const {
    CountUndeleted();
    return undeletedSize_;
}

long long MessageTable::TotalSize() const { return listing_ ? listing_->TotalSize() : 0; }

void MessageTable::ClearMarks() {
    deleted_.assign(deleted_.size(), false);
    countsValid_ = false;
}

int MessageTable::FindPath(std::string_view path) const {
    if (path.empty() || !listing_) return 0;
    return listing_->Find(path);
}

void MessageTable::DeleteMarked() const {
    for (int n = 1; n <= Count(); ++n)
        if (IsDeleted(n)) std::remove(At(n).path.c_str());
}

std::string LastAccessText(std::time_t when) {
    std::tm tm = Local(when);
    char buf[64];
    std::snprintf(buf, sizeof buf, "(%02d/%02d/%04d %02d:%02d)", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900,
                  tm.tm_hour, tm.tm_min);
    return buf;
}

MaildropFiles::MaildropFiles(std::string mailDir) : dir(WithSlash(std::move(mailDir))) {
    hiwater = plat::FindNoCase(dir, kHiwaterName).value_or(dir + std::string(kHiwaterName));
    lock = LockPath(dir);
    // A marker planted as a link would make the server write where it leads:
    // the link goes, the marker is made anew in the folder.
    struct stat st {};
    if (::lstat(hiwater.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(hiwater.c_str());
}

bool TakePopLock(const MaildropFiles& files) {
    if (plat::CreateExclusive(files.lock, kPopLockContent, 0600)) return true;
    // The lock is the file's existence: on a full disk an empty one still
    // lets the owner read and delete mail (and so free space).
    if (errno != ENOSPC && errno != EDQUOT) return false;
    return plat::CreateExclusive(files.lock, "", 0600);
}

void ReleasePopLock(const MaildropFiles& files) { std::remove(files.lock.c_str()); }

}  // namespace qn
