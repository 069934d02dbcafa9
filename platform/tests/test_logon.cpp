/*
 * Tests the system logon check against throwaway PAM services whose answers are fixed by
 * pam_permit and pam_deny, so the expected result does not depend on real accounts. The fixture
 * writes three service files, the table test passes their names to CheckSystemLogon, and TearDown
 * removes them again. A separate test outside the fixture uses the machine's own login service and
 * skips where there is none.
 */
#include "platform/logon.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <pwd.h>
#include <string>
#include <unistd.h>

namespace {

// Service files made for the test only, removed again afterwards.
class LogonTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here leaves the three names empty and TearDown still runs, which is why it tests
        // for empty names before removing.
        if (::access("/etc/pam.d", W_OK) != 0) GTEST_SKIP() << "/etc/pam.d is not writable: PAM checks skipped";
        const std::string tag = std::to_string(::getpid());
        permit_ = "quillon-test-permit-" + tag;
        deny_ = "quillon-test-deny-" + tag;
        expired_ = "quillon-test-account-" + tag;
        Write(permit_, "auth required pam_permit.so\naccount required pam_permit.so\n");
        Write(deny_, "auth required pam_deny.so\naccount required pam_permit.so\n");
        // Authentication succeeds but the account step denies, so a check that stopped after the
        // password would give kOk here.
        Write(expired_, "auth required pam_permit.so\naccount required pam_deny.so\n");
    }
    void TearDown() override {
        for (const auto& s : {permit_, deny_, expired_})
            if (!s.empty()) std::remove(("/etc/pam.d/" + s).c_str());
    }
    static void Write(const std::string& service, const std::string& text) {
        std::ofstream("/etc/pam.d/" + service) << text;
    }
    std::string permit_, deny_, expired_;
};

TEST_F(LogonTest, ResultFollowsTheServiceConfiguration) {
    using plat::LogonResult;
    struct Case { std::string service; const char* user; const char* password; LogonResult want; };
    // The "../pam.d/" case points at a file that does exist, so kNotAvailable can come only from
    // refusing the name.
    const Case cases[] = {
        {permit_, "mailuser", "secret", LogonResult::kOk},
        {deny_, "mailuser", "secret", LogonResult::kRefused},
        {expired_, "mailuser", "secret", LogonResult::kRefused},  // right password, account may not log on
        {permit_, "", "secret", LogonResult::kRefused},
        {"quillon-test-missing", "mailuser", "secret", LogonResult::kNotAvailable},  // no fall back to "other"
        {"../pam.d/" + permit_, "mailuser", "secret", LogonResult::kNotAvailable},
        {"", "mailuser", "secret", LogonResult::kNotAvailable},
    };
    for (const auto& c : cases)
        EXPECT_EQ(plat::CheckSystemLogon(c.service, c.user, c.password), c.want) << c.service << " " << c.user;
    EXPECT_TRUE(plat::PamServiceConfigured(permit_));
    // The directory entry ".." exists, so a bare test for existence would answer yes.
    EXPECT_FALSE(plat::PamServiceConfigured(".."));
}

TEST(LogonRealServiceTest, WrongPasswordIsRefusedBySystemAccounts) {
    // The system's own stack with an unknown user: no secret needed, and nothing may say yes.
    if (!plat::PamServiceConfigured("login")) GTEST_SKIP() << "no PAM service \"login\" on this system";
    auto result = plat::CheckSystemLogon("login", "quillon-no-such-user-xyz", "wrong");
    EXPECT_NE(result, plat::LogonResult::kOk);
}

}  // namespace
