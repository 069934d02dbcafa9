/*
 * Splits a user list into records that pass a shape check and lines that fail it, then rewrites
 * the list from the good ones. RollfixMain settles the folder, reads the whole list into memory
 * and sorts each line through RollfixCheckLine into one of two strings. The writes come in a fixed
 * order: the back-up of the original bytes, the rejected lines, and last the list itself. A
 * failure at one step ends the run with -1 before the next file is touched.
 */
#include "utilities/rollfix.h"

#include <cstdio>

#include "foundation/helpers.h"
#include "platform/files.h"
#include "utilities/utility_text.h"

namespace qn::util {

namespace {

constexpr std::string_view kListName = "USERLIST.DAT";
constexpr std::string_view kBackupName = "USERLIST.OLD";
constexpr std::string_view kBadName = "USERLIST.BAD";
constexpr std::string_view kLineEnd = "\r\n";
// The lines that hold credentials are readable by their owner only.
constexpr unsigned kListMode = 0600;

// Columns that must not start blank, and the two number columns.
constexpr std::size_t kRequiredColumns[] = {0, 45, 75, 105, 195};
constexpr std::size_t kNumberColumns[] = {225, 229};

constexpr std::string_view kUsage[] = {
    "",
    "Rollfix v1.2 for Quillon 3.0 or later",
    "",
    "This program removes bad records from Quillon's USERLIST.DAT file ",
    "placing them into USERLIST.BAD.  A backup is made called USERLIST.OLD.",
    "",
    "USAGE: Rollfix [optional path to USERLIST.DAT directory]",
    "Example: Rollfix    or",
    "         Rollfix /opt/Quillon/App",
    "",
};

constexpr std::string_view kAborted = "\nProgram Aborted!\n";

// An option rather than a folder: "-x", or '/' with one character ("/?").
bool IsOption(const std::string& arg) {
    return (!arg.empty() && arg[0] == '-') || (arg.size() == 2 && arg[0] == '/');
}

// Needs a non-empty option, which IsOption guarantees. Only the last character counts, so "-h",
// "/?" and "--h" all ask for the usage text.
bool AsksForUsage(const std::string& option) {
    const char c = option.back();
    return c == '?' || c == 'h' || c == 'H';
}

std::string ProgressLine(int read, int moved, std::string_view end) {
    char text[96];
    std::snprintf(text, sizeof(text), "%d records processed, %d records moved to USERLIST.BAD", read, moved);
    return std::string(text) + std::string(end);
}

}  // namespace

std::string RollfixTrimLine(std::string_view line) { return TrimBlanks(line); }

bool RollfixCheckLine(std::string_view line) {
    // The length test must come first: the column loops below index up to 229 without a check of
    // their own.
    if (line.size() != kRollfixRecordChars) return false;
    for (std::size_t col : kRequiredColumns)
        if (line[col] == ' ') return false;
    for (std::size_t col : kNumberColumns)
        if (line[col] < '0' || line[col] > '9') return false;
    return true;
}

int RollfixMain(const std::vector<std::string>& args, const std::string& appDir, std::ostream& out) {
    // appDir stays in force for an option that does not ask for usage, and also when more than one
    // argument is given.
    std::string dir = appDir;
    if (args.size() == 1) {
        if (IsOption(args[0])) {
            if (AsksForUsage(args[0])) {
                for (std::string_view line : kUsage) out << line << '\n';
                return -1;
            }
        } else {
            dir = args[0];
        }
    }
    if (!dir.empty() && dir.back() != '/') dir += '/';
    if (dir.empty() || !plat::DirExistsAt(dir)) {
        out << "\nERROR!  Could Not Get Working Directory!\n\n";
        return -1;
    }

    const std::string backupPath = EntryPath(dir, kBackupName);
    out << "\nCreating " << backupPath << "\n";
    // The list is read before anything is written: without it, an earlier
    // back-up is all the administrator has, so it stays.
    const std::optional<std::string> listPath = plat::FindNoCase(dir, kListName);
    if (!listPath || !plat::FileExistsAt(*listPath)) {
        out << "\nERROR!  Could Not Find 'UserList.Dat'!\n" << kAborted;
        return -1;
    }
    const std::optional<std::string> content = plat::ReadFile(*listPath);
    if (!content) {
        out << "\nERROR!  Could Not Open Input File!\n" << kAborted;
        return -1;
    }
    // The back-up takes the bytes as read, before trimming or line-end changes, so renaming it
    // restores the list exactly.
    if (!plat::AtomicReplace(backupPath, *content, true, kListMode)) {
        out << "\nERROR!  Could Not Open 'UserList.Old'!\n" << kAborted;
        return -1;
    }
    out << "Processing " << *listPath << "\n\n";

    std::string good, bad;
    int read = 0, moved = 0;
    for (const std::string& raw : SplitLines(*content)) {
        if (raw.empty()) continue;
        ++read;
        if (read % kRollfixProgressEvery == 0) out << ProgressLine(read, moved, "\n");
        // A line of the right length is not trimmed, since blanks at its end belong to the last
        // field. Other lengths get one chance: 237 characters ending in two spare blanks become
        // 235 and can pass.
        const std::string line = raw.size() == kRollfixRecordChars ? raw : RollfixTrimLine(raw);
        if (RollfixCheckLine(line)) {
            good += line;
            // Kept records get this line end whatever they had before, so each takes 237 bytes in
            // the new list.
            good += kLineEnd;
        } else {
            bad += line;
            bad += kLineEnd;
            ++moved;
        }
    }

    // The rejected lines are safe before the list loses them.
    if (!plat::AtomicReplace(EntryPath(dir, kBadName), bad, true, kListMode)) {
        out << "\nERROR!  Could Not Open 'UserList.Bad'!\n" << kAborted;
        return -1;
    }
    // Written to the path FindNoCase returned, so a list stored in another letter case is replaced
    // under its own name.
    if (!plat::AtomicReplace(*listPath, good, true, kListMode)) {
        out << "\nERROR!  Could Not Open 'UserList.Dat'!\n"
            << "\nRestore the file by renaming 'UserList.Old' to 'UserList.Dat'.\n" << kAborted;
        return -1;
    }
    out << ProgressLine(read, moved, "\n\n") << "-end-\n";
    return 0;
}

}  // namespace qn::util
