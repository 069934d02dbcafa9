// Owns the run-time reading of the domain-wide collection's settings: the
// [Sweepbox] keys and the header list of SWEEPBOX.INI as one value read at the
// start of a collection, and `MatchSweepboxRoute`, which applies the routing
// rules of [MailRouting] to one address. Used by the Sweepbox session and its
// routing of collected mail. Reads the files afresh on every call, so an
// editor's change applies at the next collection (rules: the next address);
// never writes anything.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qn {

class Setup;

constexpr std::size_t kRouteRuleReadSize = 256;   // a rule line counts up to 255 characters
constexpr std::size_t kRouteTargetCapacity = 1000;   // the collection's buffer for the target text

// Results of MatchSweepboxRoute.
constexpr int kRouteRedirect = 1;
constexpr int kRouteRemove = 2;
constexpr int kRouteNone = -1;

struct SweepboxSettings {
    bool leaveMail = false;
    bool warnLargeMsgs = true;
    bool deleteLargeMsgs = false;
    bool deleteOldMail = true;
    long long maxMessageSize = 0;   // bytes; 0: no limit
    int maxUidlCount = 100;

    bool saveMessages = false;
    std::string savePath;           // ends with '/' (created) or empty
    bool dedupeOnHeader = true;
    std::string dedupeHeader = "Message-ID";
    int maxDedupeDepth = 100;

    bool parseReceivedHeaders = true;
    int skipCount = 0;
    bool stopParsing = false;
    bool parseSubjectForAddress = false;
    bool realNameMatch = false;
    bool triggerByAddress = false;
    std::string triggeringAddress;
    std::string stripThisText;      // upper-cased when loaded
    bool stripFromLeft = false, stripFromRight = false, stripFromMiddle = false;
    bool replaceDomains = false;
    std::string replacementDomain;
    bool deleteRemoteMail = true;
    bool forwardRemoteMail = false;
    bool deliverRemoteMail = false;
    bool autoDeleteUnknown = true;
    std::vector<std::string> parseHeaders;   // upper case, each ending with ':'
    bool hasRoutingRules = false;

    static SweepboxSettings Load(const Setup& setup);
};

// The first rule of rules (in order) whose condition holds for address and
// whose action is 1 or 2 decides: 1 fills target (at most capacity - 1
// characters) with the rule's addresses, 2 empties it; ruleIndex gets the
// rule's position. kRouteNone (target untouched, ruleIndex -1) when none decides.
int MatchSweepboxRoute(const std::vector<std::string>& rules, std::string_view address, std::string& target,
                       std::size_t capacity, int& ruleIndex);
// The same over the rules of SWEEPBOX.INI as they are now.
int MatchSweepboxRoute(const Setup& setup, std::string_view address, std::string& target, std::size_t capacity,
                       int& ruleIndex);

}  // namespace qn
