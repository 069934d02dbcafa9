#include "utilities/mail_dir_move.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/helpers.h"
#include "platform/files.h"

namespace qn::util {

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kDirMode = 0700;
constexpr std::size_t kCopyChunk = 1 << 16;
constexpr int kFreshNameTries = 100000;

// What a file looked like when it was copied: the same file unchanged is
// never carried again (even when the new place no longer has it: a reader
// deleted it there).
struct Seen {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtimeNs = 0;
    bool operator==(const Seen&) const = default;
};
using Snapshot = std::map<std::string, Seen>;   // by path relative to the tree

Seen SeenOf(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size,
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

std::string WithoutSlash(std::string dir) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

std::string ParentOf(const std::string& path) {
    const std::string p = WithoutSlash(path);
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? std::string("./") : p.substr(0, slash + 1);
}

std::string BaseOf(const std::string& path) {
    const std::string p = WithoutSlash(path);
    return p.substr(p.rfind('/') + 1);
}

// Locks, and the hidden files of writers and of this mover, are never carried.
bool Skipped(const std::string& name) {
    return name.empty() || name[0] == '.' ||
           (name.size() > 4 && EqualsNoCase(std::string_view(name).substr(name.size() - 4), ".LCK"));
}

// Markers and tables (HIWATER.MRK, IMAP.MRK, RECENT.DAT): the new place's own
// copy stands; every other file is a message that must arrive.
bool IsStateFile(const std::string& name) {
    if (name.size() < 4) return false;
    const std::string_view ext = std::string_view(name).substr(name.size() - 4);
    return EqualsNoCase(ext, ".MRK") || EqualsNoCase(ext, ".DAT");
}

std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    return names;
}

bool SameContent(const std::string& a, const std::string& b) {
    auto x = plat::ReadFile(a);
    auto y = plat::ReadFile(b);
    return x && y && *x == *y;
}

// Copies src into a fsynced temp file in dstDir with src's mode and times;
// answers the temp path ("" when src went meanwhile, with why empty, or on a
// failure; nothing is left behind).
std::string CopyToTemp(const std::string& src, const std::string& dstDir, std::string& why) {
    const int in = plat::OpenNoFollow(src, O_RDONLY);
    if (in < 0) {
        if (errno != ENOENT) why = "cannot read " + src + ": " + std::strerror(errno);
        return {};
    }
    struct stat st {};
    ::fstat(in, &st);
    auto temp = plat::MakeTempFile(dstDir, ".qnmovedir-copy");
    if (!temp) {
        why = "cannot create a file in " + dstDir + ": " + std::strerror(errno);
        ::close(in);
        return {};
    }
    bool ok = true;
    std::string chunk(kCopyChunk, '\0');
    for (;;) {
        const ssize_t n = ::read(in, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        if (!plat::WriteAll(temp->fd, std::string_view(chunk.data(), static_cast<std::size_t>(n)))) {
            ok = false;
            break;
        }
    }
    ::fchmod(temp->fd, st.st_mode & 07777);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(temp->fd, times);
    ok = ok && plat::SyncFile(temp->fd);
    ok = (::close(temp->fd) == 0) && ok;
    ::close(in);
    if (!ok) {
        why = "cannot copy " + src + ": " + std::strerror(errno);
        ::unlink(temp->path.c_str());
        return {};
    }
    return temp->path;
}

// The next free name for a message whose name is taken: the number in its
// name counts up (QN00012.MSG -> QN00013.MSG), or "-<n>" goes before the
// extension.
std::string FreshName(const std::string& name, int attempt) {
    const auto dot = name.rfind('.');
    const std::string stem = name.substr(0, dot), ext = dot == std::string::npos ? "" : name.substr(dot);
    std::size_t digits = stem.size();
    while (digits > 0 && stem[digits - 1] >= '0' && stem[digits - 1] <= '9') --digits;
    constexpr std::size_t kMaxCountedDigits = 18;
    if (digits == stem.size() || stem.size() - digits > kMaxCountedDigits)
        return stem + "-" + std::to_string(attempt) + ext;
    const std::string number = std::to_string(std::stoull(stem.substr(digits)) + static_cast<unsigned>(attempt));
    const std::size_t width = stem.size() - digits;
    return stem.substr(0, digits) + std::string(number.size() < width ? width - number.size() : 0, '0') + number + ext;
}

// Gives src a place in dstDir: under its own name when free, not at all when
// that name holds the same bytes or src is a marker the new place has, else
// under a fresh name. Answers false only on a failure.
bool Carry(const std::string& src, const std::string& dstDir, const std::string& name, std::string& why) {
    std::string failure;
    const std::string temp = CopyToTemp(src, dstDir, failure);
    if (temp.empty()) {
        why = failure;
        return failure.empty();   // deleted by its reader meanwhile: nothing to carry
    }
    std::string target = plat::JoinPath(dstDir, name);
    for (int attempt = 1; attempt <= kFreshNameTries; ++attempt) {
        if (plat::CommitTempFileNew(temp, target, false)) return true;
        if (errno != EEXIST) break;
        if (attempt == 1 && (IsStateFile(name) || SameContent(temp, target))) {
            ::unlink(temp.c_str());
            return true;
        }
        target = plat::JoinPath(dstDir, FreshName(name, attempt));
    }
    why = "cannot store " + target + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
    return false;
}

// Copies (first) or carries (later sweeps) every file of src below dst that
// the snapshot does not hold as it is now. Answers the number carried, -1
// after a failure (why says which).
int Sweep(const std::string& srcDir, const std::string& dstDir, const std::string& rel, Snapshot& seen,
          std::string& why) {
    int carried = 0;
    bool wrote = false;
    for (const std::string& name : Entries(srcDir)) {
        if (Skipped(name)) continue;
        const std::string src = srcDir + name;
        struct stat st {};
        if (::lstat(src.c_str(), &st) != 0) continue;   // gone meanwhile
        const std::string relName = rel + name;
        if (S_ISDIR(st.st_mode)) {
            const std::string sub = dstDir + name + "/";
            if (!plat::DirExistsAt(sub) && ::mkdir(sub.c_str(), st.st_mode & 07777) != 0 && errno != EEXIST) {
                why = "cannot create " + sub + ": " + std::strerror(errno);
                return -1;
            }
            const int n = Sweep(src + "/", sub, relName + "/", seen, why);
            if (n < 0) return -1;
            carried += n;
            continue;
        }
        auto it = seen.find(relName);
        if (it != seen.end() && it->second == SeenOf(st)) continue;
        if (S_ISLNK(st.st_mode)) {
            std::string target(4096, '\0');
            const ssize_t n = ::readlink(src.c_str(), target.data(), target.size());
            if (n > 0 && ::symlink(target.substr(0, static_cast<std::size_t>(n)).c_str(), (dstDir + name).c_str()) != 0 &&
                errno != EEXIST) {
                why = "cannot create " + dstDir + name + ": " + std::strerror(errno);
                return -1;
            }
        } else if (S_ISREG(st.st_mode)) {
            if (!Carry(src, dstDir, name, why)) return -1;
            wrote = true;
        } else {
            continue;   // no message is a device or a pipe
        }
        seen[relName] = SeenOf(st);
        ++carried;
    }
    if (wrote && !plat::SyncDir(dstDir)) {
        why = "cannot sync " + dstDir + ": " + std::strerror(errno);
        return -1;
    }
    return carried;
}

bool DirIsEmpty(const std::string& dir) { return Entries(dir).empty(); }

// Keeps POP readers out of the old directory; a lock of an earlier,
// interrupted move is taken over (only one mover runs at a time).
bool LockOld(const std::string& oldDir, std::string& why) {
    if (auto existing = plat::FindNoCase(oldDir, kPopLockName)) {
        auto content = plat::ReadFile(*existing);
        if (content && *content == kMoveLockContent) return true;
        why = "the mailbox is in use (" + BaseOf(*existing) + ")";
        return false;
    }
    const std::string path = oldDir + std::string(kPopLockName);
    if (plat::CreateExclusive(path, kMoveLockContent, 0600)) return true;
    why = "cannot create " + path + ": " + std::strerror(errno);
    return false;
}

void UnlockOld(const std::string& oldDir) {
    auto existing = plat::FindNoCase(oldDir, kPopLockName);
    if (!existing) return;
    auto content = plat::ReadFile(*existing);
    if (content && *content == kMoveLockContent) ::unlink(existing->c_str());
}

// After the switch: messages that deliveries under way still put into the
// old place are carried until none has come for a while, then the old tree
// is set aside, carried a last time and deleted.
bool Settle(const std::string& oldDir, const std::string& newDir, Snapshot& seen, const MoveTiming& t,
            std::string& why) {
    const auto start = Clock::now();
    auto lastCarry = start;
    auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    while (plat::DirExistsAt(oldDir)) {
        const int n = Sweep(oldDir, newDir, "", seen, why);
        if (n < 0) return false;
        const auto now = Clock::now();
        if (n > 0) lastCarry = now;
        if ((ms(now - start) >= t.settleMs && ms(now - lastCarry) >= t.quietMs) || ms(now - start) >= t.maxSettleMs)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(t.pollMs));
    }
    const std::string retired = WithoutSlash(oldDir) + std::string(kRetiredSuffix) + "/";
    if (plat::DirExistsAt(oldDir)) {
        // A retired tree of an interrupted run is emptied first.
        if (plat::DirExistsAt(retired)) {
            if (Sweep(retired, newDir, "", seen, why) < 0) return false;
            RemoveDirTree(WithoutSlash(retired));
        }
        if (!plat::RenameNoReplace(WithoutSlash(oldDir), WithoutSlash(retired))) {
            why = "cannot set " + oldDir + " aside: " + std::strerror(errno);
            return false;
        }
        plat::SyncDir(ParentOf(oldDir));
    }
    if (plat::DirExistsAt(retired)) {
        if (Sweep(retired, newDir, "", seen, why) < 0) return false;
        RemoveDirTree(WithoutSlash(retired));
    }
    // A delivery that read the old place just before the switch may make it
    // again: one more look after a quiet spell.
    std::this_thread::sleep_for(std::chrono::milliseconds(t.quietMs));
    if (plat::DirExistsAt(oldDir)) {
        if (Sweep(oldDir, newDir, "", seen, why) < 0) return false;
        RemoveDirTree(WithoutSlash(oldDir));
    }
    plat::SyncDir(ParentOf(oldDir));
    return true;
}

std::string MarkOf(const std::string& dir) {
    auto text = plat::ReadFile(dir + std::string(kMoveMarkName));
    return text ? *text : std::string();
}

}  // namespace

void RemoveStaleStaging(const std::string& newDir) {
    const std::string parent = ParentOf(newDir);
    const std::string prefix = std::string(kStagingPrefix) + BaseOf(newDir) + ".";
    for (const std::string& name : Entries(parent))
        if (name.rfind(prefix, 0) == 0) RemoveDirTree(parent + name);
}

MoveResult MoveMailDir(const std::string& oldGiven, const std::string& newGiven,
                       const std::function<bool()>& switchOver, const MoveTiming& timing) {
    MoveResult r;
    const std::string oldDir = WithTrailingSlash(oldGiven), newDir = WithTrailingSlash(newGiven);
    if (oldDir.empty() || newDir.empty() || oldDir[0] != '/' || newDir[0] != '/') {
        r.why = "the directories must be absolute paths";
        return r;
    }
    if (newDir.rfind(oldDir, 0) == 0 || oldDir.rfind(newDir, 0) == 0) {
        r.why = "one directory lies inside the other";
        return r;
    }
    // A copy that an interrupted run made but never switched to is ours to redo.
    if (plat::DirExistsAt(newDir) && MarkOf(newDir) == oldDir) RemoveDirTree(WithoutSlash(newDir));
    if (plat::DirExistsAt(newDir) && !DirIsEmpty(newDir)) {
        r.why = "the new directory exists and is not empty";
        return r;
    }
    const std::string parent = ParentOf(newDir);
    if (!MakeDirPath(parent)) {
        r.why = "cannot create " + parent + ": " + std::strerror(errno);
        return r;
    }

    const bool haveOld = plat::DirExistsAt(oldDir);
    if (haveOld && !LockOld(oldDir, r.why)) return r;
    auto fail = [&](std::string why) {
        if (haveOld) UnlockOld(oldDir);
        r.why = std::move(why);
        return r;
    };

    // The copy is made under a hidden name and takes the new name whole.
    RemoveStaleStaging(newDir);
    std::string staging = parent + std::string(kStagingPrefix) + BaseOf(newDir) + ".XXXXXX";
    if (!::mkdtemp(staging.data())) return fail("cannot create a folder in " + parent + ": " + std::strerror(errno));
    staging += "/";
    Snapshot seen;
    std::string why;
    if (!plat::AtomicReplace(staging + std::string(kMoveMarkName), oldDir, true, 0600) ||
        (haveOld && Sweep(oldDir, staging, "", seen, why) < 0)) {
        RemoveDirTree(WithoutSlash(staging));
        return fail(why.empty() ? "cannot write in " + staging : why);
    }
    ::chmod(staging.c_str(), kDirMode);
    if (plat::DirExistsAt(newDir)) ::rmdir(WithoutSlash(newDir).c_str());   // empty: the copy takes its place
    if (!plat::RenameNoReplace(WithoutSlash(staging), WithoutSlash(newDir))) {
        why = "cannot create " + newDir + ": " + std::strerror(errno);
        RemoveDirTree(WithoutSlash(staging));
        return fail(why);
    }
    plat::SyncDir(parent);

    if (!switchOver()) {
        RemoveDirTree(WithoutSlash(newDir));
        return fail("the user list did not take the new directory");
    }
    r.moved = true;
    if (haveOld && !Settle(oldDir, newDir, seen, timing, why)) {
        // Switched, but something could not be carried: the old tree stays
        // (and the mark, so that the next run finishes the job).
        r.why = why;
        return r;
    }
    ::unlink((newDir + std::string(kMoveMarkName)).c_str());
    return r;
}

bool FinishInterruptedMove(const std::string& mailDirGiven, const MoveTiming& timing) {
    const std::string mailDir = WithTrailingSlash(mailDirGiven);
    const std::string oldDir = MarkOf(mailDir);
    if (oldDir.empty()) return false;
    Snapshot seen;   // nothing known: files with the same bytes are left out
    std::string why;
    const std::string retired = WithoutSlash(oldDir) + std::string(kRetiredSuffix) + "/";
    if (plat::DirExistsAt(oldDir) || plat::DirExistsAt(retired)) {
        if (!Settle(oldDir, mailDir, seen, timing, why)) return false;
    }
    ::unlink((mailDir + std::string(kMoveMarkName)).c_str());
    return true;
}

}  // namespace qn::util
