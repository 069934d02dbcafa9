// The gateway and domain files' run-time lookups on real files.
#include "server/delivery/gateway_lookup.h"
#include "server/delivery/tests/data/delivery/delivery_fixture.h"

namespace qn::delivery_test {
namespace {

class GatewayLookup : public DeliveryTest {
protected:
    void Gateways(const std::string& text) { Write("Gateways.DAT", text); }   // another case than the setting's
};

TEST_F(GatewayLookup, SectionsArePatternsAndTheFirstMatchWins) {
    Gateways("[*.hold.org]\r\nPresent=Yes\r\nMessages=HOLD\r\nMBF=TAGGED\r\nAutoExtract=No\r\n"
             "[sub.hold.org]\r\nPresent=Yes\r\nMessages=/never/\r\n"
             "[keep.net]\r\nPresent=No\r\n"
             "[off.net]\r\nMessages=/x/\r\n");
    // What counts is that the Present key exists, not its value: keep.net says No and is still a
    // gateway, while off.net lacks the key and is not. The pattern *.hold.org needs something
    // before the dot, so hold.org alone does not match.
    struct Case { const char* address; bool gateway; } cases[] = {
        {"a@sub.hold.org", true}, {"a@deep.sub.hold.org", true}, {"hold.org", false},
        {"a@keep.net", true},     {"a@off.net", false},          {"a@other.com", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsGatewayDomain(*setup_, c.address), c.gateway) << c.address;

    GatewayInfo info;
    ASSERT_TRUE(GetGatewayInfo(*setup_, "a@sub.hold.org", info));
    EXPECT_EQ(info.messagesDir, app_ + "HOLD/");   // from the earlier, matching section
    // A relative Messages folder is placed under the application directory and ends in a slash,
    // and the attachment folder is FILES/ below it.
    EXPECT_EQ(info.attachDir, app_ + "HOLD/FILES/");
    EXPECT_EQ(info.format, "TAGGED");
    EXPECT_FALSE(info.autoExtract);
    // The same object is filled again, so the empty folder and the default format also show that
    // nothing is left over from the previous gateway.
    ASSERT_TRUE(GetGatewayInfo(*setup_, "a@keep.net", info));
    EXPECT_TRUE(info.autoExtract);                 // missing: delivery extracts
    EXPECT_EQ(info.format, "RFC822");
    EXPECT_TRUE(info.messagesDir.empty());
}

TEST_F(GatewayLookup, Forwarding) {
    Gateways("[host.org]\r\nPresent=Yes\r\nForwardToHost=Yes\r\nForwardHost=mx.host.org\r\nForwardToAddress=Yes\r\n"
             "ForwardAddress=a@b.c\r\nForwardPort=2525\r\nKeepLocalCopy=No\r\nForwardAs=gw@d.com\r\n"
             "[addr.org]\r\nPresent=Yes\r\nForwardToAddress=yes\r\nForwardAddress=box@else.org\r\n"
             "[none.org]\r\nPresent=Yes\r\n");
    GatewayForwarding f;
    ASSERT_TRUE(GetGatewayForwarding(*setup_, "x@host.org", f));
    EXPECT_EQ(f.target, "mx.host.org");
    EXPECT_EQ(f.port, "2525");
    EXPECT_EQ(f.sender, "gw@d.com");
    EXPECT_FALSE(f.keepLocalCopy);
    // addr.org sets neither port nor local copy, so 25 and keeping the copy are the defaults, and
    // they must replace the 2525 and No still in the object. The lower-case yes is accepted as
    // well.
    ASSERT_TRUE(GetGatewayForwarding(*setup_, "x@addr.org", f));
    EXPECT_EQ(f.target, "box@else.org");
    EXPECT_EQ(f.port, "25");
    EXPECT_TRUE(f.keepLocalCopy);
    EXPECT_FALSE(GetGatewayForwarding(*setup_, "x@none.org", f));
}

TEST_F(GatewayLookup, EtrnAccessByIpList) {
    Gateways("[honour.org]\r\nPresent=Yes\r\nEnableEtrn=Yes\r\nIp0=192.168.0.*\r\nIp1=10.0.0.07\r\nIp2=\r\nIp3=1.2.3.4\r\n"
             "[ignore.org]\r\nPresent=Yes\r\nEnableEtrn=Y\r\nHonorIps=No\r\nIp0=192.168.0.*\r\n"
             "[zero.org]\r\nPresent=Yes\r\nEnableEtrn=Yes\r\nIp0=192.168.0.0*\r\n"
             "[*.wild.org]\r\nPresent=Yes\r\nEnableEtrn=Yes\r\nIp0=*.*.*.*\r\n"
             "[off.org]\r\nPresent=Yes\r\nIp0=*.*.*.*\r\n");
    struct Case { const char* node; const char* ip; bool allowed; } cases[] = {
        {"honour.org", "192.168.0.7", true},  {"honour.org", "192.168.1.7", false},
        {"honour.org", "10.0.0.7", false},    // "07" is not "7"
        {"honour.org", "1.2.3.4", false},     // the list ends at the first empty key
        {"ignore.org", "192.168.0.7", false}, {"ignore.org", "8.8.8.8", true},
        {"zero.org", "192.168.0.0", false},   // only a whole "*" part is a wildcard
        {"a.wild.org", "1.1.1.1", false},     // EnableEtrn comes from the exact section
        {"off.org", "1.1.1.1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(CheckGatewayEtrnIp(*setup_, c.node, c.ip), c.allowed) << c.node << " " << c.ip;

    std::string dir, ext;
    EXPECT_TRUE(GetGatewayEtrnQueue(*setup_, "honour.org", dir, ext));
    EXPECT_EQ(ext, ".MSG");
    EXPECT_FALSE(GetGatewayEtrnQueue(*setup_, "off.org", dir, ext));
    GatewayEtrnTarget target;
    EXPECT_TRUE(GetGatewayEtrnTarget(*setup_, "honour.org", target));
    EXPECT_EQ(target.port, "25");
    EXPECT_FALSE(target.useSpecificHost);
    std::filesystem::remove(app_ + "Gateways.DAT");
    EXPECT_TRUE(CheckGatewayEtrnIp(*setup_, "honour.org", "9.9.9.9"));   // no file: admitted
    // Admission and target are separate questions: without the file a node passes the address
    // check, yet there is no target for it.
    EXPECT_FALSE(GetGatewayEtrnTarget(*setup_, "honour.org", target));
}

TEST_F(GatewayLookup, DomainsAndTheirAddresses) {
    Write("DOMAINS.dat", "[All Domains]\r\nIP=10.0.0.1\r\n[two.org]\r\nIP=10.0.0.2\r\n[three.org]\r\nIP=10.0.0.2\r\n"
                         "[noip.org]\r\nBind=No\r\n");
    // example.com has no section in this file, so its address does not come from here.
    EXPECT_EQ(GetDomainIp(*setup_, "example.com"), "127.0.0.1");
    EXPECT_EQ(GetDomainIp(*setup_, "two.org"), "10.0.0.2");
    EXPECT_EQ(GetDomainIp(*setup_, "bob@three.org"), "10.0.0.2");
    // A section without an IP key gives an empty result; the address under [All Domains] is not
    // used in its place.
    EXPECT_EQ(GetDomainIp(*setup_, "noip.org"), "");
    EXPECT_EQ(FindDomainByIp(*setup_, "127.0.0.1"), "example.com");
    EXPECT_EQ(FindDomainByIp(*setup_, "10.0.0.2"), "two.org");   // the first of two in file order
    EXPECT_EQ(FindDomainByIp(*setup_, "10.9.9.9"), "");
}

}  // namespace
}  // namespace qn::delivery_test
