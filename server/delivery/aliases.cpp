/*
 * Turns the lines of the alias file into a table that answers which address gets the mail for
 * another. Text is cut into entry lines by EntryLines, kept verbatim in entries_ and parsed by
 * Index into parsed_, which the lookups read. The two vectors run in parallel, so each change to
 * entries_ has to be followed by Index before the next lookup. Edits made by SetEntries and
 * AddAlias stay in memory until Save, RemoveAliasesTo writes the file itself, and
 * RenameAliasDomain works on the file alone, so a live table must be loaded again after it.
 */
#include "server/delivery/aliases.h"

#include <algorithm>
#include <optional>

#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "foundation/string_table.h"
#include "platform/files.h"

namespace qn {
namespace {

// Matched anywhere in a new alias and without regard to case by CheckNewAlias.
constexpr std::string_view kReservedAlias = "XyZZy@";

// The entry lines of an alias file's content: line ends dropped, lines cut at
// kAliasLineMax, comments and empty lines skipped.
std::vector<std::string> EntryLines(std::string_view content) {
    std::vector<std::string> lines;
    while (!content.empty()) {
        const std::size_t end = content.find('\n');
        std::string_view line = content.substr(0, end);
        // The '\r' goes before the emptiness test, so a blank CR LF line is dropped too. A '#'
        // counts as a comment mark in the first column only; after a space it is part of an entry.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = line.substr(0, kAliasLineMax);
        if (!line.empty() && line[0] != '#') lines.emplace_back(line);
        // The last line may lack its '\n'. Without this exit, npos + 1 would wrap to 0, nothing
        // would be removed and the loop would not end.
        if (end == std::string_view::npos) break;
        content.remove_prefix(end + 1);
    }
    return lines;
}

// Keeps a file that cannot be read (nullopt) apart from one without entries (empty list), which
// RenameAliasDomain needs so as not to create a file.
std::optional<std::vector<std::string>> ReadEntryLines(const std::string& aliasFile) {
    std::optional<std::string> content = plat::ReadFile(plat::ResolveNoCase(aliasFile));
    if (!content) return std::nullopt;
    return EntryLines(*content);
}

bool WriteAliasFile(const std::string& aliasFile, const std::vector<std::string>& entries) {
    return plat::AtomicReplace(plat::ResolveNoCase(aliasFile), AliasFileText(entries));
}

// Splits at the first '@'; a text without '@' gives itself as both halves.
std::pair<std::string, std::string> Halves(std::string_view s) {
    const std::size_t at = s.find('@');
    if (at == std::string_view::npos) return {std::string(s), std::string(s)};
    return {std::string(s.substr(0, at)), std::string(s.substr(at + 1))};
}

}  // namespace

// The two sides are cut at different '=' signs, so they overlap when a line holds more than one:
// "a=b=c" gives left "a=b" and right "b=c". CheckNewAlias refuses '=' in new entries for this
// reason.
AliasSides SplitAliasLine(std::string_view line) {
    AliasSides sides;
    const std::size_t first = line.find('=');
    if (first == std::string_view::npos) return sides;
    sides.left = std::string(line.substr(0, line.rfind('=')));
    sides.right = std::string(line.substr(first + 1));
    TrimSpace(sides.left);  // codes up to 32
    TrimSpace(sides.right);
    return sides;
}

// Comments in an existing file do not survive a rewrite: EntryLines drops them, and here just the
// string-table header and the entries are put out.
std::string AliasFileText(const std::vector<std::string>& entries) {
    std::string text;
    for (int id = kAliasHeaderFirst; id <= kAliasHeaderLast; ++id) text += ResString(id);
    for (const std::string& e : entries) text += e + "\n";
    std::string crlf;
    // Room for one '\r' per entry, plus 16 for those of the header lines.
    crlf.reserve(text.size() + entries.size() + 16);
    for (char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    return crlf;
}

AliasPacket AliasPacket::FromText(std::string_view content, std::string primaryDomain, bool relayAliasedMail) {
    AliasPacket p;
    // The domain must be set before SetEntries, because Index completes bare names with it.
    p.primaryDomain_ = std::move(primaryDomain);
    p.relayAliasedMail_ = relayAliasedMail;
    p.SetEntries(EntryLines(content));
    return p;
}

AliasPacket AliasPacket::Load(const std::string& aliasFile, std::string primaryDomain, bool relayAliasedMail) {
    std::optional<std::string> content = plat::ReadFile(plat::ResolveNoCase(aliasFile));
    return FromText(content ? std::string_view(*content) : std::string_view(), std::move(primaryDomain),
                    relayAliasedMail);
}

AliasPacket AliasPacket::Load(const Setup& setup) {
    return Load(AliasFilePath(setup), setup.GetDomainName(), setup.GetYesNo(setting::kSpecialRelayAliasedMail));
}

std::string AliasFilePath(const Setup& setup) { return plat::ResolveNoCase(setup.AppDir() + setup.GetFilesAlias()); }

void AliasPacket::SetEntries(std::vector<std::string> entries) {
    entries_ = std::move(entries);
    Index();
}

// Rebuilds parsed_ from scratch with one element per line, unusable lines included, so that
// parsed_[i] belongs to entries_[i]. RemoveAliasesTo depends on that. Completed names stay in
// parsed_; entries_ keeps the text as written.
void AliasPacket::Index() {
    parsed_.clear();
    parsed_.reserve(entries_.size());
    for (const std::string& line : entries_) {
        Entry e;
        e.sides = SplitAliasLine(line);
        // "team = x" means team@primary = x@primary; a lone wildcard stays a catch-all.
        for (std::string* side : {&e.sides.left, &e.sides.right})
            if (!primaryDomain_.empty() && !side->empty() && side->find('@') == std::string::npos &&
                side->find_first_not_of("*?") != std::string::npos)
                *side = Complete(*side);
        // Measured after completion, so the added "@" and domain count towards the 255 characters.
        e.usable = line.find('=') != std::string::npos && e.sides.left.size() <= kAliasMatchMax &&
                   e.sides.right.size() <= kAliasMatchMax;
        parsed_.push_back(std::move(e));
    }
}

std::string AliasPacket::Complete(std::string_view address) const {
    if (address.find('@') != std::string_view::npos) return std::string(address);
    return std::string(address) + "@" + primaryDomain_;
}

bool AliasPacket::IsAlias(std::string_view address) const {
    const std::string full = Complete(address);
    if (full.size() > kAliasMatchMax) return false;
    return std::any_of(parsed_.begin(), parsed_.end(),
                       [&](const Entry& e) { return e.usable && MatchWildcard(e.sides.left, full); });
}

// Unlike IsAlias, the address is matched without adding the primary domain; only name is
// completed. A '*' in the right side is compared as a plain character, not filled in.
bool AliasPacket::IsAliasOf(std::string_view address, std::string_view name) const {
    if (address.size() > kAliasMatchMax) return false;
    const std::string target = Complete(name);
    return std::any_of(parsed_.begin(), parsed_.end(), [&](const Entry& e) {
        return e.usable && MatchWildcard(e.sides.left, address) && EqualsNoCase(e.sides.right, target);
    });
}

// Each entry is tried against the current, perhaps already rewritten address, so order matters.
// With "*@a = *@b" above "joe@b = ann@b", joe@a becomes joe@b and then ann@b. With the two lines
// swapped, the result stays joe@b. One pass down the table also means that entries pointing at
// each other cannot loop.
std::string AliasPacket::Resolve(std::string_view address, std::size_t capacity) const {
    std::string current(address);
    if (CountChar(current, '@') >= 2 || current.size() > kAliasMatchMax) return current;
    for (const Entry& e : parsed_) {
        if (!e.usable || !MatchWildcard(e.sides.left, current)) continue;
        const std::string& right = e.sides.right;
        if (right.find('*') == std::string::npos) {
            // A target that does not fit is not used, yet the search still ends here with the
            // address reached so far.
            if (right.size() < capacity) current = right;
            break;  // a plain target is final
        }
        auto [targetBox, targetDomain] = Halves(right);
        const auto [box, domain] = Halves(current);
        // Each half of the target takes the matching half of the current address: "*-old@b" turns
        // joe@a into joe-old@b. A lone "*" stands for both halves and gives the same address back.
        ReplaceAllNoCase(targetBox, "*", box, kAliasMatchMax + 1);
        ReplaceAllNoCase(targetDomain, "*", domain, kAliasMatchMax + 1);
        // The 1 is for the '@', and "<" leaves one character for a terminator in a caller's
        // buffer. A rewrite that does not fit is skipped and the search goes on.
        if (targetBox.size() + targetDomain.size() + 1 < capacity) current = targetBox + "@" + targetDomain;
    }
    return current;
}

bool AliasPacket::Save(const std::string& aliasFile, const Setup& setup) const {
    const bool flagWritten = setup.SetYesNo(setting::kSpecialRelayAliasedMail, relayAliasedMail_);
    // The file is written even if storing the flag failed, because it stands first in the "&&". A
    // false result can therefore also mean that the file was replaced but the flag was not stored.
    return WriteAliasFile(aliasFile, entries_) && flagWritten;
}

bool AliasPacket::RemoveAliasesTo(const std::string& aliasFile, std::string_view address) {
    std::vector<std::string> kept;
    // The comparison uses the completed right side, so address must include its domain: "x = bob"
    // is dropped for bob at the primary domain, not for "bob".
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (!EqualsNoCase(parsed_[i].sides.right, address)) kept.push_back(entries_[i]);
    // The table changes after a successful write, so on failure memory and file still agree.
    if (!WriteAliasFile(aliasFile, kept)) return false;
    SetEntries(std::move(kept));
    return true;
}

std::string AliasPacket::NormaliseAliasText(std::string_view alias) {
    std::string text(alias.substr(0, kAliasFieldMax - 1));
    // Two quotes mark a quoted mailbox name, in which spaces may stay. Otherwise my team@b becomes
    // my_team@b.
    if (CountChar(text, '"') != 2) ReplaceChar(text, ' ', '_');
    return text;
}

std::string AliasPacket::NormaliseActualAddress(std::string_view actual) {
    std::string text(actual.substr(0, kAliasFieldMax - 1));
    // Cuts at the first " (", so "ann@b (Ann Lee)" gives "ann@b".
    const std::size_t paren = text.find(" (");
    if (paren != std::string::npos && !text.empty() && text.back() == ')') text.resize(paren);
    return text;
}

// The order of the tests decides which message is shown when several apply. It expects texts that
// have been through the two Normalise functions, as AddAlias does.
int AliasPacket::CheckNewAlias(std::string_view alias, std::string_view actual,
                               const std::function<bool(std::string_view)>& isAccount,
                               const std::function<bool(std::string_view)>& isList) const {
    if (alias.empty() || actual.empty()) return kMsgAliasBothValues;
    if (FindTextNoCase(alias, kReservedAlias) != npos) return kMsgAliasReserved;
    if (alias.find('@') == std::string_view::npos || actual.find('@') == std::string_view::npos)
        return kMsgAliasNeedAt;
    if (actual.find('=') != std::string_view::npos || alias.find('=') != std::string_view::npos)
        return kMsgAliasNoEquals;
    if (EqualsNoCase(alias, actual)) return kMsgAliasPointless;
    // A '?' may stand in the alias as a wildcard, but Resolve fills in '*' alone, so in a target
    // it would remain as a literal character.
    if (actual.find('?') != std::string_view::npos) return kMsgAliasNoQuestionMark;
    if ((isAccount && isAccount(alias)) || (isList && isList(alias))) return kMsgAliasConflict;
    for (const std::string& line : entries_) {
        std::string left = line.substr(0, std::min(line.rfind('='), line.size()));
        TrimChar(left, ' ', 2);
        if (EqualsNoCase(left, alias)) return kMsgAliasInUse;
    }
    return 0;
}

int AliasPacket::AddAlias(std::string_view alias, std::string_view actual,
                          const std::function<bool(std::string_view)>& isAccount,
                          const std::function<bool(std::string_view)>& isList) {
    const std::string a = NormaliseAliasText(alias);
    const std::string b = NormaliseActualAddress(actual);
    // Checks the normalised texts, since those are what is stored.
    if (int refusal = CheckNewAlias(a, b, isAccount, isList)) return refusal;
    std::string line = a + " = " + b;
    if (std::find(entries_.begin(), entries_.end(), line) == entries_.end()) {
        // A new entry goes to the end, so in Resolve a plain match higher up wins over it.
        entries_.push_back(std::move(line));
        Index();
    }
    return 0;
}

bool RenameAliasDomain(const std::string& aliasFile, std::string_view oldDomain, std::string_view newDomain) {
    std::optional<std::vector<std::string>> lines = ReadEntryLines(aliasFile);
    // Reports success without creating a file.
    if (!lines) return true;  // no file, nothing to rename
    // The leading "@" keeps mailbox names that happen to contain the domain's text unchanged. Bare
    // names hold no "@" and are left as they are; they take the primary domain when the table is
    // next built.
    const std::string from = "@" + std::string(oldDomain);
    const std::string to = "@" + std::string(newDomain);
    for (std::string& line : *lines) {
        line.resize(std::min(line.size(), kAliasRenameLineMax));
        ReplaceAllNoCase(line, from, to, kAliasRenameLineMax + 1);
    }
    return WriteAliasFile(aliasFile, *lines);
}

}  // namespace qn
