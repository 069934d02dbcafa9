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

bool Holds(std::string_view op, std::string_view address, const std::string& value) {
    const std::string upper = Upper(address);
    if (EqualsNoCase(op, kIsEqual)) return upper == value;
    if (EqualsNoCase(op, kIsNotEqual)) return upper != value;
    if (EqualsNoCase(op, kContains)) return upper.find(value) != std::string::npos;
    if (EqualsNoCase(op, kNotContains)) return upper.find(value) == std::string::npos;
    return false;
}

}  // namespace

SweepboxSettings SweepboxSettings::Load(const Setup& s) {
    const std::string file(kSweepboxIniName);
    auto yes = [&](std::string_view key, std::string_view def) { return s.GetYesNoInFile("Sweepbox", key, def, file); };
    SweepboxSettings o;
    o.leaveMail = yes("LeaveMail", "No");
    o.warnLargeMsgs = yes("WarnLargeMsgs", "Yes");
    o.deleteLargeMsgs = yes("DeleteLargeMsgs", "No");
    o.deleteOldMail = yes("DeleteOldMail", "Yes");
    o.maxMessageSize = s.GetSweepboxMaxMessageSizeBytes();
    if (o.maxMessageSize < 0) o.maxMessageSize = 0;
    o.maxUidlCount = s.GetSweepboxMaxUIDLCountInt();
    if (o.maxUidlCount < 0) o.maxUidlCount = 0;
    o.saveMessages = yes("SaveMessages", "No");
    o.savePath = o.saveMessages ? s.GetSweepboxSavePath() : std::string();
    o.dedupeOnHeader = yes("DedupeOnHeader", "Yes");
    o.dedupeHeader = s.GetSweepboxDedupeHeader();
    o.maxDedupeDepth = s.GetSweepboxMaxDedupeDepthInt();
    o.parseReceivedHeaders = yes("ParseReceivedHeaders", "Yes");
    o.skipCount = s.GetSweepboxSkipCountInt();
    if (o.skipCount < 0) o.skipCount = 0;
    o.stopParsing = yes("StopParsing", "No");
    o.parseSubjectForAddress = yes("ParseSubjectForAddress", "No");
    o.realNameMatch = yes("RealNameMatch", "No");
    o.triggerByAddress = yes("TriggerByAddress", "No");
    o.triggeringAddress = s.GetSweepboxTriggeringAddress();
    o.stripThisText = Upper(s.GetSweepboxStripThisText());
    o.stripFromLeft = yes("StripFromLeft", "No");
    o.stripFromRight = yes("StripFromRight", "No");
    o.stripFromMiddle = yes("StripFromMiddle", "No");
    o.replaceDomains = yes("ReplaceDomains", "No");
    o.replacementDomain = s.GetSweepboxReplacementDomain();
    o.deleteRemoteMail = yes("DeleteRemoteMail", "Yes");
    o.forwardRemoteMail = yes("ForwardRemoteMail", "No");
    o.deliverRemoteMail = yes("DeliverRemoteMail", "No");
    o.autoDeleteUnknown = yes("AutoDeleteUnknown", "Yes");
    o.parseHeaders = s.LoadParseHeaders();
    o.hasRoutingRules = !s.LoadMailRouting().empty();
    return o;
}

int MatchSweepboxRoute(const std::vector<std::string>& rules, std::string_view address, std::string& target,
                       std::size_t capacity, int& ruleIndex) {
    ruleIndex = -1;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        std::string line = rules[i].substr(0, kRouteRuleReadSize - 1);
        std::string action = line;
        DropThroughChar(action, '(');
        CutAtLastChar(action, ')');
        DropThroughChar(action, '=');
        std::size_t digits = 0;
        while (digits < action.size() && action[digits] >= '0' && action[digits] <= '9') ++digits;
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
            if (capacity > 0 && list.size() > capacity - 1) list.resize(capacity - 1);
            target = list;
            ruleIndex = static_cast<int>(i);
            return kRouteRedirect;
        }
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
