#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "server/sessions/session_kind.h"
#include "server/sessions/session_limits.h"

namespace {

struct Listed {
    const char* address;
    const char* account;   // "" = not logged on
    std::uint64_t activeMs;
};

// Lists the sessions, asks who gives way to newcomer, and unlists them again:
// the index of the chosen one, or -1.
int Chosen(const std::vector<Listed>& sessions, const std::string& newcomer) {
    std::vector<qn::AdmissionId> ids;
    for (const Listed& s : sessions) {
        ids.push_back(qn::ListSession(qn::kImapSession, s.address, s.activeMs, nullptr));
        if (*s.account) qn::NoteSessionLoggedOn(ids.back(), s.account);
    }
    // Another port's sessions never count.
    qn::AdmissionId smtp = qn::ListSession(qn::kSmtpInboundSession, "192.0.2.99", 0, nullptr);
    std::optional<qn::AdmissionId> victim = qn::SessionToShed(qn::kImapSession, newcomer);
    int index = -1;
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (victim && *victim == ids[i]) index = static_cast<int>(i);
    for (qn::AdmissionId id : ids) qn::UnlistSession(id);
    qn::UnlistSession(smtp);
    return index;
}

TEST(SessionLimitsTest, WhoGivesWayInAFullPort) {
    struct Case {
        const char* name;
        std::vector<Listed> sessions;
        const char* newcomer;
        int chosen;
    } cases[] = {
        {"the connection not logged on that idled longest goes first",
         {{"10.0.0.1", "joe", 0}, {"10.0.0.2", "", 50}, {"10.0.0.3", "", 40}}, "10.0.0.9", 2},
        {"else the longest idle of the address holding most",
         {{"10.0.0.1", "a", 10}, {"10.0.0.1", "b", 5}, {"10.0.0.1", "c", 30}, {"10.0.0.2", "d", 0}}, "10.0.0.9", 1},
        {"a newcomer never pushes out its own address's sessions",
         {{"10.0.0.1", "", 0}, {"10.0.0.1", "a", 0}, {"10.0.0.2", "b", 5}}, "10.0.0.1", -1},
        {"nor those of an address holding no more than its own",
         {{"10.0.0.1", "a", 0}, {"10.0.0.1", "b", 0}, {"10.0.0.2", "c", 0}, {"10.0.0.2", "d", 0}, {"10.0.0.2", "e", 0}},
         "10.0.0.1", -1},
        {"an address holding two more than the newcomer's gives way",
         {{"10.0.0.1", "a", 0}, {"10.0.0.2", "c", 7}, {"10.0.0.2", "d", 3}, {"10.0.0.2", "e", 9}}, "10.0.0.1", 2},
        {"an empty port has nobody to shed", {}, "10.0.0.1", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(Chosen(c.sessions, c.newcomer), c.chosen) << c.name;
}

TEST(SessionLimitsTest, AnAccountOverItsLimitLosesItsLongestIdleSession) {
    std::vector<qn::AdmissionId> ids;
    const std::uint64_t active[] = {30, 10, 20};
    for (std::uint64_t t : active) {
        ids.push_back(qn::ListSession(qn::kImapSession, "10.0.0.1", t, nullptr));
        qn::NoteSessionLoggedOn(ids.back(), "Joe");
    }
    qn::AdmissionId other = qn::ListSession(qn::kImapSession, "10.0.0.1", 0, nullptr);
    qn::NoteSessionLoggedOn(other, "ann");
    EXPECT_EQ(qn::AccountSessionToShed(qn::kImapSession, "joe", 3, ids[2]), std::nullopt);
    EXPECT_EQ(qn::AccountSessionToShed(qn::kImapSession, "JOE", 2, ids[2]), ids[1]);
    // The session that just logged on is never the one that goes.
    EXPECT_EQ(qn::AccountSessionToShed(qn::kImapSession, "joe", 2, ids[1]), ids[2]);
    EXPECT_EQ(qn::AccountSessionToShed(qn::kImapSession, "joe", 0, ids[2]), std::nullopt);
    // Shedding calls the session's own end once and takes it off the list.
    int ended = 0;
    qn::AdmissionId shed = qn::ListSession(qn::kImapSession, "10.0.0.2", 0, [&] { ++ended; });
    EXPECT_EQ(qn::ListedSessions(qn::kImapSession), 5);
    EXPECT_TRUE(qn::ShedSession(shed));
    EXPECT_FALSE(qn::ShedSession(shed));
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(qn::ListedSessions(qn::kImapSession), 4);
    for (qn::AdmissionId id : ids) qn::UnlistSession(id);
    qn::UnlistSession(other);
    EXPECT_EQ(qn::ListedSessions(qn::kImapSession), 0);
}

}  // namespace
