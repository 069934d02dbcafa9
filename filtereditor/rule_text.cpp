/*
 * Puts a mail rule into readable sentences and works out the paths the rule editor uses. Describe
 * walks the queue, the conditions and the actions, and feeds a Builder that grows plain text,
 * markup and a list of links in step. Each link's target names its kind and its condition or
 * action index, with -1 for an index that does not apply, and FromTarget turns it back into a
 * RuleLink. A non-null WizardNumbers selects the wizard's wording, with placeholders and item
 * numbers; null gives the plain description.
 */
#include "filtereditor/rule_text.h"

#include <cstdio>

#include "foundation/helpers.h"
#include "foundation/userdb_api.h"
#include "platform/files.h"
#include "platform/ui/ui.h"

namespace qn {

namespace {

// Builds the plain text and the markup side by side.
class Builder {
public:
    // The markup copy loses its '\r' and is escaped while the plain copy stays as given, so
    // positions in one do not fit the other.
    void Text(std::string_view t) {
        plain_ += t;
        markup_ += plat::ui::RichEscape(Markup(t));
    }
    // Start and end are positions in the plain text, and end is inclusive: a 5-character link
    // added after 10 characters gets start 10 and end 14. The start must be taken before plain_
    // grows.
    void Link(std::string_view t, int kind, int condition, int action) {
        RuleLink l;
        l.start = static_cast<int>(plain_.size());
        l.end = l.start + static_cast<int>(t.size()) - 1;
        l.kind = kind;
        l.condition = condition;
        l.action = action;
        plain_ += t;
        markup_ += plat::ui::RichLink(Markup(t), l.Target());
        links_.push_back(l);
    }
    void Break() { Text("\r\n"); }
    // Moves the contents out, so it is the last call on a Builder.
    RuleDescription Done() { return {std::move(plain_), std::move(markup_), std::move(links_)}; }

private:
    static std::string Markup(std::string_view t) {
        std::string s;
        for (char c : t)
            if (c != '\r') s += c;
        return s;
    }
    std::string plain_, markup_;
    std::vector<RuleLink> links_;
};

// Quotes each string and joins them by orFlag: a and b give "'a' or 'b'" when it is set. No
// strings give an empty result.
std::string Strings(const ConditionClass& c) {
    std::string s;
    for (std::size_t i = 0; i < c.strings.size(); ++i) {
        if (i) s += c.orFlag ? " or " : " and ";
        s += "'" + c.strings[i] + "'";
    }
    return s;
}

// The index must be a valid position in rule.conditions; it also goes into the links, so a click
// can be traced to its condition.
void Condition(Builder& b, const RuleClass& rule, int index, const WizardNumbers* wiz) {
    const ConditionClass& c = rule.conditions[static_cast<std::size_t>(index)];
    auto header = [&] {
        if (EqualsNoCase(c.header, "body")) {
            b.Text("If the MESSAGE BODY ");
            return;
        }
        b.Text("If the ");
        if (wiz && !IsStandardHeader(c.header)) {
            // userHeader may be shorter than the condition list; a condition beyond its end gets
            // number 0.
            const int n = static_cast<std::size_t>(index) < wiz->userHeader.size()
                              ? wiz->userHeader[static_cast<std::size_t>(index)]
                              : 0;
            b.Link("userdef" + std::to_string(n) + ":" + c.header, kLinkUserHeader, index, -1);
        } else {
            b.Text(c.header);
        }
        b.Text(" HEADER ");
    };
    // The placeholder stands in only in the wizard; elsewhere a condition without strings adds
    // nothing after the operator's words.
    auto strings = [&](const char* placeholder) {
        return c.strings.empty() && wiz ? std::string(placeholder) : Strings(c);
    };
    // Indexed directly by c.op, so the contains, not-contains, equal and not-equal operators must
    // keep the values 0 to 3 in this order.
    static const char* const kWords[] = {"contains ", "does not contain ", "is equal to ", "is not equal to "};
    switch (c.op) {
    case kOpContains:
    case kOpNotContains:
    case kOpEqual:
    case kOpNotEqual:
        header();
        b.Link(kWords[c.op] + strings("specific strings"), kLinkSearchText, index, -1);
        break;
    case kOpHasAttachment:
        header();
        b.Text("has attachments");
        break;
    case kOpGreaterThan:
        header();
        b.Link("is greater than " + strings("'10K'"), kLinkSize, index, -1);
        break;
    case kOpAllMessages:
        b.Text("If ALL MESSAGES");
        break;
    case kOpAttachmentName:
        b.Text("If the MESSAGE CONTAINS A FILE called ");
        // Unlike the other operators, an empty list shows '' outside the wizard, so the link still
        // names something.
        b.Link(c.strings.empty() ? std::string(wiz ? "specific file name" : "''") : Strings(c), kLinkFileName, index,
               -1);
        break;
    case kOpSigned:
        b.Text("If the message is DIGITALLY SIGNED");
        break;
    default:
        // An operator not handled above shows the condition's raw text in brackets, or its strings
        // when there is no raw text.
        header();
        b.Text(c.raw.empty() ? Strings(c) : "(" + c.raw + ")");
        break;
    }
}

void Action(Builder& b, const ActionClass& a, int index, const WizardNumbers* wiz) {
    struct Form {
        const char* text;
        int link;   // 0: no parameter
    };
    // Indexed by action code, so the order must follow the codes, with kActSendToSms as the last
    // entry. A new action needs a row here and, if it has a link, a place in ActionTakesParameter.
    static const Form kForms[] = {
        {"Delete this message", 0},
        {"Copy this message to ", kLinkCopyTo},
        {"Remove attachments", 0},
        {"Add footer ", kLinkFooter},
        {"Add header ", kLinkAddHeader},
        {"Remove header ", kLinkRemoveHeader},
        {"Move message to Bad Message Directory", 0},
        {"Skip next n rules: ", kLinkSkipRules},
        {"Stop processing rules for this message", 0},
        {"Send note ", kLinkSendNote},
        {"Remove digital signature", 0},
        {"Run Process ", kLinkRunProcess},
        {"Send Message Through SMS Gateway ", kLinkSms},
    };
    // Must come before the table lookup: a code outside the table shows its raw text and gets no
    // link.
    if (a.code < 0 || a.code > kActSendToSms) {
        b.Text("(" + a.raw + ")");
        return;
    }
    const Form& f = kForms[a.code];
    std::string text = f.text;
    const int n = wiz && static_cast<std::size_t>(index) < wiz->actionItem.size()
                      ? wiz->actionItem[static_cast<std::size_t>(index)]
                      : 0;
    // Only these three kinds carry an item number, as in "Add header 2 ". An index beyond
    // actionItem gives 0, which is not shown.
    if (wiz && n > 0 && (a.code == kActAddHeader || a.code == kActRemoveHeader || a.code == kActSendNote))
        text += std::to_string(n) + " ";
    b.Text(text);
    if (!f.link) return;
    // A missing and an empty parameter are treated alike, and the link remains so that there is
    // something to click.
    if (!a.parameter || a.parameter->empty()) {
        b.Link("specify information", f.link, -1, index);
        return;
    }
    std::string shown = a.parameter->substr(0, 60);
    shown += shown.size() == 60 ? "..." : "\"";
    b.Link(shown, f.link, -1, index);
}

RuleDescription Describe(const RuleClass& rule, const WizardNumbers* wiz) {
    Builder b;
    b.Text("Apply this rule to messages in the ");
    // Any queue value other than Local or Remote is described as both.
    const char* queue = rule.queue == RuleQueue::Local    ? "LOCAL"
                        : rule.queue == RuleQueue::Remote ? "REMOTE"
                        : wiz                             ? "LOCAL & REMOTE "
                                                          : "LOCAL & REMOTE";
    b.Link(queue, kLinkQueue, -1, -1);
    b.Text(" queue");
    b.Break();
    b.Break();
    const int conditions = static_cast<int>(rule.conditions.size());
    for (int i = 0; i < conditions; ++i) {
        Condition(b, rule, i, wiz);
        b.Break();
        if (i + 1 < conditions) {
            b.Text("   ");
            // The link carries the index of the condition before the word, while the word itself
            // comes from rule.any and is therefore the same between all conditions.
            b.Link(rule.any ? "or" : "and", kLinkLogic, i, -1);
            b.Text(" ");
        } else if (!wiz || !rule.actions.empty()) {
            // Follows the last condition; the wizard leaves it out until the rule has an action.
            b.Text("Then ");
        }
    }
    const int actions = static_cast<int>(rule.actions.size());
    for (int i = 0; i < actions; ++i) {
        Action(b, rule.actions[static_cast<std::size_t>(i)], i, wiz);
        b.Break();
        b.Text("   ");
        if (i + 1 < actions) b.Text("and ");
    }
    return b.Done();
}

}  // namespace

std::string RuleLink::Target() const {
    // Large enough for any values: three ints of up to 11 characters, "rule:", two colons and the
    // final zero make 41.
    char buf[48];
    std::snprintf(buf, sizeof buf, "rule:%d:%d:%d", kind, condition, action);
    return buf;
}

// Start and end are not part of a target, so they keep their defaults. Unless all three numbers
// are read, the result is a default RuleLink, with no half-read values in it.
RuleLink RuleLink::FromTarget(std::string_view target) {
    RuleLink l;
    int k = 0, c = 0, a = 0;
    // The copy into a std::string supplies the terminating zero that sscanf needs and a
    // string_view may lack.
    if (std::sscanf(std::string(target).c_str(), "rule:%d:%d:%d", &k, &c, &a) == 3) {
        l.kind = k;
        l.condition = c;
        l.action = a;
    }
    return l;
}

// Has to name the same codes that have a non-zero link in Action's table.
bool ActionTakesParameter(int code) {
    return code == kActCopyTo || code == kActAddFooter || code == kActAddHeader || code == kActRemoveHeader ||
           code == kActSkipRule || code == kActSendNote || code == kActRunProcess || code == kActSendToSms;
}

// Lists the exceptions, so an unknown operator counts as taking strings.
bool OperatorTakesStrings(int op) { return op != kOpHasAttachment && op != kOpAllMessages && op != kOpSigned; }

// Names outside this list become user-header links in the wizard's description.
bool IsStandardHeader(std::string_view header) {
    for (std::string_view h : {"FROM", "TO", "SUBJECT", "CC", "REPLY-TO", "BODY"})
        if (EqualsNoCase(header, h)) return true;
    return false;
}

RuleDescription DescribeRule(const RuleClass& rule) { return Describe(rule, nullptr); }
RuleDescription DescribeRuleInWizard(const RuleClass& rule, const WizardNumbers& numbers) {
    return Describe(rule, &numbers);
}

// Splits off a trailing /M, settles the rule file, then derives the other paths from it.
// "/mail/rules.ini /M", with /mail present, gives that rule file, workCopy set, the main INI in
// /mail/ and the user library beside the program.
SifterPaths SifterPathsFrom(std::string commandLine, const std::string& programPath) {
    SifterPaths p;
    while (!commandLine.empty() && commandLine.back() == ' ') commandLine.pop_back();
    // The length test comes first because size() - 2 would wrap on a shorter string and make
    // substr throw.
    if (commandLine.size() >= 2 && EqualsNoCase(std::string_view(commandLine).substr(commandLine.size() - 2), "/M")) {
        p.workCopy = true;
        commandLine.resize(commandLine.size() - 2);
        while (!commandLine.empty() && commandLine.back() == ' ') commandLine.pop_back();
    }
    // A file not made yet counts too when its folder exists: the server reads it there once saved.
    const std::size_t cut = commandLine.rfind('/');
    // A name without a slash has no folder to test, so it counts only when the file itself exists.
    const bool folder = cut != std::string::npos && plat::DirExistsAt(commandLine.substr(0, cut + 1));
    if (!commandLine.empty() && (plat::FileExistsAt(commandLine) || folder)) {
        p.ruleFile = commandLine;
    } else {
        // Named after the program: SIFTER.EXE gives SIFTER.ini, a program without an extension SIFTER.ini too.
        std::string base = programPath;
        const std::size_t slash = base.rfind('/');
        const std::size_t dot = base.rfind('.');
        // The dot must come after the last slash, or a folder's dot would be cut:
        // "/opt/v1.2/sifter" has to become "/opt/v1.2/sifter.ini".
        if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) base.resize(dot);
        p.ruleFile = base + ".ini";
    }
    const std::size_t slash = p.ruleFile.rfind('/');
    // The directory keeps its final slash, as file names are appended to it directly.
    p.ruleDir = slash == std::string::npos ? std::string("./") : p.ruleFile.substr(0, slash + 1);
    p.mainIni = p.ruleDir + "Quillon.ini";
    const std::size_t ownSlash = programPath.rfind('/');
    const std::string ownDir = ownSlash == std::string::npos ? std::string("./") : programPath.substr(0, ownSlash + 1);
    p.userLibrary = (p.workCopy ? ownDir : p.ruleDir) + std::string(kUserLibraryFile);
    return p;
}

// Keeps the directory as it is and upper-cases only the name: "/mail/rules.ini" gives
// "/mail/RULES.SEM". Another extension stays, so "rules.txt" gives "RULES.TXT.SEM".
std::string SemaphorePath(const std::string& ruleFile) {
    const std::size_t slash = ruleFile.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : ruleFile.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? ruleFile : ruleFile.substr(slash + 1);
    ToUpperAscii(name);
    // Works for any spelling of the extension because the name is already in upper case here.
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".INI") == 0) name.resize(name.size() - 4);
    return dir + name + ".SEM";
}

}  // namespace qn
