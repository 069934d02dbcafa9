// FETCH, SEARCH and STORE of the IMAP session (declared in imap_session.h).
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "foundation/helpers.h"
#include "server/popimap/imap_session.h"

namespace qn {

namespace {

// The nesting comes from the client's text and each level is one more recursive call of
// MatchSearchKey, so this bounds the stack used.
constexpr int kSearchDepthMax = 100;   // NOT / OR nesting evaluated at most
constexpr std::int64_t kDaySeconds = 86400;

// The cast to unsigned char matters: toupper is undefined for negative values, which bytes above
// 127 become where char is signed.
std::string Upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Items match in either case. A section must have its closing bracket because WriteFetchItems cuts
// the section text out between the two brackets without testing for them again. The text inside
// the brackets is not checked here.
bool ValidFetchItem(const std::string& item) {
    static const char* const kPlain[] = {"RFC822.SIZE", "UID", "FLAGS", "INTERNALDATE", "BODY", "BODYSTRUCTURE",
                                         "ENVELOPE", "RFC822", "RFC822.HEADER", "RFC822.TEXT"};
    std::string u = Upper(item);
    for (const char* p : kPlain)
        if (u == p) return true;
    return (StartsWith(u, "BODY[") || StartsWith(u, "BODY.PEEK[")) && u.find(']') != std::string::npos;
}

// The search key table (`FindSearchKey`): index, or -1 for an unknown key.
enum SearchKey {
    kAll, kAnswered, kDeleted, kDraft, kFlagged, kNew, kOld, kRecent, kSeen, kUnanswered, kUndeleted, kUndraft,
    kUnflagged, kUnseen, kNot, kOr, kLarger, kSmaller, kUid, kBefore, kOn, kSince, kKeyword, kUnkeyword, kBcc, kCc,
    kFrom, kSubject, kTo, kHeader, kSentBefore, kSentOn, kSentSince, kSequenceSet = 100,
};
// The order must match the SearchKey enumerators: FindSearchKey returns the index as the key, and
// MatchSearchKey reads the name back by key to use as a header field, so kFrom gives "FROM".
// kSequenceSet lies outside the table and must not be used as an index.
constexpr std::string_view kSearchKeys[] = {
    "ALL", "ANSWERED", "DELETED", "DRAFT", "FLAGGED", "NEW", "OLD", "RECENT", "SEEN", "UNANSWERED", "UNDELETED",
    "UNDRAFT", "UNFLAGGED", "UNSEEN", "NOT", "OR", "LARGER", "SMALLER", "UID", "BEFORE", "ON", "SINCE", "KEYWORD",
    "UNKEYWORD", "BCC", "CC", "FROM", "SUBJECT", "TO", "HEADER", "SENTBEFORE", "SENTON", "SENTSINCE",
};

// The first character alone decides on a sequence set, so "3:7" and "*" both count as one and are
// interpreted later by IsInSequenceSet.
int FindSearchKey(std::string_view token) {
    if (!token.empty() && (std::isdigit(static_cast<unsigned char>(token[0])) || token[0] == '*')) return kSequenceSet;
    for (std::size_t i = 0; i < std::size(kSearchKeys); ++i)
        if (EqualsNoCase(token, kSearchKeys[i])) return static_cast<int>(i);
    return -1;
}


// BEFORE / ON / SINCE of a moment against the argument's day start.
bool CompareDate(int key, std::int64_t moment, std::int64_t day) {
    // Zero stands for no usable date and matches nothing. Without this test SINCE would accept
    // every moment from zero on.
    if (day == 0) return false;
    switch (key) {
    case kBefore: case kSentBefore: return moment < day;
    // The day is half open: with day = 86400, ON accepts 86400 to 172799, and 172800 already
    // belongs to the next day.
    case kOn: case kSentOn: return moment >= day && moment < day + kDaySeconds;
    default: return moment >= day;
    }
}

}  // namespace

// ---- FETCH ----

bool ImapSession::ParseFetchItems(const std::string& text) {
    // Duplicates are found without regard to case, so the UID that Fetch puts in first for a UID
    // command is not answered twice when the client also asks for it. The client's spelling is
    // kept, as section texts are later cut from it.
    auto add = [&](const std::string& item) {
        if (item.empty()) return;
        std::string u = Upper(item);
        for (const auto& have : fetchItems_)
            if (Upper(have) == u) return;
        fetchItems_.push_back(item);
    };
    if (!text.empty() && text.front() == '(') {
        std::size_t close = text.rfind(')');
        // The last parenthesis closes the list, since a section may contain its own. In "(FLAGS
        // UID)" it is at 10, so 9 characters are taken; without one the rest of the text is used.
        std::string inner = text.substr(1, close == std::string::npos || close == 0 ? std::string::npos : close - 1);
        std::string item;
        int depth = 0;
        // Blanks inside brackets do not separate items: "FLAGS BODY[HEADER.FIELDS (DATE FROM)]"
        // gives two items, not four. Repeated blanks give empty items, which add drops.
        for (char ch : inner) {
            if (ch == '[') ++depth;
            if (ch == ']' && depth > 0) --depth;
            if (ch == ' ' && depth == 0) {
                add(item);
                item.clear();
            } else {
                item += ch;
            }
        }
        add(item);
    } else {
        std::string u = Upper(text);
        // The macros count only as the whole argument. Inside parentheses they are treated as item
        // names and fail the validation below.
        if (u == "ALL" || u == "FAST" || u == "FULL") {
            add("FLAGS");
            add("INTERNALDATE");
            add("RFC822.SIZE");
            if (u != "FAST") add("ENVELOPE");
            if (u == "FULL") add("BODY");
        } else {
            add(text);
        }
    }
    // Validation covers the whole list before any message is queued, so one bad item refuses the
    // command with no partial response.
    for (const auto& item : fetchItems_) {
        if (!ValidFetchItem(item)) {
            Reply(fetchCommand_.tag + " BAD FETCH invalid argument: " + item + "\r\n");
            return false;
        }
    }
    return !fetchItems_.empty();
}

// Only prepares the work: it checks the arguments, queues the matching messages and signals
// fetchReady. The responses and the completion come from NextFetchResponse.
void ImapSession::Fetch(const ImapCommand& c) {
    fetchCommand_ = c;
    fetchItems_.clear();
    fetchWork_.clear();
    fetchSetSeen_ = false;
    if (c.uid) fetchItems_.push_back("UID");
    if (!IsValidSequenceSet(c.arg1)) return Tagged(c, "BAD " + c.name + " parse error");
    // A false result has two causes. An invalid item was already answered with BAD and remains in
    // the list; an empty list has had no answer yet and gets it here. The client thus sees one
    // tagged reply either way.
    if (!ParseFetchItems(c.arg2)) {
        if (fetchItems_.empty() || (c.uid && fetchItems_.size() == 1)) Tagged(c, "BAD " + c.name + " parse error");
        return;
    }
    const auto& list = selected_->Messages();
    std::uint32_t highest = Highest(c.uid);
    for (std::size_t i = 0; i < list.size(); ++i) {
        std::uint32_t number = c.uid ? list[i].Record().uid : static_cast<std::uint32_t>(i + 1);
        // Positions are queued, not UIDs, also for a UID command; FETCH 2:3 queues 1 and 2.
        if (IsInSequenceSet(c.arg1, number, highest)) fetchWork_.push_back(i);
    }
    // The response state is entered before the callback because NextFetchResponse yields nothing
    // unless the parser is responding. An empty queue takes this path too, and the first call then
    // completes the command.
    parser_.BeginResponse();
    if (io_.fetchReady) io_.fetchReady();
}

// Appends the response for at most one queued message per call, so a caller can send it before
// asking for more and need not hold a large FETCH in memory. False means there is nothing to add;
// the call that finds the queue empty also completes the command.
bool ImapSession::NextFetchResponse(std::string& out) {
    if (!parser_.Responding()) return false;
    // The end of the session, the selected mailbox and the position are all tested after this
    // call, so changes made while it runs are noticed.
    owner_.Pump(0);
    if (fetchWork_.empty() || owner_.Ending()) {
        fetchWork_.clear();
        // An ending session gets neither a completion nor a save. Otherwise the Seen flags set
        // along the way are saved once here rather than after each message.
        if (!owner_.Ending()) {
            Completed(fetchCommand_);
            if (fetchSetSeen_ && selected_) selected_->SaveFlags();
        }
        fetchSetSeen_ = false;
        parser_.Reset();
        return false;
    }
    std::size_t position = fetchWork_.front();
    fetchWork_.pop_front();
    std::string response;
    // The position was queued earlier and may no longer be valid. Such a message gets an untagged
    // NO and the remaining ones are still served.
    if (!selected_ || position >= selected_->Messages().size() || selected_->Messages()[position].Vanished()) {
        response = "* NO Message " + std::to_string(position + 1) + " has been expunged\r\n";
    } else {
        WriteFetchItems(position, response);
    }
    if (io_.log) {
        // Only the first line goes to the log, cut at the transcript limit. When there is no line
        // break, find returns npos and the limit wins.
        std::string_view first(response);
        first = first.substr(0, std::min(first.find('\n'), kImapTranscriptLineMax));
        while (!first.empty() && (first.back() == '\r' || first.back() == '\n')) first.remove_suffix(1);
        io_.log(first);
    }
    out += response;
    return true;
}

void ImapSession::WriteFetchItems(std::size_t position, std::string& out) {
    ImapMessage& m = selected_->Messages()[position];
    std::string pos = std::to_string(position + 1);
    out += "* " + pos + " FETCH (";
    bool markSeen = false;
    bool first = true;
    for (const auto& item : fetchItems_) {
        if (!first) out += ' ';
        first = false;
        std::string u = Upper(item);
        const ImapRecord& r = m.Record();
        if (u == "RFC822.SIZE") {
            out += "RFC822.SIZE " + std::to_string(m.GetSize());
        } else if (u == "UID") {
            out += "UID " + std::to_string(r.uid);
        } else if (u == "FLAGS") {
            out += "FLAGS (" + FormatImapFlags(r.flags) + ")";
        } else if (u == "INTERNALDATE") {
            out += "INTERNALDATE \"" + FormatInternalDate(r.date) + "\"";
        } else if (u == "BODY" || u == "BODYSTRUCTURE") {
            out += u + " ";
            m.WriteBodyStructure(out);
        } else if (u == "ENVELOPE") {
            out += "ENVELOPE ";
            m.WriteEnvelope(out);
        } else if (u == "RFC822" || u == "RFC822.TEXT" || u == "RFC822.HEADER") {
            out += u + " ";
            // The older item names are mapped to sections, the empty one being the whole message,
            // while the reply keeps the name the client used. Reading only the header does not
            // mark the message as seen.
            m.WriteBodySection(u == "RFC822" ? "" : u == "RFC822.TEXT" ? "TEXT" : "HEADER", 0, kImapWholeCount, out,
                               &owner_);
            if (u != "RFC822.HEADER") markSeen = true;
        } else {
            // BODY[section]<origin.count> or BODY.PEEK[...]
            std::size_t open = item.find('[');
            std::size_t close = item.find(']', open);
            // In BODY[TEXT]<0.100> the brackets are at 4 and 9, so 4 characters from 5 give TEXT.
            std::string section = item.substr(open + 1, close - open - 1);
            std::uint32_t origin = 0, count = kImapWholeCount;
            bool partial = false;
            if (close + 1 < item.size() && item[close + 1] == '<') {
                unsigned long o = 0, n = 0;
                // "<0.100>" reads both numbers. "<50>" reads one, leaving the count at the whole
                // rest from 50, and with no number the item is treated as not partial.
                int got = std::sscanf(item.c_str() + close + 1, "<%lu.%lu>", &o, &n);
                if (got >= 1) {
                    partial = true;
                    // The limit is applied before narrowing to 32 bits; otherwise 4294967301 would
                    // wrap round to 5 where long has 64 bits.
                    origin = static_cast<std::uint32_t>(std::min<unsigned long>(o, kImapWholeCount));
                    if (got == 2) count = static_cast<std::uint32_t>(std::min<unsigned long>(n, kImapWholeCount));
                }
            }
            // The reply drops PEEK and the count: BODY.PEEK[TEXT]<0.100> is answered as
            // BODY[TEXT]<0>.
            out += "BODY" + item.substr(open, close - open + 1);
            if (partial) out += "<" + std::to_string(origin) + ">";
            out += ' ';
            m.WriteBodySection(section, origin, count, out, &owner_);
            if (!StartsWith(u, "BODY.PEEK[")) markSeen = true;
        }
    }
    out += ")\r\n";
    // Seen is set after all items are written, so a FLAGS item in the same response shows the
    // earlier state and the extra line reports the new one. A read-only mailbox or a message
    // already seen is left alone. NextFetchResponse saves the change through fetchSetSeen_.
    if (markSeen && !readOnly_ && !(m.Record().flags & kImapSeen)) {
        m.Record().flags |= kImapSeen;
        out += "* " + pos + " FETCH (FLAGS (" + FormatImapFlags(m.Record().flags) + "))\r\n";
        selected_->MarkDirty();
        fetchSetSeen_ = true;
    }
}

// ---- SEARCH ----

bool ImapSession::MatchSearchKey(std::size_t position, const std::vector<std::string>& tokens, std::size_t& pos) {
    // Evaluates one key against one message and moves pos past the key and its arguments, so the
    // caller continues at the next key. The depth is shared by the recursive calls and returns to
    // zero because every increase is paired with a decrease.
    static thread_local int depth = 0;
    if (pos >= tokens.size()) return false;
    const std::string& token = tokens[pos++];
    int key = FindSearchKey(token);
    ImapMessage& m = selected_->Messages()[position];
    const std::uint8_t flags = m.Record().flags;
    // Gives null when the tokens run out, and a key lacking its argument then does not match.
    auto arg = [&]() -> const std::string* { return pos < tokens.size() ? &tokens[pos++] : nullptr; };
    switch (key) {
    case kAll: return true;
    case kAnswered: return flags & kImapAnswered;
    case kDeleted: return flags & kImapDeleted;
    case kDraft: return flags & kImapDraft;
    case kFlagged: return flags & kImapFlagged;
    case kRecent: return flags & kImapRecent;
    case kSeen: return flags & kImapSeen;
    case kUnanswered: return !(flags & kImapAnswered);
    case kUndeleted: return !(flags & kImapDeleted);
    case kUndraft: return !(flags & kImapDraft);
    case kUnflagged: return !(flags & kImapFlagged);
    case kUnseen: return !(flags & kImapSeen);
    case kNew: return (flags & kImapRecent) && !(flags & kImapSeen);
    case kOld: return !(flags & kImapRecent);
    case kNot:
    case kOr: {
        if (depth >= kSearchDepthMax) {
            // Moving to the end of the tokens keeps the enclosing keys and the loop in Search from
            // evaluating the rest for this message.
            pos = tokens.size();
            return false;
        }
        ++depth;
        bool a = MatchSearchKey(position, tokens, pos);
        bool result = !a;
        // The second key is evaluated first in this expression so that its tokens are consumed
        // even when a is true. In "OR SEEN FLAGGED UNDELETED", skipping it would leave FLAGGED to
        // be read as a further required key.
        if (key == kOr) result = MatchSearchKey(position, tokens, pos) || a;
        --depth;
        return result;
    }
    case kLarger:
    case kSmaller: {
        const std::string* n = arg();
        if (!n) return false;
        // Text that is not a number counts as 0. Both comparisons are strict, so a message of
        // exactly the limit matches neither key.
        std::uint64_t limit = std::strtoull(n->c_str(), nullptr, 10);
        std::uint64_t size = m.GetSize();
        return key == kLarger ? size > limit : size < limit;
    }
    case kUid: {
        const std::string* set = arg();
        return set && IsInSequenceSet(*set, m.Record().uid, Highest(true));
    }
    case kBefore:
    case kOn:
    case kSince: {
        const std::string* d = arg();
        // The offset is added to the message's moment so that it is compared by local day.
        return d && CompareDate(key, m.Record().date + LocalUtcOffsetSeconds(), ParseInternalDate(*d));
    }
    case kKeyword:
        arg();
        return false;   // there are no keywords
    // With no keywords stored, this matches every message, but the argument must be present and is
    // still consumed.
    case kUnkeyword: return arg() != nullptr;
    case kBcc: case kCc: case kFrom: case kSubject: case kTo: case kHeader: {
        // For the named fields the key's own name is the header field. HEADER takes one argument
        // more, the field name, before the text.
        std::string name(kSearchKeys[key]);
        if (key == kHeader) {
            const std::string* n = arg();
            if (!n) return false;
            name = *n;
        }
        const std::string* text = arg();
        if (!text) return false;
        auto header = m.GetHeader();
        return header && ContainsNoCase(header->Get(name), *text);
    }
    case kSentBefore:
    case kSentOn:
    case kSentSince: {
        const std::string* d = arg();
        if (!d) return false;
        auto header = m.GetHeader();
        if (!header) return false;
        std::int64_t sent = ParseRfc822Date(header->Get("Date"));
        // A date of 0 matches none of the three keys; without the test SENTBEFORE would accept
        // such a message as very old.
        return sent != 0 && CompareDate(key, sent + LocalUtcOffsetSeconds(), ParseInternalDate(*d));
    }
    case kSequenceSet:
        // A bare set names positions, even under UID.
        return IsInSequenceSet(token, static_cast<std::uint32_t>(position + 1), Highest(false));
    default:
        return false;
    }
}

void ImapSession::Search(const ImapCommand& c) {
    // The text is split once, and the same tokens are then walked again for each message.
    std::vector<std::string> tokens;
    std::size_t pos = 0;
    for (;;) {
        std::string t = ReadImapString(c.arg2, pos);
        if (t.empty()) break;
        tokens.push_back(std::move(t));
    }
    std::string result = "* SEARCH";
    auto& list = selected_->Messages();
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Keys at the top level must all match, and the first that fails ends the walk. Each call
        // consumes at least one token, so the loop ends. With no keys at all, no message is
        // listed.
        std::size_t at = 0;
        bool all = !tokens.empty();
        while (all && at < tokens.size()) all = MatchSearchKey(i, tokens, at);
        if (all) result += " " + std::to_string(c.uid ? list[i].Record().uid : static_cast<std::uint32_t>(i + 1));
        // When Pump reports false the search is dropped without a result line or a completion.
        if (!owner_.Pump(0)) return;
    }
    Reply(result + "\r\n");
    Completed(c);
}

// ---- STORE ----

void ImapSession::Store(const ImapCommand& c) {
    if (readOnly_) return Tagged(c, "NO Mailbox is read-only");
    if (!IsValidSequenceSet(c.arg1)) return Tagged(c, "BAD " + c.name + " parse error");
    std::string u = Upper(c.arg2);
    enum { kReplace, kAdd, kRemove, kNothing } op = kNothing;
    if (StartsWith(u, "FLAGS")) op = kReplace;
    else if (StartsWith(u, "+FLAGS")) op = kAdd;
    else if (StartsWith(u, "-FLAGS")) op = kRemove;
    bool silent = u.find(".SILENT") != std::string::npos;
    std::size_t blank = c.arg2.find(' ');
    // The flag list is what follows the first blank: "+FLAGS.SILENT (\Seen)" hands on "(\Seen)".
    // Without a blank there are no named flags.
    std::uint8_t named = blank == std::string::npos ? 0 : ParseImapFlags(c.arg2.substr(blank + 1));
    auto& list = selected_->Messages();
    std::uint32_t highest = Highest(c.uid);
    for (std::size_t i = 0; i < list.size(); ++i) {
        std::uint32_t number = c.uid ? list[i].Record().uid : static_cast<std::uint32_t>(i + 1);
        // A vanished message still occupies its place in the list, so the numbers of later
        // messages do not shift.
        if (list[i].Vanished() || !IsInSequenceSet(c.arg1, number, highest)) continue;
        ImapRecord& r = list[i].Record();
        std::uint8_t before = r.flags;
        if (op == kReplace) r.flags = named;
        else if (op == kAdd) r.flags = static_cast<std::uint8_t>(r.flags | named);
        else if (op == kRemove) r.flags = static_cast<std::uint8_t>(r.flags & ~named);
        // Only a real change marks the mailbox, so adding a flag that is already set causes no
        // save by itself.
        if (r.flags != before) selected_->MarkDirty();
        if (!silent) {
            std::string line = "* " + std::to_string(i + 1) + " FETCH (";
            if (c.uid) line += "UID " + std::to_string(r.uid) + " ";
            Reply(line + "FLAGS (" + FormatImapFlags(r.flags) + "))\r\n");
            // Leaving here skips both the save and the tagged reply; flags changed so far remain
            // in memory, marked dirty.
            if (!owner_.Pump(0)) return;
        }
    }
    // The save precedes the completion, so the client is told of success only once the flags have
    // been saved.
    if (selected_->Dirty() && !selected_->SaveFlags()) return Tagged(c, "NO Could not save flags");
    Completed(c);
}

}  // namespace qn
