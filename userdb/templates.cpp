// Account templates: the dollar macros of QN_FilterString and the filling of a
// new account's empty fields from [Templates] of the main INI.
#include <cstring>
#include <functional>

#include "foundation/helpers.h"
#include "platform/ini.h"
#include "userdb/library.h"

namespace qnu {
namespace {

constexpr std::size_t kTemplateReadSize = 255;
constexpr std::size_t kTemplateExpandSize = 255;
constexpr std::size_t kPathExpandSize = 261;
constexpr std::size_t kDomainIpReadSize = 128;

std::string OnOff(char flag) { return flag ? "On" : "Off"; }

struct NameParts {
    std::string first, last;
};

// The first name ends at the first blank and the last name starts after the last one, so "John Q
// Public" gives "John" and "Public", and the middle part is dropped. A single word such as "John"
// becomes the first name and leaves the last name empty.
NameParts SplitName(const std::string& fullName) {
    std::string name = Trimmed(fullName);
    NameParts parts;
    std::size_t firstBlank = name.find(' ');
    parts.first = Trimmed(name.substr(0, firstBlank));
    if (firstBlank != std::string::npos) parts.last = Trimmed(name.substr(name.rfind(' ') + 1));
    return parts;
}

using MacroValue = std::function<std::string(const QN_UserRecord&)>;
struct Macro {
    const char* name;
    MacroValue value;
};

// In expansion order: a later macro is expanded inside an earlier one's value.
const std::vector<Macro>& RecordMacros() {
    // Built once, on the first call. Order matters for values that contain macros: a $DOMAIN$
    // inside the full name is expanded after $USERNAME$ inserts it, but a $MAILBOX$ inside the
    // value of $MAILDIR$ stays as it is, because $MAILBOX$ has already had its turn.
    static const std::vector<Macro> macros = {
        {"$NTACCOUNTNAME$",
         [](const QN_UserRecord& r) {
             // A record without an NT account name uses the full name instead.
             std::string nt = Field(r.NtAccountName, sizeof(r.NtAccountName));
             return nt.empty() ? Field(r.FullName, sizeof(r.FullName)) : nt;
         }},
        {"$USERFIRSTNAME$", [](const QN_UserRecord& r) { return SplitName(Field(r.FullName, sizeof(r.FullName))).first; }},
        {"$USERLASTNAME$", [](const QN_UserRecord& r) { return SplitName(Field(r.FullName, sizeof(r.FullName))).last; }},
        {"$USERFIRSTINITIAL$", [](const QN_UserRecord& r) { return std::string(Field(r.FullName, sizeof(r.FullName)).substr(0, 1)); }},
        {"$USERLASTINITIAL$",
         [](const QN_UserRecord& r) { return SplitName(Field(r.FullName, sizeof(r.FullName))).last.substr(0, 1); }},
        {"$DOMAINIP$",
         [](const QN_UserRecord& r) {
             // The INI file has one section per domain, named after the domain itself. This lookup
             // runs only when the text contains the macro, because Expanded tests for the name
             // before it calls the value function.
             return plat::IniGetString(DbPath(1), Field(r.Domain, sizeof(r.Domain)), "IP", "", kDomainIpReadSize);
         }},
        {"$USERNAME$", [](const QN_UserRecord& r) { return Field(r.FullName, sizeof(r.FullName)); }},
        {"$DOMAIN$", [](const QN_UserRecord& r) { return Field(r.Domain, sizeof(r.Domain)); }},
        {"$MAILBOX$", [](const QN_UserRecord& r) { return Field(r.Mailbox, sizeof(r.Mailbox)); }},
        {"$MAILDIR$", [](const QN_UserRecord& r) { return Field(r.MailDir, sizeof(r.MailDir)); }},
        {"$POPPASSWORD$", [](const QN_UserRecord& r) { return Field(r.Password, sizeof(r.Password)); }},
        {"$FORWARDINGADDRESS$", [](const QN_UserRecord& r) { return Field(r.ForwardAddress, sizeof(r.ForwardAddress)); }},
        {"$FILEDIR$", [](const QN_UserRecord& r) { return Field(r.MailDir, sizeof(r.MailDir)) + "FILES/"; }},
        {"$MAXMESSAGECOUNT$", [](const QN_UserRecord& r) { return std::to_string(r.MaxMessageCount); }},
        {"$MAXDISKSPACE$", [](const QN_UserRecord& r) { return std::to_string(r.MaxDiskSpace); }},
        {"$AUTODECODE$", [](const QN_UserRecord& r) { return OnOff(r.AutoDecode); }},
        {"$FORWARD$", [](const QN_UserRecord& r) { return OnOff(r.IsForwarding); }},
        {"$KEEPFORWARDEDMAIL$", [](const QN_UserRecord& r) { return OnOff(r.KeepForwardedMail); }},
        {"$REMOTECONTROL$", [](const QN_UserRecord& r) { return OnOff(r.AllowChangeViaEmail); }},
        {"$ALLOWACCESS$", [](const QN_UserRecord& r) { return OnOff(r.AllowAccess); }},
        {"$HIDEACCOUNT$", [](const QN_UserRecord& r) { return OnOff(r.HideFromEveryone); }},
        {"$ENCRYPTMAIL$", [](const QN_UserRecord& r) { return OnOff(r.EncryptMail); }},
    };
    return macros;
}

// Once one upper-case occurrence is found, occurrences in other case are replaced too: "$MAILBOX$
// $mailbox$" changes in both places, while "$mailbox$" alone is left untouched.
void Expand(std::string& text, std::size_t size, const char* macro, const std::string& value) {
    if (text.find(macro) == std::string::npos) return;   // only an upper-case occurrence starts it
    qn::ReplaceAllNoCase(text, macro, value, size);
}

// The two primary macros go first, so record macros inside those settings are still expanded.
// Without a record only these two are replaced, and the other macros stay in the text.
std::string Expanded(std::string text, std::size_t size, const QN_UserRecord* rec) {
    Expand(text, size, "$PRIMARYDOMAIN$", IniString(qn::setting::kDomainName, 128));
    Expand(text, size, "$PRIMARYIP$", IniString(qn::setting::kDomainIp, "", 128));
    if (rec)
        for (const Macro& m : RecordMacros())
            if (text.find(m.name) != std::string::npos) Expand(text, size, m.name, m.value(*rec));
    return text;
}

// Joins the two parts without adding a separator.
std::string DefaultRootMailPath() { return AppDir() + std::string(qn::setting::kRootMailPath.def); }

}  // namespace
}  // namespace qnu

using namespace qnu;

extern "C" {

// Works in place; size is that of the whole buffer, including the NUL. The text is copied to a
// string first, and a longer result is cut to size - 1 characters. A null text or a size of zero
// or less is returned untouched.
QN_EXPORT char* QN_FilterString(char* text, int size, const QN_UserRecord* rec) {
    if (!text || size <= 0) return text;
    std::size_t limit = static_cast<std::size_t>(size);
    std::string result = Expanded(std::string(text, strnlen(text, limit)), limit, rec);
    CopyField(text, limit, result);
    return text;
}

// Fills only empty fields, and the order counts: each later template can use the fields set before
// it. With the mailbox template giving "jsmith", an empty full name becomes "jsmith" too, and the
// password and directory templates see both values.
QN_EXPORT void QN_FilterUserInfo(QN_UserRecord* rec) {
    if (!rec) return;
    if (rec->Mailbox[0] == '\0') {
        std::string t = IniString(qn::setting::kMailboxName, kTemplateReadSize);
        CopyField(rec->Mailbox, sizeof(rec->Mailbox), Expanded(t, kTemplateExpandSize, rec));
    }
    if (rec->FullName[0] == '\0') CopyField(rec->FullName, sizeof(rec->FullName), Field(rec->Mailbox, sizeof(rec->Mailbox)));
    if (rec->Password[0] == '\0') {
        std::string t = IniString(qn::setting::kPopPassword, kTemplateReadSize);
        CopyField(rec->Password, sizeof(rec->Password), Expanded(t, kTemplateExpandSize, rec));
    }
    // A record that already has a directory also skips the settings conversion below, so the INI
    // file is rewritten only when a directory has to be worked out.
    if (rec->MailDir[0] != '\0') return;
    std::string ini = MainIni();
    // Older settings named only the root; the directory is kept as configured (no case change).
    const qn::SettingKey& root = qn::setting::kRootMailPath;
    // A configured root path wins over the older RootMail. Deleting that key first makes the read
    // below come back empty, so the configured value is not overwritten.
    if (!IniString(root, "", 260).empty()) plat::IniDeleteKey(ini, root.section, "RootMail");
    std::string legacy = IniString("Templates", "RootMail", "", 260);
    if (!legacy.empty()) {
        plat::IniDeleteKey(ini, root.section, "RootMail");
        // The older value gets its slash before the default tail is appended and stored under the
        // new key.
        if (legacy.back() != '/') legacy += '/';
        plat::IniWriteString(ini, root.section, root.key, legacy + std::string(root.def));
    }
    // Read only after the conversion, so that a path just written from RootMail is used in this
    // same call.
    std::string path = IniString(root, DefaultRootMailPath(), 260);
    // The closing slash is needed because $FILEDIR$ appends "FILES/" directly to MailDir. It is
    // added before expansion, so a path that ends in a macro gets it as well.
    if (path.empty() || path.back() != '/') path += '/';
    CopyField(rec->MailDir, sizeof(rec->MailDir), Expanded(path, kPathExpandSize, rec));
}

}  // extern "C"
