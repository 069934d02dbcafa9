/*
 * Turns one address book file and a set of account folders into their new layout in a single pass
 * over data held in memory. NestshiftMain loads the user list into entries, then sorts each line
 * of the old book into the global book or into the book of the entry whose key matches its first
 * field. Books are built as text and written only after the whole input has been read. Folders are
 * moved last, once the global book is in place, so a run that stops earlier leaves every old
 * folder where it was.
 */
#include "utilities/nestshift.h"

#include <cstdio>
#include <map>

#include <unistd.h>

#include "foundation/helpers.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "utilities/utility_text.h"

namespace qn::util {

namespace {

constexpr std::string_view kSettingsName = "Netpouch.ini";
constexpr std::string_view kDefaultBookName = "AddrBook.dat";
constexpr std::string_view kUserListName = "Userlist.dat";
constexpr std::string_view kWebMailFolder = "TWSTANDARD";
constexpr std::string_view kBookName = "AddrBook.txt";
constexpr std::string_view kFolderRoot = "TW";
constexpr std::string_view kOldFolderPattern = "*.np";
constexpr std::string_view kMessagePattern = "*.MSG";
constexpr std::string_view kHiwaterName = "HIWATER.MRK";
constexpr std::string_view kAppendOption = "/A";
constexpr std::string_view kGlobalPrefix = "Global";
constexpr std::string_view kLineEnd = "\r\n";
constexpr std::size_t kDirReadSize = 260;
// A book holds names and addresses of the account's correspondents.
constexpr unsigned kBookMode = 0600;

constexpr std::string_view kUsage[] = {
    "\nNestshift v2.0 for Quillon 3.0 +\n\n",
    "\tUSAGE: Nestshift NetpouchDirectory [Options]\n\n",
    "This program converts Netpouch's address book and user \nfolders to Tidewell Standard's format.\n\n",
    "--Options--\n\n",
    "/A\t Append to instead of overwriting any existing \n\t Tidewell Standard address book files.\n\n",
};

// Cuts at every comma with no regard for quotes. Empty fields are kept, so positions stay
// reliable: "a,,b" gives three fields and an empty line gives one empty field.
std::vector<std::string> SplitFields(std::string_view line) {
    std::vector<std::string> fields;
    std::size_t from = 0;
    for (;;) {
        const std::size_t comma = line.find(',', from);
        fields.emplace_back(line.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
        if (comma == std::string_view::npos) break;
        from = comma + 1;
    }
    return fields;
}

// A line that ends before col gives an empty value; without that test substr would throw for a col
// past the end. A line that ends inside the column gives the part it has.
std::string Column(std::string_view line, std::size_t col, std::size_t width) {
    if (line.size() <= col) return {};
    return TrimBlanks(line.substr(col, width));
}

// The format must hold exactly one %d, and the result is cut at 127 characters.
std::string CountLine(const char* format, int count) {
    char text[128];
    std::snprintf(text, sizeof(text), format, count);
    return text;
}

// A book being built: what it held before (append mode) plus the new lines.
struct Book {
    std::string path;
    std::string text;
    // Counts only records added in this run: a book that kept 40 old lines and gained 3 has lines
    // at 3.
    int lines = 0;
};

// Without append the old text is not even read, so the later whole-file write drops it. With
// append the old text comes first and new lines follow it.
std::string ExistingText(const std::string& path, bool append) {
    if (!append) return {};
    auto text = plat::ReadFile(path);
    return text ? *text : std::string();
}

// Gives a message of an old folder the next number of the new one: the
// counter goes up first, so a crash never hands one number out twice.
void MoveMessage(const std::string& message, const std::string& newFolder) {
    const std::string hiwater = EntryPath(newFolder, kHiwaterName);
    long count = plat::IniGetInt(hiwater, "Highest", "Count", 0);
    for (;;) {
        ++count;
        // A number that cannot be stored is not used: the message stays in its old folder.
        if (!plat::IniWriteString(hiwater, "Highest", "Count", std::to_string(count))) return;
        char name[32];
        std::snprintf(name, sizeof(name), "QN%05ld.MSG", count);
        // A taken name sends the loop on to the next number. With Count at 7 and QN00008.MSG
        // present, 8 is stored and refused, then 9 is stored and the message becomes QN00009.MSG.
        // From 100000 on the name simply grows by a digit.
        if (plat::CommitTempFileNew(message, plat::JoinPath(newFolder, name))) return;
        if (errno != EEXIST) return;   // stays in the old folder
    }
}

}  // namespace

std::vector<UserListEntry> LoadUserListEntries(std::string_view userList) {
    std::vector<UserListEntry> entries;
    // Only lines ended by a line end are whole records.
    const std::size_t end = userList.rfind('\n');
    // Text without a single line end holds no whole record, so the answer is an empty list.
    if (end == std::string_view::npos) return entries;
    for (const std::string& line : SplitLines(userList.substr(0, end + 1))) {
        UserListEntry e;
        e.mailbox = Column(line, kNestshiftMailboxColumn, kNestshiftMailboxWidth);
        e.mailDir = Column(line, kNestshiftMailDirColumn, kNestshiftMailDirWidth);
        // Cut from the same column as the mailbox but 20 characters wide instead of 30, so a
        // longer mailbox name is known to the address book by its first 20 characters only.
        e.lookupKey = Column(line, kNestshiftMailboxColumn, kNestshiftLookupKeyChars);
        // The mail directory starts at column 105, so a line of 105 characters or fewer is dropped
        // here.
        if (e.mailbox.empty() || e.mailDir.empty()) continue;
        e.mailDir = WithTrailingSlash(e.mailDir);
        entries.push_back(std::move(e));
    }
    return entries;
}

// When two mailboxes share their first 20 characters, the one listed earlier gets the records. A
// key longer than 20 characters matches no entry.
int FindUserListEntry(const std::vector<UserListEntry>& entries, std::string_view key) {
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (EqualsNoCase(entries[i].lookupKey, key)) return static_cast<int>(i);
    return -1;
}

std::string ConvertAddressFields(std::string_view line) {
    const std::vector<std::string> fields = SplitFields(line);
    std::string out;
    for (std::size_t i = 2; i < fields.size(); ++i) {
        out += TrimBlanks(fields[i]);
        if (i < 4) out += '\t';
    }
    return out;
}

void MoveOldFolders(const std::string& mailDirGiven) {
    const std::string mailDir = WithTrailingSlash(mailDirGiven);
    if (mailDir.empty() || !plat::IsPlainDir(mailDir)) return;
    const std::string root = EntryPath(mailDir, kFolderRoot);
    MakeDirPath(WithTrailingSlash(root));
    for (const std::string& entry : plat::ListNoCase(mailDir, kOldFolderPattern)) {
        const std::string oldFolder = mailDir + entry;
        // The name ends at the first dot: "Work.np" becomes "Work", and "a.b.np" becomes "a". Old
        // folders that shorten to the same name end up merged, since the second one finds its new
        // place taken.
        const std::string name = entry.substr(0, entry.find('.'));
        if (name.empty() || !plat::IsPlainDir(oldFolder)) continue;
        const std::string newFolder = plat::JoinPath(root, name);
        // The usual case: the folder moves as a whole, with message names and counter unchanged.
        // Only when this fails and the new place is a directory are messages carried over singly.
        if (plat::RenameNoReplace(oldFolder, newFolder)) continue;
        if (!plat::IsPlainDir(newFolder)) continue;
        for (const std::string& message : plat::ListNoCase(oldFolder, kMessagePattern))
            if (plat::IsPlainFile(plat::JoinPath(oldFolder, message)))
                MoveMessage(plat::JoinPath(oldFolder, message), newFolder);
        // The old counter has no use once messages are numbered by the new folder, and rmdir
        // removes only an empty directory, so this file has to go first.
        if (auto mark = plat::FindNoCase(oldFolder, kHiwaterName)) ::unlink(mark->c_str());
        ::rmdir(oldFolder.c_str());   // stays while something is left in it
    }
}

int NestshiftMain(const std::vector<std::string>& args, std::ostream& out) {
    if (args.empty() || args.size() > 2) {
        for (std::string_view text : kUsage) out << text;
        return -1;
    }
    const std::string npDir = WithTrailingSlash(args[0]);
    // Any second argument other than /A, in either case, leaves append off, and existing books are
    // replaced.
    const bool append = args.size() == 2 && EqualsNoCase(args[1], kAppendOption);
    const std::string settings = EntryPath(npDir, kSettingsName);
    const std::string appDir = WithTrailingSlash(plat::IniGetString(settings, "Directories", "QuillonApp", "", kDirReadSize));
    if (appDir.empty()) {
        out << "\nERROR!  Could not find Quillon's application path!\n\n"
            << "Make sure that the 'QuillonApp' parameter under [Directories] in Netpouch.ini\n"
            << "is valid!\n\n"
            << "Program Aborted!\n";
        return -1;
    }
    out << "Initializing...done\n";
    const std::string bookName = plat::IniGetString(settings, "Files", "AddressBook", kDefaultBookName, kDirReadSize);

    out << "Loading user list file...";
    const std::optional<std::string> userList = plat::ReadFile(EntryPath(appDir, kUserListName));
    if (!userList) return -1;
    std::vector<UserListEntry> entries = LoadUserListEntries(*userList);
    out << "done\n";

    const std::string oldBookPath = EntryPath(npDir, bookName);
    const std::optional<std::string> oldBook = plat::ReadFile(oldBookPath);
    if (!oldBook) {
        out << "\nERROR!  Could not open input file!\n\n" << "Program Aborted!\n";
        return -1;
    }

    // The global book lies in the web mail server's folder beside the
    // application directory; that folder is not made here.
    std::string parent = appDir.substr(0, appDir.size() - 1);
    // Drops the last path part: "/srv/app/" has lost its slash above and becomes "/srv/", so the
    // global book's folder is looked for as a sibling of the application directory.
    parent = parent.substr(0, parent.rfind('/') + 1);
    Book global;
    global.path = EntryPath(EntryPath(parent, kWebMailFolder), kBookName);
    const std::string globalDir = global.path.substr(0, global.path.rfind('/') + 1);
    // Tested before anything is written, so a missing or read-only folder ends the run with all
    // books and folders as they were.
    if (!plat::DirExistsAt(globalDir) || ::access(globalDir.c_str(), W_OK) != 0) {
        out << "\nError!  Could not open " << global.path << "!\n\n" << "Program Aborted!\n";
        return -1;
    }
    global.text = ExistingText(global.path, append);

    std::string shownBook = bookName;
    ToUpperAscii(shownBook);
    out << "Processing " << npDir << shownBook << "...";
    // Keyed by index into entries, which must therefore not be reordered or resized while the book
    // is being read.
    std::map<int, Book> personal;
    for (const std::string& raw : SplitLines(*oldBook)) {
        const std::string line = TrimBlanks(raw);
        if (line.empty() || line[0] == '#') continue;
        // Comes before the account lookup, so a line starting with "Global" in any case goes to
        // the shared book whatever accounts exist.
        if (HasPrefixNoCase(line, kGlobalPrefix)) {
            global.text += ConvertAddressFields(line);
            global.text += kLineEnd;
            ++global.lines;
            continue;
        }
        const int owner = FindUserListEntry(entries, TrimBlanks(line.substr(0, line.find(','))));
        // A record whose owner is not in the user list is left out and not counted.
        if (owner < 0) continue;
        UserListEntry& e = entries[static_cast<std::size_t>(owner)];
        Book& book = personal[owner];
        // Path, folder and kept text are set up at the account's first record only; doing it again
        // would throw away the lines gathered so far.
        if (!e.bookStarted) {
            e.bookStarted = true;
            const std::string root = EntryPath(e.mailDir, kFolderRoot);
            MakeDirPath(WithTrailingSlash(root));
            book.path = EntryPath(root, kBookName);
            book.text = ExistingText(book.path, append);
        }
        book.text += ConvertAddressFields(line);
        book.text += kLineEnd;
        ++book.lines;
    }
    int personalLines = 0;
    // Only books that were really written add to the total, so a failed one shows as a smaller
    // count.
    for (auto& [owner, book] : personal)
        if (plat::AtomicReplace(book.path, book.text, true, kBookMode)) personalLines += book.lines;
    // The personal books are already on disk at this point; a failure here still keeps the folder
    // moves from starting.
    if (!plat::AtomicReplace(global.path, global.text, true, kBookMode)) {
        out << "\nError!  Could not open " << global.path << "!\n\n" << "Program Aborted!\n";
        return -1;
    }
    out << "done\n\n"
        << CountLine("%d records converted to global address book\n", global.lines)
        << CountLine("%d records converted to personal user address book\n\n", personalLines);

    out << "Converting folders...\n\n\n\n\n\n";
    int done = 0;
    for (const UserListEntry& e : entries) {
        MoveOldFolders(e.mailDir);
        // With 60 accounts this prints at 25 and 50, and the closing line below gives 60.
        if (++done % kNestshiftFolderProgressEvery == 0)
            out << CountLine("%d records processed in user list\n\n\n\n", done);
    }
    out << CountLine("%d records processed in user list", done) << "\n\n-end-\n";
    return 0;
}

}  // namespace qn::util
