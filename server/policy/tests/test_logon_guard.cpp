// The per-address slowing of wrong passwords: the wait doubles per failure up
// to its cap, and a quiet address starts again from the first wait.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST(LogonGuard, AddressesCountApartAndSuccessClearsOnlyItsAccount) {
    qn::ResetLogonGuard();
    EXPECT_EQ(qn::NoteLogonFailure("127.0.0.1", "bob"), 1000);
    EXPECT_EQ(qn::NoteLogonFailure("127.0.0.1", "Bob"), 2000);
    EXPECT_EQ(qn::NoteLogonFailure("::1", "bob"), 1000);
    qn::NoteLogonSuccess("127.0.0.1", "BOB");
    EXPECT_EQ(qn::NoteLogonFailure("127.0.0.1", "bob"), 1000);
    qn::ResetLogonGuard();
}

// Guesses at one account interleaved with another account's good logons
// from the same address wait exactly as the guesses alone.
TEST(LogonGuard, AnotherAccountsLogonLeavesTheGuessesSlowed) {
    qn::ResetLogonGuard();
    const std::string admin = qn::ConfigLogonAccount("admin");
    std::vector<int> alone, interleaved;
    for (int i = 0; i < 7; ++i) alone.push_back(qn::NoteLogonFailure("192.0.2.1", admin));
    for (int i = 0; i < 7; ++i) {
        qn::NoteLogonSuccess("192.0.2.2", "bob");
        interleaved.push_back(qn::NoteLogonFailure("192.0.2.2", admin));
        qn::NoteLogonSuccess("192.0.2.2", "admin");   // a mail account of the same name is another account
    }
    EXPECT_EQ(interleaved, alone);
    EXPECT_EQ(alone.back(), qn::kLogonDelayMaxMs);
    // Guesses spread over many names count as the address's guesses.
    for (std::size_t i = 0; i < qn::kLogonAccountsPerAddress + 5; ++i)
        qn::NoteLogonFailure("192.0.2.3", "name" + std::to_string(i));
    EXPECT_EQ(qn::NoteLogonFailure("192.0.2.3", "one-more"), qn::kLogonDelayMaxMs);
    qn::NoteLogonSuccess("192.0.2.3", "name1");
    EXPECT_EQ(qn::NoteLogonFailure("192.0.2.3", "name1"), qn::kLogonDelayMaxMs);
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
