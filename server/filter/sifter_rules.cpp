/*
 * Turns the numbered sections of the rule file into RuleClass objects. ReadRules walks Rule001,
 * Rule002 and so on, fetches each key as text and hands condition and action values to
 * AddCondition and AddAction, which call the static parsers. Those split a value at '|' and look
 * its keyword up in a constant table: operators must match whole, actions by prefix. A keyword
 * found in neither way still yields an entry, with an unknown code, instead of being dropped.
 */
#include "server/filter/sifter_rules.h"

#include <cstdio>
#include <set>

#include "foundation/helpers.h"
#include "platform/ini.h"

namespace qn {

namespace {

// The keyword is compared with the whole action value, parameter included, so just the first
// prefix characters count: copy to|"a" matches on its first 7.
struct ActionKeyword {
    std::string_view text;
    std::size_t prefix;   // characters compared
    int code;
};

// Tested in this order; the first prefix that matches wins.
constexpr ActionKeyword kActionKeywords[] = {
    {"add footer", 10, kActAddFooter},
    {"move to bad msg", 15, kActMoveToBad},
    {"send note", 9, kActSendNote},
    {"remove attachments", 18, kActRemoveAttachments},
    {"skip rule", 9, kActSkipRule},
    {"delete", 6, kActDelete},
    {"stop processing", 15, kActStopProcessing},
    {"add header", 10, kActAddHeader},
    {"copy to", 7, kActCopyTo},
    {"remove header", 12, kActRemoveHeader},   // the keyword less its last letter
    {"remove digital signature", 24, kActRemoveSignature},
    {"run process", 11, kActRunProcess},
    {"send to SMS", 11, kActSendToSms},
};

struct OperatorKeyword {
    std::string_view text;
    int code;
};

constexpr OperatorKeyword kOperatorKeywords[] = {
    {"contains", kOpContains},           {"does not contain", kOpNotContains}, {"is equal to", kOpEqual},
    {"is not equal to", kOpNotEqual},    {"has attachment", kOpHasAttachment}, {"is greater than", kOpGreaterThan},
    {"all message", kOpAllMessages},     {"attachment name", kOpAttachmentName},
    {"has digital signature", kOpSigned},
};


std::string Numbered(const char* format, int n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, format, n);
    return buf;
}

// The next '|'-separated field of rest; rest moves past it. nullopt when rest has no '|'.
std::optional<std::string_view> NextField(std::string_view& rest) {
    const std::size_t bar = rest.find('|');
    // On nullopt rest is left as it was, so the caller can still take it as the last field.
    if (bar == std::string_view::npos) return std::nullopt;
    std::string_view field = rest.substr(0, bar);
    rest.remove_prefix(bar + 1);
    return field;
}

}  // namespace

bool ConditionClass::AddString(std::string_view text) {
    if (strings.size() >= kConditionStringsMax) return false;
    strings.emplace_back(text);
    return true;
}

// For a parameter held as "a","b (closing quote already cut) the opening quote goes first, then
// the split at the separator gives a and b. An empty parameter gives one empty item, an absent one
// gives none.
std::vector<std::string> ActionClass::Items() const {
    std::vector<std::string> items;
    if (!parameter) return items;
    std::string_view rest(*parameter);
    if (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
    for (;;) {
        const std::size_t at = rest.find(kItemSeparator);
        if (at == std::string_view::npos) break;
        items.emplace_back(rest.substr(0, at));
        rest.remove_prefix(at + kItemSeparator.size());
    }
    items.emplace_back(rest);
    return items;
}

int RuleClass::GetOperatorCode(std::string_view keyword) {
    for (const OperatorKeyword& k : kOperatorKeywords)
        if (EqualsNoCase(keyword, k.text)) return k.code;
    return kOpUnknown;
}

int RuleClass::GetActionCode(std::string_view value) {
    for (const ActionKeyword& k : kActionKeywords)
        if (HasPrefixNoCase(value, k.text.substr(0, k.prefix))) return k.code;
    return kActUnknown;
}

// Subject|contains|OR|sale|offer gives header Subject, kOpContains, orFlag true and the strings
// sale and offer. An unknown operator still returns true, with op set to kOpUnknown; on false out
// is untouched.
bool RuleClass::ParseCondition(std::string_view value, ConditionClass& out) {
    std::string_view rest = value;
    const auto header = NextField(rest);
    if (value.empty() || !header) return false;
    out = ConditionClass{};
    out.header = std::string(*header);
    const auto op = NextField(rest);
    if (!op) {
        // Header name and operator only.
        out.op = GetOperatorCode(rest);
        return true;
    }
    out.op = GetOperatorCode(*op);
    const auto andOr = NextField(rest);
    // With no '|' after the and/or word, NextField leaves that word in rest, so
    // Subject|contains|OR sets orFlag and holds no strings.
    out.orFlag = HasPrefixNoCase(andOr ? *andOr : rest, "OR");
    if (!andOr) return true;
    for (;;) {
        const auto field = NextField(rest);
        const std::string_view text = field ? *field : rest;
        // Empty fields are skipped, so a||b or a trailing '|' adds no blank test string.
        if (!text.empty()) out.AddString(text);   // a 16th and later string is ignored
        if (!field) break;
    }
    return true;
}

ActionClass RuleClass::ParseAction(std::string_view value) {
    ActionClass a;
    a.code = GetActionCode(value);
    const std::size_t bar = value.find('|');
    if (bar != std::string_view::npos) {
        std::string parameter(value.substr(bar + 1));
        CutAtLastChar(parameter, '"');
        a.SetParameter(parameter);
    }
    return a;
}

bool RuleClass::AddCondition(std::string_view value) {
    ConditionClass c;
    if (!ParseCondition(value, c)) return false;
    conditions.push_back(std::move(c));
    return true;
}

void RuleClass::AddAction(std::string_view value) { actions.push_back(ParseAction(value)); }

bool RuleClass::Covers(int messageQueue) const {
    if (queue == RuleQueue::Both) return true;
    return queue == (messageQueue == 0 ? RuleQueue::Local : RuleQueue::Remote);
}

std::vector<RuleClass> ReadRules(const std::string& iniPath) {
    // Section names are lowercased here and again at the lookup below, so [RULE001] is found as
    // Rule001.
    std::set<std::string> sections;
    for (std::string name : plat::IniSectionNames(iniPath)) {
        ToLowerAscii(name);
        sections.insert(std::move(name));
    }
    std::vector<RuleClass> rules;
    for (int n = 1;; ++n) {
        const std::string section = Numbered("Rule%03d", n);
        std::string lower = section;
        ToLowerAscii(lower);
        if (!sections.count(lower)) break;   // a gap in the numbering ends the file
        auto get = [&](std::string_view key, std::string_view def) {
            return plat::IniGetString(iniPath, section, key, def, kRuleValueReadSize);
        };
        // A missing or empty Enable ends the rules: a rule after it must not
        // delete or move mail that the rules before it would deliver.
        const std::string enable = get("Enable", "");
        if (enable.empty()) break;
        // A disabled rule still uses up its number, so rule.number is the section's N and can
        // differ from the position in the returned vector.
        if (enable[0] == 'N' || enable[0] == 'n') continue;
        RuleClass rule;
        rule.number = n;
        rule.name = get("RuleName", "");
        // Text that does not begin with All makes an ANY rule; likewise a ProcessQueue value
        // beginning with neither BOTH nor LOCAL falls to Remote.
        rule.any = !HasPrefixNoCase(get("ThisRuleCondition", "All"), "All");
        const std::string queue = get("ProcessQueue", "BOTH");
        rule.queue = HasPrefixNoCase(queue, "BOTH")    ? RuleQueue::Both
                     : HasPrefixNoCase(queue, "LOCAL") ? RuleQueue::Local
                                                    : RuleQueue::Remote;
        for (int i = 1; i <= kRuleConditionKeys; ++i) {
            const std::string value = get(Numbered("Condition%02d", i), "");
            if (value.empty()) break;
            // A value rejected for lack of a '|' is passed over and the next key is read; an empty
            // one ends the list.
            rule.AddCondition(value);
        }
        for (int i = 1; i <= kRuleActionKeys; ++i) {
            const std::string value = get(Numbered("Action%02d", i), "");
            if (value.empty()) break;
            rule.AddAction(value);
        }
        rules.push_back(std::move(rule));
    }
    return rules;
}

}  // namespace qn
