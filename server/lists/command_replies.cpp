// The answers to the commands mailed to the system account.
#include <fstream>

#include "foundation/dates.h"
#include "foundation/queue_names.h"
#include "foundation/route_file.h"
#include "foundation/userdb_api.h"
#include "platform/files.h"
#include "platform/sysinfo.h"
#include "server/lists/catalogs.h"
#include "server/lists/group_list.h"
#include "server/lists/list_file.h"
#include "server/lists/notice_text.h"

namespace qn {

namespace {

using namespace notice_detail;

constexpr int kMsgStatusReport = 10142;
constexpr int kMsgIpAddress = 10143;

// A template of the application directory named by a [Files] key; "" when missing.
std::string TemplatePath(const NoticeServices& s, const std::string& name) {
    // The name is resolved without regard to case, then tested for existence, so callers need only
    // check for an empty string.
    if (!s.setup || name.empty()) return {};
    const std::string path = plat::ResolveNoCase(s.setup->AppDir() + name);
    return plat::FileExistsAt(path) ? path : std::string();
}

// The template expanded for an account (-1: none) into a work file beside it.
std::string Expanded(const NoticeServices& s, const std::string& templ, int account) {
    if (!s.expandAccountTemplate) return {};
    const std::string work = ReplaceExtension(templ, ".WRK");
    // Clears a work file left from an earlier run, so that old text cannot be taken for the new
    // expansion. The work name is the template name with its extension replaced, as "help.txt"
    // gives "help.WRK".
    std::remove(work.c_str());
    return s.expandAccountTemplate(templ, work, account);
}

// Gives the full name of the local account behind an address. An empty string covers both an
// unloaded user library and an address that is no account; ListMembersText then leaves the name
// out.
std::string AccountName(const std::string& address) {
    if (!IsUserLibraryLoaded()) return {};
    const UserDbApi& db = UserDb();
    const int idx = db.QN_GetByEmail(address.c_str());
    if (idx < 0) return {};
    char name[QN_FULLNAME_SIZE] = {};
    db.QN_GetFullName(idx, name);
    return name;
}

// The answer is text in either case, so a drive that cannot be queried shows "N/A" in the status
// report and does not stop it.
std::string FreeSpace(const std::string& dir) {
    auto space = plat::GetDiskSpace(dir);
    return space ? Number(static_cast<double>(space->availableBytes)) + " bytes" : std::string("N/A");
}

// The member lines of a list file (after the header), without their mode character.
bool ListMembersText(const NoticeServices& s, const std::string& list, std::string& body) {
    // A missing file service is handled like an unreadable list. The note goes into the body
    // itself, which lets SendListListing ignore the result and go on with the next list.
    auto lines = s.files ? s.files->ReadLines(list) : std::nullopt;
    if (!lines) {
        body += "  Group information file not available.\r\n";
        return false;
    }
    bool members = false;
    for (const auto& line : *lines) {
        // Lines count as header until the first empty one, which is itself dropped. A file without
        // an empty line therefore yields no members.
        if (!members) {
            members = line.empty();
            continue;
        }
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        std::string text = line;
        // The mode character is removed from the displayed text only; ParseMemberLine still gets
        // the full line, since it parses the file's own format. A line "^bob" is shown as "  bob",
        // followed by ", " and the full name when an account is found.
        if (text[0] == '!' || text[0] == '^' || text[0] == '$') text.erase(0, 1);
        std::string address = ParseMemberLine(line).address;
        std::string name = AccountName(address);
        body += "  " + text + (name.empty() ? std::string() : ", " + name) + "\r\n";
    }
    return true;
}

// Common start of the digest and no-mail answers. The mail goes to the member whose mode changed,
// with a copy to the requester when that is somebody else. The body opens with the list name and
// callers must append to it, not assign.
RawSpec ModeReply(const NoticeServices& s, const std::string& member, const std::string& requester,
                  const std::string& list, const std::string& subject) {
    RawSpec spec = Notice(s, member, subject);
    spec.replyTo.clear();
    if (!EqualsNoCase(member, requester)) spec.cc = requester;
    spec.body = list + "\r\n\r\n";
    return spec;
}

// An answer made of a head line and an application-directory template
// expanded for the account (-1: none); nothing without the template.
bool TemplateReply(const NoticeServices& s, const std::string& templateName, int account, const std::string& to,
                   const std::string& subject, const std::string& command) {
    // The template and the recipient are checked before the expansion, so a reply that will not be
    // sent leaves no work file behind.
    const std::string templ = TemplatePath(s, templateName);
    if (templ.empty() || !MayNotify(s, to, false)) return false;
    const std::string work = Expanded(s, templ, account);
    if (work.empty()) return false;
    RawSpec spec = Notice(s, to, subject);
    spec.body = command + " command recognized\r\n\r\n\r\n";
    spec.bodyFile = work;
    // The work file passes to the written message, which deletes it after use. When Write fails
    // nobody else will, so it is removed below.
    spec.deleteBodyFile = true;
    const bool ok = Write(s, spec);
    if (!ok) std::remove(work.c_str());
    return ok;
}

}  // namespace

// Help text is the same for everybody, hence account -1.
bool SendHelpReply(const NoticeServices& s, const std::string& to) {
    if (!s.setup) return false;
    return TemplateReply(s, s.setup->GetFilesHelpFile(), -1, to, "Requested help information", "HELP");
}

// Answers a message that held no usable command. Unlike TemplateReply, the text is expanded from
// the received message and not from an account, and a copy of that message is attached.
bool SendNoCommandReply(const NoticeServices& s, const std::string& message, const std::string& to) {
    const std::string templ = s.setup ? TemplatePath(s, s.setup->GetFilesNoCommand()) : std::string();
    if (templ.empty() || !MayNotify(s, to, false) || !s.applyMessageTemplate) return false;
    const std::string work = s.applyMessageTemplate(message, templ, "", false);
    if (work.empty()) return false;
    RawSpec spec = Notice(s, to, "No valid command found");
    spec.bodyFile = work;
    spec.deleteBodyFile = true;
    // The attachment is marked for deletion, so it has to be a copy; attaching the received
    // message directly would lose it. If no copy can be made, the answer still goes out without an
    // attachment.
    const std::string copy = CopyForAttachment(s.setup->GetSmtpInbound(), message, ".MSG");
    if (!copy.empty()) {
        spec.attachment = copy;
        spec.deleteAttachment = true;
    }
    const bool ok = Write(s, spec);
    // On failure both temporary files are still owned here and are removed; on success their
    // delete flags take care of them.
    if (!ok) {
        std::remove(work.c_str());
        if (!copy.empty()) std::remove(copy.c_str());
    }
    return ok;
}

// A negative account is refused at the start, because further down -1 means "expand for no
// account" and would produce a reply about nobody.
bool SendAccountInfoReply(const NoticeServices& s, int account, const std::string& to) {
    if (!s.setup || account < 0) return false;
    return TemplateReply(s, s.setup->GetFilesAccountInfoFile(), account, to, "Requested account information",
                         "ACCOUNT INFO");
}

// Mails one catalog file as an attachment. The path is used as given, so callers pass one that
// FindCatalogFile returned. The attachment is the catalog's own file, so no delete flag is set.
bool SendCatalogFile(const NoticeServices& s, const std::string& to, const std::string& path) {
    if (!MayNotify(s, to, false)) return false;
    // Without a '/' rfind gives npos, and npos + 1 wraps to 0, so the whole path serves as the
    // name.
    const std::string name = path.substr(path.rfind('/') + 1);
    RawSpec spec = Notice(s, to, "Requested file: " + name);
    spec.attachmentKeyword = "X-Flag=ATTACH";
    spec.attachment = path;   // kept: no "-x"
    spec.body = "GET <" + name + "> command recognized\r\n";
    return Write(s, spec);
}

// Answers with a listing or with the reason why there is none. An unknown catalog or a wrong
// password still produces a mail, so true means that an answer was written, not that the catalog
// was listed.
bool SendCatalogIndex(const NoticeServices& s, const std::string& catalog, const std::string& to,
                      const std::string& fileName, const std::string& password) {
    if (!s.setup || !MayNotify(s, to, false)) return false;
    RawSpec spec = Notice(s, to, "Catalog listing");
    const CatalogPacket c = LoadCatalog(s.setup->AppDir(), catalog);
    if (!c.exists) {
        spec.body = "Catalog " + Upper(catalog) + " does not exist.\r\n";
    } else if (!password.empty() && !EqualsNoCase(password, c.password)) {
        spec.body = "You do not have access to the " + Upper(catalog) + " catalog.\r\n";
    } else {
        // A fileName is given when a requested magic name was not found; the note about it then
        // precedes the listing.
        if (!fileName.empty()) spec.body = "The " + Upper(fileName) + " magic name isn't part of this catalog.\r\n\r\n";
        spec.body += "The " + Upper(catalog) + " catalog contains the following files: \r\n\r\n";
        for (const auto& line : c.entries) {
            const CatalogEntry e = SplitCatalogEntry(line);
            auto path = CatalogFilePath(s.setup->AppDir(), e.path);
            // Entries go through the same path check as a file request, so one whose file could
            // not be sent is left out of the listing.
            if (!path) continue;
            // The path is the resolved one: for a link inside the tree, the name and size shown
            // are those of its target.
            const std::string file = path->substr(path->rfind('/') + 1);
            spec.body += e.magicName + ", " + file + "  " +
                          std::to_string(GetFileSizeByName(*path, false, false)) + " bytes\r\n";
        }
    }
    return Write(s, spec);
}

// Lists the accounts only when the setting allows it. A disabled setting or an unloaded user
// library gives false and no mail.
bool SendUserListReply(const NoticeServices& s, const std::string& to) {
    if (!s.setup || !s.setup->GetYesNo(setting::kSpecialSendUserList) || !MayNotify(s, to, false)) return false;
    if (!IsUserLibraryLoaded()) return false;
    RawSpec spec = Notice(s, to, "User listing");
    spec.body = "USERS command recognized\r\n\r\n\r\n";
    const UserDbApi& db = UserDb();
    db.QN_UserCount();
    // The library hands out indexes one after another and a negative one ends the walk, so an
    // empty user base gives just the head line.
    for (int i = db.QN_GetFirstUser(); i >= 0; i = db.QN_GetNextUser(i)) {
        if (db.QN_GetHideFromEveryone(i)) continue;
        // The buffers are declared inside the loop and zeroed for each account, so text of the
        // previous one cannot carry over.
        char name[QN_FULLNAME_SIZE] = {}, email[QN_EMAIL_SIZE] = {};
        db.QN_GetFullName(i, name);
        db.QN_GetEmail(i, email);
        spec.body += std::string(name) + ", <" + email + ">\r\n";
    }
    return Write(s, spec);
}

// Sends the members of one list, or of all lists when list is empty. Lists that are not open to
// the requester are skipped without a word about them; the fixed opening text explains a blank
// remainder.
bool SendListListing(const NoticeServices& s, const std::string& to, const std::string& list,
                     const std::string& password) {
    if (!s.files || !s.lists || !MayNotify(s, to, false)) return false;
    RawSpec spec = Notice(s, to, "Mailing list listing");
    spec.body = Lines({"LIST command recognized", "",
                       "If the remainder of this message is blank then all the lists hosted by",
                       "this server are set to hide userlist information.", ""});
    for (const auto& name : s.lists->Names()) {
        if (!list.empty() && !EqualsNoCase(name, list)) continue;
        std::string listPassword;
        // A list is open when its own settings allow expansion or when the password fits that
        // list. The comparison is made per list, so with an empty list name one password opens
        // just the lists that share it. An empty password opens none.
        const bool open = s.files->GetListAllowExpn(name) ||
                          (!password.empty() && s.files->GetListPassword(name, listPassword) &&
                           EqualsNoCase(password, listPassword));
        if (!open) continue;
        spec.body += name + "\r\n\r\n";
        ListMembersText(s, name, spec.body);
        spec.body += "\r\n";
    }
    return Write(s, spec);
}

// The supported formats are the "*.mbf" files present in the application directory, read anew for
// each request: "sample.mbf" is reported as "SAMPLE".
bool SendMailFormatsReply(const NoticeServices& s, const std::string& to) {
    if (!s.setup || !MayNotify(s, to, false)) return false;
    RawSpec spec = Notice(s, to, "Mail formats supported");
    spec.body = "MAIL FORMATS command recognized\r\n\r\n";
    // Taken by value because the extension is cut off in place.
    for (std::string name : plat::ListNoCase(s.setup->AppDir(), "*.mbf")) {
        CutAtLastChar(name, '.');
        spec.body += Upper(name) + "\r\n";
    }
    return Write(s, spec);
}

// Tells a member about the new delivery form. When somebody else asked for the change, the
// sentence names that requester, and ModeReply has already added the copy.
bool SendDigestModeReply(const NoticeServices& s, const std::string& member, const std::string& requester,
                         const std::string& list, bool digest) {
    if (!MayNotify(s, member, false)) return false;
    RawSpec spec = ModeReply(s, member, requester, list, digest ? "Digest mode" : "Non-digest mode");
    // The std::string conversion gives both branches of the conditional one type; a bare literal
    // could not be joined with the following parts by '+'.
    spec.body += (EqualsNoCase(member, requester)
                      ? std::string("Mail from this mailing list will now be provided to you in ")
                      : "At the request of " + requester + ", mail from this mailing list will now be provided to you in ") +
                 (digest ? "digest form if the list administrator has enabled digest support." : "non-digest form.") +
                 "\r\n";
    return Write(s, spec);
}

bool SendNoMailModeReply(const NoticeServices& s, const std::string& member, const std::string& requester,
                         const std::string& list, bool on) {
    if (!MayNotify(s, member, false)) return false;
    RawSpec spec = ModeReply(s, member, requester, list, on ? "No-mail mode on" : "No-mail mode off");
    const std::string what = on ? " has been temporarily suspended from receiving list messages."
                                : " will now resume reception of list messages.";
    // The member's address is the subject of the sentence in both cases: "<member> has been
    // temporarily suspended..." or "At the request of <requester>, <member> has been...".
    spec.body += (EqualsNoCase(member, requester) ? member : "At the request of " + requester + ", " + member) + what +
                 "\r\n";
    return Write(s, spec);
}

bool SendSettingChangedReply(const NoticeServices& s, const std::string& to, const std::string& setting,
                             const std::string& value) {
    if (!MayNotify(s, to, false)) return false;
    RawSpec spec = Notice(s, to, "Account modification");
    spec.body = "The following account settings have been altered:\r\n\r\n" + setting + ": " + value + "\r\n";
    // The comparison is exact, so callers must pass "Password" in this spelling for the truncation
    // note to appear.
    if (setting == "Password")
        spec.body += Lines({"If you supplied a password value greater than 12 chars it was truncated", "to 12 chars."});
    return Write(s, spec);
}

// Counterpart of SendSettingChangedReply: why takes the place of the new value, so it should read
// well after "<setting>: ".
bool SendSettingRefusedReply(const NoticeServices& s, const std::string& to, const std::string& setting,
                             const std::string& why) {
    if (!MayNotify(s, to, false)) return false;
    RawSpec spec = Notice(s, to, "Account modification refused");
    spec.body = "The following account setting was not altered:\r\n\r\n" + setting + ": " + why + "\r\n";
    return Write(s, spec);
}

// Reports the outcome of a change made beforehand; added and succeeded choose the wording and
// nothing is changed here.
bool SendSuppressReply(const NoticeServices& s, const std::string& to, const std::string& list,
                       const std::string& address, bool added, bool succeeded) {
    if (!MayNotify(s, to, false)) return false;
    RawSpec spec = Notice(s, to, list + " list suppression update");
    const std::string how = added ? " added to " : " removed from ";
    spec.body = address + (succeeded ? " was successfully" : " was NOT") + how + "the suppression file for the " + list +
                " list.\r\n";
    if (!succeeded)
        spec.body += "\r\nThe address was either not found or the suppression file does not exist.\r\n";
    return Write(s, spec);
}

// Gate of the two administrator reports below. It is false without a setup, which is why
// SendServerStatus may use s.setup afterwards without a test of its own.
bool AdminLogonMatches(const NoticeServices& s, const std::string& logon, const std::string& password) {
    if (!s.setup) return false;
    const std::string name = s.setup->GetAdminName(), secret = s.setup->GetAdminPassword();
    // No administrator set up means nobody is one; the password must match exactly.
    return !name.empty() && !secret.empty() && EqualsNoCase(logon, name) && password == secret;
}

// A wrong logon gives false and no mail, so the sender gets no hint from here whether name or
// password failed.
bool SendServerStatus(const NoticeServices& s, const std::string& logon, const std::string& password,
                      const std::string& to) {
    if (!AdminLogonMatches(s, logon, password) || !MayNotify(s, to, false)) return false;
    RawSpec spec = Notice(s, to, TableLines(kMsgStatusReport, "Status report"));
    spec.body = "Status report for " + PrimaryDomain(s) + " as of " + MakeRfc822Date() + "\r\n\r\n";
    spec.body += s.setup->GetIdString() + "\r\n\r\n";
    // The status lines come from an optional callback; without it the report still carries the
    // identification and the free space.
    if (s.statusLines)
        for (const auto& line : s.statusLines()) spec.body += line + "\r\n";
    spec.body += "\r\n";
    const Setup& u = *s.setup;
    spec.body += "Free Space on RemoteQ Drive  : " + FreeSpace(u.GetRemoteQ()) + "\r\n";
    spec.body += "Free Space on LocalQ Drive   : " + FreeSpace(u.GetLocalQ()) + "\r\n";
    spec.body += "Free Space on LanQ Drive     : " + FreeSpace(u.GetLanDomainQ()) + "\r\n";
    spec.body += "Free Space on RawQ Drive     : " + FreeSpace(u.GetRaw()) + "\r\n";
    spec.body += "Free Space on SmtpIn Drive   : " + FreeSpace(u.GetSmtpInbound()) + "\r\n";
    spec.body += "Free Space on DefRootMailPath: " + FreeSpace(u.GetRootMailPath()) + "\r\n";
    return Write(s, spec);
}

// Reports the local addresses after the same logon check. An unset callback counts as an empty
// list, and without addresses no mail is written.
bool SendIpAddressReport(const NoticeServices& s, const std::string& logon, const std::string& password,
                         const std::string& to) {
    if (!AdminLogonMatches(s, logon, password) || !MayNotify(s, to, false)) return false;
    const std::vector<std::string> lines = s.localAddresses ? s.localAddresses() : std::vector<std::string>{};
    if (lines.empty()) return false;
    RawSpec spec = Notice(s, to, TableLines(kMsgIpAddress, "IP Address"));
    spec.body = "Current IP Assignment(s):\r\n\r\n";
    for (const auto& line : lines) spec.body += "   " + line + "\r\n";
    return Write(s, spec);
}

}  // namespace qn
