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
    if (std::size_t last = s.rfind(' '); last != std::string::npos) s.resize(last);
}

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && EqualsNoCase(text.substr(text.size() - suffix.size()), suffix);
}

bool Listed(std::string_view name, const std::vector<std::string>& list) {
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

void AppendPackageFile(std::string_view name, std::string_view text, std::string& out, std::size_t piece) {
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
    if (size == piece_) full_.push_back(n_);
    ++n_;
    chars_ += size;
    if (doubleDot) ++dots_;
}

PackageRestorePlan PackageLineTally::Plan(std::optional<std::uint64_t> size) const {
    const std::uint64_t n = n_;
    // A full piece followed by another may be a cut inside a line; the last
    // full piece of a run is also the end of a line as long as a whole number
    // of pieces, so it is joined last.
    std::vector<std::uint64_t> inner, runEnds;
    for (std::size_t k = 0; k < full_.size(); ++k) {
        const std::uint64_t i = full_[k];
        if (i + 1 >= n) continue;
        const bool nextFull = k + 1 < full_.size() && full_[k + 1] == i + 1;
        (i + 2 < n && nextFull ? inner : runEnds).push_back(i);
    }
    const std::uint64_t joinable = inner.size() + runEnds.size();
    PackageRestorePlan plan;
    std::uint64_t joins = 0;
    bool found = !size || n == 0;
    for (bool withEnd : {true, false})
        for (unsigned e : {2u, 1u})
            for (bool u : {false, true}) {
                if (found || (u && dots_ == 0)) continue;
                // Bytes the reading without joins has beyond the size: each join saves one line end.
                const std::uint64_t plain = chars_ - (u ? dots_ : 0) + e * (n - (withEnd ? 0 : 1));
                if (plain < *size || (plain - *size) % e != 0 || (plain - *size) / e > joinable) continue;
                plan.lineEnd = e, plan.lastLineEnd = withEnd, plan.undot = u, joins = (plain - *size) / e;
                found = true;
            }
    for (const std::vector<std::uint64_t>* group : {&inner, &runEnds})
        for (std::uint64_t i : *group)
            if (joins > 0) plan.joined.push_back(i), --joins;
    std::sort(plan.joined.begin(), plan.joined.end());
    return plan;
}

std::string RestorePackageFile(const std::vector<std::string>& lines, std::optional<std::uint64_t> size,
                               std::size_t piece) {
    PackageLineTally tally(piece);
    std::uint64_t chars = 0;
    for (const std::string& line : lines) {
        tally.Add(line.size(), line == "..");
        chars += line.size();
    }
    const PackageRestorePlan plan = tally.Plan(size);
    const std::size_t n = lines.size();
    std::string out;
    out.reserve(static_cast<std::size_t>(chars + 2 * n));
    std::size_t nextJoin = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (plan.undot && lines[i] == "..") out += '.';
        else out += lines[i];
        const bool joined = nextJoin < plan.joined.size() && plan.joined[nextJoin] == i;
        if (joined) ++nextJoin;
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
        if (!item) continue;
        if (item->kind == PackageItem::Kind::kFile) {
            std::vector<std::string> lines;
            std::string_view body;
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
