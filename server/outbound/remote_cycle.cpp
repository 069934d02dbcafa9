#include "server/outbound/remote_cycle.h"

#include <algorithm>
#include <memory>

#include "foundation/rfc822.h"
#include "foundation/setup.h"
#include "foundation/unless.h"
#include "platform/files.h"
#include "server/delivery/delivery_notices.h"
#include "server/delivery/delivery_services.h"
#include "server/lists/list_pruning.h"
#include "server/schedule/dialup_engine.h"
#include "server/queue/mail_run.h"
#include "server/router/list_services.h"
#include "server/router/router.h"
#include "server/prepost/prepost.h"
#include "server/queue/quiet_folders.h"
#include "server/router/router_hooks.h"
#include "server/schedule/scheduler.h"
#include "server/delivery/templates.h"
#include "server/sessions/ip_cache.h"
#include "server/sessions/session_kind.h"
#include "server/sessions/smtp_client.h"

namespace qn {

namespace {

// The Router-wide state of the cycle (one Router per process).
struct CycleState {
    QueueList remoteList;
    QueueList lanList;
    bool retryRun = false;
};

CycleState& State() {
    static CycleState state;
    return state;
}

std::string IpCachePath(const Router& r) { return plat::ResolveNoCase(r.AppDir() + r.GetSetup().GetFilesIpCache()); }

// Loads the live IP cache; a file of another version starts afresh. A
// reload keeps the cache object (an open dialog holds it) and its dialog flag.
void LoadIpCache(Router& router) {
    const std::string path = IpCachePath(router);
    IpCachePacket packet = IpCachePacket::Load(path);
    if (packet.version != kIpCacheVersion) {
        std::remove(path.c_str());
        packet = IpCachePacket{};
        packet.version = kIpCacheVersion;
        SaveIpCache(path, packet);
    }
    auto noCache = std::make_shared<const UnlessPacket>(router.GetSetup().GetFilesNoCache(), router.AppDir());
    if (!router.IpCache()) router.SetIpCache(std::make_unique<LiveIpCache>());
    LiveIpCache& live = *router.IpCache();
    live.packet = std::move(packet);
    live.path = path;
    live.rules.domainIp = router.GetSetup().GetDomainIp(false);
    live.rules.noCache = [noCache](std::string_view text) {
        return noCache->MatchPattern(text) >= 0 || noCache->MatchAddress(text);
    };
}

// The delivery-failure notices are the notice writers' (templates and transcript).
bool SendNotice(Router& router, const NoticeRequest& n) {
    const NoticeServices notices = router.Lists().Notices();
    return n.kind == NoticeKind::kTransient ? SendTransientFailureNotice(notices, n.transcript, n.to, n.subject, n.copy)
                                            : ReturnPermanentFailure(notices, n.transcript, n.to, n.subject, n.copy);
}

// An outbound session's view of the Router: its tables, its notice writers
// and the cycle's shared queue lists. Each session has its own and ends
// before the Router does.
class RouterOutbound final : public OutboundPort {
public:
    explicit RouterOutbound(Router& router) : r_(router) {}

    std::set<std::string>* QueueList(bool lan) override { return lan ? &State().lanList : &State().remoteList; }
    const UnlessPacket* MxCache() const override { return r_.MxCache(); }
    int ContentFilter(std::string& path, std::string& report) override {
        const DeliveryServices& d = r_.Delivery();
        return d.filter ? d.filter->Run(path, report, kQueueRemote) : 0;
    }
    bool Notice(const NoticeRequest& n) override { return SendNotice(r_, n); }
    void CountSent() override { ++r_.Stats().SmtpSent; }
    bool IsAddressSuppressed(const std::string& domain, const std::string& sender) const override {
        const DeliveryServices& d = r_.Delivery();
        return d.suppression && d.suppression->IsAddressSuppressed(domain, sender);
    }
    bool InformSuppressed(const std::string& domain) const override {
        const DeliveryServices& d = r_.Delivery();
        return d.suppression && d.suppression->InformSuppressed(domain);
    }
    bool IsListSenderBlocked(const std::string& list, const std::string& sender) const override {
        const DeliveryServices& d = r_.Delivery();
        return d.lists && d.lists->IsSenderBlocked(list, sender);
    }
    void RefusalNotice(Rfc822& message, const std::string& templ) override {
        TemplateOptions o;
        o.spoolRaw = true;
        const std::string path = message.GetFilePath();
        const std::string work = ApplyMessageTemplate(r_.Delivery(), message, templ, o);
        if (!work.empty()) std::remove(work.c_str());
        message.SetFilePath(path);
    }
    // Only lists the engine loaded prune their members.
    bool PruneListMember(const std::string& list, const std::string& member, const std::vector<std::string>& transcript,
                         const std::function<void(std::string_view)>& log) override {
        if (!r_.Lists().Mailing().files) return false;
        return PruneBouncingMember(r_.Lists().Notices(), list, member, transcript, log);
    }

private:
    Router& r_;
};

}  // namespace

int FreeSessionSlots(int max, int running) { return std::max(0, max - running); }

int StartSmtpSends(Router& router, const std::string& dir) {
    const int max = router.GetSetup().GetMaxOutboundSmtpInt();
    int n = Counters().OutboundSmtpSessionCount;
    if (FreeSessionSlots(max, n) == 0) return 0;
    ListQueueFiles(dir, State().remoteList);
    int started = 0;
    for (; n < max && !State().remoteList.empty(); ++n) {
        auto* session = dynamic_cast<SmtpClient*>(router.CreateSession(kSmtpOutboundSession));
        if (!session) continue;
        std::string path;
        if (session->LoadNextMessage(path)) {
            session->StartDelivery(path);
            ++started;
        } else {
            session->Disconnect();
        }
    }
    return started;
}

void ProcessLanDomainQueue(Router& router, const std::string& dir) {
    // Asked by every local pass: a folder found empty is listed again only once it changed.
    const QuietFolderCheck quiet(dir);
    if (quiet.Unchanged()) return;
    if (CountQueueFiles(dir, ".msg") <= 0) {
        quiet.NoteNothingToDo();
        return;
    }
    ListQueueFiles(dir, State().lanList);
    const int max = router.GetSetup().GetMaxOutboundSmtpInt();
    for (int n = Counters().OutboundSmtpSessionCount; n < max && !State().lanList.empty(); ++n) {
        auto* session = dynamic_cast<SmtpClient*>(router.CreateSession(kSmtpOutboundSession));
        if (!session) continue;
        session->SetLanDelivery(true);
        std::string path;
        if (session->LoadNextMessage(path)) session->StartDelivery(path);
        else session->Disconnect();
    }
}

void StartDequeueSignal(Router& router) {
    auto* session = dynamic_cast<SmtpClient*>(router.CreateSession(kDequeueSession));
    if (!session) return;
    const Setup& s = router.GetSetup();
    const bool afterHelo = s.GetYesNo(setting::kDequeueDequeueAfterHelo);
    session->SetDequeue(afterHelo);
    session->SetSender("Quillon@" + s.GetDomainName());
    session->AddRecipient(s.GetDequeueHost());
    session->SetPort(static_cast<std::uint32_t>(s.GetDequeuePortInt() > 0 ? s.GetDequeuePortInt() : 25));
    if (afterHelo) session->ConnectToDomain(s.GetDequeueHost());
    else session->Connect(s.GetDequeueHost(), static_cast<std::uint32_t>(s.GetDequeuePortInt()));
}

namespace {

// Steps after the link: collection, the dequeue signal, the sends.
void CycleSends(Router& router, const std::string& dir, bool dequeue, bool collect) {
    CycleState& st = State();
    const Setup& s = router.GetSetup();
    EngineWork* work = router.Work();
    if (collect && work) work->StartCollection(router);
    if (Counters().OutboundSmtpSessionCount > 0 && !s.GetYesNo(setting::kAdvancedReentrantSmtp)) return;
    if (!router.ServersStarted() || !router.SmtpRunning()) return;
    if (dequeue && s.GetYesNo(setting::kDequeueEnableDequeue)) StartDequeueSignal(router);
    if (s.GetYesNo(setting::kPOPBeforeSendPOPBeforeSend)) {
        // The sends start when that session ends (WM_STARTSMTPSENDS).
        if (!work || !work->StartPopBeforeSend(router))
            router.WriteLog("POP before send is not available; outbound sessions are not started.");
        return;
    }
    StartSmtpSends(router, dir);
    if (dir == s.GetRetryQ()) st.retryRun = true;
}

// True when the cycle must bring the link up before it goes on.
bool MustDial(Router& router, const DialupEngine& d) {
    const Setup& s = router.GetSetup();
    const bool connectFirst = s.GetYesNo(setting::kRASConnectFirst);
    if (connectFirst && s.GetYesNo(setting::kRASUseAnyRasSession) && d.IsConnected(true)) return false;
    return connectFirst && !d.OwnConnection() && d.Available();
}

}  // namespace

void ProcessRemoteQueue(Router& router, const std::string& dir, bool dial, bool preProcess, bool dequeue) {
    CycleState& st = State();
    const Setup& s = router.GetSetup();
    // A cycle whose program still runs, or that dials, holds off the others.
    if (RemotePreProcessRunning(router)) return;
    DialupEngine* dialup = router.Dialup();
    if (dialup && dialup->Busy()) return;
    // A retry run holds off every other cycle until its sessions have ended.
    if (st.retryRun && Counters().OutboundSmtpSessionCount > 0) return;
    st.retryRun = false;
    if (LiveIpCache* cache = router.IpCache(); cache && cache->packet.clearCache) ClearIpCache(cache->packet);
    // An interval run only follows a full interval without a remote cycle.
    if (Scheduler* scheduler = router.Schedule()) scheduler->RestartInterval();
    // The remote program runs off the loop; the cycle goes on once it ended.
    if (preProcess && RunRemotePreProcess(router, [&router, dir, dial, dequeue] {
            ProcessRemoteQueue(router, dir, dial, false, dequeue);
        }))
        return;
    if (dial && dialup && MustDial(router, *dialup)) {
        // Nothing to send, no reason to dial.
        if (s.GetYesNo(setting::kRASDialOnOutbound) && CountQueue(router.Delivery(), kQueueRemote) <= 0) return;
        if (!s.GetHostProfile().empty()) {
            dialup->DialForCycle([&router, dir, dequeue](bool connected) {
                if (connected) CycleSends(router, dir, dequeue, true);
            });
            return;
        }
    }
    // Without dial (the end of a domain-wide collection) nothing is collected.
    CycleSends(router, dir, dequeue, dial);
}

void ReloadIpCache(Router& router) { LoadIpCache(router); }

void InstallRemoteCycle() {
    for (int kind : {kSmtpOutboundSession, kDequeueSession})
        RegisterSessionFactory(kind, [](Router& r, int number, int k) {
            return MakeSmtpClient(number, k, std::make_unique<RouterOutbound>(r), r.Host());
        });
}

void BuildRemoteCycleTables(Router& r) {
    LoadIpCache(r);
}

void AgeLiveIpCache(Router& router) {
    if (LiveIpCache* cache = router.IpCache()) cache->Age();
}

}  // namespace qn
