// Owns the "New Account Defaults" sheet: the [Templates] values a new account
// starts with (mailbox, mail directory and password templates, the Yes/No
// options, the quotas) and the default web-access rights ([_Default_] Access
// of the web-access file), and "Apply These Defaults To All Accounts Now".
// Used by the console's account-defaults command, the account manager and
// the first run. Writes nothing on Cancel; existing accounts change only
// through the apply-to-all button.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/ui.h"

namespace qn {

class Setup;

constexpr int kDefMailbox = 1505, kDefMailDir = 1504, kDefPopPassword = 1501, kDefAutoDecode = 1508,
              kDefAllowAccess = 1507, kDefRemoteControl = 1506, kDefKeepCopy = 1509, kDefHide = 1510,
              kDefEncrypt = 1511, kDefLocalOnly = 1514, kDefApplyQuotas = 1515, kDefMaxCount = 1513,
              kDefMaxDisk = 1512;
// The web page's boxes in transfer order; kDefWebLetters gives the access letter (1-based) of each.
inline constexpr int kDefWebBoxes[14] = {1531, 1530, 1528, 1526, 1525, 1524, 1523,
                                         1522, 1521, 1520, 1519, 1518, 1517, 1516};
inline constexpr int kDefWebLetters[14] = {1, 2, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr int kDefApplyToAll = 1532;
// What the defaults page shows when the web-access file has no defaults.
inline constexpr const char* kWebDefaultsMissing = "YYNNNYNNNNNNNNYN";

// The access string the web page writes for these box states (letters 3 and 5 stay "N").
std::string WebDefaultsString(const bool (&states)[14]);

class AccountDefaultsSheet {
public:
    AccountDefaultsSheet(const Setup& setup, plat::ui::Widget* owner);
    ~AccountDefaultsSheet();
    // Modal: 1 when something was saved, 0 otherwise.
    int Run();
    plat::ui::PropertySheet& Sheet() { return *sheet_; }

private:
    std::vector<std::unique_ptr<plat::ui::PropertyPage>> pages_;
    std::unique_ptr<plat::ui::PropertySheet> sheet_;
    bool failed_ = false;
};

}  // namespace qn
