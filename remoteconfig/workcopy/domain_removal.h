// Owns the removal of a secondary domain from the remote configuration
// client's work copy: the domain's accounts (through the user library in
// work-copy mode, never their mail folders), their list memberships, the
// domain's list files, its four system alias lines and its section of the
// work domains file, with the progress window's texts. Used by the domain list
// editor opened on the work copy. Queues no account command: the server
// learns of the removal from the uploaded work files.
#pragma once

#include <functional>
#include <string>

namespace plat::ui {
class Widget;
}

namespace qn {
class Setup;
}

namespace qn::rc {

class WorkGroupList;

inline constexpr const char* kRemovingAccountsText = "Quillon is updating account information, please wait.";
inline constexpr const char* kRemovingListsText = "Quillon is updating mailing list information, please wait.";

// What the removal reports while it runs (the progress window by default).
struct RemovalProgress {
    std::function<void(const std::string& text, int range)> begin;
    std::function<void(const std::string& text)> text;
    std::function<void(int position)> step;
    std::function<void()> end;
};

// The progress window (dialog 1159) over owner; an empty owner or no toolkit
// reports nothing.
RemovalProgress ProgressWindow(plat::ui::Widget* owner);

// Removes domain's accounts, lists and aliases from the work copy. `setup` is
// the work store (AppDir() is the work directory); lists, when given, is
// reloaded afterwards. False only when the domain is empty or the primary one.
bool RemoveDomainData(const Setup& setup, WorkGroupList* lists, const std::string& domain,
                      const RemovalProgress& progress);

}  // namespace qn::rc
