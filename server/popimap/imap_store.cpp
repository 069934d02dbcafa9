/*
 * Keeps the message list of a mail folder in step with two things on disk: the message files and a
 * state file of 36-byte records that hold UIDs and flags. Load reads the state file and lets
 * Rescan match it against the directory; Sync later merges the state file into the list in memory
 * and writes the IMAP lines that tell a client what changed. Save, SaveFlags and RemoveRecords
 * carry changes back to disk. The work is done under a counted lock file, so these calls may nest.
 * List and state file stay in rising UID order, which the merges in Sync and SaveFlags depend on.
 */
#include "server/popimap/imap_store.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <unordered_map>

#include "platform/files.h"

namespace qn {

namespace {

struct FlagWord {
    std::uint8_t bit;
    std::string_view word;
};
// The order here is the order in which FormatImapFlags writes the words. The words are upper case
// because ParseImapFlags raises its input to upper case before it searches.
constexpr FlagWord kFlagWords[] = {
    {kImapSeen, "\\SEEN"}, {kImapAnswered, "\\ANSWERED"}, {kImapFlagged, "\\FLAGGED"},
    {kImapDeleted, "\\DELETED"}, {kImapDraft, "\\DRAFT"}, {kImapRecent, "\\RECENT"},
};

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Lowest byte first, whatever the host's byte order: 0x01020304 is stored as 04 03 02 01.
void PutLe32(char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::uint32_t GetLe32(const char* p) {
    std::uint32_t v = 0;
    // The cast to unsigned char keeps a byte such as 0x80 from being sign-extended and setting all
    // the higher bits of v.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// A file found by a directory scan.
struct FoundFile {
    std::string name;
    // The low 32 bits of the length, the same width as the record's size, so that Rescan can
    // compare the two directly.
    std::uint32_t size;
    std::int32_t mtime;
};

// The files of dir that count as messages, in name order.
bool ListMessageFiles(const std::string& dir, const ImapStoreOwner& owner, std::vector<FoundFile>& out) {
    // The caller passes dir with its trailing slash, since names are appended to it as they are.
    // False means that the directory could not be opened or that the session is ending; out may
    // then be partly filled.
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return false;
    std::vector<std::string> names;
    std::set<std::string> lowerNames;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.empty() || name[0] == '.') continue;   // hidden, "." and ".."
        // All names are gathered before any is judged, because a lock companion may turn up in the
        // directory after the message it covers.
        lowerNames.insert(Lower(name));
        names.push_back(std::move(name));
    }
    ::closedir(d);
    // Directory order is arbitrary. Sorting makes the UIDs that Rescan hands out follow the file
    // names.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        // A longer name would be cut in its record and then match no file at the next scan.
        if (name.size() > kImapMessageNameMax) continue;
        std::string lower = Lower(name);
        std::size_t dot = lower.rfind('.');
        std::string ext = dot == std::string::npos ? std::string() : lower.substr(dot);
        if (ext == ".lck" || ext == ".mrk") continue;
        // A lock companion: the message is still being written.
        std::string stem = dot == std::string::npos ? lower : lower.substr(0, dot);
        // Compared in lower case, so that "A.msg" is held back by "a.LCK" as well.
        if (lowerNames.count(stem + ".lck")) continue;
        struct stat st {};
        // This also drops sub-folders, which are directories inside the mail directory.
        if (::stat((dir + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        out.push_back({name, static_cast<std::uint32_t>(st.st_size & 0xFFFFFFFFu), static_cast<std::int32_t>(st.st_mtime)});
        if (!owner.Pump(0)) return false;
    }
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

// Looks for each known word anywhere in the text, so brackets, spacing and order do not matter and
// unknown words are ignored. "(\Flagged \seen)" gives the flagged and seen bits, "(\Bogus)" gives
// 0.
std::uint8_t ParseImapFlags(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::uint8_t flags = 0;
    for (const auto& f : kFlagWords)
        if (upper.find(f.word) != std::string::npos) flags |= f.bit;
    return flags;
}

// ---- records ----

std::array<char, kImapRecordSize> ImapFolderHeader::Encode() const {
    // Bytes 12 to 33 stay zero. The header fills one whole record slot, so message records begin
    // at offset 36.
    std::array<char, kImapRecordSize> b{};
    PutLe32(&b[0], static_cast<std::uint32_t>(format));
    PutLe32(&b[4], static_cast<std::uint32_t>(uidValidity));
    PutLe32(&b[8], static_cast<std::uint32_t>(nextUid));
    b[34] = '\r';
    b[35] = '\n';
    return b;
}

// Checks no field, so the result is never empty; the caller must make sure that the bytes are
// there.
std::optional<ImapFolderHeader> ImapFolderHeader::Decode(const char* bytes) {
    ImapFolderHeader h;
    h.format = static_cast<std::int32_t>(GetLe32(bytes));
    h.uidValidity = static_cast<std::int32_t>(GetLe32(bytes + 4));
    h.nextUid = static_cast<std::int32_t>(GetLe32(bytes + 8));
    return h;
}

// Layout: name from byte 0, padded with zeros, flags at 23, then UID at 24, size at 28 and date at
// 32. SaveFlags reads the UID and writes the flag byte at these offsets without going through this
// method, so the two must change together.
std::array<char, kImapRecordSize> ImapRecord::Encode() const {
    std::array<char, kImapRecordSize> b{};
    std::memcpy(b.data(), name.data(), std::min(name.size(), kImapMessageNameMax));
    b[23] = static_cast<char>(flags);
    PutLe32(&b[24], uid);
    PutLe32(&b[28], size);
    PutLe32(&b[32], static_cast<std::uint32_t>(date));
    return b;
}

ImapRecord ImapRecord::Decode(const char* bytes) {
    ImapRecord r;
    // A name of full length has no zero after it, hence the bounded length.
    r.name.assign(bytes, strnlen(bytes, kImapMessageNameMax));
    r.flags = static_cast<std::uint8_t>(bytes[23]);
    r.uid = GetLe32(bytes + 24);
    r.size = GetLe32(bytes + 28);
    r.date = static_cast<std::int32_t>(GetLe32(bytes + 32));
    return r;
}

// ---- ImapMessage ----

ImapMessage::ImapMessage(std::string folderDir, ImapRecord record)
    : folderDir_(std::move(folderDir)), record_(std::move(record)) {}

// The parsed tree is copied in depth, so that each message owns its own and a copy outlives the
// original.
ImapMessage::ImapMessage(const ImapMessage& other)
    : folderDir_(other.folderDir_), record_(other.record_),
      parts_(other.parts_ ? std::make_unique<message>(*other.parts_) : nullptr) {}

ImapMessage& ImapMessage::operator=(const ImapMessage& other) {
    if (this != &other) {
        folderDir_ = other.folderDir_;
        record_ = other.record_;
        parts_ = other.parts_ ? std::make_unique<message>(*other.parts_) : nullptr;
    }
    return *this;
}

// Parses the file on first use and keeps the tree. A failure is not remembered, so the next call
// tries again. The pointer belongs to this message; callers treat null as "no content" and write
// NIL.
const message* ImapMessage::GetParts() {
    if (parts_) return parts_.get();
    if (Vanished()) return nullptr;
    auto tree = std::make_unique<message>();
    if (!tree->Parse(Path(), 0, 0xFFFFFFFFu)) return nullptr;
    parts_ = std::move(tree);
    return parts_.get();
}

std::unique_ptr<EmailHeader> ImapMessage::GetHeader() {
    const message* top = GetParts();
    if (!top) return nullptr;
    return std::make_unique<EmailHeader>(Path(), *top);
}

// Goes from cheap to costly: the recorded size if it is large enough to be relied on, then the
// parsed tree, then the file itself. When the message has vanished or its file cannot be opened,
// the recorded size is still the answer.
std::uint32_t ImapMessage::GetSize() {
    if (record_.size >= kImapTrustedSizeMin) return record_.size;
    if (parts_) return parts_->headerBytes + parts_->bodyBytes;
    if (Vanished()) return record_.size;
    MessageFile file(Path(), 0, 0xFFFFFFFFu);
    if (file.Failed()) return record_.size;
    return file.Remaining();
}

void ImapMessage::WriteEnvelope(std::string& out) {
    const message* top = GetParts();
    if (!top) {
        out += "NIL";
        return;
    }
    WriteEnvelopeOf(Path(), *top, out);
}

void ImapMessage::WriteBodyStructure(std::string& out) {
    const message* top = GetParts();
    if (!top) {
        out += "NIL";
        return;
    }
    WriteBodyStructureOf(Path(), *top, out);
}

// ---- ImapMailbox ----

ImapMailbox::ImapMailbox(const ImapStoreOwner& owner, std::string folderDir) : owner_(owner), dir_(std::move(folderDir)) {
    // File names are appended to dir_ directly, so the slash has to be there. An empty name stays
    // empty rather than turning into the root directory.
    if (!dir_.empty() && dir_.back() != '/') dir_ += '/';
    ResetHeader();
}

ImapMailbox::~ImapMailbox() {
    if (lockDepth_ > 0) {
        // However deep the nesting was, a single Unlock now brings the count to zero and releases
        // the lock file.
        lockDepth_ = 1;
        Unlock();
    }
}

void ImapMailbox::ResetHeader() {
    header_ = ImapFolderHeader{};
    // UIDs start afresh with a new header, and a new validity value tells clients to forget those
    // they have cached.
    header_.uidValidity = static_cast<std::int32_t>(Now());
    list_.Clear();
    lastScan_ = 0;
    dirty_ = false;
}

std::string ImapMailbox::StatePath() const {
    // An existing state file is used however its name is spelled; the standard spelling serves
    // only when there is none yet.
    return plat::FindNoCase(dir_, kImapStateFileName).value_or(dir_ + std::string(kImapStateFileName));
}

std::string ImapMailbox::LockPath() const { return dir_ + std::string(kImapLockFileName); }

// Only the outermost call creates the lock file; inner calls just raise the count. Each success
// needs one Unlock. On failure the count is put back, so the caller must not unlock.
bool ImapMailbox::Lock() {
    if (lockDepth_++ > 0) return true;
    const std::string path = LockPath();
    for (int attempt = 0; attempt < kImapLockAttempts; ++attempt) {
        if (plat::CreateExclusive(path)) return true;
        // Only an existing lock file is worth waiting for.
        if (!plat::FileExistsAt(path) || owner_.Ending()) break;
        // Waiting goes through the owner's Pump, and a false result from it ends the wait early.
        if (!owner_.Pump(kImapLockWaitMs)) break;
    }
    --lockDepth_;
    return false;
}

void ImapMailbox::Unlock() {
    if (lockDepth_ == 0) return;
    if (--lockDepth_ == 0) {
        // A shared lock file belongs to another holder, who removes it.
        if (!sharedLock_) std::remove(LockPath().c_str());
        sharedLock_ = false;
    }
}

// For a caller that already holds this folder's lock through another object: Lock calls here then
// only count, and the file stays on disk at the end.
void ImapMailbox::ShareHeldLock() {
    lockDepth_ = 1;
    sharedLock_ = true;
}

bool ImapMailbox::ReadStateFile(ImapFolderHeader& header, std::vector<ImapRecord>& records) const {
    auto bytes = plat::ReadFile(StatePath());
    // Without a whole header the file counts as unreadable, and Load starts a new one.
    if (!bytes || bytes->size() < kImapRecordSize) return false;
    header = *ImapFolderHeader::Decode(bytes->data());
    records.clear();
    records.reserve(bytes->size() / kImapRecordSize);
    // An incomplete record at the end is ignored. With 108 bytes the records at 36 and 72 are read
    // and the loop stops at 108.
    for (std::size_t off = kImapRecordSize; off + kImapRecordSize <= bytes->size(); off += kImapRecordSize)
        records.push_back(ImapRecord::Decode(bytes->data() + off));
    return true;
}

// The lock is held from reading the state file to the end of the scan, so no other holder can
// change the file in between. Rescan and Save lock again inside it, which only raises the count.
bool ImapMailbox::Load() {
    if (!Lock()) return false;
    if (owner_.Ending()) {
        Unlock();
        return false;
    }
    std::vector<ImapRecord> records;
    list_.Clear();
    if (ReadStateFile(header_, records)) {
        list_.reserve(records.size());
        for (auto& r : records) list_.emplace_back(dir_, std::move(r));
    } else {
        ResetHeader();
        if (!WriteHeader(true)) {
            Unlock();
            return false;
        }
    }
    // Makes the scan due at once, even if this object has scanned a moment ago.
    lastScan_ = 0;
    bool ok = Rescan();
    Unlock();
    return ok;
}

bool ImapMailbox::WriteHeader(bool createNew) {
    auto bytes = header_.Encode();
    std::string_view view(bytes.data(), bytes.size());
    // Replaces the whole file with the header alone, so any records in it are gone. The other
    // branch overwrites the first 36 bytes in place and leaves the records as they are.
    if (createNew) return plat::AtomicReplace(dir_ + std::string(kImapStateFileName), view, false);
    std::FILE* f = std::fopen(StatePath().c_str(), "r+b");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first in the expression so that the file is closed after a failed write too; it
    // also reports errors in writing out the buffer.
    ok = std::fclose(f) == 0 && ok;
    return ok;
}

bool ImapMailbox::WriteStateFile() {
    std::string content;
    content.reserve((list_.size() + 1) * kImapRecordSize);
    auto h = header_.Encode();
    content.append(h.data(), h.size());
    for (const auto& m : list_) {
        // A vanished entry only holds its place in this session's numbering and must not return to
        // the file.
        if (m.Vanished()) continue;
        auto r = m.Record().Encode();
        content.append(r.data(), r.size());
    }
    return plat::AtomicReplace(StatePath(), content, false);
}

bool ImapMailbox::Save() {
    if (owner_.Ending() || !dirty_) return true;
    if (!Lock()) return false;
    bool ok = WriteStateFile();
    // After a failure the mark stays set, so a later Save tries again.
    if (ok) dirty_ = false;
    Unlock();
    return ok;
}

// Has a side effect: a true answer also sets the time stamp. Rescan and Sync share that stamp, so
// either one puts off the other, and a scan that fails afterwards still counts as done until the
// interval is over.
bool ImapMailbox::DueForScan() {
    std::int64_t now = Now();
    if (lastScan_ != 0 && now - lastScan_ < kImapScanIntervalSeconds) return false;
    lastScan_ = now;
    return true;
}

// A record keeps its UID only if a file with the same name, ignoring case, and the same size is
// there. A file whose size changed loses its record and comes back as a new message: with UIDs 1
// and 2 in use, a grown first file returns with UID 3 at the end of the list.
bool ImapMailbox::Rescan() {
    if (owner_.Ending() || !DueForScan()) return true;
    if (!Lock()) return false;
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
    // Walking backwards keeps the indexes still to be visited valid when an entry is erased.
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
        if (++walked % kImapPumpEveryRecords == 0 && !owner_.Pump(0)) {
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
        // UIDs only grow and new entries go to the end, which keeps the list in rising UID order.
        r.uid = static_cast<std::uint32_t>(header_.nextUid++);
        r.date = files[f].mtime;
        list_.emplace_back(dir_, std::move(r));
        ++added;
    }
    bool ok = true;
    if (added > 0 || removed > 0) {
        dirty_ = true;
        // Also writes the header, so that the raised nextUid is on disk before the lock is given
        // up.
        ok = Save();
    }
    Unlock();
    return ok;
}

// Merges the state file into the list without looking at the directory. The file wins: flags in
// memory that differ from it are overwritten. Lines for the client are added to lines, with
// message numbers counted from 1.
bool ImapMailbox::Sync(std::vector<std::string>& lines, bool expungeAllowed) {
    if (!DueForScan()) return true;
    if (!Lock()) return false;
    if (owner_.Ending()) {
        Unlock();
        return true;
    }
    ImapFolderHeader header;
    std::vector<ImapRecord> records;
    if (!ReadStateFile(header, records)) {
        Unlock();
        return false;
    }
    // Takes over the UID counter as other sessions have left it, so that AddRecord does not give
    // out a number twice.
    header_ = header;
    bool changed = false;
    // The entry stays in the list, because removing it would shift the numbers of all later
    // messages before the client has been told. Its flags are set so that it counts neither as
    // recent nor as unseen.
    auto vanish = [](ImapMessage& m) {
        if (m.Vanished()) return;
        m.Record().name.clear();
        m.Record().flags = static_cast<std::uint8_t>((m.Record().flags & ~kImapRecent) | kImapSeen | kImapDeleted);
    };
    std::size_t i = 0;
    for (auto& rec : records) {
        while (i < list_.size() && list_[i].Record().uid < rec.uid) vanish(list_[i++]);
        if (i >= list_.size()) {
            list_.emplace_back(dir_, std::move(rec));
            ++i;
            changed = true;
        } else if (list_[i].Record().uid == rec.uid) {
            if (list_[i].Record().flags != rec.flags) {
                list_[i].Record().flags = rec.flags;
                lines.push_back("* " + std::to_string(i + 1) + " FETCH (FLAGS (" + FormatImapFlags(rec.flags) + "))\r\n");
            }
            ++i;
        }
        // A record older than the current entry is one this list never had: skipped.
    }
    while (i < list_.size()) vanish(list_[i++]);
    if (expungeAllowed) {
        // Highest number first, so that each removal leaves the numbers still to be reported
        // unchanged. If 1 and 3 are gone, the lines say 3 and then 1.
        for (std::size_t k = list_.size(); k-- > 0;) {
            if (!list_[k].Vanished()) continue;
            lines.push_back("* " + std::to_string(k + 1) + " EXPUNGE\r\n");
            list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(k));
            changed = true;
        }
    }
    // Changed flags alone do not get here; the counts are sent only when the list grew or shrank.
    if (changed) {
        lines.push_back("* " + std::to_string(list_.size()) + " EXISTS\r\n");
        lines.push_back("* " + std::to_string(CountRecent()) + " RECENT\r\n");
    }
    Unlock();
    return true;
}

// Writes single flag bytes into the existing file instead of replacing it. Records that this list
// does not know keep their flags, and so do those whose message has vanished here.
bool ImapMailbox::SaveFlags() {
    if (!Lock()) return false;
    std::string path = StatePath();
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    if (!f) {
        Unlock();
        return false;
    }
    bool ok = true;
    std::vector<char> bytes;
    {
        char buf[65536];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    }
    std::size_t i = 0;
    for (std::size_t off = kImapRecordSize; ok && off + kImapRecordSize <= bytes.size(); off += kImapRecordSize) {
        std::uint32_t uid = GetLe32(&bytes[off + 24]);
        while (i < list_.size() && list_[i].Record().uid < uid) ++i;
        if (i >= list_.size()) break;
        // The list has no entry for this record, or only a vanished one. The index stays, since
        // the current entry may belong to the next record.
        if (list_[i].Record().uid != uid || list_[i].Vanished()) continue;
        char flag = static_cast<char>(list_[i].Record().flags);
        if (bytes[off + 23] == flag) continue;
        // The first record's flag byte is at 36 + 23 = 59. C streams also need this seek between
        // the reading above and a write.
        ok = std::fseek(f, static_cast<long>(off + 23), SEEK_SET) == 0 && std::fwrite(&flag, 1, 1, f) == 1;
    }
    ok = std::fclose(f) == 0 && ok;
    if (ok) dirty_ = false;
    Unlock();
    return ok;
}

// Works on the file's own records and header, not on list_, so changes saved by other sessions
// survive. Entries in memory stay until Sync finds their records gone and can report them. UIDs
// not in the file are ignored.
bool ImapMailbox::RemoveRecords(const std::vector<std::uint32_t>& uids) {
    if (!Lock()) return false;
    ImapFolderHeader header;
    std::vector<ImapRecord> records;
    bool ok = ReadStateFile(header, records);
    if (ok) {
        std::set<std::uint32_t> gone(uids.begin(), uids.end());
        std::string content;
        auto h = header.Encode();
        content.append(h.data(), h.size());
        for (const auto& r : records) {
            if (gone.count(r.uid)) continue;
            auto b = r.Encode();
            content.append(b.data(), b.size());
        }
        ok = plat::AtomicReplace(StatePath(), content, false);
    }
    if (ok) dirty_ = false;
    Unlock();
    return ok;
}

std::uint32_t ImapMailbox::CountRecent() const {
    std::uint32_t n = 0;
    for (const auto& m : list_)
        if (m.Record().flags & kImapRecent) ++n;
    return n;
}

// Gives the message number, counted from 1; 0 means that every message has been seen.
std::uint32_t ImapMailbox::FindFirstUnseen() const {
    for (std::size_t i = 0; i < list_.size(); ++i)
        if (!(list_[i].Record().flags & kImapSeen)) return static_cast<std::uint32_t>(i + 1);
    return 0;
}

// Changes memory only; the record reaches the disk with a later Save. A name that is too long is
// cut here as Encode would cut it, so that memory and file agree.
ImapMessage& ImapMailbox::AddRecord(std::string name, std::uint8_t flags, std::uint32_t size, std::int32_t date) {
    ImapRecord r;
    r.name = std::move(name);
    if (r.name.size() > kImapMessageNameMax) r.name.resize(kImapMessageNameMax);
    r.flags = flags;
    r.size = size;
    r.date = date;
    r.uid = static_cast<std::uint32_t>(header_.nextUid++);
    list_.emplace_back(dir_, std::move(r));
    dirty_ = true;
    return list_.back();
}

std::uint32_t CountUnseen(const ImapMessageList& list) {
    std::uint32_t n = 0;
    for (const auto& m : list)
        if (!(m.Record().flags & kImapSeen)) ++n;
    return n;
}

}  // namespace qn
