// Owns the RAW notice file: the keyword lines ("From <...>", "To <...>",
// "CC", "ReplyTo", "Subject", "Header", the attachment flag and any further
// keyword line), the empty line and the body, written atomically under a new
// name of the RAW queue. Also the recipient guard every notice applies. Used
// by the list notices, the answers to mailed commands, the digests and the
// router's delivery notices. Never decides whether a notice is wanted (the
// writers do); never deletes anything but a body file it was told to move.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qn {

constexpr int kNoticePriority = 75;
inline constexpr std::string_view kAttachKeyword = "X-Flag=attach";

struct RawSpec {
    std::string to, from, cc, replyTo, subject;
    std::string contentType;                 // "Header <Content-Type: ...>" when set
    std::vector<std::string> keywordLines;   // further keyword lines, written as given
    std::string attachment;                  // full path, or empty
    std::string attachmentType = "MIME";
    std::string attachmentKeyword = std::string(kAttachKeyword);
    bool deleteAttachment = false;           // the converter removes it afterwards (" -x")
    std::string body;                        // text written after the header block
    std::string bodyFile;                    // appended after body when set
    bool deleteBodyFile = false;             // removed once the RAW file is safe
    int priority = kNoticePriority;
};

// Writes one RAW file into rawDir (fsynced, renamed into place); its path,
// or "" when nothing could be written. Keyword values lose line breaks.
std::string WriteRawFile(const std::string& rawDir, const RawSpec& spec);

// Copies message into dir (the SMTP inbound directory) under a new name
// (priority 75, "QN", ext) for attaching; "" on failure.
std::string CopyForAttachment(const std::string& dir, const std::string& message, std::string_view ext = ".QN");

// True when a notice may go to this address: not empty, not the server's own
// account ("Quillon@...") or an alias of it, not "Mailer-Daemon...".
bool NoticeRecipientAllowed(std::string_view to,
                            const std::function<bool(const std::string&, const std::string&)>& isAliasOf);

}  // namespace qn
