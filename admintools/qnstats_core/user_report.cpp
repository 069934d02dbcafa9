/*
 * Turns the account list into report rows and formats them as text. ReadUserRows walks
 * USERLIST.DAT line by line, cuts the fields out at fixed offsets, has the directory counters
 * measure the mail directory and looks up format, forwarding and last access in settings files.
 * The counters share one directory walker and call themselves for sub-directories, so a directory
 * path handed to them must end in a slash. FormatUserRow takes plain columns instead of a UserRow,
 * which lets the user page write its list in the order shown.
 */
#include "admintools/qnstats_core/user_report.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "foundation/setup.h"
#include "admintools/qnstats_core/qnstats_app.h"
#include "admintools/qnstats_core/qnstats_text.h"
#include "platform/files.h"
#include "platform/ini.h"

namespace qn::stats {

namespace {

// Calls visit with the name and lstat data of the entries of dir, which must end in a slash
// because names are appended as they are. A directory that cannot be opened yields no entries, and
// the counters then report zero.
template <typename Visit>
void ForEachEntry(const std::string& dir, Visit visit) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        struct stat st{};
        // lstat does not follow symbolic links, so a link is neither a directory nor a regular
        // file to the counters: it adds nothing and cannot lead the recursion in circles.
        if (::lstat((dir + n).c_str(), &st) != 0) continue;
        visit(n, st);
    }
    ::closedir(d);
}

bool EndsNoCase(const std::string& n, const char* ext) {
    const std::size_t k = std::strlen(ext);
    return n.size() >= k && plat::EqualNoCaseAscii(std::string_view(n).substr(n.size() - k), ext);
}

}  // namespace

DirCount CountMailDir(const std::string& dir, bool descend, bool countHidden) {
    DirCount c;
    ForEachEntry(dir, [&](const std::string& n, const struct stat& st) {
        // Tested before the type, so a hidden directory is not entered either unless hidden files
        // count.
        if (n[0] == '.' && !countHidden) return;
        if (S_ISDIR(st.st_mode)) {
            if (!descend) return;
            DirCount sub = CountMailDir(dir + n + "/", descend, countHidden);
            c.files += sub.files;
            c.bytes += sub.bytes;
        } else if (S_ISREG(st.st_mode) && st.st_size != 0 && !EndsNoCase(n, ".lck") && !EndsNoCase(n, ".mrk")) {
            ++c.files;
            c.bytes += static_cast<std::uint64_t>(st.st_size);
        }
    });
    return c;
}

// Empty, hidden, .LCK and .MRK files count here too; ReadUserRows uses this figure when ShowQuota
// is off.
DirCount CountAllFiles(const std::string& dir) {
    DirCount c;
    ForEachEntry(dir, [&](const std::string& n, const struct stat& st) {
        if (S_ISDIR(st.st_mode)) {
            DirCount sub = CountAllFiles(dir + n + "/");
            c.files += sub.files;
            c.bytes += sub.bytes;
        } else if (S_ISREG(st.st_mode)) {
            ++c.files;
            c.bytes += static_cast<std::uint64_t>(st.st_size);
        }
    });
    return c;
}

std::string LastAccessText(const std::string& v) {
    if (v.empty()) return "(n/a)";
    // Only values in parentheses are rewritten: "(03/15 14:20)" has a blank at index 6 and becomes
    // "1998-03-15 14:20", while "(03/15/2001 14:20)" has a slash there and becomes "2001-03-15
    // 14:20".
    if (v[0] != '(') return v;
    // (MM/DD HH:MM) or (MM/DD/YYYY HH:MM)
    if (v.size() >= 13 && v[6] == ' ') return "1998-" + v.substr(1, 2) + "-" + v.substr(4, 2) + " " + v.substr(7, 5);
    if (v.size() >= 18) return v.substr(7, 4) + "-" + v.substr(1, 2) + "-" + v.substr(4, 2) + " " + v.substr(12, 5);
    return v;
}

std::string CountHeading(const StatsPaths& paths) {
    return OptionYes(paths.optionsFile, "UserOptions", "ShowQuota", "Yes") ? "Msg Count" : "File Count";
}

std::vector<UserRow> ReadUserRows(const StatsPaths& paths, const std::function<bool(int, int)>& progress) {
    std::vector<UserRow> rows;
    const std::string list = plat::ResolveNoCase(paths.appDir + "USERLIST.DAT");
    std::ifstream in(list, std::ios::binary);
    if (!in) return rows;
    const bool quota = OptionYes(paths.optionsFile, "UserOptions", "ShowQuota", "Yes");
    const bool strict = IsYesText(ReadSetting(paths.mainIni, setting::kSpecialStrictQuotas));
    const bool hidden = IsYesText(ReadSetting(paths.mainIni, setting::kSpecialCountHiddenFiles));
    const std::string formats = plat::ResolveNoCase(paths.appDir + "FORMATS.DAT");
    const std::string forwards = plat::ResolveNoCase(paths.appDir + "FORWARD.DAT");
    struct stat st{};
    // Estimates the number of accounts from the file size, 2370 bytes giving 10, and stays at 1 or
    // more because the user page divides by it.
    const int expected = std::max<int>(1, ::stat(list.c_str(), &st) == 0 ? static_cast<int>(st.st_size / kUserRecordWithEnd) : 1);
    std::string line;
    int read = 0;
    while (std::getline(in, line)) {
        if (line.size() > 511) line.resize(511);
        StripLineEnd(line);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        UserRow r;
        r.fullName = CopyFixedField(line, 75, 30);
        r.mailbox = CopyFixedField(line, 45, 30);
        r.domain = CopyFixedField(line, 0, 45);
        const std::string key = r.mailbox + "@" + r.domain;
        r.format = plat::IniGetString(formats, "MailboxFormat", key, "RFC822", 260);
        std::string dir = CopyFixedField(line, 105, 90);
        if (!dir.empty() && dir[0] != '/') dir = paths.appDir + dir;
        AppendIfMissing(dir, '/');
        r.mailDir = ApplyRemap(paths.optionsFile, dir);
        DirCount c;
        if (quota) {
            c = CountMailDir(r.mailDir, strict, hidden);
            // A strict count has already gone down into the sub-directories; otherwise FILES is
            // added here, and just its top level.
            if (!strict) {
                DirCount f = CountMailDir(r.mailDir + "FILES/", false, hidden);
                c.files += f.files;
                c.bytes += f.bytes;
            }
        } else {
            c = CountAllFiles(r.mailDir);
        }
        r.count = std::to_string(c.files);
        r.bytes = std::to_string(static_cast<std::uint32_t>(c.bytes));
        r.forward = "(n/a)";
        if (line.size() > 216 && line[216] == 'Y') {
            std::string a = plat::IniGetString(forwards, key, "Address", "", 260);
            if (!a.empty()) r.forward = a;
        }
        r.lastAccess = LastAccessText(
            plat::IniGetString(plat::ResolveNoCase(r.mailDir + "HIWATER.MRK"), "LastAccess", "Date", "", 64));
        rows.push_back(std::move(r));
        ++read;
        if (read % 2 == 0 && progress && !progress(read, expected)) break;
    }
    return rows;
}

std::string FormatUserRow(const std::array<std::string, 8>& c, bool commaDelimited) {
    // Apart from the forwarding address, each limit is one less than the column's width below, so
    // a blank always separates neighbours; the address is cut again, to 58, for the table.
    static constexpr std::size_t kCut[8] = {31, 31, 47, 9, 9, 11, 127, 19};
    std::string f[8];
    for (int i = 0; i < 8; ++i) f[i] = c[i].substr(0, kCut[i]);
    if (commaDelimited) {
        std::string out;
        for (int i = 0; i < 8; ++i) out += (i ? ",\"" : "\"") + f[i] + "\"";
        return out + "\r\n";
    }
    f[6] = f[6].substr(0, 58);
    char buf[512];
    std::snprintf(buf, sizeof buf, "%-32s%-32s%-48s%-10s%-10s%-12s%-60s%-20s\r\n", f[0].c_str(), f[1].c_str(),
                  f[2].c_str(), f[3].c_str(), f[4].c_str(), f[5].c_str(), f[6].c_str(), f[7].c_str());
    return buf;
}

}  // namespace qn::stats
