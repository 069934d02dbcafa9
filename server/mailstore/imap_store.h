// Owns the IMAP message store over a mail directory: one folder's state file
// IMAP.MRK (UIDVALIDITY, next UID, one 36-byte record per message with its
// UID, flags, size and internal date), the folder lock IMAP.LCK, the
// reconciliation of the records with the files found on disk, and the
// synchronisation of a selected folder with what other sessions changed.
// The process keeps each folder's IMAP.MRK and folder index between sessions
// while the files are unchanged, so opening an unchanged folder reads neither.
// Used by the IMAP session, one object per selected folder or per command.
// Never writes a message file (local delivery, APPEND and COPY do) and never
// holds IMAP.LCK between two client commands.
#pragma once

#include <algorithm>
#include <array>
#include <deque>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/mailbox_locks.h"
#include "foundation/message_file.h"

namespace qn {

inline constexpr std::string_view kImapStateFileName = "IMAP.MRK";
inline constexpr std::string_view kImapFolderSuffix = ".IMAP";
// The folder's cache of what commands ask most (clear sizes, header blocks).
// Named like the markers, so neither POP nor the folder scan takes it for a message.
inline constexpr std::string_view kImapIndexFileName = "IMAPINDX.MRK";
// A folder kept only as the parent of others: DELETE took its messages and it
// cannot be selected until it is created again.
inline constexpr std::string_view kImapNoselectFileName = "NOSELECT.MRK";
constexpr std::size_t kImapIndexHeaderMax = 65536;  // larger header blocks are read from the file
constexpr unsigned kImapFileMode = 0600;            // state and index files
constexpr unsigned kImapFolderMode = 0700;
constexpr std::size_t kImapRecordSize = 36;
constexpr std::size_t kImapNameFieldSize = 23;      // the name field, NUL included
constexpr std::size_t kImapMessageNameMax = 22;     // names of 23 characters or more are no messages
constexpr int kImapLockWaitMs = 5;                  // one wait between two lock attempts
constexpr int kImapLockWaitMaxMs = 500;             // another process's lock, waited for at most
constexpr std::int64_t kImapScanIntervalSeconds = 5;
constexpr std::uint32_t kImapTrustedSizeMin = 5500; // stored sizes from here on are not re-read
constexpr std::size_t kImapCheckEveryRecords = 16;   // records walked between two looks for the session's end
constexpr std::size_t kImapScanCheckEvery = 256;     // files looked at between two looks for the session's end
constexpr std::size_t kImapCopyPiece = 4096;
constexpr std::size_t kImapFlagWritesBySlot = 64;   // more changed flag bytes take one read of IMAP.MRK
constexpr std::size_t kImapFlagRunGap = 4096;       // changed bytes closer than this go in one write
constexpr std::uint32_t kImapWholeCount = 2000000000;

// Flag bits of a record.
enum ImapFlagBits : std::uint8_t {
    kImapSeen = 0x20,
    kImapAnswered = 0x10,
    kImapFlagged = 0x08,
    kImapDeleted = 0x04,
    kImapDraft = 0x02,
    kImapRecent = 0x01,
};
// A spare bit of a record's flag byte: the record's size is RFC822.SIZE too
// (the file was read once and is not enciphered). Never a flag of the protocol.
constexpr std::uint8_t kImapClearSizeBit = 0x80;

// `FormatImapFlags`: "\\Seen \\Answered ..." in bit order, no trailing blank.
std::string FormatImapFlags(std::uint8_t flags);
// `ParseImapFlags`: every flag word found anywhere in the text (any case).
std::uint8_t ParseImapFlags(std::string_view text);

// `ImapFolderHeader`, the first record of IMAP.MRK.
struct ImapFolderHeader {
    std::int32_t format = 1;
    std::int32_t uidValidity = 0;
    std::int32_t nextUid = 1;
    std::array<char, kImapRecordSize> Encode() const;
    static std::optional<ImapFolderHeader> Decode(const char* bytes);
};

// A moment as a record keeps it (32 signed bits of seconds since 1970,
// 1901 to 2038): one outside that range stays at its nearest end.
inline std::int32_t ImapRecordDate(std::int64_t utcSeconds) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(utcSeconds, std::numeric_limits<std::int32_t>::min(),
                                                             std::numeric_limits<std::int32_t>::max()));
}

// One message record of IMAP.MRK.
struct ImapRecord {
    std::string name;   // empty: the message vanished from disk
    std::uint8_t flags = 0;
    std::uint32_t uid = 0;
    std::uint32_t size = 0;
    std::int32_t date = 0;   // internal date, seconds since 1970 (UTC), negative before
    bool clearSize = false;  // size is RFC822.SIZE (kImapClearSizeBit)
    std::uint8_t FlagByte() const { return static_cast<std::uint8_t>(flags | (clearSize ? kImapClearSizeBit : 0)); }
    std::array<char, kImapRecordSize> Encode() const;
    static ImapRecord Decode(const char* bytes);
    // Decode into this record (its name keeps its buffer).
    void DecodeFrom(const char* bytes);
};

// Which version of a state or index file: what the process keeps of one is
// only used while the file found has the same identity.
struct ImapFileId {
    bool present = false;
    unsigned long long dev = 0, ino = 0;
    long long size = 0, mtimeNs = 0, ctimeNs = 0;
    bool operator==(const ImapFileId&) const = default;
};

// What the folder index keeps of one message file. Files are never changed
// in place, so the name and the size on disk identify the content.
struct ImapIndexEntry {
    std::string_view name;       // the file name
    std::uint32_t fileSize = 0;  // the size on disk the entry was made for
    std::uint32_t size = 0;      // RFC822.SIZE: the clear message's bytes
    bool headerKept = false;     // header holds the whole header block
    std::string_view header;     // the header block with the empty line ending it
};

// Folders whose loaded index the process keeps between sessions, and the
// bytes they may hold together (a kept index is checked entry by entry
// like a loaded one, so keeping it never hides a change of the folder).
constexpr std::size_t kImapIndexKeptFolders = 16;
constexpr std::size_t kImapIndexKeptBytes = 64u << 20;

// `ImapFolderIndex`: the entries of one folder, loaded from its index file on
// first use, built from a message file when missing and written back as a
// hint (a lost or stale index is rebuilt, never trusted over the files).
// Shared by every session of the process that has the folder open.
class ImapFolderIndex {
public:
    explicit ImapFolderIndex(std::string folderDir) : dir_(std::move(folderDir)) {}
    ImapFolderIndex(const ImapFolderIndex&) = delete;
    ImapFolderIndex& operator=(const ImapFolderIndex&) = delete;
    // The index of folderDir: the one the process keeps while the folder has
    // the same records (uidValidity) and the same index file it last read or
    // wrote, else a new one.
    static std::shared_ptr<ImapFolderIndex> Of(const std::string& folderDir, std::int32_t uidValidity);
    // Drops what the process keeps for folderDir and the folders below it
    // (the folder was deleted or renamed).
    static void Forget(const std::string& folderDir);

    const std::string& Dir() const { return dir_; }
    // The entry of a message file; null when the file cannot be read.
    const ImapIndexEntry* Get(const std::string& name, std::uint32_t fileSize);
    // Writes the index when entries were built; entries whose names are not
    // in keep are dropped.
    void Save(const std::vector<std::string>& keep);
    bool Dirty() const { return dirty_; }
    // A record learned that its size is the clear size: the records want saving.
    void NoteClearSize() { clearSizes_ = true; }
    bool TakeClearSizes() { return std::exchange(clearSizes_, false); }
    std::size_t Bytes() const { return bytes_; }

    // Which index file: an index kept is only given out for the same file.
    using FileId = ImapFileId;

private:
    void Load();
    // Takes data (an index file's bytes) as the entries.
    void Parse(std::string data);
    FileId fileId_;   // the index file as this object last read or wrote it
    ImapIndexEntry* Find(std::string_view name);
    std::string dir_;
    bool loaded_ = false;
    bool dirty_ = false;
    bool clearSizes_ = false;
    std::size_t bytes_ = 0;                // held in loadedBytes_ and built_
    std::string loadedBytes_;              // the index file as read; loaded names and headers point into it
    std::deque<std::string> built_;        // names and headers read from message files since
    // In file order, which is the folder's order: a walk through the folder
    // finds each entry right after the one before, without hashing.
    std::deque<ImapIndexEntry> entries_;
    std::size_t next_ = 0;                 // where the next lookup looks first
    std::unordered_map<std::string_view, std::size_t> byName_;   // made on the first miss
    bool hashed_ = false;
};

// What ReadIndexEntry found: the entry and its header block.
struct ImapIndexRead {
    std::uint32_t size = 0;
    bool headerKept = false;
    std::string header;
};
// Reads the clear size and the header block of a message file (links are not followed).
std::optional<ImapIndexRead> ReadIndexEntry(const std::string& path);

// How many folder locks this process holds now.
int ImapLocksHeld();

// What the store needs of its owning session. The store never runs the
// message loop: a long command gives way between its steps (ImapSession).
struct ImapStoreOwner {
    std::function<bool()> ending;
    bool Ending() const { return ending && ending(); }
};

class ImapMessage {
public:
    // index: the folder's (it names the folder); never null. The mailbox
    // whose list holds the message holds the index as long.
    ImapMessage(ImapRecord record, ImapFolderIndex* index);
    // A message of an IMAP.MRK record as stored (kImapRecordSize bytes).
    ImapMessage(const char* recordBytes, ImapFolderIndex* index);
    ImapMessage(const ImapMessage& other);
    ImapMessage& operator=(const ImapMessage& other);
    ImapMessage(ImapMessage&&) noexcept = default;
    ImapMessage& operator=(ImapMessage&&) noexcept = default;

    ImapRecord& Record() { return record_; }
    const ImapRecord& Record() const { return record_; }
    bool Vanished() const { return record_.name.empty(); }
    std::string Path() const { return index_->Dir() + record_.name; }

    // `ImapMessage::GetParts`: the part tree, parsed on first use; null when
    // the file cannot be parsed (tried again next time).
    const message* GetParts();
    // `ImapMessage::GetHeader`: the top-level header, null when unparsable.
    std::unique_ptr<EmailHeader> GetHeader();
    // The header block as it is stored (empty line included); nullopt when
    // unreadable. From the folder index where it holds it.
    std::optional<std::string> HeaderBlock();
    // The unfolded value of the first header field called name (any case);
    // nullopt when there is none or the message cannot be read.
    std::optional<std::string> HeaderField(std::string_view name);
    // Calls each with the unfolded value of every field called name, in
    // order, until it answers false; false when the message cannot be read.
    bool HeaderFields(std::string_view name, const std::function<bool(std::string_view)>& each);
    // Every byte of the clear message; nullopt when unreadable.
    std::optional<std::string> Content();
    // The same as a literal ("{n}\r\n" and the bytes) appended to out, read
    // straight into it; false (out as it was) when unreadable.
    bool AppendContentLiteral(std::string& out);
    // `ImapMessage::GetSize`: RFC822.SIZE.
    std::uint32_t GetSize();
    void WriteEnvelope(std::string& out);
    // BODYSTRUCTURE with extensions (RFC 3501 7.4.2), else the BODY form without them.
    void WriteBodyStructure(std::string& out, bool extensions = false);
    // `ImapMessage::WriteBodySection`: "{n}\r\n" and the bytes, or "NIL".
    void WriteBodySection(std::string_view section, std::uint32_t origin, std::uint32_t count, std::string& out,
                          const ImapStoreOwner* owner = nullptr);

    // Where the record stands in IMAP.MRK (its place among the records) and
    // its flag byte there, as last read or written; a flag change is written
    // while the byte differs. Places move when records are removed: one is
    // checked against the record found there before it is written to.
    static constexpr std::uint32_t kNoSlot = 0xFFFFFFFFu;
    void NoteStored(std::uint32_t slot, std::uint8_t flagByte) {
        slot_ = slot;
        stored_ = flagByte;
    }
    void MoveSlot(std::uint32_t slot) { slot_ = slot; }
    void ForgetSlot() { slot_ = kNoSlot; }
    void ForgetStored() { stored_ = kNothingStored; }
    std::uint32_t Slot() const { return slot_; }
    // The record's flag byte differs from the one last known to be stored.
    // \Recent is this session's view: stored, it only says that no session
    // took the message as recent yet, and a taker clears it.
    bool FlagsUnsaved() const {
        if (stored_ > 0xFF) return true;
        const unsigned mine = record_.FlagByte();
        return ((stored_ ^ mine) & ~unsigned{kImapRecent}) != 0 || (stored_ & mine & kImapRecent) != 0;
    }
    std::optional<std::uint8_t> StoredFlagByte() const {
        return stored_ <= 0xFF ? std::make_optional(static_cast<std::uint8_t>(stored_)) : std::nullopt;
    }

private:
    const ImapIndexEntry* IndexEntry();
    // The header block from the file (one too large for the index): read up
    // to the empty line, as the part parser ends a header, not the whole
    // file into a part tree.
    std::optional<std::string> ReadHeaderBlock();

    ImapRecord record_;
    std::unique_ptr<message> parts_;
    ImapFolderIndex* index_;
    std::uint32_t slot_ = kNoSlot;
    static constexpr std::uint16_t kNothingStored = 0x100;   // above any byte
    std::uint16_t stored_ = kNothingStored;
};

// `ImapMessageList`: the messages of a folder in UID order; positions are
// the sequence numbers less one.
class ImapMessageList : public std::vector<ImapMessage> {
public:
    void Clear() { clear(); }
};

// IMAP.MRK decoded (defined with the store): kept by the process per folder.
struct ImapKeptState;
// Folders whose decoded IMAP.MRK the process keeps between sessions, and the
// records they may hold together.
constexpr std::size_t kImapStateKeptFolders = 16;
constexpr std::size_t kImapStateKeptRecords = 1u << 20;

// How many times the process read a folder's IMAP.MRK whole.
std::uint64_t ImapStateReads();

class ImapMailbox {
public:
    // folderDir ends with '/'. Nothing is read until Load.
    ImapMailbox(const ImapStoreOwner& owner, std::string folderDir);
    ~ImapMailbox();
    ImapMailbox(const ImapMailbox&) = delete;
    ImapMailbox& operator=(const ImapMailbox&) = delete;

    void ResetHeader();
    // The folder lock; nested calls only count.
    bool Lock();
    void Unlock();
    // Takes part in a lock another object of this session already holds:
    // the depth starts at one and the lock file is left to its holder.
    void ShareHeldLock();
    // Reads IMAP.MRK (creating it when missing or short), then rescans.
    // The records the process keeps of an unchanged IMAP.MRK are taken
    // instead of reading it, and become the message list when first asked for.
    bool Load();
    bool WriteHeader(bool createNew);
    bool Save();
    bool Rescan();
    // Brings the list up to date from IMAP.MRK; lines collects the untagged
    // responses ("* n FETCH", "* n EXPUNGE", "* n EXISTS", "* n RECENT").
    // Without expungeAllowed, messages gone keep their places (Vanished) so
    // that sequence numbers keep naming what they named; with it, they and
    // those an earlier call kept are removed and reported. IMAP.MRK is read
    // whenever it may have changed since the list last took it in: another
    // session's flags show at this session's next command. Flags this object
    // changed and did not write yet stay over the stored ones.
    bool Sync(std::vector<std::string>& lines, bool expungeAllowed);
    // Writes the flags this object changed over the flags stored now (others'
    // changes to other flags stay); the list then holds what was written.
    bool SaveFlags();
    bool RemoveRecords(const std::vector<std::uint32_t>& uids);
    std::uint32_t CountRecent() const;
    std::uint32_t FindFirstUnseen() const;
    // `CountUnseen`: messages without the seen flag.
    std::uint32_t CountUnseen() const;
    std::size_t MessageCount() const;
    // Drops what the process keeps for folderDir and the folders below it
    // (the folder was deleted or renamed): its index and its records.
    static void Forget(const std::string& folderDir);
    // This object is about to change the folder's files named (and its
    // records with them) itself: those changes alone make no later Load scan
    // the folder again. recordsSaved: the records now hold the change.
    void BeginOwnChange(std::vector<std::string> names);
    void EndOwnChange(bool recordsSaved);

    // A record for a file just stored in this folder (APPEND, COPY): the next
    // UID is given to it and the folder marked dirty.
    ImapMessage& AddRecord(std::string name, std::uint8_t flags, std::uint32_t size, std::int32_t date);

    const std::string& Dir() const { return dir_; }
    const ImapFolderHeader& Header() const { return header_; }
    ImapMessageList& Messages() {
        MakeList();
        return list_;
    }
    const ImapMessageList& Messages() const {
        MakeList();
        return list_;
    }
    void MarkDirty() { dirty_ = true; }
    // This object takes the messages stored as recent that it lists: they
    // stay \Recent in its view only (a folder opened read-only takes none).
    void TakeRecent() { takesRecent_ = true; }
    bool Dirty() const { return dirty_; }
    // The next Rescan runs whatever the time, and the next Sync reads IMAP.MRK.
    void ClearScanTime() {
        lastScan_ = 0;
        merged_ = ImapFileId{};
    }
    // Writes the folder index if commands built entries, and the records'
    // clear-size bits learned meanwhile.
    void SaveIndex();

private:
    std::string StatePath() const;
    std::string LockPath() const;
    // The header and the records of IMAP.MRK: those the process keeps while
    // the file is unchanged, else read whole and kept when the file was old
    // enough for its identity to tell a change and did not change while it
    // was read (kept, when given, says whether so); null when unreadable or
    // shorter than its header. With keptOnly, a file too new to be kept is
    // not read either (null): a caller that only takes kept records reads
    // it once, under the lock, instead of twice.
    std::shared_ptr<const ImapKeptState> ReadState(bool* kept = nullptr, bool keptOnly = false) const;
    // Load without the folder lock, while no file came or went since the
    // records were matched with the files and no lock file is there (a
    // writer at work, or a lock left behind, sends Load the usual way): from
    // the records the process keeps of IMAP.MRK, or from the file itself when
    // it is old enough for a write during the read to move its identity
    // (every writer changes it in one write, in place or by rename).
    bool LoadKept();
    // The list from the records Load took, when it was not made yet.
    void MakeList() const;
    // This process changes IMAP.MRK: what it kept of it goes first.
    void ForgetState() const;
    bool WriteStateFile();
    // Writes in place the flag bytes this object changed since it last read
    // or wrote them (another session's changes to other records stay); with
    // clearSizesOnly, only the clear-size bits are added. A few are written
    // record by record, each checked first; more, or a record that moved,
    // take one read of the whole file.
    bool WriteFlagBytes(bool clearSizesOnly);
    // WriteFlagBytes through the records' known places, ok false when a write
    // failed; false when a record is not where it was (the bytes written
    // before stay, each stands alone, and the caller goes on from the whole file).
    bool WriteFlagBytesAtSlots(int fd, const std::vector<std::size_t>& changed, bool clearSizesOnly, bool& ok);
    bool DueForScan();
    // IMAP.MRK is the file the list last took in, and that reading came late
    // enough after the file's last change for any later write to move its identity.
    bool MergedStateCurrent() const;
    // Removes the messages found gone from disk or from IMAP.MRK, each with
    // its "* n EXPUNGE" line in lines (last first); true when there were any.
    bool ReportVanished(std::vector<std::string>& lines);

    const ImapStoreOwner& owner_;
    std::string dir_;
    ImapFolderHeader header_;
    // Made from pending_ on first use: a SELECT answers from the kept
    // records without a list of its own.
    mutable ImapMessageList list_;
    mutable std::shared_ptr<const ImapKeptState> pending_;
    std::shared_ptr<ImapFolderIndex> index_;
    std::int64_t lastScan_ = 0;
    ImapFileId merged_;              // IMAP.MRK as Sync last took it in
    long long mergedAtNs_ = 0;       // when that reading began
    int lockDepth_ = 0;
    bool sharedLock_ = false;
    bool dirty_ = false;
    bool takesRecent_ = false;
};


// ---- response builders ----

// `WriteImapQuoted`.
void WriteImapQuoted(std::string& out, std::string_view text, bool trailingBlank);
// The addresses of an address field as "name mailbox@host, ...": what
// SEARCH compares besides the field as written.
std::string ImapAddressText(std::string_view value);
// `WriteImapAddressList`: "((name NIL mailbox host) ...) ", or "() ".
void WriteImapAddressList(std::string_view value, std::string& out);
// `WriteEnvelopeOf` / `WriteBodyStructureOf` of one part of a message file.
void WriteEnvelopeOf(const std::string& path, const message& part, std::string& out);
void WriteEnvelopeFrom(const EmailHeader& header, std::string& out);
void WriteBodyStructureOf(const std::string& path, const message& part, std::string& out, bool extensions = false);

}  // namespace qn
