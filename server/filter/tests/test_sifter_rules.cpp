// The rule file reader: section numbering, enabled rules, ALL/ANY and queue
// keywords, the condition and action value syntax and their limits.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "server/filter/sifter_rules.h"

namespace {

namespace fs = std::filesystem;

// Checks how rule text becomes RuleClass objects, from whole files and from single values. Read
// writes a text into the test's own directory and returns what ReadRules makes of it, which serves
// the cases on section order, keywords and limits. AddCondition and ParseAction are called
// directly for the syntax of one value. Many table rows hold odd spellings that are accepted, so a
// stricter reader would fail here before it dropped a rule from somebody's file.
class SifterRules : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("qn_sifter_rules_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run with the same process id may have left.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::vector<qn::RuleClass> Read(const std::string& text) {
        const std::string path = (dir_ / "SIFTER.INI").string();
        // Opening for output empties the file, so a short case keeps nothing of a longer one
        // before it. The cases of a test share this path, and ReadRules must see the new text each
        // time.
        std::ofstream(path, std::ios::binary) << text;
        return qn::ReadRules(path);
    }
    fs::path dir_;
};

TEST_F(SifterRules, SectionsAreReadInOrderUntilTheFirstGapOrMissingEnable) {
    struct Case {
        const char* text;
        // These are the numbers from the section names, not positions: with Rule002 switched off
        // the result is 1 and 3.
        std::vector<int> numbers;
    } cases[] = {
        {"[Rule001]\nEnable=Yes\n[Rule002]\nEnable=No\n[Rule003]\nEnable=Yes\n", {1, 3}},
        {"[Rule001]\nEnable=Yes\n[Rule003]\nEnable=Yes\n", {1}},
        // A section without Enable (or with an empty one) ends the rules.
        {"[Rule001]\nRuleName=a\n[Rule002]\nEnable=yes\n", {}},
        {"[Rule001]\nEnable=No\n[Rule002]\nEnable=yes\n[Rule003]\nEnable=\n[Rule004]\nEnable=Y\n", {2}},
        {"[rule001]\nenable=nope\n[RULE002]\nENABLE=maybe\n", {2}},
        {"[ContentFilter]\nEnableAll=Yes\n", {}},
    };
    // In the fourth case Rule001 is off and skipped, Rule002 is read, and the empty Enable of
    // Rule003 ends the reading, so Rule004 is not reached. Odd words count as well: nope switches
    // a rule off, maybe leaves it on.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<int> got;
        for (const qn::RuleClass& r : Read(c.text)) got.push_back(r.number);
        EXPECT_EQ(got, c.numbers);
    }
}

TEST_F(SifterRules, AllAnyAndQueueKeywords) {
    struct Case {
        const char* keys;
        bool any;
        qn::RuleQueue queue;
    } cases[] = {
        {"ThisRuleCondition=any\nProcessQueue=local\n", true, qn::RuleQueue::Local},
        {"ThisRuleCondition=Anything\nProcessQueue=both\n", true, qn::RuleQueue::Both},
        {"", false, qn::RuleQueue::Both},
        {"ThisRuleCondition=ALL of them\nProcessQueue=Remote\n", false, qn::RuleQueue::Remote},
        {"ProcessQueue=nonsense\n", false, qn::RuleQueue::Remote},
    };
    // Anything is taken as ANY, while a missing keyword means ALL. A missing queue means both
    // queues, but an unknown word means the remote one, so the two cases must stay apart.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        // Enable is needed in front of the keys, as a section without it would end the rules and
        // leave nothing to check.
        auto rules = Read(std::string("[Rule001]\nEnable=Yes\nRuleName=r\n") + c.keys);
        ASSERT_EQ(rules.size(), 1u);
        EXPECT_EQ(rules[0].any, c.any);
        EXPECT_EQ(rules[0].queue, c.queue);
    }
}

TEST_F(SifterRules, AtMostFourteenConditionsAndActionsAndFifteenStrings) {
    std::string text = "[Rule001]\nEnable=Yes\n";
    // Twenty of each go in, six above the limit, to show that the surplus is dropped and the rule
    // itself stays.
    for (int i = 1; i <= 20; ++i) {
        // The longest line pair, for i = 20, takes 55 characters and the closing zero.
        char line[128];
        std::snprintf(line, sizeof line, "Condition%02d=Subject|contains|AND|s%d|\nAction%02d=delete|\n", i, i, i);
        text += line;
    }
    text += "[Rule002]\nEnable=Yes\nCondition01=body|contains|OR|";
    // Sixteen strings are one more than a condition holds, so t16 must be missing and t15 the
    // last.
    for (int i = 1; i <= 16; ++i) text += "t" + std::to_string(i) + "|";
    // The empty Condition03 ends the list, although a complete Condition04 follows it.
    text += "\nCondition02=From|contains|AND|a||b|\nCondition03=\nCondition04=To|contains|AND|never read|\n";
    auto rules = Read(text);
    // The overfull first rule must not keep the second from being read.
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].conditions.size(), 14u);
    EXPECT_EQ(rules[0].actions.size(), 14u);
    ASSERT_EQ(rules[1].conditions.size(), 2u);   // an empty value ends the list
    const qn::ConditionClass& c = rules[1].conditions[0];
    EXPECT_TRUE(c.orFlag);
    ASSERT_EQ(c.strings.size(), 15u);
    EXPECT_EQ(c.strings.front(), "t1");
    EXPECT_EQ(c.strings.back(), "t15");
    EXPECT_EQ(rules[1].conditions[1].strings, (std::vector<std::string>{"a", "b"}));   // empty fields skipped
}

TEST_F(SifterRules, ConditionValues) {
    struct Case {
        const char* value;
        bool parsed;
        const char* header;
        int op;
        bool orFlag;
        std::vector<std::string> strings;
    } cases[] = {
        {"Subject|contains|AND|buy now|", true, "Subject", qn::kOpContains, false, {"buy now"}},
        {"body|DOES NOT CONTAIN|or|x|y|", true, "body", qn::kOpNotContains, true, {"x", "y"}},
        {"To|is equal to|ORnot|a@b|", true, "To", qn::kOpEqual, true, {"a@b"}},
        {"To|Is Not Equal To|AND|a@b|", true, "To", qn::kOpNotEqual, false, {"a@b"}},
        {"body|has attachment|AND|", true, "body", qn::kOpHasAttachment, false, {}},
        {"body|is greater than|AND|10", true, "body", qn::kOpGreaterThan, false, {"10"}},
        {"body|all message|OR|", true, "body", qn::kOpAllMessages, true, {}},
        {"body|attachment name|AND|.exe", true, "body", qn::kOpAttachmentName, false, {".exe"}},
        {"body|has digital signature|AND|", true, "body", qn::kOpSigned, false, {}},
        {"Subject|contains", true, "Subject", qn::kOpContains, false, {}},
        {"Subject|resembles|AND|x|", true, "Subject", qn::kOpUnknown, false, {"x"}},
        {"Subject", false, "", qn::kOpUnknown, false, {}},
        {"", false, "", qn::kOpUnknown, false, {}},
    };
    // Only the first bar is required: "Subject" alone is refused, while "Subject|contains" is a
    // condition without strings and with the AND default. An unknown operator is kept as
    // kOpUnknown with its strings, and ORnot still counts as OR.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        qn::RuleClass rule;
        EXPECT_EQ(rule.AddCondition(c.value), c.parsed);
        // A refused value must leave the rule's list as it was.
        ASSERT_EQ(rule.conditions.size(), c.parsed ? 1u : 0u);
        if (!c.parsed) continue;
        const qn::ConditionClass& got = rule.conditions[0];
        // The header keeps the letter case of the file, while the operator is matched without
        // regard to case.
        EXPECT_EQ(got.header, c.header);
        EXPECT_EQ(got.op, c.op);
        EXPECT_EQ(got.orFlag, c.orFlag);
        EXPECT_EQ(got.strings, c.strings);
    }
}

TEST_F(SifterRules, ActionValues) {
    struct Case {
        const char* value;
        int code;
        // The raw parameter keeps its opening quote and loses the closing one, so "2" in quotes is
        // held as a quote and the digit.
        const char* parameter;   // nullptr: none
        std::vector<std::string> items;
    } cases[] = {
        {"add footer|\"line one\",\"line two\"", qn::kActAddFooter, "\"line one\",\"line two", {"line one", "line two"}},
        {"MOVE TO BAD MSG|", qn::kActMoveToBad, "", {""}},
        {"move to bad Msg|", qn::kActMoveToBad, "", {""}},
        {"send note|\"to <a@b>\",\"from <c@d>\",\"subject <s>\",\"\",\"body\"", qn::kActSendNote,
         "\"to <a@b>\",\"from <c@d>\",\"subject <s>\",\"\",\"body", {"to <a@b>", "from <c@d>", "subject <s>", "", "body"}},
        {"remove attachments|", qn::kActRemoveAttachments, "", {""}},
        {"skip rule|\"2\"", qn::kActSkipRule, "\"2", {"2"}},
        {"delete", qn::kActDelete, nullptr, {}},
        {"stop processing|", qn::kActStopProcessing, "", {""}},
        {"add header|\"X-Test\",\"yes\"", qn::kActAddHeader, "\"X-Test\",\"yes", {"X-Test", "yes"}},
        {"copy to|\"a@b\",\"c@d\"", qn::kActCopyTo, "\"a@b\",\"c@d", {"a@b", "c@d"}},
        {"remove header|\"Received\"", qn::kActRemoveHeader, "\"Received", {"Received"}},
        {"remove headers|\"Received\"", qn::kActRemoveHeader, "\"Received", {"Received"}},
        {"remove digital signature|", qn::kActRemoveSignature, "", {""}},
        {"run process|\"5,1,0\",\"/bin/true x\"", qn::kActRunProcess, "\"5,1,0\",\"/bin/true x", {"5,1,0", "/bin/true x"}},
        {"send to SMS|\"sms.test\",\"123@sms.test\"", qn::kActSendToSms, "\"sms.test\",\"123@sms.test",
         {"sms.test", "123@sms.test"}},
        {"add footer|no quotes at all", qn::kActAddFooter, "no quotes at all", {"no quotes at all"}},
        {"dance|\"x\"", qn::kActUnknown, "\"x", {"x"}},
    };
    // A bar with nothing behind it gives an empty parameter and one empty item; no bar at all
    // gives no parameter and no items. Both spellings, remove header and remove headers, lead to
    // the same code.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const qn::ActionClass a = qn::RuleClass::ParseAction(c.value);
        EXPECT_EQ(a.code, c.code);
        // Must end the test on a mismatch, since the next step dereferences the parameter.
        ASSERT_EQ(a.parameter.has_value(), c.parameter != nullptr);
        if (c.parameter) {
            EXPECT_EQ(*a.parameter, c.parameter);
        }
        // Items drops the opening quote and splits at the "," border, so the comma in "5,1,0"
        // stays inside its item. Text without quotes comes back as one item.
        EXPECT_EQ(a.Items(), c.items);
    }
}

TEST_F(SifterRules, RuleFieldsFromTheFile) {
    auto rules = Read(
        "[ContentFilter]\r\nEnableAll=Yes\r\n[Rule001]\r\nRuleName=Spam to folder\r\nEnable=Yes\r\n"
        "ThisRuleCondition=ANY\r\nCondition01=X-Spam-Flag|contains|AND|YES|\r\n"
        "Condition02=Subject|contains|OR|[SPAM]|viagra|\r\nAction01=move to bad Msg|\r\nAction02=stop processing|\r\n");
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].name, "Spam to folder");
    EXPECT_TRUE(rules[0].any);
    ASSERT_EQ(rules[0].conditions.size(), 2u);
    // Square brackets inside a value do not start a section.
    EXPECT_EQ(rules[0].conditions[1].strings, (std::vector<std::string>{"[SPAM]", "viagra"}));
    ASSERT_EQ(rules[0].actions.size(), 2u);
    // Actions keep the order of the file, so the stop comes after the move.
    EXPECT_EQ(rules[0].actions[1].code, qn::kActStopProcessing);
}

}  // namespace
