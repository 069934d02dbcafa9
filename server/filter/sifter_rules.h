// Owns the content-filter rule model and its reader: the rule file
// SIFTER.INI ([ContentFilter] EnableAll, then one [RuleNNN] section per rule
// with its name, ALL/ANY, queue, conditions and actions), the operator and
// action keyword tables, and the '|'-separated value syntax. Used by the
// filter engine (sifter_engine.h), the settings converter (admintools/) and
// the fuzz target. Only reads the rule file; never writes it and never looks
// at a message.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qn {

inline constexpr std::string_view kSifterIniName = "SIFTER.INI";
inline constexpr std::string_view kSifterSection = "ContentFilter";
inline constexpr std::string_view kSifterEnableAllKey = "EnableAll";

constexpr std::size_t kRuleValueReadSize = 2047;   // read buffer of every rule value
constexpr int kRuleConditionKeys = 14;              // Condition01..14 are read
constexpr int kRuleActionKeys = 14;                 // Action01..14 are read
constexpr std::size_t kConditionStringsMax = 15;    // test strings kept per condition

// Operator codes of a condition.
enum SifterOperator : int {
    kOpUnknown = -1,
    kOpContains = 0,
    kOpNotContains = 1,
    kOpEqual = 2,
    kOpNotEqual = 3,
    kOpHasAttachment = 4,
    kOpGreaterThan = 5,
    kOpAllMessages = 6,
    kOpAttachmentName = 7,
    kOpSigned = 8,
};

// Action codes.
enum SifterAction : int {
    kActUnknown = -1,
    kActDelete = 0,
    kActCopyTo = 1,
    kActRemoveAttachments = 2,
    kActAddFooter = 3,
    kActAddHeader = 4,
    kActRemoveHeader = 5,
    kActMoveToBad = 6,
    kActSkipRule = 7,
    kActStopProcessing = 8,
    kActSendNote = 9,
    kActRemoveSignature = 10,
    kActRunProcess = 11,
    kActSendToSms = 12,
};

enum class RuleQueue { Local = 0, Remote = 1, Both = 2 };

// The separator of the items of a parameter: double quote, comma, double quote.
inline constexpr std::string_view kItemSeparator = "\",\"";

struct ConditionClass {
    std::string header;                 // header name, or "body"
    bool orFlag = false;                // how the test strings combine
    std::vector<std::string> strings;   // test strings (macros unexpanded)
    int op = kOpUnknown;
    std::string raw;   // the value as read when op is unknown, written back as it was

    // False (nothing added) when kConditionStringsMax strings are held already.
    bool AddString(std::string_view text);
};

struct ActionClass {
    int code = kActUnknown;
    // The text after the first '|', cut before its last double quote; the
    // opening quote stays. None when the value held no '|'.
    std::optional<std::string> parameter;
    std::string raw;   // the value as read when code is unknown, written back as it was

    void SetParameter(std::string_view text) { parameter = std::string(text); }
    // The parameter's items: the opening double quote skipped, split at
    // kItemSeparator. Empty when there is no parameter.
    std::vector<std::string> Items() const;
};

struct RuleClass {
    std::string name;
    std::vector<ConditionClass> conditions;
    std::vector<ActionClass> actions;
    int number = 0;          // N of its [RuleNNN] section
    bool any = false;        // ANY rule (else ALL)
    RuleQueue queue = RuleQueue::Both;

    // Parses and adds one condition value; false (nothing added) for an empty
    // value or one without '|'.
    bool AddCondition(std::string_view value);
    void AddAction(std::string_view value);

    static bool ParseCondition(std::string_view value, ConditionClass& out);
    static ActionClass ParseAction(std::string_view value);
    // Whole keyword, any case; kOpUnknown for anything else.
    static int GetOperatorCode(std::string_view keyword);
    // Keyword prefix of the value, any case, first match of the table; kActUnknown otherwise.
    static int GetActionCode(std::string_view value);
    // True when the rule covers a message of queue (0 local, anything else remote).
    bool Covers(int messageQueue) const;
};

// Reads the enabled rules of the rule file in section order. Sections are
// numbered from Rule001 without gaps: the first missing section ends the
// file. A section whose Enable is missing or empty counts as disabled and the
// sections after it are still read.
std::vector<RuleClass> ReadRules(const std::string& iniPath);

}  // namespace qn
