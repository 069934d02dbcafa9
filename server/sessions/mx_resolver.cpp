/*
 * Builds and reads the text entries of a mail-exchanger list and fills the list from a DNS reply
 * or from cache lines. MakeMxEntry and SplitMxEntry are the two directions of one text format, and
 * the list is sorted by that text. ReadMxAnswer fills the list, attaches addresses, drops the
 * entries not better than the local host's and falls back to the domain itself. The hosts-file and
 * A-record readers answer on their own, without a list.
 */
#include "server/sessions/mx_resolver.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "foundation/helpers.h"
#include "foundation/unless.h"

namespace qn {

namespace {

// Words separated by blanks or tabs.
std::vector<std::string> Words(std::string_view s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        std::size_t b = i;
        while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
        if (i > b) out.emplace_back(s.substr(b, i - b));
    }
    return out;
}

}  // namespace

std::string MakeMxEntry(int preference, std::string_view domain, int ttlMinutes, std::string_view host) {
    char pref[16];
    // Zero padding makes text order agree with number order up to 999: 5 becomes 005 and sorts
    // before 010.
    std::snprintf(pref, sizeof pref, "%03d", preference);
    return "P=" + std::string(pref) + " D=" + std::string(domain) + " TTL=(" + std::to_string(ttlMinutes) +
           ") MX=[" + std::string(host) + "]";
}

MxEntryParts SplitMxEntry(std::string_view e) {
    MxEntryParts p;
    // Five characters hold the largest MX preference, 65535. For a shorter one atoi stops at the
    // blank, so "010 D" reads as 10.
    if (e.rfind("P=", 0) == 0) p.preference = std::atoi(std::string(e.substr(2, 5)).c_str());
    if (std::size_t d = e.find(" D="); d != std::string_view::npos) {
        std::size_t end = e.find(' ', d + 3);
        p.domain = std::string(e.substr(d + 3, end == std::string_view::npos ? end : end - d - 3));
    }
    // The bracketed parts are searched for separately, so a missing or reversed pair leaves its
    // field at the default and the other fields are still read.
    std::size_t lp = e.find('('), rp = e.rfind(')');
    if (lp != std::string_view::npos && rp != std::string_view::npos && rp > lp)
        p.ttlMinutes = std::atoi(std::string(e.substr(lp + 1, rp - lp - 1)).c_str());
    std::size_t lb = e.find('['), rb = e.rfind(']');
    if (lb != std::string_view::npos && rb != std::string_view::npos && rb > lb)
        p.host = std::string(e.substr(lb + 1, rb - lb - 1));
    std::size_t lc = e.find('{'), rc = e.rfind('}');
    if (lc != std::string_view::npos && rc != std::string_view::npos && rc > lc)
        p.address = std::string(e.substr(lc + 1, rc - lc - 1));
    return p;
}

void MxList::Add(std::string entry) {
    if (entry.size() > kMxEntryMax) return;
    std::string key = LowerAscii(entry);
    // upper_bound puts an entry behind those with equal text, so duplicates are kept in the order
    // they were added.
    auto at = std::upper_bound(entries_.begin(), entries_.end(), key,
                               [](const std::string& k, const std::string& e) { return k < LowerAscii(e); });
    entries_.insert(at, std::move(entry));
}

void MxList::AttachAddress(std::string_view host, std::string_view address) {
    for (std::string& e : entries_) {
        // An entry that already holds an address is passed over, so the first address given for a
        // host stays.
        if (e.find('{') != std::string::npos) continue;
        if (!EqualsNoCase(SplitMxEntry(e).host, host)) continue;
        std::string longer = e + " {" + std::string(address) + "}";
        if (longer.size() <= kMxEntryMax) e = std::move(longer);
    }
}

std::vector<std::string> MxList::DropFrom(int localPreference) {
    std::vector<std::string> dropped;
    // Walking from the back, erase hands back the position just handled, and the next step moves
    // on to the entry before it. The dropped entries therefore come out highest first.
    for (auto it = entries_.end(); it != entries_.begin();) {
        --it;
        if (SplitMxEntry(*it).preference >= localPreference) {
            dropped.push_back(*it);
            it = entries_.erase(it);
        }
    }
    return dropped;
}

std::optional<std::string> MxList::TakeFirst() {
    if (entries_.empty()) return std::nullopt;
    std::string first = std::move(entries_.front());
    entries_.erase(entries_.begin());
    return first;
}

int ReadMxAnswer(const DnsReply& reply, std::string_view domain, std::string_view localDomain, bool useMxARecords,
                 int ttlMinutes, MxList& list, std::vector<std::string>& log) {
    list.Clear();
    if (!reply.response) return kDnsNotResponse;
    // A server error is answered as an offset from kDnsOk: rcode 3 gives kDnsOk + 3.
    if (reply.rcode != 0) return kDnsOk + reply.rcode;
    if (reply.answerCount == 0) return kDnsNoRecords;
    int localPreference = kNoLocalPreference;
    std::vector<const DnsRecord*> all;
    for (const DnsRecord& r : reply.answers) all.push_back(&r);
    for (const DnsRecord& r : reply.others) all.push_back(&r);
    for (const DnsRecord* r : all) {
        if (r->type != kDnsTypeMx || r->data.empty()) continue;
        // The record's ttl is in seconds and the entry's in minutes, rounded down: 3600 becomes
        // 60, and 59 becomes 0.
        list.Add(MakeMxEntry(r->preference, r->owner, static_cast<int>(r->ttl / 60), r->data));
        if (!localDomain.empty() && EqualsNoCase(r->data, localDomain) && r->preference < localPreference)
            localPreference = r->preference;
    }
    // Addresses are attached in a second pass because an A record can stand before the MX record
    // it belongs to.
    if (useMxARecords)
        for (const DnsRecord* r : all)
            if (r->type == kDnsTypeA && !r->data.empty()) list.AttachAddress(r->owner, r->data);
    // Logged before the drop below, so the log also shows the entries about to be ignored.
    for (auto it = list.Entries().rbegin(); it != list.Entries().rend(); ++it) log.push_back(*it);
    // An exchanger at the local host's own preference goes too: with the local host at 10, entries
    // at 10 and 20 are dropped and 5 stays. While localPreference is kNoLocalPreference, no 16-bit
    // preference reaches it and nothing is dropped.
    for (const std::string& gone : list.DropFrom(localPreference)) {
        MxEntryParts p = SplitMxEntry(gone);
        char pref[16];
        std::snprintf(pref, sizeof pref, "%03d", p.preference);
        log.push_back("Ignoring irrelevant RR, " + p.host + " P=" + pref);
    }
    if (list.Empty()) {
        log.emplace_back("No MX records available - delivering directly to host");
        list.Add(MakeMxEntry(0, domain, ttlMinutes, domain));
    }
    return kDnsOk;
}

int ReadAAnswer(const DnsReply& reply, std::string_view name, AAnswer& out) {
    if (!reply.response) return kDnsNotResponse;
    if (reply.rcode != 0) return kDnsOk + reply.rcode;
    if (reply.answerCount == 0) return kDnsNoRecords;
    std::string current(name);
    for (const DnsRecord& r : reply.answers) {
        // A record without an owner keeps the last name seen, so the answer carries the name that
        // the address belongs to, which may differ from the one asked for.
        if (!r.owner.empty()) current = r.owner;
        if (r.type == kDnsTypeA && !r.data.empty()) {
            out = AAnswer{current, r.data, r.ttl};
            return kDnsOk;
        }
    }
    return kDnsNoRecords;
}

bool FindInMxCache(const UnlessPacket& cache, std::string_view domain, MxList& list) {
    list.Clear();
    for (const std::string& line : cache.Entries()) {
        std::string text = line;
        if (std::size_t hash = text.find('#'); hash != std::string::npos) text.erase(hash);
        std::vector<std::string> w = Words(text);
        // The search goes on after a match, so several lines for one domain all enter the list,
        // and the list puts them in order.
        if (w.size() < 3 || !EqualsNoCase(w[0], domain)) continue;
        // The host is the rest of the line after the preference.
        std::size_t at = text.find(w[1], text.find(w[0]) + w[0].size()) + w[1].size();
        std::string host = TrimBlanks(std::string_view(text).substr(at));
        if (host.empty()) continue;
        list.Add(MakeMxEntry(std::atoi(w[1].c_str()), w[0], 0, host));
    }
    return !list.Empty();
}

std::optional<HostsMatch> FindInHostsFile(const std::string& path, std::string_view host) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // The cut comes before parsing, so a name beyond kHostsLineMax characters is not found.
        if (line.size() > kHostsLineMax) line.resize(kHostsLineMax);
        if (line.empty() || line[0] == '#') continue;
        if (std::size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::vector<std::string> w = Words(line);
        // Word 0 is the address, so names start at 1 and a line with only an address matches
        // nothing.
        for (std::size_t i = 1; i < w.size(); ++i)
            if (EqualsNoCase(w[i], host)) return HostsMatch{w[0], w[i]};
    }
    return std::nullopt;
}

}  // namespace qn
