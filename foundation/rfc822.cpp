/*
 * Turns the header block of one queued message file into the envelope and header values the router
 * and sessions act on. ParseHeaders does the main work: it takes the block from text handed over
 * by the writer or from the file, refuses a message with too many hops, then fills the fields in a
 * fixed order, since later ones fall back on earlier ones. The getters for mailbox, domain and
 * host compute their answer from those fields at each call, and GetReceiptAddress relies on them
 * too, so a parse comes first. SetFilePath ties path, route path and kept text together. Log
 * texts, settings and the log itself come through small helpers that tolerate a missing context.
 */
#include "foundation/rfc822.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "foundation/dates.h"
#include "foundation/header_field.h"
#include "foundation/helpers.h"
#include "foundation/route_file.h"
#include "foundation/setup.h"
#include "foundation/string_table.h"
#include "platform/files.h"

namespace qn {
namespace {

// Log texts of this module, by string-table number; the literal is used only
// while the table lacks the entry.
std::string Text(int id, std::string_view literal) {
    std::string_view t = ResString(id);
    return std::string(t.empty() ? literal : t);
}
template <typename... Args>
std::string Format(int id, std::string_view literal, const Args&... args) {
    // Needs at least one argument after the literal, because list takes its size from the pack and
    // an array cannot be empty. Use Text for a message without values.
    std::string fmt = Text(id, literal);
    const FormatArg list[] = {detail::ToFormatArg(args)...};
    return FormatText(fmt, list, sizeof...(Args));
}

constexpr std::size_t kHeaderBlockInMemory = 1 << 20;
constexpr std::string_view kSystemPrefix = "Quillon";            // the system account's mailbox
constexpr std::string_view kTrashSender = "[trash]";
constexpr std::string_view kReceiptFlagLine = "Confirm_Delivery";

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

std::string Keep(std::string_view s, std::size_t n) { return std::string(s.substr(0, n)); }

std::string BeforeAt(std::string_view s) { return std::string(s.substr(0, s.find('@'))); }

// Splits at the first '@': "a@b@c" gives "b@c". Without one the whole text comes back, whereas
// BeforeAt then also returns the whole text, so mailbox and domain are equal.
std::string AfterAt(std::string_view s) {
    std::size_t at = s.find('@');
    return std::string(at == std::string_view::npos ? s : s.substr(at + 1));
}

// Reduces a From-like value to one bare address.
void CleanSender(std::string& sender) {
    // The trash marker stands for no sender at all; the empty result later passes the strict
    // sender test.
    if (EqualsNoCase(sender, kTrashSender)) sender.clear();
    while (RemoveDelimited(sender, '(', ')')) {
    }
    // Drops quoted display names pair by pair, but stops once a quote stands directly before '@',
    // as in "joe smith"@example.org, where the quotes belong to the address. The break ends the
    // loop when nothing could be removed; otherwise it would spin on the same text.
    while (CountChar(sender, '"') >= 2 && sender.find("\"@") == std::string::npos) {
        if (!RemoveDelimited(sender, '"', '"')) break;
    }
    // Turning ';' into ',' lets one cut end the value at whichever separator comes first.
    ReplaceChar(sender, ';', ',');
    CutAtChar(sender, ',');
    TrimSpace(sender);
}

void CutTo(std::string& field, unsigned maxLen) {
    // A limit of 0 means no limit. With maxLen 255 a field of 255 characters stays whole, while
    // one of 300 is cut to 254.
    if (maxLen != 0 && field.size() > maxLen) field.resize(maxLen - 1);
}

}  // namespace

namespace {

// One line of the header block: false at its end (an empty line).
bool CountsAsReceived(std::string_view line, bool& end) {
    // Lines may end in CR LF and the reader strips only the LF. Without this, the blank line
    // closing the header would look non-empty and the count would run on into the body.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    end = line.empty();
    return !end && StartsWithNoCase(line.substr(0, kReceivedLineLimit), "Received:");
}

}  // namespace

int CountReceived(std::istream& in) {
    // A seek fails on a stream whose fail bit is set, so the state is cleared first. The same pair
    // after the loop is needed because getline may have run into the end of the file.
    in.clear();
    in.seekg(0);
    int count = 0;
    std::string line;
    bool end = false;
    while (!end && std::getline(in, line)) count += CountsAsReceived(line, end);
    in.clear();
    in.seekg(0);
    return count;
}

int CountReceived(std::string_view text) {
    int count = 0;
    bool end = false;
    while (!end && !text.empty()) {
        const std::size_t nl = text.find('\n');
        count += CountsAsReceived(text.substr(0, nl), end);
        // A last line without a newline takes the rest of the text with it, which empties text and
        // ends the loop.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    }
    return count;
}

Rfc822::Rfc822(std::string messagePath, Rfc822Context context) : context_(context) {
    SetFilePath(std::move(messagePath));
}

void Rfc822::SetFilePath(std::string messagePath) {
    path_ = std::move(messagePath);
    // Kept text belongs to the old path and must go with it, or GetParsedHeader would answer from
    // another file. The parsed fields stay as they are until the next ParseHeaders.
    parsedBlock_.reset();
    parsedText_.reset();
    writtenText_.reset();
    routePath_ = RouteFilePath(path_);
}

void Rfc822::Log(std::string_view text, bool toFile) const {
    if (context_.log) context_.log->Write(text, toFile);
}

Rfc822Settings ReadRfc822Settings(const Setup& setup) {
    // Filled by position, so the order here must follow the member order of Rfc822Settings.
    return {setup.GetYesNo(setting::kLogsIncludeParsing), setup.GetMaxMessageHopsInt(), setup.GetDomainName(),
            setup.GetYesNo(setting::kAdvancedStrictFromField)};
}

bool Rfc822::ParsingToFile() const {
    // Settings read beforehand win over setup in this and the next three readers, which keeps a
    // parse on another thread away from setup. With neither present, parsing lines go to the file.
    if (context_.settings) return context_.settings->parsingToFile;
    const Setup* setup = context_.setup;
    return setup == nullptr || setup->GetYesNo(setting::kLogsIncludeParsing);
}

std::string Rfc822::PrimaryDomain() const {
    if (context_.settings) return context_.settings->primaryDomain;
    return context_.setup != nullptr ? context_.setup->GetDomainName() : std::string();
}

int Rfc822::MaxHops() const {
    if (context_.settings) return context_.settings->maxHops;
    return context_.setup != nullptr ? context_.setup->GetMaxMessageHopsInt() : kDefaultMaxHops;
}

bool Rfc822::StrictFrom() const {
    if (context_.settings) return context_.settings->strictFrom;
    return context_.setup != nullptr && context_.setup->GetYesNo(setting::kAdvancedStrictFromField);
}

// Order of preference: the server's own control headers first, then the
// ordinary fields. The file is read from its start for every field.
bool Rfc822::ParseHeaders(bool log, std::string_view defaultRecipient, unsigned maxLen) {
    const bool toFile = ParsingToFile();
    if (log) Log(Format(8470, "[RFC822] Parsing Message <%s>", path_), toFile);

    // Every field below is looked up from the top: the header block is read
    // once and searched in memory (a very long one is searched in the file).
    // Given text serves one parse: a later one reads what the file holds then.
    std::shared_ptr<const std::string> given = std::move(writtenText_);
    // The move above has already emptied writtenText_, so a text too long for this branch is
    // dropped and the file is read instead.
    if (given && given->size() <= kHeaderReadChunk) {
        parsedBlock_ = HeaderBlockOf(*given);
        parsedText_ = std::move(given);
    } else {
        std::optional<std::string> whole;
        parsedBlock_ = ReadHeaderBlock(path_, kHeaderBlockInMemory, &whole);
        parsedText_ = whole ? std::make_shared<const std::string>(std::move(*whole)) : nullptr;
    }
    const bool inMemory = parsedBlock_.has_value();
    // Every field from the top of the block; in memory without a stream.
    std::optional<std::ifstream> file;
    std::optional<HeaderIndex> index;
    if (inMemory) index.emplace(*parsedBlock_);
    else file.emplace(path_, std::ios::binary);
    const auto field = [&](std::string_view name, std::string& out, bool extract, std::size_t size) {
        return inMemory ? index->Read(name, out, extract, size) : ReadHeaderField(*file, name, out, extract, size);
    };
    std::string v;

    const int hops = inMemory ? CountReceived(std::string_view(*parsedBlock_)) : CountReceived(*file);
    const int limit = MaxHops();
    // A count equal to the limit still passes: with 20, the twenty-first "Received:" line is the
    // first to be refused. This runs before any field is read, so a refused message leaves the
    // earlier field values in place.
    if (hops > limit) {
        if (log) {
            Log(Text(8472, "[RFC822] Too many RECEIVED headers!"), true);
            Log(Format(8473, "[RFC822] This message has been processed %d times.  The current maximum", hops), true);
            Log(Format(8474, "[RFC822] hop count is set to %d.  Sending this message again would exceed", limit),
                true);
            Log(Text(8475, "[RFC822] the maximum value you have configured."), true);
        }
        return false;
    }

    mailingList_ = field(kHdrMailingList, v, true, kRfc822ShortRead) ? v : std::string();
    precedence_ = field("Precedence:", v, true, kRfc822ShortRead) ? v : std::string();
    redirected_ = field(kHdrRedirect, v, false, kRfc822ShortRead);
    field("From:", from_, true, kRfc822ShortRead);

    // The envelope sender falls back on from_, which therefore has to be read before this point.
    if (field(kHdrReturnPath, v, true, kRfc822LongRead) ||
        field("Return-Path:", v, true, kRfc822LongRead))
        returnPath_ = Keep(v, kRfc822AddressKeep);
    else
        returnPath_ = Keep(from_, kRfc822AddressKeep);

    sender_.clear();
    for (std::string_view name : {kHdrSendNotificationsTo, kHdrOldFrom, std::string_view("From:")})
        if (field(name, sender_, true, kRfc822LongRead)) break;
    CleanSender(sender_);

    if (log) {
        if (field(kHdrOldFrom, v, true, kRfc822ShortRead) || field("From:", v, true, kRfc822ShortRead))
            Log("[RFC822] From: " + v, toFile);
        else
            Log("[RFC822] From: (sender not specified)", toFile);
    }

    bool haveRecipient = false;
    for (std::string_view name : {kHdrOldTo, kHdrDeliverTo, std::string_view("To:"), std::string_view("Apparently-To:"),
                                  std::string_view("X-Apparently-To:")})
        if ((haveRecipient = field(name, recipient_, true, kRfc822LongRead))) break;
    if (!haveRecipient) {
        if (log) Log(Text(8476, "[RFC822] Message file doesn't contain a \"To:\" field."), toFile);
        if (defaultRecipient.empty()) return false;
        recipient_ = defaultRecipient;
    }
    CutAtChar(recipient_, ',');
    CutAtChar(recipient_, ';');
    if (recipient_.find('@') == std::string::npos) recipient_.append(1, '@').append(PrimaryDomain());
    while (recipient_.find("@@@") != std::string::npos) RemoveDelimited(recipient_, '@', '@');
    if (log) Log("[RFC822] To: " + recipient_, toFile);

    // Falls back on the recipient as completed above, domain included.
    actualTo_ = field(kHdrActualTo, v, true, kRfc822LongRead) ? v : recipient_;
    if (field("Reply-To:", v, true, kRfc822LongRead)) replyTo_ = v;

    if (field("Subject:", v, false, kRfc822ShortRead)) subject_ = v;
    // Read second, so "Subj:" wins when both are present. With neither, subject_ keeps the value
    // it had, as replyTo_, messageId_ and contentType_ do when their fields are absent.
    if (field("Subj:", v, false, kRfc822ShortRead)) subject_ = v;
    archiveCopy_ = field(kHdrArchiveCopy, v, false, kRfc822ShortRead);

    if (log) {
        // Mail for the system account may carry a password in its subject.
        if (StartsWithNoCase(recipient_, kSystemPrefix))
            Log("[RFC822] Subject: <censored>", toFile);
        else
            Log("[RFC822] Subject: " + subject_, toFile);
    }

    if (field("Message-Id:", v, false, kRfc822ShortRead)) {
        messageId_ = v;
        if (log) Log("[RFC822] Message-Id: " + messageId_, toFile);
    }
    if (field("Content-Type:", v, false, kRfc822ShortRead)) contentType_ = v;
    if (log) Log("----------", toFile);

    // Cutting comes last, so the log lines above show the longer values. from_ and returnPath_ are
    // not cut here.
    for (std::string* field : {&sender_, &recipient_, &actualTo_, &replyTo_, &subject_, &messageId_, &contentType_})
        CutTo(*field, maxLen);

    // An empty sender is accepted even in strict mode. Otherwise "joe", "joe@" and "@example.org"
    // are refused, the test seeing the sender after cleaning and cutting.
    if (!sender_.empty() && StrictFrom()) {
        const std::size_t first = sender_.find('@');
        if (first == std::string::npos || first + 1 == sender_.size() || sender_.rfind('@') == 0) return false;
    }
    return true;
}

bool Rfc822::IsLocked() const { return plat::FileExistsAt(plat::ResolveNoCase(LockFileFor(path_))); }

std::optional<std::string> Rfc822::GetHeader(std::string_view name, bool extractAddress) const {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return std::nullopt;
    std::string v;
    ReadHeaderField(in, name, v, extractAddress, kRfc822ShortRead);
    return v;
}

std::optional<std::string> Rfc822::GetParsedHeader(std::string_view name, bool extractAddress) const {
    // Both ways use the same read size, so a value is limited alike whether it comes from memory
    // or from the file.
    if (!parsedBlock_) return GetHeader(name, extractAddress);
    std::string v;
    ReadHeaderField(std::string_view(*parsedBlock_), name, v, extractAddress, kRfc822ShortRead);
    return v;
}

std::string Rfc822::GetAttachment(std::size_t n) const {
    return n >= 1 && n <= attachments_.size() ? attachments_[n - 1] : std::string();
}

// The 255-character limit applies before the split, so an '@' beyond it is not seen and the kept
// text counts as having none.
std::string Rfc822::GetSenderMailbox() const { return BeforeAt(Keep(sender_, kRfc822AddressKeep)); }
std::string Rfc822::GetRecipientMailbox() const { return BeforeAt(Keep(recipient_, kRfc822AddressKeep)); }
std::string Rfc822::GetSenderDomain() const { return AfterAt(Keep(sender_, kRfc822AddressKeep)); }
std::string Rfc822::GetRecipientDomain() const { return AfterAt(Keep(recipient_, kRfc822AddressKeep)); }

std::string Rfc822::GetRecipientHost() const {
    std::string host = AfterAt(Keep(recipient_, kRfc822AddressKeep));
    CutAtChar(host, ' ');
    return host;
}

bool Rfc822::HasRouteSlip() const { return RouteFileExists(routePath_); }
std::string Rfc822::GetRouteHost() const { return ReadRouteHost(routePath_); }
long Rfc822::GetRoutePort(long def) const { return ReadRoutePort(routePath_, def); }
bool Rfc822::GetIgnoreRcptErrors() const { return ReadIgnoreRcptErrors(routePath_); }

bool Rfc822::GetReceiptAddress(std::string& out) const {
    // Uses precedence_ from the last parse, as the flag branch below uses sender_; out is left
    // untouched whenever the answer is false.
    if (EqualsNoCase(precedence_, "bulk")) return false;
    std::ifstream in(path_, std::ios::binary);
    std::string v;
    if (ReadHeaderField(in, "Return-Receipt-To:", v, true, kRfc822ShortRead)) {
        out = v;
        return true;
    }
    // Any "X-Flag:" line of the header may carry the request.
    in.clear();
    in.seekg(0);
    // The final false makes each search go on from where the last one stopped. Starting from the
    // top again would find the same first "X-Flag:" line forever if it held another value.
    while (ReadHeaderField(in, "X-Flag:", v, false, kRfc822ShortRead, false)) {
        TrimSpace(v);
        if (EqualsNoCase(v, kReceiptFlagLine)) {
            out = sender_;
            return true;
        }
    }
    return false;
}

}  // namespace qn
