// DNS blacklist check: entries, query names and the texts sent or kept.
#include <gtest/gtest.h>

#include "server/sessions/dnsbl.h"

namespace qn {
namespace {

TEST(Blacklist, EntriesQueryNamesAndTexts) {
    // Five inputs give three entries: the line starting with # and the empty line yield none. The
    // blanks around host and text are trimmed, and a host without a comma counts too.
    auto entries = ParseBlacklistEntries({"# comment", "", "  bl.test , mail from $ip$ refused ", "bare.test,",
                                          "nocomma.test"});
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].host, "bl.test");
    EXPECT_EQ(BlacklistText(entries[0], "192.0.2.10"), "mail from 192.0.2.10 refused");
    // An entry with no text of its own, such as "bare.test,", gets the built-in sentence, while a
    // text of its own has $ip$ replaced by the address.
    EXPECT_EQ(BlacklistText(entries[1], "192.0.2.10"), "192.0.2.10 is blacklisted at bare.test");
    EXPECT_EQ(entries[2].host, "nocomma.test");

    // The four octets go in front of the list's host in reverse order. An IPv6 address gives no
    // query name.
    EXPECT_EQ(BlacklistQueryName("192.0.2.10", "bl.test"), "10.2.0.192.bl.test");
    EXPECT_FALSE(BlacklistQueryName("::1", "bl.test"));
}

TEST(Blacklist, NothingIsLookedUpWhenOffOrExcepted) {
    BlacklistSettings s;
    s.enabled = false;
    s.entries = {{"bl.test", ""}};
    s.dnsServer = "127.0.0.1";
    int calls = 0;
    BlacklistResult got;
    // Set to true beforehand, so the check below passes just when the callback has stored a fresh
    // result.
    got.refused = true;
    StartBlacklistCheck(s, nullptr, "192.0.2.10", {nullptr, nullptr, [&](BlacklistResult r) {
                                                       ++calls;
                                                       got = r;
                                                   }});
    // Read straight after the call, so with the check off the callback has to run before
    // StartBlacklistCheck returns.
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(got.refused);
    EXPECT_TRUE(got.warning.empty());
}

}  // namespace
}  // namespace qn
