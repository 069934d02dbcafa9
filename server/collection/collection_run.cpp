/*
 * Starts the sessions that fetch mail from remote POP servers and ties them to the Router.
 * InstallCollection has to run first, since it registers the factory that makes a session for each
 * of the three kinds. Each start function checks that no run of its kind is active, reads the
 * settings, prepares a session and starts it; a session whose start fails is ended at once.
 * Roundfetch sessions share one work list in RunState, filled at the start of a run and taken
 * entry by entry through each session's RouterCollection.
 */
#include "server/collection/collection_run.h"

#include <deque>
#include <string>

#include "foundation/mailbox_locks.h"
#include "foundation/setup.h"
#include "foundation/userdb_api.h"
#include "platform/files.h"
#include "server/collection/collection_store.h"
#include "server/collection/pop_client_wnd.h"
#include "server/collection/roundfetch_list.h"
#include "server/router/list_services.h"
#include "server/router/router.h"
#include "server/router/router_hooks.h"
#include "server/sessions/session_kind.h"

namespace qn {

namespace {

// The Router-wide state of the collection (one Router per process).
struct RunState {
    std::deque<std::string> roundfetch;   // entries still to collect in this run
    // Goes up only while SometimesCheck is on; a cycle skipped because sessions still run is not
    // counted.
    int cycles = 0;                       // for [Roundfetch] SometimesCheck
};

RunState& State() {
    static RunState state;
    return state;
}

// Null when no session could be made or it is of another class, so each caller tests the result
// before use.
PopClientWnd* NewSession(Router& router, int kind) { return dynamic_cast<PopClientWnd*>(router.CreateSession(kind)); }

// The filter handed to PruneRoundfetchList. While the user library is not loaded no address counts
// as collecting, and an unknown address (negative index) must not reach the second lookup.
bool AccountCollects(const std::string& address) {
    if (!IsUserLibraryLoaded()) return false;
    const int idx = UserDb().QN_GetByEmail(address.c_str());
    return idx >= 0 && UserDb().QN_GetEnableRoundfetch(idx);
}

// A collection session's view of the Router and of the run's work list;
// each session has its own and ends before the Router does.
class RouterCollection final : public CollectionPort {
public:
    explicit RouterCollection(Router& router) : r_(router) {}

    const QueueServices* Queue() const override { return &r_.Queue(); }
    const DeliveryServices* Delivery() const override { return &r_.Delivery(); }
    // The entry leaves the list before it is returned, so no two sessions of a run get the same
    // one. An empty answer means the list is used up.
    std::optional<std::string> TakeRoundfetchEntry() override {
        std::deque<std::string>& list = State().roundfetch;
        if (list.empty()) return std::nullopt;
        std::string line = std::move(list.front());
        list.pop_front();
        return line;
    }
    // Reads the permission and clears it in one step: after one true answer it stays false until
    // the Router's flag is set again.
    bool TakeLargeMessageWarning() override {
        bool& permitted = r_.LargeMessageWarning();
        const bool was = permitted;
        permitted = false;
        return was;
    }
    void CountCollected() override { ++r_.Stats().PopReceived; }
    NoticeServices Notices() const override { return r_.Lists().Notices(); }

private:
    Router& r_;
};

}  // namespace

void StartSweepboxCollection(Router& router) {
    const Setup& s = router.GetSetup();
    if (!s.GetYesNo(setting::kSweepboxUseSweepbox)) return;
    if (Counters().SweepboxRunning) return;
    if (auto lock = plat::FindNoCase(s.GetSmtpInbound(), kPopLockName)) {
        // A lock while sessions run may be theirs; with none running it is stale.
        if (Counters().LiveSessionCount > 0) return;
        std::remove(lock->c_str());
    }
    const std::string host = s.GetSweepboxHostName();
    if (host.empty()) return;
    PopClientWnd* session = NewSession(router, kSweepboxSession);
    if (!session) return;
    session->LockCollection();
    session->SetLogon(s.GetSweepboxUserName());
    session->SetPassword(s.GetSweepboxPassword());
    session->SetCollectionAddresses(host);
    session->SetLeaveMail(s.GetYesNo(setting::kSweepboxLeaveMail));
    session->SetRunQueuesOnClose();
    if (!session->Connect(host, static_cast<std::uint32_t>(s.GetPortsPopOutInt()))) session->EndSession();
}

void StartRoundfetchCollection(Router& router) {
    // The work list is shared, so refilling it while sessions still take entries from it could
    // have a mailbox collected twice at once.
    if (Counters().RoundfetchSessionCount > 0) return;
    const Setup& s = router.GetSetup();
    RunState& st = State();
    if (s.GetYesNo(setting::kRoundfetchSometimesCheck)) {
        // With a frequency of 3, the first two cycles count 1 and 2 and return; the third reaches
        // 3, is no longer below the frequency, and collects.
        if (s.GetRoundfetchFrequencyInt() > ++st.cycles) return;
        st.cycles = 0;
    }
    RoundfetchPacket packet = RoundfetchPacket::Load(s);
    PruneRoundfetchList(packet.Entries(), s.GetDomainName(), AccountCollects);
    st.roundfetch.assign(packet.Entries().begin(), packet.Entries().end());
    const int max = s.GetMaxOutboundPopInt();
    // The list is tested again before each session, as those started earlier may already have
    // emptied it.
    for (int n = Counters().RoundfetchSessionCount; n < max && !st.roundfetch.empty(); ++n) {
        PopClientWnd* session = NewSession(router, kRoundfetchSession);
        // A session that could not be made still uses up its turn, so the loop ends even if every
        // creation fails.
        if (!session) continue;
        session->SetRoundfetch();
        if (!session->StartRoundfetch()) session->EndSession();
    }
}

void StartPopBeforeSend(Router& router) {
    if (Counters().PopBeforeSendRunning) return;
    const Setup& s = router.GetSetup();
    const std::string host = s.GetPOPBeforeSendHostName();
    const std::string user = s.GetPOPBeforeSendUserName();
    const std::string password = s.GetPOPBeforeSendPassword();
    // All three values are needed for a logon; with one missing no session is made.
    if (host.empty() || user.empty() || password.empty()) return;
    PopClientWnd* session = NewSession(router, kPopBeforeSendSession);
    if (!session) return;
    session->LockCollection();
    session->SetLogon(user);
    session->SetPassword(password);
    session->SetCollectionAddresses(host);
    session->SetStopAfterPass();
    // Its end (also this one) lets the Router start the sends.
    if (!session->Connect(host, static_cast<std::uint32_t>(s.GetPortsPopOutInt()))) session->EndSession();
}

void InstallCollection() {
    // Each session gets a RouterCollection of its own and owns it. The port keeps a reference to
    // the Router, not a copy.
    for (int kind : {kRoundfetchSession, kSweepboxSession, kPopBeforeSendSession})
        RegisterSessionFactory(kind, [](Router& r, int number, int k) {
            return MakePopClientSession(number, k, std::make_unique<RouterCollection>(r), r.Host());
        });
}

void StartCollection(Router& router) {
    StartSweepboxCollection(router);
    // The Roundfetch switch is tested here only; StartRoundfetchCollection itself does not look at
    // it.
    if (router.RoundfetchRunning()) StartRoundfetchCollection(router);
}

void ResetRoundfetchCount() { State().cycles = 0; }

void BuildCollection(Router& r) {
    // Before any purge of temp files: a journal names the temps it still needs.
    RecoverCollected(r.GetSetup().GetSmtpInbound(), [&r](std::string_view line) { r.WriteLog(line); });
}

void ReleaseCollection() {
    // The list is static and outlives the Router, so entries nobody took are dropped here. The
    // cycle count stays.
    State().roundfetch.clear();
}

}  // namespace qn
