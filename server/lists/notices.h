// Owns the writers of the notices and answers the server mails itself as
// RAW files (raw_notice.h): list notes and confirmations, the answers to
// mailed commands, the disk warnings. Each writer applies the recipient
// guard (and, where marked, refuses mailing lists as recipients), composes
// its subject and body from the fixed texts and writes one RAW file; the
// next mail run turns it into mail. Used by the mailed commands, the list
// expansion and queue writers (through the Router's lists), the disk watch.
// Keeps no state; never logs a password or a logon's subject line.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/local_domains.h"
#include "server/lists/raw_notice.h"

namespace qn {

class Setup;
class ListFiles;
class TGroupList;

// What the writers need from the running server. Hooks may be empty: the
// template-based answers are then not written.
struct NoticeServices {
    const Setup* setup = nullptr;
    const LocalDomainSource* local = nullptr;   // which domains are served here; null: none
    const ListFiles* files = nullptr;
    const TGroupList* lists = nullptr;
    std::function<void(std::string_view)> log;
    std::function<bool(const std::string& address, const std::string& account)> isAliasOf;
    // Runs the message file through a template (the message macros); with
    // spool the result goes back to sender as a RAW message, otherwise the
    // work file's path is answered for appending ("" when it failed).
    // senderOverride, when not empty, stands for the message's sender.
    std::function<std::string(const std::string& message, const std::string& templ,
                              const std::string& senderOverride, bool spool)>
        applyMessageTemplate;
    // Expands an account template into workFile (account index, -1: none);
    // the work file's path or "".
    std::function<std::string(const std::string& templ, const std::string& workFile, int account)>
        expandAccountTemplate;
    // The lines of the server's status report between its head and the disk lines.
    std::function<std::vector<std::string>()> statusLines;
    // True when a domain is a gateway of this server (the re-spooler's queue choice).
    std::function<bool(const std::string&)> isGatewayDomain;
    // The local host's name and addresses for the address report (empty: none known).
    std::function<std::vector<std::string>()> localAddresses;
    // Offered every notice before it is written; true: it was taken (it goes
    // out some other way, e.g. gathered into one answer), so nothing is written.
    std::function<bool(const RawSpec&)> collect;

    void Log(std::string_view text) const {
        if (log) log(text);
    }
    const LocalDomainSource& Local() const { return local ? *local : NoLocalDomains(); }
};

// The system sender "Quillon@" + primary domain.
std::string SystemAddress(const NoticeServices& s);
// Guard of every writer; notToLists also refuses a mailing list (a leading '!' dropped).
bool MayNotify(const NoticeServices& s, std::string_view to, bool notToLists);

// ---- list notes ----
bool SendListTooBigNotice(const NoticeServices& s, const std::string& to, const std::string& list,
                          const std::string& movedTo, long long size, long long limit);
bool SendPrivateListNotice(const NoticeServices& s, const std::string& poster, const std::string& list);
bool SendSubscribeNote(const NoticeServices& s, const std::string& to, const std::string& member,
                       const std::string& list);
bool SendUnsubscribeNotice(const NoticeServices& s, const std::string& to, const std::string& member,
                           const std::string& list, bool automatic, const std::vector<std::string>& transcript);
bool SendSubscribeInfo(const NoticeServices& s, const std::string& to, const std::string& list, bool success);
bool SendUnsubscribeInfo(const NoticeServices& s, const std::string& to, const std::string& member,
                         const std::string& list, bool success);
// A member was added: the list's welcome file run against message (its
// sender taken as the member), else the subscription information; then the
// list's subscription note.
void NotifyListSubscribe(const NoticeServices& s, const std::string& message, const std::string& address,
                         const std::string& list);
bool SendSubscribeConfirmRequest(const NoticeServices& s, const std::string& address, const std::string& list);
bool SendUnsubscribeConfirmRequest(const NoticeServices& s, const std::string& address, const std::string& list);
bool SendWelcomePacketReply(const NoticeServices& s, const std::string& message, const std::string& address,
                            const std::string& list);

// ---- answers to mailed commands ----
bool SendHelpReply(const NoticeServices& s, const std::string& to);
bool SendNoCommandReply(const NoticeServices& s, const std::string& message, const std::string& to);
bool SendAccountInfoReply(const NoticeServices& s, int account, const std::string& to);
bool SendCatalogFile(const NoticeServices& s, const std::string& to, const std::string& path);
bool SendCatalogIndex(const NoticeServices& s, const std::string& catalog, const std::string& to,
                      const std::string& fileName, const std::string& password);
bool SendUserListReply(const NoticeServices& s, const std::string& to);
// list empty: every list of the directory.
bool SendListListing(const NoticeServices& s, const std::string& to, const std::string& list,
                     const std::string& password);
bool SendMailFormatsReply(const NoticeServices& s, const std::string& to);
bool SendDigestModeReply(const NoticeServices& s, const std::string& member, const std::string& requester,
                         const std::string& list, bool digest);
bool SendNoMailModeReply(const NoticeServices& s, const std::string& member, const std::string& requester,
                         const std::string& list, bool on);
bool SendSettingChangedReply(const NoticeServices& s, const std::string& to, const std::string& setting,
                             const std::string& value);
// The answer to a mailed setting that was refused, and why.
bool SendSettingRefusedReply(const NoticeServices& s, const std::string& to, const std::string& setting,
                             const std::string& why);
bool SendSuppressReply(const NoticeServices& s, const std::string& to, const std::string& list,
                       const std::string& address, bool added, bool succeeded);
// The administrator's logon (AdminName, compared without regard to case) and
// password (compared exactly) must match; a refusal writes nothing and says
// nothing about which of the two was wrong.
bool AdminLogonMatches(const NoticeServices& s, const std::string& logon, const std::string& password);
bool SendServerStatus(const NoticeServices& s, const std::string& logon, const std::string& password,
                      const std::string& to);
bool SendIpAddressReport(const NoticeServices& s, const std::string& logon, const std::string& password,
                         const std::string& to);

// ---- notices of the other subsystems ----
// A new account's welcome (the welcome template expanded for it).
bool SendWelcomeMessage(const NoticeServices& s, int account, const std::string& email, const std::string& domain);
// A "Welcome-Packet" command message to the server itself.
bool SendWelcomePacket(const NoticeServices& s, const std::string& address, const std::string& list);
bool SendNonLocalSummary(const NoticeServices& s, const std::string& to, const std::vector<std::string>& addresses,
                         const std::string& message);
bool SendNoAddressNotice(const NoticeServices& s, const std::string& to, const std::string& message);
bool SendRasErrorNotice(const NoticeServices& s, int code, const std::string& entry, const std::string& errorText);
bool SendSweepboxLargeMessageNotice(const NoticeServices& s, const std::string& to, bool deleted);
// A message of a collected mailbox (logon on host) was left there; why is the log line that says so.
bool SendCollectionLeftNotice(const NoticeServices& s, const std::string& to, const std::string& host,
                              const std::string& logon, const std::string& why);
// The delivery failures: false (nothing written) for list mail, and for a
// forwarded copy when [Special] DeleteBadForwardedMail asks for it (permanent
// failures only). The message file itself is attached and removed afterwards.
bool ReturnPermanentFailure(const NoticeServices& s, const std::vector<std::string>& transcript,
                            const std::string& to, const std::string& subject, const std::string& message);
bool SendTransientFailureNotice(const NoticeServices& s, const std::vector<std::string>& transcript,
                                const std::string& to, const std::string& subject, const std::string& message);
// The body of source (everything after its header) as a RAW message.
bool SpoolRawTextMessage(const NoticeServices& s, const std::string& to, const std::string& from,
                         const std::string& subject, const std::string& contentType, const std::string& source);

// ---- putting a message back into the queues ----
inline constexpr std::string_view kRedirectRecipient = "Quillon-Redirect";
// Copies message into the queues once per recipient of the comma list (a
// recipient "Quillon-Redirect" takes the delivery address the server itself
// wrote into the message, never one a sender could write). True when every
// recipient was queued; false at the first one that could not be (those
// before it stay queued). The message file is left in place.
bool RespoolMessage(const NoticeServices& s, const std::string& recipients, const std::string& message,
                    const std::string& subjectSuffix, const std::string& routeHost, const std::string& notifyTo,
                    const std::string& port);

// ---- disk watch ----
bool SendLowDiskNotice(const NoticeServices& s, const std::string& to, double freeBytes, double threshold);
bool SendShutdownDiskNotice(const NoticeServices& s, const std::string& to, double freeBytes, double threshold);

}  // namespace qn
