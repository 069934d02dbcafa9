// The older rule sentences as condition and action values of the current
// rule file, and those values read back by the filter's own rule reader.
#include <gtest/gtest.h>

#include "admintools/qn3conv_rules.h"
#include "server/filter/sifter_rules.h"

namespace {

// Sentences of the older rule syntax are parsed by ConvertOldRule into an OldRuleSentence, from
// which FormatConditionValue and FormatActionValue build the two values of the current rule file.
// The table compares those values as text. The next test feeds them to RuleClass, so writer and
// reader must agree on bars and quotes. The last test calls the list splitters and the address
// check directly.
TEST(RuleSentences, TableOfSentences) {
    struct Case {
        const char* sentence;
        // The expected return value. The condition and action are compared for failed parses too:
        // REROUTE TO alice, without braces, returns false yet still gives body|contains|AND|X| and
        // an empty action.
        bool parsed;
        // Header names and search strings come out in upper case and a header's colon is dropped,
        // so (Subject:) with "Viagra" gives SUBJECT and VIAGRA. The size comparison is the one row
        // with an operand but no closing bar after it.
        const char* condition;
        const char* action;
    } cases[] = {
        {"IF (Subject:) HEADER <CONTAINS> \"Viagra\" THEN DELETE.", true, "SUBJECT|contains|AND|VIAGRA|", "delete|"},
        {"if (x-mailer ) header <does not contain> \"Outlook\" then stop processing rules.", true,
         "X-MAILER|does not contain|AND|OUTLOOK|", "stop processing|"},
        {"IF BODY <HAS ATTACHMENT> THEN STRIP ATTACHMENT.", true, "body|has attachment|AND|", "remove attachments|"},
        {"IF BODY IS GREATER THAN \"100k\" THEN MOVE TO BAD MESSAGE DIRECTORY.", true, "body|is greater than|AND|100K",
         "move to bad Msg|"},
        {"IF (From) HEADER <IS EQUAL TO> \"boss@x.test\" THEN SKIP NEXT RULE.", true,
         "FROM|is equal to|AND|BOSS@X.TEST|", "skip rule|\"1\""},
        {"IF (To) HEADER <IS NOT EQUAL TO> \"a\" THEN REROUTE TO {alice, bob@elsewhere.test, carol}", true,
         "TO|is not equal to|AND|A|", "copy to|\"ALICE@old.test\",\"BOB@ELSEWHERE.TEST\",\"CAROL@old.test\""},
        {"IF BODY <CONTAINS> \"confidential\" THEN ADD DISCLAIMER {\"Line one\",\"Line Two\"}", true,
         "body|contains|AND|CONFIDENTIAL|", "add footer|\"Line one\",\"Line Two\""},
        {"IF BODY <CONTAINS> \"x\" THEN ADD HEADER {\"X-Checked: Yes\"}", true, "body|contains|AND|X|",
         "add header|\"X-Checked\",\"Yes\""},
        {"IF BODY <CONTAINS> \"x\" THEN STRIP HEADER {\"X-Spam-Score:\"}", true, "body|contains|AND|X|",
         "remove header|\"X-Spam-Score\""},
        {"IF BODY <CONTAINS> \"x\" THEN SEND NOTE {\"to <admin>\",\"from <Quillon>\",\"subject <Filtered $SUBJECT$>\","
         "\"A message was filtered.\"}",
         true, "body|contains|AND|X|",
         "send note|\"to <admin@old.test>\",\"from <Quillon@old.test>\",\"subject <Filtered $SUBJECT$>\",\"\","
         "\"A message was filtered.\""},
        {"IF BODY <CONTAINS> \"x\" THEN SEND NOTE {\"to <a@b.test>\",\"from <c@d.test>\",\"subject <s>\",\"\",\"line\"}",
         true, "body|contains|AND|X|", "send note|\"to <a@b.test>\",\"from <c@d.test>\",\"subject <s>\",\"\",\"line\""},
        // Malformed parts fail the parse.
        {"IF Subject) HEADER <CONTAINS> \"x\" THEN DELETE.", false, "|AND|", ""},
        {"IF BODY <CONTAINS> \"x\" THEN REROUTE TO alice", false, "body|contains|AND|X|", ""},
        {"IF BODY <CONTAINS> \"x\" THEN ADD HEADER }X: y{", false, "body|contains|AND|X|", ""},
        // No operator: nothing after it is read.
        {"IF BODY THEN DELETE.", true, "body|AND|", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sentence);
        // A new record for each case, so nothing left by one sentence can show up in the values of
        // the next.
        qn::OldRuleSentence r;
        EXPECT_EQ(qn::ConvertOldRule(c.sentence, r), c.parsed);
        EXPECT_EQ(qn::FormatConditionValue(r), c.condition);
        EXPECT_EQ(qn::FormatActionValue(r, "old.test"), c.action);
    }
}

TEST(RuleSentences, ConvertedValuesReadAsTheFilterReadsThem) {
    qn::OldRuleSentence r;
    ASSERT_TRUE(qn::ConvertOldRule("IF (Subject) HEADER <CONTAINS> \"sale\" THEN SEND NOTE {\"to <boss>\",\"from <qn>\","
                                   "\"subject <Sale: $SUBJECT$>\",\"Mail from $SENDER$\"}",
                                   r));
    qn::RuleClass rule;
    // Fatal on failure, because conditions[0] is indexed below.
    ASSERT_TRUE(rule.AddCondition(qn::FormatConditionValue(r)));
    rule.AddAction(qn::FormatActionValue(r, "old.test"));
    EXPECT_EQ(rule.conditions[0].header, "SUBJECT");
    EXPECT_EQ(rule.conditions[0].op, qn::kOpContains);
    EXPECT_EQ(rule.conditions[0].strings, std::vector<std::string>{"SALE"});
    EXPECT_EQ(rule.actions[0].code, qn::kActSendNote);
    // The sentence lists four quoted items and five come back: the empty one before the text must
    // survive both the writing and the reading.
    EXPECT_EQ(rule.actions[0].Items(), (std::vector<std::string>{"to <boss@old.test>", "from <qn@old.test>",
                                                                 "subject <Sale: $SUBJECT$>", "", "Mail from $SENDER$"}));
    // Skip next rule skips one rule; add header keeps its name and value.
    ASSERT_TRUE(qn::ConvertOldRule("IF BODY <CONTAINS> \"x\" THEN SKIP NEXT RULE.", r));
    // The value holds the count in quotes, "1", and the reader hands it back without them.
    EXPECT_EQ(qn::RuleClass::ParseAction(qn::FormatActionValue(r, "d")).Items(), std::vector<std::string>{"1"});
    // The record still holds the previous sentence, so the conversion has to replace its action
    // and texts.
    ASSERT_TRUE(qn::ConvertOldRule("IF BODY <CONTAINS> \"x\" THEN ADD HEADER {\"X-Tag: a: b\"}", r));
    // Only the first colon separates name from value: "X-Tag: a: b" gives X-Tag and "a: b".
    EXPECT_EQ(qn::RuleClass::ParseAction(qn::FormatActionValue(r, "d")).Items(),
              (std::vector<std::string>{"X-Tag", "a: b"}));
}

TEST(RuleSentences, ListsSplit) {
    qn::OldRuleSentence r;
    std::string many;
    // Builds u0 to u34, with a separator before every name but the first.
    for (int i = 0; i < 35; ++i) many += (i ? ", " : "") + std::string("u") + std::to_string(i);
    qn::SplitAddressList(many, r);
    // The list stops at 30 addresses, so u29 is the last one kept and u30 to u34 are dropped.
    EXPECT_EQ(r.addresses.size(), 30u);
    EXPECT_EQ(r.addresses.back(), "u29");
    qn::SplitQuotedList("\"a\",\"b\",\"c\"", r);
    EXPECT_EQ(r.texts, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(qn::HasAddress("a@b (c)"));
    // An at sign inside parentheses does not count as an address; one outside them does, even when
    // a parenthesised part follows.
    EXPECT_FALSE(qn::HasAddress("name (x@y)"));
}

}  // namespace
