/*
 * Finds the queue and mail directories, turns the files in them into list rows, and copies, moves
 * or deletes single messages. Listing reads only the start of each file, deciphers it in memory
 * when it carries the signature, and picks the header fields from that text. Copying and deleting
 * first take the message's ".lck" companion and give it up on the way out. A copy is built in a
 * temporary file, synced and renamed under a companion of its own, and only then may a move remove
 * the source. The lock files on disk are the only state shared with other processes.
 */
#include "admintools/qnstats_core/queue_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fstream>

#include "admintools/qnstats_core/qnstats_app.h"
#include "admintools/qnstats_core/qnstats_text.h"
#include "foundation/mailbox_locks.h"
#include "foundation/queue_names.h"
#include "foundation/route_file.h"
#include "platform/files.h"
#include "platform/ini.h"

namespace qn::stats {

// The position in this table is the index into present[] in LoadQueues, and number is that index
// plus one, so a new order or a gap would break the pairing.
const QueueDef kQueueDefs[8] = {
    {"Remote Queue", "Remote Queue", setting::kDirRemoteQ, 1},
    {"Local Queue", "Local Queue", setting::kDirLocalQ, 2},
    {"Retry Queue", "Retry Queue", setting::kDirRetryQ, 3},
    {"LAN Queue", "LAN Queue", setting::kDirLanDomainQ, 4},
    {"RAW Queue", "Raw Queue", setting::kDirRaw, 5},
    {"Bad Queue", "Bad Queue", setting::kDirBadMessages, 6},
    {"SmtpIn Queue", "SmtpIn Queue", setting::kDirSmtpInbound, 7},
    {"Save Queue", "Save Queue", {IniFile::Main, "POP", "SavePath", ""}, 8},
};

namespace {

constexpr std::size_t kQueueKeyReadSize = 143;
constexpr std::size_t kCopyBlock = 4096;
// Locks a server pass holds on a whole directory while it works through it.
const std::string_view kDirectoryLocks[] = {"QLOCK.LCK", kPopLockName};

std::string DirValue(const StatsPaths& paths, std::string v) {
    if (!v.empty() && v[0] != '/') v = paths.appDir + v;   // relative to the application directory
    AppendIfMissing(v, '/');
    return v;
}

std::string Extension(const std::string& name) {
    auto dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

// plat::FindNoCase looks for a file name in a directory, unlike the FindNoCase of the text
// helpers, which searches within a string.
bool DirectoryHeld(const std::string& dir) {
    for (std::string_view lock : kDirectoryLocks)
        if (plat::FindNoCase(dir, lock)) return true;
    return false;
}

// Takes the message's companion exclusively; false when anyone holds it or
// a server pass holds the directory.
bool TakeCompanion(const std::string& path) {
    // This look ignores case, so a companion spelled "QN50000000001.LCK" also blocks
    // "qn50000000001.msg". The exclusive creation below fails only on the exact lower-case
    // spelling, but it settles a race between two takers.
    if (IsLocked(path)) return false;
    const std::string lock = CompanionLock(path);
    if (!plat::CreateExclusive(lock, "Locked", 0600)) return false;
    // The directory is checked once the companion exists, so a pass lock set before that moment is
    // still seen. The companion must go again on this path, since the caller releases it only
    // after a true result.
    if (DirectoryHeld(plat::DirOf(path) + "/")) {
        std::remove(lock.c_str());
        return false;
    }
    return true;
}

std::string FormatTime(std::time_t t) {
    char buf[32] = "";
    std::tm tm{};
    // When the time cannot be converted, buf stays the empty string it was set to and the date
    // column is blank.
    if (localtime_r(&t, &tm)) std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// Writes content to a hidden temp file in dir, fsynced, and renames it to
// target (never over an existing file).
bool WriteNew(const std::string& dir, const std::string& target, const std::function<bool(int fd)>& fill) {
    auto tmp = plat::MakeTempFile(dir, ".qnstats");
    if (!tmp) return false;
    // Each step runs only if the one before succeeded, so the target name appears with complete,
    // synced content or not at all. If the target already exists the rename fails and the
    // temporary file is removed.
    bool ok = fill(tmp->fd) && plat::SyncFile(tmp->fd);
    ::close(tmp->fd);
    ok = ok && plat::RenameNoReplace(tmp->path, target);
    if (!ok) std::remove(tmp->path.c_str());
    return ok;
}

bool CopyPlain(int in, int out) {
    char buf[kCopyBlock];
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0) return false;
        if (n == 0) return true;
        if (!plat::WriteAll(out, std::string_view(buf, static_cast<std::size_t>(n)))) return false;
    }
}

bool CopyDeciphered(int in, int out) {
    char head[kEncryptedHeadSize];
    // Skips the signature and its line end. The descriptor must stand at the start of the file,
    // and a file shorter than 21 bytes counts as a failed copy.
    if (::read(in, head, sizeof head) != static_cast<ssize_t>(sizeof head)) return false;
    // One decipherer serves the whole file, because a block of 4096 bytes can end anywhere in the
    // Base64 text and the next block has to continue from that state.
    MessageDecipherer d;
    char buf[kCopyBlock];
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0) return false;
        if (n == 0) return true;
        if (!plat::WriteAll(out, d.Feed(std::string_view(buf, static_cast<std::size_t>(n))))) return false;
    }
}

}  // namespace

std::vector<QueueEntry> LoadQueues(const StatsPaths& paths, bool present[8]) {
    std::vector<QueueEntry> out;
    for (int i = 0; i < 8; ++i) {
        const QueueDef& q = kQueueDefs[i];
        std::string v = plat::IniGetString(paths.mainIni, q.dir.section, q.dir.key, "", kQueueKeyReadSize);
        // present is filled for each of the eight queues, while the result holds the configured
        // ones only. With just the first and third key set, the result has two entries and
        // present[2] is true.
        present[i] = !v.empty();
        if (v.empty()) continue;
        out.push_back({q.caption, ApplyRemap(paths.optionsFile, DirValue(paths, v))});
    }
    return out;
}

std::vector<QueueEntry> LoadUserFolders(const StatsPaths& paths) {
    std::vector<QueueEntry> out;
    std::ifstream in(plat::ResolveNoCase(paths.appDir + "USERLIST.DAT"), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > kUserListLineMax) line.resize(kUserListLineMax);
        StripLineEnd(line);
        // A record has fixed columns: the domain in 0 to 44, the mailbox in 45 to 74 and the mail
        // directory in 105 to 194. A line that ends earlier gives empty or shortened fields, not
        // an error.
        std::string mailbox = CopyFixedField(line, 45, 30), domain = CopyFixedField(line, 0, 45);
        std::string dir = CopyFixedField(line, 105, 90);
        if (mailbox.empty() && domain.empty()) continue;
        out.push_back({mailbox + "@" + domain, ApplyRemap(paths.optionsFile, DirValue(paths, dir))});
    }
    return out;
}

std::string HeaderText::ReadLine(std::size_t size) {
    std::size_t lf = text_.find('\n', at_);
    std::size_t end = lf == std::string_view::npos ? text_.size() : lf;
    // A line that is too long loses its tail: at_ moves behind the line feed in any case, so the
    // rest is not returned as a line of its own.
    std::string line(text_.substr(at_, std::min(end - at_, size > 0 ? size - 1 : 0)));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    at_ = lf == std::string_view::npos ? text_.size() : lf + 1;
    return line;
}

// Each call starts again at the top of the text, so fields can be asked for in any order, but a
// call also moves the position ReadLine continues from. The first field of that name wins. In
// address mode the result can be true with an empty target, when the field is there but holds no
// address.
bool HeaderText::ReadHeader(std::string_view name, std::string& target, bool addressMode) {
    at_ = 0;
    target.clear();
    std::string value;
    bool found = false;
    while (at_ < text_.size()) {
        std::string line = ReadLine(kHeaderValueMax + 1);
        // An empty line ends the header block, so a "Subject:" in the body is not taken for a
        // header.
        if (line.empty()) return false;
        // The line must be longer than the name, which also makes the index of the character after
        // it valid.
        if (line.size() <= name.size() || !plat::EqualNoCaseAscii(line.substr(0, name.size()), name)) continue;
        const char after = line[name.size()];
        if (after == ':') {
            value = line.substr(name.size() + 1);
        } else if (after == ' ') {
            value = line;
            DropThroughChar(value, '<');
            CutAtLastChar(value, '>');
        } else {
            continue;
        }
        found = true;
        // Lines starting with a blank or tab continue the field. Their leading blanks shrink to a
        // single space, so "Hello" followed by "   again" gives "Hello again".
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t')) {
            std::string more = ReadLine(kHeaderValueMax + 1);
            more.erase(0, more.find_first_not_of(" \t"));
            value += " " + more;
        }
        break;
    }
    if (!found) return false;
    // Each line was limited by itself, so the joined value can still be longer than the maximum.
    if (value.size() > kHeaderValueMax) value.resize(kHeaderValueMax);
    if (!addressMode) {
        TrimSpace(value);
        target = value;
        return true;
    }
    std::vector<std::string> pieces(1);
    bool quoted = false;
    for (char c : value) {
        if (c == '"') quoted = !quoted;
        if (!quoted && (c == ',' || c == ';')) pieces.emplace_back();
        else pieces.back() += c;
    }
    for (std::string& p : pieces) {
        // What precedes the last '<' is the display name, quotes included, and goes with it. A
        // piece without brackets is only trimmed, and empty pieces, as from ",,", are left out.
        DropThroughLast(p, '<');
        CutAtLastChar(p, '>');
        TrimSpace(p);
        if (p.empty()) continue;
        if (!target.empty()) target += "; ";
        target += p;
    }
    return true;
}

bool LooksEnciphered(std::string_view head) {
    return head.size() >= kEncryptedSignatureSize && head.substr(0, kEncryptedSignatureSize) == kEncryptedMessageMark;
}

MessageDecipherer::MessageDecipherer() : key_(ScrambleKey()) {}

// Calls on one object must pass the body in order from its beginning; another message needs a new
// object.
std::string MessageDecipherer::Feed(std::string_view base64) {
    // Zero bytes stay until deciphered: dropping them would shift the key.
    std::string bytes;
    decoder_.DecodeKeepingZeros(base64, bytes);
    cipher_.Decrypt(key_, bytes);
    return bytes;
}

// Files that differ only in their extension share a companion: "qn50000000123.msg" and
// "qn50000000123.rte" both map to "qn50000000123.lck".
std::string CompanionLock(const std::string& path) { return ReplaceExtension(path, ".lck"); }

bool IsLocked(const std::string& path) {
    const std::string lock = CompanionLock(path);
    return plat::FindNoCase(plat::DirOf(lock), plat::BaseOf(lock)).has_value();
}

// A file that cannot be read still gives a row, with its name and whatever stat could tell.
// Headers beyond the first 8191 bytes of the file are not seen, and for an enciphered message that
// limit counts the stored Base64 text.
MessageRow ReadMessageRow(const std::string& dir, const std::string& name) {
    MessageRow r;
    r.name = name;
    const std::string path = dir + name;
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
        r.size = std::to_string(st.st_size);
        r.date = FormatTime(st.st_mtime);
    }
    std::string text;
    int fd = plat::OpenNoFollow(path, O_RDONLY);
    if (fd >= 0) {
        text.resize(kListReadSize);
        ssize_t n = ::read(fd, text.data(), text.size());
        ::close(fd);
        text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    // A file can end right after the 20 signature bytes, and the start position is limited to its
    // size because substr throws beyond the end.
    if (LooksEnciphered(text)) text = MessageDecipherer().Feed(std::string_view(text).substr(std::min(text.size(), kEncryptedHeadSize)));
    HeaderText h(text);
    h.ReadHeader("From", r.from, true);
    h.ReadHeader("To", r.to, true);
    h.ReadHeader("X-Quillon-Deliver-To", r.deliverTo, true);
    // Without a delivery header the row shows the To addresses in that column.
    if (r.deliverTo.empty()) r.deliverTo = r.to;
    h.ReadHeader("Subject", r.subject, false);
    return r;
}

Listing ListDirectory(const std::string& dir, const std::string& base, bool listDirs,
                      const std::function<bool()>& cancel) {
    Listing out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    std::vector<std::string> dirs, files;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        struct stat st{};
        // lstat reports a symbolic link as a link, so links are neither followed nor listed,
        // whether they point to a file or a directory.
        if (::lstat((dir + n).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // Dot folders are the server's own work (a mailbox's delivery records), as dot files are.
            if (n == "." || (n == ".." && dir == base) || (n[0] == '.' && n != "..") || !listDirs) continue;
            dirs.push_back(n);
        } else if (S_ISREG(st.st_mode) && n[0] != '.') {
            files.push_back(n);
        }
    }
    ::closedir(d);
    // readdir promises no order. Names are sorted by byte value, so upper case comes before lower
    // case.
    std::sort(dirs.begin(), dirs.end());
    std::sort(files.begin(), files.end());
    for (const std::string& n : dirs) {
        MessageRow r;
        r.name = "<" + n + ">";
        r.isDir = true;
        out.rows.push_back(r);
    }
    int listed = 0;
    for (const std::string& n : files) {
        const std::string ext = Extension(n);
        if (plat::EqualNoCaseAscii(ext, ".lck") || plat::EqualNoCaseAscii(ext, ".mrk")) continue;
        if (IsLocked(dir + n) || IsSpareReceivedFile(dir + n)) continue;
        // The count includes only files that passed the filters, and the question comes before the
        // file is read. A cancel at the first question therefore leaves seven files in the rows
        // and the totals.
        if (++listed % 8 == 0 && cancel && cancel()) {
            out.cancelled = true;
            break;
        }
        MessageRow r = ReadMessageRow(dir, n);
        ++out.files;
        out.bytes += std::strtoull(r.size.c_str(), nullptr, 10);
        out.rows.push_back(std::move(r));
    }
    return out;
}

std::string DecipherForView(const std::string& path) {
    int fd = plat::OpenNoFollow(path, O_RDONLY);
    if (fd < 0) return {};
    // At most 21 + 6143 = 6164 bytes are read, which is some 4600 bytes of deciphered text. A file
    // without the signature is returned as it stands, up to the same limit.
    std::string text(kEncryptedHeadSize + kViewBase64Max, '\0');
    ssize_t n = ::read(fd, text.data(), text.size());
    ::close(fd);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (!LooksEnciphered(text)) return text;
    std::string plain = MessageDecipherer().Feed(std::string_view(text).substr(std::min(text.size(), kEncryptedHeadSize)));
    plain.erase(std::remove(plain.begin(), plain.end(), '\0'), plain.end());
    return plain;
}

int PriorityOfName(const std::string& name) {
    std::string stem = name.substr(0, name.find('.'));
    // Only the last 11 characters count, so the prefix may have any length: "qn50000000123" leaves
    // "50000000123" and gives 50. A shorter stem, or one whose first two of these are not digits,
    // gets the default.
    if (stem.size() > 11) stem = stem.substr(stem.size() - 11);
    if (stem.size() == 11 && std::isdigit(static_cast<unsigned char>(stem[0])) &&
        std::isdigit(static_cast<unsigned char>(stem[1])))
        return (stem[0] - '0') * 10 + (stem[1] - '0');
    return kDefaultPriority;
}

void FolderNaming(const StatsPaths& paths, const std::string& caption, std::string& prefix, std::string& ext) {
    // The defaults are set first, so each early return and each skipped line leaves a usable pair.
    prefix = "QN";
    ext = "MSG";
    std::string format = plat::IniGetString(plat::ResolveNoCase(paths.appDir + "FORMATS.DAT"), "MailboxFormat",
                                            caption, "RFC822", 260);
    // The format names a file of the application directory, nothing else.
    if (format.empty() || format.find('/') != std::string::npos || format.find("..") != std::string::npos) return;
    std::ifstream in(plat::ResolveNoCase(paths.appDir + format + ".MBF"), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        StripLineEnd(line);
        if (line.empty() || line[0] != ';') continue;
        line.erase(0, 1);
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        TrimSpace(key);
        TrimSpace(value);
        // Prefix and extension are limited to three characters, so "ABCD" becomes "ABC". If a key
        // appears twice, the later valid value wins.
        value = value.substr(0, 3);
        // The value becomes part of a file name.
        if (value.find('/') != std::string::npos || value.find('.') != std::string::npos || value.empty()) continue;
        if (plat::EqualNoCaseAscii(key, "msg-prefix")) prefix = value;
        else if (plat::EqualNoCaseAscii(key, "msg-ext")) ext = value;
    }
}

CopyResult CopyMessage(const std::string& dir, const std::string& name, const std::string& destination,
                       const std::string& prefix, const std::string& extension, bool move, std::string* newName) {
    const std::string source = dir + name;
    if (IsSpareReceivedFile(source)) return CopyResult::NotAMessage;
    // The companion is taken before the source is opened, so the content cannot change under the
    // copy through anyone who respects the locks. A Locked result leaves no trace in the
    // destination.
    if (!TakeCompanion(source)) return CopyResult::Locked;
    const std::string sourceLock = CompanionLock(source);
    // Releases a companion on each return path below. The target's is declared later and so goes
    // first, when the copy is complete, and the source's goes last, after a move has removed the
    // message.
    struct Release {
        std::string path;
        ~Release() { std::remove(path.c_str()); }
    } releaseSource{sourceLock};

    int in = plat::OpenNoFollow(source, O_RDONLY);
    if (in < 0) return CopyResult::CannotOpen;
    char head[kEncryptedSignatureSize];
    const bool enciphered = ::read(in, head, sizeof head) == static_cast<ssize_t>(sizeof head) &&
                            LooksEnciphered(std::string_view(head, sizeof head));
    ::lseek(in, 0, SEEK_SET);

    const int priority = PriorityOfName(name);
    std::string target, targetLock;
    // A fresh number whose companion we hold before the file appears.
    for (int tries = 0; tries < 1000 && target.empty(); ++tries) {
        // An empty name means none could be made, and the search ends. A name already in use, or
        // one whose companion cannot be created, costs a try and the next one is asked for.
        std::string candidate = MakeQueueFileName(destination, priority, prefix, "." + extension);
        if (candidate.empty()) break;
        std::string lock = CompanionLock(candidate);
        // The file test comes first so that no companion is made for a name already taken.
        if (plat::FileExistsAt(plat::ResolveNoCase(candidate)) || !plat::CreateExclusive(lock, "Locked", 0600)) continue;
        target = candidate;
        targetLock = lock;
    }
    if (target.empty()) {
        ::close(in);
        return CopyResult::CannotCreate;
    }
    Release releaseTarget{targetLock};
    const bool written = WriteNew(destination, target, [&](int out) {
        return enciphered ? CopyDeciphered(in, out) : CopyPlain(in, out);
    });
    ::close(in);
    if (!written) return CopyResult::CannotCreate;

    const std::string route = plat::ResolveNoCase(ReplaceExtension(source, ".rte"));
    bool routeCopied = false;
    // No route file is a normal case and the copy goes on without one. One that exists but cannot
    // be opened or copied makes the whole call fail, and the new message is removed while its
    // companion still hides it.
    if (int r = plat::OpenNoFollow(route, O_RDONLY); r >= 0) {
        routeCopied = WriteNew(destination, ReplaceExtension(target, ".rte"), [&](int out) { return CopyPlain(r, out); });
        ::close(r);
    }
    if (!routeCopied && plat::FileExistsAt(route)) {
        // A message without its route file would go to the wrong recipients.
        std::remove(target.c_str());
        return CopyResult::CannotCreate;
    }
    // Syncing the directory makes the new names durable, as syncing a file covers only its
    // content. It has to come before a move removes the source.
    plat::SyncDir(destination);
    if (newName) *newName = target;
    if (move) {
        // The copy and its route file are safe on disk before the source goes.
        std::remove(route.c_str());
        std::remove(source.c_str());
    }
    return CopyResult::Done;
}

DeleteResult DeleteMessage(const std::string& dir, const std::string& name, bool& routeDeleted) {
    routeDeleted = false;
    const std::string source = dir + name;
    if (IsSpareReceivedFile(source)) return DeleteResult::NotAMessage;
    if (!TakeCompanion(source)) return DeleteResult::Locked;
    const std::string lock = CompanionLock(source);
    DeleteResult result = DeleteResult::Failed;
    // The message goes first: if it cannot be removed, its route file stays with it and the result
    // is Failed.
    if (std::remove(source.c_str()) == 0) {
        result = DeleteResult::Done;
        routeDeleted = std::remove(plat::ResolveNoCase(ReplaceExtension(source, ".rte")).c_str()) == 0;
    }
    std::remove(lock.c_str());
    return result;
}

}  // namespace qn::stats
