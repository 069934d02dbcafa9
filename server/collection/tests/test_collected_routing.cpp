// Finding the recipients of a message collected from the domain-wide mailbox,
// with a small set of accounts: Received headers, configured headers, the
// Subject, real names, routing rules and the foreign-mail rules.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "foundation/helpers.h"
#include "server/collection/collected_routing.h"

namespace qn {
namespace {

// Stands in for the accounts and settings around the parser. The lookups hold a pointer to this
// object, so it must outlive them, and changes a test makes to its fields take effect in later
// calls.
struct World {
    std::set<std::string> accounts = {"ann@d.test", "bob@d.test", "john@d.test"};
    std::map<std::string, std::string> fullNames = {{"John Smith", "john@d.test"}};
    std::vector<std::string> rules;
    std::set<std::string> deleteUnless;
    std::vector<std::string> log;

    SweepboxLookups Lookups() {
        SweepboxLookups l;
        l.sessionDomain = "d.test";
        l.isLocal = [](const std::string& a) {
            // The last '@' starts the domain, and the whole domain must match; an address without
            // '@' is not local.
            const auto at = a.rfind('@');
            return at != std::string::npos && EqualsNoCase(a.substr(at + 1), "d.test");
        };
        l.accountByFullName = [this](const std::string& n) -> std::optional<std::string> {
            auto it = fullNames.find(n);
            if (it == fullNames.end()) return std::nullopt;
            return it->second;
        };
        // Uses the real matcher on the rules of this object, so the routing tests cover the
        // parsing of rule lines too.
        l.matchRoute = [this](const std::string& a, std::string& target, int& rule) {
            return MatchSweepboxRoute(rules, a, target, kRouteTargetCapacity, rule);
        };
        l.isAccount = [this](const std::string& a) { return accounts.count(a) > 0; };
        l.deleteUnless = [this](const std::string& a) { return deleteUnless.count(a) > 0; };
        l.log = [this](std::string_view t) { log.emplace_back(t); };
        return l;
    }
    // Compares whole log lines, so a test fixes the exact wording.
    bool Logged(const std::string& text) const {
        for (const auto& l : log)
            if (l == text) return true;
        return false;
    }
};

// Starts from the struct's defaults, whose header list is empty, and adds two names in the stored
// form: upper case with the colon. Foreign and unknown local addresses are dropped unless a test
// changes that.
SweepboxSettings Defaults() {
    SweepboxSettings s;
    s.parseHeaders = {"TO:", "CC:"};
    return s;
}

SweepboxRecipients Parse(World& w, const SweepboxSettings& s, const std::string& header) {
    // header ends with its own line end, so the "\r\n" added here forms the blank line that closes
    // the headers.
    std::istringstream in(header + "\r\nbody\r\n");
    return ParseSweepboxRecipients(in, s, w.Lookups());
}

const char* kTwoReceived =
    "Received: from a by b for <pat@far.test>; Mon, 1 Jan 2024\r\n"
    "Received: from c by e (comment for <x@d.test>)\r\n\tfor <bob@d.test>; Mon, 1 Jan 2024\r\n"
    "From: Someone <someone@far.test>\r\nSubject: hi\r\n";

TEST(CollectedRouting, ReceivedHeadersCountAfterTheSkippedOnes) {
    for (int skip : {0, 1, 2}) {
        World w;
        SweepboxSettings s = Defaults();
        // Without configured headers only the Received lines can give a recipient. Skipping none
        // or one still reaches bob, since pat is foreign and dropped; skipping two leaves nothing.
        s.parseHeaders.clear();
        s.skipCount = skip;
        const SweepboxRecipients r = Parse(w, s, kTwoReceived);
        if (skip < 2) EXPECT_EQ(r.recipients, std::vector<std::string>{"bob@d.test"}) << skip;
        else EXPECT_TRUE(r.NoAddress()) << skip;
        // The sender is found even when no recipient is.
        EXPECT_EQ(r.from, "someone@far.test");
    }
}

TEST(CollectedRouting, StopParsingTakesTheFirstLocalReceivedAddressOnly) {
    World w;
    SweepboxSettings s = Defaults();
    s.stopParsing = true;
    // ann would be added from the To header if parsing went on. The foreign address in the first
    // Received header does not stop it; bob's, the first local one, does.
    const SweepboxRecipients r = Parse(w, s, std::string(kTwoReceived) + "To: ann@d.test\r\n");
    EXPECT_EQ(r.recipients, std::vector<std::string>{"bob@d.test"});
    EXPECT_TRUE(w.Logged("Address <bob@d.test> is local and parsing is set to stop at this point"));
}

TEST(CollectedRouting, ToAndCcGiveEachAddressOnce) {
    World w;
    const SweepboxRecipients r =
        Parse(w, Defaults(), "To: Ann <ANN@d.test>, \"Bob, B.\" <bob@d.test>\r\nCc: ann@d.test\r\n");
    EXPECT_EQ(r.recipients, (std::vector<std::string>{"ann@d.test", "bob@d.test"}));
    EXPECT_TRUE(w.Logged("Address <ann@d.test> parsed from [CC:] header (duplicate)"));
}

TEST(CollectedRouting, RealNameMatchFindsTheAccount) {
    World w;
    SweepboxSettings s = Defaults();
    s.realNameMatch = true;
    // The address itself is foreign and would be dropped; the display name alone leads to john's
    // account.
    const SweepboxRecipients r = Parse(w, s, "To: \"John Smith\" <jsmith@far.test>\r\n");
    EXPECT_EQ(r.recipients, std::vector<std::string>{"john@d.test"});
    EXPECT_TRUE(w.Logged("(Real Name Match) Address \"John Smith\" parsed from [TO:] header matches account "
                         "<john@d.test>"));
}

TEST(CollectedRouting, SubjectAddressInParentheses) {
    World w;
    SweepboxSettings s = Defaults();
    s.parseSubjectForAddress = true;
    // "Ann" gets the session's domain and small letters, which makes it a known account. The
    // address in To is foreign and adds nothing.
    const SweepboxRecipients r = Parse(w, s, "Subject: order for (Ann)\r\nTo: list@far.test\r\n");
    EXPECT_EQ(r.recipients, std::vector<std::string>{"ann@d.test"});
}

TEST(CollectedRouting, RoutingRulesRedirectAndRemove) {
    World w;
    w.rules = {"[0] (RT=1) if address <is equal to> \"team@d.test\" then send message to {ann@d.test, bob@d.test}.",
               "[1] (RT=2) if address <contains> \"noreply\" then don't deliver message to that address."};
    SweepboxSettings s = Defaults();
    // The flag is set by hand because the settings here do not come from Load, which would derive
    // it from the rules.
    s.hasRoutingRules = true;
    const SweepboxRecipients r = Parse(w, s, "To: team@d.test, noreply@d.test\r\n");
    EXPECT_EQ(r.recipients, (std::vector<std::string>{"ann@d.test", "bob@d.test"}));
    EXPECT_TRUE(w.Logged("Address <bob@d.test> added via Routing Rule #0"));
    EXPECT_TRUE(w.Logged("Address <noreply@d.test> removed via Routing Rule #1"));
}

TEST(CollectedRouting, ForeignAddressesFollowTheForeignMailRule) {
    const std::string header = "To: ann@d.test, pat@far.test, lee@far.test\r\n";
    {
        World w;   // do not deliver, unless listed
        // Foreign mail is dropped by default; an address in this set is the exception and stays a
        // recipient.
        w.deleteUnless = {"lee@far.test"};
        const SweepboxRecipients r = Parse(w, Defaults(), header);
        EXPECT_EQ(r.recipients, (std::vector<std::string>{"ann@d.test", "lee@far.test"}));
    }
    {
        World w;   // summary to the postmaster
        SweepboxSettings s = Defaults();
        // On by default, so it is switched off before another way of handling foreign mail is
        // chosen.
        s.deleteRemoteMail = false;
        s.forwardRemoteMail = true;
        const SweepboxRecipients r = Parse(w, s, header);
        EXPECT_EQ(r.recipients, std::vector<std::string>{"ann@d.test"});
        // Foreign addresses are reported apart from the recipients, so the message is not
        // delivered to them.
        EXPECT_EQ(r.nonLocal, (std::vector<std::string>{"pat@far.test", "lee@far.test"}));
    }
    {
        World w;   // deliver to them
        SweepboxSettings s = Defaults();
        s.deleteRemoteMail = false;
        s.deliverRemoteMail = true;
        const SweepboxRecipients r = Parse(w, s, header);
        EXPECT_EQ(r.recipients, (std::vector<std::string>{"ann@d.test", "pat@far.test", "lee@far.test"}));
    }
}

TEST(CollectedRouting, UnknownLocalAddressesGoUnlessKept) {
    World w;
    // The domain is local but no such account exists, so the default settings drop the address and
    // nothing is left.
    EXPECT_TRUE(Parse(w, Defaults(), "To: nobody@d.test\r\n").NoAddress());
    SweepboxSettings s = Defaults();
    s.autoDeleteUnknown = false;
    EXPECT_EQ(Parse(w, s, "To: nobody@d.test\r\n").recipients, std::vector<std::string>{"nobody@d.test"});
}

TEST(CollectedRouting, AddressCleanUp) {
    struct Case {
        const char* in;
        const char* strip;
        int where;   // 1 left, 2 right, 3 anywhere
        const char* replace;
        const char* out;
    } cases[] = {
        {"ann", "", 0, "", "ann@d.test"},
        {"x-ann@d.test", "X-", 1, "", "ann@d.test"},
        {"ann@d.test.x", ".X", 2, "", "ann@d.test"},
        {"anXXn@d.test", "XX", 3, "", "ANN@D.TEST"},
        {"ann@old.test", "", 0, "new.test", "ann@new.test"},
        {"@d.test", "", 0, "", ""},
    };
    for (const Case& c : cases) {
        SweepboxSettings s;
        // Given in upper case, as Load stores it. The text matches in any letter case: "X-"
        // removes "x-". Stripping anywhere in the address returns it in upper case, while the left
        // and right forms keep the rest as written.
        s.stripThisText = c.strip;
        s.stripFromLeft = c.where == 1;
        s.stripFromRight = c.where == 2;
        s.stripFromMiddle = c.where == 3;
        s.replaceDomains = *c.replace != 0;
        s.replacementDomain = c.replace;
        // An address with nothing before the '@' becomes empty instead of a bare domain.
        EXPECT_EQ(FinishSweepboxAddress(c.in, s, "d.test"), c.out) << c.in;
    }
    // The input has 307 characters and is cut to the limit.
    EXPECT_EQ(FinishSweepboxAddress(std::string(300, 'a') + "@d.test", SweepboxSettings{}, "d.test").size(),
              kSweepboxAddressCut);
}

TEST(CollectedRouting, DuplicateListKeepsTheNewestValues) {
    DuplicateList d;
    std::istringstream in("Message-ID: <one@x>\r\n\r\n");
    const std::string v = DedupeValue(in, "Message-ID");
    EXPECT_EQ(v, "<one@x>");
    EXPECT_FALSE(d.Contains(v));
    // The list is limited to two values, so the third one added pushes out the oldest.
    d.Add(v, 2);
    d.Add("<two@x>", 2);
    d.Add("<three@x>", 2);
    EXPECT_FALSE(d.Contains("<one@x>"));
    EXPECT_TRUE(d.Contains("<two@x>") && d.Contains("<three@x>"));
    std::istringstream none("Subject: x\r\n\r\n");
    // A message without the header gives an empty value, not an error.
    EXPECT_EQ(DedupeValue(none, "Message-ID"), "");
}

}  // namespace
}  // namespace qn
