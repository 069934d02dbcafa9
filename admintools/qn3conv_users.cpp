// The user list and the per-account side files: old fixed-width records to
// the current layout, mailbox names that must equal the former POP names
// (with aliases from the old addresses and change logs mailed to the
// postmaster), and side files keyed by full addresses.
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "admintools/qn3conv.h"
#include "foundation/helpers.h"
#include "platform/files.h"
#include "platform/ini.h"

namespace qn {

namespace {

// Lengths of the dashed lines that stand under the column headings and close the two trak files.
constexpr std::size_t kTrakPopRule = 71;
constexpr std::size_t kTrakDirRule = 86;

// Reads one fixed-width column and trims it. A column that starts past the end gives an empty
// string, where substr on its own could throw.
std::string Field(std::string_view line, std::size_t at, std::size_t width) {
    std::string f(at < line.size() ? line.substr(at, width) : std::string_view());
    TrimSpace(f);
    return f;
}

// The format must hold exactly three string fields. Output longer than the buffer is cut, and
// snprintf still terminates it.
std::string Formatted(const char* format, const std::string& a, const std::string& b, const std::string& c) {
    char buf[1024];
    std::snprintf(buf, sizeof buf, format, a.c_str(), b.c_str(), c.c_str());
    return buf;
}


}  // namespace

// The length test must come first, because the later tests index the line directly, up to position
// 294. The positions in the list are the first characters of the columns that ConvertUserList
// reads, and a blank there means a required field is empty or shifted.
bool Qn3Conv::IsValidOldUserRecord(std::string_view line) {
    if (line.size() < kOldUserRecordChars) return false;
    for (std::size_t at : {0, 30, 60, 150, 240, 260})
        if (line[at] == ' ') return false;
    // The cast is needed because isdigit is undefined for negative char values, which bytes above
    // 127 can be.
    return std::isdigit(static_cast<unsigned char>(line[290])) && std::isdigit(static_cast<unsigned char>(line[294]));
}

// Replaces address by its new form and returns true when changed_ has an entry for it; otherwise
// address stays untouched, so callers that only want the current name may ignore the result.
bool Qn3Conv::LookupChangedMailbox(std::string& address) const {
    for (const std::string& line : changed_) {
        // The blank after the matched part makes sure that the whole old address matched and not
        // just the beginning of a longer one.
        if (line.size() > address.size() && EqualsNoCase(std::string_view(line).substr(0, address.size()), address) &&
            line[address.size()] == ' ') {
            // Skips the three characters " = ": with an old address of 5 characters the new one
            // starts at index 8.
            address = line.substr(std::min(line.size(), address.size() + 3));
            return true;
        }
    }
    return false;
}

// Returns 0 when the list was converted, needs no conversion or is only previewed, and -1 after an
// abort. Fills changed_, which the alias rewrite and several side-file converters consult, so it
// has to run before them to give them the new mailbox names.
int Qn3Conv::ConvertUserList() {
    const std::string mark = "UserList.dat";
    if (!NeedsConversion(mark)) return 0;
    if (preview_) {
        PreviewLine(mark, secondary_.empty() ? "Backup and process UserList.dat (../OldFiles/UserList.dat)"
                                       : "Process UserList.dat...");
        return 0;
    }
    const bool merging = !secondary_.empty();
    // Reports through the message callback if one is set and yields -1, so that each failing step
    // can return its result directly.
    auto abort = [this](const std::string& text) {
        if (out_.message) out_.message("ERROR", text + "Program aborted...");
        return -1;
    };
    // A merge reads the list straight from the second installation. If no spelling of the name is
    // found there, the plain name is tried, and a failed read ends in the abort below.
    const std::optional<std::string> source = merging ? plat::ReadFile(plat::FindNoCase(secondary_, "Userlist.dat").value_or(secondary_ + "Userlist.dat"))
                                                      : BackedUpSource(main_, "Userlist.dat", OldFilesDir(), mark);
    if (!source) return abort("ERROR: Could not find the 'userlist.dat' file!\n");

    std::vector<std::string> list, bad, pop, dir;
    if (!merging) {
        pop = {"IMPORTANT:", "", "The following accounts has been forced to alter their mailbox name to",
               "match their pop name value.  Unfortunately this will alter their email",
               "address. An alias for that account will be set in order to continue mail", "flow.", "",
               "Account Full Name          Old Mailbox Name         New Mailbox Name", std::string(kTrakPopRule, '-')};
        dir = {"IMPORTANT:", "", "The following account changes were made to the files directory where attachments",
               "are stored.  Quillon 3 will now always assume the files directory is under the ", "mailbox directory.",
               "", "Account Full Name          Old Files Dir                            New Files Dir",
               std::string(kTrakDirRule, '-')};
    }
    // Remembers how long the headings are, so that growth afterwards shows whether an account was
    // reported. In a merge there are no headings and both are 0.
    const std::size_t popHead = pop.size(), dirHead = dir.size();
    changed_.clear();
    int count = 0, converted = 0, rejected = 0;
    for (std::string line : SplitLines(*source)) {
        if (line.empty()) continue;
        if (++count % kUserProgressEvery == 0) Text("Processing userlist record: " + std::to_string(count) + "\r\n");
        // The length alone tells the layouts apart. This test runs before any trimming, which
        // could shorten a new record that ends in blanks.
        if (line.size() == kNewUserRecordChars) {
            list.push_back(line);   // already in the new layout
            continue;
        }
        // A record of the right length is left alone, since trimming it would shift or cut its
        // fixed columns; only a line of another length gets this second chance.
        if (line.size() != kOldUserRecordChars) TrimSpace(line);
        if (line.size() != kOldUserRecordChars || !IsValidOldUserRecord(line)) {
            bad.push_back(line);
            ++rejected;
            continue;   // a rejected line does not reach the new list
        }
        const std::string mailbox = Field(line, 0, 30);
        const bool system = EqualsNoCase(mailbox, "Quillon");
        if (system && merging) continue;   // the main installation keeps its own system account
        // New layout: domain at 0, POP name at 45, full name and mail directory at 75 (old columns
        // 30 to 149), the old columns from 260 on at 195. Columns 65 to 74 stay blank. Each piece
        // must be as wide as the part it replaces, or everything behind it would shift.
        std::string record(kNewUserRecordChars, ' ');
        record.replace(0, std::min<std::size_t>(domain_.size(), 45), domain_.substr(0, 45));
        // The fixed name has 7 characters, so 13 blanks fill the 20-character column.
        record.replace(45, 20, system ? std::string("Quillon") + std::string(13, ' ') : line.substr(240, 20));
        record.replace(75, 120, line.substr(30, 120));
        record.replace(195, 40, line.substr(260, 40));
        const std::string fullName = Field(line, 30, 20);
        const std::string popName = Field(line, 240, 20);
        // The new record carries the POP name only, so a differing mailbox name would be lost.
        // With mailbox "john" and POP name "jsmith" the change is listed for the postmaster and
        // stored as "old = new" with the domain on both sides. That form serves both as lookup
        // entry and as finished alias line.
        if (!system && !merging && !EqualsNoCase(Field(line, 0, 20), popName)) {
            pop.push_back(Formatted("%-27s%-25s%s", fullName, mailbox, popName));
            changed_.push_back(mailbox + "@" + domain_ + " = " + popName + "@" + domain_);
        }
        list.push_back(record);
        // The old files directory has no column in the new record. A difference is only reported
        // here; no files are moved.
        const std::string oldFiles = DirWithSlash(Field(line, 150, 90));
        const std::string newFiles = DirWithSlash(Field(line, 60, 90)) + "FILES/";
        if (!EqualsNoCase(oldFiles, newFiles)) dir.push_back(Formatted("%-27s%-40s%s", fullName, oldFiles, newFiles));
        ++converted;
    }
    Text("Processing userlist record: " + std::to_string(count) + "\r\nFinished...\r\nRecords converted: " +
         std::to_string(converted) + "\r\nRecords bad: " + std::to_string(rejected) + "\r\n");
    if (pop.size() == popHead) pop.push_back("No Account Changes Were Required");
    pop.push_back(std::string(kTrakPopRule, '-'));
    if (dir.size() == dirHead) dir.push_back("No Account Changes Were Required");
    dir.push_back(std::string(kTrakDirRule, '-'));

    const std::string trakPop = main_ + "TrakPop.txt", trakDir = main_ + "TrakDir.txt";
    // The trak files come first because AddChangedMailboxAliases may add to TrakPop.txt and the
    // report names both as attachments.
    if (!WriteTarget(trakPop, JoinLines(pop), merging, "TrakPop.txt") ||
        !WriteTarget(trakDir, JoinLines(dir), merging, "TrakDir.txt"))
        return abort("ERROR: Could not create a trak file for changes made.\n");
    MakeDirPath(OldFilesDir());
    // Reuses the spelling of an existing list file, so that no second file differing only in case
    // appears beside it.
    if (!WriteTarget(plat::FindNoCase(main_, "Userlist.dat").value_or(main_ + "USERLIST.DAT"), JoinLines(list), merging, mark))
        return abort("ERROR: Could not create new 'userlist.dat' file!\n");
    if (!WriteTarget(OldFilesDir() + "Userlist.bad", JoinLines(bad), merging, "Userlist.bad"))
        return abort("ERROR: Could not create new 'userlist.bad' file!\n");
    if (!SaveChangedMailboxes()) return abort("ERROR: Could not record the changed mailboxes.\n");
    // Runs before the report, so that the alias lines it comments out are already in the attached
    // TrakPop.txt.
    AddChangedMailboxAliases();
    WriteConversionReport(trakPop, trakDir);
    // Comes last, so an abort in any step above leaves the list unmarked.
    MarkFileConverted(mark);
    return 0;
}

// Rewrites the alias file so that it agrees with changed_, then adds the changed mailboxes as
// aliases. A missing file counts as empty; comments and lines without '=' pass through unchanged.
// Returns false only when the alias file cannot be replaced.
bool Qn3Conv::AddChangedMailboxAliases() {
    const std::string alias = main_ + aliasName_;
    const auto content = plat::ReadFile(alias);
    std::vector<std::string> out, commented;
    for (const std::string& line : SplitLines(content.value_or(""))) {
        const std::size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos) {
            out.push_back(line);
            continue;
        }
        std::string left = line.substr(0, eq), right = line.substr(eq + 1);
        TrimSpace(left);
        TrimSpace(right);
        std::string probe = left;
        // Here the lookup is just a test and the new name in probe is dropped. An alias whose left
        // side is a changed mailbox would compete with the alias added for that mailbox below, so
        // it is commented out.
        if (LookupChangedMailbox(probe)) {
            out.push_back("#" + line);
            commented.push_back(line);
            continue;
        }
        // An alias that points to a changed mailbox is redirected to its new name; any other
        // target stays as it is.
        LookupChangedMailbox(right);
        out.push_back(left + " = " + right);
    }
    // A run that stopped after this rewrite must not add the lines twice.
    for (const std::string& c : changed_)
        if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
    if (!plat::AtomicReplace(alias, JoinLines(out), true, 0600)) return false;
    if (!commented.empty()) {
        std::string add = "\r\n\r\nThe following lines were commented out in the alias file:\r\n\r\n" + JoinLines(commented);
        const std::string trakPop = main_ + "TrakPop.txt";
        plat::AtomicReplace(trakPop, plat::ReadFile(trakPop).value_or("") + add, true, 0600);
    }
    return true;
}

// Places a message to the postmaster in the raw_ directory under the next free number. The lock
// file exists before the .RAW file and goes only after that is complete.
bool Qn3Conv::WriteConversionReport(const std::string& trakPop, const std::string& trakDir) {
    MakeDirPath(raw_);
    const auto hiwater = plat::FindNoCase(raw_, "hiwater.mrk");
    long n = hiwater ? plat::IniGetInt(*hiwater, "Highest", "Count", 0) : 0;
    char name[32];
    // Continues from the stored count and wraps to 1 after kReportNumberMax: a count of 41 gives
    // QN00042. The limit on tries ends the loop even when every number is taken.
    for (int tries = 0; tries <= kReportNumberMax; ++tries) {
        n = n >= kReportNumberMax ? 1 : n + 1;
        std::snprintf(name, sizeof name, "QN%05ld", n);
        if (!plat::FindNoCase(raw_, std::string(name) + ".RAW")) break;
    }
    const std::string base = raw_ + name;
    // If the lock cannot be created, nothing is written and the stored count does not advance.
    if (!plat::CreateExclusive(base + ".LCK", " \r\n")) return false;
    const std::string text = "from <qn3conv@" + domain_ + ">\r\nto <postmaster@" + domain_ +
                             ">\r\nsubject <USERLIST conversion from 2.x to 3.0>\r\nx-flag=attach <" + trakPop +
                             ", MIME>\r\nx-flag=attach <" + trakDir +
                             ", MIME>\r\n\r\nThe attached files may contain important details concerning the recent\r\n"
                             "conversion of your USERLIST.DAT file to the new 3.0 format.  Please\r\n"
                             "review them carefully.\r\n";
    if (!plat::AtomicReplace(base + ".RAW", text, true, 0600)) return false;
    std::remove((base + ".LCK").c_str());
    plat::IniWriteString(hiwater ? *hiwater : raw_ + "HIWATER.MRK", "Highest", "Count", std::to_string(n));
    return true;
}

// ---- side files ----------------------------------------------------------------

int Qn3Conv::ConvertFormats() {
    // The callback decides the fate of each line: what it pushes is kept, and a line it returns
    // from without pushing is left out. In a merge the section headings are left out this way.
    const bool merging = !secondary_.empty();
    return ConvertByLines(FilesKey("MailFormatDB", "formats.dat"), [&](std::string& line, std::vector<std::string>& out) {
        if (merging && !line.empty() && line[0] == '[') return;
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) return out.push_back(line);
        if (ContainsNoCase(line, "RFC822")) return;   // the default format needs no line
        out.push_back(line.substr(0, eq) + "@" + domain_ + "=" + line.substr(eq + 1));
    });
}

// Only the name between '[' and ']' is changed; whatever follows the bracket is kept, and lines of
// any other form are copied as they are.
int Qn3Conv::ConvertForwards() {
    return ConvertByLines(FilesKey("FowardDB", "forward.dat"), [&](std::string& line, std::vector<std::string>& out) {
        const std::size_t close = line.find(']');
        if (line.empty() || line[0] != '[' || close == std::string::npos) return out.push_back(line);
        std::string address = line.substr(1, close - 1) + "@" + domain_;
        LookupChangedMailbox(address);
        out.push_back("[" + address + "]" + line.substr(close + 1));
    });
}

// The mailbox is the first comma-separated field. Comments and blank lines are taken over from the
// main installation only, and a line without a comma is copied unchanged.
int Qn3Conv::ConvertRoundfetch() {
    const bool merging = !secondary_.empty();
    return ConvertByLines(FilesKey("Roundfetch", "roundfetch.dat"), [&](std::string& line, std::vector<std::string>& out) {
        if (line.empty() || line[0] == '#') {
            if (!merging) out.push_back(line);
            return;
        }
        const std::size_t comma = line.find(',');
        if (comma == std::string::npos) return out.push_back(line);
        std::string name = line.substr(0, comma);
        CutAtChar(name, ' ');
        std::string address = name + "@" + domain_;
        LookupChangedMailbox(address);
        out.push_back(address + "," + line.substr(comma + 1));
    });
}

int Qn3Conv::ConvertAutoResponders() {
    return ConvertByLines(FilesKey("AutoResponse", "autoresp.dat"), [&](std::string& line, std::vector<std::string>& out) {
        const std::size_t close = line.find(']');
        if (!line.empty() && line[0] == '[' && close != std::string::npos) {
            std::string name = line.substr(1, close - 1);
            // Has to be checked before the domain is added: "joe-Exclude" must become the address
            // of joe followed by "-Exclude". Otherwise the domain would land behind the suffix and
            // the lookup could not match.
            const std::size_t exclude = FindTextNoCase(name, "-Exclude");
            if (exclude != npos) {
                std::string address = name.substr(0, exclude) + "@" + domain_;
                LookupChangedMailbox(address);
                return out.push_back("[" + address + "-" + name.substr(exclude + 1) + "]");
            }
            std::string address = name + "@" + domain_;
            LookupChangedMailbox(address);
            return out.push_back("[" + address + "]" + line.substr(close + 1));
        }
        if (FindTextNoCase(line, "JoinGroup=") == 0 || FindTextNoCase(line, "RemoveFrom=") == 0) {
            // Trimming first lets the test see a '=' at the end, so an empty group stays empty,
            // and keeps blanks from ending up in front of the '@'.
            TrimSpace(line);
            if (!line.empty() && line.back() != '=') line += "@" + domain_;
        }
        out.push_back(line);
    });
}

int Qn3Conv::ConvertWebAccess() {
    const bool merging = !secondary_.empty();
    // Carries the section state from one line to the next, so the lines must reach the callback in
    // file order.
    bool inside = false;
    return ConvertByLines(FilesKey("WebAccess", "webacces.dat"), [&](std::string& line, std::vector<std::string>& out) {
        if (ContainsNoCase(line, "[Helmsite]")) {
            inside = true;
            if (!merging) out.push_back(line);
            return;
        }
        if (!inside) {
            if (!merging) out.push_back(line);
            return;
        }
        // The next heading ends the section and is itself copied unchanged.
        if (!line.empty() && line[0] == '[') {
            inside = false;
            return out.push_back(line);
        }
        const std::size_t eq = line.find('=');
        // Inside the section, lines without '=', blank ones included, are dropped.
        if (eq == std::string::npos) return;
        std::string address = line.substr(0, eq) + "@" + domain_;
        LookupChangedMailbox(address);
        out.push_back(address + "=" + line.substr(eq + 1));
    });
}

}  // namespace qn
