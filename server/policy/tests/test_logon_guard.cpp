// The per-address slowing of wrong passwords: the wait doubles per failure up
// to its cap, and a quiet address starts again from the first wait.
#include <gtest/gtest.h>

#include "server/policy/logon_guard.h"

namespace {

TEST(LogonGuard, WaitDoublesUpToTheCapAndIsForgottenAfterQuiet) {
    qn::LogonFailures f;
    const int expected[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000, 30000, 30000, 30000};
    std::int64_t now = 1'000'000;
    for (int wait : expected) EXPECT_EQ(qn::CountLogonFailure(f, now++), wait);
    const std::int64_t last = now - 1;
    EXPECT_EQ(qn::CountLogonFailure(f, last + qn::kLogonMemorySeconds), 30000) << "still within the quiet time";
    EXPECT_EQ(qn::CountLogonFailure(f, last + 2 * qn::kLogonMemorySeconds + 1), qn::kLogonDelayFirstMs);
}

TEST(LogonGuard, AddressesCountApartAndSuccessClears) {
    qn::ResetLogonGuard();
    EXPECT_EQ(qn::NoteLogonFailure("127.0.0.1"), 1000);
    EXPECT_EQ(qn::NoteLogonFailure("127.0.0.1"), 2000);
    EXPECT_EQ(qn::NoteLogonFailure("::1"), 1000);
    qn::NoteLogonSuccess("127.0.0.1");
    EXPECT_EQ(qn::NoteLogonFailure("127.0.0.1"), 1000);
    qn::ResetLogonGuard();
}

TEST(LogonGuard, BarredAddressWaitsOutItsTimeAlone) {
    qn::ResetLogonGuard();
    const std::int64_t now = 5'000'000;
    qn::BarLogons("127.0.0.2", 2000, now);
    qn::BarLogons("127.0.0.2", 1000, now);   // a shorter bar never cuts a longer one
    EXPECT_EQ(qn::LogonBarLeftMs("127.0.0.2", now), 2000);
    EXPECT_EQ(qn::LogonBarLeftMs("127.0.0.2", now + 1500), 500);
    EXPECT_EQ(qn::LogonBarLeftMs("127.0.0.3", now), 0);
    EXPECT_EQ(qn::LogonBarLeftMs("127.0.0.2", now + 2000), 0);
    qn::ResetLogonGuard();
}

}  // namespace
