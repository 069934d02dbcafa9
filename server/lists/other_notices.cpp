// The notices the other parts of the server send: welcome mail, collection
// warnings, dial-up errors, delivery failures and list copies of forwarded mail.
#include <fstream>

#include "foundation/dates.h"
#include "foundation/header_field.h"
#include "foundation/rfc822.h"
#include "foundation/route_file.h"
#include "platform/files.h"
#include "server/lists/list_file.h"
#include "server/lists/notice_text.h"

namespace qn {

namespace {

using namespace notice_detail;

// The code SendRasErrorNotice takes to mean that no error code was given; the subject and body
// then carry neither a number nor the error text.
constexpr int kRasUndefinedError = 2621;
// How many lines from the end of a session transcript are quoted: 10 in a permanent failure, 5 in
// a warning.
constexpr std::size_t kFailureTranscriptLines = 10, kWarningTranscriptLines = 5;
constexpr int kNoAddressBodyLines = 4;
// Longest line, in bytes, copied from a message into a notice body. The cut is made after a
// trailing CR is dropped and before CRLF is added, so a written line takes at most 5001 bytes.
constexpr std::size_t kBodyLineMax = 4999;

// The original message copied for attaching ("-x": removed after conversion).
bool AttachOriginal(const NoticeServices& s, RawSpec& spec, const std::string& message) {
    // The copy is made before the spec is touched: when it fails the spec stays as it was, with no
    // attachment and no removal flag.
    const std::string copy = CopyForAttachment(s.setup->GetSmtpInbound(), message);
    if (copy.empty()) return false;
    spec.attachment = copy;
    spec.deleteAttachment = true;
    return true;
}

// Writes a notice with the original attached when it can be copied. A failed copy does not stop
// the notice; it goes out without the attachment, and the result tells only whether the notice was
// written. The spec is taken by value, so the attachment set here does not reach the caller's
// spec.
bool WriteWithOriginal(const NoticeServices& s, RawSpec spec, const std::string& message) {
    const bool attached = AttachOriginal(s, spec, message);
    const bool ok = Write(s, spec);
    // The copy is removed by the converter that reads the RAW file naming it. With no RAW file
    // that would not happen, so it is removed here.
    if (!ok && attached) std::remove(spec.attachment.c_str());
    return ok;
}

// The result of ReadHeaderField is not looked at: callers judge by the text alone, and an empty
// one is what makes SendNoAddressNotice try its second header name.
std::string HeaderOf(const std::string& message, std::string_view name) {
    std::ifstream in(message, std::ios::binary);
    std::string v;
    ReadHeaderField(in, name, v, false, kRfc822ShortRead);
    return v;
}

// Common body of ReturnPermanentFailure and SendTransientFailureNotice; permanent picks the
// template, the transcript length and whether the redirect rule applies. False covers both a
// notice that is not wanted and one that could not be written, so a caller cannot tell the two
// apart from the result.
bool DeliveryFailure(const NoticeServices& s, const std::vector<std::string>& transcript, const std::string& to,
                     const std::string& subject, const std::string& message, bool permanent) {
    if (!s.setup || !MayNotify(s, to, false)) return false;
    Rfc822 m(message, {s.setup, nullptr});
    // A message that carries a mailing list header gets no notice, whether the failure is
    // permanent or not.
    if (!m.GetHeader(kHdrMailingList, false).value_or("").empty()) return false;
    // With this setting on, a permanent failure of a redirected message is not reported. A warning
    // about the same message still goes out, since the rule asks for permanent first.
    if (permanent && s.setup->GetYesNo(setting::kSpecialDeleteBadForwardedMail) &&
        !m.GetHeader(kHdrRedirect, false).value_or("").empty())
        return false;
    RawSpec spec = Notice(s, to, subject);
    // The message file itself is attached here, not a copy as in WriteWithOriginal, and it is
    // marked for removal after conversion. Once this returns true the caller must treat the file
    // as given away; on false nothing here has removed it.
    spec.attachment = message;
    spec.deleteAttachment = true;
    const std::string templ = plat::ResolveNoCase(
        s.setup->AppDir() + (permanent ? s.setup->GetFilesDeliveryError() : s.setup->GetFilesDeliveryWarn()));
    // A template that cannot be read leaves the body empty at this point; the notice is still sent
    // with the transcript alone.
    if (auto text = plat::ReadFile(templ)) spec.body = *text;
    spec.body += "--- Partial Session Transcript ---\r\n";
    const std::size_t keep = permanent ? kFailureTranscriptLines : kWarningTranscriptLines;
    const std::size_t first = transcript.size() > keep ? transcript.size() - keep : 0;
    for (std::size_t i = first; i < transcript.size(); ++i) {
        std::string line = transcript[i];
        DropThroughChar(line, ']');
        spec.body += " " + line + "\r\n";
    }
    spec.body += "--- End Transcript ---\r\n";
    return Write(s, spec);
}

}  // namespace

// Expands the welcome template for the account into a work file next to it and mails that file as
// the body. A missing template means no welcome mail and the result false, before anything is
// written.
bool SendWelcomeMessage(const NoticeServices& s, int account, const std::string& email, const std::string& domain) {
    if (!s.setup || !s.expandAccountTemplate) return false;
    const std::string templ = plat::ResolveNoCase(s.setup->AppDir() + s.setup->GetFilesWelcomeFile());
    if (!plat::FileExistsAt(templ)) return false;
    const std::string work = ReplaceExtension(templ, ".WRK");
    // Clears a work file left by an earlier call, so the expansion starts with nothing at that
    // path.
    std::remove(work.c_str());
    if (s.expandAccountTemplate(templ, work, account).empty()) return false;
    RawSpec spec;
    spec.to = email;
    spec.from = std::string(kSystemAccountPrefix) + domain;
    spec.subject = "Welcome to the email system for domain " + domain;
    spec.bodyFile = work;
    spec.deleteBodyFile = true;
    const bool ok = Write(s, spec);
    // WriteRawFile removes the body file only after the RAW file is in place, so after a failure
    // the work file has to be removed here.
    if (!ok) std::remove(work.c_str());
    return ok;
}

bool SendWelcomePacket(const NoticeServices& s, const std::string& address, const std::string& list) {
    if (!s.setup) return false;
    RawSpec spec;
    // One leading '!' is dropped, as it is not part of the mail address. The emptiness test guards
    // the look at the first character.
    spec.from = !address.empty() && address[0] == '!' ? address.substr(1) : address;
    spec.to = SystemAddress(s);
    spec.subject = "Welcome packet";
    spec.body = "Welcome-Packet " + list + " " + spec.from + "\r\n";
    return Write(s, spec);
}

bool SendNonLocalSummary(const NoticeServices& s, const std::string& to, const std::vector<std::string>& addresses,
                         const std::string& message) {
    if (!MayNotify(s, to, false)) return false;
    RawSpec spec = Notice(s, to, "Warning: Non-local users!");
    // An empty replyTo makes WriteRawFile leave out the ReplyTo line.
    spec.replyTo.clear();
    spec.body = Lines({"The following non-local addresses were extracted from the attached",
                       "message using the currently configured parsing rules.", ""});
    for (const auto& a : addresses) spec.body += a + "\r\n";
    spec.body += Lines({"", "If you do not wish to be notified of such addresses when parsing future",
                        "messages you can configure this using the POP3 Mail Source selection ",
                        "off the SETUP menu.  Select the ROUTING tab and uncheck the \"Forward",
                        "Summary Of Non-Local Users To Postmaster\""});
    return WriteWithOriginal(s, spec, message);
}

// Tells the recipient that parsing found no usable address, quoting sender, subject and the start
// of the body so that the message can be recognised without opening the attachment.
bool SendNoAddressNotice(const NoticeServices& s, const std::string& to, const std::string& message) {
    if (!MayNotify(s, to, false)) return false;
    RawSpec spec = Notice(s, to, "Warning: No addresses survived parsing process!");
    spec.replyTo.clear();
    std::string subject = HeaderOf(message, "Subject:");
    if (subject.empty()) subject = HeaderOf(message, "Subj:");
    spec.body = Lines({"The attached message doesn't contain any addresses that can survive",
                       "the current parsing configuration.", ""});
    spec.body += "From: " + HeaderOf(message, "From:") + "\r\nSubject: " + subject + "\r\n\r\n";
    spec.body += "[First few non-blank message lines]\r\n\r\n";
    std::ifstream in(message, std::ios::binary);
    // Moves to the start of the body so that no header line is quoted. A file that cannot be
    // opened yields no lines, and the notice goes out with an empty excerpt.
    in.seekg(FindBodyOffset(in));
    std::string line;
    // Only quoted lines raise n, so blank ones do not use up the limit of 4: from "Hi", "", "A",
    // "B", "C", "D" the lines Hi, A, B and C are taken. Testing n first avoids reading a line that
    // would not be used.
    for (int n = 0; n < kNoAddressBodyLines && std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > kBodyLineMax) line.resize(kBodyLineMax);
        // Trimmed on a copy, just to find blank lines; the quoted line keeps its own indentation.
        std::string probe = line;
        TrimSpace(probe);
        if (probe.empty()) continue;
        spec.body += line + "\r\n";
        ++n;
    }
    spec.body += "[End]\r\n\r\n";
    spec.body += Lines({"None of the addresses extracted from the headers within this message",
                        "match any address known to this server.  You should inspect the headers",
                        "of the attached message and make sure that there is a local address",
                        "specified in at least one of them.  If there is make sure you have setup",
                        "Quillon to parse that header."});
    return WriteWithOriginal(s, spec, message);
}

// Goes to the postmaster of the primary domain without the MayNotify check. Code 691 gives the
// subject "RAS dialup error #691" and a body with errorText; for the undefined code errorText is
// ignored.
bool SendRasErrorNotice(const NoticeServices& s, int code, const std::string& entry, const std::string& errorText) {
    if (!s.setup) return false;
    const bool undefined = code == kRasUndefinedError;
    RawSpec spec = Notice(s, "Postmaster@" + PrimaryDomain(s),
                          undefined ? std::string("RAS dialup error - undefined error")
                                    : "RAS dialup error #" + std::to_string(code));
    spec.body = "An error occurred while attempting a RAS dialup to " + entry + "\r\n";
    spec.body += "The approximate time of the error was: " + MakeRfc822Date() + "\r\n\r\n";
    spec.body += undefined ? std::string("The RAS error code was not specified.\r\n")
                           : "The RAS error code was: " + std::to_string(code) + "\r\nWhich means: " + errorText + "\r\n";
    return Write(s, spec);
}

// Only reports: deleted chooses between two fixed texts, the first of which says the message is
// already gone, so it has to be passed as true after the deletion and not before.
bool SendSweepboxLargeMessageNotice(const NoticeServices& s, const std::string& to, bool deleted) {
    if (!MayNotify(s, to, false)) return false;
    RawSpec spec = Notice(s, to, deleted ? "Sweepbox Mailbox Contained Large Message!"
                                         : "Sweepbox Mailbox Contains Large Message!");
    spec.body = deleted
                    ? Lines({"At least one message has just been deleted from your Sweepbox host because",
                             "it's size exceeded the maximum allowable size you have configured via the",
                             "Sweepbox Editor.",
                             "Quillon is currently configured to delete large messages through the settings",
                             "found in the Sweepbox Editor."})
                    : Lines({"There is at least one message in your Sweepbox mailbox which is too large to", "download!",
                             "You should review and delete this message when you have time or increase",
                             "the maximum downloadable message size limit associated with Sweepbox mail.",
                             "You could also configure Quillon to delete such messages automatically through",
                             "the controls provided within the Sweepbox Editor.",
                             "To stop receiving this warning uncheck the \"Warn Postmaster...\" option in",
                             "the Sweepbox Editor."});
    return Write(s, spec);
}

bool SendCollectionLeftNotice(const NoticeServices& s, const std::string& to, const std::string& host,
                              const std::string& logon, const std::string& why) {
    if (!MayNotify(s, to, false)) return false;
    RawSpec spec = Notice(s, to, "Collected mailbox holds a message that cannot be collected");
    // The reason in why stands as a paragraph of its own and is put in as given, line breaks
    // included, since body text is not flattened the way keyword values are.
    spec.body = "While collecting the mailbox " + logon + " on " + host + ":\r\n\r\n" + why + "\r\n\r\n";
    spec.body += Lines({"The message is left on that host; the messages after it are collected as usual.",
                        "Please review or delete it there, since every collection will meet it again."});
    return Write(s, spec);
}

bool ReturnPermanentFailure(const NoticeServices& s, const std::vector<std::string>& transcript,
                            const std::string& to, const std::string& subject, const std::string& message) {
    return DeliveryFailure(s, transcript, to, subject, message, true);
}

bool SendTransientFailureNotice(const NoticeServices& s, const std::vector<std::string>& transcript,
                                const std::string& to, const std::string& subject, const std::string& message) {
    return DeliveryFailure(s, transcript, to, subject, message, false);
}

// Sends the body of source under a new header made from the arguments. The header of source is not
// carried over, so a content type that the body needs must be passed in contentType. The source
// file is left in place.
bool SpoolRawTextMessage(const NoticeServices& s, const std::string& to, const std::string& from,
                         const std::string& subject, const std::string& contentType, const std::string& source) {
    if (!s.setup) return false;
    std::ifstream in(source, std::ios::binary);
    // Checked before the spec is filled, so a source that cannot be opened gives false and not an
    // empty mail.
    if (!in) return false;
    RawSpec spec;
    spec.to = to;
    spec.from = from;
    spec.subject = subject;
    spec.contentType = contentType;
    in.seekg(FindBodyOffset(in));
    std::string line;
    while (std::getline(in, line)) {
        // Lines ending in LF and in CRLF both come out with CRLF, and a last line without an
        // ending gets one.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > kBodyLineMax) line.resize(kBodyLineMax);
        spec.body += line + "\r\n";
    }
    return Write(s, spec);
}

}  // namespace qn
