// The DNS wire format and the rules that decide whether a datagram answers
// the question asked (identifier, source address and port, question).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "server/sessions/dns_client.h"

namespace qn {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Network byte order, high byte first: 0x1234 is appended as 0x12, 0x34. Bits above the low 16 are
// lost.
void Put16(Bytes& b, unsigned v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// Writes the name as length-prefixed labels closed by a zero byte: "mx.test" becomes 2 m x 4 t e s
// t 0. A trailing dot adds no label, and an empty name gives just the zero. Lengths are not
// checked, so labels must stay within 63 bytes.
void PutName(Bytes& b, const std::string& name) {
    std::size_t start = 0;
    while (start < name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        b.push_back(static_cast<std::uint8_t>(dot - start));
        b.insert(b.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    b.push_back(0);
}

// A reply to (name, type) with the given records; the owner of every record
// is written as a pointer to the question's name unless given.
struct Rr {
    std::string owner;   // "" = pointer to the question name
    unsigned type;
    std::uint32_t ttl;
    // The record data as it goes on the wire; Reply derives the length field from its size.
    Bytes data;
};

// Builds the 12-byte header, one question and the records. The counts come from the lists, so they
// agree with what follows unless a test cuts the result afterwards.
Bytes Reply(unsigned id, const std::string& qname, unsigned qtype, const std::vector<Rr>& answers,
            const std::vector<Rr>& additional = {}, unsigned rcode = 0) {
    Bytes b;
    Put16(b, id);
    // The response bit together with recursion desired; the next byte holds recursion available
    // and, in its low four bits, rcode, which must therefore stay below 16.
    b.push_back(0x81);
    b.push_back(static_cast<std::uint8_t>(0x80 | rcode));
    Put16(b, 1);
    Put16(b, static_cast<unsigned>(answers.size()));
    Put16(b, 0);
    Put16(b, static_cast<unsigned>(additional.size()));
    PutName(b, qname);
    Put16(b, qtype);
    Put16(b, 1);
    // Answers must precede additional records: the parser can tell the sections apart only by the
    // header counts and this order.
    for (const auto* list : {&answers, &additional}) {
        for (const Rr& r : *list) {
            if (r.owner.empty()) {
                // A compression pointer: the two top bits mark it, and 12 is the offset just past
                // the header, where the question's name starts.
                b.push_back(0xC0);
                b.push_back(12);
            } else {
                PutName(b, r.owner);
            }
            Put16(b, r.type);
            Put16(b, 1);
            // The 32-bit TTL goes out as two halves, high one first: 3600 becomes 0 and 0x0E10.
            Put16(b, r.ttl >> 16);
            Put16(b, r.ttl & 0xFFFF);
            Put16(b, static_cast<unsigned>(r.data.size()));
            b.insert(b.end(), r.data.begin(), r.data.end());
        }
    }
    return b;
}

// The preference followed by the host name spelled out without compression.
Bytes MxData(unsigned pref, const std::string& host) {
    Bytes d;
    Put16(d, pref);
    PutName(d, host);
    return d;
}

TEST(DnsQuery, EncodesNamesAndRefusesWhatTheWireCannotCarry) {
    auto q = BuildDnsQuery(0x1234, "mx.example.test.", kDnsTypeMx);
    ASSERT_TRUE(q);
    // Identifier, flags with recursion desired, one question, then the name, type 15 (MX) and
    // class 1. The trailing dot of the input leaves no trace.
    Bytes want = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 2, 'm', 'x', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e',
                  4, 't', 'e', 's', 't', 0, 0, 15, 0, 1};
    EXPECT_EQ(*q, want);

    // One byte over the 63 a label may have; the last check shows that 63 itself still passes.
    const std::string label64(64, 'a');
    for (const char* bad : {"", ".", "a..b", ".lead"}) EXPECT_FALSE(BuildDnsQuery(1, bad, kDnsTypeA)) << bad;
    EXPECT_FALSE(BuildDnsQuery(1, label64 + ".test", kDnsTypeA));
    EXPECT_TRUE(BuildDnsQuery(1, std::string(63, 'a') + ".test", kDnsTypeA));
}

TEST(DnsReply, ReadsMxWithAdditionalAddressAndSkipsUnknownTypes) {
    Bytes txt = {3, 'a', 'b', 'c'};
    Bytes reply = Reply(7, "example.test", kDnsTypeMx,
                        {{"", 16, 300, txt}, {"", kDnsTypeMx, 3600, MxData(10, "mx1.example.test")}},
                        {{"mx1.example.test", kDnsTypeA, 120, {127, 0, 0, 9}}});
    DnsReply r;
    ASSERT_TRUE(ParseDnsReply(reply, r));
    EXPECT_EQ(r.id, 7);
    EXPECT_TRUE(r.response);
    EXPECT_EQ(r.questionName, "example.test");
    EXPECT_EQ(r.questionType, kDnsTypeMx);
    // The TXT record (type 16) keeps its place in the list, so the MX record stands at index 1.
    // Reading it correctly also proves that the parser stepped over the TXT data by its length.
    ASSERT_EQ(r.answers.size(), 2u);
    EXPECT_EQ(r.answers[1].owner, "example.test");
    EXPECT_EQ(r.answers[1].preference, 10);
    EXPECT_EQ(r.answers[1].data, "mx1.example.test");
    EXPECT_EQ(r.answers[1].ttl, 3600u);
    ASSERT_EQ(r.others.size(), 1u);
    EXPECT_EQ(r.others[0].data, "127.0.0.9");
    EXPECT_FALSE(r.truncatedRead);
}

TEST(DnsReply, TruncatedReplyKeepsTheRecordsBeforeTheCut) {
    Bytes reply = Reply(7, "example.test", kDnsTypeMx,
                        {{"", kDnsTypeMx, 60, MxData(10, "a.example.test")},
                         {"", kDnsTypeMx, 60, MxData(20, "b.example.test")}});
    // The last five bytes are "test" and the closing zero of the second host name, so that record
    // is damaged inside its data while the first stays whole.
    reply.resize(reply.size() - 5);
    DnsReply r;
    ASSERT_TRUE(ParseDnsReply(reply, r));
    EXPECT_TRUE(r.truncatedRead);
    ASSERT_EQ(r.answers.size(), 1u);
    EXPECT_EQ(r.answers[0].data, "a.example.test");

    // Shorter than the 12-byte header, so parsing fails outright instead of reporting a truncated
    // read.
    Bytes tooShort = {1, 2, 3};
    EXPECT_FALSE(ParseDnsReply(tooShort, r));
}

TEST(DnsMatch, OnlyTheServerAskedForTheQuestionAskedIsAccepted) {
    // The mixed case is deliberate: the replies carry the name in lower case, and the good one
    // must still match.
    DnsQuestion asked{4242, "Example.Test", kDnsTypeMx, "127.0.0.1", 5353};
    DnsReply good;
    // The replies need no records, since the match rests on identifier, source and question. Each
    // bad case below differs from the good one in a single point.
    ASSERT_TRUE(ParseDnsReply(Reply(4242, "example.test", kDnsTypeMx, {}), good));
    DnsReply otherId;
    ASSERT_TRUE(ParseDnsReply(Reply(4243, "example.test", kDnsTypeMx, {}), otherId));
    DnsReply otherName;
    ASSERT_TRUE(ParseDnsReply(Reply(4242, "evil.test", kDnsTypeMx, {}), otherName));
    DnsReply otherType;
    ASSERT_TRUE(ParseDnsReply(Reply(4242, "example.test", kDnsTypeA, {}), otherType));
    struct Case {
        const DnsReply* reply;
        const char* from;
        std::uint16_t port;
        DnsMatch want;
    } cases[] = {
        {&good, "127.0.0.1", 5353, DnsMatch::kAccepted},
        {&good, "127.0.0.2", 5353, DnsMatch::kWrongSource},
        {&good, "127.0.0.1", 5354, DnsMatch::kWrongSource},
        {&otherId, "127.0.0.1", 5353, DnsMatch::kWrongId},
        {&otherName, "127.0.0.1", 5353, DnsMatch::kWrongQuestion},
        {&otherType, "127.0.0.1", 5353, DnsMatch::kWrongQuestion},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MatchDnsReply(asked, *c.reply, true, c.from, c.port), c.want) << c.from << ":" << c.port;
}

TEST(DnsIpv4, DottedForm) {
    // The first number ends up in the top byte: 192, 0, 2, 10 are C0, 00, 02, 0A.
    EXPECT_EQ(ParseDottedIpv4("192.0.2.10"), 0xC000020Au);
    for (const char* bad : {"192.0.2", "192.0.2.256", "1.2.3.4.5", "a.b.c.d", "1..2.3", "1.2.3.4 ", ""})
        EXPECT_FALSE(ParseDottedIpv4(bad)) << bad;
}

// A UDP socket on loopback standing in for the DNS server (and an impostor).
struct UdpPeer {
    int fd = -1;
    std::uint16_t port = 0;
    // Binds to port 0, so the system picks a free port and parallel tests do not collide;
    // getsockname must follow the bind to learn which one.
    UdpPeer() {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~UdpPeer() { ::close(fd); }
    // Blocks until a datagram arrives, so call it only after a successful Send. It fills from with
    // the client's address, which the replies must be sent to; a failed read gives an empty
    // result.
    Bytes Receive(sockaddr_in& from) {
        Bytes b(600);
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        b.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return b;
    }
    void SendTo(const Bytes& b, const sockaddr_in& to) {
        ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
};

// Polls for at most 200 times 5 ms, about a second. A refused datagram ends the wait at once with
// false and its reason in m; kUnreadable is taken as nothing received yet.
bool ReceiveWithin(DnsClient& c, DnsReply& r, DnsMatch& m) {
    for (int i = 0; i < 200; ++i) {
        if (c.Receive(r, m)) return true;
        if (m != DnsMatch::kUnreadable) return false;   // a datagram came and was refused
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST(DnsClientSpoofing, ForgedRepliesAreIgnoredAndTheRealOneTaken) {
    UdpPeer server, impostor;
    DnsClient client;
    ASSERT_TRUE(client.Send(0, "example.test", kDnsTypeMx, "127.0.0.1", server.port));
    sockaddr_in from{};
    Bytes query = server.Receive(from);
    ASSERT_GE(query.size(), 12u);
    unsigned id = (query[0] << 8) | query[1];
    Bytes answer = Reply(id, "example.test", kDnsTypeMx, {{"", kDnsTypeMx, 60, MxData(5, "mx.example.test")}});

    DnsReply r;
    DnsMatch m;
    // The bytes are those of the genuine answer, so only the source port can give it away.
    impostor.SendTo(answer, from);   // right identifier, wrong source port
    EXPECT_FALSE(ReceiveWithin(client, r, m));
    EXPECT_EQ(m, DnsMatch::kWrongSource);
    // XOR with a nonzero mask cannot yield the original identifier, and it stays within 16 bits.
    server.SendTo(Reply(id ^ 0x5A5A, "example.test", kDnsTypeMx, {}), from);   // wrong identifier
    EXPECT_FALSE(ReceiveWithin(client, r, m));
    EXPECT_EQ(m, DnsMatch::kWrongId);
    server.SendTo(Reply(id, "other.test", kDnsTypeMx, {}), from);   // another question
    EXPECT_FALSE(ReceiveWithin(client, r, m));
    EXPECT_EQ(m, DnsMatch::kWrongQuestion);
    // Three refused datagrams must not have used up the query, or the genuine answer below would
    // find nobody waiting.
    EXPECT_TRUE(client.Pending());

    server.SendTo(answer, from);
    ASSERT_TRUE(ReceiveWithin(client, r, m));
    ASSERT_EQ(r.answers.size(), 1u);
    EXPECT_EQ(r.answers[0].data, "mx.example.test");
    EXPECT_FALSE(client.Pending());
}

TEST(DnsClientSpoofing, EachQueryHasItsOwnSourcePortAndIdentifier) {
    UdpPeer server;
    DnsClient a, b;
    ASSERT_TRUE(a.Send(0, "one.test", kDnsTypeA, "127.0.0.1", server.port));
    ASSERT_TRUE(b.Send(0, "one.test", kDnsTypeA, "127.0.0.1", server.port));
    sockaddr_in fa{}, fb{};
    Bytes qa = server.Receive(fa), qb = server.Receive(fb);
    // Both ports are in network byte order, which does not matter for a test of inequality.
    EXPECT_NE(fa.sin_port, fb.sin_port);
    // Identifiers are random: two equal ones in a row are possible but rare;
    // across a few more queries they must differ.
    std::set<unsigned> ids = {static_cast<unsigned>((qa[0] << 8) | qa[1]), static_cast<unsigned>((qb[0] << 8) | qb[1])};
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(a.Send(0, "one.test", kDnsTypeA, "127.0.0.1", server.port));
        sockaddr_in f{};
        Bytes q = server.Receive(f);
        ids.insert(static_cast<unsigned>((q[0] << 8) | q[1]));
    }
    // Up to eight identifiers were gathered, two before the loop and six in it; asking for at
    // least five leaves room for chance repeats.
    EXPECT_GT(ids.size(), 4u);
}

}  // namespace
}  // namespace qn
