/*
 * Checks the dial-up interface without a real link: first the backend present by default, then a
 * fake one installed through SetDialupBackend. The backend is shared by the whole process, so the
 * second test puts the default back at its end.
 */
#include "platform/dialup.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

TEST(DialupTest, DefaultBackendSaysNoServiceIsInstalled) {
    auto backend = plat::Dialup();
    ASSERT_NE(backend, nullptr);
    EXPECT_FALSE(backend->Available());
    EXPECT_EQ(backend->Description(), plat::kNoDialupService);
    int error = -1;
    bool called = false;
    EXPECT_EQ(backend->Dial({"Provider", "user", "pw"}, [&](const plat::DialProgress&) { called = true; }, &error), 0);
    EXPECT_FALSE(called);
    EXPECT_FALSE(backend->HangUp(1));
    EXPECT_TRUE(backend->Connections().empty());
    EXPECT_FALSE(plat::IsDialupConnected(true, "Provider"));
}

// Reports two fixed connections whatever the state of available, so a test can tell whether
// IsDialupConnected asks Available() as well as reading the list.
class TwoLinks : public plat::DialupBackend {
public:
    bool Available() const override { return available; }
    std::string Description() const override { return "two links"; }
    long Dial(const plat::DialRequest&, std::function<void(const plat::DialProgress&)>, int*) override { return 0; }
    bool HangUp(long) override { return false; }
    std::vector<plat::DialConnection> Connections() const override { return {{7, "Office"}, {9, "ISP-Main"}}; }
    bool available = true;
};

TEST(DialupTest, ConnectedTestsTheProfileWithoutCase) {
    auto links = std::make_shared<TwoLinks>();
    plat::SetDialupBackend(links);
    struct Case { bool any; const char* profile; bool want; };
    // With any false the whole name must match: "isp-main" finds "ISP-Main", while "ISP" is only
    // its beginning and fails. With any true the profile is ignored, so "other" passes.
    const Case cases[] = {{false, "isp-main", true}, {false, "ISP", false},  {false, "", false},
                          {true, "", true},          {true, "other", true}};
    for (const auto& c : cases) EXPECT_EQ(plat::IsDialupConnected(c.any, c.profile), c.want) << c.profile;
    links->available = false;  // a backend that lost its service reports no connection
    EXPECT_FALSE(plat::IsDialupConnected(true, ""));
    // Null brings back a backend without service, which keeps the fake from reaching later tests.
    plat::SetDialupBackend(nullptr);
    EXPECT_FALSE(plat::Dialup()->Available());
}

}  // namespace
