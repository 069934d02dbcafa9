// Owns the rule descriptions of the rule editor: a rule as English sentences
// whose changeable parts are links (kind, condition and action index), in
// the form the main dialog's pane and the wizard's pane show, plus the
// editor's start-up paths and the semaphore path. No windows here: the
// dialogs (sifter_dialogs.h) put the markup into their panes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/filter/sifter_rule_file.h"

namespace qn {

// Link kinds of a description.
enum RuleLinkKind : int {
    kLinkUserHeader = 1,
    kLinkSearchText = 2,
    kLinkSize = 3,
    kLinkFileName = 4,
    kLinkLogic = 5,
    kLinkQueue = 6,
    kLinkCopyTo = 10,
    kLinkFooter = 11,
    kLinkRemoveHeader = 12,
    kLinkAddHeader = 13,
    kLinkRunProcess = 14,
    kLinkSendNote = 15,
    kLinkSkipRules = 16,
    kLinkSms = 17,
};

struct RuleLink {
    int start = 0, end = 0;   // positions in the plain text; end is the last character's position
    int kind = -1;
    int condition = -1, action = -1;
    std::string Target() const;
    // The link a target names; kind -1 for anything else.
    static RuleLink FromTarget(std::string_view target);
};

struct RuleDescription {
    std::string plain;    // "\r\n" line breaks
    std::string markup;   // for a RichText control
    std::vector<RuleLink> links;
};

// The wizard's numbering of user-defined headers and numbered actions
// (per condition / action index; 0 for none).
struct WizardNumbers {
    std::vector<int> userHeader;
    std::vector<int> actionItem;
};

RuleDescription DescribeRule(const RuleClass& rule);
RuleDescription DescribeRuleInWizard(const RuleClass& rule, const WizardNumbers& numbers);

// Whether an action type carries a parameter; whether a condition operator uses test strings.
bool ActionTakesParameter(int code);
bool OperatorTakesStrings(int op);
bool IsStandardHeader(std::string_view header);

// Start-up paths of the editor.
struct SifterPaths {
    bool workCopy = false;
    std::string ruleFile, ruleDir, mainIni, userLibrary;
};
// commandLine: the program's arguments joined by blanks; programPath: its own file.
SifterPaths SifterPathsFrom(std::string commandLine, const std::string& programPath);
// SIFTER.INI -> SIFTER.SEM beside it (the name upper-cased, its extension replaced).
std::string SemaphorePath(const std::string& ruleFile);

}  // namespace qn
