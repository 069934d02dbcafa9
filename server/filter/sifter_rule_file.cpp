/*
 * Converts the filter's rule file between INI text and the RuleFile model, and checks that a rule
 * survives that trip. ReadRuleFile fills the model and lists in unread what it does not take over;
 * RuleFileText builds the text from the model through the two Format functions, and WriteRuleFile
 * puts it in place. The Problem functions answer a sentence for the user, or an empty string when
 * nothing is wrong. Several of them format a value, pass it through AsRead and compare, so the
 * writing and reading sides must change together.
 */
#include "server/filter/sifter_rule_file.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "foundation/helpers.h"
#include "platform/files.h"
#include "platform/ini.h"

namespace qn {

namespace {

constexpr std::string_view kBlanks = " \t\r\n\f\v";

std::string Numbered(const char* format, int n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, format, n);
    return buf;
}

std::string Lower(std::string s) {
    ToLowerAscii(s);
    return s;
}

// What the engine's reader makes of a value written to the file.
std::string AsRead(std::string_view v) {
    const auto first = v.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    v = v.substr(first, v.find_last_not_of(kBlanks) - first + 1);
    // Only one pair of quotes comes off, and only after trimming, so blanks inside the quotes
    // survive. A lone quote is kept because of the length test.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (v.size() > kRuleValueMax) v = v.substr(0, kRuleValueMax);
    return std::string(v);
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The table is indexed by the operator code, so its order must follow the kOp constants and
// kOpSigned must stay the last entry. A code outside it gives an empty keyword.
const char* OperatorKeyword(int op) {
    static const char* const kWords[] = {"contains",        "does not contain", "is equal to",
                                         "is not equal to", "has attachment",   "is greater than",
                                         "all message",     "attachment name",  "has digital signature"};
    return op >= 0 && op <= kOpSigned ? kWords[op] : "";
}

// Indexed by action code in the same way, with kActSendToSms as the last entry.
const char* ActionKeyword(int code) {
    static const char* const kWords[] = {"delete",        "copy to",         "remove attachments", "add footer",
                                         "add header",    "remove header",   "move to bad Msg",    "skip rule",
                                         "stop processing", "send note",     "remove digital signature",
                                         "run process",   "send to SMS"};
    return code >= 0 && code <= kActSendToSms ? kWords[code] : "";
}

bool SameCondition(const ConditionClass& a, const ConditionClass& b) {
    // FormatConditionValue writes no strings for these three operators, so a difference there
    // would be lost anyway and does not count.
    const bool stringsMatter = a.op != kOpHasAttachment && a.op != kOpAllMessages && a.op != kOpSigned;
    // "BODY" is written as "body".
    const bool sameHeader = a.header == b.header || (EqualsNoCase(a.header, "body") && EqualsNoCase(b.header, "body"));
    return sameHeader && a.op == b.op && a.orFlag == b.orFlag && (!stringsMatter || a.strings == b.strings);
}

bool IsYes(std::string_view v) { return !v.empty() && (v[0] == 'Y' || v[0] == 'y'); }

// Non-empty fields after header, operator and AND/OR.
std::size_t StringFields(std::string_view value) {
    std::size_t n = 0, field = 0;
    // Running to at == size() lets a last field without a closing bar be counted.
    // "subject|contains|AND|a||b|" gives 2: a and b count, while the empty fields between and
    // after them do not.
    for (std::size_t at = 0; at <= value.size();) {
        const std::size_t bar = std::min(value.find('|', at), value.size());
        if (field++ >= 3 && bar > at) ++n;
        at = bar + 1;
    }
    return n;
}

std::string NonEmptyParameter(const ActionClass& a) { return a.parameter ? *a.parameter : std::string(); }

}  // namespace

RuleFile ReadRuleFile(const std::string& path) {
    RuleFile file;
    file.enableAll = IsYes(plat::IniGetString(path, kSifterSection, kSifterEnableAllKey, "Yes", kRuleValueReadSize));
    std::set<std::string> sections;
    // Section and key names are compared in lower case throughout, so [RULE001] is found as
    // Rule001.
    for (const std::string& name : plat::IniSectionNames(path)) sections.insert(Lower(name));
    std::set<std::string> known{Lower(std::string(kSifterSection))};
    for (int n = 1;; ++n) {
        const std::string section = Numbered("Rule%03d", n);
        if (!sections.count(Lower(section))) break;   // a gap in the numbering ends the file, as for the engine
        known.insert(Lower(section));
        std::set<std::string> keys;
        for (const std::string& k : plat::IniKeyNames(path, section)) keys.insert(Lower(k));
        // Each read strikes its key off keys, so what is left at the end is what no read asked
        // for. An overlong value is reported first and then cut.
        auto get = [&](std::string_view key, std::string_view def) {
            const std::string whole = plat::IniGetString(path, section, key, def);
            if (whole.size() > kRuleValueMax)
                file.unread.push_back("[" + section + "] " + std::string(key) + " is longer than " +
                                      std::to_string(kRuleValueMax) + " characters");
            keys.erase(Lower(std::string(key)));
            return whole.substr(0, kRuleValueMax);
        };
        RuleNode node;
        // The engine's meaning: only a missing, empty or N... value switches a rule off.
        const std::string enable = get("Enable", "");
        node.enabled = !enable.empty() && enable[0] != 'N' && enable[0] != 'n';
        RuleClass& rule = node.rule;
        rule.number = n;
        rule.name = get("RuleName", "");
        // Anything that does not begin with "any" means that all conditions must hold.
        rule.any = HasPrefixNoCase(get("ThisRuleCondition", "All"), "any");
        const std::string queue = get("ProcessQueue", "BOTH");
        // A missing key means both queues, but a present value beginning with neither BOTH nor
        // LOCAL counts as remote.
        rule.queue = HasPrefixNoCase(queue, "BOTH")    ? RuleQueue::Both
                     : HasPrefixNoCase(queue, "LOCAL") ? RuleQueue::Local
                                                       : RuleQueue::Remote;
        for (std::size_t i = 1; i <= kRuleConditionsMax; ++i) {
            const std::string value = get(Numbered("Condition%02d", static_cast<int>(i)), "");
            // The first missing or empty number ends the list. With Condition01 and Condition03
            // only, the third stays in keys and is reported as not read.
            if (value.empty()) break;
            ConditionClass c;
            if (!RuleClass::ParseCondition(value, c)) {
                file.unread.push_back("[" + section + "] " + Numbered("Condition%02d", static_cast<int>(i)) +
                                      " is not a condition");
                // The condition is left out of the model, so those after it move up a number when
                // the file is written again.
                continue;
            }
            // The original text is kept so that FormatConditionValue can write an operator it does
            // not know back unchanged.
            if (c.op == kOpUnknown) c.raw = value;
            // A full list alone does not tell exactly 15 strings from more, so the fields are
            // counted again in the text.
            if (c.strings.size() == kConditionStringsMax && StringFields(value) > kConditionStringsMax)
                file.unread.push_back("[" + section + "] " + Numbered("Condition%02d", static_cast<int>(i)) +
                                      " has more than 15 test strings");
            rule.conditions.push_back(std::move(c));
        }
        for (std::size_t i = 1; i <= kRuleActionsMax; ++i) {
            const std::string value = get(Numbered("Action%02d", static_cast<int>(i)), "");
            if (value.empty()) break;
            ActionClass a = RuleClass::ParseAction(value);
            if (a.code == kActUnknown) a.raw = value;
            // An empty parameter and a missing one are written alike, so the model keeps just one
            // form of them.
            if (a.parameter && a.parameter->empty()) a.parameter.reset();
            rule.actions.push_back(std::move(a));
        }
        for (const std::string& k : keys) file.unread.push_back("[" + section + "] " + k + " is not read");
        file.rules.push_back(std::move(node));
    }
    for (const std::string& k : plat::IniKeyNames(path, kSifterSection))
        if (!EqualsNoCase(k, kSifterEnableAllKey)) file.unread.push_back("[ContentFilter] " + k + " is not read");
    // This also catches rules after a gap: with Rule001 and Rule003 only, the loop stops at 002
    // and "[rule003] is not read" is reported.
    for (const std::string& s : sections)
        if (!known.count(s)) file.unread.push_back("[" + s + "] is not read");
    return file;
}

// Header, operator and AND/OR come first, then the strings. Header subject with contains, OR and
// the strings a and b gives "subject|contains|OR|a|b|". The bar after each string also shields its
// trailing blanks from the reader's trimming.
std::string FormatConditionValue(const ConditionClass& c) {
    if (c.op == kOpUnknown) return c.raw;
    std::string v = EqualsNoCase(c.header, "body") ? std::string("body") : c.header;
    v += '|';
    v += OperatorKeyword(c.op);
    v += c.orFlag ? "|OR|" : "|AND|";
    switch (c.op) {
    case kOpContains:
    case kOpNotContains:
    case kOpEqual:
    case kOpNotEqual:
        for (const std::string& s : c.strings) v += s + "|";
        break;
    case kOpGreaterThan:
        if (!c.strings.empty()) {
            std::string s = c.strings.front();
            ToUpperAscii(s);
            v += s;
        }
        break;
    // Only the first string is written, and without a bar after it, so its trailing blanks do not
    // survive reading.
    case kOpAttachmentName:
        if (!c.strings.empty()) v += c.strings.front();
        break;
    default:
        break;
    }
    return v;
}

std::string FormatActionValue(const ActionClass& a) {
    if (a.code == kActUnknown) return a.raw;
    std::string v = ActionKeyword(a.code);
    v += '|';
    const std::string p = NonEmptyParameter(a);
    // The parameter carries its own opening quote, as BuildParameter makes it, and only the
    // closing one is added here: "x is written as "x". Without a parameter the value ends at the
    // bar.
    if (!p.empty()) v += p + "\"";
    return v;
}

std::string RuleFileText(const RuleFile& file) {
    std::string t = "[ContentFilter]\r\nEnableAll=";
    t += file.enableAll ? "Yes" : "No";
    t += "\r\n";
    int n = 0;
    for (const RuleNode& node : file.rules) {
        const RuleClass& r = node.rule;
        // Numbers come from the position in the list, not from rule.number. The sections are
        // therefore without gaps, which matters because ReadRuleFile stops at the first gap.
        t += "\r\n[" + Numbered("Rule%03d", ++n) + "]\r\n";
        t += "RuleName=" + r.name + "\r\n";
        t += std::string("Enable=") + (node.enabled ? "Yes" : "No") + "\r\n";
        t += std::string("ThisRuleCondition=") + (r.any ? "ANY" : "ALL") + "\r\n";
        t += std::string("ProcessQueue=") +
             (r.queue == RuleQueue::Local ? "LOCAL" : r.queue == RuleQueue::Remote ? "REMOTE" : "BOTH") + "\r\n";
        for (std::size_t i = 0; i < r.conditions.size(); ++i)
            t += Numbered("Condition%02d", static_cast<int>(i + 1)) + "=" + FormatConditionValue(r.conditions[i]) +
                 "\r\n";
        for (std::size_t i = 0; i < r.actions.size(); ++i)
            t += Numbered("Action%02d", static_cast<int>(i + 1)) + "=" + FormatActionValue(r.actions[i]) + "\r\n";
    }
    return t;
}

bool WriteRuleFile(const std::string& path, const RuleFile& file) {
    const bool ok = plat::AtomicReplace(path, RuleFileText(file));
    // Runs whether or not the replace succeeded; only the replace decides the answer.
    plat::IniForget(path);
    return ok;
}

// Leaves the closing quote off on purpose, since FormatActionValue adds it. No items at all still
// give a single quote.
std::string BuildParameter(const std::vector<std::string>& items) {
    std::string p = "\"";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) p += kItemSeparator;
        p += items[i];
    }
    return p;
}

// A line break would split the entry into two INI lines. Otherwise the name must come through
// AsRead unchanged; an empty name does and is accepted.
std::string RuleNameProblem(std::string_view name) {
    if (HasLineBreak(name)) return "The rule name cannot hold a line break.";
    if (AsRead(name) != name) return "The rule name cannot begin or end with blanks or be enclosed in double quotes.";
    return {};
}

// The bar separates the fields of a condition, so it would cut the string in two, and there is no
// way to escape it. Blanks at the ends are left to RuleRoundTripProblem, as they matter only for
// some operators.
std::string TestStringProblem(std::string_view text) {
    if (text.empty()) return "A test string cannot be empty.";
    if (text.find('|') != std::string_view::npos) return "A test string cannot hold the character |.";
    if (HasLineBreak(text)) return "A test string cannot hold a line break.";
    return {};
}

// An empty header name passes here.
std::string HeaderNameProblem(std::string_view text) {
    if (text.find('|') != std::string_view::npos) return "A header name cannot hold the character |.";
    if (HasLineBreak(text)) return "A header name cannot hold a line break.";
    if (text.find_first_of(" \t:\"") != std::string_view::npos)
        return "A header name cannot hold blanks, colons or double quotes.";
    return {};
}

std::string ParameterItemsProblem(const std::vector<std::string>& items) {
    for (const std::string& item : items)
        if (HasLineBreak(item)) return "A text cannot hold a line break here: \"" + item + "\".";
    ActionClass a;
    // The items are tested under one fixed action code, whichever action they belong to, because
    // the quoting is the same for all of them.
    a.code = kActCopyTo;
    a.parameter = BuildParameter(items);
    const ActionClass back = RuleClass::ParseAction(AsRead(FormatActionValue(a)));
    // The items must come back from the parser exactly as given, in number and in text; an item
    // containing the separator itself would come back as two.
    if (back.Items() != items) return "The texts cannot hold a double quote next to a comma (\",\").";
    if (FormatActionValue(a).size() > kRuleValueMax)
        return "The texts are too long: at most " + std::to_string(kRuleValueMax) + " characters fit.";
    return {};
}

// Answers the first problem found, in the order name, counts, conditions, actions, and names the
// condition or action by its number counted from 1.
std::string RuleRoundTripProblem(const RuleClass& rule) {
    if (std::string p = RuleNameProblem(rule.name); !p.empty()) return p;
    if (rule.conditions.size() > kRuleConditionsMax) return "A rule holds at most 15 conditions.";
    if (rule.actions.size() > kRuleActionsMax) return "A rule holds at most 15 actions.";
    for (std::size_t i = 0; i < rule.conditions.size(); ++i) {
        const ConditionClass& c = rule.conditions[i];
        // Unknown operators are written from their raw text, so there is nothing to compare.
        if (c.op == kOpUnknown) continue;
        const std::string where = "Condition " + std::to_string(i + 1) + ": ";
        const std::string value = FormatConditionValue(c);
        if (HasLineBreak(value)) return where + "a text cannot hold a line break.";
        if (value.size() > kRuleValueMax) return where + "the test strings are too long.";
        ConditionClass back;
        // The round trip decides whether there is a problem; the checks inside only look for the
        // sentence that explains it. An attachment name "a.exe " ends its line, AsRead trims it to
        // "a.exe", no single check objects, and the last message is used.
        if (!RuleClass::ParseCondition(AsRead(value), back) || !SameCondition(c, back)) {
            if (std::string p = HeaderNameProblem(c.header); !p.empty()) return where + p;
            for (const std::string& s : c.strings)
                if (std::string p = TestStringProblem(s); !p.empty()) return where + p;
            return where + "a test string cannot begin or end with blanks here.";
        }
    }
    for (std::size_t i = 0; i < rule.actions.size(); ++i) {
        const ActionClass& a = rule.actions[i];
        // Unknown actions go back as raw text, and an action without a parameter has no texts that
        // could be damaged.
        if (a.code == kActUnknown || !a.parameter) continue;
        if (std::string p = ParameterItemsProblem(a.Items()); !p.empty())
            return "Action " + std::to_string(i + 1) + ": " + p;
    }
    return {};
}

}  // namespace qn
