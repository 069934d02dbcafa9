#include "platform/ini.h"

#include "platform/cached_file.h"
#include "platform/files.h"
#include "platform/settings_watch.h"
#include "platform/window.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sys/stat.h>
#include <unordered_map>

namespace plat {

namespace {

// Files kept parsed at once; route files come and go, so the cache must stay bounded.
constexpr std::size_t kIniCacheFiles = 64;
// Mode of every INI file the server writes: they may hold scrambled
// (reversible) credentials, so even a file made readable by others before is
// private once written.
constexpr unsigned kNewIniMode = 0600;

constexpr std::string_view kBlanks = " \t\r\n\f\v";

enum OpKind { kOpSet = 0, kOpDeleteSection = 1, kOpWriteSection = 2 };

std::string_view Trim(std::string_view s) {
    auto first = s.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    auto last = s.find_last_not_of(kBlanks);
    return s.substr(first, last - first + 1);
}

// ---------------------------------------------------------------------------
// Line classification shared by the read model and the rewriter.

enum class LineKind { kBlank, kComment, kSection, kKey, kOther };

struct LineInfo {
    LineKind kind = LineKind::kBlank;
    std::string_view name;   // section name or key
    std::string_view value;  // raw value (trimmed) for keys
};

LineInfo Classify(std::string_view line) {
    LineInfo info;
    // A byte-order mark some editors put in front of the first line is not part of it.
    if (line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
    std::string_view t = Trim(line);
    if (t.empty()) return info;
    if (t.front() == ';') {
        info.kind = LineKind::kComment;
        return info;
    }
    if (t.front() == '[') {
        auto close = t.find(']');
        info.kind = LineKind::kSection;
        info.name = Trim(t.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
        return info;
    }
    auto eq = t.find('=');
    if (eq == std::string_view::npos) {
        info.kind = LineKind::kOther;
        info.name = t;
        return info;
    }
    info.kind = LineKind::kKey;
    info.name = Trim(t.substr(0, eq));
    info.value = Trim(t.substr(eq + 1));
    return info;
}

std::string_view Unquote(std::string_view v) {
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
    return v;
}

std::vector<std::string_view> SplitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::size_t stop = (end > start && text[end - 1] == '\r') ? end - 1 : end;
        lines.push_back(text.substr(start, stop - start));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

// ---------------------------------------------------------------------------
// Read model: what the getters need, built once per file version.

struct Entry {
    std::string key;
    std::string value;   // trimmed and unquoted
    bool hasValue;       // false for a line without '=' (listed, never found as a key)
};

// Maps looked up by a folded name (FoldedName): a getter's lookup allocates nothing.
using FoldedIndex = std::unordered_map<std::string, std::size_t, ViewHash, std::equal_to<>>;

struct Section {
    std::string name;
    std::vector<Entry> entries;
    FoldedIndex byKey;  // folded key -> first entry

    const Entry* Find(std::string_view key) const {
        const FoldedName folded(key);
        auto it = byKey.find(folded.View());
        return it == byKey.end() ? nullptr : &entries[it->second];
    }
};

struct Parsed {
    std::vector<Section> sections;
    FoldedIndex byName;  // folded name -> first section

    const Section* Find(std::string_view name) const {
        const FoldedName folded(name);
        auto it = byName.find(folded.View());
        return it == byName.end() ? nullptr : &sections[it->second];
    }
};

std::shared_ptr<const Parsed> Parse(std::string_view text) {
    auto parsed = std::make_shared<Parsed>();
    Section* current = nullptr;
    for (std::string_view line : SplitLines(text)) {
        LineInfo info = Classify(line);
        switch (info.kind) {
        case LineKind::kSection: {
            parsed->sections.push_back(Section{std::string(info.name), {}, {}});
            std::size_t index = parsed->sections.size() - 1;
            parsed->byName.try_emplace(FoldedAscii(info.name), index);
            current = &parsed->sections.back();
            break;
        }
        case LineKind::kKey:
        case LineKind::kOther:
            if (current == nullptr) break;  // lines before the first section belong to none
            if (info.kind == LineKind::kKey) {
                current->entries.push_back(Entry{std::string(info.name), std::string(Unquote(info.value)), true});
                current->byKey.try_emplace(FoldedAscii(info.name), current->entries.size() - 1);
            } else {
                current->entries.push_back(Entry{std::string(info.name), {}, false});
            }
            break;
        default:
            break;
        }
    }
    return parsed;
}

// ---------------------------------------------------------------------------
// Cache of parsed files, keyed by path: each file's text comes from a
// CachedFile (cached_file.h) and is parsed again when that text changed.

// The scope a non-loop thread is in (IniReadScope), numbered apart from loop
// turns (those never reach the top bit), or 0.
std::atomic<unsigned long long> g_readScopes{0};
thread_local unsigned long long t_readScope = 0;

struct CacheEntry {
    explicit CacheEntry(const std::string& path) : file(path, kWholeFile), dir(DirOf(path)) {}
    CachedFile file;
    const std::string dir;
    std::mutex mutex;   // guards the parse below and the trust
    std::shared_ptr<const std::string> parsedFrom;
    std::shared_ptr<const Parsed> parsed;
    std::atomic<unsigned long long> lastUse{0};
    // What a look under a settings watch found, good while its epoch holds.
    const SettingsWatch* trustedBy = nullptr;
    std::uint64_t trustEpoch = 0;
    long long trustedAt = 0;
    long long untrustedUntil = 0;   // a link: not asked again before then
    std::shared_ptr<const Parsed> trustedParse;
};

constexpr long long kTrustNs = kSettingsTrustMs * 1'000'000LL;

class IniCache {
public:
    std::shared_ptr<const Parsed> Load(const std::string& path) {
        if (!enabled_.load(std::memory_order_relaxed)) return LoadUncached(path);
        // A turn reads the same files dozens of times; what the first read
        // found holds for the turn until a change is learnt of or made here.
        unsigned long long turn = CurrentLoopTurn();
        if (turn == 0) turn = t_readScope;
        const std::uint64_t news = ListingNewsCount();
        const std::uint64_t forgets = forgets_.load(std::memory_order_acquire);
        // Past its turn, what the settings watch vouched for holds while the
        // watch would still vouch for it (the same test LoadKept makes).
        if (turn != 0) {
            const auto holds = [&](const TurnMemo& m) {
                return m.forgets == forgets && ((m.turn == turn && m.news == news) || m.vouch.Holds());
            };
            // Most look-ups in a row are for one file: the slot that answered last is asked first.
            if (const TurnMemo& last = t_memo[t_memoLast]; holds(last) && last.path == path) return last.parsed;
            std::optional<std::uint64_t> fresh;
            for (std::size_t i = 0; i < t_memo.size(); ++i) {
                const TurnMemo& m = t_memo[i];
                if (holds(m)) {
                    if (m.path != path) continue;
                    t_memoLast = i;
                    return m.parsed;
                }
                // A file its directory's listing did not hold under any spelling stays
                // missing, past its turn too, until that listing learns of a change.
                if (m.forgets != forgets || !m.absentListed || m.path != path) continue;
                if (!fresh) fresh = FreshListingNews();
                if (fresh && *fresh == m.news) return m.parsed;
            }
        }
        Vouch vouch;
        bool absentListed = false;
        std::shared_ptr<const Parsed> parsed = LoadKept(path, &vouch, &absentListed);
        // A file that is not there is remembered as such: the settings a
        // site leaves out are asked for again and again. The count taken
        // before the look is kept: a change after it moves the count.
        if (turn != 0) {
            t_memoLast = t_memoNext++ % t_memo.size();
            t_memo[t_memoLast] = TurnMemo{path, turn, news, forgets, parsed, vouch, absentListed};
        }
        return parsed;
    }

    void Forget(const std::string& path) {
        forgets_.fetch_add(1, std::memory_order_acq_rel);
        std::unique_lock lock(mutex_);
        entries_.erase(path);
    }
    void Clear() {
        forgets_.fetch_add(1, std::memory_order_acq_rel);
        std::unique_lock lock(mutex_);
        entries_.clear();
    }
    void SetEnabled(bool on) {
        enabled_.store(on);
        if (!on) Clear();
    }
    bool Enabled() const { return enabled_.load(std::memory_order_relaxed); }
    std::uint64_t ForgetCount() const { return forgets_.load(std::memory_order_acquire); }

private:
    // A settings watch's word for a parse: good while the watch is this
    // thread's, has seen no change, and the word is recent enough.
    struct Vouch {
        const SettingsWatch* watch = nullptr;
        std::uint64_t epoch = 0;
        long long at = 0;
        bool Holds() const {
            return watch != nullptr && watch == TrustedSettingsWatch() && watch->Epoch() == epoch &&
                   MonotonicNs() - at < kTrustNs;
        }
    };
    struct TurnMemo {
        std::string path;
        unsigned long long turn = 0;
        std::uint64_t news = 0;
        std::uint64_t forgets = 0;
        std::shared_ptr<const Parsed> parsed;
        Vouch vouch;
        bool absentListed = false;   // missing by a trusted listing, news at count `news`
    };
    static thread_local std::array<TurnMemo, 16> t_memo;
    static thread_local unsigned t_memoNext;
    static thread_local std::size_t t_memoLast;

    // absentListed: set when the directory's kept listing holds the name in no case.
    std::shared_ptr<const Parsed> LoadKept(const std::string& path, Vouch* vouch = nullptr,
                                           bool* absentListed = nullptr) {
        const std::shared_ptr<CacheEntry> entry = EntryFor(path);
        // A settings watch that saw no change since the last look vouches for it.
        const SettingsWatch* watch = TrustedSettingsWatch();
        if (watch && !watch->Covers(entry->dir)) watch = nullptr;
        std::uint64_t epoch = 0;
        long long lookedAt = 0;
        if (watch) {
            epoch = watch->Epoch();   // before the look: a change after it moves the epoch
            lookedAt = MonotonicNs();
            std::lock_guard lock(entry->mutex);
            if (entry->trustedBy == watch && entry->trustEpoch == epoch && lookedAt - entry->trustedAt < kTrustNs &&
                entry->trustedParse) {
                if (vouch) *vouch = Vouch{watch, epoch, entry->trustedAt};
                return entry->trustedParse;
            }
        }
        bool listedMissing = false;
        std::shared_ptr<const std::string> text = entry->file.Text(&listedMissing);
        if (!text) {
            // The directory's kept listing knows every spelling of its names.
            if (listedMissing) {
                if (absentListed) *absentListed = true;
                return Empty();
            }
            // Another spelling of the name is the same file to its readers.
            const std::optional<std::string> found = FindPathNoCase(path);
            if (!found) return Empty();
            if (*found != path) return LoadKept(*found);
            // There after all: made since it was last looked at in this turn.
            entry->file.Forget();
            text = entry->file.Text();
            if (!text) return Empty();
        }
        std::lock_guard lock(entry->mutex);
        if (entry->parsedFrom != text) {
            entry->parsed = Parse(*text);
            entry->parsedFrom = text;
        }
        if (watch && lookedAt >= entry->untrustedUntil) {
            // Only a plain file with one name: a write through another name is no event here.
            struct stat st {};
            if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
                entry->trustedBy = watch;
                entry->trustEpoch = epoch;
                entry->trustedAt = lookedAt;
                entry->trustedParse = entry->parsed;
                if (vouch) *vouch = Vouch{watch, epoch, lookedAt};
            } else {
                entry->untrustedUntil = lookedAt + kTrustNs;
            }
        }
        return entry->parsed;
    }

    static std::shared_ptr<const Parsed> Empty() {
        static const auto empty = std::make_shared<const Parsed>();
        return empty;
    }

    static std::shared_ptr<const Parsed> LoadUncached(const std::string& path) {
        const std::optional<std::string> text = ReadFile(path);
        if (text) return Parse(*text);
        const std::string other = errno == ENOENT ? ResolveNoCase(path) : path;
        return other != path ? LoadUncached(other) : Empty();
    }

    std::shared_ptr<CacheEntry> EntryFor(const std::string& path) {
        {
            std::shared_lock lock(mutex_);
            if (auto it = entries_.find(path); it != entries_.end()) {
                it->second->lastUse.store(++tick_, std::memory_order_relaxed);
                return it->second;
            }
        }
        std::unique_lock lock(mutex_);
        auto it = entries_.find(path);
        if (it == entries_.end()) {
            if (entries_.size() >= kIniCacheFiles) EvictOne();
            it = entries_.emplace(path, std::make_shared<CacheEntry>(path)).first;
        }
        it->second->lastUse.store(++tick_, std::memory_order_relaxed);
        return it->second;
    }

    void EvictOne() {
        auto oldest = entries_.begin();
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->second->lastUse.load(std::memory_order_relaxed) <
                oldest->second->lastUse.load(std::memory_order_relaxed))
                oldest = it;
        if (oldest != entries_.end()) entries_.erase(oldest);
    }

    std::shared_mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<CacheEntry>> entries_;
    std::atomic<bool> enabled_{true};
    std::atomic<unsigned long long> tick_{0};
    std::atomic<std::uint64_t> forgets_{0};
};

thread_local std::array<IniCache::TurnMemo, 16> IniCache::t_memo;
thread_local unsigned IniCache::t_memoNext = 0;
thread_local std::size_t IniCache::t_memoLast = 0;

}  // namespace

IniReadScope::IniReadScope() : outer_(t_readScope) {
    t_readScope = (1ULL << 63) | (g_readScopes.fetch_add(1, std::memory_order_relaxed) + 1);
}

IniReadScope::~IniReadScope() { t_readScope = outer_; }

namespace {

IniCache& Cache() {
    static IniCache cache;
    return cache;
}

// Writers of one file in this process take turns, so no read-modify-write loses another's change.
std::mutex& WriteLock(const std::string& path) {
    static std::array<std::mutex, 16> locks;
    return locks[std::hash<std::string>{}(path) % locks.size()];
}

// ---------------------------------------------------------------------------
// Rewriter: the file as lines, changed in place so unknown lines and comments stay.

struct IniOp {
    int kind;
    std::string section, key;
    std::optional<std::string> value;
    IniPairs pairs;
};

class Document {
public:
    explicit Document(std::string_view text) {
        auto nl = text.find('\n');
        if (nl != std::string_view::npos && (nl == 0 || text[nl - 1] != '\r')) eol_ = "\n";
        for (std::string_view line : SplitLines(text)) lines_.emplace_back(line);
    }

    std::string Text() const {
        std::string out;
        for (const auto& line : lines_) {
            out += line;
            out += eol_;
        }
        return out;
    }

    void Apply(const IniOp& op) {
        switch (op.kind) {
        case kOpSet:
            if (op.value) SetKey(op.section, op.key, *op.value);
            else DeleteKey(op.section, op.key);
            break;
        case kOpDeleteSection:
            DeleteSection(op.section);
            break;
        case kOpWriteSection:
            WriteSection(op.section, op.pairs);
            break;
        default:
            break;
        }
    }

private:
    // Index of the first header of the section, or npos.
    std::size_t FindSection(std::string_view name) const {
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            LineInfo info = Classify(lines_[i]);
            if (info.kind == LineKind::kSection && EqualNoCaseAscii(info.name, name)) return i;
        }
        return std::string::npos;
    }
    // One past the section's last line.
    std::size_t SectionEnd(std::size_t header) const {
        std::size_t i = header + 1;
        while (i < lines_.size() && Classify(lines_[i]).kind != LineKind::kSection) ++i;
        return i;
    }
    // Where a new line goes: after the last non-blank line, so a blank separator stays before the next section.
    std::size_t InsertPoint(std::size_t header) const {
        std::size_t end = SectionEnd(header);
        while (end > header + 1 && Trim(lines_[end - 1]).empty()) --end;
        return end;
    }
    std::size_t AppendSection(std::string_view name) {
        if (!lines_.empty() && !Trim(lines_.back()).empty()) lines_.emplace_back();
        lines_.push_back("[" + std::string(name) + "]");
        return lines_.size() - 1;
    }

    void SetKey(std::string_view section, std::string_view key, std::string_view value) {
        std::size_t header = FindSection(section);
        if (header == std::string::npos) header = AppendSection(section);
        std::size_t end = SectionEnd(header);
        for (std::size_t i = header + 1; i < end; ++i) {
            LineInfo info = Classify(lines_[i]);
            if (info.kind == LineKind::kKey && EqualNoCaseAscii(info.name, key)) {
                // The key keeps the spelling the file gave it.
                lines_[i] = std::string(info.name) + "=" + std::string(value);
                return;
            }
        }
        lines_.insert(lines_.begin() + static_cast<long>(InsertPoint(header)),
                      std::string(key) + "=" + std::string(value));
    }

    void DeleteKey(std::string_view section, std::string_view key) {
        std::size_t header = FindSection(section);
        if (header == std::string::npos) return;
        std::size_t end = SectionEnd(header);
        // Every copy goes, or a later duplicate would show through.
        for (std::size_t i = end; i-- > header + 1;) {
            LineInfo info = Classify(lines_[i]);
            if (info.kind == LineKind::kKey && EqualNoCaseAscii(info.name, key))
                lines_.erase(lines_.begin() + static_cast<long>(i));
        }
    }

    void DeleteSection(std::string_view section) {
        for (std::size_t header = FindSection(section); header != std::string::npos; header = FindSection(section)) {
            std::size_t end = SectionEnd(header);
            lines_.erase(lines_.begin() + static_cast<long>(header), lines_.begin() + static_cast<long>(end));
            // Close the gap left by the blank separator of the removed section.
            if (header > 0 && Trim(lines_[header - 1]).empty() &&
                (header == lines_.size() || Trim(lines_[header]).empty()))
                lines_.erase(lines_.begin() + static_cast<long>(header - 1));
        }
    }

    void WriteSection(std::string_view section, const IniPairs& pairs) {
        std::size_t header = FindSection(section);
        if (header == std::string::npos) header = AppendSection(section);
        std::size_t body = header + 1;
        std::size_t end = InsertPoint(header);
        // Comment lines of the section stay, ahead of the new content.
        std::vector<std::string> fresh;
        for (std::size_t i = body; i < end; ++i)
            if (Classify(lines_[i]).kind == LineKind::kComment) fresh.push_back(lines_[i]);
        for (const auto& [key, value] : pairs) fresh.push_back(key + "=" + value);
        lines_.erase(lines_.begin() + static_cast<long>(body), lines_.begin() + static_cast<long>(end));
        lines_.insert(lines_.begin() + static_cast<long>(body), fresh.begin(), fresh.end());
    }

    std::vector<std::string> lines_;
    std::string eol_ = "\r\n";  // new files get CR LF
};

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Names that would change the file's structure are refused rather than written.
bool ValidSection(std::string_view s) {
    std::string_view t = Trim(s);
    return !t.empty() && !HasLineBreak(s) && s.find(']') == std::string_view::npos;
}
bool ValidKey(std::string_view k) {
    std::string_view t = Trim(k);
    return !t.empty() && !HasLineBreak(k) && k.find('=') == std::string_view::npos && t.front() != '[' &&
           t.front() != ';';
}
bool ValidOp(const IniOp& op) {
    if (!ValidSection(op.section)) return false;
    switch (op.kind) {
    case kOpSet:
        return ValidKey(op.key) && (!op.value || !HasLineBreak(*op.value));
    case kOpWriteSection:
        for (const auto& [key, value] : op.pairs)
            if (!ValidKey(key) || HasLineBreak(value)) return false;
        return true;
    default:
        return true;
    }
}

// The file a write goes to: the existing one under any spelling of its name,
// else the name as given (a new file gets the caller's spelling).
std::string WriteTarget(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return path;
    return ResolveNoCase(path);
}

bool ApplyOps(const std::string& given, const std::vector<IniOp>& ops, unsigned newFileMode, bool sync = true) {
    for (const auto& op : ops)
        if (!ValidOp(op)) return false;
    const std::string path = WriteTarget(given);
    std::lock_guard lock(WriteLock(path));
    std::optional<std::string> old = ReadFile(path);
    if (!old) {
        if (errno != ENOENT) return false;  // unreadable: never replace what we could not read
        old = std::string();
    }
    Document doc(*old);
    for (const auto& op : ops) doc.Apply(op);
    std::string text = doc.Text();
    if (text == *old) return true;  // nothing changed: no rewrite, and no file created by a delete
    bool ok = sync ? AtomicReplace(path, text, true, newFileMode, false)
                   : ReplaceUnsynced(path, text, newFileMode, false);
    Cache().Forget(path);
    return ok;
}

IniOp SetOp(std::string_view section, std::string_view key, std::optional<std::string_view> value) {
    IniOp op{kOpSet, std::string(Trim(section)), std::string(Trim(key)), std::nullopt, {}};
    if (value) op.value = std::string(*value);
    return op;
}

}  // namespace

bool IniIsSettingsText(std::string_view text) {
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\v') || c == 0x7F) return false;
    }
    bool content = false;
    for (std::string_view line : SplitLines(text)) {
        switch (Classify(line).kind) {
        case LineKind::kSection: return true;
        case LineKind::kKey:
        case LineKind::kOther: content = true; break;
        default: break;
        }
    }
    return !content;
}

namespace {

// The entries a thread found lately, by parse, section and key as asked:
// the server asks the same few hundred keys again and again, mostly through
// the same names, and a parse never changes. Only inside a loop turn or a
// read scope, as the turn memo: a thread-local with a destructor, once
// made, keeps a library loaded with dlopen from being unloaded.
struct FoundMemo {
    std::shared_ptr<const Parsed> parsed;   // keeps the entry alive
    std::string section, key;
    const Entry* entry = nullptr;
};
constexpr unsigned kFoundSlotBits = 10;
thread_local std::array<FoundMemo, 1U << kFoundSlotBits> t_found;

const Entry* FindEntry(const std::shared_ptr<const Parsed>& parsed, std::string_view section, std::string_view key) {
    auto find = [&] {
        const Section* sec = parsed->Find(Trim(section));
        return sec == nullptr ? nullptr : sec->Find(Trim(key));
    };
    if (CurrentLoopTurn() == 0 && t_readScope == 0) return find();
    // By where the names lie: no pass over their characters before a hit.
    const std::uint64_t mixed =
        (reinterpret_cast<std::uintptr_t>(parsed.get()) ^ reinterpret_cast<std::uintptr_t>(section.data()) * 31 ^
         reinterpret_cast<std::uintptr_t>(key.data()) * 131 ^ (section.size() << 20) ^ key.size()) *
        0x9E3779B97F4A7C15ULL;
    FoundMemo& m = t_found[static_cast<std::size_t>(mixed >> (64 - kFoundSlotBits))];
    if (m.parsed == parsed && m.section == section && m.key == key) return m.entry;
    m.parsed = parsed;
    m.section.assign(section);
    m.key.assign(key);
    m.entry = find();
    return m.entry;
}

}  // namespace

std::optional<std::string> IniFind(const std::string& path, std::string_view section, std::string_view key) {
    const std::shared_ptr<const Parsed> parsed = Cache().Load(path);   // outlives the entry's use
    const Entry* entry = FindEntry(parsed, section, key);
    if (entry == nullptr) return std::nullopt;
    return entry->value;
}

std::string IniGetString(const std::string& path, std::string_view section, std::string_view key,
                         std::string_view def, std::size_t readSize) {
    std::optional<std::string> found = IniFind(path, section, key);
    std::string value = found ? std::move(*found) : std::string(def);
    if (readSize != kNoReadLimit && value.size() > readSize - 1) value.resize(readSize - 1);
    return value;
}

long IniGetInt(const std::string& path, std::string_view section, std::string_view key, long def) {
    std::optional<std::string> found = IniFind(path, section, key);
    if (!found) return def;
    std::string_view s = Trim(*found);
    bool negative = false;
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    long value = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        int digit = s[i] - '0';
        // Saturate instead of overflowing on absurdly long numbers.
        if (value > (LONG_MAX - digit) / 10) return negative ? LONG_MIN : LONG_MAX;
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

bool IniWriteString(const std::string& path, std::string_view section, std::string_view key,
                    std::optional<std::string_view> value) {
    return ApplyOps(path, {SetOp(section, key, value)}, kNewIniMode);
}

bool IniWriteHint(const std::string& path, std::string_view section, std::string_view key, std::string_view value) {
    return ApplyOps(path, {SetOp(section, key, value)}, kNewIniMode, false);
}

bool IniDeleteKey(const std::string& path, std::string_view section, std::string_view key) {
    return IniWriteString(path, section, key, std::nullopt);
}

bool IniDeleteSection(const std::string& path, std::string_view section) {
    return ApplyOps(path, {IniOp{kOpDeleteSection, std::string(Trim(section)), {}, std::nullopt, {}}}, kNewIniMode);
}

IniPairs IniGetSection(const std::string& path, std::string_view section) {
    IniPairs pairs;
    auto parsed = Cache().Load(path);
    if (const Section* sec = parsed->Find(Trim(section)))
        for (const auto& e : sec->entries) pairs.emplace_back(e.key, e.value);
    return pairs;
}

bool IniWriteSection(const std::string& path, std::string_view section, const IniPairs& pairs) {
    return ApplyOps(path, {IniOp{kOpWriteSection, std::string(Trim(section)), {}, std::nullopt, pairs}}, kNewIniMode);
}

std::vector<std::string> IniSectionNames(const std::string& path) {
    std::vector<std::string> names;
    auto parsed = Cache().Load(path);
    for (std::size_t i = 0; i < parsed->sections.size(); ++i) {
        // A section written twice is one section: list it once.
        auto it = parsed->byName.find(FoldedAscii(parsed->sections[i].name));
        if (it != parsed->byName.end() && it->second == i) names.push_back(parsed->sections[i].name);
    }
    return names;
}

bool IniHasSection(const std::string& path, std::string_view section) {
    return Cache().Load(path)->Find(Trim(section)) != nullptr;
}

std::vector<std::string> IniKeyNames(const std::string& path, std::string_view section) {
    std::vector<std::string> names;
    auto parsed = Cache().Load(path);
    if (const Section* sec = parsed->Find(Trim(section)))
        for (const auto& e : sec->entries) names.push_back(e.key);
    return names;
}

IniBatch::IniBatch(std::string path) : path_(std::move(path)) {}

void IniBatch::Set(std::string_view section, std::string_view key, std::optional<std::string_view> value) {
    Op op{kOpSet, std::string(Trim(section)), std::string(Trim(key)), std::nullopt, {}};
    if (value) op.value = std::string(*value);
    ops_.push_back(std::move(op));
}

void IniBatch::DeleteSection(std::string_view section) {
    ops_.push_back(Op{kOpDeleteSection, std::string(Trim(section)), {}, std::nullopt, {}});
}

void IniBatch::WriteSection(std::string_view section, const IniPairs& pairs) {
    ops_.push_back(Op{kOpWriteSection, std::string(Trim(section)), {}, std::nullopt, pairs});
}

bool IniBatch::Commit() {
    std::vector<IniOp> ops;
    ops.reserve(ops_.size());
    for (const auto& op : ops_) ops.push_back(IniOp{op.kind, op.section, op.key, op.value, op.pairs});
    if (!ApplyOps(path_, ops, newFileMode_)) return false;
    ops_.clear();
    return true;
}

void IniClearCache() { Cache().Clear(); }
void IniForget(const std::string& path) { Cache().Forget(path); }
void IniSetCacheEnabled(bool on) { Cache().SetEnabled(on); }
bool IniCacheEnabled() { return Cache().Enabled(); }
std::uint64_t IniForgetCount() { return Cache().ForgetCount(); }

}  // namespace plat
