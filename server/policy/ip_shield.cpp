/*
 * Decides whether a sender's domain may be used from a client address, and loads and saves the
 * dialog's copy of the same file. A check runs from CheckIpShield through ParseIpShieldFile to
 * IpShieldAllows, with the parsed entries kept in statics under a mutex. The dialog side works on
 * raw entry lines instead: LoadIpShieldPacket fills a packet, AddIpShieldEntry extends it, and
 * SaveIpShield writes the file before the settings.
 */
#include "server/policy/ip_shield.h"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <optional>

#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "foundation/string_table.h"
#include "platform/cached_file.h"
#include "platform/files.h"

namespace qn {
namespace {

constexpr std::size_t kPopIntervalField = 4; // the dialog's field holds 4

// Four parts at the first three dots; the last part keeps any further dots,
// missing parts are empty.
std::array<std::string, 4> SplitDotted(std::string_view s) {
    // "10.1.2.3.4" gives "10", "1", "2", "3.4"; "10.1" gives "10", "1" and two empty parts.
    std::array<std::string, 4> parts;
    for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t dot = s.find('.');
        if (dot == std::string_view::npos) {
            parts[i] = std::string(s);
            return parts;
        }
        parts[i] = std::string(s.substr(0, dot));
        s.remove_prefix(dot + 1);
    }
    parts[3] = std::string(s);
    return parts;
}

// Splits content into lines without their line ends, each cut to maxLen.
std::vector<std::string> TextLines(std::string_view content, std::size_t maxLen) {
    std::vector<std::string> lines;
    while (!content.empty()) {
        std::size_t end = content.find('\n');
        std::string_view line = content.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line.substr(0, maxLen));
        // Needed for a last line without a line end: npos + 1 wraps to 0, so remove_prefix would
        // take nothing off and the loop would not end.
        if (end == std::string_view::npos) break;
        content.remove_prefix(end + 1);
    }
    return lines;
}

std::string Header() {
    std::string text;
    for (int id = kIpShieldHeaderFirst; id <= kIpShieldHeaderLast; ++id) text += ResString(id);
    return text;
}

}  // namespace

IpShieldEntry ParseIpShieldLine(std::string_view line) {
    IpShieldEntry e;
    const std::size_t last = line.rfind(',');
    const std::size_t first = line.find(',');
    e.domain = std::string(last == std::string_view::npos ? line : line.substr(0, last));
    e.pattern = std::string(first == std::string_view::npos ? line : line.substr(first + 1));
    TrimSpace(e.domain);
    TrimSpace(e.pattern);
    return e;
}

std::vector<IpShieldEntry> ParseIpShieldFile(std::string_view content) {
    std::vector<IpShieldEntry> entries;
    for (const std::string& line : TextLines(content, kIpShieldLineMax)) {
        if (line.empty() || line[0] == '#') continue;
        entries.push_back(ParseIpShieldLine(line));
    }
    return entries;
}

// One matching entry is enough wherever it stands: a miss only clears allowed, and a later hit
// still returns true, so the order of the entries does not change the answer.
bool IpShieldAllows(const std::vector<IpShieldEntry>& entries, std::string_view sender, std::string_view remote) {
    const std::size_t at = sender.find('@');
    const std::string_view domain = at == std::string_view::npos ? sender : sender.substr(at + 1);
    const std::array<std::string, 4> client = SplitDotted(remote);
    bool allowed = true;
    for (const IpShieldEntry& e : entries) {
        if (!EqualsNoCase(e.domain, domain)) continue;
        std::array<std::string, 4> parts = SplitDotted(e.pattern);
        for (std::size_t i = 0; i < parts.size(); ++i)
            if (parts[i] == "*") parts[i] = client[i];
        if (EqualsNoCase(parts[0] + "." + parts[1] + "." + parts[2] + "." + parts[3], remote)) return true;
        allowed = false;
    }
    return allowed;
}

bool CheckIpShield(const std::string& path, std::string_view sender, std::string_view remote) {
    // Read for every sender: the loop keeps the text while the file stays as
    // it is, and its entries are parsed once per text, however long the list.
    const std::shared_ptr<const std::string> text = plat::KeptFileText(plat::ResolveNoCase(path));
    if (!text) return true;
    static std::mutex mutex;
    static std::shared_ptr<const std::string> parsedFrom;
    static std::vector<IpShieldEntry> entries;
    // Held through the match as well, because IpShieldAllows reads the shared entries by reference
    // and another call could replace them meanwhile.
    std::lock_guard lock(mutex);
    // Comparing pointers is enough: parsedFrom keeps the old text alive, so a new text cannot turn
    // up at the same address.
    if (parsedFrom != text) {
        entries = ParseIpShieldFile(*text);
        parsedFrom = text;
    }
    return IpShieldAllows(entries, sender, remote);
}

std::string IpShieldPath(const Setup& setup) { return plat::ResolveNoCase(setup.AppDir() + setup.GetFilesIpShield()); }

IpShieldPacket LoadIpShieldPacket(const std::string& path, const Setup& setup) {
    IpShieldPacket p;
    // The file's '#' lines do not reach the packet; SaveIpShield writes the string-table block in
    // their place.
    if (std::optional<std::string> content = plat::ReadFile(plat::ResolveNoCase(path)))
        for (std::string& line : TextLines(*content, kIpShieldDialogLineMax))
            if (!line.empty() && line[0] != '#') p.entries.push_back(std::move(line));
    p.validateSender = setup.GetYesNo(setting::kSpecialValidateSender);
    p.forcePopCheck = setup.GetYesNo(setting::kSpecialForcePopCheck);
    p.popCheckInterval = setup.GetPopCheckInterval();
    return p;
}

bool AddIpShieldEntry(IpShieldPacket& packet, std::string_view domain, std::string_view address) {
    std::string line = std::string(domain) + ", " + std::string(address);
    // Compares the exact line, so another letter case or spacing counts as a new entry.
    if (std::find(packet.entries.begin(), packet.entries.end(), line) != packet.entries.end()) return false;
    packet.entries.push_back(std::move(line));
    return true;
}

bool SaveIpShield(const std::string& path, const Setup& setup, IpShieldPacket packet) {
    std::string text = Header();
    for (const std::string& e : packet.entries) text += e + "\n";
    std::string crlf;
    for (char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    // The file goes first, so a failed write returns before any setting has changed.
    if (!plat::AtomicReplace(plat::ResolveNoCase(path), crlf)) return false;

    // The cut comes before the number is read, so "12345" is judged and saved as "1234".
    packet.popCheckInterval.resize(std::min(packet.popCheckInterval.size(), kPopIntervalField));
    const std::int32_t minutes = DecimalToInt(packet.popCheckInterval);
    if (minutes < 0) packet.popCheckInterval = "0";
    if (minutes < 1) packet.forcePopCheck = false;
    // Three separate calls, so that one failing does not keep the others from being tried, as a
    // single && chain would.
    const bool a = setup.SetYesNo(setting::kSpecialValidateSender, packet.validateSender);
    const bool b = setup.SetYesNo(setting::kSpecialForcePopCheck, packet.forcePopCheck);
    const bool c = setup.SetPopCheckInterval(packet.popCheckInterval);
    return a && b && c;
}

}  // namespace qn
