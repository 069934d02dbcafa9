// Owns the "Account Editor" sheet: seven pages (Account, Mailbox, Forwarding,
// Options, Quotas, Web, Roundfetch) over one account record, the page checks
// through the user database library, and on OK the store of the record
// (QN_AddUser for a new account, QN_SetUserInfo over the account as opened)
// followed by the account's Roundfetch entries. A store the library refuses
// keeps the sheet open with the library's reason. Used by the console's
// account commands and the account manager. Never stores anything on Cancel.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/ui.h"
#include "foundation/qnuser.h"

namespace qn {

class Setup;

// Control numbers.
constexpr int kAcctFullName = 1400, kAcctMailbox = 1401, kAcctPassword = 1403, kAcctAllowAccess = 1408,
              kAcctDomain = 1424;
constexpr int kAcctMailDir = 1404, kAcctAutoDecode = 1407, kAcctFormat = 1410, kAcctEditMbf = 1414;
constexpr int kAcctFwdAddress = 1406, kAcctIsForwarding = 1411, kAcctKeepCopy = 1412, kAcctFwdPort = 1418,
              kAcctFwdServer = 1419, kAcctFwdSendAs = 1429;
constexpr int kAcctHide = 1413, kAcctEncrypt = 1417, kAcctChangeViaEmail = 1409, kAcctLocalOnly = 1431;
constexpr int kAcctMaxCount = 1415, kAcctMaxDisk = 1416, kAcctApplyQuotas = 1420;
constexpr int kAcctApplyDefaults = 1451;
// The Web page's boxes, in the order of the HelmsiteBits bits (bit i = box i).
inline constexpr int kAcctWebBoxes[15] = {1435, 1436, 1437, 1438, 1440, 1441, 1432, 1443,
                                          1444, 1446, 1445, 1447, 1448, 1449, 1450};
// The captions of those boxes, one table for the account's Web page and the
// defaults page (which shows every box but the administrator one).
inline constexpr const char* kWebRightCaptions[15] = {
    "Account Can Access Email Via &Tidewell Standard",
    "A&ccount Can Modify Its Own Settings Via Helmsite",
    "T&his Account Has Administrator Level Access To Helmsite",
    "Edit &Real Name",
    "Edit &Password",
    "E&dit Mail Directory Location",
    "Edit &Forwarding Address",
    "Edit Ad&vanced Forwarding",
    "Edit &Encrypt Mail Setting",
    "Edit EVER&YONE List Setting",
    "Edit &Intranet Only Setting",
    "Edit &Quota Settings",
    "Edit &Roundfetch Settings",
    "Edit AutoResponder &Settings",
    "Edit Allow Chan&ges Via Email",
};
constexpr int kWebAdminRight = 2;   // index of the administrator box
// What the library and this editor write when the web-access file has no defaults.
inline constexpr std::string_view kWebAccessFallback = "YYNNNYNYNNNNNNYN";

// What the editor needs from the running server.
struct AccountEditorContext {
    const Setup* setup = nullptr;   // domains, [Templates], [Files], application directory
    // Fills mailbox, password and mail directory from the templates.
    std::function<void(QN_UserRecord&)> applyTemplates;
    // Expands the account macros of a template line for the record.
    std::function<std::string(const std::string& line, const QN_UserRecord&)> expand;
    std::function<bool(std::string_view address)> isList, isAlias;
    std::function<void(const std::string& path)> editFile;   // "Edit MBF"
    // A copy of another machine's files: mail folders are text only (none is created).
    bool workCopy = false;
};

// True for the system account ("Quillon@" in any domain, any case).
bool IsSystemAccount(std::string_view email);
// The library's text of an error number (the string table's 13xx texts).
std::string AccountErrorText(int id);
// The fixed part of the RootMailPath template: everything before the folder
// that holds its first macro ("/srv/q/USERS/$DOMAIN$/$MAILBOX$/" -> "/srv/q/USERS/").
std::string RootMailFolder(std::string_view rootTemplate);
// Whether dir lies inside root once "." and ".." are resolved.
bool DirUnder(std::string_view dir, std::string_view root);
// The web-access letters the Web page and the defaults sheet read: state i of
// the Web page (bit i) from the access string, the administrator box always clear.
std::uint32_t WebBitsFromAccess(std::string_view access);

class AccountPageBase;
class AccountRoundfetch;

class AccountEditor {
public:
    // record: from QN_InitUserInfo with the templates applied (new) or from
    // QN_GetUserInfo (existing).
    AccountEditor(AccountEditorContext context, const QN_UserRecord& record, bool isNew, plat::ui::Widget* owner);
    ~AccountEditor();
    // Modal: 1 when the account was stored, 0 after Cancel.
    int Run();

    plat::ui::PropertySheet& Sheet() { return *sheet_; }
    QN_UserRecord& Record() { return record_; }
    const QN_UserRecord& Opened() const { return opened_; }
    bool IsNew() const { return isNew_; }
    const AccountEditorContext& Context() const { return context_; }
    // A page whose check failed while OK applied it: the sheet stays on it.
    void PageFailed(int index);
    // The store OK runs once every page applied; false keeps the sheet open.
    bool Store();

private:
    AccountEditorContext context_;
    QN_UserRecord record_{};
    QN_UserRecord opened_{};
    bool isNew_ = false;
    int failedPage_ = -1;
    std::vector<std::unique_ptr<AccountPageBase>> pages_;
    AccountRoundfetch* roundfetch_ = nullptr;
    std::unique_ptr<plat::ui::PropertySheet> sheet_;
};

}  // namespace qn
