/*
 * Gives typed access to the settings in the main, sweepbox and web configuration INI files. Most
 * getters and setters are generated from row lists by macros and end in ReadPath, WritePath or
 * DeletePath. Between BeginChange and CommitChange those three work on a staged change instead of
 * the files, and the commit replays it and puts files back when one fails. Outside a change,
 * getters with a slot keep their answer for an epoch that KeptLive opens and ends, so repeated
 * reads skip the INI lookup.
 */
#include "foundation/setup.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "foundation/codecs.h"
#include "foundation/helpers.h"
#include "foundation/setup_kept.h"
#include "platform/cached_file.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/window.h"

namespace qn {

namespace {

constexpr IniFile Main = IniFile::Main;
constexpr IniFile Sweepbox = IniFile::Sweepbox;
constexpr IniFile WebConfig = IniFile::WebConfig;

// Multiplies in 64 bits and then clamps: 3000000 with factor 1000 gives 3000000000, which is
// returned as 2147483647 instead of wrapping to a negative size.
std::int32_t SaturatedProduct(std::int32_t value, std::int64_t factor) {
    const std::int64_t product = static_cast<std::int64_t>(value) * factor;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(product, INT32_MIN, INT32_MAX));
}

// Parsed numbers arrive as long, which can be wider than 32 bits; a plain cast would turn a huge
// setting into an arbitrary one, so it is held at the nearest limit.
std::int32_t Clamp32(long v) { return static_cast<std::int32_t>(std::clamp<long>(v, INT32_MIN, INT32_MAX)); }

// An empty string becomes "/", the file-system root. ReadOptionalDir therefore returns before this
// call when its value is empty, and ReadDir puts the default in first.
void EnsureTrailingSlash(std::string& s) {
    if (s.empty() || s.back() != '/') s += '/';
}

// The first letter alone decides: "Yes", "y" and "yellow" are true, while "1", "True" and an empty
// value are false.
bool FirstIsY(std::string_view v) { return !v.empty() && (v[0] == 'Y' || v[0] == 'y'); }

// Whether the settings folder's kept listing answers for path: a plain file
// with one name, or no file under any spelling (its making is news too).
bool ListingVouches(const std::string& path) {
    const std::string name = plat::BaseOf(path);
    const std::optional<plat::ListedName> listed = plat::LookUpListed(plat::DirOf(path), name);
    if (!listed) return false;   // not a trusted folder
    if (!listed->present) return true;
    if (listed->spelling != name || !listed->plainFile) return false;
    struct stat st {};
    // A file reached through a symbolic link or a second hard link can be changed from another
    // folder without news in this one. lstat looks at the link itself and the link count must be
    // 1, so both cases are turned down and such a file is read afresh.
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

// A real folder directly inside appDir (dir ends with '/'): the listing of
// appDir learns of its removal.
bool ListedFolderOf(const std::string& appDir, const std::string& dir) {
    // The + 1 demands at least one character between appDir and the final '/'. For "/a/" and
    // "/a/log/" the lengths are 3 and 7, and the name cut out is the 3 characters "log". A deeper
    // path such as "/a/log/old/" is turned down by the search for '/'.
    if (dir.size() <= appDir.size() + 1 || dir.compare(0, appDir.size(), appDir) != 0) return false;
    const std::string_view name = std::string_view(dir).substr(appDir.size(), dir.size() - appDir.size() - 1);
    if (name == "." || name == ".." || name.find('/') != std::string_view::npos) return false;
    struct stat st {};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// ---- kept values ----------------------------------------------------------------

// A message reads the same settings dozens of times; the settings cache
// answers each, but through its names. On the loop thread that asked first,
// each row's answer is kept in its slot until the epoch ends: on any news of
// the settings folder's listing (another program's change shows from the
// next turn on, as the cache's own), any write or forget of the cache (this
// process's writes show at once), while a change is collected, and after the
// listing's trust period. A file the listing cannot answer for (a link, a
// second name, another folder) is never kept.
bool Setup::KeptLive(IniFile file) const {
    const unsigned long long turn = plat::CurrentLoopTurn();
    // During a change the files do not yet hold what a reader must see, so kept answers are passed
    // over until the change is committed or dropped.
    if (turn == 0 || pending_ || !kept_) return false;
    Kept& k = *kept_;
    const std::thread::id self = std::this_thread::get_id();
    std::thread::id owner = k.owner.load(std::memory_order_relaxed);
    // The first thread to come here claims the slots by exchanging the empty id for its own. Any
    // other thread is turned away before it touches the plain fields below, which is why they need
    // no lock.
    if (owner != self && (owner != std::thread::id() || !k.owner.compare_exchange_strong(owner, self))) return false;
    std::uint64_t news = plat::ListingNewsCount();
    std::uint64_t forgets = plat::IniForgetCount();
    const auto index = static_cast<std::size_t>(file);
    // The fast path for repeated reads: within one turn and with both counts unchanged, the
    // verdict reached earlier still holds, and neither the clock nor the listing is looked at.
    if (turn == k.turn && news == k.news && forgets == k.forgets) return k.vouched[index];
    const long long now = plat::MonotonicNs();
    bool fresh = true;
    if (turn != k.turn) {
        // The turn's first look: the news waiting are taken in first.
        const std::optional<std::uint64_t> listed = plat::FreshListingNews();
        fresh = listed.has_value();
        if (listed) news = *listed;
        // Counted again after the look at the listing, so a forget raised during that look belongs
        // to this epoch and does not end it at the next call.
        forgets = plat::IniForgetCount();
    }
    // Stored before the checks below, whatever they decide, so later calls in this turn can use
    // the fast path.
    k.turn = turn;
    // The epoch outlives the turn when nothing has changed, and the slots filled in earlier turns
    // stay valid. It needs a listing that answered both now and when the epoch began, equal counts
    // and an age under the trust period.
    if (fresh && k.listed && news == k.news && forgets == k.forgets &&
        now - k.since < plat::kListedTrustMs * 1'000'000LL)
        return k.vouched[index];
    // A new epoch: the counts are taken before the looks, so a change after them ends it.
    ++k.epoch;
    k.news = news;
    k.forgets = forgets;
    k.since = now;
    k.listed = fresh;
    // Without a fresh listing or with the INI cache off, no file is vouched for. The epoch has
    // moved on all the same, so answers kept earlier cannot come back.
    const bool can = fresh && plat::IniCacheEnabled();
    // The three files share one epoch, so their verdicts are renewed together. Renewing just the
    // file asked for would leave verdicts of the previous epoch standing for the other two, and
    // the fast path would return them.
    for (IniFile f : {IniFile::Main, IniFile::Sweepbox, IniFile::WebConfig})
        k.vouched[static_cast<std::size_t>(f)] = can && ListingVouches(PathOf(f));
    return k.vouched[index];
}

template <class Pick, class Fill>
auto Setup::KeptValue(std::uint16_t slot, IniFile file, Pick&& pick, Fill&& fill) const -> decltype(fill()) {
    // A row without a slot is read from the INI layer on each call. Otherwise pick chooses the
    // array that matches the value type, so one slot number can hold a text in texts and its
    // number in ints without the two disturbing each other.
    if (slot == setting::kNoSlot || !KeptLive(file)) return fill();
    return KeepIn(pick(*kept_)[slot], file, fill);
}

template <class KeptSlot, class Fill>
auto Setup::KeepIn(KeptSlot& kept, IniFile file, Fill&& fill) const -> decltype(fill()) {
    // Callers must have had a true KeptLive for this file just before, since kept_ is used here
    // unchecked. The epoch is remembered because fill may itself write a setting and so end it.
    const std::uint64_t epoch = kept_->epoch;
    // A slot counts as filled when it bears the current epoch number. Raising that number empties
    // all slots at once, with no array to clear.
    if (kept.epoch == epoch) return kept.value;
    auto value = fill();
    // A read that wrote (a default filled in) ended the epoch: nothing is kept.
    if (KeptLive(file) && kept_->epoch == epoch) {
        kept.value = value;
        kept.epoch = epoch;
    }
    return value;
}

template <class Fill>
std::string Setup::KeptText(std::uint16_t slot, IniFile file, Fill&& fill) const {
    return KeptValue(slot, file, [](Kept& k) -> auto& { return k.texts; }, fill);
}

template <class Fill>
std::int32_t Setup::KeptInt(std::uint16_t slot, IniFile file, Fill&& fill) const {
    return KeptValue(slot, file, [](Kept& k) -> auto& { return k.ints; }, fill);
}

std::string ReadSetting(const std::string& iniPath, const SettingKey& k, std::size_t size) {
    return plat::IniGetString(iniPath, k.section, k.key, k.def, size);
}

std::string ReadSetting(const std::string& iniPath, const SettingKey& k, std::string_view def, std::size_t size) {
    return plat::IniGetString(iniPath, k.section, k.key, def, size);
}

// ---- key table ----------------------------------------------------------------

const std::vector<SetupKeyInfo>& Setup::KeyTable() {
    using K = SetupKeyInfo::Kind;
    // Built on the first call and unchanged afterwards; the language guarantees that concurrent
    // first callers wait for one initialisation, so the reference can be shared between threads.
    static const std::vector<SetupKeyInfo> table = [] {
        std::vector<SetupKeyInfo> t;
// The row macros here pick the columns the table needs and ignore sizes and limits. The same lists
// are expanded again further down into accessors, so a column added to a list must be added to
// both sets of macros. Integer rows turn their default into text with #Def, so that 25 is stored
// as "25".
#define QN_ROW_TEXT(Name, F, S, Key, Size, Def, St) t.push_back({F, S, Key, K::Text, Def, St});
        QN_TEXT_KEYS(QN_ROW_TEXT)
#undef QN_ROW_TEXT
#define QN_ROW_NUMBER(Name, F, S, Key, Size, IntSize, Def, Below, To, St) t.push_back({F, S, Key, K::Number, Def, St});
        QN_NUMBER_KEYS(QN_ROW_NUMBER)
        QN_NUMBER_PREV_KEYS(QN_ROW_NUMBER)
#undef QN_ROW_NUMBER
#define QN_ROW_INT(Name, F, S, Key, Def, Lo, Hi, Below, Above, St) t.push_back({F, S, Key, K::Int, #Def, St});
        QN_INT_KEYS(QN_ROW_INT)
#undef QN_ROW_INT
#define QN_ROW_THOUSANDS(Name, F, S, Key, Size, Def, St) t.push_back({F, S, Key, K::Thousands, Def, St});
        QN_THOUSANDS_KEYS(QN_ROW_THOUSANDS)
        QN_THOUSANDS_FLOAT_KEYS(QN_ROW_THOUSANDS)
#undef QN_ROW_THOUSANDS
#define QN_ROW_FILE(Key, Def) t.push_back({Main, "Files", #Key, K::File, Def, true});
        QN_FILE_KEYS(QN_ROW_FILE)
#undef QN_ROW_FILE
#define QN_ROW_DIR(Key, Legacy, Suffix, Def) t.push_back({Main, "Directories", #Key, K::Directory, Def, true});
        QN_DIR_KEYS(QN_ROW_DIR)
#undef QN_ROW_DIR
#define QN_ROW_CRED(Name, F, S, Key, Size, Flag) t.push_back({F, S, Key, K::Credential, "", false});
        QN_CREDENTIAL_KEYS(QN_ROW_CRED)
#undef QN_ROW_CRED
#define QN_ROW_OTHER(Name, F, S, Key, Def, St) t.push_back({F, S, Key, K::Other, Def, St});
        QN_OTHER_KEYS(QN_ROW_OTHER)
#undef QN_ROW_OTHER
#define QN_ROW_FLAG(Name, F, S, Key, Def, Norm) t.push_back({F, S, Key, K::Flag, Def, Norm});
        QN_FLAG_KEYS(QN_ROW_FLAG)
#undef QN_ROW_FLAG
        return t;
    }();
    return table;
}

// ---- primitives ----------------------------------------------------------------

const std::string& Setup::PathOf(IniFile file) const {
    // Main leaves the switch for the final return, so the function yields a valid reference for
    // any value of file.
    switch (file) {
    case IniFile::Sweepbox:
        return sweepboxIni_;
    case IniFile::WebConfig:
        return webConfigIni_;
    case IniFile::Main:
        break;
    }
    return mainIni_;
}

std::string Setup::Read(const TextKey& k) const { return Read(k.file, k.section, k.key, k.def, k.size); }

std::string Setup::PendingKey(const std::string& path, std::string_view section, std::string_view key) {
    // The parts are joined by line breaks, which cannot occur inside an INI section or key name,
    // and lower-cased because those names are matched without regard to case. With an empty key
    // the result ends right after the section's line break: it is the common prefix of that
    // section's entries and also serves as its cleared mark.
    std::string k = path + '\n' + std::string(section) + '\n' + std::string(key);
    ToLowerAscii(k);
    return k;
}

std::string Setup::Read(IniFile file, std::string_view section, std::string_view key, std::string_view def,
                        std::size_t size) const {
    return ReadPath(PathOf(file), section, key, def, size);
}

std::string Setup::ReadPath(const std::string& path, std::string_view section, std::string_view key,
                            std::string_view def, std::size_t size) const {
    if (pending_) {
        // The staged change is asked in a fixed order. An entry with a value gives that value; an
        // entry without one was deleted and gives def; a cleared section with no entry for the key
        // gives def too. When none of these applies, the file answers.
        const auto it = pending_->values.find(PendingKey(path, section, key));
        const bool cleared = pending_->clearedSections.count(PendingKey(path, section, ""));
        if (it != pending_->values.end() || cleared) {
            std::string v = it != pending_->values.end() && it->second ? *it->second : std::string(def);
            // The size counts a terminator, so a size of 5 keeps 4 characters. The cut is made
            // here because a staged value has not passed through the file reader, which applies
            // the limit itself.
            if (size != plat::kNoReadLimit && v.size() > size - 1) v.resize(size - 1);
            return v;
        }
    }
    return plat::IniGetString(path, section, key, def, size);
}

bool Setup::WriteAt(const std::string& path, std::string_view section, std::string_view key,
                    std::string_view value) {
    const auto current = plat::IniFind(path, section, key);
    // Saving an unchanged value costs no rewrite and does not disturb the kept answers. The
    // comparison is exact, so "yes" over "Yes" is written, and so is an empty value over a missing
    // key.
    if (current && *current == value) return true;
    return plat::IniWriteString(path, section, key, value);
}

bool Setup::Write(IniFile file, std::string_view section, std::string_view key, std::string_view value) const {
    return WritePath(PathOf(file), section, key, value);
}

bool Setup::WritePath(const std::string& path, std::string_view section, std::string_view key,
                      std::string_view value) const {
    if (!pending_) return WriteAt(path, section, key, value);
    const std::string id = PendingKey(path, section, key);
    const auto it = pending_->values.find(id);
    const bool cleared = pending_->clearedSections.count(PendingKey(path, section, ""));
    // The current value is what a reader inside the change would see: the staged entry first, then
    // nothing if the section was cleared, then the file. Comparing with the file alone would drop
    // a write that sets a key back to its old value after an earlier step changed it.
    const auto current = it != pending_->values.end() ? it->second
                         : cleared                   ? std::nullopt
                                                     : plat::IniFind(path, section, key);
    if (current && *current == value) return true;
    // Two records are kept in step: values answers reads while the change is open, and ops holds
    // the steps in order for the commit. The true returned here means staged; a file that cannot
    // be written shows up in CommitPending.
    pending_->values[id] = std::string(value);
    pending_->ops[path].emplace_back(std::string(section), std::string(key), std::string(value));
    return true;
}

bool Setup::Delete(IniFile file, std::string_view section, std::string_view key) const {
    return DeletePath(PathOf(file), section, key);
}

bool Setup::DeletePath(const std::string& path, std::string_view section, std::string_view key) const {
    // A key that is not there costs no rewrite (the directory getters drop
    // their legacy key on every call).
    if (!pending_) return !plat::IniFind(path, section, key) || plat::IniDeleteKey(path, section, key);
    const std::string id = PendingKey(path, section, key);
    const auto it = pending_->values.find(id);
    const bool cleared = pending_->clearedSections.count(PendingKey(path, section, ""));
    const auto current = it != pending_->values.end() ? it->second
                         : cleared                   ? std::nullopt
                                                     : plat::IniFind(path, section, key);
    if (!current) return true;
    // The entry is set to no value instead of being erased. With no entry, ReadPath would fall
    // through to the file, which still holds the key until the commit.
    pending_->values[id] = std::nullopt;
    pending_->ops[path].emplace_back(std::string(section), std::string(key), std::nullopt);
    return true;
}

void Setup::DeleteSectionAt(const std::string& path, std::string_view section) const {
    // The section's keys read as missing from here on, also those set earlier in the change.
    const std::string prefix = PendingKey(path, section, "");
    // The map is sorted, so the entries of the section lie side by side from the first one not
    // less than the prefix. The loop ends at the first entry that does not begin with it, and
    // erase hands back the next position.
    for (auto it = pending_->values.lower_bound(prefix);
         it != pending_->values.end() && it->first.compare(0, prefix.size(), prefix) == 0;)
        it = pending_->values.erase(it);
    // Hides the keys still in the file. Keys written after this get entries in values, which
    // ReadPath consults before the mark, so a section can be cleared and refilled within one
    // change.
    pending_->clearedSections[prefix] = true;
    // An empty key with no value is the code for deleting the whole section; CommitPending tests
    // for exactly this pair. pending_ must be set, which the callers check.
    pending_->ops[path].emplace_back(std::string(section), std::string(), std::nullopt);
}

bool Setup::CommitPending(bool whole) const {
    if (!pending_) return true;
    // Moved out at once, so the change is over whether the commit succeeds or fails, and reads and
    // writes that follow go to the files again.
    const auto pending = std::move(pending_);
    // What each file held before: a file that fails puts back those already rewritten.
    std::vector<std::pair<std::string, std::optional<std::string>>> before;
    bool ok = true;
    for (const auto& [path, ops] : pending->ops) {
        // Resolved once, so that the copy taken now and the restore further down concern the same
        // file even when its name on disk differs in case.
        const std::string target = plat::ResolveNoCase(path);
        std::optional<std::string> old = plat::ReadFile(target);
        // A file that does not exist passes this test: its old content is recorded as absent, and
        // undoing the commit then means removing the file.
        if (!old && plat::FileExistsAt(target)) {
            ok = false;   // unreadable: nothing could be put back either
            if (whole) break;
            continue;
        }
        plat::IniBatch batch(path);
        // The order of the steps matters. SaveList stages a section delete followed by new keys;
        // replayed the other way round, the delete would take the new keys with it.
        for (const auto& [section, key, value] : ops) {
            if (key.empty() && !value) batch.DeleteSection(section);
            else batch.Set(section, key, value ? std::optional<std::string_view>(*value) : std::nullopt);
        }
        if (!batch.Commit()) {
            ok = false;
            if (whole) break;
            continue;   // the start-up keeps what could be written
        }
        // Recorded after the commit succeeded, so the list holds just the files that were really
        // rewritten and the undo leaves the others alone.
        before.emplace_back(target, std::move(old));
    }
    // With whole false, the files that could be written stay written and the result tells that
    // some failed. With whole true, the first failure ended the loop and the files before it are
    // restored below.
    if (ok || !whole) return ok;
    for (auto it = before.rbegin(); it != before.rend(); ++it) {
        if (it->second) plat::AtomicReplace(it->first, *it->second, true, 0600);
        else std::remove(it->first.c_str());
        // The file has just been replaced or removed without going through the INI functions, so
        // its cached content must go; otherwise reads could still return the values that were
        // undone.
        plat::IniForget(it->first);
    }
    return false;
}

std::string Setup::GetMainKey(std::string_view section, std::string_view key, std::size_t size) const {
    return Read(Main, section, key, "", size);
}

bool Setup::SetMainKey(std::string_view section, std::string_view key, std::string_view value) const {
    return Write(Main, section, key, value);
}

std::string Setup::GetKey(const SettingKey& k, std::size_t size) const {
    return Read(k.file, k.section, k.key, k.def, size);
}

bool Setup::SetKey(const SettingKey& k, std::string_view value) const { return Write(k.file, k.section, k.key, value); }

// A missing value deletes the key, while an empty one stores an empty value. Both routes join a
// change in progress if there is one.
bool Setup::SetKeyAt(const std::string& path, std::string_view section, std::string_view key,
                     std::optional<std::string_view> value) const {
    return value ? WritePath(path, section, key, *value) : DeletePath(path, section, key);
}

// Changes do not nest: a second call replaces the staged change, and the steps gathered so far are
// lost without reaching a file.
void Setup::BeginChange() const { pending_ = std::make_unique<Pending>(); }

bool Setup::CommitChange() const { return CommitPending(true); }

// No file was touched, so answers kept before the change can serve again as long as their epoch
// holds.
void Setup::DropChange() const { pending_.reset(); }

std::int32_t Setup::ReadNumber(const TextKey& k, std::int32_t below, std::int32_t to) const {
    const std::int32_t v = DecimalToInt(Read(k));
    // A number under the limit is replaced by the row's own substitute, not raised to the limit:
    // with below 1 and to 10, a stored "0" gives 10.
    return v < below ? to : v;
}

std::int32_t Setup::ReadInt(IniFile file, std::string_view section, std::string_view key, long def, long lo,
                            long hi, long below, long above) const {
    long v = def;
    if (pending_) {
        // As the file's reader would take the value the change holds.
        const std::string text = Read(file, section, key, "\x01", plat::kNoReadLimit);
        // The text "\x01" given as default tells a missing key from an empty one. Missing leaves v
        // at def, whereas an empty staged value goes through strtol and becomes 0.
        if (text != "\x01") {
            std::size_t at = 0;
            while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
            // strtol stops at the first character that does not fit, so "25x" counts as 25 and
            // text without leading digits as 0.
            v = std::strtol(text.c_str() + at, nullptr, 10);
        }
    } else {
        v = plat::IniGetInt(PathOf(file), section, key, def);
    }
    // Values outside lo and hi are replaced by below and above, which need not equal the limits.
    // GetMaxDNSLookupAttemptsInt passes lo 1 and below 0, so a stored -4 comes back as 0. The
    // default passes through the same test.
    if (v < lo) return Clamp32(below);
    if (v > hi) return Clamp32(above);
    return Clamp32(v);
}

void Setup::Log(const std::string& line) const {
    // The hook is optional; with none set the line is dropped.
    if (hooks_.log) hooks_.log(line);
}

// ---- generated accessors --------------------------------------------------------

// The getters the rows share: the text as read, and a number key's value.
#define QN_DEF_TEXT_GETTER(Name, F, S, K, Size, Def)                                                   \
    std::string Setup::Get##Name() const {                                                             \
        return KeptText(setting::kSlot##Name, F, [&] { return Read(F, S, K, Def, Size); });           \
    }
// The Int getter reads the key again with its own IntSize instead of converting the text getter's
// answer, so the two can be cut at different lengths. They share a slot number but not an array:
// one is kept in texts, the other in ints.
#define QN_DEF_NUMBER_GETTERS(Name, F, S, K, Size, IntSize, Def, Below, To)                            \
    QN_DEF_TEXT_GETTER(Name, F, S, K, Size, Def)                                                       \
    std::int32_t Setup::Get##Name##Int() const {                                                       \
        return KeptInt(setting::kSlot##Name, F, [&] { return ReadNumber({F, S, K, IntSize, Def}, Below, To); }); \
    }

// The setter's true covers a value that was already stored and, inside a change, one that is
// merely staged.
#define QN_DEF_TEXT(Name, F, S, K, Size, Def, St)                                                      \
    QN_DEF_TEXT_GETTER(Name, F, S, K, Size, Def)                                                       \
    bool Setup::Set##Name(std::string_view value) const { return Write(F, S, K, value); }
// The setters below differ in what they return. Those of the text, plain number, thousands, file,
// directory and credential rows tell whether the write was accepted; those of the previous-value
// and integer rows return the value in force before, which must be read ahead of the write. In the
// thousands rows, the integer form saturates, while the floating form keeps fractions: "1.5"
// becomes 1500.0.
QN_TEXT_KEYS(QN_DEF_TEXT)
#undef QN_DEF_TEXT

#define QN_DEF_NUMBER(Name, F, S, K, Size, IntSize, Def, Below, To, St)                                \
    QN_DEF_NUMBER_GETTERS(Name, F, S, K, Size, IntSize, Def, Below, To)                                \
    bool Setup::Set##Name(std::string_view value) const { return Write(F, S, K, value); }
QN_NUMBER_KEYS(QN_DEF_NUMBER)
#undef QN_DEF_NUMBER

#define QN_DEF_NUMBER_PREV(Name, F, S, K, Size, IntSize, Def, Below, To, St)                           \
    QN_DEF_NUMBER_GETTERS(Name, F, S, K, Size, IntSize, Def, Below, To)                                \
    std::int32_t Setup::Set##Name(std::string_view value) const {                                     \
        const std::int32_t previous = Get##Name##Int();                                               \
        Write(F, S, K, value);                                                                         \
        return previous;                                                                               \
    }
QN_NUMBER_PREV_KEYS(QN_DEF_NUMBER_PREV)
#undef QN_DEF_NUMBER_PREV

#define QN_DEF_INT(Name, F, S, K, Def, Lo, Hi, Below, Above, St)                                       \
    std::int32_t Setup::Get##Name() const {                                                            \
        return KeptInt(setting::kSlot##Name, F, [&] { return ReadInt(F, S, K, Def, Lo, Hi, Below, Above); }); \
    }                                                                                                  \
    std::int32_t Setup::Set##Name(std::int32_t value) const {                                         \
        const std::int32_t previous = Get##Name();                                                     \
        Write(F, S, K, std::to_string(value));                                                         \
        return previous;                                                                               \
    }
QN_INT_KEYS(QN_DEF_INT)
#undef QN_DEF_INT

#define QN_DEF_THOUSANDS(Name, F, S, K, Size, Def, St)                                                 \
    QN_DEF_TEXT_GETTER(Name, F, S, K, Size, Def)                                                       \
    std::int32_t Setup::Get##Name##Bytes() const { return SaturatedProduct(DecimalToInt(Get##Name()), 1000); } \
    bool Setup::Set##Name(std::string_view value) const { return Write(F, S, K, value); }
QN_THOUSANDS_KEYS(QN_DEF_THOUSANDS)
#undef QN_DEF_THOUSANDS

#define QN_DEF_THOUSANDS_F(Name, F, S, K, Size, Def, St)                                               \
    QN_DEF_TEXT_GETTER(Name, F, S, K, Size, Def)                                                       \
    double Setup::Get##Name##Bytes() const { return std::strtod(Get##Name().c_str(), nullptr) * 1000.0; } \
    bool Setup::Set##Name(std::string_view value) const { return Write(F, S, K, value); }
QN_THOUSANDS_FLOAT_KEYS(QN_DEF_THOUSANDS_F)
#undef QN_DEF_THOUSANDS_F
#undef QN_DEF_TEXT_GETTER
#undef QN_DEF_NUMBER_GETTERS

#define QN_DEF_FILE(Key, Def)                                                                          \
    std::string Setup::GetFiles##Key() const {                                                         \
        return KeptText(setting::kSlotFiles##Key, Main, [&] { return ReadFileKey(#Key, Def); });        \
    }                                                                                                  \
    bool Setup::SetFiles##Key(std::string_view value) const { return Write(Main, "Files", #Key, value); }
QN_FILE_KEYS(QN_DEF_FILE)
#undef QN_DEF_FILE

#define QN_DEF_DIR(Key, Legacy, Suffix, Def)                                                           \
    std::string Setup::Get##Key() const {                                                              \
        return KeptDir(setting::kSlotDir##Key, {"Directories", #Key, Legacy, Suffix, Def, true});       \
    }                                                                                                  \
    bool Setup::Set##Key(std::string_view value) const { return Write(Main, "Directories", #Key, value); }
QN_DIR_KEYS(QN_DEF_DIR)
#undef QN_DEF_DIR

#define QN_DEF_CRED(Name, F, S, K, Size, Flag)                                                         \
    std::string Setup::Get##Name() const { return ReadCredential({F, S, K, Size, Flag}); }            \
    bool Setup::Set##Name(std::string_view value) const { return WriteCredential({F, S, K, Size, Flag}, value); }
QN_CREDENTIAL_KEYS(QN_DEF_CRED)
#undef QN_DEF_CRED

// ---- files, directories, credentials -------------------------------------------

bool Setup::IsFullPathFileKey(std::string_view key) {
    return EqualsNoCase(key, "HostsFile") || EqualsNoCase(key, "Background");
}

// Every other key names a file of the application directory that the program
// may rewrite: a value with a directory part (from an upload or a hand edit)
// would reach any file of the machine, so it is refused for the default.
std::string Setup::ReadFileKey(std::string_view key, std::string_view def) const {
    std::string v = Read(Main, "Files", key, def, kSetupFileReadSize);
    // A single trailing '/' is taken off before the test, so "hosts.txt/" is judged, and returned,
    // as "hosts.txt".
    if (!v.empty() && v.back() == '/') v.pop_back();
    // An empty value is returned as it is and not replaced by def. The two keys named in
    // IsFullPathFileKey may carry a directory part; the rest must pass as a bare file name.
    if (v.empty() || IsFullPathFileKey(key) || IsPlainFileName(v)) return v;
    bool first = false;
    {
        std::lock_guard<std::mutex> hold(refusedLock_);
        // The set remembers key and value together, so a refused value is reported once however
        // often it is read, and a different refused value for the same key is reported again.
        first = refusedFileKeys_.insert(std::string(key) + '=' + v).second;
    }
    // Logged after the lock is released, so the hook does not run while refusedLock_ is held and
    // may itself read file settings.
    if (first)
        Log("[INIT] [Files] " + std::string(key) + "=" + v +
            " is not a file name of the application directory; refused, \"" + std::string(def) + "\" is used");
    return std::string(def);
}

// The key wins over the legacy key of older versions; a legacy value alone
// becomes the key (legacy directory + suffix). The user's spelling is kept.
// An empty value counts as missing: it would otherwise name the file-system
// root as a queue or log directory.
std::string Setup::ReadDir(const DirKey& k) const {
    // The key wins over an older version's key, which goes; a lone older key
    // is converted. Asked many times a message: two reads when nothing is to do.
    std::string dir = Read(Main, k.section, k.key, "", kSetupDirValueReadSize);
    if (!dir.empty()) {
        // Asked for on each read with a value present, yet cheap: DeletePath looks first and
        // rewrites nothing once the older key has gone.
        Delete(Main, k.section, k.legacy);
    } else if (std::string legacy = Read(Main, k.section, k.legacy, "", kSetupDirReadSize); !legacy.empty()) {
        Delete(Main, k.section, k.legacy);
        // Needed before the suffix is joined on: an older value "/data" with the suffix "queue"
        // becomes "/data/queue" and not "/dataqueue".
        EnsureTrailingSlash(legacy);
        Write(Main, k.section, k.key, legacy + std::string(k.suffix));
        // Read back instead of reusing the joined string, so this first answer has passed the same
        // length limit as the ones that later calls get.
        dir = Read(Main, k.section, k.key, "", kSetupDirValueReadSize);
    }
    // The default is taken relative to the application directory, except in a work copy, where it
    // is returned without that prefix.
    if (dir.empty()) dir = workCopy_ ? std::string(k.def) : appDir_ + std::string(k.def);
    EnsureTrailingSlash(dir);
    // A work copy does not create folders, and neither does a key whose create mark is off, such
    // as the root mail path.
    if (k.create && !workCopy_ && !plat::DirExistsAt(dir)) MakeDirPath(dir);
    return dir;
}

std::string Setup::KeptDir(std::uint16_t slot, const DirKey& k) const {
    if (!KeptLive(Main)) return ReadDir(k);
    // Directories share the texts array with the plain text rows, so their slot numbers must not
    // overlap.
    Kept::Slot<std::string>& t = kept_->texts[slot];
    const std::uint64_t epoch = kept_->epoch;
    if (t.epoch == epoch) {
        // A folder elsewhere is looked for as every read did.
        if (!kept_->listedDirs[slot] && k.create && !plat::DirExistsAt(t.value)) MakeDirPath(t.value);
        return t.value;
    }
    std::string dir = ReadDir(k);
    // Converting an older key writes to the file and ends the epoch, so that first answer is not
    // kept; the next call finds nothing to convert and fills the slot.
    if (KeptLive(Main) && kept_->epoch == epoch) {
        t.value = dir;
        kept_->listedDirs[slot] = ListedFolderOf(appDir_, dir);
        t.epoch = epoch;
    }
    return dir;
}

std::string Setup::ReadOptionalDir(const SettingKey& k, std::size_t size) const {
    std::string dir = Read(k, size);
    // Empty means that no folder is set and is passed on as such; unlike ReadDir, there is no
    // default and no folder is made.
    if (dir.empty()) return dir;
    EnsureTrailingSlash(dir);
    if (!workCopy_ && !plat::DirExistsAt(dir)) MakeDirPath(dir);
    return dir;
}

std::string Setup::ReadCredential(const CredKey& k) const {
    if (!k.flagKey.empty() &&
        EqualsNoCase(Read(k.file, k.section, k.flagKey, "", kSetupFlagKeyReadSize), "Yes")) {
        // A plain value of an older version: store it scrambled, then drop the mark.
        const std::string plain = Read(k.file, k.section, k.key, "", k.size);
        if (Write(k.file, k.section, k.key, plain.empty() ? std::string() : ScrambleValue(plain))) {
            // The mark goes after the scrambled value has been stored. In the reverse order, a
            // failed write would leave a plain value without its mark, and later reads would
            // unscramble text that was never scrambled.
            Delete(k.file, k.section, k.flagKey);
        }
    }
    // Read again after the conversion, so a value just converted and one stored long ago take the
    // same way out.
    const std::string stored = Read(k.file, k.section, k.key, "", k.size);
    return stored.empty() ? std::string() : UnscrambleValue(stored);
}

bool Setup::WriteCredential(const CredKey& k, std::string_view value) const {
    // Empty is stored as empty and not scrambled, matching ReadCredential, which returns an empty
    // stored value without unscrambling it.
    return Write(k.file, k.section, k.key, value.empty() ? std::string() : ScrambleValue(value));
}

// ---- hand-written accessors -------------------------------------------------------

bool Setup::SetVersionName() const { return Write(setting::kVersionName, kProductName); }
std::string Setup::GetIdString() const {
    return KeptText(setting::kSlotIdString, Main, [&] { return Read(setting::kIdString, idString_, 260); });
}
bool Setup::SetIdString() const { return SetIdString(idString_); }
bool Setup::SetIdString(std::string_view value) const { return Write(setting::kIdString, value); }

std::string Setup::GetDomainName() const {
    return KeptText(setting::kSlotDomainName, Main, [&] {
        std::string v = Read(setting::kDomainName, 128);
        // Filling in the placeholder is a write from inside a getter. It ends the epoch, so this
        // answer is not kept; the following call reads the stored name and keeps that.
        if (v.empty()) {
            v = kPlaceholderDomain;
            SetDomainName(v);
        }
        // SetDomainName already stores lower case; this covers a name typed into the file by hand,
        // so callers can rely on the case.
        ToLowerAscii(v);
        return v;
    });
}

bool Setup::SetDomainName(std::string_view value) const {
    std::string v(value);
    ToLowerAscii(v);
    return Write(setting::kDomainName, v);
}

std::string Setup::GetHeloDomainName() const {
    std::string v = Read(setting::kHeloDomainName, 128);
    // Falls back to the main domain when no separate name is set. A separate name keeps its
    // spelling, while the fallback comes in lower case.
    return v.empty() ? GetDomainName() : v;
}

bool Setup::SetHeloDomainName(std::string_view value) const { return Write(setting::kHeloDomainName, value); }

std::string Setup::GetDomainIp(bool detect) const {
    // The key as it stands is kept; only an empty or missing one depends on detect.
    std::string v = KeptText(setting::kSlotDomainIp, Main, [&] { return Read(setting::kDomainIp, "", 20); });
    if (!v.empty()) return v;
    // Without detection, or in a work copy, nothing is written; the row's own default applies to a
    // missing key.
    if (!detect || workCopy_) return Read(setting::kDomainIp, 20);
    std::optional<std::string> found;
    if (hooks_.localIp) found = hooks_.localIp();
    v = (found && !found->empty()) ? *found : "127.0.0.1";
    Write(setting::kDomainIp, v);
    return v;
}

bool Setup::SetDomainIp(std::string_view value) const { return Write(setting::kDomainIp, value); }

int Setup::GetStartSessions() const {
    const std::string v = Read(setting::kStartSessions, 1000);
    if (EqualsNoCase(v, "Minimized")) return 2;
    if (EqualsNoCase(v, "Hidden")) return 3;
    return 1;
}

int Setup::SetStartSessions(int mode) const {
    const int previous = GetStartSessions();
    // 2 and 3 have their own words and any other mode is stored as "Normal", which
    // GetStartSessions reads as 1, like any word it does not know.
    Write(setting::kStartSessions, mode == 2 ? "Minimized" : mode == 3 ? "Hidden" : "Normal");
    return previous;
}

int Setup::GetStartQuillon() const {
    const std::string v = Read(setting::kStartQuillon, 1000);
    if (EqualsNoCase(v, "Maximized")) return kStartMaximized;
    if (EqualsNoCase(v, "SystemTray")) return kStartSystemTray;
    return kStartDefault;
}

int Setup::SetStartQuillon(int id) const {
    const int previous = GetStartQuillon();
    // Any id other than the default and maximized ones is stored as "SystemTray".
    Write(setting::kStartQuillon,
          id == kStartDefault ? "Default" : id == kStartMaximized ? "Maximized" : "SystemTray");
    return previous;
}

std::string Setup::GetMaxDNSLookupAttempts() const {
    std::string v = Read(setting::kMaxDNSLookupAttempts, 5);
    return DecimalToInt(v) <= 0 ? std::string("3") : v;
}

std::int32_t Setup::GetMaxDNSLookupAttemptsInt() const {
    // Differs from the text form for values below 1: a stored "0" gives "3" there and 0 here. The
    // 3 passed here applies to a missing key.
    return ReadInt(setting::kMaxDNSLookupAttempts, 3, 1, INT32_MAX, 0, INT32_MAX);
}

bool Setup::SetMaxDNSLookupAttempts(std::string_view value) const {
    return Write(setting::kMaxDNSLookupAttempts, value);
}

bool Setup::GetExpertMode() const {
    const std::string v = Read(setting::kExpertMode, 1000);
    // Running as a service switches expert mode on whatever the key says, so after
    // SetExpertMode(false) this can still return true.
    return EqualsNoCase(v, "Yes") || FirstIsY(v) || GetYesNo(setting::kServiceRunAsService);
}

bool Setup::SetExpertMode(bool on) const {
    // The effective mode is returned, including the part the service flag plays, and not merely
    // the stored key.
    const bool previous = GetExpertMode();
    SetYesNo(setting::kExpertMode, on);
    return previous;
}

std::string Setup::GetPopCheckInterval() const { return Read(setting::kPopCheckInterval, 4); }

std::int32_t Setup::GetPopCheckIntervalInt() const {
    // A missing key, zero and negative numbers all come back as 0, so a caller has one value to
    // test for.
    return ReadInt(setting::kPopCheckInterval, 0, 1, INT32_MAX, 0, INT32_MAX);
}

bool Setup::SetPopCheckInterval(std::string_view value) const {
    return Write(setting::kPopCheckInterval, value);
}

int Setup::GetLogonType() const {
    return EqualsNoCase(Read(setting::kLogonType, 256), "Network") ? 3 : 2;
}

int Setup::SetLogonType(int type) const {
    const int previous = GetLogonType();
    Write(setting::kLogonType, type == 3 ? "Network" : "Interactive");
    return previous;
}

std::string Setup::GetRootMailPath() const {
    const SettingKey& k = setting::kRootMailPath;
    // The row's default serves twice, as the folder used when no key is set and as the suffix
    // joined to an older "RootMail" value. The last argument keeps ReadDir from creating the
    // folder.
    return ReadDir({k.section, k.key, "RootMail", k.def, k.def, false});
}

bool Setup::SetRootMailPath(std::string_view value) const { return Write(setting::kRootMailPath, value); }

std::string Setup::GetBackupDir() const { return ReadOptionalDir(setting::kBackupDir, 256); }
bool Setup::SetBackupDir(std::string_view value) const { return Write(setting::kBackupDir, value); }

std::string Setup::GetSweepboxSavePath() const {
    return ReadOptionalDir(setting::kSweepboxSavePath, 260);
}


bool Setup::SetPaneLayout(int layout) const {
    // Layouts run from 1 to 4; anything else, such as 0 or 7, is stored as 1.
    return Write(setting::kPaneLayout, std::to_string(layout >= 1 && layout <= 4 ? layout : 1));
}

bool Setup::GetDependancy(int n, std::string& out) const {
    // "/" as the default marks a missing key. A key that is present but empty therefore returns
    // true with an empty out, and after false out holds "/", not a name.
    out = Read(Main, "Service", "Dependancy" + std::to_string(n), "/", 260);
    return out != "/";
}

bool Setup::SetDependancy(int n, std::string_view value) const {
    return Write(Main, "Service", "Dependancy" + std::to_string(n), value);
}

bool Setup::RemoveServiceSection() const {
    if (!pending_) return plat::IniDeleteSection(mainIni_, "Service");
    DeleteSectionAt(mainIni_, "Service");
    return true;
}

// ---- Yes/No flags ---------------------------------------------------------------------

bool Setup::GetYesNo(const SettingKey& flag) const {
    return KeptValue(flag.slot, flag.file, [](Kept& k) -> auto& { return k.flags; },
                     [&] { return FirstIsY(Read(flag.file, flag.section, flag.key, flag.def, kSetupYesNoReadSize)); });
}

std::optional<long> Setup::GetOptionalNumber(const SettingKey& k) const {
    return KeptValue(k.slot, k.file, [](Kept& kept) -> auto& { return kept.numbers; }, [&]() -> std::optional<long> {
        // Read without a length limit, so a long run of digits is not cut into a smaller number.
        const std::string text = Read(k.file, k.section, k.key, "", plat::kNoReadLimit);
        // Missing and blank both mean no number, which is different from 0: "12k" gives 12 and
        // "abc" gives 0.
        if (text.find_first_not_of(" \t") == std::string::npos) return std::nullopt;
        return std::strtol(text.c_str(), nullptr, 10);
    });
}

std::optional<std::string> Setup::FindMain(std::string_view section, std::string_view key) const {
    constexpr std::size_t kFoundMax = 512;   // names come from the code: a bound, not a working size
    if (!KeptLive(Main)) return plat::IniFind(mainIni_, section, key);
    char buf[128];
    const std::size_t size = section.size() + 1 + key.size();
    // The lower-cased name is built on the stack so that a hit allocates nothing. Names over 128
    // characters together, separator included, are looked up directly and not kept.
    if (size > sizeof buf) return plat::IniFind(mainIni_, section, key);
    std::size_t n = 0;
    for (char c : section) buf[n++] = c;
    buf[n++] = '\n';
    for (char c : key) buf[n++] = c;
    for (std::size_t i = 0; i < n; ++i)
        if (buf[i] >= 'A' && buf[i] <= 'Z') buf[i] = static_cast<char>(buf[i] - 'A' + 'a');
    const std::string_view name(buf, n);
    auto it = kept_->found.find(name);
    if (it == kept_->found.end()) {
        // Emptying the whole map keeps it within 512 names; the price is one fresh lookup for each
        // name asked for again.
        if (kept_->found.size() >= kFoundMax) kept_->found.clear();
        it = kept_->found.emplace(std::string(name), Kept::Slot<std::optional<std::string>>{}).first;
    }
    // The slot is held by reference while the fill runs, so the fill must not call FindMain: a
    // nested call could clear the map underneath it.
    return KeepIn(it->second, Main, [&] { return plat::IniFind(mainIni_, section, key); });
}

bool Setup::SetYesNo(const SettingKey& flag, bool on) const {
    return Write(flag.file, flag.section, flag.key, on ? "Yes" : "No");
}

bool Setup::GetYesNo(std::string_view section, std::string_view key, std::string_view def) const {
    // Names given at run time have no slot, so this form reads through on each call, unlike the
    // one that takes a SettingKey.
    return FirstIsY(Read(Main, section, key, def, kSetupYesNoReadSize));
}

bool Setup::SetYesNo(std::string_view section, std::string_view key, bool flag) const {
    return Write(Main, section, key, flag ? "Yes" : "No");
}

bool Setup::GetYesNoInFile(std::string_view section, std::string_view key, std::string_view def,
                           std::string_view fileName) const {
    // The file lies in the application directory and need not be one of the three known ones, so
    // its answers are not kept. ReadPath still shows values staged for it in an open change.
    return FirstIsY(ReadPath(appDir_ + std::string(fileName), section, key, def, kSetupYesNoReadSize));
}

bool Setup::SetYesNoInFile(std::string_view section, std::string_view key, bool flag,
                           std::string_view fileName) const {
    return WritePath(appDir_ + std::string(fileName), section, key, flag ? "Yes" : "No");
}

// ---- numbered-key lists -------------------------------------------------------------------

std::vector<std::string> Setup::LoadList(IniFile file, std::string_view section, std::string_view prefix) const {
    std::vector<std::string> out;
    for (std::size_t n = 0; n < kSetupListMaxKeys; ++n) {
        // Counting starts at 0: with Ip0, Ip1 and Ip3 in the file, the list has two entries. An
        // empty value ends it just like a missing key, so lists to be saved must not contain empty
        // entries.
        std::string v = Read(file, section, std::string(prefix) + std::to_string(n), "", kSetupListReadSize);
        if (v.empty()) break;  // a gap ends the list
        out.push_back(std::move(v));
    }
    return out;
}

int Setup::SaveList(IniFile file, std::string_view section, std::string_view prefix,
                    const std::vector<std::string>& list) const {
    if (pending_) {
        DeleteSectionAt(PathOf(file), section);
        // The marker records that the list was saved, even with no entries. SaveConfigIP and
        // SaveParseHeaders look for it before they put defaults in, so without it an emptied list
        // would fill up again.
        Write(file, section, "Section", "Present");
        for (std::size_t i = 0; i < list.size(); ++i)
            Write(file, section, std::string(prefix) + std::to_string(i), list[i]);
        return static_cast<int>(list.size());
    }
    // Delete, marker and entries go out in one commit, so old and new entries do not mix: a list
    // going from five entries to two leaves no third to fifth behind.
    plat::IniBatch batch(PathOf(file));
    batch.DeleteSection(section);
    batch.Set(section, "Section", "Present");
    for (std::size_t i = 0; i < list.size(); ++i) {
        batch.Set(section, std::string(prefix) + std::to_string(i), list[i]);
    }
    // -1: the file could not be written (nothing changed).
    return batch.Commit() ? static_cast<int>(list.size()) : -1;
}

std::vector<std::string> Setup::LoadConfigIP() const {
    auto list = LoadList(Main, "ConfigIP", "Ip");
    for (auto& entry : list) ToUpperAscii(entry);
    return list;
}

void Setup::SaveConfigIP(const std::vector<std::string>* list) const {
    // A null list asks for the default to be put in where none was saved, while a pointer to an
    // empty list stores an empty one that stays empty.
    if (list != nullptr) {
        SaveList(Main, "ConfigIP", "Ip", *list);
    } else if (Read(Main, "ConfigIP", "Section", "", kSetupListReadSize).empty()) {
        Write(Main, "ConfigIP", "Ip0", "*.*.*.*");
    }
}

std::vector<std::string> Setup::LoadLanDomains() const { return LoadList(Main, "LanDomain", "Domain"); }

int Setup::SaveLanDomains(const std::vector<std::string>& list) const {
    return SaveList(Main, "LanDomain", "Domain", list);
}

// Looking at the first key is enough, since LoadList returns nothing when number 0 is missing or
// empty.
bool Setup::HasLanDomains() const { return !Read(Main, "LanDomain", "Domain0", "", 1000).empty(); }

std::vector<std::string> Setup::LoadParseHeaders() const {
    auto list = LoadList(Sweepbox, "ParseHeaders", "Hdr");
    for (auto& entry : list) {
        // back() needs a non-empty string, which LoadList ensures by stopping at the first empty
        // value. An entry "to" becomes "TO:", and "To:" gets no second colon.
        if (entry.back() != ':') entry += ':';
        ToUpperAscii(entry);
    }
    return list;
}

void Setup::SaveParseHeaders(const std::vector<std::string>* list) const {
    if (list != nullptr) {
        SaveList(Sweepbox, "ParseHeaders", "Hdr", *list);
        return;
    }
    if (!Read(Sweepbox, "ParseHeaders", "Section", "", kSetupListReadSize).empty()) return;
    static constexpr std::string_view kDefaults[] = {"X-POP3-Rcpt:", "Resent-To:",     "To:",
                                                     "Cc:",          "Apparently-To:", "X-Apparently-To:"};
    // Inside a change the entries are staged one by one; WritePath skips those that already hold
    // the default.
    if (pending_) {
        for (std::size_t i = 0; i < std::size(kDefaults); ++i) {
            Write(Sweepbox, "ParseHeaders", "Hdr" + std::to_string(i), kDefaults[i]);
        }
        return;
    }
    plat::IniBatch batch(sweepboxIni_);
    bool changed = false;
    for (std::size_t i = 0; i < std::size(kDefaults); ++i) {
        const std::string key = "Hdr" + std::to_string(i);
        const auto current = plat::IniFind(sweepboxIni_, "ParseHeaders", key);
        // Keys that already match are left out, and with all six in place no batch is committed,
        // so repeated calls cost no rewrite.
        if (current && *current == kDefaults[i]) continue;
        batch.Set("ParseHeaders", key, kDefaults[i]);
        changed = true;
    }
    if (changed) batch.Commit();
}

std::vector<std::string> Setup::LoadMailRouting() const { return LoadList(Sweepbox, "MailRouting", "Rule"); }

int Setup::SaveMailRouting(const std::vector<std::string>& list) const {
    return SaveList(Sweepbox, "MailRouting", "Rule", list);
}

// ---- spam blocker host list ---------------------------------------------------------------

std::vector<std::string> Setup::LoadSpamBlocker() const {
    std::vector<std::string> out;
    const auto content = plat::ReadFile(plat::ResolveNoCase(appDir_ + GetFilesSpamBlocker()));
    // A list file that is missing or cannot be read counts as an empty list.
    if (!content) return out;
    std::size_t start = 0;
    while (start < content->size()) {
        std::size_t end = content->find('\n', start);
        if (end == std::string::npos) end = content->size();
        // A long line is cut to one character less than the limit, but start moves past the whole
        // line, so the rest is dropped instead of turning up as an entry of its own.
        std::string line = content->substr(start, std::min(end - start, kSetupSpamLineMax - 1));
        start = end + 1;
        TrimSpace(line);
        if (line.empty() || line[0] == '#') continue;
        out.push_back(std::move(line));
    }
    return out;
}

bool Setup::SaveSpamBlocker(const std::vector<std::string>& list) const {
    std::string content;
    // The file is replaced as a whole by the given entries. Comment lines, which LoadSpamBlocker
    // skips, do not survive a load followed by a save.
    for (const auto& entry : list) content += entry + "\r\n";
    return plat::AtomicReplace(plat::ResolveNoCase(appDir_ + GetFilesSpamBlocker()), content);
}

// ---- domain lists -----------------------------------------------------------------------------

namespace {

// Section names of the domains file, as far as they fit the list the
// settings pages were built around.
std::vector<std::string> DomainSections(const std::string& path) {
    std::vector<std::string> names;
    std::size_t used = 1;  // the list's final terminator
    for (auto& name : plat::IniSectionNames(path)) {
        // Each name costs its length plus a terminator: two names of 5 characters bring used from
        // 1 to 7 and then 13. The first name that does not fit ends the list, even if a shorter
        // one follows.
        used += name.size() + 1;
        if (used > kSetupDomainListMax) break;
        names.push_back(std::move(name));
    }
    return names;
}

}  // namespace

std::vector<std::string> Setup::LoadDomainNames() const {
    const std::string primary = GetDomainName();
    std::vector<std::string> out{primary};
    for (auto name : DomainSections(plat::ResolveNoCase(appDir_ + GetFilesDomains()))) {
        // The primary domain already stands first and is not repeated, and "All Domains" is a
        // section of the file but not a domain. The names come back in lower case, as the primary
        // does.
        if (EqualsNoCase(name, primary) || EqualsNoCase(name, "All Domains")) continue;
        ToLowerAscii(name);
        out.push_back(std::move(name));
    }
    return out;
}

std::vector<std::string> Setup::LoadDomainIps() const {
    const std::string primary = GetDomainName();
    // Detection is on, so this load may write the primary address into the main file when it was
    // empty.
    std::vector<std::string> out{GetDomainIp(true)};
    const std::string path = plat::ResolveNoCase(appDir_ + GetFilesDomains());
    for (const auto& name : DomainSections(path)) {
        if (EqualsNoCase(name, primary) || EqualsNoCase(name, "All Domains")) continue;
        std::string ip = plat::IniGetString(path, name, "IP", "127.0.0.1", 60);
        if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(std::move(ip));
    }
    return out;
}

}  // namespace qn
