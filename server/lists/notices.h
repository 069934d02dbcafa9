// Owns the writers of the notices and answers the server mails itself as
// RAW files (raw_notice.h): list notes and confirmations, the answers to
// mailed commands, the disk warnings. Each writer applies the recipient
// guard (and, where marked, refuses mailing lists as recipients), composes
// its subject and body from the fixed texts and writes one RAW file; the
// next mail run turns it into mail. Used by the mailed commands, the list
// expansion and queue writers (through the router's hooks), the disk watch.
// Keeps no state; never logs a password or a logon's subject line.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/lists/raw_notice.h"

namespace qn {

class Setup;
class ListFiles;
class TGroupList;

// What the writers need from the running server. Hooks may be empty: the
// template-based answers are then not written.
struct NoticeServices {
    const Setup* setup = nullptr;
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

    void Log(std::string_view text) const {
        if (log) log(text);
    }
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

// ---- disk watch ----
bool SendLowDiskNotice(const NoticeServices& s, const std::string& to, double freeBytes, double threshold);
bool SendShutdownDiskNotice(const NoticeServices& s, const std::string& to, double freeBytes, double threshold);

}  // namespace qn
