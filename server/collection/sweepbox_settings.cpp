/*
 * Turns the raw configuration into the values a collection works with, and decides what the
 * routing rules do with one address. Load copies the settings into one struct, limiting some
 * numbers on the way. Rules stay text lines: for each address MatchSweepboxRoute cuts action,
 * operator, value and target list out of a line, and Holds tests the condition. The struct keeps
 * only the fact that rules exist; the Setup overload loads the lines again on each call.
 */
#include "server/collection/sweepbox_settings.h"

#include "foundation/helpers.h"
#include "foundation/setup.h"

namespace qn {

namespace {

constexpr std::string_view kIsEqual = "is equal to";
constexpr std::string_view kIsNotEqual = "is not equal to";
constexpr std::string_view kContains = "contains";
constexpr std::string_view kNotContains = "does not contain";

std::string Upper(std::string_view s) {
    std::string out(s);
    ToUpperAscii(out);
    return out;
}

// value must already be in upper case, because only address is converted here. An empty value
// makes "contains" hold for any address, as find("") returns 0. An operator that is none of the
// four makes the condition false, so such a line decides nothing.
bool Holds(std::string_view op, std::string_view address, const std::string& value) {
    const std::string upper = Upper(address);
    if (EqualsNoCase(op, kIsEqual)) return upper == value;
    if (EqualsNoCase(op, kIsNotEqual)) return upper != value;
    if (EqualsNoCase(op, kContains)) return upper.find(value) != std::string::npos;
    if (EqualsNoCase(op, kNotContains)) return upper.find(value) == std::string::npos;
    return false;
}

}  // namespace

// Every field is set here, so the struct's own defaults show only in values built without Load, as
// the tests build them.
SweepboxSettings SweepboxSettings::Load(const Setup& s) {
    SweepboxSettings o;
    o.leaveMail = s.GetYesNo(setting::kSweepboxLeaveMail);
    o.warnLargeMsgs = s.GetYesNo(setting::kSweepboxWarnLargeMsgs);
    o.deleteLargeMsgs = s.GetYesNo(setting::kSweepboxDeleteLargeMsgs);
    o.deleteOldMail = s.GetYesNo(setting::kSweepboxDeleteOldMail);
    o.maxMessageSize = s.GetSweepboxMaxMessageSizeBytes();
    // A negative size becomes 0, which the struct defines as no limit.
    if (o.maxMessageSize < 0) o.maxMessageSize = 0;
    o.maxUidlCount = s.GetSweepboxMaxUIDLCountInt();
    if (o.maxUidlCount < 0) o.maxUidlCount = 0;
    o.saveMessages = s.GetYesNo(setting::kSweepboxSaveMessages);
    o.savePath = o.saveMessages ? s.GetSweepboxSavePath() : std::string();
    o.dedupeOnHeader = s.GetYesNo(setting::kSweepboxDedupeOnHeader);
    o.dedupeHeader = s.GetSweepboxDedupeHeader();
    o.maxDedupeDepth = s.GetSweepboxMaxDedupeDepthInt();
    o.parseReceivedHeaders = s.GetYesNo(setting::kSweepboxParseReceivedHeaders);
    o.skipCount = s.GetSweepboxSkipCountInt();
    if (o.skipCount < 0) o.skipCount = 0;
    o.stopParsing = s.GetYesNo(setting::kSweepboxStopParsing);
    o.parseSubjectForAddress = s.GetYesNo(setting::kSweepboxParseSubjectForAddress);
    o.realNameMatch = s.GetYesNo(setting::kSweepboxRealNameMatch);
    o.triggerByAddress = s.GetYesNo(setting::kSweepboxTriggerByAddress);
    o.triggeringAddress = s.GetSweepboxTriggeringAddress();
    o.stripThisText = Upper(s.GetSweepboxStripThisText());
    o.stripFromLeft = s.GetYesNo(setting::kSweepboxStripFromLeft);
    o.stripFromRight = s.GetYesNo(setting::kSweepboxStripFromRight);
    o.stripFromMiddle = s.GetYesNo(setting::kSweepboxStripFromMiddle);
    o.replaceDomains = s.GetYesNo(setting::kSweepboxReplaceDomains);
    o.replacementDomain = s.GetSweepboxReplacementDomain();
    o.deleteRemoteMail = s.GetYesNo(setting::kSweepboxDeleteRemoteMail);
    o.forwardRemoteMail = s.GetYesNo(setting::kSweepboxForwardRemoteMail);
    o.deliverRemoteMail = s.GetYesNo(setting::kSweepboxDeliverRemoteMail);
    o.autoDeleteUnknown = s.GetYesNo(setting::kSweepboxAutoDeleteUnknown);
    o.parseHeaders = s.LoadParseHeaders();
    o.hasRoutingRules = !s.LoadMailRouting().empty();
    return o;
}

int MatchSweepboxRoute(const std::vector<std::string>& rules, std::string_view address, std::string& target,
                       std::size_t capacity, int& ruleIndex) {
    ruleIndex = -1;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        // Cut to 255 characters before anything is parsed, so a closing mark beyond that point is
        // not seen by the steps below.
        std::string line = rules[i].substr(0, kRouteRuleReadSize - 1);
        // "[1] (RT=1) if address ..." is reduced to "RT=1" and then to "1". The cut is made at the
        // last ')', so a ')' inside the value leaves more text behind the digit; counting only the
        // leading digits still yields 1.
        std::string action = line;
        DropThroughChar(action, '(');
        CutAtLastChar(action, ')');
        DropThroughChar(action, '=');
        std::size_t digits = 0;
        while (digits < action.size() && action[digits] >= '0' && action[digits] <= '9') ++digits;
        // No digits give 0, which is neither action, so the rule is passed over.
        const int kind = digits == 0 ? 0 : DecimalToInt(action.substr(0, digits));
        std::string op = line;
        DropThroughChar(op, '<');
        CutAtLastChar(op, '>');
        std::string value = line;
        DropThroughChar(value, '"');
        CutAtLastChar(value, '"');
        ToUpperAscii(value);
        if (!Holds(op, address, value)) continue;
        if (kind == kRouteRedirect) {
            std::string list = line;
            DropThroughChar(list, '{');
            CutAtLastChar(list, '}');
            TrimSpace(list);
            // Keeps capacity - 1 characters, 999 for the collection's 1000; the test for 0 stops
            // the unsigned subtraction from wrapping.
            if (capacity > 0 && list.size() > capacity - 1) list.resize(capacity - 1);
            target = list;
            ruleIndex = static_cast<int>(i);
            return kRouteRedirect;
        }
        // A rule that holds but has some other action falls past both branches, and the search
        // goes on with the next line.
        if (kind == kRouteRemove) {
            target.clear();
            ruleIndex = static_cast<int>(i);
            return kRouteRemove;
        }
    }
    return kRouteNone;
}

int MatchSweepboxRoute(const Setup& setup, std::string_view address, std::string& target, std::size_t capacity,
                       int& ruleIndex) {
    return MatchSweepboxRoute(setup.LoadMailRouting(), address, target, capacity, ruleIndex);
}

}  // namespace qn
