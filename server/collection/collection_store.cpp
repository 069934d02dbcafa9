/*
 * Commits a collected message's copies so that a crash at any step can be completed later, and
 * keeps the lists of ids already collected. CommitCollected syncs the temps, writes the journal
 * with JournalText and then moves each temp through MoveIntoPlace. RecoverCollected reads the
 * journals back with ParseJournal at start-up, makes the moves still open and records the id. Both
 * ends rely on one order: before the journal exists a failure removes the temps, afterwards the
 * temps are kept until they are moved.
 */
#include "server/collection/collection_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/helpers.h"
#include "foundation/queue_names.h"
#include "foundation/unless.h"
#include "platform/files.h"

namespace qn {

namespace {

// Only the owner may read or write a journal.
constexpr unsigned kJournalMode = 0600;
constexpr std::size_t kQueueNumberDigits = 9;
constexpr std::size_t kPriorityDigits = 2;

void RemoveTemps(const CollectionJournal& j) {
    for (const StagedFile& f : j.files) ::unlink(f.temp.c_str());
}

// The journal holds one value per line, so a line break inside a value, such as an id sent by the
// remote server, would read back as a further key.
std::string Clean(std::string v) {
    ReplaceChar(v, '\r', ' ');
    ReplaceChar(v, '\n', ' ');
    return v;
}

// A fresh name like final (prefix, two-digit priority, nine-digit number,
// extension) in final's directory; "" when final has another form.
std::string FreshNameLike(const std::string& final) {
    const std::size_t slash = final.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : final.substr(0, slash + 1);
    const std::string name = final.substr(slash == std::string::npos ? 0 : slash + 1);
    const std::size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
    // A stem under 11 characters cannot hold a priority and a number, and the subtraction below
    // would wrap around.
    if (stem.size() < kQueueNumberDigits + kPriorityDigits) return {};
    // For the stem "X50123456789" (12 characters) this gives 12 - 9 - 2 = 1: the prefix is "X",
    // the priority "50", and a new number replaces the last nine digits.
    const std::size_t prio = stem.size() - kQueueNumberDigits - kPriorityDigits;
    return MakeQueueFileName(dir, DecimalToInt(stem.substr(prio, kPriorityDigits)), stem.substr(0, prio), ext);
}

// Moves temp to final, or to a fresh name like it when final is taken; never
// over an existing file. False leaves the temp where it is.
bool MoveIntoPlace(const std::string& temp, const std::string& final, std::string& used) {
    // Tells the caller the name really taken, which differs from final after a clash.
    used = final;
    for (int tries = 0; tries < kQueueNameTries && !used.empty(); ++tries) {
        if (plat::CommitTempFileNew(temp, used, true)) return true;
        // Only a taken name is worth another try; with any other error a new name would not help.
        if (errno != EEXIST) return false;
        // Derived from final each time, not from the last try. A name of another form gives "",
        // which ends the loop with false.
        used = FreshNameLike(final);
    }
    return false;
}

}  // namespace

StringCollection LoadUidlStore(const UidlStoreRef& store) {
    if (store.section.empty()) {
        // Without a slash rfind gives npos, and npos + 1 wraps to 0: the whole path is then the
        // file name and the directory is empty.
        const std::size_t slash = store.path.rfind('/');
        return StringCollection::LoadLines(store.path.substr(slash + 1), store.path.substr(0, slash + 1));
    }
    return StringCollection::LoadIniList(store.path, store.section);
}

bool SaveUidlStore(const UidlStoreRef& store, const std::vector<std::string>& ids) {
    if (store.path.empty()) return false;
    StringCollection c = LoadUidlStore(store);
    return store.section.empty() ? c.SaveLines(ids) : c.SaveIniList(ids, store.section);
}

bool RecordUidl(const UidlStoreRef& store, const std::string& uidl) {
    StringCollection c = LoadUidlStore(store);
    // An id already present counts as success without a write, so a journal may be worked through
    // twice.
    if (c.Contains(uidl)) return true;
    c.Add(uidl);
    return SaveUidlStore(store, c.Strings());
}

std::string JournalText(const CollectionJournal& j) {
    std::string t;
    t += "Store=" + Clean(j.store.path) + "\r\n";
    t += "Section=" + Clean(j.store.section) + "\r\n";
    t += "Uidl=" + Clean(j.uidl) + "\r\n";
    for (const StagedFile& f : j.files) {
        t += "Temp=" + Clean(f.temp) + "\r\n";
        t += "Final=" + Clean(f.final) + "\r\n";
    }
    return t;
}

std::optional<CollectionJournal> ParseJournal(std::string_view text) {
    CollectionJournal j;
    bool store = false;
    std::string temp;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        std::string line(text.substr(pos, nl - pos));
        pos = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The first '=' splits the line, so a value may contain more of them: "Uidl=a=b" gives the
        // id "a=b".
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "Store") {
            j.store.path = value;
            store = true;
        } else if (key == "Section") {
            j.store.section = value;
        } else if (key == "Uidl") {
            j.uidl = value;
        } else if (key == "Temp") {
            temp = value;
        } else if (key == "Final" && !temp.empty()) {
            // A file counts only as a pair, Temp before Final; a Temp with no Final after it is
            // dropped. Clearing temp keeps a second Final from using it again.
            j.files.push_back({temp, value});
            temp.clear();
        }
    }
    // The Store line marks a valid journal. Its value may be empty, which means there is no store
    // to record in.
    if (!store) return std::nullopt;
    return j;
}

std::string JournalPathFor(const std::string& workFile) {
    const std::size_t slash = workFile.rfind('/');
    const std::size_t dot = workFile.rfind('.');
    // A dot before the last slash belongs to a directory: "/in/a.b/msg" becomes "/in/a.b/msg.col",
    // while "/in/msg.tmp" becomes "/in/msg.col".
    const std::string stem =
        dot == std::string::npos || (slash != std::string::npos && dot < slash) ? workFile : workFile.substr(0, dot);
    return stem + std::string(kJournalExtension);
}

CommitResult CommitCollected(const std::string& journalPath, const CollectionJournal& journal) {
    // The copies first reach the disk under their temp names; only then may a
    // journal name them.
    for (const StagedFile& f : journal.files) {
        if (!plat::SyncPath(f.temp)) {
            // Nothing has been moved yet, so all temps go, those already synced included.
            RemoveTemps(journal);
            return CommitResult::kFailed;
        }
    }
    if (!plat::AtomicReplace(journalPath, JournalText(journal), true, kJournalMode)) {
        RemoveTemps(journal);
        return CommitResult::kFailed;
    }
    // A failed move does not stop the others, and its temp stays, since the journal names it for
    // the next start-up. The journal itself is not deleted here even when all moves succeed.
    bool all = true;
    std::string used;
    for (const StagedFile& f : journal.files)
        if (!MoveIntoPlace(f.temp, f.final, used)) all = false;
    return all ? CommitResult::kDone : CommitResult::kPending;
}

int RecoverCollected(const std::string& inboundDir, const std::function<void(std::string_view)>& log) {
    auto say = [&log](const std::string& text) {
        if (log) log(text);
    };
    int done = 0;
    const std::string pattern = "*" + std::string(kJournalExtension);
    for (const std::string& name : plat::ListNoCase(inboundDir, pattern)) {
        const std::string path = plat::JoinPath(inboundDir, name);
        auto text = plat::ReadFile(path);
        std::optional<CollectionJournal> j;
        if (text) j = ParseJournal(*text);
        if (!j) {
            say("[COLLECT] Unreadable collection journal <" + path + "> removed");
            ::unlink(path.c_str());
            continue;
        }
        bool complete = true;
        for (const StagedFile& f : j->files) {
            if (!plat::FileExistsAt(f.temp)) continue;   // moved before the stop
            std::string target;
            if (!MoveIntoPlace(f.temp, f.final, target)) {
                say("[COLLECT] Collected copy <" + f.temp + "> could not be moved to <" + f.final + ">");
                complete = false;
                continue;
            }
            say("[COLLECT] Collected copy completed as <" + target + ">");
        }
        // Recorded even when a move failed: the journal still vouches for the copy, so the message
        // need not be collected again.
        if (!j->uidl.empty() && !j->store.path.empty() && !RecordUidl(j->store, j->uidl)) complete = false;
        // The journal stays for the next start-up, which skips the copies already moved and tries
        // only the rest.
        if (!complete) continue;
        ::unlink(path.c_str());
        say("[COLLECT] Collection cut short by a stop completed: message <" + j->uidl + "> recorded in <" +
            j->store.path + ">");
        ++done;
    }
    return done;
}

std::vector<std::string> LoadDuplicateFile(const std::string& path) { return ReadListFile(path); }

bool SaveDuplicateFile(const std::string& path, const std::vector<std::string>& values) {
    return WriteListFile(path, kExceptionHeaderFirst, kExceptionHeaderEnd, values);
}

}  // namespace qn
