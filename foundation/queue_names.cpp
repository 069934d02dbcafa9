#include "foundation/queue_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "foundation/helpers.h"
#include "platform/files.h"
#include "platform/ini.h"

namespace qn {
namespace {

// The counter of one directory as this process knows it.
struct Folder {
    dev_t dev = 0;            // the directory the counter belongs to: one made
    ino_t ino = 0;            // anew under the same path starts from its own file
    unsigned long last = 0;   // the last number handed out
    bool dirty = false;       // not yet written to HIWATER.MRK
    std::string hiwater;      // HIWATER.MRK in the spelling found
};

std::mutex g_mutex;
std::unordered_map<std::string, Folder> g_folders;
std::atomic<bool> g_deferred{false};

unsigned long Next(unsigned long n) { return n >= kQueueNumberMax ? 0 : n + 1; }

std::string NumberText(unsigned long n) {
    std::string text;
    AppendDecimal(text, n, 9);
    return text;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

struct NameParts {
    std::string folder;      // with its '/'
    std::string prefix;      // lower case
    std::string twinPrefix;  // "p" + prefix after its first letter, at most 4 characters
    std::string priority;    // two digits
    std::string extension;   // lower case, with its dot

    std::string Name(unsigned long n) const { return folder + prefix + priority + NumberText(n) + extension; }
    // The name or one of its companions is there (lower case, the way this
    // function names files; upper case, the way files dropped in by hand and
    // the server's lock ".LCK" and route ".RTE" companions are spelled).
    bool Taken(unsigned long n) const {
        const std::string number = NumberText(n);
        // On the loop: one kept listing of the folder, every spelling at once.
        // The four names side by side in one buffer.
        std::string names;
        names.reserve(3 * prefix.size() + twinPrefix.size() + 4 * (priority.size() + number.size()) +
                      2 * extension.size() + 8);
        const auto add = [&](std::string_view first, std::string_view ext) {
            names.append(first).append(priority).append(number).append(ext);
            return first.size() + priority.size() + number.size() + ext.size();
        };
        const std::size_t n1 = add(prefix, extension), n2 = add(twinPrefix, extension), n3 = add(prefix, ".rte"),
                          n4 = add(prefix, ".lck");
        const std::string_view all(names);
        if (auto listed = plat::ListedHasAnyNoCase(
                folder, {all.substr(0, n1), all.substr(n1, n2), all.substr(n1 + n2, n3), all.substr(n1 + n2 + n3, n4)}))
            return *listed;
        const std::string stem = folder + prefix + priority + number;
        std::string upperStem = prefix + priority + number, upperExt = extension;
        ToUpperAscii(upperStem);
        ToUpperAscii(upperExt);
        upperStem.insert(0, folder);
        for (const std::string& p : {stem + extension, upperStem + upperExt,
                                     folder + twinPrefix + priority + number + extension, stem + ".rte", stem + ".RTE",
                                     upperStem + ".RTE", stem + ".lck", stem + ".LCK", upperStem + ".LCK"})
            if (Exists(p)) return true;
        return false;
    }
};

NameParts PartsOf(const std::string& dir, int priority, std::string_view prefix, std::string_view extension) {
    NameParts p;
    p.folder = WithTrailingSlash(dir);
    std::string_view ext = extension.substr(0, kQueueExtensionMax);
    const bool dotted = !ext.empty() && ext[0] == '.';
    p.prefix = LowerAscii(prefix);
    std::string_view rest = std::string_view(p.prefix).substr(p.prefix.empty() ? 0 : 1, 3);
    p.twinPrefix = std::string(1, 'p').append(rest);
    p.extension = std::string(dotted ? 0 : 1, '.').append(LowerAscii(ext));
    if (priority > kQueuePriorityMax) priority = kQueuePriorityMax;
    if (priority < 0) priority = 0;
    AppendDecimal(p.priority, static_cast<unsigned long>(priority), 2);
    return p;
}

std::string CountText(const std::string& hiwater) {
    // Read from the disk: a cached parse may be another process's older copy.
    plat::IniForget(hiwater);
    return plat::IniGetString(hiwater, "Highest", "Count", "0", kHiwaterCountReadSize);
}

// The folder's identity (from the listing the loop keeps of it, else a
// stat); false when it is not a directory.
bool FolderId(const std::string& folder, struct stat& st) {
    plat::DirId listedId;
    if (plat::ListedHasAnyNoCase(folder.empty() ? "." : folder, {}, &listedId)) {
        st.st_dev = static_cast<dev_t>(listedId.dev);
        st.st_ino = static_cast<ino_t>(listedId.ino);
        return true;
    }
    return ::stat(folder.empty() ? "." : folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The counter of folder (g_mutex held), read from HIWATER.MRK on first use
// and again when the folder was made anew.
Folder& CounterOf(const std::string& folder, const struct stat& st) {
    Folder& f = g_folders[folder];
    if (f.hiwater.empty() || f.dev != st.st_dev || f.ino != st.st_ino) {
        f = Folder{};
        f.dev = st.st_dev;
        f.ino = st.st_ino;
        f.hiwater = plat::ResolveNoCase(folder + std::string(kHiwaterFileName));
        f.last = std::strtoul(CountText(f.hiwater).c_str(), nullptr, 10);
        if (f.last > kQueueNumberMax) f.last = kQueueNumberMax;
    }
    return f;
}

// The counter moved to number (g_mutex held): the hint to write now, or ""
// when the flush writes it.
std::string Moved(Folder& f, unsigned long number) {
    f.last = number;
    if (g_deferred.load(std::memory_order_relaxed)) {
        f.dirty = true;
        return {};
    }
    return f.hiwater;
}

// A hint only (every candidate is checked against the directory), so it is
// not synced; written outside the lock, which guards memory only.
void WriteHint(const std::string& hiwater, unsigned long number) {
    if (!hiwater.empty()) plat::IniWriteHint(hiwater, "Highest", "Count", std::to_string(number));
}

// Hands out the next number of folder, or nullopt when the folder is not a
// directory.
std::optional<unsigned long> Reserve(const std::string& folder) {
    struct stat st {};
    if (!FolderId(folder, st)) return std::nullopt;
    std::string hiwaterToWrite;
    unsigned long number = 0;
    {
        std::lock_guard lock(g_mutex);
        Folder& f = CounterOf(folder, st);
        number = Next(f.last);
        hiwaterToWrite = Moved(f, number);
    }
    WriteHint(hiwaterToWrite, number);
    return number;
}

// The nine-digit number of a name this module makes ("qn50000000123.msg"
// gives 123), or nullopt.
std::optional<unsigned long> NumberOf(std::string_view path) {
    std::string_view stem = path.substr(path.rfind('/') + 1);
    if (const auto dot = stem.rfind('.'); dot != std::string_view::npos) stem = stem.substr(0, dot);
    if (stem.size() < 9) return std::nullopt;
    stem = stem.substr(stem.size() - 9);
    unsigned long n = 0;
    for (char c : stem) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<unsigned long>(c - '0');
    }
    return n;
}

}  // namespace

std::string MakeQueueFileName(const std::string& dir, int priority, std::string_view prefix,
                              std::string_view extension) {
    const NameParts parts = PartsOf(dir, priority, prefix, extension);
    for (int tries = 0; tries < kQueueNameTries; ++tries) {
        auto number = Reserve(parts.folder);
        if (!number) return {};
        if (!parts.Taken(*number)) return parts.Name(*number);
    }
    return {};
}

std::optional<NewQueueFile> CreateQueueFile(const std::string& dir, int priority, std::string_view prefix,
                                            std::string_view extension, unsigned mode) {
    for (int tries = 0; tries < kQueueNameTries; ++tries) {
        std::string name = MakeQueueFileName(dir, priority, prefix, extension);
        if (name.empty()) return std::nullopt;
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(mode));
        if (fd < 0) {
            if (errno == EEXIST) continue;   // another process took it meanwhile
            return std::nullopt;
        }
        ::fchmod(fd, static_cast<mode_t>(mode));   // the exact mode, whatever the umask
        return NewQueueFile{std::move(name), fd};
    }
    return std::nullopt;
}

std::string CommitNewQueueFile(const std::string& tempPath, const std::string& preferred, const std::string& dir,
                               int priority, std::string_view prefix, std::string_view extension, bool syncDir) {
    std::string name = preferred;
    for (int tries = 0; tries < kQueueNameTries; ++tries) {
        if (name.empty()) name = MakeQueueFileName(dir, priority, prefix, extension);
        if (name.empty()) break;
        if (plat::CommitTempFileNew(tempPath, name, syncDir)) return name;
        if (errno != EEXIST) break;
        name.clear();
    }
    ::unlink(tempPath.c_str());
    return {};
}

void KeepQueueNumbersAbove(const std::string& dir, const std::vector<std::string>& names) {
    std::optional<unsigned long> highest;
    for (const std::string& name : names)
        if (auto n = NumberOf(name); n && (!highest || *n > *highest)) highest = n;
    if (!highest) return;
    const std::string folder = WithTrailingSlash(dir);
    struct stat st {};
    if (!FolderId(folder, st)) return;
    std::string hiwaterToWrite;
    {
        std::lock_guard lock(g_mutex);
        Folder& f = CounterOf(folder, st);
        if (f.last >= *highest) return;
        hiwaterToWrite = Moved(f, *highest);
    }
    WriteHint(hiwaterToWrite, *highest);
}

void DeferQueueNameHints(bool deferred) { g_deferred.store(deferred); }

void FlushQueueNameHints() {
    std::vector<std::pair<std::string, unsigned long>> dirty;
    {
        std::lock_guard lock(g_mutex);
        for (auto& [folder, f] : g_folders) {
            if (!f.dirty) continue;
            f.dirty = false;
            dirty.emplace_back(f.hiwater, f.last);
        }
    }
    for (const auto& [hiwater, number] : dirty) WriteHint(hiwater, number);
}

void ForgetQueueNameCounters() {
    std::lock_guard lock(g_mutex);
    g_folders.clear();
}

bool IsSealedFile(const std::string& path) {
    return path.size() > kSealedExtension.size() &&
           plat::EqualNoCaseAscii(std::string_view(path).substr(path.size() - kSealedExtension.size()), kSealedExtension);
}

bool IsSpareReceivedFile(const std::string& path) {
    if (!IsSealedFile(path)) return false;
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

}  // namespace qn
