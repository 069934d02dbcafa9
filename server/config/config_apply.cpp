#include "server/config/config_apply.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "foundation/dates.h"
#include "foundation/helpers.h"
#include "foundation/served_files.h"
#include "foundation/setup.h"
#include "foundation/userdb_api.h"
#include "foundation/userlist_record.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "server/config/config_package.h"
#include "server/config/config_protocol.h"
#include "server/config/config_services.h"
#include "server/config/config_settings.h"

namespace qn {
namespace {

using LogFn = std::function<void(std::string_view)>;

// What a supervisor's main INI may change: the account templates (less the
// mail directory template, a path) and the primary domain's name. Every other
// key names something only the administrator sets: programs, paths, ports,
// file names, logons.
constexpr std::string_view kSupervisorTemplatesSection = "Templates";
constexpr std::string_view kSupervisorTemplatePaths[] = {"RootMailPath", "RootMail"};
constexpr std::pair<std::string_view, std::string_view> kSupervisorDomainKey = {"Domain", "DomainName"};

// Keys of the auto-responder file that name a program or a file to send out.
constexpr std::string_view kResponderProgramKey = "RunProcess";
constexpr std::string_view kResponderScriptKey = "MailBackFile";
constexpr std::string_view kResponseScriptKind = ".RSP";
constexpr std::string_view kMailboxFormatKind = ".MBF";

// The web access file: [<address>] and [_Default_] Access, one Y/N letter a
// right; the third makes a web administrator.
constexpr std::string_view kWebAccessDefaults = "_Default_";
constexpr std::string_view kWebAccessKey = "Access";
constexpr std::size_t kWebAdministratorLetter = 2;
constexpr std::size_t kWebAccessRead = 17;

bool SupervisorMayChange(std::string_view section, std::string_view key) {
    if (EqualsNoCase(section, kSupervisorDomainKey.first)) return EqualsNoCase(key, kSupervisorDomainKey.second);
    if (!EqualsNoCase(section, kSupervisorTemplatesSection)) return false;
    for (std::string_view path : kSupervisorTemplatePaths)
        if (EqualsNoCase(key, path)) return false;
    return true;
}

// Each record of a USERLIST.DAT text by "domain|mailbox" (lower case), with
// its mail directory, read as the user library reads them.
std::vector<std::pair<std::string, std::string>> MailDirs(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> dirs;
    for (std::string_view record : UserListRecords(text)) {
        std::string key = UserListField(record, kUserColDomain) + "|" + UserListField(record, kUserColMailbox);
        ToLowerAscii(key);
        if (key != "|") dirs.emplace_back(std::move(key), UserListField(record, kUserColMailDir));
    }
    return dirs;
}

// Why a USERLIST.DAT text is no list of whole records; "" when it is.
std::string UserListDamage(std::string_view text) {
    if (text.size() % kUserLineSize != 0) return "a record cut short";
    std::size_t n = 0;
    for (std::string_view record : UserListRecords(text)) {
        ++n;
        if (record.substr(kUserRecordChars) != "\r\n") return "record " + std::to_string(n) + " does not end in CR LF";
        for (const UserListColumn& column : kUserColumns)
            if (!IsRecordFieldText(record.substr(column.col, column.width)))
                return "a control character in " + std::string(column.name) + " of record " + std::to_string(n);
    }
    return {};
}

bool HasParentPart(std::string_view path) {
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t slash = std::min(path.find('/', start), path.size());
        if (path.substr(start, slash - start) == "..") return true;
        start = slash + 1;
    }
    return false;
}

// The right codes of a rights file and the [Helmsite] key of each.
constexpr std::pair<std::string_view, std::string_view> kRightCodes[] = {
    {"TW", "AccessTidewell"},   {"WB", "AccessHelmsite"},    {"IA", "IsAdministrator"},
    {"RN", "EditRealName"},     {"PL", "EditPopLogon"},      {"PP", "EditPopPassword"},
    {"DR", "EditDirectories"},  {"FW", "EditForwarding"},    {"AF", "EditAdvForwarding"},
    {"EM", "EditEncryptMail"},  {"EL", "EditEveryoneList"},  {"IO", "EditIntranetOnly"},
    {"QU", "EditQuotas"},       {"MP", "EditRoundfetch"},    {"AR", "EditAutoResponder"},
    {"EC", "EditEmailChanges"},
};

constexpr std::pair<ConfigToggle, int> kToggleTexts[] = {
    {ConfigToggle::kSmtp, kCfgToggleSmtp},         {ConfigToggle::kPop, kCfgTogglePop},
    {ConfigToggle::kSweepbox, kCfgToggleSweepbox}, {ConfigToggle::kRoundfetch, kCfgToggleRoundfetch},
    {ConfigToggle::kHelmsite, kCfgToggleHelmsite}, {ConfigToggle::kTidewell, kCfgToggleTidewell},
};

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

template <std::size_t N>
void CopyField(char (&field)[N], const std::string& value) {
    std::memset(field, 0, N);
    std::memcpy(field, value.data(), value.size() < N - 1 ? value.size() : N - 1);
}

class Applier {
public:
    Applier(const Setup& setup, int level, const LogFn& log, ConfigPort* engine)
        : setup_(setup), level_(level), log_(log), engine_(engine), appDir_(setup.AppDir()), backupDir_(setup.GetBackupDir()),
          names_(UploadNamesFor(setup)) {}

    ApplyResult Run(std::string_view package) {
        ConfigPackageReader reader(package);
        while (std::optional<PackageItem> item = reader.Next()) Apply(*item);
        return std::move(result_);
    }

private:
    void Log(std::string_view text) const {
        if (log_) log_(text);
    }
    // A part this logon may not send: skipped without a reply of its own.
    void Skip(const std::string& what) { Log("Skipped: " + what + " (not allowed for this logon)"); }
    // A part that could not be carried out: the client is told.
    void Fail(std::string what) {
        Log("Failed: " + what);
        result_.failed.push_back(std::move(what));
    }
    bool Administrator() const { return level_ == kAccessAdministrator; }

    void Apply(const PackageItem& item) {
        using K = PackageItem::Kind;
        switch (item.kind) {
        case K::kDeleteGroups: DeleteKind(item, "*.GRP"); return;
        case K::kDeleteCatalogs: DeleteKind(item, "*.CAT"); return;
        case K::kApply: Reload(); return;
        case K::kAddUser: AccountAdded(item); return;
        case K::kDeleteUser: AccountDeleted(item); return;
        case K::kChangeUser: AccountChanged(item); return;
        case K::kToggle: Toggle(item); return;
        case K::kFile: ReceiveFile(item); return;
        }
    }

    // A copy of the file into the back-up directory (when one is set); false
    // when it was asked for and could not be made.
    bool Backup(const std::string& path) {
        if (backupDir_.empty() || !plat::FileExistsAt(path)) return true;
        const std::string copy = backupDir_ + plat::BaseOf(path);
        struct stat st {};
        const bool empty = ::stat(path.c_str(), &st) == 0 && st.st_size == 0;
        return CopyQueueFile(path, copy, 0) > 0 || (empty && plat::FileExistsAt(copy));
    }

    void DeleteKind(const PackageItem& item, std::string_view pattern) {
        if (!Administrator()) return Skip(item.line);
        for (const std::string& name : plat::ListNoCase(appDir_, pattern)) {
            const std::string path = appDir_ + name;
            if (!plat::IsPlainFile(path)) continue;
            if (!Backup(path)) {
                Fail(item.line + " (" + name + ": no back-up)");
                continue;
            }
            std::remove(path.c_str());
            // The same upload's file of this name must find it gone in this loop turn.
            plat::NoteEntryChanged(path);
        }
    }

    void Reload() {
        Log(ConfigText(kCfgApplying));
        if (engine_) engine_->ReloadTables();
        ImportRights(appDir_, log_);
        if (engine_) engine_->ReloadAccounts();
        plat::CreateExclusive(appDir_ + std::string(kImportUsersSemaphore), "1");
    }

    // The account of address as the user library holds it now.
    static std::optional<QN_UserRecord> Account(const std::string& address) {
        if (address.empty() || !IsUserLibraryLoaded()) return std::nullopt;
        const UserDbApi& db = UserDb();
        if (!db.QN_GetByEmail || !db.QN_GetUserInfo) return std::nullopt;
        const int index = db.QN_GetByEmail(address.c_str());
        if (index < 0) return std::nullopt;
        QN_UserRecord record{};
        if (!db.QN_GetUserInfo(index, &record)) return std::nullopt;
        return record;
    }

    void AccountAdded(const PackageItem& item) {
        std::optional<QN_UserRecord> record = Account(item.name);
        if (!record) return;
        if (engine_) engine_->AccountAdded(*record, HasPrefixNoCase(item.name, "Quillon@"));
        Log(ConfigText(kCfgAccountAdded, item.name));
    }

    void AccountDeleted(const PackageItem& item) {
        std::optional<QN_UserRecord> record = Account(item.name);
        if (!record) return;
        if (engine_) engine_->AccountDeleted(*record);
        Log(ConfigText(kCfgAccountDeleted, item.name));
    }

    void AccountChanged(const PackageItem& item) {
        if (item.fields.size() < 5) return;
        std::optional<QN_UserRecord> now = Account(item.fields[4]);
        if (!now) return;
        QN_UserRecord before{};
        if (UserDb().QN_InitUserInfo) UserDb().QN_InitUserInfo(&before);
        CopyField(before.Email, item.fields[0]);
        CopyField(before.Password, item.fields[1]);
        CopyField(before.Domain, item.fields[2]);
        CopyField(before.FullName, item.fields[3]);
        if (engine_) engine_->AccountChanged(before, *now);
        Log(ConfigText(kCfgAccountChanged, item.fields[0], item.fields[4]));
    }

    void Toggle(const PackageItem& item) {
        if (!Administrator() && item.toggle != ConfigToggle::kRoundfetch) return Skip(item.line);
        if (engine_) engine_->Toggle(item.toggle);
        for (const auto& [which, text] : kToggleTexts)
            if (which == item.toggle) Log(ConfigText(text));
    }

    void ReceiveFile(const PackageItem& item) {
        const std::string what = "+FILE " + item.name;
        if (!ReceiveFileAllowed(item.name, level_, names_)) return Skip(what);
        const std::string target = ConfigFilePath(setup_, item.name);
        // Only a plain file is replaced (or made): never one through a link.
        if (Exists(target) && !plat::IsPlainFile(target)) return Fail(what + " (not a plain file)");
        if (!item.complete) return Fail(what + " (incomplete)");
        if (!Administrator() && EqualsNoCase(item.name, kMainIniName)) return MergeSupervisorIni(item, target);
        if (!Administrator() && EqualsNoCase(item.name, setup_.GetFilesAutoResponse()))
            return ReplaceSupervisorResponders(item, target);
        if (!Administrator() && EqualsNoCase(item.name, setup_.GetFilesWebAccess()))
            return ReplaceSupervisorWebAccess(item, target);
        // A response or mailbox format that names a file would mail that file out.
        if (!Administrator() && IsTemplateKind(item.name) && ReadsServerFile(item.content)) {
            // The administrator's own response sent back as downloaded changes nothing.
            if (plat::FileExistsAt(target) && plat::ReadFile(target) == item.content) return;
            return Fail(what + " (" + std::string(kNamesServerFileRefusal) + ")");
        }
        if (EqualsNoCase(item.name, kUserListName)) {
            // The library would keep a field with a line break inside, or read records shifted.
            if (const std::string damage = UserListDamage(item.content); !damage.empty())
                return Fail(what + " (" + damage + ")");
            if (!Administrator() && !MailDirsAllowed(item, target))
                return Fail(what + " (a mail directory outside the mail root)");
            if (!Administrator()) {
                if (const std::string changed = WebAdministratorChanged(item, target); !changed.empty())
                    return Fail(what + " (the account of web administrator " + changed + ")");
            }
        }
        Replace(item, target, item.content);
    }

    void Replace(const PackageItem& item, const std::string& target, std::string_view content) {
        const std::string what = "+FILE " + item.name;
        if (!Backup(target)) return Fail(what + " (no back-up)");
        Log(ConfigText(kCfgUpdating, target));
        if (!plat::AtomicReplace(target, content, true, 0600)) return Fail(what + " (not written)");
        plat::IniForget(target);
    }

    // A web administrator's account stays as the administrator left it: a
    // supervisor that set its password (or gave its address to another
    // record) could log on as it. The address of the first record that
    // differs; "" when none does.
    std::string WebAdministratorChanged(const PackageItem& item, const std::string& target) const {
        const std::string webFile = ConfigFilePath(setup_, setup_.GetFilesWebAccess());
        const std::string defaults = plat::IniGetString(webFile, kWebAccessDefaults, kWebAccessKey, "", kWebAccessRead);
        auto administrator = [&](const std::string& address) {
            const std::string access = plat::IniGetString(webFile, address, kWebAccessKey, defaults, kWebAccessRead);
            return access.size() > kWebAdministratorLetter &&
                   (access[kWebAdministratorLetter] == 'Y' || access[kWebAdministratorLetter] == 'y');
        };
        auto address = [](std::string_view record) {
            std::string a = UserListField(record, kUserColMailbox) + "@" + UserListField(record, kUserColDomain);
            ToLowerAscii(a);
            return a;
        };
        const std::optional<std::string> now = plat::FileExistsAt(target) ? plat::ReadFile(target) : std::string();
        if (!now) return "(the account list cannot be read)";
        std::multimap<std::string, std::string_view> before;
        for (std::string_view record : UserListRecords(*now)) before.emplace(address(record), record);
        for (std::string_view record : UserListRecords(item.content)) {
            const std::string a = address(record);
            if (a == "@" || !administrator(a)) continue;
            bool kept = false;
            for (auto [it, end] = before.equal_range(a); it != end && !kept; ++it) kept = it->second == record;
            if (!kept) return a;
        }
        return {};
    }

    // A supervisor's account list keeps every mail directory inside the mail
    // root the administrator set (or where the account already has it): a
    // directory elsewhere would have the server write files anywhere.
    bool MailDirsAllowed(const PackageItem& item, const std::string& target) const {
        std::string root = setup_.GetRootMailPath();
        root.resize(std::min(root.find('$'), root.size()));
        root.resize(root.rfind('/') == std::string::npos ? 0 : root.rfind('/') + 1);
        const std::optional<std::string> now = plat::FileExistsAt(target) ? plat::ReadFile(target) : std::string();
        if (!now) return false;
        std::multimap<std::string, std::string> before;
        for (auto& [account, dir] : MailDirs(*now)) before.emplace(std::move(account), std::move(dir));
        for (const auto& [account, dir] : MailDirs(item.content)) {
            bool kept = false;
            for (auto [it, end] = before.equal_range(account); it != end && !kept; ++it) kept = it->second == dir;
            if (kept || dir.empty()) continue;
            if (root.empty() || dir.compare(0, root.size(), root) != 0 || HasParentPart(dir)) return false;
        }
        return true;
    }

    // The auto-responder file from a supervisor: its responses and lists are
    // taken, but the program each account runs stays the administrator's, and
    // a response script may only be one of the application directory's ".RSP"
    // files (another path would mail out whatever file it names).
    void ReplaceSupervisorResponders(const PackageItem& item, const std::string& target) {
        const std::string what = "+FILE " + item.name;
        std::optional<plat::TempFile> temp = plat::MakeTempFile(appDir_, ".qnconfig-resp");
        if (!temp) return Fail(what + " (not written)");
        const bool written = plat::WriteAll(temp->fd, item.content);
        ::close(temp->fd);
        std::string text;
        for (const std::string& section : written ? plat::IniSectionNames(temp->path) : std::vector<std::string>{}) {
            text += "[" + section + "]\r\n";
            for (const auto& [key, value] : plat::IniGetSection(temp->path, section))
                if (!EqualsNoCase(key, kResponderProgramKey) && !EqualsNoCase(key, kResponderScriptKey))
                    text += key + "=" + value + "\r\n";
            for (std::string_view key : {kResponderProgramKey, kResponderScriptKey}) {
                const std::optional<std::string> was = plat::IniFind(target, section, key);
                std::optional<std::string> sent = plat::IniFind(temp->path, section, key);
                if (sent && sent != was && !(key == kResponderScriptKey && ResponseScriptAllowed(*sent))) {
                    Skip(what + " [" + section + "] " + std::string(key));
                    sent = was;
                }
                if (sent) text += std::string(key) + "=" + *sent + "\r\n";
            }
        }
        plat::IniForget(temp->path);
        std::remove(temp->path.c_str());
        if (!written) return Fail(what + " (not written)");
        Replace(item, target, text);
    }

    // The web access file from a supervisor: every account's rights and the
    // defaults are taken, but the web administrator's letter stays as the
    // administrator left it (a supervisor holds no such right to give).
    void ReplaceSupervisorWebAccess(const PackageItem& item, const std::string& target) {
        const std::string what = "+FILE " + item.name;
        std::optional<plat::TempFile> temp = plat::MakeTempFile(appDir_, ".qnconfig-web");
        if (!temp) return Fail(what + " (not written)");
        const bool written = plat::WriteAll(temp->fd, item.content);
        ::close(temp->fd);
        const std::string defaults = plat::IniGetString(target, kWebAccessDefaults, kWebAccessKey, "", kWebAccessRead);
        const std::vector<std::string> sent =
            written ? plat::IniSectionNames(temp->path) : std::vector<std::string>{};
        std::string text;
        // An administrator's section the upload left out stays as it is.
        for (const std::string& section : plat::FileExistsAt(target) ? plat::IniSectionNames(target)
                                                                    : std::vector<std::string>{}) {
            const bool kept = std::any_of(sent.begin(), sent.end(),
                                          [&](const std::string& s) { return EqualsNoCase(s, section); });
            if (kept || !WebAdministrator(plat::IniGetString(target, section, kWebAccessKey, "", kWebAccessRead)))
                continue;
            Skip(what + " [" + section + "] administrator access");
            text += "[" + section + "]\r\n";
            for (const auto& [key, value] : plat::IniGetSection(target, section)) text += key + "=" + value + "\r\n";
        }
        for (const std::string& section : sent) {
            text += "[" + section + "]\r\n";
            for (auto [key, value] : plat::IniGetSection(temp->path, section)) {
                if (EqualsNoCase(key, kWebAccessKey)) {
                    // As the user library reads it, so the letters checked are the letters used.
                    value = plat::IniGetString(temp->path, section, kWebAccessKey, "", kWebAccessRead);
                    const std::string was = plat::IniGetString(target, section, kWebAccessKey, defaults, kWebAccessRead);
                    if (KeepAdministratorLetter(value, was)) Skip(what + " [" + section + "] administrator access");
                }
                text += key + "=" + value + "\r\n";
            }
        }
        plat::IniForget(temp->path);
        std::remove(temp->path.c_str());
        if (!written) return Fail(what + " (not written)");
        Replace(item, target, text);
    }

    static bool WebAdministrator(const std::string& access) {
        return access.size() > kWebAdministratorLetter &&
               (access[kWebAdministratorLetter] == 'Y' || access[kWebAdministratorLetter] == 'y');
    }

    // Gives value the administrator letter of was; true when that changed value.
    static bool KeepAdministratorLetter(std::string& value, const std::string& was) {
        const bool had = WebAdministrator(was);
        if (WebAdministrator(value) == had) return false;
        if (value.size() <= kWebAdministratorLetter) value.resize(kWebAdministratorLetter + 1, 'N');
        value[kWebAdministratorLetter] = had ? 'Y' : 'N';
        return true;
    }

    static bool IsTemplateKind(std::string_view name) {
        for (std::string_view kind : {kResponseScriptKind, kMailboxFormatKind})
            if (name.size() > kind.size() && EqualsNoCase(name.substr(name.size() - kind.size()), kind)) return true;
        return false;
    }

    bool ResponseScriptAllowed(std::string_view path) const {
        if (path.empty()) return true;
        if (path.size() <= appDir_.size() || path.compare(0, appDir_.size(), appDir_) != 0) return false;
        const std::string_view name = path.substr(appDir_.size());
        return IsPlainFileName(name) && name.size() > kResponseScriptKind.size() &&
               EqualsNoCase(name.substr(name.size() - kResponseScriptKind.size()), kResponseScriptKind);
    }

    // The supervisor's main INI holds the sections of its download: of the
    // keys it carries only those it may change are written into the main INI;
    // a changed value of any other key is skipped.
    void MergeSupervisorIni(const PackageItem& item, const std::string& target) {
        const std::string what = "+FILE " + item.name;
        std::optional<plat::TempFile> temp = plat::MakeTempFile(appDir_, ".qnconfig-ini");
        if (!temp) return Fail(what + " (not written)");
        const bool written = plat::WriteAll(temp->fd, item.content);
        ::close(temp->fd);
        plat::IniBatch batch(target);
        if (written) {
            for (const std::string& section : plat::IniSectionNames(temp->path)) {
                bool changed = false;
                for (const std::string& key : plat::IniKeyNames(temp->path, section)) {
                    std::optional<std::string> value = plat::IniFind(temp->path, section, key);
                    if (!value) continue;
                    if (SupervisorMayChange(section, key)) batch.Set(section, key, *value);
                    else if (plat::IniFind(target, section, key) != value) changed = true;
                }
                if (changed) Skip(what + " [" + section + "]");
            }
        }
        plat::IniForget(temp->path);
        std::remove(temp->path.c_str());
        if (!written) return Fail(what + " (not written)");
        if (!Backup(target)) return Fail(what + " (no back-up)");
        Log(ConfigText(kCfgUpdating, target));
        if (!batch.Commit()) return Fail(what + " (not written)");
        plat::IniForget(target);
    }

    const Setup& setup_;
    int level_;
    const LogFn& log_;
    ConfigPort* engine_;
    std::string appDir_;
    std::string backupDir_;
    UploadNames names_;
    ApplyResult result_;
};

}  // namespace

ApplyResult ApplyUpload(const Setup& setup, int level, std::string_view package, const LogFn& log, ConfigPort* engine) {
    return Applier(setup, level, log, engine).Run(package);
}

bool ImportRights(const std::string& appDir, const LogFn& log) {
    const std::optional<std::string> found = plat::FindNoCase(appDir, kRightsFileName);
    if (!found || !plat::IsPlainFile(*found)) return true;
    const std::optional<std::string> text = plat::ReadFile(*found);
    if (!text) return false;
    bool ok = true;
    std::string_view rest = *text;
    while (!rest.empty()) {
        std::size_t lf = rest.find('\n');
        std::string line(rest.substr(0, std::min(lf, rest.size())));
        rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
        CutAtChar(line, '\r');
        if (line.size() > kRightsLineMax) line.resize(kRightsLineMax);
        std::size_t first = line.find(',');
        if (first == std::string::npos) continue;
        std::size_t second = line.find(',', first + 1);
        std::string ini = line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
        TrimSpace(ini);
        if (ini.empty()) continue;
        const std::string codes = second == std::string::npos ? std::string() : line.substr(second + 1);
        const std::string path = plat::ResolveNoCase(ini.front() == '/' ? ini : appDir + ini);
        plat::IniBatch batch(path);
        batch.DeleteSection("Helmsite");
        for (const auto& [code, key] : kRightCodes)
            if (codes.find(std::string(code) + ",") != std::string::npos) batch.Set("Helmsite", key, "Yes");
        if (!batch.Commit()) {
            ok = false;
            if (log) log("The web access rights of <" + path + "> could not be written.");
        }
        plat::IniForget(path);
    }
    if (ok) std::remove(found->c_str());
    return ok;
}

}  // namespace qn
