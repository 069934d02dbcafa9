/*
 * Checks which session a full port gives up for a newcomer, how long an address that lost its
 * place is held back, and how sessions are counted per account. The tests put sessions on a list
 * shared by the whole process, note when they were last active or heard and who logged on, and
 * then ask SessionToShed or the counters. Times are passed in as numbers, so nothing waits for a
 * clock. Because the list outlives a test, each test takes off again what it listed, or the next
 * one would count it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "server/sessions/session_kind.h"
#include "server/sessions/session_limits.h"

namespace {

// Larger than the longest silence in the table, 900000, so the unsigned subtractions from it do
// not wrap round.
constexpr std::uint64_t kNow = 1000000;

// The two times have different jobs: heardMs decides whether a session is still within its grace,
// and silentMs decides which of those left has been silent longest.
struct Listed {
    const char* address;
    const char* account;   // "" = not logged on
    std::uint64_t silentMs;   // since it was last active
    std::uint64_t heardMs;    // since it was last heard or answered
    bool working = false;     // SMTP: inside a mail transaction
    bool silent = false;      // has sent nothing since its greeting
};

// Lists the sessions, asks who gives way to newcomer, and unlists them again:
// the index of the chosen one, or -1.
int Chosen(const std::vector<Listed>& sessions, const std::string& newcomer) {
    std::vector<qn::AdmissionId> ids;
    for (const Listed& s : sessions) {
        const bool working = s.working;
        // The flag is captured by value, since the list keeps the function beyond this turn of the
        // loop. No end function is needed, as Chosen asks for a victim but never sheds it.
        ids.push_back(qn::ListSession(qn::kImapSession, s.address, kNow - s.silentMs, nullptr, [working] { return working; }));
        // The last argument tells whether the client has sent anything. When it is false the
        // session falls under kGreetingGraceMs instead of kShedGraceMs.
        qn::NoteSessionHeard(ids.back(), kNow - s.heardMs, !s.silent);
        if (*s.account) qn::NoteSessionLoggedOn(ids.back(), s.account);
    }
    // Another port's sessions never count.
    qn::AdmissionId smtp = qn::ListSession(qn::kSmtpInboundSession, "192.0.2.99", 0, nullptr);
    std::optional<qn::AdmissionId> victim = qn::SessionToShed(qn::kImapSession, newcomer, kNow);
    int index = -1;
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (victim && *victim == ids[i]) index = static_cast<int>(i);
    for (qn::AdmissionId id : ids) qn::UnlistSession(id);
    qn::UnlistSession(smtp);
    return index;
}

TEST(SessionLimitsTest, WhoGivesWayInAFullPort) {
    // Rows with g and g - 1 test the edge: a session last heard exactly g ago may go, one
    // millisecond less protects it. In the first row joe is silent longest but logged on, so 60000
    // wins over 50000 and index 2 is chosen.
    const std::uint64_t g = qn::kShedGraceMs;
    struct Case {
        const char* name;
        std::vector<Listed> sessions;
        const char* newcomer;
        int chosen;
    } cases[] = {
        {"the connection not logged on that was silent longest goes",
         {{"10.0.0.1", "joe", 90000, 90000}, {"10.0.0.2", "", 50000, g}, {"10.0.0.3", "", 60000, g}}, "10.0.0.9", 2},
        {"the newcomer's own address is no exception",
         {{"10.0.0.1", "", 9000, g}, {"10.0.0.2", "", 5000, g}}, "10.0.0.1", 0},
        {"a logged-on session never goes, however long it idles",
         {{"10.0.0.1", "a", 900000, 900000}, {"10.0.0.1", "b", 900000, 900000}, {"10.0.0.2", "c", 5, 5}},
         "10.0.0.9", -1},
        {"nor one heard or answered within the grace (it may be sending its logon)",
         {{"10.0.0.1", "", 90000, g - 1}, {"10.0.0.2", "", 10, g}}, "10.0.0.9", 1},
        {"nor one at work though not logged on (an SMTP transaction)",
         {{"10.0.0.1", "", 90000, 90000, true}, {"10.0.0.2", "", 10, 90000}}, "10.0.0.9", 1},
        {"one that has sent nothing has the shorter grace after its greeting",
         {{"10.0.0.1", "", 90000, qn::kGreetingGraceMs, false, true}, {"10.0.0.2", "", 10, g - 1}}, "10.0.0.9", 0},
        {"but has it",
         {{"10.0.0.1", "", 90000, qn::kGreetingGraceMs - 1, false, true}, {"10.0.0.2", "", 10, g}}, "10.0.0.9", 1},
        {"nobody to shed: the newcomer is refused", {{"10.0.0.1", "", 90000, 0}}, "10.0.0.9", -1},
        {"an empty port has nobody to shed", {}, "10.0.0.1", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(Chosen(c.sessions, c.newcomer), c.chosen) << c.name;
}

// An address whose connection gave way takes only free places for a while:
// a crowd reconnecting at once cannot keep pushing the others out.
TEST(SessionLimitsTest, AnAddressThatGaveWayPushesNobodyOutForAWhile) {
    const int kind = qn::kConfigSession;
    int ended = 0;
    qn::AdmissionId crowd = qn::ListSession(kind, "10.1.0.1", kNow, [&] { ++ended; });
    qn::AdmissionId other = qn::ListSession(kind, "10.1.0.2", kNow, nullptr);
    const std::uint64_t later = kNow + qn::kShedGraceMs;
    // Both sessions were last active at kNow, and the one listed first is taken.
    ASSERT_EQ(qn::SessionToShed(kind, "10.1.0.3", later), crowd);
    EXPECT_TRUE(qn::ShedSession(crowd, later));
    // A second call for the same session reports false and must not run its end function again, so
    // ended stays at 1.
    EXPECT_FALSE(qn::ShedSession(crowd, later));
    EXPECT_EQ(ended, 1);
    // Shedding takes the session off the list by itself, which is why just the other one is
    // unlisted at the end.
    EXPECT_EQ(qn::ListedSessions(kind), 1);
    EXPECT_EQ(qn::SessionToShed(kind, "10.1.0.1", later + 1), std::nullopt);
    EXPECT_EQ(qn::SessionToShed(kind, "10.1.0.1", later + qn::kShedMarkMs - 1), std::nullopt);
    EXPECT_EQ(qn::SessionToShed(kind, "10.1.0.1", later + qn::kShedMarkMs), other);
    EXPECT_EQ(qn::SessionToShed(kind, "10.1.0.4", later + 1), other);
    qn::UnlistSession(other);
}

TEST(SessionLimitsTest, AnAccountIsCountedWithoutRegardToCase) {
    std::vector<qn::AdmissionId> ids;
    for (const char* key : {"/mail/joe/", "/MAIL/JOE/", "/mail/ann/"}) {
        ids.push_back(qn::ListSession(qn::kImapSession, "10.0.0.1", kNow, nullptr));
        qn::NoteSessionLoggedOn(ids.back(), key);
    }
    ids.push_back(qn::ListSession(qn::kImapSession, "10.0.0.1", kNow, nullptr));   // not logged on
    ids.push_back(qn::ListSession(qn::kPopServerSession, "10.0.0.1", kNow, nullptr));
    qn::NoteSessionLoggedOn(ids.back(), "/mail/joe/");
    // The question uses a third spelling, so the stored key and the one asked for must both be
    // compared without case. The POP session of the same account is not added, or this would be 3.
    EXPECT_EQ(qn::AccountSessions(qn::kImapSession, "/mail/Joe/"), 2);
    EXPECT_EQ(qn::AccountSessions(qn::kImapSession, "/mail/ann/"), 1);
    EXPECT_EQ(qn::AccountSessions(qn::kImapSession, "/mail/bob/"), 0);
    // Four IMAP sessions are listed, but the one that never logged on is left out.
    EXPECT_EQ(qn::ListedLoggedOn(qn::kImapSession), 3);
    for (qn::AdmissionId id : ids) qn::UnlistSession(id);
    EXPECT_EQ(qn::ListedSessions(qn::kImapSession), 0);
}

}  // namespace
