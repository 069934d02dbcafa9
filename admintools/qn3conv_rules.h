// Owns the reading of the older content-filter rule sentences (one sentence
// of keywords per rule) and their writing as rule items of the current rule
// file: one condition value and one action value per rule. Used by the
// settings converter (qn3conv.h) and its tests. Pure text work: never reads
// or writes a file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qn {

constexpr std::size_t kOldRuleHeaderMax = 39;
constexpr std::size_t kOldRuleValueMax = 1023;
constexpr std::size_t kOldRuleSlots = 30;          // address and text slots
constexpr std::size_t kOldRuleBraceMax = 511;      // text taken from between braces
constexpr std::size_t kOldRuleSentenceMax = 2047;

struct OldRuleSentence {
    bool headerKind = false;              // a header condition
    int action = -1;                      // action code, -1 when none was found
    int op = -1;                          // operator code 0..5, -1 when none was found
    std::string header;                   // "BODY" or the header name
    std::string value;                    // the test string
    std::vector<std::string> addresses;   // re-route list
    std::vector<std::string> texts;       // disclaimer texts
    std::string headerText;               // "ADD HEADER" / "STRIP HEADER" text
    std::string note;                     // "THEN SEND NOTE" text
};

// Parses one sentence into a fresh record; false when a required part is malformed
// (the record then holds what was parsed before).
bool ConvertOldRule(std::string_view sentence, OldRuleSentence& out);

void SplitAddressList(std::string_view text, OldRuleSentence& out);
void SplitQuotedList(std::string_view text, OldRuleSentence& out);

// The text before the first '(' holds an '@'.
bool HasAddress(std::string_view text);

// Condition01 and Action01 of the converted rule; domain completes bare addresses.
std::string FormatConditionValue(const OldRuleSentence& r);
// False (parameter empty) for a note without its to, from and subject items.
bool FormatActionParameter(const OldRuleSentence& r, std::string_view domain, std::string& parameter);
std::string FormatActionValue(const OldRuleSentence& r, std::string_view domain);

}  // namespace qn
