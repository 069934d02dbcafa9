// Owns the remote configuration client's directory of mailing lists over its
// work directory (`WorkGroupList`, the client's TGroupList) and the list-file
// operations the client runs on the work copy: membership (resolved through
// the work alias file), member removal from one list or from every list,
// settings and member counts. Used by the configuration pane (tree, list
// commands), the session (refill after a download), the work-copy editors and
// the domain removal. Keeps no alias table: the client has none in memory.
// Never touches a file outside the work directory.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qn {
class ListFiles;
class Setup;
class TGroupList;
}  // namespace qn

namespace qn::rc {

// The list directory of the work copy: one entry per "*.grp" file of the work
// directory, its name without the extension (the list's complete address).
class WorkGroupList {
public:
    // workDir ends with '/'.
    explicit WorkGroupList(std::string workDir);
    ~WorkGroupList();
    WorkGroupList(const WorkGroupList&) = delete;
    WorkGroupList& operator=(const WorkGroupList&) = delete;

    // Empties the directory and refills it from the work directory.
    void LoadLists();
    // Removes every entry equal to address (no case) and deletes its list
    // file; true when a file was deleted.
    bool DeleteList(std::string_view address);
    // Index of the first entry equal to address (no case), or -1. Aliases
    // are not resolved.
    int FindList(std::string_view address) const;
    // Adds an entry unless present (no case); its index.
    int AddList(std::string_view address);
    void Clear();

    const std::vector<std::string>& Names() const;
    int Count() const;
    const std::string& WorkDir() const { return workDir_; }
    // The server's directory class over the work directory (the editors'
    // list lookups take it).
    TGroupList& Directory();
    const ListFiles& Files() const;

private:
    std::string workDir_;
    std::unique_ptr<ListFiles> files_;
    std::unique_ptr<TGroupList> directory_;
};

// List-file operations on the work copy. `setup` is the work copy's store:
// its AppDir() is the work directory.

// Membership as the server tests it, on the work list file; the address is
// first resolved through the work alias file. readOnly reports a '^' line.
bool IsListMember(const Setup& setup, std::string_view list, std::string_view address, bool& readOnly);
// Rewrites the list without the member lines of address (mode character
// ignored, no case); comment, setting and empty lines stay. The new text goes
// to "<list>.wrk" beside the list (written and synced), which then replaces
// the list file. list gets the file's own spelling of the list's name. False
// when the address is no member or the file cannot be read or replaced (the
// list file is then unchanged and no ".wrk" remains).
bool RemoveListMember(const Setup& setup, std::string& list, std::string_view address);
// RemoveListMember on every list file of the work directory; the number of
// lists changed.
int RemoveMemberFromAllLists(const Setup& setup, std::string_view address);
// The header's value of key (first occurrence, key without regard to case).
bool ReadListSetting(const Setup& setup, std::string_view list, std::string_view key, std::string& value);
// Non-empty lines after the first empty line of the work list file.
int CountListMembers(const Setup& setup, std::string_view list);

}  // namespace qn::rc
