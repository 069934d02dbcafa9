// Owns one RAW file's conversion: parsing the simple submission format
// (keyword lines, an empty line, the body), writing one RFC 822 queue file
// per recipient into the local, remote or LAN-domain queue
// (rfc822_copies.cpp), and returning unparseable files to their sender. Used
// by the RAW queue pass; one RawMessage per file. Never deletes the RAW file
// before every copy is on disk; copies already written survive a failed or
// interrupted conversion and are not written again (".DON" progress file).
// An "-X" attachment is deleted only when it lies inside the application
// directory tree.
#pragma once

#include <ctime>
#include <iosfwd>
#include <string>
#include <vector>

#include "server/delivery/delivery_services.h"

namespace qn {

constexpr std::size_t kRawValueMax = 255;        // keyword values are cut here
constexpr std::size_t kRawLineMax = 5000;        // body lines copied
constexpr int kRawDefaultPriority = 75;
constexpr std::size_t kMimeTypeReadMax = 40;
inline constexpr std::string_view kRawProgressExt = ".DON";
inline constexpr std::string_view kDefaultSubject = "None Provided";

// ParseRawFile results (string-table numbers).
enum RawParse : int {
    kRawParsed = 7705,
    kRawNoSender = 7700,
    kRawNoRecipient = 7701,
    kRawNoAttachment = 7702,
    kRawNoBody = 7703,
    kRawCantOpen = 7704,
};

struct RawCopy;

struct RawAttachment {
    std::string path;
    bool remove = false;
};

class RawMessage {
public:
    RawMessage(const DeliveryServices& services, std::string rawPath);

    // Parses, writes the copies and deletes the RAW file; true when every copy
    // was written. Logs and returns unparseable files as the format says.
    bool ConvertFile();
    int ParseRawFile();
    void ReturnRawToSender(const std::string& problem);

    // Parsed state (for tests and the list expander).
    const std::string& Sender() const { return sender_; }
    const std::string& FromHeader() const { return fromHeader_; }
    const std::string& ReplyTo() const { return replyTo_; }
    const std::string& Subject() const { return subject_; }
    const std::vector<std::string>& Recipients() const { return recipients_; }
    const std::vector<std::string>& ExtraHeaders() const { return extraHeaders_; }
    int Priority() const { return priority_; }

    // rfc822_copies.cpp
    bool DeliverToRecipients();
    bool WriteRfc822(const std::string& name, const std::string& entry);
    // Routed list: a few remote-queue copies, each with a route file naming
    // at most the list's routing limit of members. done holds the progress keys.
    bool WriteRoutedListCopies(const std::string& list, const std::string& entry, std::vector<std::string>& done);
    // Writes the route file of name for members[position..]; position moves past them.
    bool WriteRouteSlip(const std::vector<std::string>& members, const std::string& name, int limit,
                        const ListDecoration& deco, std::size_t& position) const;
    // "Content-Type: ..." for an attachment; encoding 1 Base64, 3 plain.
    std::string GetAttachmentType(const std::string& path, int& encoding) const;

private:
    std::string Complete(std::string address) const;
    std::string Resolve(const std::string& address) const;
    void AddRecipients(const std::string& value);
    bool MayDelete(const std::string& path) const;
    std::string ProgressPath() const;
    std::string Identity() const;
    std::vector<std::string> LoadProgress() const;
    bool SaveProgress(const std::vector<std::string>& done) const;

    // The steps of WriteRfc822, in this order, over one copy (rfc822_copies.cpp).
    bool OpenCopy(RawCopy& copy, const std::string& name) const;
    void WriteOrigin(RawCopy& copy) const;
    std::string CopySubject(const RawCopy& copy) const;
    void WriteAddressees(RawCopy& copy) const;
    std::string NextMessageId(const std::string& domain) const;
    void WriteClosingFields(RawCopy& copy) const;
    void WriteBody(RawCopy& copy, std::ifstream& raw) const;
    void WriteTextAttachments(RawCopy& copy) const;
    bool AppendMimeParts(RawCopy& copy) const;

    const DeliveryServices& s_;
    std::string path_;
    std::string rawDir_;
    std::string sender_, fromHeader_, toHeader_, ccHeader_, replyTo_, subject_;
    bool senderSeen_ = false, recipientSeen_ = false;
    std::vector<std::string> recipients_;
    std::vector<RawAttachment> mime_, ascii_;
    std::vector<std::string> extraHeaders_;
    bool digest_ = false;
    int priority_ = kRawDefaultPriority;
    std::string boundary_;
    std::string contentType_;
    std::time_t stamp_ = 0;
    int hundredths_ = 0;
};

}  // namespace qn
