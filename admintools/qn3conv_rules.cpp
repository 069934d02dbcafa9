/*
 * Reads one old content-filter sentence into an OldRuleSentence record and writes that record out
 * again as the condition and action texts of a converted rule. ConvertOldRule finds the operator
 * and the action by searching for fixed keywords and stores addresses, headers and notes as raw
 * text. The Format functions complete addresses, split headers and rebuild notes from that text,
 * so the domain is needed only there. Operator and action codes double as indexes into the value
 * tables, so codes and tables must stay in step.
 */
#include "admintools/qn3conv_rules.h"

#include "foundation/helpers.h"
#include "server/filter/sifter_rules.h"

namespace qn {

namespace {

constexpr std::string_view kSep = kItemSeparator;   // ","
// Ends one note item and opens the next: closing '>', closing quote, comma, opening quote.
constexpr std::string_view kNoteSep = ">\",\"";

// Works on a copy, so the caller's text keeps its case for the parts that are copied as written.
std::string Upper(std::string_view s) {
    std::string u(s);
    ToUpperAscii(u);
    return u;
}

std::string Cut(std::string_view s, std::size_t max) { return std::string(s.substr(0, max)); }

// The text between the last '{' and the last '}' of text; false when either
// is missing or the '}' stands before the '{'.
bool Braced(std::string_view text, std::string& out) {
    // Both searches run from the end, so the last pair counts: "{a} x {b}" gives "b".
    const std::size_t open = text.rfind('{');
    const std::size_t close = text.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
    out = Cut(text.substr(open + 1, close - open - 1), kOldRuleBraceMax);
    return true;
}

// The braced text without one double quote right after '{' and one right before '}'.
bool BracedUnquoted(std::string_view text, std::string& out) {
    if (!Braced(text, out)) return false;
    // A lone quote is removed here and leaves the text empty, so the next line must test again
    // before it calls back().
    if (!out.empty() && out.front() == '"') out.erase(0, 1);
    if (!out.empty() && out.back() == '"') out.pop_back();
    return true;
}

// An '@' anywhere marks the address as complete, unlike in CompleteIfNoAddress, which ignores one
// after a '('.
std::string Complete(std::string address, std::string_view domain) {
    if (address.find('@') == std::string::npos) address += "@" + std::string(domain);
    return address;
}

std::string CompleteIfNoAddress(std::string address, std::string_view domain) {
    if (!HasAddress(address)) address += "@" + std::string(domain);
    return address;
}

struct Keyword {
    std::string_view text;
    int code;
};

// Tried in table order against the upper-cased sentence, so entries must be upper case, and the
// first entry found wins wherever it stands in the sentence.
constexpr Keyword kOperators[] = {
    {"<CONTAINS>", kOpContains},       {"<DOES NOT CONTAIN>", kOpNotContains}, {"<IS EQUAL TO>", kOpEqual},
    {"<IS NOT EQUAL TO>", kOpNotEqual}, {"<HAS ATTACHMENT>", kOpHasAttachment}, {"IS GREATER THAN", kOpGreaterThan},
};

// A sentence with several of these keywords yields only the one listed first here. The full stops
// and the blank before THEN are part of the match.
constexpr Keyword kActions[] = {
    {"DELETE.", kActDelete},
    {"REROUTE TO", kActCopyTo},
    {"STRIP ATTACHMENT", kActRemoveAttachments},
    {"ADD DISCLAIMER", kActAddFooter},
    {"ADD HEADER", kActAddHeader},
    {"STRIP HEADER", kActRemoveHeader},
    {"MOVE TO BAD MESSAGE DIRECTORY.", kActMoveToBad},
    {"SKIP NEXT RULE.", kActSkipRule},
    {"STOP PROCESSING RULES.", kActStopProcessing},
    {" THEN SEND NOTE {", kActSendNote},
};

// The entry at index N is the text for action code N; moving an entry without its code would write
// the wrong action.
constexpr std::string_view kActionValues[] = {
    "delete|",     "copy to|",       "remove attachments|", "add footer|",      "add header|",
    "remove header|", "move to bad Msg|", "skip rule|",          "stop processing|", "send note|",
};

// Indexed by operator code in the same way as kActionValues is by action code.
constexpr std::string_view kOperatorValues[] = {
    "contains|", "does not contain|", "is equal to|", "is not equal to|", "has attachment|", "is greater than|",
};

// The send-note items rebuilt from the old note: to, from, subject, an empty
// item, then the note's lines.
bool RebuildNote(std::string_view note, std::string_view domain, std::string& out) {
    // Items are taken strictly in the order to, from, subject. Text before the marker is dropped,
    // and the 4 added below is the marker's length, so rest begins with the address.
    const std::size_t to = FindTextNoCase(note, "to <");
    if (to == npos) return false;
    std::string_view rest = note.substr(to + 4);
    std::size_t sep = rest.find(kNoteSep);
    if (sep == std::string_view::npos) return false;
    const std::string first(rest.substr(0, sep));
    rest.remove_prefix(sep + kNoteSep.size());
    // Only position 0 is accepted: the from item must follow the separator directly. The 6 removed
    // next is the length of its marker.
    if (FindTextNoCase(rest, "from <") != 0) return false;
    rest.remove_prefix(6);
    sep = rest.find(kNoteSep);
    if (sep == std::string_view::npos) return false;
    const std::string second(rest.substr(0, sep));
    rest.remove_prefix(sep + kNoteSep.size());
    std::string subject;
    std::string_view after;
    sep = rest.find(kNoteSep);
    if (sep == std::string_view::npos) {
        subject = std::string(rest);
        // As the last item the subject still carries its own '>', which goes because kNoteSep
        // supplies one again in the output.
        if (!subject.empty() && subject.back() == '>') subject.pop_back();
    } else {
        subject = std::string(rest.substr(0, sep));
        after = rest.substr(sep + kNoteSep.size());
    }
    // The subject goes in without a marker of its own because its leading text was never stripped
    // from it.
    out = "\"to <" + CompleteIfNoAddress(first, domain) + std::string(kNoteSep) + "from <" +
          CompleteIfNoAddress(second, domain) + std::string(kNoteSep) + subject;
    // An empty item separates the header items from the note's lines.
    if (after.substr(0, kSep.size()) == kSep) {
        out += std::string(kNoteSep) + std::string(after);
    } else {
        out += std::string(kNoteSep) + std::string(kSep);
        out += std::string(after);
    }
    return true;
}

}  // namespace

// Without a '(' find returns npos and substr takes the whole text. An '@' that stands only after
// the '(' does not count.
bool HasAddress(std::string_view text) { return text.substr(0, text.find('(')).find('@') != std::string_view::npos; }

// Splits at comma plus blank, so "A, B" gives two entries and "A,B" stays one. Entries beyond
// kOldRuleSlots are dropped.
void SplitAddressList(std::string_view text, OldRuleSentence& out) {
    if (text.empty()) return;
    for (;;) {
        const std::size_t at = text.find(", ");
        if (out.addresses.size() < kOldRuleSlots) out.addresses.emplace_back(text.substr(0, at));
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + 2);
    }
}

void SplitQuotedList(std::string_view text, OldRuleSentence& out) {
    if (text.empty()) return;
    if (!text.empty() && text.back() == '"') text.remove_suffix(1);
    if (!text.empty() && text.front() == '"') text.remove_prefix(1);
    for (;;) {
        const std::size_t at = text.find(kSep);
        if (out.texts.size() < kOldRuleSlots) out.texts.emplace_back(text.substr(0, at));
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + kSep.size());
    }
}

// The action code is stored only after its braced text was read, so a false return leaves action
// at -1. A sentence without a known operator is accepted with op and action both at -1, and
// FormatActionValue then returns an empty string.
bool ConvertOldRule(std::string_view written, OldRuleSentence& r) {
    r = OldRuleSentence{};
    written = written.substr(0, kOldRuleSentenceMax);
    const std::string upper = Upper(written);

    // Condition.
    const std::size_t headerAt = upper.find(") HEADER <");
    if (upper.find("BODY") != std::string::npos) {
        r.header = "BODY";
    } else if (headerAt != std::string::npos) {
        r.headerKind = true;
        // headerAt is the position of the ')', so searching backwards finds its '('. "(SUBJECT:)
        // HEADER <" yields "SUBJECT:", and the loop below trims it to "SUBJECT".
        const std::size_t open = upper.rfind('(', headerAt);
        if (open == std::string::npos) return false;
        std::string h = upper.substr(open + 1, headerAt - open - 1);
        while (!h.empty() && (h.back() == ':' || h.back() == ' ')) h.pop_back();
        r.header = Cut(h, kOldRuleHeaderMax);
    }

    // Operator.
    for (const Keyword& k : kOperators) {
        if (upper.find(k.text) != std::string::npos) {
            r.op = k.code;
            break;
        }
    }
    if (r.op < 0) return true;

    // Value, from the text before the first '{'.
    if (r.op != kOpHasAttachment) {
        // Stopping at the first '{' keeps quotes in the action's text out of the value. The value
        // comes out upper-cased: "free" is stored as FREE.
        const std::string_view head = std::string_view(upper).substr(0, upper.find('{'));
        const std::size_t first = head.find('"');
        const std::size_t last = head.rfind('"');
        if (first != std::string_view::npos && last > first) r.value = Cut(head.substr(first + 1, last - first - 1), kOldRuleValueMax);
    }

    // Action.
    for (const Keyword& k : kActions) {
        if (upper.find(k.text) == std::string::npos) continue;
        std::string braced;
        switch (k.code) {
        case kActCopyTo:
            // Addresses come from the upper-cased text; footers, headers and notes are read from
            // written, so they keep their case.
            if (!Braced(upper, braced)) return false;
            SplitAddressList(braced, r);
            break;
        case kActAddFooter:
            if (!Braced(written, braced)) return false;
            SplitQuotedList(braced, r);
            break;
        case kActAddHeader:
        case kActRemoveHeader:
            if (!BracedUnquoted(written, braced)) return false;
            r.headerText = braced;
            break;
        case kActSendNote:
            if (!BracedUnquoted(written, braced)) return false;
            r.note = braced;
            break;
        default:
            break;
        }
        r.action = k.code;
        break;
    }
    return true;
}

// For BODY, <CONTAINS> and FREE the result is "body|contains|AND|FREE|". A greater-than value gets
// no closing bar, and an attachment test ends after "AND|".
std::string FormatConditionValue(const OldRuleSentence& r) {
    std::string v = EqualsNoCase(r.header, "Body") ? std::string("body|") : r.header + "|";
    if (r.op >= 0 && r.op < static_cast<int>(std::size(kOperatorValues))) v += kOperatorValues[r.op];
    v += "AND|";
    // Covers the four text comparisons as one range, so their codes must stay consecutive.
    if (r.op >= kOpContains && r.op <= kOpNotEqual) v += r.value + "|";
    if (r.op == kOpGreaterThan) v += Upper(r.value);
    return v;
}

// The parameter begins with its opening quote but lacks the closing one, which FormatActionValue
// appends.
bool FormatActionParameter(const OldRuleSentence& r, std::string_view domain, std::string& p) {
    p = "\"";
    switch (r.action) {
    case kActCopyTo:
        for (std::size_t i = 0; i < r.addresses.size(); ++i) {
            if (i) p += kSep;
            p += Complete(r.addresses[i], domain);
        }
        return true;
    case kActAddFooter:
        for (std::size_t i = 0; i < r.texts.size(); ++i) {
            if (i) p += kSep;
            p += r.texts[i];
        }
        return true;
    case kActAddHeader:
    case kActRemoveHeader: {
        // "Name: value" (or "Name value") becomes the items name and value;
        // removing a header needs the name alone.
        std::string text = r.headerText;
        TrimSpace(text);
        // A colon takes precedence over a blank: "X-Tag: a b" and "X-Tag a b" both give the name
        // X-Tag and the value "a b". With neither, cut is npos, the whole text is the name and the
        // value is empty.
        std::size_t cut = text.find(':');
        if (cut == std::string::npos) cut = text.find(' ');
        std::string name = text.substr(0, cut);
        TrimSpace(name);
        p += name;
        if (r.action == kActAddHeader) {
            std::string value = cut == std::string::npos ? std::string() : text.substr(cut + 1);
            TrimSpace(value);
            p += std::string(kSep) + value;
        }
        return true;
    }
    case kActSkipRule:
        p += "1";   // the next rule
        return true;
    case kActSendNote: {
        std::string items;
        if (!RebuildNote(r.note, domain, items)) {
            // Once FormatActionValue adds the closing quote, this lone quote becomes an empty
            // item: send note|"".
            p = "\"";
            return false;
        }
        p = items;
        return true;
    }
    default:
        return true;
    }
}

std::string FormatActionValue(const OldRuleSentence& r, std::string_view domain) {
    // Also catches -1, the value of a record in which no action was found, before it is used as an
    // index.
    if (r.action < 0 || r.action >= static_cast<int>(std::size(kActionValues))) return {};
    std::string v(kActionValues[r.action]);
    switch (r.action) {
    case kActCopyTo:
    case kActAddFooter:
    case kActAddHeader:
    case kActRemoveHeader:
    case kActSkipRule:
    case kActSendNote: {
        std::string p;
        FormatActionParameter(r, domain, p);
        v += p + "\"";
        break;
    }
    // These actions take no parameter, so the text ends at the bar, as in "delete|".
    default:
        break;
    }
    return v;
}

}  // namespace qn
