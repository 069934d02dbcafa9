/*
 * Checks which addresses and domains count as local, against a source whose callbacks answer from
 * fixed values. The fixture fills the source anew for each test, and the functions under test
 * receive it as their first argument. One test changes the LAN relay setting halfway through, and
 * the last one uses a source that serves nothing.
 */
#include "foundation/local_domains.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class LocalDomains : public ::testing::Test {
protected:
    void SetUp() override {
        qn::LocalDomainSource& s = local_;
        s.primaryDomain = [] { return std::string("example.org"); };
        s.secondaryDomains = [] { return std::vector<std::string>{"second.net"}; };
        s.lanDomains = [] { return std::vector<std::string>{"lan.local"}; };
        // Captures this so that relay_ is read at each call; a test can switch it without filling
        // the source again.
        s.lanRelay = [this] { return relay_; };
        // An address that is no alias comes back unchanged.
        s.resolveAlias = [](const std::string& a) {
            return a == "sales@alias.example" ? std::string("bob@Example.org") : a;
        };
        s.isGatewayDomain = [](const std::string& d) { return d == "gate.example"; };
        // Both spellings of bob are listed because this comparison respects case and the alias
        // resolves to the one with a capital E.
        s.isAccount = [](const std::string& a) { return a == "bob@example.org" || a == "bob@Example.org" || a == "amy@second.net"; };
        s.isMailingList = [](const std::string& a) { return a == "list@example.org"; };
    }
    qn::LocalDomainSource local_;
    bool relay_ = true;
};

TEST_F(LocalDomains, KindsOfDomains) {
    struct Case { const char* address; bool lanToo; bool local; int kind; } cases[] = {
        {"bob", false, true, qn::kPrimaryDomain},
        {"bob@EXAMPLE.ORG", false, true, qn::kPrimaryDomain},
        {"x@second.net", false, true, qn::kSecondaryDomain},
        {"x@gate.example", false, true, qn::kGatewayDomain},
        {"x@lan.local", true, true, qn::kLanDomain},
        {"x@lan.local", false, false, qn::kNotLocal},
        {"sales@alias.example", false, true, qn::kPrimaryDomain},
        {"x@elsewhere.com", true, false, qn::kNotLocal},
        {"x@sub.example.org", false, false, qn::kNotLocal},
    };
    for (const Case& c : cases) {
        // Starts at a value no row expects, to show that kind is written even when the answer is
        // false.
        int kind = -1;
        EXPECT_EQ(qn::IsLocalDomain(local_, c.address, kind, c.lanToo), c.local) << c.address;
        EXPECT_EQ(kind, c.kind) << c.address;
    }
    // With relaying off, LAN domains stop being local even when asked for, but IsLanDomain still
    // knows them.
    relay_ = false;
    int kind = -1;
    EXPECT_FALSE(qn::IsLocalDomain(local_, "x@lan.local", kind, true));
    EXPECT_TRUE(qn::IsLanDomain(local_, "x@LAN.local"));
    EXPECT_TRUE(qn::IsLanDomain(local_, "lan.local"));
}

// Without mustExist a local domain is enough, so "nobody" passes. With it the address has to be an
// account or a list, except at a gateway domain, where any name passes.
TEST_F(LocalDomains, AddressesThatMustExist) {
    struct Case { const char* address; bool mustExist; bool local; } cases[] = {
        {"bob", true, true},
        {"nobody", true, false},
        {"nobody", false, true},
        {"list@example.org", true, true},
        {"amy@second.net", true, true},
        {"zed@second.net", true, false},
        {"anyone@gate.example", true, true},
        {"sales@alias.example", true, true},
        {"x@lan.local", false, false},   // LAN domains are not local addresses
        {"x@elsewhere.com", false, false},
    };
    for (const Case& c : cases) EXPECT_EQ(qn::IsLocalAddress(local_, c.address, c.mustExist), c.local) << c.address;
    // One local address out of the two is enough.
    EXPECT_TRUE(qn::IsEitherLocalAddress(local_, "x@elsewhere.com", "bob", true, true));
    EXPECT_FALSE(qn::IsEitherLocalAddress(local_, "x@elsewhere.com", "nobody", true, true));
}

// Even a bare name is not local here, since there is no primary domain for it to belong to.
TEST(LocalDomainsEmpty, AnEmptySourceServesNothing) {
    const qn::LocalDomainSource& none = qn::NoLocalDomains();
    int kind = -1;
    EXPECT_FALSE(qn::IsLocalDomain(none, "bob", kind, true));
    EXPECT_EQ(kind, qn::kNotLocal);
    EXPECT_FALSE(qn::IsLocalAddress(none, "bob@example.org", false));
    EXPECT_FALSE(qn::IsLanDomain(none, "lan.local"));
    EXPECT_EQ(qn::PrimaryDomainOf(none), "");
}

}  // namespace
