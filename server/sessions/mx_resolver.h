// Owns the mail-exchanger list of one outbound session (entries
// "P=%03d D=%s TTL=(%d) MX=[%s]" with an optional " {address}", kept sorted
// by their text so the lowest preference comes first), the reading of an MX
// answer into that list, and the two local sources consulted before DNS: the
// MX cache file and the hosts file. Used by the SMTP client. Never sends a
// query and never touches a socket.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/sessions/dns_client.h"

namespace qn {

class UnlessPacket;

constexpr std::size_t kMxEntryMax = 999;          // an entry text longer than this is not added
constexpr std::size_t kHostsLineMax = 499;
constexpr int kNoLocalPreference = 65536;

std::string MakeMxEntry(int preference, std::string_view domain, int ttlMinutes, std::string_view host);

// The parts of an entry.
struct MxEntryParts {
    int preference = 0;
    std::string domain;
    int ttlMinutes = 0;
    std::string host;
    std::string address;   // "" without " {...}"
};
MxEntryParts SplitMxEntry(std::string_view entry);

class MxList {
public:
    void Clear() { entries_.clear(); }
    bool Empty() const { return entries_.empty(); }
    std::size_t Size() const { return entries_.size(); }
    const std::vector<std::string>& Entries() const { return entries_; }
    // Inserts in order (case-insensitive text order); entries over kMxEntryMax are skipped.
    void Add(std::string entry);
    // Appends " {address}" to every entry for host that has no address yet.
    void AttachAddress(std::string_view host, std::string_view address);
    // Removes the entries whose preference is at or above localPreference;
    // answers the removed entries (for the log).
    std::vector<std::string> DropFrom(int localPreference);
    // Takes the first entry; nullopt when empty.
    std::optional<std::string> TakeFirst();

private:
    std::vector<std::string> entries_;
};

// Reads an MX answer into list (emptied first). Answers 8400 or a result id;
// log receives the lines the session writes. With no usable record left,
// the domain itself is entered with ttlMinutes.
int ReadMxAnswer(const DnsReply& reply, std::string_view domain, std::string_view localDomain, bool useMxARecords,
                 int ttlMinutes, MxList& list, std::vector<std::string>& log);

// Reads an A answer: the first address record (following CNAMEs by owner).
struct AAnswer {
    std::string owner;
    std::string address;
    std::uint32_t ttl = 0;
};
int ReadAAnswer(const DnsReply& reply, std::string_view name, AAnswer& out);

// MX cache lines for domain ("domain preference host", blanks or tabs; the
// host cut at '#'). True when at least one entry was added.
bool FindInMxCache(const UnlessPacket& cache, std::string_view domain, MxList& list);

// The first hosts-file line naming host: its address and the name as written.
struct HostsMatch {
    std::string address;
    std::string name;
};
std::optional<HostsMatch> FindInHostsFile(const std::string& path, std::string_view host);

}  // namespace qn
