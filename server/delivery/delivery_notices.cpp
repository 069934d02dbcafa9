/*
 * Composes the notices of local delivery and spools them as RAW files. Each notice starts from
 * SystemNotice, adds its own body and goes to SendWithOriginal, which attaches a copy of the
 * reported message and spools the result through SpoolRawMessage. The recipient guard and the RAW
 * writer are overloads that take plain values; the versions here supply the alias table and the
 * directories from DeliveryServices.
 */
#include "server/delivery/delivery_notices.h"

#include <fstream>
#include <sstream>

#include "foundation/dates.h"
#include "foundation/helpers.h"
#include "foundation/queue_names.h"
#include "foundation/rfc822.h"
#include "foundation/setup.h"
#include "platform/files.h"

namespace qn {

namespace {

constexpr std::string_view kSystemPrefix = "Quillon@";

std::string PrimaryDomain(const DeliveryServices& s) { return s.setup ? s.setup->GetDomainName() : std::string(); }

std::string ReadAll(const std::string& path) {
    auto text = plat::ReadFile(path);
    return text ? *text : std::string();
}

}  // namespace

// Without an alias table the overload gets an empty lookup; otherwise the lambda holds only the
// table's pointer, which must stay valid during the call.
bool NoticeRecipientAllowed(const DeliveryServices& s, const std::string& to) {
    const AliasLookup* aliases = s.aliases;
    if (!aliases) return NoticeRecipientAllowed(to, {});
    return NoticeRecipientAllowed(
        to, [aliases](const std::string& address, const std::string& name) { return aliases->IsAliasOf(address, name); });
}

// The guard runs here as well, so a caller that spools directly cannot skip it.
std::string SpoolRawMessage(const DeliveryServices& s, const RawSpec& spec) {
    if (!s.setup || !NoticeRecipientAllowed(s, spec.to)) return {};
    return WriteRawFile(s.setup->GetRaw(), spec);
}

std::string CopyForAttachment(const DeliveryServices& s, const std::string& message, const char* ext) {
    return s.setup ? CopyForAttachment(s.setup->GetSmtpInbound(), message, ext) : std::string();
}

namespace {

// The guard comes before the copy, so a refused address leaves no file behind. If copying fails,
// the notice still goes out, only without the original.
bool SendWithOriginal(const DeliveryServices& s, RawSpec spec, const std::string& messagePath) {
    if (!NoticeRecipientAllowed(s, spec.to)) return false;
    const std::string copy = CopyForAttachment(s, messagePath);
    if (!copy.empty()) {
        spec.attachment = copy;
        spec.deleteAttachment = true;
    }
    const bool ok = !SpoolRawMessage(s, spec).empty();
    // With no RAW file written, nothing refers to the copy any more, so it is removed here.
    if (!ok && !copy.empty()) std::remove(copy.c_str());
    return ok;
}

RawSpec SystemNotice(const DeliveryServices& s, const std::string& to, const std::string& subject) {
    RawSpec spec;
    spec.to = to;
    spec.from = std::string(kSystemPrefix) + PrimaryDomain(s);
    spec.subject = subject;
    return spec;
}

// The caller's text ends the sentence, unit and full stop included: a limit of 500 gives "maximum
// message count quota (currently set at 500 messages)."
std::string QuotaBody(const std::string& recipient, const std::string& what) {
    return "The attached message arrived for " + recipient + "\r\n\r\n" +
           "The message could not be delivered.  Doing so would exceed the account's\r\n" + what + "\r\n";
}

}  // namespace

bool ReturnUnknownUser(const DeliveryServices& s, const std::string& to, const std::string& recipient,
                       const std::string& messagePath, bool nameSender) {
    RawSpec spec = SystemNotice(s, to, "Warning: " + recipient + " - User unknown!");
    spec.body = recipient + " - no such user here.\r\n\r\n";
    if (nameSender) {
        Rfc822 msg(messagePath, s.Messages());
        msg.ParseHeaders(false, "", kRfc822ShortRead);
        // Replies go to the sender when the message names no reply address.
        spec.replyTo = msg.GetReplyTo().empty() ? msg.GetSender() : msg.GetReplyTo();
        spec.body += "Message was sent by " + msg.GetSender() + ".\r\n\r\n";
    }
    if (s.setup) {
        const std::string tmpl = plat::ResolveNoCase(s.setup->AppDir() + s.setup->GetFilesNoSuchUser());
        // The template is optional: a missing or unreadable file adds nothing to the body.
        if (FileExists(tmpl)) spec.body += ReadAll(tmpl);
    }
    return SendWithOriginal(s, spec, messagePath);
}

bool SendCountQuotaNotice(const DeliveryServices& s, const std::string& to, const std::string& recipient,
                          int limit, const std::string& messagePath) {
    RawSpec spec = SystemNotice(s, to, "Warning: Account quota exceeded!");
    spec.body = QuotaBody(recipient, "maximum message count quota (currently set at " + std::to_string(limit) +
                                         " messages).");
    return SendWithOriginal(s, spec, messagePath);
}

bool SendDiskQuotaNotice(const DeliveryServices& s, const std::string& to, const std::string& recipient,
                         std::int64_t limit, const std::string& messagePath) {
    RawSpec spec = SystemNotice(s, to, "Warning: Account quota exceeded!");
    spec.body = QuotaBody(recipient, "maximum disk space quota (currently set at " + std::to_string(limit) +
                                         " bytes).");
    return SendWithOriginal(s, spec, messagePath);
}

}  // namespace qn
