// Owns the file-system helpers every writer shares: the atomic replace
// (temp file in the same directory, fsync, rename; never delete the old file
// first), exclusive creation of lock and semaphore files, and the
// case-insensitive lookup of directory entries that the system did not just
// create itself. Used by every layer. Never case-folds a directory path.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace plat {

// Writes content to a temp file beside path, fsyncs it (and the directory when
// syncDir), renames it over path. mode applies to a new file exactly (no umask); an existing
// file keeps its mode (and its owner, where we may give it), unless keepMode is false: then the
// file gets mode whatever it had (credentials, mail). A symlink is replaced at its target.
// False (and path untouched, no temp file left) on any failure.
bool AtomicReplace(const std::string& path, std::string_view content, bool syncDir = true, unsigned mode = 0644,
                   bool keepMode = true);
// Tests stand in for a full disk with this: while set, every replace above
// (and so every INI write) of a path it answers true for fails with ENOSPC,
// leaving the file as it was. nullptr clears it.
void SetReplaceFault(std::function<bool(const std::string& path)> fails);
// Temp file + rename without fsync: readers never see a half-written file, but
// a crash may bring back the previous content. Only for hint values that can be
// rebuilt (counters checked against the directory), never for mail or settings.
bool ReplaceUnsynced(const std::string& path, std::string_view content, unsigned mode = 0644, bool keepMode = true);
// Same, with the content already written to tempPath (a file in path's directory).
bool CommitTempFile(const std::string& tempPath, const std::string& path, bool syncDir = true);
// Same, but never over an existing file: the name is taken only when free
// (rename without replace, or a hard link where the file system lacks that).
// Answers false with errno EEXIST when path exists; the temp file then stays
// for the caller to try another name. Other failures remove nothing either.
bool CommitTempFileNew(const std::string& tempPath, const std::string& path, bool syncDir = true);
// Renames from to to (a file or a directory) only when to does not exist:
// false with errno EEXIST (or ENOTEMPTY) when it does; nothing is synced.
bool RenameNoReplace(const std::string& from, const std::string& to);
// mkstemp in dir with the prefix; answers the path and an open descriptor, or nullopt.
struct TempFile { std::string path; int fd = -1; };
std::optional<TempFile> MakeTempFile(const std::string& dir, std::string_view prefix = "qn");

// O_CREAT|O_EXCL: true only for the creator. content is written when given (a file whose
// content could not be written is removed again and the answer is false). mode goes through umask.
// sync: the content is fsynced before the answer (the directory entry is not).
bool CreateExclusive(const std::string& path, std::string_view content = {}, unsigned mode = 0644, bool sync = false);

// A short text kept with a file's inode (an extended attribute in the user
// namespace), so that the fsync which makes the content durable makes it
// durable too. set: it was stored (file systems without user attributes
// refuse it; the file is written all the same).
struct FileNote {
    std::string_view name;    // without the namespace
    std::string_view text;
    bool set = false;
};

// A new file that has its name only once it is whole and on disk: written
// without a name in path's directory (O_TMPFILE), fsynced, then linked under
// path, which is taken only when free. Where the file system cannot link an
// unnamed file, a temp file beside path and a rename without replace do the
// same. Its fsync writes no directory entry, so a caller that syncs the
// directory afterwards writes that directory once. mode exactly (no umask).
// False with nothing left behind (errno EEXIST when path exists); the
// directory is not synced. The unnamed file is one a thread of this module
// made ahead when the directory was asked for lately (a few per directory, for
// a few directories): making a file is dear on some file systems. note:
// stored with the file before its fsync.
bool WriteNewFileSynced(const std::string& path, std::initializer_list<std::string_view> parts, unsigned mode,
                        FileNote* note = nullptr);
// The note called name of the file at path (nullopt when it has none).
std::optional<std::string> ReadFileNote(const std::string& path, std::string_view name);

std::optional<std::string> ReadFile(const std::string& path);
bool FileExistsAt(const std::string& path);   // regular file (through links)
bool DirExistsAt(const std::string& path);
bool SyncFile(int fd);
// Opens the file at path, syncs it and closes it; false when any step fails.
bool SyncPath(const std::string& path);
// Writes all of data, retrying short writes and EINTR; false on an error.
bool WriteAll(int fd, std::string_view data);
// WriteAll of each part in turn.
bool WriteParts(int fd, std::initializer_list<std::string_view> parts);
// fsyncs the directory (making renames and links in it durable). Thread-safe: callers of one
// directory at the same time share a sync that started after their call.
bool SyncDir(const std::string& dir);
// For a caller that would rather share a sync made by others than make its
// own: the mark taken after its changes to dir, and whether a sync (SyncDir)
// that started after that mark has ended since (its success), else nullopt.
std::uint64_t DirSyncMark(const std::string& dir);
std::optional<bool> DirSyncedSince(const std::string& dir, std::uint64_t mark);
// A new, empty regular file at path, open for writing with exactly mode: its
// fd, or -1 with errno (EEXIST when path exists, which it never replaces).
// The file is one made ahead where the directory has them (see WriteNewFileSynced),
// or one kept by RecycleFile in the same directory.
int CreateNewFile(const std::string& path, unsigned mode);
// Done with path: instead of removing it, keeps its file for a later
// CreateNewFile in the same directory, since making a file costs some file
// systems a search over the inodes freed lately (ext4 without a journal).
// Only a plain file with one name that no one else has open is kept: it is
// renamed to a hidden name (".qn-recycled.<pid>.<n>") and emptied; any other
// is removed. path is gone either way, as after a removal (sync its
// directory to make that durable). A crash may leave kept files, their old
// text in them: PurgeRecycledFiles removes them at start-up.
void RecycleFile(const std::string& path);
// Removes the kept files of dir that this process does not hold; the count.
int PurgeRecycledFiles(const std::string& dir);

// Case-insensitive lookup of name inside dir (the directory itself is taken as given):
// the existing entry's full path, or nullopt. An exact match wins over a folded one; among
// several folded matches the lowest in byte order wins. In a name with '/', only its last
// component is folded.
std::optional<std::string> FindNoCase(const std::string& dir, std::string_view name);
// FindNoCase of path's last component in path's directory (the path itself when it exists).
std::optional<std::string> FindPathNoCase(const std::string& path);
// Resolves a full path whose last component may differ in case; the path itself when nothing matches.
std::string ResolveNoCase(const std::string& path);
// The ASCII case folding every lookup without regard to case uses: s with
// A-Z lowered; a and b equal but for the case of A-Z.
std::string FoldedAscii(std::string_view s);
bool EqualNoCaseAscii(std::string_view a, std::string_view b);
// name folded as FoldedAscii does, on the stack when it is short: a look-up
// by a folded name makes no string.
class FoldedName {
public:
    explicit FoldedName(std::string_view name);
    FoldedName(const FoldedName&) = delete;
    FoldedName& operator=(const FoldedName&) = delete;
    std::string_view View() const { return view_; }

private:
    char small_[64];
    std::string long_;
    std::string_view view_;
};
// The hash of maps keyed by strings and looked up by views (with std::equal_to<>).
struct ViewHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
// Names (not paths) of the entries of dir that match the wildcard pattern ('*' and '?', letters
// without regard to case), sorted in byte order; "." and ".." are never listed.
std::vector<std::string> ListNoCase(const std::string& dir, std::string_view pattern);

// For folders other people's files may be linked into (mail directories):
// a link is never followed. OpenNoFollow opens path (O_NOFOLLOW) and answers
// the descriptor only for a regular file, else -1. ReplaceNoFollow is
// AtomicReplace where a link at path is replaced itself and the new file
// gets mode whatever mode the old one had. IsPlainFile / IsPlainDir: lstat
// says a regular file / a directory (a link is neither).
int OpenNoFollow(const std::string& path, int flags = 0, unsigned mode = 0600);
bool ReplaceNoFollow(const std::string& path, std::string_view content, bool sync, unsigned mode = 0600);
bool IsPlainFile(const std::string& path);
bool IsPlainDir(const std::string& path);
// True when path itself (trailing '/' ignored) is a symbolic link.
bool IsLinkAt(const std::string& path);

// The entries of one directory read once, for many lookups without regard to
// case at a constant cost each: a queue pass asks for every file's lock and
// route companions without reading the directory again. An entry made after
// the listing is still found under its exact spelling.
class DirNames {
public:
    explicit DirNames(std::string dir);
    // True when dir holds name (any case).
    bool Has(std::string_view name) const;
    // Names matching the wildcard pattern, sorted in byte order (as ListNoCase).
    std::vector<std::string> Matching(std::string_view pattern) const;

private:
    std::string dir_;
    std::vector<std::string> names_;          // as listed
    std::unordered_set<std::string> folded_;  // lower case
};

// Listings kept for message-loop turns. A directory handed to
// TrustListingPerTurn is watched for changes (inotify) and listed once; on a
// thread running a loop turn (window.h, CurrentLoopTurn), FindNoCase,
// ResolveNoCase, FileExistsAt and DirExistsAt of its entries, and the cache
// of small files (cached_file.h), answer from that listing without a system call.
// The watch's news is read once per turn, so another program's change is
// seen from the next turn on; a change this process makes through this
// module (or announces with NoteEntryChanged) is seen at once. Other threads,
// and the loop's thread between turns, look at the disk as before.
void TrustListingPerTurn(const std::string& dir);
// Announces a change of path's directory entry made without this module
// (mkdir, a plain rename or unlink): the next lookup reads the watch's news.
void NoteEntryChanged(const std::string& path);
// A count that moves whenever the kept listings learn of a change in a
// trusted directory (news read or a change announced): a reader that kept an
// answer for this turn under one count may give it again while the count holds.
std::uint64_t ListingNewsCount();
// Inside a loop turn: reads the kept listings' news if this turn has not yet,
// then answers ListingNewsCount(); nullopt elsewhere or without a watch. What
// a trusted directory's listing answered under one count (a name absent in
// every case, say) holds in later turns too while this count holds.
std::optional<std::uint64_t> FreshListingNews();
// What the listing of a trusted directory says of one name, inside a loop
// turn; nullopt elsewhere, or when the directory cannot be watched (ask the
// disk). stamp moves whenever anything happens to the entry (created,
// removed, renamed, written, its mode or times changed) and is never reused,
// so a reader may keep what it read under one stamp while the stamp holds.
// Only for an entry that is a plain file (no link) whose every name is here
// (plainFile; the caller checks the link count): a write through another
// directory's name would not be seen.
struct ListedName {
    bool present = false;
    bool plainFile = false;
    std::string spelling;   // the entry's name: the exact one, else the lowest folded match
    std::uint64_t stamp = 0;
};
std::optional<ListedName> LookUpListed(const std::string& dir, std::string_view name);
// Inside a loop turn: whether dir holds an entry under any of names (without
// regard to case), from a listing of dir kept the same way (dir needs no
// trust: for callers to whom a change the current turn has not read yet
// matters no more than a race with another program, such as queue names
// that are then created exclusively); nullopt elsewhere or when dir cannot
// be watched. id (when given) receives the directory's device and inode.
struct DirId {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    bool operator==(const DirId&) const = default;
};
std::optional<bool> ListedHasAnyNoCase(const std::string& dir, std::initializer_list<std::string_view> names,
                                       DirId* id = nullptr);
// The names of dir matching the wildcard pattern (any case, in no order),
// from the same kept listing; nullopt where ListedHasAnyNoCase has none.
std::optional<std::vector<std::string>> ListedMatchingNoCase(const std::string& dir, std::string_view pattern);

// Joins dir and name with exactly one '/'.
std::string JoinPath(std::string_view dir, std::string_view name);
// The directory of path ("." when it names none, "/" for the root) and its last component.
std::string DirOf(const std::string& path);
std::string BaseOf(const std::string& path);

// File times and clock readings in nanoseconds, for the caches that keep
// what they read while a file or directory stays as it was.
long long TimeNs(const timespec& t);
long long RealtimeNs();
long long MonotonicNs();
// A file or directory changed this recently may change again within the same
// file-time tick without its times moving: what was read from it then is not
// trusted to be current while the times hold.
constexpr long long kRacyWindowNs = 50'000'000;

}  // namespace plat
