// Owns the rule file as the rule editor sees it: every rule (switched on or
// not) with its enabled flag, the engine switch, the value builders that are
// the inverse of the parsers in sifter_rules.h, the whole-file writer (CR LF,
// atomic replace) and the check that a rule's texts come back unchanged when
// the engine reads the file. Shares the keyword tables and parsers with the
// engine's reader, so both read one file the same way. Used by the rule
// editor (filtereditor/) and its tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/filter/sifter_rules.h"

namespace qn {

// Conditions and actions a rule holds; the engine reads kRuleConditionKeys of them.
constexpr std::size_t kRuleConditionsMax = 15;
constexpr std::size_t kRuleActionsMax = 15;
constexpr std::size_t kRuleValueMax = kRuleValueReadSize - 1;   // longer values are cut when read

struct RuleNode {
    RuleClass rule;
    bool enabled = true;
};

struct RuleFile {
    bool enableAll = true;
    std::vector<RuleNode> rules;
    // What the reader could not keep (unknown sections or keys, values cut,
    // entries past the limits): saving over such a file loses it.
    std::vector<std::string> unread;
};

// Reads every rule section from Rule001 up to the first gap in the numbering.
// A missing file reads as the engine switched on with no rules.
RuleFile ReadRuleFile(const std::string& path);

// The value of one ConditionNN / ActionNN key. An entry with an unknown
// keyword is written back as it was read.
std::string FormatConditionValue(const ConditionClass& c);
std::string FormatActionValue(const ActionClass& a);

// The whole file: [ContentFilter] EnableAll, then Rule001... numbered in list
// order, keys in a fixed order, CR LF line ends.
std::string RuleFileText(const RuleFile& file);
// Replaces the file atomically with RuleFileText; false when it could not.
bool WriteRuleFile(const std::string& path, const RuleFile& file);

// Builds an action parameter as held in memory: an opening double quote and
// the items joined by the item separator (the writer adds the closing quote).
std::string BuildParameter(const std::vector<std::string>& items);

// Why a rule would not come back from the file as it is held ("" when it
// would): names the field and the reason, for the editor's message.
std::string RuleRoundTripProblem(const RuleClass& rule);
// The same for one text of a kind the dialogs ask for, before it goes into the rule.
std::string RuleNameProblem(std::string_view name);
std::string TestStringProblem(std::string_view text);
std::string HeaderNameProblem(std::string_view text);
std::string ParameterItemsProblem(const std::vector<std::string>& items);

}  // namespace qn
