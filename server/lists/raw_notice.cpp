/*
 * Builds mail for the RAW queue as one string in memory and puts it there in a single atomic
 * replace, so a reader of the queue meets a whole file or none. A message to be attached first
 * goes through CopyForAttachment; the caller stores the returned path in the RawSpec that
 * WriteRawFile turns into text. Both functions create their directory, take a new queue name and
 * report failure as an empty string. NoticeRecipientAllowed writes nothing and is meant to be
 * asked before a notice is built.
 */
#include "server/lists/raw_notice.h"

#include <cstdio>

#include "foundation/dates.h"
#include "foundation/helpers.h"
#include "foundation/queue_names.h"
#include "platform/files.h"

namespace qn {

namespace {

inline constexpr std::string_view kSystemPrefix = "Quillon@";
inline constexpr std::string_view kDaemonPrefix = "Mailer-Daemon";
inline constexpr std::string_view kSystemAccount = "Quillon";

// A RAW header value is one line: a line break inside it would start a new keyword line.
std::string OneLine(std::string v) {
    for (char& c : v)
        if (c == '\r' || c == '\n') c = ' ';
    return v;
}

bool StartsNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace

bool NoticeRecipientAllowed(std::string_view to,
                            const std::function<bool(const std::string&, const std::string&)>& isAliasOf) {
    if (to.empty() || StartsNoCase(to, kSystemPrefix) || StartsNoCase(to, kDaemonPrefix)) return false;
    // The callback may be unset, in which case the alias check is skipped.
    if (isAliasOf && isAliasOf(std::string(to), std::string(kSystemAccount))) return false;
    return true;
}

std::string CopyForAttachment(const std::string& dir, const std::string& message, std::string_view ext) {
    if (dir.empty()) return {};
    MakeDirPath(dir);
    const std::string name = MakeQueueFileName(dir, kNoticePriority, "QN", ext);
    if (name.empty() || CopyQueueFile(message, name, 0) <= 0) return {};
    // The notice may be the message's only copy once it is written: the copy
    // is on disk before the RAW file that names it.
    if (!plat::SyncPath(name) || !plat::SyncDir(dir)) {
        std::remove(name.c_str());
        return {};
    }
    return name;
}

std::string WriteRawFile(const std::string& rawDir, const RawSpec& spec) {
    if (rawDir.empty()) return {};
    MakeDirPath(rawDir);
    std::string text;
    auto keyword = [&](std::string_view name, const std::string& value) {
        text.append(name).append(" <").append(OneLine(value)).append(">\r\n");
    };
    keyword("From", spec.from);
    keyword("To", spec.to);
    if (!spec.cc.empty()) keyword("CC", spec.cc);
    if (!spec.replyTo.empty()) keyword("ReplyTo", spec.replyTo);
    keyword("Subject", spec.subject);
    if (!spec.contentType.empty()) keyword("Header", "Content-Type: " + spec.contentType);
    for (const auto& line : spec.keywordLines) text += OneLine(line) + "\r\n";
    if (!spec.attachment.empty()) {
        text += OneLine(spec.attachmentKeyword) + " <" + OneLine(spec.attachment) + ", " +
                OneLine(spec.attachmentType) + ">";
        if (spec.deleteAttachment) text += " -x";
        text += "\r\n";
    }
    // The empty line ends the keyword block, so the body after it needs no flattening.
    text += "\r\n";
    text += spec.body;
    if (!spec.bodyFile.empty()) {
        auto body = plat::ReadFile(spec.bodyFile);
        if (!body) return {};
        text += *body;
    }
    const std::string name = MakeQueueFileName(rawDir, spec.priority, "QN", ".RAW");
    if (name.empty() || !plat::AtomicReplace(name, text, true, 0600)) return {};
    // Last step on purpose: a failure anywhere above leaves the body file with the caller.
    if (!spec.bodyFile.empty() && spec.deleteBodyFile) std::remove(spec.bodyFile.c_str());
    return name;
}

}  // namespace qn
