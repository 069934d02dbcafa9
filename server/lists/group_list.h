// Owns `TGroupList`, the server's directory of mailing lists: the names of
// the "*.grp" files of the application directory, the test whether an
// address is a list, the expansion of one list into the tagged recipient
// forms that the queue writers understand, and the creation, renaming and
// deletion of list files. Used by the list expansion, the SMTP dialogue
// (sender checks, EXPN), the queue writers, the notices and the editors.
// Keeps no list settings (list_file.h reads them afresh).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/lists/list_file.h"

namespace qn {

inline constexpr std::string_view kFormDigestCopy = "{DIGEST_COPY:";
inline constexpr std::string_view kFormList = "{LIST:";
inline constexpr std::string_view kFormRoutedList = "{ROUTED-LIST:";
inline constexpr std::string_view kFormModeratedList = "{MODERATED-LIST:";
inline constexpr std::string_view kEveryonePrefix = "Everyone@";
inline constexpr std::string_view kDefaultDigestFormat = "DIGEST";

class TGroupList {
public:
    explicit TGroupList(const ListFiles& files) : files_(files) {}

    // Refills the directory from the list files (sorted without regard to
    // case). Answers the number of lists not named "Everyone@...".
    int LoadLists();
    // Index of the list equal (no case) to the alias-resolved address, or -1.
    int FindList(std::string_view address) const;
    // Appends list number index's recipient entries; false (nothing
    // appended) when the list file cannot be read. A list already being
    // expanded on the current path is not expanded again.
    bool ExpandMembers(int index, std::vector<std::string>& out, bool digestPass) const;

    const std::vector<std::string>& Names() const { return names_; }
    int Count() const { return static_cast<int>(names_.size()); }
    // Adds a name (kept sorted) unless present; answers its index.
    int AddList(std::string_view name);
    // Writes a new list file with the given text (atomically) and adds it;
    // false when the name names no list file or the file exists or cannot be
    // written.
    bool CreateList(std::string_view name, std::string_view text);
    // Gives the list a new name: its file is written under the new name and
    // the old file deleted only afterwards. False when either name is not a
    // plain list name, the old file is missing or the new one exists.
    bool RenameList(std::string_view from, std::string_view to);
    // Removes every item equal to name (no case) and deletes its file;
    // true when a file was deleted.
    bool DeleteList(std::string_view name);

private:
    bool Expand(int index, std::vector<std::string>& out, bool digestPass, std::vector<int>& path) const;

    const ListFiles& files_;
    std::vector<std::string> names_;
};

// A running server's list files and the directory over them (null parts
// before its set-up made them).
struct MailingLists {
    const ListFiles* files = nullptr;
    TGroupList* directory = nullptr;
};

// True when entry begins with form (no case).
bool HasFormPrefix(std::string_view entry, std::string_view form);

}  // namespace qn
