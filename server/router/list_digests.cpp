/*
 * Gathers list messages into one growing file per list and turns that file into a RAW message when
 * a limit, an hour or a request calls for it. AddToDigest renders a message through a template,
 * appends it, then records its number, topic and lines in the shared state file; WriteListDigest
 * reads those entries back as the table of contents, queues the issue and clears them. Counters
 * follow a successful append, and pending text goes after a successful queue write.
 */
#include "server/router/list_digests.h"

#include <cctype>
#include <cstdio>
#include <ctime>

#include "foundation/dates.h"
#include "foundation/helpers.h"
#include "foundation/queue_names.h"
#include "foundation/rfc822.h"
#include "foundation/setup.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "server/lists/group_list.h"
#include "server/lists/list_file.h"
#include "server/lists/raw_notice.h"
#include "server/delivery/templates.h"

namespace qn {

namespace {

inline constexpr std::string_view kCrLf = "\r\n";
inline constexpr std::string_view kNoSubject = "N/A";

const Setup* SetupOf(const DigestServices& s) { return s.delivery ? s.delivery->setup : nullptr; }

std::string StatePath(const Setup& setup) {
    return plat::ResolveNoCase(setup.GetDigestQ() + std::string(kDigestStateFile));
}
std::string DigestPath(const Setup& setup, std::string_view list) {
    return plat::ResolveNoCase(setup.GetDigestQ() + std::string(list) + std::string(kDigestExtension));
}

long StateNumber(const std::string& state, std::string_view list, std::string_view key) {
    return plat::IniGetInt(state, list, key, 0);
}

void Log(const DigestServices& s, const std::string& text) {
    if (s.delivery) s.delivery->Log("[DIGEST] " + text);
}

// The subject a digest lists: without the list's tag and a reply marker.
std::string TopicOf(std::string subject, std::string_view list) {
    ReplaceAllNoCase(subject, "[" + std::string(list) + "]", "", kDigestSubjectMax + 1);
    TrimSpace(subject);
    // Takes off one two-letter marker with its colon: "Re: Lunch" becomes "Lunch", while "Re: Re:
    // Lunch" keeps the second "Re:". A longer prefix such as "Fwd:" fails the test on subject[2]
    // and stays.
    if (subject.size() > 2 && subject[2] == ':' && std::isalpha(static_cast<unsigned char>(subject[0])) &&
        std::isalpha(static_cast<unsigned char>(subject[1]))) {
        subject.erase(0, 3);
        TrimSpace(subject);
    }
    return subject.empty() ? std::string(kNoSubject) : subject;
}

}  // namespace

bool AddToDigest(const DigestServices& s, const std::string& entry, const std::string& messagePath) {
    const Setup* setup = SetupOf(s);
    if (!setup || !s.files) return false;
    // "{DIGEST_COPY:" list ":" format "}"
    const auto first = entry.find(':'), last = entry.rfind(':');
    if (first == std::string::npos || last == first) return false;
    const std::string list = entry.substr(first + 1, last - first - 1);
    std::string format = entry.substr(last + 1);
    CutAtChar(format, '}');
    if (list.empty() || format.empty() || format.find_first_of("/\\") != std::string::npos) return false;

    Rfc822 m(messagePath, s.delivery ? s.delivery->Messages() : Rfc822Context{});
    if (!m.ParseHeaders(false, list, kRfc822ShortRead)) return false;
    const std::string origin = m.GetHeader(kHdrMailingList, false).value_or("");
    if (!origin.empty() && s.lists && s.lists->FindList(origin) >= 0) return false;   // list mail is not digested again
    // The list's limit counts thousands of bytes and 0 means no limit: 50 admits a file of 50000
    // bytes and refuses 50001.
    const long long max = static_cast<long long>(s.files->GetListMaxMessageSize(list)) * 1000;
    if (max != 0 && static_cast<long long>(GetFileSizeByName(messagePath, false, false)) > max) return false;

    std::string subject = m.GetSubject();
    std::string password;
    // The list password is cut out here, before the subject reaches the rendered text or the state
    // file, from which members get the topics.
    if (s.files->GetListPassword(list, password) && BeginsNoCase(subject, password)) {
        subject.erase(0, password.size());
        TrimSpace(subject);
    }
    ReplaceAllNoCase(subject, "[" + list.substr(0, list.find('@')) + "]", "", kDigestSubjectMax + 1);
    TrimSpace(subject);
    m.SetSubject(subject);

    const std::string state = StatePath(*setup);
    // The number this message will get. It is stored only after the append, so an earlier return
    // leaves the counters matching the pending file.
    const long n = StateNumber(state, list, "TotalMessages") + 1;
    const long oldLines = StateNumber(state, list, "TotalLines");
    TemplateOptions o;
    o.formatName = true;
    o.stripX = setup->GetYesNo(setting::kSpecialStripXHeaders);
    // The anchor carries the message number, the target of the "#n" links WriteListDigest puts in
    // the topic list.
    if (s.files->GetListHtmlDigests(list)) o.anchor = static_cast<int>(n);
    const std::string rendered = ApplyMessageTemplate(*s.delivery, m, format, o);
    if (rendered.empty()) {
        Log(s, "Format " + format + " could not render a message for <" + list + ">");
        return false;
    }
    const std::string dgt = DigestPath(*setup, list);
    // The copy moves its source, so a rendered file that still exists afterwards means the append
    // failed; it is removed and no counter changes.
    const std::int64_t lines = CopyQueueFile(rendered, dgt, kCopyAppend | kCopyMove | kCopyCount);
    if (plat::FileExistsAt(rendered)) {   // not appended
        std::remove(rendered.c_str());
        Log(s, "The pending digest " + dgt + " could not be written");
        return false;
    }
    // One commit for the three keys keeps count, topics and line total in step. The message is
    // already in the pending file, so a failure is logged and the result stays true.
    plat::IniBatch batch(state);
    batch.Set(list, "TotalMessages", std::to_string(n));
    batch.Set(list, "Subject" + std::to_string(n), TopicOf(subject, list));
    batch.Set(list, "TotalLines", std::to_string(oldLines + lines));
    if (!batch.Commit()) Log(s, "The digest counters in " + state + " could not be written");

    const long maxCount = s.files->GetListMaxMessageCount(list);
    const long maxLines = s.files->GetListMaxLineCount(list);
    // The message count includes this message, the line total does not: with a limit of 500 lines,
    // 480 before and 40 now send nothing yet, and the next message finds 520 and sends the issue.
    if (maxCount > 0 && n >= maxCount) WriteListDigest(s, list, kDigestMessageLimit);
    else if (maxLines > 0 && oldLines >= maxLines) WriteListDigest(s, list, kDigestLineLimit);
    return true;
}

bool WriteListDigest(const DigestServices& s, const std::string& list, int kind) {
    const Setup* setup = SetupOf(s);
    if (!setup || !s.files) return false;
    const std::string dgt = DigestPath(*setup, list);
    if (!plat::FileExistsAt(dgt)) return true;
    auto pending = plat::ReadFile(dgt);
    if (!pending) return false;
    const std::string state = StatePath(*setup);
    const std::string domain = setup->GetDomainName();
    const bool html = s.files->GetListHtmlDigests(list);

    RawSpec spec;
    spec.priority = kDigestPriority;
    spec.to = list;
    const std::string notes = s.files->GetListNotificationsTo(list);
    spec.from = EqualsNoCase(notes, kListTrash) ? std::string(kSystemAccountPrefix) + domain : notes;
    if (html) spec.contentType = "text/html; charset=" + setup->GetCharSet();
    spec.replyTo = "BadMsgQ@" + domain;

    std::string stamp = MakeShortStamp();
    while (!stamp.empty() && stamp.back() == ' ') stamp.pop_back();
    // Stored after the RAW file exists, so a failed attempt uses the same number again. Issue 7 in
    // 2024 is tagged "(#2024-7)".
    const long issue = StateNumber(state, list, "IssueNumber") + 1;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char tagBuf[64];
    std::snprintf(tagBuf, sizeof tagBuf, "(#%d-%ld)", local.tm_year + 1900, issue);
    const std::string tag = tagBuf;
    std::string subject = "Digest " + stamp + " " + (kind == kDigestRegular ? "" : "Special Issue ") + tag;
    ReplaceChar(subject, ':', '^');   // the RAW converter gives the colons back
    spec.subject = subject;
    spec.keywordLines.emplace_back(kDigestMembersOnlyFlag);

    std::string body;
    if (html) body += "<a name=\"top\"></a>\r\n";
    body += tag + " - Topics This Issue:\r\n\r\n";
    const long total = StateNumber(state, list, "TotalMessages");
    for (long i = 1; i <= total; ++i) {
        std::string topic = plat::IniGetString(state, list, "Subject" + std::to_string(i), std::string(kNoSubject),
                                               kDigestSubjectMax + 1);
        char number[24];
        std::snprintf(number, sizeof number, "%3ld", i);
        if (html) topic = "<a href=\"#" + std::to_string(i) + "\">" + topic + "</a>";
        body += "   " + std::string(number) + ") " + topic + "\r\n";
    }
    body += html ? "\r\n<HR>\r\n\r\n" : "\r\n" + std::string(kDigestRuleWidth, '-') + "\r\n\r\n\r\n";
    body += *pending;
    if (!body.empty() && body.back() != '\n') body += kCrLf;
    const std::string end = "End " + list + " Digest " + stamp;
    body += end + "\r\n" + (html ? std::string("<HR>") : std::string(end.size(), '-')) + "\r\n";
    spec.body = body;

    // The pending digest goes only once its issue is safe in the RAW queue.
    const std::string raw = WriteRawFile(setup->GetRaw(), spec);
    if (raw.empty()) {
        Log(s, "The digest of <" + list + "> could not be written; its messages stay pending");
        return false;
    }
    std::string catalog;
    if (s.files->GetListArchiveCatalog(list, catalog)) {
        const std::string archive = MakeQueueFileName(setup->GetArchives(), kDigestPriority, "ARC", ".TXT");
        auto catalogText = plat::ReadFile(catalog);
        // The tests run left to right: the catalog gains its line only once the archive file is
        // written. The issue is already queued, so a failure is just logged.
        if (archive.empty() || !catalogText || !plat::AtomicReplace(archive, body) ||
            !plat::AtomicReplace(catalog, *catalogText + (catalogText->empty() || catalogText->back() == '\n' ? "" : "\r\n") +
                                              list + " Digest " + stamp + ", " + archive + "\r\n"))
            Log(s, "The digest of <" + list + "> could not be archived in " + catalog);
    }
    std::remove(dgt.c_str());
    plat::IniBatch batch(state);
    // Deleting the section clears totals and topics in one go; the issue number is set again in
    // the same batch because it must outlive them.
    batch.DeleteSection(list);
    batch.Set(list, "IssueNumber", std::to_string(issue));
    if (!batch.Commit()) Log(s, "The digest counters in " + state + " could not be reset");
    return true;
}

namespace {

// Finds lists by their files in the application directory and skips those without digests enabled.
// One list's failed write does not stop the rest.
template <typename F>
void ForEachDigestList(const DigestServices& s, F f) {
    const Setup* setup = SetupOf(s);
    if (!setup || !s.files) return;
    for (const auto& name : plat::ListNoCase(setup->AppDir(), "*" + std::string(kListExtension))) {
        std::string list = name;
        CutAtLastChar(list, '.');
        if (s.files->GetListEnableDigest(list)) f(list);
    }
}

}  // namespace

void SendDueDigests(const DigestServices& s, int hour) {
    ForEachDigestList(s, [&](const std::string& list) {
        if (s.files->IsListDigestHour(list, hour)) WriteListDigest(s, list, kDigestRegular);
    });
}

void SendAllDigests(const DigestServices& s) {
    ForEachDigestList(s, [&](const std::string& list) { WriteListDigest(s, list, kDigestOnDemand); });
}

}  // namespace qn
