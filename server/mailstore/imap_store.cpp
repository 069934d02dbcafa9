#include "server/mailstore/imap_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <unordered_map>

#include "foundation/codecs.h"
#include "foundation/helpers.h"
#include "platform/dir_watch.h"
#include "platform/files.h"
#include "server/mailstore/pop_mailbox.h"

namespace qn {

namespace {

struct FlagWord {
    std::uint8_t bit;
    std::string_view word;    // as clients compare it
    std::string_view upper;   // for reading in any case
};
constexpr FlagWord kFlagWords[] = {
    {kImapSeen, "\\Seen", "\\SEEN"},          {kImapAnswered, "\\Answered", "\\ANSWERED"},
    {kImapFlagged, "\\Flagged", "\\FLAGGED"}, {kImapDeleted, "\\Deleted", "\\DELETED"},
    {kImapDraft, "\\Draft", "\\DRAFT"},       {kImapRecent, "\\Recent", "\\RECENT"},
};

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

void PutLe32(char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::uint32_t GetLe32(const char* p) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// A file found by a directory scan.
struct FoundFile {
    std::string name;
    std::uint32_t size;
    std::int32_t mtime;
};

// The files of dir that count as messages, in name order (links and other
// non-files are skipped).
bool ListMessageFiles(const std::string& dir, const ImapStoreOwner& owner, std::vector<FoundFile>& out) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return false;
    const int dirFd = ::dirfd(d);   // new names are looked up relative to it, one component each
    struct Entry {
        std::string name;
        unsigned char type;
    };
    std::vector<Entry> names;
    std::set<std::string> lowerNames;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.empty() || name[0] == '.') continue;   // hidden, "." and ".."
        lowerNames.insert(Lower(name));
        names.push_back({std::move(name), e->d_type});
    }
    std::sort(names.begin(), names.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    std::size_t looked = 0;
    for (const Entry& entry : names) {
        const std::string& name = entry.name;
        if (name.size() > kImapMessageNameMax) continue;
        std::string lower = Lower(name);
        std::size_t dot = lower.rfind('.');
        std::string ext = dot == std::string::npos ? std::string() : lower.substr(dot);
        if (ext == ".lck" || ext == ".mrk") continue;
        // A lock companion: the message is still being written.
        std::string stem = dot == std::string::npos ? lower : lower.substr(0, dot);
        if (lowerNames.count(stem + ".lck")) continue;
        if (entry.type != DT_REG && entry.type != DT_UNKNOWN) continue;   // a link could lead anywhere
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        out.push_back({name, static_cast<std::uint32_t>(st.st_size & 0xFFFFFFFFu), ImapRecordDate(st.st_mtime)});
        if (++looked % kImapScanCheckEvery == 0 && owner.Ending()) {
            ::closedir(d);
            return false;
        }
    }
    ::closedir(d);
    return true;
}

}  // namespace

std::string FormatImapFlags(std::uint8_t flags) {
    std::string out;
    for (const auto& f : kFlagWords) {
        if (!(flags & f.bit)) continue;
        if (!out.empty()) out += ' ';
        out += f.word;
    }
    return out;
}

std::uint8_t ParseImapFlags(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::uint8_t flags = 0;
    // Whole words only: "\\Seen" is not a prefix match of a keyword.
    std::size_t pos = 0;
    while (pos < upper.size()) {
        std::size_t end = upper.find_first_of(" ()", pos);
        if (end == std::string::npos) end = upper.size();
        std::string_view word = std::string_view(upper).substr(pos, end - pos);
        for (const auto& f : kFlagWords)
            if (word == f.upper) flags |= f.bit;
        pos = end + 1;
    }
    return flags;
}

// ---- records ----

std::array<char, kImapRecordSize> ImapFolderHeader::Encode() const {
    std::array<char, kImapRecordSize> b{};
    PutLe32(&b[0], static_cast<std::uint32_t>(format));
    PutLe32(&b[4], static_cast<std::uint32_t>(uidValidity));
    PutLe32(&b[8], static_cast<std::uint32_t>(nextUid));
    b[34] = '\r';
    b[35] = '\n';
    return b;
}

std::optional<ImapFolderHeader> ImapFolderHeader::Decode(const char* bytes) {
    ImapFolderHeader h;
    h.format = static_cast<std::int32_t>(GetLe32(bytes));
    h.uidValidity = static_cast<std::int32_t>(GetLe32(bytes + 4));
    h.nextUid = static_cast<std::int32_t>(GetLe32(bytes + 8));
    return h;
}

std::array<char, kImapRecordSize> ImapRecord::Encode() const {
    std::array<char, kImapRecordSize> b{};
    std::memcpy(b.data(), name.data(), std::min(name.size(), kImapMessageNameMax));
    b[23] = static_cast<char>(FlagByte());
    PutLe32(&b[24], uid);
    PutLe32(&b[28], size);
    PutLe32(&b[32], static_cast<std::uint32_t>(date));
    return b;
}

ImapRecord ImapRecord::Decode(const char* bytes) {
    ImapRecord r;
    r.DecodeFrom(bytes);
    return r;
}

void ImapRecord::DecodeFrom(const char* bytes) {
    name.assign(bytes, strnlen(bytes, kImapMessageNameMax));
    flags = static_cast<std::uint8_t>(bytes[23] & ~kImapClearSizeBit);
    clearSize = (bytes[23] & kImapClearSizeBit) != 0;
    uid = GetLe32(bytes + 24);
    size = GetLe32(bytes + 28);
    date = static_cast<std::int32_t>(GetLe32(bytes + 32));
}

// ---- the folder index ----

namespace {

constexpr std::string_view kIndexMagic = "QNIX1\n";

// The end of the header block in data (the empty line included), or npos.
std::size_t HeaderEnd(std::string_view data) {
    if (data.substr(0, 2) == "\r\n") return 2;
    if (data.substr(0, 1) == "\n") return 1;
    std::size_t crlf = data.find("\r\n\r\n");
    std::size_t lf = data.find("\n\n");
    if (crlf == std::string_view::npos && lf == std::string_view::npos) return std::string_view::npos;
    if (lf == std::string_view::npos || (crlf != std::string_view::npos && crlf + 2 <= lf)) return crlf + 4;
    return lf + 2;
}

// Reads all of fd from its current position.
bool ReadRest(int fd, std::string& out) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// Reads all of fd, about size bytes, into a buffer not cleared first (a
// file that grew meanwhile is read on); length gets the bytes read.
bool ReadWhole(int fd, std::size_t size, std::unique_ptr<char[]>& out, std::size_t& length) {
    std::size_t capacity = size + 1;
    out = std::make_unique_for_overwrite<char[]>(capacity);
    length = 0;
    for (;;) {
        if (length == capacity) {
            auto bigger = std::make_unique_for_overwrite<char[]>(capacity * 2);
            std::memcpy(bigger.get(), out.get(), length);
            out = std::move(bigger);
            capacity *= 2;
        }
        const ssize_t n = ::read(fd, out.get() + length, capacity - length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        length += static_cast<std::size_t>(n);
    }
}

}  // namespace

std::optional<ImapIndexRead> ReadIndexEntry(const std::string& path) {
    std::optional<StoredMessage> file = StoredMessage::Open(path);
    if (!file) return std::nullopt;
    ImapIndexRead e;
    std::string head;
    if (file->Enciphered()) {
        // Enciphered: sizes and offsets count in the clear text.
        std::optional<std::string> clear = file->Content();
        if (!clear) return std::nullopt;
        head = std::move(*clear);
        e.size = static_cast<std::uint32_t>(head.size());
    } else {
        head.resize(static_cast<std::size_t>(std::min<std::uint64_t>(file->FileSize(), kImapIndexHeaderMax + 1)));
        head.resize(file->ReadAt(0, head.data(), head.size()));
        e.size = static_cast<std::uint32_t>(file->FileSize() & 0xFFFFFFFFu);
    }
    std::size_t end = HeaderEnd(std::string_view(head).substr(0, kImapIndexHeaderMax + 4));
    if (end == std::string::npos && head.size() < kImapIndexHeaderMax && head.size() == e.size) end = head.size();
    if (end != std::string::npos && end <= kImapIndexHeaderMax) {
        e.headerKept = true;
        e.header = head.substr(0, end);
    }
    return e;
}

namespace {

// The indexes the process keeps, least recently asked for first.
struct KeptIndex {
    std::string dir;
    std::int32_t uidValidity = 0;
    std::shared_ptr<ImapFolderIndex> index;
};
std::deque<KeptIndex>& KeptIndexes() {
    static std::deque<KeptIndex> kept;
    return kept;
}

}  // namespace

namespace {

ImapFolderIndex::FileId IdOf(const struct stat& st) {
    ImapFolderIndex::FileId id;
    id.present = true;
    id.dev = static_cast<unsigned long long>(st.st_dev);
    id.ino = static_cast<unsigned long long>(st.st_ino);
    id.size = static_cast<long long>(st.st_size);
    id.mtimeNs = plat::TimeNs(st.st_mtim);
    id.ctimeNs = plat::TimeNs(st.st_ctim);
    return id;
}

}  // namespace

std::shared_ptr<ImapFolderIndex> ImapFolderIndex::Of(const std::string& folderDir, std::int32_t uidValidity) {
    auto& kept = KeptIndexes();
    std::shared_ptr<ImapFolderIndex> index;
    for (auto it = kept.begin(); it != kept.end(); ++it) {
        if (it->dir != folderDir) continue;
        // A folder made anew (new records, its index file gone or another)
        // may hold other files under the same names and sizes.
        FileId now;
        struct stat st {};
        if (::lstat((folderDir + std::string(kImapIndexFileName)).c_str(), &st) == 0) now = IdOf(st);
        if (it->uidValidity == uidValidity && (!it->index->loaded_ || it->index->fileId_ == now)) index = it->index;
        kept.erase(it);
        break;
    }
    if (!index) index = std::make_shared<ImapFolderIndex>(folderDir);
    kept.push_back({folderDir, uidValidity, index});
    std::size_t bytes = 0;
    for (const auto& k : kept) bytes += k.index->Bytes();
    while (kept.size() > 1 && (kept.size() > kImapIndexKeptFolders || bytes > kImapIndexKeptBytes)) {
        bytes -= kept.front().index->Bytes();
        kept.pop_front();   // sessions that have it open keep their reference
    }
    return index;
}

void ImapFolderIndex::Forget(const std::string& folderDir) {
    auto& kept = KeptIndexes();
    kept.erase(std::remove_if(kept.begin(), kept.end(),
                              [&](const KeptIndex& k) { return k.dir.compare(0, folderDir.size(), folderDir) == 0; }),
               kept.end());
}

void ImapFolderIndex::Load() {
    loaded_ = true;
    int fd = plat::OpenNoFollow(dir_ + std::string(kImapIndexFileName), O_RDONLY);
    if (fd < 0) return;
    std::string data;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return;
    }
    if (st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
    bool ok = ReadRest(fd, data);
    ::close(fd);
    if (!ok) return;
    fileId_ = IdOf(st);
    Parse(std::move(data));
}

void ImapFolderIndex::Parse(std::string data) {
    entries_.clear();
    byName_.clear();
    hashed_ = false;
    next_ = 0;
    built_.clear();
    loadedBytes_ = std::move(data);
    bytes_ = loadedBytes_.size();
    std::string_view bytes = loadedBytes_;
    if (bytes.substr(0, kIndexMagic.size()) != kIndexMagic) return;
    std::size_t pos = kIndexMagic.size();
    // name NUL, file size, clear size, kept flag, header length, header bytes
    while (pos < bytes.size()) {
        const void* nulAt = std::memchr(bytes.data() + pos, '\0', std::min(bytes.size() - pos, kImapMessageNameMax + 1));
        if (nulAt == nullptr) break;
        std::size_t nul = static_cast<std::size_t>(static_cast<const char*>(nulAt) - bytes.data());
        if (nul + 14 > bytes.size()) break;
        const char* p = bytes.data() + nul + 1;
        ImapIndexEntry e;
        e.name = bytes.substr(pos, nul - pos);
        e.fileSize = GetLe32(p);
        e.size = GetLe32(p + 4);
        e.headerKept = p[8] != 0;
        std::uint32_t length = GetLe32(p + 9);
        pos = nul + 14;
        if (length > kImapIndexHeaderMax || pos + length > bytes.size()) break;
        e.header = bytes.substr(pos, length);
        pos += length;
        entries_.push_back(e);
    }
}

ImapIndexEntry* ImapFolderIndex::Find(std::string_view name) {
    if (next_ < entries_.size() && entries_[next_].name == name) return &entries_[next_++];
    if (!hashed_) {
        hashed_ = true;
        byName_.reserve(entries_.size() + 16);
        // The first of two entries with one name stays, as a lookup by name found it.
        for (std::size_t i = 0; i < entries_.size(); ++i) byName_.emplace(entries_[i].name, i);
    }
    auto it = byName_.find(name);
    if (it == byName_.end()) return nullptr;
    next_ = it->second + 1;
    return &entries_[it->second];
}

const ImapIndexEntry* ImapFolderIndex::Get(const std::string& name, std::uint32_t fileSize) {
    if (!loaded_) Load();
    ImapIndexEntry* found = Find(name);
    if (found && found->fileSize == fileSize) return found;
    auto read = ReadIndexEntry(dir_ + name);
    if (!read) return nullptr;
    dirty_ = true;
    bytes_ += read->header.size() + (found ? 0 : name.size());
    built_.push_back(std::move(read->header));
    ImapIndexEntry e;
    e.fileSize = fileSize;
    e.size = read->size;
    e.headerKept = read->headerKept;
    e.header = built_.back();
    if (found) {
        e.name = found->name;
        return &(*found = e);
    }
    built_.push_back(name);
    e.name = built_.back();
    entries_.push_back(e);
    if (hashed_) byName_.emplace(e.name, entries_.size() - 1);
    return &entries_.back();
}

void ImapFolderIndex::Save(const std::vector<std::string>& keep) {
    if (!dirty_) return;
    dirty_ = false;
    std::string out(kIndexMagic);
    for (const auto& name : keep) {
        const ImapIndexEntry* found = Find(name);
        if (found == nullptr) continue;
        const ImapIndexEntry& e = *found;
        out += name;
        out += '\0';
        char b[13];
        PutLe32(b, e.fileSize);
        PutLe32(b + 4, e.size);
        b[8] = e.headerKept ? 1 : 0;
        PutLe32(b + 9, static_cast<std::uint32_t>(e.header.size()));
        out.append(b, sizeof b);
        out += e.header;
    }
    // A hint: a lost write only costs rebuilding entries.
    const std::string path = dir_ + std::string(kImapIndexFileName);
    struct stat st {};
    if (!plat::ReplaceNoFollow(path, out, false, kImapFileMode) || ::lstat(path.c_str(), &st) != 0) {
        // Kept in memory only what matches a file: nothing.
        fileId_ = FileId{};
        Parse(std::string());
        return;
    }
    fileId_ = IdOf(st);
    // What is kept in memory shrinks to the same: entries of messages gone
    // do not pile up in an index the process keeps.
    Parse(std::move(out));
}

// ---- ImapMessage ----

ImapMessage::ImapMessage(ImapRecord record, ImapFolderIndex* index) : record_(std::move(record)), index_(index) {}

ImapMessage::ImapMessage(const char* recordBytes, ImapFolderIndex* index) : index_(index) {
    record_.DecodeFrom(recordBytes);
}

ImapMessage::ImapMessage(const ImapMessage& other)
    : record_(other.record_), parts_(other.parts_ ? std::make_unique<message>(*other.parts_) : nullptr),
      index_(other.index_), slot_(other.slot_), stored_(other.stored_) {}

ImapMessage& ImapMessage::operator=(const ImapMessage& other) {
    if (this != &other) {
        record_ = other.record_;
        parts_ = other.parts_ ? std::make_unique<message>(*other.parts_) : nullptr;
        index_ = other.index_;
        slot_ = other.slot_;
        stored_ = other.stored_;
    }
    return *this;
}

const ImapIndexEntry* ImapMessage::IndexEntry() {
    if (Vanished()) return nullptr;
    return index_->Get(record_.name, record_.size);
}

const message* ImapMessage::GetParts() {
    if (parts_) return parts_.get();
    if (Vanished()) return nullptr;
    auto tree = std::make_unique<message>();
    if (!tree->Parse(Path(), 0, 0xFFFFFFFFu)) return nullptr;
    parts_ = std::move(tree);
    return parts_.get();
}

std::optional<std::string> ImapMessage::HeaderBlock() {
    if (const ImapIndexEntry* e = IndexEntry(); e && e->headerKept) return std::string(e->header);
    return ReadHeaderBlock();
}

std::optional<std::string> ImapMessage::ReadHeaderBlock() {
    if (Vanished()) return std::nullopt;
    MessageFile file(Path(), 0, parts_ ? parts_->headerBytes : 0xFFFFFFFFu);
    if (file.Failed()) return std::nullopt;
    std::string out, line;
    while (file.ReadLine(line, kPartLineLimit + 1)) {
        out += line;
        if (line == "\n" || line == "\r\n") break;
    }
    return out;
}

std::optional<std::string> ImapMessage::Content() {
    if (Vanished()) return std::nullopt;
    std::optional<StoredMessage> file = StoredMessage::Open(Path());
    if (!file) return std::nullopt;
    return file->Content();
}

bool ImapMessage::AppendContentLiteral(std::string& out) {
    if (Vanished()) return false;
    std::optional<StoredMessage> file = StoredMessage::Open(Path());
    if (!file) return false;
    auto announce = [&out](std::size_t size) {
        char digits[24];
        out += '{';
        out.append(digits, std::to_chars(digits, digits + sizeof digits, size).ptr);
        out += "}\r\n";
    };
    if (file->Enciphered()) {
        std::optional<std::string> clear = file->Content();
        if (!clear) return false;
        announce(clear->size());
        out += *clear;
        return true;
    }
    // The announced size is the file's; a file that is not that size when
    // read is answered from what was read instead.
    const std::size_t size = static_cast<std::size_t>(file->FileSize());
    const std::size_t mark = out.size();
    announce(size);
    const std::size_t at = out.size();
    if (!file->AppendStored(out)) {
        out.resize(mark);
        return false;
    }
    if (out.size() - at == size) return true;
    std::string content = out.substr(at);
    out.resize(mark);
    announce(content.size());
    out += content;
    return true;
}

std::optional<std::string> ImapMessage::HeaderField(std::string_view name) {
    std::optional<std::string> value;
    HeaderFields(name, [&](std::string_view v) {
        value = std::string(v);
        return false;
    });
    return value;
}

bool ImapMessage::HeaderFields(std::string_view name, const std::function<bool(std::string_view)>& each) {
    const ImapIndexEntry* e = IndexEntry();
    if (!e || !e->headerKept) {
        auto header = GetHeader();
        if (!header) return false;
        for (const std::string& line : header->Lines()) {
            if (line.size() <= name.size() || line[name.size()] != ':' || !EqualsNoCase(line.substr(0, name.size()), name))
                continue;
            std::string_view rest = std::string_view(line).substr(name.size() + 1);
            std::size_t from = rest.find_first_not_of(" \t");
            if (!each(from == std::string_view::npos ? std::string_view() : rest.substr(from))) break;
        }
        return true;
    }
    // Straight from the kept block, without splitting it into lines.
    std::string_view block = e->header;
    std::optional<std::string> value;
    std::size_t pos = 0;
    while (pos < block.size()) {
        std::size_t lf = block.find('\n', pos);
        std::size_t end = lf == std::string_view::npos ? block.size() : lf;
        std::string_view line = block.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const bool last = line.empty();
        const bool continued = !last && (line[0] == ' ' || line[0] == '\t');
        if (value) {
            if (continued) {
                *value += ' ';
                std::size_t from = line.find_first_not_of(" \t");
                if (from != std::string_view::npos) *value += line.substr(from);
                continue;
            }
            if (!each(*value)) return true;
            value.reset();
        }
        if (last) break;
        if (continued || line.size() <= name.size() || line[name.size()] != ':' ||
            !EqualsNoCase(line.substr(0, name.size()), name))
            continue;
        std::string_view rest = line.substr(name.size() + 1);
        std::size_t from = rest.find_first_not_of(" \t");
        value = std::string(from == std::string_view::npos ? std::string_view() : rest.substr(from));
    }
    if (value) each(*value);
    return true;
}

std::unique_ptr<EmailHeader> ImapMessage::GetHeader() {
    if (const ImapIndexEntry* e = IndexEntry(); e && e->headerKept) {
        auto h = std::make_unique<EmailHeader>();
        std::string_view block = e->header;
        while (!block.empty()) {
            std::size_t lf = block.find('\n');
            std::string_view line = block.substr(0, lf);
            block = lf == std::string_view::npos ? std::string_view() : block.substr(lf + 1);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (line.empty()) break;
            h->AddLine(line);
        }
        return h;
    }
    if (parts_) return std::make_unique<EmailHeader>(Path(), *parts_);
    // Too large for the index and no part tree yet: the header alone, read
    // up to its empty line, rather than the whole file parsed into a tree.
    if (Vanished() || MessageFile(Path(), 0, 0).Failed()) return nullptr;
    message headerOnly;
    headerOnly.bodyBytes = 0xFFFFFFFFu;
    return std::make_unique<EmailHeader>(Path(), headerOnly);
}

std::uint32_t ImapMessage::GetSize() {
    if (record_.clearSize) return record_.size;
    if (const ImapIndexEntry* e = IndexEntry()) {
        if (e->size == record_.size) {
            // Kept in the record: the next session needs no index for it.
            record_.clearSize = true;
            index_->NoteClearSize();
        }
        return e->size;
    }
    if (record_.size >= kImapTrustedSizeMin) return record_.size;
    if (parts_) return parts_->headerBytes + parts_->bodyBytes;
    if (Vanished()) return record_.size;
    MessageFile file(Path(), 0, 0xFFFFFFFFu);
    if (file.Failed()) return record_.size;
    return file.Remaining();
}

void ImapMessage::WriteEnvelope(std::string& out) {
    auto header = GetHeader();
    if (!header) {
        out += "NIL";
        return;
    }
    WriteEnvelopeFrom(*header, out);
}

void ImapMessage::WriteBodyStructure(std::string& out, bool extensions) {
    const message* top = GetParts();
    if (!top) {
        out += "NIL";
        return;
    }
    WriteBodyStructureOf(Path(), *top, out, extensions);
}

// ---- the records the process keeps ----

// The records stay encoded until a list is made of them: a SELECT needs
// only their number and what their flag bytes say.
struct ImapKeptState {
    ImapFileId file;    // IMAP.MRK as it was read
    std::unique_ptr<char[]> bytes;   // the file's whole records, the header's included
    ImapFolderHeader header;
    std::size_t count = 0;
    ImapRecord Record(std::size_t i) const { return ImapRecord::Decode(bytes.get() + (i + 1) * kImapRecordSize); }
    std::uint32_t recent = 0;
    std::uint32_t unseen = 0;
    std::uint32_t firstUnseen = 0;   // a sequence number; 0: none
};

namespace {

// Decoded state files by folder, least recently used first. Other sessions,
// processes and tools write IMAP.MRK too (in place for flags), so a kept
// one is only taken while the file found has the identity it was read with,
// and is only kept when it was read kRacyWindowNs after the file's last
// change: a later write then always moves its times. (plat::CachedFile would
// follow a link at the state file's name.)
struct KeptState {
    std::string dir;
    std::shared_ptr<const ImapKeptState> state;
};
std::deque<KeptState>& KeptStates() {
    static std::deque<KeptState> kept;
    return kept;
}

std::shared_ptr<const ImapKeptState> FindKeptState(const std::string& dir, const ImapFileId& file) {
    auto& kept = KeptStates();
    auto it = std::find_if(kept.begin(), kept.end(), [&](const KeptState& k) { return k.dir == dir; });
    if (it == kept.end()) return nullptr;
    std::shared_ptr<const ImapKeptState> state = std::move(it->state);
    kept.erase(it);
    if (!(state->file == file)) return nullptr;
    kept.push_back({dir, state});
    return state;
}

void KeepState(const std::string& dir, std::shared_ptr<const ImapKeptState> state) {
    auto& kept = KeptStates();
    kept.erase(std::remove_if(kept.begin(), kept.end(), [&](const KeptState& k) { return k.dir == dir; }), kept.end());
    if (state->count > kImapStateKeptRecords) return;
    kept.push_back({dir, std::move(state)});
    std::size_t records = 0;
    for (const auto& k : kept) records += k.state->count;
    while (kept.size() > kImapStateKeptFolders || records > kImapStateKeptRecords) {
        records -= kept.front().state->count;
        kept.pop_front();
    }
}

std::uint64_t& StateReads() {
    static std::uint64_t reads = 0;
    return reads;
}

void ForgetKeptStates(const std::string& folderDir, bool below) {
    auto& kept = KeptStates();
    kept.erase(std::remove_if(kept.begin(), kept.end(),
                              [&](const KeptState& k) {
                                  return below ? k.dir.compare(0, folderDir.size(), folderDir) == 0 : k.dir == folderDir;
                              }),
               kept.end());
}

}  // namespace

std::uint64_t ImapStateReads() { return StateReads(); }

void ImapMailbox::Forget(const std::string& folderDir) {
    ImapFolderIndex::Forget(folderDir);
    ForgetKeptStates(folderDir, true);
}

// ---- ImapMailbox ----

ImapMailbox::ImapMailbox(const ImapStoreOwner& owner, std::string folderDir) : owner_(owner), dir_(std::move(folderDir)) {
    if (!dir_.empty() && dir_.back() != '/') dir_ += '/';
    index_ = std::make_shared<ImapFolderIndex>(dir_);
    ResetHeader();
}

void ImapMailbox::SaveIndex() {
    if (index_->TakeClearSizes() && Lock()) {
        WriteFlagBytes(true);   // a hint: lost, it is learned again
        Unlock();
    }
    if (!index_->Dirty()) return;
    MakeList();
    std::vector<std::string> keep;
    keep.reserve(list_.size());
    for (const auto& m : list_)
        if (!m.Vanished()) keep.push_back(m.Record().name);
    index_->Save(keep);
}

namespace {

// The watch count at which IMAP.MRK last matched the files, by folder.
std::unordered_map<std::string, std::uint64_t>& MatchedCounts() {
    static std::unordered_map<std::string, std::uint64_t> matched;
    return matched;
}

void NoteMatched(const std::string& dir, std::optional<std::uint64_t> count) {
    auto& matched = MatchedCounts();
    if (!count) {
        matched.erase(dir);
        return;
    }
    if (matched.size() >= plat::kDirWatchMax) matched.clear();
    matched[dir] = *count;
}

}  // namespace

void ImapMailbox::BeginOwnChange(std::vector<std::string> names) { MailFolderWatch().BeginOwn(dir_, std::move(names)); }

void ImapMailbox::EndOwnChange(bool recordsSaved) {
    MailFolderWatch().EndOwn(dir_);
    if (!recordsSaved) NoteMatched(dir_, std::nullopt);
}

ImapMailbox::~ImapMailbox() {
    if (lockDepth_ > 0) {
        lockDepth_ = 1;
        Unlock();
    }
}

namespace {

// A folder made anew never takes a UIDVALIDITY given before, even within the
// same second: its UIDs start at 1 again (RFC 3501 2.3.1.1).
std::int32_t NextUidValidity() {
    static std::int64_t last = 0;
    last = std::max(Now(), last + 1);
    return static_cast<std::int32_t>(last);
}

}  // namespace

void ImapMailbox::ResetHeader() {
    header_ = ImapFolderHeader{};
    header_.uidValidity = static_cast<std::int32_t>(Now());
    list_.Clear();
    pending_.reset();
    lastScan_ = 0;
    dirty_ = false;
}

std::string ImapMailbox::StatePath() const {
    return plat::FindNoCase(dir_, kImapStateFileName).value_or(dir_ + std::string(kImapStateFileName));
}

std::string ImapMailbox::LockPath() const { return dir_ + std::string(kImapLockName); }

namespace {

// The lock files this process holds. The engine is single-threaded and
// nothing runs the loop while one is held, so another session of the process
// never finds one of these taken: only other processes are waited for.
std::set<std::string>& HeldLocks() {
    static std::set<std::string> held;
    return held;
}

}  // namespace

int ImapLocksHeld() { return static_cast<int>(HeldLocks().size()); }

bool ImapMailbox::Lock() {
    if (lockDepth_++ > 0) return true;
    const std::string path = LockPath();
    // Waited for here, without running the loop: a nested loop runs other
    // sessions' commands, whose own waits would then stack on this one.
    for (int waited = 0; !HeldLocks().count(path) && !owner_.Ending(); waited += kImapLockWaitMs) {
        if (plat::CreateExclusive(path)) {
            HeldLocks().insert(path);
            return true;
        }
        if (waited >= kImapLockWaitMaxMs || !plat::IsPlainDir(dir_)) break;
        ::usleep(kImapLockWaitMs * 1000);
    }
    --lockDepth_;
    return false;
}

void ImapMailbox::Unlock() {
    if (lockDepth_ == 0) return;
    if (--lockDepth_ == 0) {
        if (!sharedLock_) {
            std::remove(LockPath().c_str());
            HeldLocks().erase(LockPath());
        }
        sharedLock_ = false;
    }
}

void ImapMailbox::ShareHeldLock() {
    lockDepth_ = 1;
    sharedLock_ = true;
}

std::shared_ptr<const ImapKeptState> ImapMailbox::ReadState(bool* kept, bool keptOnly) const {
    if (kept) *kept = false;
    // The name as this server spells it: one lstat tells whether the kept records still hold.
    const std::string exact = dir_ + std::string(kImapStateFileName);
    struct stat st {};
    const bool found = ::lstat(exact.c_str(), &st) == 0;
    if (found && S_ISREG(st.st_mode)) {
        if (auto state = FindKeptState(dir_, IdOf(st))) {
            if (kept) *kept = true;
            return state;
        }
    }
    const long long started = plat::RealtimeNs();
    // Too new to be kept: the caller reads it under the lock instead.
    if (keptOnly && (!found || !S_ISREG(st.st_mode) || plat::TimeNs(st.st_mtim) >= started - plat::kRacyWindowNs ||
                     plat::TimeNs(st.st_ctim) >= started - plat::kRacyWindowNs))
        return nullptr;
    const int fd = plat::OpenNoFollow(found ? exact : StatePath(), O_RDONLY);
    if (fd < 0) return nullptr;
    ++StateReads();
    struct stat before {}, after {};
    std::unique_ptr<char[]> bytes;
    std::size_t length = 0;
    bool read = ::fstat(fd, &before) == 0 && ReadWhole(fd, static_cast<std::size_t>(before.st_size), bytes, length);
    // A file written while it was read is not kept: its identity would belong to other bytes.
    const bool steady = read && ::fstat(fd, &after) == 0 && IdOf(before) == IdOf(after) &&
                        length == static_cast<std::size_t>(before.st_size);
    ::close(fd);
    if (!read || length < kImapRecordSize) return nullptr;
    auto state = std::make_shared<ImapKeptState>();
    state->file = IdOf(before);
    state->header = *ImapFolderHeader::Decode(bytes.get());
    state->count = length / kImapRecordSize - 1;   // a torn last record is no record
    for (std::size_t i = 0; i < state->count; ++i) {
        const auto flags = static_cast<std::uint8_t>(bytes[(i + 1) * kImapRecordSize + 23]);
        if (flags & kImapRecent) ++state->recent;
        if (flags & kImapSeen) continue;
        ++state->unseen;
        if (state->firstUnseen == 0) state->firstUnseen = static_cast<std::uint32_t>(i + 1);
    }
    state->bytes = std::move(bytes);
    if (steady && state->file.mtimeNs < started - plat::kRacyWindowNs &&
        state->file.ctimeNs < started - plat::kRacyWindowNs && found && S_ISREG(st.st_mode)) {
        KeepState(dir_, state);
        if (kept) *kept = true;
    }
    return state;
}

void ImapMailbox::MakeList() const {
    if (!pending_) return;
    const std::shared_ptr<const ImapKeptState> state = std::move(pending_);
    pending_.reset();
    list_.reserve(state->count);
    const char* record = state->bytes.get() + kImapRecordSize;
    for (std::size_t i = 0; i < state->count; ++i, record += kImapRecordSize) {
        ImapMessage& m = list_.emplace_back(record, index_.get());
        m.NoteStored(static_cast<std::uint32_t>(i), m.Record().FlagByte());
    }
}

void ImapMailbox::ForgetState() const { ForgetKeptStates(dir_, false); }

bool ImapMailbox::LoadKept() {
    if (owner_.Ending()) return false;
    struct stat st {};
    if (lockDepth_ == 0 && (::lstat(LockPath().c_str(), &st) == 0 || errno != ENOENT)) return false;
    const std::optional<std::uint64_t> count = MailFolderWatch().Count(dir_);
    const auto matched = MatchedCounts().find(dir_);
    if (!count || matched == MatchedCounts().end() || matched->second != *count) return false;
    bool kept = false;
    std::shared_ptr<const ImapKeptState> state = ReadState(&kept, true);
    if (!state || !kept) return false;
    list_.Clear();
    header_ = state->header;
    index_ = ImapFolderIndex::Of(dir_, header_.uidValidity);
    pending_ = std::move(state);
    lastScan_ = Now();
    return true;
}

bool ImapMailbox::Load() {
    if (LoadKept()) return true;
    if (!Lock()) return false;
    if (owner_.Ending()) {
        Unlock();
        return false;
    }
    list_.Clear();
    pending_.reset();
    if (auto state = ReadState()) {
        header_ = state->header;
        index_ = ImapFolderIndex::Of(dir_, header_.uidValidity);
        pending_ = std::move(state);
    } else {
        NoteMatched(dir_, std::nullopt);   // the records went: they match nothing any more
        ResetHeader();
        if (!WriteHeader(true)) {
            Unlock();
            return false;
        }
        index_ = ImapFolderIndex::Of(dir_, header_.uidValidity);
    }
    bool ok = true;
    std::optional<std::uint64_t> count = MailFolderWatch().Count(dir_);
    if (auto it = MatchedCounts().find(dir_); count && it != MatchedCounts().end() && it->second == *count) {
        lastScan_ = Now();   // no file came or went since the records were matched
    } else {
        lastScan_ = 0;
        ok = Rescan();
    }
    Unlock();
    return ok;
}

bool ImapMailbox::WriteHeader(bool createNew) {
    ForgetState();
    if (createNew) header_.uidValidity = NextUidValidity();
    auto bytes = header_.Encode();
    std::string_view view(bytes.data(), bytes.size());
    if (createNew) return plat::ReplaceNoFollow(dir_ + std::string(kImapStateFileName), view, false, kImapFileMode);
    int fd = plat::OpenNoFollow(StatePath(), O_WRONLY);
    if (fd < 0) return false;
    bool ok = ::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
    return ::close(fd) == 0 && ok;
}

bool ImapMailbox::WriteStateFile() {
    MakeList();
    ForgetState();
    std::string content;
    content.reserve((list_.size() + 1) * kImapRecordSize);
    auto h = header_.Encode();
    content.append(h.data(), h.size());
    std::uint32_t slot = 0;
    std::vector<std::uint8_t> written;
    written.reserve(list_.size());
    for (const auto& m : list_) {
        if (m.Vanished()) continue;
        auto r = m.Record().Encode();
        // Taken as recent here (or by another session before): stored as taken.
        const auto stored = m.StoredFlagByte();
        if (takesRecent_ || (stored && !(*stored & kImapRecent))) r[23] = static_cast<char>(r[23] & ~kImapRecent);
        written.push_back(static_cast<std::uint8_t>(r[23]));
        content.append(r.data(), r.size());
    }
    if (!plat::ReplaceNoFollow(StatePath(), content, false, kImapFileMode)) return false;
    for (auto& m : list_) {
        if (m.Vanished()) m.ForgetSlot();
        else {
            m.NoteStored(slot, written[slot]);
            ++slot;
        }
    }
    return true;
}

bool ImapMailbox::Save() {
    if (owner_.Ending() || !dirty_) return true;
    if (!Lock()) return false;
    bool ok = WriteStateFile();
    if (ok) dirty_ = false;
    Unlock();
    return ok;
}

bool ImapMailbox::DueForScan() {
    std::int64_t now = Now();
    if (lastScan_ != 0 && now - lastScan_ < kImapScanIntervalSeconds) return false;
    lastScan_ = now;
    return true;
}

bool ImapMailbox::Rescan() {
    if (owner_.Ending() || !DueForScan()) return true;
    if (!Lock()) return false;
    MakeList();
    // Taken before the listing: a file arriving meanwhile moves it.
    std::optional<std::uint64_t> count = MailFolderWatch().Count(dir_);
    NoteMatched(dir_, std::nullopt);
    std::vector<FoundFile> files;
    if (!ListMessageFiles(dir_, owner_, files)) {
        Unlock();
        return owner_.Ending();   // an ending session leaves everything as it was
    }
    // Match records to files, newest first; a record without its file goes.
    std::vector<char> taken(files.size(), 0);
    std::unordered_multimap<std::string, std::size_t> byName;
    byName.reserve(files.size());
    for (std::size_t f = 0; f < files.size(); ++f) byName.emplace(Lower(files[f].name), f);
    std::size_t removed = 0, walked = 0;
    for (std::size_t i = list_.size(); i-- > 0;) {
        const ImapRecord& r = list_[i].Record();
        bool found = false;
        auto [from, to] = byName.equal_range(Lower(r.name));
        for (auto it = from; it != to; ++it) {
            std::size_t f = it->second;
            if (taken[f] || files[f].size != r.size) continue;
            taken[f] = 1;
            found = true;
            break;
        }
        if (!found) {
            list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(i));
            ++removed;
        }
        if (++walked % kImapCheckEveryRecords == 0 && owner_.Ending()) {
            Unlock();
            return true;
        }
    }
    std::size_t added = 0;
    for (std::size_t f = 0; f < files.size(); ++f) {
        if (taken[f]) continue;
        ImapRecord r;
        r.name = files[f].name;
        r.size = files[f].size;
        r.flags = kImapRecent;
        r.uid = static_cast<std::uint32_t>(header_.nextUid++);
        r.date = files[f].mtime;
        list_.emplace_back(std::move(r), index_.get());
        ++added;
    }
    if (added > 0 || removed > 0) {
        dirty_ = true;
        // On a full disk the records stay in memory: the folder can still be
        // read and emptied, and the next scan numbers the same files alike.
        if (!Save()) count.reset();
    }
    NoteMatched(dir_, count);
    Unlock();
    return true;
}

bool ImapMailbox::ReportVanished(std::vector<std::string>& lines) {
    MakeList();
    bool any = false;
    for (std::size_t k = list_.size(); k-- > 0;) {
        if (!list_[k].Vanished()) continue;
        lines.push_back("* " + std::to_string(k + 1) + " EXPUNGE\r\n");
        list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(k));
        any = true;
    }
    return any;
}

namespace {

// The flags m changed since the byte it last knew stored (all, when it knew none).
std::uint8_t UnsavedFlags(const ImapMessage& m) {
    const auto stored = m.StoredFlagByte();
    return static_cast<std::uint8_t>((stored ? (*stored ^ m.Record().flags) : 0xFF) & ~kImapClearSizeBit &
                                     ~kImapRecent);
}

}  // namespace

bool ImapMailbox::MergedStateCurrent() const {
    if (!merged_.present) return false;
    struct stat st {};
    if (::lstat((dir_ + std::string(kImapStateFileName)).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return IdOf(st) == merged_ && merged_.mtimeNs < mergedAtNs_ - plat::kRacyWindowNs &&
           merged_.ctimeNs < mergedAtNs_ - plat::kRacyWindowNs;
}

bool ImapMailbox::Sync(std::vector<std::string>& lines, bool expungeAllowed) {
    // Read at every command unless surely unchanged: a session working on
    // flags another changed a moment ago would undo that change.
    if (MergedStateCurrent()) {
        // What an earlier look found gone is reported at the first chance.
        if (expungeAllowed) ReportVanished(lines);
        return true;
    }
    if (!Lock()) return false;
    if (owner_.Ending()) {
        Unlock();
        return true;
    }
    const long long readAt = plat::RealtimeNs();
    const std::shared_ptr<const ImapKeptState> state = ReadState();
    if (!state) {
        Unlock();
        return false;
    }
    merged_ = state->file;
    mergedAtNs_ = readAt;
    MakeList();
    header_ = state->header;
    bool changed = false;
    bool taken = false;   // new records stored as recent, this session takes them
    auto vanish = [](ImapMessage& m) {
        if (m.Vanished()) return;
        m.Record().name.clear();
        m.Record().flags = static_cast<std::uint8_t>((m.Record().flags & ~kImapRecent) | kImapSeen | kImapDeleted);
    };
    std::size_t i = 0;
    for (std::size_t k = 0; k < state->count; ++k) {
        ImapRecord rec = state->Record(k);
        while (i < list_.size() && list_[i].Record().uid < rec.uid) vanish(list_[i++]);
        const std::uint8_t stored = rec.FlagByte();
        if (i >= list_.size()) {
            list_.emplace_back(std::move(rec), index_.get()).NoteStored(static_cast<std::uint32_t>(k), stored);
            ++i;
            changed = true;
            taken = taken || (takesRecent_ && (stored & kImapRecent));
        } else if (list_[i].Record().uid == rec.uid) {
            ImapMessage& m = list_[i];
            const std::uint8_t mine = m.Record().flags;
            // Flags this object changed and has not written yet stay its own.
            const std::uint8_t unsaved = UnsavedFlags(m);
            m.Record().clearSize = m.Record().clearSize || rec.clearSize;
            m.NoteStored(static_cast<std::uint32_t>(k), stored);
            // What this session took as recent stays so in its view alone.
            auto flags = takesRecent_ ? static_cast<std::uint8_t>((rec.flags & ~kImapRecent) | (mine & kImapRecent))
                                      : rec.flags;
            flags = static_cast<std::uint8_t>((flags & ~unsaved) | (mine & unsaved));
            if (list_[i].Record().flags != flags) {
                list_[i].Record().flags = flags;
                lines.push_back("* " + std::to_string(i + 1) + " FETCH (FLAGS (" + FormatImapFlags(flags) + "))\r\n");
            }
            ++i;
        }
        // A record older than the current entry is one this list never had: skipped.
    }
    while (i < list_.size()) vanish(list_[i++]);
    if (expungeAllowed && ReportVanished(lines)) changed = true;
    if (taken) WriteFlagBytes(false);
    if (changed) {
        lines.push_back("* " + std::to_string(list_.size()) + " EXISTS\r\n");
        lines.push_back("* " + std::to_string(CountRecent()) + " RECENT\r\n");
    }
    Unlock();
    return true;
}

bool ImapMailbox::SaveFlags() {
    if (!Lock()) return false;
    bool ok = WriteFlagBytes(false);
    if (ok) dirty_ = false;
    Unlock();
    return ok;
}

namespace {

// The flag byte to store for m over the one found in IMAP.MRK: only the
// flags m changed since the byte it last knew (all, when it knew none), so
// another session's change to the other flags stays; a learned clear size
// stays too, and only its bit is added where no flags are ours to write.
char FlagByteOver(const ImapMessage& m, std::uint8_t found, bool clearSizesOnly) {
    const ImapRecord& r = m.Record();
    const std::uint8_t changed = clearSizesOnly ? 0 : UnsavedFlags(m);
    auto flags = static_cast<std::uint8_t>(((found & ~changed) | (r.flags & changed)) & ~kImapClearSizeBit);
    // A message this session shows as recent is taken: no other session sees it so (RFC 3501 2.3.2).
    if (r.flags & kImapRecent) flags = static_cast<std::uint8_t>(flags & ~kImapRecent);
    return static_cast<char>(flags | ((r.clearSize || (found & kImapClearSizeBit)) ? kImapClearSizeBit : 0));
}

// Another session took m as recent after this one read the records: not recent here.
void YieldRecent(ImapMessage& m, std::uint8_t found) {
    const auto stored = m.StoredFlagByte();
    if ((m.Record().flags & kImapRecent) && stored && (*stored & kImapRecent) && !(found & kImapRecent))
        m.Record().flags = static_cast<std::uint8_t>(m.Record().flags & ~kImapRecent);
}

// m wrote flag over what another session stored: its view becomes the
// stored flags (its own \Recent stays, a view of this session alone).
void TakeWritten(ImapMessage& m, std::uint32_t slot, char flag) {
    const auto byte = static_cast<std::uint8_t>(flag);
    ImapRecord& r = m.Record();
    r.flags = static_cast<std::uint8_t>((byte & ~kImapClearSizeBit & ~kImapRecent) | (r.flags & kImapRecent));
    r.clearSize = r.clearSize || (byte & kImapClearSizeBit) != 0;
    m.NoteStored(slot, byte);
}

// Whether the record stored at bytes is the one r stands for.
bool SameRecord(const char* bytes, const ImapRecord& r) {
    return GetLe32(bytes + 24) == r.uid && std::string_view(bytes, strnlen(bytes, kImapMessageNameMax)) == r.name;
}

}  // namespace

bool ImapMailbox::WriteFlagBytesAtSlots(int fd, const std::vector<std::size_t>& changed, bool clearSizesOnly,
                                        bool& ok) {
    for (std::size_t i : changed) {
        ImapMessage& m = list_[i];
        if (m.Slot() == ImapMessage::kNoSlot) return false;
        char record[kImapRecordSize];
        const off_t at = static_cast<off_t>((m.Slot() + std::uint64_t{1}) * kImapRecordSize);
        if (::pread(fd, record, sizeof record, at) != static_cast<ssize_t>(sizeof record) ||
            !SameRecord(record, m.Record()))
            return false;
        YieldRecent(m, static_cast<std::uint8_t>(record[23]));
        const char flag = FlagByteOver(m, static_cast<std::uint8_t>(record[23]), clearSizesOnly);
        if (flag != record[23]) {
            ForgetState();
            if (::pwrite(fd, &flag, 1, at + 23) != 1) {
                ok = false;
                return true;
            }
        }
        TakeWritten(m, m.Slot(), flag);
    }
    return true;
}

bool ImapMailbox::WriteFlagBytes(bool clearSizesOnly) {
    MakeList();
    // The records whose flag byte this object changed since it last read or wrote it.
    std::vector<std::size_t> changed;
    for (std::size_t i = 0; i < list_.size(); ++i) {
        const ImapMessage& m = list_[i];
        if (m.Vanished()) continue;
        const auto stored = m.StoredFlagByte();
        const bool differs = clearSizesOnly ? m.Record().clearSize && !(stored && (*stored & kImapClearSizeBit))
                                            : m.FlagsUnsaved();
        if (differs) changed.push_back(i);
    }
    if (changed.empty()) return true;
    int fd = plat::OpenNoFollow(StatePath(), O_RDWR);
    if (fd < 0) return false;
    // In place, no new disk blocks, so a full disk still takes flag changes
    // (and deletion marks); each byte written stands alone after a crash.
    bool ok = true;
    if (changed.size() <= kImapFlagWritesBySlot && WriteFlagBytesAtSlots(fd, changed, clearSizesOnly, ok))
        return ::close(fd) == 0 && ok;
    // Many, or places moved: one read of the whole file finds them all.
    std::string bytes;
    ok = ReadRest(fd, bytes);
    std::vector<char> wanted(list_.size(), 0);
    for (std::size_t i : changed) wanted[i] = 1;
    std::vector<std::pair<std::size_t, std::size_t>> runs;   // [first, last) of the bytes to write
    std::size_t i = 0;
    for (std::size_t off = kImapRecordSize; ok && off + kImapRecordSize <= bytes.size(); off += kImapRecordSize) {
        std::uint32_t uid = GetLe32(&bytes[off + 24]);
        while (i < list_.size() && list_[i].Record().uid < uid) ++i;
        if (i >= list_.size()) break;
        ImapMessage& m = list_[i];
        if (m.Record().uid != uid || m.Vanished()) continue;
        const auto slot = static_cast<std::uint32_t>(off / kImapRecordSize - 1);
        if (!wanted[i]) {
            m.MoveSlot(slot);   // not changed here: whatever the file holds stays
            continue;
        }
        YieldRecent(m, static_cast<std::uint8_t>(bytes[off + 23]));
        const char flag = FlagByteOver(m, static_cast<std::uint8_t>(bytes[off + 23]), clearSizesOnly);
        TakeWritten(m, slot, flag);
        if (bytes[off + 23] == flag) continue;
        bytes[off + 23] = flag;
        // Bytes close together go in one write of what was just read between them.
        if (!runs.empty() && off + 23 - runs.back().second < kImapFlagRunGap) runs.back().second = off + 24;
        else runs.emplace_back(off + 23, off + 24);
    }
    if (ok && !runs.empty()) ForgetState();
    for (const auto& [first, last] : runs) {
        if (!ok) break;
        ok = ::pwrite(fd, bytes.data() + first, last - first, static_cast<off_t>(first)) ==
             static_cast<ssize_t>(last - first);
    }
    if (!ok)
        for (std::size_t c : changed) list_[c].ForgetStored();   // written or not: the next save writes them whole
    return ::close(fd) == 0 && ok;
}

bool ImapMailbox::RemoveRecords(const std::vector<std::uint32_t>& uids) {
    if (!Lock()) return false;
    const std::shared_ptr<const ImapKeptState> state = ReadState();
    bool ok = state != nullptr;
    if (ok) {
        ForgetState();
        std::set<std::uint32_t> gone(uids.begin(), uids.end());
        std::string content;
        auto h = state->header.Encode();
        content.append(h.data(), h.size());
        for (std::size_t k = 0; k < state->count; ++k) {
            const ImapRecord r = state->Record(k);
            if (gone.count(r.uid)) continue;
            auto b = r.Encode();
            content.append(b.data(), b.size());
        }
        ok = plat::ReplaceNoFollow(StatePath(), content, false, kImapFileMode);
    }
    if (ok) dirty_ = false;
    Unlock();
    return ok;
}

std::uint32_t ImapMailbox::CountRecent() const {
    if (pending_) return pending_->recent;
    std::uint32_t n = 0;
    for (const auto& m : list_)
        if (m.Record().flags & kImapRecent) ++n;
    return n;
}

std::uint32_t ImapMailbox::FindFirstUnseen() const {
    if (pending_) return pending_->firstUnseen;
    for (std::size_t i = 0; i < list_.size(); ++i)
        if (!(list_[i].Record().flags & kImapSeen)) return static_cast<std::uint32_t>(i + 1);
    return 0;
}

std::uint32_t ImapMailbox::CountUnseen() const {
    if (pending_) return pending_->unseen;
    std::uint32_t n = 0;
    for (const auto& m : list_)
        if (!(m.Record().flags & kImapSeen)) ++n;
    return n;
}

std::size_t ImapMailbox::MessageCount() const { return pending_ ? pending_->count : list_.size(); }

ImapMessage& ImapMailbox::AddRecord(std::string name, std::uint8_t flags, std::uint32_t size, std::int32_t date) {
    MakeList();
    ImapRecord r;
    r.name = std::move(name);
    if (r.name.size() > kImapMessageNameMax) r.name.resize(kImapMessageNameMax);
    r.flags = flags;
    r.size = size;
    r.date = date;
    r.uid = static_cast<std::uint32_t>(header_.nextUid++);
    list_.emplace_back(std::move(r), index_.get());
    dirty_ = true;
    return list_.back();
}

}  // namespace qn
