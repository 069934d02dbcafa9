/*
 * Builds DNS questions, turns reply datagrams into records and decides whether a datagram answers
 * the question in flight. DnsClient ties this together: sending encodes the name under a random
 * id, opens a new socket and remembers the question, and receiving parses one datagram and
 * compares it with that question. The pending flag links the two halves: it is set only once the
 * datagram has gone out and cleared by an accepted answer, while an ignored datagram leaves it set
 * so that the caller can keep waiting. No time-out runs here, so the caller must bring its own.
 */
#include "server/sessions/dns_client.h"

#include <cctype>
#include <cstdio>
#include <random>

#include "foundation/dates.h"
#include "foundation/helpers.h"

namespace qn {

namespace {

// High byte first, as on the wire: 0x01 0x02 gives 258. There is no bounds check, so the caller
// must have made sure that at + 1 lies inside d.
std::uint16_t Read16(std::span<const std::uint8_t> d, std::size_t at) {
    return static_cast<std::uint16_t>((d[at] << 8) | d[at + 1]);
}

std::uint32_t Read32(std::span<const std::uint8_t> d, std::size_t at) {
    return (static_cast<std::uint32_t>(d[at]) << 24) | (static_cast<std::uint32_t>(d[at + 1]) << 16) |
           (static_cast<std::uint32_t>(d[at + 2]) << 8) | d[at + 3];
}

// One resource record at pos; false when it runs past the datagram.
bool ReadRecord(std::span<const std::uint8_t> d, std::size_t& pos, DnsRecord& r) {
    // ReadDnsName returns the number of bytes the name takes at this position, or a negative value
    // when it cannot be read.
    int used = ReadDnsName(d, pos, r.owner, kDnsDecodedNameMax);
    if (used < 0) return false;
    pos += static_cast<std::size_t>(used);
    // Ten fixed bytes follow the owner: type (2), class (2), ttl (4) and data length (2). The
    // class at pos + 2 is passed over.
    if (pos + 10 > d.size()) return false;
    r.type = Read16(d, pos);
    r.ttl = Read32(d, pos + 4);
    std::size_t len = Read16(d, pos + 8);
    pos += 10;
    if (pos + len > d.size()) return false;
    // The exchange name comes after the two preference bytes, and the shortest name is a single
    // zero byte, hence at least 3. The whole datagram is passed on because a compressed name may
    // point back to earlier bytes.
    if (r.type == kDnsTypeMx && len >= 3) {
        r.preference = Read16(d, pos);
        if (ReadDnsName(d, pos + 2, r.data, kDnsDecodedNameMax) < 0) return false;
    } else if (r.type == kDnsTypeCname) {
        if (ReadDnsName(d, pos, r.data, kDnsDecodedNameMax) < 0) return false;
    } else if (r.type == kDnsTypeA && len == 4) {
        char text[20];
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", d[pos], d[pos + 1], d[pos + 2], d[pos + 3]);
        r.data = text;
    }
    // Moves by the declared length, not by what was decoded, so the next record is found after
    // unknown types too. Those, and an A record whose length is not 4, leave data empty.
    pos += len;
    return true;
}

}  // namespace

std::string DnsResultText(int id) {
    switch (id) {
    case 8401: return "Name server reports incorrect packet format.";
    case 8402: return "The name server reports that it is having technical problems.";
    case 8403: return "Name server reports domain name unknown.";
    case 8404: return "Name server doesn't support that type of DNS query.";
    case 8405: return "The name server refuses to honor queries from this location.";
    case 8406: return "Packet from DNS server was not a response to our query!";
    case 8407: return "Name server has no records of the requested type for that domain.";
    case 8409: return "Packet from DNS server contained an outdated response.";
    // Ids without a text of their own show their distance from 8400: 8410 reads "error code 10".
    default: return id == kDnsOk ? "" : "Name server reports error code " + std::to_string(id - kDnsOk) + ".";
    }
}

std::optional<std::vector<std::uint8_t>> BuildDnsQuery(std::uint16_t id, std::string_view name,
                                                       std::uint16_t type) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > kDnsQueryNameMax) return std::nullopt;
    std::vector<std::uint8_t> q = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id & 0xFF),
                                   0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    std::size_t start = 0;
    // The <= matters for a name that still ends in a dot. "a.." loses one dot above and becomes
    // "a."; start then reaches 2, equal to the size, and the empty last label is refused.
    while (start <= name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string_view::npos) dot = name.size();
        std::size_t len = dot - start;
        if (len == 0 || len > kDnsLabelMax) return std::nullopt;
        q.push_back(static_cast<std::uint8_t>(len));
        q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                 name.begin() + static_cast<std::ptrdiff_t>(dot));
        start = dot + 1;
    }
    // The zero-length label ends the name; type and class must follow it directly.
    q.push_back(0);
    q.push_back(static_cast<std::uint8_t>(type >> 8));
    q.push_back(static_cast<std::uint8_t>(type & 0xFF));
    q.push_back(0);
    q.push_back(kDnsClassIn);
    return q;
}

bool ParseDnsReply(std::span<const std::uint8_t> data, DnsReply& out) {
    out = DnsReply{};
    if (data.size() > kDnsPacketMax) data = data.first(kDnsPacketMax);
    if (data.size() < 12) return false;
    out.id = Read16(data, 0);
    out.response = (data[2] & 0x80) != 0;
    out.rcode = data[3] & 0x0F;
    int qd = Read16(data, 4);
    out.answerCount = Read16(data, 6);
    // Authority and additional records are counted together because both end up in others.
    int rest = Read16(data, 8) + Read16(data, 10);
    std::size_t pos = 12;
    for (int i = 0; i < qd; ++i) {
        std::string name;
        int used = ReadDnsName(data, pos, name, kDnsDecodedNameMax);
        if (used < 0 || pos + static_cast<std::size_t>(used) + 4 > data.size()) {
            // Still true, since the header was read. If the first question fails, questionName
            // stays empty and MatchDnsReply will not accept the reply for a name that was sent.
            out.truncatedRead = true;
            return true;
        }
        pos += static_cast<std::size_t>(used);
        if (i == 0) {
            out.questionName = name;
            out.questionType = Read16(data, pos);
        }
        pos += 4;
    }
    // The counts are the datagram's own claim and may be far too high. The first record that does
    // not fit ends the loop, and a record takes at least 10 bytes, so 512 bytes yield 50 at the
    // very most.
    for (int i = 0; i < out.answerCount + rest; ++i) {
        DnsRecord r;
        if (!ReadRecord(data, pos, r)) {
            out.truncatedRead = true;
            break;
        }
        (i < out.answerCount ? out.answers : out.others).push_back(std::move(r));
    }
    return true;
}

// The source is compared first, so a datagram from elsewhere counts as kWrongSource even when it
// is unreadable. The asked name loses its trailing dot because BuildDnsQuery dropped it on the
// wire. The response flag and rcode are not looked at: kAccepted means only that the question
// matches, and the caller must check those two.
DnsMatch MatchDnsReply(const DnsQuestion& asked, const DnsReply& reply, bool readable,
                       std::string_view fromAddress, std::uint16_t fromPort) {
    if (fromAddress != asked.server || fromPort != asked.port) return DnsMatch::kWrongSource;
    if (!readable) return DnsMatch::kUnreadable;
    if (reply.id != asked.id) return DnsMatch::kWrongId;
    std::string_view want = asked.name;
    if (!want.empty() && want.back() == '.') want.remove_suffix(1);
    if (reply.questionType != asked.type || !EqualsNoCase(reply.questionName, want)) return DnsMatch::kWrongQuestion;
    return DnsMatch::kAccepted;
}

std::uint16_t RandomDnsId() {
    static std::mt19937 engine{std::random_device{}()};
    return static_cast<std::uint16_t>(std::uniform_int_distribution<unsigned>(0, 0xFFFF)(engine));
}

std::optional<std::uint32_t> ParseDottedIpv4(std::string_view text) {
    std::uint32_t value = 0;
    int parts = 0;
    std::size_t i = 0;
    while (parts < 4) {
        if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
        unsigned n = 0;
        int digits = 0;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
            n = n * 10 + static_cast<unsigned>(text[i++] - '0');
            // Tested after every digit, so n cannot overflow. Leading zeros are decimal: "010" is
            // 10, while "0010" fails on its fourth digit.
            if (++digits > 3 || n > 255) return std::nullopt;
        }
        value = (value << 8) | n;
        if (++parts < 4) {
            if (i >= text.size() || text[i] != '.') return std::nullopt;
            ++i;
        }
    }
    if (i != text.size()) return std::nullopt;
    return value;
}

bool DnsClient::Send(plat::HWND notify, std::string_view name, std::uint16_t type, const std::string& server,
                     std::uint16_t port) {
    // Cleared before anything can fail, so a false return leaves no question in flight.
    pending_ = false;
    std::uint16_t id = RandomDnsId();
    auto query = BuildDnsQuery(id, name, type);
    if (!query) return false;
    // A new socket per question: a fresh source port, and a late answer to
    // an earlier question dies with the old socket.
    socket_.Close();
    if (!socket_.Create(plat::SocketType::Datagram, notify) || !socket_.Bind("", 0)) return false;
    question_ = DnsQuestion{id, std::string(name), type, server, port};
    if (socket_.SendTo(reinterpret_cast<const char*>(query->data()), query->size(), server, port) < 0) return false;
    pending_ = true;
    return true;
}

bool DnsClient::Receive(DnsReply& reply, DnsMatch& match) {
    match = DnsMatch::kUnreadable;
    if (!socket_.IsOpen()) return false;
    char buf[kDnsPacketMax];
    std::string from;
    std::uint16_t fromPort = 0;
    int n = socket_.ReceiveFrom(buf, sizeof buf, &from, &fromPort);
    if (n < 0) return false;
    std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(buf), static_cast<std::size_t>(n));
    bool readable = ParseDnsReply(data, reply);
    // The datagram has been taken off the socket by now. question_ still holds the last question,
    // so without this test a repeated answer would be accepted a second time.
    if (!pending_) {
        match = DnsMatch::kWrongId;
        return false;
    }
    match = MatchDnsReply(question_, reply, readable, from, fromPort);
    if (match != DnsMatch::kAccepted) return false;
    pending_ = false;
    return true;
}

void DnsClient::Close() {
    socket_.Close();
    pending_ = false;
}

}  // namespace qn
