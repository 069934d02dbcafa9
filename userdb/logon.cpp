// Logon checks: ordinary passwords against the stored (scrambled) one, dynamic
// ("\\" + domain) passwords against the system's accounts through PAM.
#include <cstring>

#include "foundation/helpers.h"
#include "platform/logon.h"
#include "userdb/library.h"

namespace qnu {
namespace {

// PAM service used for dynamic passwords ([Special] PamService).
constexpr const char* kDefaultPamService = "quillon";
constexpr std::size_t kPamServiceReadSize = 64;

bool CheckDynamic(int idx, const char* password) {
    // The stored domain (DEFAULT, NT_ANY or a name) has no separate meaning under
    // PAM: the configured service decides which accounts are asked.
    std::string user = Column(idx, kColMailbox, kWidthMailbox);
    std::string given = std::string(password).substr(0, kWidthPassword);
    std::string service = IniString("Special", "PamService", kDefaultPamService, kPamServiceReadSize);
    return plat::CheckSystemLogon(service, user, given) == plat::LogonResult::kOk;
}

// The system account still holding the templates' well-known password (an
// installation made before it got a password of its own) opens only when
// the administrator's setting names that password.
bool BuiltInSystemPassword(int idx, const char* stored) {
    return IsSystemMailboxLine(idx) && SameNoCase(stored, kTemplateSystemName) &&
           !SameNoCase(SystemAccountPasswordSetting(), kTemplateSystemName);
}

}  // namespace
}  // namespace qnu

using namespace qnu;

extern "C" {

QN_EXPORT bool QN_IsDynamicPassword(const QN_UserRecord* rec) {
    return rec && IsDynamic(Field(rec->Password, sizeof(rec->Password)));
}

QN_EXPORT bool QN_IsDynamicPasswordStr(const char* text) { return text && IsDynamic(text); }

QN_EXPORT bool QN_ValidateUser(int idx, const char* password) {
    if (!password || !IsValidUser(idx)) return false;
    char stored[QN_PASSWORD_SIZE];
    QN_GetPassword(idx, stored);
    bool right;
    if (IsDynamic(stored) && IniYes("Special", "AllowDynamicPasswords", true)) {
        right = CheckDynamic(idx, password);
    } else {
        right = std::strcmp(password, stored) == 0 ||
                (!IniYes(qn::setting::kSpecialCaseSensitivePasswords) && SameNoCase(password, stored));
    }
    if (!right || BuiltInSystemPassword(idx, stored)) return false;
    // The folder is made on the first logon; later ones only look that it is there.
    char dir[QN_MAILDIR_SIZE];
    qn::MakeDirPath(QN_GetMailDir(idx, dir));
    return true;
}

QN_EXPORT bool QN_LogonUser(char* logonName, const char* password, const char* localIp) {
    if (!logonName || !password) return false;
    int idx = QN_TranslateUser(logonName, localIp);
    return QN_ValidateUser(idx, password);
}

}  // extern "C"
