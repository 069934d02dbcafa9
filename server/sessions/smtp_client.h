// Owns `SmtpClient`, the outbound SMTP session (SMTP outbound and dequeue
// signal kinds): it takes the next file of the Router's remote (or LAN-domain)
// queue list, locks it, resolves the receiving host itself (MX cache, DNS MX
// and A queries through its own DNS client, IP cache, hosts file, gateway),
// speaks HELO/EHLO, MAIL, RCPT, DATA and QUIT, and on failure moves on to the
// next mail exchanger, the gateway, the retry queue or back to the sender.
// Created by the remote cycle through the Router's session factory. Never
// sends a message twice: the lock stays until the session is done with the
// message, also across mail exchangers; never uses the system resolver.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/setup_keys.h"
#include "server/sessions/delivery_failures.h"
#include "server/sessions/dns_client.h"
#include "server/sessions/mx_resolver.h"
#include "server/sessions/smtp_replies.h"
#include "server/sessions/smtp_reply_reader.h"
#include "server/sessions/tcp_wnd.h"

namespace qn {

class Rfc822;
class UnlessPacket;

constexpr std::size_t kLocalCopyLineMax = 4999;
constexpr int kLocalCopyPriority = 80;
constexpr std::size_t kSenderFieldMax = 255;

// What the outbound sessions need from the engine above them; implemented
// by the remote cycle, handed to each session at its making. A session
// without it sends nothing and tells nobody.
class OutboundPort {
public:
    virtual ~OutboundPort() = default;
    // The shared list of queue files (the LAN-domain queue's or the remote
    // one's), sorted by priority (the name), taken from the front.
    virtual std::set<std::string>* QueueList(bool lan) = 0;
    virtual const UnlessPacket* MxCache() const = 0;
    // Content filter: path in/out, report lines; answers 4 when it deleted the message.
    virtual int ContentFilter(std::string& path, std::string& report) = 0;
    virtual bool Notice(const NoticeRequest& notice) = 0;
    virtual void CountSent() = 0;   // the server's "SMTP messages sent" statistic
    // Outbound policy: the suppression list (domain, sender), whether the
    // domain informs suppressed senders, and a list's kill file (list, sender).
    virtual bool IsAddressSuppressed(const std::string& domain, const std::string& sender) const = 0;
    virtual bool InformSuppressed(const std::string& domain) const = 0;
    virtual bool IsListSenderBlocked(const std::string& list, const std::string& sender) const = 0;
    // Runs a refusal template (full path) against the message and spools the
    // notice to its sender as a RAW file.
    virtual void RefusalNotice(Rfc822& message, const std::string& templatePath) = 0;
    // A member's copy of a list message failed for good: the list side
    // removes the member when the list prunes bouncing members (list, member,
    // transcript, the transcript's log). True when the list prunes.
    virtual bool PruneListMember(const std::string& list, const std::string& member,
                                 const std::vector<std::string>& transcript,
                                 const std::function<void(std::string_view)>& log) = 0;
};

// The lock file of a message: its name with the extension ".lck".
std::string MessageLockPath(const std::string& message);
// Creates the lock ("Lockcount=1") only when none exists. False: another
// part of the server holds the message.
bool LockMessage(const std::string& lockPath);

// Writes a local-queue copy of message for one recipient ("X-Quillon-Deliver-To:").
bool CopyForLocalRecipient(const std::string& destination, const std::string& message, const std::string& recipient);

class SmtpClient : public TcpWnd {
public:
    // port: null when no engine runs (tests).
    SmtpClient(int sessionNumber, int kind, std::unique_ptr<OutboundPort> port = nullptr, SessionHost* host = nullptr);
    ~SmtpClient() override;

    // ---- called by the remote cycle ----
    bool LoadNextMessage(std::string& path);
    void StartDelivery(const std::string& path);
    void SetLanDelivery(bool lan) { LanDomainDelivery = lan; }
    // Dequeue signal set-up.
    void SetDequeue(bool afterHelo) {
        DequeueSignal = true;
        DequeueAfterHelo = afterHelo;
    }
    void SetPort(std::uint32_t port) { SmtpOutPort = port; }
    void AddRecipient(std::string_view address);
    void SetSender(std::string_view sender);
    void ConnectToDomain(std::string_view domain);
    bool Connect(std::string host, std::uint32_t port);

    void StartSession() override {}
    void ProcessInput() override { IoBuffer.clear(); }
    void ProcessReply() override;
    void EndSession() override;
    void Disconnect() override;
    void OnSendComplete() override;
    void OnTimeout() override;
    bool ReturnToSender(bool permanent) override;
    void PruneBouncingMember();
    void OnConnectFailed() override;

    plat::LRESULT WindowProc(unsigned msg, plat::WPARAM wParam, plat::LPARAM lParam) override;

protected:
    std::string SelectDnsServer() override;
    void OnDnsSocketEvent(unsigned event, unsigned error) override;
    void TryNextHost() override;
    void EvDnsTick() override;
    plat::SocketHandle DnsSocketHandle() const override { return dns_.Handle(); }

private:
    // The engine's notice writer for the failure texts; empty without an engine.
    NoticeSender NoticeToSender() const;
    void ResolveMx(const std::string& domain);
    void SendQuery(const std::string& name, std::uint16_t type);
    void ReadDnsReply();
    bool OpenConnection(const std::string& address, std::uint32_t port);
    bool TakeNextMx(std::string& host);
    // One client command from the reply table (with [Custom-SMTP]).
    bool SendCommand(int id, std::initializer_list<ReplyArg> args = {});
    void HandleFailure(int code, const std::string& line);
    // Ends the session over a reply that broke its bounds; the message stays
    // queued as after any temporary failure.
    void EndOverBadReply(std::string_view why);
    // Seconds a reply may take from its first byte to its last line.
    int ReplySeconds() const;
    void ResetForNextHost();
    void SendNextRecipient();
    void SendText();
    bool SendNextMessage();
    // Moves the message to the bad-message queue ("moved" names the copy,
    // "%s") and ends; a message that cannot be copied stays in its queue.
    void MoveToBadQueue(int movedId, std::string_view movedText);
    // Accounts that may send only locally, suppressed senders, list kill
    // files: true when the message was stopped (the session then ends).
    bool StoppedByPolicy(Rfc822& msg);
    void RefuseToSender(Rfc822& msg, const std::string& sender, const std::string& templateFile);
    void DropMessage();
    void ReleaseMessage();
    std::string Gateway() const;
    FailedMessage Failed() const;
    RetrySettings Retry() const;
    void LogLine(std::string_view text) { Log(std::string(text)); }
    bool Yes(const SettingKey& flag) const;

    std::unique_ptr<OutboundPort> port_;
    DnsClient dns_;
    int ignoredDatagrams_ = 0;                 // logged for the question asked
    SmtpReplyReader reader_;
    std::size_t unloggedLines_ = 0;            // of the reply being read
    MxList mx_;
    bool mxPending_ = false, aPending_ = false;
    int dnsAttempt_ = 1, maxDnsAttempts_ = 3;
    bool usePrimaryNext_ = true;
    std::uint16_t dnsPort_ = 53;
    std::string hostsAddress_;

    std::vector<std::string> recipients_;      // still to send, sorted
    std::vector<std::string> allRecipients_;   // of the message, for the next host
    std::string messageFile_, lockFile_;
    std::string sender_;                       // From field: where notices go
    std::string listName_, listMember_;        // a list copy: its list and its member
    std::string mailFrom_;                     // the envelope sender sent in MAIL
    std::string toField_, hostField_;
    bool ehloSent_ = false, sizeOffered_ = false, ignoreRcptErrors_ = false;
    bool transientFailure_ = false, quitReceived_ = false, delivered_ = false, redirected_ = false;
    bool haveMessage_ = false;
};

std::unique_ptr<TcpWnd> MakeSmtpClient(int sessionNumber, int kind, std::unique_ptr<OutboundPort> port,
                                       SessionHost* host);

}  // namespace qn
