// The mail-exchanger list: ordering, the local-preference rule, addresses
// from the additional records, the MX cache and the hosts file.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "foundation/unless.h"
#include "server/sessions/mx_resolver.h"

namespace qn {
namespace {

// The preference is narrowed to 16 bits, the width it has in an MX record, so callers must stay
// within 0 to 65535.
DnsRecord Mx(const std::string& owner, int pref, const std::string& host, std::uint32_t ttl = 600) {
    DnsRecord r;
    r.owner = owner;
    r.type = kDnsTypeMx;
    r.preference = static_cast<std::uint16_t>(pref);
    r.data = host;
    r.ttl = ttl;
    return r;
}

DnsRecord A(const std::string& owner, const std::string& addr, std::uint32_t ttl = 600) {
    DnsRecord r;
    r.owner = owner;
    r.type = kDnsTypeA;
    r.data = addr;
    r.ttl = ttl;
    return r;
}

// Builds a reply that passes as a good one: response is set and answerCount agrees with the
// answers. The second list stands for records outside the answer section, where the addresses of
// exchangers are looked up.
DnsReply Answer(std::vector<DnsRecord> answers, std::vector<DnsRecord> others = {}) {
    DnsReply r;
    r.response = true;
    r.answerCount = static_cast<int>(answers.size());
    r.answers = std::move(answers);
    r.others = std::move(others);
    return r;
}

// The list is taken by value because TakeFirst empties it. The caller's own list stays whole, and
// the next test still reads its first entry after this call.
std::vector<std::string> Hosts(MxList list) {
    std::vector<std::string> out;
    while (auto e = list.TakeFirst()) out.push_back(SplitMxEntry(*e).host);
    return out;
}

TEST(MxAnswer, LowestPreferenceFirstEqualOnesByText) {
    MxList list;
    std::vector<std::string> log;
    // Given in the order 20, 5, 20, so the reader has to sort: 5 comes first, and the two at 20
    // are settled by text, alpha before zeta.
    DnsReply r = Answer({Mx("d.test", 20, "zeta.d.test"), Mx("d.test", 5, "beta.d.test"), Mx("d.test", 20, "alpha.d.test")});
    ASSERT_EQ(ReadMxAnswer(r, "d.test", "here.test", true, 60, list, log), kDnsOk);
    EXPECT_EQ(Hosts(list), (std::vector<std::string>{"beta.d.test", "alpha.d.test", "zeta.d.test"}));
    // The preference is padded to three digits, which makes text order and number order agree
    // below 1000. The record's ttl of 600 seconds shows as 10 minutes.
    EXPECT_EQ(list.Entries()[0], "P=005 D=d.test TTL=(10) MX=[beta.d.test]");
}

// Mail handed to an exchanger no better than ourselves could come straight back, so our own record
// sets the limit. With here.test at 10, the records at 10 and 20 go and the one at 5 stays. Our
// name is matched in any case, as HERE.test shows, and a peer at the same preference goes as well.
TEST(MxAnswer, ExchangersAtOrAboveOurOwnPreferenceAreDropped) {
    struct Case {
        std::vector<DnsRecord> records;
        std::vector<std::string> want;
    } cases[] = {
        {{Mx("d.test", 5, "backup.d.test"), Mx("d.test", 10, "here.test"), Mx("d.test", 20, "far.d.test")},
         {"backup.d.test"}},
        // Only ourselves and worse: the domain itself is tried.
        {{Mx("d.test", 10, "HERE.test"), Mx("d.test", 10, "peer.d.test")}, {"d.test"}},
        // Without a record naming us nothing is dropped.
        {{Mx("d.test", 10, "a.d.test"), Mx("d.test", 90, "b.d.test")}, {"a.d.test", "b.d.test"}},
    };
    for (const Case& c : cases) {
        // A fresh list for each case, so entries of one case cannot show up in the next.
        MxList list;
        std::vector<std::string> log;
        ASSERT_EQ(ReadMxAnswer(Answer(c.records), "d.test", "here.test", true, 60, list, log), kDnsOk);
        EXPECT_EQ(Hosts(list), c.want);
    }
}

TEST(MxAnswer, AddressesFromTheReplyAreAttachedOnlyWhenAllowed) {
    // The owner MX.d.test belongs to the exchanger mx.d.test in spite of its capitals. The address
    // of other.test matches no exchanger and must not be attached.
    DnsReply r = Answer({Mx("d.test", 10, "mx.d.test")}, {A("MX.d.test", "127.0.0.7"), A("other.test", "127.0.0.8")});
    for (bool use : {true, false}) {
        MxList list;
        std::vector<std::string> log;
        ASSERT_EQ(ReadMxAnswer(r, "d.test", "here.test", use, 60, list, log), kDnsOk);
        MxEntryParts p = SplitMxEntry(list.Entries().at(0));
        // With use off the address part stays empty, while host and domain are still filled in.
        EXPECT_EQ(p.address, use ? "127.0.0.7" : "");
        EXPECT_EQ(p.host, "mx.d.test");
        EXPECT_EQ(p.domain, "d.test");
    }
}

TEST(MxAnswer, FailuresGiveTheirResultIds) {
    MxList list;
    std::vector<std::string> log;
    DnsReply notResponse = Answer({Mx("d.test", 1, "x")});
    notResponse.response = false;
    // This reply has no answers either, so the response code must be looked at before the count:
    // the result is 8403 and not kDnsNoRecords.
    DnsReply nx = Answer({});
    nx.rcode = 3;
    EXPECT_EQ(ReadMxAnswer(notResponse, "d.test", "", true, 60, list, log), kDnsNotResponse);
    EXPECT_EQ(ReadMxAnswer(nx, "d.test", "", true, 60, list, log), 8403);
    EXPECT_EQ(ReadMxAnswer(Answer({}), "d.test", "", true, 60, list, log), kDnsNoRecords);
    // None of the three failures may leave an entry behind, as one list is passed to them all.
    EXPECT_TRUE(list.Empty());
}

TEST(AAnswer, FollowsCnameOwnersAndSkipsOtherTypes) {
    DnsRecord cname;
    cname.owner = "www.d.test";
    cname.type = kDnsTypeCname;
    cname.data = "real.d.test";
    DnsRecord sig;
    sig.owner = "real.d.test";
    sig.type = 46;
    AAnswer a;
    ASSERT_EQ(ReadAAnswer(Answer({cname, sig, A("real.d.test", "127.0.0.3", 3600)}), "www.d.test", a), kDnsOk);
    EXPECT_EQ(a.owner, "real.d.test");
    EXPECT_EQ(a.address, "127.0.0.3");
    EXPECT_EQ(ReadAAnswer(Answer({cname}), "www.d.test", a), kDnsNoRecords);
}

class LocalSources : public ::testing::Test {
protected:
    void SetUp() override {
        // The random seed and the test's name are both part of the path, which keeps the files of
        // different tests apart.
        dir_ = std::filesystem::temp_directory_path() /
               ("qn_mx_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string Write(const std::string& name, const std::string& text) {
        std::string p = (dir_ / name).string();
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete when the path is returned.
        std::ofstream(p) << text;
        return p;
    }
    std::filesystem::path dir_;
};

TEST_F(LocalSources, MxCacheLinesForTheDomainInPreferenceOrder) {
    Write("mxcache.dat",
          "; comment\n"
          "d.test\t20  slow.d.test   # the backup\n"
          "other.test 1 x.other.test\n"
          "D.TEST 10 fast.d.test\n"
          "d.test 5\n");
    UnlessPacket cache("mxcache.dat", dir_.string() + "/");
    MxList list;
    // Fields may be parted by tabs or blanks, the domain matches in any case, and text behind # is
    // ignored. The line "d.test 5" names no exchanger and adds nothing. The file has 20 before 10,
    // so the order wanted below comes from sorting.
    ASSERT_TRUE(FindInMxCache(cache, "d.test", list));
    EXPECT_EQ(Hosts(list), (std::vector<std::string>{"fast.d.test", "slow.d.test"}));
    EXPECT_FALSE(FindInMxCache(cache, "none.test", list));
}

TEST_F(LocalSources, HostsFileFirstLineNamingTheHost) {
    std::string path = Write("hosts",
                             "# a comment naming mail.d.test\n"
                             "127.0.0.5\tgw.d.test   Mail.D.Test  # second name\n"
                             "127.0.0.6 mail.d.test\n");
    // The comment line is skipped although it holds the name. The next line matches by its second
    // name in any case and wins over the later 127.0.0.6. The name comes back as the file spells
    // it.
    auto m = FindInHostsFile(path, "mail.d.test");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->address, "127.0.0.5");
    EXPECT_EQ(m->name, "Mail.D.Test");
    // The word "second" stands just behind the #, so it is no host name. A missing file gives no
    // match, the same as an unknown host.
    EXPECT_FALSE(FindInHostsFile(path, "second"));
    EXPECT_FALSE(FindInHostsFile((dir_ / "missing").string(), "gw.d.test"));
}

}  // namespace
}  // namespace qn
