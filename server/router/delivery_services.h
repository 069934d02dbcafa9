// Owns the table of hooks through which the mail run (RAW conversion, system
// mailbox, local delivery, mailbox writing) reaches the rest of the server:
// the configuration store, the log, the alias table, suppression, the content
// filter, lists, gateways, auto-responders and the remote side. The engine
// fills one table at start-up; tests fill only what they need. Every hook may
// be empty and then means "none" / "no" / "not taken". Never owns any of the
// objects the hooks reach.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qn {

class Setup;
class Rfc822;
class StoreHandover;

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

struct DeliveryServices {
    const Setup* setup = nullptr;
    // The files the store still holds (store_handover.h); null: no store
    // shares them, and a held file is left for a later pass.
    StoreHandover* handover = nullptr;
    // Router::WriteLog: one line, stamped by the log.
    std::function<void(std::string_view)> log;
    // Lets waiting window messages run between files (the console stays responsive).
    std::function<void()> pump;

    // Alias table.
    std::function<bool(const std::string&)> isAlias;
    std::function<std::string(const std::string&)> resolveAlias;
    std::function<bool(const std::string& address, const std::string& name)> isAliasOf;

    // Content filter: path in/out (renamed on kFilterRan), report lines.
    std::function<int(std::string& path, std::string& report, int queue)> runContentFilter;
    // Whether the filter is switched on; unset counts as on when runContentFilter is set.
    std::function<bool()> contentFilterOn;
    // Suppression list: (domain, sender) -> suppressed; inform flag by domain.
    std::function<bool(const std::string&, const std::string&)> isAddressSuppressed;
    std::function<bool(const std::string&)> informSuppressed;

    // Lists.
    std::function<bool(const std::string& list, const std::string& sender)> isListSenderBlocked;
    // Expands list recipients in place into the entry forms ("{LIST:..}addr" ...).
    std::function<void(const std::string& sender, std::vector<std::string>& recipients,
                       const std::string& subject, bool digest)>
        expandListRecipients;
    // Members of a routed list as entries ("{ROUTED-LIST:list}addr").
    std::function<std::vector<std::string>(const std::string& list, bool digest)> expandMembers;
    std::function<ListDecoration(const std::string& list)> listDecoration;

    // Gateways: true when the gateway store took the message.
    std::function<bool(Rfc822&)> forwardToGateway;
    std::function<bool(const std::string& domain)> isGatewayDomain;
    std::function<std::string(const std::string& domain)> domainIp;

    // Auto-responders (account address A, sender, message).
    std::function<bool(const std::string& account, const std::string& sender, const std::string& precedence)>
        shouldAutoRespond;
    std::function<void(const std::string& account, Rfc822&)> sendAutoResponse;
    std::function<bool(Rfc822&, const std::string& account, const std::string& sender, std::string& list)>
        addResponderToGroup;
    std::function<bool(Rfc822&, const std::string& account, const std::string& sender, std::string& list)>
        removeResponderFromGroup;
    std::function<bool(const std::string& account)> hasRunProcess;
    std::function<void(const std::string& account, const std::string& mailboxFile)> runAccountProcess;
    // The mailed command that installs an auto-responder: 1 when set, 0 when
    // refused (the file must lie inside the application directory tree).
    std::function<int(int accountIndex, const std::string& responseFile)> setAccountAutoResponder;

    // Header translation of copies from a local sender to a remote recipient.
    std::function<std::string(const std::string& line)> translateLine;
    std::function<void(const std::string& path, long headerEnd)> translateFile;

    // The system mailbox's command interpreter (one command message).
    std::function<bool(const std::string& path)> processMailCommands;

    // The local pre-process program and the LAN-domain queue send. The
    // program runs off the pass: false means it was started and the pass is
    // made again once it has ended, so this one stops here.
    std::function<bool()> runLocalPreProcess;
    std::function<void()> processLanDomainQueue;
    // The remote cycle, when the schedule ties it to the mail run.
    std::function<bool()> isRemoteOnMailRun;
    std::function<void()> processRemoteQueue;
    // Status bar text (empty: restore the Router's own).
    std::function<void(const std::string&)> status;
    // The count of RAW files converted (console statistics).
    std::function<void(int)> addRawStatistics;

    void Log(std::string_view text) const {
        if (log) log(text);
    }
};

}  // namespace qn
