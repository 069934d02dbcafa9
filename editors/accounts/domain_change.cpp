/*
 * Renames or removes a secondary domain by copying the files at stake into a journal folder,
 * writing a manifest that tells how to undo the change, and then editing the live files. Control
 * runs through Guard and GuardMove, then Begin, then the edits, and ends in Finish, which commits
 * or rolls back. The manifest is the state that outlives a crash: while it exists,
 * RecoverDomainChange can replay it to bring the old files back, and once it is gone the new state
 * stands. A new FileTransaction runs that recovery first, so it does not overwrite copies still
 * needed.
 */
#include "editors/accounts/domain_change.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "foundation/userdb_api.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "server/lists/list_file.h"
#include "server/delivery/aliases.h"
#include "server/responder/auto_responder.h"

namespace qn {
namespace {

namespace fs = std::filesystem;

// Begin writes this file after the copies and DropJournal removes it before them, so it does not
// outlive the copies it names.
constexpr std::string_view kManifest = "manifest";
constexpr int kUserLibraryFiles = 42;      // QN_GetDBPath types 1..42
constexpr unsigned kRestoredMode = 0600;   // a file put back keeps its secrets to the owner

std::string JournalDir(const std::string& appDir) { return WithTrailingSlash(appDir) + std::string(kDomainJournalDir) + "/"; }

std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        std::size_t tab = line.find('\t', start);
        out.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos) return out;
        start = tab + 1;
    }
}

// Puts every file of the manifest back; safe to repeat after a crash inside
// it. False when any file could not be put back: the journal must stay then.
bool Restore(const std::string& dir, const std::string& manifest) {
    bool ok = true;
    for (const std::string& line : SplitLines(manifest)) {
        std::vector<std::string> f = Fields(line);
        if (f.size() == 3 && f[0] == "F") {
            std::optional<std::string> copy = plat::ReadFile(dir + f[1]);
            // The work stands left of ok, so a line is still tried after an earlier one failed;
            // the other two kinds do the same. A copy that can't be read counts as a failure.
            ok = copy && plat::AtomicReplace(f[2], *copy, true, kRestoredMode) && ok;
        } else if (f.size() == 2 && f[0] == "N") {
            // The file was absent before the change. Already gone counts as success, which lets a
            // second pass over the same manifest succeed.
            ok = (std::remove(f[1].c_str()) == 0 || errno == ENOENT) && ok;
        } else if (f.size() == 3 && f[0] == "M") {
            // The folder goes back only if it stands at the new place and not at the old one. A
            // move that never happened, or was undone by an earlier pass, is passed over without
            // counting as a failure.
            if (fs::exists(f[2]) && !fs::exists(f[1])) ok = std::rename(f[2].c_str(), f[1].c_str()) == 0 && ok;
        }
    }
    // The files were replaced beneath the INI layer, so what it cached from them has to go, after
    // a partial restore too.
    plat::IniClearCache();
    return ok;
}

// The manifest goes first and its removal is synced before the copies follow. In the other order a
// crash halfway would leave a manifest naming copies that no longer exist, and recovery would
// fail.
void DropJournal(const std::string& dir) {
    std::remove((dir + std::string(kManifest)).c_str());
    plat::SyncDir(dir);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// Without a callback the change simply goes on.
bool Proceed(const DomainChangeServices& s, std::string_view step) { return !s.proceed || s.proceed(step); }

// Every file the change may touch: the user library's files (the domain,
// alias and auto-responder files among them) and every list file.
std::vector<std::string> FilesAtStake(const std::string& appDir) {
    std::vector<std::string> out;
    if (IsUserLibraryLoaded())
        for (int type = 1; type <= kUserLibraryFiles; ++type) {
            char path[QN_DBPATH_SIZE] = {};
            // Types that yield no path are passed over. A path may turn up more than once, as
            // Guard accepts a repeated one without a second copy.
            if (UserDb().QN_GetDBPath(path, type) && path[0]) out.push_back(path);
        }
    // The name is joined on without a separator, so appDir must end in a slash.
    for (const std::string& name : plat::ListNoCase(appDir, "*.grp")) out.push_back(appDir + name);
    return out;
}

std::string DomainFile(const Setup& setup) { return plat::ResolveNoCase(setup.AppDir() + setup.GetFilesDomains()); }

// The list files named "<list>@<domain>.grp" (the domain compared without case).
std::vector<std::string> ListFilesOf(const std::string& appDir, const std::string& domain) {
    std::vector<std::string> out;
    for (const std::string& name : plat::ListNoCase(appDir, "*.grp")) {
        std::string base = name.substr(0, name.rfind('.'));
        std::size_t at = base.find('@');
        if (at != std::string::npos && EqualsNoCase(base.substr(at + 1), domain)) out.push_back(name);
    }
    return out;
}

// Collects the indexes before anything is changed, so callers can alter accounts without
// disturbing the walk. Empty when the user library isn't loaded.
std::vector<int> AccountsOf(const std::string& domain) {
    std::vector<int> out;
    if (!IsUserLibraryLoaded()) return out;
    const UserDbApi& db = UserDb();
    for (int i = db.QN_GetFirstUser(); i >= 0; i = db.QN_GetNextUser(i)) {
        QN_UserRecord rec{};
        if (db.QN_GetUserInfo(i, &rec) && EqualsNoCase(rec.Domain, domain)) out.push_back(i);
    }
    return out;
}

std::string StripSlash(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// Compares whole path components, not text: /mail/ab is not inside /mail/a, though the string
// begins the same. Equal paths count as inside, so a caller that wants a true subfolder must rule
// out equality itself.
bool IsInside(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;   // trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

// As the user library decides for its own deletions: only a folder below the
// mail root, never the root itself nor one holding the application folder.
bool SafeToRemove(const Setup& setup, const std::string& mailDir) {
    const SettingKey& rootKey = setting::kRootMailPath;
    std::string rootText = plat::IniGetString(setup.MainIniPath(), rootKey.section, rootKey.key,
                                              setup.AppDir() + std::string(rootKey.def), 260);
    // Cuts the configured path to its fixed part: /srv/mail/u$X/ becomes /srv/mail/u and then, at
    // the last slash, /srv/mail/.
    if (std::size_t macro = rootText.find('$'); macro != std::string::npos) rootText.resize(macro);
    if (std::size_t slash = rootText.rfind('/'); slash != std::string::npos) rootText.resize(slash + 1);
    // With "/" as the root any absolute folder would lie below it and the test would mean nothing,
    // so that setting refuses all removals.
    if (mailDir.empty() || rootText.empty() || StripSlash(rootText) == "/") return false;
    std::error_code ec;
    // Links are resolved first, so a link below the root is judged by where it leads. A mail
    // folder that doesn't exist fails here and gives false, while weakly_canonical lets the root
    // and the application folder be missing.
    fs::path dir = fs::canonical(StripSlash(mailDir), ec);
    if (ec) return false;
    fs::path root = fs::weakly_canonical(StripSlash(rootText), ec);
    if (ec) return false;
    fs::path app = fs::weakly_canonical(StripSlash(setup.AppDir()), ec);
    if (ec) return false;
    return dir != root && IsInside(dir, root) && !IsInside(app, dir);
}

// Ends a change either way and passes the result on. The user library reloads after the rollback,
// not before, so that it reads the restored files.
bool Finish(FileTransaction& t, bool ok) {
    if (ok) return t.Commit();
    t.Rollback();   // a failed one keeps the journal for the next start
    if (IsUserLibraryLoaded()) UserDb().QN_ReloadUsers();
    return false;
}

}  // namespace

// ---------------------------------------------------------------- the journal

FileTransaction::FileTransaction(std::string appDir) : dir_(JournalDir(appDir)) {
    // An earlier change that still cannot be undone keeps its journal: this
    // one never starts over its copies.
    blocked_ = RecoverDomainChange(appDir) == DomainRecovery::Failed;
    std::error_code ec;
    if (!blocked_) fs::create_directories(dir_, ec);
}

// Clears copies that never got a manifest. Once Begin has succeeded, leaving scope without Commit
// or Rollback keeps the journal, just as a crash would; a blocked transaction leaves the older
// journal alone.
FileTransaction::~FileTransaction() {
    if (!done_ && !begun_ && !blocked_) DropJournal(dir_);
}

bool FileTransaction::Guard(const std::string& path) {
    if (blocked_) return false;
    // After Begin the answer is false for any path, because the manifest is already written and
    // can't take another line. Before it, a path with the same spelling is accepted again without
    // a second copy.
    if (begun_ || std::find(guarded_.begin(), guarded_.end(), path) != guarded_.end()) return !begun_;
    guarded_.push_back(path);
    // An empty result stands for an absent file and for an unreadable one; the second existence
    // check tells them apart.
    std::optional<std::string> content = plat::FileExistsAt(path) ? plat::ReadFile(path) : std::nullopt;
    if (!content) {
        if (plat::FileExistsAt(path)) return false;   // there but unreadable: no safe copy
        lines_.push_back("N\t" + path);
        return true;
    }
    // Numbers keep files of the same name from different folders apart; the manifest line ties
    // 1.bak to its full path.
    std::string copy = std::to_string(++copies_) + ".bak";
    if (!plat::AtomicReplace(dir_ + copy, *content, false, kRestoredMode)) return false;
    lines_.push_back("F\t" + copy + "\t" + path);
    return true;
}

// Only notes the move, and the caller renames the folder later. It must come before Begin, which
// writes out the collected lines.
void FileTransaction::GuardMove(const std::string& from, const std::string& to) {
    lines_.push_back("M\t" + from + "\t" + to);
}

bool FileTransaction::Begin() {
    if (blocked_) return false;
    std::string manifest;
    for (const std::string& l : lines_) manifest += l + "\n";
    // The copies are on disk before the manifest names them.
    if (!plat::SyncDir(dir_)) return false;
    // The turning point: if this write fails, begun_ stays false and Rollback only drops the
    // copies. Callers must not touch a live file before it succeeds.
    begun_ = plat::AtomicReplace(dir_ + std::string(kManifest), manifest, true, kRestoredMode);
    return begun_;
}

// Dropping the journal is what makes the new state final, since nothing is left to undo it from.
bool FileTransaction::Commit() {
    DropJournal(dir_);
    done_ = true;
    return true;
}

// Before Begin there is nothing to put back and only the copies go. A blocked transaction returns
// false without touching the older journal. done_ is set at once, so the destructor does nothing
// more in any of these cases.
bool FileTransaction::Rollback() {
    done_ = true;
    if (blocked_) return false;
    if (begun_) {
        std::string manifest;
        for (const std::string& l : lines_) manifest += l + "\n";
        // What could not be put back now is put back from the journal later.
        if (!Restore(dir_, manifest)) return false;
    }
    DropJournal(dir_);
    return true;
}

DomainRecovery RecoverDomainChange(const std::string& appDir) {
    const std::string dir = JournalDir(appDir);
    if (!fs::exists(dir)) return DomainRecovery::None;
    // A manifest that exists but can't be read is a failure, not an absent one; treating it as
    // absent would drop the copies of a change already under way.
    std::optional<std::string> manifest = plat::ReadFile(dir + std::string(kManifest));
    if (!manifest && plat::FileExistsAt(dir + std::string(kManifest))) return DomainRecovery::Failed;
    // Without a manifest nothing was changed yet: only the copies go.
    if (manifest && !Restore(dir, *manifest)) return DomainRecovery::Failed;
    DropJournal(dir);
    return manifest ? DomainRecovery::Undone : DomainRecovery::None;
}

bool DomainChangePending(const std::string& appDir) {
    return plat::FileExistsAt(JournalDir(appDir) + std::string(kManifest));
}

// ---------------------------------------------------------------- rename and removal

std::vector<std::string> SystemAliasLines(const std::string& domain, const std::string& primary) {
    std::vector<std::string> out;
    for (const char* box : {"Quillon", "listserv", "listserver", "list-serv"})
        out.push_back(std::string(box) + "@" + domain + " = Quillon@" + primary);
    return out;
}

bool RenameDomain(const DomainChangeServices& s, const std::string& oldDomain, const std::string& newDomain) {
    // A new name that is empty or differs only in case counts as done, with no journal made.
    if (!s.setup || EqualsNoCase(oldDomain, newDomain) || newDomain.empty()) return true;
    const Setup& setup = *s.setup;
    const std::string appDir = setup.AppDir();
    FileTransaction t(appDir);
    std::vector<std::pair<std::string, std::string>> renames;
    for (const std::string& name : ListFilesOf(appDir, oldDomain))
        renames.push_back({appDir + name, appDir + name.substr(0, name.rfind('@')) + "@" + newDomain + ".grp"});
    bool ok = true;
    for (const std::string& path : FilesAtStake(appDir)) ok = ok && t.Guard(path);
    // The target names are guarded too: an absent one is deleted again on undo, an existing one
    // gets its content back.
    for (const auto& r : renames) ok = ok && t.Guard(r.second);
    // Mail folders named after the domain move with it when the settings say so.
    const bool relocate = !s.workCopy && setup.GetYesNo(setting::kSpecialRelocateMailDir);
    std::vector<std::pair<int, std::string>> moves;   // account, its new folder
    for (int i : AccountsOf(oldDomain)) {
        QN_UserRecord rec{};
        UserDb().QN_GetUserInfo(i, &rec);
        std::string dir = rec.MailDir, moved = dir;
        // With old.example renamed to new.example, /mail/old.example/joe/ becomes
        // /mail/new.example/joe/. The slashes in the pattern keep /mail/my-old.example/ as it is.
        ReplaceAllNoCase(moved, "/" + oldDomain + "/", "/" + newDomain + "/", sizeof rec.MailDir);
        // An empty moved means the folder stays where it is: relocation is off, the path doesn't
        // contain the domain, or the target already exists and must not be merged into.
        if (!relocate || moved == dir || fs::exists(StripSlash(moved))) moved.clear();
        else t.GuardMove(StripSlash(dir), StripSlash(moved));
        moves.push_back({i, moved});
    }
    // Begin comes last in the chain, so one failed copy keeps the manifest from being written and
    // the change ends before any live file is touched.
    ok = ok && t.Guard(DomainFile(setup)) && t.Guard(AliasFilePath(setup)) && t.Begin();
    if (!ok) return Finish(t, false);

    // The accounts and the section.
    for (const auto& [i, moved] : moves) {
        const UserDbApi& db = UserDb();
        QN_UserRecord rec{};
        // Read before QN_SetDomain, so rec still carries the old address for QN_ChangeUser and the
        // old folder for the move below.
        db.QN_GetUserInfo(i, &rec);
        std::string address = std::string(rec.Mailbox) + "@" + newDomain;
        if (!db.QN_SetDomain(i, newDomain.c_str())) return Finish(t, false);
        db.QN_ChangeUser(&rec, address.c_str(), false);
        if (!moved.empty()) {
            // The account is looked up again by its new address instead of trusting i after the
            // two changes above.
            int now = db.QN_GetByEmail(address.c_str());
            if (now < 0 || std::rename(StripSlash(rec.MailDir).c_str(), StripSlash(moved).c_str()) != 0 ||
                !db.QN_SetMailDir(now, moved.c_str()))
                return Finish(t, false);
        }
        // Returns without Finish on purpose: the journal stays on disk and the next recovery
        // undoes the steps taken so far.
        if (!Proceed(s, "account")) return false;
    }
    const std::string domains = DomainFile(setup);
    plat::IniPairs section = plat::IniGetSection(domains, oldDomain);
    plat::IniBatch batch(domains);
    // The pairs were read above, before the deletion. Deleting and writing go into one batch, so
    // both wait for the same Commit.
    batch.DeleteSection(oldDomain);
    batch.WriteSection(newDomain, section);
    if (!batch.Commit()) return Finish(t, false);
    if (!Proceed(s, "section")) return false;

    if (!AutoResponders(setup, nullptr).RenameAutoResponderDomain(oldDomain, newDomain)) return Finish(t, false);
    if (!RenameAliasDomain(AliasFilePath(setup), oldDomain, newDomain)) return Finish(t, false);
    if (!Proceed(s, "aliases")) return false;
    for (const auto& [from, to] : renames) {
        // A list file already under the new name gives way; its content was copied by Guard above,
        // so a rollback returns it.
        std::remove(to.c_str());
        if (std::rename(from.c_str(), to.c_str()) != 0) return Finish(t, false);
        if (!Proceed(s, "list")) return false;
    }
    return Finish(t, true);
}

bool RemoveDomain(const DomainChangeServices& s, const std::string& domain) {
    if (!s.setup || domain.empty()) return false;
    const Setup& setup = *s.setup;
    const std::string appDir = setup.AppDir();
    FileTransaction t(appDir);
    bool ok = true;
    for (const std::string& path : FilesAtStake(appDir)) ok = ok && t.Guard(path);
    ok = ok && t.Guard(DomainFile(setup)) && t.Guard(AliasFilePath(setup)) && t.Begin();
    if (!ok) return Finish(t, false);

    // Mail folders wait until the whole change is safe.
    std::vector<std::string> mailDirs;
    if (IsUserLibraryLoaded()) {
        const UserDbApi& db = UserDb();
        std::vector<int> accounts = AccountsOf(domain);
        // Goes from the last account to the first, so that a deletion which shifts later indexes
        // leaves those still to be visited valid.
        for (auto it = accounts.rbegin(); it != accounts.rend(); ++it) {
            QN_UserRecord rec{};
            db.QN_GetUserInfo(*it, &rec);
            // A refused deletion leaves that account; the removal goes on.
            if (!db.QN_DeleteUser(rec.Email, QN_DEL_ALL & ~QN_DEL_MAIL_DIR)) continue;
            // The deletion above leaves the mail folder out of its flags because the journal
            // copies files, not mail, and could not bring a folder back. Refused accounts never
            // reach this list and keep their folders.
            mailDirs.push_back(rec.MailDir);
            if (s.lists) s.lists->RemoveMemberFromAllLists(rec.Email);
            if (!Proceed(s, "account")) return false;
        }
    }
    for (const std::string& name : ListFilesOf(appDir, domain)) std::remove((appDir + name).c_str());
    if (!Proceed(s, "lists")) return false;

    const std::string aliasFile = AliasFilePath(setup);
    AliasPacket aliases = AliasPacket::Load(setup);
    std::vector<std::string> entries = aliases.Entries();
    const std::vector<std::string> gone = SystemAliasLines(domain, setup.GetDomainName());
    std::erase_if(entries, [&](const std::string& e) { return std::find(gone.begin(), gone.end(), e) != gone.end(); });
    // Without a matching line the alias file isn't rewritten at all.
    if (entries.size() != aliases.Entries().size()) {
        aliases.SetEntries(entries);
        if (!aliases.Save(aliasFile, setup)) return Finish(t, false);
    }
    if (!Proceed(s, "aliases")) return false;
    if (!plat::IniDeleteSection(DomainFile(setup), domain)) return Finish(t, false);
    if (!Finish(t, true)) return false;

    // Runs after the commit because a deleted folder can't be undone. A folder that SafeToRemove
    // refuses is left in place, and the domain still counts as removed.
    if (!s.workCopy && setup.GetYesNo(setting::kSpecialRemoveMailDir))
        for (const std::string& dir : mailDirs)
            if (SafeToRemove(setup, dir)) RemoveDirTree(StripSlash(dir));
    return true;
}

}  // namespace qn
