// The template tags: variables, conditions with ELSE and nesting, repeated
// blocks, the body length limit and unbalanced tags.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "webadmin/template_engine.h"

using namespace qn::admin;

namespace {

// Makes each hook visible in the output: variables appear in brackets, and each round of a block
// starts with its name and number. Conditions come from a map, and ifCalls counts how often one
// was asked.
class TestRenderer : public TemplateRenderer {
public:
    explicit TestRenderer(std::ostream& out) : TemplateRenderer(out) {}
    std::map<std::string, bool> conditions;
    int items = 2;
    int ifCalls = 0;

protected:
    void OnVariable(std::string_view name) override { out_ << "[" << name << "]"; }
    void OnForEach(std::string_view name, std::string_view inner) override {
        for (int i = 0; i < items; ++i) {
            out_ << name << i << ":";
            // Render is entered again while the outer call is still running, which works because
            // it keeps its state in local variables.
            Render(inner);
        }
    }
    bool OnIf(std::string_view c) override {
        ++ifCalls;
        // A name missing from the map reads as false, because operator[] adds it with that value.
        return conditions[std::string(c)];
    }
};

// Runs one text through a new renderer, so neither conditions nor counts carry over between cases.
std::string Rendered(std::string_view text, std::map<std::string, bool> conds = {}, int* ifCalls = nullptr) {
    std::ostringstream out;
    TestRenderer r(out);
    r.conditions = std::move(conds);
    r.Render(text);
    if (ifCalls) *ifCalls = r.ifCalls;
    return out.str();
}

}  // namespace

TEST(TemplateEngine, Table) {
    // 79 characters is the longest body that still counts as a tag; with 80 the tag vanishes and
    // leaves no output.
    const std::string body79(79, 'v'), body80(80, 'v');
    struct Case { std::string text; std::map<std::string, bool> conds; std::string want; } cases[] = {
        {"plain <b>text</b>", {}, "plain <b>text</b>"},
        {"a<$Name$>b", {}, "a[Name]b"},
        {"<$" + body79 + "$>", {}, "[" + body79 + "]"},
        {"x<$" + body80 + "$>y", {}, "xy"},
        {"<$IF EditQuotas$>yes<$ELSE$>no<$ENDIF$>", {{"EditQuotas", true}}, "yes"},
        {"<$IF EditQuotas$>yes<$ELSE$>no<$ENDIF$>", {{"EditQuotas", false}}, "no"},
        {"<$IF A$><$IF B$>1<$ELSE$>2<$ENDIF$><$ENDIF$>", {{"A", false}, {"B", true}}, ""},
        {"<$IF A$>a<$ELSE$><$IF B$>1<$ELSE$>2<$ENDIF$><$ENDIF$>", {{"A", true}, {"B", true}}, "a"},
        {"<$IF A$><$FOREACH L$>x<$ENDEACH L$><$ENDIF$>", {{"A", false}}, ""},
        {"<$FOREACH L$>(<$V$>)<$ENDEACH L$>", {}, "L0:([V])L1:([V])"},
        {"<$FOREACH L$>in<$ENDEACH M$>", {}, "in[ENDEACH M]"},   // dropped: the rest renders once
        {"<$ELSE$><$ENDIF$>", {}, "[ELSE][ENDIF]"},
        {"<$IF A$>open", {{"A", true}}, "open"},
        {"no end <$tag", {}, "no end <$tag"},
        {"<$IF A$>x<$Var$><$ENDIF$>", {{"A", false}}, ""},
    };
    // The source text is printed on failure, since the cases have no names.
    for (const Case& c : cases) EXPECT_EQ(Rendered(c.text, c.conds), c.want) << c.text;
}

TEST(TemplateEngine, HiddenConditionsAreNotEvaluated) {
    int calls = 0;
    EXPECT_EQ(Rendered("<$IF A$><$IF B$>b<$ENDIF$><$ENDIF$>", {{"A", false}, {"B", true}}, &calls), "");
    // A is asked and is false. B lies in the hidden part and must not be asked, though it would be
    // true.
    EXPECT_EQ(calls, 1);
}

TEST(TemplateEngine, ThirtyThreeNestedRegions) {
    std::string text, closing;
    std::map<std::string, bool> conds;
    // C0 to C31 open the 32 regions allowed, and C32 is one too many.
    for (int i = 0; i < 33; ++i) {
        text += "<$IF C" + std::to_string(i) + "$>";
        conds["C" + std::to_string(i)] = true;
    }
    text += "in";
    // There are 33 closing tags for 32 open regions. The last one finds none open and is written
    // like a variable.
    for (int i = 0; i < 33; ++i) closing += "<$ENDIF$>";
    // The 33rd IF is a variable; the first ENDIF after it closes the 32nd region.
    EXPECT_EQ(Rendered(text + closing, conds), "[IF C32]in[ENDIF]");
}
