// Fuzz target for the DNS reply parser and the readings of an answer the
// outbound sessions make: the input is one datagram (first byte: the
// question's type and the MX reading's options). Names read stay within
// their bound, no section holds more records than the datagram could carry,
// the MX list and its log lines stay bounded, and the answer matcher never
// takes a reply to another question.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

// The parser and the readings are pure; the socket half of the client is not used.
#include "server/sessions/dns_client.cpp"
#include "server/sessions/mx_resolver.cpp"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

// The fewest bytes a resource record takes: a root name and the fixed part.
constexpr std::size_t kSmallestRecord = 11;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const unsigned options = data[0];
    std::span<const std::uint8_t> datagram(data + 1, size - 1);

    qn::DnsReply reply;
    const bool readable = qn::ParseDnsReply(datagram, reply);
    Check(readable == (datagram.size() >= 12));
    const std::size_t records = reply.answers.size() + reply.others.size();
    Check(records * kSmallestRecord <= qn::kDnsPacketMax);
    Check(reply.answers.size() <= static_cast<std::size_t>(reply.answerCount));
    Check(reply.questionName.size() < qn::kDnsDecodedNameMax);
    for (const auto* section : {&reply.answers, &reply.others})
        for (const qn::DnsRecord& r : *section)
            Check(r.owner.size() < qn::kDnsDecodedNameMax && r.data.size() < qn::kDnsDecodedNameMax);

    const std::uint16_t type = (options & 1) ? qn::kDnsTypeMx : qn::kDnsTypeA;
    qn::DnsQuestion asked{reply.id, "mx.far.test", type, "127.0.0.1", 53};
    if (qn::MatchDnsReply(asked, reply, readable, "127.0.0.1", 53) == qn::DnsMatch::kAccepted)
        Check(reply.questionType == type && qn::EqualsNoCase(reply.questionName, "mx.far.test"));

    qn::MxList list;
    std::vector<std::string> log;
    const int result = qn::ReadMxAnswer(reply, "far.test", (options & 2) ? "far.test" : "", (options & 4) != 0, 60,
                                        list, log);
    if (result == qn::kDnsOk) Check(!list.Empty());
    Check(list.Size() <= records + 1 && log.size() <= 2 * records + 1);
    for (const std::string& e : list.Entries()) Check(e.size() <= qn::kMxEntryMax + qn::kDnsDecodedNameMax + 3);
    while (auto entry = list.TakeFirst()) (void)qn::SplitMxEntry(*entry);

    qn::AAnswer a;
    if (qn::ReadAAnswer(reply, "mx.far.test", a) == qn::kDnsOk) Check(qn::IsDottedIpv4(a.address));
    return 0;
}
