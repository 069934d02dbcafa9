/*
 * Composes the mails about list membership, refused list posts, subscription confirmations and low
 * disk space. A notice built here first passes MayNotify, takes its header from Notice, gets its
 * body as CR LF text and ends in Write, which offers it to the collect hook before a RAW file is
 * made. True therefore means written or taken by that hook, while false covers a refused recipient
 * as well as a failed write. Welcome files go another way, through the applyMessageTemplate hook.
 * The functions share no state beyond the NoticeServices passed in, whose pointers and hooks are
 * tested before use because they may be empty.
 */
#include "server/lists/notices.h"

#include <cstdio>

#include "foundation/dates.h"
#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "foundation/string_table.h"
#include "server/lists/group_list.h"
#include "server/lists/list_file.h"
#include "server/lists/notice_text.h"

namespace qn {

namespace {

using namespace notice_detail;

// String-table ids, each paired with a built-in text below. TableLines uses the built-in text only
// when the table yields an empty string, and turns each \n into CR LF, so these texts must hold
// bare \n and no \r.
constexpr int kMsgSubscribed = 10100, kMsgNotSubscribed = 10101;
constexpr int kMsgUnsubscribed = 10102, kMsgNotUnsubscribed = 10103;
constexpr std::string_view kSubscribedText = "You have been successfully added to the requested list.";
constexpr std::string_view kNotSubscribedText =
    "Your name couldn't be added to the requested list.\n\nPlease contact the postmaster if you require further "
    "assistance.";
constexpr std::string_view kUnsubscribedText = "You have been successfully removed from the requested list.";
constexpr std::string_view kNotUnsubscribedText =
    "Your name couldn't be removed from the requested list.\n\nPlease contact the postmaster if you require "
    "further assistance.";

// Shared body of the two disk warnings: the head lines, an empty line, then date and figures. It
// does not compare freeBytes with threshold; deciding that a warning is due is left to the caller.
// Number prints without decimals, so 1536.0 appears as 1536.
bool DiskNotice(const NoticeServices& s, const std::string& to, const std::string& subject,
                std::initializer_list<std::string_view> head, double freeBytes, double threshold) {
    if (!MayNotify(s, to, false)) return false;
    RawSpec spec = Notice(s, to, subject);
    // Lines already ends its last line with CR LF, so the extra one makes the empty line. Passing
    // data() works because kCrLf views a whole literal, which is null-terminated.
    spec.body = Lines(head) + kCrLf.data();
    spec.body += "Date/Time : " + MakeRfc822Date() + "\r\n";
    spec.body += "Free space: " + Number(freeBytes) + "\r\n";
    spec.body += "Threshold : " + Number(threshold) + "\r\n";
    return Write(s, spec);
}

// Records the pending request first, because AddListAuthEntry supplies the subject that identifies
// it; without a subject there is nothing to confirm and no mail is sent. An address equal to the
// list itself is refused here, since MayNotify is called without its list check.
bool ConfirmRequest(const NoticeServices& s, const std::string& address, const std::string& list, bool subscribe) {
    if (!s.files || EqualsNoCase(address, list) || !MayNotify(s, address, false)) return false;
    const std::string subject = s.files->AddListAuthEntry(subscribe, list, address);
    if (subject.empty()) {
        // Names the address and list only; a confirmation subject may carry a token and must stay
        // out of the log.
        s.Log("[LISTS] The confirmation for <" + address + "> on <" + list + "> could not be recorded");
        return false;
    }
    // The lifetime quoted in the mail falls back to the default twice: when the hook is not set,
    // and when it answers zero or less. An answer of 0 thus never produces a mail granting 0
    // minutes.
    int minutes = s.files->Environment().confTimeToLive ? s.files->Environment().confTimeToLive()
                                                          : kConfTimeToLiveDefault;
    if (minutes <= 0) minutes = kConfTimeToLiveDefault;
    RawSpec spec = Notice(s, address, subject);
    // Replaces the bounce mailbox that Notice put in Reply-To. The recipient confirms by simply
    // replying, so the reply must reach the system account, where confirmations are read.
    spec.replyTo = SystemAddress(s);
    std::string body = "Please do not alter the text in the subject line of this message.\r\n\r\n";
    if (subscribe) {
        body += "An attempt was made to subscribe the email address " + address + "\r\n";
        body += "to the mailing list " + list + "\r\n\r\n";
        body += Lines({"The owner or manager of this list requests confirmation that you really ",
                       "intend to join.  If so, simply reply to this message and your address will",
                       "be added to the membership of this list.  If not, simply ignore this message."});
    } else {
        body += "An attempt was made to unsubscribe the email address " + address + "\r\n";
        body += "from the mailing list " + list + "\r\n\r\n";
        body += Lines({"The owner or manager of this list requests confirmation that you really ",
                       "intend to quit.  If so, simply reply to this message and your address will",
                       "be removed from the membership of this list.  If not, simply ignore this", "message."});
    }
    body += "\r\nYou have " + std::to_string(minutes) + " minutes from the datestamp of this message in which to respond.\r\n";
    spec.body = body;
    return Write(s, spec);
}

}  // namespace

// Without a setup the domain is empty and only the prefix remains, so callers need MayNotify to
// have passed first.
std::string SystemAddress(const NoticeServices& s) { return std::string(kSystemAccountPrefix) + PrimaryDomain(s); }

// Refuses everything when there is no setup. The list check is skipped when s.lists is null, so
// notToLists then has no effect.
bool MayNotify(const NoticeServices& s, std::string_view to, bool notToLists) {
    if (!s.setup || !NoticeRecipientAllowed(to, s.isAliasOf)) return false;
    if (notToLists && s.lists) {
        std::string_view a = to;
        // Only one leading '!' is dropped, and only for the lookup: "!team" is searched as "team",
        // while the recipient check above saw the address unchanged.
        if (!a.empty() && a[0] == '!') a.remove_prefix(1);
        if (s.lists->FindList(a) >= 0) return false;
    }
    return true;
}

// The caller has already compared the sizes and moved the message; size, limit and movedTo are
// only quoted in the text.
bool SendListTooBigNotice(const NoticeServices& s, const std::string& to, const std::string& list,
                          const std::string& movedTo, long long size, long long limit) {
    if (!MayNotify(s, to, false)) return false;
    RawSpec spec = Notice(s, to, "Message too big for mailing list");
    spec.body = "A message arrived for the [" + Upper(list) +
                "] mailing list which exceeds the list's maximum allowable message limit.\r\n\r\n";
    spec.body += "This message is too big (" + std::to_string(size) +
                 " bytes) for the list which has a currently configured maximum allowable message size of (" +
                 std::to_string(limit) + " bytes).\r\n\r\n";
    spec.body += "The message has been moved to: <" + movedTo + ">\r\n";
    return Write(s, spec);
}

bool SendPrivateListNotice(const NoticeServices& s, const std::string& poster, const std::string& list) {
    if (!MayNotify(s, poster, false)) return false;
    RawSpec spec = Notice(s, poster, Upper(list) + " is a private mailing list");
    spec.body = poster + " is not a moderator or member of this list. Only a moderator or member may post to this list.\r\n";
    return Write(s, spec);
}

// Tells the address in to that member joined. A mailing list is refused as recipient, which keeps
// the note from going out to a whole membership.
bool SendSubscribeNote(const NoticeServices& s, const std::string& to, const std::string& member,
                       const std::string& list) {
    if (!MayNotify(s, to, true)) return false;
    RawSpec spec = Notice(s, to, "Subscription notification");
    spec.body = "\r\n<" + member + "> has joined the [" + Upper(list) + "] mailing list.\r\n";
    return Write(s, spec);
}

// The automatic form has its own subject and appends the transcript; for an ordinary sign-off the
// transcript is ignored.
bool SendUnsubscribeNotice(const NoticeServices& s, const std::string& to, const std::string& member,
                           const std::string& list, bool automatic, const std::vector<std::string>& transcript) {
    if (!MayNotify(s, to, true)) return false;
    RawSpec spec = Notice(s, to, automatic ? "Automatic unsubscription notification" : "Unsubscription notification");
    if (!automatic) {
        spec.body = "<" + member + "> has signed off the [" + Upper(list) + "] mailing list.\r\n";
        return Write(s, spec);
    }
    spec.body = "<" + member + "> has been automatically removed from the [" + Upper(list) + "] mailing list.\r\n";
    // An empty transcript leaves out both marker lines too.
    if (!transcript.empty()) {
        spec.body += "--- Session Transcript ---\r\n";
        // Each line is taken as a copy because DropThroughChar changes its argument, and the
        // caller's transcript is const.
        for (std::string line : transcript) {
            DropThroughChar(line, ']');
            spec.body += line + "\r\n";
        }
        spec.body += "--- End Transcript ---\r\n";
    }
    return Write(s, spec);
}

// Answers only when the list has status messages switched on; otherwise it returns false and
// writes nothing. The files pointer is tested before it is used for that question.
bool SendSubscribeInfo(const NoticeServices& s, const std::string& to, const std::string& list, bool success) {
    if (!MayNotify(s, to, true) || !s.files || !s.files->GetListSendStatusMessages(list)) return false;
    RawSpec spec = Notice(s, to, "Subscription information");
    spec.body = "SUBSCRIBE <" + list + "> command recognized\r\n\r\n" +
                (success ? TableLines(kMsgSubscribed, kSubscribedText) : TableLines(kMsgNotSubscribed, kNotSubscribedText)) +
                "\r\n";
    return Write(s, spec);
}

// Answers to, then tells the list's note address that member left. The two may differ: to receives
// the answer, member is named in the note.
bool SendUnsubscribeInfo(const NoticeServices& s, const std::string& to, const std::string& member,
                         const std::string& list, bool success) {
    if (!MayNotify(s, to, true) || !s.files || !s.files->GetListSendStatusMessages(list)) return false;
    RawSpec spec = Notice(s, to, "Unsubscription information");
    spec.body = "UNSUBSCRIBE <" + list + "> command recognized\r\n\r\n" +
                (success ? TableLines(kMsgUnsubscribed, kUnsubscribedText)
                         : TableLines(kMsgNotUnsubscribed, kNotUnsubscribedText)) +
                "\r\n";
    const bool written = Write(s, spec);
    std::string note;
    // Sent only after a successful removal, and only if the first check let the answer through. A
    // failed write of the answer does not stop the note, and the note's own result is not
    // reported.
    if (success && s.files->GetListUnsubscribeNoteTo(list, note)) SendUnsubscribeNotice(s, note, member, list, false, {});
    return written;
}

// The member gets either the welcome file or the subscription information, never both; the note to
// the list's own address follows in both cases. If the member's address is refused at the start,
// the note is skipped as well.
void NotifyListSubscribe(const NoticeServices& s, const std::string& message, const std::string& address,
                         const std::string& list) {
    if (!s.files || !MayNotify(s, address, true)) return;
    std::string welcome;
    // Both a welcome file and the template hook are needed. An empty result from the hook means
    // failure, which is logged without falling back to the subscription information.
    if (s.files->GetListWelcomeFile(list, welcome) && s.applyMessageTemplate) {
        if (s.applyMessageTemplate(message, welcome, address, true).empty())
            s.Log("[LISTS] The welcome file of <" + list + "> could not be sent to <" + address + ">");
    } else {
        // May still write nothing, as SendSubscribeInfo applies the list's status-message setting.
        SendSubscribeInfo(s, address, list, true);
    }
    std::string note;
    if (s.files->GetListSubscribeNoteTo(list, note)) SendSubscribeNote(s, note, address, list);
}

bool SendSubscribeConfirmRequest(const NoticeServices& s, const std::string& address, const std::string& list) {
    return ConfirmRequest(s, address, list, true);
}

bool SendUnsubscribeConfirmRequest(const NoticeServices& s, const std::string& address, const std::string& list) {
    return ConfirmRequest(s, address, list, false);
}

// Sends the welcome file alone, with address standing in for the message's sender. Unlike
// NotifyListSubscribe, it has no substitute text: without a welcome file or the hook it returns
// false.
bool SendWelcomePacketReply(const NoticeServices& s, const std::string& message, const std::string& address,
                            const std::string& list) {
    // The pattern is matched at any position, so "a*@host" is refused just like "*@host"; neither
    // names a single mailbox.
    if (!s.files || address.find("*@") != std::string::npos) return false;
    std::string welcome;
    if (!s.files->GetListWelcomeFile(list, welcome) || !s.applyMessageTemplate) return false;
    return !s.applyMessageTemplate(message, welcome, address, true).empty();
}

bool SendLowDiskNotice(const NoticeServices& s, const std::string& to, double freeBytes, double threshold) {
    return DiskNotice(s, to, "Disk Space Below Safe Threshold!",
                      {"The disk space on the drive(s) used by your Quillon mail server",
                       "has dropped below a preset threshold.  This is a warning to free", "up some disk space."},
                      freeBytes, threshold);
}

// The text states that services have been disabled, but nothing here stops them. Call it only
// where the shutdown is really carried out, and keep the text in step with what is stopped.
bool SendShutdownDiskNotice(const NoticeServices& s, const std::string& to, double freeBytes, double threshold) {
    return DiskNotice(s, to, "Disk space below auto service shutdown threshold!",
                      {"The disk space on the drive(s) used by your Quillon mail server",
                       "has dropped below a preset threshold.  SMTP, Sweepbox, and Roundfetch",
                       "functions have been disabled.  You must manually restart them",
                       "once some space has been freed up."},
                      freeBytes, threshold);
}

}  // namespace qn
