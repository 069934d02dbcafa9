#include "platform/cached_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string_view>
#include <utility>

#include "platform/window.h"

namespace plat {

namespace {

constexpr std::size_t kKeptFilesMax = 64;   // files KeptFileText keeps at once

CachedFile::Identity IdentityOf(const struct stat& st) {
    return CachedFile::Identity{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
                                static_cast<long long>(st.st_size), TimeNs(st.st_mtim), TimeNs(st.st_ctim)};
}

}  // namespace

CachedFile::CachedFile(std::string path, std::size_t readMax)
    : path_(std::move(path)), dir_(DirOf(path_)), name_(BaseOf(path_)), readMax_(readMax) {}

std::shared_ptr<const std::string> CachedFile::Text(bool* listedMissing) {
    const unsigned long long turn = CurrentLoopTurn();
    if (turn == 0) {
        // Off the loop: look before taking the lock, so readers on other
        // threads do not queue behind each other's stat.
        struct stat st {};
        if (::stat(path_.c_str(), &st) == 0) {
            std::lock_guard lock(mutex_);
            if (loaded_ && trusted_ && IdentityOf(st) == id_) {
                NoteStamp(std::nullopt, static_cast<unsigned long>(st.st_nlink), std::nullopt);
                return text_;
            }
        }
    }
    // Taken before the file is looked at: a change after this moves them.
    const std::optional<std::uint64_t> news = turn != 0 ? FreshListingNews() : std::nullopt;
    if (news) {
        // No listing learnt of any change since the stamp was taken: the stamp holds.
        std::lock_guard lock(mutex_);
        if (StampVouches() && newsAtStamp_ == news) return text_;
    }
    const std::optional<ListedName> listed = turn != 0 ? LookUpListed(dir_, name_) : std::nullopt;
    std::lock_guard lock(mutex_);
    if (listed && (!listed->present || listed->spelling != name_)) {
        // Not there under this name: nothing to keep, so a file made later in this turn is read.
        if (listedMissing) *listedMissing = !listed->present;
        Drop();
        return text_;
    }
    const bool stampHeld = loaded_ && listed && stamp_ == listed->stamp;
    if (stampHeld && StampVouches()) return text_;
    // Otherwise the file is looked at once per turn, and again when the listing saw its entry change.
    if (loaded_ && turn != 0 && checkedTurn_ == turn && (!listed || stampHeld)) return text_;
    // A look off the loop is as recent as any: it leaves the turn and the stamp that vouch as they are.
    if (turn != 0) checkedTurn_ = turn;
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
        loaded_ = true;
        trusted_ = false;
        text_.reset();
        NoteStamp(listed, 0, news);
        return text_;
    }
    const bool same = loaded_ && trusted_ && IdentityOf(st) == id_;
    NoteStamp(listed, same ? static_cast<unsigned long>(st.st_nlink) : Read(), news);
    return text_;
}

void CachedFile::Forget() {
    std::lock_guard lock(mutex_);
    Drop();
}

void CachedFile::Drop() {
    loaded_ = false;
    trusted_ = false;
    text_.reset();
    stamp_ = 0;
    stampVouches_ = false;
}

bool CachedFile::StampVouches() const {
    return loaded_ && stampVouches_ && MonotonicNs() - stampedAt_ < kListedTrustMs * 1'000'000LL;
}

void CachedFile::NoteStamp(const std::optional<ListedName>& listed, unsigned long links,
                           std::optional<std::uint64_t> news) {
    if (CurrentLoopTurn() == 0) {
        if (links != 1) stampVouches_ = false;
        return;
    }
    stamp_ = listed ? listed->stamp : 0;
    // A write through another name of the file would move no stamp here.
    stampVouches_ = listed && listed->plainFile && links == 1;
    if (stampVouches_) stampedAt_ = MonotonicNs();
    newsAtStamp_ = news;   // none: the stamp is asked for at every look
}

// Reads through one descriptor, so the identity kept belongs to exactly the
// bytes read. Answers the file's link count (0 when it could not be read).
unsigned long CachedFile::Read() {
    const long long started = RealtimeNs();
    loaded_ = true;
    trusted_ = false;
    id_ = Identity{};
    text_.reset();
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return 0;
    }
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    const std::size_t max = readMax_ == kWholeFile ? static_cast<std::size_t>(-1) : readMax_;
    auto text = std::make_shared<std::string>();
    // One byte past the size, so a file that grew meanwhile is read on.
    text->resize(size < max ? size + 1 : max);
    std::size_t have = 0;
    bool failed = false;
    for (;;) {
        if (have == text->size()) {
            if (text->size() >= max) break;
            text->resize(text->size() < max / 2 ? text->size() * 2 : max);
        }
        const ssize_t n = ::read(fd, text->data() + have, text->size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (failed) return 0;
    text->resize(have);
    id_ = IdentityOf(st);
    trusted_ = id_.mtimeNs < started - kRacyWindowNs && id_.ctimeNs < started - kRacyWindowNs;
    text_ = std::move(text);
    return static_cast<unsigned long>(st.st_nlink);
}

namespace {
// Looked up by a view of the path: a look-up copies nothing.
using KeptKey = std::pair<std::string, std::size_t>;
using KeptKeyView = std::pair<std::string_view, std::size_t>;
struct KeptKeyLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        if (a.second != b.second) return a.second < b.second;
        return std::string_view(a.first) < std::string_view(b.first);
    }
};
}  // namespace

std::shared_ptr<const std::string> KeptFileText(const std::string& path, std::size_t readMax) {
    static std::mutex mutex;
    static std::map<KeptKey, std::shared_ptr<CachedFile>, KeptKeyLess> kept;
    std::shared_ptr<CachedFile> file;
    {
        std::lock_guard lock(mutex);
        const KeptKeyView key{path, readMax};
        auto it = kept.find(key);
        if (it == kept.end()) {
            if (kept.size() >= kKeptFilesMax) kept.clear();
            it = kept.emplace(KeptKey{path, readMax}, std::make_shared<CachedFile>(path, readMax)).first;
        }
        file = it->second;
    }
    return file->Text();
}

}  // namespace plat
