/*
 * Turns the comma-separated text of the Roundfetch file into entries and back. On the reading
 * side, the packet loads raw lines, pruning drops those not to be collected now, and the parser
 * splits a surviving line into its fields. Pruning and parsing build the account address with the
 * same helper, so both see the same account when given the same domain. On the writing side, the
 * text is rebuilt from existing raw lines and an account's new ones. Nothing here keeps state
 * beyond the packet's own list.
 */
#include "server/collection/roundfetch_list.h"

#include <cctype>

#include "foundation/codecs.h"
#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "platform/files.h"

namespace qn {

namespace {

// Every comma separates, with no quoting or escaping. Empty fields are kept so that positions stay
// fixed: "a, ,b" gives "a", "" and "b", and an empty line gives one empty field.
std::vector<std::string> SplitFields(std::string_view line) {
    std::vector<std::string> fields;
    std::size_t pos = 0;
    while (true) {
        const std::size_t comma = line.find(',', pos);
        std::string field(line.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
        TrimSpace(field);
        fields.push_back(std::move(field));
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return fields;
}

bool BeginsWithY(std::string_view text) { return !text.empty() && (text[0] == 'Y' || text[0] == 'y'); }

std::string AccountAddress(std::string_view field, std::string_view domain) {
    std::string address(field);
    TrimSpace(address);
    CutAtChar(address, ' ');
    if (address.find('@') == std::string::npos) address.append("@").append(domain);
    return address;
}

}  // namespace

RoundfetchPacket::RoundfetchPacket(const std::string& path) {
    auto content = plat::ReadFile(path);
    if (!content) return;
    std::size_t pos = 0;
    while (pos < content->size()) {
        std::size_t nl = content->find('\n', pos);
        // A last line without a newline still counts: it runs to the end of the content, and the
        // next pos then ends the loop.
        if (nl == std::string::npos) nl = content->size();
        std::string line = content->substr(pos, nl - pos);
        pos = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > kRoundfetchLineMax) line.resize(kRoundfetchLineMax);
        if (line.empty() || line[0] == '#') continue;
        entries_.push_back(std::move(line));
    }
}

std::string RoundfetchFilePath(const Setup& setup) {
    return plat::ResolveNoCase(setup.AppDir() + setup.GetFilesRoundfetch());
}

RoundfetchPacket RoundfetchPacket::Load(const Setup& setup) { return RoundfetchPacket(RoundfetchFilePath(setup)); }

bool RoundfetchEntryOf(std::string_view line, std::string_view address) {
    // The size test must come before the index. The comma test keeps "jdoe" from matching an entry
    // for "jdoe2".
    if (address.empty() || line.size() <= address.size() || line[address.size()] != ',') return false;
    for (std::size_t i = 0; i < address.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(address[i])))
            return false;
    return true;
}

// The password goes in as given, so it must already be in the scrambled form that
// ParseRoundfetchEntry undoes.
std::string RoundfetchLine(std::string_view address, std::string_view host, std::string_view logon,
                           std::string_view storedPassword, std::string_view enabled, std::string_view removeMail) {
    std::string line;
    for (std::string_view f : {address, host, logon, storedPassword, enabled}) line.append(f).append(", ");
    line.append(removeMail);
    return line;
}

std::string RoundfetchFileText(const std::vector<std::string>& entries, const std::vector<std::string>& addresses,
                               const std::vector<std::string>& lines) {
    std::string text =
        "# Roundfetch Settings\r\n#\r\n# Note: Lines beginning with # are comments\r\n#\r\n"
        "# This file lists pop hosts and addresses that will be polled for waiting mail\r\n"
        "# at each scheduled queue run.  The Entries in this file take the following form:\r\n#\r\n"
        "# Email Address, Host, UserName, Password, Enabled (yes/no), Remove Mail (yes/no)\r\n#\r\n"
        "# Example:\r\n#\r\n# jdoe@example.com, pop.example.net, jdoe, c2VjcmV0, Yes, Yes\r\n\r\n";
    for (const std::string& entry : entries) {
        bool ours = false;
        // One match with any of the addresses is enough to leave the old entry out; empty lines
        // then simply removes the account's entries.
        for (const std::string& a : addresses) ours = ours || RoundfetchEntryOf(entry, a);
        if (!ours) text.append(entry).append("\r\n");
    }
    for (const std::string& line : lines) text.append(line).append("\r\n");
    return text;
}

void PruneRoundfetchList(std::vector<std::string>& entries, std::string_view primaryDomain,
                         const std::function<bool(const std::string& address)>& collects) {
    // Runs from the back because erasing shifts only entries already examined. The test before the
    // decrement also ends the loop on an empty list without wrapping the unsigned index.
    for (std::size_t i = entries.size(); i-- > 0;) {
        const std::string& line = entries[i];
        const std::string address = AccountAddress(line.substr(0, line.find(',')), primaryDomain);
        const std::vector<std::string> fields = SplitFields(line);
        const bool enabled = fields.size() > 4 && BeginsWithY(fields[4]);
        // Without a collects function every entry goes; otherwise it is asked only about enabled
        // entries.
        if (!enabled || !collects || !collects(address)) entries.erase(entries.begin() + static_cast<long>(i));
    }
}

RoundfetchEntry ParseRoundfetchEntry(std::string_view line, std::string_view sessionDomain) {
    const std::vector<std::string> f = SplitFields(line);
    // A short line reads as empty in its missing fields, so an entry without the last two is
    // disabled and leaves remote mail in place.
    auto field = [&f](std::size_t i) { return i < f.size() ? f[i] : std::string(); };
    RoundfetchEntry e;
    e.address = AccountAddress(field(0), sessionDomain);
    e.host = field(1);
    e.logon = field(2);
    e.password = UnscrambleValue(field(3));
    e.enabled = BeginsWithY(field(4));
    e.removeMail = BeginsWithY(field(5));
    return e;
}

}  // namespace qn
