// The authorisation file of ListFiles: pending subscription confirmations.
#include <random>

#include "foundation/codecs.h"
#include "foundation/helpers.h"
#include "foundation/string_collection.h"
#include "foundation/unless.h"
#include "platform/files.h"
#include "server/lists/list_file.h"

namespace qn {

namespace {

inline constexpr std::string_view kAuthDefaultFile = "authlst.dat";
constexpr int kNonceBytes = 12;

// A random part inside the token: the scrambling is reversible by anyone who
// knows the key, so without it a confirmation could be forged for any address.
std::string Nonce() {
    std::random_device random;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // Each byte gives two hex digits, so the nonce is 24 characters long and holds neither a comma
    // nor a blank, the two marks at which TakeListAuthEntry splits the clear text.
    for (int i = 0; i < kNonceBytes; ++i) {
        const unsigned v = random() & 0xFFu;
        out += kHex[v >> 4];
        out += kHex[v & 0xF];
    }
    return out;
}

// The token of an entry or a subject text: after the prefix, up to a blank or ']'.
std::string TokenAfter(std::string_view text, std::string_view prefix) {
    // The text must already begin with prefix, since substr throws when the prefix is longer than
    // the text. TakeListAuthEntry compares the prefix before each call.
    std::string rest(text.substr(prefix.size()));
    TrimSpace(rest);
    auto end = rest.find_first_of(" ]");
    if (end != std::string::npos) rest.resize(end);
    return rest;
}

}  // namespace

std::string ListFiles::AuthPath() const {
    std::string path = env_.authFile ? env_.authFile() : std::string();
    // An unset authFile and one that answers an empty path both lead to the default file in the
    // application directory.
    if (path.empty()) path = env_.appDir + std::string(kAuthDefaultFile);
    return plat::ResolveNoCase(path);
}

std::string ListFiles::AddListAuthEntry(bool subscribe, std::string_view list, std::string_view address) const {
    const std::string prefix(subscribe ? kAuthSubscribe : kAuthUnsubscribe);
    const std::string clear = std::string(list) + "," + std::string(address) + " " + Nonce();
    // Refused before anything is written; the caller gets the same empty string as for a failed
    // write.
    if (clear.size() > kScrambledValueMax) return {};
    const std::string subject = prefix + ScrambleValue(clear);
    int minutes = env_.confTimeToLive ? env_.confTimeToLive() : kConfTimeToLiveDefault;
    // A lifetime of zero or less would expire at the first countdown, so the default takes its
    // place.
    if (minutes <= 0) minutes = kConfTimeToLiveDefault;
    const std::string path = AuthPath();
    UnlessPacket packet(path, "");
    // The stored entry is the mailed subject plus its remaining minutes, as in "AUTH-SUB token
    // [7200]". TokenAfter stops at the blank before the bracket, so subject and entry yield the
    // same token.
    packet.Add(subject + " [" + std::to_string(minutes) + "]");
    if (!SaveUnlessList(path, packet, kAuthHeaderFirst, kAuthHeaderEnd)) return {};
    return subject;
}

std::optional<ListAuthEntry> ListFiles::TakeListAuthEntry(std::string_view subject) const {
    auto at = subject.find("AUTH-");
    if (at == std::string_view::npos) return std::nullopt;
    // Whatever stands before the marker is dropped, so a subject that comes back as "Re: AUTH-SUB
    // token" still works.
    std::string text(subject.substr(at));
    if (!text.empty() && text.back() == ']') text.pop_back();
    ListAuthEntry entry;
    std::string_view prefix;
    if (text.compare(0, kAuthSubscribe.size(), kAuthSubscribe) == 0) prefix = kAuthSubscribe;
    else if (text.compare(0, kAuthUnsubscribe.size(), kAuthUnsubscribe) == 0) prefix = kAuthUnsubscribe;
    else return std::nullopt;
    entry.subscribe = prefix == kAuthSubscribe;
    // The whole token must match: a bare "AUTH-SUB " would otherwise confirm
    // the first pending request of anybody.
    const std::string token = TokenAfter(text, prefix);
    if (token.empty()) return std::nullopt;

    const std::string path = AuthPath();
    UnlessPacket packet(path, "");
    auto& entries = packet.Entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string& e = entries[i];
        if (e.compare(0, prefix.size(), prefix) != 0 || TokenAfter(e, prefix) != token) continue;
        // From here on e no longer refers to the matched entry; the code below uses only token.
        entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
        // The entry must be gone from the file before the request is answered, otherwise the same
        // token could confirm again.
        if (!SaveUnlessList(path, packet, kAuthHeaderFirst, kAuthHeaderEnd)) return std::nullopt;
        std::string clear = UnscrambleValue(token);
        std::string list = clear, address = clear;
        CutAtChar(list, ',');
        DropThroughChar(address, ',');
        TrimSpace(list);
        TrimSpace(address);
        CutAtChar(address, ' ');
        TrimSpace(address);
        entry.list = list;
        entry.address = address;
        return entry;
    }
    return std::nullopt;
}

bool ListFiles::AgeListAuthEntries() const {
    const std::string path = AuthPath();
    if (!plat::FileExistsAt(path)) return true;
    UnlessPacket packet(path, "");
    if (packet.Entries().empty()) return true;   // nothing to count down: no rewrite every minute
    std::vector<std::string> kept;
    for (const auto& e : packet.Entries()) {
        const auto open = e.find('['), close = e.rfind(']');
        // An entry without a bracketed count has no lifetime to count down, so it is dropped from
        // the rewritten file.
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        const auto lastOpen = e.rfind('[');
        const auto firstClose = e.find(']');
        // "[7200]" is written back as "[7199]", while "[1]" reaches 0 and the entry goes.
        const long minutes = DecimalToInt(e.substr(open + 1, close - open - 1)) - 1L;
        if (minutes <= 0) continue;
        kept.push_back(e.substr(0, lastOpen) + "[" + std::to_string(minutes) + "]" + e.substr(firstClose + 1));
    }
    packet.Entries() = kept;
    return SaveUnlessList(path, packet, kAuthHeaderFirst, kAuthHeaderEnd);
}

}  // namespace qn
