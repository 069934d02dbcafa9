/*
 * Decides which rules apply to a queued message and carries out their actions. RunContentFilter
 * turns away messages that are already filtered or busy; a FilterRun then loads the message, tests
 * the conditions over the header, the body and a closing pass, and works through the actions in
 * rule order. A started program can hold the run, and Resume continues it from the saved position.
 * Runs share settings and rules through shared pointers, so a held run keeps them alive. A
 * finished message is marked by a 'p' as the first letter of its file name, which keeps later
 * passes away from it.
 */
#include "server/filter/sifter_engine.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <filesystem>

#include "foundation/dates.h"
#include "foundation/header_field.h"
#include "foundation/helpers.h"
#include "foundation/message_file.h"
#include "foundation/route_file.h"
#include "foundation/setup.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "server/filter/sifter_run.h"

namespace qn {

namespace {


// Only the first letter counts, in either case, so "Yes", "y" and "YES" switch on; an empty value
// means no.
bool IsYes(std::string_view v) { return !v.empty() && (v[0] == 'Y' || v[0] == 'y'); }

std::string Cut(std::string s, std::size_t max) {
    if (s.size() > max) s.resize(max);
    return s;
}

std::string WithSlash(std::string dir) {
    // An empty name stays empty. Turned into "/", a directory missing from the setup would look
    // like the root and get past the constructor's test.
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir;
}

// Splits data into lines without their line ends; a line longer than max comes in pieces.
void PushLine(std::vector<std::string>& out, std::string_view line, std::size_t max) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The loop runs at least once, so an empty line still gives one empty entry. With max 4,
    // "abcdefghij" gives "abcd", "efgh" and "ij". max must be above 0, otherwise the line would
    // not get shorter and the loop would not end.
    do {
        out.emplace_back(line.substr(0, max));
        line.remove_prefix(std::min(max, line.size()));
    } while (!line.empty());
}

bool IsContinuation(std::string_view line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

// Leading blanks and tabs of a continuation line become one blank.
void AppendContinuation(std::string& to, std::string_view more, std::size_t max) {
    while (!more.empty() && (more[0] == ' ' || more[0] == '\t')) more.remove_prefix(1);
    std::string joined = to + " " + std::string(more);
    // A continuation that would make the line too long is left out whole, and the text collected
    // so far stays as it was.
    if (joined.size() <= max) to = std::move(joined);
}

std::string SenderOf(const FilterRun& run) { return ExtractAddress(run.GetHeaderValue("From")); }

std::string BeforeLastAt(std::string s) {
    CutAtLastChar(s, '@');
    return s;
}

std::string AfterFirstAt(std::string s) {
    DropThroughChar(s, '@');
    return s;
}

}  // namespace

// ---------------------------------------------------------------- the engine

Sifter::Sifter(const std::string& appDir, int& result, SifterEnvironment env) {
    auto s = std::make_shared<SifterSettings>();
    s->appDir = WithSlash(appDir);
    s->env = std::move(env);
    const auto ruleFile = plat::FindNoCase(s->appDir, kSifterIniName);
    // If no rule file is found, the default name is kept, so RuleFilePath still has an answer and
    // later settings are asked for under that path.
    s->ruleFile = ruleFile ? *ruleFile : s->appDir + std::string(kSifterIniName);
    auto rules = std::make_shared<std::vector<RuleClass>>();
    // The caller gets -1 when the setup is absent or lacks one of the three directories tested
    // below, 0 when the filter is switched off or has no rules, and otherwise the number of rules.
    result = -1;
    if (plat::FindNoCase(s->appDir, "QUILLON.INI")) {
        Setup setup(s->appDir, "", {}, Setup::Start::AccessOnly);
        s->badMessages = WithSlash(Cut(setup.GetBadMessages(), kSifterPathMax));
        s->raw = WithSlash(Cut(setup.GetRaw(), kSifterPathMax));
        s->smtpInbound = WithSlash(Cut(setup.GetSmtpInbound(), kSifterPathMax));
        s->localQ = WithSlash(Cut(setup.GetLocalQ(), kSifterPathMax));
        s->remoteQ = WithSlash(Cut(setup.GetRemoteQ(), kSifterPathMax));
        s->domainName = Cut(setup.GetDomainName(), kSifterSettingMax);
        s->domainIp = Cut(setup.GetDomainIp(false), kSifterSettingMax);
        s->idString = Cut(setup.GetIdString(), kSifterSettingMax);
        if (!s->badMessages.empty() && !s->raw.empty() && !s->smtpInbound.empty()) {
            result = 0;
            if (IsYes(plat::IniGetString(s->ruleFile, kSifterSection, kSifterEnableAllKey, "Yes"))) {
                *rules = ReadRules(s->ruleFile);
                result = static_cast<int>(rules->size());
            }
        }
    }
    // Both pointers are set even when result is -1, because the accessors and FilterRun
    // dereference them without a test.
    settings_ = std::move(s);
    rules_ = std::move(rules);
}

Sifter::~Sifter() = default;

const std::vector<RuleClass>& Sifter::Rules() const { return *rules_; }
const std::string& Sifter::RuleFilePath() const { return settings_->ruleFile; }
const std::string& Sifter::AppDir() const { return settings_->appDir; }
const SifterEnvironment& Sifter::Environment() const { return settings_->env; }

int Sifter::FilterMessage(const std::string& path, int queue, std::string& report, std::size_t reportSize,
                          std::function<void(bool, const std::string&)> onHeldEnd) {
    // Each message gets its own run, so positions, matches and the report are not shared between
    // messages, while settings and rules are.
    auto run = std::make_shared<FilterRun>(settings_, rules_, path, queue, reportSize);
    report.clear();
    if (!run->Load()) return kSifterAlready;   // 2: the file cannot be opened
    run->Evaluate();
    // Must come before RunActions: a run that is held there ends later through Resume, which looks
    // for this function. A run that finishes at once does not call it.
    run->SetOnHeldEnd(std::move(onHeldEnd));
    const FilterRun::State state = run->RunActions();
    // For a held run these are the lines up to the hold; the later ones go to the onHeldEnd
    // function.
    report = run->Report();
    return state == FilterRun::State::Held ? kSifterHeld : 0;
}

// ---------------------------------------------------------------- one message

FilterRun::FilterRun(std::shared_ptr<const SifterSettings> settings,
                     std::shared_ptr<const std::vector<RuleClass>> rules, std::string path, int queue,
                     std::size_t reportSize)
    : settings_(std::move(settings)), rules_(std::move(rules)), reportSize_(reportSize) {
    message_.path = std::move(path);
    // Any queue number other than 0 counts as 1, and that is the value Covers is asked with.
    message_.queue = queue == 0 ? 0 : 1;
    results_.assign(rules_->size(), false);
    // results_ and matched_ have the same shape as the rules: matched_[i][j] belongs to condition
    // j of rule i. The passes index them without checking, so the rule list must not change during
    // a run.
    for (const RuleClass& r : *rules_) matched_.emplace_back(r.conditions.size(), false);
}

bool FilterRun::Load() {
    std::ifstream in(message_.path, std::ios::binary);
    if (!in) return false;
    std::error_code ec;
    // The size comes from the file system and not from the text read, because only the first
    // kFilterReadBytes bytes are loaded and the size condition is about the whole file.
    message_.size = std::filesystem::file_size(message_.path, ec);
    std::string data(kFilterReadBytes, '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    data.resize(static_cast<std::size_t>(in.gcount()));

    std::string_view rest(data);
    bool inHeader = true;
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        if (!inHeader) {
            PushLine(message_.body, line, kBodyLineMax);
            continue;
        }
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The first empty line ends the header for good; later empty lines are body lines.
        if (line.empty()) {
            inHeader = false;
        } else if (IsContinuation(line) && !message_.headers.empty()) {
            AppendContinuation(message_.headers.back(), line.substr(0, kHeaderReadLine), kHeaderUnfoldMax);
        } else {
            message_.headers.emplace_back(line.substr(0, kHeaderReadLine));
        }
    }
    return true;
}

void FilterRun::Say(const RuleClass& rule, std::string_view text) {
    const std::string line = "> R:" + std::to_string(rule.number) + ", " + std::string(text) + "\n";
    // A line goes in whole or not at all, with one byte kept free. At a size of 100 and 60 bytes
    // used, a line of 39 fits and one of 40 does not; a shorter line may still fit afterwards.
    if (report_.size() + line.size() + 1 <= reportSize_) report_ += line;
}

void FilterRun::NoteContentType(std::string_view line, bool header) {
    if (!HasPrefixNoCase(line, "Content-Type: ")) return;
    // 14 is the length of "Content-Type: ".
    const std::string_view type = line.substr(14);
    if (HasPrefixNoCase(type, "multipart/mixed") || HasPrefixNoCase(type, "multipart/related"))
        message_.hasAttachments = true;
    // A multipart nested in the body can show attachments, but only the header says that the
    // message itself is signed and what its type is.
    if (!header) return;
    if (HasPrefixNoCase(type, "multipart/signed")) message_.isSigned = true;
    // The first Content-Type field supplies the values for the macros; a repeated one does not
    // overwrite them.
    if (!message_.sawContentType) {
        message_.sawContentType = true;
        message_.contentType = std::string(line);
        message_.partBoundary = GetBoundaryParam(type);
    }
}

void FilterRun::TestLine(ConditionClass& c, bool& matched, std::string_view value) const {
    // With orFlag one string that fits is enough. Without it all of them must fit the same line:
    // for "a" and "b" against "ac", the first sets matched and the second takes it back. Callers
    // pass matched as false, and it stays so for a condition without strings.
    for (const std::string& s : c.strings) {
        const std::string test = ExpandMacros(s);
        bool hit = false;
        switch (c.op) {
        case kOpContains: hit = ContainsNoCase(value, test); break;
        case kOpNotContains: hit = !ContainsNoCase(value, test); break;
        case kOpEqual: hit = EqualsNoCase(value, test); break;
        case kOpNotEqual: hit = !EqualsNoCase(value, test); break;
        default: return;
        }
        if (hit) {
            matched = true;
            if (c.orFlag) return;
        } else if (!c.orFlag) {
            matched = false;
            return;
        }
    }
}

bool FilterRun::TestAttachmentName(const ConditionClass& c, std::string_view line) const {
    if (c.strings.empty()) return false;
    // Only the first string counts, and it may stand anywhere in the line: ".pdf" fits a
    // Content-Disposition with filename="a.pdf". A folded field must be joined beforehand, as the
    // header and body passes do.
    const std::string name = ExpandMacros(c.strings.front());
    if (HasPrefixNoCase(line, "Content-Type: "))
        return ContainsNoCase(line, "name=") && ContainsNoCase(line, name);
    if (HasPrefixNoCase(line, "Content-Disposition: "))
        return ContainsNoCase(line, "filename=") && ContainsNoCase(line, name);
    return false;
}

void FilterRun::Evaluate() {
    // A rule that needs all its conditions starts as true and is refuted in Settle; an "any" rule
    // starts as false and has to be proved. An "all" rule without conditions therefore applies to
    // every message in the queues it covers.
    for (std::size_t i = 0; i < rules_->size(); ++i) results_[i] = !(*rules_)[i].any;
    // The header pass must come first, because the body pass uses what it found out about the
    // signature. Settle needs both, since attachments may show up only in the last body line.
    EvaluateHeaders();
    EvaluateBody();
    Settle();
}

// A condition that matched on one line stays matched: a header that occurs
// several times (Received) is matched by any of its lines, as body lines are.
void FilterRun::EvaluateHeaders() {
    for (const std::string& full : message_.headers) {
        const std::string_view line = std::string_view(full).substr(0, kEvaluateLineMax);
        NoteContentType(line, true);
        for (std::size_t i = 0; i < rules_->size(); ++i) {
            const RuleClass& rule = (*rules_)[i];
            if (!rule.Covers(message_.queue)) continue;
            for (std::size_t j = 0; j < rule.conditions.size(); ++j) {
                const ConditionClass& c = rule.conditions[j];
                std::vector<bool>::reference m = matched_[i][j];
                // An element of vector<bool> is a proxy and cannot be passed as bool&, so the
                // value is worked on in a local and written back below.
                bool matched = m;
                if (!matched) {
                    if (c.op == kOpGreaterThan) {
                        // The limit is given in units of 1024 bytes and must be exceeded: "10"
                        // means more than 10240, so a message of exactly 10240 bytes does not
                        // match. The multiplication is done in 64 bits so that a large limit does
                        // not overflow, and a negative one counts as 0.
                        matched = !c.strings.empty() &&
                                  static_cast<std::uint64_t>(std::max<std::int64_t>(
                                      0, std::int64_t(DecimalToInt(ExpandMacros(c.strings.front()))) * 1024)) <
                                      message_.size;
                    } else if (c.op == kOpAllMessages) {
                        matched = true;
                    } else if (c.op == kOpAttachmentName) {
                        matched = TestAttachmentName(c, line);
                    } else if (!EqualsNoCase(c.header, "body")) {
                        std::string_view name = c.header;
                        // A rule may write the header with or without its colon. The colon must
                        // follow the name directly in the line, so "To" does not match "Topic: x".
                        if (!name.empty() && name.back() == ':') name.remove_suffix(1);
                        if (!name.empty() && HasPrefixNoCase(line, name) && line.size() > name.size() &&
                            line[name.size()] == ':') {
                            std::string_view value = line.substr(name.size() + 1);
                            while (!value.empty() && (value[0] == ' ' || value[0] == '\t')) value.remove_prefix(1);
                            // TestLine only reads the condition, so the cast leaves the shared
                            // rules unchanged.
                            TestLine(const_cast<ConditionClass&>(c), matched, value);
                        }
                    }
                    m = matched;
                }
                if (matched && rule.any) {
                    results_[i] = true;
                    // One match decides an "any" rule, so its remaining conditions need no test on
                    // this line.
                    break;
                }
            }
        }
    }
}

void FilterRun::EvaluateBody() {
    const std::vector<std::string>& body = message_.body;
    for (std::size_t k = 0; k < body.size(); ++k) {
        std::string joined;
        std::string_view line = body[k];
        // The headers of MIME parts stand among the body lines. Their folded lines are joined
        // first, because filename= is often on the second line and TestAttachmentName wants it
        // together with the field name. The index moves past the joined lines, so they are not
        // tested again by themselves.
        if (HasPrefixNoCase(line, "Content-Type: ") || HasPrefixNoCase(line, "Content-Disposition: ")) {
            joined = body[k];
            while (k + 1 < body.size() && IsContinuation(body[k + 1])) AppendContinuation(joined, body[++k], kBodyLineMax);
            // line is a view, so it is set only after the joining, which may move the string's
            // memory.
            line = joined;
            NoteContentType(line, false);
        }
        for (std::size_t i = 0; i < rules_->size(); ++i) {
            const RuleClass& rule = (*rules_)[i];
            if (!rule.Covers(message_.queue)) continue;
            for (std::size_t j = 0; j < rule.conditions.size(); ++j) {
                const ConditionClass& c = rule.conditions[j];
                // Once a condition has matched it is skipped; testing it again could replace the
                // match with the result of a later line.
                if (!EqualsNoCase(c.header, "body") || matched_[i][j]) continue;
                bool matched = false;
                if (c.op == kOpContains || c.op == kOpNotContains)
                    TestLine(const_cast<ConditionClass&>(c), matched, line);
                else if (c.op == kOpAttachmentName)
                    matched = TestAttachmentName(c, line);
                else if (c.op == kOpSigned)
                    matched = message_.isSigned;
                matched_[i][j] = matched;
            }
        }
    }
}

void FilterRun::Settle() {
    for (std::size_t i = 0; i < rules_->size(); ++i) {
        const RuleClass& rule = (*rules_)[i];
        if (!rule.Covers(message_.queue)) {
            // Needed because "all" rules started as true; without it, a rule for the other queue
            // would run its actions here.
            results_[i] = false;
            continue;
        }
        for (std::size_t j = 0; j < rule.conditions.size(); ++j) {
            const int op = rule.conditions[j].op;
            // These conditions concern the whole message, so they get their final value only now
            // that all lines have been seen.
            if (op == kOpHasAttachment) matched_[i][j] = message_.hasAttachments;
            if (op == kOpSigned && message_.isSigned) matched_[i][j] = true;
            if (op == kOpAllMessages) matched_[i][j] = true;
        }
        for (std::size_t j = 0; j < rule.conditions.size(); ++j) {
            // One failed condition refutes an "all" rule, and one match proves an "any" rule: with
            // the results true and false, the first kind ends false and the second true.
            if (!rule.any && !matched_[i][j]) {
                results_[i] = false;
                break;
            }
            if (rule.any && matched_[i][j]) {
                results_[i] = true;
                break;
            }
        }
    }
}

FilterRun::State FilterRun::RunActions() {
    const std::vector<RuleClass>& rules = *rules_;
    while (position_ < rules.size()) {
        const RuleClass& rule = rules[position_];
        if (results_[position_]) {
            current_ = &rule;
            bool visiting = true;
            while (visiting && nextAction_ < rule.actions.size() && !message_.deleted) {
                // The counter moves on before the action runs. position_ and nextAction_ are
                // members, so after a hold Resume enters here with the action behind the started
                // program and does not start it a second time.
                const ActionClass& a = rule.actions[nextAction_++];
                if (a.code == kActRunProcess) {
                    if (RunProcess(rule, a)) {
                        // Set at the first hold only. FilterMessage has handed out the report up
                        // to this point, and everything after it, across further holds too,
                        // belongs to the later report.
                        if (!held_) heldReportStart_ = report_.size();
                        held_ = true;
                        return State::Held;
                    }
                    continue;
                }
                visiting = Execute(rule, a);
            }
        }
        ++position_;
        // The next rule begins with its first action; only a hold leaves this counter in the
        // middle of a rule.
        nextAction_ = 0;
    }
    current_ = nullptr;
    return State::Done;
}

void FilterRun::Resume() {
    // The program may have removed the message. The flag then makes RunActions pass over the
    // remaining actions.
    if (!FileExists(message_.path)) message_.deleted = true;
    // Another program may hold the message again, in which case the end is left to the next
    // Resume.
    if (RunActions() == State::Held) return;
    const bool exists = FileExists(message_.path);
    if (onHeldEnd_) {
        // The handler takes over the release of the message as well. The min keeps substr from
        // throwing if the start lies beyond the report.
        onHeldEnd_(exists, report_.substr(std::min(heldReportStart_, report_.size())));
    } else {
        // With no handler set, the hold is ended here, so the message does not stay blocked.
        ReleaseMessage(message_.path);
    }
}

bool FilterRun::Execute(const RuleClass& rule, const ActionClass& a) {
    const std::size_t count = rules_->size();
    // Cleared before each action, so that one failed rewrite is not reported again for the actions
    // after it.
    rewriteFailed_ = false;
    const bool keepGoing = ExecuteOne(rule, a, count);
    if (rewriteFailed_) Say(rule, "message could not be rewritten; it stays as it was");
    return keepGoing;
}

bool FilterRun::ExecuteOne(const RuleClass& rule, const ActionClass& a, std::size_t count) {
    switch (a.code) {
    case kActDelete:
        if (DeleteMessage()) Say(rule, "message deleted");
        else Say(rule, "message could not be deleted; it stays in the queue");
        break;
    case kActCopyTo:
        for (std::string address : a.Items()) {
            TrimSpace(address);
            // The cut comes after the trimming, so blanks around an address do not use up its
            // length; items left empty are passed over.
            address = Cut(address, kCopyAddressMax);
            if (!address.empty() && CopyMessageTo(address)) Say(rule, "message copied to " + address);
        }
        break;
    case kActRemoveAttachments:
        if (!message_.hasAttachments || RemoveAttachments()) Say(rule, "attachments removed");
        break;
    case kActAddFooter:
        if (AddFooter(a)) Say(rule, "footer added");
        break;
    case kActAddHeader:
        if (AddHeader(a)) Say(rule, "header added");
        break;
    case kActRemoveHeader:
        if (RemoveHeader(a)) Say(rule, "header removed");
        break;
    case kActMoveToBad:
        if (MoveToBadQueue()) Say(rule, "message moved to bad message directory");
        else Say(rule, "message could not be moved; it stays in the queue");
        break;
    case kActSkipRule: {
        std::string n = a.parameter.value_or("");
        // The count may be written in quotes, which have to go before the conversion to a number.
        TrimChar(n, '"', 1);
        // A negative count would send the position backwards, round and round.
        const int skip = std::max(0, static_cast<int>(DecimalToInt(n)));
        if (skip == 0) break;
        Say(rule, "skipped next " + std::to_string(skip) + " rule(s)");
        // RunActions adds its own step on top: a rule at index 2 that skips 1 sets the position to
        // 3, the step makes it 4, and rule 3 is passed over.
        position_ += static_cast<std::size_t>(skip);
        if (position_ >= count) return false;
        break;
    }
    case kActStopProcessing:
        // Behind the last rule, so the loop in RunActions ends; the false also stops the remaining
        // actions of this rule.
        position_ = count;
        Say(rule, "rules processing stopped");
        return false;
    case kActSendNote:
        if (SendNote(a)) Say(rule, "note sent");
        break;
    case kActRemoveSignature:
        // isSigned comes from the message header only, which suits RemoveSignature: it unwraps the
        // top level and nothing deeper.
        if (message_.isSigned && RemoveSignature()) Say(rule, "digital signature removed from message");
        break;
    case kActSendToSms:
        SendToSms(a);
        Say(rule, "message sent through SMS gateway");
        break;
    default:
        break;
    }
    return true;
}

// ---------------------------------------------------------------- macros

std::string FilterRun::GetHeaderValue(std::string_view name) const {
    // Searches the headers kept by Load and not the file, so a field that AddHeader has just
    // written is not found here. The first field of that name wins, and a missing one gives an
    // empty string.
    for (const std::string& line : message_.headers) {
        if (line.size() > name.size() && HasPrefixNoCase(line, name) && line[name.size()] == ':') {
            std::string_view v = std::string_view(line).substr(name.size() + 1);
            while (!v.empty() && (v[0] == ' ' || v[0] == '\t')) v.remove_prefix(1);
            return std::string(v.substr(0, kHeaderValueMax));
        }
    }
    return {};
}

std::string FilterRun::ExpandMacros(std::string_view text, bool forArgument) const {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t open = text.find('$', pos);
        if (open == std::string_view::npos) break;
        const std::size_t close = text.find('$', open + 1);
        if (close == std::string_view::npos) break;
        const std::string_view token = text.substr(open + 1, close - open - 1);
        // Text with blanks between two dollar signs ("$5 and $10") is no token.
        if (token.empty() || token.find_first_of(" \t") != std::string_view::npos) {
            // The second dollar sign is not used up, since it may open a real token. For "$5 and
            // $10" the first seven characters are copied and the search goes on at the dollar of
            // "$10", which finds no partner and is added as it is.
            out.append(text.substr(pos, close - pos));
            pos = close;
            continue;
        }
        out.append(text.substr(pos, open - pos));
        // Tells the filter's own values, such as settings, path and rule name, from those a sender
        // can choose; only the latter are filtered for forArgument.
        bool fromMessage = true;
        // Stays empty for an unknown token, so "$FOO$" disappears from the text.
        std::string value;
        auto is = [&](std::string_view name) { return EqualsNoCase(token, name); };
        if (is("MESSAGEFILENAME")) { value = message_.path; fromMessage = false; }
        else if (is("FILTERRULENAME")) { value = current_ ? current_->name : std::string(); fromMessage = false; }
        else if (is("PRIMARYDOMAIN")) { value = settings_->domainName; fromMessage = false; }
        else if (is("PRIMARYIP")) { value = settings_->domainIp; fromMessage = false; }
        else if (is("PRODUCTID")) { value = settings_->idString; fromMessage = false; }
        else if (is("SENDER")) value = SenderOf(*this);
        else if (is("SENDERMAILBOX")) value = BeforeLastAt(SenderOf(*this));
        else if (is("SENDERDOMAIN")) value = AfterFirstAt(SenderOf(*this));
        else if (is("RECIPIENT")) value = GetHeaderValue("X-Quillon-Deliver-To");
        else if (is("RECIPIENTMAILBOX")) value = BeforeLastAt(GetHeaderValue("X-Quillon-Deliver-To"));
        else if (is("RECIPIENTDOMAIN")) value = AfterFirstAt(GetHeaderValue("X-Quillon-Deliver-To"));
        else if (is("SUBJECT")) value = GetHeaderValue("Subject");
        else if (is("MESSAGEID")) {
            value = GetHeaderValue("Message-ID");
            TrimSpace(value);
            if (!value.empty() && value.front() == '<') value.erase(0, 1);
            if (!value.empty() && value.back() == '>') value.pop_back();
        } else if (is("CONTENTTYPE")) value = message_.contentType;
        else if (is("PARTBOUNDARY")) value = message_.partBoundary;
        else if (is("DATESTAMP")) value = GetHeaderValue("Date");
        else if (is("ACTUALTO")) value = GetHeaderValue("X-Actual-To");
        else if (is("ACTUALFROM")) value = GetHeaderValue("X-Actual-From");
        else if (is("REPLYTO")) {
            value = GetHeaderValue("Reply-To");
            // Without a Reply-To, answers go to the sender, so the From address stands in.
            if (value.empty()) value = SenderOf(*this);
        } else if (HasPrefixNoCase(token, "HEADER:")) value = GetHeaderValue(token.substr(7));
        if (forArgument && fromMessage)
            value.erase(std::remove_if(value.begin(), value.end(),
                                       [](char c) { return static_cast<unsigned char>(c) < 32; }),
                        value.end());
        out += value;
        // Continues behind the closing dollar, so an inserted value is not scanned itself: a
        // subject containing "$PRIMARYIP$" appears literally.
        pos = close + 1;
    }
    out.append(text.substr(pos));
    return out;
}

// ---------------------------------------------------------------- entry point

std::string FilteredName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    std::string out = path;
    const std::size_t first = slash == std::string::npos ? 0 : slash + 1;
    // Only the first letter changes, so "/q/m12.msg" becomes "/q/p12.msg". A path that ends in a
    // slash has no name to mark and comes back as it was.
    if (first < out.size()) out[first] = 'p';
    return out;
}

namespace {

// Renames the route file (when there is one) and the message to their 'p'
// names; answers the message's name afterwards (unchanged on a failure).
std::string MarkFiltered(const std::string& path) {
    // The route file is renamed first, so the message does not appear under its new name before
    // its route does. If this step fails, the message keeps its old name too.
    const std::string route = plat::ResolveNoCase(RouteFilePath(path));
    if (plat::FileExistsAt(route)) {
        const std::string target = FilteredName(route);
        // rename silently replaces an existing file on POSIX systems, and names that differ only
        // in their first letter share one target, so the target is looked for first.
        if (FileExists(target) || std::rename(route.c_str(), target.c_str()) != 0) return path;
    }
    const std::string target = FilteredName(path);
    if (FileExists(target) || std::rename(path.c_str(), target.c_str()) != 0) return path;
    return target;
}

}  // namespace

bool ContentFilterEnabled(const Sifter* engine) {
    // The switch is looked up at each call, not remembered from the start; a null engine counts as
    // switched off.
    return engine && IsYes(plat::IniGetString(engine->RuleFilePath(), kSifterSection, kSifterEnableAllKey, "No"));
}

int RunContentFilter(Sifter* engine, std::string& path, std::string& report, int queue, std::size_t reportSize) {
    report.clear();
    if (!ContentFilterEnabled(engine)) return kSifterOff;
    const SifterEnvironment& env = engine->Environment();
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return kSifterNoPath;
    // The 'p' given by MarkFiltered shows that the rules have already run on this message, and
    // running them again would repeat copies, notes and footers.
    if (slash + 1 < path.size() && (path[slash + 1] == 'p' || path[slash + 1] == 'P')) return kSifterAlready;
    // A message a running program holds, or another worker has locked, is left alone for now.
    if (IsHeldByFilter(path) || plat::FileExistsAt(plat::ResolveNoCase(LockFileFor(path)))) return kSifterHeld;

    // The function below may run long after this call has returned, so it holds copies of the path
    // and the environment and no reference to the caller's variables.
    const std::string original = path;
    auto onHeldEnd = [original, env](bool exists, const std::string& laterLines) {
        // The rename comes before the release; the other way round, a queue run could take the
        // message under its old name and filter it again. The new run is requested last, when the
        // message is free.
        const std::string final = exists ? MarkFiltered(original) : original;
        ReleaseMessage(original);
        if (env.heldDone && !laterLines.empty()) env.heldDone(final, laterLines);
        if (env.requestQueueRun) env.requestQueueRun();
    };
    const int r = engine->FilterMessage(path, queue, report, reportSize, onHeldEnd);
    // From FilterMessage this code means that the file could not be opened, not that it was
    // filtered before, so the caller gets a different result and a report line.
    if (r == kSifterAlready) {
        report = "> message could not be read; it stays in the queue\n";
        return kSifterGone;
    }
    // The path stays as it is while a program holds the message; the function above renames it at
    // the end.
    if (r == kSifterHeld) return kSifterHeld;
    // An action has deleted the message or moved it away, so there is nothing left to mark.
    if (!FileExists(path)) return kSifterGone;
    // path belongs to the caller, who continues with the name the message has now.
    path = MarkFiltered(path);
    return kSifterFiltered;
}

}  // namespace qn
