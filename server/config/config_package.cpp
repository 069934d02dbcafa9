/*
 * Turns files into package lines and package lines back into files and commands. Going out,
 * AppendPackageFile cuts long lines into pieces and names the cuts ahead of the file. Coming back,
 * PackageLineTally collects counts line by line, and its Plan works out from the declared size how
 * lines ended, which pieces belong together and whether dots were doubled; RestorePackageFile then
 * rebuilds the text from that plan. ConfigPackageReader walks an upload with ClassifyPackageLine,
 * and ReceiveFileAllowed decides by level which file names may be taken.
 */
#include "server/config/config_package.h"

#include <algorithm>
#include <utility>

#include "foundation/helpers.h"

namespace qn {
namespace {

constexpr std::string_view kQueueSemaphores[] = {"PROCNOW.SEM", "PROCRETR.SEM", "PROCBAD.SEM"};
constexpr std::string_view kAdministratorKinds[] = {".GRP", ".CAT", ".MBF", ".RSP", ".SUP"};
constexpr std::string_view kSupervisorKinds[] = {".MBF", ".RSP"};

constexpr std::pair<std::string_view, ConfigToggle> kToggles[] = {
    {"+TOGGLE_SMTPSERVER", ConfigToggle::kSmtp},
    {"+TOGGLE_POPSERVER", ConfigToggle::kPop},
    {"+TOGGLE_SWEEPBOXSERVER", ConfigToggle::kSweepbox},
    {"+TOGGLE_ROUNDFETCHSERVER", ConfigToggle::kRoundfetch},
    {"+TOGGLE_HELMSITESERVER", ConfigToggle::kHelmsite},
    {"+TOGGLE_TIDEWELLSERVER", ConfigToggle::kTidewell},
};

// The text after the line's second blank.
std::string AfterSecondBlank(std::string_view line) {
    std::size_t first = line.find(' ');
    if (first == std::string_view::npos) return {};
    std::size_t second = line.find(' ', first + 1);
    if (second == std::string_view::npos) return {};
    return std::string(line.substr(second + 1));
}

void CutAtLastBlank(std::string& s) {
    // A text without a blank stays whole, so a name sent without a trailing word is kept.
    if (std::size_t last = s.rfind(' '); last != std::string::npos) s.resize(last);
}

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
    // The length test must come first: the subtraction is unsigned and would wrap for a text
    // shorter than the suffix.
    return text.size() >= suffix.size() && EqualsNoCase(text.substr(text.size() - suffix.size()), suffix);
}

bool Listed(std::string_view name, const std::vector<std::string>& list) {
    // An empty entry, such as a file name that is not configured, matches nothing.
    for (const std::string& entry : list)
        if (!entry.empty() && EqualsNoCase(entry, name)) return true;
    return false;
}

}  // namespace

void AppendPackageLines(std::string_view text, std::string& out, std::size_t pieceMax) {
    while (!text.empty()) {
        std::size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The body runs at least once, so an empty line still gives a line in the package. A last
        // piece that is just "." is doubled like a whole line, while a ".." in the text goes out
        // unchanged; only the declared size can tell the two apart later.
        do {
            std::string_view piece = line.substr(0, pieceMax);
            line.remove_prefix(piece.size());
            // The only stuffing of the framing: a lone "." would end the package.
            if (piece == ".") out += '.';
            out.append(piece);
            out += "\r\n";
        } while (!line.empty());
    }
}

std::vector<PackageJoinRange> PackageJoins(std::string_view text, std::size_t pieceMax) {
    std::vector<PackageJoinRange> joins;
    // Without a limit no line is cut, and a limit of 0 would divide by zero below.
    if (pieceMax == 0 || pieceMax == std::string_view::npos) return joins;
    std::uint64_t at = 0;   // the index of the line's first piece
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        std::size_t size = lf == std::string_view::npos ? text.size() : lf;
        if (size > 0 && text[size - 1] == '\r') --size;
        text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
        // Rounds up, and counts an empty line as one piece just as AppendPackageLines does; the
        // indexes are wrong if the two ever count differently. With 25 characters and pieces of 10
        // this is (25 + 9) / 10 = 3, and the range runs from at to at + 1, since the last piece is
        // not joined to anything.
        const std::uint64_t pieces = size == 0 ? 1 : (size + pieceMax - 1) / pieceMax;
        if (pieces > 1) joins.push_back({at, at + pieces - 2});
        at += pieces;
    }
    return joins;
}

bool ReadPackageJoins(std::string_view line, std::vector<PackageJoinRange>& joins) {
    if (!HasPrefixNoCase(line, kPackageJoinedLine)) return false;
    line.remove_prefix(kPackageJoinedLine.size());
    if (!line.empty() && line.front() != ' ') return false;
    auto number = [](std::string_view digits, std::uint64_t& value) {
        // Eighteen digits always fit 64 bits, so stoull cannot throw here.
        if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string_view::npos)
            return false;
        value = std::stoull(std::string(digits));
        return true;
    };
    std::vector<PackageJoinRange> read;
    std::optional<std::uint64_t> after;
    // Ranges must rise across lines too, so the check goes on from the last range already
    // accepted.
    if (!joins.empty()) after = joins.back().last;
    while (!line.empty()) {
        const std::size_t start = line.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        const std::size_t end = std::min(line.find(' '), line.size());
        const std::string_view token = line.substr(0, end);
        line.remove_prefix(end);
        const std::size_t dash = token.find('-');
        PackageJoinRange r;
        if (!number(token.substr(0, dash), r.first)) return false;
        r.last = r.first;
        if (dash != std::string_view::npos && !number(token.substr(dash + 1), r.last)) return false;
        if (r.last < r.first || (after && r.first <= *after)) return false;
        // The limit counts the ranges of earlier lines as well, so many short lines cannot grow
        // the list past it.
        if (joins.size() + read.size() >= kPackageJoinRangesMax) return false;
        after = r.last;
        read.push_back(r);
    }
    // Ranges are added only once the whole line was read, so a refused line leaves the list as it
    // was.
    joins.insert(joins.end(), read.begin(), read.end());
    return true;
}

void AppendPackageFile(std::string_view name, std::string_view text, std::string& out, std::size_t piece) {
    // Without them a line as long as a piece and a longer one after it read
    // the same as a piece cut from the first.
    std::string joined;
    for (const PackageJoinRange& r : PackageJoins(text, piece)) {
        // A long list is spread over several lines, which ReadPackageJoins gathers into one list
        // again. They stand before "+FILE" because every line after it, up to the cut line, is
        // file content.
        if (joined.size() > 900) {
            out.append(kPackageJoinedLine).append(joined).append("\r\n");
            joined.clear();
        }
        joined += ' ' + std::to_string(r.first);
        if (r.last != r.first) joined += '-' + std::to_string(r.last);
    }
    if (!joined.empty()) out.append(kPackageJoinedLine).append(joined).append("\r\n");
    out += "+FILE ";
    out.append(name);
    out += ' ';
    out += std::to_string(text.size());
    out += "\r\n";
    AppendPackageLines(text, out, piece);
    out.append(kPackageCutLine);
    out += "\r\n";
}

void PackageLineTally::Add(std::uint64_t size, bool doubleDot) {
    // Only a line of exactly the piece length can have been cut from a longer one, so only these
    // indexes are kept and the text itself is not needed.
    if (size == piece_) full_.push_back(n_);
    ++n_;
    chars_ += size;
    if (doubleDot) ++dots_;
}

// Works from the counts alone. Take pieces of 10, 10 and 3 characters, a size of 25 and both cuts
// named: 23 characters plus three line ends of 2 make 29, which is 4 too many, and two joins save
// exactly 4. Without the named cuts, single-character line ends and one join fit as well, so the
// plan is marked as not sure.
PackageRestorePlan PackageLineTally::Plan(std::optional<std::uint64_t> size,
                                          const std::vector<PackageJoinRange>* joins) const {
    const std::uint64_t n = n_;
    PackageRestorePlan plan;
    // A full piece followed by another line may be a cut inside a line.
    std::vector<std::uint64_t> joinable;
    for (std::uint64_t i : full_)
        if (i + 1 < n) joinable.push_back(i);
    std::optional<std::uint64_t> fixed;
    if (joins) {
        // The server named its cuts: each must be a full piece with a line after it.
        std::uint64_t named = 0;
        for (const PackageJoinRange& r : *joins) {
            named += r.last - r.first + 1;
            // Stopping once the sum passes the line count keeps huge ranges from overflowing it,
            // and the comparison below then fails as it should.
            if (named > n) break;
        }
        std::size_t r = 0;
        // Both lists rise, so one pass with a single index into the ranges is enough.
        for (std::uint64_t i : joinable) {
            while (r < joins->size() && (*joins)[r].last < i) ++r;
            if (r < joins->size() && (*joins)[r].first <= i) plan.joined.push_back(i);
        }
        // Fewer matches than named cuts means that a range points at a line that is not a full
        // piece or has no line after it. All joins are then dropped rather than some of them
        // applied.
        if (named != plan.joined.size()) {
            plan.sure = false;
            plan.doubtLine = joins->empty() ? 1 : (*joins)[0].first + 1;
            plan.joined.clear();
            return plan;
        }
        fixed = plan.joined.size();
    }
    // The first reading (line end kind, last line end, dots) whose size
    // matches: each join saves one line end.
    std::uint64_t joinCount = 0;
    // Without a size, or without lines, there is nothing to compare, so the plan keeps its initial
    // line end settings and counts as fitting.
    bool found = !size || n == 0;
    bool otherWithJoins = false;   // a later reading fits too, one of the two with joins
    for (bool withEnd : {true, false})
        for (unsigned e : {2u, 1u})
            for (bool u : {false, true}) {
                // Removing doubled dots is tried only when there are some, as it would otherwise
                // repeat the reading before it.
                if (!size || n == 0 || (u && dots_ == 0)) continue;
                const std::uint64_t plain = chars_ - (u ? dots_ : 0) + e * (n - (withEnd ? 0 : 1));
                // The first test also keeps the unsigned difference from wrapping; the second
                // refuses a surplus that whole line ends cannot explain.
                if (plain < *size || (plain - *size) % e != 0) continue;
                const std::uint64_t need = (plain - *size) / e;
                if (fixed ? need != *fixed : need > joinable.size()) continue;
                // The first match wins, so the order of the loops is the order of preference.
                // Lines "ab" and "cd" with a size of 6 are read as "\n" ends with the last one
                // present, although "\r\n" without a last one also gives 6.
                if (found) {
                    otherWithJoins = otherWithJoins || need > 0 || joinCount > 0;
                    continue;
                }
                plan.lineEnd = e, plan.lastLineEnd = withEnd, plan.undot = u, joinCount = need;
                found = true;
            }
    plan.fits = found;
    if (fixed) {
        // Named cuts that do not agree with the size are not applied, and the text falls back to
        // plain "\r\n" lines with fits left false.
        if (!found) plan.joined.clear(), plan.lineEnd = 2, plan.lastLineEnd = true, plan.undot = false;
        return plan;
    }
    // Two joins among three full pieces could be any two of them, so none is applied and the first
    // candidate is reported, counted from 1. When every candidate is needed, the choice is forced.
    if ((joinCount > 0 && joinCount < joinable.size()) || otherWithJoins) {
        // Fewer cuts than full pieces, or another line end with other cuts:
        // which pieces were cut from one line the lines do not tell.
        plan.sure = false;
        plan.doubtLine = joinable.front() + 1;
    } else if (joinCount > 0) {
        plan.joined = std::move(joinable);
    }
    return plan;
}

std::string RestorePackageFile(const std::vector<std::string>& lines, std::optional<std::uint64_t> size,
                               std::size_t piece, const std::vector<PackageJoinRange>* joins) {
    PackageLineTally tally(piece);
    std::uint64_t chars = 0;
    for (const std::string& line : lines) {
        tally.Add(line.size(), line == "..");
        chars += line.size();
    }
    const PackageRestorePlan plan = tally.Plan(size, joins);
    const std::size_t n = lines.size();
    std::string out;
    // An upper bound: two characters of line end for each line, before joins and dots take any
    // away.
    out.reserve(static_cast<std::size_t>(chars + 2 * n));
    std::size_t nextJoin = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (plan.undot && lines[i] == "..") out += '.';
        else out += lines[i];
        const bool joined = nextJoin < plan.joined.size() && plan.joined[nextJoin] == i;
        if (joined) ++nextJoin;
        // A joined piece runs straight into the next line, and the last line stays open when the
        // size showed no line end there.
        if (joined || (i + 1 == n && !plan.lastLineEnd)) continue;
        out += plan.lineEnd == 2 ? "\r\n" : "\n";
    }
    return out;
}

std::optional<PackageItem> ClassifyPackageLine(std::string_view line) {
    PackageItem item;
    item.line = std::string(line);
    using K = PackageItem::Kind;
    if (EqualsNoCase(line, "+DELETE GRPS")) {
        item.kind = K::kDeleteGroups;
    } else if (EqualsNoCase(line, "+DELETE CATS")) {
        item.kind = K::kDeleteCatalogs;
    } else if (HasPrefixNoCase(line, "+APPLY")) {
        item.kind = K::kApply;
    } else if (HasPrefixNoCase(line, "+ADD USER") || HasPrefixNoCase(line, "+DELETE USER")) {
        item.kind = HasPrefixNoCase(line, "+ADD USER") ? K::kAddUser : K::kDeleteUser;
        // The last word is cut off, so "+ADD USER mail box 7" gives "mail box".
        item.name = AfterSecondBlank(line);
        CutAtLastBlank(item.name);
        TrimSpace(item.name);
    } else if (HasPrefixNoCase(line, "+CHANGE USER")) {
        item.kind = K::kChangeUser;
        std::string rest = AfterSecondBlank(line);
        std::size_t start = 0;
        for (;;) {
            std::size_t bar = rest.find('|', start);
            std::string field = rest.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
            TrimSpace(field);
            item.fields.push_back(std::move(field));
            // At most five fields are kept: the fifth ends at the next bar and the rest is
            // dropped. Missing fields are not filled in, so the list may be shorter, but it has at
            // least one entry.
            if (bar == std::string::npos || item.fields.size() == 5) break;
            start = bar + 1;
        }
    } else if (HasPrefixNoCase(line, "+TOGGLE_")) {
        bool known = false;
        for (const auto& [prefix, toggle] : kToggles) {
            if (HasPrefixNoCase(line, prefix)) {
                item.kind = K::kToggle;
                item.toggle = toggle;
                known = true;
                break;
            }
        }
        if (!known) return std::nullopt;
    } else if (HasPrefixNoCase(line, "+FILE ")) {
        item.kind = K::kFile;
        item.name = std::string(line.substr(line.find(' ') + 1));
        // "+FILE A.INI 120" gives the name "A.INI" and the size 120. A last word that is not a
        // number of at most 18 digits is still cut from the name but leaves the size unset, and
        // the content is then restored without a size to check.
        if (std::size_t last = item.name.rfind(' '); last != std::string::npos) {
            const std::string digits = item.name.substr(last + 1);
            if (!digits.empty() && digits.size() <= 18 && digits.find_first_not_of("0123456789") == std::string::npos)
                item.size = std::stoull(digits);
        }
        CutAtLastBlank(item.name);
    } else {
        return std::nullopt;
    }
    return item;
}

bool ConfigPackageReader::NextLine(std::string_view& line) {
    if (pos_ >= text_.size()) return false;
    std::size_t lf = text_.find('\n', pos_);
    std::size_t end = lf == std::string_view::npos ? text_.size() : lf;
    line = text_.substr(pos_, end - pos_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos_ = lf == std::string_view::npos ? text_.size() : lf + 1;
    return true;
}

std::optional<PackageItem> ConfigPackageReader::Next() {
    std::string_view line;
    while (NextLine(line)) {
        std::optional<PackageItem> item = ClassifyPackageLine(line);
        // Lines that are no known command are passed over, so stray text between items does not
        // end the reading.
        if (!item) continue;
        if (item->kind == PackageItem::Kind::kFile) {
            std::vector<std::string> lines;
            std::string_view body;
            // Up to the cut line everything is content, even a line that looks like a command. If
            // the text ends first, the item is still returned with what arrived but is not marked
            // complete, which the caller must check before using it.
            while (NextLine(body)) {
                if (EqualsNoCase(body, kPackageCutLine)) {
                    item->complete = true;
                    break;
                }
                lines.emplace_back(body);
            }
            // An upload's lines come whole, never cut.
            item->content = RestorePackageFile(lines, item->size, std::string::npos);
        }
        return item;
    }
    return std::nullopt;
}

// The plain name test comes before the lists and endings, so a name with a path part is refused
// even if its ending would match. The queue semaphores are open to both levels; the remaining
// names depend on the level.
bool ReceiveFileAllowed(std::string_view name, int level, const UploadNames& names) {
    if (!IsPlainFileName(name)) return false;
    if (level != kAccessAdministrator && level != kAccessSupervisor) return false;
    for (std::string_view sem : kQueueSemaphores)
        if (EqualsNoCase(name, sem)) return true;
    if (level == kAccessAdministrator) {
        if (Listed(name, names.administrator)) return true;
        for (std::string_view kind : kAdministratorKinds)
            if (EndsWithNoCase(name, kind)) return true;
        return false;
    }
    if (Listed(name, names.supervisor)) return true;
    for (std::string_view kind : kSupervisorKinds)
        if (EndsWithNoCase(name, kind)) return true;
    return false;
}

}  // namespace qn
