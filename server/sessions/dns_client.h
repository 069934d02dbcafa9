// Owns the DNS wire format the outbound sessions speak (queries for MX and A
// records, replies read into records) and `DnsClient`, one session's UDP
// socket for its queries with the rules that decide whether a datagram is the
// answer to the question asked. Used by the SMTP client's name resolution and
// by the DNS blacklist check. Never blocks, never uses the system resolver and
// never accepts a datagram from another address or for another question.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/socket.h"
#include "platform/window.h"

namespace qn {

constexpr std::size_t kDnsPacketMax = 512;      // one UDP reply is read up to this size
constexpr std::size_t kDnsLabelMax = 63;
constexpr std::size_t kDnsQueryNameMax = 253;   // longest name a query carries
constexpr std::size_t kDnsDecodedNameMax = 512; // names read from replies keep 511 characters
constexpr std::uint16_t kDnsTypeA = 1;
constexpr std::uint16_t kDnsTypeCname = 5;
constexpr std::uint16_t kDnsTypeMx = 15;
constexpr std::uint16_t kDnsClassIn = 1;
// Datagrams ignored for one question that are logged; the rest are dropped quietly.
constexpr int kDnsIgnoredLogged = 3;
// A transcript line naming records of a reply (an MX entry holds two names).
constexpr std::size_t kDnsLogLineMax = 1100;

// Result ids (string-table numbers) of a reply.
constexpr int kDnsOk = 8400;
constexpr int kDnsNotResponse = 8406;
constexpr int kDnsNoRecords = 8407;
constexpr int kDnsOutdated = 8409;
constexpr int kDnsFormatError = 8401;   // also a reply that cannot be read at all

// The text of a result id (8401..8409); "" for 8400.
std::string DnsResultText(int id);

// A query: identifier (sent high byte first), recursion desired, one question.
// nullopt for a name the wire cannot carry (empty, an empty label, a label of
// more than 63 characters, longer than 253). A trailing dot is dropped.
std::optional<std::vector<std::uint8_t>> BuildDnsQuery(std::uint16_t id, std::string_view name,
                                                       std::uint16_t type);

struct DnsRecord {
    std::string owner;
    std::uint16_t type = 0;
    std::uint32_t ttl = 0;          // seconds
    std::uint16_t preference = 0;   // MX
    std::string data;               // MX exchange, CNAME target, or dotted A address
};

struct DnsReply {
    std::uint16_t id = 0;
    bool response = false;
    int rcode = 0;
    std::string questionName;       // empty when the reply carries no question
    std::uint16_t questionType = 0;
    int answerCount = 0;
    std::vector<DnsRecord> answers;    // answer section
    std::vector<DnsRecord> others;     // authority and additional sections
    bool truncatedRead = false;        // a record could not be read; those before it stand
};

// Reads a datagram. False only when not even the fixed header is there.
bool ParseDnsReply(std::span<const std::uint8_t> data, DnsReply& out);

// What a query asked, to recognise its answer.
struct DnsQuestion {
    std::uint16_t id = 0;
    std::string name;
    std::uint16_t type = 0;
    std::string server;    // the address the query went to
    std::uint16_t port = 0;
};

// Why a datagram is not taken as the answer.
enum class DnsMatch { kAccepted, kWrongSource, kWrongId, kWrongQuestion, kUnreadable };
DnsMatch MatchDnsReply(const DnsQuestion& asked, const DnsReply& reply, bool readable,
                       std::string_view fromAddress, std::uint16_t fromPort);

// A fresh query identifier from the system's random source.
std::uint16_t RandomDnsId();

// Reads the "%d.%d.%d.%d" form; nullopt otherwise.
std::optional<std::uint32_t> ParseDottedIpv4(std::string_view text);
inline bool IsDottedIpv4(std::string_view text) { return ParseDottedIpv4(text).has_value(); }

// One session's DNS socket: a datagram socket bound to a port the system
// picks (so each client has its own source port), one question at a time.
class DnsClient {
public:
    DnsClient() = default;
    DnsClient(const DnsClient&) = delete;
    DnsClient& operator=(const DnsClient&) = delete;

    // Sends a new question (the earlier one is forgotten). False when the
    // socket cannot be made or the name cannot be encoded.
    bool Send(plat::HWND notify, std::string_view name, std::uint16_t type, const std::string& server,
              std::uint16_t port);
    // Reads one waiting datagram. True with reply filled when it answers the
    // question asked (the question is then done); false when it is ignored
    // (match tells why; kUnreadable also when nothing was waiting).
    bool Receive(DnsReply& reply, DnsMatch& match);
    bool Pending() const { return pending_; }
    void Forget() { pending_ = false; }
    void Close();
    plat::SocketHandle Handle() const { return socket_.Handle(); }
    const DnsQuestion& Question() const { return question_; }

private:
    plat::Socket socket_;
    DnsQuestion question_;
    bool pending_ = false;
};

}  // namespace qn
