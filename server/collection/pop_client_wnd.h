// Owns `PopClientWnd`, the session window of the POP3 collection client in
// its three roles (the client side of the POP3 session kind, kept apart from
// the server's PopWnd): Roundfetch (one account's remote mailboxes, entry
// after entry, each with its own connection), Sweepbox (the domain-wide
// mailbox) and the logon before sending. It looks up the remote host, feeds
// the bytes received to the dialogue (PopClient), writes each retrieved
// message to a work file in the SMTP inbound directory, has its copies
// prepared and committed in one step off the loop, and only then lets the
// dialogue delete the remote copy; it saves the store of collected ids and
// the duplicate list when an entry or the session ends. Created by the
// collection run (collection_run.h) through the Router's session factory.
// Never blocks, never logs the remote password, never deletes remotely what
// is not safe on disk.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/string_collection.h"
#include "server/collection/collection_route.h"
#include "server/collection/collection_store.h"
#include "server/collection/pop_client.h"
#include "server/collection/roundfetch_list.h"
#include "server/lists/notices.h"
#include "server/sessions/dns_client.h"
#include "server/sessions/tcp_wnd.h"

namespace qn {

// What a collection session needs from the running engine; implemented
// over the Router by the collection run, handed to each session at its
// making.
class CollectionPort {
public:
    virtual ~CollectionPort() = default;
    virtual const QueueServices* Queue() const = 0;
    virtual const DeliveryServices* Delivery() const = 0;
    // The next line of the Router's Roundfetch work list (taken off it).
    virtual std::optional<std::string> TakeRoundfetchEntry() = 0;
    // The hourly permission for the large-message notice: true once, then
    // false until the Router sets it again.
    virtual bool TakeLargeMessageWarning() = 0;
    virtual void CountCollected() = 0;   // the server's "collected by POP" statistic
    virtual NoticeServices Notices() const = 0;   // the notice writers' services
};

class PopClientWnd : public TcpWnd {
public:
    // engine: null when no engine runs (nothing is stored, nobody told).
    PopClientWnd(int sessionNumber, int kind, std::unique_ptr<CollectionPort> engine = nullptr,
                 SessionHost* host = nullptr);
    ~PopClientWnd() override;

    // ---- set-up by the collection run ----
    // This session collects Roundfetch entries.
    void SetRoundfetch() { roundfetch_ = true; }
    // Takes the next Roundfetch entry and connects to its host. False when
    // the list is empty or the entry names no host (the caller then ends
    // the session).
    bool StartRoundfetch();
    // Holds the POP lock in the SMTP inbound directory while the session runs.
    void LockCollection();
    void SetLogon(std::string_view logon) { logon_ = logon; }
    void SetPassword(std::string_view password) { password_ = password; }
    void SetCollectionAddresses(std::string_view host);
    void SetLeaveMail(bool leave) { leaveMail_ = leave; }
    void SetStopAfterPass() { stopAfterPass_ = true; }
    void SetRunQueuesOnClose() { RunQueuesOnClose = true; }
    // Looks the host up (address, IP cache, hosts file, DNS) and connects.
    // False when the attempt cannot start.
    bool Connect(const std::string& host, std::uint32_t port);

    const PopClient* Client() const { return client_.get(); }

    // ---- TcpWnd ----
    void StartSession() override {}
    void ProcessInput() override { IoBuffer.clear(); }
    void ProcessReply() override;
    void EndSession() override;
    void Disconnect() override;
    void OnTimeout() override;
    plat::LRESULT WindowProc(unsigned msg, plat::WPARAM wParam, plat::LPARAM lParam) override;

protected:
    void DiscardWorkFile() override;
    void OnDnsSocketEvent(unsigned event, unsigned error) override;
    void EvDnsTick() override;
    plat::SocketHandle DnsSocketHandle() const override { return dns_.Handle(); }

private:
    bool OpenConnection(const std::string& address);
    void SendAQuery();
    void BeginDialogue();
    void PostEnd();
    void FinishEntry();
    void CloseWindow();
    bool TakeAccount(const RoundfetchEntry& entry);
    std::optional<std::string> QuotaRefusal(int number, long long size) const;
    bool BeginMessage(int number, long long size);
    bool WriteMessageText(std::string_view text);
    void MessageDone(int number, const std::string& uidl);
    void Committed(CommitResult result, const std::string& uidl, const std::string& journal,
                   const std::string& dedupe);
    void KeepFailedMessage(const std::string& uidl);
    void MessageLeft(const std::string& uidl, const std::string& why);
    // A message that never ended broke the connection off: a new connection
    // collects the rest, leaving it. False when none is made.
    bool ConnectAgainWithout(const std::string& uidl);
    // Seconds a reply line may take from its first byte to its end.
    int ReplySeconds() const;
    // Seconds a retrieved message of the announced size may take.
    int MessageSeconds(long long size) const;
    // Sets the deadline of the reply in progress (none between replies).
    void TimeReply();
    std::string KeptKey(const std::string& uidl) const;
    void SaveStore();
    void LoadSweepbox();

    bool roundfetch_ = false;
    bool noMoreEntries_ = false;        // the work list is done or an entry named no host
    bool stopAfterPass_ = false;
    bool leaveMail_ = false;
    bool lockWritten_ = false;
    bool endRequested_ = false;
    std::string logon_, password_, host_;
    std::uint32_t port_ = 110;
    std::unique_ptr<CollectionPort> engine_;
    std::unique_ptr<PopClient> client_;
    std::vector<std::string> leaveOnServer_;   // ids given up by this entry's earlier connections
    int connectsAgain_ = 0;
    unsigned generation_ = 1;           // the connection in progress (posted ends name it)
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    UidlStoreRef storeRef_;
    StringCollection store_;
    std::vector<std::string> doneJournals_;   // deleted once the store holding their ids is saved
    int maxUidlCount_ = 0;
    long long sizeLimit_ = 0;
    bool largeMet_ = false;
    std::string lockFile_;
    int currentNumber_ = 0;
    int deadlineSeconds_ = 0;           // the bound Deadline was set for

    std::optional<SweepboxState> sweepbox_;
    DuplicateList duplicates_;
    std::string duplicatesPath_;
    RoundfetchAccount account_;
    long long totalBytes_ = 0;

    DnsClient dns_;
    std::uint16_t dnsPort_ = 53;
    int dnsAttempt_ = 1;
    int maxDnsAttempts_ = 3;
};

// The factory the collection run registers for the kinds 2, 3 and 10.
std::unique_ptr<TcpWnd> MakePopClientSession(int sessionNumber, int kind, std::unique_ptr<CollectionPort> engine,
                                             SessionHost* host);

}  // namespace qn
