/*
 * Works out which semaphore file belongs to a saved file and writes it into the application
 * directory. SemaphoreFor compares the path with the user library's data files first, wherever
 * they lie, and then tries the name endings, which count only in the application directory.
 * TellServer turns the outcome into the page's status line.
 */
#include "webadmin/server_notice.h"

#include <string_view>

#include "foundation/helpers.h"
#include "platform/files.h"

namespace qn::admin {
namespace {

// Data-file types of the user library and the semaphore whose action rebuilds each table.
struct TypedFile {
    int type;
    const char* semaphore;
};
constexpr TypedFile kTypedFiles[] = {
    {12, "ALIAS.SEM"},    {13, "TRANSLAT.SEM"}, {14, "TRANSLAT.SEM"}, {28, "MXCACHE.SEM"},
    {30, "PRIORITY.SEM"}, {31, "EXCPTION.SEM"}, {40, "USERLIST.SEM"},
};

struct NamedFile {
    const char* suffix;   // the file name's end, without regard to case
    const char* semaphore;
};
// The slash makes the first entry match a whole file name, so MYSIFTER.INI does not count; the
// other two match by extension.
constexpr NamedFile kNamedFiles[] = {{"/SIFTER.INI", "SIFTER.SEM"}, {".GRP", "GRPLIST.SEM"}, {".CAT", "CATLIST.SEM"}};

bool EndsWithNoCase(std::string_view s, std::string_view end) {
    // The length is compared first, because the subtraction would wrap around for a shorter text.
    return s.size() >= end.size() && EqualsNoCase(s.substr(s.size() - end.size()), end);
}

bool SameFile(const std::string& a, const std::string& b) {
    // An empty path means unknown, so two of them must not count as the same file.
    return !a.empty() && !b.empty() && plat::EqualNoCaseAscii(plat::ResolveNoCase(a), plat::ResolveNoCase(b));
}

}  // namespace

std::string SemaphoreFor(const std::string& path, const std::string& appDir, const DataFileLookup& dataFile) {
    if (dataFile)
        for (const TypedFile& f : kTypedFiles)
            if (SameFile(path, dataFile(f.type))) return f.semaphore;
    const std::size_t slash = path.rfind('/');
    // Keeps the closing slash, so appDir must end with one too.
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    // Lists and catalogs are read from the application directory only.
    if (!plat::EqualNoCaseAscii(dir, appDir)) return {};
    for (const NamedFile& f : kNamedFiles)
        if (EndsWithNoCase(path, f.suffix)) return f.semaphore;
    return {};
}

std::string TellServer(const std::string& path, const std::string& appDir, const DataFileLookup& dataFile) {
    const std::string semaphore = SemaphoreFor(path, appDir, dataFile);
    if (semaphore.empty()) return "Saved. Settings Quillon reads only at its start take effect when it is restarted.";
    if (!plat::AtomicReplace(appDir + semaphore, "Helmsite\r\n"))
        return "Saved, but " + semaphore + " could not be written: restart Quillon for the change to take effect.";
    return "Saved. Quillon reads the file again within a few seconds.";
}

}  // namespace qn::admin
