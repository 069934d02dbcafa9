// Owns the naming of new queue, work and mailbox files and the directory
// counter `[Highest] Count` in HIWATER.MRK. Called by every writer of queue
// and mailbox files. Never deletes a file; never touches the other sections
// of HIWATER.MRK.
//
// A name costs the same whatever the size of its directory: the counter of
// each directory lives in this process's memory (read once from HIWATER.MRK),
// and a candidate is checked only against its own four forms. HIWATER.MRK
// holds a hint of the counter, written at once or, once a loop owner asks
// for it (DeferQueueNameHints), only by FlushQueueNameHints (a tick and the
// shut-down). Other processes name files in the same directories (the user
// library spools into the RAW queue): a writer that must never take another's
// file creates it exclusively (CreateQueueFile, CommitNewQueueFile), and a
// name that turns out taken moves on to the next number.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qn {

inline constexpr std::string_view kHiwaterFileName = "HIWATER.MRK";
constexpr unsigned long kQueueNumberMax = 999999999;   // nine digits, then 0 again
constexpr int kQueuePriorityMax = 99;
constexpr std::size_t kQueueExtensionMax = 4;          // characters kept, the dot included
constexpr std::size_t kHiwaterCountReadSize = 28;
// Names tried before giving up: each one that is taken was seen in the
// directory, so this bounds the walk over a run of foreign files.
constexpr int kQueueNameTries = 100000;

// The extension of a received file holding envelope and text in one (the
// store's sealed form, in the inbound folder).
inline constexpr std::string_view kSealedExtension = ".rcv";
// The name ends with kSealedExtension (any case).
bool IsSealedFile(const std::string& path);

// A spare: an empty sealed file the store made and named ahead for a coming
// message. It holds no message and may be filled at any moment, so every
// reader of the queue folders passes it by and no tool moves, copies or
// deletes it (the store fills it, or removes it at its next start). False
// for a file that is not there or not a plain file.
bool IsSpareReceivedFile(const std::string& path);

// A fresh name dir + prefix + priority ("%02d") + number ("%09lu") + extension,
// the file name in lower case (the directory as given, with one '/' added when
// missing). The number is the directory's counter + 1, skipping every number
// whose name exists in any of its four forms (the file, its "p" filter twin,
// its route file and its lock file, in the spellings the server writes).
// Within this process a number is never handed out twice (until the counter
// wraps after 999999999). Does not create the file. Answers "" only when no
// free number was found.
std::string MakeQueueFileName(const std::string& dir, int priority, std::string_view prefix,
                              std::string_view extension);

// A new empty file under a fresh name, created exclusively (O_EXCL, no link
// followed) with mode; a name another process took meanwhile moves on.
struct NewQueueFile {
    std::string path;
    int fd = -1;   // open for writing; the caller closes it
};
std::optional<NewQueueFile> CreateQueueFile(const std::string& dir, int priority, std::string_view prefix,
                                            std::string_view extension, unsigned mode = 0600);

// Moves a complete temp file (in dir) to a fresh name, fsynced, never over an
// existing file: preferred is tried first (a name made for it earlier, may be
// empty), then fresh names. Answers the name used, or "" when the commit
// failed (the temp file is then removed).
std::string CommitNewQueueFile(const std::string& tempPath, const std::string& preferred, const std::string& dir,
                               int priority, std::string_view prefix, std::string_view extension,
                               bool syncDir = true);

// Numbers up to the highest of names (files of dir, or queue files of dir
// that delivery records still name) are not handed out again in dir by this
// process. After a crash HIWATER.MRK may hold an older count than the names
// in use, and a queue file under a number used again would be taken for the
// old one its record names. Names without a number are passed by.
void KeepQueueNumbersAbove(const std::string& dir, const std::vector<std::string>& names);

// From now on the counters are written to HIWATER.MRK only by
// FlushQueueNameHints (the engine calls it on its tick and at shut-down).
void DeferQueueNameHints(bool deferred);
// Writes the counter of every directory that handed out names since the last
// flush (unsynced: a hint that a crash may roll back, never a mail file).
void FlushQueueNameHints();
// Forgets every counter kept in memory (tests; a directory emptied by hand).
void ForgetQueueNameCounters();

}  // namespace qn
