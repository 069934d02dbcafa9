// The per-address slowing of wrong passwords: the wait doubles per failure up
// to its cap, and a quiet address starts again from the first wait.
#include <gtest/gtest.h>

#include "server/sessions/logon_guard.h"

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

}  // namespace
