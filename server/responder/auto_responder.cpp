/*
 * Decides whether mail to an account gets an automatic response, sends it, and carries out the
 * list joins, list removals and program starts set for that account. AutoResponders holds the
 * rules and reads its settings from an INI file with one section per account. It reaches the
 * mailing lists only through an interface, which RouterResponderLists fills with the Router's
 * lists. AutoResponderDelivery joins the two and plugs itself into the delivery services, where
 * callers ask first whether to respond and then have the response sent.
 */
#include "server/responder/auto_responder.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>

#include "foundation/header_field.h"
#include "foundation/helpers.h"
#include "foundation/rfc822.h"
#include "foundation/setup.h"
#include "foundation/userdb_api.h"
#include "platform/ini.h"
#include "platform/process.h"
#include "server/delivery/automatic_answer.h"
#include "server/lists/list_file.h"
#include "server/lists/notices.h"
#include "server/delivery/delivery_services.h"
#include "server/router/list_services.h"
#include "server/prepost/prepost.h"
#include "server/router/router.h"
#include "server/router/router_hooks.h"
#include "server/delivery/templates.h"

namespace qn {
namespace {

// The size test comes first, so a text shorter than the prefix is never taken as a match.
bool StartsNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

std::string Before(const std::string& s, std::size_t pos) { return pos == std::string::npos ? s : s.substr(0, pos); }
std::string After(const std::string& s, std::size_t pos) {
    return pos == std::string::npos ? std::string() : s.substr(pos + 1);
}

// An empty result means the path could not be resolved, for instance because it does not exist.
std::string RealPath(const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

}  // namespace

// Returns the resolved path of a regular file below the application directory, or an empty string
// for anything else. Callers treat empty as "no file", so a missing file and a refused one look
// the same to them.
std::string ConfinedToAppDir(const std::string& appDir, const std::string& path) {
    if (path.empty()) return {};
    // No ".." at all, even one that would come back inside.
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        // Compares whole path parts: "a/../b" is refused at its second part, while a file named
        // "..notes" passes.
        if (path.compare(start, slash - start, "..") == 0 && slash - start == 2) return {};
        start = slash + 1;
    }
    // A relative path is joined without adding a separator, so appDir has to end in a slash.
    // Resolving comes before the prefix test below, because a link inside the tree may lead out of
    // it.
    const std::string real = RealPath(path[0] == '/' ? path : appDir + path);   // links followed
    std::string root = RealPath(appDir);
    if (real.empty() || root.empty()) return {};
    // Without the final slash, a root of /srv/app would also accept /srv/app2/file.
    if (root.back() != '/') root += '/';
    if (real.compare(0, root.size(), root) != 0) return {};
    // The tree also holds directories and may hold devices or pipes; only a regular file can serve
    // as a response.
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    return real;
}

// Both pointers may be null. Without aliases the alias test for system senders is left out;
// without lists the group methods only report the list's name and change nothing.
AutoResponders::AutoResponders(const Setup& setup, const AliasLookup* aliases, const ResponderListActions* lists)
    : setup_(setup), aliases_(aliases), lists_(lists), file_(setup.AppDir() + setup.GetFilesAutoResponse()) {}

// A missing section or key gives an empty string, which the callers take as "not set".
std::string AutoResponders::Read(const std::string& section, std::string_view key, std::size_t size) const {
    return plat::IniGetString(file_, section, key, "", size);
}

// Mail from these senders is neither answered nor used for list changes. The first prefix includes
// the @, so a longer mailbox name that merely begins the same way is not caught, while the
// daemon's name matches with any ending and domain.
bool AutoResponders::IsSystemSender(const std::string& sender) const {
    return sender.empty() || StartsNoCase(sender, "Quillon@") || StartsNoCase(sender, "Mailer-Daemon") ||
           (aliases_ && aliases_->IsAliasOf(sender, "Quillon"));
}

// The section alone counts, whatever keys it has; whether a response really goes out is for
// ShouldAutoRespond to say.
bool AutoResponders::AnswersFor(const std::string& account) const { return plat::IniHasSection(file_, account); }

// The patterns are in a section of their own, named after the account plus a suffix, as Exclude0,
// Exclude1 and so on.
bool AutoResponders::IsExcluded(const std::string& account, const std::string& sender) const {
    const std::string section = account + std::string(kExcludeSuffix);
    const std::string senderMailbox = Before(sender, sender.rfind('@'));
    const std::string senderDomain = After(sender, sender.find('@'));
    for (std::size_t n = 0; n < kAutoRespExcludeMax; ++n) {
        const std::string pattern = Read(section, "Exclude" + std::to_string(n), kAutoRespListRead);
        // The first empty entry ends the list, so the numbers must have no gap: with Exclude0 and
        // Exclude2 set, the second is never read.
        if (pattern.empty()) return false;
        std::string mailbox = Before(pattern, pattern.rfind('@'));
        std::string domain = pattern.find('@') == std::string::npos ? pattern : After(pattern, pattern.find('@'));
        if (mailbox == "*") mailbox = senderMailbox;
        if (domain == "*") domain = senderDomain;
        if (EqualsNoCase(mailbox + "@" + domain, sender)) return true;
    }
    return false;
}

// Every test has to pass. List and bulk mail, automatic addresses and the account's own mail are
// refused first, which prevents mail loops between responders; the exclude list and the script
// file are looked at only for mail that got this far.
bool AutoResponders::ShouldAutoRespond(const std::string& account, const std::string& sender,
                                       const std::string& precedence) const {
    if (ListOrBulkPrecedence(precedence)) return false;
    if (IsSystemSender(sender) || AutomaticAddress(sender)) return false;
    if (EqualsNoCase(sender, account)) return false;
    const std::string domain = After(sender, sender.find('@'));
    // Senders in the server's own domain get a response only when the setting allows local ones.
    if (EqualsNoCase(domain, setup_.GetDomainName()) && !setup_.GetYesNo(setting::kAutoRespLocalResponse))
        return false;
    if (IsExcluded(account, sender)) return false;
    return !ResponseScript(account).empty();
}

// Every writer keeps a response script inside the application directory
// tree; a path elsewhere (an older file's) would mail that file out.
std::string AutoResponders::ResponseScript(const std::string& account) const {
    return ConfinedToAppDir(setup_.AppDir(), Read(account, "MailbackFile", kAutoRespPathRead));
}

// Looks the script up again instead of relying on an earlier ShouldAutoRespond, so a script
// removed in between means that nothing is sent. The message itself is kept as the source of the
// template.
void AutoResponders::SendAutoResponse(const DeliveryServices& s, const std::string& account, Rfc822& message) const {
    const std::string script = ResponseScript(account);
    if (script.empty()) return;
    TemplateOptions o;
    o.spoolRaw = true;
    o.keepSource = true;
    o.stripX = false;
    o.useEntryReplyTo = true;
    o.autoReplied = true;   // so that another responder does not answer it
    ApplyMessageTemplate(s, message, script, o);
}

// Returns true when the join was dealt with at once, also when adding the member failed. The
// list's name goes back through the parameter even when the result is false, so the caller can
// tell a pending confirmation from an account without a list.
bool AutoResponders::AddResponderToGroup(Rfc822& message, const std::string& account, const std::string& sender,
                                         std::string& list) const {
    if (IsSystemSender(sender)) return false;
    list = Read(account, "JoinGroup", kAutoRespListRead);
    if (list.empty()) return false;
    if (!lists_) return true;
    if (lists_->AuthAutoSubscribe(list)) {
        lists_->SendSubscribeConfirmRequest(sender, list);
        return false;   // the list stays named, so the removal is skipped
    }
    // Adding comes first because its result picks the mail: a notice of the new subscription, or
    // the information that the sender was not subscribed.
    if (lists_->AddListMember(list, sender))
        lists_->NotifyListSubscribe(message, sender, list);
    else
        lists_->SendSubscribeInfo(sender, list, false);
    return true;
}

// The counterpart of AddResponderToGroup with the same results: false for a system sender, for no
// list, and while a confirmation is pending.
bool AutoResponders::RemoveResponderFromGroup(Rfc822&, const std::string& account, const std::string& sender,
                                              std::string& list) const {
    if (IsSystemSender(sender)) return false;
    list = Read(account, "RemoveFrom", kAutoRespListRead);
    if (list.empty()) return false;
    if (!lists_) return true;
    if (lists_->AuthAutoUnsubscribe(list)) {
        lists_->SendUnsubscribeConfirmRequest(sender, list);
        return false;
    }
    // The sender is informed in both cases; the flag tells whether a membership was really
    // removed.
    const bool removed = lists_->RemoveListMember(list, sender);
    lists_->SendUnsubscribeInfo(sender, sender, list, removed);
    return true;
}

bool AutoResponders::HasRunProcess(const std::string& account) const {
    const std::vector<std::string> argv = SplitProgramLine(Read(account, "RunProcess", kAutoRespProcessRead));
    // The program is the text before the first blank: one whose path holds a blank never runs.
    return !argv.empty() && FileExists(argv[0]);
}

// Returns whether the program was started, not how it ended. The program file is checked here
// again, so a call without HasRunProcess before it is fine.
bool AutoResponders::RunAccountProcess(const std::string& account, const std::string& messagePath) const {
    std::vector<std::string> argv = SplitProgramLine(Read(account, "RunProcess", kAutoRespProcessRead));
    if (argv.empty() || !FileExists(argv[0])) return false;
    const std::string pass = Read(account, "PassMessage", kAutoRespListRead);
    // Only the first letter counts, so "Yes" and "y" both pass the message on; any other value
    // starts the program without it.
    if (!pass.empty() && (pass[0] == 'Y' || pass[0] == 'y') && !messagePath.empty()) {
        // The path stays one argument, whatever it holds.
        bool placed = false;
        // Starts at 1, as argument 0 is the program itself. Only the first macro found is
        // replaced; with no macro in the line, the path is added as the last argument.
        for (std::size_t i = 1; i < argv.size() && !placed; ++i)
            placed = ReplaceFirstNoCase(argv[i], kMessageMacro, messagePath, std::string::npos) > 0;
        if (!placed) argv.push_back(messagePath);
    }
    plat::ProcessOptions options;
    // The program outlives this call, so it gets none of the server's own streams.
    options.in = plat::StdStream::Null;
    options.out = plat::StdStream::Null;
    options.err = plat::StdStream::Null;
    plat::Process process;   // not waited for: it runs on after this
    return process.Start(argv, options);
}

// Returns 1 when the entry was written and 0 for everything else. What is stored is the resolved
// absolute path, not the text passed in; ResponseScript checks it once more when it is used.
int AutoResponders::SetAccountAutoResponder(int accountIndex, const std::string& responseFile) const {
    if (accountIndex < 0 || !IsUserLibraryLoaded()) return 0;
    const std::string confined = ConfinedToAppDir(setup_.AppDir(), responseFile);
    if (confined.empty()) return 0;
    // Cleared beforehand, so an index for which no address is filled in leaves an empty string and
    // ends the call below.
    char email[QN_EMAIL_SIZE] = {};
    UserDb().QN_GetEmail(accountIndex, email);
    if (!email[0]) return 0;
    return plat::IniWriteString(file_, email, "MailBackFile", confined) ? 1 : 0;
}

bool AutoResponders::RenameAutoResponderDomain(const std::string& oldDomain, const std::string& newDomain) const {
    const std::string needle = "@" + oldDomain;
    std::vector<std::string> sections = plat::IniSectionNames(file_);
    std::size_t total = 0;
    plat::IniBatch batch(file_);
    for (const std::string& section : sections) {
        // Counts each name with one character for its end, as in a list of terminated strings.
        // Sections beyond the limit keep their old domain, yet the changes gathered so far are
        // still committed.
        total += section.size() + 1;
        if (total > kAutoRespSectionNamesMax) break;
        for (std::string_view key : {"JoinGroup", "RemoveFrom"}) {
            std::string value = Read(section, key, kAutoRespListRead);
            if (FindTextNoCase(value, needle) == npos) continue;
            value = value.substr(0, value.rfind('@')) + "@" + newDomain;
            batch.Set(section, key, value);
        }
    }
    return batch.Commit();
}

namespace {

// The join and removal actions go to the Router's lists.
class RouterResponderLists final : public ResponderListActions {
public:
    explicit RouterResponderLists(Router& router) : r_(router) {}

    bool AuthAutoSubscribe(const std::string& list) const override {
        // Files() may be null, and then this and the other list checks give false. For a join that
        // means no confirmation, no added member, and so the mail saying that the sender is not
        // subscribed.
        return Files() && Files()->GetListAuthAutoSubscribe(list);
    }
    bool AuthAutoUnsubscribe(const std::string& list) const override {
        return Files() && Files()->GetListAuthAutoUnsubscribe(list);
    }
    void SendSubscribeConfirmRequest(const std::string& sender, const std::string& list) const override {
        // The qn:: is needed: inside the class the plain name would find this member and not the
        // free function. The same holds for the other mail calls below.
        qn::SendSubscribeConfirmRequest(r_.Lists().Notices(), sender, list);
    }
    void SendUnsubscribeConfirmRequest(const std::string& sender, const std::string& list) const override {
        qn::SendUnsubscribeConfirmRequest(r_.Lists().Notices(), sender, list);
    }
    bool AddListMember(const std::string& list, const std::string& sender) const override {
        return Files() && Files()->AddListMember(list, sender);
    }
    bool RemoveListMember(const std::string& list, const std::string& sender) const override {
        return Files() && Files()->RemoveListMember(list, sender);
    }
    void NotifyListSubscribe(Rfc822& message, const std::string& sender, const std::string& list) const override {
        qn::NotifyListSubscribe(r_.Lists().Notices(), message.GetFilePath(), sender, list);
    }
    void SendSubscribeInfo(const std::string& sender, const std::string& list, bool subscribed) const override {
        qn::SendSubscribeInfo(r_.Lists().Notices(), sender, list, subscribed);
    }
    // The free function takes the two addresses in the other order, by before sender. The call in
    // this file passes the sender for both.
    void SendUnsubscribeInfo(const std::string& sender, const std::string& by, const std::string& list,
                             bool removed) const override {
        qn::SendUnsubscribeInfo(r_.Lists().Notices(), by, sender, list, removed);
    }

private:
    // The list files as they are now (they are read again on their semaphore).
    const ListFiles* Files() const { return r_.Lists().Mailing().files; }

    Router& r_;
};

}  // namespace

namespace {

// The running server's auto-responder file; a response is written with the
// Router's mail run services.
class AutoResponderDelivery final : public DeliveryModule, public AutoResponderPort {
public:
    // The Router's own services are in its table before any module is made.
    explicit AutoResponderDelivery(Router& router)
        : r_(router), lists_(router), responders_(router.GetSetup(), router.Delivery().aliases, &lists_) {}

    // Stores a plain pointer to this object, so the module has to live as long as the services are
    // used.
    void Plug(DeliveryServices& d) override { d.responders = this; }

    bool AnswersFor(const std::string& account) const override { return responders_.AnswersFor(account); }
    bool ShouldAutoRespond(const std::string& account, const std::string& sender,
                           const std::string& precedence) const override {
        return responders_.ShouldAutoRespond(account, sender, precedence);
    }
    void SendAutoResponse(const std::string& account, Rfc822& message) const override {
        // The services are fetched from the Router at each call, so the response uses them as they
        // are then, not as they were when the module was made.
        responders_.SendAutoResponse(r_.Delivery(), account, message);
    }
    bool AddToGroup(Rfc822& message, const std::string& account, const std::string& sender,
                    std::string& list) const override {
        return responders_.AddResponderToGroup(message, account, sender, list);
    }
    bool RemoveFromGroup(Rfc822& message, const std::string& account, const std::string& sender,
                         std::string& list) const override {
        return responders_.RemoveResponderFromGroup(message, account, sender, list);
    }
    bool HasRunProcess(const std::string& account) const override { return responders_.HasRunProcess(account); }
    // The start result is dropped here; a caller of the port does not learn whether the program
    // ran.
    void RunAccountProcess(const std::string& account, const std::string& mailboxFile) const override {
        responders_.RunAccountProcess(account, mailboxFile);
    }
    int SetAccountAutoResponder(int accountIndex, const std::string& responseFile) const override {
        return responders_.SetAccountAutoResponder(accountIndex, responseFile);
    }

private:
    Router& r_;
    // Declared before responders_, which keeps a pointer to it: members are destroyed in reverse
    // order, so the lists outlast their user.
    RouterResponderLists lists_;
    AutoResponders responders_;
};

}  // namespace

// The caller owns the module; it keeps a reference to the Router, which must therefore live
// longer.
std::unique_ptr<DeliveryModule> MakeAutoResponderDelivery(Router& r) {
    return std::make_unique<AutoResponderDelivery>(r);
}

}  // namespace qn
