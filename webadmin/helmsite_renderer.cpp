/*
 * Turns the names in a page template into text, taken from the PageState and the user library. The
 * template engine calls OnVariable, OnForEach and OnIf; OnVariable settles the names that work on
 * every view and hands the rest to ViewVariable, which goes by the current view. OnForEach makes
 * one item current and renders the inner template, whose names come back through the same calls.
 * Some values are left behind by an earlier step of the same page, so their place in the template
 * matters: the user list sets the fields of its page links, and saving a file sets the status.
 */
#include "webadmin/helmsite_renderer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "foundation/helpers.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "webadmin/file_editing.h"
#include "webadmin/helmsite_cgi.h"
#include "webadmin/server_notice.h"

namespace qn::admin {
namespace {

// Ties a condition name of the templates to one bit of the account's HelmsiteBits, for the search
// in OnIf.
struct RightBit {
    const char* name;
    std::uint32_t bit;
};
constexpr RightBit kRights[] = {
    {"EditRealName", QN_HB_EDIT_REAL_NAME},       {"EditPopPassword", QN_HB_EDIT_POP_PASSWORD},
    {"EditDirectories", QN_HB_EDIT_DIRECTORIES},  {"EditForwarding", QN_HB_EDIT_FORWARDING},
    {"EditAdvForwarding", QN_HB_EDIT_ADV_FORWARDING}, {"EditEncryptMail", QN_HB_EDIT_ENCRYPT_MAIL},
    {"EditEveryoneList", QN_HB_EDIT_EVERYONE_LIST}, {"EditIntranetOnly", QN_HB_EDIT_INTRANET_ONLY},
    {"EditQuotas", QN_HB_EDIT_QUOTAS},            {"EditRoundfetch", QN_HB_EDIT_ROUNDFETCH},
    {"EditAutoResponder", QN_HB_EDIT_AUTO_RESPONDER}, {"EditEmailChanges", QN_HB_EDIT_EMAIL_CHANGES},
};

// Names that stand for a link to a view. OnVariable tries them before the view's own variables, so
// a view variable with one of these names would never be reached.
constexpr const char* kViewLinks[] = {"FrameSet", "Menu",    "Main",    "TWStatus", "UserList",
                                      "FileList", "EditUser", "EditFile", "NewUser", "Logout"};

// Serves TellServer as its lookup. Without the user library the answer is an empty path, which
// SemaphoreFor matches with no file.
std::string LibraryDataFile(int type) {
    char path[QN_DBPATH_SIZE] = {};
    if (!IsUserLibraryLoaded()) return {};
    UserDb().QN_GetDBPath(path, type);
    return path;
}

// Local time first, then the date, in the form of the current locale: the C locale gives 14:05:09
// 03/07/24.
std::string LocalTimeText(std::time_t when) {
    std::tm t{};
    localtime_r(&when, &t);
    char buf[64];
    std::strftime(buf, sizeof buf, "%X %x", &t);
    return buf;
}

// Finds the reply in two steps: the account's section in AutoResp.dat names a text file, and that
// file is then read. Without an entry the text is empty, and a file that cannot be read counts as
// empty.
std::string AutoResponderText(const PageState& s) {
    const std::string respFile = plat::ResolveNoCase(s.appDir + "AutoResp.dat");
    const std::string file = plat::IniGetString(respFile, s.record.Email, "MailBackFile", "", 260);
    if (file.empty()) return {};
    const std::string text = plat::ReadFile(file).value_or("");
    std::string out;
    for (std::string_view line : SplitLines(text)) out.append(line).append("\r\n");
    return out;
}

}  // namespace

void HelmsiteRenderer::Text(std::string_view text) { out_ << Html(text); }

// Links never carry the session id: the cookie names the session.
std::string HelmsiteRenderer::ViewLink(std::string_view view) const {
    // Returned unescaped, so that callers can append parameters and escape the whole link once.
    return s_.scriptName + "?View=" + std::string(view);
}

void HelmsiteRenderer::OnVariable(std::string_view name) {
    const QN_UserRecord& r = s_.record;
    if (EqualsNoCase(name, "StatusMesg")) {
        Text(s_.status);
        // Cleared once printed, so a second StatusMesg stays empty unless a later step sets a new
        // status.
        s_.status.clear();
    } else if (EqualsNoCase(name, "Session")) {
        // Kept for older templates; the id stays in its HttpOnly cookie.
    } else if (EqualsNoCase(name, "Token")) {
        Text(s_.session ? s_.session->token : s_.logonToken);
    } else if (EqualsNoCase(name, "PasswordMax")) {
        out_ << QN_PLAIN_PASSWORD_MAX;
    } else if (EqualsNoCase(name, "URL")) {
        Text(ViewLink(s_.view));
    } else if (EqualsNoCase(name, "Logon")) {
        Text(s_.scriptName);
    } else if (EqualsNoCase(name, "Config")) {
        if (r.HelmsiteBits & QN_HB_IS_ADMINISTRATOR)
            Text(kAdminProgramUrl);
    } else if (EqualsNoCase(name, "Mailbox")) {
        Text(r.Mailbox);
    } else if (EqualsNoCase(name, "Domain")) {
        Text(r.Domain);
    } else if (EqualsNoCase(name, "EMail")) {
        Text(r.Email);
    } else if (EqualsNoCase(name, "FullName")) {
        Text(r.FullName);
    } else {
        for (const char* v : kViewLinks) {
            if (EqualsNoCase(name, v)) {
                Text(ViewLink(name));
                return;
            }
        }
        // The answer is not used: a name the view does not know prints nothing.
        ViewVariable(name);
    }
}

// The variables of the current view; false when name is none of them.
bool HelmsiteRenderer::ViewVariable(std::string_view name) {
    const QN_UserRecord& r = s_.record;
    const UserDbApi& db = UserDb();
    const std::string& view = s_.view;
    // When another account is edited, the bits in the record are that account's rights and not the
    // editor's, so they do not decide.
    const bool editRights = s_.editingOther || (r.HelmsiteBits & QN_HB_EDIT_POP_PASSWORD);
    if (EqualsNoCase(view, "UserList")) {
        if (EqualsNoCase(name, "MsgCount")) {
            // A negative index means that no account is current; the library is not asked then and
            // the page shows 0.
            out_ << (s_.index >= 0 ? db.QN_GetFileCount(s_.index) : 0);
        } else if (EqualsNoCase(name, "DirSize")) {
            out_ << (s_.index >= 0 ? db.QN_GetDirSize(s_.index) / 1024 : 0);
        } else if (EqualsNoCase(name, "LastPop")) {
            // The file name is appended directly, so MailDir must end with its separator.
            std::string last = plat::IniGetString(plat::ResolveNoCase(std::string(r.MailDir) + "HiWater.mrk"),
                                                  "LastAccess", "Date", "[Unknown]", 64);
            std::erase(last, '(');
            std::erase(last, ')');
            Text(last);
        } else if (EqualsNoCase(name, "PrevNextLinks")) {
            out_ << "<CENTER>";
            // The User list in OnForEach sets PrevNum and NextNum, so these links belong after
            // that list in the template.
            if (s_.request.Fields().Has("PrevNum"))
                out_ << "<A HREF=\"" << Html(ViewLink("UserList") + "&Num=" + s_.request.Fields().GetValue("PrevNum"))
                     << "\">[Prev Page]</A>";
            out_ << "&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;";
            if (s_.request.Fields().Has("NextNum"))
                out_ << "<A HREF=\"" << Html(ViewLink("UserList") + "&Num=" + s_.request.Fields().GetValue("NextNum"))
                     << "\">[Next Page]</A>";
            out_ << "</CENTER>";
        } else {
            return false;
        }
        return true;
    }
    if (EqualsNoCase(view, "TWStatus")) {
        const TidewellStatus& t = s_.twStatus;
        const struct { const char* n; std::int32_t v; } counters[] = {
            {"Sessions", t.Sessions},         {"MaxSessions", t.MaxSessions}, {"PopSessions", t.PopSessions},
            {"PopErrors", t.PopErrors},       {"SMTPSessions", t.SMTPSessions}, {"SMTPErrors", t.SMTPErrors},
            {"TWErrors", t.TWErrors},
        };
        for (const auto& c : counters) {
            if (EqualsNoCase(name, c.n)) {
                out_ << c.v;
                return true;
            }
        }
        // Null outside the Session list, where the names of a session then count as unknown.
        const auto* session = static_cast<const TidewellSessionRecord*>(twSession_);
        if (EqualsNoCase(name, "StartTime")) {
            Text(t.StartTime < 1 ? std::string("Tidewell isn't running!") : LocalTimeText(t.StartTime));
        } else if (session && EqualsNoCase(name, "ID")) {
            // These texts are fixed arrays that may be full without a closing zero byte, as with
            // an id of 8 characters; strnlen stops at the array's end.
            Text(std::string(session->id, strnlen(session->id, sizeof session->id)));
        } else if (session && EqualsNoCase(name, "User")) {
            Text(std::string(session->user, strnlen(session->user, sizeof session->user)));
        } else if (session && EqualsNoCase(name, "LastAccessTime")) {
            Text(LocalTimeText(session->lastAccess));
        } else if (session && EqualsNoCase(name, "LastAccessIP")) {
            // The address is in network order: its first byte in memory is the first part.
            const auto* b = reinterpret_cast<const unsigned char*>(&session->address);
            Text(std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
                 std::to_string(b[3]));
        } else {
            return false;
        }
        return true;
    }
    if (EqualsNoCase(view, "EditUser")) {
        struct Flag { const char* n; char v; } flags[] = {
            {"AutoDecode", r.AutoDecode},         {"IsForwarding", r.IsForwarding},
            {"AllowPopAccess", r.AllowAccess},    {"AllowChangeViaEmail", r.AllowChangeViaEmail},
            {"KeepForwardedMail", r.KeepForwardedMail}, {"HideFromEveryone", r.HideFromEveryone},
            {"EncryptMail", r.EncryptMail},       {"ApplyQuotas", r.ApplyQuotas},
            {"EnableRoundfetch", r.EnableRoundfetch}, {"LocalOnly", r.LocalOnly},
        };
        // A cleared flag prints nothing but still answers true, because the name is known.
        for (const Flag& f : flags) {
            if (EqualsNoCase(name, f.n)) {
                if (f.v) out_ << " CHECKED";
                return true;
            }
        }
        if (EqualsNoCase(name, "MailDir")) {
            if (s_.editingOther || (r.HelmsiteBits & QN_HB_EDIT_DIRECTORIES)) Text(r.MailDir);
        } else if (EqualsNoCase(name, "PasswordType")) {
            if (editRights) out_ << (db.QN_IsDynamicPassword(&r) ? "TEXT" : "PASSWORD");
        } else if (EqualsNoCase(name, "Password")) {
            // Only the marker of a system logon; a stored password never leaves.
            if (editRights && db.QN_IsDynamicPassword(&r)) Text(r.Password);
        } else if (EqualsNoCase(name, "MaxMessageCount")) {
            out_ << r.MaxMessageCount;
        } else if (EqualsNoCase(name, "MaxDiskSpace")) {
            // Shown in units of 1000, so 5000000 appears as 5000; DirSize on the user list divides
            // by 1024.
            out_ << r.MaxDiskSpace / 1000;
        } else if (EqualsNoCase(name, "FwdAddresses")) {
            Text(r.ForwardAddress);
        } else if (EqualsNoCase(name, "FwdHost")) {
            Text(r.ForwardServer);
        } else if (EqualsNoCase(name, "FwdFrom")) {
            Text(r.ForwardSendAs);
        } else if (EqualsNoCase(name, "FwdPort")) {
            Text(r.ForwardPort);
        } else if (EqualsNoCase(name, "AutoResponder")) {
            Text(AutoResponderText(s_));
        } else {
            return false;
        }
        return true;
    }
    if (EqualsNoCase(view, "FileList")) {
        if (EqualsNoCase(name, "Program") && program_) {
            Text(program_->name);
        } else if (EqualsNoCase(name, "ProgramDesc") && program_) {
            Text(program_->description);
        } else if (EqualsNoCase(name, "FileName") && file_) {
            const std::size_t slash = file_->path.rfind('/');
            if (slash != std::string::npos) Text(file_->path.substr(slash + 1));
        } else if (EqualsNoCase(name, "FileDesc") && file_) {
            Text(file_->description);
        } else if (EqualsNoCase(name, "FileURL") && file_) {
            // The path is URL-encoded first, so that a character such as & stays inside the File
            // parameter; Text then escapes the whole link for HTML.
            Text(s_.scriptName + "?View=EditFile&File=" + UrlEncode(file_->path));
        } else {
            return false;
        }
        return true;
    }
    if (EqualsNoCase(view, "EditFile")) {
        if (EqualsNoCase(name, "File")) {
            Text(s_.request.Fields().GetValue("File"));
        } else if (EqualsNoCase(name, "Body")) {
            // The editor writes directly to the page. Its callback replaces the status with
            // TellServer's answer, which only a StatusMesg after Body can still show.
            RenderEditFile(s_.request.Fields(), s_.request.IsPost(), s_.fileList, out_, s_.status,
                           [this](const std::string& path) { s_.status = TellServer(path, s_.appDir, LibraryDataFile); });
        } else {
            return false;
        }
        return true;
    }
    if (EqualsNoCase(view, "NewUser") && EqualsNoCase(name, "QNDomain")) {
        Text(domain_);
        return true;
    }
    return false;
}

void HelmsiteRenderer::OnForEach(std::string_view name, std::string_view inner) {
    const UserDbApi& db = UserDb();
    if (EqualsNoCase(name, "Domain")) {
        const int count = db.QN_GetDomainCount();
        // Room for each name at full size and one byte more. The buffer starts zeroed, so with no
        // domains the walk below ends at once.
        std::string buf(static_cast<std::size_t>(count) * QN_DOMAIN_SIZE + 1, '\0');
        db.QN_GetDomainNames(buf.data(), static_cast<int>(buf.size()));
        // The names lie one after another, each closed by a zero byte, and an empty name ends the
        // list. For "one" and "two" the pointer moves 4 bytes twice and then meets the final zero.
        for (const char* p = buf.data(); *p; p += std::strlen(p) + 1) {
            domain_ = p;
            Render(inner);
        }
        domain_.clear();
    } else if (EqualsNoCase(name, "User")) {
        NameValueList& fields = s_.request.Fields();
        // Num comes from the request: text that is no number gives 0, and a negative number is
        // raised to 0.
        const long start = std::max(0L, std::atol(fields.GetValue("Num").c_str()));
        long idx = start;
        std::size_t shown = 0;
        for (;; ++idx) {
            if (shown == kUserListPage) break;
            // Reads into the state's own record, because the variables and conditions look there.
            // The record the page began with is lost once the list has run.
            db.QN_GetUserInfo(static_cast<int>(idx), &s_.record);
            if (s_.record.Email[0] == '\0') break;
            // Skipped without being counted in shown, so a page can span more than kUserListPage
            // indexes.
            if (EqualsNoCase(s_.record.Mailbox, kSystemMailbox)) continue;
            s_.index = static_cast<int>(idx);
            Render(inner);
            ++shown;
        }
        if (start > 0) fields.Set("PrevNum", std::to_string(std::max(0L, start - static_cast<long>(kUserListPage))));
        // idx is the first index not yet read. With Num 0 and the system mailbox at index 5,
        // indexes 0 to 100 fill the 100 rows and NextNum becomes 101.
        if (shown == kUserListPage) fields.Set("NextNum", std::to_string(idx));
    } else if (EqualsNoCase(name, "Session")) {
        for (const TidewellSessionRecord& t : s_.twSessions) {
            twSession_ = &t;
            Render(inner);
        }
        // Ends the current item, so that session names after the list do not repeat the last row.
        twSession_ = nullptr;
    } else if (EqualsNoCase(name, "Program")) {
        while ((program_ = s_.fileList.NextProgram())) Render(inner);
    } else if (EqualsNoCase(name, "File")) {
        // Within a Program item only the files of that program's dir are asked for; outside one
        // the dir is empty.
        const std::string dir = program_ ? program_->dir : std::string();
        while ((file_ = s_.fileList.NextFile(dir))) {
            // Entries whose file does not exist are left out of the page.
            if (plat::FileExistsAt(plat::ResolveNoCase(file_->path))) Render(inner);
        }
    }
}

bool HelmsiteRenderer::OnIf(std::string_view condition) {
    // Asked first because it concerns the session's own account. Below it, editing another account
    // makes each condition true, even an unknown name; otherwise the record's bit decides and an
    // unknown name is false.
    if (EqualsNoCase(condition, "Administrator")) return s_.administrator;
    if (s_.editingOther) return true;
    for (const RightBit& r : kRights)
        if (EqualsNoCase(condition, r.name)) return (s_.record.HelmsiteBits & r.bit) != 0;
    return false;
}

}  // namespace qn::admin
