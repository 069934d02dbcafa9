// Owns the server's view of one queued message file (`Rfc822`): the envelope
// and header values the router and the sessions act on, read with a fixed
// order of preference among the queue control headers and the ordinary
// fields; the hop count; the route-file readers; where a delivery receipt
// goes; attachment extraction (attachments.cpp). Created by whoever works on
// one queue file, with what it reads of the server (Rfc822Context), and
// dropped when that work ends. Never queues mail (delivery does:
// server/delivery/forwarded_copies.h); never deletes or moves the message
// file it describes.
//
// Queue control headers ("name: value" inside a queue file's header block;
// names compared without regard to case). Only the server's own stages write
// them: SMTP receipt and mail collection strip them from incoming mail.
//   X-Quillon-Deliver-To:       the one recipient of this file
//   X-Return-Path:              envelope sender (MAIL FROM)
//   X-QNRcpt-To:, X-QNRemoteIP: informational
//   X-QNMailing-List:           the list the message came through
//   X-QNSend-Notifications-To:  where delivery notices go
//   X-QNRedirect: 1             a forwarded copy
//   X-QNArchive-Copy: 1         an archive copy
//   X-RBL-Warning:              a DNS blacklist matched (warn-only mode)
// "X-To " and "X-From " (a blank, no colon: older tools and the RAW format) and
// "X-Actual-To:" win over the ordinary fields. They keep that precedence only
// because no file from outside reaches a queue with them: inbound SMTP and
// collected mail remove them before queueing.
#pragma once

#include <cstddef>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qn {

class Setup;

// Header names of the queue control headers.
inline constexpr std::string_view kHdrDeliverTo = "X-Quillon-Deliver-To:";
inline constexpr std::string_view kHdrReturnPath = "X-Return-Path:";
inline constexpr std::string_view kHdrRcptTo = "X-QNRcpt-To:";
inline constexpr std::string_view kHdrRemoteIp = "X-QNRemoteIP:";
inline constexpr std::string_view kHdrMailingList = "X-QNMailing-List:";
inline constexpr std::string_view kHdrSendNotificationsTo = "X-QNSend-Notifications-To:";
inline constexpr std::string_view kHdrRedirect = "X-QNRedirect:";
inline constexpr std::string_view kHdrArchiveCopy = "X-QNArchive-Copy:";
inline constexpr std::string_view kHdrRblWarning = "X-RBL-Warning:";
inline constexpr std::string_view kHdrMbfFile = "X-MBF-File:";
inline constexpr std::string_view kHdrMailServer = "X-QNMail-Server:";
inline constexpr std::string_view kHdrEnvelopeTo = "X-QNEnvelope-To:";
inline constexpr std::string_view kHdrOldTo = "X-To ";
inline constexpr std::string_view kHdrOldFrom = "X-From ";
inline constexpr std::string_view kHdrActualTo = "X-Actual-To:";

constexpr std::size_t kRfc822ShortRead = 256;    // one-line fields (kept to 255)
constexpr std::size_t kRfc822LongRead = 5000;    // address fields
constexpr std::size_t kRfc822AddressKeep = 255;  // sender/recipient used for computed parts
constexpr std::size_t kReceivedLineLimit = 255;  // line length CountReceived looks at
constexpr std::size_t kMaxAttachments = 999;     // attachment files per message
constexpr int kDefaultMaxHops = 20;

// Where a message's parsing and attachment lines go: the server log, stamped
// (toFile false: the window only).
class Rfc822Log {
public:
    virtual ~Rfc822Log() = default;
    virtual void Write(std::string_view text, bool toFile) = 0;
};

// What a message reads of the running server, given at its making by whoever
// works on it: the settings (hop limit, primary domain, log flags) and the
// log. Either may be null: the built-in hop limit, no primary domain, no log.
struct Rfc822Settings;
struct Rfc822Context {
    const Setup* setup = nullptr;
    Rfc822Log* log = nullptr;
    // The settings a header parse reads, read beforehand: a parse off the
    // loop's thread reads these instead of setup.
    const Rfc822Settings* settings = nullptr;
};

// What ParseHeaders reads of the settings.
struct Rfc822Settings {
    bool parsingToFile = true;   // [Logs] IncludeParsing
    int maxHops = kDefaultMaxHops;
    std::string primaryDomain;
    bool strictFrom = false;     // [Advanced] StrictFromField
};
Rfc822Settings ReadRfc822Settings(const Setup& setup);

// Log lines kept for a log a parse's thread must not write to: written to
// it later, in order, as they would have been.
class Rfc822LogLines final : public Rfc822Log {
public:
    void Write(std::string_view text, bool toFile) override { lines_.emplace_back(std::string(text), toFile); }
    void WriteTo(Rfc822Log* log) const {
        if (log)
            for (const auto& [text, toFile] : lines_) log->Write(text, toFile);
    }

private:
    std::vector<std::pair<std::string, bool>> lines_;
};

// Number of header lines beginning "Received:" (any case) before the first
// empty line; the stream is rewound to its start afterwards. The same of a
// text in hand.
int CountReceived(std::istream& in);
int CountReceived(std::string_view text);

class Rfc822 {
public:
    explicit Rfc822(std::string messagePath, Rfc822Context context = {});

    // Reads the header (see rfc822.cpp for the order of preference). False for
    // more "Received:" lines than [Domain] MaxMessageHops, for no recipient and
    // an empty defaultRecipient, and, with [Advanced] StrictFromField, for a
    // sender that is not a plausible address. maxLen > 0 cuts longer fields to
    // maxLen - 1 characters. Fields read before a failure keep their values.
    bool ParseHeaders(bool log, std::string_view defaultRecipient, unsigned maxLen);
    // As local delivery reads a queue file's header, wherever that is done:
    // logged, no default recipient, addresses kept to kRfc822AddressKeep.
    bool ParseQueueFileHeaders() { return ParseHeaders(true, "", kRfc822AddressKeep); }

    // True when the ".LCK" companion of the message exists.
    bool IsLocked() const;
    // The first field of that name (name carries its ':'), at most 255
    // characters; empty when absent; nullopt when the file cannot be opened.
    std::optional<std::string> GetHeader(std::string_view name, bool extractAddress) const;
    // The same, looked up in the header block the last ParseHeaders read (the
    // file is not read again): only for a file nothing rewrote since. Reads
    // the file when no block was kept (a very long one, or a new path since).
    std::optional<std::string> GetParsedHeader(std::string_view name, bool extractAddress) const;
    // The whole file as the last ParseHeaders read it, when that read took in
    // all of it (a short message; null otherwise, and after a rewrite or a
    // new path): for work on the same file that would read it again.
    const std::shared_ptr<const std::string>& GetParsedText() const { return parsedText_; }
    // All the file holds, as its writer left it a moment ago (no longer than
    // kHeaderReadChunk): the next ParseHeaders takes it instead of reading the file.
    void SetWrittenText(std::shared_ptr<const std::string> text) { writtenText_ = std::move(text); }

    const std::string& GetFilePath() const { return path_; }
    const std::string& GetRouteSlipPath() const { return routePath_; }
    const std::string& GetSender() const { return sender_; }
    const std::string& GetRecipient() const { return recipient_; }
    const std::string& GetActualTo() const { return actualTo_; }
    const std::string& GetFrom() const { return from_; }
    const std::string& GetReturnPath() const { return returnPath_; }
    const std::string& GetReplyTo() const { return replyTo_; }
    const std::string& GetSubject() const { return subject_; }
    const std::string& GetMessageId() const { return messageId_; }
    const std::string& GetContentType() const { return contentType_; }
    const std::string& GetBoundary() const { return boundary_; }
    const std::string& GetMailingList() const { return mailingList_; }
    const std::string& GetPrecedence() const { return precedence_; }
    std::size_t GetAttachmentCount() const { return attachments_.size(); }
    // Path of attachment n (1 <= n <= count), else empty.
    std::string GetAttachment(std::size_t n) const;
    bool IsArchiveCopy() const { return archiveCopy_; }
    bool IsRedirected() const { return redirected_; }

    void SetSender(std::string_view v) { sender_ = v; }
    void SetRecipient(std::string_view v) { recipient_ = v; }
    void SetActualTo(std::string_view v) { actualTo_ = v; }
    void SetReplyTo(std::string_view v) { replyTo_ = v; }
    void SetSubject(std::string_view v) { subject_ = v; }
    void SetMessageId(std::string_view v) { messageId_ = v; }
    void SetContentType(std::string_view v) { contentType_ = v; }
    void SetBoundary(std::string_view v) { boundary_ = v; }
    void SetFilePath(std::string messagePath);
    // For a message parsed where another log and settings were at hand.
    void SetContext(Rfc822Context context) { context_ = context; }

    // Parts of the sender / recipient (each taken at most 255 characters long).
    std::string GetSenderMailbox() const;     // before the first '@'
    std::string GetRecipientMailbox() const;
    std::string GetSenderDomain() const;      // after the first '@'; the whole text without one
    std::string GetRecipientDomain() const;
    std::string GetRecipientHost() const;     // after the first '@', cut at the first blank

    // The route file beside the message (see route_file.h).
    bool HasRouteSlip() const;
    std::string GetRouteHost() const;
    long GetRoutePort(long def) const;
    bool GetIgnoreRcptErrors() const;

    // Where a delivery receipt goes: "Return-Receipt-To:", else the sender when
    // the header has "X-Flag: Confirm_Delivery". False for bulk mail or no request.
    // (Delivery writes the receipt: server/delivery/forwarded_copies.h.)
    bool GetReceiptAddress(std::string& out) const;

    // Saves the MIME attachments into directory (ending with '/') and rewrites
    // the message as plain text naming the saved files (attachments.cpp).
    // prefix empty: attachments keep their own names; extension "???": each
    // keeps its own extension. Unnamed non-text parts get "QNF" / ".ATT".
    void ExtractAttachments(const std::string& directory, std::string_view prefix, std::string_view extension);

private:
    void Log(std::string_view text, bool toFile) const;
    bool ParsingToFile() const;
    std::string PrimaryDomain() const;
    int MaxHops() const;
    bool StrictFrom() const;

    Rfc822Context context_;
    std::string path_;
    std::string routePath_;
    std::string sender_;
    std::string recipient_;
    std::string actualTo_;
    std::string from_;
    std::string returnPath_;
    std::string replyTo_;
    std::string subject_;
    std::string messageId_;
    std::string contentType_;
    std::string boundary_;
    std::string mailingList_;
    std::string precedence_;
    std::vector<std::string> attachments_;
    std::optional<std::string> parsedBlock_;   // the header block of path_ as ParseHeaders read it
    std::shared_ptr<const std::string> parsedText_;   // all of path_, when ParseHeaders read all of it
    std::shared_ptr<const std::string> writtenText_;  // all of path_ as written, given by its writer
    bool archiveCopy_ = false;
    bool redirected_ = false;

};

}  // namespace qn
