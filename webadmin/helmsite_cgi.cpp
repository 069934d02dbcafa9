/*
 * Answers one web request for the administration pages, from reading the form to writing the page.
 * Run calls Prepare, which finds the installation, loads the user library and opens the session
 * stores, then CheckSession, which ties the cookie to a session and its account record. The
 * handler of the requested view then works on the shared state_: it changes records, sets a status
 * text and may pick another view, and Render writes the result. Header lines such as cookies are
 * queued until Head writes them once, so they must be set before output starts. A step that writes
 * a fixed page ends the request.
 */
#include "webadmin/helmsite_cgi.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "foundation/helpers.h"
#include "foundation/served_files.h"
#include "foundation/setup_defaults.h"
#include "foundation/userlist_record.h"
#include "foundation/setup.h"
#include "platform/dynlib.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/random.h"
#include "webadmin/file_editing.h"
#include "webadmin/helmsite_renderer.h"
#include "webadmin/shipped_templates.h"

namespace qn::admin {
namespace {

constexpr std::string_view kAccessDenied = "<HTML><BODY>Access Denied!</BODY></HTML>\n";
constexpr std::string_view kNoPermission =
    "<HTML>\n<BODY><H2><CENTER>Sorry, You don't have permission to access Helmsite!</CENTER></H2></BODY>\n</HTML>\n";
constexpr std::string_view kStaleForm =
    "<HTML><BODY>This page is out of date or did not come from Helmsite: nothing was changed. "
    "Please reload the page and try again.</BODY></HTML>\n";
constexpr std::string_view kStaleLogon = "This page is out of date or did not come from Helmsite: please log on again.";
constexpr std::size_t kLogonTokenLength = 32;
constexpr std::size_t kSessionFieldMax = 15;
constexpr std::size_t kAutoRespPathMax = 259;
// Fields that ask for a change: only a POST with the session's token may carry them.
constexpr const char* kChangePrefixes[] = {"Edit:", "Delete:", "Kill:"};

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

// Cuts a value that is too long and ends it with a NUL: size 31 keeps 30 characters. size must be
// at least 1, since size - 1 would wrap at 0. Bytes behind the NUL keep their old content.
void CopyField(char* dest, std::size_t size, std::string_view value) {
    const std::size_t n = std::min(value.size(), size - 1);
    std::memcpy(dest, value.data(), n);
    dest[n] = '\0';
}

template <std::size_t N>
void Copy(char (&dest)[N], std::string_view value) {
    CopyField(dest, N, value);
}

// The part of [Templates] RootMailPath before its first macro: every mail
// directory set through the pages must lie below it.
std::string MailRoot(const std::string& appDir) {
    // "/var/mail/u$X$/in" is cut at the '$' to "/var/mail/u", then back to its last slash,
    // "/var/mail/", so that half a folder name does not count as the root. A relative setting is
    // taken from appDir.
    std::string t = ReadSetting(plat::ResolveNoCase(appDir + std::string(kMainIniName)), setting::kRootMailPath, 261);
    const std::size_t macro = t.find('$');
    if (macro != std::string::npos) t.resize(macro);
    const std::size_t slash = t.rfind('/');
    t.resize(slash == std::string::npos ? 0 : slash + 1);
    if (t.empty() || t[0] != '/') t = appDir + t;
    return std::filesystem::path(t).lexically_normal().string();
}

// Compares the text of the paths, so dir need not exist yet. The root ends in '/', so "/var/mail/"
// does not match "/var/mail2/ann"; the root itself is refused too, as is any path when the root is
// just "/". A ".." part is refused outright, not resolved.
bool IsUnderMailRoot(const std::string& appDir, std::string_view dir) {
    if (dir.empty() || dir[0] != '/') return false;
    const std::string root = MailRoot(appDir);
    const std::filesystem::path p(dir);
    for (const auto& part : p)
        if (part == "..") return false;
    const std::string norm = p.lexically_normal().string();
    return root.size() > 1 && norm.size() > root.size() && norm.compare(0, root.size(), root) == 0;
}

// The account's own response file: its address with nothing that could
// name another folder.
std::string OwnResponseFile(const std::string& appDir, std::string_view email) {
    std::string name;
    for (char c : email)
        name += (std::isalnum(static_cast<unsigned char>(c)) || c == '@' || c == '.' || c == '-' || c == '_') ? c : '_';
    if (name.empty() || name[0] == '.') name.insert(0, "_");
    return appDir + name + ".rsp";
}

// An export of the user library beyond the bound table (the same loaded copy).
template <class Fn>
Fn UserLibraryExtra(const std::string& appDir, const char* name) {
    // Static, so the library stays loaded until the process ends and the function pointers handed
    // out stay valid. The template makes one such handle for each Fn type. Callers must test the
    // result, as an export may be missing.
    static plat::DynLib lib;
    if (!lib.IsOpen()) lib.Open(plat::ResolveNoCase(appDir + std::string(kUserLibraryFile)));
    return lib.Function<Fn>(name);
}

const char* ErrorText(const std::string& appDir, int id) {
    auto fn = UserLibraryExtra<const char* (*)(int)>(appDir, "QN_GetErrorText");
    const char* text = fn ? fn(id) : nullptr;
    return text && *text ? text : "error";
}

// The value comes from the browser and is placed in the page again, so only 32 hex digits pass, in
// either case of letters.
bool IsLogonToken(std::string_view t) {
    if (t.size() != kLogonTokenLength) return false;
    for (char c : t)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// A directory as compared for placement: "." resolved, ending in '/', case
// folded as the lookups of entries fold it.
std::string DirKey(std::string_view dir) {
    // The closing '/' makes a prefix test stop at whole folder names: "/var/mail/bob/" is no
    // prefix of "/var/mail/bobby/". An empty dir turns into "/", which is a prefix of every
    // absolute path, so callers must rule it out first.
    std::string norm = std::filesystem::path(std::string(dir)).lexically_normal().string();
    if (norm.empty() || norm.back() != '/') norm += '/';
    return plat::FoldedAscii(norm);
}

std::string PasswordTooLong() {
    return "the password may hold at most " + std::to_string(QN_PLAIN_PASSWORD_MAX) + " characters!";
}

// A plain password longer than the library takes (a dynamic one may fill the field).
bool IsPasswordTooLong(std::string_view password) {
    return !password.empty() && password[0] != '\\' && password.size() > QN_PLAIN_PASSWORD_MAX;
}

// Lives for one request. The handlers rely on Prepare and CheckSession having returned true, and
// they use sessions_ and state_.session without testing them again.
class HelmsiteCgi {
public:
    HelmsiteCgi(std::istream& in, std::ostream& out, std::string programDir, std::time_t now)
        : in_(in), out_(out), request_(in), state_(request_), now_(now) {
        state_.programDir = std::move(programDir);
    }
    void Run();

private:
    bool Prepare();
    bool CheckSession();
    void DropChangeFields();
    void Logon();
    void Logout();
    void EditUser();
    bool SaveRecord();
    void SaveAutoResponder();
    void NewUser();
    void UserList();
    bool TwStatus();
    std::string MailDirRefusal(const std::string& dir) const;
    std::string DefaultMailDir() const;
    void Render();
    void Head();
    // Writes a complete page without the templates. The caller must end the request afterwards, or
    // Render would add a second page below it.
    void Fixed(std::string_view page) {
        Head();
        out_ << page;
    }
    void SetCookie(std::string_view name, std::string_view value);
    void DropCookie(std::string_view name);
    std::string CookiePath() const;
    void PrepareLogonToken();
    const UserDbApi& Db() const { return UserDb(); }
    // The bits belong to the record being edited, which is the user's own unless an administrator
    // has opened another account; in that case fullRights stands in for them.
    bool HasRight(std::uint32_t bit) const { return state_.fullRights || (state_.record.HelmsiteBits & bit); }
    void SetSessionEmail(const std::string& email);

    std::istream& in_;
    std::ostream& out_;
    CgiRequest request_;
    // Must stay declared after request_, because it is constructed from it and members are built
    // in the order of their declaration.
    PageState state_;
    // Filled at the end of Prepare, since their paths are not known before; empty until then.
    std::optional<SessionStore> sessions_;
    std::optional<LogonSlowing> slowing_;
    std::time_t now_;
    // Whether Render calls Touch for the session. Cleared where a logon has not succeeded or the
    // session has ended.
    bool touch_ = true;
    std::string templateDir_;
    // Lines waiting for Head; one added after Head has run is not sent.
    std::vector<std::string> headLines_;
    bool headDone_ = false;
};

// Runs its body once, so Fixed and Render can both call it. The empty line at the end closes the
// headers, and no-store keeps pages with account data out of caches.
void HelmsiteCgi::Head() {
    if (headDone_) return;
    headDone_ = true;
    out_ << "Content-type: text/html\nCache-Control: no-store\n";
    for (const std::string& line : headLines_) out_ << line << "\n";
    out_ << "\n";
}

// The cookies go only to this program.
std::string HelmsiteCgi::CookiePath() const {
    const std::string& p = state_.scriptName;
    // The script name is put into a header line, where a ';', a space or a line break would end
    // the path or start something new. A name with such a character, or without a leading '/',
    // falls back to "/".
    const bool plain = !p.empty() && p[0] == '/' &&
                       std::all_of(p.begin(), p.end(), [](char c) { return c > 0x20 && c < 0x7f && c != ';'; });
    return plain ? p : "/";
}

void HelmsiteCgi::SetCookie(std::string_view name, std::string_view value) {
    headLines_.push_back("Set-Cookie: " + std::string(name) + "=" + std::string(value) + "; Path=" + CookiePath() +
                         "; HttpOnly; SameSite=Strict");
}

// A browser replaces a cookie only when name and path both match, so this must use the same
// CookiePath as SetCookie. Max-Age=0 makes it discard the cookie at once.
void HelmsiteCgi::DropCookie(std::string_view name) {
    headLines_.push_back("Set-Cookie: " + std::string(name) + "=; Path=" + CookiePath() +
                         "; Max-Age=0; HttpOnly; SameSite=Strict");
}

// The logon form carries the value of its own cookie: a form posted from
// another site has neither (login CSRF).
void HelmsiteCgi::PrepareLogonToken() {
    if (!state_.logonToken.empty()) return;
    const std::string current = request_.Cookie(kLogonCookie);
    // A well-formed cookie is used again, so logon forms already open in other tabs stay valid.
    if (IsLogonToken(current)) {
        state_.logonToken = current;
        return;
    }
    state_.logonToken = plat::RandomText(kLogonTokenLength, "0123456789abcdef");
    // A text of any other length would fail IsLogonToken when the form comes back, so no cookie is
    // set for it.
    if (state_.logonToken.size() == kLogonTokenLength) SetCookie(kLogonCookie, state_.logonToken);
}

bool HelmsiteCgi::Prepare() {
    request_.Parse();
    const std::string ini = plat::ResolveNoCase(state_.programDir + std::string(kHelmsiteIni));
    std::string templates = plat::IniGetString(ini, "Directories", "TemplateDir", "", 260);
    if (templates.empty()) templates = state_.programDir + std::string(kTemplatesFolder);
    InstallShippedTemplates(templates);
    state_.appDir = plat::IniGetString(ini, "Directories", "QuillonAppDir", "", 260);
    // File names are appended to appDir directly throughout, so it must end in '/'.
    if (!state_.appDir.empty() && state_.appDir.back() != '/') state_.appDir += '/';
    state_.scriptName = request_.GetEnv("SCRIPT_NAME");
    templateDir_ = templates;
    // The folder counts as an installation only if the main INI file is there. This is tested
    // before the file list is installed and the library is loaded from it.
    if (state_.appDir.empty() || !plat::FindNoCase(state_.appDir, kMainIniName)) {
        Fixed("<HTML><BODY>Error locating Quillon.ini!</BODY></HTML>\n");
        return false;
    }
    InstallShippedFileList(state_.programDir, state_.appDir);
    // The user library finds its installation through the environment.
    setenv("QUILLON_HOME", state_.appDir.c_str(), 1);
    int error = 0;
    if (!LoadUserLibrary(error, plat::ResolveNoCase(state_.appDir + std::string(kUserLibraryFile)), true)) {
        Fixed("<HTML><BODY>Error loading " + std::string(kUserLibraryFile) + "!</BODY></HTML>\n");
        return false;
    }
    // The result is not tested here, as the other views work without the list; Run reports a
    // failure when the FileList view is asked for.
    state_.fileList.Open(plat::ResolveNoCase(state_.programDir + std::string(kFileListFile)));
    sessions_.emplace(state_.programDir + std::string(kSessionsFile), state_.appDir);
    slowing_.emplace(state_.programDir + std::string(kLogonsFile), state_.appDir);
    return true;
}

// Answers false when a fixed page has ended the request.
bool HelmsiteCgi::CheckSession() {
    NameValueList& f = request_.Fields();
    state_.view = f.GetValue("View");
    // Only the cookie names the session: an id in a link would reach logs and histories.
    const std::string id = request_.Cookie(kSessionCookie).substr(0, kSessionFieldMax);
    // The logon page needs no session: a cookie left from an expired one must not stand in its way.
    if (state_.view.empty() || id.empty() || EqualsNoCase(state_.view, "Logon")) {
        state_.view = "Logon";
        return true;
    }
    state_.session = sessions_->Find(id, now_);
    // The session is unknown to the store, so the cookie goes too and the next request starts at
    // the logon page.
    if (!state_.session) {
        DropCookie(kSessionCookie);
        Fixed(kAccessDenied);
        return false;
    }
    // A change must come from one of this session's own pages.
    if (request_.IsPost() && f.GetValue("Token") != state_.session->token) {
        Fixed(kStaleForm);
        return false;
    }
    // Without Save and the action fields the handlers below just show their page, so following a
    // link changes nothing.
    if (!request_.IsPost()) DropChangeFields();
    state_.index = Db().QN_GetByEmail(state_.session->email.c_str());
    // The session's address no longer leads to an account. Clearing state_.session together with
    // the change of view matters, because Render prepares a logon token only when there is no
    // session. NewUser is let through to the test of rights below.
    if (state_.index < 0 && !EqualsNoCase(state_.view, "NewUser")) {
        state_.status = "Error retrieving QN settings!";
        state_.view = "Logon";
        state_.session.reset();
        DropCookie(kSessionCookie);
        touch_ = false;
        return true;
    }
    Db().QN_GetUserInfo(state_.index, &state_.record);
    // The record is read afresh for each request, so a right that was withdrawn ends at the next
    // click and not at the next logon.
    if (!(state_.record.HelmsiteBits & QN_HB_ACCESS_HELMSITE)) {
        Fixed(kNoPermission);
        return false;
    }
    state_.administrator = (state_.record.HelmsiteBits & QN_HB_IS_ADMINISTRATOR) != 0;
    return true;
}

void HelmsiteCgi::DropChangeFields() {
    NameValueList& f = request_.Fields();
    f.Remove("Save");
    // The names are gathered first, so that the entries do not change while the loop walks them.
    std::vector<std::string> names;
    for (const auto& [name, value] : f.Entries())
        for (const char* p : kChangePrefixes)
            if (StartsWithNoCase(name, p)) names.push_back(name);
    for (const std::string& n : names) f.Remove(n);
}

// The session finds its account by address. After a rename the stored address must follow, or the
// next request would look up the old one; editingOther tells which of the session's two addresses
// was renamed.
void HelmsiteCgi::SetSessionEmail(const std::string& email) {
    if (state_.editingOther)
        sessions_->SetEditUser(state_.session->id, email);
    else
        sessions_->SetEmail(state_.session->id, email);
}

// The tests run from cheap to costly: filled fields, POST, form token, waiting time, and only then
// the password. Each failure returns with the view still "Logon", so the form is shown again with
// the status.
void HelmsiteCgi::Logon() {
    sessions_->DeleteExpired(now_);
    NameValueList& f = request_.Fields();
    touch_ = false;
    // A first visit has no fields yet, so it gets the form without an error text.
    if (f.IsEmpty("User") || f.IsEmpty("Password")) return;
    // A password in a link would stay in logs and histories.
    if (!request_.IsPost()) {
        state_.status = "Please log on with the form.";
        return;
    }
    const std::string token = request_.Cookie(kLogonCookie);
    if (!IsLogonToken(token) || f.GetValue("Token") != token) {
        state_.status = std::string(kStaleLogon);
        return;
    }
    std::string address = request_.GetEnv("REMOTE_ADDR");
    // Requests without an address share one entry, and so one waiting time.
    if (address.empty()) address = "unknown";
    // While an address waits, its tries are not checked at all.
    if (const std::int64_t wait = slowing_->WaitFor(address, now_); wait > 0) {
        state_.status = "Too many failed logons from your address: try again in " + std::to_string(wait) +
                        (wait == 1 ? " second." : " seconds.");
        return;
    }
    std::string user = f.GetValue("User").substr(0, kLogonUserMax);
    if (user.find('@') == std::string::npos) {
        char domain[kLogonDomainMax + 1] = {};
        // The size the library takes is the most characters it writes before the NUL.
        Db().QN_GetDomainNameUsingIP(request_.GetEnv("SERVER_NAME").c_str(), domain, static_cast<int>(kLogonDomainMax));
        user += "@" + std::string(domain);
    }
    const int idx = Db().QN_GetByEmail(user.c_str());
    // An unknown address and a wrong password get the same text and both count as a failure, so
    // the answer does not tell which accounts exist.
    if (idx < 0 || !Db().QN_ValidateUser(idx, f.GetValue("Password").c_str())) {
        slowing_->Failed(address, now_);
        state_.status = "Invalid Username or Password!";
        return;
    }
    // Comes before the test of rights: a correct password clears the way even for an account
    // without access to these pages.
    slowing_->Succeeded(address);
    Db().QN_GetUserInfo(idx, &state_.record);
    state_.index = idx;
    if (!(state_.record.HelmsiteBits & QN_HB_ACCESS_HELMSITE)) {
        state_.status = "You don't have access to Helmsite!";
        return;
    }
    // A session named by an earlier cookie ends: the new logon gets a new id.
    if (const std::string old = request_.Cookie(kSessionCookie); SessionStore::IsWellFormedId(old))
        sessions_->Delete(old);
    // Takes the address from the record, not from the form, so the session holds the library's own
    // spelling.
    state_.session = sessions_->Create(state_.record.Email, now_);
    if (!state_.session) {
        state_.status = "Unable to start a session!";
        return;
    }
    SetCookie(kSessionCookie, state_.session->id);
    touch_ = true;
    state_.administrator = (state_.record.HelmsiteBits & QN_HB_IS_ADMINISTRATOR) != 0;
    state_.fullRights = state_.administrator;
    // Sets what Render shows; Run has already chosen its handler, so EditUser() does not run in
    // this request. The record and index it would load were filled in above.
    state_.view = state_.administrator ? "FrameSet" : "EditUser";
}

void HelmsiteCgi::Logout() {
    if (!request_.IsPost()) {
        // A link cannot end a session: the page asks for the button.
        state_.view = "Logout";
        return;
    }
    // A session is certain here: CheckSession turns a request without one into "Logon" or ends it,
    // and has matched the token of a POST. The id is needed for Delete, so the reset comes after
    // it.
    sessions_->Delete(state_.session->id);
    state_.session.reset();
    DropCookie(kSessionCookie);
    state_.view = "Logon";
    touch_ = false;
}

void HelmsiteCgi::EditUser() {
    Db().QN_GetUserInfo(state_.index, &state_.record);
    // An administrator's session may name another account to edit. Index and record then switch to
    // that account together, so that the save below writes the record to the index it came from.
    if (state_.administrator && !state_.session->editUser.empty()) {
        const int other = Db().QN_GetByEmail(state_.session->editUser.c_str());
        if (other >= 0) {
            state_.index = other;
            Db().QN_GetUserInfo(other, &state_.record);
            state_.fullRights = state_.editingOther = true;
        }
    }
    if (!request_.Fields().Has("Save")) return;
    // Kept so that a refused save can put the stored values back, as SaveRecord may have changed
    // some fields before it fails.
    QN_UserRecord saved = state_.record;
    if (!SaveRecord()) {
        state_.record = saved;
        return;
    }
    if (const int err = Db().QN_VerifyUserInfo(&state_.record, QN_CHECK_ALL); err != 0) {
        state_.status = std::string("Unable to save settings, check for errors! ") + ErrorText(state_.appDir, err);
        state_.record = saved;
        return;
    }
    if (!Db().QN_SetUserInfo(state_.index, &state_.record)) {
        state_.status = "Unable to save settings, check for errors!";
        return;
    }
    // An exact comparison, so a change of case alone also updates the session.
    if (std::strcmp(saved.Email, state_.record.Email) != 0) SetSessionEmail(state_.record.Email);
    // Runs after the record is stored, and so works under the new address if it was changed.
    SaveAutoResponder();
}

// Takes the posted fields the rights allow into the record. False (status
// set) when a value could not be stored as it is.
bool HelmsiteCgi::SaveRecord() {
    const NameValueList& f = request_.Fields();
    QN_UserRecord& r = state_.record;
    // Tests every posted value before the first one is taken over, including those the rights
    // would ignore.
    for (const auto& [name, value] : f.Entries()) {
        if (EqualsNoCase(name, "AutoResponder")) continue;   // a text of several lines
        if (!IsRecordFieldText(value)) {
            state_.status = "Unable to save settings: " + name + " may not hold line breaks or control characters!";
            return false;
        }
    }
    // A field that was not posted keeps its stored value. keep is the longest text allowed: for 30
    // the copy gets 31 bytes, 30 characters and the NUL, or fewer if the record's field is
    // smaller.
    auto text = [&](const char* field, char* dest, std::size_t size, std::size_t keep) {
        if (const std::string* v = f.Find(field)) CopyField(dest, std::min(size, keep + 1), *v);
    };
    // A browser sends a check box only when it is ticked, so a missing field means 0. The form
    // must therefore show each box the user has the right to change, or saving would switch that
    // setting off.
    auto flag = [&](const char* field, char& dest) { dest = f.Has(field) ? 1 : 0; };
    if (state_.fullRights) {
        text("Mailbox", r.Mailbox, sizeof r.Mailbox, 30);
        text("Domain", r.Domain, sizeof r.Domain, 45);
        // The address is derived and must be rebuilt after both of its parts are in place.
        Copy(r.Email, std::string(r.Mailbox) + "@" + r.Domain);
        flag("AllowPopAccess", r.AllowAccess);
        flag("AutoDecode", r.AutoDecode);
    }
    if (HasRight(QN_HB_EDIT_REAL_NAME)) text("FullName", r.FullName, sizeof r.FullName, 30);
    // An empty password field means "unchanged", not "no password".
    if (HasRight(QN_HB_EDIT_POP_PASSWORD) && !f.IsEmpty("Password")) {
        // Tested before the copy, because text() would cut the password silently and the user
        // could not log on with what was typed.
        if (IsPasswordTooLong(f.GetValue("Password"))) {
            state_.status = "Unable to save settings: " + PasswordTooLong();
            return false;
        }
        text("Password", r.Password, sizeof r.Password, 20);
    }
    // An unchanged directory skips the tests, so an account whose directory would be refused today
    // can still save its other settings.
    if (HasRight(QN_HB_EDIT_DIRECTORIES) && f.Has("MailDir") && f.GetValue("MailDir") != r.MailDir) {
        if (const std::string why = MailDirRefusal(f.GetValue("MailDir")); !why.empty()) {
            state_.status = "Unable to save settings: " + why;
            return false;
        }
        text("MailDir", r.MailDir, sizeof r.MailDir, 90);
    }
    if (HasRight(QN_HB_EDIT_ENCRYPT_MAIL)) flag("EncryptMail", r.EncryptMail);
    if (HasRight(QN_HB_EDIT_EVERYONE_LIST)) flag("HideFromEveryone", r.HideFromEveryone);
    if (HasRight(QN_HB_EDIT_INTRANET_ONLY)) flag("LocalOnly", r.LocalOnly);
    if (HasRight(QN_HB_EDIT_EMAIL_CHANGES)) flag("AllowChangeViaEmail", r.AllowChangeViaEmail);
    if (HasRight(QN_HB_EDIT_ROUNDFETCH)) flag("EnableRoundfetch", r.EnableRoundfetch);
    if (HasRight(QN_HB_EDIT_QUOTAS)) {
        flag("ApplyQuotas", r.ApplyQuotas);
        // Text that does not start with a number is stored as 0, which is what atoi returns.
        if (f.Has("MaxMessageCount")) r.MaxMessageCount = std::atoi(f.GetValue("MaxMessageCount").c_str());
        // The form uses a unit 1000 times that of the record: a posted "500" is stored as 500000.
        if (f.Has("MaxDiskSpace")) r.MaxDiskSpace = std::atoi(f.GetValue("MaxDiskSpace").c_str()) * 1000;
    }
    if (HasRight(QN_HB_EDIT_FORWARDING)) {
        flag("IsForwarding", r.IsForwarding);
        flag("KeepForwardedMail", r.KeepForwardedMail);
        text("FwdAddresses", r.ForwardAddress, sizeof r.ForwardAddress, 256);
    }
    if (HasRight(QN_HB_EDIT_ADV_FORWARDING)) {
        text("FwdHost", r.ForwardServer, sizeof r.ForwardServer, 64);
        text("FwdFrom", r.ForwardSendAs, sizeof r.ForwardSendAs, 128);
        text("FwdPort", r.ForwardPort, sizeof r.ForwardPort, 8);
    }
    return true;
}

// Where the account's mail would go by the account template.
std::string HelmsiteCgi::DefaultMailDir() const {
    // Works on a copy with the directory emptied, for the library to fill in. SaveRecord has
    // already taken over a new mailbox or domain by then, so the answer fits the new address.
    QN_UserRecord r = state_.record;
    r.MailDir[0] = '\0';
    Db().QN_FilterUserInfo(&r);
    return r.MailDir;
}

// Why dir may not become the record's mail directory; empty when it may.
std::string HelmsiteCgi::MailDirRefusal(const std::string& dir) const {
    if (!IsUnderMailRoot(state_.appDir, dir)) return "the mail directory must lie under " + MailRoot(state_.appDir);
    // Only an administrator places mail outside the account's own folder.
    const std::string own = DefaultMailDir();
    // The test for an empty own folder must come first: its key would be "/", and every directory
    // would pass as lying below it.
    if (!state_.administrator && (own.empty() || !DirKey(dir).starts_with(DirKey(own))))
        return "only an administrator may place the mail directory outside " + own;
    auto inUse = UserLibraryExtra<int (*)(const char*, int)>(state_.appDir, "QN_MailDirInUse");
    // If the library lacks this export the change is refused, since an overlap with another
    // account could not be noticed.
    if (!inUse) return "the mail directory cannot be checked";
    if (const int other = inUse(dir.c_str(), state_.index); other >= 0) {
        // The other account's address is shown to an administrator only.
        if (!state_.administrator) return "the mail directory belongs to another account";
        char email[QN_EMAIL_SIZE] = {};
        Db().QN_GetEmail(other, email);
        return "the mail directory overlaps that of " + std::string(email);
    }
    return {};
}

void HelmsiteCgi::SaveAutoResponder() {
    if (!HasRight(QN_HB_EDIT_AUTO_RESPONDER)) return;
    const std::string respFile = plat::ResolveNoCase(state_.appDir + "AutoResp.dat");
    const std::string email = state_.record.Email;
    const std::string current = plat::IniGetString(respFile, email, "MailBackFile", "", kAutoRespPathMax + 1);
    const std::string own = OwnResponseFile(state_.appDir, email);
    // The account's entry may name a file set up elsewhere. Only the file whose name is derived
    // from the address is written or removed here.
    const bool ownInUse = current.empty() || EqualsNoCase(current, own);
    // A blank text switches the responder off: the entry goes in either case, the file only if it
    // is the account's own.
    if (request_.Fields().IsBlank("AutoResponder")) {
        plat::IniWriteString(respFile, email, "MailbackFile", std::nullopt);
        if (ownInUse) std::filesystem::remove(own);
        return;
    }
    if (!ownInUse) return;   // another file is configured: left alone
    // A response would mail out whatever file it names: only the administrator names one.
    if (!state_.administrator && ReadsServerFile(request_.Fields().GetValue("AutoResponder"))) {
        state_.status = "Unable to save the auto-responder: " + std::string(kNamesServerFileRefusal) + "!";
        return;
    }
    // The file is written first and the entry only if that worked, so a failed write does not
    // leave a new entry pointing to a missing text. Mode 0600 lets just the file's owner read and
    // write it.
    if (!plat::AtomicReplace(own, request_.Fields().GetValue("AutoResponder"), true, 0600) ||
        !plat::IniWriteString(respFile, email, "MailBackFile", own))
        state_.status = "Unable to save the auto-responder!";
}

// Run lets only administrators get here. A GET has lost its Save field in CheckSession, so it just
// shows the form.
void HelmsiteCgi::NewUser() {
    const NameValueList& f = request_.Fields();
    if (!f.Has("Save")) return;
    QN_UserRecord r{};
    // The library's defaults go in first; the form then replaces only those for which something
    // was typed.
    Db().QN_InitUserInfo(&r);
    for (const char* field : {"Mailbox", "Domain", "Password", "FullName"}) {
        if (!IsRecordFieldText(f.GetValue(field))) {
            state_.status = std::string("Unable to create the account: ") + field +
                            " may not hold line breaks or control characters!";
            return;
        }
    }
    // Tested before Copy, which would shorten the password without a word.
    if (IsPasswordTooLong(f.GetValue("Password"))) {
        state_.status = "Unable to create the account: " + PasswordTooLong();
        return;
    }
    if (!f.IsEmpty("Mailbox")) Copy(r.Mailbox, f.GetValue("Mailbox"));
    if (!f.IsEmpty("Domain")) Copy(r.Domain, f.GetValue("Domain"));
    if (!f.IsEmpty("Password")) Copy(r.Password, f.GetValue("Password"));
    if (!f.IsEmpty("FullName")) Copy(r.FullName, f.GetValue("FullName"));
    Db().QN_FilterUserInfo(&r);
    if (const int err = Db().QN_AddUser(&r, 0); err != 0) {
        state_.status = std::string("Unable to create the account: ") + ErrorText(state_.appDir, err);
        return;   // the page shows the form again
    }
    // The record is read back under the address the library gave it, as this method does not set
    // r.Email itself.
    state_.index = Db().QN_GetByEmail(r.Email);
    Db().QN_GetUserInfo(state_.index, &state_.record);
    state_.fullRights = state_.editingOther = true;
    // The page shown next is the edit form of the new account. Its POST is a request of its own
    // and finds the account through this entry in the session.
    sessions_->SetEditUser(state_.session->id, state_.record.Email);
    state_.view = "EditUser";
}

void HelmsiteCgi::UserList() {
    for (const auto& [name, value] : request_.Fields().Entries()) {
        if (StartsWithNoCase(name, "Edit:")) {
            const std::string email = name.substr(5);
            const int idx = Db().QN_GetByEmail(email.c_str());
            if (idx < 0) {
                state_.status = "Error finding requested user!";
                return;
            }
            state_.index = idx;
            Db().QN_GetUserInfo(idx, &state_.record);
            // Remembered in the session, so that the save from the edit page goes to this account.
            sessions_->SetEditUser(state_.session->id, state_.record.Email);
            state_.fullRights = state_.editingOther = true;
            state_.view = "EditUser";
            return;
        }
        if (StartsWithNoCase(name, "Delete:")) {
            const std::string email = name.substr(7);
            const int idx = Db().QN_GetByEmail(email.c_str());
            int flags = QN_DEL_ALL;
            if (idx >= 0) {
                char dir[QN_MAILDIR_SIZE] = {};
                Db().QN_GetMailDir(idx, dir);
                // Mail is removed only where the server keeps mail.
                if (!IsUnderMailRoot(state_.appDir, dir)) flags &= ~QN_DEL_MAIL_DIR;
            }
            // An unknown address gives the error text without calling QN_DeleteUser.
            state_.status = idx >= 0 && Db().QN_DeleteUser(email.c_str(), flags) ? "User Deleted!"
                                                                                  : "Error deleting requested user!";
            return;
        }
    }
}

bool HelmsiteCgi::TwStatus() {
    // appDir ends in '/', so the first parent_path drops just the slash and the second one the
    // folder: "/srv/mail/app/" becomes "/srv/mail/app", then "/srv/mail/".
    const std::string root = std::filesystem::path(state_.appDir).parent_path().parent_path().string() + "/";
    if (!LoadTidewellLibrary(plat::ResolveNoCase(root + "TWStandard/" + std::string(kWebMailLibraryFile)), false)) {
        Fixed("<HTML><BODY>Error loading Tidewell.dll!</BODY></HTML>\n");
        return false;
    }
    WebMail().TW_GetStatus(&state_.twStatus);
    // The count from the first call sizes the buffer for the second; with none there is nothing to
    // fetch.
    if (state_.twStatus.Sessions > 0) {
        state_.twSessions.resize(static_cast<std::size_t>(state_.twStatus.Sessions));
        WebMail().TW_GetSessionStatus(state_.twSessions.data(), state_.twStatus.Sessions);
    }
    // Comes after the list was fetched, so the page shows the sessions as they were before the
    // kills.
    for (const auto& [name, value] : request_.Fields().Entries()) {
        if (!StartsWithNoCase(name, "Kill:")) continue;
        std::string id = name.substr(5);
        WebMail().TW_KillSession(id.data());
    }
    return true;
}

void HelmsiteCgi::Render() {
    if (touch_ && state_.session) sessions_->Touch(state_.session->id, now_);
    // Must precede Head, since a new token queues a cookie.
    if (!state_.session && EqualsNoCase(state_.view, "Logon")) PrepareLogonToken();
    Head();
    HelmsiteRenderer renderer(out_, state_);
    renderer.SetTemplateDir(templateDir_);
    renderer.RenderView(state_.view);
}

void HelmsiteCgi::Run() {
    if (!Prepare() || !CheckSession()) return;
    // A copy, because the handlers change state_.view to choose the page, while the choice of
    // handler must follow the view that was asked for.
    const std::string view = state_.view;
    const bool open = EqualsNoCase(view, "Logon") || EqualsNoCase(view, "Logout") || EqualsNoCase(view, "EditUser");
    // Every view other than these three needs an administrator. One without a handler below is
    // included and goes straight to Render.
    if (state_.session && !open && !state_.administrator) {
        Fixed(kAccessDenied);
        return;
    }
    if (EqualsNoCase(view, "Logon")) {
        Logon();
    } else if (EqualsNoCase(view, "Logout")) {
        Logout();
    } else if (EqualsNoCase(view, "EditUser")) {
        EditUser();
    } else if (EqualsNoCase(view, "NewUser")) {
        NewUser();
    } else if (EqualsNoCase(view, "UserList")) {
        UserList();
    } else if (EqualsNoCase(view, "TWStatus")) {
        // False means a fixed page has been written, so Render must not run.
        if (!TwStatus()) return;
    } else if (EqualsNoCase(view, "FileList")) {
        state_.fileList.Rewind();
        if (!state_.fileList.IsOpen()) {
            state_.status = "Error Loading FileList.dat!";
            touch_ = false;
        }
    }
    Render();
}

}  // namespace

// Returns 1 whatever the outcome, as errors are told in the page itself. The program's own folder,
// taken from programPath, is where its INI file, file list and session stores are looked for.
int HelmsiteCgiMain(std::istream& in, std::ostream& out, const std::string& programPath, std::time_t now) {
    std::string dir = std::filesystem::path(programPath).parent_path().string();
    if (dir.empty() || dir.back() != '/') dir += '/';
    HelmsiteCgi cgi(in, out, dir, now);
    cgi.Run();
    out.flush();
    return 1;
}

}  // namespace qn::admin
