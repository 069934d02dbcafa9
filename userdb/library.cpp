// Process state of the library: application directory, shared section,
// account table with its address index, the writers' lock and notifications.
#include "userdb/library.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "foundation/helpers.h"
#include "foundation/setup.h"
#include "foundation/setup_defaults.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/mutex.h"
#include "platform/shm.h"
#include "platform/window.h"
#include "platform/xwindow.h"

namespace qnu {
namespace {

struct SharedSlot {
    int32_t pid;
    uint32_t window;   // cross-process handle (plat::XHWND)
};

// One notice: the record a window reads while it handles that notice.
struct NoticeEntry {
    int32_t serial;
    int32_t spare;
    QN_UserRecord record;   // never with a plain password
};

// Layout of the section file shared by every process of the installation.
struct SharedData {
    int32_t attachCount;
    int32_t generation;
    int32_t noticeSerial;
    int32_t spare;
    SharedSlot slots[kMaxWindowSlots];
    NoticeEntry notices[kNoticeRing];
};

constexpr const char* kSectionFile = "userdb.shm";
constexpr const char* kWorkDir = "QNCFGWRK/";

std::string FindAppDir() {
    std::string dir;
    if (const char* home = std::getenv("QUILLON_HOME"); home && *home) {
        dir = home;
    } else {
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        dir = ec ? std::string(".") : exe.parent_path().string();
    }
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir;
}

bool ProcessAlive(int32_t pid) {
    std::error_code ec;
    return pid > 0 && std::filesystem::exists("/proc/" + std::to_string(pid), ec);
}

struct State {
    std::string appDir = FindAppDir();
    bool workCopy = false;
    std::string table;
    std::string loadBuffer;   // the previous table, reused by the next load
    std::string cutTail;      // bytes after the last whole record: kept aside when the file is rewritten
    int count = 0;
    int32_t seenGen = 0;
    bool writeBack = true;
    bool reloading = false;
    plat::SharedSection section;
    SharedData privateData{};     // when the section cannot be opened
    SharedData* shared = &privateData;
    plat::NamedMutex mutex;
    bool mutexOpen = false;
    int lockDepth = 0;
    // Open-addressing index of the addresses: slot -> account index (-1 empty).
    std::vector<int32_t> slots;
    std::vector<uint32_t> slotHash;
    bool indexDirty = true;
    QN_UserRecord notice{};                        // record of the next notice
    std::map<int32_t, QN_UserRecord> ownNotices;   // this process's notices, with the password
    int32_t cursor = -1;      // last notice read by this process's windows; -1: none registered
    int fetches = 0;          // reads of notice cursor + 1 so far (one per registered window)
    QN_UserRecord view{};
    std::string iniCacheDir, iniCachePath;

    State() {
        std::string folder = plat::RuntimeFolder(appDir);
        if (plat::MakeRuntimeFolder(appDir)) {
            if (section.Open(folder + kSectionFile, sizeof(SharedData)))
                shared = static_cast<SharedData*>(section.Data());
            mutexOpen = mutex.Create(folder, "userlist");
        }
        bool locked = section.IsOpen() && section.Lock(kWriteLockWaitMs);
        if (section.Created() || shared->attachCount <= 0) {
            std::memset(shared->slots, 0, sizeof(shared->slots));
            shared->attachCount = 0;
        }
        // A process that ended without detaching leaves its slots behind.
        for (SharedSlot& s : shared->slots)
            if (s.pid != 0 && !ProcessAlive(s.pid)) s = SharedSlot{};
        ++shared->attachCount;
        if (locked) section.Unlock();
        seenGen = Gen() - 1;
    }
    ~State() {
        bool locked = section.IsOpen() && section.Lock(kWriteLockWaitMs);
        if (shared->attachCount > 0) --shared->attachCount;
        if (locked) section.Unlock();
    }
    int32_t Gen() const { return std::atomic_ref<int32_t>(shared->generation).load(); }
    int32_t BumpGen() { return std::atomic_ref<int32_t>(shared->generation).fetch_add(1) + 1; }
};

State& S() {
    static State state;
    return state;
}

char Fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view TrimmedView(std::string_view v) {
    std::size_t b = 0, e = v.size();
    while (b < e && static_cast<unsigned char>(v[b]) <= 32) ++b;
    while (e > b && static_cast<unsigned char>(v[e - 1]) <= 32) --e;
    return v.substr(b, e - b);
}

// Mailbox and domain of a usable line, trimmed; false for an unusable line.
bool AddressParts(int idx, std::string_view& mailbox, std::string_view& domain) {
    const State& s = S();
    std::string_view line(s.table.data() + static_cast<std::size_t>(idx) * kLineSize, kLineSize);
    if (line[kColMailbox] == ' ' || line[kColFullName] == ' ' || line[kColMailDir] == ' ' ||
        line[kColPassword] == ' ')
        return false;
    mailbox = TrimmedView(line.substr(kColMailbox, kWidthMailbox));
    domain = TrimmedView(line.substr(kColDomain, kWidthDomain));
    return true;
}

uint32_t HashPart(uint32_t h, std::string_view part) {
    for (char c : part) h = (h ^ static_cast<unsigned char>(Fold(c))) * 16777619u;
    return h;
}

uint32_t HashAddress(std::string_view mailbox, std::string_view domain) {
    return HashPart(HashPart(HashPart(2166136261u, mailbox), "@"), domain);
}

bool EqualFolded(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Fold(a[i]) != Fold(b[i])) return false;
    return true;
}

bool LineHasAddress(int idx, std::string_view mailbox, std::string_view domain) {
    std::string_view m, d;
    return AddressParts(idx, m, d) && EqualFolded(m, mailbox) && EqualFolded(d, domain);
}

// Finds the slot of an address: its account index, or -1 with *free at the empty slot.
int Probe(std::string_view mailbox, std::string_view domain, uint32_t hash, std::size_t* free) {
    const State& s = S();
    std::size_t mask = s.slots.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        if (s.slots[i] < 0) {
            if (free) *free = i;
            return -1;
        }
        if (s.slotHash[i] == hash && LineHasAddress(s.slots[i], mailbox, domain)) return s.slots[i];
    }
}

void IndexLine(int idx) {
    State& s = S();
    std::string_view m, d;
    if (!AddressParts(idx, m, d)) return;
    uint32_t hash = HashAddress(m, d);
    std::size_t free = 0;
    if (Probe(m, d, hash, &free) >= 0) return;   // the first account of an address wins
    s.slots[free] = idx;
    s.slotHash[free] = hash;
}

void BuildIndex() {
    State& s = S();
    std::size_t size = 16;
    while (size < static_cast<std::size_t>(s.count) * 2 + 2) size *= 2;
    s.slots.assign(size, -1);
    s.slotHash.assign(size, 0);
    for (int i = 0; i < s.count; ++i) IndexLine(i);
    s.indexDirty = false;
}

// A record is an account when its leading fields are filled and it ends
// where a record ends; anything else is damage, not a user.
bool LineIsAccount(const char* line) {
    return line[kColMailbox] != ' ' && line[kColFullName] != ' ' && line[kColMailDir] != ' ' &&
           line[kColPassword] != ' ' && line[kRecordChars] == '\r' && line[kRecordChars + 1] == '\n';
}

bool AnyAccount() {
    const State& s = S();
    for (int i = 0; i < s.count; ++i)
        if (LineIsAccount(s.table.data() + static_cast<std::size_t>(i) * kLineSize)) return true;
    return false;
}

// Reads the file into the table (no system account, no semaphore files). The
// records are read straight into a buffer kept from the previous load, so a
// reload neither copies the list twice nor touches fresh pages.
void ReadTable() {
    State& s = S();
    s.seenGen = s.Gen();
    s.indexDirty = true;
    std::ifstream in(UserListPath(), std::ios::binary);
    std::error_code ec;
    auto size = in ? std::filesystem::file_size(UserListPath(), ec) : 0;
    if (!in || ec) {
        s.table.clear();
        s.count = 0;
        return;
    }
    std::string& data = s.loadBuffer;
    data.resize(static_cast<std::size_t>(size) / kLineSize * kLineSize);
    std::size_t done = 0;
    while (done < data.size()) {
        std::size_t want = std::min(kLoadBatch * kLineSize, data.size() - done);
        in.read(data.data() + done, static_cast<std::streamsize>(want));
        std::size_t records = static_cast<std::size_t>(in.gcount()) / kLineSize;
        done += records * kLineSize;
        if (records == 0) break;
        Notify(UDN_LOADING, static_cast<long>(done / kLineSize));
        if (!in) break;
    }
    data.resize(done);
    s.table.swap(data);
    s.count = static_cast<int>(s.table.size() / kLineSize);
    // A record cut short (a crash, a full disk) is not an account, but it is
    // not thrown away either: the next rewrite keeps it in a side file.
    s.cutTail.clear();
    if (in && static_cast<std::size_t>(size) > done) {
        s.cutTail.resize(static_cast<std::size_t>(size) - done);
        in.read(s.cutTail.data(), static_cast<std::streamsize>(s.cutTail.size()));
        s.cutTail.resize(static_cast<std::size_t>(in.gcount()));
    }
}

}  // namespace

// ---- paths and settings -------------------------------------------------

const std::string& AppDir() { return S().appDir; }
bool WorkCopy() { return S().workCopy; }
void SetWorkCopy(bool on) { S().workCopy = on; }
std::string DbDir() { return S().workCopy ? S().appDir + kWorkDir : S().appDir; }

std::string MainIni() {
    State& s = S();
    std::string dir = DbDir();
    if (s.iniCacheDir != dir || !plat::FileExistsAt(s.iniCachePath)) {
        s.iniCacheDir = dir;
        s.iniCachePath = plat::ResolveNoCase(dir + std::string(qn::kMainIniName));
    }
    return s.iniCachePath;
}

std::string UserListPath() { return plat::ResolveNoCase(DbDir() + "USERLIST.DAT"); }

std::string IniString(std::string_view section, std::string_view key, std::string_view def,
                      std::size_t readSize) {
    return plat::IniGetString(MainIni(), section, key, def, readSize);
}

std::string IniString(const qn::SettingKey& k, std::size_t readSize) { return IniString(k, k.def, readSize); }

std::string IniString(const qn::SettingKey& k, std::string_view def, std::size_t readSize) {
    return IniString(k.section, k.key, def, readSize);
}

bool IniYes(const qn::SettingKey& flag) {
    std::string v = IniString(flag, 20);
    return !v.empty() && (v[0] == 'Y' || v[0] == 'y');
}

bool IniYes(std::string_view section, std::string_view key, bool def) {
    std::string v = IniString(section, key, def ? "Yes" : "No", 20);
    return !v.empty() && (v[0] == 'Y' || v[0] == 'y');
}

std::string PrimaryDomain() {
    std::string domain = IniString(qn::setting::kDomainName, 128);
    return domain.empty() ? std::string(qn::kPlaceholderDomain) : domain;
}

// ---- table ----------------------------------------------------------------

int Count() { return S().count; }

void EnsureCurrent() {
    State& s = S();
    if (!s.reloading && s.seenGen != s.Gen()) ReloadUsers();
}

bool IsValidUser(int idx) {
    EnsureCurrent();
    State& s = S();
    if (idx < 0 || idx >= s.count) return false;
    return LineIsAccount(s.table.data() + static_cast<std::size_t>(idx) * kLineSize);
}

std::string Column(int idx, std::size_t col, std::size_t width) {
    State& s = S();
    if (idx < 0 || idx >= s.count) return {};
    return Trimmed(std::string_view(s.table).substr(static_cast<std::size_t>(idx) * kLineSize + col, width));
}

char FlagLetter(int idx, int flag) {
    State& s = S();
    if (idx < 0 || idx >= s.count) return 'N';
    return s.table[static_cast<std::size_t>(idx) * kLineSize + kColFlags + static_cast<std::size_t>(flag)];
}

std::string EmailOf(int idx) {
    State& s = S();
    if (idx < 0 || idx >= s.count) return {};
    const char* line = s.table.data() + static_cast<std::size_t>(idx) * kLineSize;
    if (line[kColMailbox] == ' ' || line[kColFullName] == ' ' || line[kColMailDir] == ' ' ||
        line[kColPassword] == ' ')
        return {};
    return Column(idx, kColMailbox, kWidthMailbox) + "@" + Column(idx, kColDomain, kWidthDomain);
}

void PutColumn(int idx, std::size_t col, std::size_t width, std::string_view value) {
    State& s = S();
    if (idx < 0 || idx >= s.count) return;
    char* p = s.table.data() + static_cast<std::size_t>(idx) * kLineSize + col;
    std::memset(p, ' ', width);
    std::memcpy(p, value.data(), std::min(width, value.size()));
    if (col < kColFlags) s.indexDirty = true;
}

void PutFlag(int idx, int flag, bool on) {
    PutColumn(idx, kColFlags + static_cast<std::size_t>(flag), 1, on ? "Y" : "N");
}

int FindEmail(std::string_view address) {
    State& s = S();
    if (s.indexDirty) BuildIndex();
    std::size_t at = address.find('@');
    if (at == std::string_view::npos) return -1;
    std::string_view mailbox = address.substr(0, at), domain = address.substr(at + 1);
    return Probe(mailbox, domain, HashAddress(mailbox, domain), nullptr);
}

void MarkIndexDirty() { S().indexDirty = true; }

int LoadUserList() {
    State& s = S();
    std::string path = UserListPath();
    if (!plat::FileExistsAt(path)) {
        s.table.clear();
        s.count = 0;
        s.indexDirty = true;
        CreateSystemAccount();
    } else {
        std::error_code ec;
        auto size = std::filesystem::file_size(path, ec);
        if (!ec && size % kLineSize != 0) RunRepairProgram();
    }
    ReadTable();
    // No account in a file that exists is damage: it is reported by the
    // engine, and nothing is added to it meanwhile.
    if (s.count == 0 || !AnyAccount()) return s.count;
    if (FindEmail(std::string(kSystemMailbox) + "@" + PrimaryDomain()) < 0) CreateSystemAccount();
    return s.count;
}

int ReloadUsers() {
    State& s = S();
    if (s.reloading) return s.Gen() == 0 ? 1 : s.Gen();
    s.reloading = true;
    LoadUserList();
    if (!s.workCopy) ProcessSemaphoreFiles();
    s.reloading = false;
    return s.Gen();
}

// ---- writing ----------------------------------------------------------------

WriteLock::WriteLock() {
    State& s = S();
    if (s.lockDepth == 0) {
        if (!s.mutexOpen || !s.mutex.Lock(kWriteLockWaitMs)) return;
    }
    ++s.lockDepth;
    held_ = true;
    // Another process may have written since this table was read: change the latest.
    if (s.seenGen != s.Gen()) {
        if (s.reloading)
            ReadTable();
        else
            ReloadUsers();
    }
}

WriteLock::~WriteLock() {
    State& s = S();
    if (!held_) return;
    if (--s.lockDepth == 0) s.mutex.Unlock();
}

bool WriteBackOn() { return S().writeBack; }
void SetWriteBack(bool on) { S().writeBack = on; }

bool CommitTable() {
    State& s = S();
    if (!s.cutTail.empty()) {
        // Appended with the time it was set aside; never rewritten, so nothing kept there is lost.
        const std::string aside = DbDir() + std::string(kCutRecordsFile);
        const int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        const std::string entry = "# cut record set aside " + std::to_string(std::time(nullptr)) + "\r\n" + s.cutTail + "\r\n";
        const bool kept = fd >= 0 && plat::WriteAll(fd, entry) && plat::SyncFile(fd);
        if (fd >= 0) ::close(fd);
        if (!kept) return false;   // the table is not rewritten while the cut record has nowhere to go
        s.cutTail.clear();
    }
    // Credentials: 0600 whatever mode the file had.
    if (!plat::AtomicReplace(UserListPath(), s.table, true, 0600, false)) {
        ReadTable();
        return false;
    }
    s.seenGen = s.BumpGen();
    return true;
}

bool AppendLine(const std::string& line) {
    State& s = S();
    s.table += line;
    ++s.count;
    // Keep the index when it has room for one more (at most half full).
    if (!s.indexDirty && static_cast<std::size_t>(s.count) * 2 + 2 <= s.slots.size())
        IndexLine(s.count - 1);
    else
        s.indexDirty = true;
    return CommitTable();
}

bool RemoveLine(int idx) {
    State& s = S();
    if (idx < 0 || idx >= s.count) return false;
    s.table.erase(static_cast<std::size_t>(idx) * kLineSize, kLineSize);
    --s.count;
    s.indexDirty = true;
    return CommitTable();
}

// ---- notifications ----------------------------------------------------------

QN_UserRecord& NoticeRecord() { return S().notice; }

void PublishRecord(const QN_UserRecord& rec) { S().notice = rec; }

namespace {

// Holds the section lock for a scope (no-op when the section is private).
class SectionLock {
public:
    SectionLock() : held_(S().section.IsOpen() && S().section.Lock(kWriteLockWaitMs)) {}
    ~SectionLock() {
        if (held_) S().section.Unlock();
    }
    SectionLock(const SectionLock&) = delete;
    SectionLock& operator=(const SectionLock&) = delete;

private:
    bool held_;
};

int OwnSlotCount() {
    const int32_t self = static_cast<int32_t>(getpid());
    int n = 0;
    for (const SharedSlot& slot : S().shared->slots) n += slot.pid == self;
    return n;
}

const QN_UserRecord& NoticeBySerial(int32_t serial) {
    State& s = S();
    if (auto it = s.ownNotices.find(serial); it != s.ownNotices.end()) return it->second;
    return s.shared->notices[static_cast<std::size_t>(serial) % kNoticeRing].record;
}

}  // namespace

void Notify(int code, long lParam) {
    State& s = S();
    if (s.workCopy) return;
    const int32_t self = static_cast<int32_t>(getpid());
    if (code == UDN_LOADING) {
        // Load progress carries no record and stays in the loading process (its splash).
        for (const SharedSlot& slot : s.shared->slots)
            if (slot.pid == self) plat::PostTopLevelMessage(s.appDir, slot.window, WM_USERDB_NOTIFY, code, lParam, {}, 0);
        return;
    }
    // Notices are numbered and posted under the section lock, so every window
    // receives them in the order of their records in the ring.
    SectionLock lock;
    int32_t serial = std::atomic_ref<int32_t>(s.shared->noticeSerial).fetch_add(1) + 1;
    NoticeEntry& entry = s.shared->notices[static_cast<std::size_t>(serial) % kNoticeRing];
    entry.serial = serial;
    entry.record = s.notice;
    std::memset(entry.record.Password, 0, sizeof(entry.record.Password));
    s.ownNotices[serial] = s.notice;
    while (s.ownNotices.size() > kNoticeRing) s.ownNotices.erase(s.ownNotices.begin());
    for (const SharedSlot& slot : s.shared->slots)
        if (slot.pid != 0) plat::PostTopLevelMessage(s.appDir, slot.window, WM_USERDB_NOTIFY, code, lParam);
}

bool RegisterWindow(QN_HWND h) {
    State& s = S();
    if (h == 0) return false;
    SectionLock lock;
    for (SharedSlot& slot : s.shared->slots) {
        if (slot.pid != 0) continue;
        slot.pid = static_cast<int32_t>(getpid());
        slot.window = h;
        if (s.cursor < 0) s.cursor = std::atomic_ref<int32_t>(s.shared->noticeSerial).load();
        return true;
    }
    return false;
}

bool UnregisterWindow(QN_HWND h) {
    State& s = S();
    SectionLock lock;
    for (SharedSlot& slot : s.shared->slots) {
        if (slot.pid != static_cast<int32_t>(getpid()) || slot.window != h) continue;
        slot = SharedSlot{};
        return true;
    }
    return false;
}

QN_UserRecord* SharedRecordView() {
    State& s = S();
    SectionLock lock;
    int32_t latest = std::atomic_ref<int32_t>(s.shared->noticeSerial).load();
    if (s.cursor < 0 || s.cursor >= latest) {
        s.view = latest > 0 ? NoticeBySerial(latest) : QN_UserRecord{};
        return &s.view;
    }
    // A window of this process is handling a notice: the oldest one it has not read.
    int32_t next = std::max(s.cursor + 1, latest - static_cast<int32_t>(kNoticeRing) + 1);
    s.view = NoticeBySerial(next);
    if (++s.fetches >= std::max(1, OwnSlotCount())) {
        s.cursor = next;
        s.fetches = 0;
    }
    return &s.view;
}

}  // namespace qnu
