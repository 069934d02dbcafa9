// Owns what the queue page does with the server's queue directories and the
// accounts' mail directories: which queues exist, the user folders from the
// user list, listing a directory with the headers of each message (deciphering
// stored EncryptedMessage files in memory), and copying, moving and deleting
// messages. Works on the files directly and respects the server's lock
// convention: a message whose ".lck" companion exists, or a directory whose
// queue pass lock is held, is never copied, moved or deleted; every message
// this code moves or deletes is held by its own companion (made exclusively,
// as the server makes it) while it does so, and every file it writes stays
// locked until it is complete. Never deciphers to disk except when copying
// (the copy arrives as a plain message, as the server reads it).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/codecs.h"
#include "foundation/setup_keys.h"

namespace qn::stats {

constexpr std::size_t kListReadSize = 8191;      // bytes read of each listed message
constexpr std::size_t kViewBase64Max = 6143;     // Base64 bytes deciphered for the viewer
constexpr std::size_t kHeaderValueMax = 8191;
constexpr std::size_t kUserListLineMax = 511;
constexpr std::size_t kEncryptedSignatureSize = 20;
constexpr std::size_t kEncryptedHeadSize = 21;   // the signature and its line end
constexpr int kDefaultPriority = 50;

struct QueueDef {
    const char* caption;   // the queue's caption (the RAW queue's differs from its button)
    const char* button;
    SettingKey dir;   // the key naming the queue's directory (stored value, "" when missing)
    int number;
};
extern const QueueDef kQueueDefs[8];

struct QueueEntry {
    std::string caption;
    std::string path;   // ends with '/'
};

struct StatsPaths;

// The queues whose key is set, in table order, with their paths remapped;
// present[i] tells whether kQueueDefs[i] has one.
std::vector<QueueEntry> LoadQueues(const StatsPaths& paths, bool present[8]);
// mailbox@domain and the mail directory of every account of USERLIST.DAT.
std::vector<QueueEntry> LoadUserFolders(const StatsPaths& paths);

// Header lines of a message text in memory.
class HeaderText {
public:
    explicit HeaderText(std::string_view text) : text_(text) {}
    // The next line without its end (at most size - 1 characters).
    std::string ReadLine(std::size_t size);
    // The value of header name (address mode: the addresses joined by "; ");
    // false when the header block holds no such field.
    bool ReadHeader(std::string_view name, std::string& target, bool addressMode);

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

// The first 20 bytes are the EncryptedMessage signature.
bool LooksEnciphered(std::string_view head);
// Base64 text of an EncryptedMessage body (after its signature line) turned
// back into the message. States carry over between calls on one object.
class MessageDecipherer {
public:
    MessageDecipherer();
    std::string Feed(std::string_view base64);

private:
    std::string key_;
    Decoder decoder_;
    Cipher cipher_;
};

struct MessageRow {
    std::string name;   // file name, or "<dir>" for a directory
    std::string from, to, deliverTo, subject, size, date;
    bool isDir = false;
};

struct Listing {
    std::vector<MessageRow> rows;
    int files = 0;
    std::uint64_t bytes = 0;
    bool cancelled = false;
};

// The rows of dir: sub-directories first when listDirs (".." only below
// base), then each message file that is not a lock or marker file, not a
// spare received file and whose lock companion does not exist. cancel is
// asked every 8th file.
Listing ListDirectory(const std::string& dir, const std::string& base, bool listDirs,
                      const std::function<bool()>& cancel = {});
// The fields of one message file, as a row (size and date from the file).
MessageRow ReadMessageRow(const std::string& dir, const std::string& name);

// The lock companion of a message: the name with its extension replaced by ".lck".
std::string CompanionLock(const std::string& path);
// The companion in any case exists.
bool IsLocked(const std::string& path);

// The beginning of an EncryptedMessage for the viewer (in memory only).
std::string DecipherForView(const std::string& path);

// NotAMessage: a spare received file, which no tool touches.
enum class CopyResult { Done, Locked, CannotOpen, CannotCreate, NotAMessage };
// Copies (or moves) dir + name into destination as a new queue file
// prefix + priority + number + "." + extension, the route file following it.
// The new name lands in *newName when given.
CopyResult CopyMessage(const std::string& dir, const std::string& name, const std::string& destination,
                       const std::string& prefix, const std::string& extension, bool move,
                       std::string* newName = nullptr);
enum class DeleteResult { Done, Locked, Failed, NotAMessage };
// Deletes dir + name and its route file; routeDeleted tells whether there was one.
DeleteResult DeleteMessage(const std::string& dir, const std::string& name, bool& routeDeleted);

// The priority a copy keeps: the first two digits of an 11-character name stem.
int PriorityOfName(const std::string& name);
// The prefix and extension of new files in a user folder: from its mailbox
// format's .MBF file (";msg-prefix=", ";msg-ext="), else "QN" and "MSG".
void FolderNaming(const StatsPaths& paths, const std::string& caption, std::string& prefix, std::string& ext);

}  // namespace qn::stats
