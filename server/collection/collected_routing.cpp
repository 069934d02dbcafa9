/*
 * Works out who receives a message collected from a shared mailbox, and keeps the list of header
 * values used to spot duplicates. ParseSweepboxRecipients makes one Parser per message; its Run
 * reads From, Subject and the header lines, and the header parsers sort cleaned, lower-cased
 * addresses into local_ and remote_. Routing rules then edit the lists, the foreign-mail settings
 * thin out remote_, and Survivors merges what is left into out_.recipients. The parsers share both
 * lists, so the order of steps in Run decides what counts as a duplicate and the order of the
 * recipients.
 */
#include "server/collection/collected_routing.h"

#include <algorithm>
#include <map>

#include "foundation/header_field.h"
#include "foundation/helpers.h"
#include "foundation/string_collection.h"
#include "foundation/string_table.h"

namespace qn {

namespace {

struct Text {
    int id;
    std::string_view text;
};

// Say fills the placeholders in argument order, so a changed text must keep their order and kinds.
// The real-name texts take the person, then the header, then the account.
constexpr Text kTexts[] = {
    {kSbParsed, "Address <%s> parsed from [%s] header"},
    {kSbAddedByRule, "Address <%s> added via Routing Rule #%d"},
    {kSbRemovedByRule, "Address <%s> removed via Routing Rule #%d"},
    {kSbSurvived, "Address <%s> survived all Sweepbox parsing and will receive a copy of the message"},
    {kSbStopParsing, "Address <%s> is local and parsing is set to stop at this point"},
    {kSbParsedDuplicate, "Address <%s> parsed from [%s] header (duplicate)"},
    {kSbAddedByRuleDuplicate, "Address <%s> added via Routing Rule #%d (duplicate)"},
    {kSbAlreadyPresent, "Address <%s> is already present in the delivery list"},
    {kSbRealName, "(Real Name Match) Address \"%s\" parsed from [%s] header matches account <%s>"},
    {kSbRealNameDuplicate, "(Real Name Match) Address \"%s\" parsed from [%s] header matches account <%s> (duplicate)"},
};

// Used for log lines only; the header itself is matched without regard to case in ParseReceived.
constexpr std::string_view kReceivedName = "RECEIVED:";
constexpr std::string_view kSubjectName = "SUBJECT:";

std::string Say(int id, std::initializer_list<FormatArg> args) {
    const std::string text = SweepboxText(id);
    return FormatText(text, args.begin(), args.size());
}

// Compares exactly, which is why the parsers lower-case an address before looking it up.
bool Contains(const std::vector<std::string>& list, const std::string& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

void RemoveComments(std::string& s) {
    // Each call removes one section, so the loop goes on until none is reported.
    while (RemoveDelimited(s, '(', ')')) {
    }
}

// While two or more double quotes remain and none is directly followed by
// '@' (a quoted mailbox), one quoted section goes.
void RemoveQuoted(std::string& s) {
    while (std::count(s.begin(), s.end(), '"') > 1 && s.find("\"@") == std::string::npos) {
        // A failed removal would leave the quote count unchanged, so the loop must end here or run
        // forever.
        if (!RemoveDelimited(s, '"', '"')) break;
    }
}

std::string Lower(std::string s) {
    ToLowerAscii(s);
    return s;
}

bool BeginsNoCase(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && EqualsNoCase(s.substr(0, p.size()), p);
}

// Splits at commas that are not inside double quotes.
std::vector<std::string> SplitOutsideQuotes(const std::string& s) {
    std::vector<std::string> parts;
    std::string cur;
    bool quoted = false;
    for (char c : s) {
        if (c == '"') quoted = !quoted;
        if (c == ',' && !quoted) {
            parts.push_back(cur);
            cur.clear();
            continue;
        }
        cur += c;
    }
    // The last part is added even when empty, so the result has at least one element and "" gives
    // one empty part.
    parts.push_back(cur);
    return parts;
}

// The unfolded header lines of the message (bounded).
std::vector<std::string> ReadHeaderLines(std::istream& in) {
    std::vector<std::string> lines;
    // An earlier read may have run to the end of the stream, and seekg does nothing while the fail
    // bit is set.
    in.clear();
    in.seekg(0);
    std::size_t total = 0;
    std::string line;
    // The total is tested before each read, so the last field may carry it past the limit.
    while (total < kSweepboxHeaderReadMax &&
           ReadHeaderField(in, "", line, false, kSweepboxFieldMax, false, true)) {
        total += line.size();
        lines.push_back(line);
    }
    return lines;
}

std::string ValueOf(const std::string& line, std::string_view name) {
    std::string v = line.substr(std::min(name.size(), line.size()));
    TrimSpace(v);
    return v;
}

// Good for one Run only, since the lists, out_ and stopped_ build up and are not reset. It holds
// references, so the settings and lookups must outlive it.
class Parser {
public:
    Parser(const SweepboxSettings& s, const SweepboxLookups& l) : s_(s), l_(l) {}

    SweepboxRecipients Run(std::istream& in);

private:
    void Log(const std::string& text) const {
        if (l_.log) l_.log(text);
    }
    // Without an isLocal lookup every address counts as remote.
    bool IsLocal(const std::string& a) const { return l_.isLocal && l_.isLocal(a); }
    std::string Gateway(const std::string& a) const { return l_.rewriteGateway ? l_.rewriteGateway(a) : a; }
    std::string Finish(std::string a) const { return FinishSweepboxAddress(std::move(a), s_, l_.sessionDomain); }

    void ParseReceived(const std::vector<std::string>& lines);
    void ParseOneHeader(const std::vector<std::string>& lines, const std::string& name);
    void ParseSubject();
    void ApplyRules(std::vector<std::string>& list);
    void AddTarget(const std::string& address, int rule);
    void Survivors(const std::vector<std::string>& from);

    // local_ and remote_ hold the candidates in the order found; out_ is filled as Run proceeds,
    // and ParseSubject depends on its subject being there already.
    const SweepboxSettings& s_;
    const SweepboxLookups& l_;
    std::vector<std::string> local_, remote_;
    SweepboxRecipients out_;
    bool stopped_ = false;
};

void Parser::ParseReceived(const std::vector<std::string>& lines) {
    int skip = s_.skipCount;
    for (const std::string& line : lines) {
        if (!BeginsNoCase(line, "Received:")) continue;
        // Only Received lines count here: with skipCount 2 the first two are passed over and the
        // third is parsed.
        if (skip-- > 0) continue;
        std::string text = ValueOf(line, "Received:");
        // Comments and quoted text go first, as either could contain a " for " of its own.
        RemoveComments(text);
        RemoveQuoted(text);
        const std::size_t at = text.find(" for ");
        if (at == std::string::npos) continue;
        std::string word = text.substr(at + 5);
        // Trimming must come before the cut at the first blank, or a second space after "for"
        // would leave an empty word.
        TrimSpace(word);
        CutAtChar(word, ' ');
        CutAtChar(word, '\t');
        CutAtLastChar(word, ';');
        CutAtLastChar(word, '>');
        DropThroughChar(word, '<');
        CutAtLastChar(word, ')');
        DropThroughChar(word, '(');
        TrimSpace(word);
        DropThroughChar(word, ':');
        if (word.empty()) continue;
        std::string address = Lower(Finish(word));
        if (address.empty()) continue;
        if (IsLocal(address)) {
            if (Contains(local_, address)) {
                Log(Say(kSbParsedDuplicate, {std::string_view(address), kReceivedName}));
                continue;
            }
            address = Gateway(address);
            local_.push_back(address);
            Log(Say(kSbParsed, {std::string_view(address), kReceivedName}));
            // Parsing stops at the first newly found local address; remote ones never end it.
            if (s_.stopParsing) {
                Log(Say(kSbStopParsing, {std::string_view(address)}));
                stopped_ = true;
                return;
            }
        } else if (!Contains(remote_, address)) {
            remote_.push_back(address);
            Log(Say(kSbParsed, {std::string_view(address), kReceivedName}));
        }
    }
}

// Joins all lines of the named header into one comma-separated text, then takes a name and an
// address from each entry.
void Parser::ParseOneHeader(const std::vector<std::string>& lines, const std::string& name) {
    std::string joined;
    for (const std::string& line : lines) {
        if (!BeginsNoCase(line, name)) continue;
        // The comma is added to joined: inserting it before value trips a GCC 12 -Wrestrict false positive.
        if (!joined.empty()) joined += ',';
        std::string value = ValueOf(line, name);
        // Keeps joined at 4999 bytes or less. The loop ends once that length is reached, so joined
        // holds at most 4998 here before its comma and the subtraction cannot go below zero.
        if (joined.size() + value.size() >= kSweepboxFieldMax) value.resize(kSweepboxFieldMax - 1 - joined.size());
        joined += value;
        if (joined.size() >= kSweepboxFieldMax - 1) break;
    }
    if (joined.empty()) return;
    RemoveComments(joined);
    // Escaped quotes are dropped whole, since they would otherwise flip the quoted state in
    // SplitOutsideQuotes.
    for (std::size_t p; (p = joined.find("\\\"")) != std::string::npos;) joined.erase(p, 2);
    // Real-name matching needs the quoted names, so they are removed early only when it is off.
    if (!s_.realNameMatch) RemoveQuoted(joined);
    ReplaceChar(joined, ';', ',');

    for (const std::string& entry : SplitOutsideQuotes(joined)) {
        // 1. The name part.
        std::string person = entry;
        const std::size_t at = person.find('@');
        if (at != std::string::npos) {
            const std::size_t blank = person.find(' ', at);
            if (blank != std::string::npos) person.resize(blank);
            if (!CutAtChar(person, '<')) CutAtLastChar(person, ' ');
        }
        person.erase(std::remove_if(person.begin(), person.end(), [](char c) { return c == '"' || c == '\''; }),
                     person.end());
        TrimSpace(person);
        DropThroughChar(person, ':');
        // 2. The address.
        std::string address = entry;
        // Quoted names are cut from the address, but a quoted mailbox such as "ann
        // lee"@example.com is left alone.
        if (address.find("\"@") == std::string::npos) RemoveDelimited(address, '"', '"');
        TrimSpace(address);
        DropThroughChar(address, '<');
        CutAtLastChar(address, '>');
        DropThroughChar(address, ':');
        if (const std::size_t a = address.find('@'); a != std::string::npos) {
            const std::size_t blank = address.find(' ', a);
            if (blank != std::string::npos) address.resize(blank);
        }
        address = Finish(address);
        // 3. Real-name match.
        bool matched = false;
        // With triggerByAddress set, names are tried only on entries whose cleaned address equals
        // triggeringAddress. The matching account's address then replaces the parsed one, even an
        // empty one.
        if (s_.realNameMatch && !person.empty() && l_.accountByFullName &&
            (!s_.triggerByAddress || EqualsNoCase(address, s_.triggeringAddress))) {
            if (auto account = l_.accountByFullName(person)) {
                address = *account;
                matched = true;
            }
        }
        // Blank entries end here: with no strip rules set, Finish turns "" into "@" plus the
        // domain, finds nothing before the '@' and returns "".
        if (address.empty()) continue;
        // 4. Into the candidates.
        address = Lower(address);
        const bool local = IsLocal(address);
        if (local) address = Gateway(address);
        std::vector<std::string>& list = local ? local_ : remote_;
        if (!Contains(list, address)) {
            // A local candidate whose name, header and address total 4900 bytes or more is left
            // out of the list as well as the log.
            if (local && person.size() + name.size() + address.size() >= kSweepboxLogLineBelow) continue;
            list.push_back(address);
            Log(matched ? Say(kSbRealName, {std::string_view(person), std::string_view(name), std::string_view(address)})
                        : Say(kSbParsed, {std::string_view(address), std::string_view(name)}));
        } else {
            Log(matched ? Say(kSbRealNameDuplicate,
                              {std::string_view(person), std::string_view(name), std::string_view(address)})
                        : Say(kSbParsedDuplicate, {std::string_view(address), std::string_view(name)}));
        }
    }
}

// Takes the text between the first '(' and the last ')' of the subject: "Order (Sales)" gives
// sales at the session domain. A missing pair, or a ')' before the '(', gives nothing.
void Parser::ParseSubject() {
    const std::string& subject = out_.subject;
    const std::size_t open = subject.find('(');
    const std::size_t close = subject.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return;
    std::string address = subject.substr(open + 1, close - open - 1);
    if (address.find('@') == std::string::npos) address += "@" + l_.sessionDomain;
    if (s_.replaceDomains && !s_.replacementDomain.empty())
        address = address.substr(0, address.rfind('@') + 1) + s_.replacementDomain;
    // "()" becomes just "@" and a domain, which names no mailbox.
    if (address.rfind('@') == 0) return;
    address = Lower(address);
    const bool local = IsLocal(address);
    if (local) address = Gateway(address);
    std::vector<std::string>& list = local ? local_ : remote_;
    if (Contains(list, address)) return;
    list.push_back(address);
    Log(Say(kSbParsed, {std::string_view(address), kSubjectName}));
}

// Adds one target of a redirect rule, using only its first word. It may append to the very list
// ApplyRules is walking.
void Parser::AddTarget(const std::string& raw, int rule) {
    std::string address = raw;
    TrimSpace(address);
    CutAtChar(address, ' ');
    if (address.empty()) return;
    if (address.find('@') == std::string::npos) address += "@" + l_.sessionDomain;
    address = Lower(address);
    const bool local = IsLocal(address);
    if (local) address = Gateway(address);
    std::vector<std::string>& list = local ? local_ : remote_;
    if (Contains(list, address)) {
        Log(Say(kSbAddedByRuleDuplicate, {std::string_view(address), static_cast<long long>(rule)}));
        return;
    }
    list.push_back(address);
    Log(Say(kSbAddedByRule, {std::string_view(address), static_cast<long long>(rule)}));
}

// Walks backwards so that erasing entry i leaves the unvisited ones in place. Targets are appended
// at index i or later: in [A, B, C], redirecting C to X gives [A, B, X] and the walk goes on with
// B. X is therefore not matched again in this pass, and rules cannot loop.
void Parser::ApplyRules(std::vector<std::string>& list) {
    if (!l_.matchRoute) return;
    for (std::size_t i = list.size(); i-- > 0;) {
        if (i >= list.size() || list[i].empty()) continue;
        // A copy is needed because the element is erased before its address is logged.
        const std::string address = list[i];
        std::string target;
        int rule = -1;
        // The rules see at most 255 bytes, the longest address FinishSweepboxAddress leaves; the
        // listed address itself is not cut.
        const int result = l_.matchRoute(address.substr(0, kSweepboxAddressCut + 1), target, rule);
        if (result == kRouteRedirect) {
            list.erase(list.begin() + static_cast<long>(i));
            // An empty target yields one blank part, which AddTarget ignores, so the address goes
            // without a replacement.
            for (const std::string& t : SplitOutsideQuotes(target)) AddTarget(t, rule);
        } else if (result == kRouteRemove) {
            list.erase(list.begin() + static_cast<long>(i));
            Log(Say(kSbRemovedByRule, {std::string_view(address), static_cast<long long>(rule)}));
        }
    }
}

void Parser::Survivors(const std::vector<std::string>& from) {
    for (const std::string& address : from) {
        // Addresses that differed earlier can be equal here, for instance two aliases resolved to
        // one account; that account gets one copy.
        if (Contains(out_.recipients, address)) {
            Log(Say(kSbAlreadyPresent, {std::string_view(address)}));
            continue;
        }
        out_.recipients.push_back(address);
        Log(Say(kSbSurvived, {std::string_view(address)}));
    }
}

SweepboxRecipients Parser::Run(std::istream& in) {
    std::string from;
    in.clear();
    ReadHeaderField(in, "From:", from, true, kSweepboxShortField);
    RemoveComments(from);
    RemoveQuoted(from);
    ReplaceChar(from, ';', ',');
    CutAtChar(from, ',');
    TrimSpace(from);
    out_.from = from;
    in.clear();
    ReadHeaderField(in, "Subject:", out_.subject, false, kSweepboxShortField);
    const std::vector<std::string> lines = ReadHeaderLines(in);

    if (s_.parseReceivedHeaders) ParseReceived(lines);
    // After a stop only the local addresses from Received count: the other headers, the subject,
    // the remote list and the unknown-account check are passed over.
    if (stopped_ && !local_.empty()) {
        if (s_.hasRoutingRules) ApplyRules(local_);
        Survivors(local_);
        return out_;
    }
    for (const std::string& name : s_.parseHeaders) ParseOneHeader(lines, name);
    if (s_.parseSubjectForAddress) ParseSubject();
    if (s_.hasRoutingRules) {
        // Remote goes first, so a local target added by a redirect is matched once more in the
        // local pass. A remote target added by the local pass is not.
        ApplyRules(remote_);
        ApplyRules(local_);
    }
    auto removeIf = [this](auto pred) { remote_.erase(std::remove_if(remote_.begin(), remote_.end(), pred), remote_.end()); };
    // An unset lookup answers false; calling an empty std::function would throw.
    auto on = [](const std::function<bool(const std::string&)>& f, const std::string& a) { return f && f(a); };
    if (s_.deleteRemoteMail)
        removeIf([&](const std::string& a) { return !on(l_.deleteUnless, a) && !on(l_.isGatewayDomain, a); });
    if (s_.forwardRemoteMail) {
        removeIf([&](const std::string& a) { return on(l_.forwardUnless, a); });
        // What forwardUnless does not exempt goes to the summary instead of to recipients. remote_
        // is then empty, so the deliverRemoteMail step has nothing left to filter.
        out_.nonLocal = remote_;
        remote_.clear();
    }
    if (s_.deliverRemoteMail) removeIf([&](const std::string& a) { return on(l_.deliverUnless, a); });

    std::vector<std::string> kept;
    for (std::string address : local_) {
        if (s_.autoDeleteUnknown) {
            // The resolved address replaces the alias in the result and is the one that must be an
            // account, a list or in a gateway domain.
            if (l_.resolveAlias) address = l_.resolveAlias(address);
            if (!on(l_.isAccount, address) && !on(l_.isList, address) && !on(l_.isGatewayDomain, address)) continue;
        }
        kept.push_back(address);
    }
    Survivors(kept);
    Survivors(remote_);
    return out_;
}

}  // namespace

// An unknown id gives "". The header also has an enum of this name, which the function hides, so
// SweepboxText(id) is a call and not a cast.
std::string SweepboxText(int id) {
    for (const Text& t : kTexts)
        if (t.id == id) return std::string(t.text);
    return {};
}

std::string FinishSweepboxAddress(std::string a, const SweepboxSettings& s, std::string_view sessionDomain) {
    if (a.find('@') == std::string::npos) a.append("@").append(sessionDomain);
    if (!s.stripThisText.empty()) {
        const std::string& strip = s.stripThisText;
        if (s.stripFromLeft && BeginsNoCase(a, strip)) a.erase(0, strip.size());
        // The size test keeps the unsigned subtraction from wrapping when the address is shorter
        // than the strip text.
        if (s.stripFromRight && a.size() >= strip.size() &&
            EqualsNoCase(std::string_view(a).substr(a.size() - strip.size()), strip))
            a.resize(a.size() - strip.size());
        if (s.stripFromMiddle) {
            // The search below is case-sensitive, so it relies on stripThisText being in capitals.
            // The parsers lower-case the result afterwards.
            ToUpperAscii(a);
            // Searching from the start each time also removes matches formed by a removal: AABB
            // without AB becomes AB, then "". The loop ends only because the strip text is known
            // not to be empty.
            for (std::size_t p; (p = a.find(strip)) != std::string::npos;) a.erase(p, strip.size());
        }
    }
    if (s.replaceDomains && !s.replacementDomain.empty()) {
        const std::size_t at = a.rfind('@');
        if (at != std::string::npos) a = a.substr(0, at + 1) + s.replacementDomain;
    }
    if (a.size() >= kSweepboxAddressLong) a.resize(kSweepboxAddressCut);
    const std::size_t at = a.rfind('@');
    if (at == 0 || a.empty()) return {};
    return a;
}

SweepboxRecipients ParseSweepboxRecipients(std::istream& message, const SweepboxSettings& settings,
                                           const SweepboxLookups& lookups) {
    Parser parser(settings, lookups);
    return parser.Run(message);
}

bool DuplicateList::Contains(std::string_view value) const {
    return std::find(values_.begin(), values_.end(), value) != values_.end();
}

void DuplicateList::Add(std::string_view value, int maxDepth) {
    // A value already listed keeps its old place, so seeing it again does not delay its removal.
    if (value.empty() || Contains(value)) return;
    values_.emplace_back(value);
    while (maxDepth > 0 && values_.size() > static_cast<std::size_t>(maxDepth)) values_.pop_front();
}

std::string DedupeValue(std::istream& message, std::string_view header) {
    std::string name(header);
    // Must come before back(), which is undefined on an empty string.
    if (name.empty()) return {};
    if (name.back() != ':') name += ':';
    std::string value;
    message.clear();
    ReadHeaderField(message, name, value, false, kListLineMax + 1);
    TrimSpace(value);
    return value;
}

}  // namespace qn
