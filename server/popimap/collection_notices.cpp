/*
 * Composes warning mails as plain text and hands them on for delivery. Each function takes a
 * RawSpec preset with recipient and subject, fills its body with CRLF-ended lines and passes it to
 * a sending step. Notices about one particular message go through SendWithOriginal with that
 * message's path, while the size warning goes straight to SpoolRawMessage. Nothing is kept between
 * calls, and the boolean result comes from the sending step.
 */
#include "server/popimap/collection_notices.h"

#include <fstream>

#include "foundation/header_field.h"
#include "foundation/helpers.h"
#include "server/router/delivery_notices.h"

namespace qn {

namespace {

// Limits the header field reads and also the quoted body lines, so one very long line cannot swell
// the notice.
constexpr std::size_t kNoticeFieldRead = 256;
constexpr std::string_view kCrLf = "\r\n";

// The last line gets its CRLF too, so results can be appended to each other directly. An empty
// entry gives a blank line.
std::string Lines(std::initializer_list<std::string_view> lines) {
    std::string out;
    for (std::string_view l : lines) out.append(l).append(kCrLf);
    return out;
}

}  // namespace

bool SendNonLocalSummary(const DeliveryServices& s, const std::string& to, const std::vector<std::string>& addresses,
                         const std::string& messagePath) {
    RawSpec spec = SystemNotice(s, to, "Warning: Non-local users!");
    spec.body = Lines({"The following non-local addresses were extracted from the attached",
                       "message using the currently configured parsing rules.", ""});
    // The list sits between the blank line that ends the introduction and the one that opens the
    // closing text.
    for (const std::string& a : addresses) spec.body.append(a).append(kCrLf);
    spec.body += Lines({"", "If you do not wish to be notified of such addresses when parsing future",
                        "messages you can configure this using the POP3 Mail Source selection ",
                        "off the SETUP menu.  Select the ROUTING tab and uncheck the \"Forward",
                        "Summary Of Non-Local Users To Postmaster\""});
    return SendWithOriginal(s, spec, messagePath);
}

bool SendNoAddressNotice(const DeliveryServices& s, const std::string& to, const std::string& messagePath) {
    std::ifstream in(messagePath, std::ios::binary);
    std::string from, subject;
    ReadHeaderField(in, "From:", from, false, kNoticeFieldRead);
    // The short form is tried only when Subject: is reported missing. If neither is found the
    // notice still goes out.
    if (!ReadHeaderField(in, "Subject:", subject, false, kNoticeFieldRead))
        ReadHeaderField(in, "Subj:", subject, false, kNoticeFieldRead);
    RawSpec spec = SystemNotice(s, to, "Warning: No addresses survived parsing process!");
    spec.body = Lines({"The attached message doesn't contain any addresses that can survive",
                       "the current parsing configuration.", ""});
    spec.body += "From: " + from + std::string(kCrLf) + "Subject: " + subject + std::string(kCrLf) +
                 std::string(kCrLf) + "[First few non-blank message lines]" + std::string(kCrLf) + std::string(kCrLf);
    // The header reads may have run into the end of the file. With the fail bit still set, seekg
    // would not move and the loop below would quote nothing.
    in.clear();
    in.seekg(FindBodyOffset(in));
    std::string line;
    // Only quoted lines advance n, so blank ones do not use up the quota: a body of "Hi", "", "a",
    // "b", "c", "d" is quoted as Hi, a, b, c. A shorter body ends the loop through getline.
    for (int n = 0; n < kNoAddressBodyLines && std::getline(in, line);) {
        // getline removes only the LF; a CR left here would be doubled when kCrLf is appended.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Trimming works on a copy, so a quoted line keeps its indentation.
        std::string blank = line;
        TrimSpace(blank);
        if (blank.empty()) continue;
        if (line.size() > kNoticeFieldRead) line.resize(kNoticeFieldRead);
        spec.body += line + std::string(kCrLf);
        ++n;
    }
    spec.body += Lines({"[End]", "", "None of the addresses extracted from the headers within this message",
                        "match any address known to this server.  You should inspect the headers",
                        "of the attached message and make sure that there is a local address",
                        "specified in at least one of them.  If there is make sure you have setup",
                        "Quillon to parse that header."});
    return SendWithOriginal(s, spec, messagePath);
}

// The flag picks subject and body together, so both speak of the same outcome. No original is
// attached, and an empty result from the spooler is reported as false.
bool SendSweepboxLargeMessageNotice(const DeliveryServices& s, const std::string& to, bool deleted) {
    RawSpec spec = SystemNotice(s, to, deleted ? "Sweepbox Mailbox Contained Large Message!"
                                               : "Sweepbox Mailbox Contains Large Message!");
    if (deleted) {
        spec.body = Lines({"At least one message has just been deleted from your Sweepbox host because",
                           "it's size exceeded the maximum allowable size you have configured via the",
                           "Sweepbox Editor.",
                           "Quillon is currently configured to delete large messages through the settings",
                           "found in the Sweepbox Editor."});
    } else {
        spec.body = Lines({"There is at least one message in your Sweepbox mailbox which is too large to",
                           "download!",
                           "You should review and delete this message when you have time or increase",
                           "the maximum downloadable message size limit associated with Sweepbox mail.",
                           "You could also configure Quillon to delete such messages automatically through",
                           "the controls provided within the Sweepbox Editor.",
                           "To stop receiving this warning uncheck the \"Warn Postmaster...\" option in",
                           "the Sweepbox Editor."});
    }
    return !SpoolRawMessage(s, spec).empty();
}

}  // namespace qn
