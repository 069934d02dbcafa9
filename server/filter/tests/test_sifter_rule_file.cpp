// The rule file as the editor reads and writes it: a hand-written file comes
// back byte for byte, typed texts survive the file or are refused, and what
// the reader cannot keep is reported before a save would lose it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "platform/ini.h"
#include "server/filter/sifter_rule_file.h"

namespace {

namespace fs = std::filesystem;

// Checks that a rule set survives the way from disk to memory and back. The fixture gives a test
// its own directory; Load writes a text there and parses it, Bytes fetches what is on disk
// afterwards, and the tests compare that with the source or look at the reader's list of unread
// entries. Two tests ask ParameterItemsProblem and RuleRoundTripProblem whether a text can be
// stored at all. One test hands the written file to ReadRules, so that the editor and the engine
// agree on the format.
class SifterRuleFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name are both in the path, so two test processes running
        // at once do not share a directory.
        dir_ = fs::temp_directory_path() /
               ("qn_sifter_rule_file_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A process id can come round again, so what a run left behind when it died before
        // TearDown goes first.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = (dir_ / "SIFTER.INI").string();
    }
    void TearDown() override { fs::remove_all(dir_); }
    qn::RuleFile Load(const std::string& text) {
        // Binary mode keeps the \r\n pairs as given. The stream is a temporary, closed at the end
        // of this statement, so the text is on disk before the read.
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
        // The stream wrote past the ini functions, so they are told to forget the path before it
        // is parsed again.
        plat::IniForget(path_);
        return qn::ReadRuleFile(path_);
    }
    std::string Bytes() {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fs::path dir_;
    // The directory exists after SetUp but this file does not; the missing-file test depends on
    // that.
    std::string path_;
};

// Written by hand in the engine's format: every condition and action form,
// texts with quotes, commas, '$' and non-ASCII letters, a switched-off rule
// and an action keyword this version does not know.
constexpr const char* kHandWritten =
    "[ContentFilter]\r\nEnableAll=No\r\n"
    "\r\n[Rule001]\r\nRuleName=Spam \"quoted\", with $MACRO$ and Grüße\r\nEnable=Yes\r\n"
    "ThisRuleCondition=ANY\r\nProcessQueue=LOCAL\r\n"
    "Condition01=SUBJECT|contains|OR|a \"b\", c|$5 off|Zürich|\r\n"
    "Condition02=body|does not contain|AND|x|\r\n"
    "Condition03=X-Spam|is equal to|OR|yes|\r\n"
    "Condition04=FROM|is not equal to|AND|boss@example.com|\r\n"
    "Condition05=body|has attachment|AND|\r\n"
    "Condition06=body|is greater than|AND|10K\r\n"
    "Condition07=body|all message|AND|\r\n"
    "Condition08=body|attachment name|AND|évil, \"x\".exe\r\n"
    "Condition09=body|has digital signature|AND|\r\n"
    "Action01=delete|\r\n"
    "Action02=copy to|\"a@example.com\",\"b@example.com\"\r\n"
    "Action03=remove attachments|\r\n"
    "Action04=add footer|\"-- \",\"Sent \"with\" care, from Ørsted $DATE$\"\r\n"
    "Action05=add header|\"X-Filtered\",\"yes, \"really\"\"\r\n"
    "Action06=remove header|\"X-Old\"\r\n"
    "Action07=move to bad Msg|\r\n"
    "Action08=skip rule|\"2\"\r\n"
    "Action09=stop processing|\r\n"
    "Action10=send note|\"to <a@example.com>\",\"from <Quillon@example.com>\",\"subject <Hi>\",\"\",\"line 1\"\r\n"
    "Action11=remove digital signature|\r\n"
    "Action12=run process|\"0,1,0\",\"/opt/x/bin/scan $MESSAGEFILENAME$\"\r\n"
    "Action13=send to SMS|\"sms.example.com\",\"5551234@sms.example.com\"\r\n"
    "Action14=launch rockets|now\r\n"
    "\r\n[Rule002]\r\nRuleName=Off\r\nEnable=No\r\nThisRuleCondition=ALL\r\nProcessQueue=REMOTE\r\n"
    "Condition01=CC|contains|AND|x|\r\nAction01=delete|\r\n"
    "\r\n[Rule003]\r\nRuleName=Empty\r\nEnable=Yes\r\nThisRuleCondition=ALL\r\nProcessQueue=BOTH\r\n";

TEST_F(SifterRuleFile, AHandWrittenFileIsSavedBackUnchanged) {
    qn::RuleFile f = Load(kHandWritten);
    // The text after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(f.unread.empty()) << f.unread.front();
    // Switched-off and empty rules count here too, so the editor can write them back.
    ASSERT_EQ(f.rules.size(), 3u);
    EXPECT_FALSE(f.enableAll);
    const qn::RuleClass& r = f.rules[0].rule;
    EXPECT_EQ(r.name, "Spam \"quoted\", with $MACRO$ and Grüße");
    EXPECT_TRUE(r.any);
    EXPECT_EQ(r.queue, qn::RuleQueue::Local);
    ASSERT_EQ(r.conditions.size(), 9u);
    // The bar that closes the value adds no empty fourth string.
    EXPECT_EQ(r.conditions[0].strings, (std::vector<std::string>{"a \"b\", c", "$5 off", "Zürich"}));
    ASSERT_EQ(r.actions.size(), 14u);
    // Quotes inside an item stand unescaped, and the outer quotes keep the blank at the end of "--
    // ".
    EXPECT_EQ(r.actions[3].Items(), (std::vector<std::string>{"-- ", "Sent \"with\" care, from Ørsted $DATE$"}));
    EXPECT_EQ(r.actions[4].Items(), (std::vector<std::string>{"X-Filtered", "yes, \"really\""}));
    // Nothing follows the bar of "delete|", so there is no parameter, yet the comparison of bytes
    // below wants the bar back.
    EXPECT_FALSE(r.actions[0].parameter);
    // The keyword has no code of its own, but its line must still be written as it was read.
    EXPECT_EQ(r.actions[13].code, qn::kActUnknown);
    EXPECT_FALSE(f.rules[1].enabled);
    EXPECT_EQ(f.rules[1].rule.queue, qn::RuleQueue::Remote);

    ASSERT_TRUE(qn::WriteRuleFile(path_, f));
    // This covers what the field checks leave out: the order of keys, the spelling "move to bad
    // Msg" and the empty item of the note.
    EXPECT_EQ(Bytes(), kHandWritten);
}

TEST_F(SifterRuleFile, TheEngineReadsWhatTheEditorWrites) {
    qn::RuleFile f = Load(kHandWritten);
    ASSERT_TRUE(qn::WriteRuleFile(path_, f));
    plat::IniForget(path_);
    const std::vector<qn::RuleClass> engine = qn::ReadRules(path_);
    ASSERT_EQ(engine.size(), 2u);   // the switched-off rule is skipped
    EXPECT_EQ(engine[0].name, f.rules[0].rule.name);
    // The third section moves up to index 1 because the second is left out.
    EXPECT_EQ(engine[1].name, "Empty");
    EXPECT_EQ(engine[0].actions[4].Items(), f.rules[0].rule.actions[4].Items());
}

TEST_F(SifterRuleFile, ParameterItemsComeBackOrAreRefused) {
    // The flag is the verdict expected of ParameterItemsProblem and also decides whether the items
    // make the trip through the file.
    struct Case {
        std::vector<std::string> items;
        bool carried;
    } cases[] = {
        {{"plain"}, true},
        {{"with, comma", "\"quoted\"", "ends with quote\""}, true},
        {{"$MESSAGEFILENAME$", "Ünïcödé ✓", ""}, true},
        {{"", ""}, true},
        {{"a\",\"b"}, false},   // the item separator itself
        {{"a\",", "b"}, false},
        {{"two\r\nlines"}, false},
        {{std::string(3000, 'x')}, false},
    };
    // Items are joined as "first","second", so an item must not contain that border. The items a",
    // and b would give "a",","b", where the first "," starts two characters before the real
    // border.
    for (const Case& c : cases) {
        // Each case needs at least one item for front(); the cut keeps the 3000-character item out
        // of the trace.
        SCOPED_TRACE(c.items.front().substr(0, 40));
        EXPECT_EQ(qn::ParameterItemsProblem(c.items).empty(), c.carried);
        if (!c.carried) continue;
        qn::RuleFile f;
        qn::RuleNode node;
        node.rule.name = "r";
        node.rule.conditions.push_back({"body", false, {}, qn::kOpAllMessages, {}});
        qn::ActionClass a;
        a.code = qn::kActAddFooter;
        a.parameter = qn::BuildParameter(c.items);
        node.rule.actions.push_back(a);
        f.rules.push_back(node);
        ASSERT_TRUE(qn::WriteRuleFile(path_, f));
        // Read straight after the write without IniForget, so each round also shows that the
        // reader sees the new file.
        const qn::RuleFile back = qn::ReadRuleFile(path_);
        ASSERT_EQ(back.rules.size(), 1u);
        EXPECT_EQ(back.rules[0].rule.actions[0].Items(), c.items);
    }
}

TEST_F(SifterRuleFile, TextsTheFileCannotCarryAreNamed) {
    struct Case {
        std::string name, header, string;
        int op;
        std::string problem;   // "" when the rule survives
    } cases[] = {
        {"Grüße \"x\"", "SUBJECT", "a, \"b\" $c", qn::kOpContains, ""},
        {" padded", "SUBJECT", "a", qn::kOpContains, "rule name"},
        {"\"all quoted\"", "SUBJECT", "a", qn::kOpContains, "rule name"},
        {"r", "SUBJECT", "a|b", qn::kOpContains, "Condition 1"},
        {"r", "X|Bad", "a", qn::kOpContains, "Condition 1"},
        {"r", "body", "trailing blank ", qn::kOpAttachmentName, "Condition 1"},
        {"r", "body", "name with blank inside.txt", qn::kOpAttachmentName, ""},
        {"r", "BODY", "word", qn::kOpContains, ""},   // written as "body"
    };
    // Quotes within a name pass, but a blank in front or quotes round the whole name are refused.
    // A bar is refused in a header and in a test string, since it separates the fields of a
    // condition.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + "/" + c.header + "/" + c.string);
        qn::RuleClass r;
        r.name = c.name;
        // The rule has a single condition, so a report about its header or string has to name
        // Condition 1.
        r.conditions.push_back({c.header, true, {c.string}, c.op, {}});
        const std::string problem = qn::RuleRoundTripProblem(r);
        if (c.problem.empty()) {
            EXPECT_EQ(problem, "");
        } else {
            // Only the place is looked for in the message, so its wording can change.
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        }
    }
}

TEST_F(SifterRuleFile, WhatTheReaderCannotKeepIsReported) {
    struct Case {
        const char* text;
        std::size_t rules;
        const char* unread;   // part of the first report, "" for none
    } cases[] = {
        // A section without Enable is a switched-off rule; the rules after it stay.
        {"[Rule001]\r\nRuleName=a\r\n[Rule002]\r\nEnable=Yes\r\n", 2, ""},
        {"[Rule001]\r\nEnable=Yes\r\nColour=red\r\n", 1, "colour is not read"},
        {"[ContentFilter]\r\nEnableAll=Yes\r\n[Other]\r\nx=1\r\n", 0, "[other] is not read"},
        {"[Rule001]\r\nEnable=Yes\r\n[Rule003]\r\nEnable=Yes\r\n", 1, "[rule003] is not read"},
        {"[Rule001]\r\nEnable=Yes\r\nCondition01=SUBJECT|contains|OR|1|2|3|4|5|6|7|8|9|10|11|12|13|14|15|16|\r\n", 1,
         "more than 15 test strings"},
        {"[Rule001]\r\nEnable=Yes\r\nCondition01=a|contains|OR|x|\r\nCondition03=b|contains|OR|y|\r\n", 1,
         "condition03 is not read"},
    };
    // Reports give names in lower case: Colour comes back as colour. The gap before Rule003 ends
    // the numbering, so that section is reported and not loaded.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const qn::RuleFile f = Load(c.text);
        EXPECT_EQ(f.rules.size(), c.rules);
        if (*c.unread == '\0') {
            EXPECT_TRUE(f.unread.empty()) << f.unread.front();
        } else {
            // Has to stop the test here, because front() of an empty list is undefined.
            ASSERT_FALSE(f.unread.empty());
            EXPECT_NE(f.unread.front().find(c.unread), std::string::npos) << f.unread.front();
        }
    }
}

TEST_F(SifterRuleFile, AMissingFileIsAnEmptySetWithTheEngineOn) {
    // Load is not called, so there is no file at the path, and the default values are what is
    // tested.
    const qn::RuleFile f = qn::ReadRuleFile(path_);
    EXPECT_TRUE(f.enableAll);
    EXPECT_TRUE(f.rules.empty());
    EXPECT_TRUE(f.unread.empty());
}

}  // namespace
