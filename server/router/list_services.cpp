/*
 * Connects the mailing lists to the Router: it owns the list files and table and lends them to the
 * mail run, the store, the notices and the minute tick through small adapters. MakeDelivery comes
 * first, because it builds the tables that Notices() hands out; BuildTables later writes the
 * Everyone lists and reloads. The adapters keep a Router reference and fetch the lists on each
 * call, so a rebuilt table is picked up without plugging anything in again. Account notices lead
 * to a welcome message and rebuilt Everyone lists, the minute tick to the disk check, due digests
 * and the ageing of confirmations.
 */
#include "server/router/list_services.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "foundation/helpers.h"
#include "foundation/rfc822.h"
#include "foundation/setup.h"
#include "foundation/string_table.h"
#include "foundation/userdb_api.h"
#include "server/lists/group_list.h"
#include "server/lists/list_file.h"
#include "server/lists/list_pruning.h"
#include "server/lists/mail_commands.h"
#include "platform/sysinfo.h"
#include "server/delivery/aliases.h"
#include "server/router/disk_watch.h"
#include "server/router/engine_work.h"
#include "server/delivery/gateway_lookup.h"
#include "server/delivery/gateway_store.h"
#include "server/router/list_digests.h"
#include "server/store/list_expansion.h"
#include "server/store/queue_writer.h"
#include "server/router/router.h"
#include "server/router/router_inbound.h"
#include "server/router/router_hooks.h"
#include "server/delivery/templates.h"
#include "server/sessions/session_kind.h"
#include "server/sessions/smtp_client.h"

namespace qn {

namespace {

constexpr std::string_view kBuildingEveryoneText = "[INIT] Building \"EVERYONE\" mailing lists for all domains";
constexpr int kMsgBuildingEveryone = 9400;

// Getters with an output argument have their result ignored: where one writes nothing, the field
// keeps the value ListDecoration starts with.
ListDecoration Decoration(const ListFiles& f, const std::string& list) {
    ListDecoration d;
    f.GetListPassword(list, d.password);
    d.nameInSubject = f.GetListNameInSubject(list);
    d.threadNumbersInSubject = f.GetListThreadNumbersInSubject(list);
    d.useMemberNames = f.GetListUseMemberNames(list);
    d.useListName = f.GetListUseListName(list);
    d.insertCaption = f.GetListInsertCaption(list);
    d.htmlDigests = f.GetListHtmlDigests(list);
    f.GetListReplyAddress(list, d.replyAddress);
    d.notificationsTo = f.GetListNotificationsTo(list);
    f.GetListUseHeader(list, d.headerFile);
    f.GetListUseFooter(list, d.footerFile);
    d.routingLimit = f.GetListRoutingLimit(list);
    f.GetListRemoteHost(list, d.remoteHost);
    d.ignoreRcptErrors = f.GetListIgnoreRcptErrors(list);
    return d;
}

// Lends pointers and copies nothing, so the result is meant for the call it is built for, not for
// keeping: new tables would leave it pointing at the old ones.
DigestServices Digests(const Router& r, const MailingLists& lists) {
    DigestServices d;
    d.delivery = &r.Delivery();
    d.files = lists.files;
    d.lists = lists.directory;
    return d;
}

// The lists' part of the mail run: the list tables, the gateway store and
// the mailed commands, all reached through the Router that owns this.
class ListDeliveryModule final : public DeliveryModule,
                                 public ListDelivery,
                                 public GatewayDelivery,
                                 public MailCommandPort {
public:
    explicit ListDeliveryModule(Router& router) : r_(router) {}

    // One object serves all three ports. The services keep plain pointers to it, so it has to live
    // as long as they are used.
    void Plug(DeliveryServices& d) override {
        d.lists = this;
        d.gateways = this;
        d.mailCommands = this;
    }

    // Forwarded copies to a mailing list go as RAW messages to the list.
    bool SpoolToList(const std::string& list, const std::string& sender, const std::string& subject,
                     const std::string& contentType, const std::string& body) const override {
        return SpoolRawTextMessage(r_.Lists().Notices(), list, sender, subject, contentType, body);
    }
    bool IsSenderBlocked(const std::string& list, const std::string& sender) const override {
        const MailingLists m = r_.Lists().Mailing();
        return m.files && m.files->IsListSenderBlocked(list, sender);
    }
    void ExpandRecipients(const std::string& sender, std::vector<std::string>& recipients,
                          const std::string& subject, bool digest) const override {
        // Without a table the recipients stay as they came, list names included.
        const MailingLists m = r_.Lists().Mailing();
        if (!m.directory) return;
        Router& r = r_;
        ListExpansionServices ls{m.directory, m.files,
                                 [&r](std::string_view a) {
                                     // Before the alias table exists an address stands for itself.
                                     return r.Aliases() ? r.Aliases()->Resolve(a) : std::string(a);
                                 },
                                 [&r](std::string_view text) { r.WriteLog(text); },
                                 [&r](const std::string& poster, const std::string& list) {
                                     SendPrivateListNotice(r.Lists().Notices(), poster, list);
                                 }};
        std::vector<std::string> scratch;
        ExpandListRecipients(ls, sender, recipients, scratch, subject, digest);
    }
    std::vector<std::string> ExpandMembers(const std::string& list, bool digest) const override {
        std::vector<std::string> out;
        const MailingLists m = r_.Lists().Mailing();
        if (m.directory) m.directory->ExpandMembers(m.directory->FindList(list), out, digest);
        return out;
    }
    ListDecoration Decoration(const std::string& list) const override {
        const MailingLists m = r_.Lists().Mailing();
        // The qn:: is needed: inside the class the plain name finds this method, not the function
        // above that takes the files. Without files the defaults are returned.
        return m.files ? qn::Decoration(*m.files, list) : ListDecoration{};
    }

    bool Forward(Rfc822& m) const override { return ForwardToGateway(r_.Delivery(), m); }

    bool ProcessMailCommands(const std::string& path) override {
        CommandServices c;
        c.notices = r_.Lists().Notices();
        const Router& r = r_;
        // The responders are looked up when a command runs, not when the callback is made, so a
        // port set or removed in between is respected. Anything but 1 from the port counts as
        // failure.
        c.setAutoResponder = [&r](int account, const std::string& file) {
            const AutoResponderPort* responders = r.Delivery().responders;
            return responders && responders->SetAccountAutoResponder(account, file) == 1;
        };
        return qn::ProcessMailCommands(c, path);
    }

private:
    Router& r_;
};

std::vector<std::string> AddressLines() {
    const std::string host = plat::LocalHostName();
    std::vector<std::string> lines;
    if (host.empty()) return lines;
    for (const auto& address : plat::LocalInterfaceAddresses()) lines.push_back(host + ", " + address);
    return lines;
}

// The notices and digests the store asks the lists for.
class ListStoreNotices final : public StoreNotices {
public:
    explicit ListStoreNotices(Router& router) : router_(router) {}
    void AddToDigest(const std::string& form, const std::string& workFile) override {
        qn::AddToDigest(Digests(router_, router_.Lists().Mailing()), form, workFile);
    }
    void ListTooBig(const std::string& noteTo, const std::string& list, const std::string& badFile, long size,
                    long max) override {
        SendListTooBigNotice(router_.Lists().Notices(), noteTo, list, badFile, size, max);
    }
    void PrivateList(const std::string& sender, const std::string& list) override {
        SendPrivateListNotice(router_.Lists().Notices(), sender, list);
    }
    void IpAddressReport(const std::string& logon, const std::string& password, const std::string& reply) override {
        if (!SendIpAddressReport(router_.Lists().Notices(), logon, password, reply))
            router_.WriteLog("[MAILCMD] An address report for <" + reply + "> was not sent");
    }

private:
    Router& router_;
};

// The domains whose Everyone lists an account notice touches ("" : all).
std::vector<std::string> NoticeDomains(unsigned long code) {
    // An empty answer and one holding "" differ: the first rebuilds nothing, the second rebuilds
    // all domains and is used when the notice matters but its record gives no domain.
    if (code != UDN_ADDED && code != UDN_DELETED && code != UDN_CHANGED && code != UDN_SEM_ADDED &&
        code != UDN_SEM_DELETED && code != UDN_SEM_EDITED)
        return {};
    const UserDbApi& db = UserDb();
    const QN_UserRecord* rec = db.QN_GetSharedUserInfo ? db.QN_GetSharedUserInfo() : nullptr;
    if (!rec || !rec->Domain[0]) return {""};
    // The record's fields are fixed-size arrays, so strnlen stops at the field's end when no
    // terminator is there.
    std::vector<std::string> domains{std::string(rec->Domain, strnlen(rec->Domain, sizeof rec->Domain))};
    if (code == UDN_CHANGED || code == UDN_SEM_EDITED) {
        std::string next(rec->Reserved, strnlen(rec->Reserved, sizeof rec->Reserved));
        auto at = next.find('@');
        if (at != std::string::npos && !EqualsNoCase(next.substr(at + 1), domains[0]))
            domains.push_back(next.substr(at + 1));
    }
    return domains;
}

// A new account (not the system account) gets the welcome message.
void Welcome(const NoticeServices& notices) {
    const UserDbApi& db = UserDb();
    const QN_UserRecord* rec = db.QN_GetSharedUserInfo ? db.QN_GetSharedUserInfo() : nullptr;
    if (!rec) return;
    const std::string email(rec->Email, strnlen(rec->Email, sizeof rec->Email));
    const std::string domain(rec->Domain, strnlen(rec->Domain, sizeof rec->Domain));
    if (email.empty() || BeginsNoCase(email, kSystemAccountPrefix)) return;
    SendWelcomeMessage(notices, db.QN_GetByEmail(email.c_str()), email, domain);
}

}  // namespace

RouterLists::RouterLists(Router& router, EngineWork* work) : router_(router), work_(work) {}

RouterLists::~RouterLists() = default;

std::string RouterLists::Resolve(std::string_view address) const {
    const AliasPacket* aliases = router_.Aliases();
    return aliases ? aliases->Resolve(address) : std::string(address);
}

void RouterLists::Log(std::string_view text) const { router_.WriteLog(text); }

void RouterLists::MakeTables() {
    ListEnvironment env;
    env.appDir = router_.GetSetup().AppDir();
    // The callbacks read the settings when called, so a changed domain name, file or lifetime
    // takes effect without new tables; appDir is copied once.
    env.resolveAlias = [this](std::string_view address) { return Resolve(address); };
    env.primaryDomain = [this] { return router_.GetSetup().GetDomainName(); };
    env.authFile = [this] { return router_.GetSetup().AppDir() + router_.GetSetup().GetFilesAuth(); };
    env.confTimeToLive = [this] {
        return static_cast<int>(DecimalToInt(router_.GetSetup().GetTimeoutsConfTimeToLive()));
    };
    env.log = [this](std::string_view text) { Log(text); };
    // The table was built on the old files object, so it goes first; replacing files_ before it
    // would leave it referring to a destroyed one.
    lists_.reset();
    files_ = std::make_unique<ListFiles>(std::move(env));
    lists_ = std::make_unique<TGroupList>(*files_);
    lists_->LoadLists();
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    digestHour_ = local.tm_hour;   // the hour of the start is skipped
    // Clears both once-per-shortage marks, so a shortage still present after a new set-up is
    // reported again.
    disk_ = {};
}

std::unique_ptr<DeliveryModule> RouterLists::MakeDelivery() {
    // The tables must exist before the mail run gets the module, whose methods ask for them on
    // each call.
    MakeTables();
    return std::make_unique<ListDeliveryModule>(router_);
}

std::vector<std::string> RouterLists::StatusLines() const {
    Router& r = router_;
    const EngineStats& st = r.Stats();
    const SessionCounters& c = Counters();
    auto line = [](std::string_view label, long value) { return std::string(label) + std::to_string(value); };
    std::vector<std::string> lines = {
        line("Messages waiting (remote)    : ", st.RemoteWaiting),
        line("Messages waiting (local)     : ", st.LocalWaiting),
        line("SMTP messages received       : ", st.SmtpReceived),
        line("SMTP messages sent           : ", st.SmtpSent),
        line("RAW messages converted       : ", st.RawConverted),
        line("POP3 sessions                : ", st.PopSessions),
        line("IMAP sessions                : ", st.ImapSessions),
        line("Active sessions              : ", c.LiveSessionCount),
        std::string("SMTP server                  : ") + (r.SmtpRunning() ? "running" : "stopped"),
        std::string("POP3 server                  : ") + (r.PopRunning() ? "running" : "stopped"),
        std::string("IMAP server                  : ") + (r.ImapRunning() ? "running" : "stopped"),
        "",
    };
    std::vector<std::string> extras = work_ ? work_->StatusReportExtras() : std::vector<std::string>{};
    // The SMTP server is the Router's own.
    if (const RouterInbound* inbound = router_.Inbound(); inbound && !inbound->LastSmtpSession().empty())
        extras.push_back("Last Successful SMTP Session : " + inbound->LastSmtpSession());
    // Answers the first line that begins with the label. The engine's lines stand before the
    // Router's SMTP line, so an SMTP line from the engine wins; with no match the label is shown
    // with "N/A".
    auto extra = [&](std::string_view label) {
        for (const auto& e : extras)
            if (e.rfind(label, 0) == 0) return e;
        return std::string(label) + "N/A";
    };
    // These texts are also the search keys, so the double blank after POP matters: a module
    // writing its line with other spacing would be shown as "N/A".
    for (std::string_view label : {"Last Successful POP  Session : ", "Last Successful SMTP Session : ",
                                   "Last Successful IMAP Session : ", "Last QNCONFIG Download       : ",
                                   "Last QNCONFIG Update         : "})
        lines.push_back(extra(label));
    return lines;
}

void RouterLists::FillQueue(QueueServices& q) {
    q.notices = router_.KeepStoreNotices(std::make_unique<ListStoreNotices>(router_));
}

void RouterLists::MinuteTasks(int hour, int minute) {
    Router& r = router_;
    const Setup& setup = r.GetSetup();
    if (setup.GetYesNo(setting::kDiskCheckForLowDisk)) {
        DiskWatchSwitches sw;
        sw.smtpOn = [&r] { return r.SmtpRunning(); };
        sw.roundfetchOn = [&r] { return r.RoundfetchRunning(); };
        sw.toggleSmtp = [&r] { r.CmToggleSmtp(); };
        sw.toggleRoundfetch = [&r] { r.CmToggleRoundfetch(); };
        sw.toggleSweepbox = [&r] { r.CmToggleSweepbox(); };
        CheckDiskSpace(setup, Notices(), disk_, sw);
    }
    // Sends at most once per hour value, in hours 0, 3, 6 up to 21, from the first tick past the
    // full hour. After a start at 08:50 digestHour_ is 8: the tick at 09:00 has minute 0 and
    // waits, 09:01 stores 9 and sends, 09:02 finds 9 and does nothing. A start at 09:40 skips 9
    // and begins at 12:01. The hour is stored before sending, so a failed digest is not tried
    // again every minute.
    if (hour != digestHour_ && hour % 3 == 0 && minute > 0) {
        digestHour_ = hour;
        SendDueDigests(Digests(r, Mailing()), hour);
    }
    // Unlike the digests this runs on each tick, as soon as MakeTables has created files_.
    if (files_ && !files_->AgeListAuthEntries()) r.WriteLog("[LISTS] The list confirmation file could not be rewritten");
}

void RouterLists::Reload() {
    if (lists_) lists_->LoadLists();
}

// Without settings an empty bundle goes back. Otherwise it borrows files_, lists_ and this, so it
// must not outlive them or a new MakeTables; the code here asks for a fresh one at each use.
NoticeServices RouterLists::Notices() const {
    NoticeServices n;
    const Setup* setup = router_.SetupIfMade();
    if (!setup) return n;
    n.setup = setup;
    n.local = &router_.LocalDomains();
    n.files = files_.get();
    n.lists = lists_.get();
    n.log = [this](std::string_view text) { Log(text); };
    n.isAliasOf = [this](const std::string& address, const std::string& account) {
        return router_.Aliases() && router_.Aliases()->IsAliasOf(address, account);
    };
    n.applyMessageTemplate = [this](const std::string& message, const std::string& templ, const std::string& sender,
                                    bool spool) {
        // The message is parsed afresh from its file. A given sender replaces the parsed one, an
        // empty one leaves it; this has to happen before the template is applied.
        Rfc822 m(message, router_.Delivery().Messages());
        m.ParseHeaders(false, "", kRfc822AddressKeep);
        if (!sender.empty()) m.SetSender(sender);
        TemplateOptions o;
        o.spoolRaw = spool;
        return ApplyMessageTemplate(router_.Delivery(), m, templ, o);
    };
    n.statusLines = [this] { return StatusLines(); };
    n.localAddresses = AddressLines;
    n.isGatewayDomain = [this](const std::string& domain) { return IsGatewayDomain(router_.GetSetup(), domain); };
    n.expandAccountTemplate = [this](const std::string& templ, const std::string& work, int account) {
        QN_UserRecord rec{};
        const UserDbApi& db = UserDb();
        // The tests stop at the first failure: a negative account never reaches the library. In
        // that case, or when the lookup fails, the template is expanded without a record.
        const bool have = account >= 0 && db.QN_GetUserInfo && db.QN_GetUserInfo(account, &rec);
        return ExpandAccountTemplateFile(router_.Delivery(), templ, work, have ? &rec : nullptr);
    };
    return n;
}

void RouterLists::RebuildEveryone(std::string_view domain) {
    if (!files_) return;
    const auto accounts = UserLibraryAccounts();
    std::vector<std::string> domains;
    if (EqualsNoCase(domain, kAllDomainsText)) domains = router_.GetSetup().LoadDomainNames();
    else domains.emplace_back(domain);
    // Read even for a single domain: it is the test for whether that domain still exists.
    const std::vector<std::string> local = router_.GetSetup().LoadDomainNames();
    for (auto& d : domains) {
        // Gives list and file one spelling, whatever case the record or the settings use.
        ToLowerAscii(d);
        // The notices of a removed or renamed domain's accounts come after
        // the change: its Everyone list goes instead of coming back.
        if (std::none_of(local.begin(), local.end(), [&d](const std::string& l) { return EqualsNoCase(l, d); })) {
            const std::string name = std::string(kEveryonePrefix) + d;
            // Table entry and file both go; with the file left behind a later LoadLists could
            // bring the list back.
            if (lists_) lists_->DeleteList(name);
            if (auto path = files_->PathOf(name)) std::remove(path->c_str());
            continue;
        }
        if (!BuildEveryoneList(*files_, lists_.get(), d, accounts))
            Log("[LISTS] The EVERYONE list of " + d + " could not be written");
    }
}

void RouterLists::BuildTables() {
    router_.SetStatusText(TableText(8457, "Building 'EVERYONE' mailing lists for all domains"));
    router_.WriteLog(TableText(kMsgBuildingEveryone, kBuildingEveryoneText));
    RebuildEveryone(kAllDomainsText);
    Reload();
}

void RouterLists::AccountNotice(unsigned long code) {
    // The welcome is sent for the two added codes; the rebuild loop runs for these and for
    // deletions and changes too, and zero times for other codes.
    if (code == UDN_ADDED || code == UDN_SEM_ADDED) Welcome(Notices());
    for (const auto& domain : NoticeDomains(code))
        RebuildEveryone(domain.empty() ? kAllDomainsText : std::string_view(domain));
}

void RouterLists::SendDigests() { SendAllDigests(Digests(router_, Mailing())); }

std::vector<EveryoneAccount> UserLibraryAccounts() {
    std::vector<EveryoneAccount> accounts;
    // An unloaded library gives no accounts instead of calling through its function table.
    if (!IsUserLibraryLoaded()) return accounts;
    const UserDbApi& db = UserDb();
    db.QN_UserCount();   // brings the library's copy up to date first
    // A negative number ends the walk. A record that cannot be read or has no address is left out,
    // and hidden accounts stay in with their mark for the list builder to judge.
    for (int i = db.QN_GetFirstUser(); i >= 0; i = db.QN_GetNextUser(i)) {
        QN_UserRecord rec{};
        if (!db.QN_GetUserInfo(i, &rec)) continue;
        EveryoneAccount a;
        a.email.assign(rec.Email, strnlen(rec.Email, sizeof rec.Email));
        a.fullName.assign(rec.FullName, strnlen(rec.FullName, sizeof rec.FullName));
        a.domain.assign(rec.Domain, strnlen(rec.Domain, sizeof rec.Domain));
        a.hidden = rec.HideFromEveryone != 0;
        if (!a.email.empty()) accounts.push_back(std::move(a));
    }
    return accounts;
}

// These four let code that holds just a Router reach its lists. MakeListDelivery has to come
// before BuildListTables, which would otherwise find no files_ and rebuild nothing.
std::unique_ptr<DeliveryModule> MakeListDelivery(Router& r) { return r.Lists().MakeDelivery(); }

void FillListQueue(Router& r, QueueServices& q) { r.Lists().FillQueue(q); }

void BuildListTables(Router& r) { r.Lists().BuildTables(); }

void ListMinuteTasks(Router& r, int hour, int minute) { r.Lists().MinuteTasks(hour, minute); }

}  // namespace qn
