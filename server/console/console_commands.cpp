/*
 * Carries out the console's menu commands. InstallConsoleCommands registers a handler for each,
 * and most handlers are wrapped so that they do nothing without a Router. A handler gets a Ctx,
 * asks through a dialog, and then acts on the Router, the user database, the list files or an
 * outside program. ConsoleTools holds what outlasts a command: the open windows, the lock password
 * and the import flag. ConfirmDeleteAccount serves both the delete command and the account
 * manager, so both ask and delete alike.
 */
#include "server/console/console_commands.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include "foundation/app.h"
#include "foundation/codecs.h"
#include "foundation/dates.h"
#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "foundation/userdb_api.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "server/console/account_manager.h"
#include "server/console/console_view.h"
#include "server/console/desktop.h"
#include "server/console/editor_window.h"
#include "server/console/editors.h"
#include "server/console/log_window.h"
#include "server/console/lookup_editor.h"
#include "server/console/menus.h"
#include "server/console/small_dialogs.h"
#include "server/console/splash.h"
#include "server/lists/group_list.h"
#include "server/lists/list_file.h"
#include "server/delivery/aliases.h"
#include "server/router/list_services.h"
#include "server/router/router.h"
#include "server/delivery/templates.h"
#include "server/webcontrol/web_servers.h"
#include "server/sessions/session_kind.h"

namespace qn {
namespace {

namespace ui = plat::ui;

constexpr std::size_t kSectionsReadSize = 5000;

void Info(ui::Widget* owner, const std::string& text) {
    ui::Tk().MessageBox(owner, text, ui::kInfoCaption, ui::MbOk | ui::MbInfo);
}
bool Ask(ui::Widget* owner, const std::string& text) {
    return ui::Tk().MessageBox(owner, text, ui::kQuestionCaption, ui::MbYesNo | ui::MbQuestion) == ui::IDYES;
}

// A program of the application directory, found without regard to case
// ("" when there is none).
std::string AppProgram(const std::string& appDir, const std::string& name) {
    auto found = plat::ListNoCase(appDir, name);
    // The name is appended directly, so the directory must end in a slash. The spelling found on
    // disk is used, not the one asked for.
    return found.empty() ? std::string() : appDir + found.front();
}

// Starts a program the console offers; a start that fails, or an end with a
// status the program does not give on success, is told with the last line
// the program wrote to its error output. ended runs after the end either way.
void StartTool(Console& console, const std::string& what, const std::vector<std::string>& argv,
               std::function<bool(int status)> fine, std::function<void()> ended = {}) {
    const std::string program = argv.front();
    // This runs after StartTool has returned, so the texts are held as copies. The console is held
    // by reference and has to outlive the started program.
    auto tell = [&console, what, program](const std::string& why) {
        // The program may end when the toolkit is no longer loaded; there is then nowhere to show
        // the message.
        if (!ui::ToolkitLoaded()) return;
        Info(console.Frame(), "The " + what + " (" + program + ") " + why + "\r\n\r\nClick OK to continue");
    };
    int error = 0;
    auto done = [tell, fine = std::move(fine), ended = std::move(ended)](std::optional<int> status,
                                                                         const std::string& said) {
        // Without a status there is nothing to judge and no message. The follow-up below runs in
        // that case too, and after a bad status.
        if (status && !fine(*status))
            tell("ended with status " + std::to_string(*status) + (said.empty() ? "." : ":\r\n\r\n" + said));
        if (ended) ended();
    };
    if (!StartKeepingErrors(argv, kOutsideImportBoundMs, std::move(done), &error))
        tell(std::string("could not be started: ") + std::strerror(error) + ".");
}

std::string AddressOfEntry(const std::string& entry) {
    auto blank = entry.find(" (");
    return blank == std::string::npos ? entry : entry.substr(0, blank);
}

std::string NameOfEntry(const std::string& entry) {
    auto open = entry.find(" (");
    if (open == std::string::npos || entry.back() != ')') return {};
    return entry.substr(open + 2, entry.size() - open - 3);
}

std::string Upper(std::string s) {
    ToUpperAscii(s);
    return s;
}

// Copied into each handler. The copies share the console and the tools by reference, so both must
// outlive the registered commands.
struct Ctx {
    Console& console;
    ConsoleTools& tools;
    Router* router() const { return console.TheRouterOf(); }
    EditorHost* editors() const { return console.Editors(); }
    // Reads through the Router pointer without a test, as appDir does. A handler that uses either
    // must be wrapped in `when` or test router() first.
    const Setup& setup() const { return router()->GetSetup(); }
    std::string appDir() const { return router()->AppDir(); }
    ui::Widget* owner() const { return console.Frame(); }
};

// ---- the lock ----

void CmLockServer(Ctx c) {
    auto first = RunInputDialog(c.owner(), "Lock Quillon GUI", "Enter A Password To Lock The Server");
    if (!first) return;
    auto second = RunInputDialog(c.owner(), "Lock Quillon GUI", "Now Confirm The Password");
    // A cancelled confirmation or two different entries leave the server unlocked and store
    // nothing.
    if (!second || *first != *second) return;
    const std::string password = first->substr(0, kLockPasswordWidth);
    // A lock the next start would not know of is no lock: it is taken only once stored.
    if (!c.setup().SetKey(setting::kLockPassword, ScrambleValue(password))) {
        Info(c.owner(), "The lock password could not be stored; the server stays unlocked.\r\n\r\nClick OK to "
                        "continue");
        return;
    }
    c.tools.lockPassword = password;
}

bool CheckUnlock(Ctx c) {
    // An empty password means the console is not locked, and no question is asked.
    if (c.tools.lockPassword.empty()) return true;
    auto answer = RunInputDialog(c.owner(), "Unlock Quillon", "Enter The Password To Unlock The Server");
    // Compared exactly: the letter case is part of the password.
    if (!answer || *answer != c.tools.lockPassword) return false;
    c.tools.lockPassword.clear();
    // The lock in memory is already open here, so a failed write affects only the next start, when
    // LoadLockPassword finds the old value again.
    if (!plat::IniDeleteKey(c.setup().MainIniPath(), setting::kLockPassword.section, setting::kLockPassword.key))
        Info(c.owner(), "The lock password could not be removed from the settings: the next start asks for it "
                        "again.\r\n\r\nClick OK to continue");
    return true;
}

// ---- files ----

const std::vector<ui::FileFilter>& DocumentFilters() {
    static const std::vector<ui::FileFilter> f = {{"Text Files *.TXT", "*.TXT"}, {"All Files *.*", "*"}};
    return f;
}

EditWnd* ActiveEditor(Ctx c) {
    ui::MdiChild* active = c.console.Frame()->ActiveChild();
    // The active window is known by the address of its child. When another kind of window is
    // active, or none, the result is null, and the save commands then do nothing.
    for (auto& e : c.tools.editors)
        if (&e->Child() == active) return e.get();
    return nullptr;
}

void CmFilePrint(Ctx c) {
    ui::MdiChild* active = c.console.Frame()->ActiveChild();
    if (!active) return;
    ui::PrintJob job;
    job.title = c.console.Frame()->Caption();
    // The source depends on the active window: the router pane prints its selected log lines, or
    // the whole log when none is selected; an editor prints its text; any other window is printed
    // as a picture of its client area.
    if (active == c.console.RouterPane()) {
        job.lines = c.console.Log()->SelectedLines();
        if (job.lines.empty()) job.lines = c.console.Log()->AllLines();
    } else if (EditWnd* editor = ActiveEditor(c)) {
        job.lines = editor->Lines();
    } else {
        job.image = &active->Client();
    }
    ui::Tk().Print(c.owner(), job);
}

void OpenSupportFile(Ctx c, const std::string& name) { OpenEditWindow(c.console, c.tools, c.appDir() + name); }

// ---- accounts ----

void OpenAccountEditor(Ctx c, const std::string& address, bool isNew) {
    OpenEditor({c.editors(), "AccountEditor", "account editor", address, c.owner(), isNew});
}

void CmEditAccount(Ctx c) {
    StatusPane& s = c.console.Status();
    const auto& accounts = s.Accounts();
    // The remembered position is tested because the list may have become shorter since the last
    // choice.
    std::string pre = s.lastAccount >= 0 && s.lastAccount < static_cast<int>(accounts.size()) ? accounts[s.lastAccount]
                                                                                              : std::string();
    auto chosen = RunSelection(c.owner(), "Select Account", "Accounts", accounts, pre);
    if (chosen.empty()) return;
    auto it = std::find(accounts.begin(), accounts.end(), chosen.front());
    s.lastAccount = it == accounts.end() ? 0 : static_cast<int>(it - accounts.begin());
    // An entry without a full name between its parentheses opens nothing.
    if (NameOfEntry(chosen.front()).empty()) return;
    std::string address = AddressOfEntry(chosen.front());
    // Looked up again because the account may have gone while the selection was open, or may stand
    // in the list without being in the database.
    if (IsUserLibraryLoaded() && UserDb().QN_GetByEmail(address.c_str()) >= 0) OpenAccountEditor(c, address, false);
}

void CmDeleteAccount(Ctx c) {
    auto chosen = RunSelection(c.owner(), "Select Account(s)", "Accounts", c.console.Status().Accounts(), {});
    bool ask = true, stop = false;
    for (auto it = chosen.rbegin(); it != chosen.rend() && !stop; ++it) {
        std::string address = AddressOfEntry(*it);
        // Compares the start of the address in capitals, so the account is refused in any spelling
        // and any domain, and the loop goes on with the next one.
        if (Upper(address).rfind("QUILLON@", 0) == 0) {
            Info(c.owner(), std::string(TableText(9308, "You can't delete this account.\r\n\r\nClick OK to continue.")));
            continue;
        }
        if (!IsUserLibraryLoaded() || UserDb().QN_GetByEmail(address.c_str()) < 0) continue;
        // ask and stop carry over between the accounts: a "yes to all" silences the later
        // questions, and a cancel ends the loop through its condition.
        ConfirmDeleteAccount(c.console, address, ask, stop);
    }
}

void CmImportTextFile(Ctx c) {
    // The loop below handles events while it works, so the command can be chosen again before the
    // import has ended. The flag makes that second call return at once.
    if (c.tools.importRunning || !IsUserLibraryLoaded()) return;
    auto file = ui::Tk().OpenFileName(c.owner(), "Import Accounts",
                                      {{"Import Files *.IMP", "*.IMP"}, {"Text Files *.TXT", "*.TXT"}}, c.appDir());
    if (!file) return;
    auto chosenDomain = RunInputDM(c.owner(), *c.editors());
    if (!chosenDomain) return;
    // An empty answer stands for the default domain; a cancelled dialog has already returned
    // above.
    std::string domain = chosenDomain->empty() ? c.setup().GetDomainName() : chosenDomain->substr(0, 44);
    std::ifstream in(*file, std::ios::binary);
    if (!in) return;
    // For a path without a slash rfind gives npos, and adding 1 wraps it to 0, so the whole name
    // is shown.
    std::string shown = file->substr(file->rfind('/') + 1);
    // Opened for appending, so each import adds its own section. Binary mode keeps the written CR
    // LF as it is.
    std::ofstream log(c.appDir() + kImportLogName, std::ios::app | std::ios::binary);
    auto put = [&log](const std::string& line) { log << line << "\r\n"; };
    put(MakeShortStamp() + " Text File Import Log - using " + *file);
    put("");
    c.tools.importRunning = true;
    MessageWnd progress(c.owner(), false, "Importing " + shown);
    progress.SetText("Please wait...");
    progress.Show();
    const UserDbApi& db = UserDb();
    int added = 0, failed = 0;
    std::string line;
    while (!progress.Cancelled()) {
        // The import runs on the console's own thread of control, so each account gives the
        // windows and the message loop a turn. Without this, Cancel would not be noticed.
        ui::Tk().ProcessEvents();
        plat::MessageLoop::Current().RunOnce(0);
        // A line of at most 499 characters; the character after it is skipped.
        line.clear();
        int ch = 0;
        while (static_cast<int>(line.size()) < kImportLineMax && (ch = in.get()) != EOF && ch != '\n') line += static_cast<char>(ch);
        // An empty line, or one that holds only a CR, ends the import; what follows it in the file
        // is not read.
        if (ch == EOF || line.empty() || (line.size() == 1 && line[0] == '\r')) break;
        // When the line has exactly the greatest length, this character is its LF. Left in the
        // stream, it would read as an empty line and end the import.
        if (static_cast<int>(line.size()) == kImportLineMax) in.get();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        QN_UserRecord rec{};
        db.QN_InitUserInfo(&rec);
        std::string full = line.substr(0, kImportNameWidth);
        std::snprintf(rec.FullName, sizeof rec.FullName, "%s", full.c_str());
        std::snprintf(rec.Domain, sizeof rec.Domain, "%s", domain.c_str());
        // The name and domain must be set before this call. The line supplies only the name, so
        // the mailbox and directory used further down are those in the record after the templates
        // were applied.
        ApplyAccountTemplates(c.router()->Delivery(), rec);
        progress.SetText("Importing " + full);
        int result = db.QN_VerifyUserInfo(&rec, QN_CHECK_ALL);
        std::string address = std::string(rec.Mailbox) + "@" + rec.Domain;
        if (result == 0) {
            MailingLists lists = c.router()->Lists().Mailing();
            // An address must be free among the accounts, the mailing lists and the aliases, as
            // all three share one set of addresses. The directory and the aliases may be absent
            // and are then passed over.
            bool inUse = db.QN_GetByEmail(address.c_str()) >= 0 ||
                         (lists.directory && lists.directory->FindList(address) >= 0) ||
                         (c.router()->Aliases() && c.router()->Aliases()->IsAlias(address));
            if (inUse) result = QN_ERR_ADDRESS_IN_USE;
        }
        // Each step runs only while result is 0, so it ends up holding the first failure, and that
        // is the one the log explains.
        if (result == 0) result = db.QN_AddUser(&rec, 0);
        put("   Importing Account: " + Upper(full));
        put(result == 0 ? "   Import SUCCESSFUL."
                        : "   Import FAILED, " +
                              std::string(TableText(result, "the account could not be added (error " +
                                                                std::to_string(result) + ")")) +
                              ".");
        put("");
        put("   Quillon Account Information");
        put("   ---------------------------");
        put("");
        put("   Real Name      : " + Upper(full));
        put("   Mailbox Name   : " + std::string(rec.Mailbox));
        put("   POP Logon      : " + std::string(rec.Mailbox));
        // The password is masked for failed and successful accounts alike, since the log is a
        // plain file in the application directory.
        put("   POP Password   : ******");
        put("   Mail Directory : " + std::string(rec.MailDir));
        put("   File Directory : " + std::string(rec.MailDir) + "FILES/");
        put("");
        (result == 0 ? added : failed)++;
    }
    // The list of all members is rebuilt once after the loop, not for each account, and not at all
    // when nothing was added.
    if (added > 0) {
        progress.SetText("Import complete, building USERLIST.DAT");
        c.router()->Lists().RebuildEveryone(domain);
    }
    char summary[128];
    std::snprintf(summary, sizeof summary, "Import complete - %d accounts added, %d failed attempts.", added, failed);
    put("");
    put(summary);
    put("");
    // Closed before the message below, so that the log is complete on disk when the user is told
    // to read it.
    log.close();
    c.tools.importRunning = false;
    Info(c.owner(), std::string(summary) +
                        "\r\n\r\nFor a detailed log of this import processing please review " + kImportLogName +
                        " in the application directory, " + c.appDir() + ".\r\n\r\nClick OK to continue");
}

void CmImportOutside(Ctx c) {
    std::string program = AppProgram(c.appDir(), kOutsideImportProgram);
    if (program.empty()) {
        Info(c.owner(), std::string("The outside user database import program (") + kOutsideImportProgram +
                            ") is missing.  It must be in the application directory, " + c.appDir() +
                            ", to import accounts from an outside user database.  It is not part of Quillon."
                            "\r\n\r\nClick OK to continue");
        return;
    }
    // The program may end after this Router is gone: then nothing is rebuilt.
    std::weak_ptr<Router> alive = c.router() ? c.router()->Alive() : std::weak_ptr<Router>();
    // Waited on through the loop, with a bound: the console stays responsive.
    StartTool(
        c.console, "outside user database import program", {program}, [](int status) { return status == 0; },
        [alive] {
            // The lock keeps the Router alive for the length of the rebuild. This runs after a bad
            // status as well, since a program that failed part of the way may already have added
            // accounts.
            if (std::shared_ptr<Router> r = alive.lock()) r->Lists().RebuildEveryone("ALL DOMAINS");
        });
}

// ---- lists, gateways, catalogs ----

void CmDeleteList(Ctx c) {
    MailingLists lists = c.router() ? c.router()->Lists().Mailing() : MailingLists{};
    if (!lists.directory) return;
    StatusPane& s = c.console.Status();
    const auto& names = lists.directory->Names();
    // The position may lie past the end after deletions; then nothing is preselected.
    std::string pre = s.lastList >= 0 && s.lastList < static_cast<int>(names.size()) ? names[s.lastList] : "";
    auto chosen = RunSelection(c.owner(), "Select Mailing List", "Mailing Lists", names, pre);
    for (auto it = chosen.rbegin(); it != chosen.rend(); ++it) {
        if (it->empty()) continue;
        // Only the part before the "@" counts, so this list is refused in every domain. Without an
        // "@" find gives npos and substr returns the whole name.
        if (EqualsNoCase(it->substr(0, it->find('@')), "Everyone")) {
            Info(c.owner(), std::string(TableText(9309, "You can't delete this group.\r\n\r\nClick OK to continue.")));
            continue;
        }
        if (!Ask(c.owner(), *it + "\r\n\r\nDelete this mailing list?")) continue;
        s.lastList = 0;
        // The aliases that lead to the list go first, and the Router rebuilds its own, so that no
        // alias points at a list that is already gone.
        AliasPacket aliases = AliasPacket::Load(c.setup());
        aliases.RemoveAliasesTo(c.appDir() + c.setup().GetFilesAlias(), *it);
        c.router()->RebuildAliases();
        lists.directory->DeleteList(*it);
    }
}

void CmDeleteGateway(Ctx c) {
    // Each section of this file is one gateway and its name is the section's name, so removing the
    // section removes the gateway.
    std::string file = c.appDir() + c.setup().GetFilesGateways();
    auto chosen = RunSelection(c.owner(), "Select Gateway(s)", "Gateways", plat::IniSectionNames(file), {});
    if (chosen.empty() || chosen.front().empty()) return;
    if (!Ask(c.owner(), "Are you sure you want to delete this gateway?")) return;
    c.console.Status().lastGateway = 0;
    if (!plat::IniDeleteSection(file, chosen.front()))
        Info(c.owner(), "The gateway file " + file + " could not be written; the gateway was not deleted.\r\n\r\n"
                        "Click OK to continue");
}

void CmDeleteCatalog(Ctx c) {
    StatusPane& s = c.console.Status();
    // Read afresh so that catalogs added or removed since the last look are offered correctly.
    s.LoadCatalogList(c.appDir());
    auto chosen = RunSelection(c.owner(), "Select Catalog(s)", "Catalogs", s.Catalogs(), {});
    for (auto it = chosen.rbegin(); it != chosen.rend(); ++it) {
        if (EqualsNoCase(*it, "Public")) {
            Info(c.owner(), std::string(TableText(10138, "You can't delete the PUBLIC catalog.  You can empty it of "
                                                         "files but you can't delete it.")));
            continue;
        }
        if (!Ask(c.owner(), *it + "\r\n\r\nDelete this catalog?")) continue;
        s.lastCatalog = 0;
        // Removes every spelling of the file name: where case matters, "News.cat" and "NEWS.CAT"
        // can stand side by side, and one left behind would bring the catalog back at the next
        // load.
        for (const std::string& f : plat::ListNoCase(c.appDir(), *it + ".cat")) std::remove((c.appDir() + f).c_str());
        s.RemoveCatalog(*it);
    }
}

void QueueManager(Ctx c, int index) {
    std::string program = AppProgram(c.appDir(), kQueueManagerProgram);
    if (program.empty()) {
        Info(c.owner(), std::string("The queue and statistics manager (") + kQueueManagerProgram +
                            ") is missing.  It must be in the application directory, " + c.appDir() +
                            ", to use this feature; \"make run\" puts it there.\r\n\r\nClick OK to continue");
        return;
    }
    // The index goes to the program as text, as its only argument. The menu command passes 0, the
    // message command the console's queueIndex.
    StartTool(c.console, "queue and statistics manager", {program, std::to_string(index)},
              [](int status) { return status == 0; });
}

// ---- settings ----

struct SettingsEditor {
    int command;
    const char* name;
    const char* title;
    // Kept open beside the console under this key, one at a time (null: runs modal).
    const char* kept = nullptr;
};

// Two commands share this key, so they share one kept window.
constexpr const char* kSecuritySheet = "SecuritySettings";

// A row is enough to register its command, as InstallConsoleCommands walks the table. Whether an
// editor starts on a new entry is decided there by command number, so another "new" command has to
// be named there as well.
const SettingsEditor kSettingsEditors[] = {
    {CM_SECONDARYDOMAINS, "DomainListEditor", "secondary domain editor", "DomainListEditor"},
    {CM_REMOTECONFIG, "QNconfigSettings", "remote configuration settings dialog"},
    {CM_TIDEWELLSERVER, "TidewellSettings", "web mail server settings"},
    // Both commands show the one security sheet, each on its own page.
    {CM_ADDRESSSUPPRESSION, "SuppressionEditor", "address suppression editor", kSecuritySheet},
    {CM_IPSCREENING, "IpScreenEditor", "IP screen editor", kSecuritySheet},
    {CM_POPBEFORESEND, "PopBeforeSendEditor", "POP-before-send editor", "PopBeforeSendEditor"},
    {CM_IPSHIELDING, "IpShieldEditor", "IP shield editor", "IpShieldEditor"},
    {CM_SPAMBLOCKER, "SpamBlockerEditor", "spam blocker editor", "SpamBlockerEditor"},
    {CM_RELAYCONTROL, "RelayEditor", "relay control editor", "RelayEditor"},
    {CM_HEADERTRANSLATION, "TranslationEditor", "header translation editor", "TranslationEditor"},
    {CM_IPCACHE, "IpCacheEditor", "IP cache editor", "IpCacheEditor"},
    {CM_SCHEDULER, "Scheduler", "send/receive scheduler", "Scheduler"},
    {CM_RASDIALUP, "RasSettings", "dial-up settings sheet", "RasSettings"},
    {CM_SWEEPBOX, "SweepboxSettings", "Sweepbox mail collection sheet", "SweepboxSettings"},
    {CM_PRIORITYMAIL, "PriorityMailEditor", "priority mail editor", "PriorityMailEditor"},
    {CM_SERVICESETTINGS, "ServiceEditor", "system service settings editor", "ServiceEditor"},
    {CM_MISCOPTIONS, "MiscOptionsEditor", "miscellaneous options editor", "MiscOptionsEditor"},
    {CM_ADDRESSALIASES, "AliasEditor", "address alias editor", "AliasEditor"},
    {CM_AUTORESPONDERS, "AutoResponseEditor", "auto-responder editor", "AutoResponseEditor"},
    {CM_ACCOUNTDEFAULTS, "AccountDefaults", "new account defaults editor", "AccountDefaults"},
    {CM_NEWLIST, "ListEditor", "mailing list editor"},
    {CM_EDITLIST, "ListEditor", "mailing list editor"},
    {CM_NEWGATEWAY, "GatewayEditor", "gateway editor"},
    {CM_EDITGATEWAY, "GatewayEditor", "gateway editor"},
    {CM_NEWCATALOG, "CatalogEditor", "catalog editor"},
    {CM_EDITCATALOG, "CatalogEditor", "catalog editor"},
};

}  // namespace

// Defined here, where the window types are complete: a unique_ptr member needs the full type to
// delete what it owns.
ConsoleTools::~ConsoleTools() = default;

EditWnd* OpenEditWindow(Console& console, ConsoleTools& tools, const std::string& path) {
    if (!console.Frame()) return nullptr;
    // The tools own the editor. The vector may move its pointers as it grows, but the editor stays
    // where it is, so the address taken below holds until the window closes.
    tools.editors.push_back(std::make_unique<EditWnd>(*console.Frame(), path));
    EditWnd* editor = tools.editors.back().get();
    editor->Child().onClosed = [&tools, editor] {
        auto it = std::find_if(tools.editors.begin(), tools.editors.end(),
                               [editor](const auto& e) { return e.get() == editor; });
        // Erasing the entry destroys the editor and may take this handler with it, so nothing
        // captured may be used after this line.
        if (it != tools.editors.end()) tools.editors.erase(it);
    };
    return editor;
}

// True only when the account is gone. The caller keeps both flags across a series of calls: ask is
// cleared by "yes to all", and stop is set by Cancel, which differs from No in that the rest of
// the series is dropped.
bool ConfirmDeleteAccount(Console& console, const std::string& address, bool& ask, bool& stop) {
    if (!IsUserLibraryLoaded() || !console.TheRouterOf()) return false;
    const UserDbApi& db = UserDb();
    int index = db.QN_GetByEmail(address.c_str());
    if (index < 0) return false;
    QN_UserRecord rec{};
    db.QN_GetUserInfo(index, &rec);
    const Setup& setup = console.TheRouterOf()->GetSetup();
    if (ask) {
        char text[kConfirmTextWidth + 1];
        // Cut to the buffer, so very long names or paths shorten the question and do not overrun
        // it.
        std::snprintf(text, sizeof text,
                      "Delete %s, %s?\r\n\r\nMail directory: %s\r\n\r\nAre you sure you want to delete this account?",
                      rec.FullName, rec.Email, rec.MailDir);
        int answer = RunConfirmWnd(console.Frame(), setup, text);
        if (answer == ui::IDCANCEL) {
            stop = true;
            return false;
        }
        if (answer == ui::IDNO) return false;
        // Does not return: this account is deleted as after a plain yes, and later calls skip the
        // question.
        if (answer == kConfirmYesAll) ask = false;
    }
    // The mail directory is removed only when the setting says so; otherwise its bit is taken out
    // of the full set and everything else still goes.
    int flags = setup.GetYesNo(setting::kSpecialRemoveMailDir) ? QN_DEL_ALL : QN_DEL_ALL & ~QN_DEL_MAIL_DIR;
    if (!db.QN_DeleteUser(rec.Email, flags)) {
        // The library removes the account's line first and stops there when that write fails.
        Info(console.Frame(), std::string(rec.Email) + " could not be deleted (is the disk full?).  Every file was "
                                                       "left as it was.\r\n\r\nClick OK to continue");
        return false;
    }
    MailingLists lists = console.TheRouterOf()->Lists().Mailing();
    // Comes after the deletion has succeeded, so an account that could not be deleted keeps its
    // list memberships.
    if (lists.files) lists.files->RemoveMemberFromAllLists(rec.Email);
    // The remembered position may now belong to another account or lie past the end.
    console.Status().lastAccount = 0;
    return true;
}

void LoadLockPassword(Console& console, ConsoleTools& tools) {
    if (!console.TheRouterOf()) return;
    std::string stored = console.TheRouterOf()->GetSetup().GetKey(setting::kLockPassword, 0);
    // Undoes the scrambling of CmLockServer, so a lock set in an earlier run holds after a
    // restart. With no stored value the password stays empty, which means unlocked.
    tools.lockPassword = stored.empty() ? std::string() : UnscrambleValue(stored).substr(0, kLockPasswordWidth);
}

void InstallConsoleCommands(Console& console, ConsoleTools& tools) {
    Ctx c{console, tools};
    // The Router is looked for when the command runs, not when it is registered, so handlers may
    // be installed before there is one and stay harmless after it has gone.
    auto when = [c](auto fn) {
        return [c, fn] {
            if (c.router()) fn(c);
        };
    };
    console.checkUnlock = [c] { return !c.router() || CheckUnlock(c); };
    console.isLocked = [c] { return !c.tools.lockPassword.empty(); };
    console.RegisterCommand(CM_LOCKSERVER, when(CmLockServer));

    // Files.
    console.RegisterCommand(CM_FILENEW, [c] { OpenEditWindow(c.console, c.tools, ""); });
    console.RegisterCommand(CM_FILEOPEN, when([](Ctx x) {
        auto path = ui::Tk().OpenFileName(x.owner(), "Open", DocumentFilters(), x.appDir());
        if (path) OpenEditWindow(x.console, x.tools, *path);
    }));
    console.RegisterCommand(CM_FILESAVE, [c] {
        if (EditWnd* e = ActiveEditor(c)) e->Save();
    });
    console.RegisterCommand(CM_FILESAVEAS, [c] {
        if (EditWnd* e = ActiveEditor(c)) e->SaveAs();
    });
    console.RegisterCommand(CM_FILEPRINT, [c] { CmFilePrint(c); });
    console.RegisterCommand(CM_FILEPRINTSETUP, [c] { CmFilePrint(c); });
    struct SupportFile {
        int command;
        // A getter and not a file name: it is called when the command is chosen, so a name changed
        // in the settings applies at once.
        std::string (Setup::*key)() const;
    };
    static const SupportFile kFiles[] = {
        {CM_OPENHELPMSG, &Setup::GetFilesHelpFile},          {CM_OPENWELCOMEMSG, &Setup::GetFilesWelcomeFile},
        {CM_OPENACCOUNTINFOMSG, &Setup::GetFilesAccountInfoFile}, {CM_OPENDELIVERYWARNMSG, &Setup::GetFilesDeliveryWarn},
        {CM_OPENDELIVERYERRORMSG, &Setup::GetFilesDeliveryError}, {CM_OPENRECEIPTMSG, &Setup::GetFilesReceiptFile},
        {CM_OPENNOCOMMANDMSG, &Setup::GetFilesNoCommand},    {CM_OPENNOSUCHUSERMSG, &Setup::GetFilesNoSuchUser},
        {CM_OPENMXCACHE, &Setup::GetFilesMxCache},            {CM_OPENIPCACHE, &Setup::GetFilesIpCache},
        {CM_OPENIPSHIELD, &Setup::GetFilesIpShield},          {CM_OPENNOCACHE, &Setup::GetFilesNoCache},
        {CM_OPENRELAY, &Setup::GetFilesRelay},                {CM_OPENALIASES, &Setup::GetFilesAlias},
        {CM_OPENTRANSHEADER, &Setup::GetFilesTransHeader},    {CM_OPENMIMETYPES, &Setup::GetFilesMimeTypesFile},
        // The IP screen command opens the IP screen's own file.
        {CM_OPENIPSCREEN, &Setup::GetFilesIPScreen},          {CM_OPENPRIORITYMAIL, &Setup::GetFilesPriorityMail},
    };
    for (const SupportFile& f : kFiles) {
        auto key = f.key;
        console.RegisterCommand(f.command, when([key](Ctx x) { OpenSupportFile(x, (x.setup().*key)()); }));
    }
    console.RegisterCommand(CM_OPENPOLICY, when([](Ctx x) { OpenSupportFile(x, "POLICY.DAT"); }));
    console.RegisterCommand(CM_CHANGEBACKGROUND, when([](Ctx x) {
        auto path = ui::Tk().OpenFileName(x.owner(), "Change Background", {{"Windows Bitmaps *.BMP", "*.BMP"}},
                                          x.appDir());
        if (!path || !plat::FileExistsAt(*path)) return;
        x.setup().SetFilesBackground(*path);
        if (LoadDibFile(*path)) x.console.Frame()->SetBackground(*path);
        else x.console.Frame()->SetBackground("");
    }));
    console.RegisterCommand(CM_CLEARBACKGROUND, when([](Ctx x) {
        x.setup().SetFilesBackground("");
        x.console.Frame()->SetBackground("");
    }));

    // Accounts.
    console.RegisterCommand(CM_NEWACCOUNT, when([](Ctx x) { OpenAccountEditor(x, "", true); }));
    console.RegisterCommand(CM_EDITACCOUNT, when(CmEditAccount));
    console.RegisterCommand(CM_DELETEACCOUNT, when(CmDeleteAccount));
    console.RegisterCommand(CM_IMPORTTEXTFILE, when(CmImportTextFile));
    console.RegisterCommand(CM_IMPORTOUTSIDE, when(CmImportOutside));
    console.RegisterCommand(CM_ACCOUNTMANAGER, when([](Ctx x) {
        // At most one manager is open; choosing the command again brings the open one forward.
        if (x.tools.accountManager) {
            x.tools.accountManager->Window().BringToTop();
            return;
        }
        AccountCommands a;
        a.newAccount = [x] { OpenAccountEditor(x, "", true); };
        a.editAccount = [x](const std::string& address) {
            // A positive result counts as saved, and the manager reloads its rows only then.
            return OpenEditor({x.editors(), "AccountEditor", "account editor", address, x.owner(), false}) > 0;
        };
        a.deleteAccount = [x](const std::string& address, bool& ask, bool& stop) {
            return ConfirmDeleteAccount(x.console, address, ask, stop);
        };
        a.importTextFile = [x] { CmImportTextFile(x); };
        a.accountDefaults = [x] {
            // Uses the same key as the settings table's row for this editor, so the menu and the
            // manager's button lead to one window.
            x.tools.kept.Open("AccountDefaults", {x.editors(), "AccountDefaults", "new account defaults editor", "", x.owner()});
        };
        // The sort direction is passed by reference and lives in the tools, so it outlasts this
        // manager and the next one goes on from it.
        x.tools.accountManager = std::make_unique<AccountListEditor>(x.setup(), x.owner(), a, x.tools.accountSortAscending);
        // Emptying the pointer destroys the manager and makes the test above build a new one next
        // time.
        x.tools.accountManager->onClosed = [t = &x.tools] { t->accountManager.reset(); };
        x.tools.accountManager->Window().BringToTop();
    }));

    // Lists, gateways, catalogs, the queue manager.
    console.RegisterCommand(CM_DELETELIST, when(CmDeleteList));
    console.RegisterCommand(CM_DELETEGATEWAY, when(CmDeleteGateway));
    console.RegisterCommand(CM_DELETECATALOG, when(CmDeleteCatalog));
    console.RegisterCommand(CM_QUEUEMANAGER, when([](Ctx x) { QueueManager(x, 0); }));
    // Registered under the negated number beside the menu command. The cast comes before the minus
    // sign, as an unsigned constant would wrap when negated.
    console.RegisterCommand(-static_cast<int>(WM_QUEUEMANAGER),
                            when([](Ctx x) { QueueManager(x, x.console.queueIndex); }));

    // Settings: each through its editor. The web mail server's settings
    // belong to its installation: without it the command does nothing.
    auto installed = [c](int command) {
        // True for every command but the web mail one, which is looked up afresh at each call, so
        // an installation made while the console runs is noticed.
        return command != CM_TIDEWELLSERVER ||
               (c.router() && WebServers(c.setup(), nullptr).IsTidewellInstalled());
    };
    for (const SettingsEditor& e : kSettingsEditors) {
        std::string name = e.name, title = e.title;
        int command = e.command;
        // The null of a modal row must not reach the string's constructor, which would read
        // through it; an empty string marks such rows from here on.
        std::string kept = e.kept ? e.kept : "";
        // Left empty for every other command, which then has no state of its own to report.
        std::function<ui::CommandState()> state;
        if (command == CM_TIDEWELLSERVER)
            state = [installed, command] {
                ui::CommandState s;
                s.enabled = installed(command);
                return s;
            };
        console.RegisterCommand(
            command,
            [c, name, title, command, kept, installed] {
                // Tested again when the command runs, since the state shown in the menu may be
                // older than this moment.
                if (!installed(command)) return;
                bool isNew = command == CM_NEWLIST || command == CM_NEWGATEWAY || command == CM_NEWCATALOG;
                EditorRequest request{c.editors(), name, title, "", c.owner(), isNew};
                // Without a key the editor runs modal. The same way is taken when there is no
                // editor host, even for rows that have a key.
                if (kept.empty() || !c.editors()) OpenEditor(request);
                else c.tools.kept.Open(kept, request);
            },
            state);
    }
    console.RegisterCommand(CM_DNSLOOKUP, when([](Ctx x) {
        // One lookup window at a time, handled like the account manager above: an open one is
        // raised, a closed one has emptied the pointer.
        if (x.tools.lookup) {
            x.tools.lookup->Dialog().BringToTop();
            return;
        }
        x.tools.lookup = std::make_unique<LookupEditor>(x.setup(), x.owner(), std::string(kSystemResolverConf),
                                                         x.router()->IpCache());
        x.tools.lookup->onClosed = [t = &x.tools] { t->lookup.reset(); };
        x.tools.lookup->Dialog().BringToTop();
    }));
    console.RegisterCommand(
        CM_CONTENTFILTER, when([](Ctx x) {
            // Searched at each call, as the state function below does, so the menu entry follows
            // the program's arrival or removal. Both 0 and 1 count as a good end for this program;
            // other statuses are reported.
            std::string program = AppProgram(x.appDir(), kContentFilterProgram);
            if (!program.empty())
                StartTool(x.console, "content filter editor", {program, x.appDir() + "SIFTER.INI"},
                          [](int status) { return status == 0 || status == 1; });
        }),
        [c] {
            ui::CommandState s;
            s.enabled = c.router() && !AppProgram(c.appDir(), kContentFilterProgram).empty();
            return s;
        });

    // The server switches: the Router switches and shows the node's state.
    struct Switch {
        int command;
        void (Router::*toggle)();
        std::function<bool(Ctx)> on;
        std::function<bool(Ctx)> available;   // unset: always
    };
    // A web server's switch only works where the server is installed.
    auto web = [](Ctx x) { return WebServers(x.setup(), nullptr); };
    // For the two web servers "on" means that a running server was found at this moment. The
    // Sweepbox row reads a setting, and the others ask the Router.
    const Switch switches[] = {
        {CM_TOGGLESMTP, &Router::CmToggleSmtp, [](Ctx x) { return x.router()->SmtpRunning(); }, {}},
        {CM_TOGGLEPOP, &Router::CmTogglePop, [](Ctx x) { return x.router()->PopRunning(); }, {}},
        {CM_TOGGLEIMAP, &Router::CmToggleImap, [](Ctx x) { return x.router()->ImapRunning(); }, {}},
        {CM_TOGGLEQNCONFIG, &Router::CmToggleConfig, [](Ctx x) { return x.router()->ConfigRunning(); }, {}},
        {CM_TOGGLESWEEPBOX, &Router::CmToggleSweepbox,
         [](Ctx x) { return x.setup().GetYesNo(setting::kSweepboxUseSweepbox); }, {}},
        {CM_TOGGLEROUNDFETCH, &Router::CmToggleRoundfetch, [](Ctx x) { return x.router()->RoundfetchRunning(); },
         {}},
        {CM_TOGGLEHELMSITE, &Router::CmToggleHelmsite, [web](Ctx x) { return web(x).FindHelmsiteServer() != 0; },
         [web](Ctx x) { return web(x).IsHelmsiteInstalled(); }},
        {CM_TOGGLETIDEWELL, &Router::CmToggleTidewell, [web](Ctx x) { return web(x).FindTidewellServer() != 0; },
         [web](Ctx x) { return web(x).IsTidewellInstalled(); }},
    };
    for (const Switch& s : switches) {
        // The handlers outlive this table, which is local to the function, so they take copies of
        // its entries and no reference to the row.
        auto toggle = s.toggle;
        bool roundfetch = s.command == CM_TOGGLEROUNDFETCH;
        console.RegisterCommand(s.command, when([toggle, roundfetch](Ctx x) {
                                    (x.router()->*toggle)();
                                    // Collection switched on: its frequency comes next.
                                    if (roundfetch && x.router()->RoundfetchRunning())
                                        OpenEditor({x.editors(), "RoundfetchFreq", "collection frequency dialog", "", x.owner()});
                                }),
                                [c, on = s.on, available = s.available] {
                                    ui::CommandState st;
                                    st.enabled = !available || (c.router() && available(c));
                                    // The Router test stands first because the "on" functions read
                                    // through it. A server that is not installed is never shown as
                                    // checked, and its "on" is not even asked.
                                    st.checked = c.router() && st.enabled && on(c);
                                    return st;
                                });
    }
}

}  // namespace qn
