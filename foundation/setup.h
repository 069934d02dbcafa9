// Owns the configuration store `Setup`: one accessor per setting of
// QUILLON.INI, SWEEPBOX.INI and the web configuration server's port, the
// Yes/No flags, the numbered-key lists, the credentials, and the start-up that
// upgrades older files, writes every missing default and creates the working
// directories and support files. Used by the server, the remote configuration
// client and the tools. Off the loop every getter reads the file (platform/ini
// keeps that cheap); on the loop a row's getter keeps its answer in the row's
// slot until the settings folder's listing learns of a change, this process
// writes, or a second passes, so another program's change is seen from the
// next loop turn on and this process's own at once (setup_kept.h). A setter
// answers false when its file could not be written; an editor's several
// writes go as one change (BeginChange, CommitChange).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "foundation/setup_defaults.h"
#include "foundation/setup_keys.h"

namespace qn {

// Read sizes and limits the store applies (values keep size-1 characters).
constexpr std::size_t kSetupDirReadSize = 256;        // a directory key before conversion
constexpr std::size_t kSetupDirValueReadSize = 260;   // a directory key as returned
constexpr std::size_t kSetupFileReadSize = 260;       // [Files] keys
constexpr std::size_t kSetupListReadSize = 256;       // one entry of a numbered-key list
constexpr std::size_t kSetupListMaxKeys = 5000;       // entries a list loader reads at most
constexpr std::size_t kSetupYesNoReadSize = 1000;     // Yes/No flags
constexpr std::size_t kSetupFlagKeyReadSize = 10;     // legacy credential flag keys
constexpr std::size_t kSetupSectionReadMax = 10000;   // whole-section moves of the upgrade
constexpr std::size_t kSetupDomainListMax = 5000;     // section-name list of the domains file
constexpr std::size_t kSetupSpamLineMax = 1000;       // a line of the spam blocker host list

// The placeholder written into an empty [Domain] DomainName; it marks an
// unconfigured server.
inline constexpr std::string_view kPlaceholderDomain = "unconfigured.invalid";

// One row of the key tables (for listing, checks and tools).
struct SetupKeyInfo {
    enum class Kind { Text, Number, Int, Thousands, File, Directory, Credential, Flag, Other };
    IniFile file;
    std::string_view section;
    std::string_view key;
    Kind kind;
    std::string_view def;  // default as text ("" for none; directories relative to the app dir)
    bool writtenAtStart;   // written back (or normalised, for flags) at every start
};

// The hooks through which the store reaches the rest of the program without
// depending on it. Each may be empty.
struct SetupHooks {
    std::function<void(const std::string&)> log;                // one "[INIT] " line, stamped and filed
    std::function<std::optional<std::string>()> localIp;       // address of the local host name
    std::function<void()> catalogsChanged;                     // the console reloads its catalog list
};

// The start-up check of the main settings file, before anything writes to it.
struct MainIniCheck {
    std::string fatal;              // set: the file cannot serve, the program must not start (a clear message)
    std::vector<std::string> log;   // lines for the server log (a file set aside, an empty file)
};
// A directory or a file that cannot be read is fatal. A file that holds bytes
// but no valid section is set aside (renamed "<name>.<time>.bad") so that the
// defaults start a clean file and nothing is ever appended to the junk.
MainIniCheck CheckMainIni(const std::string& path);

// A row read straight from an INI file, for a program that reads the settings
// without the store (before it exists, or another program's copy): the row's
// default for a missing key; size as the INI reader's (0: no limit).
std::string ReadSetting(const std::string& iniPath, const SettingKey& k, std::size_t size = 0);
// The same with the caller's default (a tool reading another installation's file).
std::string ReadSetting(const std::string& iniPath, const SettingKey& k, std::string_view def, std::size_t size);

class Setup {
public:
    // Full: the start-up sequence (upgrade, defaults, directories, support
    // files; changes the process's current directory to appDir).
    // AccessOnly: accessors over the files as they are.
    // WorkCopy: the remote configuration client's copy of a server's files
    // (appDir is its work directory): the defaults are written back, nothing
    // else of the start-up runs, no directory is ever created, no local
    // address is detected, directory defaults stay relative (the server
    // resolves them against its own application directory), and the current
    // directory becomes the work directory's parent (the program directory).
    enum class Start { Full, AccessOnly, WorkCopy };

    // appDir ends with '/' (one is added when missing); idString is the
    // server's identification text ("Quillon v3.0.1").
    Setup(std::string appDir, std::string idString, SetupHooks hooks = {}, Start start = Start::Full);
    ~Setup();
    Setup(const Setup&) = delete;
    Setup& operator=(const Setup&) = delete;

    const std::string& AppDir() const { return appDir_; }
    const std::string& MainIniPath() const { return mainIni_; }
    const std::string& SweepboxIniPath() const { return sweepboxIni_; }
    const std::string& PathOf(IniFile file) const;
    bool IsWorkCopy() const { return workCopy_; }

    // Every key of the tables, in table order.
    static const std::vector<SetupKeyInfo>& KeyTable();
    // The [Files] keys whose value is a full path (read only: the hosts file,
    // the console's background picture). Every other [Files] getter answers
    // only a plain file name: a value with a directory part is refused,
    // logged once, and the key's default answered instead.
    static bool IsFullPathFileKey(std::string_view key);

    // ---- generated accessors (see setup_keys.h) ----
#define QN_DECL_TEXT(Name, F, S, K, Size, Def, St) \
    std::string Get##Name() const;                 \
    bool Set##Name(std::string_view value) const;
    QN_TEXT_KEYS(QN_DECL_TEXT)
#undef QN_DECL_TEXT

#define QN_DECL_NUMBER(Name, F, S, K, Size, IntSize, Def, Below, To, St) \
    std::string Get##Name() const;                                      \
    std::int32_t Get##Name##Int() const;                                \
    bool Set##Name(std::string_view value) const;
    QN_NUMBER_KEYS(QN_DECL_NUMBER)
#undef QN_DECL_NUMBER

#define QN_DECL_NUMBER_PREV(Name, F, S, K, Size, IntSize, Def, Below, To, St) \
    std::string Get##Name() const;                                           \
    std::int32_t Get##Name##Int() const;                                     \
    std::int32_t Set##Name(std::string_view value) const;
    QN_NUMBER_PREV_KEYS(QN_DECL_NUMBER_PREV)
#undef QN_DECL_NUMBER_PREV

#define QN_DECL_INT(Name, F, S, K, Def, Lo, Hi, Below, Above, St) \
    std::int32_t Get##Name() const;                              \
    std::int32_t Set##Name(std::int32_t value) const;
    QN_INT_KEYS(QN_DECL_INT)
#undef QN_DECL_INT

#define QN_DECL_THOUSANDS(Name, F, S, K, Size, Def, St) \
    std::string Get##Name() const;                      \
    std::int32_t Get##Name##Bytes() const;              \
    bool Set##Name(std::string_view value) const;
    QN_THOUSANDS_KEYS(QN_DECL_THOUSANDS)
#undef QN_DECL_THOUSANDS

#define QN_DECL_THOUSANDS_F(Name, F, S, K, Size, Def, St) \
    std::string Get##Name() const;                        \
    double Get##Name##Bytes() const;                      \
    bool Set##Name(std::string_view value) const;
    QN_THOUSANDS_FLOAT_KEYS(QN_DECL_THOUSANDS_F)
#undef QN_DECL_THOUSANDS_F

#define QN_DECL_FILE(Key, Def)               \
    std::string GetFiles##Key() const;       \
    bool SetFiles##Key(std::string_view value) const;
    QN_FILE_KEYS(QN_DECL_FILE)
#undef QN_DECL_FILE

#define QN_DECL_DIR(Key, Legacy, Suffix, Def) \
    std::string Get##Key() const;             \
    bool Set##Key(std::string_view value) const;
    QN_DIR_KEYS(QN_DECL_DIR)
#undef QN_DECL_DIR

#define QN_DECL_CRED(Name, F, S, K, Size, Flag) \
    std::string Get##Name() const;              \
    bool Set##Name(std::string_view value) const;
    QN_CREDENTIAL_KEYS(QN_DECL_CRED)
#undef QN_DECL_CRED

    // ---- hand-written accessors ----
    bool SetVersionName() const;                 // [Version] Name = "Quillon"
    std::string GetIdString() const;
    bool SetIdString() const;                    // the identification text given at construction
    bool SetIdString(std::string_view value) const;

    // The primary domain, lower-cased; an empty key gets the placeholder first.
    std::string GetDomainName() const;
    bool SetDomainName(std::string_view value) const;  // stored lower-cased
    std::string GetHeloDomainName() const;             // the primary domain when empty
    bool SetHeloDomainName(std::string_view value) const;
    // With detect: an empty key is filled with the local host's address
    // ("127.0.0.1" when unknown). Without: the key or "127.0.0.1", nothing written.
    // The work copy never detects: its machine is not the server's.
    std::string GetDomainIp(bool detect) const;
    bool SetDomainIp(std::string_view value) const;

    // 1 Normal, 2 Minimized, 3 Hidden; the setter returns the previous mode.
    int GetStartSessions() const;
    int SetStartSessions(int mode) const;
    // Control ids of the settings editor: 3314 Default, 3318 Maximized, 3323 SystemTray.
    static constexpr int kStartDefault = 3314;
    static constexpr int kStartMaximized = 3318;
    static constexpr int kStartSystemTray = 3323;
    int GetStartQuillon() const;
    int SetStartQuillon(int id) const;

    std::string GetMaxDNSLookupAttempts() const;       // "3" for 0 or less, or no number
    std::int32_t GetMaxDNSLookupAttemptsInt() const;   // 0 or less reads as 0
    bool SetMaxDNSLookupAttempts(std::string_view value) const;
    bool GetExpertMode() const;                        // also on when running as a service
    bool SetExpertMode(bool on) const;                 // returns the earlier GetExpertMode
    std::string GetPopCheckInterval() const;
    std::int32_t GetPopCheckIntervalInt() const;       // 0 or less reads as 0
    bool SetPopCheckInterval(std::string_view value) const;
    // 3 for "Network" (any case), else 2; the setter writes "Network" for 3, "Interactive" else.
    int GetLogonType() const;
    int SetLogonType(int type) const;

    std::string GetRootMailPath() const;               // ends with '/'; creates nothing
    bool SetRootMailPath(std::string_view value) const;
    // Empty, or ends with '/' and exists (the work copy creates nothing).
    std::string GetBackupDir() const;
    bool SetBackupDir(std::string_view value) const;
    std::string GetSweepboxSavePath() const;           // as GetBackupDir

    bool SetPaneLayout(int layout) const;              // 1 to 4; anything else stored as 1
    // Reads "Dependancy<n>"; false when absent. The name keeps the key's spelling.
    bool GetDependancy(int n, std::string& out) const;
    bool SetDependancy(int n, std::string_view value) const;
    bool RemoveServiceSection() const;

    // A key of the main file outside the tables (a custom reply, say):
    // nullopt when it is missing. On the loop it is kept as the rows are.
    std::optional<std::string> FindMain(std::string_view section, std::string_view key) const;

    // A number key a site may leave out (a row without a default): nullopt
    // when it is missing or blank, else its leading number (0 for none).
    std::optional<long> GetOptionalNumber(const SettingKey& k) const;

    // ---- Yes/No flags ----
    // A flag of the tables (setting::k<Section><Key>), in its own file: true
    // when the value, or the row's default for a missing key, starts with Y.
    bool GetYesNo(const SettingKey& flag) const;
    bool SetYesNo(const SettingKey& flag, bool on) const;
    // A flag that is no setting of the tables (a test's own key).
    bool GetYesNo(std::string_view section, std::string_view key, std::string_view def) const;
    bool SetYesNo(std::string_view section, std::string_view key, bool flag) const;
    // fileName is relative to the application directory.
    bool GetYesNoInFile(std::string_view section, std::string_view key, std::string_view def,
                        std::string_view fileName) const;
    bool SetYesNoInFile(std::string_view section, std::string_view key, bool flag,
                        std::string_view fileName) const;

    // ---- numbered-key lists ----
    // The Save* of a list answer its count, or -1 when the file could not be written.
    std::vector<std::string> LoadConfigIP() const;     // upper-cased
    // nullptr: seed "Ip0" = "*.*.*.*" when the section has no marker.
    void SaveConfigIP(const std::vector<std::string>* list) const;
    std::vector<std::string> LoadLanDomains() const;
    int SaveLanDomains(const std::vector<std::string>& list) const;
    bool HasLanDomains() const;
    std::vector<std::string> LoadParseHeaders() const; // ':' appended when missing, upper-cased
    void SaveParseHeaders(const std::vector<std::string>* list) const;
    std::vector<std::string> LoadMailRouting() const;
    int SaveMailRouting(const std::vector<std::string>& list) const;

    std::vector<std::string> LoadSpamBlocker() const;
    bool SaveSpamBlocker(const std::vector<std::string>& list) const;

    // The primary domain, then every other section of the domains file
    // (lower-cased, without the primary domain and "All Domains").
    std::vector<std::string> LoadDomainNames() const;
    // The primary address (detected), then each domain's distinct IP.
    std::vector<std::string> LoadDomainIps() const;

    // ---- one change ----
    // An editor's OK as one change: from BeginChange on, every write through
    // this store (accessors, flags, lists, credentials, SetYesNoInFile)
    // collects per file and the getters see it. CommitChange rewrites each
    // file once; false when any could not be written, and then every file is
    // as it was before BeginChange (those already rewritten are put back).
    // DropChange forgets what was collected. Not during the start-up.
    void BeginChange() const;
    bool CommitChange() const;
    void DropChange() const;
    bool InChange() const { return pending_ != nullptr; }
    // A key of QUILLON.INI that has no accessor of its own (an editor's
    // extra key), read and written as the accessors do, inside a change too.
    std::string GetMainKey(std::string_view section, std::string_view key, std::size_t size) const;
    bool SetMainKey(std::string_view section, std::string_view key, std::string_view value) const;
    // The same for a row of the tables without an accessor of its own: its
    // file, and its default for a missing key.
    std::string GetKey(const SettingKey& k, std::size_t size) const;
    bool SetKey(const SettingKey& k, std::string_view value) const;
    // A key of a companion program's INI file (full path), written as the
    // accessors write, inside a change too, so both files go as one; nullopt
    // removes the key.
    bool SetKeyAt(const std::string& path, std::string_view section, std::string_view key,
                  std::optional<std::string_view> value) const;

    // ---- start-up ----
    void UpgradeIni() const;
    void NormalizeYesNoKeys() const;
    bool IsConfigComplete() const;

private:
    struct TextKey {
        IniFile file;
        std::string_view section;
        std::string_view key;
        std::size_t size;
        std::string_view def;
    };
    struct DirKey {
        std::string_view section;
        std::string_view key;
        std::string_view legacy;
        std::string_view suffix;
        std::string_view def;
        bool create;
    };
    struct CredKey {
        IniFile file;
        std::string_view section;
        std::string_view key;
        std::size_t size;
        std::string_view flagKey;
    };

    std::string Read(const TextKey& k) const;
    // A row's key with the row's default, or with def for a missing key.
    std::string Read(const SettingKey& k, std::size_t size) const {
        return Read(k.file, k.section, k.key, k.def, size);
    }
    std::string Read(const SettingKey& k, std::string_view def, std::size_t size) const {
        return Read(k.file, k.section, k.key, def, size);
    }
    bool Write(const SettingKey& k, std::string_view value) const { return Write(k.file, k.section, k.key, value); }
    std::int32_t ReadInt(const SettingKey& k, long def, long lo, long hi, long below, long above) const {
        return ReadInt(k.file, k.section, k.key, def, lo, hi, below, above);
    }
    std::string Read(IniFile file, std::string_view section, std::string_view key, std::string_view def,
                     std::size_t size) const;
    // Writes skip a value the file already holds, so a start on a complete
    // file rewrites nothing.
    static bool WriteAt(const std::string& path, std::string_view section, std::string_view key,
                        std::string_view value);
    bool Write(IniFile file, std::string_view section, std::string_view key, std::string_view value) const;
    bool WritePath(const std::string& path, std::string_view section, std::string_view key,
                   std::string_view value) const;
    std::string ReadPath(const std::string& path, std::string_view section, std::string_view key,
                         std::string_view def, std::size_t size) const;
    bool Delete(IniFile file, std::string_view section, std::string_view key) const;
    bool DeletePath(const std::string& path, std::string_view section, std::string_view key) const;
    std::int32_t ReadNumber(const TextKey& k, std::int32_t below, std::int32_t to) const;
    std::int32_t ReadInt(IniFile file, std::string_view section, std::string_view key, long def,
                         long lo, long hi, long below, long above) const;
    std::string ReadFileKey(std::string_view key, std::string_view def) const;
    std::string ReadDir(const DirKey& k) const;
    std::string ReadOptionalDir(const SettingKey& k, std::size_t size) const;
    std::string ReadCredential(const CredKey& k) const;
    bool WriteCredential(const CredKey& k, std::string_view value) const;
    std::vector<std::string> LoadList(IniFile file, std::string_view section, std::string_view prefix) const;
    int SaveList(IniFile file, std::string_view section, std::string_view prefix,
                 const std::vector<std::string>& list) const;
    void Log(const std::string& line) const;

    // While the start-up writes its defaults, writes collect per file and
    // reads see them; one rewrite per file commits them.
    struct Pending {
        std::map<std::string, std::optional<std::string>> values;  // path \n section \n key (folded)
        std::map<std::string, std::vector<std::tuple<std::string, std::string, std::optional<std::string>>>> ops;
        std::map<std::string, bool> clearedSections;                 // path \n section (folded): deleted
    };
    static std::string PendingKey(const std::string& path, std::string_view section, std::string_view key);
    // A section delete in ops: the key is empty and the value missing.
    void DeleteSectionAt(const std::string& path, std::string_view section) const;
    // whole: a file that fails puts back those already written (an editor's
    // change); otherwise every file that can be written is (the start-up).
    bool CommitPending(bool whole = false) const;

    void RunStartUp();
    void RunWorkCopyStart();
    void CreateSupportFiles() const;

    // Values kept on the loop thread that first asks (see setup.cpp): read
    // again after any change the settings folder's listing learns of, any
    // write or forget of the settings cache, during a change, and at least
    // once per listing trust period.
    struct Kept;
    bool KeptLive(IniFile file) const;
    // The value kept in pick(kept)[slot], or fill()'s, kept when nothing changed while it was made.
    template <class Pick, class Fill>
    auto KeptValue(std::uint16_t slot, IniFile file, Pick&& pick, Fill&& fill) const -> decltype(fill());
    // The same for one kept slot (a Kept::Slot), while file's values are kept.
    template <class KeptSlot, class Fill>
    auto KeepIn(KeptSlot& kept, IniFile file, Fill&& fill) const -> decltype(fill());
    template <class Fill>
    std::string KeptText(std::uint16_t slot, IniFile file, Fill&& fill) const;
    template <class Fill>
    std::int32_t KeptInt(std::uint16_t slot, IniFile file, Fill&& fill) const;
    std::string KeptDir(std::uint16_t slot, const DirKey& k) const;
    mutable std::unique_ptr<Kept> kept_;

    std::string appDir_;
    std::string idString_;
    SetupHooks hooks_;
    std::string mainIni_;
    std::string sweepboxIni_;
    std::string webConfigIni_;
    bool started_ = false;
    bool workCopy_ = false;
    mutable std::unique_ptr<Pending> pending_;
    mutable std::mutex refusedLock_;
    mutable std::set<std::string> refusedFileKeys_;   // "key=value" already logged
};

}  // namespace qn
