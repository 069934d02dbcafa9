#include "foundation/rfc822.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "foundation/dates.h"
#include "foundation/header_field.h"
#include "foundation/helpers.h"
#include "foundation/local_domains.h"
#include "foundation/queue_names.h"
#include "foundation/route_file.h"
#include "foundation/setup.h"
#include "foundation/string_table.h"
#include "platform/files.h"

namespace qn {
namespace {

Rfc822Services& Services() {
    static Rfc822Services services;
    return services;
}

// Log texts of this module, by string-table number; the literal is used only
// while the table lacks the entry.
std::string Text(int id, std::string_view literal) {
    std::string_view t = ResString(id);
    return std::string(t.empty() ? literal : t);
}
template <typename... Args>
std::string Format(int id, std::string_view literal, const Args&... args) {
    std::string fmt = Text(id, literal);
    const FormatArg list[] = {detail::ToFormatArg(args)...};
    return FormatText(fmt, list, sizeof...(Args));
}

constexpr std::size_t kHeaderBlockInMemory = 1 << 20;
constexpr std::string_view kLockCountLine = "LockCount = 1";
constexpr std::string_view kRedirectLine = "X-QNRedirect: 1";
constexpr std::string_view kSystemPrefix = "Quillon";            // the system account's mailbox
constexpr std::string_view kSystemAddressPrefix = "Quillon@";
constexpr std::string_view kRedirectRecipient = "Quillon-Redirect";
constexpr std::string_view kTrashSender = "[trash]";
constexpr std::string_view kReceiptFlagLine = "Confirm_Delivery";
constexpr std::string_view kDefaultForwardSender = "Postmaster";
constexpr std::string_view kForwardFailedText = "[RFC822] Forwarded copy for <%s> could not be written: %s";
constexpr std::string_view kCrLf = "\r\n";

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

std::string Keep(std::string_view s, std::size_t n) { return std::string(s.substr(0, n)); }

std::string BeforeAt(std::string_view s) { return std::string(s.substr(0, s.find('@'))); }

std::string AfterAt(std::string_view s) {
    std::size_t at = s.find('@');
    return std::string(at == std::string_view::npos ? s : s.substr(at + 1));
}

bool ReadField(std::istream& in, std::string_view name, std::string& out, bool extract, std::size_t size) {
    return ReadHeaderField(in, name, out, extract, size);
}

// Reduces a From-like value to one bare address.
void CleanSender(std::string& sender) {
    if (EqualsNoCase(sender, kTrashSender)) sender.clear();
    while (RemoveDelimited(sender, '(', ')')) {
    }
    while (CountChar(sender, '"') >= 2 && sender.find("\"@") == std::string::npos) {
        if (!RemoveDelimited(sender, '"', '"')) break;
    }
    ReplaceChar(sender, ';', ',');
    CutAtChar(sender, ',');
    TrimSpace(sender);
}

void CutTo(std::string& field, unsigned maxLen) {
    if (maxLen != 0 && field.size() > maxLen) field.resize(maxLen - 1);
}

// The message with its header's control lines for the new recipient: every
// "X-Quillon-Deliver-To:" line is dropped and the new lines go just before
// the empty line that ends the header (at the end when there is none).
std::optional<std::string> ForwardedCopy(const std::string& path, const std::string& address,
                                         const std::string& notify, bool markForwarded) {
    std::optional<std::string> source = plat::ReadFile(path);
    if (!source) return std::nullopt;
    std::string added;
    if (markForwarded) added += std::string(kRedirectLine) + std::string(kCrLf);
    added += std::string(kHdrDeliverTo) + " " + address + std::string(kCrLf);
    if (!notify.empty()) added += std::string(kHdrSendNotificationsTo) + " " + notify + std::string(kCrLf);

    std::string out;
    out.reserve(source->size() + added.size() + 64);
    bool inHeader = true;
    std::string_view rest(*source);
    while (!rest.empty()) {
        std::size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (inHeader) {
            if (line.empty()) {
                out += added;
                inHeader = false;
            } else if (StartsWithNoCase(line, kHdrDeliverTo)) {
                continue;
            }
        }
        out += line;
        out += kCrLf;
    }
    if (inHeader) out += added;
    return out;
}

}  // namespace

void SetRfc822Services(Rfc822Services services) { Services() = std::move(services); }
const Rfc822Services& GetRfc822Services() { return Services(); }

int CountReceived(std::istream& in) {
    in.clear();
    in.seekg(0);
    int count = 0;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;
        if (StartsWithNoCase(std::string_view(line).substr(0, kReceivedLineLimit), "Received:")) ++count;
    }
    in.clear();
    in.seekg(0);
    return count;
}

Rfc822::Rfc822(std::string messagePath) { SetFilePath(std::move(messagePath)); }

void Rfc822::SetFilePath(std::string messagePath) {
    path_ = std::move(messagePath);
    parsedBlock_.reset();
    parsedText_.reset();
    routePath_ = RouteFilePath(path_);
}

void Rfc822::Log(std::string_view text, bool toFile) const {
    if (Services().log) Services().log(text, toFile);
}

bool Rfc822::ParsingToFile() const {
    const Setup* setup = Services().setup;
    return setup == nullptr || setup->GetYesNo("Logs", "IncludeParsing", "Yes");
}

std::string Rfc822::PrimaryDomain() const {
    const Setup* setup = Services().setup;
    return setup != nullptr ? setup->GetDomainName() : std::string();
}

// Order of preference: the server's own control headers first, then the
// ordinary fields. The file is read from its start for every field.
bool Rfc822::ParseHeaders(bool log, std::string_view defaultRecipient, unsigned maxLen) {
    const bool toFile = ParsingToFile();
    if (log) Log(Format(8470, "[RFC822] Parsing Message <%s>", path_), toFile);

    // Every field below is looked up from the top: the header block is read
    // once and searched in memory (a very long one is searched in the file).
    std::optional<std::string> whole;
    parsedBlock_ = ReadHeaderBlock(path_, kHeaderBlockInMemory, &whole);
    parsedText_ = whole ? std::make_shared<const std::string>(std::move(*whole)) : nullptr;
    const bool inMemory = parsedBlock_.has_value();
    TextStream memory(inMemory ? std::string_view(*parsedBlock_) : std::string_view());
    std::ifstream file;
    if (!inMemory) file.open(path_, std::ios::binary);
    std::istream& in = inMemory ? static_cast<std::istream&>(memory) : file;
    std::string v;

    const int hops = CountReceived(in);
    const Setup* setup = Services().setup;
    const int limit = setup != nullptr ? setup->GetMaxMessageHopsInt() : kDefaultMaxHops;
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

    mailingList_ = ReadField(in, kHdrMailingList, v, true, kRfc822ShortRead) ? v : std::string();
    precedence_ = ReadField(in, "Precedence:", v, true, kRfc822ShortRead) ? v : std::string();
    redirected_ = ReadField(in, kHdrRedirect, v, false, kRfc822ShortRead);
    ReadField(in, "From:", from_, true, kRfc822ShortRead);

    if (ReadField(in, kHdrReturnPath, v, true, kRfc822LongRead) ||
        ReadField(in, "Return-Path:", v, true, kRfc822LongRead))
        returnPath_ = Keep(v, kRfc822AddressKeep);
    else
        returnPath_ = Keep(from_, kRfc822AddressKeep);

    sender_.clear();
    for (std::string_view name : {kHdrSendNotificationsTo, kHdrOldFrom, std::string_view("From:")})
        if (ReadField(in, name, sender_, true, kRfc822LongRead)) break;
    CleanSender(sender_);

    if (log) {
        if (ReadField(in, kHdrOldFrom, v, true, kRfc822ShortRead) || ReadField(in, "From:", v, true, kRfc822ShortRead))
            Log("[RFC822] From: " + v, toFile);
        else
            Log("[RFC822] From: (sender not specified)", toFile);
    }

    bool haveRecipient = false;
    for (std::string_view name : {kHdrOldTo, kHdrDeliverTo, std::string_view("To:"), std::string_view("Apparently-To:"),
                                  std::string_view("X-Apparently-To:")})
        if ((haveRecipient = ReadField(in, name, recipient_, true, kRfc822LongRead))) break;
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

    actualTo_ = ReadField(in, kHdrActualTo, v, true, kRfc822LongRead) ? v : recipient_;
    if (ReadField(in, "Reply-To:", v, true, kRfc822LongRead)) replyTo_ = v;

    if (ReadField(in, "Subject:", v, false, kRfc822ShortRead)) subject_ = v;
    if (ReadField(in, "Subj:", v, false, kRfc822ShortRead)) subject_ = v;
    archiveCopy_ = ReadField(in, kHdrArchiveCopy, v, false, kRfc822ShortRead);

    if (log) {
        // Mail for the system account may carry a password in its subject.
        if (StartsWithNoCase(recipient_, kSystemPrefix))
            Log("[RFC822] Subject: <censored>", toFile);
        else
            Log("[RFC822] Subject: " + subject_, toFile);
    }

    if (ReadField(in, "Message-Id:", v, false, kRfc822ShortRead)) {
        messageId_ = v;
        if (log) Log("[RFC822] Message-Id: " + messageId_, toFile);
    }
    if (ReadField(in, "Content-Type:", v, false, kRfc822ShortRead)) contentType_ = v;
    if (log) Log("----------", toFile);

    for (std::string* field : {&sender_, &recipient_, &actualTo_, &replyTo_, &subject_, &messageId_, &contentType_})
        CutTo(*field, maxLen);

    if (!sender_.empty() && setup != nullptr && setup->GetYesNo("Advanced", "StrictFromField", "No")) {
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
    if (!parsedBlock_) return GetHeader(name, extractAddress);
    TextStream in(*parsedBlock_);
    std::string v;
    ReadHeaderField(in, name, v, extractAddress, kRfc822ShortRead);
    return v;
}

std::string Rfc822::GetAttachment(std::size_t n) const {
    return n >= 1 && n <= attachments_.size() ? attachments_[n - 1] : std::string();
}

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
    while (ReadHeaderField(in, "X-Flag:", v, false, kRfc822ShortRead, false)) {
        TrimSpace(v);
        if (EqualsNoCase(v, kReceiptFlagLine)) {
            out = sender_;
            return true;
        }
    }
    return false;
}

void Rfc822::SendReceipt(std::string_view address) {
    if (StartsWithNoCase(sender_, kSystemAddressPrefix)) return;  // no receipts for the system account
    if (!address.empty()) sender_ = address;
    if (sender_.empty()) sender_ = "BadMessageQueue@" + PrimaryDomain();
    const Setup* setup = Services().setup;
    if (!Services().applyReceiptTemplate || setup == nullptr) return;
    Services().applyReceiptTemplate(*this, setup->AppDir() + setup->GetFilesReceiptFile());
}

std::string Rfc822::QueueDirFor(const LocalDomainSource& src, const std::string& address, const std::string& server,
                                bool useRoute) const {
    const Setup* setup = Services().setup;
    if (setup == nullptr) return {};
    if (!server.empty()) return IsLanDomain(src, server) ? setup->GetLanDomainQ() : setup->GetRemoteQ();
    const std::string domain = AfterAt(address);
    if (IsLanDomain(src, domain)) return setup->GetLanDomainQ();
    const bool gateway = src.isGatewayDomain && src.isGatewayDomain(domain);
    // A secondary domain is not the primary one, so it goes through the remote queue.
    if (useRoute || (!EqualsNoCase(domain, PrimaryDomain()) && !gateway)) return setup->GetRemoteQ();
    return setup->GetLocalQ();
}

bool Rfc822::WriteForwardCopy(const LocalDomainSource& src, const std::string& address, const std::string& server, const std::string& notify,
                              const std::string& port, bool useRoute, std::string_view currentRecipient,
                              bool markForwarded) {
    auto fail = [&](std::string_view why) {
        Log(FormatText(kForwardFailedText, std::array<FormatArg, 2>{address, why}.data(), 2), true);
        return false;
    };
    const std::string dir = QueueDirFor(src, address, server, useRoute);
    if (dir.empty()) return fail("no queue directory");
    std::string name = MakeQueueFileName(dir, kForwardPriority, "QN", ".MSG");
    if (name.empty()) return fail("no free queue file name");
    if (markForwarded) {
        // The 'p' twin of a queue name: the content filter has seen this copy.
        std::size_t slash = name.rfind('/');
        name[slash == std::string::npos ? 0 : slash + 1] = 'p';
    }

    // The lock keeps queue runs away until the copy and its route file are complete.
    const std::string lock = LockFileFor(name);
    if (!plat::CreateExclusive(lock, std::string(kLockCountLine) + std::string(kCrLf), 0600))
        return fail("lock file cannot be created");
    const std::string route = RouteFilePath(name);
    bool ok = true;
    std::string why;
    if (useRoute) {
        RouteSlip slip;
        slip.host = server.empty() ? AfterAt(address) : server;
        slip.port = port.empty() ? "25" : port;
        const bool remote = currentRecipient == kRedirectRecipient || markForwarded ||
                            !EqualsNoCase(AfterAt(address), PrimaryDomain());
        (remote ? slip.remoteRcpts : slip.localRcpts).push_back(address);
        ok = WriteRouteFile(route, slip);
        if (!ok) why = "route file cannot be written";
    }
    if (ok) {
        std::optional<std::string> copy = ForwardedCopy(path_, address, notify, markForwarded);
        ok = copy && plat::AtomicReplace(name, *copy, true, 0600);
        if (!ok) why = copy ? "queue file cannot be written" : "message cannot be read";
    }
    if (!ok) std::remove(route.c_str());
    std::remove(lock.c_str());
    return ok || fail(why);
}

int Rfc822::ForwardTo(const LocalDomainSource& src, std::string_view addresses, std::string_view currentRecipient, std::string_view senderIn,
                      std::string_view serverIn, std::string_view notifyIn, std::string_view portIn,
                      bool markForwarded) {
    if (!plat::FileExistsAt(path_)) return 0;
    const std::string server(serverIn), notify(notifyIn), port(portIn);
    std::string sender(senderIn);
    int queued = 0;

    std::string list = std::string(addresses) + ",";
    for (std::size_t comma; (comma = list.find(',')) != std::string::npos;) {
        std::string a = list.substr(0, comma);
        list.erase(0, comma + 1);
        TrimSpace(a);
        if (a.empty()) continue;
        if (a.find('@') == std::string::npos) a.append(1, '@').append(PrimaryDomain());
        if (src.resolveAlias) a = src.resolveAlias(a);
        if (a.empty() || StartsWithNoCase(a, kSystemAddressPrefix)) continue;
        if (sender.empty()) sender = kDefaultForwardSender;

        if (src.isMailingList && src.isMailingList(a)) {
            if (Services().spoolToList && Services().spoolToList(a, sender, subject_, contentType_, path_))
                ++queued;
            else
                Log(FormatText(kForwardFailedText, std::array<FormatArg, 2>{a, "list spool failed"}.data(), 2), true);
            continue;
        }
        const bool useRoute = !server.empty() || !notify.empty() || (!port.empty() && DecimalToInt(port) != 25);
        if (server.empty() && EqualsNoCase(a, currentRecipient)) continue;  // never to its own recipient
        // Each copy gets its own route values: a host taken from one address's
        // domain must not carry over to the next address.
        if (WriteForwardCopy(src, a, server, notify, port, useRoute, currentRecipient, markForwarded)) ++queued;
    }
    return queued;
}

}  // namespace qn
