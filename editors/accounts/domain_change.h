// Owns renaming and removing a secondary domain throughout the server's
// files (accounts through the user library, the domain file's section, the
// auto-responder and alias files, the list files) as one step: every file
// that may change is copied into a journal folder first, and until the
// journal is dropped a crash is undone at the next start
// (RecoverDomainChange), so the files hold the old state or the new one,
// never a mix. Used by the secondary-domain editor and the program's
// start-up. Never deletes a mail folder before the change is complete.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qn {

class Setup;
class ListFiles;

inline constexpr std::string_view kDomainJournalDir = "DOMCHG.JNL";

// A set of files changed together: Guard each file before Begin, change
// them, then Commit. Without Commit (a failure, a crash) Rollback, or the
// next RecoverDomainChange, puts every guarded file back as it was
// (a file that did not exist is deleted again).
class FileTransaction {
public:
    explicit FileTransaction(std::string appDir);
    ~FileTransaction();
    bool Guard(const std::string& path);
    // A folder that moves from `from` to `to` during the change.
    void GuardMove(const std::string& from, const std::string& to);
    // Writes the journal's manifest: from here on a crash is undone.
    bool Begin();
    bool Commit();
    // False when a file could not be put back: the journal then stays for
    // the next RecoverDomainChange.
    bool Rollback();

private:
    std::string dir_;
    std::vector<std::string> lines_;
    std::vector<std::string> guarded_;
    int copies_ = 0;
    bool begun_ = false, done_ = false;
    bool blocked_ = false;   // an earlier journal that could not be undone is still there
};

enum class DomainRecovery {
    None,     // no interrupted change
    Undone,   // one was, and every file is back as it was
    Failed,   // a file could not be put back: the journal stays for another try
};
// Undoes a change that a crash or a failed write interrupted.
DomainRecovery RecoverDomainChange(const std::string& appDir);
// A change could not be undone yet: its journal waits for the next start.
bool DomainChangePending(const std::string& appDir);

struct DomainChangeServices {
    const Setup* setup = nullptr;
    const ListFiles* lists = nullptr;   // member removal from every list
    // A test stands in for a crash: answering false at a named step stops
    // there, leaving the journal as a crash would.
    std::function<bool(std::string_view step)> proceed;
    // The remote configuration client's copy of a server's files: mail
    // folders are the server's, never moved or removed here.
    bool workCopy = false;
};

// Moves every account of oldDomain and its domain-file section to
// newDomain, rewrites the auto-responders' list values and the alias file,
// and renames the "<list>@<old>.grp" files. False when it was undone.
bool RenameDomain(const DomainChangeServices& s, const std::string& oldDomain, const std::string& newDomain);
// Deletes the accounts of the domain, its list files, its four system
// alias lines and its section; the accounts' mail folders go afterwards when
// [Special] RemoveMailDir is Yes. False when it was undone.
bool RemoveDomain(const DomainChangeServices& s, const std::string& domain);

// The alias lines a new secondary domain gets, in order.
std::vector<std::string> SystemAliasLines(const std::string& domain, const std::string& primary);

}  // namespace qn
