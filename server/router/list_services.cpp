#include "server/router/list_services.h"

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
#include "server/router/aliases.h"
#include "server/router/disk_watch.h"
#include "server/router/gateway_lookup.h"
#include "server/router/gateway_store.h"
#include "server/router/list_digests.h"
#include "server/router/list_expansion.h"
#include "server/router/queue_writer.h"
#include "server/router/router.h"
#include "server/router/router_hooks.h"
#include "server/router/templates.h"
#include "server/sessions/session_kind.h"
#include "server/sessions/smtp_client.h"

namespace qn {

namespace {

constexpr std::string_view kBuildingEveryoneText = "[INIT] Building \"EVERYONE\" mailing lists for all domains";
constexpr int kMsgBuildingEveryone = 9400;

struct ListState {
    std::function<std::vector<std::string>()> statusExtras;
    std::unique_ptr<ListFiles> files;
    std::unique_ptr<TGroupList> lists;
    DiskWatchState disk;
    int digestHour = -1;
};

ListState& State() {
    static ListState state;
    return state;
}

std::string ResolveWithRouter(std::string_view address) {
    const Router* r = TheRouter();
    const AliasPacket* aliases = r ? r->Aliases() : nullptr;
    return aliases ? aliases->Resolve(address) : std::string(address);
}

void LogWithRouter(std::string_view text) {
    if (Router* r = TheRouter()) r->WriteLog(text);
}

void MakeTables(const Setup& setup) {
    ListState& st = State();
    ListEnvironment env;
    env.appDir = setup.AppDir();
    env.resolveAlias = ResolveWithRouter;
    env.primaryDomain = [] {
        const Router* r = TheRouter();
        return r ? r->GetSetup().GetDomainName() : std::string();
    };
    env.authFile = [] {
        const Router* r = TheRouter();
        return r ? r->GetSetup().AppDir() + r->GetSetup().GetFilesAuth() : std::string();
    };
    env.confTimeToLive = [] {
        const Router* r = TheRouter();
        return r ? static_cast<int>(DecimalToInt(r->GetSetup().GetTimeoutsConfTimeToLive())) : kConfTimeToLiveDefault;
    };
    env.log = LogWithRouter;
    st.lists.reset();
    st.files = std::make_unique<ListFiles>(std::move(env));
    st.lists = std::make_unique<TGroupList>(*st.files);
    st.lists->LoadLists();
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    st.digestHour = local.tm_hour;   // the hour of the start is skipped
    st.disk = {};
}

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

DigestServices Digests(const Router& r) {
    DigestServices d;
    d.delivery = &r.Delivery();
    d.files = State().files.get();
    d.lists = State().lists.get();
    return d;
}

// The lists' part of the mail run: the list tables, the gateway store and
// the mailed commands, all reached through the Router that owns this.
class ListDeliveryModule final : public DeliveryModule,
                                 public ListDelivery,
                                 public GatewayDelivery,
                                 public MailCommandPort {
public:
    explicit ListDeliveryModule(const Router& router) : r_(router) {}

    void Plug(DeliveryServices& d) override {
        d.lists = this;
        d.gateways = this;
        d.mailCommands = this;
    }

    bool IsSenderBlocked(const std::string& list, const std::string& sender) const override {
        return State().files && State().files->IsListSenderBlocked(list, sender);
    }
    void ExpandRecipients(const std::string& sender, std::vector<std::string>& recipients,
                          const std::string& subject, bool digest) const override {
        ListState& st = State();
        if (!st.lists) return;
        ListExpansionServices ls{st.lists.get(), st.files.get(), ResolveWithRouter, LogWithRouter,
                                 [](const std::string& poster, const std::string& list) {
                                     SendPrivateListNotice(RouterNoticeServices(), poster, list);
                                 }};
        std::vector<std::string> scratch;
        ExpandListRecipients(ls, sender, recipients, scratch, subject, digest);
    }
    std::vector<std::string> ExpandMembers(const std::string& list, bool digest) const override {
        std::vector<std::string> out;
        ListState& st = State();
        if (st.lists) st.lists->ExpandMembers(st.lists->FindList(list), out, digest);
        return out;
    }
    ListDecoration Decoration(const std::string& list) const override {
        return State().files ? qn::Decoration(*State().files, list) : ListDecoration{};
    }

    bool Forward(Rfc822& m) const override { return ForwardToGateway(r_.Delivery(), m); }

    bool ProcessMailCommands(const std::string& path) override {
        CommandServices c;
        c.notices = RouterNoticeServices();
        const Router& r = r_;
        c.setAutoResponder = [&r](int account, const std::string& file) {
            const AutoResponderPort* responders = r.Delivery().responders;
            return responders && responders->SetAccountAutoResponder(account, file) == 1;
        };
        return qn::ProcessMailCommands(c, path);
    }

private:
    const Router& r_;
};

std::unique_ptr<DeliveryModule> MakeDelivery(Router& r) {
    MakeTables(r.GetSetup());
    // Forwarded copies to a mailing list go as RAW messages to the list.
    Rfc822Services rfc = GetRfc822Services();
    rfc.spoolToList = [](const std::string& list, const std::string& sender, const std::string& subject,
                         const std::string& contentType, const std::string& body) {
        return SpoolRawTextMessage(RouterNoticeServices(), list, sender, subject, contentType, body);
    };
    SetRfc822Services(std::move(rfc));
    // A member whose copy bounced for good leaves a list that prunes.
    OutboundHooks().pruneListMember = [](const std::string& list, const std::string& member,
                                         const std::vector<std::string>& transcript,
                                         const std::function<void(std::string_view)>& log) {
        return PruneBouncingMember(RouterNoticeServices(), list, member, transcript, log);
    };
    return std::make_unique<ListDeliveryModule>(r);
}

std::vector<std::string> StatusLines(Router& r) {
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
    std::vector<std::string> extras = State().statusExtras ? State().statusExtras() : std::vector<std::string>{};
    auto extra = [&](std::string_view label) {
        for (const auto& e : extras)
            if (e.rfind(label, 0) == 0) return e;
        return std::string(label) + "N/A";
    };
    for (std::string_view label : {"Last Successful POP  Session : ", "Last Successful SMTP Session : ",
                                   "Last Successful IMAP Session : ", "Last QNCONFIG Download       : ",
                                   "Last QNCONFIG Update         : "})
        lines.push_back(extra(label));
    return lines;
}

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
        qn::AddToDigest(Digests(router_), form, workFile);
    }
    void ListTooBig(const std::string& noteTo, const std::string& list, const std::string& badFile, long size,
                    long max) override {
        SendListTooBigNotice(RouterNoticeServices(), noteTo, list, badFile, size, max);
    }
    void PrivateList(const std::string& sender, const std::string& list) override {
        SendPrivateListNotice(RouterNoticeServices(), sender, list);
    }
    void IpAddressReport(const std::string& logon, const std::string& password, const std::string& reply) override {
        if (!SendIpAddressReport(RouterNoticeServices(), logon, password, reply))
            router_.WriteLog("[MAILCMD] An address report for <" + reply + "> was not sent");
    }

private:
    Router& router_;
};

// The domains whose Everyone lists an account notice touches ("" : all).
std::vector<std::string> NoticeDomains(unsigned long code) {
    if (code != UDN_ADDED && code != UDN_DELETED && code != UDN_CHANGED && code != UDN_SEM_ADDED &&
        code != UDN_SEM_DELETED && code != UDN_SEM_EDITED)
        return {};
    const UserDbApi& db = UserDb();
    const QN_UserRecord* rec = db.QN_GetSharedUserInfo ? db.QN_GetSharedUserInfo() : nullptr;
    if (!rec || !rec->Domain[0]) return {""};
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
void Welcome() {
    const UserDbApi& db = UserDb();
    const QN_UserRecord* rec = db.QN_GetSharedUserInfo ? db.QN_GetSharedUserInfo() : nullptr;
    if (!rec) return;
    const std::string email(rec->Email, strnlen(rec->Email, sizeof rec->Email));
    const std::string domain(rec->Domain, strnlen(rec->Domain, sizeof rec->Domain));
    if (email.empty() || BeginsNoCase(email, kSystemAccountPrefix)) return;
    SendWelcomeMessage(RouterNoticeServices(), db.QN_GetByEmail(email.c_str()), email, domain);
}

}  // namespace

void ListMinuteTasks(Router& r, int hour, int minute) {
    ListState& st = State();
    const Setup& setup = r.GetSetup();
    if (setup.GetYesNo("Disk", "CheckForLowDisk", "No")) {
        DiskWatchSwitches sw;
        sw.smtpOn = [&r] { return r.SmtpRunning(); };
        sw.roundfetchOn = [&r] { return r.RoundfetchRunning(); };
        sw.toggleSmtp = [&r] { r.CmToggleSmtp(); };
        sw.toggleRoundfetch = [&r] { r.CmToggleRoundfetch(); };
        sw.toggleSweepbox = [&r] { r.CmToggleSweepbox(); };
        CheckDiskSpace(setup, RouterNoticeServices(), st.disk, sw);
    }
    if (hour != st.digestHour && hour % 3 == 0 && minute > 0) {
        st.digestHour = hour;
        SendDueDigests(Digests(r), hour);
    }
    if (st.files && !st.files->AgeListAuthEntries()) r.WriteLog("[LISTS] The list confirmation file could not be rewritten");
}

void ReloadMailingLists() {
    if (State().lists) State().lists->LoadLists();
}

void SetStatusReportExtras(std::function<std::vector<std::string>()> extras) {
    State().statusExtras = std::move(extras);
}

MailingLists RouterMailingLists() { return {State().files.get(), State().lists.get()}; }

NoticeServices RouterNoticeServices() {
    NoticeServices n;
    Router* r = TheRouter();
    if (!r) return n;
    n.setup = &r->GetSetup();
    n.files = State().files.get();
    n.lists = State().lists.get();
    n.log = LogWithRouter;
    n.isAliasOf = [](const std::string& address, const std::string& account) {
        const Router* router = TheRouter();
        return router && router->Aliases() && router->Aliases()->IsAliasOf(address, account);
    };
    n.applyMessageTemplate = [](const std::string& message, const std::string& templ, const std::string& sender,
                                bool spool) {
        const Router* router = TheRouter();
        if (!router) return std::string();
        Rfc822 m(message);
        m.ParseHeaders(false, "", kRfc822AddressKeep);
        if (!sender.empty()) m.SetSender(sender);
        TemplateOptions o;
        o.spoolRaw = spool;
        return ApplyMessageTemplate(router->Delivery(), m, templ, o);
    };
    n.statusLines = [] {
        Router* router = TheRouter();
        return router ? StatusLines(*router) : std::vector<std::string>{};
    };
    n.localAddresses = AddressLines;
    n.isGatewayDomain = [](const std::string& domain) {
        const Router* router = TheRouter();
        return router && IsGatewayDomain(router->GetSetup(), domain);
    };
    n.expandAccountTemplate = [](const std::string& templ, const std::string& work, int account) {
        const Router* router = TheRouter();
        if (!router) return std::string();
        QN_UserRecord rec{};
        const UserDbApi& db = UserDb();
        const bool have = account >= 0 && db.QN_GetUserInfo && db.QN_GetUserInfo(account, &rec);
        return ExpandAccountTemplateFile(router->Delivery(), templ, work, have ? &rec : nullptr);
    };
    return n;
}

std::vector<EveryoneAccount> UserLibraryAccounts() {
    std::vector<EveryoneAccount> accounts;
    if (!IsUserLibraryLoaded()) return accounts;
    const UserDbApi& db = UserDb();
    db.QN_UserCount();   // brings the library's copy up to date first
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

void RebuildEveryoneLists(const Router& router, std::string_view domain) {
    ListState& st = State();
    if (!st.files) return;
    const auto accounts = UserLibraryAccounts();
    std::vector<std::string> domains;
    if (EqualsNoCase(domain, kAllDomainsText)) domains = router.GetSetup().LoadDomainNames();
    else domains.emplace_back(domain);
    for (auto& d : domains) {
        ToLowerAscii(d);
        if (!BuildEveryoneList(*st.files, st.lists.get(), d, accounts))
            LogWithRouter("[LISTS] The EVERYONE list of " + d + " could not be written");
    }
}

std::unique_ptr<DeliveryModule> MakeListDelivery(Router& r) { return MakeDelivery(r); }

void FillListQueue(Router& r, QueueServices& q) {
    q.notices = r.KeepStoreNotices(std::make_unique<ListStoreNotices>(r));
}

void BuildListTables(Router& r) {
    r.SetStatusText(TableText(8457, "Building 'EVERYONE' mailing lists for all domains"));
    r.WriteLog(TableText(kMsgBuildingEveryone, kBuildingEveryoneText));
    RebuildEveryoneLists(r, kAllDomainsText);
    if (State().lists) State().lists->LoadLists();
}

void InstallMailingLists() {
    RouterHooks& h = Hooks();

    auto noticeBefore = h.userDbNotice;
    h.userDbNotice = [noticeBefore](Router& r, unsigned long code, long param) {
        if (noticeBefore) noticeBefore(r, code, param);
        if (code == UDN_ADDED || code == UDN_SEM_ADDED) Welcome();
        for (const auto& domain : NoticeDomains(code))
            RebuildEveryoneLists(r, domain.empty() ? kAllDomainsText : std::string_view(domain));
    };
    auto digestsBefore = h.sendDigests;
    h.sendDigests = [digestsBefore](Router& r) {
        if (digestsBefore) digestsBefore(r);
        SendAllDigests(Digests(r));
    };
}

}  // namespace qn
