// Owns the small interfaces through which the mail run (RAW conversion,
// system mailbox, local delivery, mailbox writing) reaches the rest of the
// server: the log, the alias table, suppression, the content filter, lists,
// gateways, auto-responders, the pre-process program and the remote side,
// and the table of them it is handed. The Router and the engine's modules
// implement them at start-up; tests implement only what they need. Never
// owns any of the objects the table points at.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/local_domains.h"
#include "foundation/rfc822.h"

namespace qn {

class Setup;
class Rfc822;
class Rfc822Log;
class StoreHandover;
class DurableWriter;
class RemovalFlusherSlot;
struct MailboxWriterState;

// Settings of one mailing list as the RAW converter decorates its copies.
struct ListDecoration {
    std::string password;            // ListPassword (clear)
    bool nameInSubject = false;
    bool threadNumbersInSubject = false;
    bool useMemberNames = false;
    bool useListName = true;
    bool insertCaption = true;
    bool htmlDigests = false;
    std::string replyAddress;        // empty: none
    std::string notificationsTo = "[trash]";
    std::string headerFile;          // full paths of existing files, or empty
    std::string footerFile;
    int routingLimit = 0;            // 0: no limit
    std::string remoteHost;
    bool ignoreRcptErrors = false;
};

// Result of the content filter (same numbers as the filter engine answers).
// kFilterHeld: a program started by a rule holds the message (or another worker has it locked): leave it.
enum FilterResult : int {
    kFilterAbsent = 0, kFilterNoPath = 1, kFilterAlready = 2, kFilterRan = 3, kFilterDeleted = 4, kFilterHeld = 5
};

// The log and the console while the mail run works.
class DeliveryUi {
public:
    virtual ~DeliveryUi() = default;
    // One line, stamped by the log.
    virtual void Log(std::string_view line) = 0;
    // Status bar text (empty: restore the Router's own).
    virtual void Status(const std::string& text) {}
    // The count of RAW files converted (console statistics).
    virtual void AddRawStatistics(int converted) {}
};

// The alias table.
class AliasLookup {
public:
    virtual ~AliasLookup() = default;
    virtual bool IsAlias(const std::string& address) const { return false; }
    // The address the alias stands for; any other address as given.
    virtual std::string Resolve(const std::string& address) const { return address; }
    virtual bool IsAliasOf(const std::string& address, const std::string& name) const { return false; }
};

// The suppression list.
class SuppressionCheck {
public:
    virtual ~SuppressionCheck() = default;
    virtual bool IsAddressSuppressed(const std::string& domain, const std::string& sender) const = 0;
    // Whether the domain's postmaster hears of a suppressed message.
    virtual bool InformSuppressed(const std::string& domain) const { return false; }
};

// The content filter.
class ContentFilterPort {
public:
    virtual ~ContentFilterPort() = default;
    // A FilterResult; path in/out (renamed on kFilterRan), report lines.
    virtual int Run(std::string& path, std::string& report, int queue) = 0;
    virtual bool IsOn() const { return true; }
};

// The mailing lists as the RAW converter and local delivery see them.
class ListDelivery {
public:
    virtual ~ListDelivery() = default;
    virtual bool IsSenderBlocked(const std::string& list, const std::string& sender) const { return false; }
    // Expands list recipients in place into the entry forms ("{LIST:..}addr" ...).
    virtual void ExpandRecipients(const std::string& sender, std::vector<std::string>& recipients,
                                  const std::string& subject, bool digest) const {}
    // Members of a routed list as entries ("{ROUTED-LIST:list}addr").
    virtual std::vector<std::string> ExpandMembers(const std::string& list, bool digest) const { return {}; }
    virtual ListDecoration Decoration(const std::string& list) const { return {}; }
    // A forwarded copy to a list, spooled as a RAW message to it (list
    // address, sender, subject, content type, body file). False: not spooled.
    virtual bool SpoolToList(const std::string& list, const std::string& sender, const std::string& subject,
                             const std::string& contentType, const std::string& body) const {
        return false;
    }
};

// The gateway store.
class GatewayDelivery {
public:
    virtual ~GatewayDelivery() = default;
    // True when the gateway store took the message.
    virtual bool Forward(Rfc822& message) const = 0;
    virtual bool IsGatewayDomain(const std::string& domain) const { return false; }
};

// Delivery receipts: runs the receipt template (full path) over the message.
class ReceiptPort {
public:
    virtual ~ReceiptPort() = default;
    virtual void SendReceipt(Rfc822& message, const std::string& templatePath) const = 0;
};

// The IP address a local domain answers with.
class DomainIpLookup {
public:
    virtual ~DomainIpLookup() = default;
    virtual std::string DomainIp(const std::string& domain) const = 0;
};

// The auto-responders of the accounts (account address, sender, message).
class AutoResponderPort {
public:
    virtual ~AutoResponderPort() = default;
    // False when no responder setting names the account: every question
    // below would answer no, so none needs asking.
    virtual bool AnswersFor(const std::string& account) const { return true; }
    virtual bool ShouldAutoRespond(const std::string& account, const std::string& sender,
                                   const std::string& precedence) const {
        return false;
    }
    virtual void SendAutoResponse(const std::string& account, Rfc822& message) const {}
    virtual bool AddToGroup(Rfc822& message, const std::string& account, const std::string& sender,
                            std::string& list) const {
        return false;
    }
    virtual bool RemoveFromGroup(Rfc822& message, const std::string& account, const std::string& sender,
                                 std::string& list) const {
        return false;
    }
    virtual bool HasRunProcess(const std::string& account) const { return false; }
    virtual void RunAccountProcess(const std::string& account, const std::string& mailboxFile) const {}
    // The mailed command that installs an auto-responder: 1 when set, 0 when
    // refused (the file must lie inside the application directory tree).
    virtual int SetAccountAutoResponder(int accountIndex, const std::string& responseFile) const { return 0; }
};

// Header translation of copies from a local sender to a remote recipient.
class CopyTranslation {
public:
    virtual ~CopyTranslation() = default;
    virtual std::string TranslateLine(const std::string& line) const = 0;
    virtual void TranslateFile(const std::string& path, long headerEnd) const = 0;
};

// The system mailbox's command interpreter (one command message).
class MailCommandPort {
public:
    virtual ~MailCommandPort() = default;
    virtual bool ProcessMailCommands(const std::string& path) = 0;
};

// The local pre-process program. It runs off the pass: false means it was
// started and the pass is made again once it has ended, so this one stops here.
class LocalPreProcess {
public:
    virtual ~LocalPreProcess() = default;
    virtual bool ReadyForPass() = 0;
};

// Whether the send/receive schedule ties the remote cycle to the mail run.
class RemoteSchedule {
public:
    virtual ~RemoteSchedule() = default;
    virtual bool RemoteOnMailRun() const = 0;
};

// The queues the mail run sends on.
class QueueSends {
public:
    virtual ~QueueSends() = default;
    virtual void ProcessLanDomainQueue() {}
    virtual void ProcessRemoteQueue() {}
};

// What the mail run (RAW conversion, system mailbox, local delivery, mailbox
// writing) is handed. A null member: that part is absent ("none" / "no" /
// "not taken").
struct DeliveryServices {
    const Setup* setup = nullptr;
    const LocalDomainSource* local = nullptr;   // which addresses are served here; null: none
    // The files the store still holds (store_handover.h); null: no store
    // shares them, and a held file is left for a later pass.
    StoreHandover* handover = nullptr;
    DeliveryUi* ui = nullptr;
    AliasLookup* aliases = nullptr;
    SuppressionCheck* suppression = nullptr;
    ContentFilterPort* filter = nullptr;
    ListDelivery* lists = nullptr;
    GatewayDelivery* gateways = nullptr;
    DomainIpLookup* domainIps = nullptr;
    AutoResponderPort* responders = nullptr;
    CopyTranslation* translation = nullptr;
    MailCommandPort* mailCommands = nullptr;
    LocalPreProcess* preProcess = nullptr;
    RemoteSchedule* schedule = nullptr;
    QueueSends* sends = nullptr;
    Rfc822Log* messageLog = nullptr;   // the parsing lines of the messages delivery reads
    // The engine's writer workers (null: mailbox copies are written inline)
    // and the flusher of their removals (null: removals are synced at once).
    DurableWriter* writer = nullptr;
    RemovalFlusherSlot* removals = nullptr;
    // What the mailbox writer keeps between copies (null: each copy alone).
    MailboxWriterState* mailboxes = nullptr;
    ReceiptPort* receipts = nullptr;   // null: no receipt is written

    void Log(std::string_view text) const {
        if (ui) ui->Log(text);
    }
    const LocalDomainSource& Local() const { return local ? *local : NoLocalDomains(); }
    // What the messages delivery reads are given at their making.
    Rfc822Context Messages() const { return {setup, messageLog}; }
};

// One module's objects behind the mail run's services: made at set-up and
// owned by the Router until tear-down; Plug points the table at them.
class DeliveryModule {
public:
    virtual ~DeliveryModule() = default;
    virtual void Plug(DeliveryServices& delivery) = 0;
};

}  // namespace qn
