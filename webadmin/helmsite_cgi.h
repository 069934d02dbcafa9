// Owns the web configuration program (Helmsite CGI): one run per request,
// run by the Helmsite web server. Users log on with their account's address
// and password and edit what their web access rights allow; administrators
// also list, create, edit and delete accounts, watch the web mail server's
// sessions and edit the configuration files of "FileList.dat". Between
// requests only files hold state: the sessions ("Sessions.ini"), the
// accounts (through the user database library) and the edited files. The
// session id travels only in an HttpOnly, SameSite=Strict cookie, never in a
// link, a page or a log. Every change needs a POST carrying the session's
// form token, and the logon form carries a token of its own cookie; a GET
// changes nothing. Wrong logons are slowed per client address. Every value
// written into a page is HTML-escaped unless it is markup the program made
// itself.
#pragma once

#include <ctime>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/userdb_api.h"
#include "webadmin/cgi_request.h"
#include "webadmin/file_list.h"
#include "webadmin/sessions.h"

namespace qn::admin {

inline constexpr std::string_view kHelmsiteIni = "Helmsite.ini";
inline constexpr std::string_view kTemplatesFolder = "Templates/";
inline constexpr std::string_view kAdminProgramUrl = "/CGIAdmin.cgi";
inline constexpr std::string_view kSystemMailbox = "Quillon";
constexpr std::size_t kUserListPage = 100;
constexpr std::size_t kLogonUserMax = 76;
constexpr std::size_t kLogonDomainMax = 44;
inline constexpr std::string_view kSessionCookie = "HelmsiteSession";
inline constexpr std::string_view kLogonCookie = "HelmsiteLogon";

// One web mail session as the web mail library reports it (224 bytes).
struct TidewellSessionRecord {
    char id[8];
    std::uint32_t address;    // network byte order
    std::int32_t lastAccess;  // seconds since 1970
    char user[144];
    char email[64];
};
static_assert(sizeof(TidewellSessionRecord) == kTidewellSessionRecordSize);

// What a request's work prepares for its page.
struct PageState {
    explicit PageState(CgiRequest& r) : request(r) {}
    CgiRequest& request;
    std::string programDir;   // ends with '/'
    std::string appDir;       // ends with '/'
    std::string scriptName;
    std::optional<Session> session;
    std::string logonToken;   // the logon form's token (no session yet)
    std::string view;
    QN_UserRecord record{};
    int index = -1;
    bool fullRights = false;    // an administrator edits another account (or just logged on)
    bool editingOther = false;
    bool administrator = false; // the session's own account
    std::string status;
    FileList fileList;
    TidewellStatus twStatus{};
    std::vector<TidewellSessionRecord> twSessions;
};

// Runs one request: reads the request from in and the environment, writes
// the whole answer (header lines, blank line, page) to out. programPath is
// the program's own path (its folder holds Helmsite.ini, the sessions, the
// file list and the templates). Always answers 1.
int HelmsiteCgiMain(std::istream& in, std::ostream& out, const std::string& programPath, std::time_t now);

}  // namespace qn::admin
