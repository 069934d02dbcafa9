// Owns the console's menu commands beyond its windows: the File commands
// (editors, support files, printing, background), the console lock, the
// account, list, gateway and catalog commands with the two imports, the
// queue manager, the settings commands (each opening its editor through the
// one editor door) and the server switches, and the tools they open (account
// manager, DNS lookup). Used by the console view, which installs them when
// its windows open. Never runs an engine step itself: it calls the Router's
// public operations.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "server/console/editors.h"

namespace qn {

class Console;
class EditWnd;
class AccountListEditor;
class LookupEditor;

constexpr int CM_FILESAVE = 24333;
constexpr int CM_FILESAVEAS = 24334;
constexpr std::size_t kLockPasswordWidth = 29;
constexpr int kImportLineMax = 499;
constexpr std::size_t kImportNameWidth = 30;
constexpr int kOutsideImportBoundMs = 30 * 60 * 1000;
// Programs of the application directory the console starts.
inline constexpr const char* kOutsideImportProgram = "tallyhop";   // not part of Quillon
inline constexpr const char* kQueueManagerProgram = "qnstats";
inline constexpr const char* kContentFilterProgram = "sifter";   // ends 0 (closed) or 1 (rules saved)
inline constexpr const char* kImportLogName = "TXIMPORT.LOG";

// The console's open tools and editors (owned here, closed with the console).
struct ConsoleTools {
    std::vector<std::unique_ptr<EditWnd>> editors;
    bool accountSortAscending = false;   // the account manager's, kept for the whole run (outlives it)
    std::unique_ptr<AccountListEditor> accountManager;
    std::unique_ptr<LookupEditor> lookup;
    KeptEditors kept;   // the settings editors that stay open beside the console
    std::string lockPassword;
    bool importRunning = false;
    ~ConsoleTools();
};

void InstallConsoleCommands(Console& console, ConsoleTools& tools);
// Reads [Special] LockPassword (scrambled) into the tools.
void LoadLockPassword(Console& console, ConsoleTools& tools);
// Opens a file in a new editor window (a missing file opens empty).
EditWnd* OpenEditWindow(Console& console, ConsoleTools& tools, const std::string& path);
// The delete step of the account commands: asks (while ask is set), deletes
// with or without the mail directory, removes the address from every list.
bool ConfirmDeleteAccount(Console& console, const std::string& address, bool& ask, bool& stop);

}  // namespace qn
